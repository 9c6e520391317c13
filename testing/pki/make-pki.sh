#!/bin/bash
# Makes the test PKI in OUTDIR with the openssl command line tool.
#
#   make-pki.sh OUTDIR
#
# The keys follow from the seed $ORVO_TEST_SEED (default: the UTC day as
# YYYYMMDD; seed.sh) and their names: the same seed makes the same
# keys again, so a failure seen with one PKI can be replayed. A PKI that
# must share no key with the others names itself in $ORVO_PKI_LABEL, which
# joins the key names.
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file.
#
# Files (PEM unless .der; keys are unencrypted PKCS#8 PEM *.key):
#   root.pem/.key        root CA (RSA 2048)
#   inter.pem/.key       intermediate CA, issued by root
#   ds0.pem/.key/.der    RSA 2048, issued by root, keyUsage critical nonRepudiation;
#                        subject C=IT, O=Orvo Test, CN=ROSSI MARIO,
#                        serialNumber=TINIT-RSSMRA80A01H501U, GN=MARIO ZOË, SN=ROSSI DVOŘÁK
#   cns0.pem/.key        RSA 2048, issued by root, digitalSignature only, CN=ROSSI MARIO auth
#   enc.pem/.key         keyEncipherment only
#   expired.pem/.key     nonRepudiation, notAfter in the past
#   far.pem/.key         nonRepudiation, notAfter after 2050 (GeneralizedTime)
#   serial16.pem/.key    nonRepudiation, 16-byte serial number
#   nokeyusage.pem/.key  no keyUsage extension
#   rsa1024.pem/.key     nonRepudiation, RSA 1024
#   rsa3072.pem/.key     nonRepudiation, RSA 3072
#   ds1.pem/.key         nonRepudiation, issued by inter
#   tsa.pem/.key         time-stamping authority, issued by root, extendedKeyUsage
#                        critical timeStamping; CN=Orvo Test TSA
#   tsa.cnf              `openssl ts -reply -config tsa.cnf` with tsa.pem; its serial
#                        file "tsaserial" is taken from the current folder
#   chain.pem            inter + root
#   revoked.pem/.key/.der nonRepudiation, issued by root, revoked (keyCompromise)
#   root.der             the root CA in DER
#   root-crl.der         `openssl ca -gencrl` CRL of root naming revoked (30 days)
#   big-crl.der          CRL of root with 20,000 entries (about 720 KB)
#   index.txt            root's `openssl ca` database (for `openssl ocsp -index`)
#
# Certificates are valid from the start of yesterday (UTC); CAs until the end of 2049, leaves for
# ten years (far: until 2060; expired: ended 35 days ago).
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

# With ORVO_PKI_CACHE set (a folder, as `./run.sh test` sets it for a run),
# the PKI of this script, seed, label, day and openssl is made once there,
# under its own lock, and copied into OUTDIR: the tests of a run that each
# make a PKI get the same files without making them again.
if [ -n "${ORVO_PKI_CACHE:-}" ] && [ -z "${_ORVO_PKI_CACHE_FILL:-}" ]; then
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    key=$( { cat "$here/make-pki.sh" "$here/seed.sh" "$here/seeded-key.py"
             printf '%s\0%s\0%s\0%s' "$ORVO_TEST_SEED" "${ORVO_PKI_LABEL:-}" "$(date -u +%Y%m%d)" \
               "$OPENSSL"; } | sha256sum | cut -c1-16)
    cached="$ORVO_PKI_CACHE/pki-$key"
    mkdir -p "$ORVO_PKI_CACHE"
    _ORVO_PKI_CACHE_FILL=1 "$here/make-pki.sh" "$cached" >/dev/null
    exec 8<"$cached/.lock"
    flock -s 8
    (cd "$cached" && tar cf - --exclude=./.lock --exclude=./done .) | (cd "$OUT" && tar xf -)
    # The time-stamp configuration names its files by their full paths.
    sed -i "s|$cached/|$OUT/|g" "$OUT/tsa.cnf"
    touch "$OUT/done"
    exit 0
fi
WORK="$OUT/.work"
rm -rf "$WORK"
mkdir -p "$WORK/new"
: > "$WORK/index.txt"

