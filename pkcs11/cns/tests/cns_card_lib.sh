# Shared set-up of the CNS card scripts (sourced): a private work folder
# removed at exit together with the simulated card, fail/ok, the test PKI,
# card_up and `caller`, which runs a PKCS#11 caller with the sanitizer
# runtime preloaded when the module was built with it.
#   MODULE and ROOT must be set before sourcing.
CARD_ENV=$ROOT/testing/card-env
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cns-card.XXXXXX")
chmod 700 "$WORK"
cleanup() {
  "$CARD_ENV" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# The callers are not built with the sanitizers; the module may be.
PRELOAD=""
SYMS=$(nm -D "$MODULE" 2>/dev/null || true)
if [[ $SYMS == *__asan_init* ]]; then PRELOAD=$(gcc -print-file-name=libasan.so); fi
# The caller's own preloads (a moved clock) stay, before the runtime: after
# it they hang a program built without it. So the callers do not check the
# runtime's place (verify_asan_link_order=0).
PRELOAD=${PRELOAD:+${LD_PRELOAD:+${LD_PRELOAD// /:}:}$PRELOAD}
caller() { env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 "$@"; }

# The card's keys: the test PKI and a 1024-bit CNS key, all issued by its root.
PKI=$WORK/pki
(unset LD_PRELOAD; "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI")

card_up() {  # PROFILE [--no-pins]: a CNS card profile, keys (and PINs unless --no-pins) given here
  local pins=(--pin 12345678 --puk 87654321)
  [ "${2:-}" = --no-pins ] && pins=()
  "$CARD_ENV" down >/dev/null 2>&1 || true
  "$CARD_ENV" up "$1" -- --var "CARDSIM_PKI=$PKI" --ds-key "$PKI/rsa1024.key" --ds-cert "$PKI/rsa1024.pem" \
    --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
    "${pins[@]}" > "$WORK/env.txt"
}
