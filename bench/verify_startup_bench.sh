#!/usr/bin/env bash
# Start-up of a verification: COUNT small attached p7m (a few bytes of
# content each, `openssl cms -sign -binary -nodetach -md sha256 -cades
# -outform DER`, distinct files) verified one after another, one process
# each, by `orvo-cli verify --no-crl` and by `openssl cms -verify -binary
# -inform DER -CAfile root.pem -out /dev/null` in the same shell loop, in
# one run. Prints both loops' times, the time per file and their ratio
# (target: at most 1.1 times openssl's loop), and the shared objects one
# verification of each side maps (LD_DEBUG=files: those opened later with
# dlopen too). With --profile it also tells the dynamic loader's
# statistics and the system calls (strace -c, when installed).
#   Usage: bench/verify_startup_bench.sh [BUILD_DIR] [COUNT] [--profile]
# (a Release or RelWithDebInfo build: a sanitizer's start-up is not ours)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
COUNT="${2:-1000}"
PROFILE="${3:-}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-startup.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"
mkdir "$WORK/files"
for i in $(seq "$COUNT"); do
  printf 'documento %d\n' "$i" > "$WORK/doc.txt"
  openssl cms -sign -binary -md sha256 -cades -nodetach -outform DER -in "$WORK/doc.txt" \
    -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/files/$i.p7m"
done
# Both must say valid before they are timed.
"$CLI" verify --no-crl "$WORK/files/1.p7m" >/dev/null
openssl cms -verify -binary -inform DER -CAfile "$PKI/root.pem" -in "$WORK/files/1.p7m" \
  -out /dev/null 2>/dev/null

# loop_of TOOL: seconds for the loop over every file (each must succeed).
loop_of() {
  local start end
  start=$(date +%s.%N)
  if [ "$1" = orvo ]; then
    for f in "$WORK"/files/*.p7m; do "$CLI" verify --no-crl "$f" >/dev/null; done
  else
    for f in "$WORK"/files/*.p7m; do
      openssl cms -verify -binary -inform DER -CAfile "$PKI/root.pem" -in "$f" -out /dev/null 2>/dev/null
    done
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
# The loops alternate, twice each, and the better of each pair counts: a
# burst of load on the machine falls on one loop only.
ours=$(loop_of orvo); theirs=$(loop_of openssl)
ours2=$(loop_of orvo); theirs2=$(loop_of openssl)
ours=$(awk -v a="$ours" -v b="$ours2" 'BEGIN { print (a < b ? a : b) }')
theirs=$(awk -v a="$theirs" -v b="$theirs2" 'BEGIN { print (a < b ? a : b) }')
per() { awk -v t="$1" -v n="$COUNT" 'BEGIN { printf "%.2f", t * 1000 / n }'; }
FMT='%-6s %8s %10s %9s %11s %6s\n'
printf "$FMT" files ours_s openssl_s ours_ms openssl_ms ratio
printf "$FMT" "$COUNT" "$ours" "$theirs" "$(per "$ours")" "$(per "$theirs")" "$(ratio "$ours" "$theirs")"

# mapped NAME COMMAND...: the shared objects COMMAND loads, on one line.
mapped() {
  local name="$1"; shift
  rm -f "$WORK"/ld.*
  LD_DEBUG=files LD_DEBUG_OUTPUT="$WORK/ld" "$@" >/dev/null 2>&1 || true
  printf '%-8s %s\n' "$name:" "$(grep -ho 'file=[^ ]*' "$WORK"/ld.* | sed 's/^file=//; s|.*/||' | sort -u | tr '\n' ' ')"
}
f="$WORK/files/1.p7m"
echo "shared objects mapped by one verification:"
mapped ours "$CLI" verify --no-crl "$f"
mapped openssl openssl cms -verify -binary -inform DER -CAfile "$PKI/root.pem" -in "$f" -out /dev/null

if [ "$PROFILE" = --profile ]; then
  echo "the dynamic loader's statistics:"
  LD_DEBUG=statistics "$CLI" verify --no-crl "$f" 2>&1 >/dev/null | grep -E 'total startup|relocations|objects' || true
  if command -v strace >/dev/null; then
    echo "system calls of one verification (strace -c):"
    strace -c -o "$WORK/strace" "$CLI" verify --no-crl "$f" >/dev/null && head -n 14 "$WORK/strace"
  fi
fi
