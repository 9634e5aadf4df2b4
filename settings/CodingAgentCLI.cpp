/*
 * Turns an agent and an argument list into a finished child process and a message. run builds the
 * folder list with searchPath, passes it to locate for the executable, and spawns that with its
 * output on a pipe. It then alternates between waiting without blocking and reading, so a full
 * pipe does not stall the tool, and keeps just the last bytes for failureMessage. The descriptors
 * and spawn data are released by scope guards on every return. Nothing here takes the mutex that
 * lock hands out; that is left to the caller.
 */
#include "settings/CodingAgentCLI.h"

#include "platform/core/ScopeGuard.h"
#include "platform/core/StrictText.h"
#include "platform/dispatch/Clock.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace CodingAgentCLI {

namespace {

// One pass reads at most 8 × 4096 = 32768 bytes before the deadline is looked at again. The final
// drain stops after 1024 × 4096 bytes (4 MiB), so a surviving helper that keeps writing cannot
// hold the caller.
constexpr int readSize = 4096;
constexpr int readsPerPass = 8;
constexpr int drainReads = 1024;
constexpr auto passPause = std::chrono::milliseconds(20);
constexpr auto killGrace = std::chrono::milliseconds(100);

// Relative to the home folder. The order matters, as locate takes the first match.
const char* const homeFolders[] = {
    ".local/bin",
    "bin",
    ".claude/local",
    ".grok/bin",
    ".cargo/bin",
    ".npm-global/bin",
    ".volta/bin",
    ".bun/bin",
    ".asdf/shims",
    ".local/share/mise/shims",
    "Library/pnpm",
};
const char* const systemFolders[] = {
    "/opt/homebrew/bin",
    "/opt/homebrew/sbin",
    "/usr/local/bin",
    "/opt/local/bin",
    "/usr/bin",
    "/bin",
    "/usr/sbin",
    "/sbin",
};

// Runs of digits compare as numbers, everything else character by character.
int numericCompare(const QString& a, const QString& b)
{
    // Both positions advance together. "v18.9.0" against "v18.10.0" matches up to "18.", then
    // compares 9 with 10 and returns -1, where plain text order would put 9 last.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            QStringView da = QStringView(a).mid(i, ei - i);
            QStringView db = QStringView(b).mid(j, ej - j);
            // One digit is kept, so "000" equals "0" and "007" equals "7".
            while (da.size() > 1 && da.front() == QLatin1Char('0'))
                da = da.mid(1);
            while (db.size() > 1 && db.front() == QLatin1Char('0'))
                db = db.mid(1);
            // Without leading zeros the longer run is the larger number. No conversion to an
            // integer takes place, so a run of any length cannot overflow.
            if (da.size() != db.size())
                return da.size() < db.size() ? -1 : 1;
            if (const int c = da.compare(db); c != 0)
                return c;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is the beginning of the other, and the longer one ranks higher: "v20.1" comes after
    // "v20".
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

QStringList listFolder(const QString& path, bool newestFirst)
{
    // A folder that does not exist gives an empty list, so callers need no check of their own.
    // Sorting by name fixes the order of entries the numeric sort finds equal.
    QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    if (newestFirst)
        sortNewestFirst(names);
    return names;
}

bool isExecutableFile(const QString& path)
{
    // The file test matters because folders usually carry the execute permission too. Symbolic
    // links are followed, so a linked tool counts.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

void appendTail(QByteArray& tail, const char* data, qsizetype size)
{
    // May exceed the limit by one read for a moment, then drops the oldest bytes. The cut falls on
    // a byte, possibly inside a UTF-8 character, which failureMessage allows for.
    tail.append(data, size);
    if (tail.size() > outputTailLimit)
        tail.remove(0, tail.size() - outputTailLimit);
}

// Reads at most count times; false when a read gave nothing (end of output or nothing there yet).
bool readInto(int fd, QByteArray& tail, int count)
{
    char buffer[readSize];
    for (int n = 0; n < count; ++n) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        appendTail(tail, buffer, got);
    }
    return true;
}

// The exit status as a number: the code of a normal exit, else the number of the signal that ended it.
int statusNumber(int waitStatus)
{
    // An exit with code 3 gives 3 and a death by SIGKILL gives 9, so the number alone does not
    // tell the two apart.
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return WTERMSIG(waitStatus);
    return -1;
}

QString lastCharacters(const QString& text, int count)
{
    // Counts graphemes rather than UTF-16 units, so an emoji or an accented letter is not split.
    // For "abc" and 2 the boundaries visited are 2 and 1, leaving "bc"; running past the start
    // returns the whole text.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype position = text.size();
    for (int n = 0; n < count; ++n) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            return text;
        position = previous;
    }
    return text.mid(position);
}

Result failure(const QString& message)
{
    return Result { false, message };
}

} // namespace

