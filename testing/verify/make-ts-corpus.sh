#!/bin/bash
# Makes the time-stamp tokens and replies of the verifier's tests in OUTDIR
# with the openssl command line tool.
#
#   make-ts-corpus.sh PKIDIR OUTDIR
#
# PKIDIR is a test PKI of testing/pki/make-pki.sh (its TSA and tsa.cnf, its
# signer ds0). Idempotent: does nothing when OUTDIR/done exists. Concurrent
# calls on the same OUTDIR are serialised with a lock file.
#
# Replies and tokens of PKIDIR's TSA (`openssl ts -query -no_nonce`,
# `openssl ts -reply -config tsa.cnf`, `-token_out`; *.txt is `openssl ts
# -reply -in X -token_in -text` of each token):
#   doc.txt              the stamped document
#   reply.tsr token.tst  -sha256 -cert over doc.txt
#   reply-sha1.tsr token-sha1.tst   -sha1 -cert over doc.txt
#   nocert.tsr nocert.tst  without -cert: the token carries no certificate
#   reject.tsr           -md5: status 2 (rejection)
#   cades.p7m            `openssl cms -sign -cades` by ds0 over doc.txt
#   sig.bin              the signature octets of cades.p7m's signer
#   sigtoken.tsr sigtoken.tst  a reply and token over sig.bin (-sha256 -cert)
#   sigtoken-sha512.tsr/.tst  the same with -sha512
#   cades-t.p7m          cades.p7m with sigtoken.tst as its signer's signature
#                        time-stamp (unsigned attribute id-aa-timeStampToken)
#   cades-t-other.p7m    the same with token.tst (over doc.txt, not the
#                        signature)
#   cades-t-tampered.p7m the same with sigtoken.tst's genTime changed by one
#                        second
#
# Dated tokens: a TSTInfo made by `openssl asn1parse -genconf` with the genTime
# in its name (imprint: SHA-256 of doc.txt), signed by `openssl cms -sign
# -binary -nodetach -cades -econtent_type id-smime-ct-TSTInfo -nosmimecap`
# (*.tstinfo: the TSTInfo of each):
#   oldroot.pem/.der/.key  a CA valid 2003-01-01 .. 2049-12-31 (past every date
#                        a test run may have)
#   oldtsa.pem/.key      TSA of oldroot, same validity, keyUsage
#                        digitalSignature+nonRepudiation, critical EKU
#                        timeStamping
#   noeku.pem/.key       the same without EKU
#   ectsa.pem/.key       the same with an EC P-256 key
#   latetsa.pem/.key     oldtsa's extensions, valid from 2005-01-01
#   expiredtsa.pem/.key  oldtsa's extensions, valid until 2012-01-01
#   shorttsa.pem/.key    oldtsa's extensions, valid until 2008-01-01
#   sha1-20100830215959.tst sha1-20100830220000.tst   -md sha1, oldtsa
#   sha256-20100830220000.tst                          -md sha256, oldtsa
#   cons-20040427215959.tst cons-20040427220000.tst cons-20040615120000.tst
#   cons-20050115120000.tst                            oldtsa, sha256
#   rsa-20200101000000.tst    oldtsa, sha256
#   keyid-20200101000000.tst  -keyid (signer by subject key identifier)
#   keyid-nocert-20200101000000.tst  -keyid -nocerts
#   noess-20200101000000.tst  rsa-...'s TSTInfo signed without -cades (no
#                        signing-certificate attribute)
#   noeku-20200101000000.tst  ec-20200101000000.tst     those TSAs
#   late-20040615120000.tst   latetsa, before its notBefore
#   expired-20110601120000.tst expired-20130101000000.tst  expiredtsa, before
#                        and after its notAfter
#   short-20050601120000.tst  shorttsa (expired before 2009-12-03 23:00 UTC)
#                        (expired-20110601120000.tst's signingTime is its
#                        genTime, signed again by testing/cms/der.py)
#   eku-noncritical-20200101000000.tst  ekunc: EKU timeStamping, not critical
#   eku-more-20200101000000.tst  ekumore: critical EKU timeStamping, serverAuth
#   twosigners-20200101000000.tst  oldtsa and noeku, two SignerInfos
#   expired-20111231235958.tst  expiredtsa, genTime two seconds before its
#                        notAfter, signingTime (now) after it
#   pkitsa-20040615120000.tst PKIDIR's tsa.pem (valid from yesterday)
#   essv1.tst            PKIDIR's TSA, signingCertificate (ESSCertID, SHA-1)
#   essv2-*.tst          rsa-20200101000000.tst with its ESSCertIDv2 changed
#                        and signed again (testing/cms/der.py): -uri (the
#                        IssuerSerial names a URI, no directoryName),
#                        -flipped (certHash byte), -empty (certHash of 0
#                        bytes), -unknown (hash algorithm 1.2.3.4, empty
#                        certHash), -resigned (unchanged)
#   tampered.tst         sha256-20100830220000.tst with its genTime's last
#                        seconds digit changed (20100830220001Z)
set -euo pipefail
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "usage: $0 PKIDIR OUTDIR" >&2
    exit 2
