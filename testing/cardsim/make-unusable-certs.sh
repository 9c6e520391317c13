#!/usr/bin/env bash
# Makes the contents of DS certificate files that a card may hold but that
# give no usable signing certificate, for cardsim --ds-cert-file, from the
# card's test PKI (make-card-pki.sh PKI):
#   header16m.bin  1 KB whose DER header claims a 16 MB certificate
#   erased.bin     2 KB of FF (an erased file)
#   big65081.bin   a valid certificate of ds0's key of 65,081 bytes (two
#                  length bytes), the whole file
#   big67388.bin   the first 65,535 bytes (the largest card file) of a valid
#                  certificate of 67,388 bytes (three length bytes)
#   fits30000.bin  a valid certificate of ds0's key of 30,000 bytes, the
#                  whole file: the token reads it
#
#   make-unusable-certs.sh PKI OUTDIR
set -euo pipefail
export LC_ALL=C
if [ $# -ne 2 ]; then
  echo "usage: $0 PKI OUTDIR" >&2
  exit 2
fi
unset LD_PRELOAD
pki=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../pki/seed.sh"
mkdir -p "$out"
work=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

seeded_bytes header16m 1018 "$work/tail.bin"
{ printf '\x30\x84\x01\x00\x00\x00'; cat "$work/tail.bin"; } >"$out/header16m.bin"
head -c 2048 /dev/zero | tr '\0' '\377' >"$out/erased.bin"

openssl req -new -key "$pki/ds0.key" -subj "/C=IT/O=Orvo Test/CN=ROSSI MARIO grande" \
  -out "$work/ds0.csr"
# A certificate of ds0's key whose DER is exactly SIZE bytes: a private
# extension of filler grown until it is.
certificate() {  # SIZE OUT
  local want=$1 filler=$(($1 - 1200)) got
  for _ in 1 2 3 4 5 6; do
    {
      echo "basicConstraints = CA:FALSE"
      echo "keyUsage = critical, nonRepudiation"
      printf '1.3.6.1.4.1.55555.1 = ASN1:FORMAT:HEX,OCTETSTRING:'
      head -c "$filler" /dev/zero | od -An -v -tx1 | tr -d ' \n'
      echo
    } >"$work/ext.cnf"
    openssl x509 -req -in "$work/ds0.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" \
      -set_serial 4242 -days 365 -sha256 -extfile "$work/ext.cnf" -outform DER \
      -out "$work/cert.der" 2>/dev/null
    got=$(stat -c %s "$work/cert.der")
    if [ "$got" -eq "$want" ]; then
      cp "$work/cert.der" "$2"
      return 0
    fi
    filler=$((filler + want - got))
  done
  echo "make-unusable-certs.sh: no certificate of $want bytes" >&2
  return 1
}
certificate 65081 "$out/big65081.bin"
certificate 67388 "$work/big67388.der"
head -c 65535 "$work/big67388.der" >"$out/big67388.bin"
certificate 30000 "$out/fits30000.bin"
