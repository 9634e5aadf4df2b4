/*
 * Exercises the windows that create a database server, from the versions they offer to the record
 * they save. A window fills its version list when it opens, from a stored catalog or built-in
 * entries, and may replace it when a reply arrives from a local HTTP server; catalogs and routes
 * are therefore set up before opening. Tests find controls by object name, click them, and check
 * the scripted presenter's alerts and the server list read back through FileService. The list of
 * open windows and the release service override are shared by the whole process and reset in
 * TearDown.
 */
#include "app/ui/NewElasticsearchEngineWindow.h"
#include "app/ui/NewMariaDBEngineWindow.h"
#include "app/ui/NewMongoDBEngineWindow.h"
#include "app/ui/NewMySQLEngineWindow.h"
#include "app/ui/NewPostgresEngineWindow.h"
#include "app/ui/NewRedisEngineWindow.h"
#include "app/ui/UiGlobal.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineModel.h"
#include "records/EngineReleaseService.h"
#include "records/EngineVersionCatalog.h"
#include "records/FileService.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

// Builds one catalog entry under the keys the stored catalog uses. Without a checksum the key is
// left out, and a record made from such an entry has an empty checksum.
QVariantMap entry(
    const char* version, const char* archs, const char* minimum, const char* source, const char* checksum = nullptr)
{
    QVariantMap e { { QStringLiteral("Source"), QString::fromLatin1(source) },
        { QStringLiteral("Version"), QString::fromLatin1(version) },
        { QStringLiteral("MinimumSystemVersion"), QString::fromLatin1(minimum) },
        { QStringLiteral("Archs"), QString::fromLatin1(archs) } };
    if (checksum)
        e.insert(QStringLiteral("Checksum"), QString::fromLatin1(checksum));
    return e;
}

// The type appears twice, in the list of drivers and as the key of its versions.
QVariantMap catalogOf(const QString& type, const QVariantList& entries)
{
    return { { QStringLiteral("Drivers"), QStringList { type } },
        { QStringLiteral("Versions"), QVariantMap { { type, entries } } } };
}

// Keeps the order of the popup, so comparisons with the result check order as well as content.
QStringList titles(QComboBox* popup)
{
    QStringList out;
    for (int i = 0; i < popup->count(); ++i)
        out << popup->itemText(i);
    return out;
}

struct NewEngineWindows : ::testing::Test {
    TempHome home;
    FixtureServer catalogServer;
    ScriptedPresenter presenter;

    void SetUp() override
    {
        home.setEnv("ORVANE_CATALOG_URL", catalogServer.url(QStringLiteral("/osx/engines")));
        // Fixes the system at 15.0 whatever machine runs the tests: an entry that needs 10.13
        // fits, one that needs 15.1 does not.
        home.setEnv("ORVANE_SYSTEM_VERSION", QStringLiteral("15.0"));
        UiGlobal::mainWindow() = nullptr;
    }
    void TearDown() override
    {
        // An entry can be null when its window is already gone. The list is cleared only after the
        // loop, not while it is being walked.
        for (auto& w : UiGlobal::windows())
            if (w)
                delete w.data();
        UiGlobal::windows().clear();
        // The override points to a service that is local to a test body, so it must not carry over
        // into the next test.
        NewEngineWindow::useReleaseService(nullptr);
    }
    // Has to run before a window is opened, since the window reads the catalog as it fills its
    // list.
    void store(const QVariantMap& catalog)
    {
        UserDefaults::standard().setValue(EngineVersionCatalog::defaultsKey, catalog);
    }
    // The caller does not own the window: it is entered in UiGlobal::windows(), and TearDown
    // deletes what is left there.
    template <typename W> W* open()
    {
        auto* window = WindowController::instantiate<W>();
        window->show();
        return window;
    }
    // Compares addresses only and never follows the given pointer, so it can also be asked about a
    // window that has been closed.
    bool isOpen(QWidget* window)
    {
        for (auto& w : UiGlobal::windows())
            if (w.data() == window)
                return true;
        return false;
    }
};

// An entry offered on any machine here, so the tests do not depend on the build machine's architecture.
const char* kBoth = "Intel | ARM";

} // namespace

