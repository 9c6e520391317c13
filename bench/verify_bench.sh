#!/usr/bin/env bash
# Verification time and peak memory: `orvo-cli verify --no-crl` beside
# `openssl cms -verify -binary -inform DER -CAfile root.pem -out /dev/null`
# on the same attached envelope (`openssl cms -sign -binary -nodetach -md
# sha256 -cades -outform DER`), in one run, for 10 and 100 MiB of content,
# and on the same content signed with -stream (BER, the content in
# segments). Prints both times, their ratio and both peak RSS, and our peak
# RSS minus the file's size (which must not grow with the file).
# Target: at most 1.1 times openssl's time.
#   Usage: bench/verify_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 3 times the largest size)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 100)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-verify.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"


printf '%-8s %-9s %7s %10s %6s %9s %12s %14s\n' size form ours_s openssl_s ratio ours_MiB openssl_MiB \
  ours-input_MiB
for mib in "${SIZES[@]}"; do
  head -c $((mib * 1048576)) /dev/urandom > "$WORK/doc.bin"
  for form in attached stream; do
    f="$WORK/signed.p7m"
    extra=()
    [ "$form" = stream ] && extra=(-stream)
    openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER "${extra[@]}" \
      -in "$WORK/doc.bin" -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$f"
    cat "$f" > /dev/null  # both read it from the page cache
    read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl "$f")
    read -r theirs theirs_rss < <(measure_ok openssl cms -verify -binary -inform DER \
        -CAfile "$PKI/root.pem" -in "$f" -out /dev/null)
    input_kib=$(( $(stat -c %s "$f") / 1024 ))
    printf '%-8s %-9s %7s %10s %6s %9s %12s %14s\n' "${mib}MiB" "$form" "$ours" "$theirs" \
      "$(ratio "$ours" "$theirs")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" \
      "$(mib_of $((ours_rss - input_kib)))"
    rm -f "$f"
  done
done
