#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <unistd.h>

namespace testing_support {

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (predicate())
            return true;
        if (timer.elapsed() >= timeout.count())
            return false;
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

bool isRoot()
{
    return ::geteuid() == 0;
}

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
    advance(duration);
    std::lock_guard lock(m_mutex);
    ++m_sleeps;
}

void FakeClock::advance(std::chrono::nanoseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_uptime += duration;
    m_now = m_now.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

int FakeClock::sleepCount()
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

} // namespace testing_support
