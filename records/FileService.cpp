/*
 * Reads, writes and repairs the service list, which has a backup and a lock file beside it.
 * loadEngines takes the lock and calls readEngines, which has readEngineFile classify the list as
 * loaded, missing or damaged and then picks the repair: rewrite it without bad entries, restore
 * the backup, or first copy the damaged file aside. readEngines, writeEngines and restore take no
 * lock themselves and rely on the caller holding it. A process-wide flag keeps one lasting failure
 * from raising an alert at every read.
 */
#include "records/FileService.h"

#include "control/SystemService.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileSystem.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"
#include "records/Logger.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QVariantList>

#include <atomic>

namespace {

constexpr int listFileMode = 0644;

QString inFolder(const QString& folder, QLatin1String name)
{
    return folder + QLatin1Char('/') + name;
}

// The list's own files are written only under the list lock; a list the user keeps elsewhere and links to stays
// linked.
Result<void> writeListFile(const QString& path, const QByteArray& bytes)
{
    return FileSystem::atomicWriteUnderLock(path, bytes, listFileMode);
}

// Set while this process has seen the list damaged and not copyable, so that a list that stays in that state is
// shown to the user once rather than at every read.
std::atomic<bool> g_uncopiedDamageReported{false};

} // namespace

FileService::DataLock::DataLock(const QString& dataPath)
{
    auto opened = FileLock::open(inFolder(dataPath, lockFileName), 0644);
    if (!opened) {
        Logger::error(QStringLiteral("Could not open engine data lock: ") + QString::number(opened.error().code),
                      QStringLiteral("withDataLock(_:_:)"), __LINE__);
        return;
    }
    // The member holds the lock for as long as the DataLock lives, so withDataLock releases it
    // only after the body has produced its result.
    m_lock = std::move(opened.value());
    if (auto locked = m_lock.lock(FileLock::Mode::exclusive); !locked) {
        Logger::error(QStringLiteral("Could not lock engine data: ") + locked.error().message(),
                      QStringLiteral("withDataLock(_:_:)"), __LINE__);
    }
}

FileService::DataLock::~DataLock() = default;

std::optional<QString> FileService::dataFolder()
{
    return SystemService::appSupportURL(SystemService::dataFolder);
}

FileService::EngineList FileService::loadEngines()
{
    const std::optional<QString> data = dataFolder();
    if (!data)
        return {};
    // Even a plain load needs the exclusive lock, because readEngines may rewrite, restore or
    // remove the list.
    return withDataLock(*data, [&] { return readEngines(*data); });
}

// Only classifies the file and changes nothing on disk, so it serves for the list and the backup
// alike. A file that exists but cannot be read counts as damaged, not missing, which makes
// readEngines try to copy it aside before replacing it.
EngineFileContents FileService::readEngineFile(const QString& path)
{
    // A link that leads nowhere is no list either; exists() follows links.
    if (!QFileInfo::exists(path))
        return EngineFileContents::missing();
    auto bytes = FileSystem::readAll(path);
    if (!bytes)
        return EngineFileContents::damaged();
    auto parsed = PropertyList::parse(bytes.value());
    if (!parsed || parsed.value().typeId() != QMetaType::QVariantList)
        return EngineFileContents::damaged();

    const QVariantList elements = parsed.value().toList();
    EngineList records;
    for (const QVariant& element : elements) {
        // Only the element's type decides whether it is valid; each dictionary yields one record.
        // An array of 5 elements with 2 strings among them gives 3 records and an invalid count of
        // 2, while an empty array is a loaded list with no records.
        if (element.typeId() == QMetaType::QVariantMap)
            records.push_back(EngineModel::fromDictionary(element.toMap()));
    }
    const int invalid = static_cast<int>(elements.size()) - static_cast<int>(records.size());
    return EngineFileContents::loaded(std::move(records), invalid);
}

