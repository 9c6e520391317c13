#!/usr/bin/env bash
# Verification time and peak memory: `orvo-cli verify --no-crl` beside
# `openssl cms -verify -binary -inform DER -CAfile root.pem -out /dev/null`
# on the same envelope, in one run, for 10 MiB, 100 MiB and 1 GiB of
# content: attached (`openssl cms -sign -binary -nodetach -md sha256 -cades
# -outform DER`), the same signed with -stream (BER, the content in
# segments) and detached (no -nodetach; both given the document,
# `--content` and `-content`). Prints both times, their ratio, the floor
# (`cat | sha256sum` of the file read) and our ratio to it, and both peak
# RSS. Targets: at most 1.0 times openssl's time, at most 1.5 times the
# floor, peak RSS under 64 MiB whatever the size.
# ORVO_BENCH_SLOW=1 adds a detached row over a 5 GiB sparse document.
#   Usage: bench/verify_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 3 times the largest size)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 100 1024)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-verify.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"


FMT='%-8s %-9s %7s %10s %6s %8s %8s %9s %12s\n'
printf "$FMT" size form ours_s openssl_s ratio floor_s /floor ours_MiB openssl_MiB
# row SIZE FORM SIGNED [DOCUMENT]: one row, the document given when detached.
row() {
  local f="$3" doc="${4:-}" ours ours_rss theirs theirs_rss floor
  if [ -n "$doc" ]; then
    cat "$f" "$doc" > /dev/null  # both read them from the page cache
    read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl --content "$doc" "$f")
    read -r theirs theirs_rss < <(measure_ok openssl cms -verify -binary -inform DER \
        -CAfile "$PKI/root.pem" -in "$f" -content "$doc" -out /dev/null)
    floor=$(floor_of "$doc")
  else
    cat "$f" > /dev/null
    read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl "$f")
    read -r theirs theirs_rss < <(measure_ok openssl cms -verify -binary -inform DER \
        -CAfile "$PKI/root.pem" -in "$f" -out /dev/null)
    floor=$(floor_of "$f")
  fi
  printf "$FMT" "$1" "$2" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$floor" \
    "$(ratio "$ours" "$floor")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
}
for mib in "${SIZES[@]}"; do
  head -c $((mib * 1048576)) /dev/urandom > "$WORK/doc.bin"
  for form in attached stream detached; do
    f="$WORK/signed.p7m"
    extra=(-nodetach)
    [ "$form" = stream ] && extra=(-nodetach -stream)
    [ "$form" = detached ] && extra=()
    openssl cms -sign -binary -md sha256 -cades -outform DER "${extra[@]}" \
      -in "$WORK/doc.bin" -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$f"
    if [ "$form" = detached ]; then row "${mib}MiB" "$form" "$f" "$WORK/doc.bin"; else row "${mib}MiB" "$form" "$f"; fi
    rm -f "$f"
  done
done
if [ "${ORVO_BENCH_SLOW:-0}" = 1 ]; then  # slow: 5 GiB read twice and digested three times
  sparse_doc "$WORK/doc.bin" 5
  openssl cms -sign -binary -md sha256 -cades -outform DER -in "$WORK/doc.bin" -signer "$PKI/ds0.pem" \
    -inkey "$PKI/ds0.key" -out "$WORK/signed.p7m"
  row 5GiB detached "$WORK/signed.p7m" "$WORK/doc.bin"
fi
