#!/usr/bin/env bash
# orvo-cli verify on documents past 4 GiB (sparse files: no disk cost):
# a detached signature (`openssl cms -sign`, no -nodetach) and a time-stamp
# reply (`openssl ts -query -data`, `openssl ts -reply`) over a 5 GiB
# document verify valid, as openssl judges them, with a peak resident size
# far below the document's; an envelope file too large to decode is told
# as too large, never as unreadable or missing.
#   large_input_test.sh ORVO_CLI SOURCE_DIR
# Needs about 5 GiB free in $TMPDIR's file system only as holes.
set -uo pipefail
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-large.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
export -n LD_PRELOAD 2>/dev/null
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
PKI="$WORK/pki"
export ORVO_VERIFY_DIR="$WORK/trust"
openssl x509 -in "$PKI/inter.pem" -outform DER | cat "$PKI/root.der" - > "$WORK/cas.der" || exit 1
"$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1

# Peak resident size allowed, KiB: the document is 5 GiB; a verifier that
# held it would pass this many times over (sanitizer builds included).
LIMIT_KIB=$((384 * 1024))

# 5 GiB with some bytes at its start, in its middle and at its end.
DOC="$WORK/doc.bin"
truncate -s 5G "$DOC"
printf 'start of the document' | dd of="$DOC" conv=notrunc status=none
printf 'past four GiB' | dd of="$DOC" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 17)) conv=notrunc status=none
printf 'end' | dd of="$DOC" bs=1 seek=$((5 * 1024 * 1024 * 1024 - 3)) conv=notrunc status=none

# run ARGS...: orvo-cli verify; output in $WORK/out, peak KiB in $peak.
run() {
  /usr/bin/time -f %M -o "$WORK/time" "$CLI" verify "$@" >"$WORK/out" 2>"$WORK/err"
  status=$?
  peak=$(tail -n 1 "$WORK/time")
}
valid() {
  run "$@"
  [ "$status" = 0 ] && [ "$(tail -n 1 "$WORK/out")" = "valid (revocation not checked)" ] ||
    { echo "  status $status:"; cat "$WORK/out" "$WORK/err"; return 1; }
}
flat() { [ "$peak" -lt "$LIMIT_KIB" ] || { echo "  peak ${peak} KiB"; return 1; }; }
says() { grep -qF -- "$1" "$WORK/out" "$WORK/err" || { echo "  no line says: $1"; cat "$WORK/out" "$WORK/err"; return 1; }; }

# ---- detached signature over 5 GiB
openssl cms -sign -binary -md sha256 -cades -outform DER -in "$DOC" -signer "$PKI/ds0.pem" \
  -inkey "$PKI/ds0.key" -out "$WORK/detached.p7s" || exit 1
check "openssl accepts the detached signature over 5 GiB" \
  openssl cms -verify -binary -inform DER -in "$WORK/detached.p7s" -content "$DOC" -CAfile "$PKI/root.pem" \
    -out /dev/null
check "detached signature over 5 GiB: valid" valid --no-crl --content "$DOC" "$WORK/detached.p7s"
check "  peak resident size flat" flat
# ---- time-stamp reply over 5 GiB
(cd "$WORK" && openssl ts -query -data "$DOC" -sha256 -cert -out q.tsq &&
   openssl ts -reply -config "$PKI/tsa.cnf" -queryfile q.tsq -out r.tsr 2>/dev/null) || exit 1
check "openssl accepts the reply over 5 GiB" \
  openssl ts -verify -data "$DOC" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem"
check "time-stamp reply over 5 GiB: valid" valid --no-crl --content "$DOC" "$WORK/r.tsr"
check "  peak resident size flat" flat

# ---- a byte changed past 4 GiB: no longer the signed document
printf 'PAST four GiB' | dd of="$DOC" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 17)) conv=notrunc status=none
run --no-crl --content "$DOC" "$WORK/detached.p7s"
check "detached, another byte past 4 GiB: not valid" \
  test "$status" != 0 -a "$(tail -n 1 "$WORK/out")" != "valid (revocation not checked)"

# ---- an envelope past what a decoder holds: too large, not unreadable
python3 - "$WORK/huge.p7m" <<'PYEOF'
import sys
size = 5 << 30
def header(tag, n):
    return bytes([tag, 0x85]) + n.to_bytes(5, "big")
oid = bytes.fromhex("06092a864886f70d010702")
inner = bytes.fromhex("020101")
sd_len = size - 7 - len(oid) - 7 - 7
head = header(0x30, size - 7) + oid + header(0xA0, sd_len + 7) + header(0x30, sd_len) + inner
with open(sys.argv[1], "wb") as f:
    f.write(head)
    f.truncate(size)
PYEOF
run --no-crl "$WORK/huge.p7m"
check "envelope of 5 GiB: not valid" test "$status" != 0
check "  told as too large" says "File troppo grande per la verifica"
check "  not as unreadable" bash -c "! grep -qF \"Non e' possibile leggere il file\" '$WORK/out' '$WORK/err'"

finish
