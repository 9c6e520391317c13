#!/usr/bin/env bash
# The CNS token end to end: pcscd + vpcd + the simulated CNS card, the module
# loaded by pkcs11-tool and by orvo-cli, results checked with openssl.
#
#   cns_e2e_test.sh MODULE [ORVO_CLI]
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
MODULE=$1
CLI=${2:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
source "$HERE/cns_card_lib.sh"
p11() { caller pkcs11-tool --module "$MODULE" "$@"; }
# One line to the simulator's control socket; its reply's first line.
ctl() {
  "$ORVO_PYTHON" -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode()); print(s.makefile().readline().strip())' \
    "$(sed -n 's/^CARDSIM_CONTROL=//p' "$WORK/env.txt")" "$1"
}

pubkey() { openssl x509 -in "$1" -pubkey -noout > "$2"; }
pubkey "$PKI/rsa1024.pem" "$WORK/ds0.pub"
pubkey "$PKI/ds0.pem" "$WORK/ds3.pub"
pubkey "$PKI/cns1024.pem" "$WORK/cns.pub"
printf 'Contratto di prova\n' > "$WORK/doc.txt"
openssl dgst -sha1 -binary "$WORK/doc.txt" > "$WORK/doc.sha1"
# DigestInfo of SHA-256 for the raw RSA-PKCS signatures.
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  openssl dgst -sha256 -binary "$WORK/doc.txt"; } > "$WORK/doc.di256"

for variant in plain sm; do
  if [ $variant = sm ]; then card_up cns-sm; else card_up cns; fi
  echo "== card: $variant"

  # ---- token, mechanisms, objects -------------------------------------------
  # The first listing may come while pcscd still settles the new card.
  for try in 1 2 3; do
    if p11 -L > "$WORK/L.txt" 2>&1 && grep -q 'token label' "$WORK/L.txt"; then break; fi
    [ $try = 3 ] && { cat "$WORK/L.txt"; fail "pkcs11-tool -L"; }
    sleep 1
  done
  grep -q 'token label *: Kessa' "$WORK/L.txt" || fail "token label"
  grep -q 'token manufacturer *: Vornic Microdevices' "$WORK/L.txt" || fail "manufacturer"
  grep -q 'token model *: Morla' "$WORK/L.txt" || fail "model"
  grep -q 'serial num *: 1234567890ABCDEF' "$WORK/L.txt" || fail "serial number"
  grep -q 'login required' "$WORK/L.txt" || fail "flags"
  ok "-L"
  p11 -M > "$WORK/M.txt" 2>&1
  for m in RSA-PKCS SHA1-RSA-PKCS RSA-X-509 MD5-RSA-PKCS RSA-PKCS-KEY-PAIR-GEN DES3-CBC; do
    grep -q "^ *$m," "$WORK/M.txt" || fail "mechanism $m"
  done
  ok "-M"
  p11 -O > "$WORK/O.txt" 2>&1
  grep -q 'Private Key' "$WORK/O.txt" && fail "private keys before login"
  for id in DS0 DS3 CNS0; do grep -q "label: *$id" "$WORK/O.txt" || fail "object $id"; done
  grep -q "label: *'PDATA'" "$WORK/O.txt" || fail "PDATA"
  p11 -O -l -p 12345678 > "$WORK/O2.txt" 2>&1
  [ "$(grep -c 'Private Key' "$WORK/O2.txt")" = 3 ] || fail "private keys after login"
  ok "-O"
  p11 --read-object --type cert --id 445330 -o "$WORK/ds0.der" >/dev/null 2>&1
  openssl x509 -in "$PKI/rsa1024.pem" -outform DER | cmp - "$WORK/ds0.der" || fail "read certificate"
  ok "--read-object"

  # ---- signatures -----------------------------------------------------------
  p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1
  openssl pkeyutl -verify -pubin -inkey "$WORK/ds0.pub" -in "$WORK/doc.sha1" -sigfile "$WORK/s0" \
    -pkeyopt digest:sha1 >/dev/null || fail "DS0 signature"
  p11 -s -m RSA-PKCS --id 445333 -l -p 12345678 -i "$WORK/doc.di256" -o "$WORK/s3" >/dev/null 2>&1
  [ "$(stat -c %s "$WORK/s3")" = 256 ] || fail "DS3 signature length"
  openssl pkeyutl -verify -pubin -inkey "$WORK/ds3.pub" -in <(openssl dgst -sha256 -binary "$WORK/doc.txt") \
    -sigfile "$WORK/s3" -pkeyopt digest:sha256 >/dev/null || fail "DS3 signature"
  p11 -s -m RSA-PKCS --id 434e5330 -l -p 12345678 -i "$WORK/doc.di256" -o "$WORK/sc" >/dev/null 2>&1
  openssl pkeyutl -verify -pubin -inkey "$WORK/cns.pub" -in <(openssl dgst -sha256 -binary "$WORK/doc.txt") \
    -sigfile "$WORK/sc" -pkeyopt digest:sha256 >/dev/null || fail "CNS0 signature"
  ok "--sign DS0, DS3, CNS0"
  # The DS PIN and the DS signatures went under secure messaging exactly when
  # the card asks for it (the cns-sm card refuses them plain).
  APDU_LOG=$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/env.txt")
  protected_verify=$(grep -c '^> 0C20' "$APDU_LOG" || true)
  protected_pso=$(grep -c '^> 0C2A' "$APDU_LOG" || true)
  if [ $variant = sm ]; then
    [ "$protected_verify" -ge 2 ] && [ "$protected_pso" -ge 2 ] ||
      fail "protected APDUs on the cns-sm card: VERIFY $protected_verify, PSO $protected_pso"
  else
    [ "$protected_verify" = 0 ] && [ "$protected_pso" = 0 ] || fail "protected APDUs on the plain card"
  fi
  ok "secure messaging: $protected_verify protected VERIFY, $protected_pso protected PSO"
  # More input than pkcs11-tool signs in one call: it goes through
  # C_SignUpdate/C_SignFinal with the hashing mechanism.
  seeded_bytes big.bin 5000 "$WORK/big.bin"
  p11 -s -m SHA1-RSA-PKCS --id 445333 -l -p 12345678 -i "$WORK/big.bin" -o "$WORK/sbig" >/dev/null 2>&1
  openssl dgst -sha1 -verify "$WORK/ds3.pub" -signature "$WORK/sbig" "$WORK/big.bin" >/dev/null ||
    fail "DS3 signature in several parts"
  ok "--sign in several parts"

  # ---- decryption -----------------------------------------------------------
  printf 'segreto' > "$WORK/plain"
  openssl pkeyutl -encrypt -pubin -inkey "$WORK/cns.pub" -in "$WORK/plain" -out "$WORK/enc"
  p11 --decrypt -m RSA-PKCS --id 434e5330 -l -p 12345678 -i "$WORK/enc" -o "$WORK/dec" >/dev/null 2>&1
  cmp "$WORK/plain" "$WORK/dec" || fail "decrypt"
  ok "--decrypt"
