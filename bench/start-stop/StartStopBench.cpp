// Start to ready and stop to gone for Redis, PostgreSQL and MariaDB: the product's guarded flows (through the
// launchd stand-in) against the same engine started by hand with the agent's own command line, and for
// PostgreSQL also against pg_ctl start -w / pg_ctl stop, all in one run with the rounds interleaved so drift on
// a busy machine hits every contender alike. Prints medians, ratios and differences, and how long the product
// slept in its polling loops.
//
// Engines refuse root, so this runs as an unprivileged user:
//   setpriv --reuid=orvanetest --regid=orvanetest --init-groups env HOME=/home/orvanetest bench_start_stop [rounds [type...]]
#include "control/EngineError.h"
#include "control/EngineTable.h"
#include "control/RedisService.h"
#include "control/SystemService.h"
#include "platform/dispatch/Clock.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::EngineFixture;
using Steady = std::chrono::steady_clock;

namespace {

// Steady time only moves forward, so a change of the wall clock cannot distort an interval. The
// result keeps fractions of a millisecond.
double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Takes its argument by value because it sorts it, so the caller's samples keep their round order.
// {3, 1, 2} gives 2; {1, 2, 3, 4} has no single middle value and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    // Without this, the even branch would index before the start of an empty vector.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The system clock, adding up what the product's polling loops sleep (until the time is up or a watched
// descriptor wakes them), by the interval asked for.
class SleepCountingClock final : public Clock {
public:
    std::chrono::nanoseconds uptime() override { return m_system.uptime(); }
    QDateTime now() override { return m_system.now(); }
    void sleep(std::chrono::nanoseconds duration) override
    {
        // Measures the sleep instead of trusting the requested duration, since a sleep can overrun
        // what was asked.
        const auto start = Steady::now();
        m_system.sleep(duration);
        const double slept = msSince(start);
        // Taken only after the sleep, so a sleeping thread does not hold up others that use the
        // clock or call take().
        std::lock_guard lock(m_mutex);
        // The key is the requested interval cut to whole milliseconds, while the value adds up the
        // time measured: two 50 ms sleeps that took 50.1 and 50.2 ms leave 100.3 under key 50.
        m_slept[std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()] += slept;
    }
    // An early wake adds only the time that really passed, still under the interval asked for, so
    // a 200 ms wait woken after 3 ms adds about 3 to key 200.
    bool sleepUnlessReadable(const std::vector<int>& descriptors, std::chrono::nanoseconds duration) override
    {
        const auto start = Steady::now();
        const bool woken = m_system.sleepUnlessReadable(descriptors, duration);
        const double slept = msSince(start);
        std::lock_guard lock(m_mutex);
        m_slept[std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()] += slept;
        return woken;
    }
    // Hands over the tally and leaves an empty one under a single lock, so no sleep is lost or
    // counted twice between two calls. Callers use it to mark off the phases of a round.
    std::map<long, double> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_slept, {});
    }

private:
    SystemClock m_system;
    // Guards m_slept; the system clock is called without it.
    std::mutex m_mutex;
    std::map<long, double> m_slept;
};

