#pragma once

#include "platform/core/Result.h"
#include "platform/launch/LaunchProtocol.h"

#include <QStringList>

// The control command's side of the supervisor socket. The supervisor is started on demand, in a session of
// its own and detached from the caller, so it outlives whatever program asked for it.
class LaunchClient {
public:
    static Result<LaunchProtocol::Reply> send(const QStringList& arguments);
    // What the control command does with its arguments: the supervisor's reply, or status 1 and
    // "launchctl: <why>" when it could not be asked. Bootstrap paths are made absolute first. Every wait in it
    // has a deadline, so it returns within about a minute whatever the supervisor does.
    static LaunchProtocol::Reply run(QStringList arguments);

private:
    static Result<void> startSupervisor();
};
