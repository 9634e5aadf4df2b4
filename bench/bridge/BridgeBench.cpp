// Latency and start-up of orvane-mcp in front of the real endpoint, beside the same pings sent directly over
// HTTP and through two npm stdio bridges, all in one run against one endpoint.
#include "bridge/HTTPConnection.h"
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Times the same ping over several paths to one endpoint and prints a table of what each adds to
// the direct one. A path is a name plus a function that sends one ping and gives back an empty
// text, or the reason it failed. The stdio paths start child processes, time them up to their
// first answer and leave the last one running. The main function then lets the paths take turns,
// collects the times in each path and works out percentiles at the end. The ping functions refer
// to the connection and the peers without owning them, so both must live until the last ping.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using testing_support::readFile;

double ms(SteadyClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A stdio MCP server as an agent runs it: lines to its input, lines from its output, its errors in a log.
class StdioPeer {
public:
    // Any failure leaves m_pid at -1, which is what started() reports. The pipes are close-on-exec
    // so that no child, this one or a later one, inherits the parent's ends: a stray copy of the
    // write end would keep a peer from seeing the end of its input.
    StdioPeer(const QStringList& command, const QByteArray& logPath)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on 0 and 1 are not close-on-exec, so they are the pipe ends the child
        // keeps.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Appending matters because all peers of a run write to the same log.
        posix_spawn_file_actions_addopen(&actions, 2, logPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<QByteArray> args;
        for (const QString& part : command)
            args.push_back(part.toLocal8Bit());
        // These pointers refer into args, which must stay unchanged until posix_spawn has
        // returned.
        std::vector<char*> argv;
        for (QByteArray& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // There is no PATH search here, so the first part of the command must be a path to the
        // executable.
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The parent drops the child's ends. With out[1] still open here, readLine would not see
        // the end of output when the peer exits, only its timeout.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~StdioPeer()
    {
        // Comes before the wait, because the closed pipe is what tells the peer to end.
        if (m_in >= 0)
            ::close(m_in);
        // The check also keeps -1 away from kill, where it would address every process the user
        // may signal. The wait lasts at most 100 times 20 ms, two seconds.
        if (m_pid > 0) {
            // Given a moment to end at the end of its input, as agents do, then ended.
            for (int i = 0; i < 100 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
                ::usleep(20'000);
            // Signal 0 only asks whether the process exists. A peer reaped in the loop is gone and
            // the call fails; one still running is killed and reaped, so no zombie stays.
            if (::kill(m_pid, 0) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    bool started() const { return m_pid > 0; }
    bool send(const QByteArray& line)
    {
        const QByteArray bytes = line + '\n';
        return ::write(m_in, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // Gives the next line without its newline, or nothing on timeout, error or end of output. The
    // timeout covers the whole call, however many reads it takes.
    std::optional<QByteArray> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            // The buffer comes before poll because one read can bring several lines. With "a\nb"
            // held, this returns "a" and keeps "b" for the next call.
            if (const qsizetype end = m_buffer.indexOf('\n'); end >= 0) {
                QByteArray line = m_buffer.first(end);
                m_buffer.remove(0, end + 1);
                return line;
            }
            pollfd p { m_out, POLLIN, 0 };
            // Held at zero or above, since a negative timeout makes poll wait without limit.
            const int left = int(std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count()));
            if (::poll(&p, 1, left) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, n);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    QByteArray m_buffer;
};

// Uses id 0; the pings count from 1, so the two cannot be confused.
const QByteArray kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const QByteArray kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

QByteArray ping(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":"ping"})";
}

// One way to the endpoint: sends the ping with the given id and waits for its answer; an error text on failure.
struct Path {
    QString name;
    std::function<QString(int id)> ping;
    // Both lists are in milliseconds, in the order measured.
    std::vector<double> latencies;
    std::vector<double> startups;
    // Once this is set, the path gets no more pings and is printed as failed.
    QString problem;
};

// Sorts its own copy and takes the value at the truncated index, capped at the last: 15 values at
// 0.5 give 7.5, so index 7, the eighth and the true median.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * p))];
}

Path directPath(HTTPConnection& http, quint16 port, const QString& token)
{
    const QByteArray headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                               "Authorization: Bearer " + token.toUtf8() + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
    // The headers are copied into the function, but the connection is held by reference and reused
    // for each ping.
    return Path { QStringLiteral("direct HTTP (kept alive)"), [&http, port, headers](int id) {
                     const auto outcome = http.post(port, "/mcp", headers, ping(id), SteadyClock::now() + std::chrono::seconds(10));
                     if (const auto* error = std::get_if<HTTPConnection::TransportError>(&outcome))
                         return error->description;
                     return QString();
                 },
        {}, {}, {} };
}

// Start-up is timed over several spawns, each to its answer to initialize; the last one stays for the pings.
Path stdioPath(const QString& name, const QStringList& command, int startups, const QString& log,
    std::unique_ptr<StdioPeer>& kept)
{
    Path path { name, {}, {}, {}, {} };
    for (int round = 0; round < startups; ++round) {
        const auto spawned = SteadyClock::now();
        auto peer = std::make_unique<StdioPeer>(command, QFile::encodeName(log));
        // A path that fails here has no ping function. Its problem text is what keeps the main
        // loop from calling it.
        if (!peer->started() || !peer->send(kInitialize) || !peer->readLine()) {
            path.problem = QStringLiteral("no answer to initialize: ") + QString::fromLocal8Bit(readFile(log).right(2000));
            return path;
        }
        path.startups.push_back(ms(SteadyClock::now() - spawned));
        // This ends the peer of the round before, which may take up to two seconds, so it comes
        // after the time is taken.
        kept = std::move(peer);
    }
    kept->send(kInitialized);
    StdioPeer* peer = kept.get();
    path.ping = [peer](int id) {
        peer->send(ping(id));
        // A peer may put other lines first (notifications); the answer is the line with this id.
        for (;;) {
            const auto line = peer->readLine();
            if (!line)
                return QStringLiteral("ping %1 got no answer").arg(id);
            // The comma keeps id 12 from matching 123. It relies on the peer writing no space
            // after the colon and another member after the id.
            if (line->contains("\"id\":" + QByteArray::number(id) + ","))
                return QString();
        }
    };
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int pings = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int startups = argc > 2 ? std::atoi(argv[2]) : 15;

    TempHome home;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("bench"),
        QStringLiteral("1.0"), QStringLiteral("1") });
    MCPEndpoint endpoint;
    if (!endpoint.isRunning()) {
        std::fprintf(stderr, "the endpoint did not start\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(endpoint.port());
    const QString token = endpoint.token();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString modules = QStringLiteral(ORVANE_BENCH_SOURCE_DIR "/bench/bridge/node_modules");

    HTTPConnection http;
    std::vector<Path> paths;
    // Owns the kept peers for the whole run, one slot for each possible stdio path.
    std::vector<std::unique_ptr<StdioPeer>> peers(3);
    // Must stay first: the report takes the front entry as the baseline.
    paths.push_back(directPath(http, endpoint.port(), token));
    const QString log = home.file("peers.log");
    paths.push_back(stdioPath(QStringLiteral("orvane-mcp"), { QStringLiteral(ORVANE_BENCH_BRIDGE) }, startups, log, peers[0]));
    if (!node.isEmpty() && QFileInfo::exists(modules)) {
        paths.push_back(stdioPath(QStringLiteral("mcp-remote"),
            { node, modules + QStringLiteral("/mcp-remote/dist/proxy.js"), url, QStringLiteral("--transport"),
                QStringLiteral("http-only"), QStringLiteral("--header"), QStringLiteral("Authorization: Bearer ") + token,
                QStringLiteral("--silent") },
            startups, log, peers[1]));
        paths.push_back(stdioPath(QStringLiteral("supergateway"),
            { node, modules + QStringLiteral("/supergateway/dist/index.js"), QStringLiteral("--streamableHttp"), url,
                QStringLiteral("--oauth2Bearer"), token, QStringLiteral("--logLevel"), QStringLiteral("none") },
            startups, log, peers[2]));
    } else {
        std::fprintf(stderr, "npm peers not installed: run npm ci in bench/bridge\n");
    }

    // The paths take turns in blocks of 100 pings, so that the machine's load falls on all of them alike while
    // each block runs warm; one block per path warms up first.
    constexpr int kBlock = 100;
    // Shared by all paths and never reset, so no two pings of a run carry the same id.
    int id = 0;
    // Block -1 is the warm-up, whose times are dropped. The count is rounded up to whole blocks:
    // 250 pings make three blocks, 300 pings.
    for (int block = -1; block < (pings + kBlock - 1) / kBlock; ++block) {
        for (size_t k = 0; k < paths.size(); ++k) {
            // The starting path moves on by one each block, so none always follows the same pause.
            // With four paths, block 0 begins at index 1 and block 1 at index 2.
            Path& path = paths[(size_t(block + 1) + k) % paths.size()];
            for (int i = 0; i < kBlock && path.problem.isEmpty(); ++i) {
                const auto started = SteadyClock::now();
                path.problem = path.ping(++id);
                if (block >= 0)
                    path.latencies.push_back(ms(SteadyClock::now() - started));
            }
        }
    }
    const std::vector<Path>& all = paths;
    const double directP50 = percentile(all.front().latencies, 0.50);
    const double directP99 = percentile(all.front().latencies, 0.99);
    std::printf("%d sequential pings on each path, in turns of 100; %d start-ups per stdio peer (spawn to the initialize reply)\n\n",
        pings, startups);
    std::printf("| path | p50 ms | p99 ms | added p50 ms | added p99 ms | start-up median ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    // One failed path makes the exit status 1, but the others are still printed.
    int status = 0;
    for (const Path& f : all) {
        if (!f.problem.isEmpty()) {
            std::printf("| %s | failed: %s | | | | |\n", qPrintable(f.name), qPrintable(f.problem));
            status = 1;
            continue;
        }
        const double p50 = percentile(f.latencies, 0.50);
        const double p99 = percentile(f.latencies, 0.99);
        // The baseline is recognised by its address, so the loop must go by reference; a copy
        // would never match.
        std::printf("| %s | %.3f | %.3f | %s | %s | %s |\n", qPrintable(f.name), p50, p99,
            &f == &all.front() ? "" : qPrintable(QString::number(p50 - directP50, 'f', 3)),
            &f == &all.front() ? "" : qPrintable(QString::number(p99 - directP99, 'f', 3)),
            f.startups.empty() ? "" : qPrintable(QString::number(percentile(f.startups, 0.5), 'f', 1)));
    }
    return status;
}
