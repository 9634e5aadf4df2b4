/*
 * Tests how a database record becomes client URLs, shell export lines and launched programs. The
 * first tests compare generated text with worked examples, then run the export lines in a real
 * shell to show that odd characters stay data. The later ones cover finding the client, the window
 * shown when it is missing, and the terminal handler, using a temporary home, a replaced script
 * runner and a fake terminal script. Environment variables and preferences steer the launcher, so
 * the order in which a test sets and removes them matters.
 */
#include "app/ClientLauncher.h"
#include "app/ui/QuillmarkWindow.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "platform/proc/ProcessRunner.h"
#include "tests/app/ListTestSupport.h"

#include <QStandardPaths>

using namespace list_test;
using testing_support::waitUntil;

namespace {

// Builds a record from the dictionary form, with the port as text so that empty and malformed
// ports can be tried too. Binaries and socket path stay empty unless a test gives them.
std::shared_ptr<EngineModel> record(const QString& type, const QString& name, const QString& port,
    const QString& binaries = {}, const QString& socket = {})
{
    return EngineModel::fromDictionary(
        { { QStringLiteral("Type"), type }, { QStringLiteral("Name"), name }, { QStringLiteral("Port"), port },
            { QStringLiteral("Binaries"), binaries }, { QStringLiteral("SocketPath"), socket } });
}

// What a shell makes of the export lines: each variable's value, printed after running them.
QString valuesAfterRunning(const QString& lines, const QStringList& names, const QString& workingDirectory)
{
    // The lines run first and the variables are printed in the same shell, one per line. Each
    // expansion is in double quotes, so spaces, wildcards and line breaks in a value reach the
    // output unchanged.
    QString script = lines + QLatin1Char('\n');
    for (const QString& n : names)
        script += QStringLiteral("printf '%s\\n' \"$") + n + QStringLiteral("\"\n");
    ProcessRunner::Options options;
    options.workingDirectory = workingDirectory;
    // A known PATH gives the tests a fixed tail to expect after the directory that the export
    // lines put in front.
    options.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const auto outcome = ProcessRunner::run(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), script }, options);
    EXPECT_TRUE(outcome.exitedNormally());
    return QString::fromUtf8(outcome.standardOutput);
}

struct ClientLauncherTest : ListFixture { };

} // namespace

TEST_F(ClientLauncherTest, URLsOfTheWorkedExamplesAndOfHostileNames)
{
    // An empty optional means that no URL is expected at all, which differs from an empty URL. The
    // client URL carries the record's name; the connection URL doesn't, and may use another
    // scheme, as MariaDB and Elasticsearch show.
    struct Case {
        const char* type;
        QString name;
        const char* port;
        std::optional<QString> client;
        std::optional<QString> connection;
    };
    const Case cases[] = {
        { "PostgreSQL", QStringLiteral("Local Dev"), "5432",
            QStringLiteral("postgresql://postgres@127.0.0.1:5432/postgres?name=Local%20Dev"),
            QStringLiteral("postgresql://postgres@127.0.0.1:5432/postgres") },
        { "MariaDB", QStringLiteral("maria"), "3307", QStringLiteral("mariadb://root@127.0.0.1:3307?name=maria"),
            QStringLiteral("mysql://root@127.0.0.1:3307") },
        { "MySQL", QStringLiteral("my-db_1.x~"), "3306", QStringLiteral("mysql://root@127.0.0.1:3306?name=my-db_1.x~"),
            QStringLiteral("mysql://root@127.0.0.1:3306") },
        { "Redis", QStringLiteral("cache"), "6379", QStringLiteral("redis://127.0.0.1:6379?name=cache"),
            QStringLiteral("redis://127.0.0.1:6379") },
        { "MongoDB", QStringLiteral("docs"), "27017", QStringLiteral("mongodb://127.0.0.1:27017/?name=docs"),
            QStringLiteral("mongodb://127.0.0.1:27017") },
        { "Elasticsearch", QStringLiteral("search"), "9200",
            QStringLiteral("elasticsearch://127.0.0.1:9200?name=search"), QStringLiteral("http://127.0.0.1:9200") },
        // No port: no connection URL, while the client URL is still built.
        { "Redis", QStringLiteral("cache"), "", QStringLiteral("redis://127.0.0.1:?name=cache"), std::nullopt },
        { "Homebrew", QStringLiteral("memcached"), "11211", std::nullopt, std::nullopt },
        // A name can neither add query parameters nor cut the URL short, with or without a space.
        { "Redis", QStringLiteral("x&host=evil"), "6379", QStringLiteral("redis://127.0.0.1:6379?name=x%26host=evil"),
            QStringLiteral("redis://127.0.0.1:6379") },
        { "Redis", QStringLiteral("a#b?c/d%e"), "6379", QStringLiteral("redis://127.0.0.1:6379?name=a%23b%3Fc%2Fd%25e"),
            QStringLiteral("redis://127.0.0.1:6379") },
        { "Redis", QStringLiteral("Caf\u00e9 1"), "6379", QStringLiteral("redis://127.0.0.1:6379?name=Caf%C3%A9%201"),
            QStringLiteral("redis://127.0.0.1:6379") },
    };
    for (const Case& c : cases) {
        // Adds type and name to a failure message, since several cases share the type and the
        // port.
        SCOPED_TRACE(c.type + std::string(" ") + c.name.toStdString());
        const auto r = record(QString::fromLatin1(c.type), c.name, QString::fromLatin1(c.port));
        // The name is percent-encoded as UTF-8: "a#b?c/d%e" becomes a%23b%3Fc%2Fd%25e, and é
        // becomes the two bytes %C3%A9. The equals sign in "x&host=evil" may stay, because once &
        // is %26 it can't start a new parameter.
        EXPECT_EQ(ClientLauncher::clientURL(*r), c.client);
        EXPECT_EQ(ClientLauncher::connectionURL(*r), c.connection);
    }
}