# Keys: one per certificate, from the seed, made in parallel.
genkey() { # name bits
    seeded_key "${ORVO_PKI_LABEL:+$ORVO_PKI_LABEL/}$1" "rsa:$2" "$WORK/$1.key"
}
pids=()
for spec in root:2048 inter:2048 ds0:2048 cns0:2048 enc:2048 expired:2048 far:2048 \
            serial16:2048 nokeyusage:2048 rsa1024:1024 rsa3072:3072 ds1:2048 tsa:2048 \
            revoked:2048; do
    genkey "${spec%%:*}" "${spec##*:}" &
    pids+=($!)
done
for p in "${pids[@]}"; do
    if ! wait "$p"; then
        echo "make-pki: RSA key generation failed" >&2
        exit 1
    fi
done

cat > "$WORK/ca.cnf" <<EOF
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
copy_extensions = none
email_in_dn     = no
preserve        = yes
string_mask     = utf8only

[ policy_any ]
countryName  = optional
commonName   = supplied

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

[ leaf_nr ]
basicConstraints       = CA:FALSE
keyUsage               = critical, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ leaf_ds ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ leaf_enc ]
basicConstraints       = CA:FALSE
keyUsage               = critical, keyEncipherment
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ leaf_tsa ]
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, nonRepudiation
extendedKeyUsage       = critical, timeStamping
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ leaf_noku ]
basicConstraints       = CA:FALSE
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
EOF

# Times count from the start of the UTC day, so that the same seed on the
# same day makes the same certificates whatever the hour.
TODAY=$(date -u +%Y-%m-%d)
ts() { date -u -d "$TODAY 00:00:00 UTC $1" +%Y%m%d%H%M%SZ; }
YESTERDAY=$(ts '1 day ago')
IN10Y=$(ts '10 years')
CA_END=20491231235959Z
FAR_END=20601231235959Z
EXP_START=$(ts '400 days ago')
EXP_END=$(ts '35 days ago')

# issue NAME ISSUER(-|name) EXTENSIONS SUBJECT STARTDATE ENDDATE SERIALHEX
issue() {
    local name=$1 issuer=$2 ext=$3 subj=$4 start=$5 end=$6 serial=$7
    "$OPENSSL" req -new -config "$WORK/ca.cnf" -utf8 -key "$WORK/$name.key" \
        -subj "$subj" -out "$WORK/$name.csr"
    echo "$serial" > "$WORK/serial"
    local issuerargs
    if [ "$issuer" = - ]; then
        issuerargs=(-selfsign -keyfile "$WORK/$name.key")
    else
        issuerargs=(-cert "$OUT/$issuer.pem" -keyfile "$WORK/$issuer.key")
    fi
    "$OPENSSL" ca -batch -config "$WORK/ca.cnf" -utf8 -notext -preserveDN \
        "${issuerargs[@]}" -extensions "$ext" -startdate "$start" -enddate "$end" \
        -in "$WORK/$name.csr" -out "$WORK/$name.pem" 2>"$WORK/ca.log" || {
            cat "$WORK/ca.log" >&2
            echo "make-pki: could not issue $name" >&2
            exit 1
        }
    mv "$WORK/$name.pem" "$OUT/$name.pem"
}

BASE="/C=IT/O=Orvo Test"
issue root  -    v3_root  "$BASE/CN=Orvo Test Root CA"         "$YESTERDAY" "$CA_END" 01
issue inter root v3_inter "$BASE/CN=Orvo Test Intermediate CA" "$YESTERDAY" "$CA_END" 02
issue ds0 root leaf_nr \
    "$BASE/CN=ROSSI MARIO/serialNumber=TINIT-RSSMRA80A01H501U/GN=MARIO ZOË/SN=ROSSI DVOŘÁK" \
    "$YESTERDAY" "$IN10Y" 1000
issue cns0       root  leaf_ds   "$BASE/CN=ROSSI MARIO auth"  "$YESTERDAY" "$IN10Y"   1001
issue enc        root  leaf_enc  "$BASE/CN=ROSSI MARIO enc"   "$YESTERDAY" "$IN10Y"   1002
issue expired    root  leaf_nr   "$BASE/CN=EXPIRED SIGNER"    "$EXP_START" "$EXP_END" 1003
issue far        root  leaf_nr   "$BASE/CN=FAR SIGNER"        "$YESTERDAY" "$FAR_END" 1004
issue serial16   root  leaf_nr   "$BASE/CN=SERIAL16 SIGNER"   "$YESTERDAY" "$IN10Y" \
    4F1E2D3C4B5A69788796A5B4C3D2E1F0
