#!/usr/bin/env bash
# The document window's verification beside the command line's, in one
# run: an attached p7m of SIZE MiB of seeded random content (`openssl cms
# -sign -binary -nodetach -md sha256 -cades -outform DER`) opened by
# bench_document_window (the window's own road to its verdict on open,
# offscreen) and verified by `orvo-cli verify --no-crl` (the window's
# verdict on open leaves revocation to a later check too). Prints each
# side's wall time and peak RSS, the window's own time to its verdict, and
# the ratio window/command line (target: at most 1.5). Both must say valid.
#   Usage: bench/verify_window_bench.sh [BUILD_DIR] [SIZE_MIB] (default 256;
#   1024 for the 1 GiB figure)
# (a Release or RelWithDebInfo build; the files go to $TMPDIR, twice SIZE)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
MIB="${2:-256}"
CLI="$BUILD/app/cli/orvo-cli"
WINDOW="$BUILD/bench/bench_document_window"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-window.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"
# The window's settings and data folder are the run's own.
export XDG_CONFIG_HOME="$WORK/config" ORVO_DATA_DIR="$WORK/data" QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME" "$ORVO_DATA_DIR"

head -c $((MIB * 1048576)) /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K 6f72766f2d62656e63682d77696e646f \
    -iv 00000000000000000000000000000000 > "$WORK/documento.bin"
openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in "$WORK/documento.bin" \
  -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/documento.bin.p7m"
rm -f "$WORK/documento.bin"
F="$WORK/documento.bin.p7m"

cat "$F" > /dev/null  # both read it from the page cache
read -r cli cli_rss < <(measure_ok "$CLI" verify --no-crl "$F")
/usr/bin/time -f '%e %M' -o "$WORK/time" "$WINDOW" "$F" > "$WORK/verdict" 2>"$WORK/err" || {
  echo "the window did not judge the file valid: $(cat "$WORK/verdict")" >&2
  cat "$WORK/err" >&2
  exit 1
}
read -r window window_rss < "$WORK/time"
read -r to_verdict _ < "$WORK/verdict"

FMT='%-8s %9s %10s %11s %6s %9s %10s\n'
printf "$FMT" size window_s verdict_s orvo-cli_s ratio window_MiB cli_MiB
printf "$FMT" "${MIB}MiB" "$window" "$to_verdict" "$cli" "$(ratio "$window" "$cli")" \
  "$(mib_of "$window_rss")" "$(mib_of "$cli_rss")"
