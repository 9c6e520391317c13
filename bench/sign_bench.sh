#!/usr/bin/env bash
# Signing throughput and peak memory: our signing layer (through orvo-cli on a
# SoftHSM token) beside `openssl cms -sign -binary -stream` with the same key
# on the same file, in one run, for 100 MiB and 1 GiB (attached envelopes).
# Target: at most 1.1 times openssl's time, peak RSS under 64 MiB whatever
# the size. orvo-cli makes the envelope durable (fsync) before it puts it in
# place; openssl does not, so openssl followed by `sync FILE` is timed too:
# that is the same work.   Usage: bench/sign_bench.sh [BUILD_DIR] [SIZES_MIB...]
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

measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb cpu_seconds"
  /usr/bin/time -f '%e %M %U %S' -o "$WORK/time" "$@" >/dev/null
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$WORK/time"
}

# Wall time is what a user waits; CPU time (user + system) is steadier on a
# busy machine. Both ratios are ours / openssl's.
printf '%-9s %7s %10s %6s %12s %6s %8s %11s %8s %9s %12s\n' size ours_s openssl_s ratio \
  openssl+sync ratio ours_cpu openssl_cpu cpu_ratio ours_MiB openssl_MiB
for mib in "${SIZES[@]}"; do
  f="$WORK/in.bin"
  head -c $((mib * 1048576)) /dev/urandom > "$f"
  cat "$f" > /dev/null  # both read it from the page cache
  read -r ours ours_rss ours_cpu < <(measure "$CLI" sign --module "$MODULE" --key-id DS0 \
      --pin-fd 3 --out "$WORK/ours.p7m" "$f" 3<<<"12345678")
  rm -f "$WORK/ours.p7m"
  read -r theirs theirs_rss theirs_cpu < <(measure openssl cms -sign -binary -stream -nodetach -md sha256 \
      -signer "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -outform DER -in "$f" \
      -out "$WORK/theirs.p7m")
  rm -f "$WORK/theirs.p7m"
  read -r synced _ _ < <(measure sh -c 'openssl cms -sign -binary -stream -nodetach -md sha256 \
      -signer "$1/pki/ds0.pem" -inkey "$1/pki/ds0.key" -outform DER -in "$2" \
      -out "$1/theirs.p7m" && sync "$1/theirs.p7m"' sh "$WORK" "$f")
  rm -f "$WORK/theirs.p7m"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
  mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  printf '%-9s %7s %10s %6s %12s %6s %8s %11s %8s %9s %12s\n' "${mib}MiB" "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")" "$synced" "$(ratio "$ours" "$synced")" "$ours_cpu" "$theirs_cpu" "$(ratio "$ours_cpu" "$theirs_cpu")" \
    "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
  rm -f "$f"
done
