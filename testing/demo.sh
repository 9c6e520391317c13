#!/usr/bin/env bash
# End-to-end demo: a document signed on the simulated Italian CNS card through
# our PKCS#11 module, over real PC/SC (pcscd + vsmartcard-vpcd + the card
# simulator), and the envelope checked with openssl; then the same road in
# the document window, offscreen, a screenshot at each step (folder printed).
#
#   testing/demo.sh [BUILD_DIR]     (./run.sh demo)
#   testing/demo.sh --targets       the build targets it runs
#
# Starts pcscd (unless one runs) and the card simulator with testing/card-env,
# puts the test PKI's signer key and certificate (ds0) on the card, and takes
# everything down again at the end, also on failure or Ctrl-C. It holds the
# reader lock /tmp/orvo-vpcd.lock, as the card tests do, so it waits for them
# instead of taking the virtual reader "Virtual PCD 00 00" from under them.
set -euo pipefail
# The build targets the demo runs, and nothing else (./run.sh demo builds
# these): the command line, the PKCS#11 module, the card simulator, the CA
# list maker and the document window's card road.
DEMO_TARGETS="orvo-cli oqPKCS11 cardsim make-ca-list app_card_road_tests"
if [ "${1:-}" = "--targets" ]; then
  echo "$DEMO_TARGETS"
  exit 0
fi
if [ -z "${ORVO_DEMO_LOCKED:-}" ]; then
  exec env ORVO_DEMO_LOCKED=1 flock /tmp/orvo-vpcd.lock "$0" "$@"
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
CLI="$BUILD/app/cli/orvo-cli"
MODULE="$BUILD/liboqPKCS11.so"
CARD_ENV="$ROOT/testing/card-env"
PIN=12345678
PUK=87654321

for f in "$CLI" "$MODULE" "$BUILD/testing/cardsim/cardsim" "$BUILD/testing/make-ca-list" \
         "$BUILD/app/tests/app_card_road_tests"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build the tree first (./run.sh demo)" >&2; exit 1; }
done
export ORVO_BUILD_DIR="$BUILD"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-demo.XXXXXX")"
chmod 700 "$WORK"
card_up=0
TSA_PID=
cleanup() {
  if [ -n "$TSA_PID" ]; then kill "$TSA_PID" 2>/dev/null || true; fi
  if ((card_up)); then "$CARD_ENV" down >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "test PKI (root CA, the signer ROSSI MARIO, the card's CNS key)"
"$ROOT/testing/cardsim/make-card-pki.sh" "$WORK/pki"
PKI="$WORK/pki"
openssl x509 -in "$PKI/ds0.pem" -noout -subject -issuer -enddate -nameopt utf8,sep_comma_plus

step "pcscd + vpcd + the simulated CNS card, the signer's key on it"
card_up=1  # with the reader lock held, whatever runs there is ours to take down
"$CARD_ENV" up cns -- --var "CARDSIM_PKI=$PKI" \
  --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" \
  --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
  --pin "$PIN" --puk "$PUK" >"$WORK/card-env.txt"
APDU_LOG="$(sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/card-env.txt")"
echo "card in the reader \"Virtual PCD 00 00\"; PKCS#11 module $MODULE"

step "certificates on the card (orvo-cli certs)"
"$CLI" certs --module "$MODULE"

step "signing a sample document on the card (orvo-cli sign)"
DOC="$WORK/contratto.txt"
printf 'Contratto di prova firmato da Orvo il %s\n' "$(date -u +%F)" > "$DOC"
: > "$APDU_LOG"
"$CLI" sign --module "$MODULE" --pin-fd 3 "$DOC" 3<<<"$PIN"
ls -l "$DOC.p7m"
echo "the card answered $(grep -c '^>' "$APDU_LOG" || true) commands for this signature"

step "verifying with openssl cms -verify -cades against the test root"
openssl cms -verify -cades -binary -inform DER -in "$DOC.p7m" -CAfile "$PKI/root.pem" \
  -out "$WORK/content.out"
cmp "$DOC" "$WORK/content.out" && echo "content matches the original"
openssl cms -cmsout -print -inform DER -in "$DOC.p7m" |
  grep -E 'object: (messageDigest|contentType|signingTime|id-smime-aa-signingCertificateV2)' || true

step "a local web time-stamp service (testing/tsa/tsa_server.py in front of openssl ts)"
env -u LD_PRELOAD "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" --pki "$PKI" \
  --log "$WORK/tsa.log" >"$WORK/tsa.url" &
TSA_PID=$!
for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
TSA_URL="$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")"
[ -n "$TSA_URL" ] || { echo "demo: the time-stamp service did not start" >&2; exit 1; }
echo "$TSA_URL"
export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
# Stamps are taken only from an authority that chains to a CA of the
# verifier's CA list: here the test PKI's root and its intermediate.
mkdir -m 700 "$WORK/verify"
"$BUILD/testing/make-ca-list" "$WORK/verify/caCertsList" "$PKI/root.pem" "$PKI/inter.pem"
export ORVO_VERIFY_DIR="$WORK/verify"

step "signing and time-stamping on the card: CAdES-T (orvo-cli sign --timestamp)"
"$CLI" sign --module "$MODULE" --pin-fd 3 --timestamp "$TSA_URL" --out "$DOC.cades-t.p7m" \
  "$DOC" 3<<<"$PIN"
openssl cms -verify -cades -binary -inform DER -in "$DOC.cades-t.p7m" -CAfile "$PKI/root.pem" \
  -out /dev/null
