#!/bin/bash
# keyring-session.sh hands the command the caller's preloads but the
# sanitizer runtimes, so that a clock moved with libfaketime reaches the
# program it runs, as it reaches the fixtures that program makes.
#
#   keyring_session_test.sh KEYRING_SESSION
set -uo pipefail
session=$1
faketime=""
for f in /usr/lib/*/faketime/libfaketime.so.1; do [[ -f $f ]] && faketime=$f && break; done
[[ -n $faketime ]] || { echo "libfaketime is missing"; exit 1; }
# A sanitizer runtime the caller preloaded (its name is enough: ld.so only
# warns about a missing one) must not reach the command.
asan=/nonexistent/libasan.so.8
out=$(env LD_PRELOAD="$faketime $asan" FAKETIME="@2031-06-01 12:00:00" \
  "$session" bash -c 'printf "%s\n" "${LD_PRELOAD:-}"; date -u +%Y' 2>/dev/null) ||
  { echo "keyring-session.sh failed"; exit 1; }
expected=$(printf '%s\n%s' "$faketime" 2031)
if [[ $out != "$expected" ]]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$out"
  exit 1
fi
echo "the command ran under the caller's clock, without the sanitizer runtime"
