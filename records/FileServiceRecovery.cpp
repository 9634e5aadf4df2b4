/*
 * Rebuilds knowledge about servers from what lies on disk. enginesIncludingUnmanaged compares the
 * server folders with the saved list and returns records for the unlisted ones; recoverEngine
 * takes such a record and fills in version, port and paths from the launch arguments in a property
 * list inside the data folder. installedVersions lists the binaries of an engine, newest version
 * first, using compareNumericAware. Nothing here changes the saved list: adding a recovered record
 * to it is up to the caller.
 */
#include "records/FileService.h"

#include "control/RedisService.h"
#include "control/SystemService.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QVariantMap>

#include <algorithm>
#include <limits>

namespace {

const QString agentPrefix = QStringLiteral("com.vostral.Orvane.");

// Returns a non-empty list of strings or nothing, so callers need no check of their own for a
// half-read file.
std::optional<QStringList> programArguments(const QString& plistPath)
{
    auto parsed = PropertyList::readFile(plistPath);
    if (!parsed || parsed.value().typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant value = parsed.value().toMap().value(QStringLiteral("ProgramArguments"));
    // A missing key yields an invalid value, which fails this test as well.
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList arguments;
    for (const QVariant& element : value.toList()) {
        // One odd element rejects the whole list; skipping it would put an option next to a value
        // that is not its own.
        if (element.typeId() != QMetaType::QString)
            return std::nullopt;
        arguments << element.toString();
    }
    if (arguments.isEmpty())
        return std::nullopt;
    return arguments;
}

} // namespace

// Lists full paths of the visible folders directly inside path, newest first. An empty or missing
// path gives an empty list.
QStringList FileService::subfolders(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return {};
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    struct Entry {
        QString path;
        qint64 created;  // ms since the epoch
    };
    std::vector<Entry> folders;
    for (const QFileInfo& info : entries) {
        if (info.fileName().startsWith(QLatin1Char('.')))
            continue;
        // An unknown creation date (no birth time on this file system) counts as the distant past.
        const QDateTime born = info.birthTime();
        folders.push_back({info.filePath(), born.isValid() ? born.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min()});
    }
    // Folders without a known creation date carry the smallest number and so sort last. The sort
    // is stable, leaving equal dates in the order the directory gave them.
    std::stable_sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) { return a.created > b.created; });
    QStringList out;
    for (const Entry& e : folders)
        out << e.path;
    return out;
}

// Walks two levels, engine type and then server id. Despite the name, servers already in the list
// are left out of the result.
FileService::EngineList FileService::enginesIncludingUnmanaged()
{
    const std::optional<QString> engines = SystemService::appSupportURL(SystemService::enginesFolder);
    if (!engines)
        return {};
    const QStringList typeFolders = subfolders(*engines);
    // Matching goes by id against the folder name, not by data path, so a server whose data lives
    // elsewhere still accounts for its folder here.
    QSet<QString> listedIds;
    for (const auto& record : loadEngines())
        listedIds.insert(record->id);

    EngineList orphans;
    for (const QString& typeFolder : typeFolders) {
        // The type folder's name selects the display name and default port, the only source for
        // them at this stage.
        const SystemService::EngineDefaults defaults = SystemService::engineDefaults(QFileInfo(typeFolder).fileName());
        for (const QString& folder : subfolders(typeFolder)) {
            const QString name = QFileInfo(folder).fileName();
            if (listedIds.contains(name))
                continue;
            orphans.push_back(EngineModel::fromDictionary({
                {QStringLiteral("ID"), name},
                {QStringLiteral("Name"), QStringLiteral("Unmanaged ") + defaults.displayName},
                {QStringLiteral("DBPath"), folder},
                {QStringLiteral("Type"), defaults.displayName},
                {QStringLiteral("Port"), defaults.port},
                {QStringLiteral("Status"), QStringLiteral("unmanaged")},
            }));
        }
    }
    return orphans;
}

