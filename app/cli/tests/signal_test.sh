#!/usr/bin/env bash
# orvo-cli stopped by SIGTERM, SIGINT or SIGHUP in the middle of `sign --pdf`
# (a 17 MB PDF) and of `sign --timestamp --m7m` (waiting on a service that
# drips its reply): no work folder stays in TMPDIR and nothing is written.
# A run killed outright (SIGKILL) leaves its folder; the next run removes it.
#   signal_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-sig.XXXXXX")"
chmod 700 "$WORK"
TSA_PID=
cleanup() {
  [ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
mkdir -m 700 "$HOME" "$WORK/tsa-tmp"
export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
# No verifier CA list: the test TSA's root is OpenSSL's one trusted CA.
unset ORVO_VERIFY_DIR XDG_DATA_HOME
export SSL_CERT_FILE="$WORK/pki/root.pem"
PIN=12345678

env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" \
  --pki "$WORK/pki" --log "$WORK/tsa.log" > "$WORK/tsa.url" &
TSA_PID=$!
for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
[ -n "$URL" ] || { echo "the time-stamp service did not start"; exit 1; }
DRIP="${URL%/cdie/DtsService}/drip/cdie/DtsService"
export TMPDIR="$WORK/tmp"
mkdir -m 700 "$TMPDIR"

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
folders() { find "$TMPDIR" -maxdepth 1 -name 'orvo-*' | sort; }
# Waits (up to 20 s) until a work folder of PID named orvo-WORD-PID-* exists.
await_folder() {  # WORD PID
  for _ in $(seq 2000); do
    compgen -G "$TMPDIR/orvo-$1-$2-*" >/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# True once every thread of PID is stopped (or the process is gone or a zombie).
all_stopped() {  # PID
  local t state
  for t in /proc/"$1"/task/*/stat; do
    state=$(sed 's/.*) \(.\).*/\1/' "$t" 2>/dev/null) || return 0
    case "$state" in T|t|Z|X|"") ;; *) return 1 ;; esac
  done
  return 0
}
# An output put in place is a whole signed file: the PDF's signature or the
# m7m's envelope verifies.
# (The verifier's own CA list, in its folder here, serves only this look.)
cat <(openssl x509 -in "$WORK/pki/root.pem" -outform DER) <(openssl x509 -in "$WORK/pki/inter.pem" -outform DER) \
  > "$WORK/cas.der" && ORVO_VERIFY_DIR="$WORK/trust" "$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1
whole() {  # OUT
  ORVO_VERIFY_DIR="$WORK/trust" "$CLI" verify --no-crl "$1" >"$WORK/whole.log" 2>&1 ||
    { cat "$WORK/whole.log"; return 1; }
}

# Starts CLI-ARGS, waits for its work folder WORD, lets it work DELAY more
# seconds, then freezes it (SIGSTOP) and looks: still working (alive, its
# folder there, no output yet) or already done. It then gets SIG and goes
# on: a run seen working ends by that signal with no output and no folder;
# one already done ends with its output, exit 0 or, when the signal came
# while it was closing, by the signal.
mid_work=0
stop_mid_work() {  # SIG DELAY WORD OUT CLI-ARGS...
  local sig="$1" delay="$2" word="$3" out="$4"; shift 4
  rm -f "$out"
  "$CLI" "$@" >"$WORK/run.log" 2>&1 3<<<"$PIN" &
  local pid=$!
  await_folder "$word" "$pid" || { wait "$pid"; echo "no work folder seen"; cat "$WORK/run.log"; return 1; }
  sleep "$delay"
  local working=0
  if kill -STOP "$pid" 2>/dev/null; then
    # Stopped once every thread is: a call in progress (an fsync, a link)
    # ends first. What is seen then stays so until it goes on.
    while ! all_stopped "$pid"; do sleep 0.01; done
    [ ! -e "$out" ] && compgen -G "$TMPDIR/orvo-$word-$pid-*" >/dev/null && working=1
    kill -s "$sig" "$pid"
    kill -CONT "$pid"
  fi
  wait "$pid"
  local status=$?
  [ -z "$(folders)" ] || { echo "left behind:"; folders; return 1; }
  if [ "$working" -eq 1 ] && [ ! -e "$out" ]; then
    mid_work=$((mid_work + 1))
    [ "$status" -eq $((128 + $(kill -l "$sig"))) ] &&
      grep -q "interrupted" "$WORK/run.log" || { echo "seen working; exit $status"; cat "$WORK/run.log"; return 1; }
    return 0
  fi
  # Seen working, yet the output came: the run was stopped inside its
  # commit, past its last look at the signal. The output is whole and the
  # message does not say nothing was written (below).
  if [ "$working" -eq 1 ]; then
    [ "$status" -ne 0 ] || { echo "seen working, then exit 0"; cat "$WORK/run.log"; return 1; }
    whole "$out" || { echo "seen working, then a broken $out"; return 1; }
  fi
  if [ "$status" -eq 0 ]; then
    [ -s "$out" ] || { echo "exit 0 without $out"; return 1; }
    whole "$out" || { echo "exit 0 with a broken $out"; return 1; }
    return 0
  fi
  # The signal came after the output was in place: it says so, and the
  # output stays.
  if [ -e "$out" ]; then
    [ "$status" -eq $((128 + $(kill -l "$sig"))) ] && [ -s "$out" ] && grep -q "interrupted" "$WORK/run.log" &&
      ! grep -q "nothing was written" "$WORK/run.log" || { echo "exit $status with $out"; cat "$WORK/run.log"; return 1; }
    whole "$out" || { echo "exit $status with a broken $out"; return 1; }
    return 0
  fi
  [ "$status" -eq $((128 + $(kill -l "$sig"))) ] && [ ! -e "$out" ] &&
    grep -q "interrupted" "$WORK/run.log" || { echo "exit $status"; cat "$WORK/run.log"; return 1; }
}

PDF="$WORK/pdfs/big.pdf"
for case in TERM:0 TERM:0.3 INT:0 INT:0.3 HUP:0.1; do
  sig=${case%:*} delay=${case#*:}
  check "sign --pdf, SIG$sig after ${delay}s of work" \
    stop_mid_work "$sig" "$delay" pades "$WORK/s.pdf" sign --pdf --pin-fd 3 --out "$WORK/s.pdf" "$PDF"
done
for sig in TERM INT; do
  check "sign --timestamp --m7m, SIG$sig while the service answers" \
    stop_mid_work "$sig" 0.5 m7m "$WORK/s.m7m" sign --pin-fd 3 --timestamp "$DRIP" --m7m \
    --out "$WORK/s.m7m" "$WORK/pdfs/base.pdf"
done
# The time-stamp runs wait on a reply that drips for far longer than the
# test lasts: those two are seen working whatever the machine's speed (the
# PDF runs count too, whichever state they were seen in).
check "the runs waiting on the service were stopped while working" test "$mid_work" -ge 2

# SIGKILL leaves the folder; the next run of anyone's orvo-cli (here one that
# only reads its arguments) removes it, and never a folder of a live process.
killed_then_swept() {
  "$CLI" sign --pdf --pin-fd 3 --out "$WORK/k.pdf" "$PDF" >/dev/null 2>&1 3<<<"$PIN" &
  local pid=$!
  await_folder pades "$pid" || { wait "$pid"; echo "no work folder seen"; return 1; }
  kill -KILL "$pid"
  wait "$pid"
  [ -n "$(folders)" ] || { echo "SIGKILL left nothing to sweep"; return 1; }
  mkdir -m 700 "$TMPDIR/orvo-pades-$$-keepme"  # this shell still runs
  "$CLI" --no-such-option >/dev/null 2>&1
  [ "$(folders)" = "$TMPDIR/orvo-pades-$$-keepme" ] || { folders; return 1; }
  rmdir "$TMPDIR/orvo-pades-$$-keepme"
}
check "after SIGKILL the next run removes the folder" killed_then_swept

finish
