/*
 * Exercises the server settings windows through their real controls: a record is added, its window
 * is opened with openFor, fields are edited and the Save button is clicked. The edit flow behind
 * Save is replaced by a stub that records each edited copy with its restart flag and returns a
 * result chosen by the test. Answers to dialogs are scripted and have to be queued before the
 * click that raises the dialog. The stub runs on another thread than the test, so results are read
 * only after waiting for the recorded entry and for the window to stop applying.
 */
#include "app/ui/ElasticsearchServiceConfigWindow.h"
#include "app/ui/MariaDBServiceConfigWindow.h"
#include "app/ui/MongoDBServiceConfigWindow.h"
#include "app/ui/MySQLServiceConfigWindow.h"
#include "app/ui/PostgresServiceConfigWindow.h"
#include "app/ui/RedisServiceConfigWindow.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/app/ListTestSupport.h"

#include <QApplication>

#include <atomic>
#include <mutex>

using namespace list_test;
using testing_support::pumpFor;
using testing_support::waitUntil;

namespace {

struct SettingsTest : ListFixture {
    std::mutex mutex;
    // One entry per call of the stubbed flow, in call order: the edited copy and the restart flag.
    // It is written under mutex; tests look into it directly only once the window has stopped
    // applying.
    std::vector<std::pair<std::shared_ptr<EngineModel>, bool>> applied;
    // Result the stub returns, kept as an int in an atomic so the test thread can change it
    // between saves, or while the flow is blocked on the gate.
    std::atomic<int> answer { int(EngineError::ok) };
    // Null by default, so the stub returns at once. When set, it holds the flow until the test
    // signals, which keeps the window in its applying state. Assign it before clicking Save,
    // because the stub reads it without a lock.
    std::shared_ptr<Semaphore> gate;

    void SetUp() override
    {
        ListFixture::SetUp();
        // The first member of the flows stays empty; the tests here only reach the edit flow.
        FileService::installFlows({ {}, [this](const std::shared_ptr<EngineModel>& edited, bool restart) {
                                       // The wait comes before the lock. Waiting with the mutex
                                       // held would block appliedCount() on the test thread for as
                                       // long as the gate is closed.
                                       if (gate)
                                           gate->wait();
                                       // The entry is added before the answer is returned, so
                                       // failing applies are recorded too: the size counts
                                       // attempts, not successes.
                                       std::lock_guard lock(mutex);
                                       applied.emplace_back(edited, restart);
                                       return EngineError(answer.load());
                                   } });
    }
    void TearDown() override
    {
        // The installed lambda captures this fixture, so it is replaced before the fixture goes
        // away.
        FileService::installFlows({});
        ListFixture::TearDown();
    }
    // Takes the lock because waitUntil polls it while the flow may be appending.
    size_t appliedCount()
    {
        std::lock_guard lock(mutex);
        return applied.size();
    }
    std::shared_ptr<EngineModel> server(const QString& type, const QString& status)
    {
        // The port is 3306 and the name "db" whatever the type. Tests use these values, and the
        // config path below, as the unedited baseline.
        auto record = addServer(type, QStringLiteral("db"), QStringLiteral("8.0"), QStringLiteral("3306"));
        record->status = status;
        record->configPath = QStringLiteral("/etc/my.cnf");
        return record;
    }
    // Presses Save and waits for the edit flow's end when it is called.
    void save(ServiceConfigWindow* window, size_t expectApplied)
    {
        window->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
        // expectApplied is the running total of flow calls in the test, not an increment: the
        // second successful save passes 2. With 0 there is nothing to wait for, because the save
        // is expected to be refused or cancelled.
        if (expectApplied > 0) {
            EXPECT_TRUE(waitUntil([&] { return appliedCount() >= expectApplied; }));
            // The count rises before the flow returns, so it alone is not enough: the result alert
            // and the re-enabled controls come only with the end of applying.
            EXPECT_TRUE(waitUntil([&] { return !window->isApplying(); }));
        }
        // Runs the event loop a little longer so that late work shows up, such as an apply that
        // should not have happened.
        pumpFor(std::chrono::milliseconds(20));
    }
    // Text of the newest alert, or a pair of empty strings when none was shown, so that a missing
    // alert fails the comparison instead of reading the back of an empty list.
    std::pair<QString, QString> lastAlert()
    {
        const auto alerts = presenter.alerts();
        return alerts.empty() ? std::pair<QString, QString> {}
                              : std::pair { alerts.back().messageText, alerts.back().informativeText };
    }
};

} // namespace

