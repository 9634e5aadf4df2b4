/*
 * Checks how the program's folders follow from the environment, using a temporary home so that the
 * real account is not consulted for them. The tests compare the computed paths first with the
 * redirected roots, then with the fallbacks used when a variable is unusable. The last one also
 * looks at permissions on disk, because asking for a runtime folder may create or narrow it.
 * Within a test the order matters, since changes made through setEnv stay in force for the later
 * checks.
 */
#include "platform/paths/Paths.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using testing_support::permissionsOf;

namespace {


} // namespace

TEST(Paths, TemporaryHomeMovesEveryRoot)
{
    TempHome home;
    const QString root = home.path();
    // The paths are computed while this array is built, so the change to the shared root further
    // down cannot affect them.
    const struct {
        const char* name;
        QString actual;
        QString expected;
    } cases[] = {
        {"home", Paths::home(), root + QStringLiteral("/home")},
        {"data", Paths::dataHome(), root + QStringLiteral("/data")},
        {"state", Paths::stateHome(), root + QStringLiteral("/state")},
        {"config", Paths::configHome(), root + QStringLiteral("/config")},
        {"runtime", Paths::runtimeDir(), root + QStringLiteral("/runtime")},
        {"product runtime", Paths::productRuntimeDir(), root + QStringLiteral("/runtime/orvane")},
        {"application support", Paths::applicationSupport(), root + QStringLiteral("/data/com.vostral.Orvane")},
        {"log", Paths::logFile(), root + QStringLiteral("/state/Orvane/Orvane.log")},
        {"preferences", Paths::preferencesFile(QStringLiteral("com.vostral.Orvane")), root + QStringLiteral("/config/com.vostral.Orvane.plist")},
        {"shared binaries", Paths::sharedBinariesRoot(), root + QStringLiteral("/shared")},
        // From the home alone, so concurrent test runs of one account never share a supervisor.
        {"launch supervisor", Paths::launchSupervisorFolder(), root + QStringLiteral("/home/.local/state/Orvane/launchd")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;

    // Without its own variable the shared root follows the data folder.
    home.setEnv("ORVANE_SHARED_ROOT", QString());
    EXPECT_EQ(Paths::sharedBinariesRoot(), root + QStringLiteral("/data/Orvane/Shared"));
}

TEST(Paths, RelativeOrEmptyBaseDirectoryVariablesAreIgnored)
{
    TempHome home;
    const QString userHome = home.path() + QStringLiteral("/home");
    // Holds function pointers instead of results, because each folder has to be computed again
    // after its variable changes.
    const struct {
        const char* variable;
        QString (*folder)();
        QString fallback;
    } cases[] = {
        {"XDG_DATA_HOME", &Paths::dataHome, userHome + QStringLiteral("/.local/share")},
        {"XDG_STATE_HOME", &Paths::stateHome, userHome + QStringLiteral("/.local/state")},
        {"XDG_CONFIG_HOME", &Paths::configHome, userHome + QStringLiteral("/.config")},
    };
    for (const auto& c : cases) {
        // A relative value would make the folder depend on the current directory. Both relative
        // forms and the empty value must therefore give the same fallback below the user's home.
        for (const QString& value : {QStringLiteral("relative/folder"), QStringLiteral("./here"), QString()}) {
            home.setEnv(c.variable, value);
            EXPECT_EQ(c.folder(), c.fallback) << c.variable << "=" << value.toStdString();
        }
        // An absolute value is accepted but cleaned: /elsewhere/../moved/ becomes /moved, without
        // the trailing slash. The loop leaves the variables set this way, and the last check of
        // this test builds on that.
        home.setEnv(c.variable, home.path() + QStringLiteral("/elsewhere/../moved/"));
        EXPECT_EQ(c.folder(), home.path() + QStringLiteral("/moved")) << c.variable;
    }
    home.setEnv("ORVANE_SHARED_ROOT", QStringLiteral("shared"));
    // The relative shared root is ignored too, so the path falls back to the data folder, which
    // the loop left at /moved.
    EXPECT_EQ(Paths::sharedBinariesRoot(), home.path() + QStringLiteral("/moved/Orvane/Shared"));
}

TEST(Paths, RuntimeFoldersArePrivateToTheAccount)
{
    TempHome home;
    // A product folder left with wider permissions is narrowed before use.
    const QString product = home.path() + QStringLiteral("/runtime/orvane");
    ASSERT_TRUE(QDir().mkpath(product));
    // Set explicitly because the mode that mkpath gives depends on the umask. With a umask of 077
    // the folder would already be private and the narrowing would go untested.
    ASSERT_EQ(::chmod(QFile::encodeName(product).constData(), 0755), 0);

    EXPECT_EQ(Paths::productRuntimeDir(), product);
    EXPECT_EQ(permissionsOf(product), 0700u);
    const QString apps = Paths::productRuntimeSubdir(QStringLiteral("apps"));
    // The subfolder was not created by this test, so the call itself has to make it, with the same
    // private mode.
    EXPECT_EQ(apps, product + QStringLiteral("/apps"));
    EXPECT_EQ(permissionsOf(apps), 0700u);

    // A runtime folder that others may enter is not taken; the fallback is a private folder of this account.
    const QString shared = home.path() + QStringLiteral("/open-runtime");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
    home.setEnv("XDG_RUNTIME_DIR", shared);
    const QString runtime = Paths::runtimeDir();
    // The unsuitable folder must be passed over, not narrowed and used as happens with the product
    // folder above.
    EXPECT_NE(runtime, shared);
    EXPECT_EQ(permissionsOf(runtime), 0700u);
    home.setEnv("XDG_RUNTIME_DIR", QStringLiteral("relative-runtime"));
    // A relative value leads to the same fallback as the open folder did, so the fallback stays
    // the same from one call to the next.
    EXPECT_EQ(Paths::runtimeDir(), runtime);
}
