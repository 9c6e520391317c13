#!/usr/bin/env bash
# testing/card-room: the command's status passed on; in a room (where the
# machine allows rooms) its own PID 1, loopback, /run/pcscd, /tmp and reader
# lock, and nothing it started left once it ends; with ORVO_CARD_ROOM=0 the
# command runs under the machine's reader lock.
#
#   card_room_test.sh CARD_ROOM
set -uo pipefail
room=$1
fails=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
status_is() {
  local want=$1 rc=0
  shift
  "$@" >/dev/null 2>&1 || rc=$?
  [[ $rc -eq $want ]]
}
mark=orvo-card-room-test-$$-$RANDOM

check "the command's status is passed on" status_is 7 "$room" sh -c 'exit 7'
check "a command that succeeds succeeds" status_is 0 "$room" true

# Under the machine's lock: the lock is held while the command runs.
check "with ORVO_CARD_ROOM=0 the command runs under /tmp/orvo-vpcd.lock" \
  status_is 1 env ORVO_CARD_ROOM=0 "$room" flock -n /tmp/orvo-vpcd.lock true
check "with ORVO_CARD_ROOM=0 the command's status is passed on" \
  status_is 5 env ORVO_CARD_ROOM=0 "$room" sh -c 'exit 5'

if ! "$room" --probe; then
  echo "card rooms do not work on this machine: only the fallback checked"
  [[ $fails -eq 0 ]]
  exit
fi

# shellcheck disable=SC2016  # expanded in the room
inside=$("$room" bash -c '
  echo "pid1=$(tr "\0" " " </proc/1/cmdline)"
  echo "procs=$(ls -d /proc/[0-9]* 2>/dev/null | wc -l)"
  ip -o link show lo | grep -q "[<,]UP[,>]" && echo "lo=up"
  flock -n /tmp/orvo-vpcd.lock true && echo "lock=free"
  : >"/tmp/'"$mark"'" && : >"/run/pcscd/'"$mark"'" && echo "wrote=yes"
  # Left running on purpose: the room ends it.
  setsid sh -c "sleep 1000; : '"$mark"'" </dev/null >/dev/null 2>&1 &
  sleep 0.2
  pgrep -f "slee[p] 1000; : '"$mark"'" >/dev/null && echo "left=running"
')
echo "$inside"
check "the room's first process is card-room" grep -q '^pid1=.*card-room --inside' <<<"$inside"
check "the room sees only its own processes" \
  awk -F= "/^procs=/ { exit !(\$2 < 10) }" <<<"$inside"
check "the room's loopback is up" grep -qx 'lo=up' <<<"$inside"
check "the room wrote its files" grep -qx 'wrote=yes' <<<"$inside"
check "the room left a process running" grep -qx 'left=running' <<<"$inside"
check "the room's /tmp is its own" test ! -e "/tmp/$mark"
check "the room's /run/pcscd is its own" test ! -e "/run/pcscd/$mark"
none_left() { ! pgrep -f "slee[p] 1000; : $mark" >/dev/null; }
check "nothing the room started runs once it ended" none_left

# The room's reader lock is free while the machine's is held.
exec 9>>/tmp/orvo-vpcd.lock
if flock -n 9; then
  check "the room's reader lock is its own" status_is 0 "$room" flock -n /tmp/orvo-vpcd.lock true
  flock -u 9
else
  echo "the machine's reader lock is held elsewhere: the room's own lock checked while free only"
  check "the room's reader lock is free" grep -qx 'lock=free' <<<"$inside"
fi
exec 9>&-

[[ $fails -eq 0 ]]