TEST(NewEngineVersions, OfferedByMachineAndSystemVersion)
{
    TempHome home;
    const QList<DEVersionModel> candidates = {
        { QStringLiteral("s"), QStringLiteral("8.0.33"), QStringLiteral("10.13"), QStringLiteral("Intel | ARM"), {} },
        { QStringLiteral("s"), QStringLiteral("9.7.1_x86_64"), QStringLiteral("10.13"), QStringLiteral("Intel"), {} },
        { QStringLiteral("s"), QStringLiteral("9.7.2_arm64"), QStringLiteral("10.13"), QStringLiteral("ARM"), {} },
        { QStringLiteral("s"), QStringLiteral("9.8.0"), QStringLiteral("15.1"), QStringLiteral("intel | arm"), {} },
    };
    // On x86_64 with 15.0 the ARM-only entry is dropped for its architecture and 9.8.0 because it
    // needs 15.1. An arm64 machine is offered the Intel entry too. At 15.1 the entry 9.8.0
    // appears, so the minimum is inclusive, and its lower-case architectures match while the title
    // keeps their spelling. At 10.12 no minimum is met.
    const struct {
        const char* machine;
        const char* system;
        QStringList expected;
    } cases[] = {
        { "x86_64", "15.0", { QStringLiteral("8.0.33 - Intel | ARM"), QStringLiteral("9.7.1_x86_64 - Intel") } },
        { "arm64", "15.0",
            { QStringLiteral("8.0.33 - Intel | ARM"), QStringLiteral("9.7.1_x86_64 - Intel"),
                QStringLiteral("9.7.2_arm64 - ARM") } },
        { "x86_64", "15.1",
            { QStringLiteral("8.0.33 - Intel | ARM"), QStringLiteral("9.7.1_x86_64 - Intel"),
                QStringLiteral("9.8.0 - intel | arm") } },
        { "aarch64", "10.12", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.system);
        // Set anew for each case before the call, because offeredVersions takes the system version
        // from here and only the machine as an argument.
        home.setEnv("ORVANE_SYSTEM_VERSION", QString::fromLatin1(c.system));
        QStringList got;
        for (const auto& v : NewEngineWindow::offeredVersions(candidates, QString::fromLatin1(c.machine)))
            got << NewEngineWindow::titleOf(v);
        EXPECT_EQ(got, c.expected);
    }
    // The version ends at the first hyphen, without the space before it. A version that has a
    // hyphen of its own is shortened: 1.0-rc1 comes back as 1.0.
    EXPECT_EQ(NewEngineWindow::versionOfTitle(QStringLiteral("9.7.2_arm64 - ARM")), QStringLiteral("9.7.2_arm64"));
    EXPECT_EQ(NewEngineWindow::versionOfTitle(QStringLiteral("1.0-rc1 - ARM")), QStringLiteral("1.0"));
    EXPECT_EQ(NewEngineWindow::versionOfTitle(QString()), QString());
    // A version has to work as a folder name, so separators, a lone dot, an empty name and two
    // dots in a row are refused, the last even inside a name such as 1..2.
    for (const char* bad : { "../x", "a/b", "1..2", ".", "" })
        EXPECT_FALSE(NewEngineWindow::isUsableVersion(QString::fromLatin1(bad))) << bad;
    EXPECT_TRUE(NewEngineWindow::isUsableVersion(QStringLiteral("8.0.33_arm64")));
}

