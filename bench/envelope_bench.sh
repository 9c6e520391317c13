#!/usr/bin/env bash
# Envelope throughput and peak memory: orvo-cli encrypt / decrypt on a SoftHSM
# token beside `openssl cms -encrypt -des3` / `-decrypt` with the same
# certificate and key on the same file, in one run, for 10 and 100 MiB.
# Target: at most 1.1 times openssl's time, and a peak RSS that does not grow
# with the file. orvo-cli makes its output durable (fsync) before it puts it
# in place; openssl followed by `sync FILE` is the same work and is timed too.
#   Usage: bench/envelope_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 4 times the largest size)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 100)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-p7e.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
MODULE=/usr/lib/softhsm/libsofthsm2.so
PKI="$WORK/pki"

measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb cpu_seconds"
  /usr/bin/time -f '%e %M %U %S' -o "$WORK/time" "$@" >/dev/null
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$WORK/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '%-8s %-8s %7s %10s %6s %12s %6s %9s %12s\n' size step ours_s openssl_s ratio \
  openssl+sync ratio ours_MiB openssl_MiB
for mib in "${SIZES[@]}"; do
  f="$WORK/in.bin"
  head -c $((mib * 1048576)) /dev/urandom > "$f"
  cat "$f" > /dev/null  # both read it from the page cache

  read -r ours ours_rss _ < <(measure "$CLI" encrypt --module "$MODULE" --pin-fd 3 \
      --out "$WORK/ours.p7e" "$f" 3<<<"12345678")
  read -r theirs theirs_rss _ < <(measure openssl cms -encrypt -binary -des3 -outform DER \
      -in "$f" -out "$WORK/theirs.p7e" "$PKI/enc.pem")
  read -r synced _ _ < <(measure sh -c 'openssl cms -encrypt -binary -des3 -outform DER \
      -in "$1" -out "$2/synced.p7e" "$2/pki/enc.pem" && sync "$2/synced.p7e"' sh "$f" "$WORK")
  rm -f "$WORK/synced.p7e"
  printf '%-8s %-8s %7s %10s %6s %12s %6s %9s %12s\n' "${mib}MiB" encrypt "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")" "$synced" "$(ratio "$ours" "$synced")" \
    "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"

  # Each decrypts the envelope the other made: the same work both ways.
  read -r ours ours_rss _ < <(measure "$CLI" decrypt --module "$MODULE" --pin-fd 3 \
      --out "$WORK/ours.out" "$WORK/theirs.p7e" 3<<<"12345678")
  read -r theirs theirs_rss _ < <(measure openssl cms -decrypt -binary -inform DER \
      -in "$WORK/ours.p7e" -recip "$PKI/enc.pem" -inkey "$PKI/enc.key" -out "$WORK/theirs.out")
  read -r synced _ _ < <(measure sh -c 'openssl cms -decrypt -binary -inform DER -in "$1/ours.p7e" \
      -recip "$1/pki/enc.pem" -inkey "$1/pki/enc.key" -out "$1/synced.out" &&
      sync "$1/synced.out"' sh "$WORK")
  cmp -s "$f" "$WORK/ours.out" && cmp -s "$f" "$WORK/theirs.out" ||
    { echo "envelope_bench: a decrypted file differs from the original" >&2; exit 1; }
  printf '%-8s %-8s %7s %10s %6s %12s %6s %9s %12s\n' "${mib}MiB" decrypt "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")" "$synced" "$(ratio "$ours" "$synced")" \
    "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
  rm -f "$f" "$WORK"/*.p7e "$WORK"/*.out
done
