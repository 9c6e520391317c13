#!/bin/bash
# Runs a command in a private D-Bus session with an unlocked gnome-keyring
# (secrets component only, its login keyring made with a throw-away
# password) and a private HOME, so that QtKeychain (libsecret)
# and secret-tool reach a keyring of their own. Everything goes when the
# command ends.
#
#   keyring-session.sh COMMAND [ARGS...]
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
PRIVATE=$(mktemp -d "${TMPDIR:-/tmp}/orvo-keyring-XXXXXX")
# The keyring daemon ends itself when its D-Bus session ends, but one that
# missed that (it connected late on a busy machine, or was stopped) would
# outlive the command: at the end, every keyring daemon of this session's
# own runtime folder is ended.
. "$(dirname "${BASH_SOURCE[0]}")/keyring-daemons.sh"
end_own_daemons() {
    local pid
    for pid in $(keyring_daemons_of "$PRIVATE/run"); do
        kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null
    done
    return 0
}
trap 'end_own_daemons; rm -rf "$PRIVATE"' EXIT
mkdir -m 0700 "$PRIVATE/home" "$PRIVATE/run"
export HOME="$PRIVATE/home" XDG_RUNTIME_DIR="$PRIVATE/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
# The bus and keyring daemons run without the caller's preloads (they are
# not built with its sanitizers); the command gets them back but the
# sanitizer runtimes, so that a clock moved with libfaketime reaches it.
. "$(dirname "${BASH_SOURCE[0]}")/preloads.sh"
drop_sanitizer_preloads
export ORVO_COMMAND_PRELOAD=${LD_PRELOAD:-}
unset LD_PRELOAD
dbus-run-session -- bash -c '
    printf "orvo-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
        echo "keyring-session: gnome-keyring-daemon did not start" >&2
        exit 1
    }
    [ -z "$ORVO_COMMAND_PRELOAD" ] || export LD_PRELOAD="$ORVO_COMMAND_PRELOAD"
    unset ORVO_COMMAND_PRELOAD
    exec "$@"
' keyring-session "$@"
