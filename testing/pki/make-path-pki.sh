#!/bin/bash
# Makes the CAs of the certificate store and path tests in OUTDIR with the
# openssl command line tool.
#
#   make-path-pki.sh OUTDIR
#
# Idempotent: does nothing when OUTDIR/done exists. Concurrent calls on the
# same OUTDIR are serialised with a lock file. Keys are kept in
# $PATH_PKI_KEYS (default OUTDIR/keys) and reused when the certificates are
# made again.
#
# Certificates (PEM *.pem and DER *.der, keys *.key; RSA 2048, SHA-256;
# valid from yesterday until the end of 2049 unless said otherwise):
#   root            "CN=Path Root,O=Orvo Path,C=IT", self-signed, SKI
#   inter           "CN=Path Inter,O=Orvo Path,C=IT" by root; SKI, AKI keyid,
#                   uniformResourceIdentifier "http://ca.example/inter" in its
#                   subjectAltName
#   inter2          inter renewed: same subject, new key (inter2.key)
#   noski           "CN=Path No SKI,O=Orvo Path,C=IT" by root, without SKI
#   other           "CN=Path Inter,O=Orvo Path,C=IT" self-signed with
#                   another key: inter's name, not inter
#   comma           a CA whose CN is "Comma,O=Orvo Path" (one RDN);
#   commasplit      a CA "CN=Comma,O=Orvo Path" (two RDNs): the same
#                   one-line text as comma
#   orgid1 orgid2   CAs "CN=Org Id,O=Orvo Path" with organizationIdentifier
#                   (2.5.4.97) "VATIT-1" and "VATIT-2"
#   leaf-inter      leaf by inter (AKI keyid of inter)
#   leaf-inter2     leaf by inter2 (AKI keyid of inter2)
#   leaf-noaki      leaf by inter without AKI
#   leaf-serial     leaf by inter whose AKI names root and inter's serial only
#   leaf-noski      leaf by noski (AKI keyid: the SHA-1 of noski's key)
#   leaf-other      leaf by other (issuer inter's name)
#   leaf-comma leaf-commasplit leaf-orgid1 leaf-orgid2   leaves of those CAs
#   ca-bundle.der   root, inter, inter2, noski as concatenated DER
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
unset LD_PRELOAD
umask 077
KEYS=${PATH_PKI_KEYS:-$OUT/keys}
mkdir -p "$KEYS"
exec 8>"$KEYS/.lock"
flock 8
WORK="$OUT/.work"
rm -rf "$WORK"
mkdir -p "$WORK"

NAMES="root inter inter2 noski other comma commasplit orgid1 orgid2 leaf-inter leaf-inter2
       leaf-noaki leaf-serial leaf-noski leaf-other leaf-comma leaf-commasplit leaf-orgid1
       leaf-orgid2"
pids=()
for n in $NAMES; do
    if [ ! -s "$KEYS/$n.key" ]; then
        ( seeded_key "$n" rsa:2048 "$KEYS/$n.key.tmp" && mv "$KEYS/$n.key.tmp" "$KEYS/$n.key" ) &
        pids+=($!)
    fi
done
for p in "${pids[@]}"; do
    wait "$p" || { echo "make-path-pki: key generation failed" >&2; exit 1; }
done
for n in $NAMES; do cp "$KEYS/$n.key" "$OUT/$n.key"; done
exec 8>&-

# From the start of the UTC day: the same seed on the same day makes the
# same certificates.
TODAY=$(date -u +%Y-%m-%d)
START=$(date -u -d "$TODAY 00:00:00 UTC yesterday" +%Y%m%d%H%M%SZ)
CAEND=20491231235959Z
LEAFEND=$(date -u -d "$TODAY 00:00:00 UTC +10 years" +%Y%m%d%H%M%SZ)

cat > "$WORK/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_uri]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = URI:http://ca.example/inter
[ca_noski]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = none
authorityKeyIdentifier = keyid
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
keyUsage = critical,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_noaki]
keyUsage = critical,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
[leaf_serial]
keyUsage = critical,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = issuer:always
CNF

serialno=4096
# One `openssl ca` database per issuer (CAs may share a name).
cadb() { # issuer
    local d="$WORK/db-$1"
    if [ ! -d "$d" ]; then
        mkdir -p "$d/new"
        : > "$d/index.txt"
        printf 'unique_subject = no\n' > "$d/index.txt.attr"
        cat > "$d/ca.cnf" <<CNF
[ca]
default_ca = d
[d]
dir = $d
database = $d/index.txt
new_certs_dir = $d/new
serial = $d/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
organizationIdentifier = optional
CNF
    fi
    echo "$d"
}