TEST_F(NewEngineWindows, CreateMapsTheControlsOntoTheSavedRecord)
{
    store(catalogOf(QStringLiteral("MySQL"),
        { entry("8.0.33", kBoth, "10.13", "https://h/first.zip", "sha256:aa"),
            entry("9.7.2_arm64", kBoth, "10.13", "https://h/second.zip") }));
    auto* window = open<NewMySQLEngineWindow>();
    auto* popup = window->findChild<QComboBox*>(QStringLiteral("engineVersion"));
    ASSERT_EQ(titles(popup),
        (QStringList { QStringLiteral("8.0.33 - Intel | ARM"), QStringLiteral("9.7.2_arm64 - Intel | ARM") }));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("warningLabel"))->text(),
        QStringLiteral("Default user of MySQL is root with no password (empty password)."));
    // Picks the second entry, which differs from the first in version, source and checksum, so a
    // record built from the wrong entry would show.
    popup->setCurrentIndex(1);
    window->findChild<QLineEdit*>(QStringLiteral("enginePort"))->setText(QStringLiteral("3310"));
    window->findChild<QCheckBox*>(QStringLiteral("disableBinLog"))->setChecked(false);
    window->findChild<QCheckBox*>(QStringLiteral("autoStartupOnLogin"))->setChecked(true);
    window->findChild<QPushButton*>(QStringLiteral("createButton"))->click();

    // Checked first because a refused creation raises an alert; the test then stops here and not
    // at a missing record.
    ASSERT_TRUE(presenter.alerts().empty());
    EXPECT_FALSE(isOpen(window));
    auto listed = FileService::loadEngines();
    ASSERT_EQ(listed.size(), 1u);
    const EngineModel& r = *listed.front();
    // The name field was left empty, and the record gets this name instead.
    EXPECT_EQ(r.name, QStringLiteral("Untitled"));
    EXPECT_EQ(r.type, QStringLiteral("MySQL"));
    EXPECT_EQ(r.version, QStringLiteral("9.7.2_arm64"));
    EXPECT_EQ(r.source, QStringLiteral("https://h/second.zip"));
    // The chosen entry has no checksum, and that of the first entry must not slip in.
    EXPECT_EQ(r.checksum, QString());
    EXPECT_EQ(r.port, QStringLiteral("3310"));
    // An empty socket field is saved as empty; the path suggested in the field is only a
    // placeholder.
    EXPECT_EQ(r.socketPath, QString());
    // With no file chosen, the title of the config button itself is stored, so this text in
    // configPath stands for no file.
    EXPECT_EQ(r.configPath, QStringLiteral("Select a file..."));
    EXPECT_FALSE(r.disableBinLog);
    EXPECT_TRUE(r.autoStartup);
    EXPECT_FALSE(r.id.isEmpty());
    EXPECT_FALSE(r.dbPath.isEmpty()); // the default data folder, filled in by the list

    // A window without the socket field and binary-log box leaves their defaults; a name of blanks stays.
    store(catalogOf(QStringLiteral("Redis"), { entry("7.2.4", kBoth, "10.13", "https://h/redis.zip", "sha256:bb") }));
    auto* redis = open<NewRedisEngineWindow>();
    redis->findChild<QLineEdit*>(QStringLiteral("engineName"))->setText(QStringLiteral("  "));
    redis->findChild<QPushButton*>(QStringLiteral("createButton"))->click();
    listed = FileService::loadEngines();
    // The second server is added behind the first, which is why index 1 is the Redis record below.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]->name, QStringLiteral("  "));
    EXPECT_EQ(listed[1]->socketPath, QString());
    EXPECT_TRUE(listed[1]->disableBinLog);
    EXPECT_EQ(listed[1]->checksum, QStringLiteral("sha256:bb"));
    // The port field was not touched, so the default port of this type is saved.
    EXPECT_EQ(listed[1]->port, QStringLiteral("6379"));
}

TEST_F(NewEngineWindows, CreateRefusesWhatCannotBeInstalledAndKeepsTheWindow)
{
    // The first entry of a version decides, even when a later one would run here.
    store(catalogOf(QStringLiteral("PostgreSQL"),
        { entry("17.0", kBoth, "15.1", "https://h/new.zip"), entry("17.0", kBoth, "10.13", "https://h/old.zip"),
            entry("../../x", kBoth, "10.13", "https://h/evil.zip") }));
    // With the system at 15.0 the first 17.0 entry is not offered and the title comes from the
    // second. Creating looks the version up again and meets the first entry, which needs 15.1, so
    // the version is listed but refused.
    auto* window = open<NewPostgresEngineWindow>();
    auto* popup = window->findChild<QComboBox*>(QStringLiteral("engineVersion"));
    auto* create = window->findChild<QPushButton*>(QStringLiteral("createButton"));
    ASSERT_EQ(
        titles(popup), (QStringList { QStringLiteral("17.0 - Intel | ARM"), QStringLiteral("../../x - Intel | ARM") }));

    create->click();
    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].messageText, QStringLiteral("Warning"));
    EXPECT_EQ(presenter.alerts()[0].informativeText, QStringLiteral("This driver only supports macOS 15.1 and above."));

    // The popup offers this entry because the filter looks only at architecture and system
    // version; the name is checked when the server is created.
    popup->setCurrentIndex(1);
    create->click();
    ASSERT_EQ(presenter.alerts().size(), 2u);
    EXPECT_EQ(presenter.alerts()[1].messageText, QStringLiteral("Error"));
    EXPECT_TRUE(presenter.alerts()[1].informativeText.contains(QStringLiteral("not a valid folder name")));

    // An empty popup has no current title, so no version can be read from it.
    popup->clear();
    create->click();
    ASSERT_EQ(presenter.alerts().size(), 3u);
    EXPECT_EQ(presenter.alerts()[2].messageText, QStringLiteral("Error"));
    EXPECT_EQ(presenter.alerts()[2].informativeText, QStringLiteral("Please select a database server."));

    // None of the three refusals closed the window or wrote a record, so the user can choose again
    // in the same window.
    EXPECT_TRUE(isOpen(window));
    EXPECT_TRUE(FileService::loadEngines().empty());
}

