#!/usr/bin/env bash
# With no PC/SC service answering (PCSCLITE_CSOCK_NAME names a socket
# nothing listens on), the card module keeps its PKCS#11 answer,
# CKR_FUNCTION_FAILED, and orvo-cli says the smart card service is not
# running: a table of the card commands, each told the same.
#   card_service_test.sh ORVO_CLI MODULE SOURCE_DIR
set -uo pipefail
CLI="$1"
MODULE="$2"
ROOT="$3"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-service.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
. "$ROOT/testing/preloads.sh"
drop_sanitizer_preloads
# A socket file whose listener is gone: connecting is refused.
/usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.close()' \
  "$WORK/dead.sock" || exit 1
export PCSCLITE_CSOCK_NAME="$WORK/dead.sock"
printf 'documento\n' > "$WORK/doc.txt"

# pkcs11-tool, built without the sanitizers, loads a sanitized module after
# their runtime.
PRELOAD=""
if [[ $(nm -D "$MODULE" 2>/dev/null) == *__asan_init* ]]; then PRELOAD=$(gcc -print-file-name=libasan.so); fi
check "the module answers CKR_FUNCTION_FAILED" bash -c "
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    pkcs11-tool --module '$MODULE' -L 2>&1 | grep -q CKR_FUNCTION_FAILED"
while IFS='|' read -r what args; do
  # shellcheck disable=SC2086
  check "$what: 'Servizio smart card non attivo', exit 1" bash -c "
    '$CLI' $args 3<<<'12345678' </dev/null >/dev/null 2>'$WORK/err'
    test \$? = 1 && grep -qF 'Servizio smart card non attivo' '$WORK/err' || { cat '$WORK/err'; exit 1; }"
done <<ROWS
certs|certs --module $MODULE
sign|sign --module $MODULE --pin-fd 3 --out $WORK/doc.p7m $WORK/doc.txt
encrypt|encrypt --module $MODULE --pin-fd 3 --out $WORK/doc.p7e $WORK/doc.txt
ROWS
check "  nothing written" test ! -e "$WORK/doc.p7m" -a ! -e "$WORK/doc.p7e"
finish
