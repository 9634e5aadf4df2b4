/*
 * Helpers the engine code shares for folders, commands, versions and text. Folders are treated in
 * two ways: ensureDirectory clears away whatever blocks its path, while ensureDataFolder deletes
 * nothing and records the obstacle for the server. The one state kept here is the hook table,
 * reached under its lock; a hook set there takes the place of the default application support
 * lookup.
 */
#include "control/SystemService.h"

#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "platform/core/StrictText.h"
#include "platform/core/Guarded.h"
#include "platform/fs/FileSystem.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "records/NotificationService.h"

#include <QDir>
#include <QFileInfo>
#include <QVersionNumber>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

Guarded<SystemService::Hooks>& hookTable()
{
    // Built on first use, so it is ready even for a caller that runs during static initialization.
    static Guarded<SystemService::Hooks> table;
    return table;
}

void printFailure(const QString& text)
{
    const QByteArray out = text.toUtf8() + '\n';
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    // Output to a pipe or file is buffered, so without the flush the line could show up late or be
    // lost in a crash.
    std::fflush(stdout);
}

// A whole decimal number with an optional sign and nothing else (no blanks), as the version texts are read.
std::optional<int> wholeNumber(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    // An empty text or a lone sign is not a number.
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        // Checked after every digit, so a long run of digits stops here before the 64-bit value
        // can overflow. The limit applies before the sign: "-2147483647" passes, "-2147483648"
        // does not.
        if (value > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QString trimLineBreaks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isLineBreak(text[begin]))
        ++begin;
    // The begin bound matters for a text made only of line breaks: both ends meet and the result
    // is empty.
    while (end > begin && isLineBreak(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

SystemService::Hooks SystemService::hooks()
{
    return hookTable().copy();
}

void SystemService::setHooks(Hooks hooks)
{
    hookTable().withLocked([&](Hooks& h) { h = std::move(hooks); });
}

void SystemService::resetHooks()
{
    // With an empty set appSupportURL finds no hook and uses the default again.
    setHooks({});
}

std::optional<QString> SystemService::appSupportURL(const QString& subfolder)
{
    // Copied out so the lock is not held while the operation runs.
    const auto hook = hookTable().withLocked([](const Hooks& h) { return h.appSupportURL; });
    return hook ? hook(subfolder) : defaultAppSupportURL(subfolder);
}

std::optional<QString> SystemService::defaultAppSupportURL(const QString& subfolder)
{
    const QString base = Paths::applicationSupport();
    // A relative base would depend on the current working directory, so it is refused like an
    // empty one.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        return std::nullopt;
    const QString path = subfolder.isEmpty() ? base : base + QLatin1Char('/') + subfolder;
    // A failure here is only printed, so an answered path does not prove that the folder exists.
    ensureDirectory(path);
    return path;
}

void SystemService::ensureDirectory(const QString& path)
{
    // Follows a symlink: a link to a folder is a folder here and is kept.
    const QFileInfo info(path);
    if (info.isDir())
        return;
    // A plain file in the way is deleted to make room for the folder, which is why data folders go
    // through ensureDataFolder instead.
    if (FileSystem::exists(path))
        removeItemIfPresent(path);
    if (auto made = FileSystem::ensureDirectory(path); !made)
        printFailure(made.error().message());
}

std::optional<QString> SystemService::dataFolderObstacle(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // lstat looks at the entry itself, so a link can be told from its target. A path that can't be
    // examined, a missing one included, is no obstacle; creating the folder then shows any real
    // trouble.
    if (::lstat(name.constData(), &st) != 0)
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the returned length marks the end of the text. A
        // failed read shows as "?" in the message.
        const ssize_t length = ::readlink(name.constData(), target, sizeof target - 1);
        const QString linked = length > 0 ? QFile::decodeName(QByteArray(target, length)) : QStringLiteral("?");
        struct stat followed {};
        if (::stat(name.constData(), &followed) != 0)
            return QStringLiteral("The data folder %1 is a link to %2, which is missing. Orvane leaves it as it is: "
                                  "connect the disk or folder it leads to, then start again.")
                .arg(path, linked);
        if (S_ISDIR(followed.st_mode))
            return std::nullopt;
        // One arg call fills both places in a single pass, so a path that itself contains "%2"
        // stays intact.
        return QStringLiteral("The data folder %1 is a link to %2, which is not a folder. Orvane leaves it as it is.")
            .arg(path, linked);
    }
    if (S_ISREG(st.st_mode))
        return QStringLiteral("The data folder %1 is a file, not a folder. Orvane leaves it as it is: move the file "
                              "away or choose another data folder.")
            .arg(path);
    return QStringLiteral("The data folder %1 is not a folder. Orvane leaves it as it is.").arg(path);
}

bool SystemService::ensureDataFolder(const EngineModel& record)
{
    if (const std::optional<QString> obstacle = dataFolderObstacle(record.dbPath)) {
        EngineDiagnostics::recordFailure(record, *obstacle);
        return false;
    }
    // Never the replacing kind: something that appears at the path meanwhile makes this fail, not vanish.
    if (auto made = FileSystem::ensureDirectory(record.dbPath); !made) {
        // Something may have appeared since the first check; its description then takes precedence
        // over the system's error text.
        const std::optional<QString> obstacle = dataFolderObstacle(record.dbPath);
        EngineDiagnostics::recordFailure(
            record, obstacle.value_or(QStringLiteral("Orvane couldn't create the data folder %1: %2")
                                          .arg(record.dbPath, made.error().detail)));
        return false;
    }
    return true;
}

void SystemService::removeItemIfPresent(const QString& path)
{
    if (!FileSystem::exists(path))
        return;
    bool removed = false;
    if (FileSystem::isDirectory(path))
        removed = QDir(path).removeRecursively();
    else
        removed = QFile::remove(path);
    if (!removed)
        printFailure(QStringLiteral("Could not remove %1").arg(path));
}

bool SystemService::folderIsEmpty(const QString& path)
{
    const QDir dir(path);
    // Hidden and system entries count too, so a folder holding just a dot file is not empty. A
    // missing folder lists nothing and counts as empty.
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

void SystemService::moveToTrash(const QString& path)
{
    // The callers offer the trash as a courtesy; a failure leaves the item where it was.
    static_cast<void>(FileSystem::moveToTrash(path));
}

bool SystemService::isOSAtLeast(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    // A text without a dot sets no limit.
    if (parts.size() < 2)
        return true;
    // Parts after the second are ignored: "10.15.7" is compared as 10.15. An unreadable part falls
    // back to its default, so "12.x" asks for 12.11.
    const int major = wholeNumber(parts[0]).value_or(10);
    const int minor = wholeNumber(parts[1]).value_or(11);
    // QVersionNumber ranks 13 below 13.0.0. Normalizing drops trailing zeros on both sides, so a
    // system reporting "13" satisfies "13.0".
    const QVersionNumber wanted = QVersionNumber(major, minor, 0).normalized();
    const QVersionNumber running = QVersionNumber::fromString(Paths::systemVersion()).normalized();
    return running >= wanted;
}

std::optional<QString> SystemService::runCommand(const QString& executablePath, const QStringList& arguments)
{
    ProcessRunner::Options options;
    options.inheritStandardError = true;
    const ProcessRunner::Outcome outcome = ProcessRunner::run(executablePath, arguments, options);
    // Nothing is answered when the program didn't start or its output isn't valid UTF-8. The exit
    // status isn't examined, so a failing command still yields what it printed.
    if (!outcome.started)
        return std::nullopt;
    const std::optional<QString> text = StrictText::utf8(outcome.standardOutput);
    if (!text)
        return std::nullopt;
    return trimLineBreaks(*text);
}

SystemService::EngineDefaults SystemService::engineDefaults(const QString& type)
{
    if (const EngineInfo* engine = EngineTable::find(type))
        return { engine->displayName, engine->defaultPort };
    // An unknown type serves as its own display name.
    return { type, EngineTable::unknownPort };
}

QString SystemService::cString(const char* begin, const char* end)
{
    if (!begin || end <= begin)
        return {};
    // Only zeros at the end are padding: the bytes 'a', 'b', 0, 0 give "ab", while a zero between
    // characters stays in the text.
    const char* last = end;
    while (last > begin && *(last - 1) == '\0')
        --last;
    return QString::fromLatin1(begin, last - begin);
}

void SystemService::postUpdateEngine()
{
    NotificationCenter::defaultCenter().post(QString(NotificationService::updateEngine));
}
