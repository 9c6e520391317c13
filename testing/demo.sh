#!/usr/bin/env bash
# End-to-end demo: a test PKI, a SoftHSM token, a document signed through
# orvo-cli and the envelope checked with openssl.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CLI="$BUILD/app/cli/orvo-cli"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-demo.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "test PKI"
"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
openssl x509 -in "$WORK/pki/ds0.pem" -noout -subject -issuer -enddate -nameopt utf8,sep_comma_plus

step "SoftHSM token with the signer's key (CKA_ID DS0)"
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
"$CLI" certs | awk '/^Label     : DS0$/,/^$/'

step "signing a sample document"
DOC="$WORK/contratto.txt"
printf 'Contratto di prova firmato da Orvo il %s\n' "$(date -u +%F)" > "$DOC"
"$CLI" sign --key-id DS0 --pin-fd 3 "$DOC" 3<<<"12345678"
ls -l "$DOC.p7m"

step "verifying with openssl cms -verify"
openssl cms -verify -binary -inform DER -in "$DOC.p7m" -CAfile "$WORK/pki/root.pem" \
  -cades -out "$WORK/content.out"
cmp "$DOC" "$WORK/content.out" && echo "content matches the original"
openssl cms -cmsout -print -inform DER -in "$DOC.p7m" |
  grep -E 'object: (messageDigest|contentType|signingTime|id-smime-aa-signingCertificateV2)' || true

step "done: $DOC.p7m is a CAdES signature over the document"
