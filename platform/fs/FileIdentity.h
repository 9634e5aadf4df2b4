#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

// Which version of a file is at a path: an atomic save brings a new inode, an edit in place a new size or
// modification time (to the nanosecond), so two saves within one clock tick still tell apart.
struct FileIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;

    static FileIdentity of(const struct stat& st)
    {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    // Follows links; not present when nothing can be found there.
    static FileIdentity at(const QString& path)
    {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return {};
        return of(st);
    }
    bool operator==(const FileIdentity&) const = default;
};
