#include <QByteArray>
#include <QtGlobal>

namespace {

// Fixtures and scripts are found through ORVANE_SOURCE_DIR; the test runner does not always pass it on.
const bool sourceDirSet = [] {
    if (!qEnvironmentVariableIsSet("ORVANE_SOURCE_DIR"))
        qputenv("ORVANE_SOURCE_DIR", QByteArray(ORVANE_TEST_SOURCE_DIR));
    return true;
}();

} // namespace
