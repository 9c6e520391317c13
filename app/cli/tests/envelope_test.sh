#!/usr/bin/env bash
# orvo-cli encrypt / decrypt judged by openssl cms both ways, on the SoftHSM
# test token (ENC, RSA 2048):
#   envelope_test.sh ORVO_CLI SOURCE_DIR
# With --card, on the simulated CNS card (CNS0, RSA 1024, decrypted with PSO
# DECIPHER on the card) through our module over pcscd + vpcd; the caller
# holds /tmp/orvo-vpcd.lock and CARDSIM names the simulator:
#   envelope_test.sh ORVO_CLI SOURCE_DIR --card LIBOQPKCS11
set -uo pipefail
CLI="$1"
ROOT="$2"
CARD_MODULE=
[ "${3:-}" = --card ] && CARD_MODULE="$4"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-p7e.XXXXXX")"
chmod 700 "$WORK"
CARD_UP=0
cleanup() {
  ((CARD_UP)) && "$ROOT/testing/card-env" down >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

PKI="$WORK/pki"
PIN=12345678
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
if [ -n "$CARD_MODULE" ]; then
  "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI" >/dev/null || exit 1
  CARD_UP=1
  "$ROOT/testing/card-env" up cns -- --var "CARDSIM_PKI=$PKI" \
    --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" \
    --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
    --pin "$PIN" --puk 87654321 >"$WORK/card-env.txt" || exit 1
  APDU_LOG=$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/card-env.txt")
  export ORVO_PKCS11_MODULE="$CARD_MODULE"
  RECIP=cns1024
else
  "$ROOT/testing/pki/make-pki.sh" "$PKI" >/dev/null || exit 1
  "$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$PKI" >/dev/null || exit 1
  export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  RECIP=enc
fi

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
cli() { "$CLI" "$@" --pin-fd 3 3<<<"$PIN"; }

ossl_decrypt() {  # P7E OUT
  openssl cms -decrypt -binary -inform DER -in "$1" -recip "$PKI/$RECIP.pem" \
    -inkey "$PKI/$RECIP.key" -out "$2" 2>"$WORK/ossl.log" || { cat "$WORK/ossl.log"; return 1; }
}

# ---- ours -> openssl ------------------------------------------------------------
ours_to_openssl() {  # SIZE
  local f="$WORK/doc$1"
  seeded_bytes "doc$1" "$1" "$f"
  cli encrypt "$f" >/dev/null || return 1
  ossl_decrypt "$f.p7e" "$WORK/back" && cmp -s "$f" "$WORK/back" || return 1
  # A second run over the same file gives another envelope.
  [ "$1" -gt 1000000 ] || { cli encrypt --out "$WORK/again.p7e" "$f" >/dev/null &&
    ! cmp -s "$f.p7e" "$WORK/again.p7e"; } || return 1
  [ "$1" -lt 1000000 ] || rm -f "$f" "$f.p7e" "$WORK/back"
}
for n in 0 1 8 1000000 100000000; do check "ours -> openssl, $n bytes" ours_to_openssl "$n"; done

structure() {
  openssl cms -cmsout -print -inform DER -in "$WORK/doc0.p7e" > "$WORK/print.txt" || return 1
  [ "$(grep -c 'd.ktri:' "$WORK/print.txt")" = 1 ] &&
    grep -A2 'd.ktri:' "$WORK/print.txt" | grep -q 'version: 0' &&
    grep -q 'd.issuerAndSerialNumber:' "$WORK/print.txt" &&
    grep -q 'algorithm: rsaEncryption' "$WORK/print.txt" &&
    grep -q 'algorithm: des-ede3-cbc' "$WORK/print.txt" &&
    openssl asn1parse -inform DER -in "$WORK/doc0.p7e" > "$WORK/asn1.txt" &&
    grep -A1 ':des-ede3-cbc' "$WORK/asn1.txt" | grep -q 'l=   8 prim: OCTET STRING' &&
    grep -q 'l=   8 prim: cont \[ 0 \]' "$WORK/asn1.txt"  # the empty file: one block
}
check "one key transport recipient, des-ede3-cbc with an 8-byte IV" structure

# ---- openssl -> ours ------------------------------------------------------------
openssl_to_ours() {  # CIPHER SIZE
  local f="$WORK/odoc"
  seeded_bytes "odoc$1-$2" "$2" "$f"
  openssl cms -encrypt -binary -outform DER "$1" -in "$f" -out "$WORK/o.p7e" "$PKI/$RECIP.pem" || return 1
  rm -f "$WORK/plain"
  cli decrypt --out "$WORK/plain" "$WORK/o.p7e" >/dev/null && cmp -s "$f" "$WORK/plain"
}
for c in -des3 -aes128 -aes256; do
  for n in 0 1 100000; do check "openssl $c -> ours, $n bytes" openssl_to_ours "$c" "$n"; done
done
if [ -n "$CARD_MODULE" ]; then
  pso_decipher() {
    : > "$APDU_LOG"
    openssl_to_ours -des3 10 && grep -q '^> 0.2A8086' "$APDU_LOG"
  }
  check "the card decrypts with PSO DECIPHER" pso_decipher
fi

second_recipient() {
  printf 'due destinatari' > "$WORK/two"
  openssl cms -encrypt -binary -outform DER -in "$WORK/two" -out "$WORK/two.p7e" \
    "$PKI/ds0.pem" "$PKI/$RECIP.pem" || return 1
  cli decrypt --out "$WORK/two.out" "$WORK/two.p7e" >/dev/null && cmp -s "$WORK/two" "$WORK/two.out"
}
check "the matching recipient is found second" second_recipient

default_name() {
  printf 'nome' > "$WORK/named.txt"
  cli encrypt "$WORK/named.txt" >/dev/null && mv "$WORK/named.txt" "$WORK/orig.txt" &&
    cli decrypt "$WORK/named.txt.p7e" >/dev/null && cmp -s "$WORK/orig.txt" "$WORK/named.txt"
}
check "FILE.p7e is written and decrypted back to FILE" default_name

# The content of an envelope is private whatever the envelope's mode: the
# plain text is 0600 under each umask (a new file, and one written over an
# older, more readable file).
private_content() {  # UMASK ENVELOPE-MODE
  printf 'riservato' > "$WORK/private"
  cli encrypt --out "$WORK/private.p7e" "$WORK/private" >/dev/null || return 1
  chmod "$2" "$WORK/private.p7e"
  rm -f "$WORK/private.out"
  printf 'vecchio' > "$WORK/private.old" && chmod 0644 "$WORK/private.old"
  (umask "$1" && cli decrypt --out "$WORK/private.out" "$WORK/private.p7e" >/dev/null &&
    cli decrypt --out "$WORK/private.old" "$WORK/private.p7e" >/dev/null) || return 1
  local mode old
  mode=$(stat -c %a "$WORK/private.out") old=$(stat -c %a "$WORK/private.old")
  [ "$mode" = 600 ] && [ "$old" = 600 ] || { echo "umask $1, envelope $2: $mode, over 0644: $old"; return 1; }
  cmp -s "$WORK/private" "$WORK/private.out"
}
for mask in 022 000 077; do
  for mode in 0644 0666 0600; do
    check "umask $mask, envelope $mode: the plain text is 0600" private_content "$mask" "$mode"
  done
done

# ---- refusals: code, no output, an existing output kept ---------------------------------
seeded_bytes secret 5000 "$WORK/secret"
openssl cms -encrypt -binary -outform DER -des3 -in "$WORK/secret" -out "$WORK/good.p7e" \
  "$PKI/$RECIP.pem"
cp "$WORK/good.p7e" "$WORK/tampered.p7e"
size=$(stat -c %s "$WORK/tampered.p7e")
byte=$(xxd -s $((size - 9)) -l 1 -p "$WORK/tampered.p7e")
printf "\\x$(printf '%02x' $((0x$byte ^ 0x80)))" |
  dd of="$WORK/tampered.p7e" bs=1 seek=$((size - 9)) conv=notrunc 2>/dev/null
openssl cms -encrypt -binary -outform DER -in "$WORK/secret" -out "$WORK/other.p7e" "$PKI/ds0.pem"
openssl cms -encrypt -binary -outform DER -in "$WORK/secret" -out "$WORK/oaep.p7e" \
  -recip "$PKI/$RECIP.pem" -keyopt rsa_padding_mode:oaep
openssl cms -encrypt -binary -outform DER -keyid -in "$WORK/secret" -out "$WORK/keyid.p7e" \
  "$PKI/$RECIP.pem"
openssl cms -encrypt -binary -outform DER -aes-256-gcm -in "$WORK/secret" -out "$WORK/gcm.p7e" \
  "$PKI/$RECIP.pem"

refused() {  # FILE.p7e CODE
  local err
  rm -f "$WORK/fresh"
  err=$(cli decrypt --out "$WORK/fresh" "$WORK/$1" 2>&1 >/dev/null) && { echo "accepted"; return 1; }
  grep -q "codice $2" <<<"$err" || { echo "$err"; return 1; }
  [ ! -e "$WORK/fresh" ] || { echo "output left"; return 1; }
  printf 'vecchio' > "$WORK/kept"
  cli decrypt --out "$WORK/kept" "$WORK/$1" >/dev/null 2>&1 && return 1
  [ "$(cat "$WORK/kept")" = vecchio ]
}
check "another recipient: 0x90000042" refused other.p7e 0x90000042
check "bad padding: 0x90000042" refused tampered.p7e 0x90000042
check "OAEP recipient: 0x90000042" refused oaep.p7e 0x90000042
keyid_recipient() {
  cli decrypt --out "$WORK/keyid.out" "$WORK/keyid.p7e" >/dev/null && cmp -s "$WORK/secret" "$WORK/keyid.out"
}
check "a -keyid recipient (subject key identifier) decrypts" keyid_recipient
check "AuthEnvelopedData: 0x90000006" refused gcm.p7e 0x90000006

if [ -z "$CARD_MODULE" ]; then
  # A token with no key-encipherment certificate: DS0 alone.
  no_encipherment() {
    local err
    err=$(SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf" cli encrypt --out "$WORK/none.p7e" \
      "$WORK/secret" 2>&1 >/dev/null) && return 1
    grep -q "no key-encipherment certificate" <<<"$err" && [ ! -e "$WORK/none.p7e" ]
  }
  check "a token without a key-encipherment certificate" no_encipherment
  same_file() {
    local err
    err=$(cli decrypt --out "$WORK/good.p7e" "$WORK/good.p7e" 2>&1 >/dev/null) && return 1
    grep -q "is the envelope" <<<"$err" && openssl cms -cmsout -inform DER -in "$WORK/good.p7e" -noout
  }
  check "the envelope is never its own output" same_file
fi

finish