// One connection to the engine's port in its own protocol: Redis answers PING with +PONG, PostgreSQL answers a
// startup packet with an authentication request ('R'; while it starts up it answers 'E'), MariaDB greets with
// protocol version 10.
bool engineAnswers(const QString& type, int port)
{
    // Close-on-exec keeps the probe's socket out of programs started while it is open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is the normal result while an engine is still starting or already gone,
    // so it reports false and is not treated as an error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    std::string request;
    // Five bytes is the MariaDB case: a packet header of three length bytes and one sequence byte,
    // then the protocol version at index 4. Nothing is sent, as that server speaks first.
    size_t wanted = 5;
    if (type == QLatin1String("Redis")) {
        request = "PING\r\n";
        // The length of "+PONG\r\n"; stopping at exactly this count avoids waiting for bytes that
        // will not come.
        wanted = 7;
    } else if (type == QLatin1String("PostgreSQL")) {
        // The length is given explicitly because the text holds zero bytes. It is 4 bytes of
        // protocol version 3.0, "user" and "postgres" with their terminators (5 + 9), and one
        // closing zero: 19.
        std::string body("\0\3\0\0user\0postgres\0\0", 19);
        // The length field counts itself, so 19 + 4 = 23, sent with the high byte first as 0, 0,
        // 0, 23.
        const quint32 size = quint32(body.size() + 4);
        request = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        request += body;
        // The first byte is the message type, which is enough to tell a ready server from one that
        // is still refusing.
        wanted = 1;
    }
    // A peer that has already closed would raise SIGPIPE and end the benchmark; MSG_NOSIGNAL turns
    // that into a failed send.
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return false;
    }
    std::string answer;
    // An answer may arrive in pieces, so reading goes on until enough bytes are there. The 2 s
    // limit applies to each wait; a timeout, an error or a closed connection leaves a short answer
    // for the checks below to reject.
    while (answer.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    ::close(fd);
    if (type == QLatin1String("Redis"))
        return answer.starts_with("+PONG\r\n");
    if (type == QLatin1String("PostgreSQL"))
        return answer.starts_with('R');
    // The size check comes first because a short answer has no index 4. An error packet carries
    // another value there and so does not count as an answer.
    return answer.size() > 4 && answer[4] == char(10);
}

