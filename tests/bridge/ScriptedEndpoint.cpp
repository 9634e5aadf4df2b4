/*
 * Serves scripted HTTP answers on a loopback port. One thread accepts connections and starts
 * another for each, which reads a request, records it, asks the script for an answer and carries
 * it out, repeating while the connection stays open. The mutex guards the recorded requests, the
 * server threads and the open descriptors; the stop flag and the counters are atomic. shutDown
 * unblocks the threads, and the destructor joins them.
 */
#include "tests/bridge/ScriptedEndpoint.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedEndpoint::Answer ScriptedEndpoint::Answer::http(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    for (const QByteArray& header : extraHeaders)
        bytes += header + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return Answer { bytes };
}

ScriptedEndpoint::ScriptedEndpoint(Script script) : m_script(std::move(script))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one, which getsockname then reports.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 64);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, once the listener and port are set.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedEndpoint::~ScriptedEndpoint()
{
    shutDown();
    m_acceptor.join();
    // The threads are moved out so that they can be joined without the lock: serve takes the same
    // mutex before it ends, and joining while holding it would deadlock.
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(m_mutex);
        servers.swap(m_servers);
    }
    for (std::thread& server : servers)
        server.join();
}

void ScriptedEndpoint::shutDown()
{
    // Only the first call acts, so a test may shut the endpoint down itself before the destructor
    // does.
    if (m_stopping.exchange(true))
        return;
    ::shutdown(m_listener, SHUT_RDWR);
    // Descriptors are shut down here but not closed. That wakes a blocked recv, and each serve
    // thread then closes its own.
    std::lock_guard lock(m_mutex);
    for (const int fd : m_openFds)
        ::shutdown(fd, SHUT_RDWR);
}

QList<ScriptedEndpoint::Request> ScriptedEndpoint::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int ScriptedEndpoint::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_requests.size());
}

void ScriptedEndpoint::acceptLoop()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::lock_guard lock(m_mutex);
        // Checked under the lock: a new connection either is listed in time for shutDown to reach
        // it, or sees the flag here and is closed.
        if (m_stopping) {
            ::close(fd);
            break;
        }
        const int number = ++m_connections;
        m_openFds.push_back(fd);
        m_servers.emplace_back([this, fd, number] { serve(fd, number); });
    }
    ::close(m_listener);
}

void ScriptedEndpoint::serve(int fd, int connection)
{
    // Lives across requests, because one recv may also bring in the start of the next one.
    QByteArray buffer;
    const auto fill = [&]() {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
        return true;
    };
    bool open = true;
    while (open && !m_stopping) {
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill()) {
                open = false;
                break;
            }
        }
        if (!open)
            break;
        Request request;
        request.connection = connection;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes.
        const QList<QByteArray> lines = buffer.first(end).split('\n');
        request.requestLine = lines.first().trimmed();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            request.headerNames.append(line.first(colon));
            request.headers.insert(line.first(colon).toLower(), line.sliced(colon + 1).trimmed());
        }
        buffer.remove(0, end + 4);
        // Without a Content-Length header the body counts as empty.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        while (buffer.size() < length) {
            if (!fill()) {
                open = false;
                break;
            }
        }
        if (!open)
            break;
        request.body = buffer.first(length);
        buffer.remove(0, length);
        {
            // Recorded before the script runs, so requests that are dropped, reset or left hanging
            // are counted too.
            std::lock_guard lock(m_mutex);
            m_requests.append(request);
        }
        // Called without the lock, so a script may itself call requests(). Scripts for different
        // connections can run at the same time.
        const Answer answer = m_script(request);
        // The wait comes before the other choices, so it also delays a drop, a reset or a hang.
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        if (answer.drop)
            break;
        if (answer.reset) {
            // Lingering for zero seconds makes close discard unsent data and send a reset instead
            // of the normal ending.
            const linger abort { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        if (answer.hang) {
            // Until the test ends or the peer goes away.
            while (!m_stopping && fill()) { }
            break;
        }
        const char* data = answer.bytes.constData();
        qsizetype left = answer.bytes.size();
        while (left > 0) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
            // peer into an error instead of a SIGPIPE that would end the test program.
            const ssize_t n = ::send(fd, data, size_t(left), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            data += n;
            left -= n;
        }
        if (answer.closeAfter)
            break;
    }
    std::lock_guard lock(m_mutex);
    // Unlisting and closing under one lock keeps shutDown from touching a descriptor number that
    // has since been reused.
    std::erase(m_openFds, fd);
    ::close(fd);
    ++m_closed;
}
