#!/usr/bin/env bash
# Signing throughput and peak memory: our signing layer (through orvo-cli on a
# SoftHSM token) beside `openssl cms -sign -binary -stream` with the same key
# on the same file, in one run, for 100 MiB and 1 GiB (attached envelopes).
# Target: at most 1.1 times openssl's time, peak RSS under 64 MiB whatever
# the size.   Usage: bench/sign_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 3 times the largest size)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100 1024)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
MODULE=/usr/lib/softhsm/libsofthsm2.so

measure() {  # measure COMMAND... ; prints "seconds maxrss_kb"
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null
  cat "$WORK/time"
}

printf '%-9s %9s %11s %7s %13s %14s\n' size ours_s openssl_s ratio ours_rss_MiB openssl_rss_MiB
for mib in "${SIZES[@]}"; do
  f="$WORK/in.bin"
  head -c $((mib * 1048576)) /dev/urandom > "$f"
  cat "$f" > /dev/null  # both read it from the page cache
  read -r ours ours_rss < <(measure "$CLI" sign --module "$MODULE" --key-id DS0 \
      --pin-fd 3 --out "$WORK/ours.p7m" "$f" 3<<<"12345678")
  rm -f "$WORK/ours.p7m"
  read -r theirs theirs_rss < <(measure openssl cms -sign -binary -stream -nodetach -md sha256 \
      -signer "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -outform DER -in "$f" \
      -out "$WORK/theirs.p7m")
  rm -f "$WORK/theirs.p7m"
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-9s %9s %11s %7s %13.1f %14.1f\n' "${mib}MiB" "$ours" "$theirs" "$ratio" \
    "$(awk -v k="$ours_rss" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$theirs_rss" 'BEGIN { print k / 1024 }')"
  rm -f "$f"
done
