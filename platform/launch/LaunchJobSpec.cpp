/*
 * Turns a parsed property list into a checked job description, and decides from a wait status
 * whether a finished run is followed by another. fromPropertyList fills a local spec key by key
 * and returns at the first bad one, so a caller gets a complete spec or an error, not a
 * half-filled one. The read helpers share one contract: an absent key succeeds and leaves the
 * output at its default, while a wrong type sets the error text and returns false, and invalid
 * then wraps that text.
 */
#include "platform/launch/LaunchJobSpec.h"

#include <algorithm>

#include <sys/wait.h>

namespace {

constexpr qint64 kDefaultExitTimeOutSeconds = 20;
// Longer waits are taken as "wait a day": the deadline is computed in nanoseconds, where a larger count overflows.
constexpr qint64 kMaxExitTimeOutSeconds = 24 * 60 * 60;

// A line feed or tab in a label would forge or split rows of the list the control command prints.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        // This category takes in DEL and the range U+0080 to U+009F as well as the codes below a
        // space.
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

SystemError invalid(const QString& detail)
{
    return SystemError{QStringLiteral("invalid agent"), 0, detail};
}

bool isInteger(const QVariant& v)
{
    // Booleans, doubles and numeric strings are refused here, although QVariant would convert
    // them: true must not pass as 1.
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return true;
    default:
        return false;
    }
}

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// Optional text key: absent is fine, present must be text.
bool readText(const QVariantMap& map, const char* key, QString& out, QString& error)
{
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid())
        return true;
    if (!isText(v)) {
        error = QStringLiteral("%1 must be a string").arg(QLatin1String(key));
        return false;
    }
    out = v.toString();
    return true;
}

bool readBool(const QVariantMap& map, const char* key, bool& out, QString& error)
{
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid())
        return true;
    if (v.typeId() != QMetaType::Bool) {
        error = QStringLiteral("%1 must be a boolean").arg(QLatin1String(key));
        return false;
    }
    out = v.toBool();
    return true;
}

// The number sits one level down, in the dictionary under the key. A dictionary without
// NumberOfFiles counts as no limit given, so the optional stays empty.
bool readNumberOfFiles(const QVariantMap& map, const char* key, std::optional<qint64>& out, QString& error)
{
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid())
        return true;
    if (v.typeId() != QMetaType::QVariantMap) {
        error = QStringLiteral("%1 must be a dictionary").arg(QLatin1String(key));
        return false;
    }
    const QVariant n = v.toMap().value(QStringLiteral("NumberOfFiles"));
    if (!n.isValid())
        return true;
    // An unsigned value above 2^63-1 wraps to a negative one in toLongLong, so this test refuses
    // it too.
    if (!isInteger(n) || n.toLongLong() < 0) {
        error = QStringLiteral("%1.NumberOfFiles must be a non-negative integer").arg(QLatin1String(key));
        return false;
    }
    out = n.toLongLong();
    return true;
}

} // namespace

bool LaunchJobSpec::restartsAfter(int waitStatus) const
{
    // Takes the raw status from waitpid, not an exit code: exit 1 arrives as 256. A run ended by a
    // signal is unsuccessful, so after SIGKILL whileUnsuccessful restarts the job and
    // whileSuccessful does not.
    const bool successful = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    switch (keepAlive) {
    case KeepAlive::never:
        return false;
    case KeepAlive::always:
        return true;
    case KeepAlive::whileUnsuccessful:
        return !successful;
    case KeepAlive::whileSuccessful:
        return successful;
    }
    return false;
}