std::mutex& lock()
{
    // Allocated once and never deleted, so a thread still holding it while the process exits does
    // not meet a destroyed mutex.
    static std::mutex* const theLock = new std::mutex;
    return *theLock;
}

void sortNewestFirst(QStringList& names)
{
    // The test is "greater than zero" to get descending order, and names that compare equal keep
    // their previous order.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return numericCompare(QFileInfo(a).fileName(), QFileInfo(b).fileName()) > 0;
    });
}

QStringList searchPath(const QString& home, const QProcessEnvironment& environment)
{
    QStringList candidates;
    if (environment.contains(QStringLiteral("PATH")))
        candidates = environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const char* folder : homeFolders)
        candidates << home + QLatin1Char('/') + QLatin1String(folder);
    for (const char* folder : systemFolders)
        candidates << QLatin1String(folder);
    const QString nvm = home + QStringLiteral("/.nvm/versions/node");
    for (const QString& version : listFolder(nvm, true))
        candidates << nvm + QLatin1Char('/') + version + QStringLiteral("/bin");
    const QString fnm = home + QStringLiteral("/.fnm/node-versions");
    for (const QString& version : listFolder(fnm, true))
        candidates << fnm + QLatin1Char('/') + version + QStringLiteral("/installation/bin");

    // The first occurrence wins, so a folder already in PATH keeps its place there. Relative
    // entries are dropped, as their meaning would depend on the current folder.
    QStringList result;
    for (const QString& folder : candidates) {
        if (folder.startsWith(QLatin1Char('/')) && !result.contains(folder))
            result << folder;
    }
    return result;
}

