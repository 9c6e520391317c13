#!/bin/bash
# Makes a corpus of X.509 certificates for the certificate codec tests in
# OUTDIR with the openssl command line tool.
#
#   make-cert-corpus.sh OUTDIR
#
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file.
#
# Keys and CAs (PEM; keys unencrypted PKCS#8):
#   root.pem/.der/.key    RSA 2048 root "C=IT, O=Orvo Corpus, CN=Corpus Root"
#   inter.pem/.der/.key   RSA 2048 intermediate, issued by root, pathlen 0
#   leaf.key              RSA 2048 key of every RSA leaf below
#   other.pem/.der/.key   RSA 2048 root of another name (a wrong issuer)
#
# openssl-made certificates (DER, issued by root unless said otherwise):
#   san.der       SAN: email, DNS, URI, IPv4, IPv6, dirName, otherName UPN, RID
#   aki.der       AKI keyid plus issuer:always
#   bc-ca.der     basicConstraints critical CA:TRUE (no pathlen)
#   bc-pathlen.der  CA:TRUE, pathlen:3;  bc-leaf.der  CA:FALSE
#   eku.der       extendedKeyUsage (four purposes and a private OID)
#   aia.der       AIA with OCSP and caIssuers; CRL distribution points; policies
#   sha1.der sha256.der sha384.der sha512.der  signed with that digest
#   chain-leaf.der  issued by inter
#   ec.der, pss.der, ed25519.der  EC, RSA-PSS and Ed25519 subject keys
#
# Hand-built certificates (body from `openssl asn1parse -genconf`, signed by
# root with `openssl dgst -sha256 -sign`, assembled here):
#   hb-v1.der          v1 (no version element)
#   hb-v0.der          an explicit version 0
#   hb-uids.der        v3 with issuer and subject unique IDs and one extension
#   hb-othername.der   SAN otherName of an unknown type
#   hb-x400.der        SAN x400Address whose content holds 00 bytes
#   hb-negpathlen.der  basicConstraints with pathLen -1
#   hb-nonminimal.der  RSA modulus with a redundant leading 00 byte
#   hb-after-ext.der   an INTEGER after the extensions
#   hb-zero.der        a 00 byte before the serial number; signed over the
#                      body without it
#
#   cms.der            `openssl cms -sign -cades -binary -md sha256` of
#                      content.bin by san.der/leaf.key (DER, attached)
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
unset LD_PRELOAD
umask 077
WORK="$OUT/.work"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

fail() {
    echo "make-cert-corpus: $*" >&2
    exit 1
}

pids=()
for k in root inter leaf other; do
    seeded_key "$k" rsa:2048 "$k.key" &
    pids+=($!)
done
seeded_key ec ec:P-256 ec.key
seeded_key pss rsa-pss:2048 pss.key
seeded_key ed25519 ed25519 ed25519.key
for p in "${pids[@]}"; do
    wait "$p" || fail "RSA key generation failed"
done

