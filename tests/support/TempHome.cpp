/*
 * Builds a throwaway folder tree, points the environment at it, and undoes the environment changes
 * on destruction. Each change goes through setEnv, which remembers the earlier value once, so the
 * destructor can replay the saved map in any order. UserDefaults is reset at both ends.
 */
#include "tests/support/TempHome.h"

#include "platform/prefs/UserDefaults.h"

#include <QDir>

TempHome::TempHome() : m_dir(QDir::tempPath() + QStringLiteral("/orvane-test-XXXXXX"))
{
    const QString root = m_dir.path();
    for (const char* sub : {"home", "data", "state", "config", "runtime", "shared"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    // The XDG rules require the runtime folder to be accessible to its owner alone (0700).
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setEnv("HOME", root + QStringLiteral("/home"));
    setEnv("XDG_DATA_HOME", root + QStringLiteral("/data"));
    setEnv("XDG_STATE_HOME", root + QStringLiteral("/state"));
    setEnv("XDG_CONFIG_HOME", root + QStringLiteral("/config"));
    setEnv("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
    setEnv("ORVANE_SHARED_ROOT", root + QStringLiteral("/shared"));
    setEnv("ORVANE_SYSTEM_VERSION", QStringLiteral("99.0"));
    UserDefaults::resetForTesting();
}

TempHome::~TempHome()
{
    UserDefaults::resetForTesting();
    for (auto it = m_saved.begin(); it != m_saved.end(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

void TempHome::setEnv(const char* name, const QString& value)
{
    const QByteArray key(name);
    // Only the first change saves a value: setting HOME twice still restores the one from before
    // this object. nullopt records that the variable was unset, so it is removed later, not left
    // empty.
    if (!m_saved.contains(key))
        m_saved.insert(key, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    qputenv(name, value.toUtf8());
}
