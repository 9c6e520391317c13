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
trap 'rm -rf "$PRIVATE"' EXIT
mkdir -m 0700 "$PRIVATE/home" "$PRIVATE/run"
export HOME="$PRIVATE/home" XDG_RUNTIME_DIR="$PRIVATE/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
# The keyring daemon is not built with the sanitizers of the caller; every
# other preload (such as the moved clock of a date sweep) reaches it and
# the command.
. "$(dirname "${BASH_SOURCE[0]}")/preloads.sh"
drop_sanitizer_preloads
dbus-run-session -- bash -c '
    printf "orvo-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
        echo "keyring-session: gnome-keyring-daemon did not start" >&2
        exit 1
    }
    exec "$@"
' keyring-session "$@"
