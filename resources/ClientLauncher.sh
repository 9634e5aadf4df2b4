#!/bin/sh
# The client launcher's handlers: sh ClientLauncher.sh HANDLER TEXT
#   open_Quillmark URL    opens the URL with the desktop's handler for its scheme
#   open_Terminal LINES   opens a terminal window that runs the shell lines, then stays at a shell
# A failure prints its reason on standard error and exits 1. Programs are started in the background, in a
# session of their own, so the caller never waits for the window to close.
set -u

open_Quillmark() {
    if ! command -v xdg-open >/dev/null 2>&1; then
        echo "No program opens links on this desktop (xdg-open is missing)." >&2
        exit 1
    fi
    setsid xdg-open "$1" </dev/null >/dev/null 2>&1 &
}

open_Terminal() {
    terminal=${ORVANE_TERMINAL:-x-terminal-emulator}
    if ! command -v "$terminal" >/dev/null 2>&1; then
        echo "No terminal program was found ($terminal)." >&2
        exit 1
    fi
    # The lines travel as one argument and are run by the new shell only; nothing here re-reads them.
    setsid "$terminal" -e sh -c "$1"'
exec "${SHELL:-/bin/sh}"' </dev/null >/dev/null 2>&1 &
}

case "${1:-}" in
open_Quillmark) open_Quillmark "${2:-}" ;;
open_Terminal) open_Terminal "${2:-}" ;;
*)
    echo "The client launcher has no handler named ${1:-(none)}." >&2
    exit 1
    ;;
esac
