/*
 * Builds the launchd job that runs redis-server as the child of a shell script, and takes that
 * wrapping off again when a command line is read back. The script reports through files next to a
 * state path, which the caller gets along with the label. Writer and stripper rely on the same
 * argument order and must change together.
 */
#include "control/RedisService.h"

#include "control/EngineDiagnostics.h"
#include "control/LaunchAgentWriter.h"
#include "control/SystemService.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"

#include <QUuid>
#include <QVariantMap>

const QString& RedisService::wrapperScript()
{
    // The word after the script becomes $0, so the marker sits there, $1 is the state path and,
    // after the shift, "$@" is the server command. Moving finished files into place keeps readers
    // from seeing half a number. A TERM or INT ends in exit 0 without an exit file.
    static const QString script = QStringLiteral(
        "state=$1\n"
        "shift\n"
        "\"$@\" &\n"
        "child=$!\n"
        "trap 'kill -TERM \"$child\" 2>/dev/null; wait \"$child\"; exit 0' TERM INT\n"
        "printf '%s\\n' \"$child\" > \"$state.pid.tmp\" && /bin/mv -f \"$state.pid.tmp\" \"$state.pid\"\n"
        "wait \"$child\"\n"
        "result=$?\n"
        "printf '%s\\n' \"$result\" > \"$state.exit.tmp\" && /bin/mv -f \"$state.exit.tmp\" \"$state.exit\"\n"
        "exit \"$result\"");
    return script;
}

std::optional<std::pair<QString, QString>> RedisService::writeLaunchAgentPlist(const EngineModel& record)
{
    const QString label = LaunchAgentWriter::label(record);
    const std::optional<QString> attempts = SystemService::appSupportURL(QStringLiteral("Redis attempts"));
    if (!attempts) {
        EngineDiagnostics::recordFailure(record, QStringLiteral("Orvane couldn't create its Redis attempts folder in Application Support."));
        return std::nullopt;
    }
    const QString state = *attempts + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    QStringList args{QStringLiteral("/bin/sh"), QStringLiteral("-c"), wrapperScript(), QString::fromLatin1(marker), state,
                     record.binaries + QStringLiteral("/bin/redis-server")};
    if (LaunchAgentWriter::configFileExists(record.configPath))
        args << record.configPath;
    // These follow the config file and so override it. A daemonizing server would leave the script
    // waiting on a child that ends at once.
    args << QStringLiteral("--pidfile redis.pid") << QStringLiteral("--port ") + LaunchAgentWriter::canonicalPort(record.port)
         << QStringLiteral("--daemonize no");

    const QString log = record.dbPath + QStringLiteral("/redis.log");
    const QVariantMap agent{
        {QStringLiteral("Label"), label},
        {QStringLiteral("KeepAlive"), QVariantMap{{QStringLiteral("SuccessfulExit"), false}}},
        {QStringLiteral("ProgramArguments"), QVariant(args)},
        {QStringLiteral("RunAtLoad"), true},
        {QStringLiteral("WorkingDirectory"), record.dbPath},
        {QStringLiteral("StandardErrorPath"), log},
        {QStringLiteral("StandardOutPath"), log},
    };
    if (!LaunchAgentWriter::writeAgent(record, label, PropertyList::toXml(agent)))
        return std::nullopt;
    return std::make_pair(label, state);
}

QStringList RedisService::stripWrapper(const QStringList& arguments)
{
    // Index 4 is the state path and 5 the server's program.
    if (arguments.size() >= 6 && arguments[0] == QLatin1String("/bin/sh") && arguments[1] == QLatin1String("-c")
        && arguments[3] == QLatin1String(marker))
        return arguments.mid(5);
    return arguments;
}
