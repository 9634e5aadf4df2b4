#pragma once

#include "platform/core/Result.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

// The main application's command socket, <runtime>/orvane/com.vostral.Orvane.sock: reachable only by this
// account (a 0600 socket in a 0700 folder, and the peer's uid checked), serving exactly the product's commands,
// one line each, each answered "true". The menu-bar helper sends activateApp through it, a second launch sends
// reopen. Handlers run on the main thread.
class ApplicationEndpoint : public QObject {
    Q_OBJECT

public:
    enum class Command { activateApp, checkForUpdates, reopen };
    using Handler = std::function<void(Command)>;

    static constexpr qsizetype maxLineBytes = 64;
    static constexpr std::chrono::milliseconds idleTimeout { 2000 };

    explicit ApplicationEndpoint(Handler handler, QObject* parent = nullptr);
    ~ApplicationEndpoint() override;

    // Call only while holding the application's running registration: a socket file left by an earlier process
    // is replaced.
    Result<void> listen();

    static QString socketPath();
    static std::optional<Command> parse(const QByteArray& line);
    static QByteArray nameOf(Command command);
    // Sends one command to the running application and waits for its answer; true when it answered "true".
    static bool send(Command command, std::chrono::milliseconds timeout = std::chrono::seconds(3));

private:
    void accept();
    void serve(QLocalSocket* socket);

    Handler m_handler;
    QLocalServer* m_server = nullptr;
};
