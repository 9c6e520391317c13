#!/bin/bash
# Makes the CMS corpus in OUTDIR with the openssl command line tool, the DER
# helper der.py beside this script and orvo-cli (for the counter-signature).
#
#   make-corpus.sh OUTDIR ORVO_CLI
#
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file.
#
# OUTDIR/pki is a test PKI of testing/pki/make-pki.sh: every key and
# certificate below comes from it. doc.txt is the signed content.
#
# Signed files (DER ContentInfo, signer ds0, SHA-256, content attached):
#   cades-sha256.p7m    `openssl cms -sign -cades`: signingCertificateV2
#                       whose ESSCertIDv2 has no hashAlgorithm
#   cades-sha512.p7m    the same with -md sha512 (hashAlgorithm written,
#                       without parameters)
#   cades-sha1.p7m      the same with -md sha1 (signingCertificate, ESSCertID)
#   keyid.p7m           -cades -keyid: SignerInfo version 3, [0] key id
#   two-signers.p7m     ds0 and ds1, -certfile chain.pem
#   receipt.p7m         -receipt_request_all -receipt_request_to
#   pkcs7.p7m           `openssl smime -sign`, then -pk7out: PKCS#7, digest
#                       algorithms with NULL parameters
#   pss.p7m             -keyopt rsa_padding_mode:pss
#   ec-cert.p7m         ec.pem (EC P-256, self-signed) added by -certfile
#   reversed.p7m        cades-sha256.p7m with the signed attributes in
#                       reverse order (not DER-sorted), signed again over them
#   long-form.p7m       cades-sha256.p7m with the contentType Attribute
#                       header in long form (30 81 18), signed over the
#                       bytes as carried
#   countersigned.p7m   cades-sha256.p7m counter-signed by FAR (far.pem) with
#                       `orvo-cli countersign` over a SoftHSM2 token
#   ec-cert-keyid.p7m   the same with -keyid (CMS version 3)
#   detached-keyid.p7m  -keyid without the content (eContent absent)
#   detached-v1.p7m     -cades without the content (version 1, eContent absent)
#   cades-pem.p7m       -cades with -outform PEM
#   no-cades.p7m        -md sha256 without -cades (no signingCertificateV2)
#   noattr.p7m          -md sha256 -noattr (no signed attributes)
#   again-der.p7m       cades-sha256.p7m signed again (-cades) as its content
#   again-base64.p7m    the Base64 text of cades-sha256.p7m signed again
#                       (-cades) as its content
#   old-sha1.p7m        -md sha1 -cades by pki/old.pem (old.key): a
#                       nonRepudiation leaf of root from `openssl ca
#                       -startdate 20100101000000Z`, serial 1010
#   stream-small.p7m    -keyid -stream over doc.txt: BER, indefinite outer
#                       SEQUENCEs and eContent 24 80 { 04 segments }
#   stream-keyid.p7m    the same over big.bin (100 KB of bytes 00..FF)
#   stream-pkcs7.p7m    -stream without -keyid over big.bin (version 1)
#   stream-definite.p7m stream-keyid.p7m re-written by der.py with definite
#                       lengths throughout (eContent 24 len { 04 segments })
#   crls.p7m            keyid.p7m with crls [1] { root-crl } spliced in
#   crls-other.p7m      the same with an other-format item after the CRL
#   digested.p7m        `openssl cms -digest_create -md sha256` (digested data
#                       version 0)
#   degenerate.p7m      `openssl crl2pkcs7 -certfile`: PKCS#7 signed data with
#                       root.pem, crls [1] { root-crl } and no signer
#   encrypted.p7m       `openssl cms -EncryptedData_encrypt -des3 -secretkey
#                       $DES3_KEY` over doc.txt (primitive [0] content)
#   encrypted-stream.p7m the same with -stream (30 80 around EncryptedData
#                       and EncryptedContentInfo, A0 80 segments)
#   digested-stream.p7m digested.p7m with -stream (indefinite lengths, the
#                       content 24 80 { 04 segments })
#   data.p7m            `openssl cms -data_create` over doc.txt
#   data-stream.p7m     the same with -stream
#   enveloped.p7m       `openssl cms -encrypt -des3` for ds0 (enveloped data)
#   receipt-signed.p7m  `openssl cms -sign_receipt` by ds1 over receipt.p7m
#                       (CMS version 3, eContentType id-ct-receipt)
#   token.p7m           a time-stamp token over doc.txt from `openssl ts
#                       -reply -token_out` with the PKI's TSA (version 3,
#                       eContentType TSTInfo)
#   NAME.certs          for each NAME.p7m: the PEM files (in OUTDIR or
#                       OUTDIR/pki) of the certificates the signing put into
#                       its set, in the order of a DER SET OF (as openssl
#                       writes them)
# Signer records alone:
#   indefinite-signer.der          the SignerInfo of cades-sha256.p7m in
#                                  indefinite form (30 80 ... 00 00)
#   indefinite-signer-unsigned.der the same with an unsigned attribute [1]
# Certificates of other kinds (bodies from `openssl asn1parse -genconf` or
# der.py, signed by root with `openssl dgst -sha256 -sign`):
#   ac-v2.der       RFC 3281 attribute certificate of ds0: Holder
#                   baseCertificateID, issuer v2Form, two attributes,
#                   two extensions
#   ac-v1.der       version 1 attribute certificate (version omitted,
#                   [1] subjectName, issuerUniqueID)
#   ext-cert.der    PKCS#6 extended certificate around ds0
#   other-cert.der  an other-format item [3] { OID, SEQUENCE value }
#   certset-definite.der    [0] { ds0, [0] ext-cert, [1] ac-v1, [2] ac-v2,
#                           [3] other-cert }, definite length
#   certset-indefinite.der  the same in indefinite form
#   *.body          the signed body of each of the first three
# Time-stamped data over doc.txt: tsd*.tsd and their parts, see make-tsd.sh.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "usage: $0 OUTDIR ORVO_CLI" >&2
    exit 2
