#!/bin/bash
# Makes OCSP requests and responses and time-stamp records for the OCSP and
# time-stamp record tests in OUTDIR with the openssl command line tool.
#
#   make-ocsp-corpus.sh CRLDIR PKIDIR OUTDIR
#
# CRLDIR is the corpus of make-crl-corpus.sh: its CA (ca.pem, ca.key) and CA
# database (ca/index.txt, copied, never written) answer the OCSP requests.
# PKIDIR is the test PKI of make-pki.sh: its TSA (tsa.pem, tsa.key, tsa.cnf)
# stamps. Idempotent: does nothing when OUTDIR/done exists. Concurrent calls
# on the same OUTDIR are serialised with a lock file.
#
# OCSP (DER unless .pem; *.txt is `openssl ocsp -req_text` / `-resp_text
# -noverify` of the file of the same name):
#   ca.pem ca.der          the CA (copy of CRLDIR's)
#   ocsp.pem ocsp.key      responder of the CA, EKU OCSPSigning, serial 3001
#   good.pem good.der      a leaf of the CA, serial 2001, not revoked
#   index.txt              the CA database with the good leaf added
#   req-one.der            -cert good -no_nonce
#   req-nonce.der          -cert good with a nonce
#   req-three.der          -cert good -cert leaf-kc -cert leaf-hold -no_nonce
#   req-signed.der         req-three signed by the good leaf (-signer -signkey
#                          -sign_other ca.pem): requestorName [1], two certificates
#   req-serial.der         -serial 0x99 -no_nonce
#   req-*.tbs              the TBSRequest of each request
#   resp-good.der          good, -ndays 7 (nextUpdate)
#   resp-revoked.der       leaf-kc: revoked, keyCompromise
#   resp-hold.der          leaf-hold: revoked, certificateHold, holdInstructionCode
#   resp-unknown.der       serial 0x99: unknown
#   resp-nonce.der         good, no -ndays, the request's nonce echoed
#   resp-three.der         good, revoked and hold in one response
#   resp-nocerts.der       good, -resp_no_certs
#   resp-keyid.der         good, -resp_key_id (responder by key hash)
#   resp-ca.der            good, signed by the CA itself
#   resp-ec.der resp-ec-nocerts.der  good, signed with ECDSA by ocsp-ec.pem
#                          (P-256, EKU OCSPSigning, serial 3002), with and
#                          without its certificate
#   resp-*.basic           the BasicOCSPResponse of each response
#   resp-*.tbs             its ResponseData
#   resp-status-N.der      30 03 0A 01 0N for N = 1, 2, 3, 5, 6
#   resp-zero.der          resp-good with a 00 byte inserted before producedAt
#                          (lengths fixed)
#   crlid-ia5.der          CrlID { [0] IA5String URL, [1] 1000, [2] GeneralizedTime }
#   crlid-octet.der        the same with the URL in an OCTET STRING
#   crlid-utc.der          [2] holding a UTCTime
#   crlid-num.der          [1] alone
#   certid-mixed.der       a CertID whose two hashes have 20 and 32 bytes
#
# Time-stamps (tsa.cnf: PKIDIR's TSA with the sections below):
#   tsa_full   accuracy secs:1 millisecs:500 microsecs:100, ordering, tsa_name,
#              clock_precision_digits 3, serial file 7FFFFFFFFFFFFFFF01
#   tsa_full6  the same with clock_precision_digits 6
#   tsa_min    tsa_name=no, ordering=no, no accuracy
#   tsa_256    digests=sha256 only
#   query-nonce.tsq query.tsq   -sha256 over "orvo", with and without nonce
#   query-top.tsq   nonce 0x80A1B2C3D4E5F60718 (top bit set), built with genconf
#   query-sha1.tsq  -sha1
#   ts-full.tsr ts-full6.tsr ts-min.tsr ts-top.tsr   replies (query-nonce,
#                   query-nonce, query, query-top)
#   ts-reject.tsr   query-sha1 against tsa_256: status 2, failInfo badAlg
#   *.tst           the token of each granted reply (-token_out)
#   *.tstinfo       the TSTInfo inside that token
#   *.txt           `openssl ts -reply -in R -text` of each reply
#   alt.tstinfo     an AltTSTInfo by genconf: policy SEQUENCE { OID }, accuracy
#                   { INTEGER 1, A0 02 01 F4 }, nonce, serial 0x0102030405
#   rfc.tstinfo     the same values in the RFC 3161 layout (accuracy 80 02 01 F4)
#   alt.tst rfc.tst tokens over alt.tstinfo and rfc.tstinfo by `openssl cms -sign`
#   tsaname.der     the TSA's subject name (DER)
set -euo pipefail
export LC_ALL=C

