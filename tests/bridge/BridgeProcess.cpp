/*
 * Runs a child process for the bridge tests and gathers what it prints. Every reader first moves
 * newly arrived bytes into two growing buffers, so results cover the whole run, not just the time
 * since the last call.
 */
#include "tests/bridge/BridgeProcess.h"

#include "tests/support/TestSupport.h"

BridgeProcess::BridgeProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Where a name is in both, the value from extra wins.
    environment.insert(extra);
    m_process.setProcessEnvironment(environment);
    m_process.start(program, arguments);
    m_process.waitForStarted();
}

BridgeProcess::~BridgeProcess()
{
    // Keeps a failed test from leaving its child running.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString BridgeProcess::builtProgram()
{
    return testing_support::buildPath(QStringLiteral("Orvane.app/Contents/MacOS/orvane-mcp"));
}

void BridgeProcess::send(const QByteArray& line)
{
    m_process.write(line + '\n');
    m_process.waitForBytesWritten();
}

void BridgeProcess::collect()
{
    m_output += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
}

bool BridgeProcess::waitForLines(int count, std::chrono::milliseconds timeout)
{
    return testing_support::waitUntil(
        [&] {
            collect();
            // Counts finished lines since the start, so an unfinished last line doesn't count.
            return m_output.count('\n') >= count;
        },
        timeout);
}

bool BridgeProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const bool ended = testing_support::waitUntil(
        [&] {
            collect();
            return m_process.state() == QProcess::NotRunning;
        },
        timeout);
    // Picks up output that arrived between the last poll and the exit.
    collect();
    return ended;
}

QList<QByteArray> BridgeProcess::lines()
{
    collect();
    QList<QByteArray> lines = m_output.split('\n');
    // "a\nb\n" splits into a, b and an empty piece, which is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray BridgeProcess::output()
{
    collect();
    return m_output;
}

QByteArray BridgeProcess::errors()
{
    collect();
    return m_errors;
}