cat > x509.cnf <<'EOF'
[ req ]
distinguished_name = req_dn
string_mask        = utf8only
utf8               = yes
[ req_dn ]
[ v3_root ]
basicConstraints       = critical, CA:TRUE
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
[ v3_inter ]
basicConstraints       = critical, CA:TRUE, pathlen:0
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ san ]
subjectAltName = email:mario.rossi@example.it, DNS:www.example.it, URI:http://example.it/a%20b?c=d, IP:192.0.2.1, IP:2001:db8::1, dirName:dir_sect, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:mario.rossi@example.it, RID:1.2.3.4.5
[ dir_sect ]
C  = IT
O  = Orvo Corpus
CN = Directory Name
[ aki ]
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always, issuer:always
[ bc_ca ]
basicConstraints = critical, CA:TRUE
[ bc_pathlen ]
basicConstraints = CA:TRUE, pathlen:3
[ bc_leaf ]
basicConstraints = CA:FALSE
[ eku ]
extendedKeyUsage = serverAuth, clientAuth, emailProtection, timeStamping, 1.3.6.1.4.1.55555.9
[ aia ]
authorityInfoAccess   = OCSP;URI:http://ocsp.example.it/, caIssuers;URI:http://ca.example.it/root.cer
crlDistributionPoints = URI:http://crl.example.it/root.crl
certificatePolicies   = 1.3.6.1.4.1.55555.1.1, 2.5.29.32.0
[ leaf ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
EOF

ROOT_DN="/C=IT/O=Orvo Corpus/CN=Corpus Root"
"$OPENSSL" req -x509 -new -config x509.cnf -utf8 -key root.key -subj "$ROOT_DN" -days 9000 \
    -set_serial 1 -extensions v3_root -sha256 -out root.pem
"$OPENSSL" req -x509 -new -config x509.cnf -utf8 -key other.key \
    -subj "/C=IT/O=Orvo Corpus/CN=Other Root" -days 9000 -set_serial 2 -extensions v3_root \
    -sha256 -out other.pem

serial=16
# issue NAME SECTION ISSUER KEY DIGEST
issue() {
    local name=$1 section=$2 issuer=$3 key=$4 md=$5
    serial=$((serial + 1))
    "$OPENSSL" req -new -config x509.cnf -utf8 -key "$key.key" \
        -subj "/C=IT/O=Orvo Corpus/CN=Corpus $name" -out "$name.csr"
    "$OPENSSL" x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
        -set_serial "$serial" -days 3650 -extfile x509.cnf -extensions "$section" "-$md" \
        -out "$name.pem" 2>/dev/null || fail "could not issue $name"
    "$OPENSSL" x509 -in "$name.pem" -outform DER -out "$name.der"
}

issue inter v3_inter root inter sha256
issue san san root leaf sha256
issue aki aki root leaf sha256
issue bc-ca bc_ca root leaf sha256
issue bc-pathlen bc_pathlen root leaf sha256
issue bc-leaf bc_leaf root leaf sha256
issue eku eku root leaf sha256
issue aia aia root leaf sha256
for md in sha1 sha256 sha384 sha512; do
    issue "$md" leaf root leaf "$md"
done
issue chain-leaf leaf inter leaf sha256
issue ec leaf root ec sha256
issue ed25519 leaf root ed25519 sha256
"$OPENSSL" req -x509 -new -config x509.cnf -utf8 -key pss.key -subj "/C=IT/O=Orvo Corpus/CN=PSS" \
    -days 3650 -set_serial 3 -extensions bc_leaf -sha256 -sigopt rsa_padding_mode:pss -out pss.pem
for n in root other; do
    "$OPENSSL" x509 -in "$n.pem" -outform DER -out "$n.der"
done
"$OPENSSL" x509 -in pss.pem -outform DER -out pss.der

# ---- hand-built bodies ---------------------------------------------------
LEAF_MODULUS=$("$OPENSSL" pkey -in leaf.key -pubout | "$OPENSSL" rsa -pubin -modulus -noout)
LEAF_MODULUS=${LEAF_MODULUS#Modulus=}

# body NAME VERSION_LINE EXTRA_TBS_LINES EXTRA_SECTIONS [MODULUS_LINE]
body() {
    local name=$1 version=$2 extra=$3 sections=$4
    local modulus=${5:-"n=INTEGER:0x$LEAF_MODULUS"}
    cat > "$name.gen" <<EOF
asn1=SEQUENCE:tbs
[tbs]
${version}
serial=INTEGER:0x4711
sig=SEQUENCE:sha256rsa
issuer=SEQUENCE:root_name
validity=SEQUENCE:validity
subject=SEQUENCE:subject_name
spki=SEQUENCE:spki
${extra}
[sha256rsa]
oid=OID:sha256WithRSAEncryption
p=NULL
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
v=UTF8:Orvo Corpus
[rdn_cn]
v=SEQUENCE:atv_cn
[atv_cn]
t=OID:commonName
v=UTF8:Corpus Root
[subject_name]
cn=SET:rdn_subject
[rdn_subject]
v=SEQUENCE:atv_subject
[atv_subject]
t=OID:commonName
v=UTF8:Corpus ${name}
[validity]
nb=UTCTIME:250101000000Z
na=GENERALIZEDTIME:20501231235959Z
[spki]
alg=SEQUENCE:rsa_alg
key=BITWRAP,SEQUENCE:rsa_pub
[rsa_alg]
oid=OID:rsaEncryption
p=NULL
[rsa_pub]
${modulus}
e=INTEGER:65537
${sections}
EOF
    "$OPENSSL" asn1parse -genconf "$name.gen" -out "$name.tbs" -noout >/dev/null ||
        fail "asn1parse -genconf $name"
}

# Signs NAME.tbs with the root key and writes OUT/NAME.der; the signature
# covers SIGNED (default NAME.tbs), the certificate carries NAME.tbs.
assemble() {
    local name=$1 signed=${2:-$1.tbs}
    "$OPENSSL" dgst -sha256 -sign root.key -out "$name.sig" "$signed"
    "$ORVO_PYTHON" - "$name.tbs" "$name.sig" "$name.der" <<'EOF'
import sys
def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content
tbs = open(sys.argv[1], "rb").read()
sig = open(sys.argv[2], "rb").read()
alg = bytes.fromhex("300d06092a864886f70d01010b0500")
open(sys.argv[3], "wb").write(der(0x30, tbs + alg + der(0x03, b"\x00" + sig)))
EOF
}

V3='version=EXPLICIT:0,INTEGER:2'
EXTS='ext=EXPLICIT:3,SEQUENCE:exts'
BC_SECTIONS='[exts]
bc=SEQUENCE:ext_bc
[ext_bc]
id=OID:basicConstraints
critical=BOOLEAN:true
v=OCTWRAP,SEQUENCE:bc_value
[bc_value]
ca=BOOLEAN:true'

body hb-v1 "" "" ""
body hb-v0 'version=EXPLICIT:0,INTEGER:0' "" ""
body hb-uids "$V3" "iuid=IMPLICIT:1,FORMAT:HEX,BITSTRING:0A0B0C
suid=IMPLICIT:2,FORMAT:HEX,BITSTRING:0D0E0F10
$EXTS" "$BC_SECTIONS"
SAN_SECTIONS() { # the GeneralName line
    printf '%s\n' '[exts]' 'san=SEQUENCE:ext_san' '[ext_san]' 'id=OID:subjectAltName' \
        'v=OCTWRAP,SEQUENCE:san_value' '[san_value]' "$1"
}
body hb-othername "$V3" "$EXTS" "$(SAN_SECTIONS 'on=IMPLICIT:0,SEQUENCE:other_name'
printf '%s\n' 'dns=IMPLICIT:2,IA5STRING:www.example.it' '[other_name]' 'type=OID:1.3.6.1.4.1.55555.7' \
    'value=EXPLICIT:0,SEQUENCE:other_value' '[other_value]' 'a=INTEGER:7' 'b=UTF8:sette')"
body hb-x400 "$V3" "$EXTS" "$(SAN_SECTIONS 'x400=IMPLICIT:3,SEQUENCE:or_address'
printf '%s\n' '[or_address]' 'v=FORMAT:HEX,OCTETSTRING:00000041004200')"
body hb-negpathlen "$V3" "$EXTS" "$BC_SECTIONS
pathlen=INTEGER:-1"
# The modulus as an OCTET STRING of 00 00 and the modulus, turned into an
# INTEGER below (same length): a non-minimal INTEGER genconf will not write.
body hb-nonminimal "$V3" "$EXTS" "$BC_SECTIONS" "n=FORMAT:HEX,OCTETSTRING:0000$LEAF_MODULUS"
"$ORVO_PYTHON" - hb-nonminimal.tbs <<'EOF'
import sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
mark = bytes([0x04, 0x82, 0x01, 0x02, 0x00, 0x00])
i = d.find(mark)
assert i > 0 and d.find(mark, i + 1) < 0
d[i] = 0x02
open(p, "wb").write(bytes(d))
EOF
body hb-after-ext "$V3" "$EXTS
after=INTEGER:1" "$BC_SECTIONS"
body hb-zero "$V3" "$EXTS" "$BC_SECTIONS"
for n in hb-v1 hb-v0 hb-uids hb-othername hb-x400 hb-negpathlen hb-nonminimal hb-after-ext; do
    assemble "$n"