TEST_F(ClientLauncherTest, ExportLinesOfTheWorkedExamples)
{
    // The space in "8.0 beta" is escaped with a backslash, while $PATH stays bare so that the
    // shell expands it. Without a socket path in the record, one is derived from type and port,
    // here /tmp/mysql_3306.sock.
    EXPECT_EQ(ClientLauncher::terminalExports(*record(QStringLiteral("MySQL"), QStringLiteral("m"),
                  QStringLiteral("3306"), QStringLiteral("/Users/Shared/Orvane/mysql/8.0 beta"))),
        QStringLiteral("export PATH=/Users/Shared/Orvane/mysql/8.0\\ beta/bin:$PATH\n"
                       "export MYSQL_UNIX_PORT=/tmp/mysql_3306.sock\n"
                       "export MYSQL_TCP_PORT=3306"));
    EXPECT_EQ(ClientLauncher::terminalExports(*record(QStringLiteral("PostgreSQL"), QStringLiteral("p"),
                  QStringLiteral("5432"), QStringLiteral("/s/postgresql/16.4"))),
        QStringLiteral("export PATH=/s/postgresql/16.4/bin:$PATH\nexport PGHOST=127.0.0.1\nexport PGPORT=5432\nexport "
                       "PGUSER=postgres"));
    // Redis gets only the PATH line; no connection variables are expected for it.
    EXPECT_EQ(ClientLauncher::terminalExports(*record(QStringLiteral("Redis"), QStringLiteral("r"),
                  QStringLiteral("6379"), QStringLiteral("/s/redis/7.0"))),
        QStringLiteral("export PATH=/s/redis/7.0/bin:$PATH"));
    // The derived name follows the type, so MariaDB on 3307 gives mariadb_3307 and not mysql_3307.
    // The next check shows that a socket path in the record takes precedence.
    EXPECT_EQ(
        ClientLauncher::socketPath(*record(QStringLiteral("MariaDB"), QStringLiteral("m"), QStringLiteral("3307"))),
        QStringLiteral("/tmp/mariadb_3307.sock"));
    EXPECT_EQ(ClientLauncher::socketPath(*record(QStringLiteral("MariaDB"), QStringLiteral("m"), QStringLiteral("3307"),
                  {}, QStringLiteral("/run/m.sock"))),
        QStringLiteral("/run/m.sock"));
}

