#!/usr/bin/env bash
# orvo-cli verify on documents past 4 GiB (sparse files: no disk cost):
# a detached signature (`openssl cms -sign`, no -nodetach) and a time-stamp
# reply (`openssl ts -query`, `openssl ts -reply`) over a document past
# 4 GiB verify valid, as openssl judges them, with a peak resident size
# far below the document's; an envelope file too large to decode is told
# as too large, never as unreadable or missing.
#   large_input_test.sh ORVO_CLI SOURCE_DIR
# The sizes: the document past 4 GiB is 4 GiB and 1 MiB (a length cut to
# 32 bits reads 1 MiB of it), the envelopes whose memory is measured
# 512 MiB, each above the peak allowed (384 MiB), so a verifier that held
# the document would fail. ORVO_LARGE_SIZES=full gives the sizes of a hand
# run: 5 GiB past 4 GiB and envelopes of 1 GiB.
# Needs that much free in $TMPDIR's file system only as holes.
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-large.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/testing/preloads.sh"
drop_sanitizer_preloads
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
PKI="$WORK/pki"
export ORVO_VERIFY_DIR="$WORK/trust"
openssl x509 -in "$PKI/inter.pem" -outform DER | cat "$PKI/root.der" - > "$WORK/cas.der" || exit 1
"$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1

# Peak resident size allowed, KiB (sanitizer builds included): every
# document measured is larger, the one past 4 GiB many times over, so a
# verifier that held one would pass it.
LIMIT_KIB=$((384 * 1024))

# The document past 4 GiB (BIG bytes) and the measured envelopes' content
# (GIB bytes), their names in the titles.
MIB=$((1024 * 1024))
if [ "${ORVO_LARGE_SIZES:-}" = full ]; then
  BIG=$((5 * 1024 * MIB)) BIG_NAME="5 GiB" GIB=$((1024 * MIB)) GIB_NAME="1 GiB"
else
  BIG=$((4 * 1024 * MIB + MIB)) BIG_NAME="4 GiB + 1 MiB" GIB=$((512 * MIB)) GIB_NAME="512 MiB"
fi
[ $((GIB / 1024)) -gt "$LIMIT_KIB" ] || { echo "the envelopes must be larger than the peak allowed"; exit 1; }
echo "Sizes: $BIG_NAME past 4 GiB, $GIB_NAME envelopes (ORVO_LARGE_SIZES=full for the full ones)."

# BIG bytes with some bytes at its start, past 4 GiB and at its end.
DOC="$WORK/doc.bin"
truncate -s "$BIG" "$DOC"
printf 'start of the document' | dd of="$DOC" conv=notrunc status=none
printf 'past four GiB' | dd of="$DOC" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 17)) conv=notrunc status=none
printf 'end' | dd of="$DOC" bs=1 seek=$((BIG - 3)) conv=notrunc status=none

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

