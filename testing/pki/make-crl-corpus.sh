#!/bin/bash
# Makes CRLs and certificates with policy and distribution-point extensions
# for the CRL and policy record tests in OUTDIR with the openssl command line
# tool.
#
#   make-crl-corpus.sh OUTDIR
#
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file.
#
#   policies.der  self-signed, certificatePolicies=ia5org,1.2.3.4,@pol,1.2.3.6
#                 where @pol (1.2.3.5) holds a CPS URI, a userNotice with an
#                 organization, noticeNumbers 1-4 and a UTF8 explicit text,
#                 and a second notice with a BMP explicit text
#   policies.ext  the DER value of that extension (extnValue content)
#   cdp.der       self-signed, crlDistributionPoints=dp1,dp2,dp3: a URI; an
#                 ldap URI with ";binary" and an http URI with reasons
#                 keyCompromise,CACompromise,AACompromise and a dirName
#                 CRLissuer; a relativename
#   cdp.ext       the DER value of that extension
#   qc.der qc.ext       qcStatements: QcCompliance, QcSSCD, limit EUR 5 3,
#                       retention 20, semantics v2 with an NRA URI, QcType
#                       (esign) and QcPDS (a URL in "it")
#   qc-v1.der qc-v1.ext qcStatements: semantics v1 with an NRA URI, limit
#                       978 (numeric) 100 2
#
# CRLs (DER, `openssl ca -gencrl`, issued by ca.pem/ca.key, RSA SHA-256):
#   ca.pem ca.der ca.key   the CRL issuer "CN=CRL Corpus CA"; other.pem a CA
#                          of the same name with another key
#   leaf-kc.der leaf-hold.der leaf-comp.der leaf-top.der leaf-20.der
#                          certificates revoked in crl-reasons.der: reason
#                          keyCompromise; certificateHold with hold
#                          instruction; an invalidity date; a serial with the
#                          top bit set; a 20-byte serial
#   crl-reasons.der  those five entries, CRL number, AKI
#   crl-idp.der      the same with a critical issuingDistributionPoint (URI,
#                    onlyuser, onlysomereasons keyCompromise,CACompromise)
#   crl-delta.der    the same with a critical delta CRL indicator 1000
#   crl-v1.der       v1: no extensions, no entries, times in 2051
#                    (GeneralizedTime)
#   crl-20000.der crl-100000.der crl-200000.der  that many entries, each with
#                    reason keyCompromise, serials 100000, 100001, ... (hex)
#   *.crl.tbs        the body of each CRL (`asn1parse -strparse` of the
#                    first inner element)
#
# Hand-built values (`asn1parse -genconf`, CRLs signed with
# `openssl dgst -sign` by ca.key over the body they carry):
#   crl-nonext.der   v2 with two entries (reason, top-bit serial with a
#                    GeneralizedTime date) and a CRL number, no nextUpdate
#   crl-zero.der     crl-nonext's body with a 00 byte before the issuer
#                    (lengths fixed), signed over that body
#   crl-zero-entry.der  the same with the 00 before the second entry
#   dp-after2.der    a DistributionPoint with an element after [2]
#   cdp-after2.der   a CRL distribution points value holding it
#   idp-empty.der    an issuing distribution point 30 00
#   idp-24.der       one with only [2] and [4] (onlyCA, indirect)
#   notice-after.der a user notice with an element after its text
#   qc-info.der      statements where QC compliance carries information
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
OUT=$1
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

seeded_key key rsa:2048 key.pem

cat > policies.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
utf8 = yes
string_mask = utf8only
[dn]
CN = Policy Corpus
[ext]
certificatePolicies = ia5org,1.2.3.4,@pol,1.2.3.6
[pol]
policyIdentifier = 1.2.3.5
CPS.1 = "http://cps.example.test/cps"
userNotice.1 = @notice1
userNotice.2 = @notice2
[notice1]
organization = "Orvo Corpus"
noticeNumbers = 1,2,3,4
explicitText = "UTF8:Firma qualificata è valida"
[notice2]
explicitText = "BMP:Second notice"
CNF
"$OPENSSL" req -x509 -new -key key.pem -config policies.cnf -days 3650 -outform DER \
    -out policies.der 2>/dev/null
# The extension value: the OCTET STRING content of the certificatePolicies
# extension (the element after its OID).
off=$("$OPENSSL" asn1parse -inform DER -in policies.der |
    awk '/X509v3 Certificate Policies/ {getline; sub(/:.*/, "", $1); print $1; exit}')