done

# ---- a card with secure-messaging keys of its own -------------------------------
# The module gets them from a plug-in beside it (here: a copy of the module
# with the test plug-in named after it). Without the plug-in the built-in key
# opens nothing and no DS signature is made.
if [ -n "${CNS_TEST_PLUGIN:-}" ]; then
  card_up cns-sm-keys
  APDU_LOG=$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/env.txt")
  for try in 1 2 3; do
    if p11 -L > "$WORK/L.txt" 2>&1 && grep -q 'token label *: Kessa' "$WORK/L.txt"; then break; fi
    [ $try = 3 ] && { cat "$WORK/L.txt"; fail "cns-sm-keys: pkcs11-tool -L"; }
    sleep 1
  done
  rm -f "$WORK/s0"
  if p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1; then
    fail "a DS signature with the built-in key on a card with keys of its own"
  fi
  [ "$(grep -c '^> 0C2A' "$APDU_LOG" || true)" = 0 ] || fail "a PSO reached the card without the DS PIN"
  mkdir -p "$WORK/mod"
  cp "$MODULE" "$WORK/mod/liboqPKCS11.so"
  cp "$CNS_TEST_PLUGIN" "$WORK/mod/liboqPKCS11_plg.so"
  keys=$ROOT/testing/cardsim/profiles/cns-sm-keys.json
  ORVO_TEST_PLG_SM_ENC=$(sed -n 's/.*"sm_enc_key": "\([0-9A-F]*\)".*/\1/p' "$keys") \
  ORVO_TEST_PLG_SM_MAC=$(sed -n 's/.*"sm_mac_key": "\([0-9A-F]*\)".*/\1/p' "$keys") \
    caller pkcs11-tool --module "$WORK/mod/liboqPKCS11.so" -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 \
    -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1 || fail "DS signature with the plug-in's keys"
  openssl pkeyutl -verify -pubin -inkey "$WORK/ds0.pub" -in "$WORK/doc.sha1" -sigfile "$WORK/s0" \
    -pkeyopt digest:sha1 >/dev/null || fail "DS0 signature with the plug-in's keys"
  [ "$(grep -c '^> 0C2A' "$APDU_LOG" || true)" -ge 1 ] || fail "no protected PSO with the plug-in's keys"
  ok "secure messaging with the card's own keys from the plug-in"
