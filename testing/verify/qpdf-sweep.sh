#!/bin/bash
# Every PDF given (default: CORPUS/pdfs/*.pdf) through
# `qpdf --object-streams=generate`, then signed twice by pdfsig and twice by
# orvo-cli with the corpus's ds0 (its NSS database and SoftHSM2 token):
# each signature of the result must be "OK" to `orvo-cli verify` where
# pdfsig says "Signature is Valid.". Prints one line a file and its
# verdicts; exits 1 when any differs.
#
#   qpdf-sweep.sh CORPUS ORVO_CLI [PDF...]
#
# CORPUS is a folder make-pdf-corpus.py made with ORVO_CLI. A file qpdf
# or a signer cannot take is reported and skipped.
set -u
corpus=$(cd "$1" && pwd)
cli=$2
shift 2
[ $# -gt 0 ] || set -- "$corpus"/pdfs/*.pdf
work=$(mktemp -d "${TMPDIR:-/tmp}/qpdf-sweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ORVO_VERIFY_DIR=$work/verify SOFTHSM2_CONF=$corpus/hsm/softhsm2-ds0.conf
export ORVO_PKCS11_MODULE=${ORVO_PKCS11_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$ORVO_VERIFY_DIR"
cat "$corpus/pki/root.der" > "$work/ca.der"
openssl x509 -in "$corpus/pki/inter.pem" -outform DER >> "$work/ca.der"
"$cli" verify --load-ca "$work/ca.der" >/dev/null || exit 2
pdfsig_sign() { pdfsig -nssdir "sql:$corpus/nss" -add-signature -nick ds0 -new-signature-field-name "$3" "$1" "$2"; }
ours_sign() { "$cli" sign --pdf --pin-fd 3 --out "$2" "$1" 3<<<"12345678"; }
status=0
for f in "$@"; do
  b=$work/$(basename "$f" .pdf)
  if ! qpdf --object-streams=generate "$f" "$b.pdf" >/dev/null 2>&1 && [ ! -s "$b.pdf" ]; then
    echo "$f: qpdf does not take it"
    continue
  fi
  for tool in pdfsig ours; do
    if ! ${tool}_sign "$b.pdf" "$b-$tool-1.pdf" Firma1 >/dev/null 2>&1 ||
       ! ${tool}_sign "$b-$tool-1.pdf" "$b-$tool-2.pdf" Firma2 >/dev/null 2>&1; then
      echo "$f $tool: not signed"
      continue
    fi
    ours=$("$cli" verify --no-crl "$b-$tool-2.pdf" 2>&1 | grep -c '^signer .*: OK$')
    theirs=$(pdfsig -nssdir "sql:$corpus/nss" "$b-$tool-2.pdf" 2>/dev/null | grep -c 'Signature is Valid')
    verdict=same
    [ "$ours" = "$theirs" ] && [ "$ours" = 2 ] || { verdict=DIFFERS; status=1; }
    echo "$f $tool: orvo-cli $ours OK, pdfsig $theirs valid: $verdict"
  done
done
exit $status