// Starts from the engine's defaults and refines them as far as the folder allows. When the
// property list is missing or unreadable, the early returns hand back the record with those
// defaults, so the caller gets a usable entry either way.
std::shared_ptr<EngineModel> FileService::recoverEngine(const EngineModel& orphan)
{
    const SystemService::EngineDefaults defaults = SystemService::engineDefaults(orphan.type);
    const QString display = defaults.displayName;
    const QString key = display.toLower();
    auto result = EngineModel::fromDictionary({
        {QStringLiteral("ID"), orphan.id},
        {QStringLiteral("Type"), display},
        {QStringLiteral("DBPath"), orphan.dbPath},
        {QStringLiteral("Port"), defaults.port},
        {QStringLiteral("AutoStartup"), false},
    });

    // Unsorted, so if several property lists match, the one the directory names first is used.
    const QStringList names =
        QDir(orphan.dbPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto agent = std::find_if(names.begin(), names.end(), [](const QString& n) {
        return n.startsWith(agentPrefix) && n.endsWith(QStringLiteral(".plist"));
    });
    if (agent == names.end())
        return result;
    std::optional<QStringList> read = programArguments(orphan.dbPath + QLatin1Char('/') + *agent);
    if (!read)
        return result;
    // Redis may be started through a wrapper command, which has to come off before the first
    // argument is the server program. Stripping can leave nothing, hence the second check for an
    // empty list.
    const QStringList arguments = display == QStringLiteral("Redis") ? RedisService::stripWrapper(*read) : *read;
    if (arguments.isEmpty())
        return result;

    // Binaries lie under root/key/version, so the version is the first piece after this prefix:
    // root/mysql/8.0.36/bin/mysqld gives "8.0.36". A program elsewhere says nothing about the
    // version, which is then left alone.
    const QString binariesPrefix = Paths::sharedBinariesRoot() + QLatin1Char('/') + key + QLatin1Char('/');
    if (arguments.first().startsWith(binariesPrefix)) {
        const QStringList pieces = arguments.first().mid(binariesPrefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!pieces.isEmpty())
            result->version = pieces.first();
    }

    // One rule per argument, the first that matches; a value taken from the next argument is looked at again as
    // an argument of its own.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        // The number given to mid() is the length of the matched prefix and must change with it:
        // "--port=3307" without its first 7 characters is "3307". If an option occurs twice, the
        // later one wins. "-p" is read as a port for PostgreSQL only.
        if (a.startsWith(QStringLiteral("--port=")) || a.startsWith(QStringLiteral("--port ")))
            result->port = a.mid(7);
        else if (a.startsWith(QStringLiteral("http.port=")))
            result->port = a.mid(10);
        else if (((a == QStringLiteral("-p") && display == QStringLiteral("PostgreSQL")) || a == QStringLiteral("--port")) && hasNext)
            result->port = arguments[i + 1];
        else if (a.startsWith(QStringLiteral("--socket=")))
            result->socketPath = a.mid(9);
        else if (a.startsWith(QStringLiteral("--defaults-extra-file=")))
            result->configPath = a.mid(22);
        else if (a.startsWith(QStringLiteral("config_file=")))
            result->configPath = a.mid(12);
        else if (a == QStringLiteral("--config") && hasNext)
            result->configPath = arguments[i + 1];
        else if (display == QStringLiteral("Redis") && a.endsWith(QStringLiteral(".conf")))
            result->configPath = a;
    }

    // Only these two engines have the flag; for others the field keeps its initial value.
    if (display == QStringLiteral("MySQL") || display == QStringLiteral("MariaDB"))
        result->disableBinLog = arguments.contains(QStringLiteral("--disable-log-bin"));
    // Must follow the loop, as it needs the final port. With port 3307, /tmp/mysql_3307.sock is
    // cleared as the standard location, while /tmp/mysql_3306.sock is kept as a deliberate
    // setting.
    if (result->socketPath == QStringLiteral("/tmp/") + key + QLatin1Char('_') + result->port + QStringLiteral(".sock"))
        result->socketPath.clear();
    return result;
}

// Returns -1, 0 or 1, reading runs of digits as numbers. "8.0.9" sorts before "8.0.10": the text
// is equal up to the last run, where one digit is shorter than two. Different texts can compare
// equal, as "8.01" and "8.1" do.
int FileService::compareNumericAware(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    // ASCII digits only; digits of other scripts are compared as ordinary characters.
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            // Compare by value without converting, so runs of any length work: leading zeros off, then length,
            // then digit by digit.
            qsizetype startA = i;
            qsizetype startB = j;
            // Stops before the last digit, so "000" keeps one zero and still has a length to
            // compare.
            while (startA + 1 < endA && a[startA] == QLatin1Char('0'))
                ++startA;
            while (startB + 1 < endB && b[startB] == QLatin1Char('0'))
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            // With equal lengths and no leading zeros, character order is the same as numeric
            // order.
            const int digits = QStringView(a).mid(startA, lengthA).compare(QStringView(b).mid(startB, lengthB));
            if (digits != 0)
                return digits < 0 ? -1 : 1;
            // Equal numbers may differ in length, "007" and "7" for example, so each side skips
            // its own run.
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i].unicode() < b[j].unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    // One text has run out with the rest equal, so the longer is the greater: "8.0" comes before
    // "8.0.1".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// Uses the same lower-case key folder as recoverEngine. An engine with no folder there gives an
// empty list.
QStringList FileService::installedVersions(const QString& type)
{
    const QString folder = Paths::sharedBinariesRoot() + QLatin1Char('/') + type.toLower();
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    // The listing asks for hidden entries too, so names starting with a dot are dropped here.
    names.removeIf([](const QString& n) { return n.startsWith(QLatin1Char('.')); });
    // Greater than zero reverses the order, putting 8.0.10 ahead of 8.0.9.
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& x, const QString& y) { return compareNumericAware(x, y) > 0; });
    return names;
}
