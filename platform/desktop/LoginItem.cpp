/*
 * Manages a program's autostart entry as one file per bundle identifier, whose presence is the
 * whole registration state. Registering builds the text in two layers, first quoting each argument
 * for the Exec line and then escaping the joined string as a desktop-entry value. Writing and
 * removing report failure through Result.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString quoteArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes too, or it would vanish between the blanks of the joined
    // line.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c)) {
            needsQuotes = true;
            break;
        }
    }
    QString out;
    for (const QChar c : argument) {
        if (c == QLatin1Char('%')) {
            // Doubled with or without quotes, so 100% becomes 100%%.
            out += QStringLiteral("%%");  // field codes start with %
            continue;
        }
        if (needsQuotes && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')))
            out += QLatin1Char('\\');
        out += c;
    }
    return needsQuotes ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

// The escapes every string value of a desktop entry takes.
QString escapeValue(const QString& value)
{
    QString out;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

QString LoginItem::entryPath(const QString& bundleIdentifier)
{
    return Paths::configHome() + QStringLiteral("/autostart/") + bundleIdentifier + QStringLiteral(".desktop");
}

bool LoginItem::isRegistered(const QString& bundleIdentifier)
{
    return QFileInfo(entryPath(bundleIdentifier)).isFile();
}

QString LoginItem::execLine(const QString& executable, const QStringList& arguments)
{
    QStringList parts{quoteArgument(executable)};
    for (const QString& a : arguments)
        parts << quoteArgument(a);
    // Runs after the quoting, because a reader undoes the value escapes first and the quotes
    // second. The argument a$b is quoted as "a\$b" and lands in the file as "a\\$b"; the other
    // order would leave a single backslash for the first pass to consume.
    return escapeValue(parts.join(QLatin1Char(' ')));
}

Result<void> LoginItem::registerItem(const QString& bundleIdentifier, const QString& name, const QString& executable,
                                     const QStringList& arguments)
{
    const QString path = entryPath(bundleIdentifier);
    // The autostart folder may not exist yet, and the write below needs it. When this fails,
    // nothing is written.
    if (auto made = FileSystem::ensureDirectory(QFileInfo(path).absolutePath(), 0700); !made.ok())
        return made.error();
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + escapeValue(name)
        + QStringLiteral("\nExec=") + execLine(executable, arguments)
        + QStringLiteral("\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    return FileSystem::atomicWrite(path, text.toUtf8(), 0644);
}

Result<void> LoginItem::unregisterItem(const QString& bundleIdentifier)
{
    const QString path = entryPath(bundleIdentifier);
    // exists() follows links and answers false for one whose target is gone, so the link itself is
    // tested as well. An entry that is already absent counts as success, so the call can be
    // repeated.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return {};
    if (!QFile::remove(path))
        return SystemError{QStringLiteral("LoginItem::unregisterItem"), 0, path};
    return {};
}
