#!/usr/bin/env bash
# testing/card-env end to end: up/down, failures, opensc-tool acceptance and
# a profile whose certificate and key openssl makes at set-up.
# Usage: card_env_test.sh CARD_ENV CARDSIM
set -uo pipefail
card_env=$1
export CARDSIM=$2
export CARD_ENV_TIMEOUT=${CARD_ENV_TIMEOUT:-20}
passed=0 failed=0
. "$(dirname "$card_env")/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
work=$(mktemp -d)
# A state folder of its own: this test's down never touches another run's.
export CARD_ENV_STATE=$work/state
trap '"$card_env" down >/dev/null 2>&1; rm -rf "$work"' EXIT

check() {  # NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"
  else failed=$((failed + 1)); echo "FAIL $name"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }
# A running pcscd (zombies do not count).
pcscd_running() {
  local p st
  for p in /proc/[0-9]*; do
    st=$(cat "$p/stat" 2>/dev/null) || continue
    [[ $st == *"(pcscd) "[!ZX]* ]] && return 0
  done
  return 1
}
no_pcscd() { sleep 0.2; ! pcscd_running; }

pcscd_before=0
pcscd_running && pcscd_before=1

out=$("$card_env" down 2>&1); rc=$?
check "down with nothing up" test $rc -eq 0
check "down says so" contains "$out" "nothing to stop"

out=$("$card_env" up no-such-profile 2>&1); rc=$?
check "up with a missing profile fails" test $rc -ne 0
check "missing profile is named" contains "$out" "no-such-profile"

echo '{"atr": "3B00", "mf": {"children": [{"fid": "50"}]}}' >"$work/broken.json"
out=$("$card_env" up "$work/broken.json" 2>&1); rc=$?
check "up with a broken profile fails" test $rc -ne 0
check "the simulator's reason is shown" contains "$out" "fid must be 4 hex digits"
check "nothing left after a failed up" bash -c "! '$card_env' status | grep -q '^up'"
if ((pcscd_before == 0)); then
  check "pcscd stopped after a failed up" no_pcscd
fi

# The acceptance check: the reader shows the card and its ATR. The default
# card is the CNS card, with keys of the test PKI made in the state folder.
out=$("$card_env" up 2>&1); rc=$?
check "up default" test $rc -eq 0
check "up made the test PKI for the CNS card" test -e "$CARD_ENV_STATE/pki/card.done"
main=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 04 14 00 81 00" -s "00 B0 00 00 06" 2>&1 | tr -d ' \n')
check "the default card is the CNS card (DS main file 20, slot 0 present)" contains "$main" "200000010101"
check "up prints the control socket" contains "$out" "CARDSIM_CONTROL=/"
check "up prints the APDU log" contains "$out" "CARDSIM_APDU_LOG=/"
list=$(opensc-tool -l 2>&1)
check "opensc-tool -l lists the reader with a card" bash -c "grep -E '^[0-9]+ +Yes +.*Virtual PCD 00 00' <<<'$list'"
atr=$(opensc-tool -r "Virtual PCD 00 00" -a 2>&1)
check "opensc-tool -a prints the profile's ATR" contains "$atr" "3b:88:80:01:4f:52:56:4f:53:49:4d:31:6b"
out=$("$card_env" up 2>&1); rc=$?
check "a second up is refused" test $rc -ne 0
check "the refusal says why" contains "$out" "already up"
sim_pid=$(sed -n 's/^sim_pid=//p' "$CARD_ENV_STATE/state")
"$card_env" down >/dev/null 2>&1
check "down stops the simulator" bash -c "! grep -qs '(cardsim) [^ZX]' /proc/$sim_pid/stat"
if ((pcscd_before == 0)); then
  check "down stops the pcscd it started" no_pcscd
fi

# A run killed before its down (ctest ends a test at its time-out with
# SIGKILL): the simulator stays up, and the next up takes it down, with the
# pcscd it started, and starts anew.
mkfifo "$work/ready"
bash -c '"$1" up >"$2" 2>&1; echo "$?" >"$3"; exec sleep infinity' _ "$card_env" "$work/owner.out" \
  "$work/ready" &
