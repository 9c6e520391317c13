#!/usr/bin/env bash
# Makes the keys and certificates of the simulated CNS card in OUTDIR: the
# test PKI of testing/pki/make-pki.sh (DS keys rsa1024 and ds0, root.pem to
# verify with) and the card's 1024-bit CNS authentication key, issued by the
# test root:
#   cns1024.key/.pem   RSA 1024, keyUsage digitalSignature + keyEncipherment,
#                      CN=ROSSI MARIO auth
#
#   make-card-pki.sh OUTDIR
#
# Idempotent; concurrent calls on the same OUTDIR are serialised.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1
# Keep sanitizer runtimes of the caller away from the openssl program.
unset LD_PRELOAD
"$here/../pki/make-pki.sh" "$out" >/dev/null
out=$(cd "$out" && pwd)

exec 8>"$out/.card.lock"
flock 8
[ -e "$out/card.done" ] && exit 0

OPENSSL=${OPENSSL:-openssl}
. "$here/../pki/seed.sh"
umask 077
work=$(mktemp -d "$out/.card.XXXXXX")
trap 'rm -rf "$work"' EXIT
seeded_key cns1024 rsa:1024 "$work/cns1024.key"
"$OPENSSL" req -new -key "$work/cns1024.key" -subj "/C=IT/O=Orvo Test/CN=ROSSI MARIO auth" \
  -out "$work/cns1024.csr"
cat >"$work/ext.cnf" <<'EOF'
basicConstraints       = CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
EOF
"$OPENSSL" x509 -req -in "$work/cns1024.csr" -CA "$out/root.pem" -CAkey "$out/root.key" \
  -set_serial 0x1009 -days 3650 -sha256 -extfile "$work/ext.cnf" -out "$work/cns1024.pem" 2>/dev/null
chmod 0600 "$work/cns1024.key"
chmod 0644 "$work/cns1024.pem"
mv "$work/cns1024.key" "$work/cns1024.pem" "$out/"
touch "$out/card.done"
