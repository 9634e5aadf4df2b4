#pragma once

#include "platform/proc/ProcessRunner.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Runs one test of this very executable (or of a copy placed elsewhere, inside a bundle folder say) as a second,
// real process that inherits the environment, so it sees the same temporary home. The child test is named
// DISABLED_... or checks isChild(), so that an ordinary run leaves it alone.
namespace child_test {

constexpr const char* guardVariable = "ORVANE_CHILD_TEST";

ProcessRunner::Outcome run(const QString& testName, QMap<QString, QString> environment = {},
                           const QString& program = {});
// True only when the child really ran and passed that test: a filter that matches nothing also exits 0.
bool passed(const ProcessRunner::Outcome& outcome, const QString& testName);
// Whether this process was started by run() for the named test (any test, when the name is empty).
bool isChild(const QString& testName = {});

} // namespace child_test