TEST_F(NewEngineWindows, AFailedSaveIsReportedAndTheInputStays)
{
    store(catalogOf(QStringLiteral("Redis"), { entry("7.2.4", kBoth, "10.13", "https://h/redis.zip") }));
    auto* window = open<NewRedisEngineWindow>();
    window->findChild<QLineEdit*>(QStringLiteral("engineName"))->setText(QStringLiteral("cache"));
    // No folder can be made below a character device, so the list cannot be written.
    home.setEnv("XDG_DATA_HOME", QStringLiteral("/dev/null/data"));
    // The data folder became unusable only after the window had opened and filled its list, so it
    // is the save alone that fails.
    window->findChild<QPushButton*>(QStringLiteral("createButton"))->click();

    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].messageText, QStringLiteral("Error"));
    EXPECT_EQ(presenter.alerts()[0].informativeText,
        QStringLiteral("The server could not be saved. Check the application log."));
    // Success closes the window; a failure must leave it open with the typed name so that the user
    // can try again.
    EXPECT_TRUE(isOpen(window));
    EXPECT_EQ(window->findChild<QLineEdit*>(QStringLiteral("engineName"))->text(), QStringLiteral("cache"));
}

TEST_F(NewEngineWindows, SocketPlaceholderFollowsThePortAndTheConfigTitleCycles)
{
    for (const bool maria : { false, true }) {
        // Both branches are cast to the base class because the conditional operator finds no
        // common type for two unrelated window pointers.
        NewEngineWindow* window = maria ? static_cast<NewEngineWindow*>(open<NewMariaDBEngineWindow>())
                                        : static_cast<NewEngineWindow*>(open<NewMySQLEngineWindow>());
        const QString prefix = maria ? QStringLiteral("/tmp/mariadb_") : QStringLiteral("/tmp/mysql_");
        auto* port = window->findChild<QLineEdit*>(QStringLiteral("enginePort"));
        auto* socket = window->findChild<QLineEdit*>(QStringLiteral("engineSocketPath"));
        for (const char* typed : { "3307", "" }) {
            port->setText(QString::fromLatin1(typed));
            // Setting the text in code does not emit this signal, so the test emits it as leaving
            // the field would.
            emit port->editingFinished();
            // For MySQL, 3307 gives /tmp/mysql_3307.sock, and an empty port falls back to 3306.
            EXPECT_EQ(socket->placeholderText(),
                prefix + (*typed ? QString::fromLatin1(typed) : QStringLiteral("3306")) + ".sock");
            // Only the hint follows the port. The text stays empty, so the saved socket path stays
            // empty too.
            EXPECT_EQ(socket->text(), QString());
        }
    }

    auto* window = open<NewRedisEngineWindow>();
    auto* config = window->findChild<QPushButton*>(QStringLiteral("configButton"));
    EXPECT_EQ(config->text(), QStringLiteral("Select a file..."));
    // Answers are prepared before the click because the panel is answered during it.
    presenter.answerFile(QStringLiteral("/etc/redis/redis.conf"));
    config->click();
    EXPECT_EQ(config->text(), QStringLiteral("/etc/redis/redis.conf"));
    // No value stands for a cancelled panel, which must keep the file chosen before.
    presenter.answerFile(std::nullopt);
    config->click();
    EXPECT_EQ(config->text(), QStringLiteral("/etc/redis/redis.conf"));
    window->findChild<QPushButton*>(QStringLiteral("clearConfigButton"))->click();
    EXPECT_EQ(config->text(), QStringLiteral("Select a file..."));
    // Two panels for two clicks on the config button: clearing the choice opens none.
    ASSERT_EQ(presenter.filePanels().size(), 2u);
    EXPECT_EQ(presenter.filePanels()[0].title, QStringLiteral("Choose a Config file..."));
    EXPECT_TRUE(presenter.filePanels()[0].showsHiddenFiles);

    presenter.answerFolder(home.file(QStringLiteral("data-here")));
    window->findChild<QPushButton*>(QStringLiteral("selectFolderButton"))->click();
    // The chosen folder is both the value the window reports and the new title of the button.
    EXPECT_EQ(window->dbPath(), home.file(QStringLiteral("data-here")));
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("selectFolderButton"))->text(),
        home.file(QStringLiteral("data-here")));
}

