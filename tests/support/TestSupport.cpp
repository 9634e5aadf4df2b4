/*
 * Helpers that tests share: pumping the Qt event loop, small file operations, environment lookups,
 * control of the launch supervisor, and a clock that moves by hand. Waiting here means processing
 * events in short slices, so callbacks on the calling thread still run. The supervisor's state is
 * read from the lock on its pid file, and stopping it builds on that probe and waitUntil.
 */
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "platform/launch/LaunchProtocol.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Events run before the predicate, and the predicate before the timeout, so even a zero
        // timeout pumps and checks once.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (predicate())
            return true;
        if (timer.elapsed() >= timeout.count())
            return false;
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // spinning.
        QThread::msleep(2);
    }
}

void pumpFor(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

QString fixture(const QString& relative)
{
    return qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/tests/data/") + relative;
}

QString buildPath(const QString& relative)
{
    return qEnvironmentVariable("ORVANE_BUILD_DIR") + QLatin1Char('/') + relative;
}

bool underCI()
{
    return !qEnvironmentVariableIsEmpty("CI");
}

bool isRoot()
{
    return ::geteuid() == 0;
}

unsigned permissionsOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 07777;
    // Drops the file type and keeps setuid, setgid, sticky and the rwx bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

bool launchSupervisorGone()
{
    const int fd = ::open(QFile::encodeName(LaunchProtocol::pidFilePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // Getting the lock without blocking shows that nobody else holds it. Closing the descriptor
    // gives it back, so the probe does not pass for a live supervisor.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool stopLaunchSupervisor(std::chrono::milliseconds timeout)
{
    if (launchSupervisorGone())
        return true;
    // Empty or non-numeric text becomes 0. The check for more than 1 matters because kill() treats
    // 0 and negative numbers as process groups, and 1 is init.
    const pid_t pid = pid_t(readFile(LaunchProtocol::pidFilePath()).trimmed().toInt());
    if (pid > 1)
        ::kill(pid, SIGTERM);
    return waitUntil([] { return launchSupervisorGone(); }, timeout);
}

// Starts from a fixed date, so results do not depend on the day of the run.
FakeClock::FakeClock() : m_now(QDateTime::fromSecsSinceEpoch(1'800'000'000))
{
    Clock::install(this);
}

FakeClock::~FakeClock()
{
    Clock::install(nullptr);
}

std::chrono::nanoseconds FakeClock::uptime()
{
    std::lock_guard lock(m_mutex);
    return m_uptime;
}

QDateTime FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void FakeClock::sleep(std::chrono::nanoseconds duration)
{
    // advance() takes the mutex itself, so it must run before the lock below; the other way round
    // would deadlock.
    advance(duration);
    std::lock_guard lock(m_mutex);
    ++m_sleeps;
}

void FakeClock::advance(std::chrono::nanoseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_uptime += duration;
    // The date moves in whole milliseconds: advancing 1.5 ms adds 1.5 ms to the uptime but 1 ms
    // here, and the rest is not carried over.
    m_now = m_now.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

int FakeClock::sleepCount()
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

} // namespace testing_support
