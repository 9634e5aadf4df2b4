#pragma once

#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/types.h>

// The TCP sockets a process holds, read from /proc (its descriptors and the kernel's socket tables) instead of
// asked of lsof, and given in the field lines that "lsof -nP -a -p PID -iTCP:PORT -sTCP:STATE -Ftn" prints: "p"
// and the pid, then per socket in descriptor order "t" and the family ("IPv4", "IPv6"), "n" and the numeric
// name ("*:5432" for a wildcard listener, "[::1]:5432", "a:b->c:d" for a connection; an IPv4-mapped address of
// an IPv6 socket in dotted form). A socket matches when either end has the port.
class ProcessSockets {
public:
    // Empty when nothing matches, or when the process's descriptors cannot be read (another account's), as
    // lsof answers then.
    static QStringList tcpLines(pid_t pid, int port, const QString& state);
    // Whether the process holds the far end of a connection whose near end is local->remote (as seen from
    // this side): the line "n" + remote + "->" + local among its ESTABLISHED lines, found by one direct lookup
    // instead of a walk through every connection.
    static bool holdsConnection(pid_t pid, const sockaddr* local, const sockaddr* remote);
};