"$OPENSSL" asn1parse -inform DER -in policies.der -strparse "$off" -noout -out policies.ext

cat > cdp.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Distribution Point Corpus
[ext]
crlDistributionPoints = dp1,dp2,dp3
[dp1]
fullname = URI:http://crl.example.test/one.crl
[dp2]
fullname = URI:ldap://ldap.example.test/cn=CA?certificateRevocationList;binary,URI:http://crl.example.test/two.crl
reasons = keyCompromise,CACompromise,AACompromise
CRLissuer = dirName:issuer_dn
[issuer_dn]
O = Orvo
CN = CRL Issuer
[dp3]
relativename = rdn
[rdn]
CN = Relative Name
CNF
"$OPENSSL" req -x509 -new -key key.pem -config cdp.cnf -days 3650 -outform DER -out cdp.der \
    2>/dev/null
off=$("$OPENSSL" asn1parse -inform DER -in cdp.der |
    awk '/X509v3 CRL Distribution Points/ {getline; sub(/:.*/, "", $1); print $1; exit}')
"$OPENSSL" asn1parse -inform DER -in cdp.der -strparse "$off" -noout -out cdp.ext

cat > qc.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = QC Corpus
[ext]
1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs
[qcs]
s1 = SEQUENCE:compliance
s2 = SEQUENCE:sscd
s3 = SEQUENCE:limit
s4 = SEQUENCE:retention
s5 = SEQUENCE:semantics2
s6 = SEQUENCE:qctype
s7 = SEQUENCE:pds
[compliance]
id = OID:0.4.0.1862.1.1
[sscd]
id = OID:0.4.0.1862.1.4
[limit]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:eur
[eur]
currency = PRINTABLESTRING:EUR
amount = INTEGER:5
exponent = INTEGER:3
[retention]
id = OID:0.4.0.1862.1.3
years = INTEGER:20
[semantics2]
id = OID:1.3.6.1.5.5.7.11.2
info = SEQUENCE:sem2info
[sem2info]
sid = OID:0.4.0.194121.1.1
nra = SEQUENCE:nra
[nra]
uri = IMPLICIT:6,IA5STRING:http://nra.example.test/
[qctype]
id = OID:0.4.0.1862.1.6
types = SEQUENCE:types
[types]
esign = OID:0.4.0.1862.1.6.1
[pds]
id = OID:0.4.0.1862.1.5
locations = SEQUENCE:pdslist
[pdslist]
loc = SEQUENCE:pdsit
[pdsit]
url = IA5STRING:https://pds.example.test/it.pdf
lang = PRINTABLESTRING:it
[qcv1]
s1 = SEQUENCE:semantics1
s2 = SEQUENCE:limit978
[semantics1]
id = OID:1.3.6.1.5.5.7.11.1
info = SEQUENCE:sem1info
[sem1info]
sid = OID:1.2.3.7
nra = SEQUENCE:nra
[limit978]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:num
[num]
currency = INTEGER:978
amount = INTEGER:100
exponent = INTEGER:2
CNF
sed 's/^1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs$/1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcv1/' qc.cnf > qc-v1.cnf
for name in qc qc-v1; do
    "$OPENSSL" req -x509 -new -key key.pem -config "$name.cnf" -days 3650 -outform DER \
        -out "$name.der" 2>/dev/null
    off=$("$OPENSSL" asn1parse -inform DER -in "$name.der" |
        awk '/qcStatements/ {getline; sub(/:.*/, "", $1); print $1; exit}')
    "$OPENSSL" asn1parse -inform DER -in "$name.der" -strparse "$off" -noout -out "$name.ext"
done

# ---------------------------------------------------------------- CRLs
seeded_key ca rsa:2048 ca.key
seeded_key other rsa:2048 other.key
"$OPENSSL" req -x509 -key ca.key -set_serial 0x0C01 -out ca.pem -days 3650 \
    -subj "/O=Orvo/CN=CRL Corpus CA" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >/dev/null 2>&1
"$OPENSSL" x509 -in ca.pem -outform DER -out ca.der
"$OPENSSL" req -x509 -key other.key -set_serial 0x0C02 -out other.pem -days 3650 \
    -subj "/O=Orvo/CN=CRL Corpus CA" >/dev/null 2>&1
