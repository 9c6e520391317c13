#!/bin/bash
# No keyring daemon outlives keyring-session.sh: one that cannot see its
# D-Bus session end (here stopped by the command) is ended with the session.
#
#   keyring_session_daemon_test.sh KEYRING_SESSION
set -uo pipefail
session=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvo-keyring-test-XXXXXX")
daemon=""
cleanup() {
  if [[ -n $daemon ]] && [[ -e /proc/$daemon ]]; then kill -KILL "$daemon" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# The command finds the daemon of its own runtime folder, names it and stops it.
"$session" bash -c '
  . "$2"
  pid=$(keyring_daemons_of "$XDG_RUNTIME_DIR" | head -n 1)
  [ -n "$pid" ] || { echo "no keyring daemon of this session" >&2; exit 1; }
  echo "$pid" >"$1"
  kill -STOP "$pid"
' keyring-session-test "$WORK/daemon" "$(dirname "$session")/keyring-daemons.sh" ||
  { echo "keyring-session.sh failed"; exit 1; }
daemon=$(<"$WORK/daemon")
[[ $daemon =~ ^[0-9]+$ ]] || { echo "no daemon named"; exit 1; }
# The session has ended: the daemon is no longer stopped, and goes (waited
# for by its state, within the test's time limit).
while [[ -e /proc/$daemon ]]; do
  state=$(awk '{ print $3 }' "/proc/$daemon/stat" 2>/dev/null) || break
  [[ $state != Z ]] || break
  [[ $state != T ]] || { echo "the keyring daemon $daemon outlived its session, stopped"; exit 1; }
  sleep 0.2
done
echo "the session's keyring daemon ended with it"
