#!/usr/bin/env bash
# PDF signature verification time and peak memory: a 50 MiB PDF (made by
# testing/pdf/make-large-pdf.py) signed by pdfsig, verified in one run
# by orvo-cli verify --no-crl (the test root and its intermediate in its CA
# list) and by pdfsig -nssdir; times, ratio, the floor (`cat | sha256sum`
# of the file) and our ratio to it, and peak RSS (/usr/bin/time). Targets:
# at most 1.0 times pdfsig's time and 1.5 times the floor; peak RSS under
# 64 MiB whatever the size (the signed ranges are digested in place from
# the mapped file, their pages given back behind the digest). For the 1 GiB
# row: bench/verify_pdf_bench.sh BUILD_DIR 1024.
#   Usage: bench/verify_pdf_bench.sh [BUILD_DIR] [SIZE_MIB]   (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
MIB="${2:-50}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-verify-pdf-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

pki_and_nss
openssl pkcs12 -export -in "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -name ds0 \
  -passout pass:x -out "$WORK/ds0.p12"
pk12util -i "$WORK/ds0.p12" -d "$DB" -W x -K "" >/dev/null
python3 "$ROOT/testing/pdf/make-pdfs.py" "$WORK/pdfs" >/dev/null

# The benchmarks' large PDF: a page with an incompressible image.
python3 "$ROOT/testing/pdf/make-large-pdf.py" "$WORK/pdfs/base.pdf" "$WORK/raw.pdf" "$MIB"
pdfsig -nssdir "$DB" -add-signature -nick ds0 "$WORK/raw.pdf" "$WORK/in.pdf" >/dev/null
rm -f "$WORK/raw.pdf"
cat "$WORK/in.pdf" > /dev/null  # both read it from the page cache

measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb"
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>&1 || true
  cat "$WORK/time"
}

trust_cas "$CLI" "$WORK/pki"
OURS=("$CLI" verify --no-crl "$WORK/in.pdf")
[ "$("${OURS[@]}" | tail -n 1)" = "valid (revocation not checked)" ] ||
  { echo "orvo-cli verify: not valid" >&2; exit 1; }
pdfsig -nssdir "$DB" "$WORK/in.pdf" | grep -q "Signature is Valid." || { echo "pdfsig: not valid" >&2; exit 1; }
read -r ours ours_rss < <(measure "${OURS[@]}")
read -r theirs theirs_rss < <(measure pdfsig -nssdir "$DB" "$WORK/in.pdf")
floor=$(floor_of "$WORK/in.pdf")
printf '%-8s %7s %9s %6s %8s %7s %9s %11s %10s\n' size ours_s pdfsig_s ratio floor_s /floor ours_MiB pdfsig_MiB limit_MiB
printf '%-8s %7s %9s %6s %8s %7s %9s %11s %10s\n' "${MIB}MiB" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
  "$floor" "$(ratio "$ours" "$floor")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" 64
