#!/usr/bin/env bash
# Envelope throughput and peak memory: orvo-cli encrypt / decrypt on a SoftHSM
# token beside `openssl cms -encrypt -des3` / `-decrypt` with the same
# certificate and key on the same file, in one run, for 10 and 100 MiB.
# Target: at most 1.1 times openssl's time, and a peak RSS that does not grow
# with the file. orvo-cli makes its output durable (fsync) before it puts it
# in place; openssl followed by `sync FILE` is the same work and is timed too.
# Further rows, each decoding one file both ways:
#   keyid    an envelope whose recipient is named by its key identifier
#            (`openssl cms -encrypt -keyid`), opened by both;
#   signed   a signed file (`openssl cms -sign -nodetach -stream`): our
#            decoder checks the signature and writes the content, beside
#            `openssl cms -verify -noverify` doing the same;
#   sae      signed and enveloped data (testing/cms/sae.py): no openssl
#            command reads it, so the other side is the same work in two
#            commands: `openssl cms -decrypt` of the des3 envelope of the same
#            file, then `openssl dgst -sha256 -verify` of the result.
#   Usage: bench/envelope_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 4 times the largest size)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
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

  row() {  # row NAME OURS_INPUT OPENSSL_COMMAND...: both decode, the outputs compared
    local name=$1 input=$2
    shift 2
    read -r ours ours_rss _ < <(measure "$CLI" decrypt --module "$MODULE" --pin-fd 3 \
        --out "$WORK/ours.out" "$input" 3<<<"12345678")
    read -r theirs theirs_rss _ < <(measure "$@")
    read -r synced _ _ < <(measure sh -c '"$@" && sync "$0"' "$WORK/theirs.out" "$@")
    cmp -s "$f" "$WORK/ours.out" && cmp -s "$f" "$WORK/theirs.out" ||
      { echo "envelope_bench: $name: a decoded file differs from the original" >&2; exit 1; }
    printf '%-8s %-8s %7s %10s %6s %12s %6s %9s %12s\n' "${mib}MiB" "$name" "$ours" "$theirs" \
      "$(ratio "$ours" "$theirs")" "$synced" "$(ratio "$ours" "$synced")" \
      "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
    rm -f "$WORK/ours.out" "$WORK/theirs.out"
  }
  openssl cms -encrypt -binary -des3 -keyid -outform DER -in "$f" -out "$WORK/keyid.p7e" \
    "$PKI/enc.pem"
  row keyid "$WORK/keyid.p7e" openssl cms -decrypt -binary -inform DER -in "$WORK/keyid.p7e" \
    -recip "$PKI/enc.pem" -inkey "$PKI/enc.key" -out "$WORK/theirs.out"
  openssl cms -sign -nodetach -binary -stream -outform DER -signer "$PKI/ds0.pem" \
    -inkey "$PKI/ds0.key" -in "$f" -out "$WORK/signed.p7m"
  row signed "$WORK/signed.p7m" openssl cms -verify -noverify -binary -inform DER \
    -in "$WORK/signed.p7m" -out "$WORK/theirs.out"
  python3 "$ROOT/testing/cms/sae.py" "$f" "$PKI/enc.pem" "$PKI/ds0.pem" "$PKI/ds0.key" \
    "der:$WORK/sae.p7"
  openssl dgst -sha256 -sign "$PKI/ds0.key" -out "$WORK/doc.sig" "$f"
  openssl x509 -in "$PKI/ds0.pem" -pubkey -noout > "$WORK/ds0.pub"
  row sae "$WORK/sae.p7" sh -c 'openssl cms -decrypt -binary -inform DER -in "$1/theirs.p7e" \
      -recip "$1/pki/enc.pem" -inkey "$1/pki/enc.key" -out "$1/theirs.out" &&
      openssl dgst -sha256 -verify "$1/ds0.pub" -signature "$1/doc.sig" "$1/theirs.out" >/dev/null' \
    sh "$WORK"
  rm -f "$f" "$WORK"/*.p7e "$WORK"/*.p7m "$WORK"/*.p7 "$WORK"/*.out "$WORK"/*.sig
done
