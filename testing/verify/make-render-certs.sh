#!/bin/bash
# Makes self-signed certificates for the certificate rendering tests in
# OUTDIR with the openssl command line tool (RSA 2048 key, DER).
#
#   make-render-certs.sh OUTDIR
#
#   full.der     subject with every labelled attribute type (C, O, OU, ST,
#                L, CN, serialNumber, DC, SN, GN, title, dnQualifier,
#                pseudonym, emailAddress, description) and an unknown OID
#                1.2.3.4.5; subjectDirectoryAttributes dateOfBirth,
#                placeOfBirth (UTF8 "Città"), gender, countryOfCitizenship,
#                countryOfResidence; certificatePolicies 1.3.6.1.4.1.99.1
#                with a CPS URI and the same explicit text as UTF8String
#                and BMPString ("Firma qualificata è valida €"); qcStatements QcCompliance, limit EUR 5 x 10^12,
#                limit 978 (numeric) 5 x 10^3, retention 20, QcSSCD
#   ctrl.der     CN "CTRL<U+0001>CHAR" (a control character) and a user
#                notice whose UTF8String explicit text holds the invalid
#                bytes FF FE: "BAD<FF><FE>TEXT" (patched into a signed
#                certificate: the signature no longer holds)
#   badname.der  O a UTF8String holding the invalid bytes FF FE
#                ("BAD<FF><FE>BYTES"), patched the same way
#   plain.der    v3 without extensions other than the defaults of req
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
OUT=$1
. "$(dirname "${BASH_SOURCE[0]}")/../pki/seed.sh"
mkdir -p "$OUT"
cd "$OUT"
OPENSSL=${OPENSSL:-openssl}
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS || true

seeded_key render rsa:2048 key.pem

cat > full.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
utf8 = yes
string_mask = utf8only
[dn]
C = IT
O = Orvo Render
OU = Prove
ST = RM
L = Roma
CN = Render Full
serialNumber = TINIT-RNDFLL80A01H501U
DC = example
SN = Rossi
GN = Mario
title = Dottore
dnQualifier = Q1
pseudonym = Pseudo
emailAddress = render@example.test
description = Descrizione
# the config reader drops a leading "1." (its multi-value prefix)
1.1.2.3.4.5 = unknown type
[ext]
basicConstraints = CA:FALSE
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
2.5.29.9 = ASN1:SEQUENCE:sda
2.5.29.32 = ASN1:SEQUENCE:pols
1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs
[sda]
a1 = SEQUENCE:dob
a2 = SEQUENCE:pob
a3 = SEQUENCE:gender
a4 = SEQUENCE:citizen
a5 = SEQUENCE:resident
[dob]
type = OID:1.3.6.1.5.5.7.9.1
values = SET:dobv
[dobv]
v = GENTIME:19800101120000Z
[pob]
type = OID:1.3.6.1.5.5.7.9.2
values = SET:pobv
[pobv]
v = FORMAT:UTF8,UTF8String:Città
[gender]
type = OID:1.3.6.1.5.5.7.9.3
values = SET:genderv
[genderv]
v = PRINTABLESTRING:M
[citizen]
type = OID:1.3.6.1.5.5.7.9.4
values = SET:citizenv
[citizenv]
v = PRINTABLESTRING:IT
[resident]
type = OID:1.3.6.1.5.5.7.9.5
values = SET:residentv
[residentv]
v = PRINTABLESTRING:FR
[pols]
p1 = SEQUENCE:pol1
[pol1]
id = OID:1.3.6.1.4.1.99.1
qualifiers = SEQUENCE:quals
[quals]
q1 = SEQUENCE:cps
q2 = SEQUENCE:unutf8
q3 = SEQUENCE:unbmp
[cps]
id = OID:1.3.6.1.5.5.7.2.1
uri = IA5STRING:http://cps.example.test/cps
[unutf8]
id = OID:1.3.6.1.5.5.7.2.2
notice = SEQUENCE:noticeutf8
[noticeutf8]
text = FORMAT:UTF8,UTF8String:Firma qualificata è valida €
[unbmp]
id = OID:1.3.6.1.5.5.7.2.2
notice = SEQUENCE:noticebmp
[noticebmp]
text = FORMAT:UTF8,BMPSTRING:Firma qualificata è valida €
[qcs]
s1 = SEQUENCE:compliance
s2 = SEQUENCE:limit
s3 = SEQUENCE:limitnum
s4 = SEQUENCE:retention
s5 = SEQUENCE:sscd
[compliance]
id = OID:0.4.0.1862.1.1
[limit]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:eur
[eur]
currency = PRINTABLESTRING:EUR
amount = INTEGER:5
exponent = INTEGER:12
[limitnum]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:num
[num]
currency = INTEGER:978
amount = INTEGER:5
exponent = INTEGER:3
[retention]
id = OID:0.4.0.1862.1.3
years = INTEGER:20
[sscd]
id = OID:0.4.0.1862.1.4
CNF
"$OPENSSL" req -x509 -new -key key.pem -config full.cnf -days 3650 -set_serial 20993 -outform DER \
    -out full.der 2>/dev/null

cat > ctrl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
utf8 = yes
string_mask = utf8only
x509_extensions = ext
[dn]
O = BADXXBYTES
CN = CTRLXCHAR
[ext]
certificatePolicies = @pol
[pol]
policyIdentifier = 1.3.6.1.4.1.99.2
userNotice.1 = @notice
[notice]
explicitText = "UTF8:BADXXTEXT"
CNF
"$OPENSSL" req -x509 -new -key key.pem -config ctrl.cnf -days 3650 -set_serial 20994 -outform DER \
    -out ctrl-clean.der 2>/dev/null
"$ORVO_PYTHON" - <<'PY'
data = open("ctrl-clean.der", "rb").read()
assert data.count(b"BADXXBYTES") == 2 and data.count(b"CTRLXCHAR") == 2
assert data.count(b"BADXXTEXT") == 1
ctrl = data.replace(b"CTRLXCHAR", b"CTRL\x01CHAR").replace(b"BADXXTEXT", b"BAD\xff\xfeTEXT")
open("ctrl.der", "wb").write(ctrl)
open("badname.der", "wb").write(data.replace(b"BADXXBYTES", b"BAD\xff\xfeBYTES"))
PY

cat > plain.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Render Plain
CNF
"$OPENSSL" req -x509 -new -key key.pem -config plain.cnf -days 3650 -set_serial 20995 -outform DER \
    -out plain.der 2>/dev/null