// Starts the program with the working folder and output file given; the child is ours to reap.
pid_t spawn(const QStringList& arguments, const QString& workingFolder, const QString& outputFile)
{
    // Owns the bytes that argv points into, so it has to stay alive and unchanged until the child
    // has called execv.
    std::vector<QByteArray> encoded;
    for (const QString& argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : encoded)
        argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    // Paths are encoded before the fork, which leaves the child nothing but system calls to make
    // before it becomes the new program.
    const QByteArray cwd = QFile::encodeName(workingFolder);
    const QByteArray output = QFile::encodeName(outputFile);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The descriptors close on exec, but the copies dup2 makes on 0, 1 and 2 do not inherit
        // that flag and stay open in the engine. Appending keeps the output of earlier rounds.
        const int log = ::open(output.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // _exit leaves without flushing the stdio buffers copied from the parent, which would
        // print its text twice. Code 126 means the setup failed, 127 that the program could not be
        // executed.
        if (log < 0 || null < 0 || ::chdir(cwd.constData()) != 0)
            ::_exit(126);
        ::dup2(null, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Negative when the fork failed; callers must check before they signal or wait for it.
    return pid;
}

// Blocks until the child has ended and reaps it. Gives its exit code, or 128 plus the signal
// number, so a child ended by SIGKILL (9) gives 137; -1 means the wait itself failed.
int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal that merely interrupts the wait says nothing about the child, so the wait is
        // repeated.
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Zero means the program ran and succeeded; a failed fork gives -1, so callers need to test only
// for a nonzero result.
int run(const QStringList& arguments, const QString& workingFolder, const QString& outputFile)
{
    const pid_t pid = spawn(arguments, workingFolder, outputFile);
    return pid > 0 ? waitFor(pid) : -1;
}

// Milliseconds, one entry per finished round. The two slept lists are filled only for the guarded
// flow, whose sleeps go through the counting clock.
struct Samples {
    std::vector<double> start;
    std::vector<double> stop;
    std::vector<double> startSlept;
    std::vector<double> stopSlept;
};

// Thrown by fail() and caught in main around a single engine, so one engine's failure does not
// keep the next type from being measured.
struct Failure {
    std::string what;
};

[[noreturn]] void fail(const std::string& what)
{
    throw Failure{what};
}

// Measures one engine type. warmUp() must come first, as it supplies the command line bareRound()
// uses; the rounds follow in any number, then measureProbes(), and report() last because it reads
// what all of them collected. Each round begins and ends with the engine stopped, since all
// contenders share one data folder and one port.
class EngineRun {
public:
    EngineRun(const QString& type, EngineFixture& engines, SleepCountingClock& clock)
        : m_type(type), m_engines(engines), m_clock(clock), m_record(engines.record(type, engines.layOut(type)))
    {
        m_port = m_record->port.toInt();
        m_label = EngineTable::agentLabel(*m_record).value_or(QString());
    }

    // Initialises the data folder, loads the supervisor, and fixes the hand-started command line: the one the
    // product's agent runs, without the Redis state wrapper.
    void warmUp()
    {
        // This first start and stop is not recorded, so one-time setup work does not weigh on the
        // samples. The agent file is read only afterwards, once the flow has had its chance to
        // write it.
        productStart();
        productStop();
        const auto agent = PropertyList::readFile(m_record->dbPath + QLatin1Char('/') + m_label + QStringLiteral(".plist"));
        if (!agent)
            fail("cannot read the agent file");
        m_bareArguments = RedisService::stripWrapper(agent.value().toMap().value(QStringLiteral("ProgramArguments")).toStringList());
        if (m_bareArguments.isEmpty())
            fail("the agent file holds no command line");
    }

    void productRound()
    {
        // Throws away whatever was slept before this round, such as during warm-up, so that the
        // next take() holds the start alone.
        m_clock.take();
        m_product.start.push_back(productStart());
        const auto startSleeps = m_clock.take();
        m_product.stop.push_back(productStop());
        const auto stopSleeps = m_clock.take();
        m_product.startSlept.push_back(total(startSleeps));
        m_product.stopSlept.push_back(total(stopSleeps));
        // Only intervals that occurred get an entry, so these lists can be shorter than the number
        // of rounds; medianPadded() makes up for it.
        for (const auto& [interval, slept] : startSleeps)
            m_startSleeps[interval].push_back(slept);
        for (const auto& [interval, slept] : stopSleeps)
            m_stopSleeps[interval].push_back(slept);
        settle();
    }

    void bareRound()
    {
        // The clock starts before the fork, so creating the process counts as part of the start.
        const auto begin = Steady::now();
        const pid_t pid = spawn(m_bareArguments, m_record->dbPath, m_record->dbPath + QStringLiteral("/bench-bare.log"));
        if (pid <= 0)
            fail("cannot start " + m_bareArguments.value(0).toStdString());
        // Ready means a proper protocol answer, not just an open port. With a 2 ms pause between
        // tries, the measured start can be late by about that much plus one probe.
        while (!engineAnswers(m_type, m_port)) {
            int status = 0;
            // With WNOHANG this gives 0 while the engine runs. When it gives the pid, the child
            // has been reaped, so it must not be signalled or waited for again.
            if (::waitpid(pid, &status, WNOHANG) == pid)
                fail("the hand-started engine exited before it answered; see bench-bare.log in " + m_record->dbPath.toStdString());
            if (msSince(begin) > 60000) {
                ::kill(pid, SIGKILL);
                // Reaps the killed child before throwing, so it does not stay behind as a zombie.
                waitFor(pid);
                fail("the hand-started engine did not answer within 60 s");
            }
            ::usleep(2000);
        }
        m_bare.start.push_back(msSince(begin));
        // PostgreSQL takes SIGINT as a fast shutdown, which ends open sessions; on SIGTERM it
        // would wait for clients to leave.
        const auto stopBegin = Steady::now();
        ::kill(pid, m_type == QLatin1String("PostgreSQL") ? SIGINT : SIGTERM);
        // The stop lasts until the process has ended, not just until the port closes.
        waitFor(pid);
        m_bare.stop.push_back(msSince(stopBegin));
        settle();
    }

    void pgCtlRound()
    {
        const QString pgCtl = m_record->binaries + QStringLiteral("/bin/pg_ctl");
        const QString log = m_record->dbPath + QStringLiteral("/bench-pg_ctl.log");
        // Times the whole pg_ctl command, including its own process start and its waiting for the
        // server (-w, at most 60 s).
        auto begin = Steady::now();
        if (run({pgCtl, QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                 QStringLiteral("-D"), m_record->dbPath, QStringLiteral("-o"), QStringLiteral("-p %1 -k /tmp").arg(m_port),
                 QStringLiteral("-l"), m_record->dbPath + QStringLiteral("/postgres_err.log")},
                m_record->binaries, log)
            != 0)
            fail("pg_ctl start failed; see " + log.toStdString());
        m_pgCtl.start.push_back(msSince(begin));
        // Checked after the sample is taken, so this probe does not count against pg_ctl.
        if (!engineAnswers(m_type, m_port))
            fail("PostgreSQL started by pg_ctl does not answer");
        begin = Steady::now();
        if (run({pgCtl, QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                 QStringLiteral("-D"), m_record->dbPath},
                m_record->binaries, log)
            != 0)
            fail("pg_ctl stop failed; see " + log.toStdString());
        m_pgCtl.stop.push_back(msSince(begin));
        settle();
    }

    // What one call of each probe the flows make costs, measured with the server up.
    void measureProbes()
    {
        // Calls the flow directly because this start is not a sample. The server stays up through
        // all the calls below.
        if (SystemService::guardedStart(*m_record) != EngineError::ok)
            fail("start for the probe timings failed");
        const auto job = SystemService::launchdJob(m_label);
        const QString pid = job ? job->pid : QStringLiteral("1");
        // The agent's label with ".absent" appended, so print is asked about a different name from
        // the running job's.
        const QString absent = QStringLiteral("gui/%1/%2.absent").arg(::getuid()).arg(m_label);
        std::vector<double> list, print, lsof, status;
        // The four probes take turns within each pass, so a slow moment on the machine is spread
        // over them. Their results are dropped, as only the time matters.
        for (int i = 0; i < 10; ++i) {
            auto begin = Steady::now();
            static_cast<void>(SystemService::runLaunchctl({QStringLiteral("list")}));
            list.push_back(msSince(begin));
            begin = Steady::now();
            static_cast<void>(SystemService::runLaunchctl({QStringLiteral("print"), absent}));
            print.push_back(msSince(begin));
            begin = Steady::now();
            static_cast<void>(SystemService::listeningAddresses(pid, m_port));
            lsof.push_back(msSince(begin));
            begin = Steady::now();
            static_cast<void>(SystemService::liveStatus(*m_record));
            status.push_back(msSince(begin));
        }
        m_launchctlList = median(list);
        m_launchctlPrint = median(print);
        m_lsof = median(lsof);
        m_liveStatus = median(status);
        // Its time is dropped too; the call is here to bring the server down before the next
        // engine type runs.
        productStop();
    }

    // Compares medians, not single rounds. With 120 ms for the flow and 100 ms by hand, the ratio
    // line shows 1.20 and the difference line +20.0.
    void report() const
    {
        const double productStartMs = median(m_product.start), bareStartMs = median(m_bare.start);
        const double productStopMs = median(m_product.stop), bareStopMs = median(m_bare.stop);
        std::printf("\n%s (%zu rounds)\n", qPrintable(m_type), m_product.start.size());
        std::printf("  %-22s %10s %10s\n", "median, ms", "start", "stop");
        std::printf("  %-22s %10.1f %10.1f\n", "guarded flow", productStartMs, productStopMs);
        std::printf("  %-22s %10.1f %10.1f\n", "  of which asleep", median(m_product.startSlept), median(m_product.stopSlept));
        std::printf("  %-22s %10.1f %10.1f\n", "by hand", bareStartMs, bareStopMs);
        // These samples exist only when pgCtlRound() has run, which main does for PostgreSQL
        // alone; the test also keeps the ratios below from dividing by the zero median of an empty
        // list.
        if (!m_pgCtl.start.empty())
            std::printf("  %-22s %10.1f %10.1f\n", "pg_ctl", median(m_pgCtl.start), median(m_pgCtl.stop));
        std::printf("  %-22s %10.2f %10.2f\n", "flow / by hand", productStartMs / bareStartMs, productStopMs / bareStopMs);
        std::printf("  %-22s %+10.1f %+10.1f\n", "flow - by hand", productStartMs - bareStartMs, productStopMs - bareStopMs);
        if (!m_pgCtl.start.empty()) {
            const double pgStart = median(m_pgCtl.start), pgStop = median(m_pgCtl.stop);
            std::printf("  %-22s %10.2f %10.2f\n", "flow / pg_ctl", productStartMs / pgStart, productStopMs / pgStop);
            std::printf("  %-22s %+10.1f %+10.1f\n", "flow - pg_ctl", productStartMs - pgStart, productStopMs - pgStop);
        }
        for (const auto& [interval, slept] : m_startSleeps)
            std::printf("  start slept in %ld ms polls: median %.1f ms\n", interval, medianPadded(slept));
        for (const auto& [interval, slept] : m_stopSleeps)
            std::printf("  stop slept in %ld ms polls: median %.1f ms\n", interval, medianPadded(slept));
        std::printf("  one call, median ms: launchctl list %.2f, launchctl print %.2f, listening probe %.2f, liveStatus %.2f\n",
                    m_launchctlList, m_launchctlPrint, m_lsof, m_liveStatus);
        // The limit is one-sided: 25 ms slower than by hand is met, 31 ms slower is missed, and
        // any faster time is met.
        constexpr double withinMs = 30;
        if (!isPostgres())
            std::printf("  goal (within %.0f ms of by hand): start %s (%+.1f), stop %s (%+.1f)\n", withinMs,
                        productStartMs - bareStartMs <= withinMs ? "met" : "missed", productStartMs - bareStartMs,
                        productStopMs - bareStopMs <= withinMs ? "met" : "missed", productStopMs - bareStopMs);
        else
            std::printf("  goal (faster than pg_ctl): start %s, stop %s\n", productStartMs < median(m_pgCtl.start) ? "met" : "missed",
                        productStopMs < median(m_pgCtl.stop) ? "met" : "missed");
        if (m_type == QLatin1String("Redis"))
            std::printf("  goal (liveStatus under 2 ms): %s\n", m_liveStatus < 2 ? "met" : "missed");
    }

    bool isPostgres() const { return m_type == QLatin1String("PostgreSQL"); }

private:
    // The time ends when the guarded flow returns. The check that the engine answers comes
    // afterwards, with up to 10 s of patience, and affects only whether the round is accepted.
    double productStart()
    {
        const auto begin = Steady::now();
        const EngineError result = SystemService::guardedStart(*m_record);
        const double elapsed = msSince(begin);
        if (result != EngineError::ok)
            fail("guarded start failed: " + EngineFixture::logsOf(*m_record));
        if (!engineAnswers(m_type, m_port) && !testing_support::waitUntil([&] { return engineAnswers(m_type, m_port); }, 10s))
            fail("the server started by the guarded flow does not answer");
        return elapsed;
    }

    // Returns the flow's own duration; whether processes and port are really gone is left to
    // settle().
    double productStop()
    {
        const auto begin = Steady::now();
        const EngineError result = SystemService::guardedStop(*m_record);
        const double elapsed = msSince(begin);
        if (result != EngineError::ok)
            fail("guarded stop failed");
        return elapsed;
    }

    // Nothing of this engine may outlive a round; the wait is outside the timed part.
    void settle()
    {
        // A leftover process could still hold the data folder or the port and spoil the next
        // contender's start, so the run of this engine ends here instead of going on with bad
        // numbers.
        if (!testing_support::waitUntil([&] { return m_engines.processesLeft().empty(); }, 10s))
            fail("a server process outlived its stop");
        if (engineAnswers(m_type, m_port))
            fail("the port still answers after the stop");
    }

    // Adds up all intervals, giving the round's whole time asleep.
    static double total(const std::map<long, double>& slept)
    {
        double sum = 0;
        for (const auto& entry : slept)
            sum += entry.second;
        return sum;
    }

    // A round that never slept at this interval counts as zero.
    double medianPadded(std::vector<double> values) const
    {
        // Example with 11 rounds: if five slept 20 ms at this interval, six zeros are added and
        // the median is 0, whereas the five values alone would give 20. The max keeps resize from
        // ever cutting samples off.
        values.resize(std::max(values.size(), m_product.start.size()), 0.0);
        return median(values);
    }

    QString m_type;
    // Borrowed, like the clock below; main keeps both alive longer than this object.
    EngineFixture& m_engines;
    SleepCountingClock& m_clock;
    std::shared_ptr<EngineModel> m_record;
    int m_port = 0;
    QString m_label;
    // Empty until warmUp() has read the agent file.
    QStringList m_bareArguments;
    Samples m_product, m_bare, m_pgCtl;
    std::map<long, std::vector<double>> m_startSleeps, m_stopSleeps;
    // Medians in milliseconds, zero until measureProbes() has run.
    double m_launchctlList = 0, m_launchctlPrint = 0, m_lsof = 0, m_liveStatus = 0;
};

} // namespace

// Returns 0 when every requested engine was measured and nothing was left running, 1 when one was
// unknown, skipped or failed or left processes behind, and 2 when run as root.
int main(int argc, char** argv)
{
    if (::geteuid() == 0) {
        std::fprintf(stderr, "The engines refuse to run as root. Run this as an unprivileged user, for example:\n"
                             "  setpriv --reuid=orvanetest --regid=orvanetest --init-groups env HOME=/home/orvanetest %s\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1 round. The default is odd, so its
    // median is a time that was really measured.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    // A value already in the environment wins, so another build can be measured without
    // recompiling.
    if (qEnvironmentVariableIsEmpty("ORVANE_BUILD_DIR"))
        qputenv("ORVANE_BUILD_DIR", ORVANE_BENCH_BUILD_DIR);
    if (qEnvironmentVariableIsEmpty("ORVANE_BUNDLE"))
        qputenv("ORVANE_BUNDLE", ORVANE_BENCH_BUNDLE_DIR);

    TempHome home;
    // A server that exits is not restarted behind the measurement's back.
    home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
    SleepCountingClock clock;
    // From here on, code that asks for the current clock gets the counting one. It is uninstalled
    // at the end of main, before the object goes out of scope.
    Clock::install(&clock);
    int exitCode = 0;
    {
        // Lives in its own block so that it is destroyed while the counting clock is still
        // installed and the temporary home still exists.
        EngineFixture engines;
        std::printf("%d rounds each, interleaved; times are wall-clock medians in ms\n", rounds);
        QStringList types;
        for (int i = 2; i < argc; ++i)
            types << QString::fromLocal8Bit(argv[i]);
        if (types.isEmpty())
            types = {QStringLiteral("Redis"), QStringLiteral("PostgreSQL"), QStringLiteral("MariaDB")};
        for (const QString& type : std::as_const(types)) {
            if (type != QLatin1String("Redis") && type != QLatin1String("PostgreSQL") && type != QLatin1String("MariaDB")) {
                std::printf("\n%s: not one of Redis, PostgreSQL, MariaDB\n", qPrintable(type));
                exitCode = 1;
                continue;
            }
            if (const auto reason = EngineFixture::whyNotRunnable(type)) {
                std::printf("\n%s skipped: %s\n", qPrintable(type), qPrintable(*reason));
                exitCode = 1;
                continue;
            }
            try {
                EngineRun engine(type, engines, clock);
                engine.warmUp();
                for (int round = 0; round < rounds; ++round) {
                    // Contenders alternate within each round instead of running in blocks, which
                    // is what spreads machine drift evenly.
                    engine.productRound();
                    engine.bareRound();
                    if (engine.isPostgres())
                        engine.pgCtlRound();
                }
                engine.measureProbes();
                engine.report();
            } catch (const Failure& failure) {
                std::printf("\n%s failed: %s\n", qPrintable(type), failure.what.c_str());
                exitCode = 1;
            }
            // Shows each engine's result as soon as it is done, even when the output goes to a
            // pipe or file.
            std::fflush(stdout);
        }
        // A failure can leave a round halfway with its server still up, so this is checked after
        // all types and turns the exit code to 1.
        if (!engines.processesLeft().empty()) {
            std::printf("\nserver processes were left running; ending them\n");
            exitCode = 1;
        }
    }
    Clock::install(nullptr);
    return exitCode;
}
