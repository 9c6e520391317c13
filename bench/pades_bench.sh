#!/usr/bin/env bash
# PDF signing time and peak memory: orvo-cli sign --pdf on a SoftHSM token
# beside pdfsig -add-signature with the same key (imported with pk12util) on
# the same cross-reference-stream PDF, in one run, for 50 MiB and 200 MiB.
# Target: at most 1.2 times pdfsig's time; peak RSS the same for both sizes.
# orvo-cli makes its files durable (fsync) before putting them in place;
# pdfsig does not, so pdfsig followed by `sync FILE` is timed too.
#   Usage: bench/pades_bench.sh [BUILD_DIR] [SIZES_MIB...]   (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(50 200)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-pades-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null
export SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf"
MODULE=/usr/lib/softhsm/libsofthsm2.so
DB="sql:$WORK/nss"
mkdir -p "$WORK/nss"
certutil -N -d "$DB" --empty-password
openssl pkcs12 -export -in "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -name ds0 \
  -passout pass:x -out "$WORK/ds0.p12"
pk12util -i "$WORK/ds0.p12" -d "$DB" -W x -K "" >/dev/null
python3 "$ROOT/testing/pdf/make-pdfs.py" "$WORK/pdfs" >/dev/null

measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb"
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>&1
  cat "$WORK/time"
}

printf '%-8s %7s %9s %6s %12s %6s %9s %11s\n' size ours_s pdfsig_s ratio pdfsig+sync ratio \
  ours_MiB pdfsig_MiB
for mib in "${SIZES[@]}"; do
  # A page with an incompressible image of the size asked, written as an
  # object stream file by qpdf.
  python3 "$ROOT/testing/pdf/make-large-pdf.py" "$WORK/pdfs/base.pdf" "$WORK/raw.pdf" "$mib"
  qpdf --object-streams=generate --compress-streams=n "$WORK/raw.pdf" "$WORK/in.pdf"
  rm -f "$WORK/raw.pdf"
  cat "$WORK/in.pdf" > /dev/null  # both read it from the page cache
  read -r ours ours_rss < <(measure "$CLI" sign --pdf --module "$MODULE" --pin-fd 3 \
      --out "$WORK/ours.pdf" "$WORK/in.pdf" 3<<<"12345678")
  [ -s "$WORK/ours.pdf" ] || { echo "orvo-cli produced nothing" >&2; exit 1; }
  rm -f "$WORK/ours.pdf"
  read -r theirs theirs_rss < <(measure pdfsig -nssdir "$DB" -add-signature -nick ds0 \
      "$WORK/in.pdf" "$WORK/theirs.pdf")
  rm -f "$WORK/theirs.pdf"
  read -r synced _ < <(measure sh -c 'pdfsig -nssdir "$1" -add-signature -nick ds0 "$2" "$3" &&
      sync "$3"' sh "$DB" "$WORK/in.pdf" "$WORK/theirs.pdf")
  rm -f "$WORK/theirs.pdf" "$WORK/in.pdf"
  printf '%-8s %7s %9s %6s %12s %6s %9s %11s\n' "${mib}MiB" "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")" "$synced" "$(ratio "$ours" "$synced")" "$(mib_of "$ours_rss")" \
    "$(mib_of "$theirs_rss")"
done
