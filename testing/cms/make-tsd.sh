#!/bin/bash
# Makes the time-stamped data (RFC 5544, .tsd) files of the CMS corpus with
# `openssl asn1parse -genconf`, `openssl ts` (the test PKI's TSA and
# tsa.cnf) and the helper tsd.py beside this script.
#
#   make-tsd.sh DOC PKI OUTDIR
#
# DOC is the document, PKI a folder of testing/pki/make-pki.sh. Written to
# OUTDIR (every .tsd is a DER ContentInfo { timestampedData } but for the
# indefinite one):
#   tsd-metadata.der  MetaData M from -genconf: hashProtected TRUE, fileName
#                     (UTF-8, non-ASCII), mediaType, one otherMetaData
#                     attribute
#   tsd-token1.der    token over M followed by DOC
#   tsd-item1.der     TimeStampAndCRL { token 1, root-crl.der }
#   tsd-token2.der    token over tsd-item1.der
#   tsd-item2.der     TimeStampAndCRL { token 2 }
#   tsd-token0.der    token over DOC alone
#   tsd.tsd           { 1, M, DOC, [0] { item 1, item 2 } }
#   tsd-datauri.tsd   the same with dataUri before M
#   tsd-detached.tsd  the same without the content
#   tsd-nometa.tsd    { 1, DOC, [0] { { token 0 } } }
#   tsd-indefinite.tsd tsd.tsd in indefinite lengths (ContentInfo, [0],
#                     TimeStampedData, MetaData, the evidence list and its
#                     items), the content as 24 80 of 16-byte segments
#   tsd-other.tsd     { 1, M, DOC, [2] OtherEvidence } with an unknown type
#                     and value (see tsd.py)
#   tsd-ers.tsd       { 1, M, DOC, [1] EvidenceRecord }
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
export LC_ALL=C

if [ $# -ne 3 ]; then
    echo "usage: $0 DOC PKI OUTDIR" >&2
    exit 2
fi
DOC=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PKI=$(cd "$2" && pwd)
OUT=$(cd "$3" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OPENSSL=${OPENSSL:-openssl}
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS || true
fail() {
    echo "make-tsd: $*" >&2
    exit 1
}
TSD() { "$ORVO_PYTHON" "$HERE/tsd.py" "$@" || fail "tsd.py $1 $2"; }

WORK=$(mktemp -d "$OUT/.tsd.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

cat > metadata.gen <<'EOF'
asn1=SEQUENCE:metadata
[metadata]
hashProtected=BOOLEAN:true
fileName=FORMAT:UTF8,UTF8:relazione è definitiva.txt
mediaType=IA5STRING:text/plain
other=SET:other_meta
[other_meta]
a=SEQUENCE:attr
[attr]
type=OID:1.3.6.1.4.1.55555.6
values=SET:attr_values
[attr_values]
v=UTF8:fascicolo 42
EOF
"$OPENSSL" asn1parse -genconf metadata.gen -noout -out tsd-metadata.der >/dev/null ||
    fail "asn1parse -genconf metadata"

# stamp DATA OUT: a token of the test TSA over DATA (SHA-256, with its
# certificate).
stamp() {
    "$OPENSSL" ts -query -data "$1" -sha256 -cert -out "$2.tsq" 2>/dev/null &&
        "$OPENSSL" ts -reply -config "$PKI/tsa.cnf" -queryfile "$2.tsq" -token_out \
            -out "$2" 2>/dev/null || fail "openssl ts $2"
}
cat tsd-metadata.der "$DOC" > covered1.bin
stamp covered1.bin tsd-token1.der
TSD item tsd-item1.der tsd-token1.der "$PKI/root-crl.der"
stamp tsd-item1.der tsd-token2.der
TSD item tsd-item2.der tsd-token2.der
stamp "$DOC" tsd-token0.der
TSD item item0.der tsd-token0.der

ITEMS=(tst tsd-item1.der tsd-item2.der)
TSD tsd tsd.tsd definite --meta tsd-metadata.der --content "$DOC" "${ITEMS[@]}"
TSD tsd tsd-datauri.tsd definite --uri file:///srv/archivio/relazione.txt \
    --meta tsd-metadata.der --content "$DOC" "${ITEMS[@]}"
TSD tsd tsd-detached.tsd definite --meta tsd-metadata.der "${ITEMS[@]}"
TSD tsd tsd-nometa.tsd definite --content "$DOC" tst item0.der
TSD tsd tsd-indefinite.tsd indefinite --meta tsd-metadata.der --content "$DOC" "${ITEMS[@]}"
TSD tsd tsd-other.tsd definite --meta tsd-metadata.der --content "$DOC" other
TSD tsd tsd-ers.tsd definite --meta tsd-metadata.der --content "$DOC" ers

mv tsd-metadata.der tsd-token0.der tsd-token1.der tsd-token2.der tsd-item1.der tsd-item2.der \
    ./*.tsd "$OUT/"