fi

# ---- PINs -------------------------------------------------------------------------
card_up cns
p11 --change-pin -l -p 12345678 --new-pin 24681357 >/dev/null 2>&1 || fail "change PIN"
p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 24681357 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1 ||
  fail "DS signature after the PIN change (the DS PIN follows)"
openssl pkeyutl -verify -pubin -inkey "$WORK/ds0.pub" -in "$WORK/doc.sha1" -sigfile "$WORK/s0" \
  -pkeyopt digest:sha1 >/dev/null || fail "DS0 signature after the PIN change"
ok "PIN change"

# Three wrong PINs block the PIN; the right one is then refused as well.
for try in 1 2 3; do
  p11 -l -p 11112222 -O > "$WORK/bad$try.txt" 2>&1 || true
done
grep -q 'CKR_PIN_INCORRECT' "$WORK/bad1.txt" || { cat "$WORK/bad1.txt"; fail "first wrong PIN"; }
grep -q 'CKR_PIN_LOCKED' "$WORK/bad3.txt" || { cat "$WORK/bad3.txt"; fail "third wrong PIN: CKR_PIN_LOCKED"; }
p11 -l -p 24681357 -O > "$WORK/bad4.txt" 2>&1 || true
grep -q 'CKR_PIN_LOCKED' "$WORK/bad4.txt" || { cat "$WORK/bad4.txt"; fail "blocked PIN"; }
ok "three wrong PINs"
p11 --init-pin --login --login-type so --so-pin 87654321 --new-pin 13572468 >/dev/null 2>&1 || fail "C_InitPIN"
p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 13572468 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1 ||
  fail "DS signature after C_InitPIN"
ok "SO login and C_InitPIN"

# ---- card variants -----------------------------------------------------------------
# DS directory under the MF, main-file versions 00 (patched at the first
# login) and 11, the maker card without the application AID, an empty PDATA.
for variant in cns-ds-under-mf cns-v00 cns-v11 cns-maker cns-empty-pdata; do
  card_up $variant
  for try in 1 2 3; do
    if p11 -L > "$WORK/L.txt" 2>&1 && grep -q 'token label *: Kessa' "$WORK/L.txt"; then break; fi
    [ $try = 3 ] && { cat "$WORK/L.txt"; fail "$variant: pkcs11-tool -L"; }
    sleep 1
  done
  p11 -O > "$WORK/O.txt" 2>&1
  grep -q "label: *DS0" "$WORK/O.txt" || fail "$variant: DS0"
  case $variant in
    cns-v11) grep -q "label: *DS3" "$WORK/O.txt" || fail "$variant: DS3 (four slots)" ;;
    cns-v00) grep -q "label: *DS3" "$WORK/O.txt" && fail "$variant: DS3 in a three-slot main file" ;;
  esac
  if [ $variant = cns-empty-pdata ]; then
    grep -q "label: *'PDATA'" "$WORK/O.txt" && fail "$variant: PDATA object for an empty file"
  else
    grep -q "label: *'PDATA'" "$WORK/O.txt" || fail "$variant: PDATA"
  fi
  p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1 ||
    fail "$variant: DS0 signature"
  openssl pkeyutl -verify -pubin -inkey "$WORK/ds0.pub" -in "$WORK/doc.sha1" -sigfile "$WORK/s0" \
    -pkeyopt digest:sha1 >/dev/null || fail "$variant: DS0 signature does not verify"
  if [ $variant = cns-v00 ]; then
    # The login applied the one-time security patch: the version is now 01.
    v=$(opensc-tool -r "Virtual PCD 00 00" -s "00 A4 08 0C 04 14 00 81 00" -s "00 B0 00 00 01" 2>&1 | tail -n 2)
    grep -q '^01 ' <<<"$v" || { echo "$v"; fail "$variant: main file version after the patch"; }
  fi
  ok "variant $variant"
