# Shared set-up of the object file-system end-to-end scripts (sourced):
# a private work folder, the card PKI, pkcs11-tool over MODULE (with the
# sanitizer runtime when the module has one), the simulated card behind
# pcscd + vpcd and its control socket.
#
# Needs MODULE set; sets HERE, ROOT, WORK, PKI, CONTROL, APDU_LOG.
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
CARD_ENV=$ROOT/testing/card-env

WORK=$(mktemp -d "${TMPDIR:-/tmp}/fs2fff-e2e.XXXXXX")
chmod 700 "$WORK"
cleanup() {
  "$CARD_ENV" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $* (${SECONDS}s)"; }

PRELOAD=""
SYMS=$(nm -D "$MODULE" 2>/dev/null || true)
if [[ $SYMS == *__asan_init* ]]; then PRELOAD=$(gcc -print-file-name=libasan.so); fi
# The caller's own preloads (a moved clock) stay, before the runtime: after
# it they hang a program built without it. So the callers do not check the
# runtime's place (verify_asan_link_order=0).
PRELOAD=${PRELOAD:+${LD_PRELOAD:+${LD_PRELOAD// /:}:}$PRELOAD}
p11() { env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 pkcs11-tool --module "$MODULE" "$@"; }

PKI=$WORK/pki
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI")

card_up() {  # PROFILE [SIMULATOR OPTIONS]
  local profile=$1
  shift
  "$CARD_ENV" down >/dev/null 2>&1 || true
  "$CARD_ENV" up "$profile" -- --var "CARDSIM_PKI=$PKI" "$@" > "$WORK/env.txt"
  CONTROL=$(sed -n 's/^CARDSIM_CONTROL=//p' "$WORK/env.txt")
  APDU_LOG=$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/env.txt")
  for try in 1 2 3; do
    if p11 -L > "$WORK/L.txt" 2>&1 && grep -Eq 'token label|token state: *uninitialized' "$WORK/L.txt"; then
      return
    fi
    sleep 1
  done
  cat "$WORK/L.txt"
  fail "no token on $profile"
}
ctl() {  # one control command, its reply on stdout
  /usr/bin/python3 - "$CONTROL" "$*" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
PY
}
store_ok() { [ "$(ctl fs2fff-check)" = "OK" ] || fail "store check: $(ctl fs2fff-check)"; }
