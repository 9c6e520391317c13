#!/usr/bin/env bash
# orvo-cli sign --pdf --timestamp URL on a SoftHSM token holding DS0 alone,
# against the local web time-stamp service: pdfsig finds the signature valid,
# the token in /Contents verifies with openssl ts over the signature value; a
# token too big for /Contents is refused and nothing is written.
#   pdf_timestamp_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-pdfts.XXXXXX")"
chmod 700 "$WORK"
TSA_PID=
cleanup() {
  [ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
PKI="$WORK/pki"
PIN=12345678
export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
mkdir -m 700 "$HOME"
export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
export SSL_CERT_FILE="$PKI/root.pem"
export TMPDIR="$WORK/tmp"
mkdir -m 700 "$TMPDIR" "$WORK/tsa-tmp"
env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" --pki "$PKI" \
  --log "$WORK/tsa.log" > "$WORK/tsa.url" &
TSA_PID=$!
for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
[ -n "$URL" ] || { echo "the time-stamp service did not start"; exit 1; }
BASE=${URL%/cdie/DtsService}
DB="sql:$WORK/nss"
mkdir -p "$WORK/nss"
certutil -N -d "$DB" --empty-password && certutil -A -d "$DB" -n root -t C,C,C -i "$PKI/root.pem" || exit 1

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
signpdf() { "$CLI" sign --pdf --pin-fd 3 "$@" 3<<<"$PIN"; }

# The CMS in the first /Contents of FILE, as DER (the zero padding cut).
contents() {  # FILE OUT
  "$ORVO_PYTHON" - "$1" "$2" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
m = re.search(rb'/Contents\s*<([0-9A-Fa-f]+)>', data)
der = bytes.fromhex(m.group(1).decode())
n = der[1]
length = (int.from_bytes(der[2:2 + (n & 0x7f)], 'big') + 2 + (n & 0x7f)) if n & 0x80 else n + 2
open(sys.argv[2], 'wb').write(der[:length])
PY
}

marked() {
  local in="$WORK/pdfs/base.pdf" out="$WORK/marked.pdf"
  signpdf --timestamp "$URL" --reason Approvazione --out "$out" "$in" >/dev/null || return 1
  pdfsig -nssdir "$DB" "$out" 2>/dev/null | grep -q "Signature is Valid." || { pdfsig -nssdir "$DB" "$out"; return 1; }
  local f="$WORK/sig.der" off o h l d
  contents "$out" "$f" || return 1
  off=$(openssl asn1parse -inform DER -in "$f" | awk -F: '!done && /timeStampToken/{getline; getline; print $1+0; done=1}')
  [ -n "$off" ] || { echo "no timeStampToken in /Contents"; return 1; }
  openssl asn1parse -inform DER -in "$f" -offset "$off" -noout -out "$WORK/tok.der" || return 1
  read o h l < <(openssl asn1parse -inform DER -in "$f" | sed 's/^ *//' |
    awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}')
  d=$( (set +o pipefail; tail -c +$((o + h + 1)) "$f" | head -c "$l") | openssl dgst -sha256 -r | cut -d' ' -f1)
  openssl ts -verify -digest "$d" -in "$WORK/tok.der" -token_in -CAfile "$PKI/root.pem" >/dev/null 2>&1
}
check "marked PDF signature: valid, its token verifies over the signature value" marked

too_big() {
  local in="$WORK/pdfs/base.pdf" out="$WORK/big.pdf" err
  err=$(signpdf --timestamp "$BASE/big/cdie/DtsService" --out "$out" "$in" 2>&1 >/dev/null) && return 1
  grep -q "Errore nell'input della funzione" <<<"$err" || { echo "$err"; return 1; }
  [ ! -e "$out" ]
}
check "a token too big for /Contents: refused, nothing written" too_big

service_down() {
  local out="$WORK/e.pdf" err
  err=$(signpdf --timestamp "$BASE/http500/cdie/DtsService" --out "$out" "$WORK/pdfs/base.pdf" 2>&1 >/dev/null) && return 1
  grep -q "ERRORE: " <<<"$err" && [ ! -e "$out" ]
}
check "a failing service: the error, nothing written" service_down

finish