done

# ---- a DS PIN other than the CNS PIN ----------------------------------------------
# The login PIN is presented as the DS PIN once per signature attempt: it
# fails with CKR_PIN_INCORRECT and leaves two tries of three, then one.
sed 's/"pin": "12345678",/"pin": "12345678", "ds_pin": "99999999",/' \
  "$ROOT/testing/cardsim/profiles/cns.json" > "$WORK/own-ds-pin.json"
grep -q ds_pin "$WORK/own-ds-pin.json" || fail "profile with its own DS PIN"
card_up "$WORK/own-ds-pin.json" --no-pins
for try in 1 2 3; do  # while pcscd settles the new card
  p11 -L 2>&1 | grep -q 'token label' && break
  sleep 1
done
for round in 1 2; do
  if p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 -i "$WORK/doc.txt" -o "$WORK/bad" \
    > "$WORK/bad.txt" 2>&1; then
    fail "a signature with the wrong DS PIN"
  fi
  grep -q CKR_PIN_INCORRECT "$WORK/bad.txt" || { cat "$WORK/bad.txt"; fail "round $round: not CKR_PIN_INCORRECT"; }
  pins=$(ctl pins)  # each attempt (a new process) spends exactly one try
  [[ $pins == *":1A:tries=$((3 - round))/3"* ]] || fail "round $round: DS PIN tries: $pins"
done
ok "a DS PIN of its own: one try per signature attempt"

# ---- the signing road: orvo-cli through the module ------------------------------
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  card_up cns
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    "$CLI" sign --module "$MODULE" --key-id DS0 --pin-fd 3 --out "$WORK/doc.p7m" "$WORK/doc.txt" \
    3<<<"12345678" >/dev/null || fail "orvo-cli sign"
  openssl cms -verify -binary -inform DER -in "$WORK/doc.p7m" -CAfile "$PKI/root.pem" -cades \
    -out "$WORK/content" >/dev/null 2>&1 || fail "openssl cms -verify -cades"
  cmp "$WORK/doc.txt" "$WORK/content" || fail "signed content"
  ok "orvo-cli sign + openssl cms -verify -cades"

  # A card that never answers the signature command: SIGTERM stops orvo-cli
  # while the module waits on the card (long before the module's bound),
  # with nothing written and no work folder left.
  APDU_LOG=$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/env.txt")
  [ "$(ctl 'withhold-match 002A9E9A')" = OK ] || fail "withhold-match"
  mkdir -m 700 "$WORK/sigtmp"
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 TMPDIR="$WORK/sigtmp" \
    "$CLI" sign --module "$MODULE" --key-id DS0 --pin-fd 3 --out "$WORK/held.p7m" "$WORK/doc.txt" \
    3<<<"12345678" > "$WORK/held.out" 2>&1 &
  pid=$!
  for _ in $(seq 6000); do  # until the card holds the signature command
    grep -q '^< (withheld)' "$APDU_LOG" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
  done
  grep -q '^< (withheld)' "$APDU_LOG" || { cat "$WORK/held.out"; fail "the PSO never reached the card"; }
  kill -TERM $pid
  # Within 20 s (the module's own bound is 60 s): only the signal can end it.
  for _ in $(seq 2000); do kill -0 $pid 2>/dev/null || break; sleep 0.01; done
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid; fail "SIGTERM did not stop orvo-cli waiting on the card"
  fi
  status=0
  wait $pid || status=$?
  [ $status = 143 ] || { cat "$WORK/held.out"; fail "orvo-cli ended with $status, not by SIGTERM"; }
  [ ! -e "$WORK/held.p7m" ] || fail "a file was written after SIGTERM"
  [ -z "$(ls -A "$WORK/sigtmp")" ] || fail "work folders left: $(ls "$WORK/sigtmp")"
  ctl remove >/dev/null
  ok "SIGTERM stops orvo-cli sign while the card withholds its signature"
fi
echo "all CNS end-to-end checks passed"
