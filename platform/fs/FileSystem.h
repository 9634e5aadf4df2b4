#pragma once

#include "platform/core/Result.h"

#include <QByteArray>
#include <QString>

// File operations the product relies on, with the semantics it needs.
class FileSystem {
public:
    // Writes to a temporary name in the same folder, fsyncs, then renames over the target. The temporary file is
    // created with O_CREAT|O_EXCL and the given mode from the start (a secret is never readable by others), and
    // removed on any failure.
    static Result<void> atomicWrite(const QString& path, const QByteArray& data, int mode = 0644);
    // The file a write to the path must replace so that a symbolic link there (and any chain of them) stays a link:
    // the final link followed, relative targets against the link's folder; the end of the chain may be missing.
    static Result<QString> resolveLinks(const QString& path);
    // atomicWrite for a file that every writer changes only under one lock: a symbolic link at the path stays a
    // link (its target is replaced), and the temporary files of writers that died mid-write are removed first;
    // the lock proves that none of them is still writing.
    static Result<void> atomicWriteUnderLock(const QString& path, const QByteArray& data, int mode);
    // A folder at the path: nothing when one is there, else created with its parents.
    static Result<void> ensureDirectory(const QString& path, int mode = 0755);
    // Moves the item to the user's trash (the freedesktop layout, or the trash of the item's own device) by
    // renaming it there, never copy-then-delete; answers where it went. Any failure other than a taken name in
    // the trash ends the move with the system's reason, the item left where it was and no trash record kept.
    static Result<QString> moveToTrash(const QString& path);
    static bool isDirectory(const QString& path);   // without following a final symlink
    static bool exists(const QString& path);        // lstat succeeds
    static Result<QByteArray> readAll(const QString& path);
    // The rest of an open file; the descriptor stays open. The path only names the file in a failure.
    static Result<QByteArray> readAll(int descriptor, const QString& path);
};