# The token, and the SHA-256 of the signature value it must stamp.
off=$(openssl asn1parse -inform DER -in "$DOC.cades-t.p7m" |
  awk -F: '!done && /timeStampToken/{getline; getline; print $1+0; done=1}')
openssl asn1parse -inform DER -in "$DOC.cades-t.p7m" -offset "$off" -noout -out "$WORK/tok.der"
read -r o h l < <(openssl asn1parse -inform DER -in "$DOC.cades-t.p7m" | sed 's/^ *//' |
  awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}')
d=$( (set +o pipefail; tail -c +$((o + h + 1)) "$DOC.cades-t.p7m" | head -c "$l") | openssl dgst -sha256 -r | cut -d' ' -f1)
openssl ts -verify -digest "$d" -in "$WORK/tok.der" -token_in -CAfile "$PKI/root.pem"

step "time-stamping the signed file into an m7m, no card (orvo-cli timestamp --m7m)"
"$CLI" timestamp "$TSA_URL" --m7m "$DOC.p7m"
sed -n '/^Content-Description: Timestamp\r$/,/^--Orvo--\r$/p' "$DOC.m7m" | sed '1,2d;$d' |
  tr -d '\r' | openssl base64 -d > "$WORK/r.tsr"
openssl ts -verify -data "$DOC.p7m" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem"
kill "$TSA_PID" 2>/dev/null || true

step "verifying the CAdES-T and the m7m with orvo-cli verify (the test CRLs are not served: --no-crl)"
"$CLI" verify --no-crl "$DOC.cades-t.p7m"
"$CLI" verify --no-crl "$DOC.m7m"

step "signing a sample PDF on the card (orvo-cli sign --pdf)"
"$ORVO_PYTHON" "$ROOT/testing/pdf/make-pdfs.py" "$WORK/pdf" >/dev/null
PDF="$WORK/pdf/base.pdf"
"$CLI" sign --pdf --module "$MODULE" --pin-fd 3 --reason "Approvazione" --location "Roma" \
  "$PDF" 3<<<"$PIN"
SIGNED="$WORK/pdf/base-firmato.pdf"

step "checking the PDF signature with pdfsig against the test root"
mkdir -p "$WORK/nss"
certutil -N -d "sql:$WORK/nss" --empty-password
certutil -A -d "sql:$WORK/nss" -n root -t C,C,C -i "$PKI/root.pem"
# The test certificates name no OCSP responder: nothing leaves the machine.
pdfsig -nssdir "sql:$WORK/nss" "$SIGNED" | tee "$WORK/pdfsig.txt"
grep -q "Signature is Valid." "$WORK/pdfsig.txt"
qpdf --check "$SIGNED" >/dev/null && echo "qpdf --check: no errors"

step "verifying the signed PDF with orvo-cli verify against the test root"
"$CLI" verify --no-crl "$SIGNED"
mkdir -p "$BUILD/demo"
pdftoppm -r 72 -f 1 -l 1 -singlefile -png "$SIGNED" "$BUILD/demo/base-firmato-pagina1"
echo "the signed page as a picture: $BUILD/demo/base-firmato-pagina1.png"

step "encrypting the sample for the card's key-encipherment certificate (orvo-cli encrypt)"
"$CLI" encrypt --module "$MODULE" --pin-fd 3 "$DOC" 3<<<"$PIN"
openssl cms -cmsout -print -inform DER -in "$DOC.p7e" |
  grep -E 'd.ktri:|issuer:|algorithm: (rsaEncryption|des-ede3-cbc)'
openssl cms -decrypt -binary -inform DER -in "$DOC.p7e" -recip "$PKI/cns1024.pem" \
  -inkey "$PKI/cns1024.key" | cmp - "$DOC" && echo "openssl opens it with the CNS key"

step "decrypting it on the card (orvo-cli decrypt: PSO DECIPHER)"
: > "$APDU_LOG"
"$CLI" decrypt --module "$MODULE" --pin-fd 3 --out "$WORK/decifrato.txt" "$DOC.p7e" 3<<<"$PIN"
cmp "$DOC" "$WORK/decifrato.txt" && echo "the decrypted file matches the original"
echo "PSO DECIPHER commands sent to the card: $(grep -c '^> 0.2A8086' "$APDU_LOG" || true)"

step "the document window on the card, offscreen: contratto.pdf opened, Firma with the PIN, the p7m opened verified"
# The road brings up a card of its own: this one is taken down first.
"$CARD_ENV" down >/dev/null 2>&1 || true
card_up=0
SHOTS="$BUILD/demo/screenshots"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
# (Qt's own leaks are known to a sanitizer build: testing/qt-lsan.supp.)
LSAN_OPTIONS="suppressions=$ROOT/testing/qt-lsan.supp" \
  QT_QPA_PLATFORM=offscreen ORVO_SCREENSHOTS="$SHOTS" CARDSIM="$BUILD/testing/cardsim/cardsim" \
  "$ROOT/testing/keyring-session.sh" "$BUILD/app/tests/app_card_road_tests" --gtest_brief=1
echo "screenshots of each step: $(ls -d "$SHOTS"/*/)"

step "done: $(basename "$DOC").p7m is a CAdES signature, with a CAdES-T and an m7m beside it, base-firmato.pdf a PAdES one, all made on the simulated CNS card, $(basename "$DOC").p7e an envelope the card opened, and contratto.pdf signed on it in the document window; the card is taken down"