std::optional<QString> locate(const CodingAgent& agent, const QStringList& searchPath, const QString& home)
{
    // Search path candidates come first, so an installed tool is preferred to a copy inside an
    // application.
    QStringList candidates;
    for (const QString& folder : searchPath)
        candidates << folder + QLatin1Char('/') + agent.rawValue();
    if (agent.value() == CodingAgent::Case::claude) {
        const QString appCopies = home + QStringLiteral("/Library/Application Support/Claude/claude-code");
        for (const QString& version : listFolder(appCopies, true)) {
            const QString versionFolder = appCopies + QLatin1Char('/') + version;
            // The folder between the version and claude.app may have any name, so each entry is
            // tried.
            for (const QString& item : listFolder(versionFolder, false))
                candidates << versionFolder + QLatin1Char('/') + item
                        + QStringLiteral("/claude.app/Contents/MacOS/claude");
        }
    } else if (agent.value() == CodingAgent::Case::codex) {
        for (const QString& applications :
            { QStringLiteral("/Applications"), home + QStringLiteral("/Applications") }) {
            candidates << applications
                    + QStringLiteral("/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex")
                       << applications + QStringLiteral("/Codex.app/Contents/Resources/codex");
        }
    }
    for (const QString& candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString failureMessage(const CodingAgent& agent, const QString& action, const QByteArray& tail, int status)
{
    // Skips continuation bytes left by a cut inside a character. If "é" (C3 A9) lost its C3, the
    // remaining A9 masks to 0x80 and is passed over, so it does not spoil the strict decoding of
    // the rest.
    qsizetype start = 0;
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80)
        ++start;
    const QByteArray bytes = tail.mid(start);
    const QString text = StrictText::utf8OrEmpty(bytes).trimmed();
    if (!text.isEmpty())
        return agent.displayName() + QLatin1Char(' ') + action + QStringLiteral(": ")
            + lastCharacters(text, messageCharacterLimit);
    return agent.displayName() + QLatin1Char(' ') + action + QStringLiteral(" (exit ") + QString::number(status)
        + QStringLiteral(").");
}

Result run(const CodingAgent& agent, const QStringList& arguments, const QString& home,
    const QProcessEnvironment& environment, const QString& successMessage, std::chrono::milliseconds timeout,
    const QString& action)
{
    const QStringList folders = searchPath(home, environment);
    const auto executable = locate(agent, folders, home);
    if (!executable) {
        if (agent.value() == CodingAgent::Case::claude)
            return failure(
                QStringLiteral("Claude Code could not be found. Install it or the Claude app, then try again."));
        return failure(agent.displayName() + QStringLiteral(" could not be found. Install it, then try again."));
    }

    // The -1 marks an end that is not open, so the guard closes just what exists.
    int fds[2] = { -1, -1 };
    ScopeGuard closePipe([&fds] {
        for (int& fd : fds) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    });
    // Close-on-exec keeps both ends out of other programs this process starts meanwhile; the
    // copies dup2 makes for the child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failure(QStringLiteral("Could not prepare the agent's output stream. Try again."));
    // A blocking read could wait past the deadline while the tool is silent. Only the read end
    // changes, so the tool's own writes still block normally.
    const int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0)
        return failure(QStringLiteral("Could not prepare the agent's output stream. Try again."));

    QProcessEnvironment childEnvironment = environment;
    // The executable's own folder leads, so a script started through env finds the interpreter
    // installed beside it.
    childEnvironment.insert(QStringLiteral("PATH"),
        (QStringList { QFileInfo(*executable).absolutePath() } + folders).join(QLatin1Char(':')));
    // argv and envp hold bare pointers into these arrays, which must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<QByteArray> argStorage;
    argStorage.push_back(QFile::encodeName(*executable));
    for (const QString& argument : arguments)
        argStorage.push_back(argument.toUtf8());
    std::vector<QByteArray> envStorage;
    for (const QString& key : childEnvironment.keys())
        envStorage.push_back((key + QLatin1Char('=') + childEnvironment.value(key)).toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (QByteArray& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const QByteArray workingFolder = QFile::encodeName(home);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    ScopeGuard freeSpawnData([&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    });
    // A tool that asks a question reads end of input at once instead of waiting for an answer.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.constData());
    // A group of its own, so that the helpers a Node-based tool starts are ended with it; signals as by default.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Zero makes the child's pid its group number, which is what kill(-pid) below relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Otherwise the child would inherit the calling thread's blocked signals and might never see
    // SIGTERM.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);

    pid_t pid = -1;
    const int spawnError
        = ::posix_spawn(&pid, argStorage.front().constData(), &actions, &attributes, argv.data(), envp.data());
    if (spawnError != 0)
        return failure(QStringLiteral("Could not start %1: %2")
                           .arg(agent.displayName(), QString::fromLocal8Bit(std::strerror(spawnError))));
    ::close(fds[1]);
    // With the parent's write end gone, reads can reach end of output. The -1 stops the guard from
    // closing a number that may have been reused.
    fds[1] = -1;

    int waitStatus = 0;
    bool exited = false;
    // Once reaped, the pid must not be waited for again, so the flag is checked first.
    const auto poll = [&] {
        if (!exited && ::waitpid(pid, &waitStatus, WNOHANG) == pid)
            exited = true;
        return exited;
    };
    QByteArray tail;
    Clock& clock = Clock::current();
    const auto deadline = clock.uptime() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    while (!poll()) {
        if (deadline <= clock.uptime())
            break;
        readInto(fds[0], tail, readsPerPass);
        clock.sleep(passPause);
    }
    if (!exited) {
        // The leader is not reaped before the group is killed, so the group's number cannot be taken by another
        // process meanwhile; helpers that outlived their tool go with it.
        ::kill(-pid, SIGTERM);
        clock.sleep(killGrace);
        ::kill(-pid, SIGKILL);
        // Reaps the killed leader so no zombie stays; a wait interrupted by a signal is repeated.
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) { }
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return failure(
            QStringLiteral("%1 did not finish within %2 seconds. Try again after checking that it opens normally.")
                .arg(agent.displayName(), QString::number(seconds)));
    }
    // Picks up what the tool wrote between the last pass and its exit, often the error itself.
    readInto(fds[0], tail, drainReads);
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        return Result { true, successMessage };
    return failure(failureMessage(agent, action, tail, statusNumber(waitStatus)));
}

} // namespace CodingAgentCLI
