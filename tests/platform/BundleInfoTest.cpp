/*
 * Checks how a program learns about its own bundle: the text entries of Info.plist, the folders
 * and settings derived from the main bundle, and the identity of the running process. The first
 * two tests build bundles in a temporary home and query them from this process. Identity depends
 * on where the executable lies, so the third test copies this binary into bundles and runs each
 * copy as a child. The child writes its findings to a report file named by an environment
 * variable, and the parent compares that text.
 */
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/UserDefaults.h"
#include "tests/support/ChildTest.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using testing_support::readFile;
using testing_support::writeFile;

namespace {

void writeInfoPlist(const QString& bundle, const QVariantMap& info)
{
    writeFile(bundle + QStringLiteral("/Contents/Info.plist"), PropertyList::toXml(info));
}

QVariantMap info(const QString& identifier, const QString& shortVersion, const QString& build)
{
    // The three entries behind the identity that BundleInfo::current reports; tests add further
    // keys to the map as they need them.
    return {
        {QStringLiteral("CFBundleIdentifier"), identifier},
        {QStringLiteral("CFBundleShortVersionString"), shortVersion},
        {QStringLiteral("CFBundleVersion"), build},
    };
}

// Places a copy of this test program as the executable of a bundle.
QString installExecutable(const QString& bundle, const QString& name)
{
    const QString exe = bundle + QStringLiteral("/Contents/MacOS/") + name;
    // QFile::copy does not create missing folders, so the path has to exist first.
    QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"));
    // The copy keeps the permissions of the source, so it can be started. An existing target makes
    // the copy fail, and the empty result tells the caller so.
    if (!QFile::copy(QCoreApplication::applicationFilePath(), exe))
        return {};
    return exe;
}

} // namespace

TEST(BundleInfo, ReadsTheTextEntriesOfTheBundlesInfoPlist)
{
    TempHome home;
    const QString bundle = home.file(QStringLiteral("Sample.app"));
    QVariantMap entries = info(QStringLiteral("com.example.Sample"), QStringLiteral("2.4.1"), QStringLiteral("311"));
    entries.insert(QStringLiteral("LSUIElement"), true);
    entries.insert(QStringLiteral("LSMinimumSystemVersion"), QStringLiteral("11.0"));
    writeInfoPlist(bundle, entries);

    const QMap<QString, QString> read = BundleInfo::read(bundle);
    EXPECT_EQ(read.value(QStringLiteral("CFBundleIdentifier")), QStringLiteral("com.example.Sample"));
    EXPECT_EQ(read.value(QStringLiteral("CFBundleShortVersionString")), QStringLiteral("2.4.1"));
    EXPECT_EQ(read.value(QStringLiteral("CFBundleVersion")), QStringLiteral("311"));
    EXPECT_EQ(read.value(QStringLiteral("LSMinimumSystemVersion")), QStringLiteral("11.0"));
    EXPECT_FALSE(read.contains(QStringLiteral("LSUIElement")));  // not text

    // A missing bundle and a plist that breaks off halfway both read as an empty map; a caller
    // cannot tell them apart from this result.
    EXPECT_TRUE(BundleInfo::read(home.file(QStringLiteral("Missing.app"))).isEmpty());
    writeFile(home.file(QStringLiteral("Broken.app/Contents/Info.plist")), "<plist><dict><key>");
    EXPECT_TRUE(BundleInfo::read(home.file(QStringLiteral("Broken.app"))).isEmpty());
}

