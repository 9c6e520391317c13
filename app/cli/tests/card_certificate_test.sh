#!/usr/bin/env bash
# orvo-cli sign on simulated CNS cards whose signing certificate file
# cannot give a usable certificate (pcscd + vpcd + the card simulator,
# through our module): the refusal names the certificate and why, in
# words, never a bare PKCS#11 code; a large certificate the file really
# holds, within what the module reads, signs.
#   card_certificate_test.sh ORVO_CLI MODULE   (CARDSIM names the simulator;
#   run under flock /tmp/orvo-vpcd.lock)
set -uo pipefail
CLI=$1
MODULE=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
. "$HERE/checks.sh"
CARD_ENV=$ROOT/testing/card-env
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvo-card-cert.XXXXXX")
chmod 700 "$WORK"
cleanup() {
  "$CARD_ENV" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PKI=$WORK/pki
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI" >/dev/null) || exit 1
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-unusable-certs.sh" "$PKI" "$WORK/files" >/dev/null) ||
  exit 1
seeded_bytes doc 1000 "$WORK/doc.txt"

card_with() {  # FILE: the DS certificate file of ds0's slot holds FILE
  "$CARD_ENV" down >/dev/null 2>&1 || true
  "$CARD_ENV" up cns -- --var "CARDSIM_PKI=$PKI" --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" \
    --ds-cert-file "$1" --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
    --pin 12345678 --puk 87654321 >"$WORK/env.txt"
}

sign() {  # OUT [ARGS...]: orvo-cli sign of doc.txt into OUT, its messages in $WORK/out.txt
  local out=$1; shift
  rm -f "$out"
  "$CLI" sign --module "$MODULE" --pin-fd 3 "$@" --out "$out" "$WORK/doc.txt" 3<<<12345678 \
    >"$WORK/out.txt" 2>&1
}

said() {  # WORDS...: $WORK/out.txt says them, in words, and nothing was written
  local w
  for w in "$@"; do
    grep -qF -- "$w" "$WORK/out.txt" || { cat "$WORK/out.txt"; echo "missing: $w"; return 1; }
  done
  # Words, not a bare PKCS#11 name or code; nothing written.
  ! grep -qE 'CKR_|codice 0x[0-9A-F]{1,4}\)' "$WORK/out.txt" || { cat "$WORK/out.txt"; return 1; }
  [ ! -e "$WORK/out.p7m" ]
}

refused() {  # FILE WORDS...: signing with FILE as the certificate file is refused in WORDS
  local file=$WORK/files/$1; shift
  card_with "$file" || { cat "$WORK/env.txt"; return 1; }
  local try
  # The first session may come while pcscd still settles the new card.
  for try in 1 2 3; do
    sign "$WORK/out.p7m" && { echo "signed with $file"; return 1; }
    grep -qF "certificato di firma" "$WORK/out.txt" && break
    sleep 1
  done
  said "$@" || return 1
  # The same when the key is named: the certificate read by its id.
  sign "$WORK/out.p7m" --key-id DS3 && { echo "signed with $file"; return 1; }
  said "$@"
}

check "a header claiming 16 MB on a 1 KB file: unreadable" \
  refused header16m.bin "certificato di firma illeggibile sulla carta" "DS3"
check "an erased certificate file (all FF): unreadable" \
  refused erased.bin "certificato di firma illeggibile sulla carta" "DS3"
check "a 65,081-byte certificate (two length bytes): too large, the bound named" \
  refused big65081.bin "certificato di firma troppo grande" "32767 byte" "DS3"
check "a 67,388-byte certificate (three length bytes): too large, the bound named" \
  refused big67388.bin "certificato di firma troppo grande" "32767 byte" "DS3"

signs_with_large() {  # a 30,000-byte certificate the file holds whole: read and used
  card_with "$WORK/files/fits30000.bin" || return 1
  local try
  for try in 1 2 3; do
    sign "$WORK/big.p7m" && break
    [ $try = 3 ] && { cat "$WORK/out.txt"; return 1; }
    sleep 1
  done
  (unset LD_PRELOAD
   openssl cms -verify -binary -inform DER -in "$WORK/big.p7m" -CAfile "$PKI/root.pem" \
     -purpose any -certsout "$WORK/signer.pem" -out "$WORK/content" >/dev/null 2>&1 &&
     openssl x509 -in "$WORK/signer.pem" -outform DER -out "$WORK/signer.der") &&
    cmp -s "$WORK/signer.der" "$WORK/files/fits30000.bin" && cmp -s "$WORK/content" "$WORK/doc.txt"
}
check "a 30,000-byte certificate the file holds: read, and the signature carries it" \
  signs_with_large
finish