TEST_F(NewEngineWindows, TheCatalogRefreshIsUsedStoredWhenValidAndSurvivesAClosedWindow)
{
    store(catalogOf(QStringLiteral("MySQL"),
        { entry("8.0.1", kBoth, "10.13", "https://h/1.zip"), entry("8.0.2", kBoth, "10.13", "https://h/2.zip") }));
    const QByteArray fresh = QJsonDocument::fromVariant(
        catalogOf(QStringLiteral("MySQL"),
            { entry("8.4.0", kBoth, "10.13", "https://h/3.zip"), entry("8.0.2", kBoth, "10.13", "https://h/2.zip") }))
                                 .toJson();
    // Routed before the window opens, since opening it is what starts the request.
    catalogServer.route(QStringLiteral("/osx/engines"), FixtureServer::Reply::http(200, "application/json", fresh));

    auto* window = open<NewMySQLEngineWindow>();
    auto* popup = window->findChild<QComboBox*>(QStringLiteral("engineVersion"));
    // Selected before the event loop runs again, so the choice is in place when the reply is
    // handled.
    popup->setCurrentIndex(1);
    ASSERT_TRUE(waitUntil([&] { return popup->itemText(0).startsWith(QStringLiteral("8.4.0")); }));
    // The new catalog still has 8.0.2 at index 1, yet the selection returns to the first entry. A
    // release feed behaves differently and keeps a title it still offers.
    EXPECT_EQ(popup->currentIndex(), 0);
    // Reads the stored catalog, not the popup, and so shows that the reply was saved as well as
    // displayed.
    EXPECT_EQ(
        EngineVersionCatalog::current()->versionsFor(QStringLiteral("MySQL")).first().version, QStringLiteral("8.4.0"));
    ASSERT_EQ(catalogServer.requests().size(), 1);
    // Compares only the start, which leaves the value after t= free to vary.
    EXPECT_TRUE(catalogServer.requests()[0].startsWith(QStringLiteral("/osx/engines?t=")));

    // A JSON null decodes (an absent checksum) but is no property list: this window uses it, nothing is stored.
    catalogServer.route(QStringLiteral("/osx/engines"),
        FixtureServer::Reply::http(200, "application/json",
            R"({"Drivers":[],"Versions":{"MySQL":[{"Source":"https://h/n.zip",)"
            R"("Version":"9.9.9","MinimumSystemVersion":"10.13","Archs":"Intel | ARM","Checksum":null}]}})"));
    auto* second = open<NewMySQLEngineWindow>();
    auto* secondPopup = second->findChild<QComboBox*>(QStringLiteral("engineVersion"));
    ASSERT_TRUE(waitUntil([&] { return secondPopup->itemText(0) == QStringLiteral("9.9.9 - Intel | ARM"); }));
    // The reply replaces the list and is not merged into it. Its empty list of drivers does not
    // keep the window from using the versions.
    EXPECT_EQ(secondPopup->count(), 1);
    // The store still holds the catalog from the first reply.
    EXPECT_EQ(
        EngineVersionCatalog::current()->versionsFor(QStringLiteral("MySQL")).first().version, QStringLiteral("8.4.0"));

    // Closed before the answer: the catalog is still stored.
    catalogServer.route(QStringLiteral("/osx/engines"),
        FixtureServer::Reply::http(200, "application/json",
            QJsonDocument::fromVariant(
                catalogOf(QStringLiteral("MySQL"), { entry("5.7.44", kBoth, "10.13", "https://h/5.zip") }))
                .toJson()));
    auto* third = open<NewMySQLEngineWindow>();
    // Closed before control returns to the event loop, so the reply can only be handled after the
    // close.
    third->close();
    // Polls the store because the window can no longer show anything. The null check covers a
    // moment when no catalog can be read.
    ASSERT_TRUE(waitUntil([&] {
        const auto now = EngineVersionCatalog::current();
        return now && now->versionsFor(QStringLiteral("MySQL")).first().version == QStringLiteral("5.7.44");
    }));
    EXPECT_FALSE(isOpen(third));
}

