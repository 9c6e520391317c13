#!/bin/bash
# Makes the XAdES fixtures of the verifier's tests in OUTDIR: templates of
# testing/verify/xades.py signed by xmlsec1 with PKIDIR's ds0, a signature
# time-stamp from PKIDIR's TSA, and the attack copies.
#
#   make-xades.sh PKIDIR OUTDIR
#
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file.
#
# For a signer made elsewhere (both judged by xmlsec1 and openssl ts):
#   make-xades.sh --signer PKIDIR CERT KEY OUT [SIGNINGTIME]
#                        OUT: stamped.xml's shape (SigningCertificate of
#                        CERT; SigningTime SIGNINGTIME, an xs:dateTime,
#                        else 2026-01-15T10:30:00Z) signed with CERT and KEY
#   make-xades.sh --stamp PKIDIR SIGNED OUT     OUT: SIGNED with a
#                        SignatureTimeStamp of PKIDIR's TSA taken now; OUT
#                        less ".xml" plus "-early.xml" the same token with its
#                        genTime a year earlier
#
# Files (each NAME.xml signed from NAME.tmpl.xml; signatures carry a
# Reference to their KeyInfo and, but for the counter-signature, to their
# SignedProperties with SigningTime and SigningCertificate):
#   enveloped-c14n10/-exc/-c14n11.xml  URI "" + enveloped-signature, SignedInfo
#                        in C14N 1.0, exclusive C14N, C14N 1.1
#   enveloped-xmllang.xml  the same with xml:lang on the root element
#   invoice-filter2.xml  xml-stylesheet PI, Filter 2.0 "subtract" of the Signature
#   enveloping.xml       the data in ds:Object Id="obj"
#   detached.xml         "doc.txt", "file:doc.txt", "doc%20two.txt" beside it
#   internal.xml         <Root><Doc Id="d">..</Doc><ds:Signature>..</Root>, Root's
#                        name signed by an XPath Reference; internal-bare.xml
#                        without it, internal-attribute.xml with only Root's
#                        attribute signed
#   enveloping-base64.xml  data in a ds:Object, Reference with Base64 (-format:
#                        the Object's MimeType in a signed DataObjectFormat,
#                        its Encoding Base64);
#                        base64-root.xml the data the root's own text
#   enveloped-x509data.xml  only the KeyInfo's X509Data referenced
#   enveloped-exc-prefixes.xml  exclusive C14N with InclusiveNamespaces
#                        PrefixList in SignedInfo and two Transforms
#   detached-transforms.xml  doc.b64 with Base64, note.xml with C14N and XPath
#   issuer-forward.xml issuer-spacing.xml  X509IssuerName in forward order; in
#                        other case and spacing; tampered-issuer-other.xml
#                        ds0's serial and digest under inter's name
#   sha1.xml sha512.xml  rsa-sha1 with SHA-1 digests; rsa-sha512
#   certsha1-hexserial.xml  CertDigest SHA-1, X509SerialNumber in hex
#   time-2400.xml        SigningTime 2011-06-30T24:00:00Z
#   xpath-here.xml       enveloped through an XPath transform calling here()
#   stamped.xml          a SignatureTimeStamp (token) over the canonical
#                        SignatureValue (sigvalue.bin, from xmlsec1
#                        --store-references); stamped-reply.xml the reply
#   countersigned.xml    a CounterSignature over "#sig-value"
#   countersigned-other.xml  one over the SignedProperties instead
#   tampered-*.xml       tampered-cert-ds1 (Cert naming ds1), tampered-badtime
#                        (SigningTime 2011-02-30T12:00:00Z), both signed;
#                        tampered-stamp-other.xml (stamp over doc.txt),
#                        tampered-stamp-gentime.xml (its genTime a year earlier)
#   attack-*.xml         xades.py's attack copies (their http, https and ftp
#                        URIs name port PORT, which the test replaces), and
#                        the signed attack-alg-*; attack-xslt-document and
#                        -include (its XSLT calls document(), includes
#                        secret.xsl: unsigned, xmlsec1 refuses them)
#   v2 v2-bare v2-path v1-v2.xml  SigningCertificateV2 of ds0 (IssuerSerialV2;
#                        none; after inter's Cert; beside a SigningCertificate);
#                        v2-keyinfo-unsigned.xml its KeyInfo not referenced;
#                        tampered-v2-other, -v2-issuerserial (ds0's digest, ds1's
#                        IssuerSerialV2), -v1-v2-other, -v1-other-v2 name ds1
#   sp-*.xml             SignedProperties (SigningTime 2020) unsigned (its
#                        KeyInfo unsigned too: sp-unsigned-keyinfo-unsigned), signed
#                        but for the time (XPath, Filter 2.0), a signed copy
#                        outside the signature
#   utf16*.xml utf8-bom.xml  enveloped-c14n10.xml in UTF-16 with and without
#                        its byte-order mark, UTF-8 with it and no declaration;
#                        attack-utf16-doctype, -entity: DOCTYPEs in UTF-16
#   std-*.xml            forms other signing tools write: std-enveloping-pdf (a PDF
#                        in a Base64 Object with MimeType and Encoding),
#                        std-unsigned-objects (unsigned metadata Object and
#                        unsigned properties), std-keyinfo (only the first
#                        X509Data signed, a CA certificate and a KeyName beside
#                        it), std-filter2 (Filter 2.0 with the ds prefix, then
#                        exclusive C14N), std-internal-two (a bare container of
#                        two signed elements), std-base64-element (a bare
#                        container holding a Base64 element with Id, Encoding and
#                        MimeType, decoded by its Reference); attack-std-*.xml each with
#                        content moved outside what its References cover
#   keyinfo-*.xml        the KeyInfo unsigned, other certificates beside ds0's in
#                        its X509Data: expired's first (-v1, -v2, -v1-v2: the
#                        properties naming ds0), ds1's, root's and expired's, or
#                        expired's in an X509Data of its own; keyinfo-sibling-first-v2
#                        rsa3072's first (xmlsec1 takes that one, and fails);
#                        attack-keyinfo-*: the properties name expired (beside
#                        ds0, before or after it; -v1-only: the v1 property alone)
#                        or rsa3072 (not there)
#   tsl.xml              a trusted list of root and inter, enveloped-signed by ds0;
#                        attack-tsl-tampered.xml with its first CA swapped for ds1;
#                        attack-tsl-object.xml its signature first, holding an
#                        unsigned Object with a provider list of ds1
#   valid.txt            the files xmlsec1 --verify passes (each checked here)
set -euo pipefail
export LC_ALL=C

