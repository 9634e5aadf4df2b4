#pragma once

#include "platform/core/Result.h"
#include "platform/launch/LaunchProtocol.h"

#include <QStringList>

// The control command's side of the supervisor socket. The supervisor is started on demand, in a session of
// its own and detached from the caller, so it outlives whatever program asked for it.
class LaunchClient {
public:
    static Result<LaunchProtocol::Reply> send(const QStringList& arguments);

private:
    static Result<void> startSupervisor();
};
