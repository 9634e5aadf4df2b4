/*
 * Builds the addresses and shell lines that lead a user to a database server, and runs the script
 * that opens a client or a terminal. The text builders work from the record alone and choose by
 * its lowercased type. runScript() first checks for the client where it is needed, then for the
 * script, and hands over to an installed runner or to runScriptProcess(). The presenter and the
 * runner are shared by the whole process behind guards, and are copied out before they are called.
 */
#include "app/ClientLauncher.h"

#include "platform/core/Guarded.h"
#include "platform/core/StrictText.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>

namespace {

// A static inside a function is built on first use, so a setter may be called at any point of
// start-up, whatever the order in which globals are initialised. scriptRunner() works the same
// way.
Guarded<std::function<void()>>& clientMissingPresenter()
{
    static Guarded<std::function<void()>> presenter;
    return presenter;
}

Guarded<ClientLauncher::ScriptRunner>& scriptRunner()
{
    static Guarded<ClientLauncher::ScriptRunner> runner;
    return runner;
}

// Characters a shell word may hold unquoted without changing what it means.
bool isShellSafe(QChar c)
{
    // Must precede the narrowing to char: U+0161 would otherwise be cut to 0x61, the letter "a",
    // and pass as plain.
    if (c.unicode() >= 0x80)
        return false;
    const char a = char(c.unicode());
    // "~" is not in the list, so it gets a backslash and the shell does not expand it to a home
    // folder.
    return (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9') || a == '/' || a == '.'
        || a == '_' || a == '-' || a == '+' || a == ':' || a == '@' || a == '%' || a == ',' || a == '=';
}

bool holdsControlCharacter(const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// A handler's time to hand the work to a program of the desktop; both handlers start it in the background.
constexpr std::chrono::seconds handlerTimeout { 30 };

// Waits for the script and turns every outcome but a normal exit with status 0 into a ScriptError.
// The error carries the script's own standard error, or a general sentence when that leaves no
// text.
void runScriptProcess(const QString& scriptPath, const QString& handler, const QStringList& arguments)
{
    ProcessRunner::Options options;
    options.timeout = handlerTimeout;
    options.discardStandardOutput = true;
    // The terminal program is a preference; the script falls back to the desktop's default terminal.
    const QVariant terminal = UserDefaults::standard().value(QLatin1String(ClientLauncher::terminalProgramKey));
    // A preference of another type or an empty one is ignored, so the variable is not set here and
    // the script's fallback applies.
    if (terminal.typeId() == QMetaType::QString && !terminal.toString().isEmpty())
        options.environment.insert(QStringLiteral("ORVANE_TERMINAL"), terminal.toString());
    const ProcessRunner::Outcome outcome
        = ProcessRunner::run(Paths::sh(), QStringList { scriptPath, handler } + arguments, options);
    if (outcome.exitedNormally() && outcome.exitStatus == 0)
        return;
    QString message = StrictText::utf8OrEmpty(outcome.standardError).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("The handler %1 of the client launcher failed.").arg(handler);
    throw ScriptError(message);
}

} // namespace

// For example "A&B #1" becomes "A%26B%20%231".
QString ClientLauncher::encodedName(const QString& name)
{
    // Unreserved characters and the host's sub-delimiters stay; "&", "#", "?", "/", "%", blanks and everything
    // outside ASCII are encoded, so a name can neither add query parameters nor cut the URL short.
    return QString::fromLatin1(QUrl::toPercentEncoding(name, QByteArrayLiteral("!$'()*+,;=:[]")));
}

std::optional<QString> ClientLauncher::clientURL(const EngineModel& record)
{
    const QString type = record.type.toLower();
    const QString name = encodedName(record.name);
    // All values go in through a single arg() call, which replaces the markers in one pass. With
    // chained calls a "%20" inside the encoded name could be taken for a marker.
    if (type == QLatin1String("postgresql"))
        return type
            + QStringLiteral("://postgres@127.0.0.1:%1/%2?name=%3").arg(record.port, QStringLiteral("postgres"), name);
    if (type == QLatin1String("mysql") || type == QLatin1String("mariadb"))
        return type + QStringLiteral("://root@127.0.0.1:%1?name=%2").arg(record.port, name);
    if (type == QLatin1String("redis"))
        return QStringLiteral("redis://127.0.0.1:%1?name=%2").arg(record.port, name);
    if (type == QLatin1String("mongodb"))
        return QStringLiteral("mongodb://127.0.0.1:%1/?name=%2").arg(record.port, name);
    if (type == QLatin1String("elasticsearch"))
        return QStringLiteral("elasticsearch://127.0.0.1:%1?name=%2").arg(record.port, name);
    return std::nullopt;
}

std::optional<QString> ClientLauncher::connectionURL(const EngineModel& record)
{
    // Without this test the URL would end in a bare colon.
    if (record.port.isEmpty())
        return std::nullopt;
    const QString type = record.type.toLower();
    if (type == QLatin1String("postgresql"))
        return QStringLiteral("postgresql://postgres@127.0.0.1:") + record.port + QStringLiteral("/postgres");
    if (type == QLatin1String("mysql") || type == QLatin1String("mariadb"))
        return QStringLiteral("mysql://root@127.0.0.1:") + record.port;
    if (type == QLatin1String("redis"))
        return QStringLiteral("redis://127.0.0.1:") + record.port;
    if (type == QLatin1String("mongodb"))
        return QStringLiteral("mongodb://127.0.0.1:") + record.port;
    // Elasticsearch is spoken to over HTTP, so a general client needs this scheme, not the one
    // clientURL() uses.
    if (type == QLatin1String("elasticsearch"))
        return QStringLiteral("http://127.0.0.1:") + record.port;
    return std::nullopt;
}

QString ClientLauncher::socketPath(const EngineModel& record)
{
    // A path in the record wins. Otherwise one is built from type and port: "MySQL" on 3306 gives
    // "/tmp/mysql_3306.sock".
    if (!record.socketPath.isEmpty())
        return record.socketPath;
    return QStringLiteral("/tmp/") + record.type.toLower() + QLatin1Char('_') + record.port + QStringLiteral(".sock");
}

QString ClientLauncher::shellWord(const QString& value)
{
    if (holdsControlCharacter(value)) {
        // A backslash cannot escape a line feed (it would join the lines), so such a value is single-quoted whole.
        QString quoted = value;
        // A single quote cannot be escaped inside single quotes, so each one closes the quoting,
        // adds an escaped quote and opens it again: it's becomes it'\''s.
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    QString word;
    word.reserve(value.size());
    for (const QChar c : value) {
        // Outside quotes a backslash makes the next character literal, with the line feed as the
        // exception handled above. "$HOME/db" becomes "\$HOME/db" and is not expanded.
        if (!isShellSafe(c))
            word += QLatin1Char('\\');
        word += c;
    }
    return word;
}

QString ClientLauncher::terminalExports(const EngineModel& record)
{
    QStringList lines { QStringLiteral("export PATH=") + shellWord(record.binaries) + QStringLiteral("/bin:$PATH") };
    const QString type = record.type.toLower();
    if (type == QLatin1String("mysql") || type == QLatin1String("mariadb")) {
        // Despite its name this variable holds the socket's path, not a number. The MySQL tools
        // take their default socket and port from these two.
        lines << QStringLiteral("export MYSQL_UNIX_PORT=") + shellWord(socketPath(record));
        lines << QStringLiteral("export MYSQL_TCP_PORT=") + shellWord(record.port);
    } else if (type == QLatin1String("postgresql")) {
        // psql and other libpq programs read these as connection defaults, so they reach this
        // server without options. Types other than these get the PATH line alone.
        lines << QStringLiteral("export PGHOST=127.0.0.1");
        lines << QStringLiteral("export PGPORT=") + shellWord(record.port);
        lines << QStringLiteral("export PGUSER=postgres");
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList ClientLauncher::clientBundleIdentifiers()
{
    return { QStringLiteral("com.vostral.Quillmark"), QStringLiteral("com.vostral.Quillmark-pavonia") };
}

QStringList ClientLauncher::clientInstallPaths()
{
    return { QStringLiteral("/Applications/Quillmark.app"), QStringLiteral("/Applications/Pavonia/Quillmark.app"),
        QStringLiteral("~/Applications/Quillmark.app"), QStringLiteral("~/Downloads/Quillmark.app"),
        QStringLiteral("~/Desktop/Quillmark.app") };
}

bool ClientLauncher::isClientInstalled()
{
    // The desktop knows an application by the desktop entry named after its identifier.
    for (const QString& identifier : clientBundleIdentifiers()) {
        if (!QStandardPaths::locate(QStandardPaths::ApplicationsLocation, identifier + QStringLiteral(".desktop"))
                 .isEmpty())
            return true;
    }
    // Taken by value because the path is changed below. Qt's file functions do not expand "~", so
    // it is replaced by the home folder, and mid(1) keeps the slash after it.
    for (QString path : clientInstallPaths()) {
        if (path.startsWith(QLatin1Char('~')))
            path = Paths::home() + path.mid(1);
        if (QFileInfo::exists(path))
            return true;
    }
    return false;
}

void ClientLauncher::setClientMissingPresenter(std::function<void()> presenter)
{
    clientMissingPresenter().withLocked([&](std::function<void()>& current) { current = std::move(presenter); });
}

// Affects later runScript() calls only, since a running one works on its own copy.
void ClientLauncher::setScriptRunner(ScriptRunner runner)
{
    scriptRunner().withLocked([&](ScriptRunner& current) { current = std::move(runner); });
}

void ClientLauncher::runScript(const QString& handler, const QStringList& arguments)
{
    // Only the client handler depends on the client; the terminal handler goes straight on to the
    // script.
    if (handler == QLatin1String(openClientHandler) && !isClientInstalled()) {
        // Working on a copy means the presenter runs outside withLocked(), so it may itself
        // install another one.
        const auto presenter = clientMissingPresenter().copy();
        if (presenter)
            presenter();
        return;
    }
    const QString script = Paths::resourcesFolder() + QLatin1Char('/') + QLatin1String(scriptResource);
    if (!QFileInfo(script).isFile())
        return;
    // An installed runner replaces runScriptProcess() entirely, including its time limit, terminal
    // preference and conversion of failures to ScriptError. The script file must exist in either
    // case.
    const ScriptRunner runner = scriptRunner().copy();
    if (runner)
        runner(script, handler, arguments);
    else
        runScriptProcess(script, handler, arguments);
}
