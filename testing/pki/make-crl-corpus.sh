#!/bin/bash
# Makes certificates with policy extensions for the policy record tests in
# OUTDIR with the openssl command line tool.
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
# Keep sanitizer runtimes of the caller away from these non-instrumented tools.
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS || true
cd "$OUT"

"$OPENSSL" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null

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

touch done
