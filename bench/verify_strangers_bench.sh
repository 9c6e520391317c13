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
# Measured with the defaults (256 KiB a revision, 8 to 64 signatures, 2.2
# to 17.3 MiB; 8 cores shared with other builds and tests, so the small
# rows are noise): before, 0.24 s, 0.35 s, 0.77 s and 4.00 s (every
# signature's ranges digested before its signature was checked: the 64
# cost about half a GiB of digests), pdfsig 0.58 s, 1.49 s, 2.14 s and 26.6 s in the
# same run; after, 0.40 s, 0.33 s, 0.53 s and 0.26 s beside pdfsig's 1.35 s,
# 2.19 s, 3.18 s and 7.07 s (no byte of any range digested). Peak RSS,
# before and after alike, grows from 11 to 28 MiB with the file (pdfsig
# 13 MiB): pages of the mapped file the reader looked at, which the kernel
# takes back at will; /proc's RssAnon stays near 1 MiB (16 signatures over
# 64 MiB: RssFile 40 MiB, RssAnon 1.2 MiB).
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