bool FileService::writeEngines(const EngineList& records, const QString& dataPath)
{
    QVariantList array;
    for (const auto& record : records)
        array.append(record->toDictionary());
    // Serializing comes before any file is touched, so a failure here leaves both the list and its
    // backup as they were.
    const QByteArray xml = PropertyList::toXml(array);
    if (xml.isEmpty()) {
        Logger::error(QStringLiteral("Could not serialize engine data: the property list writer produced nothing"),
                      QStringLiteral("writeEngines(_:dataPath:)"), __LINE__);
        return false;
    }

    const QString listPath = inFolder(dataPath, listFileName);
    // Only a list that loads may become the backup; otherwise a damaged list would overwrite the
    // last good copy. The backup thus trails by one write: after writing A and then B, the list
    // holds B and the backup A.
    if (readEngineFile(listPath).isLoaded()) {
        // Best effort: a list without a fresh backup is still better than no list change at all.
        if (auto bytes = FileSystem::readAll(listPath))
            (void)writeListFile(inFolder(dataPath, backupFileName), bytes.value());
    }

    if (auto written = writeListFile(listPath, xml); !written) {
        Logger::error(QStringLiteral("Could not write engine data: ") + written.error().message(),
                      QStringLiteral("writeEngines(_:dataPath:)"), __LINE__);
        return false;
    }
    return true;
}

// Copies the backup's bytes as they are and leaves the backup in place. A failure is only logged,
// since the callers return the backup's records from memory either way.
void FileService::restore(const QString& backupPath, const QString& listPath)
{
    auto bytes = FileSystem::readAll(backupPath);
    if (!bytes) {
        Logger::error(QStringLiteral("Could not restore engine data from backup: ") + bytes.error().message(),
                      QStringLiteral("restore(_:from:to:)"), __LINE__);
        return;
    }
    if (auto written = writeListFile(listPath, bytes.value()); !written) {
        Logger::error(QStringLiteral("Could not restore engine data from backup: ") + written.error().message(),
                      QStringLiteral("restore(_:from:to:)"), __LINE__);
    }
}

FileService::EngineList FileService::readEngines(const QString& dataPath, bool* listWritable)
{
    // Set up front so that only the branch for a damaged list that could not be copied has to
    // clear it.
    if (listWritable)
        *listWritable = true;
    const QString listPath = inFolder(dataPath, listFileName);
    const QString backupPath = inFolder(dataPath, backupFileName);
    EngineFileContents list = readEngineFile(listPath);

    switch (list.kind) {
    case EngineFileContents::Kind::loaded: {
        // A list that loads re-arms the alert, so damage that appears later is shown to the user
        // again.
        g_uncopiedDamageReported = false;
        if (list.invalidCount == 0)
            return std::move(list.records);
        // The copy must come first, because writeEngines replaces the file with the valid records
        // only. With 2 bad entries out of 5 the list shrinks to 3, and the backup step in
        // writeEngines still tries to keep the 5-entry file, as such a list counts as loaded.
        const std::optional<QString> copy = preserveDamagedFile(listPath, dataPath);
        (void)writeEngines(list.records, dataPath);
        reportDataRecovery(QString::number(list.invalidCount)
                           + QStringLiteral(" invalid service entries were skipped. A copy of the original file was saved to ")
                           + copy.value_or(dataPath) + QStringLiteral("."));
        return std::move(list.records);
    }
    case EngineFileContents::Kind::missing: {
        g_uncopiedDamageReported = false;
        EngineFileContents backup = readEngineFile(backupPath);
        // With no list and no usable backup there is nothing to recover, as on a first start, so
        // the result is empty without an alert and no file is created.
        if (!backup.isLoaded() || backup.records.empty())
            return {};
        restore(backupPath, listPath);
        reportDataRecovery(QStringLiteral("The service list was missing and has been restored from a backup."));
        return std::move(backup.records);
    }
    case EngineFileContents::Kind::damaged:
        break;
    }

    const std::optional<QString> copy = preserveDamagedFile(listPath, dataPath);
    if (!copy) {
        // The damaged file may be the only record of servers the backup lacks: it stays where it is, untouched,
        // and no write replaces it until a copy can be made. Meanwhile readers get the backup's records.
        if (listWritable)
            *listWritable = false;
        EngineFileContents backup = readEngineFile(backupPath);
        const QString message =
            QStringLiteral("The service list is damaged and could not be copied aside, so it was left as it is and "
                           "changes are not saved until it can be copied. ")
            + (backup.isLoaded() ? QStringLiteral("The servers of its backup are shown meanwhile.")
                                 : QStringLiteral("Your data folders are listed under Unmanaged."));
        // exchange returns the previous value: the first failing read finds false and shows the
        // alert, later ones find true and only log, until another branch clears the flag.
        if (g_uncopiedDamageReported.exchange(true))
            Logger::error(message, QStringLiteral("readEngines(_:)"), __LINE__);
        else
            reportDataRecovery(message);
        return backup.isLoaded() ? std::move(backup.records) : EngineList{};
    }

    // From here on a copy of the damaged file exists, so the original may be removed and replaced.
    g_uncopiedDamageReported = false;
    // A leftover is harmless: the restore or the next write replaces it. A linked list keeps its link.
    QFile::remove(FileSystem::resolveLinks(listPath).valueOr(listPath));
    const QString note = QStringLiteral("The damaged file was saved to ") + *copy + QStringLiteral(".");
    EngineFileContents backup = readEngineFile(backupPath);
    // Unlike in the missing case, a backup that loads but holds no records is accepted here and
    // restored as an empty list.
    if (!backup.isLoaded()) {
        reportDataRecovery(QStringLiteral("The service list was damaged and no backup was available. ")
                           + QStringLiteral("Your data folders are listed under Unmanaged, use Edit to recover them. ")
                           + note);
        return {};
    }
    // If this restore fails, the damaged file is normally gone already, so the next read takes the
    // missing branch and tries a non-empty backup again.
    restore(backupPath, listPath);
    reportDataRecovery(QStringLiteral("The service list was damaged and has been restored from a backup. ") + note);
    return std::move(backup.records);
}