if [ $# -ne 3 ]; then
    echo "usage: $0 CRLDIR PKIDIR OUTDIR" >&2
    exit 2
fi
CRL=$(cd "$1" && pwd)
PKI=$(cd "$2" && pwd)
OUT=$3
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

exec 9>"$OUT/.lock"
flock 9
if [ -e "$OUT/done" ]; then
    exit 0
fi

OPENSSL=${OPENSSL:-openssl}
. "$(dirname "${BASH_SOURCE[0]}")/seed.sh"
# Keep sanitizer runtimes of the caller away from these non-instrumented tools.
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS || true
cd "$OUT"
die() {
    echo "make-ocsp-corpus: $*" >&2
    exit 1
}

# awk reads listings to their end: with pipefail, an early exit would fail
# the writer.
# DER element surgery (python3): the byte offset of element PATH (indexes
# of nested elements from the top, "0.2.1"), and a copy with a byte inserted
# before an element and every enclosing length rewritten.
cat > der.py <<'PY'
import sys

def header(d, i):
    t = d[i]; i += 1
    n = d[i]; i += 1
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(d[i:i + k], 'big'); i += k
    return t, i, n

def length_octets(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b

def insert(d, path, byte):
    # d holds one element; path walks into constructed or OCTET STRING content.
    t, c, n = header(d, 0)
    content = d[c:c + n]
    if not path:
        return bytes([byte]) + d
    k, rest = path[0], path[1:]
    i = 0
    for _ in range(k):
        _, ci, cn = header(content, i)
        i = ci + cn
    _, ci, cn = header(content, i)
    child = insert(content[i:ci + cn], rest, byte)
    content = content[:i] + child + content[ci + cn:]
    return bytes([t]) + length_octets(len(content)) + content

if sys.argv[1] == 'insert':
    d = open(sys.argv[2], 'rb').read()
    path = [int(x) for x in sys.argv[3].split('.')] if sys.argv[3] else []
    open(sys.argv[4], 'wb').write(insert(d, path, int(sys.argv[5], 16)))
PY

# ---------------------------------------------------------------- OCSP
cp "$CRL/ca.pem" ca.pem
cp "$CRL/ca.der" ca.der
cp "$CRL/ca/index.txt" index.txt
mkleaf() {  # name serial subject extensions [key options]
    seeded_key "$1" "${5:-rsa:2048}" "$1.key"
    "$OPENSSL" req -new -key "$1.key" -subj "$3" -out "$1.csr" \
        >/dev/null 2>&1
    printf '%b' "$4" > "$1.ext"
    "$OPENSSL" x509 -req -in "$1.csr" -CA ca.pem -CAkey "$CRL/ca.key" -set_serial "0x$2" \
        -days 3650 -extfile "$1.ext" -out "$1.pem" >/dev/null 2>&1 || die "could not issue $1"
    "$OPENSSL" x509 -in "$1.pem" -outform DER -out "$1.der"
}
mkleaf ocsp 3001 "/O=Orvo/CN=OCSP Responder" \
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=OCSPSigning\n'
mkleaf good 2001 "/CN=leaf-good" 'basicConstraints=CA:FALSE\n'
mkleaf ocsp-ec 3002 "/O=Orvo/CN=OCSP Responder EC" \
    'basicConstraints=CA:FALSE\nextendedKeyUsage=OCSPSigning\n' \
    ec:P-256
expiry=$(date -u -d "$("$OPENSSL" x509 -in good.pem -noout -enddate | sed 's/notAfter=//')" \
    +%y%m%d%H%M%SZ)
printf 'V\t%s\t\t2001\tunknown\t/CN=leaf-good\n' "$expiry" >> index.txt

REQ="$OPENSSL ocsp -issuer ca.pem"
$REQ -cert good.pem -no_nonce -reqout req-one.der >/dev/null
$REQ -cert good.pem -nonce -reqout req-nonce.der >/dev/null
$REQ -cert good.pem -cert "$CRL/leaf-kc.pem" -cert "$CRL/leaf-hold.pem" -no_nonce \
    -reqout req-three.der >/dev/null
$REQ -cert good.pem -cert "$CRL/leaf-kc.pem" -cert "$CRL/leaf-hold.pem" -no_nonce \
    -signer good.pem -signkey good.key -sign_other ca.pem -reqout req-signed.der >/dev/null
$REQ -serial 0x99 -no_nonce -reqout req-serial.der >/dev/null
# The first element inside the outer SEQUENCE: the body.
first_inner() {
    "$OPENSSL" asn1parse -inform DER -in "$1" | awk 'NR == 2 { sub(/:.*/, "", $1); print $1 }'
}
for r in req-*.der; do
    "$OPENSSL" ocsp -reqin "$r" -req_text > "${r%.der}.txt"
    "$OPENSSL" asn1parse -inform DER -in "$r" -strparse "$(first_inner "$r")" -noout \
        -out "${r%.der}.tbs"
done

RESP="$OPENSSL ocsp -index index.txt -CA ca.pem"
respond() {  # name request [options]
    local name=$1 req=$2
    shift 2
    $RESP -reqin "$req" -respout "resp-$name.der" "$@" >/dev/null 2>&1 ||
        die "no response $name"
}
respond good req-one.der -rsigner ocsp.pem -rkey ocsp.key -ndays 7
$REQ -cert "$CRL/leaf-kc.pem" -no_nonce -reqout req-kc.der >/dev/null
$REQ -cert "$CRL/leaf-hold.pem" -no_nonce -reqout req-hold.der >/dev/null
respond revoked req-kc.der -rsigner ocsp.pem -rkey ocsp.key -ndays 7
respond hold req-hold.der -rsigner ocsp.pem -rkey ocsp.key -ndays 7
respond unknown req-serial.der -rsigner ocsp.pem -rkey ocsp.key -ndays 7
respond nonce req-nonce.der -rsigner ocsp.pem -rkey ocsp.key
respond three req-three.der -rsigner ocsp.pem -rkey ocsp.key -ndays 7
respond nocerts req-one.der -rsigner ocsp.pem -rkey ocsp.key -resp_no_certs
respond keyid req-one.der -rsigner ocsp.pem -rkey ocsp.key -resp_key_id
respond ca req-one.der -rsigner ca.pem -rkey "$CRL/ca.key"
respond ec req-one.der -rsigner ocsp-ec.pem -rkey ocsp-ec.key
respond ec-nocerts req-one.der -rsigner ocsp-ec.pem -rkey ocsp-ec.key -resp_no_certs
rm -f req-kc.* req-hold.*
for r in resp-*.der; do
    base=${r%.der}
    "$OPENSSL" ocsp -respin "$r" -resp_text -noverify > "$base.txt"
    # The BasicOCSPResponse: the content of the OCTET STRING of ResponseBytes.
    off=$("$OPENSSL" asn1parse -inform DER -in "$r" |
        awk '!found && /OCTET STRING/ { sub(/:.*/, "", $1); print $1; found = 1 }')
    "$OPENSSL" asn1parse -inform DER -in "$r" -strparse "$off" -noout -out "$base.basic"
    "$OPENSSL" asn1parse -inform DER -in "$base.basic" -strparse "$(first_inner "$base.basic")" \
        -noout -out "$base.tbs"
done
# ResponseBytes is element 0.1 of the response ([0] then the SEQUENCE), its
# OCTET STRING 0.1.0.1 holds the BasicOCSPResponse, whose ResponseData is
# .0; in it [0] version is absent, so producedAt is element 1.
"$ORVO_PYTHON" der.py insert resp-good.der 1.0.1.0.0.1 resp-zero.der 00

gen() {  # out config
    printf '%s\n' "$2" > gen.cnf
    "$OPENSSL" asn1parse -genconf gen.cnf -noout -out "$1" || die "genconf $1"
}
for s in 1 2 3 5 6; do
    gen "resp-status-$s.der" "asn1=SEQUENCE:r
[r]
s=ENUMERATED:$s"
done
gen crlid-ia5.der 'asn1=SEQUENCE:c
[c]
url=EXP:0,IA5STRING:http://crl.example.test/ca.crl
num=EXP:1,INTEGER:1000
time=EXP:2,GENTIME:20261201103000Z'
gen crlid-octet.der 'asn1=SEQUENCE:c
[c]
url=EXP:0,FORMAT:ASCII,OCTETSTRING:http://crl.example.test/ca.crl
num=EXP:1,INTEGER:1000'
gen crlid-utc.der 'asn1=SEQUENCE:c
[c]
time=EXP:2,UTCTIME:261201103000Z'
gen crlid-num.der 'asn1=SEQUENCE:c
[c]
num=EXP:1,INTEGER:0x0102030405060708090A'
gen certid-mixed.der 'asn1=SEQUENCE:c
[c]
alg=SEQUENCE:alg
name=FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F10111213
key=FORMAT:HEX,OCTETSTRING:202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F
serial=INTEGER:0x2001
[alg]
oid=OID:sha1
null=NULL'

# ---------------------------------------------------------- time-stamps
cp "$PKI/tsa.cnf" tsa.cnf
tsa_section() {  # name serial-file extra-lines
    cat >> tsa.cnf <<EOF

[ $1 ]
serial                 = $2
crypto_device          = builtin
signer_cert            = $PKI/tsa.pem
certs                  = $PKI/root.pem
signer_key             = $PKI/tsa.key
signer_digest          = sha256
default_policy         = 1.3.6.1.4.1.55555.1.1
ess_cert_id_chain      = no
ess_cert_id_alg        = sha256
$3
EOF
}
tsa_section tsa_full serial-full "digests = sha1, sha256
accuracy = secs:1,millisecs:500,microsecs:100
ordering = yes
tsa_name = yes
clock_precision_digits = 3"
tsa_section tsa_full6 serial-full6 "digests = sha1, sha256
accuracy = secs:1,millisecs:500,microsecs:100
ordering = yes
tsa_name = yes
clock_precision_digits = 6"
tsa_section tsa_min serial-min "digests = sha1, sha256
ordering = no
tsa_name = no"
tsa_section tsa_256 serial-256 "digests = sha256"
echo 7FFFFFFFFFFFFFFF01 > serial-full
echo 7FFFFFFFFFFFFFFF01 > serial-full6
echo 01 > serial-min
echo 01 > serial-256

printf 'orvo' > stamped.txt
"$OPENSSL" ts -query -data stamped.txt -sha256 -cert -out query-nonce.tsq 2>/dev/null
"$OPENSSL" ts -query -data stamped.txt -sha256 -cert -no_nonce -out query.tsq 2>/dev/null
"$OPENSSL" ts -query -data stamped.txt -sha1 -cert -no_nonce -out query-sha1.tsq 2>/dev/null
hash=$("$OPENSSL" dgst -sha256 -r stamped.txt | cut -d' ' -f1)
gen query-top.tsq "asn1=SEQUENCE:q
[q]
version=INTEGER:1
imprint=SEQUENCE:imprint
nonce=INTEGER:0x80A1B2C3D4E5F60718
cert=BOOLEAN:TRUE
[imprint]
alg=SEQUENCE:alg
hash=FORMAT:HEX,OCTETSTRING:$hash
[alg]
oid=OID:sha256
null=NULL"

reply() {  # name section query
    "$OPENSSL" ts -reply -config tsa.cnf -section "$2" -queryfile "$3" -out "$1.tsr" \
        2>/dev/null || die "no reply $1"
    "$OPENSSL" ts -reply -in "$1.tsr" -text > "$1.txt" 2>/dev/null
}
tstinfo() {  # token-file out
    local off
    off=$("$OPENSSL" asn1parse -inform DER -in "$1" |
        awk '!found && /id-smime-ct-TSTInfo/ { getline; getline; sub(/:.*/, "", $1); print $1; found = 1 }')
    "$OPENSSL" asn1parse -inform DER -in "$1" -strparse "$off" -noout -out "$2"
}
for spec in full:tsa_full:query-nonce full6:tsa_full6:query-nonce min:tsa_min:query \
            top:tsa_full:query-top; do
    IFS=: read -r name section query <<< "$spec"
    reply "ts-$name" "$section" "$query.tsq"
    "$OPENSSL" ts -reply -in "ts-$name.tsr" -token_out -out "ts-$name.tst" 2>/dev/null
    tstinfo "ts-$name.tst" "ts-$name.tstinfo"
done
reply ts-reject tsa_256 query-sha1.tsq

"$OPENSSL" x509 -in "$PKI/tsa.pem" -outform DER -out tsa.der
"$OPENSSL" asn1parse -inform DER -in tsa.der -strparse \
    "$("$OPENSSL" asn1parse -inform DER -in tsa.der |
        awk '$1 ~ /:d=2$/ && /SEQUENCE/ && ++n == 4 { sub(/:.*/, "", $1); print $1 }')" \
    -noout -out tsaname.der

# The second layout: the policy as a PolicyInformation and the accuracy's
# millis under A0 (genconf writes IMP:0 as 80, patched below).
tst_values="version=INTEGER:1
policy=POLICY
imprint=SEQUENCE:imprint
serial=INTEGER:0x0102030405
time=GENTIME:20261212101500.25Z
accuracy=SEQUENCE:acc
nonce=INTEGER:0x1234
[imprint]
alg=SEQUENCE:alg
hash=FORMAT:HEX,OCTETSTRING:$hash
[alg]
oid=OID:sha256
null=NULL
[acc]
secs=INTEGER:1
millis=IMP:0,INTEGER:500
[pol]
oid=OID:1.3.6.1.4.1.55555.1.1"
gen alt.tstinfo "asn1=SEQUENCE:t
[t]
${tst_values/policy=POLICY/policy=SEQUENCE:pol}"
gen rfc.tstinfo "asn1=SEQUENCE:t
[t]
${tst_values/policy=POLICY/policy=OID:1.3.6.1.4.1.55555.1.1}"
perl -0777 -pi -e 's/\x80\x02\x01\xF4/\xA0\x02\x01\xF4/' alt.tstinfo
for layout in alt rfc; do
    "$OPENSSL" cms -sign -in "$layout.tstinfo" -econtent_type id-smime-ct-TSTInfo -nodetach \
        -binary -md sha256 -signer "$PKI/tsa.pem" -inkey "$PKI/tsa.key" -nosmimecap \
        -outform DER -out "$layout.tst" 2>/dev/null || die "no token over $layout.tstinfo"
done

rm -f ./*.csr ./*.ext gen.cnf
chmod 0644 ./*
chmod 0600 ./*.key
touch done