mkdir -p ca/newcerts
: > ca/index.txt
echo 1000 > ca/crlnumber
cat > ca.cnf <<'CNF'
[ca]
default_ca = d
[d]
dir = ca
database = ca/index.txt
new_certs_dir = ca/newcerts
serial = ca/serial
crlnumber = ca/crlnumber
default_md = sha256
default_days = 365
default_crl_days = 7
policy = any
unique_subject = no
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
[crl_ext]
authorityKeyIdentifier = keyid:always
[crl_idp]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idp
[idp]
fullname = URI:http://crl.example.test/ca.crl
onlyuser = TRUE
onlysomereasons = keyCompromise,CACompromise
[crl_delta]
authorityKeyIdentifier = keyid:always
deltaCRL = critical,ASN1:INTEGER:1000
CNF
CA="$OPENSSL ca -config ca.cnf -keyfile ca.key -cert ca.pem -batch"
issue() {  # name serial-hex
    echo "$2" > ca/serial
    seeded_key "$1" rsa:2048 "$1.key"
    "$OPENSSL" req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" \
        >/dev/null 2>&1
    $CA -in "$1.csr" -out "$1.pem" -notext >/dev/null 2>&1
    "$OPENSSL" x509 -in "$1.pem" -outform DER -out "$1.der"
}
issue leaf-kc 1001
issue leaf-hold 1002
issue leaf-comp 1003
issue leaf-top 80112233
issue leaf-20 7F0102030405060708090A0B0C0D0E0F10111213
$CA -revoke leaf-kc.pem -crl_reason keyCompromise >/dev/null 2>&1
$CA -revoke leaf-hold.pem -crl_hold 1.2.840.10040.2.2 >/dev/null 2>&1
$CA -revoke leaf-comp.pem -crl_compromise 20240101120000Z >/dev/null 2>&1
$CA -revoke leaf-top.pem -crl_reason superseded >/dev/null 2>&1
$CA -revoke leaf-20.pem >/dev/null 2>&1
gencrl() {  # name extensions-section-or-empty [more options]
    local name=$1 ext=$2
    shift 2
    $CA -gencrl ${ext:+-crlexts "$ext"} "$@" -out "$name.pem" >/dev/null 2>&1
    "$OPENSSL" crl -in "$name.pem" -outform DER -out "$name.der"
    local body
    body=$("$OPENSSL" asn1parse -inform DER -in "$name.der" | awk 'NR == 2 { sub(/:.*/, "", $1); print $1 }')
    "$OPENSSL" asn1parse -inform DER -in "$name.der" -strparse "$body" -noout -out "$name.crl.tbs"
}
gencrl crl-reasons crl_ext
gencrl crl-idp crl_idp
gencrl crl-delta crl_delta
cp ca/index.txt index.small
: > ca/index.txt
# Without a CRL number openssl writes a v1 CRL.
grep -v '^crlnumber' ca.cnf > ca-v1.cnf
CA="$OPENSSL ca -config ca-v1.cnf -keyfile ca.key -cert ca.pem -batch"
gencrl crl-v1 "" -crl_lastupdate 20510101000000Z -crl_nextupdate 20510201000000Z
CA="$OPENSSL ca -config ca.cnf -keyfile ca.key -cert ca.pem -batch"
for n in 20000 100000 200000; do
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
        printf "R\t301231000000Z\t240101000000Z,keyCompromise\t%06X\tunknown\t/CN=x%d\n", 1048576 + i, i }' \
        > ca/index.txt
    gencrl "crl-$n" crl_ext
done
cp index.small ca/index.txt

# ---------------------------------------------------------- hand-built values
cat > nonext.gen <<'GEN'
asn1 = SEQUENCE:tbs
[tbs]
version = INTEGER:1
sig = SEQUENCE:alg
issuer = SEQUENCE:issuer
this = UTCTIME:240101000000Z
revoked = SEQUENCE:revoked
ext = EXPLICIT:0,SEQUENCE:crlexts
[alg]
oid = OID:sha256WithRSAEncryption
p = NULL
[issuer]
o = SET:rdn_o
cn = SET:rdn_cn
[rdn_o]
v = SEQUENCE:atv_o
[atv_o]
t = OID:organizationName
v = UTF8:Orvo
[rdn_cn]
v = SEQUENCE:atv_cn
[atv_cn]
t = OID:commonName
v = UTF8:CRL Corpus CA
[revoked]
e1 = SEQUENCE:e1
e2 = SEQUENCE:e2
[e1]
serial = INTEGER:0x1001
date = UTCTIME:240102000000Z
ext = SEQUENCE:e1ext
[e1ext]
reason = SEQUENCE:reason
[reason]
id = OID:2.5.29.21
v = OCTWRAP,ENUMERATED:1
[e2]
serial = INTEGER:0x80112233
date = GENERALIZEDTIME:20510103000000Z
[crlexts]
num = SEQUENCE:crlnum
[crlnum]
id = OID:2.5.29.20
v = OCTWRAP,INTEGER:7
GEN
"$OPENSSL" asn1parse -genconf nonext.gen -noout -out crl-nonext.crl.tbs >/dev/null
# DER helpers of the hand-built CRLs:
#   derbytes.py sign TBS SIG OUT   OUT = the CRL of body TBS, sha256WithRSA
#                                  and signature SIG
#   derbytes.py zero TBS OUT WHERE OUT = TBS with a 00 byte before the issuer
#                                  (WHERE issuer) or before the second entry
#                                  (WHERE entry), enclosing lengths grown
cat > derbytes.py <<'PY'
import sys
def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content
def header(d, i):
    n = d[i + 1]
    if n < 0x80:
        return 2, n
    k = n & 0x7F
    return 2 + k, int.from_bytes(d[i + 2:i + 2 + k], "big")
