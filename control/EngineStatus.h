#pragma once

// The state of a server's process as the pid-file test sees it. Only stopped and running are ever produced; the
// other cases are kept so that the numbering stays as stored data and peers expect it.
enum class EngineStatus {
    notReady,
    stopped,
    running,
    stoping,
    unknown,
};