done
# hb-zero: signed over the clean body, carried with a 00 before the serial.
cp hb-zero.tbs hb-zero.clean
"$ORVO_PYTHON" - hb-zero.tbs <<'EOF'
import sys
p = sys.argv[1]
d = open(p, "rb").read()
assert d[0] == 0x30 and d[1] == 0x82
n = int.from_bytes(d[2:4], "big") + 1
body = d[4:]
version_len = 2 + body[1]
out = bytes([0x30, 0x82]) + n.to_bytes(2, "big") + body[:version_len] + b"\x00" + body[version_len:]
open(p, "wb").write(out)
EOF
assemble hb-zero hb-zero.clean

# ---- a CAdES envelope ----------------------------------------------------
printf 'Contenuto firmato del corpus.\n' > content.bin
"$OPENSSL" cms -sign -cades -binary -md sha256 -nodetach -in content.bin -signer san.pem \
    -inkey leaf.key -outform DER -out cms.der 2>/dev/null || fail "openssl cms -sign"

for f in *.der; do
    mv "$f" "$OUT/"
done
for f in root.pem inter.pem other.pem san.pem root.key inter.key other.key leaf.key content.bin; do
    mv "$f" "$OUT/"
done
cd "$OUT"
chmod 0644 "$OUT"/*.der "$OUT"/*.pem "$OUT/content.bin"
chmod 0600 "$OUT"/*.key
rm -rf "$WORK"
touch "$OUT/done"
