/*
 * Sends a path to the installed handler, or to the desktop when there is none. The desktop way
 * first asks the file manager over the session bus and, without a proper reply, opens the parent
 * folder instead.
 */
#include "platform/desktop/Reveal.h"

#include "platform/proc/ProcessRunner.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUrl>

#include <mutex>

namespace {

std::mutex g_mutex;
Reveal::Handler g_handler;

} // namespace

void Reveal::install(Handler handler)
{
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void Reveal::reveal(const QString& path)
{
    Handler handler;
    {
        // The handler is copied under the lock and called outside it, so it may call install() or
        // reveal() itself.
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (handler)
        handler(path);
    else
        revealWithDesktop(path);
}

void Reveal::revealWithDesktop(const QString& path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("ShowItems"));
        call << QStringList { QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) } << QString();
        // Blocks the caller for up to three seconds. An error or a timeout is not a ReplyMessage
        // and leads to the fallback.
        if (bus.call(call, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage)
            return;
    }
    // The folder is passed, not the path: for /data/a.txt the opener gets /data, as the file
    // itself would open in its own application.
    ProcessRunner::spawnDetached(QStringLiteral("/usr/bin/xdg-open"), { QFileInfo(path).absolutePath() });
}