fi
OUT=$1
CLI=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

exec 9>"$OUT/.lock"
flock 9
if [ -e "$OUT/done" ]; then
    exit 0
fi

OPENSSL=${OPENSSL:-openssl}
. "$HERE/../pki/seed.sh"
# Keep sanitizer runtimes of the caller away from these non-instrumented
# tools; any other preload (a moved clock) reaches them and orvo-cli alike.
. "$HERE/../preloads.sh"
drop_sanitizer_preloads
fail() {
    echo "make-corpus: $*" >&2
    exit 1
}
DER() { "$ORVO_PYTHON" "$HERE/der.py" "$@" || fail "der.py $1"; }

# Its own keys: the tests judge its files against the test PKI as strangers.
ORVO_PKI_LABEL=cms-corpus "$HERE/../pki/make-pki.sh" "$OUT/pki" >/dev/null || fail "make-pki.sh"
PKI=$OUT/pki
WORK="$OUT/.work"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
ln -s "$PKI" pki

printf 'Documento firmato del corpus CMS.\n' > doc.txt
"$HERE/make-tsd.sh" doc.txt "$PKI" "$OUT" || fail "make-tsd.sh"

# sign NAME CERTS -- openssl cms options: NAME.p7m signed by ds0 (unless the
# options name other signers), NAME.certs listing CERTS.
sign() {
    local name=$1 certs=$2
    shift 3
    "$OPENSSL" cms -sign -binary -nodetach -in doc.txt -outform DER -out "$name.p7m" "$@" \
        2>"$name.log" || { cat "$name.log" >&2; fail "openssl cms -sign $name"; }
    DER set-order $certs > "$name.certs"
}
DS0=(-signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key")
sign cades-sha256 "pki/ds0.pem" -- -md sha256 -cades "${DS0[@]}"
sign cades-sha512 "pki/ds0.pem" -- -md sha512 -cades "${DS0[@]}"
sign cades-sha1 "pki/ds0.pem" -- -md sha1 -cades "${DS0[@]}"
sign keyid "pki/ds0.pem" -- -md sha256 -cades -keyid "${DS0[@]}"
sign two-signers "pki/ds0.pem pki/ds1.pem pki/inter.pem pki/root.pem" -- -md sha256 \
    "${DS0[@]}" -signer "$PKI/ds1.pem" -inkey "$PKI/ds1.key" -certfile "$PKI/chain.pem"
sign receipt "pki/ds0.pem" -- -md sha256 "${DS0[@]}" -receipt_request_all \
    -receipt_request_to ricevute@example.it
sign pss "pki/ds0.pem" -- -md sha256 "${DS0[@]}" -keyopt rsa_padding_mode:pss

seeded_key cms-ec ec:P-256 ec.key
"$OPENSSL" req -new -x509 -key ec.key -set_serial 0x0EC1 -subj "/C=IT/O=Orvo Test/CN=EC SIGNER" -days 3650 \
    -out ec.pem 2>/dev/null || fail "EC certificate"
sign ec-cert "pki/ds0.pem ec.pem" -- -md sha256 "${DS0[@]}" -certfile ec.pem
sign ec-cert-keyid "pki/ds0.pem ec.pem" -- -md sha256 -keyid "${DS0[@]}" -certfile ec.pem

"$ORVO_PYTHON" -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 400)' > big.bin
# stream NAME IN -- options: NAME.p7m streamed by openssl (BER) over IN.
stream() {
    local name=$1 in=$2
    shift 3
    "$OPENSSL" cms -sign -binary -nodetach -stream -in "$in" -outform DER -out "$name.p7m" \
        "${DS0[@]}" -md sha256 "$@" 2>"$name.log" || { cat "$name.log" >&2; fail "stream $name"; }
    DER set-order pki/ds0.pem > "$name.certs"
}
stream stream-small doc.txt -- -keyid
stream stream-keyid big.bin -- -keyid
stream stream-pkcs7 big.bin --
DER definite stream-keyid.p7m stream-definite.p7m
cp stream-keyid.certs stream-definite.certs
"$OPENSSL" cms -sign -binary -in doc.txt -outform DER -out detached-keyid.p7m "${DS0[@]}" \
    -md sha256 -keyid || fail "openssl cms -sign detached"
