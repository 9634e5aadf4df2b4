/*
 * Keeps the reporting options and, on a fatal signal, appends one line with its number to a file
 * named after the process id. start() does the work that allocates and installs the handlers;
 * onFatalSignal() uses only the prepared path and low-level calls.
 */
#include "app/CrashReporter.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>

#include <mutex>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
bool g_started = false;
CrashReporter::Options g_options;
// Prepared before any crash: a signal handler may not allocate.
char g_reportPath[4096] = {};

void writeText(int fd, const char* text)
{
    static_cast<void>(::write(fd, text, std::strlen(text)));
}

void onFatalSignal(int signal)
{
    const int fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char number[16];
        int n = signal, i = sizeof number - 1;
        number[i] = '\0';
        // Fills the buffer from its end: signal 11 puts "1" at index 14 and then 13, so number + i
        // reads "11".
        do {
            number[--i] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0 && i > 0);
        writeText(fd, "Orvane ended on signal ");
        writeText(fd, number + i);
        writeText(fd, "\n");
        ::close(fd);
    }
    // With the default action restored, the process still dies of the original signal and its
    // parent sees the true cause.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void CrashReporter::start(const Options& options)
{
    std::lock_guard lock(g_mutex);
    // A repeated start replaces the options only.
    g_options = options;
    if (g_started)
        return;
    g_started = true;
    const QString folder = reportsFolder();
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/Orvane-%1.crash").arg(::getpid()));
    // The extra byte is the terminating zero. A path that does not fit leaves the buffer empty, so
    // no report can be opened.
    if (path.size() < static_cast<qsizetype>(sizeof g_reportPath))
        std::memcpy(g_reportPath, path.constData(), static_cast<size_t>(path.size()) + 1);
    for (const int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        std::signal(s, onFatalSignal);
}

bool CrashReporter::isStarted()
{
    std::lock_guard lock(g_mutex);
    return g_started;
}

CrashReporter::Options CrashReporter::options()
{
    std::lock_guard lock(g_mutex);
    return g_options;
}

QString CrashReporter::reportsFolder()
{
    return Paths::logFolder() + QStringLiteral("/Crash Reports");
}
