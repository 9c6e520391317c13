#!/usr/bin/env bash
# orvo-cli countersign on the SoftHSM test token (DS0 counter-signs), judged
# by openssl: the target signer still verifies, the counter-signature's
# attributes verify with DS0's key, and refusals leave the file as it was.
#   countersign_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-cs.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
PKI="$WORK/pki"
PIN=12345678
# The verifier's CA list: the signature to counter-sign is judged by it.
export ORVO_VERIFY_DIR="$WORK/trust"
cat <(openssl x509 -in "$PKI/root.pem" -outform DER) <(openssl x509 -in "$PKI/inter.pem" -outform DER) \
  > "$WORK/cas.der" && "$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
countersign() { "$CLI" countersign --key-id DS0 --pin-fd 3 "$@" 3<<<"$PIN"; }

printf 'documento\n' > "$WORK/doc.txt"
openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in "$WORK/doc.txt" \
  -signer "$PKI/far.pem" -inkey "$PKI/far.key" -out "$WORK/f.p7m" || exit 1
cp "$WORK/f.p7m" "$WORK/orig.p7m"

counter_signature_verifies() {
  local f="$WORK/f.p7m" ao ah al so sh sl
  countersign --signer "$PKI/far.pem" "$f" >/dev/null || return 1
  openssl cms -verify -binary -inform DER -in "$f" -CAfile "$PKI/root.pem" -out "$WORK/content" \
    2>/dev/null && cmp -s "$WORK/content" "$WORK/doc.txt" || return 1
  read ao ah al so sh sl < <(openssl asn1parse -inform DER -in "$f" | sed 's/^ *//' | awk -F'[:= ]+' '/countersignature/{c=1} c&&/d=9 .*cont \[ 0 \]/{ao=$1;ah=$5;al=$7} c&&/d=9 .*prim: OCTET STRING/{so=$1;sh=$5;sl=$7} END{print ao,ah,al,so,sh,sl}')
  (set +o pipefail; tail -c +$((ao+1)) "$f" | head -c $((ah+al))) > "$WORK/attrs.der"
  printf '\x31' | dd of="$WORK/attrs.der" bs=1 count=1 conv=notrunc 2>/dev/null
  (set +o pipefail; tail -c +$((so+sh+1)) "$f" | head -c "$sl") > "$WORK/sig.bin"
  openssl dgst -sha256 -verify <(openssl x509 -in "$PKI/ds0.pem" -pubkey -noout) \
    -signature "$WORK/sig.bin" "$WORK/attrs.der" >/dev/null || return 1
  # messageDigest: SHA-256 of the target's signature octets; no contentType.
  read so sh sl < <(openssl asn1parse -inform DER -in "$WORK/orig.p7m" | sed 's/^ *//' |
    awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}')
  local want
  want=$( (set +o pipefail; tail -c +$((so+sh+1)) "$WORK/orig.p7m" | head -c "$sl") |
    openssl dgst -sha256 -r | cut -d' ' -f1 | tr a-f A-F)
  [ ${#want} = 64 ] || return 1
  openssl asn1parse -inform DER -in "$WORK/attrs.der" > "$WORK/attrs.txt"
  grep -q "OCTET STRING      \[HEX DUMP\]:$want" "$WORK/attrs.txt" || return 1
  ! grep -q contentType "$WORK/attrs.txt" || return 1
  local certhash
  certhash=$(openssl x509 -in "$PKI/ds0.pem" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 | tr a-f A-F)
  grep -q "$certhash" "$WORK/attrs.txt"
}
check "the counter-signature verifies over its attributes" counter_signature_verifies

twice() {
  countersign --signer "$PKI/far.pem" "$WORK/f.p7m" >/dev/null &&
    [ "$(openssl asn1parse -inform DER -in "$WORK/f.p7m" | grep -c ':countersignature')" = 2 ]
}
check "signing twice adds two attributes" twice

base64_in_der_out() {
  openssl base64 -in "$WORK/orig.p7m" -out "$WORK/b.p7m" &&
    countersign --signer "$PKI/far.pem" --out "$WORK/b-out.p7m" "$WORK/b.p7m" >/dev/null &&
    openssl cms -verify -binary -inform DER -in "$WORK/b-out.p7m" -CAfile "$PKI/root.pem" \
      -out /dev/null 2>/dev/null && cmp -s "$WORK/b.p7m" <(openssl base64 -in "$WORK/orig.p7m")
}
check "Base64 input gives DER output, --out leaves the input" base64_in_der_out

not_a_signer() {
  local err
  cp "$WORK/f.p7m" "$WORK/before.p7m"
  err=$(countersign --signer "$PKI/enc.pem" "$WORK/f.p7m" 2>&1 >/dev/null) && return 1
  grep -q "codice 0x90000037" <<<"$err" && cmp -s "$WORK/f.p7m" "$WORK/before.p7m"
}
check "a certificate that signed nothing: 0x90000037, file unchanged" not_a_signer

# A signature with one bit of its value flipped: refused with the
# verifier's words before any PIN is asked (none is given), file unchanged.
broken_target() {
  local err at
  cp "$WORK/orig.p7m" "$WORK/broken.p7m"
  at=$(openssl asn1parse -inform DER -in "$WORK/orig.p7m" | sed 's/^ *//' |
    awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o+h+int(l/2)}')
  printf '\x55' | dd of="$WORK/broken.p7m" bs=1 seek="$at" count=1 conv=notrunc 2>/dev/null
  ! cmp -s "$WORK/broken.p7m" "$WORK/orig.p7m" || return 1
  openssl cms -verify -binary -inform DER -in "$WORK/broken.p7m" -CAfile "$PKI/root.pem" \
    -out /dev/null 2>/dev/null && return 1
  cp "$WORK/broken.p7m" "$WORK/before.p7m"
  err=$("$CLI" countersign --key-id DS0 --signer "$PKI/far.pem" "$WORK/broken.p7m" 2>&1 >/dev/null </dev/null)
  [ $? = 1 ] || return 1
  grep -q "la firma da controfirmare non è valida: Firma non verificata" <<<"$err" &&
    ! grep -qi "pin" <<<"$err" && cmp -s "$WORK/broken.p7m" "$WORK/before.p7m"
}
check "a signature that does not verify: refused before the PIN, file unchanged" broken_target

huge_signer_file() {
  local err
  cp "$WORK/f.p7m" "$WORK/before.p7m"
  truncate -s 2T "$WORK/huge.pem" || return 1  # sparse: no disk taken
  err=$(countersign --signer "$WORK/huge.pem" "$WORK/f.p7m" 2>&1 >/dev/null) && return 1
  rm -f "$WORK/huge.pem"
  grep -q "huge.pem: .*too large" <<<"$err" && cmp -s "$WORK/f.p7m" "$WORK/before.p7m"
}
check "a signer file larger than any certificate is refused unread" huge_signer_file

finish