TEST_F(SettingsTest, PortsAreCheckedAsWholeNumbersWithinTheRange)
{
    using Check = ServiceConfigWindow::PortCheck;
    struct Case {
        const char* text;
        Check check;
        int port;
    };
    // A sign and leading zeros are accepted, so "+5432" and "05432" both give 5432, while spaces,
    // letters and a bare sign are invalid. A whole number outside 1 to 65535 is outOfRange. The
    // largest signed 64-bit value still counts as such a number, but the twenty-digit one beyond
    // it is invalid.
    const Case cases[] = {
        { "5432", Check::accepted, 5432 },
        { "+5432", Check::accepted, 5432 },
        { "05432", Check::accepted, 5432 },
        { "1", Check::accepted, 1 },
        { "65535", Check::accepted, 65535 },
        { "0", Check::outOfRange, 0 },
        { "-1", Check::outOfRange, 0 },
        { "65536", Check::outOfRange, 0 },
        { "9223372036854775807", Check::outOfRange, 0 },
        { "", Check::invalid, 0 },
        { " 5432", Check::invalid, 0 },
        { "54 32", Check::invalid, 0 },
        { "5432 ", Check::invalid, 0 },
        { "5432a", Check::invalid, 0 },
        { "+", Check::invalid, 0 },
        { "-", Check::invalid, 0 },
        { "99999999999999999999", Check::invalid, 0 },
        { "0x10", Check::invalid, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [check, port] = ServiceConfigWindow::checkPort(QString::fromLatin1(c.text));
        EXPECT_EQ(check, c.check);
        // The port has a meaning only for accepted text; the zeros in the other rows are filler.
        if (check == Check::accepted) {
            EXPECT_EQ(port, c.port);
        }
    }

    // Through Save: the alerts, and the port written back in decimal.
    auto record = server(QStringLiteral("Redis"), QStringLiteral("stopped"));
    record->configPath.clear();
    auto* window = ServiceConfigWindow::openFor(record);
    window->enginePort()->setText(QStringLiteral("54 32"));
    save(window, 0);
    EXPECT_EQ(lastAlert(),
        (std::pair { QStringLiteral("Error"), QStringLiteral("Invalid port, please use different ports.") }));
    window->enginePort()->setText(QStringLiteral("65536"));
    save(window, 0);
    EXPECT_EQ(lastAlert(), (std::pair { QStringLiteral("Error"), QStringLiteral("Use a port from 1 to 65535.") }));
    // Both refused saves ended at the alert without reaching the edit flow.
    EXPECT_EQ(appliedCount(), 0u);
    window->enginePort()->setText(QStringLiteral("+03306")); // the same port: no restart-relevant change but the path
    presenter.answerAlert(DialogPresenter::secondButton);
    save(window, 1);
    // The sign and the leading zero are gone: "+03306" is stored as "3306", not as typed.
    EXPECT_EQ(applied.back().first->port, QStringLiteral("3306"));
}

TEST_F(SettingsTest, ThePortIsCheckedBeforeThePendingChange)
{
    auto record = server(QStringLiteral("MySQL"), QStringLiteral("started"));
    auto* window = ServiceConfigWindow::openFor(record);
    // Stays held for the rest of the test, so both saves meet a pending change. The first must
    // still complain about "abc"; only with the valid 3307 does the pending alert appear.
    HeldLock pending(*record, true, SystemService::pendingByteDelete);
    window->enginePort()->setText(QStringLiteral("abc"));
    save(window, 0);
    EXPECT_EQ(lastAlert().second, QStringLiteral("Invalid port, please use different ports."));
    window->enginePort()->setText(QStringLiteral("3307"));
    save(window, 0);
    EXPECT_EQ(lastAlert(),
        (std::pair { QStringLiteral("Action already pending"),
            QStringLiteral("This server already has a pending change. Please wait for it to finish.") }));
    EXPECT_EQ(appliedCount(), 0u);
}

TEST_F(SettingsTest, TheDialogDependsOnTheRunningOperationThenOnTheStatus)
{
    const QString afterOperation
        = QStringLiteral("Your changes will be applied after the current operation finishes and the "
                         "server has stopped. You can start it again when you are ready.");
    const QString restartText
        = QStringLiteral("The server must restart to apply these changes. Current connections will be interrupted.");
    const QString stopText
        = QStringLiteral("The server will be stopped before these changes are saved. You can start it "
                         "again when you are ready.");
    struct Case {
        const char* name;
        // Lock byte held on the record while saving, standing for a running operation; 0 means
        // that no lock is taken.
        int operationByte;
        const char* status;
        // Applied to the freshly opened window, so each row differs from the record in just this
        // one edit.
        std::function<void(ServiceConfigWindow*)> edit;
        // Empty when Save must apply without asking.
        std::optional<std::pair<QString, QString>> dialog; // informative text, confirm title
        // Expected restart flag passed to the flow. It is true only for a started server with no
        // operation running.
        bool restart;
    };
    const auto port = [](ServiceConfigWindow* w) { w->enginePort()->setText(QStringLiteral("3310")); };
    const auto socket
        = [](ServiceConfigWindow* w) { w->engineSocketPath()->setText(QStringLiteral("/tmp/other.sock")); };
    // Toggles instead of setting a fixed state, so the edit is a real change whatever the box
    // shows at first.
    const auto binlog
        = [](ServiceConfigWindow* w) { w->disableBinLog()->setChecked(!w->disableBinLog()->isChecked()); };
    // A real change, because server() gives the record a config path.
    const auto clearConfig = [](ServiceConfigWindow* w) { w->clearCustomConfig(); };
    const auto rename = [](ServiceConfigWindow* w) { w->engineName()->setText(QString()); };
    const auto login = [](ServiceConfigWindow* w) { w->autoStartupOnLogin()->setChecked(true); };
    // A running operation decides first: the row with byte 1 is "started" and still gets the text
    // about waiting, not the restart text. Without an operation the status decides, restart for
    // started and stop for stopped. Name and login changes never ask here, not even while the
    // server is starting.
    const Case cases[] = {
        { "port of a started server", 0, "started", port, std::pair { restartText, QStringLiteral("Save and restart") },
            true },
        { "socket of a stopped server", 0, "stopped", socket, std::pair { stopText, QStringLiteral("Save and stop") },
            false },
        { "binary log while starting", 1, "started", binlog,
            std::pair { afterOperation, QStringLiteral("Save and stop") }, false },
        { "config file while stopping", 2, "stopped", clearConfig,
            std::pair { afterOperation, QStringLiteral("Save and stop") }, false },
        { "name only, while starting", 1, "started", rename, std::nullopt, false },
        { "start at login only", 0, "started", login, std::nullopt, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)FileService::updateEngines([](FileService::EngineList& list) { list.clear(); });
        // The list was just emptied, so each row works on a single new record with the baseline
        // values.
        auto record = server(QStringLiteral("MySQL"), QString::fromLatin1(c.status));
        auto* window = ServiceConfigWindow::openFor(record);
        // Optional because rows with byte 0 take no lock. It is released at the end of the
        // iteration, before the next row creates its record.
        std::optional<HeldLock> operation;
        if (c.operationByte)
            operation.emplace(*record, false, static_cast<unsigned char>(c.operationByte));
        c.edit(window);
        // Alerts and applied entries pile up over the rows, so the checks below compare with the
        // counts taken here.
        const size_t alertsBefore = presenter.alerts().size();
        const size_t appliedBefore = appliedCount();
        if (c.dialog)
            presenter.answerAlert(DialogPresenter::secondButton);
        save(window, appliedBefore + 1);
        if (c.dialog) {
            // Asserted, not just expected, because the next lines read the newest alert and would
            // otherwise look at one from an earlier row.
            ASSERT_EQ(presenter.alerts().size(), alertsBefore + 1);
            const auto dialog = presenter.alerts().back();
            EXPECT_EQ(dialog.messageText, QStringLiteral("Apply server changes"));
            EXPECT_EQ(dialog.informativeText, c.dialog->first);
            // The order of the titles matters: Cancel is the first button, so the secondButton
            // answer queued above is the confirming one.
            EXPECT_EQ(dialog.buttons, (QStringList { QStringLiteral("Cancel"), c.dialog->second }));
        } else {
            EXPECT_EQ(presenter.alerts().size(), alertsBefore);
        }
        ASSERT_EQ(appliedCount(), appliedBefore + 1);
        EXPECT_EQ(applied.back().second, c.restart);
        // The copy keeps the id of the record, which ties the edit to the server it belongs to.
        EXPECT_EQ(applied.back().first->id, record->id);
        EXPECT_NE(applied.back().first, record); // a working copy; the record itself is untouched
        EXPECT_EQ(record->port, QStringLiteral("3306"));
        EXPECT_EQ(record->name, QStringLiteral("db"));
        // ok closes the window by code.
        EXPECT_TRUE(std::none_of(
            UiGlobal::windows().begin(), UiGlobal::windows().end(), [&](const auto& w) { return w.data() == window; }));
    }
}

TEST_F(SettingsTest, CancelStoresNothingAndKeepsTheWindowAsEntered)
{
    auto record = server(QStringLiteral("Redis"), QStringLiteral("started"));
    auto* window = ServiceConfigWindow::openFor(record);
    window->show();
    window->enginePort()->setText(QStringLiteral("7000"));
    // The first button of the confirmation is Cancel.
    presenter.answerAlert(DialogPresenter::firstButton);
    save(window, 0);
    // Nothing should happen here, so there is no condition to wait for; the extra time lets a
    // wrong apply or close become visible.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(appliedCount(), 0u);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->enginePort()->text(), QStringLiteral("7000"));
}

TEST_F(SettingsTest, FailedAppliesKeepTheDraftAndASecondSaveComparesWithTheOriginal)
{
    auto record = server(QStringLiteral("PostgreSQL"), QStringLiteral("stopped"));
    auto* window = ServiceConfigWindow::openFor(record);
    // Shown explicitly so that the isVisible checks after each failure mean something.
    window->show();
    struct Case {
        EngineError result;
        std::pair<QString, QString> alert;
    };
    // A removed server and a competing change have their own alerts; failed and readinessTimedOut
    // share one text.
    const Case cases[] = {
        { EngineError::cancelled,
            { QStringLiteral("Server no longer exists"),
                QStringLiteral("This server was removed in the other app. Your changes were not saved.") } },
        { EngineError::operationInProgress,
            { QStringLiteral("Action already pending"),
                QStringLiteral("Another change is already pending for this server. Your draft has been kept.") } },
        { EngineError::failed,
            { QStringLiteral("Could not complete changes"),
                QStringLiteral("Stopping, saving or restarting failed. Your draft has been kept. Refresh the server "
                               "status and check its log before trying again.") } },
        { EngineError::readinessTimedOut,
            { QStringLiteral("Could not complete changes"),
                QStringLiteral("Stopping, saving or restarting failed. Your draft has been kept. Refresh "
                               "the server status and check its log before trying again.") } },
    };
    // Entered once, before the loop. The text has to survive all four failed saves.
    window->enginePort()->setText(QStringLiteral("5440"));
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(engineErrorName(c.result));
        // Set before the save, because the stub reads it when the flow runs.
        answer = int(c.result);
        presenter.answerAlert(DialogPresenter::secondButton); // "Save and stop"
        save(window, ++n);
        // Each round adds two alerts, the confirmation and then the failure. The newest is the
        // failure, and the confirmation is the one before it.
        EXPECT_EQ(lastAlert(), c.alert);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->enginePort()->isEnabled());
        // The window must leave its applying state completely after a failure, or the next round
        // could not press Save.
        EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("saveButton"))->isEnabled());
        EXPECT_EQ(window->enginePort()->text(), QStringLiteral("5440"));
        // Every Save compares with the record as opened, so it asks again.
        EXPECT_EQ(
            presenter.alerts()[presenter.alerts().size() - 2].messageText, QStringLiteral("Apply server changes"));
    }
}

