#!/usr/bin/env bash
# orvo-cli sign --pdf on the simulated CNS card through our PKCS#11 module
# (pcscd + vpcd + the card simulator), judged by pdfsig and qpdf.
#   pdf_card_test.sh ORVO_CLI MODULE      (CARDSIM names the simulator;
#   run under flock /tmp/orvo-vpcd.lock)
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI=$1
MODULE=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
CARD_ENV=$ROOT/testing/card-env
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvo-pdf-card.XXXXXX")
chmod 700 "$WORK"
cleanup() {
  "$CARD_ENV" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PKI=$WORK/pki
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI" >/dev/null)
(unset LD_PRELOAD; "$ORVO_PYTHON" "$ROOT/testing/pdf/make-pdfs.py" "$WORK/pdf" >/dev/null)
"$CARD_ENV" down >/dev/null 2>&1 || true
"$CARD_ENV" up cns -- --var "CARDSIM_PKI=$PKI" --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" \
  --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" --pin 12345678 --puk 87654321 \
  > "$WORK/env.txt"

# The first session may come while pcscd still settles the new card.
for try in 1 2 3; do
  if "$CLI" sign --pdf --module "$MODULE" --pin-fd 3 --reason Prova --location Roma \
      "$WORK/pdf/base.pdf" 3<<<12345678 > "$WORK/out.txt" 2>&1; then break; fi
  [ $try = 3 ] && { cat "$WORK/out.txt"; echo "FAIL: sign --pdf on the card"; exit 1; }
  sleep 1
done
SIGNED=$WORK/pdf/base-firmato.pdf
(
  . "$ROOT/testing/preloads.sh"
  drop_sanitizer_preloads
  mkdir -p "$WORK/nss"
  certutil -N -d "sql:$WORK/nss" --empty-password
  certutil -A -d "sql:$WORK/nss" -n root -t C,C,C -i "$PKI/root.pem"
  # The test certificates name no OCSP responder: nothing leaves the machine.
  pdfsig -nssdir "sql:$WORK/nss" "$SIGNED" > "$WORK/pdfsig.txt" 2>&1 || true
  for line in "Signature Type: ETSI.CAdES.detached" "Total document signed" \
      "Signature is Valid." "Certificate is Trusted." "Signer Certificate Common Name: ROSSI MARIO"; do
    grep -qF "$line" "$WORK/pdfsig.txt" || { cat "$WORK/pdfsig.txt"; echo "FAIL: $line"; exit 1; }
  done
  qpdf --check "$SIGNED" > "$WORK/qpdf.txt" 2>&1 && ! grep -q WARNING "$WORK/qpdf.txt" ||
    { cat "$WORK/qpdf.txt"; echo "FAIL: qpdf --check"; exit 1; }
  cmp -s -n "$(stat -c%s "$WORK/pdf/base.pdf")" "$WORK/pdf/base.pdf" "$SIGNED" ||
    { echo "FAIL: original bytes changed"; exit 1; }
)
echo "ok: PDF signed on the simulated CNS card: pdfsig trusts it"
echo "1 passed, 0 failed"
