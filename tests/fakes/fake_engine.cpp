// Stands in for an engine Debian lacks (mysqld, mongod, elasticsearch). Copied into <binaries>/bin under the
// engine's program name; what it does comes from <binaries>/fake-engine.conf, one key=value a line:
//   init-exit=N       an --initialize-insecure run exits with N (0 writes auto.cnf into --datadir)
//   init-stdout=TEXT, init-stderr=TEXT, init-log=TEXT   printed / written to --log-error by that run
//   flood=N           that run also writes N bytes to each stream
//   exit=N            a server run prints "message" to both streams and exits with N at once
//   message=TEXT
//   listen=no         a server run never listens (it still writes its pid file)
//   listen-delay-ms=N
//   listen-when=PATH  a server run listens only once the file exists
// The pid file and port are taken from the engine's own options. Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::map<std::string, std::string> readConfig(const std::string& program)
{
    std::map<std::string, std::string> config;
    std::ifstream in(folderOf(folderOf(program)) + "/fake-engine.conf");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            config[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return config;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

void flood(int fd, long bytes)
{
    const std::string chunk(65536, fd == 1 ? 'o' : 'e');
    for (long left = bytes; left > 0;) {
        const long n = left < long(chunk.size()) ? left : long(chunk.size());
        const ssize_t w = ::write(fd, chunk.data(), size_t(n));
        if (w <= 0)
            return;
        left -= w;
    }
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
    auto config = readConfig(program);
    const std::vector<std::string> args(argv + 1, argv + argc);

    std::string pidFile, dataDir, errorLog;
    int port = 0;
    bool initialise = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string next = i + 1 < args.size() ? args[i + 1] : std::string();
        auto after = [&](const char* prefix) { return a.rfind(prefix, 0) == 0 ? a.substr(std::strlen(prefix)) : std::string(); };
        if (a == "--initialize-insecure")
            initialise = true;
        else if (a == "--datadir" || a == "--dbpath")
            dataDir = next;
        else if (!after("--datadir=").empty())
            dataDir = after("--datadir=");
        else if (!after("--log-error=").empty())
            errorLog = after("--log-error=");
        else if (!after("--pid-file=").empty())
            pidFile = after("--pid-file=");
        else if (a == "--pidfilepath" || a == "-p")
            pidFile = next;
        else if (!after("--port=").empty())
            port = std::atoi(after("--port=").c_str());
        else if (a == "--port")
            port = std::atoi(next.c_str());
        else if (a == "-E" && next.rfind("http.port=", 0) == 0)
            port = std::atoi(next.substr(10).c_str());
    }

    if (initialise) {
        std::fputs(config["init-stdout"].c_str(), stdout);
        std::fputs(config["init-stderr"].c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        if (!config["flood"].empty()) {
            flood(1, std::atol(config["flood"].c_str()));
            flood(2, std::atol(config["flood"].c_str()));
        }
        if (!errorLog.empty() && !config["init-log"].empty())
            writeFile(errorLog, config["init-log"]);
        const int status = std::atoi(config["init-exit"].c_str());
        if (status == 0 && !dataDir.empty())
            writeFile(dataDir + "/auto.cnf", "[auto]\nserver-uuid=fake\n");
        return status;
    }

    if (!config["exit"].empty()) {
        std::printf("%s\n", config["message"].c_str());
        std::fprintf(stderr, "%s\n", config["message"].c_str());
        return std::atoi(config["exit"].c_str());
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (!pidFile.empty())
        writeFile(pidFile, std::to_string(::getpid()) + "\n");
    if (config["listen"] != "no" && port > 0) {
        while (!config["listen-when"].empty() && ::access(config["listen-when"].c_str(), F_OK) != 0 && !stopRequested)
            ::usleep(10000);
        if (stopRequested)
            return 0;
        if (!config["listen-delay-ms"].empty())
            ::usleep(useconds_t(std::atoi(config["listen-delay-ms"].c_str())) * 1000);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            std::fprintf(stderr, "bind: Address already in use\n");
            return 1;
        }
    }
    while (!stopRequested)
        ::pause();
    if (!pidFile.empty())
        ::unlink(pidFile.c_str());
    return 0;
}