MODE=all
case ${1:-} in --signer | --stamp) MODE=${1#--}; shift ;; esac
case $MODE:$# in all:2 | signer:4 | signer:5 | stamp:3) ;; *)
    echo "usage: $0 PKIDIR OUTDIR | --signer PKIDIR CERT KEY OUT [SIGNINGTIME] | --stamp PKIDIR SIGNED OUT" >&2
    exit 2 ;;
esac
PKI=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Keep sanitizer runtimes of the caller away from xmlsec1 and the rest; any
# other preload (a moved clock) reaches them, so that xmlsec1 judges the
# certificates on the day they were made for.
. "$HERE/../preloads.sh"
drop_sanitizer_preloads
umask 077
die() { echo "make-xades: $*" >&2; exit 1; }

DSIG=http://www.w3.org/2000/09/xmldsig#
IDS=(--id-attr:Id "http://uri.etsi.org/01903/v1.3.2#:SignedProperties" --id-attr:Id "$DSIG:KeyInfo"
     --id-attr:Id "$DSIG:SignatureValue" --id-attr:Id "$DSIG:Object" --id-attr:Id "$DSIG:Signature"
     --id-attr:Id urn:orvo:doc:Doc --id-attr:Id CONTENT)
MAP=(--url-map:file:doc.txt doc.txt)
SIGNER="$PKI/ds0.key,$PKI/ds0.pem"
sign() {  # template out node-id
    xmlsec1 --sign --privkey-pem "$SIGNER" "${IDS[@]}" "${MAP[@]}" --node-id "$3" \
        --output "$2.tmp" "$1" >/dev/null 2>&1 || die "xmlsec1 cannot sign $1"
    mv "$2.tmp" "$2"
}
judge() {  # file [node-id]
    xmlsec1 --verify --trusted-pem "$PKI/root.pem" --X509-skip-strict-checks "${IDS[@]}" "${MAP[@]}" \
        ${2:+--node-id "$2"} "$1" >/dev/null 2>&1
}
# The canonical SignatureValue of an enveloped invoice: xmlsec1's digest
# input of a Reference to it in a copy holding one more Signature.
sigvalue() {  # signed octets
    /usr/bin/python3 "$HERE/xades.py" stampcopy "$1" valuecopy.tmpl
    SIGNER="$PKI/ds0.key,$PKI/ds0.pem" sign valuecopy.tmpl valuecopy.xml valuecopy
    xmlsec1 --verify --insecure --store-references "${IDS[@]}" --node-id valuecopy \
        --pubkey-cert-pem "$PKI/ds0.pem" valuecopy.xml > valuecopy.log 2>&1 || die "valuecopy does not verify"
    /usr/bin/python3 - "$2" <<'PY'
import re, sys
text = open('valuecopy.log', 'rb').read()
bufs = re.findall(rb'== PreDigest data - start buffer:\n(.*?)\n== PreDigest data - end buffer', text, re.S)
assert len(bufs) == 1, len(bufs)
open(sys.argv[1], 'wb').write(bufs[0])
PY
    rm -f valuecopy.*
}
tsa() {  # the TSA's configuration and serial file in the current folder
    cp "$PKI/tsa.cnf" tsa.cnf
    [ -e tsaserial ] || echo 01 > tsaserial
}
stamp() {  # data reply token
    openssl ts -query -no_nonce -data "$1" -sha256 -cert -out q.tsq 2>/dev/null || die "no query"
    openssl ts -reply -config tsa.cnf -queryfile q.tsq -out "$2" 2>/dev/null || die "no reply"
    openssl ts -reply -in "$2" -token_out -out "$3" 2>/dev/null || die "no token"
    rm -f q.tsq
}
checkstamp() {  # data token
    openssl ts -verify -data "$1" -in "$2" -token_in -CAfile "$PKI/root.pem" -untrusted "$PKI/tsa.pem" \
        >/dev/null 2>&1 || die "the stamp does not verify"
}
early() {  # token out: its genTime a year earlier (its signature no longer holds)
    /usr/bin/python3 - "$1" "$2" <<'PY'
import re, sys
token = open(sys.argv[1], 'rb').read()
m = re.search(rb'\x18\x0f(\d{4})(\d{10}Z)', token)
assert m
open(sys.argv[2], 'wb').write(token[:m.start(1)] + b'%04d' % (int(m.group(1)) - 1) + token[m.end(1):])
PY
}

if [ "$MODE" != all ]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/make-xades.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
    if [ "$MODE" = signer ]; then
        CERT=$(realpath "$2") KEY=$(realpath "$3") OUT=$(realpath "$4") TIME=${5:-}
        cd "$WORK"
        /usr/bin/python3 "$HERE/xades.py" signer "$CERT" signer.tmpl.xml ${TIME:+"$TIME"}
        SIGNER="$KEY,$CERT" sign signer.tmpl.xml signer.xml sig
        xmlsec1 --verify --pubkey-cert-pem "$CERT" "${IDS[@]}" --node-id sig signer.xml >/dev/null 2>&1 ||
            die "xmlsec1 fails the signature"
        cp signer.xml "$OUT"
    else
        SIGNED=$(realpath "$2") OUT=$(realpath "$3")
        cd "$WORK"
        tsa
        sigvalue "$SIGNED" sigvalue.bin
        stamp sigvalue.bin stamp.tsr stamp.tst
        checkstamp sigvalue.bin stamp.tst
        early stamp.tst early.tst
        /usr/bin/python3 "$HERE/xades.py" stamp "$SIGNED" stamp.tst "$OUT"
        /usr/bin/python3 "$HERE/xades.py" stamp "$SIGNED" early.tst "${OUT%.xml}-early.xml"
    fi
    exit 0
fi

OUT=$2
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
exec 9>"$OUT/.lock"
flock 9
if [ -e "$OUT/done" ]; then
    exit 0
fi
cd "$OUT"

/usr/bin/python3 "$HERE/xades.py" templates "$PKI" "$OUT"
for t in *.tmpl.xml; do
    name=${t%.tmpl.xml}
    # xmlsec1 refuses to run document() or xsl:include itself: those stay unsigned.
    case $name in attack-xslt-*) cp "$t" "$name.xml"; continue ;; esac
    sign "$t" "$name.xml" sig
    case $name in countersigned*) sign "$name.xml" "$name.xml" csig ;; esac
