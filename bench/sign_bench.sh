#!/usr/bin/env bash
# Signing throughput and peak memory: our signing layer (through orvo-cli on a
# SoftHSM token) against `openssl cms -sign` with the same key, for 1, 10 and
# 100 MB files.  Usage: bench/sign_bench.sh [BUILD_DIR]   (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
MODULE=/usr/lib/softhsm/libsofthsm2.so

measure() {  # measure LOGFILE COMMAND... ; prints "seconds maxrss_kb"
  local log="$1"; shift
  /usr/bin/time -v "$@" 2>"$log" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  # m:ss.cc to seconds
  echo "$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }') $rss"
}

printf '%-8s %10s %10s %7s %12s %12s\n' size ours_s openssl_s ratio ours_rss_MB file_MB
for mb in 1 10 100; do
  f="$WORK/in_$mb.bin"
  head -c $((mb * 1048576)) /dev/urandom > "$f"
  read -r ours ours_rss < <(measure "$WORK/ours.log" "$CLI" sign --module "$MODULE" --key-id DS0 \
      --pin-fd 3 --out "$WORK/ours.p7m" "$f" 3<<<"12345678")
  read -r theirs _ < <(measure "$WORK/theirs.log" openssl cms -sign -binary -nodetach -md sha256 \
      -signer "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -outform DER -in "$f" \
      -out "$WORK/theirs.p7m")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-8s %10s %10s %7s %12.1f %12d\n' "${mb}MB" "$ours" "$theirs" "$ratio" \
    "$(awk -v k="$ours_rss" 'BEGIN { print k / 1024 }')" "$mb"
done