TEST_F(SettingsTest, WhileApplyingTheWindowCanNeitherBeEditedNorClosed)
{
    auto record = server(QStringLiteral("MongoDB"), QStringLiteral("stopped"));
    auto* window = ServiceConfigWindow::openFor(record);
    window->show();
    // Created before the click, so the flow is certain to stop at it.
    gate = std::make_shared<Semaphore>();
    // A change of name alone needs no confirmation, so the click leads straight to the flow and no
    // dialog answer is queued.
    window->engineName()->setText(QStringLiteral("renamed"));
    window->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    // Checked without running the event loop: the window has to be applying as soon as click()
    // returns, leaving no gap for a second edit.
    ASSERT_TRUE(window->isApplying());
    for (QWidget* control : { static_cast<QWidget*>(window->engineName()), static_cast<QWidget*>(window->enginePort()),
             static_cast<QWidget*>(window->configButton()), static_cast<QWidget*>(window->autoStartupOnLogin()),
             static_cast<QWidget*>(window->findChild<QPushButton*>(QStringLiteral("closeButton"))) })
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    window->close(); // the user's close request
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    // Set while the flow is still blocked; the stub loads it after the gate opens. A failure keeps
    // the window open, so its controls can be checked afterwards.
    answer = int(EngineError::failed);
    gate->signal();
    ASSERT_TRUE(waitUntil([&] { return !window->isApplying(); }));
    EXPECT_TRUE(window->engineName()->isEnabled());
    EXPECT_EQ(applied.back().first->name, QStringLiteral("renamed"));
    // Dropped only after the flow has ended and no longer uses it.
    gate.reset();
}