TEST_F(ClientLauncherTest, HostileValuesInTheExportsAreTakenLiterallyByTheShell)
{
    // The shell runs in this empty directory, so a touch that escaped its quoting would leave a
    // file here.
    const QString work = home.file(QStringLiteral("work"));
    QDir().mkpath(work);
    // Each value tries another way out of the quoting: a command separator, both forms of command
    // substitution, quotes and redirections, a line break, a backslash, and characters subject to
    // tilde, brace or history expansion or to comments.
    const QString hostile[] = {
        QStringLiteral("/tmp/a;touch pwned1"),
        QStringLiteral("/tmp/$(touch pwned2)"),
        QStringLiteral("/tmp/`touch pwned3`"),
        QStringLiteral("/tmp/it's \"quoted\" & |piped| >out <in *glob?"),
        QStringLiteral("/tmp/line\ntouch pwned4"),
        QStringLiteral("/tmp/tab\there\\back"),
        QStringLiteral("/tmp/caf\u00e9 ~user {a,b} !x #y"),
    };
    for (const QString& value : hostile) {
        SCOPED_TRACE(value.toStdString());
        // The value serves as both binaries folder and socket path, so one run tests it in two
        // export lines, while the port carries a command substitution of its own.
        const auto r = record(
            QStringLiteral("MariaDB"), QStringLiteral("m"), QStringLiteral("33$(touch pwned5)06"), value, value);
        const QString printed = valuesAfterRunning(ClientLauncher::terminalExports(*r),
            { QStringLiteral("MYSQL_UNIX_PORT"), QStringLiteral("MYSQL_TCP_PORT"), QStringLiteral("PATH") }, work);
        // Expected in the order the names were passed: socket, port, then PATH with /bin added to
        // the value. The port is compared with what the record holds, not with the literal above.
        EXPECT_EQ(printed,
            value + QLatin1Char('\n') + r->port + QLatin1Char('\n') + value + QStringLiteral("/bin:/usr/bin:/bin\n"));
        // Matching output alone wouldn't rule out a command that ran on the side; an empty
        // directory shows that none of the touch commands did.
        EXPECT_TRUE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
}

TEST_F(ClientLauncherTest, TheClientCountsAsInstalledFromADesktopEntryOrAnInstallPath)
{
    // The starting point has to be "not installed", or the positive checks below would prove
    // nothing.
    EXPECT_FALSE(ClientLauncher::isClientInstalled());
    QDir().mkpath(Paths::home() + QStringLiteral("/Downloads/Quillmark.app"));
    EXPECT_TRUE(ClientLauncher::isClientInstalled());
    // Removed again so that the desktop entry is tested alone and not covered by the install path.
    QDir(Paths::home() + QStringLiteral("/Downloads/Quillmark.app")).removeRecursively();
    EXPECT_FALSE(ClientLauncher::isClientInstalled());
    const QString entries = Paths::dataHome() + QStringLiteral("/applications");
    QDir().mkpath(entries);
    // The entry has neither a name nor a command inside, so its presence under this file name is
    // enough to count as installed.
    testing_support::writeFile(
        entries + QStringLiteral("/com.vostral.Quillmark-pavonia.desktop"), "[Desktop Entry]\nType=Application\n");
    EXPECT_TRUE(ClientLauncher::isClientInstalled());
}

TEST_F(ClientLauncherTest, OpeningTheMissingClientShowsItsDownloadWindowInstead)
{
    // Has to be in place before runScript(), which turns to this presenter when the client can't
    // be found.
    QuillmarkWindow::installAsClientMissingPresenter();
    int runs = 0;
    // The replacement only counts its calls, so a count of 0 shows that the open script was never
    // started.
    ClientLauncher::setScriptRunner([&](const QString&, const QString&, const QStringList&) { ++runs; });
    ClientLauncher::runScript(
        QLatin1String(ClientLauncher::openClientHandler), { QStringLiteral("redis://127.0.0.1:6379?name=a") });
    // Reset before the assertions: the runner refers to the local runs, and a failed ASSERT would
    // leave the test with that reference still installed.
    ClientLauncher::setScriptRunner({});
    EXPECT_EQ(runs, 0);
    // Exactly one window must be there before front() is used.
    ASSERT_EQ(UiGlobal::windows().size(), 1u);
    auto* window = qobject_cast<QuillmarkWindow*>(UiGlobal::windows().front().data());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("downloadButton")));
    home.setEnv("ORVANE_CLIENT_DOWNLOAD_URL", QStringLiteral("https://example.invalid/get"));
    // The address is taken from the environment at the time of the call and gets its source
    // parameter appended with a question mark.
    EXPECT_EQ(QuillmarkWindow::downloadAddress(), QStringLiteral("https://example.invalid/get?utm_source=orvane"));
}

