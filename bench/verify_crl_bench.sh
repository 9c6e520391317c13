#!/usr/bin/env bash
# Verification with a large cached CRL: `orvo-cli verify` of a p7m whose
# signer's CA has a 200,000-entry CRL in the verifier's CRL cache, beside
# `openssl verify -crl_check -CRLfile crl.pem -CAfile root.pem signer.pem`
# in the same run. The CRL (root of testing/pki/make-pki.sh, the signer not
# listed) is served over loopback HTTP at the signer's distribution point;
# a first verification fetches it and saves the cache, the timed ones take
# it from the cache (download mode 2: the CRL is fresh, so only the server's
# time of it is asked). Prints the median of RUNS paired runs of each, the
# ratio ours / openssl and both peak RSS. Target: at most 0.5 times
# openssl's time.
#   Usage: bench/verify_crl_bench.sh [BUILD_DIR] [ENTRIES] [RUNS]
# (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
ENTRIES="${2:-200000}"
RUNS="${3:-7}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench-crl.XXXXXX")"
chmod 700 "$WORK"
SERVER=
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
PKI="$WORK/pki"
mkdir "$WORK/www"

# The loopback server of the CRL; it tells its port in $WORK/port.
python3 - "$WORK/www" "$WORK/port" <<'EOF' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.handle_error = lambda *a: None  # a client that stops reading after the headers
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
EOF
SERVER=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/root.crl"

# The signer: nonRepudiation, issued by root, its CRL at URL.
cat > "$WORK/signer.ext" <<EOF
keyUsage = critical, nonRepudiation
crlDistributionPoints = URI:$URL
EOF
openssl req -new -newkey rsa:2048 -nodes -keyout "$WORK/signer.key" -subj "/C=IT/O=Orvo Test/CN=BIANCHI ANNA" \
  -out "$WORK/signer.csr" 2>/dev/null
openssl x509 -req -in "$WORK/signer.csr" -CA "$PKI/root.pem" -CAkey "$PKI/root.key" -set_serial 0x7A11CE \
  -days 365 -sha256 -extfile "$WORK/signer.ext" -out "$WORK/signer.pem" 2>/dev/null

# Root's CRL with ENTRIES entries (keyCompromise, serials 0x100000...),
# valid for a week, signed with root's key.
python3 - "$PKI/root.pem" "$ENTRIES" "$WORK/www/root.crl" "$PKI/root.key" <<'EOF'
import base64, datetime, subprocess, sys
def tlv(tag, content):
    n = len(content)
    if n < 128:
        return bytes([tag, n]) + content
    lb = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(lb)]) + lb + content
def parse(b, pos):
    tag, l, at = b[pos], b[pos + 1], pos + 2
    if l & 0x80:
        k = l & 0x7F
        l, at = int.from_bytes(b[at:at + k], "big"), at + k
    return tag, at, at + l
pem = open(sys.argv[1]).read().split("-----")[2]
cert = base64.b64decode("".join(pem.split()))
_, c, _ = parse(cert, 0)
_, pos, _ = parse(cert, c)  # tbsCertificate content
fields = []
while len(fields) < 6:
    _, _, end = parse(cert, pos)
    fields.append(cert[pos:end])
    pos = end
subject = fields[5] if fields[0][0] == 0xA0 else fields[4]
now = datetime.datetime.now(datetime.timezone.utc)
def utc(t):
    return tlv(0x17, t.strftime("%y%m%d%H%M%SZ").encode())
reason = tlv(0x30, tlv(0x30, tlv(0x06, b"\x55\x1d\x15") + tlv(0x04, tlv(0x0A, b"\x01"))))
date = utc(now - datetime.timedelta(days=2))
entries = []
for i in range(int(sys.argv[2])):
    v = 0x100000 + i
    s = v.to_bytes((v.bit_length() + 8) // 8, "big")
    entries.append(tlv(0x30, tlv(0x02, s) + date + reason))
alg = tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d01010b")) + tlv(0x05, b""))
crlnumber = tlv(0xA0, tlv(0x30, tlv(0x30, tlv(0x06, b"\x55\x1d\x14") + tlv(0x04, tlv(0x02, b"\x01")))))
body = tlv(0x30, tlv(0x02, b"\x01") + alg + subject + utc(now - datetime.timedelta(hours=1)) +
           utc(now + datetime.timedelta(days=7)) + tlv(0x30, b"".join(entries)) + crlnumber)
sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", sys.argv[4]], input=body,
                     capture_output=True, check=True).stdout
open(sys.argv[3], "wb").write(tlv(0x30, body + alg + tlv(0x03, b"\x00" + sig)))
EOF
openssl crl -inform DER -in "$WORK/www/root.crl" -out "$WORK/crl.pem"

# The signed file, and the verifier's CA list of root alone.
head -c 4096 /dev/urandom > "$WORK/doc.bin"
openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in "$WORK/doc.bin" \
  -signer "$WORK/signer.pem" -inkey "$WORK/signer.key" -out "$WORK/signed.p7m"
export ORVO_VERIFY_DIR="$WORK/trust"
"$CLI" verify --load-ca "$PKI/root.der" >/dev/null
THEIRS=(openssl verify -crl_check -CRLfile "$WORK/crl.pem" -CAfile "$PKI/root.pem" "$WORK/signer.pem")
"${THEIRS[@]}" >/dev/null
# The first verification fetches the CRL into the cache.
"$CLI" verify "$WORK/signed.p7m" >/dev/null
[ -s "$WORK/trust/crlCache" ] || { echo "no CRL cache was saved" >&2; exit 1; }
[ -n "${ORVO_BENCH_KEEP:-}" ] && { trap - EXIT; echo "kept $WORK (server $SERVER)"; }

# seconds COMMAND...: wall time of one successful run.
seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_all=() theirs_all=()
for _ in $(seq "$RUNS"); do
  ours_all+=("$(seconds "$CLI" verify "$WORK/signed.p7m")")
  theirs_all+=("$(seconds "${THEIRS[@]}")")
done
ours=$(printf '%s\n' "${ours_all[@]}" | median)
theirs=$(printf '%s\n' "${theirs_all[@]}" | median)
read -r _ ours_rss < <(measure_ok "$CLI" verify "$WORK/signed.p7m")
read -r _ theirs_rss < <(measure_ok "${THEIRS[@]}")
FMT='%-28s %8s %10s %6s %9s %12s\n'
printf "$FMT" row ours_s openssl_s ratio ours_MiB openssl_MiB
printf "$FMT" "$ENTRIES-entry cached CRL" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
  "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")"