done

# The canonical SignatureValue of stamped.xml, stamped.
sigvalue stamped.xml sigvalue.bin
tsa
stamp sigvalue.bin stamp.tsr stamp.tst
checkstamp sigvalue.bin stamp.tst
stamp doc.txt other.tsr other.tst
/usr/bin/python3 "$HERE/xades.py" stamp stamped.xml stamp.tst stamped.xml.new
/usr/bin/python3 "$HERE/xades.py" stamp stamped.xml stamp.tsr stamped-reply.xml
/usr/bin/python3 "$HERE/xades.py" stamp stamped.xml other.tst tampered-stamp-other.xml
early stamp.tst early.tst
/usr/bin/python3 "$HERE/xades.py" stamp stamped.xml early.tst tampered-stamp-gentime.xml
mv stamped.xml.new stamped.xml

/usr/bin/python3 "$HERE/xades.py" attacks "$OUT" PORT "$PKI"
/usr/bin/python3 "$HERE/xades.py" encodings "$OUT"

# The judge: xmlsec1 passes the valid files and the signed attacks it
# cannot see, and fails the tampered ones.
: > valid.txt
for f in enveloped-c14n10 enveloped-exc enveloped-c14n11 enveloped-xmllang invoice-filter2 enveloping detached internal sha1 sha512 \
         certsha1-hexserial time-2400 stamped stamped-reply countersigned tsl enveloping-base64 enveloping-base64-format enveloped-x509data \
         enveloped-exc-prefixes detached-transforms issuer-forward issuer-spacing v2 v2-bare v2-path v1-v2 v2-keyinfo-unsigned \
         sp-unsigned sp-partial-xpath sp-partial-filter2 sp-copy utf16le-bom utf16be-bom utf16le-decl utf16be-decl \
         utf8-bom std-enveloping-pdf std-unsigned-objects std-keyinfo std-filter2 std-internal-two \
         std-base64-element keyinfo-expired-first-v1 keyinfo-expired-first-v2 keyinfo-expired-first-v1-v2 \
         keyinfo-other-ca-first-v2 keyinfo-root-first-v1 keyinfo-expired-apart-v2; do
    judge "$f.xml" sig || die "xmlsec1 fails $f.xml"
    echo "$f.xml" >> valid.txt
