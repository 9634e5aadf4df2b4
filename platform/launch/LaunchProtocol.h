#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>

// The exchange between the control command and the supervisor: one request (the command's arguments) per
// connection, written and then half-closed; one reply (exit status and both output texts), then the close.
class LaunchProtocol {
public:
    struct Reply {
        int status = 0;
        QString standardOutput;
        QString standardError;
    };

    static constexpr std::size_t kMaxRequestBytes = 256 * 1024;
    static constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
    static constexpr int kMaxArguments = 64;

    // The supervisor's own 0700 folder, its socket and its pid file (the lock that keeps a second one out).
    static QString folder();
    static QString socketPath();
    static QString pidFilePath();
    static QString logPath();

    static QByteArray encodeRequest(const QStringList& arguments);
    static std::optional<QStringList> decodeRequest(const QByteArray& bytes);
    static QByteArray encodeReply(const Reply& reply);
    static std::optional<Reply> decodeReply(const QByteArray& bytes);
};