def children(content):
    out, i = [], 0
    while i < len(content):
        h, n = header(content, i)
        out.append(content[i:i + h + n])
        i += h + n
    return out
def read(p):
    with open(p, "rb") as f:
        return f.read()
def write(p, data):
    with open(p, "wb") as f:
        f.write(data)
if sys.argv[1] == "sign":
    alg = bytes.fromhex("300d06092a864886f70d01010b0500")
    write(sys.argv[4], der(0x30, read(sys.argv[2]) + alg + der(0x03, b"\x00" + read(sys.argv[3]))))
else:
    d = read(sys.argv[2])
    h, n = header(d, 0)
    items = children(d[h:h + n])
    if sys.argv[4] == "issuer":
        items[2] = b"\x00" + items[2]       # version, signature, issuer
    else:
        ih, il = header(items[4], 0)        # the revoked list
        entries = children(items[4][ih:ih + il])
        entries[1] = b"\x00" + entries[1]
        items[4] = der(0x30, b"".join(entries))
    write(sys.argv[3], der(0x30, b"".join(items)))
PY
# Writes NAME.der from the body NAME.crl.tbs signed by ca.key.
signcrl() {
    "$OPENSSL" dgst -sha256 -sign ca.key -out "$1.sig" "$1.crl.tbs"
    "$ORVO_PYTHON" derbytes.py sign "$1.crl.tbs" "$1.sig" "$1.der"
    rm -f "$1.sig"
}
signcrl crl-nonext
zero() {  # name where
    "$ORVO_PYTHON" derbytes.py zero crl-nonext.crl.tbs "$1.crl.tbs" "$2"
    signcrl "$1"
}
zero crl-zero issuer
zero crl-zero-entry entry

value() {  # name, then the genconf text on stdin
    cat > "$1.gen"
    "$OPENSSL" asn1parse -genconf "$1.gen" -noout -out "$1.der" >/dev/null
}
value dp-after2 <<'GEN'
asn1 = SEQUENCE:dp
[dp]
issuer = IMPLICIT:2,SEQUENCE:gn
after = NULL
[gn]
uri = IMPLICIT:6,IA5STRING:http://crl.example.test/
GEN
value cdp-after2 <<'GEN'
asn1 = SEQUENCE:cdp
[cdp]
first = SEQUENCE:dp1
second = SEQUENCE:dp
[dp1]
name = EXPLICIT:0,IMPLICIT:0,SEQUENCE:gn
[dp]
issuer = IMPLICIT:2,SEQUENCE:gn
after = NULL
[gn]
uri = IMPLICIT:6,IA5STRING:http://crl.example.test/
GEN
printf '\x30\x00' > idp-empty.der
value idp-24 <<'GEN'
asn1 = SEQUENCE:idp
[idp]
ca = IMPLICIT:2,BOOLEAN:true
indirect = IMPLICIT:4,BOOLEAN:true
GEN
value notice-after <<'GEN'
asn1 = SEQUENCE:notice
[notice]
text = UTF8:testo
after = NULL
GEN
value qc-info <<'GEN'
asn1 = SEQUENCE:qcs
[qcs]
s1 = SEQUENCE:sscd
s2 = SEQUENCE:compliance
[sscd]
id = OID:0.4.0.1862.1.4
[compliance]
id = OID:0.4.0.1862.1.1
info = INTEGER:1
GEN

touch done
