#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

// The built orvane-mcp (or a copy of it) as an agent runs it: a child with pipes on its three streams.
class BridgeProcess {
public:
    // The environment is the test's own (its temporary home) plus extra.
    BridgeProcess(const QString& program, const QStringList& arguments = {},
        const QProcessEnvironment& extra = QProcessEnvironment());
    ~BridgeProcess();

    static QString builtProgram();

    void send(const QByteArray& line);
    void closeInput() { m_process.closeWriteChannel(); }
    // Waits until standard output holds at least count lines.
    bool waitForLines(int count, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    QList<QByteArray> lines();
    QByteArray output();
    QByteArray errors();
    int exitCode() const { return m_process.exitCode(); }
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    QProcess& process() { return m_process; }

private:
    void collect();

    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};