DER set-order pki/ds0.pem > detached-keyid.certs
"$OPENSSL" crl2pkcs7 -inform DER -in "$PKI/root-crl.der" -certfile "$PKI/root.pem" -outform DER \
    -out degenerate.p7m || fail "openssl crl2pkcs7"
DER set-order pki/root.pem > degenerate.certs
DES3_KEY=0123456789ABCDEF02468ACE13579BDF0123456789ABCDEF
for form in "" -stream; do
    "$OPENSSL" cms -EncryptedData_encrypt -des3 -secretkey "$DES3_KEY" -binary $form -in doc.txt \
        -outform DER -out "encrypted${form}.p7m" || fail "openssl cms -EncryptedData_encrypt $form"
done
"$OPENSSL" cms -digest_create -binary -in doc.txt -md sha256 -outform DER -out digested.p7m ||
    fail "openssl cms -digest_create"
"$OPENSSL" cms -digest_create -binary -stream -in doc.txt -md sha256 -outform DER \
    -out digested-stream.p7m || fail "openssl cms -digest_create -stream"
for form in "" -stream; do
    "$OPENSSL" cms -data_create -binary $form -in doc.txt -outform DER -out "data${form}.p7m" ||
        fail "openssl cms -data_create $form"
done
"$OPENSSL" cms -encrypt -binary -des3 -in doc.txt -outform DER -out enveloped.p7m \
    "$PKI/ds0.pem" || fail "openssl cms -encrypt"
"$OPENSSL" cms -sign_receipt -binary -inform DER -in receipt.p7m -signer "$PKI/ds1.pem" \
    -inkey "$PKI/ds1.key" -outform DER -out receipt-signed.p7m 2>receipt-signed.log ||
    { cat receipt-signed.log >&2; fail "openssl cms -sign_receipt"; }
"$OPENSSL" ts -query -data doc.txt -sha256 -cert -out doc.tsq 2>/dev/null ||
    fail "openssl ts -query"
"$OPENSSL" ts -reply -config "$PKI/tsa.cnf" -queryfile doc.tsq -token_out -out token.p7m \
    2>/dev/null || fail "openssl ts -reply -token_out"

"$OPENSSL" smime -sign -binary -nodetach -in doc.txt "${DS0[@]}" -out pkcs7.smime 2>/dev/null ||
    fail "openssl smime -sign"
"$OPENSSL" smime -pk7out -in pkcs7.smime -out pkcs7.pem || fail "openssl smime -pk7out"
"$OPENSSL" pkcs7 -in pkcs7.pem -outform DER -out pkcs7.p7m || fail "openssl pkcs7"
DER set-order pki/ds0.pem > pkcs7.certs

DER reverse-signed cades-sha256.p7m "$PKI/ds0.key" reversed.p7m
DER long-form cades-sha256.p7m "$PKI/ds0.key" long-form.p7m
cp cades-sha256.certs reversed.certs
cp cades-sha256.certs long-form.certs
DER indefinite-signer cades-sha256.p7m indefinite-signer.der
DER splice-crls keyid.p7m "$PKI/root-crl.der" crls.p7m
DER splice-crls keyid.p7m "$PKI/root-crl.der" crls-other.p7m --other
cp keyid.certs crls.certs
cp keyid.certs crls-other.certs
DER indefinite-signer cades-sha256.p7m indefinite-signer-unsigned.der --unsigned

