#pragma once

#include <QString>

// An inotify watch on one folder: its descriptor becomes readable when an entry is created, moved in, written
// or removed, so a wait for a file can sleep until something happens there instead of polling.
class FolderWatch {
public:
    explicit FolderWatch(const QString& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // -1 when the folder cannot be watched (the waits then fall back to their interval alone).
    int descriptor() const { return m_fd; }
    // Reads the pending events, so the descriptor waits for the next change.
    void drain();

private:
    int m_fd = -1;
};
