#!/usr/bin/env bash
# The crypto device over the CNS module and the simulated card: brings the
# card up behind pcscd + vpcd and runs the card tests of the device.
#
#   cryptodevice_card_test.sh MODULE TESTS
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
MODULE=$1
TESTS=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
CARD_ENV=$ROOT/testing/card-env

WORK=$(mktemp -d "${TMPDIR:-/tmp}/device-card.XXXXXX")
chmod 700 "$WORK"
cleanup() {
  "$CARD_ENV" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PKI=$WORK/pki
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI")
"$CARD_ENV" down >/dev/null 2>&1 || true
"$CARD_ENV" up cns -- --var "CARDSIM_PKI=$PKI" --ds-key "$PKI/rsa1024.key" --ds-cert "$PKI/rsa1024.pem" \
  --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
  --pin 12345678 --puk 87654321 > "$WORK/env.txt"

# pkcs11-tool is not built with the sanitizers; the module may be.
PRELOAD=""
if [[ $(nm -D "$MODULE" 2>/dev/null || true) == *__asan_init* ]]; then
  PRELOAD=$(gcc -print-file-name=libasan.so)
fi
# Let pcscd settle on the new card before the first listing.
for try in 1 2 3; do
  if env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0 \
      pkcs11-tool --module "$MODULE" -L 2>/dev/null | grep -q 'token label'; then break; fi
  sleep 1
done

ORVO_CARD_MODULE=$MODULE ORVO_CARD_PKI=$PKI ORVO_CARD_PRELOAD=$PRELOAD "$TESTS"
