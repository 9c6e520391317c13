#!/usr/bin/env bash
# The object file-system token end to end: pcscd + vpcd + the simulated
# card, the module loaded by pkcs11-tool and by the C API test program,
# results checked with openssl and the card's own view (control socket).
#
#   fs2fff_e2e_test.sh MODULE CAPI_TEST [ORVO_CLI]
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
MODULE=$1
CAPI=$2
ORVO_CLI=${3:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/fs2fff_e2e_lib.sh"

# ---- fs2fff: token information ------------------------------------------------
card_up fs2fff
grep -q 'token label *: Orvo FS token$' "$WORK/L.txt" || fail "label"
grep -q 'token manufacturer *: Vornic$' "$WORK/L.txt" || fail "manufacturer"
grep -q 'token model *: Wave&Lock 2048$' "$WORK/L.txt" || fail "model"
grep -q 'serial num *: 0011223344556677' "$WORK/L.txt" || fail "serial"
grep -q 'token flags *: login required, rng, token initialized, PIN initialized$' "$WORK/L.txt" ||
  fail "flags"
grep -q 'pin min/max *: 4/8' "$WORK/L.txt" || fail "PIN limits"
store_ok
ok "-L"

p11 -M 2>/dev/null | sed -n 's/^  \([A-Z0-9-]*\),.*/\1/p' | tr '\n' ' ' > "$WORK/M.txt"
[ "$(cat "$WORK/M.txt")" = "RSA-PKCS-KEY-PAIR-GEN RSA-PKCS SHA1-RSA-PKCS MD5-RSA-PKCS DES-KEY-GEN DES-CBC DES-ECB DES2-KEY-GEN DES3-KEY-GEN DES3-CBC DES3-ECB " ] ||
  fail "mechanisms: $(cat "$WORK/M.txt")"
ok "-M in table order"

# ---- objects ------------------------------------------------------------------
p11 -O > "$WORK/O.txt" 2>&1
grep -q 'Private Key' "$WORK/O.txt" && fail "private keys before login"
grep -q 'Secret Key' "$WORK/O.txt" && fail "secret key before login"
grep -q "Dato privato" "$WORK/O.txt" && fail "private data before login"
[ "$(grep -c 'Certificate Object' "$WORK/O.txt")" = 2 ] || fail "certificates"
[ "$(grep -c 'Public Key Object' "$WORK/O.txt")" = 2 ] || fail "public keys"
grep -q "Dato pubblico" "$WORK/O.txt" || fail "public data object"
p11 -O --login --pin 12345678 > "$WORK/O2.txt" 2>&1
[ "$(grep -c 'Private Key Object' "$WORK/O2.txt")" = 2 ] || fail "private keys after login"
grep -q 'Secret Key Object; DES3' "$WORK/O2.txt" || fail "DES3 key after login"
grep -q "Dato privato" "$WORK/O2.txt" || fail "private data after login"
ok "-O before and after login"

p11 --read-object --type cert --id 0102 -o "$WORK/cert.der" >/dev/null 2>&1
openssl x509 -in "$PKI/rsa1024.pem" -outform DER | cmp - "$WORK/cert.der" || fail "certificate"
for pair in "0102 rsa1024" "2048 ds0"; do
  set -- $pair
  p11 --read-object --type pubkey --id "$1" -o "$WORK/pub.der" >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in "$WORK/pub.der" -pubout > "$WORK/pub.pem"
  openssl pkey -in "$PKI/$2.key" -pubout | cmp - "$WORK/pub.pem" || fail "public key $2"
done
p11 --read-object --type data --label "Dato privato" -o "$WORK/priv.bin" >/dev/null 2>&1 &&
  fail "private data object read without login"
p11 --read-object --type data --label "Dato privato" --login --pin 12345678 -o "$WORK/priv.bin" \
  >/dev/null 2>&1 || fail "private data object after login"
[ "$(cat "$WORK/priv.bin")" = "valore privato" ] || fail "private data value"
p11 --read-object --type data --label "Dato altrove" -o "$WORK/ref.bin" >/dev/null 2>&1 ||
  fail "reference-form value"
[ "$(cat "$WORK/ref.bin")" = "valore altrove" ] || fail "reference-form value: $(cat "$WORK/ref.bin")"
ok "--read-object (certificate, public keys 1024/2048, private data, value elsewhere)"

# ---- searches through the C API ------------------------------------------------
ctl reset-log >/dev/null
env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 FS2FFF_MODULE="$MODULE" \
  CARDSIM_CONTROL="$CONTROL" CARDSIM_PKI="$PKI" "$CAPI" > "$WORK/capi.txt" 2>&1 ||
  { cat "$WORK/capi.txt"; fail "C API tests"; }
ok "C API search and attribute tables"

if [ -n "$ORVO_CLI" ]; then
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 "$ORVO_CLI" certs \
    --module "$MODULE" > "$WORK/certs.txt" 2>&1 || { cat "$WORK/certs.txt"; fail "orvo-cli certs"; }
  [ "$(grep -c '^CKA_ID' "$WORK/certs.txt")" = 2 ] || fail "orvo-cli certs: $(cat "$WORK/certs.txt")"
  grep -q '^Label     : Firma 1024$' "$WORK/certs.txt" || fail "orvo-cli certs: label"
  grep -q '^CKA_ID    : hex:0102$' "$WORK/certs.txt" || fail "orvo-cli certs: id"
  grep -q '^Holder    : C=IT,O=Orvo Test,CN=RSA1024 SIGNER$' "$WORK/certs.txt" ||
    fail "orvo-cli certs: holder"
  grep -q '^Holder    : C=IT,O=Orvo Test,CN=Orvo Test Root CA$' "$WORK/certs.txt" ||
    fail "orvo-cli certs: the trusted certificate"
  grep -q 'not a readable certificate' "$WORK/certs.txt" && fail "orvo-cli certs: unreadable"
  ok "orvo-cli certs lists both certificates"
fi

# ---- wrong PINs -----------------------------------------------------------------
# The same card, as it was made: every counter full again.
[ "$(ctl reload)" = "OK reloaded" ] || fail "reload of the card"
out=$(p11 --login --pin 11112222 -O 2>&1 || true)
[[ $out == *CKR_PIN_INCORRECT* ]] || fail "wrong PIN: $out"
[[ $(ctl pins) == *3F00/2FFF:10:tries=2/3* ]] || fail "counter after one wrong PIN: $(ctl pins)"
p11 --login --pin 11112222 -O >/dev/null 2>&1 || true
out=$(p11 --login --pin 11112222 -O 2>&1 || true)
[[ $out == *CKR_PIN_LOCKED* ]] || fail "third wrong PIN: $out"
out=$(p11 --login --pin 12345678 -O 2>&1 || true)
[[ $out == *CKR_PIN_LOCKED* ]] || fail "right PIN on a blocked card: $out"
out=$(p11 --login --pin 123456789 -O 2>&1 || true)
[[ $out == *CKR_PIN_LEN_RANGE* ]] || fail "nine-character PIN: $out"
ok "wrong PIN: CKR_PIN_INCORRECT, the third CKR_PIN_LOCKED"

# ---- labels and serial options ---------------------------------------------------
card_up fs2fff --no-serial --label "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd" --pin-limits 66 --pin 123456
grep -q 'serial num *: 0000000000000000' "$WORK/L.txt" || fail "serial without 2F02"
grep -q 'token label *: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345$' "$WORK/L.txt" || fail "40-byte label"
grep -q 'pin min/max *: 6/6' "$WORK/L.txt" || fail "limits 66"
p11 -O --login --pin 123456 >/dev/null 2>&1 || fail "login with a 6-byte PIN field"
ok "--no-serial, a 40-byte label, PIN limits 66"

# ---- fs2fff-blank: initialisation ---------------------------------------------------
card_up fs2fff-blank
grep -q 'token state: *uninitialized' "$WORK/L.txt" || fail "blank card shows initialised"
p11 --init-token --label T --so-pin 87654321 >/dev/null 2>&1 || fail "C_InitToken"
p11 -L > "$WORK/L.txt" 2>&1
grep -q 'token label *: T$' "$WORK/L.txt" || fail "label after C_InitToken"
grep -q 'token initialized' "$WORK/L.txt" || fail "flags after C_InitToken"
store_ok
ctl reset-log >/dev/null
out=$(p11 --init-token --label U --so-pin 87654321 2>&1 || true)
[[ $out == *CKR_FUNCTION_FAILED* ]] || fail "second C_InitToken: $out"
grep -q '^> 0020' "$APDU_LOG" && fail "VERIFY in a refused C_InitToken"
ok "--init-token, then refused without VERIFY"

p11 --login --login-type so --so-pin 87654321 --init-pin --new-pin 123456 >/dev/null 2>&1 ||
  fail "C_InitPIN"
p11 -L | grep -q 'PIN initialized' || fail "user PIN flag after C_InitPIN"
p11 -O --login --pin 123456 >/dev/null 2>&1 || fail "login with the new user PIN"
ok "--init-pin, then a user login"

ctl reset-log >/dev/null
p11 --change-pin --login --pin 123456 --new-pin 654321 >/dev/null 2>&1 || fail "user C_SetPIN"
grep -q '^> 002401900' "$APDU_LOG" || fail "user change went to another reference"
ctl reset-log >/dev/null
p11 --change-pin --login --login-type so --so-pin 87654321 --new-pin 12345678 >/dev/null 2>&1 ||
  fail "SO C_SetPIN"
grep -q '^> 002401910' "$APDU_LOG" || fail "SO change went to another reference"
p11 -O --login --pin 654321 >/dev/null 2>&1 || fail "login with the changed user PIN"
ok "--change-pin: P2 90 as user, 91 as SO"

# ---- the combined card ---------------------------------------------------------------
card_up cns-fs2fff --ds-key "$PKI/rsa1024.key" --ds-cert "$PKI/rsa1024.pem" \
  --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" --pin 12345678 --puk 87654321
grep -q 'token label *: Orvo combinata$' "$WORK/L.txt" || fail "combined label"
p11 -O --login --pin 12345678 > "$WORK/O.txt" 2>&1 || fail "combined login"
grep -q 'label: *DS0' "$WORK/O.txt" || fail "CNS objects on the combined card"
[[ $(ctl pins) == *3F00:10:tries=3/3:verified=* ]] || fail "combined PIN: $(ctl pins)"
openssl x509 -in "$PKI/rsa1024.pem" -pubkey -noout > "$WORK/ds0.pub"
printf 'Contratto di prova\n' > "$WORK/doc.txt"
openssl dgst -sha1 -binary "$WORK/doc.txt" > "$WORK/doc.sha1"
p11 -s -m SHA1-RSA-PKCS --id 445330 -l -p 12345678 -i "$WORK/doc.txt" -o "$WORK/s0" >/dev/null 2>&1 ||
  fail "DS0 signature on the combined card"
openssl pkeyutl -verify -pubin -inkey "$WORK/ds0.pub" -in "$WORK/doc.sha1" -sigfile "$WORK/s0" \
  -pkeyopt digest:sha1 >/dev/null || fail "DS0 signature does not verify"
store_ok
ok "combined card: label, one login, both stores, DS0 signature"
echo "all fs2fff end-to-end checks passed"