# The counter-signature, by FAR's key on the SoftHSM2 test token.
# The signature counter-signed is judged first: its chain is the verifier's
# CA list, kept in the work folder.
"$HERE/../softhsm/make-token.sh" "$WORK/hsm" "$PKI" >/dev/null || fail "make-token.sh"
export ORVO_VERIFY_DIR="$WORK/trust"
cat <("$OPENSSL" x509 -in "$PKI/root.pem" -outform DER) \
    <("$OPENSSL" x509 -in "$PKI/inter.pem" -outform DER) > "$WORK/cas.der" &&
    "$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || fail "orvo-cli verify --load-ca"
SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf" "$CLI" countersign \
    --module "${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}" --key-id FAR --pin-fd 3 \
    --signer "$PKI/ds0.pem" --out countersigned.p7m cades-sha256.p7m 3<<<12345678 >/dev/null ||
    fail "orvo-cli countersign"
# The counter-signer's certificate joins the set.
printf '%s\n' pki/ds0.pem pki/far.pem > countersigned.certs

# ---- attribute, extended and other-format certificates -------------------
cat > names.gen <<'EOF'
[root_gn]
dn=EXPLICIT:4,SEQUENCE:root_name
[root_name]
c=SET:rdn_c
o=SET:rdn_o
cn=SET:rdn_cn
[rdn_c]
v=SEQUENCE:atv_c
[atv_c]
t=OID:countryName
v=PRINTABLESTRING:IT
[rdn_o]
v=SEQUENCE:atv_o
[atv_o]
t=OID:organizationName
v=UTF8:Orvo Test
[rdn_cn]
v=SEQUENCE:atv_cn
[atv_cn]
t=OID:commonName
v=UTF8:Orvo Test Root CA
[sha256rsa]
oid=OID:sha256WithRSAEncryption
p=NULL
[validity]
nb=GENERALIZEDTIME:20250101000000Z
na=GENERALIZEDTIME:20351231235959Z
[attrs]
group=SEQUENCE:attr_group
charging=SEQUENCE:attr_charging
[attr_group]
type=OID:1.3.6.1.5.5.7.10.4
values=SET:group_values
[group_values]
v=SEQUENCE:group_syntax
[group_syntax]
values=SEQUENCE:group_strings
[group_strings]
a=UTF8:firmatari
b=UTF8:notai
[attr_charging]
type=OID:1.3.6.1.5.5.7.10.3
values=SET:charging_values
[charging_values]
v=SEQUENCE:charging_syntax
[charging_syntax]
values=SEQUENCE:charging_strings
[charging_strings]
a=UTF8:centro di costo 7
EOF
cat - names.gen > ac-v2.gen <<'EOF'
asn1=SEQUENCE:acinfo
[acinfo]
version=INTEGER:1
holder=SEQUENCE:holder
issuer=IMPLICIT:0,SEQUENCE:v2form
sig=SEQUENCE:sha256rsa
serial=INTEGER:0x2A
validity=SEQUENCE:validity
attrs=SEQUENCE:attrs
exts=SEQUENCE:exts
[holder]
base=IMPLICIT:0,SEQUENCE:ds0_id
[ds0_id]
issuer=SEQUENCE:root_gn
serial=INTEGER:0x1000
[v2form]
name=SEQUENCE:root_gn
[exts]
norev=SEQUENCE:ext_norev
audit=SEQUENCE:ext_audit
[ext_norev]
id=OID:2.5.29.56
v=OCTWRAP,NULL
[ext_audit]
id=OID:1.3.6.1.5.5.7.1.4
critical=BOOLEAN:true
v=OCTWRAP,FORMAT:HEX,OCTETSTRING:0102030405
EOF
cat - names.gen > ac-v1.gen <<'EOF'
asn1=SEQUENCE:acinfo
[acinfo]
subject=EXPLICIT:1,SEQUENCE:ds0_gn
issuer=SEQUENCE:root_gn
sig=SEQUENCE:sha256rsa
serial=INTEGER:0x2B
validity=SEQUENCE:validity
attrs=SEQUENCE:attrs
iuid=FORMAT:HEX,BITSTRING:0A0B0C
[ds0_gn]
email=IMPLICIT:1,IA5STRING:mario.rossi@example.it
uri=IMPLICIT:6,IA5STRING:urn:orvo:ds0
EOF
cat > other-cert.gen <<'EOF'
asn1=IMPLICIT:3,SEQUENCE:other
[other]
format=OID:1.3.6.1.4.1.55555.3
value=SEQUENCE:other_value
[other_value]
n=INTEGER:5
text=UTF8:altro formato
EOF
for n in ac-v2 ac-v1 other-cert; do
    "$OPENSSL" asn1parse -genconf "$n.gen" -noout -out "$n.body" >/dev/null ||
        fail "asn1parse -genconf $n"