done
judge countersigned.xml csig || die "xmlsec1 fails the counter-signature"
for f in attack-wrapping attack-unsigned-element attack-unsigned-pi attack-extra-object tampered-cert-ds1 \
         tampered-badtime tampered-stamp-other tampered-issuer-other internal-bare internal-attribute base64-root \
         attack-renamed-root attack-wrapped-doc attack-renamed-attribute-owner attack-base64-mimetype \
         attack-base64-split attack-forged-in-qp attack-forged-in-unsigned attack-forged-in-keyinfo \
         attack-keyinfo-text attack-second-x509data attack-keyname attack-qp-target attack-qp-no-target \
         attack-polyglot attack-base64-format-mimetype attack-base64-format-encoding tampered-v2-other \
         tampered-v2-issuerserial tampered-v1-v2-other tampered-v1-other-v2 sp-unsigned-keyinfo-unsigned \
         attack-std-enveloping-pdf-text attack-std-unsigned-objects-moved attack-std-keyinfo-moved attack-std-filter2-line \
         attack-std-internal-note attack-tsl-object attack-std-base64-element-second xpath-here \
         attack-keyinfo-named-wrong-key attack-keyinfo-named-wrong-key-after attack-keyinfo-named-v1-only \
         attack-keyinfo-unnamed; do
    judge "$f.xml" sig || die "xmlsec1 fails $f.xml"
done
for f in attack-tampered-text attack-tampered-attribute attack-tampered-digestvalue attack-tampered-signingtime \
         attack-tampered-signaturevalue attack-duplicate-id attack-tsl-tampered; do
    if judge "$f.xml" sig; then die "xmlsec1 passes $f.xml"; fi
done
rm -f q.tsq valuecopy.* *.tmp early.tst
touch done
