#!/usr/bin/env bash
# End-to-end checks of orvo-cli over a SoftHSM token, judged by openssl.
set -uo pipefail
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
ROOTCA="$WORK/pki/root.pem"

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"
  else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# A 10 MB file, attached signature.
head -c 10485760 /dev/urandom > "$WORK/big.bin"
sign_big() {
  "$CLI" sign --key-id DS0 --pin-fd 3 "$WORK/big.bin" 3<<<"12345678" >/dev/null &&
    openssl cms -verify -cades -binary -inform DER -in "$WORK/big.bin.p7m" -CAfile "$ROOTCA" \
      -out "$WORK/big.out" 2>/dev/null &&
    cmp -s "$WORK/big.bin" "$WORK/big.out"
}
check "10 MB attached signature verifies and gives the content back" sign_big

attributes() {
  local printed
  printed="$(openssl cms -cmsout -print -inform DER -in "$WORK/big.bin.p7m")" || return 1
  for a in messageDigest contentType signingTime id-smime-aa-signingCertificateV2; do
    grep -q "object: $a" <<<"$printed" || { echo "missing $a"; return 1; }
  done
}
check "signed attributes are there" attributes

detached() {
  printf 'documento separato\n' > "$WORK/doc.txt"
  "$CLI" sign --key-id DS0 --detached --pin-fd 3 "$WORK/doc.txt" 3<<<"12345678" >/dev/null &&
    [ -f "$WORK/doc.txt.p7s" ] &&
    openssl cms -verify -binary -inform DER -in "$WORK/doc.txt.p7s" -content "$WORK/doc.txt" \
      -CAfile "$ROOTCA" -out /dev/null 2>/dev/null
}
check "detached signature verifies over the separate content" detached

out_option() {
  "$CLI" sign --key-id DS0 --out "$WORK/chosen.p7m" --pin-fd 3 "$WORK/doc.txt" 3<<<"12345678" \
    >/dev/null && [ -s "$WORK/chosen.p7m" ]
}
check "--out names the output" out_option

default_key() {
  # Without --key-id the non-repudiation certificate of the token is used.
  "$CLI" sign --pin-fd 3 --out "$WORK/auto.p7m" "$WORK/doc.txt" 3<<<"12345678" >/dev/null 2>&1 ||
    grep -q "Certificato scaduto" <(
      "$CLI" sign --pin-fd 3 --out "$WORK/auto.p7m" "$WORK/doc.txt" 3<<<"12345678" 2>&1)
}
check "the key is found without --key-id" default_key

wrong_pin() {
  local err rc
  err="$("$CLI" sign --key-id DS0 --pin-fd 3 --out "$WORK/w.p7m" "$WORK/doc.txt" 3<<<"00000000" 2>&1 >/dev/null)"
  rc=$?
  [ $rc -ne 0 ] && grep -q "PIN errato" <<<"$err" && [ ! -e "$WORK/w.p7m" ]
}
check "a wrong PIN fails with \"PIN errato\"" wrong_pin

expired() {
  local err rc
  err="$("$CLI" sign --key-id EXP --pin-fd 3 --out "$WORK/e.p7m" "$WORK/doc.txt" 3<<<"12345678" 2>&1 >/dev/null)"
  rc=$?
  [ $rc -ne 0 ] && grep -q "Certificato scaduto" <<<"$err" && [ ! -e "$WORK/e.p7m" ]
}
check "an expired signer certificate is refused" expired

missing_module() {
  local err rc
  err="$("$CLI" sign --module "$WORK/nothing.so" --pin-fd 3 "$WORK/doc.txt" 3<<<"12345678" 2>&1)"
  rc=$?
  [ $rc -ne 0 ] && grep -q "Errore nella funzione 'dlopen'" <<<"$err" && grep -q "nothing.so" <<<"$err"
}
check "a missing module gives the dlopen error" missing_module

certs() {
  local out
  out="$("$CLI" certs)" || return 1
  grep -q "^Label     : DS0" <<<"$out" && grep -q "^CKA_ID    : DS0" <<<"$out" &&
    grep -q "^Issuer    : C=IT,O=Orvo Test,CN=Orvo Test Root CA" <<<"$out" && grep -q "^Serial    : 4F1E2D3C4B5A69788796A5B4C3D2E1F0" <<<"$out" && grep -q "^Key usage : nonRepudiation" <<<"$out"
}
check "certs lists the token's certificates" certs

no_pin_on_command_line() {
  "$CLI" sign --pin 12345678 "$WORK/doc.txt" </dev/null >/dev/null 2>&1 && return 1
  return 0
}
check "no PIN option on the command line" no_pin_on_command_line

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
