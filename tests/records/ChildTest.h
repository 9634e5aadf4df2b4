#pragma once

#include "platform/proc/ProcessRunner.h"

#include <QMap>
#include <QString>

// Runs one test of this very executable in a second, real process. The child test is guarded by an environment
// variable, so that an ordinary run skips it.
namespace child_test {

constexpr const char* guardVariable = "ORVANE_CHILD_TEST";

ProcessRunner::Outcome run(const QString& testName, QMap<QString, QString> environment = {});
// Whether this process was started by run() for the named test.
bool isChild(const QString& testName);

} // namespace child_test
