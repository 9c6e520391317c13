#!/usr/bin/env bash
# PDF verification of many signatures over many objects: a PDF of OBJECTS
# small objects (pages of ten: the page, its content stream, eight graphics
# states; made by testing/verify/make-pdf-walk-files.py), certified at /P 2 and
# signed again in LATER later revisions, verified in one run by orvo-cli
# verify --no-crl (the test root and its intermediate in its CA list) and by
# pdfsig -nssdir; both must call every signature valid. Prints both times,
# their ratio and peak RSS (/usr/bin/time). Targets: at most 1.0 times
# pdfsig's time; peak RSS at most 128 MiB; time growing with the file's
# size plus the signatures times what each revision changes, not with the
# signatures times the file.
#   Usage: bench/verify_pdf_signatures_bench.sh [BUILD_DIR] [OBJECTS] [LATER]
#   (a RelWithDebInfo or Release build; defaults 200000 objects, 30 later signatures)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
OBJECTS="${2:-200000}"
LATER="${3:-30}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-verify-pdf-signatures-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

pki_and_nss

SIGNATURES=$((LATER + 1))
python3 "$ROOT/testing/verify/make-pdf-walk-files.py" signed "$WORK/in.pdf" "$WORK/pki" "$OBJECTS" "$SIGNATURES"
cat "$WORK/in.pdf" > /dev/null  # both read it from the page cache

trust_cas "$CLI" "$WORK/pki"
OURS=("$CLI" verify --no-crl "$WORK/in.pdf")
[ "$("${OURS[@]}" | tail -n 1)" = "valid (revocation not checked)" ] ||
  { echo "orvo-cli verify: not every signature valid" >&2; exit 1; }
valid=$(pdfsig -nssdir "$DB" "$WORK/in.pdf" 2>/dev/null | grep -c "Signature is Valid." || true)
[ "$valid" = "$SIGNATURES" ] || { echo "pdfsig: $valid of $SIGNATURES signatures valid" >&2; exit 1; }
read -r ours ours_rss < <(measure_ok "${OURS[@]}")
read -r theirs theirs_rss < <(measure_ok pdfsig -nssdir "$DB" "$WORK/in.pdf")
size=$(stat -c %s "$WORK/in.pdf")
printf '%-8s %6s %8s %7s %9s %6s %9s %11s %10s\n' objects later file_MiB ours_s pdfsig_s ratio ours_MiB pdfsig_MiB limit_MiB
printf '%-8s %6s %8s %7s %9s %6s %9s %11s %10s\n' "$OBJECTS" "$LATER" "$(mib_of $((size / 1024)))" "$ours" "$theirs" \
  "$(ratio "$ours" "$theirs")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" 128