// Keys that are not looked up here are ignored, so an unknown or misspelt one causes no error.
Result<LaunchJobSpec> LaunchJobSpec::fromPropertyList(const QVariant& plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return invalid(QStringLiteral("the file does not hold a dictionary"));
    const QVariantMap map = plist.toMap();
    LaunchJobSpec spec;
    QString error;

    if (!readText(map, "Label", spec.label, error))
        return invalid(error);
    // An absent Label and an empty one both end here, since readText accepts either.
    if (spec.label.isEmpty())
        return invalid(QStringLiteral("Label is missing"));
    if (hasControlCharacter(spec.label))
        return invalid(QStringLiteral("Label holds a control character"));

    if (!readText(map, "Program", spec.program, error))
        return invalid(error);
    const QVariant args = map.value(QStringLiteral("ProgramArguments"));
    if (args.isValid()) {
        if (args.typeId() != QMetaType::QVariantList)
            return invalid(QStringLiteral("ProgramArguments must be an array"));
        for (const QVariant& a : args.toList()) {
            if (!isText(a))
                return invalid(QStringLiteral("ProgramArguments must hold strings only"));
            spec.arguments.append(a.toString());
        }
    }
    // Each of the two keys can stand in for the other. ProgramArguments of "sleep", "5" alone
    // gives the program "sleep", while Program alone becomes its own argv[0]. With both given,
    // Program is what gets executed and the first argument is only the name it sees.
    if (spec.program.isEmpty() && spec.arguments.isEmpty())
        return invalid(QStringLiteral("neither Program nor ProgramArguments is given"));
    if (spec.program.isEmpty())
        spec.program = spec.arguments.first();
    if (spec.arguments.isEmpty())
        spec.arguments.append(spec.program);
    // Still needed after the check above: ProgramArguments holding one empty string is not an
    // empty list, yet yields an empty program.
    if (spec.program.isEmpty())
        return invalid(QStringLiteral("the program path is empty"));

    if (!readBool(map, "RunAtLoad", spec.runAtLoad, error) || !readBool(map, "Disabled", spec.disabled, error))
        return invalid(error);

    const QVariant keepAlive = map.value(QStringLiteral("KeepAlive"));
    // An absent key gives an invalid variant, which matches no branch and leaves the default rule.
    if (keepAlive.typeId() == QMetaType::Bool) {
        spec.keepAlive = keepAlive.toBool() ? KeepAlive::always : KeepAlive::never;
    } else if (keepAlive.typeId() == QMetaType::QVariantMap) {
        // Only the exit-status condition has a meaning here; other conditions name events this platform
        // does not have and leave the job without a keep-alive rule.
        const QVariant successfulExit = keepAlive.toMap().value(QStringLiteral("SuccessfulExit"));
        if (successfulExit.isValid() && successfulExit.typeId() != QMetaType::Bool)
            return invalid(QStringLiteral("KeepAlive.SuccessfulExit must be a boolean"));
        // The value names the exit after which the job runs again: false restarts it after a
        // failure, true after exit status 0.
        if (successfulExit.isValid())
            spec.keepAlive = successfulExit.toBool() ? KeepAlive::whileSuccessful : KeepAlive::whileUnsuccessful;
    } else if (keepAlive.isValid()) {
        return invalid(QStringLiteral("KeepAlive must be a boolean or a dictionary"));
    }

    // Paths are kept as written, and nothing checks that they exist; a folder that cannot be
    // entered shows up only when JobSpawner starts the run.
    if (!readText(map, "WorkingDirectory", spec.workingDirectory, error)
        || !readText(map, "StandardOutPath", spec.standardOutPath, error)
        || !readText(map, "StandardErrorPath", spec.standardErrorPath, error))
        return invalid(error);

    const QVariant env = map.value(QStringLiteral("EnvironmentVariables"));
    if (env.isValid()) {
        if (env.typeId() != QMetaType::QVariantMap)
            return invalid(QStringLiteral("EnvironmentVariables must be a dictionary"));
        const QVariantMap vars = env.toMap();
        for (auto it = vars.begin(); it != vars.end(); ++it) {
            // JobSpawner joins name and value with "=", so a name "A=B" with value "c" would reach
            // the program as A holding "B=c".
            if (!isText(it.value()) || it.key().isEmpty() || it.key().contains(QLatin1Char('=')))
                return invalid(QStringLiteral("EnvironmentVariables holds an invalid entry"));
            spec.environment.insert(it.key(), it.value().toString());
        }
    }

    // The two limits are not compared here: soft 4096 with hard 1024 passes, and JobSpawner lowers
    // the soft one to the hard one.
    if (!readNumberOfFiles(map, "SoftResourceLimits", spec.softNumberOfFiles, error)
        || !readNumberOfFiles(map, "HardResourceLimits", spec.hardNumberOfFiles, error))
        return invalid(error);

    const QVariant timeout = map.value(QStringLiteral("ExitTimeOut"));
    qint64 seconds = kDefaultExitTimeOutSeconds;
    if (timeout.isValid()) {
        if (!isInteger(timeout) || timeout.toLongLong() < 0)
            return invalid(QStringLiteral("ExitTimeOut must be a non-negative integer"));
        // Zero is kept as zero, and 100000 becomes 86400; the default of 20 applies only when the
        // key is absent.
        seconds = std::min(timeout.toLongLong(), kMaxExitTimeOutSeconds);
    }
    spec.exitTimeOut = std::chrono::seconds(seconds);
    return spec;
}
