#pragma once

// The result of every operation on a server. The order is fixed: the cases are numbered 0 to 7 by it.
// Declared [[nodiscard]] so that no server operation's answer is dropped by accident.
enum class [[nodiscard]] EngineError {
    noBinaries, // a program the operation needs is missing
    portInUse,
    invalidPort, // empty, not a whole number, or outside 1 to 65535
    failed, // details are with the failure diagnostics
    cancelled,
    operationInProgress, // another start, stop, edit or deletion holds the server's lock
    readinessTimedOut, // the process runs but did not accept connections in time
    ok,
};

// The case's own name, for logs and test output.
constexpr const char* engineErrorName(EngineError error)
{
    switch (error) {
    case EngineError::noBinaries:
        return "noBinaries";
    case EngineError::portInUse:
        return "portInUse";
    case EngineError::invalidPort:
        return "invalidPort";
    case EngineError::failed:
        return "failed";
    case EngineError::cancelled:
        return "cancelled";
    case EngineError::operationInProgress:
        return "operationInProgress";
    case EngineError::readinessTimedOut:
        return "readinessTimedOut";
    case EngineError::ok:
        return "ok";
    }
    return "unknown";
}