TEST_F(ClientLauncherTest, TheTerminalHandlerHandsTheLinesToTheTerminalAsOneArgument)
{
    const QString argsFile = home.file(QStringLiteral("terminal-args"));
    const QString terminal = home.file(QStringLiteral("fake-terminal"));
    // Arguments are ended by a zero byte because the export lines themselves contain line breaks.
    // The file is written under a temporary name and then moved, so once it exists under the final
    // name it is complete.
    writeScript(terminal,
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$FAKE_TERMINAL_ARGS.tmp\"\n"
        "mv \"$FAKE_TERMINAL_ARGS.tmp\" \"$FAKE_TERMINAL_ARGS\"\n");
    // Passed through the environment, which the fake terminal inherits, so the handler's own
    // arguments stay as they are.
    home.setEnv("FAKE_TERMINAL_ARGS", argsFile);
    home.setEnv("ORVANE_TERMINAL", terminal);
    const QString lines = QStringLiteral("export PATH=/x\\;y/bin:$PATH\nexport PGPORT=5432");
    ClientLauncher::runScript(QLatin1String(ClientLauncher::openTerminalHandler), { lines });
    // runScript() doesn't promise that the terminal has finished, so the test waits for the file.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(argsFile); }));
    const QList<QByteArray> args = testing_support::readFile(argsFile).split('\0');
    // Four arguments and the zero byte after the last give five pieces; at least four are needed
    // for the indexes below.
    ASSERT_GE(args.size(), 4);
    EXPECT_EQ(args[0], "-e");
    EXPECT_EQ(args[1], "sh");
    EXPECT_EQ(args[2], "-c");
    // The lines arrive whole in a single argument, followed by an exec. The program started by
    // exec takes over the shell's process and with it the exported variables.
    EXPECT_TRUE(args[3].startsWith(lines.toUtf8() + "\nexec ")) << args[3].toStdString();

    // The preference names the terminal program.
    QFile::remove(argsFile);
    // The variable now names a file that doesn't exist, which leaves the preference as the way to
    // the fake terminal. The old output was deleted first, so a file can only come from this
    // second run.
    home.setEnv("ORVANE_TERMINAL", home.file(QStringLiteral("no-such-terminal")));
    UserDefaults::standard().setValue(QLatin1String(ClientLauncher::terminalProgramKey), terminal);
    ClientLauncher::runScript(QLatin1String(ClientLauncher::openTerminalHandler), { lines });
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(argsFile); }));
    // Removed so that the next step finds no terminal through the preference either.
    UserDefaults::standard().remove(QLatin1String(ClientLauncher::terminalProgramKey));

    // No terminal program: the handler fails with its reason, as the product's code-1 error.
    home.setEnv("ORVANE_TERMINAL", home.file(QStringLiteral("no-such-terminal")));
    try {
        ClientLauncher::runScript(QLatin1String(ClientLauncher::openTerminalHandler), { lines });
        // Reached only when runScript() returns normally, which would otherwise let the test pass
        // without checking the error.
        ADD_FAILURE() << "no error";
    } catch (const ScriptError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("No terminal program"))) << error.message().toStdString();
        EXPECT_EQ(ScriptError::code, 1);
        EXPECT_STREQ(ScriptError::domain, "com.vostral.Orvane");
    }
}

TEST_F(ClientLauncherTest, ScriptMissingFromTheResourcesDoesNothing)
{
    // The bundle folder is never created, so the handler's script can't be found there. That case
    // is silent, unlike the missing terminal program above, which throws.
    home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Empty.app")));
    EXPECT_NO_THROW(
        ClientLauncher::runScript(QLatin1String(ClientLauncher::openTerminalHandler), { QStringLiteral("true") }));
}