std::optional<QString> FileService::preserveDamagedFile(const QString& path, const QString& dataPath)
{
    // The C locale keeps the digits plain ASCII whatever the user's region, so the stamp is a
    // stable part of the file name.
    const QString stamp = QLocale::c().toString(Clock::current().now().toLocalTime(), QStringLiteral("yyyyMMdd-HHmmss"));
    const QString stem = dataPath + QLatin1Char('/') + damagedFilePrefix + stamp;
    QString candidate = stem + QStringLiteral(".plist");
    // The stamp is only exact to the second. A second copy within the same second finds the plain
    // name taken and gets "-2" before the extension, the next "-3", so earlier copies are not
    // overwritten.
    for (int n = 2; FileSystem::exists(candidate); ++n)
        candidate = stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".plist");

    // The raw bytes are copied without parsing, since the content may not be a property list at
    // all. An unreadable file gives no copy, which makes readEngines leave a damaged list in
    // place.
    auto bytes = FileSystem::readAll(path);
    if (!bytes) {
        Logger::error(QStringLiteral("Could not preserve damaged engine data: ") + bytes.error().message(),
                      QStringLiteral("preserveDamagedFile(_:dataPath:)"), __LINE__);
        return std::nullopt;
    }
    if (auto written = FileSystem::atomicWrite(candidate, bytes.value(), listFileMode); !written) {
        Logger::error(QStringLiteral("Could not preserve damaged engine data: ") + written.error().message(),
                      QStringLiteral("preserveDamagedFile(_:dataPath:)"), __LINE__);
        return std::nullopt;
    }
    return candidate;
}

void FileService::reportDataRecovery(const QString& message)
{
    // Logged before queuing, so a record remains even when no presenter exists and the alert is
    // dropped.
    Logger::error(message, QStringLiteral("reportDataRecovery(_:)"), __LINE__);
    // Queued, never waited for: the caller holds the list lock, and the other application may be waiting for it.
    dispatch::main([message] {
        DialogPresenter* presenter = DialogPresenter::current();
        if (!presenter)
            return;
        presenter->activateApplication();
        (void)presenter->runAlert({QStringLiteral("Orvane service list"), message, {}});
    });
}