owner=$!
read -r rc <"$work/ready"
check "an owner process brings the card up" test "$rc" -eq 0
old_sim=$(sed -n 's/^sim_pid=//p' "$CARD_ENV_STATE/state")
old_pcscd=$(sed -n 's/^pcscd_pid=//p' "$CARD_ENV_STATE/state")
check "the state names the owner" grep -qx "owner_pid=$owner" "$CARD_ENV_STATE/state"
kill -KILL "$owner"
wait "$owner" 2>/dev/null
check "the simulator outlives its killed owner" grep -qs '(cardsim) [^ZX]' "/proc/$old_sim/stat"
out=$("$card_env" up 2>&1); rc=$?
check "up after the owner was killed" test $rc -eq 0
((rc == 0)) || echo "$out"
check "up says it took the old simulator down" contains "$out" "which has ended; taking it down"
check "the old simulator is gone" bash -c "! grep -qs '(cardsim) [^ZX]' /proc/$old_sim/stat"
if [[ -n $old_pcscd ]]; then
  check "the old pcscd is gone" bash -c "! grep -qs '(pcscd) [^ZX]' /proc/$old_pcscd/stat"
fi
list=$(opensc-tool -l 2>&1)
check "the new card is in the reader" bash -c "grep -E '^[0-9]+ +Yes +.*Virtual PCD 00 00' <<<'$list'"
"$card_env" down >/dev/null 2>&1

# Starting with the card out of the reader.
out=$("$card_env" up default -- --removed 2>&1); rc=$?
check "up with --removed" test $rc -eq 0
((rc == 0)) || echo "$out"
list=$(opensc-tool -l 2>&1)
check "the reader shows no card" bash -c "grep -E '^[0-9]+ +No +.*Virtual PCD 00 00' <<<'$list'"
"$card_env" down >/dev/null 2>&1

# A profile with a certificate made by openssl now over a key of the seed.
seeded_key card-env-test rsa:2048 "$work/key.pem"
openssl req -x509 -key "$work/key.pem" -subj /CN=card-env-test -set_serial 0x0CE7 -days 2 \
  -out "$work/cert.pem" 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
cat >"$work/pki.json" <<'JSON'
{ "atr": "3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B",
  "mf": { "children": [
    { "fid": "5000", "type": "df", "keys": [ { "ref": 2, "pem": "key.pem" } ],
      "children": [ { "fid": "C000", "type": "transparent", "data_file": "cert.pem", "data_format": "pem-cert" } ] } ] } }
JSON
out=$("$card_env" up "$work/pki.json" 2>&1); rc=$?
check "up with an openssl-made certificate" test $rc -eq 0
head16=$(od -An -tx1 -N16 "$work/cert.der" | tr -d ' \n' | tr a-f A-F)
read=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 04 50 00 C0 00" -s "00 B0 00 00 10" 2>&1 | tr -d ' \n')
check "the card returns the certificate's DER" contains "$read" "$(sed 's/../& /g' <<<"$head16" | tr -d ' ')"
"$card_env" down >/dev/null 2>&1

# The CNS card with a key and PIN of our own: a 2048-bit key goes into DS slot 3.
out=$("$card_env" up cns -- --ds-key "$work/key.pem" --ds-cert "$work/cert.pem" --pin 24681357 2>&1); rc=$?
check "up cns with --ds-key, --ds-cert, --pin" test $rc -eq 0
read=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 04 14 00 90 13" -s "00 B0 00 00 10" 2>&1 | tr -d ' \n')
check "DS slot 3 holds the given certificate" contains "$read" "$head16"
read=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 02 14 00" -s "00 20 00 9A 08 32 34 36 38 31 33 35 37" 2>&1)
check "the DS PIN is the given PIN" contains "$read" "SW1=0x90, SW2=0x00"
read=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 04 14 00 90 10" 2>&1)
check "the profile's DS slot 0 key is replaced" contains "$read" "SW1=0x6A, SW2=0x82"
"$card_env" down >/dev/null 2>&1

out=$("$card_env" up cns -- --ds-slot 0 --ds-key "$work/key.pem" --ds-cert "$work/cert.pem" 2>&1); rc=$?
check "a 2048-bit key for DS slot 0 is refused" test $rc -ne 0
check "the refusal says why" contains "$out" "slot 0 takes a 1024-bit key"
out=$("$card_env" up basic -- --pin 12345678 2>&1); rc=$?
check "--pin on a card without the CNS layout is refused" test $rc -ne 0

echo "$passed passed, $failed failed"
((failed == 0))