# issue NAME SUBJECT ISSUER SECTION [END]: NAME.pem/.der signed by ISSUER
# (self-signed when ISSUER is NAME).
issue() {
    local name=$1 subject=$2 issuer=$3 section=$4 end=${5:-$CAEND}
    serialno=$((serialno + 1))
    local db
    db=$(cadb "$issuer")
    printf '%X\n' "$serialno" > "$db/serial"
    "$OPENSSL" req -new -key "$OUT/$name.key" -subj "$subject" -multivalue-rdn \
        -out "$WORK/$name.csr" 2>/dev/null
    local signer=(-cert "$OUT/$issuer.pem")
    [ "$issuer" = "$name" ] && signer=(-selfsign)
    "$OPENSSL" ca -batch -config "$db/ca.cnf" "${signer[@]}" -keyfile "$OUT/$issuer.key" \
        -in "$WORK/$name.csr" -startdate "$START" -enddate "$end" -preserveDN -notext \
        -extfile "$WORK/ext.cnf" -extensions "$section" -out "$OUT/$name.pem" 2>"$WORK/err" ||
        { cat "$WORK/err" >&2; exit 1; }
    "$OPENSSL" x509 -in "$OUT/$name.pem" -outform DER -out "$OUT/$name.der"
}

issue root "/C=IT/O=Orvo Path/CN=Path Root" root root
issue inter "/C=IT/O=Orvo Path/CN=Path Inter" root ca_uri
issue inter2 "/C=IT/O=Orvo Path/CN=Path Inter" root ca_uri
issue noski "/C=IT/O=Orvo Path/CN=Path No SKI" root ca_noski
issue other "/C=IT/O=Orvo Path/CN=Path Inter" other root
issue comma "/O=Orvo Path/CN=Comma,O=Orvo Path" root ca
issue commasplit "/O=Orvo Path/CN=Comma/O=Orvo Path" root ca
issue orgid1 "/O=Orvo Path/organizationIdentifier=VATIT-1/CN=Org Id" root ca
issue orgid2 "/O=Orvo Path/organizationIdentifier=VATIT-2/CN=Org Id" root ca
issue leaf-inter "/C=IT/O=Orvo Path/CN=Leaf Inter" inter leaf "$LEAFEND"
issue leaf-inter2 "/C=IT/O=Orvo Path/CN=Leaf Inter2" inter2 leaf "$LEAFEND"
issue leaf-noaki "/C=IT/O=Orvo Path/CN=Leaf No AKI" inter leaf_noaki "$LEAFEND"
issue leaf-serial "/C=IT/O=Orvo Path/CN=Leaf Serial" inter leaf_serial "$LEAFEND"
# The key identifier noski would have: the SHA-1 of its key, read from a
# throwaway certificate of that key.
"$OPENSSL" req -new -x509 -key "$OUT/noski.key" -subj /CN=k -days 1 \
    -addext subjectKeyIdentifier=hash -out "$WORK/k.pem" 2>/dev/null
keyid=$("$OPENSSL" x509 -in "$WORK/k.pem" -noout -ext subjectKeyIdentifier | sed -n 2p | tr -d ' :')
printf '[leaf_noski]\nkeyUsage = critical,nonRepudiation\nsubjectKeyIdentifier = hash\n2.5.29.35 = DER:30168014%s\n' \
    "$keyid" >> "$WORK/ext.cnf"
issue leaf-noski "/C=IT/O=Orvo Path/CN=Leaf No SKI" noski leaf_noski "$LEAFEND"
issue leaf-other "/C=IT/O=Orvo Path/CN=Leaf Other" other leaf "$LEAFEND"
issue leaf-comma "/C=IT/O=Orvo Path/CN=Leaf Comma" comma leaf "$LEAFEND"
issue leaf-commasplit "/C=IT/O=Orvo Path/CN=Leaf Comma Split" commasplit leaf "$LEAFEND"
issue leaf-orgid1 "/C=IT/O=Orvo Path/CN=Leaf Org Id 1" orgid1 leaf "$LEAFEND"
issue leaf-orgid2 "/C=IT/O=Orvo Path/CN=Leaf Org Id 2" orgid2 leaf "$LEAFEND"
cat "$OUT/root.der" "$OUT/inter.der" "$OUT/inter2.der" "$OUT/noski.der" > "$OUT/ca-bundle.der"

chmod -R go+rX "$OUT"
rm -rf "$WORK"
touch "$OUT/done"