fi
PKI=$(cd "$1" && pwd)
OUT=$2
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CMSDIR=$(cd "$(dirname "$0")/../cms" && pwd)

exec 9>"$OUT/.lock"
flock 9
if [ -e "$OUT/done" ]; then
    exit 0
fi

OPENSSL=${OPENSSL:-openssl}
. "$(dirname "${BASH_SOURCE[0]}")/../pki/seed.sh"
unset LD_PRELOAD
umask 077
WORK="$OUT/.work"
rm -rf "$WORK"
mkdir -p "$WORK/new"
cd "$WORK"

die() { echo "make-ts-corpus: $*" >&2; exit 1; }

# ------------------------------------------------- replies of the PKI's TSA
printf 'Documento marcato da Orvo.\n' > doc.txt
cp "$PKI/tsa.cnf" tsa.cnf
echo 01 > tsaserial
query() {  # out extra-args...
    local out=$1
    shift
    "$OPENSSL" ts -query -no_nonce "$@" -out "$out" 2>/dev/null || die "no query $out"
}
reply() {  # query reply-out [token-out]
    "$OPENSSL" ts -reply -config tsa.cnf -queryfile "$1" -out "$2" 2>/dev/null || die "no reply $2"
    if [ $# -eq 3 ]; then
        "$OPENSSL" ts -reply -in "$2" -token_out -out "$3" 2>/dev/null || die "no token $3"
        "$OPENSSL" ts -reply -in "$3" -token_in -text > "${3%.tst}.txt" 2>/dev/null
    fi
}
query q.tsq -data doc.txt -sha256 -cert
reply q.tsq reply.tsr token.tst
query q1.tsq -data doc.txt -sha1 -cert
reply q1.tsq reply-sha1.tsr token-sha1.tst
query qn.tsq -data doc.txt -sha256
reply qn.tsq nocert.tsr nocert.tst
query qm.tsq -data doc.txt -md5
reply qm.tsq reject.tsr

"$OPENSSL" cms -sign -binary -nodetach -cades -md sha256 -nosmimecap -signer "$PKI/ds0.pem" \
    -inkey "$PKI/ds0.key" -in doc.txt -outform DER -out cades.p7m 2>/dev/null || die "no cades.p7m"
# The signature is the last OCTET STRING of the envelope (no unsigned
# attributes follow it).
"$OPENSSL" asn1parse -inform DER -in cades.p7m | awk '/OCTET STRING/ { last = $0 } END { print last }' |
    sed 's/.*\[HEX DUMP\]://' | xxd -r -p > sig.bin
[ "$(stat -c %s sig.bin)" = 256 ] || die "signature octets not found"
query qs.tsq -data sig.bin -sha256 -cert
reply qs.tsq sigtoken.tsr sigtoken.tst
query qs5.tsq -data sig.bin -sha512 -cert
reply qs5.tsq sigtoken-sha512.tsr sigtoken-sha512.tst

# ------------------------------------------------------ dated tokens
cat > ca.cnf <<EOF
[ ca ]
default_ca = CA_default

[ CA_default ]
dir             = $WORK
database        = \$dir/index.txt
new_certs_dir   = \$dir/new
serial          = \$dir/serial
default_md      = sha256
policy          = policy_any
unique_subject  = no
email_in_dn     = no
preserve        = yes

[ policy_any ]
countryName  = optional
commonName   = supplied

[ req ]
distinguished_name = req_dn

[ req_dn ]

[ v3_root ]
basicConstraints       = critical, CA:TRUE
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ tsa ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
extendedKeyUsage       = critical, timeStamping
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ ekunc ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
extendedKeyUsage       = timeStamping
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ ekumore ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
extendedKeyUsage       = critical, timeStamping, serverAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ noeku ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
EOF
: > index.txt
for k in oldroot oldtsa noeku latetsa expiredtsa shorttsa; do
    seeded_key "ts-$k" rsa:2048 "$k.key"
done
seeded_key ts-ectsa ec:P-256 ectsa.key

issue() {  # name issuer(-|name) ext subject start end serial
    local name=$1 issuer=$2 ext=$3 subj=$4 start=$5 end=$6 serial=$7 issuerargs
    "$OPENSSL" req -new -config ca.cnf -key "$name.key" -subj "$subj" -out "$name.csr"
    echo "$serial" > serial
    if [ "$issuer" = - ]; then
        issuerargs=(-selfsign -keyfile "$name.key")
    else
        issuerargs=(-cert "$issuer.pem" -keyfile "$issuer.key")
    fi
    "$OPENSSL" ca -batch -config ca.cnf -notext -preserveDN "${issuerargs[@]}" -extensions "$ext" \
        -startdate "$start" -enddate "$end" -in "$name.csr" -out "$name.pem" 2>ca.log ||
        { cat ca.log >&2; die "could not issue $name"; }
}
BASE="/C=IT/O=Orvo Old Test"
issue oldroot - v3_root "$BASE/CN=Orvo Old Root CA" 20030101000000Z 20491231235959Z 01
issue oldtsa oldroot tsa "$BASE/CN=Orvo Old TSA" 20030101000000Z 20491231235959Z 10
issue noeku oldroot noeku "$BASE/CN=Orvo Old TSA without EKU" 20030101000000Z 20491231235959Z 11
issue ectsa oldroot tsa "$BASE/CN=Orvo Old EC TSA" 20030101000000Z 20491231235959Z 12
issue latetsa oldroot tsa "$BASE/CN=Orvo Late TSA" 20050101000000Z 20491231235959Z 13
issue expiredtsa oldroot tsa "$BASE/CN=Orvo Expired TSA" 20030101000000Z 20120101000000Z 14
issue shorttsa oldroot tsa "$BASE/CN=Orvo Short TSA" 20030101000000Z 20080101000000Z 15
cp oldtsa.key ekunc.key
cp oldtsa.key ekumore.key
issue ekunc oldroot ekunc "$BASE/CN=Orvo TSA EKU not critical" 20030101000000Z 20491231235959Z 16
issue ekumore oldroot ekumore "$BASE/CN=Orvo TSA EKU with serverAuth" 20030101000000Z 20491231235959Z 17
"$OPENSSL" x509 -in oldroot.pem -outform DER -out oldroot.der

hash=$("$OPENSSL" dgst -sha256 -r doc.txt | cut -d' ' -f1)
serialno=100
dated() {  # out gentime signer md [extra cms args]
    local out=$1 gentime=$2 signer=$3 md=$4
    shift 4
    serialno=$((serialno + 1))
    cat > tst.cnf <<EOF
asn1=SEQUENCE:tst
[tst]
version=INTEGER:1
policy=OID:1.3.6.1.4.1.55555.1.1
imprint=SEQUENCE:imprint
serial=INTEGER:$serialno
genTime=GENTIME:$gentime
[imprint]
alg=SEQUENCE:alg
hash=FORMAT:HEX,OCTETSTRING:$hash
[alg]
oid=OID:sha256
null=NULL
EOF
    "$OPENSSL" asn1parse -genconf tst.cnf -noout -out "${out%.tst}.tstinfo" >/dev/null ||
        die "no TSTInfo $out"
    "$OPENSSL" cms -sign -binary -nodetach -cades -md "$md" -econtent_type id-smime-ct-TSTInfo \
        -nosmimecap -signer "$signer.pem" -inkey "$signer.key" "$@" -in "${out%.tst}.tstinfo" \
        -outform DER -out "$out" 2>/dev/null || die "no token $out"
}
dated sha1-20100830215959.tst 20100830215959Z oldtsa sha1
dated sha1-20100830220000.tst 20100830220000Z oldtsa sha1
dated sha256-20100830220000.tst 20100830220000Z oldtsa sha256
dated cons-20040427215959.tst 20040427215959Z oldtsa sha256
dated cons-20040427220000.tst 20040427220000Z oldtsa sha256
dated cons-20040615120000.tst 20040615120000Z oldtsa sha256
dated cons-20050115120000.tst 20050115120000Z oldtsa sha256
dated keyid-20200101000000.tst 20200101000000Z oldtsa sha256 -keyid
dated keyid-nocert-20200101000000.tst 20200101000000Z oldtsa sha256 -keyid -nocerts
dated rsa-20200101000000.tst 20200101000000Z oldtsa sha256
# Without -cades: no signing-certificate attribute.
cp rsa-20200101000000.tstinfo noess-20200101000000.tstinfo
"$OPENSSL" cms -sign -binary -nodetach -md sha256 -econtent_type id-smime-ct-TSTInfo -nosmimecap \
    -signer oldtsa.pem -inkey oldtsa.key -in noess-20200101000000.tstinfo -outform DER \
    -out noess-20200101000000.tst 2>/dev/null || die "no token noess"
dated noeku-20200101000000.tst 20200101000000Z noeku sha256
dated ec-20200101000000.tst 20200101000000Z ectsa sha256
dated late-20040615120000.tst 20040615120000Z latetsa sha256
dated expired-20110601120000.tst 20110601120000Z expiredtsa sha256
dated expired-20130101000000.tst 20130101000000Z expiredtsa sha256
dated short-20050601120000.tst 20050601120000Z shorttsa sha256
# Authorities and tokens the time-stamp client refuses: EKU not critical,
# EKU with another purpose, a second signer, and a token signed (its
# signingTime, now) after its authority's certificate expired, genTime two
# seconds before.
dated eku-noncritical-20200101000000.tst 20200101000000Z ekunc sha256
dated eku-more-20200101000000.tst 20200101000000Z ekumore sha256
dated twosigners-20200101000000.tst 20200101000000Z oldtsa sha256 -signer noeku.pem -inkey noeku.key
dated expired-20111231235958.tst 20111231235958Z expiredtsa sha256
cp "$PKI/tsa.pem" pkitsa.pem
cp "$PKI/tsa.key" pkitsa.key
dated pkitsa-20040615120000.tst 20040615120000Z pkitsa sha256
rm pkitsa.key
# The signing-certificate attribute of rsa-...tst changed, signed again.
"$ORVO_PYTHON" - "$CMSDIR" rsa-20200101000000.tst oldtsa.key <<'PYEOF'
import sys
sys.path.insert(0, sys.argv[1])
import der

def variant(out, change):
    ci = der.parse(der.read(sys.argv[2]))
    signer = der.signer_infos(ci).children[0]
    for attr in der.signed_attrs(signer).children:
        if attr.children[0].content == der.oid("1.2.840.113549.1.9.16.2.47").content:
            ess_id = attr.children[1].children[0].children[0].children[0]
    change(ess_id)
    der.resign(signer, sys.argv[3])
    der.write(out, ci.encode())

def cert_hash(ess_id):
    return [c for c in ess_id.children if c.tag == 0x04][0]

def issuer_by_uri(ess_id):
    issuer_serial = ess_id.children[-1]
    issuer_serial.children[0].children[0] = der.Node(0x86, b"http://tsa.example/")

def flip(ess_id):
    h = cert_hash(ess_id)
    h.content = bytes([h.content[0] ^ 1]) + h.content[1:]

def empty(ess_id):
    cert_hash(ess_id).content = b""

def unknown_algorithm(ess_id):
    ess_id.children.insert(0, der.Node(0x30, children=[der.oid("1.2.3.4")]))
    cert_hash(ess_id).content = b""

variant("essv2-uri.tst", issuer_by_uri)
variant("essv2-flipped.tst", flip)
variant("essv2-empty.tst", empty)
variant("essv2-unknown.tst", unknown_algorithm)
variant("essv2-resigned.tst", lambda ess_id: None)
PYEOF
# expired-20110601120000.tst signed, as an authority does, at its genTime.
"$ORVO_PYTHON" - "$CMSDIR" expired-20110601120000.tst expiredtsa.key <<'PYEOF'
import sys
sys.path.insert(0, sys.argv[1])
import der
ci = der.parse(der.read(sys.argv[2]))
signer = der.signer_infos(ci).children[0]
when = der.attribute_value(signer, der.SIGNING_TIME)
when.tag, when.content = 0x17, b"110601120000Z"
der.resign(signer, sys.argv[3])
der.write(sys.argv[2], ci.encode())
PYEOF
# cades.p7m with a signature time-stamp token as unsigned attribute.
"$ORVO_PYTHON" - "$CMSDIR" <<'PYEOF'
import sys
sys.path.insert(0, sys.argv[1])
import der

def stamped(out, token_bytes):
    ci = der.parse(der.read("cades.p7m"))
    signer = der.signer_infos(ci).children[0]
    attr = der.Node(0x30, children=[der.oid("1.2.840.113549.1.9.16.2.14"),
                                    der.Node(0x31, children=[der.parse(token_bytes)])])
    signer.children.append(der.Node(0xA1, children=[attr]))
    der.write(out, ci.encode())

token = der.read("sigtoken.tst")
at = token.index(b"\x18\x0f")
assert token[at + 2:at + 16].isdigit() and token[at + 16:at + 17] == b"Z"
last = token[at + 15]
tampered = token[:at + 15] + bytes([ord("0") + (last - ord("0") + 1) % 10]) + token[at + 16:]
stamped("cades-t.p7m", token)
stamped("cades-t-other.p7m", der.read("token.tst"))
stamped("cades-t-tampered.p7m", tampered)
PYEOF
# A token with signingCertificate (ESSCertID, SHA-1).
cat >> tsa.cnf <<EOF

[ tsa_ess1 ]
serial                 = tsaserial
crypto_device          = builtin
signer_cert            = $PKI/tsa.pem
certs                  = $PKI/root.pem
signer_key             = $PKI/tsa.key
signer_digest          = sha256
default_policy         = 1.3.6.1.4.1.55555.1.1
digests                = sha256
ess_cert_id_chain      = no
ess_cert_id_alg        = sha1
EOF
"$OPENSSL" ts -reply -config tsa.cnf -section tsa_ess1 -queryfile q.tsq -token_out \
    -out essv1.tst 2>/dev/null || die "no token essv1.tst"
# Tokens with MD5: the imprint (signed with SHA-256), and the signature
# over a SHA-256 imprint.
cat >> tsa.cnf <<EOF

[ tsa_md5 ]
serial                 = tsaserial
crypto_device          = builtin
signer_cert            = $PKI/tsa.pem
certs                  = $PKI/root.pem
signer_key             = $PKI/tsa.key
signer_digest          = md5
default_policy         = 1.3.6.1.4.1.55555.1.1
digests                = md5, sha256
ess_cert_id_chain      = no
ess_cert_id_alg        = sha256
EOF
query qm5.tsq -data doc.txt -md5 -cert
"$OPENSSL" ts -reply -config tsa.cnf -section tsa_md5 -sha256 -queryfile qm5.tsq -token_out \
    -out md5-imprint.tst 2>/dev/null || die "no token md5-imprint.tst"
"$OPENSSL" ts -reply -config tsa.cnf -section tsa_md5 -queryfile q.tsq -token_out \
    -out md5-signed.tst 2>/dev/null || die "no token md5-signed.tst"
LC_ALL=C perl -0777 -pe 's/20100830220000Z/20100830220001Z/g' sha256-20100830220000.tst > tampered.tst
cmp -s tampered.tst sha256-20100830220000.tst && die "tampered.tst unchanged"

for f in *.tsr *.tst *.txt *.tstinfo *.p7m sig.bin oldroot.pem oldroot.der \
         oldroot.key oldtsa.pem oldtsa.key noeku.pem noeku.key ectsa.pem ectsa.key latetsa.pem \
         latetsa.key expiredtsa.pem expiredtsa.key shorttsa.pem shorttsa.key; do
    mv "$f" "$OUT/"
done
chmod 0644 "$OUT"/*.tsr "$OUT"/*.tst "$OUT"/*.pem "$OUT"/*.der "$OUT"/*.txt "$OUT"/*.tstinfo \
    "$OUT"/doc.txt "$OUT"/*.p7m "$OUT"/sig.bin
cd "$OUT"
rm -rf "$WORK"
touch "$OUT/done"