done
mv other-cert.body other-cert.der
DER ext-cert-info "$PKI/ds0.der" ext-cert.body
for n in ac-v2 ac-v1 ext-cert; do
    "$OPENSSL" dgst -sha256 -sign "$PKI/root.key" -out "$n.sig" "$n.body" || fail "sign $n"
    DER assemble "$n.body" "$n.sig" "$n.der"
done
SET_ITEMS=("$PKI/ds0.der:30" ext-cert.der:A0 ac-v1.der:A1 ac-v2.der:A2 other-cert.der:A3)
DER set certset-definite.der A0 definite "${SET_ITEMS[@]}"
DER set certset-indefinite.der A0 indefinite "${SET_ITEMS[@]}"

# Version 1 forms beside cades-sha256.p7m.
"$OPENSSL" cms -sign -binary -in doc.txt -outform DER -out detached-v1.p7m "${DS0[@]}" \
    -md sha256 -cades || fail "openssl cms -sign detached-v1"
"$OPENSSL" cms -sign -binary -nodetach -in doc.txt -outform PEM -out cades-pem.p7m "${DS0[@]}" \
    -md sha256 -cades || fail "openssl cms -sign PEM"
sign no-cades "pki/ds0.pem" -- -md sha256 "${DS0[@]}"
sign noattr "pki/ds0.pem" -- -md sha256 -noattr "${DS0[@]}"
"$OPENSSL" cms -sign -binary -nodetach -in cades-sha256.p7m -outform DER -out again-der.p7m \
    "${DS0[@]}" -md sha256 -cades || fail "openssl cms -sign again-der"
"$OPENSSL" base64 -in cades-sha256.p7m -out cades-sha256.b64 || fail "openssl base64"
"$OPENSSL" cms -sign -binary -nodetach -in cades-sha256.b64 -outform DER -out again-base64.p7m \
    "${DS0[@]}" -md sha256 -cades || fail "openssl cms -sign again-base64"
rm -f cades-sha256.b64
# old.pem: a leaf of root issued from 2010 (a database of its own).
mkdir -p olddb/new
: > olddb/index.txt
echo 1010 > olddb/serial
cat > olddb/ca.cnf <<EOF
[ ca ]
default_ca = old_ca
[ old_ca ]
database        = $WORK/olddb/index.txt
new_certs_dir   = $WORK/olddb/new
serial          = $WORK/olddb/serial
default_md      = sha256
policy          = old_policy
unique_subject  = no
copy_extensions = none
[ old_policy ]
commonName = supplied
[ old_leaf ]
basicConstraints       = CA:FALSE
keyUsage               = critical, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
EOF
seeded_key cms-old rsa:2048 "$PKI/old.key" ||
    fail "old.key"
"$OPENSSL" req -new -key "$PKI/old.key" -subj "/C=IT/O=Orvo Test/CN=OLD SIGNER" \
    -out olddb/old.csr || fail "old.csr"
"$OPENSSL" ca -batch -config olddb/ca.cnf -notext -cert "$PKI/root.pem" -keyfile "$PKI/root.key" \
    -extensions old_leaf -startdate 20100101000000Z -enddate 20391231235959Z -in olddb/old.csr \
    -out "$PKI/old.pem" 2>olddb/ca.log || { cat olddb/ca.log >&2; fail "openssl ca old.pem"; }
sign old-sha1 "pki/old.pem" -- -md sha1 -cades -signer "$PKI/old.pem" -inkey "$PKI/old.key"
DER set-order pki/ds0.pem > detached-v1.certs
for n in cades-pem again-der again-base64; do cp cades-sha256.certs "$n.certs"; done

mv ./*.p7m ./*.certs ./*.der ./*.body ec.pem doc.txt big.bin "$OUT/"
cd "$OUT"
rm -rf "$WORK"
touch "$OUT/done"
