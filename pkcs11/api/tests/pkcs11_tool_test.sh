#!/usr/bin/env bash
# pkcs11-tool over the built module, pcscd + vpcd and the card simulator:
# module information, one slot per reader, and the token-present flag
# following the simulator's card out and in.
#   pkcs11_tool_test.sh MODULE
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
module=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$repo/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."

# pkcs11-tool is not built with AddressSanitizer; the module may be.
preload=
asan=$(gcc -print-file-name=libasan.so 2>/dev/null || true)
if [[ -f $asan ]] && nm -D "$module" 2>/dev/null | grep -c __asan_init >/dev/null; then preload=${LD_PRELOAD:+${LD_PRELOAD// /:}:}$asan; fi
tool() { env ${preload:+LD_PRELOAD=$preload} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

eval "$("$repo/testing/card-env" up basic | grep '^CARDSIM_')"
trap '"$repo/testing/card-env" down >/dev/null 2>&1 || true' EXIT
control() {
  "$ORVO_PYTHON" -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode()); print(s.recv(4096).decode().strip())' \
    "$CARDSIM_CONTROL" "$1"
}
slot_of_sim() { grep -A3 'Virtual PCD 00 00' <<<"$1"; }

info=$(tool -I) || fail "pkcs11-tool -I"
grep -q 'Cryptoki version 2.30' <<<"$info" || fail "cryptoki version: $info"
grep -q 'Vornic Microdevics' <<<"$info" || fail "manufacturer: $info"
grep -q 'Tidewell Cryptoki (ver 1.0)' <<<"$info" || fail "library: $info"

list=$(tool -L 2>&1) || true
grep -q 'Slot 0 (0x1): Virtual PCD 00 00' <<<"$list" || fail "slot list: $list"
# A card is in: the slot shows it (no token kind is built here, so the card is not recognised as a token).
slot_of_sim "$list" | grep >/dev/null 'token not recognized' || fail "card in: $list"
present=$(tool -L -T 2>&1 || true)

control remove >/dev/null
for i in $(seq 50); do
  list=$(tool -L 2>&1) || true
  slot_of_sim "$list" | grep >/dev/null '(empty)' && break
  sleep 0.1
done
slot_of_sim "$list" | grep >/dev/null '(empty)' || fail "card out: $list"

control insert >/dev/null
for i in $(seq 50); do
  list=$(tool -L 2>&1) || true
  slot_of_sim "$list" | grep >/dev/null 'token not recognized' && break
  sleep 0.1
done
slot_of_sim "$list" | grep >/dev/null 'token not recognized' || fail "card in again: $list"
echo "pkcs11-tool checks passed"
