#!/usr/bin/env bash
# What a PDF of signatures nobody made costs: revisions each adding KIB KiB
# of incompressible data and a signature over the whole file so far, the
# first one's signature value with one bit flipped and the later ones
# carrying a copy of it (testing/verify/make-pdf-walk-files.py strangers
# ... copied), at four sizes (N, 2N, 4N and 8N signatures: the file grows
# with them, and the ranges signed add up to about the count squared over
# two times KIB). Verified in one run by
# `orvo-cli verify --no-crl` (the test root and its intermediate in its CA
# list) and by `pdfsig -nssdir`: both must call every signature not valid.
# Prints the file's size, both times, their ratio, the floor (`cat |
# sha256sum` of the file) and our ratio to it, and both peak RSS.
# Targets: time linear in the file's size (no signature's ranges digested
# before its signature over its signed attributes verifies: within a small
# factor of the floor whatever the count), at most pdfsig's time, peak RSS
# flat.
# Measured (8 cores shared with other builds), 1 MiB a revision, 16 to 128
# signatures: before, 0.35 s, 1.20 s, 4.52 s and 17.6 s (the ranges of
# every signature digested before its signature was checked: quadratic);
# after, 0.10 s, 0.16 s, 0.28 s and 0.55 s, beside pdfsig's 0.14 s,
# 0.34 s, 1.03 s and 3.71 s (pdfsig digests every range: quadratic too).
#   Usage: bench/verify_strangers_bench.sh [BUILD_DIR] [N] [KIB]
#   (a Release build is best; defaults 8 signatures, 256 KiB each: pdfsig
#   takes about 25 s over the 64 of the last row)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
N="${2:-8}"
KIB="${3:-256}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-strangers.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
unset LD_PRELOAD

pki_and_nss
trust_cas "$CLI" "$WORK/pki"
measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb" (a "not valid" exit allowed)
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$WORK/time"
}

FMT='%-10s %8s %7s %9s %6s %8s %7s %9s %11s\n'
printf "$FMT" signatures file_MiB ours_s pdfsig_s ratio floor_s /floor ours_MiB pdfsig_MiB
for count in "$N" $((2 * N)) $((4 * N)) $((8 * N)); do
  pdf="$WORK/strangers-$count.pdf"
  python3 "$ROOT/testing/verify/make-pdf-walk-files.py" strangers "$pdf" "$WORK/pki" "$count" "$KIB" copied
  verdict="$("$CLI" verify --no-crl "$pdf" 2>&1 | tail -n 1 || true)"
  case "$verdict" in
    *"not valid"*) ;;
    *) echo "orvo-cli verify: $verdict" >&2; exit 1 ;;
  esac
  valid="$(pdfsig -nssdir "$DB" "$pdf" 2>&1 | grep -c "Signature is Valid." || true)"
  [ "$valid" = 0 ] || { echo "pdfsig: $valid signatures valid" >&2; exit 1; }
  cat "$pdf" >/dev/null  # both read it from the page cache
  read -r ours ours_rss < <(measure "$CLI" verify --no-crl "$pdf")
  read -r theirs theirs_rss < <(measure pdfsig -nssdir "$DB" "$pdf")
  floor=$(floor_of "$pdf")
  size=$(stat -c %s "$pdf")
  printf "$FMT" "$count" "$(mib_of $((size / 1024)))" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$floor" \
    "$(ratio "$ours" "$floor")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
  rm -f "$pdf"
done