TEST_F(SettingsTest, EachEngineHasItsPlaceholderAndOnlyMySQLFamilyASocketField)
{
    struct Case {
        const char* type;
        const char* className;
        const char* placeholder;
        bool socket;
    };
    const Case cases[] = {
        { "MySQL", "MySQLServiceConfigWindow", "3306", true },
        { "MariaDB", "MariaDBServiceConfigWindow", "3306", true },
        { "PostgreSQL", "PostgresServiceConfigWindow", "5432", false },
        { "Redis", "RedisServiceConfigWindow", "6379", false },
        { "MongoDB", "MongoDBServiceConfigWindow", "27017", false },
        { "Elasticsearch", "ElasticsearchServiceConfigWindow", "9200", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto record = server(QString::fromLatin1(c.type), QStringLiteral("stopped"));
        auto* window = ServiceConfigWindow::openFor(record);
        ASSERT_TRUE(window);
        // The name comes from the Qt meta-object, so this also requires each window class to have
        // its own Q_OBJECT.
        EXPECT_STREQ(window->metaObject()->className(), c.className);
        EXPECT_EQ(window->autosaveName(), QStringLiteral("Orvane.") + QString::fromLatin1(c.className));
        EXPECT_EQ(window->enginePort()->placeholderText(), QString::fromLatin1(c.placeholder));
        EXPECT_EQ(window->engineName()->text(), QStringLiteral("db"));
        EXPECT_EQ(window->configButton()->text(), QStringLiteral("/etc/my.cnf"));
        // Looked up by object name, which gives null when a window was built without the control.
        EXPECT_EQ(window->findChild<QLineEdit*>(QStringLiteral("engineSocketPath")) != nullptr, c.socket);
        EXPECT_EQ(window->findChild<QCheckBox*>(QStringLiteral("disableBinLog")) != nullptr, c.socket);
        if (c.socket) {
            EXPECT_TRUE(window->engineSocketPath()->isEnabled());
            // Disabling the binary log is ticked by default for a newly added server.
            EXPECT_TRUE(window->disableBinLog()->isChecked());
        }
    }
    // A type without a settings window gives a null result rather than some generic window. The
    // record is built from a dictionary and does not enter the list.
    auto homebrew = EngineModel::fromDictionary({ { QStringLiteral("Type"), QStringLiteral("Homebrew") } });
    EXPECT_EQ(ServiceConfigWindow::openFor(homebrew), nullptr);
}

TEST_F(SettingsTest, ThePortActionSetsTheSocketPlaceholderAndTheConfigButtonKeepsItsTitle)
{
    for (const auto& [type, prefix] :
        { std::pair { "MySQL", "/tmp/mysql_" }, std::pair { "MariaDB", "/tmp/mariadb_" } }) {
        SCOPED_TRACE(type);
        auto* window = ServiceConfigWindow::openFor(server(QString::fromLatin1(type), QStringLiteral("stopped")));
        // The text is put into the path as typed, and an empty field falls back to 3306: for MySQL
        // the three rows give /tmp/mysql_3307.sock, /tmp/mysql_3306.sock and /tmp/mysql_abc.sock.
        // "abc" is not refused here, since the port is checked on Save.
        for (const auto& [text, expected] :
            { std::pair { "3307", "3307" }, std::pair { "", "3306" }, std::pair { "abc", "abc" } }) {
            window->enginePort()->setText(QString::fromLatin1(text));
            // setText does not emit editingFinished, so the signal is sent by hand as if the user
            // had left the field.
            emit window->enginePort()->editingFinished();
            EXPECT_EQ(window->engineSocketPath()->placeholderText(),
                QString::fromLatin1(prefix) + QString::fromLatin1(expected) + QStringLiteral(".sock"));
            // Only the hint follows the port; the path itself stays unset until the user enters
            // one.
            EXPECT_TRUE(window->engineSocketPath()->text().isEmpty());
        }
    }

    auto record = server(QStringLiteral("Redis"), QStringLiteral("stopped"));
    // Removes the baseline path so that the button starts with its prompt.
    record->configPath.clear();
    auto* window = ServiceConfigWindow::openFor(record);
    EXPECT_EQ(window->configButton()->text(), QStringLiteral("Select a file..."));
    // Only one file answer is queued. The second selectEngineConfig() call below finds none and
    // acts as a cancelled panel, which must leave the chosen path alone.
    presenter.answerFile(QStringLiteral("/home/me/redis.conf"));
    window->selectEngineConfig();
    EXPECT_EQ(window->configButton()->text(), QStringLiteral("/home/me/redis.conf"));
    EXPECT_EQ(presenter.filePanels().back().title, QStringLiteral("Choose a Config file..."));
    EXPECT_TRUE(presenter.filePanels().back().showsHiddenFiles);
    window->selectEngineConfig(); // cancelled
    EXPECT_EQ(window->configButton()->text(), QStringLiteral("/home/me/redis.conf"));
    // Clearing brings back the prompt, not the path the window was opened with.
    window->findChild<QPushButton*>(QStringLiteral("clearConfigButton"))->click();
    EXPECT_EQ(window->configButton()->text(), QStringLiteral("Select a file..."));
}
