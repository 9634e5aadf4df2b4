#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Runs tar or unzip from an argument vector and waits for it: standard output is discarded, standard error kept.
// FIXME: move onto ProcessRunner once its header builds; until then QProcess does the same job here.
class ArchiveTool {
public:
    struct Outcome {
        bool started = false;
        bool crashed = false;
        int exitStatus = -1;
        QByteArray standardError;
    };
    static Outcome run(const QString& program, const QStringList& arguments);
    // Nothing on exit status 0; else the trimmed standard error, or "<tool> exited with status <n>".
    static std::optional<QString> failureReason(const QString& program, const QString& toolName, const Outcome& outcome);
};