issue nokeyusage root  leaf_noku "$BASE/CN=NO KEYUSAGE"       "$YESTERDAY" "$IN10Y"   1006
issue rsa1024    root  leaf_nr   "$BASE/CN=RSA1024 SIGNER"    "$YESTERDAY" "$IN10Y"   1007
issue rsa3072    root  leaf_nr   "$BASE/CN=RSA3072 SIGNER"    "$YESTERDAY" "$IN10Y"   1008
issue ds1        inter leaf_nr   "$BASE/CN=BIANCHI LUCIA"     "$YESTERDAY" "$IN10Y"   2000
issue tsa        root  leaf_tsa  "$BASE/CN=Orvo Test TSA"     "$YESTERDAY" "$CA_END"  3000
issue revoked    root  leaf_nr   "$BASE/CN=REVOKED SIGNER"    "$YESTERDAY" "$IN10Y"   1009

# Revocation: the revoked leaf in root's CRL, and a large CRL of root from a
# generated database of 20,000 revoked serials.
crl() { # DATABASE OUT
    sed "s|^database .*|database        = $1|" "$WORK/ca.cnf" > "$WORK/crl.cnf"
    "$OPENSSL" ca -batch -config "$WORK/crl.cnf" -gencrl -crldays 30 -cert "$OUT/root.pem" \
        -keyfile "$WORK/root.key" -out "$2" 2>"$WORK/ca.log" || {
            cat "$WORK/ca.log" >&2
            echo "make-pki: could not make $2" >&2
            exit 1
        }
}
"$OPENSSL" ca -batch -config "$WORK/ca.cnf" -cert "$OUT/root.pem" -keyfile "$WORK/root.key" \
    -revoke "$OUT/revoked.pem" -crl_reason keyCompromise 2>"$WORK/ca.log" || {
        cat "$WORK/ca.log" >&2
        echo "make-pki: could not revoke" >&2
        exit 1
    }
crl "$WORK/index.txt" "$WORK/root-crl.pem"
"$OPENSSL" crl -in "$WORK/root-crl.pem" -outform DER -out "$OUT/root-crl.der"
REVOKED_AT=$(date -u -d "$TODAY 00:00:00 UTC 2 days ago" +%y%m%d%H%M%SZ)
awk -v at="$REVOKED_AT" 'BEGIN { for (i = 0; i < 20000; i++)
    printf "R\t491231235959Z\t%s\t%08X%08X%08X%08X\tunknown\t/CN=big %d\n", at, 268435456 + i, i * 2654435761 % 4294967296, i, 7 * i, i }' \
    > "$WORK/big-index.txt"
crl "$WORK/big-index.txt" "$WORK/big-crl.pem"
"$OPENSSL" crl -in "$WORK/big-crl.pem" -outform DER -out "$OUT/big-crl.der"
cp "$WORK/index.txt" "$OUT/index.txt"

cat > "$OUT/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
serial                 = tsaserial
crypto_device          = builtin
signer_cert            = $OUT/tsa.pem
certs                  = $OUT/root.pem
signer_key             = $OUT/tsa.key
signer_digest          = sha256
default_policy         = 1.3.6.1.4.1.55555.1.1
other_policies         = 1.3.6.1.4.1.55555.1.2
digests                = sha1, sha256, sha384, sha512
accuracy               = secs:1
ordering               = yes
tsa_name               = no
ess_cert_id_chain      = no
ess_cert_id_alg        = sha256
EOF

"$OPENSSL" x509 -in "$OUT/ds0.pem" -outform DER -out "$OUT/ds0.der"
"$OPENSSL" x509 -in "$OUT/revoked.pem" -outform DER -out "$OUT/revoked.der"
"$OPENSSL" x509 -in "$OUT/root.pem" -outform DER -out "$OUT/root.der"
cat "$OUT/inter.pem" "$OUT/root.pem" > "$OUT/chain.pem"
for k in "$WORK"/*.key; do
    mv "$k" "$OUT/"
done
chmod 0644 "$OUT"/*.pem "$OUT"/*.der "$OUT/tsa.cnf" "$OUT/index.txt"
chmod 0600 "$OUT"/*.key
rm -rf "$WORK"
touch "$OUT/done"
