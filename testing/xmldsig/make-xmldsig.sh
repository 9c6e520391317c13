#!/bin/bash
# Signs the XML-signature templates of this folder with xmlsec1 and keeps,
# for every signature, the octets xmlsec1 digested and signed.
#
#   make-xmldsig.sh OUTDIR KEY CERT
#
# For each templates/NAME.xml:
#   OUTDIR/NAME.xml               the signed document
#   OUTDIR/NAME.SIGID.refN        the digest input of reference N (1, 2, ...)
#                                 of the signature with Id SIGID
#   OUTDIR/NAME.SIGID.signedinfo  its canonical SignedInfo
# Signatures are signed innermost last (a counter-signature signs the outer
# SignatureValue) and verified one by one with --store-references and
# --store-signatures (the certificate chain is not checked); the SHA-256 of
# every kept reference buffer is checked against its DigestValue. Ids are
# the Id attributes of the elements named in IDS below (no DTD). xmlsec1
# runs some thirty times: about ten seconds.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 3 ]; then
    echo "usage: $0 OUTDIR KEY CERT" >&2
    exit 2
fi
OUT=$1 KEY=$2 CERT=$3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$OUT"

DSIG=http://www.w3.org/2000/09/xmldsig#
IDS=(--id-attr:Id urn:orvo:doc:item --id-attr:Id urn:orvo:doc:data
     --id-attr:Id "$DSIG:Signature" --id-attr:Id "$DSIG:SignatureValue")

for template in "$HERE"/templates/*.xml; do
    name=$(basename "$template" .xml)
    signed="$OUT/$name.xml"
    cp "$template" "$signed"
    # Signature Ids in document order: outer ones first.
    mapfile -t sigs < <(grep -o '<ds:Signature [^>]*Id="[^"]*"' "$template" | sed 's/.*Id="\([^"]*\)"/\1/')
    for sig in "${sigs[@]}"; do
        xmlsec1 --sign --privkey-pem "$KEY,$CERT" "${IDS[@]}" --node-id "$sig" --output "$signed.tmp" "$signed"
        mv "$signed.tmp" "$signed"
    done
    for sig in "${sigs[@]}"; do
        xmlsec1 --verify --insecure --store-references --store-signatures "${IDS[@]}" --node-id "$sig" \
            --trusted-pem "$CERT" "$signed" > "$OUT/$name.$sig.log" 2>&1
        /usr/bin/python3 - "$signed" "$sig" "$OUT/$name.$sig.log" "$OUT/$name.$sig" <<'PY'
import base64, hashlib, re, sys
import xml.etree.ElementTree as ET
signed, sig, log, prefix = sys.argv[1:]
DS = '{http://www.w3.org/2000/09/xmldsig#}'
text = open(log, 'rb').read()
def buffers(kind):
    return re.findall(rb'== ' + kind + rb' data - start buffer:\n(.*?)\n== ' + kind + rb' data - end buffer', text, re.S)
refs, pre = buffers(b'PreDigest'), buffers(b'PreSigned')
node = next(e for e in ET.parse(signed).iter(DS + 'Signature') if e.get('Id') == sig)
digests = [base64.b64decode(r.find(DS + 'DigestValue').text) for r in node.find(DS + 'SignedInfo').findall(DS + 'Reference')]
if len(refs) != len(digests) or len(pre) != 1:
    sys.exit('%s: %d buffers for %d references, %d SignedInfo' % (prefix, len(refs), len(digests), len(pre)))
for i, (buf, want) in enumerate(zip(refs, digests), 1):
    if hashlib.sha256(buf).digest() != want:
        sys.exit('%s: reference %d does not digest to its DigestValue' % (prefix, i))
    open('%s.ref%d' % (prefix, i), 'wb').write(buf)
open(prefix + '.signedinfo', 'wb').write(pre[0])
PY
    done
done