TEST_F(NewEngineWindows, AFeedKeepsTheSelectedTitleWhenItStillOffersIt)
{
    // The window filters by the machine it runs on, so the feed has to offer builds for the same
    // one. Any name other than x86_64 is treated as arm64.
    const QString arch = NewEngineWindow::machineName() == QLatin1String("x86_64") ? QStringLiteral("x86_64")
                                                                                   : QStringLiteral("arm64");
    const QString archs = arch == QLatin1String("x86_64") ? QStringLiteral("Intel") : QStringLiteral("ARM");
    // Describes one release with a single macOS download for this architecture. The checksum is
    // filler with the 64 characters of a SHA-256 in hex.
    auto release = [&](const char* version) {
        return QVariantMap { { QStringLiteral("version"), QString::fromLatin1(version) },
            { QStringLiteral("production_release"), true },
            { QStringLiteral("downloads"),
                QVariantList { QVariantMap { { QStringLiteral("target"), QStringLiteral("macos") },
                    { QStringLiteral("edition"), QStringLiteral("base") }, { QStringLiteral("arch"), arch },
                    { QStringLiteral("archive"),
                        QVariantMap { { QStringLiteral("url"), QStringLiteral("https://h/m.tgz") },
                            { QStringLiteral("sha256"), QString(64, QLatin1Char('a')) } } } } } } };
    };
    FixtureServer feeds;
    feeds.route(QStringLiteral("/keeps.json"),
        FixtureServer::Reply::http(200, "application/json",
            QJsonDocument::fromVariant(
                QVariantMap { { QStringLiteral("versions"), QVariantList { release("9.0.1"), release("8.3.11") } } })
                .toJson()));
    feeds.route(QStringLiteral("/drops.json"),
        FixtureServer::Reply::http(200, "application/json",
            QJsonDocument::fromVariant(
                QVariantMap { { QStringLiteral("versions"), QVariantList { release("9.0.1"), release("8.0.4") } } })
                .toJson()));
    // The architecture becomes part of the version: on an ARM machine this is "8.3.11_arm64 -
    // ARM". The first feed contains that release and the second has 8.0.4 in its place.
    const QString chosen = QStringLiteral("8.3.11_%1 - %2").arg(arch, archs);
    for (const char* path : { "/keeps.json", "/drops.json" }) {
        SCOPED_TRACE(path);
        EngineReleaseService service(feeds.url(QString::fromLatin1(path)), {}, {});
        // Must be set before the window opens. The service lives for one round only, so the
        // override is taken back at the end of the loop body.
        NewEngineWindow::useReleaseService(&service);
        auto* window = open<NewMongoDBEngineWindow>();
        auto* popup = window->findChild<QComboBox*>(QStringLiteral("engineVersion"));
        // No catalog is stored here, so the version has to be among the built-in entries. If those
        // drop 8.3.11, this test and its first feed need another version.
        const int builtIn = popup->findText(chosen);
        ASSERT_GE(builtIn, 0) << popup->currentText().toStdString();
        popup->setCurrentIndex(builtIn);
        ASSERT_TRUE(waitUntil([&] { return popup->itemText(0).startsWith(QStringLiteral("9.0.1_")); }));
        // The two releases of the feed replace the built-in entries entirely.
        EXPECT_EQ(popup->count(), 2);
        // With the first feed the chosen title survives although it is now second. With the other
        // it is gone, so the selection falls to the first entry, 9.0.1.
        EXPECT_EQ(popup->currentText(), std::string(path) == "/keeps.json" ? chosen : popup->itemText(0));
        window->close();
        NewEngineWindow::useReleaseService(nullptr);
    }
    // The Elasticsearch window starts from its built-in entries as well.
    EngineReleaseService none(QStringLiteral("http://127.0.0.1:1/none"), QStringLiteral("http://127.0.0.1:1/none"), {});
    // Both feed addresses use port 1 of the local machine, where normally nothing listens, so no
    // feed supplies entries.
    NewEngineWindow::useReleaseService(&none);
    auto* elastic = open<NewElasticsearchEngineWindow>();
    // Counted without waiting, which shows that the entries are there as soon as the window opens.
    EXPECT_GT(elastic->findChild<QComboBox*>(QStringLiteral("engineVersion"))->count(), 0);
    EXPECT_EQ(elastic->findChild<QLineEdit*>(QStringLiteral("enginePort"))->placeholderText(), QStringLiteral("9200"));
}