# judged ID COMMAND...: an outside judge started beside the verifier's run,
# its status told by `judge ID` (its output in $WORK/judge-ID.log).
judged() { local id="$1"; shift; "$@" >"$WORK/judge-$id.log" 2>&1 & eval "judge_$id=$!"; }
judge() { local pid; eval "pid=\$judge_$1"; wait "$pid" || { cat "$WORK/judge-$1.log"; return 1; }; }
# sha256 DATA...: the hex SHA-256 of the files' bytes one after the other,
# read from the files themselves (a pipe of GiBs costs many times the hash).
sha256() {
  "$ORVO_PYTHON" - "$@" <<'PYEOF'
import hashlib, sys
h = hashlib.sha256()
buf = bytearray(1 << 22)
for name in sys.argv[1:]:
    with open(name, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(memoryview(buf)[:n])
print(h.hexdigest())
PYEOF
}
# signed_digest SIGNATURE: the hex messageDigest of a detached signature's
# signed attributes (SHA-256, as openssl cms -sign -md sha256 hashed the
# content), read from its DER.
signed_digest() {
  "$ORVO_PYTHON" - "$1" <<'PYEOF'
import sys
der = open(sys.argv[1], "rb").read()
# attribute messageDigest (1.2.840.113549.1.9.4): SET { OCTET STRING (32) }
at = der.index(bytes.fromhex("06092a864886f70d010904") + bytes.fromhex("31220420"))
print(der[at + 15:at + 47].hex())
PYEOF
}

# ---- detached signature and time-stamp reply over BIG bytes
# The signature, and the document's digest openssl hashed for it (for the
# reply: `openssl ts -query -digest` and `-verify -digest` of the same
# bytes; openssl cms -verify judges that digest over the document below).
openssl cms -sign -binary -md sha256 -cades -outform DER -in "$DOC" -signer "$PKI/ds0.pem" \
  -inkey "$PKI/ds0.key" -out "$WORK/detached.p7s" || exit 1
digest=$(signed_digest "$WORK/detached.p7s")
[ ${#digest} = 64 ] || exit 1
(cd "$WORK" && openssl ts -query -digest "$digest" -sha256 -cert -out q.tsq &&
   openssl ts -reply -config "$PKI/tsa.cnf" -queryfile q.tsq -out r.tsr 2>/dev/null) || exit 1
judged cms openssl cms -verify -binary -inform DER -in "$WORK/detached.p7s" -content "$DOC" \
  -CAfile "$PKI/root.pem" -out /dev/null
check "detached signature over $BIG_NAME: valid" valid --no-crl --content "$DOC" "$WORK/detached.p7s"
check "  peak resident size flat" flat
check "openssl accepts the detached signature over $BIG_NAME" judge cms
check "openssl accepts the reply over $BIG_NAME" \
  openssl ts -verify -digest "$digest" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem"
check "time-stamp reply over $BIG_NAME: valid" valid --no-crl --content "$DOC" "$WORK/r.tsr"
check "  peak resident size flat" flat

# ---- a byte changed past 4 GiB: no longer the signed document
printf 'PAST four GiB' | dd of="$DOC" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 17)) conv=notrunc status=none
run --no-crl --content "$DOC" "$WORK/detached.p7s"
check "detached, another byte past 4 GiB: not valid" \
  test "$status" != 0 -a "$(tail -n 1 "$WORK/out")" != "valid (revocation not checked)"
rm -f "$DOC"

# ---- attached BER (the content in segments, as streaming writers give it)
# ber_p7m.py carries a detached signature's document inside it: small ones,
# in the segments openssl -stream writes and in one-byte segments, judged
# by openssl; then GIB bytes in 1 MiB segments and 48 MiB in one-byte
# segments (3 bytes of file a byte), verified with the memory flat.
BER="$(dirname "${BASH_SOURCE[0]}")/ber_p7m.py"
ber() {  # ber DOCUMENT SEGMENT OUT
  openssl cms -sign -binary -md sha256 -cades -outform DER -in "$1" -signer "$PKI/ds0.pem" \
    -inkey "$PKI/ds0.key" -out "$WORK/ber.p7s" && "$ORVO_PYTHON" "$BER" "$WORK/ber.p7s" "$1" "$2" "$3"
}
seeded_bytes small.bin $((3 * 1024 * 1024)) "$WORK/small.bin"
for segment in 4096 1; do
  ber "$WORK/small.bin" "$segment" "$WORK/small-$segment.p7m" || exit 1
  check "openssl accepts the BER envelope in $segment-byte segments" \
    openssl cms -verify -binary -inform DER -in "$WORK/small-$segment.p7m" -CAfile "$PKI/root.pem" \
      -out "$WORK/small.out"
  check "  its content is the document" cmp "$WORK/small.out" "$WORK/small.bin"
  check "BER envelope in $segment-byte segments: valid" valid --no-crl "$WORK/small-$segment.p7m"
  mkdir -p "$WORK/ext"
  check "  the content extracted is the document" \
    bash -c "'$CLI' verify --no-crl --content '$WORK/ext' '$WORK/small-$segment.p7m' >/dev/null && cmp '$WORK/ext/small-$segment' '$WORK/small.bin'"
done
"$ORVO_PYTHON" - "$WORK/small-4096.p7m" "$WORK/other.p7m" <<'PYEOF' || exit 1
import sys
# one byte of the content changed
b = bytearray(open(sys.argv[1], "rb").read())
b[b.index(b"\x24\x80\x04\x82\x10\x00") + 6 + 1000] ^= 1
open(sys.argv[2], "wb").write(b)
PYEOF
check "openssl refuses the BER envelope with a content byte changed" \
  bash -c "! openssl cms -verify -binary -inform DER -in '$WORK/other.p7m' -CAfile '$PKI/root.pem' -out /dev/null 2>/dev/null"
run --no-crl "$WORK/other.p7m"
check "BER envelope with a content byte changed: not valid" \
  test "$status" != 0 -a "$(tail -n 1 "$WORK/out")" != "valid (revocation not checked)"
rm -rf "$WORK"/small* "$WORK/other.p7m" "$WORK/ext"

# GIB zero bytes: one detached signature over them serves the BER envelope
# here and the m7m envelopes below (the same bytes, the same signer).
truncate -s "$GIB" "$WORK/gib.bin"
openssl cms -sign -binary -md sha256 -cades -outform DER -in "$WORK/gib.bin" -signer "$PKI/ds0.pem" \
  -inkey "$PKI/ds0.key" -out "$WORK/gib.p7s" || exit 1
"$ORVO_PYTHON" "$BER" "$WORK/gib.p7s" "$WORK/gib.bin" $((1024 * 1024)) "$WORK/gib.p7m" || exit 1
check "BER envelope of $GIB_NAME: valid" valid --no-crl "$WORK/gib.p7m"
check "  peak resident size flat" flat
rm -f "$WORK/gib.p7m"
seeded_bytes tiny.bin $((48 * 1024 * 1024)) "$WORK/tiny.bin"
ber "$WORK/tiny.bin" 1 "$WORK/tiny.p7m" || exit 1
rm -f "$WORK/tiny.bin"
check "BER envelope of 48 MiB in one-byte segments: valid" valid --no-crl "$WORK/tiny.p7m"
check "  peak resident size flat" flat
rm -f "$WORK/tiny.p7m"

# ---- m7m around a GIB envelope (DER and BER) and a reply over it
# (make_m7m.py: the form orvo-cli timestamp --m7m writes): valid, as
# openssl judges the envelope and the reply, with the memory flat. The
# reply is asked and judged over the envelope's digest (one pass over it).
for form in der ber; do
  segment=0
  [ "$form" = ber ] && segment=$((1024 * 1024))
  "$ORVO_PYTHON" "$BER" "$WORK/gib.p7s" "$WORK/gib.bin" "$segment" "$WORK/env.p7m" || exit 1
  digest=$(sha256 "$WORK/env.p7m")
  [ -n "$digest" ] && (cd "$WORK" && openssl ts -query -digest "$digest" -sha256 -cert -out q.tsq &&
     openssl ts -reply -config "$PKI/tsa.cnf" -queryfile q.tsq -out env.tsr 2>/dev/null) &&
    "$ORVO_PYTHON" "$(dirname "${BASH_SOURCE[0]}")/make_m7m.py" "$WORK/env.p7m" "$WORK/env.tsr" "$WORK/env.m7m" || exit 1
  check "openssl accepts the reply over the $form envelope" \
    openssl ts -verify -digest "$digest" -in "$WORK/env.tsr" -CAfile "$PKI/root.pem"
  rm -f "$WORK/env.p7m"
  check "m7m of a $GIB_NAME $form envelope: valid" valid --no-crl "$WORK/env.m7m"
  check "  peak resident size flat" flat
  rm -f "$WORK/env.m7m"
done

# ---- TSD with hash-protected metadata over GIB bytes: the token covers
# DER(MetaData) followed by the content (RFC 5544)
"$ORVO_PYTHON" - "$WORK/meta.der" "$WORK/gib.bin" "$WORK/head.der" "$WORK/tail.der" <<'PYEOF' || exit 1
import os, sys
def tlv(tag, body_len):
    n = body_len
    if n < 0x80:
        return bytes([tag, n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b
name = "documento.bin".encode()
meta_body = b"\x01\x01\xff" + tlv(0x0C, len(name)) + name
open(sys.argv[1], "wb").write(tlv(0x30, len(meta_body)) + meta_body)
PYEOF
digest=$(sha256 "$WORK/meta.der" "$WORK/gib.bin")
(cd "$WORK" && openssl ts -query -digest "$digest" -sha256 -cert -out q.tsq &&
   openssl ts -reply -config "$PKI/tsa.cnf" -queryfile q.tsq -token_out -out token.der 2>/dev/null) || exit 1
"$ORVO_PYTHON" - "$WORK/meta.der" "$WORK/gib.bin" "$WORK/token.der" "$WORK/big.tsd" <<'PYEOF' || exit 1
import os, sys
def tlv(tag, n):
    if n < 0x80:
        return bytes([tag, n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b
meta = open(sys.argv[1], "rb").read()
size = os.path.getsize(sys.argv[2])
token = open(sys.argv[3], "rb").read()
item = tlv(0x30, len(token)) + token
evidence = tlv(0xA0, len(item)) + item
content = tlv(0x04, size)
body_len = 3 + len(meta) + len(content) + size + len(evidence)
tsd = tlv(0x30, body_len)
oid = bytes.fromhex("060b2a864886f70d010910011f")
explicit = tlv(0xA0, len(tsd) + body_len)
ci = tlv(0x30, len(oid) + len(explicit) + len(tsd) + body_len)
with open(sys.argv[4], "wb") as f:
    f.write(ci + oid + explicit + tsd + b"\x02\x01\x01" + meta + content)
    f.seek(size, 1)  # the content: zeroes, left a hole
    f.write(evidence)
PYEOF
rm -f "$WORK/gib.bin"
check "TSD of $GIB_NAME with hash-protected metadata: valid" valid --no-crl "$WORK/big.tsd"
check "  peak resident size flat" flat
rm -f "$WORK/big.tsd"

# ---- an envelope past what a decoder holds: too large, not unreadable
"$ORVO_PYTHON" - "$WORK/huge.p7m" <<'PYEOF'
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
