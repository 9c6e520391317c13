#!/usr/bin/env bash
# The cost of each record the verifier writes: an envelope at the reader's
# bounds, 256 signers (one openssl cms signer repeated, der.py
# merge-signers) each carrying 64 countersignatures (one real
# countersignature by the test PKI's far.pem over the signer's signature
# value, repeated: each decoded and checked, 16,384 countersigner
# records), by
# `orvo-cli verify --no-crl` beside `openssl cms -verify` on the same
# file, in one run: times, ratio, peak RSS. Then the same signers without
# countersignatures, for the cost of the records alone.
# Targets: the whole file in at most 2 s and 64 MiB. A row more writes the
# result document (--xml) too.
# Measured (8 cores shared with other builds, so user time, printed
# beside wall time, is the fairer figure): main before the per-file
# signature memo and the shared certificate items, 12.2 s user and
# 208 MiB; with them, 2.15 s and 79.6 MiB on a quiet machine (--xml
# 2.53 s and 155 MiB). Then each key made on the token once per file, the
# result tree's records in half the nodes and bytes, and the result
# document written as it is made. Best of six runs each, the two builds
# taking turns under a load of 14 to 30: before 3.18 s (2.68 s user) and
# 79.5 MiB, --xml 5.76 s (4.82 s user) and 155 MiB; after 1.73 s (1.66 s
# user) and 55.6 MiB, --xml 2.37 s (2.09 s user) and 55.7 MiB; openssl
# cms -verify 34 MiB (it checks no countersignature). What is left is
# mostly the 16,384 RSA checks themselves, the path check of each
# countersigner's certificate, and in memory the decoded envelope (its
# attribute values are copies of the file's bytes) and the tree's eight
# nodes a record.
#   Usage: bench/verify_records_bench.sh [BUILD_DIR]   (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-records.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"
measure() {  # measure COMMAND... ; prints "wall_seconds user_seconds maxrss_kb" (a "not valid" exit allowed)
  /usr/bin/time -f '%e %U %M' -o "$WORK/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$WORK/time"
}

head -c 4096 /dev/urandom > "$WORK/doc.bin"
openssl cms -sign -binary -md sha256 -cades -nodetach -outform DER -in "$WORK/doc.bin" \
  -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/one.p7m"
args=()
for _ in $(seq 256); do args+=("$WORK/one.p7m"); done
python3 "$ROOT/testing/cms/der.py" merge-signers "$WORK/signers.p7m" "${args[@]}"
# One real countersignature over the signer's signature value (every
# signer is the same, so it countersigns each): openssl signs the value
# detached, its SignerInfo loses the content-type attribute a
# countersignature must not carry and is signed again by the test key.
python3 - "$ROOT/testing/cms" "$WORK/one.p7m" "$WORK/value.bin" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from der import *
write(sys.argv[3], signature_of(signer_infos(parse(read(sys.argv[2]))).children[0]).content)
PY
openssl cms -sign -binary -md sha256 -cades -outform DER -in "$WORK/value.bin" \
  -signer "$PKI/far.pem" -inkey "$PKI/far.key" -out "$WORK/counter.p7m"
python3 - "$ROOT/testing/cms" "$WORK/signers.p7m" "$WORK/counter.p7m" "$PKI/far.key" "$PKI/far.pem" \
  "$WORK/records.p7m" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from der import *
ci = parse(read(sys.argv[2]))
counter = signer_infos(parse(read(sys.argv[3]))).children[0]
attrs = signed_attrs(counter)
attrs.children = [a for a in attrs.children if a.children[0].encode() != oid("1.2.840.113549.1.9.3").encode()]
resign(counter, sys.argv[4])
sd = ci.children[1].children[0]
certs = next(c for c in sd.children if c.tag == 0xA0)
far = pem_der(sys.argv[5])
if far not in {c.encode() for c in certs.children}:
    certs.children.append(parse(far))
for signer in signer_infos(ci).children:
    values = Node(0x31, children=[counter for _ in range(64)])
    attribute = Node(0x30, children=[oid("1.2.840.113549.1.9.6"), values])
    signer.children = [c for c in signer.children if c.tag != 0xA1] + [Node(0xA1, children=[attribute])]
write(sys.argv[6], ci.encode())
PY

FMT='%-28s %7s %7s %10s %6s %9s %12s %9s\n'
printf "$FMT" file ours_s user_s openssl_s ratio ours_MiB openssl_MiB MiB_ratio
row() {  # row LABEL FILE ORVO-CLI-ARGUMENTS...
  local label="$1" file="$2"
  shift 2
  cat "$file" > /dev/null
  read -r ours ours_user ours_rss < <(measure "$CLI" verify --no-crl "$@" "$file")
  read -r theirs _ theirs_rss < <(measure openssl cms -verify -binary -inform DER -CAfile "$PKI/root.pem" \
    -in "$file" -out /dev/null)
  printf "$FMT" "$label ($(stat -c %s "$file") B)" "$ours" "$ours_user" "$theirs" "$(ratio "$ours" "$theirs")" \
    "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" "$(ratio "$ours_rss" "$theirs_rss")"
}
row signers "$WORK/signers.p7m"
row records "$WORK/records.p7m"
# The same with the result document written (what --xml and the
# application's saved report cost on top).
row "records --xml" "$WORK/records.p7m" --xml "$WORK/records.xml"
