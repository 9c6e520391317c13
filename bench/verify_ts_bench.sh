#!/usr/bin/env bash
# Verification of an m7m: `orvo-cli verify --no-crl` on an m7m made by
# `orvo-cli timestamp --m7m` around an attached p7m (DER, and BER as
# `openssl cms -sign -stream` writes it), beside openssl doing the same
# work on its parts (`openssl ts -verify -data X.p7m -in r.tsr`, then
# `openssl cms -verify -binary -inform DER -CAfile root.pem -out
# /dev/null`), in one run, for 10 MiB, 100 MiB and 1 GiB of content. Prints
# both times, their ratio, both peak RSS (openssl's: the larger of its two
# steps) and our peak RSS beyond the baseline (a 1 KiB m7m).
# First, a reply over a document given beside it (`orvo-cli verify
# --content DOC r.tsr` beside `openssl ts -verify -data DOC -in r.tsr`),
# with the floor (`cat | sha256sum` of the document): at most 1.0 times
# openssl's time and 1.5 times the floor, peak RSS under 64 MiB whatever
# the size. ORVO_BENCH_SLOW=1 adds that row over a 5 GiB sparse document.
# Targets for the m7m rows: at most 1.2 times openssl's time; peak RSS
# under 64 MiB whatever the size (the envelope digested where it lies in
# the mapped file, a BER one segment by segment).
#   Usage: bench/verify_ts_bench.sh [BUILD_DIR] [SIZES_MIB...]
# (a Release build is best; the files go to $TMPDIR, 3 times the largest size)
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 100 1024)
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-verify-ts.XXXXXX")"
chmod 700 "$WORK"
TSA_PID=
cleanup() {
  [ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
trust_cas "$CLI" "$PKI"
export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" SSL_CERT_FILE="$PKI/root.pem"
mkdir -m 700 "$HOME" "$WORK/tsa-tmp"
export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" --pki "$PKI" \
  --log "$WORK/tsa.log" --lifetime 900 > "$WORK/tsa.url" &
TSA_PID=$!
for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
[ -n "$URL" ] || { echo "the time-stamp service did not start" >&2; exit 1; }


# The m7m of a p7m and its parts: the envelope, the reply (Base64 in the
# file, 64-column lines up to the closing boundary).
make_m7m() {  # CONTENT OUT.m7m [-stream]
  openssl cms -sign -binary -nodetach ${3:-} -md sha256 -cades -outform DER -in "$1" -signer "$PKI/ds0.pem" \
    -inkey "$PKI/ds0.key" -out "$WORK/x.p7m"
  "$CLI" timestamp "$URL" --m7m --out "$2" "$WORK/x.p7m" >/dev/null
  # The reply: the Base64 body of the last part.
  python3 - "$2" "$WORK/r.tsr" <<'PYEOF'
import base64, sys
data = open(sys.argv[1], "rb").read()
part = data[data.rindex(b"\r\n--Orvo\r\n"):]
body = part[part.index(b"\r\n\r\n") + 4:part.index(b"\r\n--Orvo--")]
open(sys.argv[2], "wb").write(base64.b64decode(body))
PYEOF
}

# ---- a reply beside its document
FMT='%-8s %-12s %7s %10s %6s %8s %8s %9s %12s\n'
printf "$FMT" size form ours_s openssl_s ratio floor_s /floor ours_MiB openssl_MiB
tsr_row() {  # tsr_row SIZE DOCUMENT
  (cd "$WORK" && openssl ts -query -data "$2" -sha256 -cert -out q.tsq 2>/dev/null &&
     openssl ts -reply -config "$PKI/tsa.cnf" -queryfile q.tsq -out r.tsr 2>/dev/null)
  cat "$2" "$WORK/r.tsr" > /dev/null  # both read them from the page cache
  local ours ours_rss theirs theirs_rss floor
  read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl --content "$2" "$WORK/r.tsr")
  read -r theirs theirs_rss < <(measure_ok openssl ts -verify -data "$2" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem")
  floor=$(floor_of "$2")
  printf "$FMT" "$1" "tsr+document" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$floor" \
    "$(ratio "$ours" "$floor")" "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
}
for mib in "${SIZES[@]}"; do
  head -c $((mib * 1048576)) /dev/urandom > "$WORK/doc.bin"
  tsr_row "${mib}MiB" "$WORK/doc.bin"
done
if [ "${ORVO_BENCH_SLOW:-0}" = 1 ]; then  # slow: 5 GiB read twice
  sparse_doc "$WORK/doc.bin" 5
  tsr_row 5GiB "$WORK/doc.bin"
fi
rm -f "$WORK/doc.bin"
echo

# ---- m7m
printf 'small' > "$WORK/small.txt"
make_m7m "$WORK/small.txt" "$WORK/small.m7m"
read -r _ base_rss < <(measure_ok "$CLI" verify --no-crl "$WORK/small.m7m")

M7M_FMT='%-8s %-5s %7s %10s %6s %9s %12s %15s %9s\n'
printf "$M7M_FMT" size p7m ours_s openssl_s ratio ours_MiB openssl_MiB ours-base_MiB m7m_MiB
for mib in "${SIZES[@]}"; do
  head -c $((mib * 1048576)) /dev/urandom > "$WORK/doc.bin"
  for form in der ber; do
    stream=
    [ "$form" = ber ] && stream=-stream
    make_m7m "$WORK/doc.bin" "$WORK/big.m7m" $stream
    openssl ts -verify -data "$WORK/x.p7m" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem" >/dev/null 2>&1 ||
      { echo "the reply cut out of the m7m does not verify over its p7m" >&2; exit 1; }
    cat "$WORK/big.m7m" "$WORK/x.p7m" > /dev/null  # both read from the page cache
    read -r ours ours_rss < <(measure_ok "$CLI" verify --no-crl "$WORK/big.m7m")
    read -r ts ts_rss < <(measure_ok openssl ts -verify -data "$WORK/x.p7m" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem")
    read -r cms cms_rss < <(measure_ok openssl cms -verify -binary -inform DER -CAfile "$PKI/root.pem" \
        -in "$WORK/x.p7m" -out /dev/null)
    theirs=$(awk -v a="$ts" -v b="$cms" 'BEGIN { printf "%.2f", a + b }')
    theirs_rss=$(( ts_rss > cms_rss ? ts_rss : cms_rss ))
    m7m_kib=$(( $(stat -c %s "$WORK/big.m7m") / 1024 ))
    printf "$M7M_FMT" "${mib}MiB" "$form" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
      "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" "$(mib_of $((ours_rss - base_rss)))" "$(mib_of "$m7m_kib")"
    rm -f "$WORK/big.m7m" "$WORK/x.p7m"
  done
  rm -f "$WORK/doc.bin"
done
