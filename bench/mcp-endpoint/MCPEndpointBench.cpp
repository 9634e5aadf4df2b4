// The latency of the token holder's request on the MCP endpoint, quiet and while another local account holds 64
// silent connections and 16 that trickle a large header block a byte per millisecond each. Percentiles come from
// every request of a repetition; the runs report the median of the repetitions.
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/prefs/UserDefaults.h"
#include "tests/mcp/RawSocket.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

constexpr int kSilent = 64;
constexpr int kTrickling = 16;
// Within the header limit, so that each trickled byte is one more read of an unfinished header block.
constexpr qsizetype kTrickleHeaderBytes = 60'000;
// A socket the endpoint closed (timed out, or closed to make room) is opened again this long after.
constexpr auto kReconnectDelay = std::chrono::milliseconds(5);

struct Endpoint {
    quint16 port = 0;
    QByteArray request;
};

Endpoint& endpoint()
{
    static Endpoint value;
    return value;
}

// Holds the hostile connections on a thread of its own until destroyed.
class Attack {
public:
    Attack()
        : m_thread([this] { run(); })
    {
    }
    ~Attack()
    {
        m_stop = true;
        m_thread.join();
    }
    int reconnects() const { return m_reconnects; }

private:
    struct Held {
        std::unique_ptr<RawSocket> socket;
        bool trickles = false;
        std::chrono::steady_clock::time_point reopenAt {};
    };

    void open(Held& held)
    {
        held.socket = std::make_unique<RawSocket>(endpoint().port);
        if (!held.trickles)
            return;
        held.socket->setNoDelay();
        const QByteArray start = "POST /mcp HTTP/1.1\r\nX-Pad: ";
        held.socket->sendAll(start + QByteArray(kTrickleHeaderBytes - start.size(), 'a'));
    }

    void run()
    {
        std::vector<Held> held(kSilent + kTrickling);
        for (int i = 0; i < int(held.size()); ++i) {
            held[i].trickles = i >= kSilent;
            open(held[i]);
        }
        auto nextTrickle = std::chrono::steady_clock::now();
        while (!m_stop) {
            std::vector<pollfd> wanted;
            for (const Held& h : held)
                wanted.push_back({ h.socket ? h.socket->descriptor() : -1, POLLIN, 0 });
            ::poll(wanted.data(), wanted.size(), 1);
            const auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                if (h.socket && (wanted[i].revents & (POLLIN | POLLHUP | POLLERR)) && h.socket->peerClosed()) {
                    h.socket.reset();
                    h.reopenAt = now + kReconnectDelay;
                    ++m_reconnects;
                }
                if (!h.socket && now >= h.reopenAt)
                    open(h);
            }
            if (now >= nextTrickle) {
                nextTrickle += std::chrono::milliseconds(1);
                for (Held& h : held) {
                    if (h.trickles && h.socket)
                        h.socket->sendSome("a");
                }
            }
        }
    }

    std::atomic_bool m_stop = false;
    std::atomic_int m_reconnects = 0;
    std::thread m_thread;
};

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(fraction * double(samples.size())))];
}

// One authorised POST after another; a kept-alive connection, or a new one for each request.
void ownerRequests(benchmark::State& state, bool underAttack, bool newConnectionEach)
{
    std::unique_ptr<Attack> attack;
    if (underAttack) {
        attack = std::make_unique<Attack>();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the cap fills
    }
    std::unique_ptr<RawSocket> connection;
    std::vector<double> micros;
    int lastStatus = 0;
    int failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!connection || newConnectionEach)
            connection = std::make_unique<RawSocket>(endpoint().port);
        std::optional<QByteArray> answer;
        if (connection->sendAll(endpoint().request))
            answer = connection->readAnswer();
        const auto took = std::chrono::steady_clock::now() - start;
        if (!answer) {
            ++failures;
            connection.reset();
            continue;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
        lastStatus = answer->mid(9, 3).toInt();
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["status"] = lastStatus;
    state.counters["failures"] = failures;
    if (attack)
        state.counters["attacker_reopens"] = attack->reconnects();
}

void Quiet(benchmark::State& state) { ownerRequests(state, false, false); }
void UnderAttack(benchmark::State& state) { ownerRequests(state, true, false); }
void QuietNewConnections(benchmark::State& state) { ownerRequests(state, false, true); }
void UnderAttackNewConnections(benchmark::State& state) { ownerRequests(state, true, true); }

constexpr int kRequests = 3000;
constexpr int kRepetitions = 5;
BENCHMARK(Quiet)->Iterations(kRequests)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnderAttack)->Iterations(kRequests)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(QuietNewConnections)->Iterations(kRequests)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnderAttackNewConnections)
    ->Iterations(kRequests)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TempHome home;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("bench_mcp_endpoint"),
        QStringLiteral("1.0"), QStringLiteral("1") });
    UserDefaults::resetForTesting();
    const auto manager = MCPServerManager::create();
    manager->start();
    if (!testing_support::waitUntil([&] { return manager->state().kind == MCPServerState::Kind::running; })) {
        fprintf(stderr, "the endpoint did not start\n");
        return 2;
    }
    const QJsonObject bridge = QJsonDocument::fromJson(testing_support::readFile(MCPServerManager::bridgeFilePath())).object();
    const QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    endpoint().port = manager->state().port;
    // The bridge's request: JSON-RPC ping with the token. Without the JSON-RPC side the endpoint answers the
    // authorised POST with 501, which takes the same road through the server and the checks.
    endpoint().request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Accept: application/json, text/event-stream\r\nAuthorization: Bearer "
        + bridge.value(QStringLiteral("token")).toString().toLatin1() + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    manager->incrementGeneration();
    manager->stop();
    manager->setState(MCPServerState::stopped());
    return 0;
}