TEST(BundleInfo, MainBundleFromTheEnvironmentSuppliesFoldersAndBuildSettings)
{
    TempHome home;
    const QString bundle = home.file(QStringLiteral("Orvane.app"));
    QVariantMap entries = info(QStringLiteral("com.vostral.Orvane"), QStringLiteral("1.0"), QStringLiteral("1"));
    entries.insert(QStringLiteral("OrvaneCatalogURL"), QStringLiteral("https://catalog.example/engines"));
    entries.insert(QStringLiteral("OrvaneSystemVersion"), QStringLiteral("14.5"));
    writeInfoPlist(bundle, entries);
    // ORVANE_BUNDLE decides the main bundle, as the test program itself lies elsewhere. The two
    // other variables are given as empty text, and the settings then come from the plist.
    home.setEnv("ORVANE_BUNDLE", bundle);
    home.setEnv("ORVANE_CATALOG_URL", QString());
    home.setEnv("ORVANE_SYSTEM_VERSION", QString());

    EXPECT_EQ(Paths::mainBundle(), bundle);
    // These folders are worked out from the bundle path alone; the test creates none of them.
    EXPECT_EQ(Paths::resourcesFolder(), bundle + QStringLiteral("/Contents/Resources"));
    EXPECT_EQ(Paths::helpersFolder(), bundle + QStringLiteral("/Contents/Helpers"));
    EXPECT_EQ(Paths::menuBarHelperBundle(), bundle + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app"));
    EXPECT_EQ(Paths::catalogURL(), QStringLiteral("https://catalog.example/engines"));
    EXPECT_EQ(Paths::systemVersion(), QStringLiteral("14.5"));

    // A variable with a value wins over the plist: 14.5 gives way to 10.15.
    home.setEnv("ORVANE_CATALOG_URL", QStringLiteral("http://127.0.0.1:1/engines"));
    home.setEnv("ORVANE_SYSTEM_VERSION", QStringLiteral("10.15"));
    EXPECT_EQ(Paths::catalogURL(), QStringLiteral("http://127.0.0.1:1/engines"));
    EXPECT_EQ(Paths::systemVersion(), QStringLiteral("10.15"));

    // With neither a plist nor a variable to ask, the system version falls back to 99.0. This
    // process got 14.5 and 10.15 before, so the answer must not be remembered from an earlier
    // call.
    home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Missing.app")));
    home.setEnv("ORVANE_SYSTEM_VERSION", QString());
    EXPECT_EQ(Paths::systemVersion(), QStringLiteral("99.0"));
}

// A program placed inside a bundle finds its own bundle, the main bundle above it, its identity and its
// preferences domain, with nothing set in the environment.
TEST(BundleInfo, ProgramInsideABundleKnowsItsBundleAndIdentity)
{
    TempHome home;
    // The children inherit this environment, so a bundle named here would hide whether they find
    // it from their own location.
    home.setEnv("ORVANE_BUNDLE", QString());
    const QString main = home.file(QStringLiteral("Orvane.app"));
    // The helper bundle is nested in the main one. Going up from its executable, the nearest
    // bundle is the helper and the outermost is the main bundle, and the two must not be mixed up.
    const QString helper = main + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app");
    writeInfoPlist(main, info(QStringLiteral("com.vostral.Orvane"), QStringLiteral("3.1"), QStringLiteral("77")));
    // Build 78 differs from the main bundle's 77 while the short version is the same, so the
    // report shows which plist was read.
    writeInfoPlist(helper, info(QStringLiteral("com.vostral.OrvaneMenuHelper"), QStringLiteral("3.1"), QStringLiteral("78")));
    // installExecutable adds Contents/MacOS here too. The folder has neither an .app name nor an
    // Info.plist, and the program must not take it for a bundle.
    const QString loose = home.file(QStringLiteral("bin"));

    // The expected text holds seven lines in the order in which the child writes them: current
    // bundle, main bundle, identifier, short version, build, process name, preferences domain.
    // Change both places together.
    const struct {
        QString executable;
        QString expected;
    } cases[] = {
        {installExecutable(main, QStringLiteral("Orvane")),
         QStringList{main, main, QStringLiteral("com.vostral.Orvane"), QStringLiteral("3.1"), QStringLiteral("77"), QStringLiteral("Orvane"), QStringLiteral("com.vostral.Orvane")}.join(QLatin1Char('\n'))},
        {installExecutable(helper, QStringLiteral("OrvaneMenuHelper")),
         QStringList{helper, main, QStringLiteral("com.vostral.OrvaneMenuHelper"), QStringLiteral("3.1"), QStringLiteral("78"), QStringLiteral("OrvaneMenuHelper"), QStringLiteral("com.vostral.OrvaneMenuHelper")}.join(QLatin1Char('\n'))},
        // Outside any bundle: no identifier, and the preferences domain is the process name.
        {installExecutable(loose, QStringLiteral("loose-tool")),
         QStringList{QString(), QString(), QString(), QString(), QString(), QStringLiteral("loose-tool"), QStringLiteral("loose-tool")}.join(QLatin1Char('\n'))},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.executable.isEmpty());
        const QString report = home.file(QStringLiteral("report.txt"));
        // Without this, a child that wrote nothing could be judged by the report of the case
        // before it.
        QFile::remove(report);
        home.setEnv("ORVANE_CHILD_REPORT", report);
        // The third argument makes the copied executable the child, which is what moves it into
        // the bundle under test.
        const auto child = child_test::run(QStringLiteral("BundleInfoChild.DISABLED_ReportIdentity"), {}, c.executable);
        ASSERT_TRUE(child_test::passed(child, QStringLiteral("BundleInfoChild.DISABLED_ReportIdentity")))
            << child.standardOutput.toStdString();
        EXPECT_EQ(QString::fromUtf8(readFile(report)), c.expected) << c.executable.toStdString();
    }
}

TEST(BundleInfoChild, DISABLED_ReportIdentity)
{
    // A run by hand with disabled tests switched on has no report path to write to.
    if (!child_test::isChild())
        GTEST_SKIP() << "runs only as the second process of another test";
    const BundleInfo::Identity id = BundleInfo::current();
    // Blank lines are kept for missing values, so a program outside any bundle still reports seven
    // lines, the first five of them empty.
    const QStringList lines{Paths::currentBundle(), Paths::mainBundle(), id.identifier, id.shortVersion,
                            id.buildNumber, id.processName, UserDefaults::standard().domain()};
    writeFile(qEnvironmentVariable("ORVANE_CHILD_REPORT"), lines.join(QLatin1Char('\n')).toUtf8());
}
