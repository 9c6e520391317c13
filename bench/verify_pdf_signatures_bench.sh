#!/usr/bin/env bash
# PDF verification of many signatures, verified in one run by orvo-cli
# verify --no-crl (the test root and its intermediate in its CA list) and by
# pdfsig -nssdir; both must call every signature valid. Three rows, each
# with both times, their ratio and peak RSS (/usr/bin/time), the files made
# by testing/verify/make-pdf-walk-files.py:
#   objects    OBJECTS small objects (pages of ten: the page, its content
#              stream, eight graphics states), certified at /P 2 and signed
#              again in LATER later revisions;
#   form-fills a form of FIELDS text fields certified at /P 2, then FILLS
#              later signatures each filling one field;
#   approvals  the same form signed by APPROVALS approval signatures in turn.
# Targets: at most 1.0 times pdfsig's time; peak RSS at most 128 MiB; time
# growing with the file's size plus the signatures times what each revision
# changes, not with the signatures times the file.
#   Usage: bench/verify_pdf_signatures_bench.sh [BUILD_DIR] [OBJECTS] [LATER] [FIELDS] [FILLS] [APPROVALS]
#   (a RelWithDebInfo or Release build; defaults 200000 objects, 30 later
#   signatures, 2000 fields, 10 fills, 50 approval signatures)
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

FIELDS="${4:-2000}"
FILLS="${5:-10}"
APPROVALS="${6:-50}"
MAKE="$ROOT/testing/verify/make-pdf-walk-files.py"
python3 "$MAKE" signed "$WORK/objects.pdf" "$WORK/pki" "$OBJECTS" $((LATER + 1))
python3 "$MAKE" form "$WORK/form-fills.pdf" "$WORK/pki" "$FIELDS" "$FILLS"
python3 "$MAKE" approvals "$WORK/approvals.pdf" "$WORK/pki" "$FIELDS" "$APPROVALS"
trust_cas "$CLI" "$WORK/pki"

# row NAME SIGNATURES: both verifiers on $WORK/NAME.pdf, every signature valid.
row() {
  local pdf="$WORK/$1.pdf" valid ours ours_rss theirs theirs_rss size
  cat "$pdf" > /dev/null  # both read it from the page cache
  [ "$("$CLI" verify --no-crl "$pdf" | tail -n 1)" = "valid (revocation not checked)" ] ||
    { echo "orvo-cli verify: not every signature of $1 valid" >&2; exit 1; }
  valid=$(pdfsig -nssdir "$DB" "$pdf" 2>/dev/null | grep -c "Signature is Valid." || true)
  [ "$valid" = "$2" ] || { echo "pdfsig: $valid of $2 signatures of $1 valid" >&2; exit 1; }
  read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl "$pdf")
  read -r theirs theirs_rss < <(measure_ok pdfsig -nssdir "$DB" "$pdf")
  size=$(stat -c %s "$pdf")
  printf '%-10s %8s %10s %8s %7s %9s %6s %9s %11s %10s\n' "$1" "$3" "$2" "$(mib_of $((size / 1024)))" "$ours" \
    "$theirs" "$(ratio "$ours" "$theirs")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" 128
}
printf '%-10s %8s %10s %8s %7s %9s %6s %9s %11s %10s\n' row size signatures file_MiB ours_s pdfsig_s ratio ours_MiB \
  pdfsig_MiB limit_MiB
row objects $((LATER + 1)) "$OBJECTS"
row form-fills $((FILLS + 1)) "$FIELDS"
row approvals "$APPROVALS" "$FIELDS"
