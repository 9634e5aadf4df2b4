#include "records/Logger.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/core/PlatformLog.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/paths/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SerialQueue& logQueue()
{
    static SerialQueue queue(QStringLiteral("com.vostral.Orvane.log"));
    return queue;
}

QByteArray formatLine(const QDateTime& time, const QString& level, const QString& process, const QString& message)
{
    // The C locale keeps the digits and separators fixed whatever the user's language is.
    const QString stamp = QLocale::c().toString(time.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QString body = message.trimmed();
    body.replace(QLatin1Char('\n'), QStringLiteral("\n    "));
    return (stamp + QStringLiteral(" [") + level + QStringLiteral("] ") + process + QStringLiteral(": ") + body
        + QLatin1Char('\n'))
        .toUtf8();
}

void appendLine(const QString& path, const QByteArray& line)
{
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());

    const QByteArray file = QFile::encodeName(path);
    struct stat st { };
    if (::stat(file.constData(), &st) == 0 && st.st_size > Logger::rotationSize) {
        const QByteArray old = QFile::encodeName(info.absolutePath() + QStringLiteral("/Orvane.old.log"));
        ::unlink(old.constData());
        ::rename(file.constData(), old.constData());
    }

    // O_APPEND makes the kernel place each write at the current end, so the other application appending to
    // the same file at the same moment cannot overwrite this line (a seek followed by a write could).
    const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a line that cannot be appended is lost; logging never fails its caller
        data += n;
        left -= n;
    }
    ::close(fd);
}

} // namespace

void Logger::error(const QString& message, const QString& function, int line)
{
    const QByteArray out
        = "[ERROR] " + function.toUtf8() + ':' + QByteArray::number(line) + ' ' + message.toUtf8() + '\n';
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
    write(QStringLiteral("ERROR"), message);
}

void Logger::write(const QString& level, const QString& message)
{
    const QDateTime time = QDateTime::currentDateTime();
    const QString process = BundleInfo::processName();
    const QString path = logFileURL();
    logQueue().async([=] { appendLine(path, formatLine(time, level, process, message)); });
}

QString Logger::logFileURL()
{
    return Paths::logFile();
}

void Logger::flush()
{
    logQueue().sync([] {});
}

void Logger::installAsPlatformSink()
{
    PlatformLog::setSink([](const QString& operation, const QString& message) {
        const QByteArray out = "[ERROR] " + operation.toUtf8() + ' ' + message.toUtf8() + '\n';
        std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
        std::fflush(stdout);
        write(QStringLiteral("ERROR"), operation + QStringLiteral(": ") + message);
    });
}
