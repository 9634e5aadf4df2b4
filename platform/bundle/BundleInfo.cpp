/*
 * Reads the text values of a bundle's property list and keeps one identity for the whole process.
 * The first call of current() works it out and later calls return the stored copy, until
 * setCurrent() replaces it. Both take the same mutex, so threads asking at once cause a single
 * read.
 */
#include "platform/bundle/BundleInfo.h"

#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {
std::mutex g_mutex;
std::optional<BundleInfo::Identity> g_identity;
} // namespace

QMap<QString, QString> BundleInfo::read(const QString& bundlePath)
{
    QMap<QString, QString> out;
    auto parsed = PropertyList::readFile(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!parsed.ok())
        return out;
    const QVariantMap map = parsed.value().toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Numbers, booleans, arrays and dictionaries are skipped, not converted to text.
        if (it.value().typeId() == QMetaType::QString)
            out.insert(it.key(), it.value().toString());
    }
    return out;
}

BundleInfo::Identity BundleInfo::current()
{
    std::lock_guard lock(g_mutex);
    if (g_identity)
        return *g_identity;
    Identity id;
    const QString bundle = Paths::currentBundle();
    if (!bundle.isEmpty()) {
        const auto info = read(bundle);
        id.identifier = info.value(QStringLiteral("CFBundleIdentifier"));
        id.shortVersion = info.value(QStringLiteral("CFBundleShortVersionString"));
        id.buildNumber = info.value(QStringLiteral("CFBundleVersion"));
    }
    // The file path is known only once the application object exists. As the result is stored
    // below, the first call has to come after that object for processName to be filled.
    if (QCoreApplication::instance())
        id.processName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    g_identity = id;
    return id;
}

void BundleInfo::setCurrent(const Identity& identity)
{
    std::lock_guard lock(g_mutex);
    g_identity = identity;
}
