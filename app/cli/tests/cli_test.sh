#!/usr/bin/env bash
# End-to-end checks of orvo-cli over SoftHSM tokens (and the scriptable fake
# module where the order of the objects matters), judged by openssl.
#   cli_test.sh ORVO_CLI SOURCE_DIR LIBFAKEP11
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
FAKEP11="$3"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli.XXXXXX")"
chmod 700 "$WORK"
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
export ORVO_PKCS11_MODULE=$SOFTHSM
PKI="$WORK/pki"
ROOTCA="$PKI/root.pem"
CHAIN="$PKI/chain.pem"
PIN=12345678

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# openssl's verdict on an attached envelope, its content compared with FILE.
verify_attached() {  # P7M FILE
  openssl cms -verify -cades -binary -inform DER -in "$1" -CAfile "$CHAIN" \
    -out "$WORK/verified.out" 2>"$WORK/verify.log" && cmp -s "$2" "$WORK/verified.out" ||
    { cat "$WORK/verify.log"; return 1; }
}
verify_detached() {  # P7S FILE
  openssl cms -verify -cades -binary -inform DER -in "$1" -content "$2" -CAfile "$CHAIN" \
    -out /dev/null 2>"$WORK/verify.log" || { cat "$WORK/verify.log"; return 1; }
}
# The certificate that signed, as its SHA-256 fingerprint.
signer_of() {  # P7M|P7S [CONTENT]
  local content=()
  [ $# -gt 1 ] && content=(-content "$2")
  openssl cms -verify -binary -inform DER -in "$1" "${content[@]}" -noverify \
    -signer "$WORK/signer.pem" -out /dev/null 2>/dev/null &&
    openssl x509 -in "$WORK/signer.pem" -noout -fingerprint -sha256
}
fingerprint() { openssl x509 -in "$PKI/$1.pem" -noout -fingerprint -sha256; }

sign() {  # sign CLI-ARGS... ; PIN on descriptor 3
  "$CLI" sign --pin-fd 3 "$@" 3<<<"$PIN"
}

# ---- tokens made for one case ------------------------------------------------
# new_token NAME: an empty SoftHSM token "Case" in its own configuration.
new_token() {
  local dir="$WORK/tok-$1"
  mkdir -p "$dir/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$dir/tokens" > "$dir/softhsm2.conf"
  SOFTHSM2_CONF="$dir/softhsm2.conf" softhsm2-util --init-token --free --label Case \
    --pin $PIN --so-pin 87654321 >/dev/null || return 1
  TOKCONF="$dir/softhsm2.conf"
}
put_key() {  # put_key PKINAME IDHEX
  SOFTHSM2_CONF="$TOKCONF" softhsm2-util --import "$PKI/$1.key" --token Case --label "$1" \
    --id "$2" --pin $PIN --force >/dev/null
}
put_cert() {  # put_cert PKINAME IDHEX [LABEL]
  openssl x509 -in "$PKI/$1.pem" -outform DER -out "$WORK/cert.der" &&
    SOFTHSM2_CONF="$TOKCONF" pkcs11-tool --module $SOFTHSM --token-label Case --login \
      --pin $PIN --write-object "$WORK/cert.der" --type cert --id "$2" \
      --label "${3:-$1}" >/dev/null 2>&1
}
hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# ---- signing road: one row per case -------------------------------------------
# Each row makes a token, signs a document with it and says which certificate
# must have signed (or which error text must be shown, with no file left).
printf 'Contratto di prova\n' > "$WORK/doc.txt"
TWN=$(hexof TWN) MIX=$(hexof MIX) EXP=$(hexof EXP) DS0=$(hexof DS0)

row_two_keys_wrong_later() { put_cert ds0 $TWN && put_key ds0 $TWN && put_key ds1 $TWN; }
row_two_keys_wrong_first() { put_key ds1 $TWN && put_key ds0 $TWN && put_cert ds0 $TWN; }
row_wrong_key_only() { put_cert ds0 $MIX && put_key ds1 $MIX; }
row_expired_then_valid() { put_cert expired $EXP && put_key expired $EXP && put_cert ds0 $DS0 && put_key ds0 $DS0; }
row_valid_then_expired() { put_cert ds0 $DS0 && put_key ds0 $DS0 && put_cert expired $EXP && put_key expired $EXP; }
row_binary_id() { put_cert ds0 01 && put_key ds0 01; }

#    row                      sign options        signer   error text
ROWS=(
  "two_keys_wrong_later     --key-id=TWN        ds0      -"
  "two_keys_wrong_first     --key-id=TWN        ds0      -"
  "wrong_key_only           --key-id=MIX        -        La firma del dispositivo non corrisponde al certificato"
  "expired_then_valid       -                   ds0      -"
  "valid_then_expired       -                   ds0      -"
  "binary_id                --key-id=hex:01     ds0      -"
)
for row in "${ROWS[@]}"; do
  read -r name opt signer error <<<"$row"
  for mode in attached detached; do
    case_row() {
      new_token "$name-$mode" && "row_$name" || { echo "could not make the token"; return 1; }
      local args=() out="$WORK/$name-$mode.p7"
      [ "$opt" != "-" ] && args+=(--key-id "${opt#--key-id=}")
      [ $mode = detached ] && args+=(--detached)
      local err rc
      err="$(SOFTHSM2_CONF="$TOKCONF" sign "${args[@]}" --out "$out" "$WORK/doc.txt" 2>&1 >/dev/null)"
      rc=$?
      if [ "$error" != "-" ]; then
        [ $rc -ne 0 ] && grep -qF "$error" <<<"$err" && [ ! -e "$out" ] || { echo "rc=$rc $err"; return 1; }
        [ -z "$(ls -A "$WORK" | grep "^\.$name")" ]  # no temporary left
        return
      fi
      [ $rc -eq 0 ] || { echo "$err"; return 1; }
      if [ $mode = attached ]; then verify_attached "$out" "$WORK/doc.txt" || return 1
      else verify_detached "$out" "$WORK/doc.txt" || return 1; fi
      [ "$(signer_of "$out" "$WORK/doc.txt")" = "$(fingerprint "$signer")" ]
    }
    check "$name ($mode)" case_row
  done
done

binary_id_listed() {
  new_token listed && row_binary_id && put_cert ds1 "$(hexof 'T')" $'\e[31mRED' || return 1
  local out
  out="$(SOFTHSM2_CONF="$TOKCONF" "$CLI" certs)" || return 1
  grep -q "^CKA_ID    : hex:01$" <<<"$out" && grep -q "^CKA_ID    : T$" <<<"$out" &&
    grep -qF 'Label     : \u001B[31mRED' <<<"$out" && ! grep -q $'\e' <<<"$out"
}
check "certs prints a binary CKA_ID as hex: and control bytes escaped" binary_id_listed

# The default key with the module's order under control: the non-repudiation
# certificate valid now, the one valid longest, whatever the order.
fake_default() {  # FIRST SECOND EXPECTED
  local script="$WORK/fake.script" m=0 name
  echo "slot.0.id = 1" > "$script"
  for name in "$1" "$2"; do
    printf 'slot.0.object.%d.class = cert\nslot.0.object.%d.file = %s\nslot.0.object.%d.id = %s\n' \
      $m $m "$PKI/$name.pem" $m "$(hexof "$name")" >> "$script"
    m=$((m + 1))
    printf 'slot.0.object.%d.class = privkey\nslot.0.object.%d.file = %s\nslot.0.object.%d.id = %s\n' \
      $m $m "$PKI/$name.key" $m "$(hexof "$name")" >> "$script"
    m=$((m + 1))
  done
  ORVO_FAKEP11_SCRIPT="$script" sign --module "$FAKEP11" --out "$WORK/fake.p7m" "$WORK/doc.txt" \
    >/dev/null 2>"$WORK/fake.err" || { cat "$WORK/fake.err"; return 1; }
  verify_attached "$WORK/fake.p7m" "$WORK/doc.txt" &&
    [ "$(signer_of "$WORK/fake.p7m")" = "$(fingerprint "$3")" ]
}
for order in "expired ds0 ds0" "ds0 expired ds0" "ds0 far far" "far ds0 far" "cns0 ds0 ds0" "ds0 cns0 ds0"; do
  read -r a b want <<<"$order"
  check "default key over $a then $b is $want" fake_default $a $b $want
done

no_valid_key() {
  new_token novalid && put_cert expired $EXP && put_key expired $EXP || return 1
  local err
  err="$(SOFTHSM2_CONF="$TOKCONF" sign --out "$WORK/nv.p7m" "$WORK/doc.txt" 2>&1 >/dev/null)" && return 1
  grep -q "no non-repudiation certificate valid now" <<<"$err" && grep -q "EXP: valid" <<<"$err" &&
    [ ! -e "$WORK/nv.p7m" ]
}
check "no valid signing certificate: said, with what there is" no_valid_key

# ---- the output is never the input -------------------------------------------
same_file() {
  local rc=0 doc="$WORK/same.txt"
  printf 'documento da non perdere\n' > "$doc"
  cp "$doc" "$WORK/same.orig"
  ln -sf "$doc" "$WORK/same.link"
  for args in "--out $doc" "--detached --out $doc" "--out $WORK/same.link"; do
    # shellcheck disable=SC2086
    err="$(sign --key-id DS0 $args "$doc" 2>&1 >/dev/null)" && rc=1
    grep -q "is the file to be signed" <<<"$err" || { echo "$args: $err"; rc=1; }
    cmp -s "$doc" "$WORK/same.orig" || { echo "$args: the document changed"; rc=1; }
  done
  return $rc
}
check "an output that is the input is refused and the document kept" same_file

# ---- modes of new files -----------------------------------------------------------
modes() {
  local rc=0
  #  umask input  options      expected
  for row in "077 600 -          600" "022 600 -          600" "022 644 -          644" \
             "022 600 --detached 644" "002 640 -          640"; do
    read -r um inmode opt want <<<"$row"
    local doc="$WORK/mode.txt" out="$WORK/mode.p7"
    rm -f "$doc" "$out"
    printf 'riservato\n' > "$doc" && chmod "$inmode" "$doc"
    local args=(--key-id DS0 --out "$out")
    [ "$opt" != "-" ] && args+=("$opt")
    (umask "$um" && sign "${args[@]}" "$doc" >/dev/null) || { rc=1; continue; }
    local got
    got=$(stat -c %a "$out")
    [ "$got" = "$want" ] || { echo "umask $um input $inmode $opt: $got, wanted $want"; rc=1; }
    if [ "$opt" = "-" ]; then verify_attached "$out" "$doc" || rc=1
    else verify_detached "$out" "$doc" || rc=1; fi
  done
  return $rc
}
check "new files follow the umask and never show more than the input" modes

# ---- large files: streamed ---------------------------------------------------------
# 1 GiB in bounded memory: under ulimit -v 400000 (by peak RSS where the
# sanitizers need their address space), then judged by openssl with the
# content taken out of the envelope.
truncate -s 1G "$WORK/huge.bin"
limited() {  # COMMAND... under the memory bound
  if ldd "$CLI" | grep libasan >/dev/null; then
    /usr/bin/time -f %M -o "$WORK/rss" "$@" || return 1
    [ "$(cat "$WORK/rss")" -lt 400000 ] || { echo "peak RSS $(cat "$WORK/rss") KB"; return 1; }
  else
    (ulimit -v 400000 && "$@")
  fi
}
huge_attached() {
  limited "$CLI" sign --key-id DS0 --pin-fd 3 "$WORK/huge.bin" 3<<<"$PIN" >/dev/null || return 1
  local off len
  read -r off len < <("$ORVO_PYTHON" "$HERE/detach_p7m.py" "$WORK/huge.bin.p7m" "$WORK/huge.detached" \
                        "$WORK/huge.content") || return 1
  rm -f "$WORK/huge.bin.p7m"
  [ "$len" -eq 1073741824 ] && [ "$(stat -c %s "$WORK/huge.content")" -eq "$len" ] &&
    openssl cms -verify -cades -binary -inform DER -in "$WORK/huge.detached" -content "$WORK/huge.content" \
      -CAfile "$CHAIN" -out /dev/null 2>"$WORK/verify.log" || { cat "$WORK/verify.log"; return 1; }
  rm -f "$WORK/huge.content"
}
check "1 GiB attached signature in bounded memory verifies" huge_attached
huge_detached() {
  limited "$CLI" sign --key-id DS0 --detached --pin-fd 3 "$WORK/huge.bin" 3<<<"$PIN" >/dev/null &&
    verify_detached "$WORK/huge.bin.p7s" "$WORK/huge.bin"
}
check "1 GiB detached signature in bounded memory verifies" huge_detached
rm -f "$WORK/huge.bin" "$WORK/huge.bin.p7s" "$WORK/huge.detached"

# A 10 MB file, attached signature.
seeded_bytes big.bin 10485760 "$WORK/big.bin"
sign_big() {
  sign --key-id DS0 "$WORK/big.bin" >/dev/null && verify_attached "$WORK/big.bin.p7m" "$WORK/big.bin"
}
check "10 MB attached signature verifies and gives the content back" sign_big

attributes() {
  # Only the object names of the print (it holds the 10 MB content as hex):
  # the shell never holds the whole of it.
  local objects
  objects="$(openssl cms -cmsout -print -inform DER -in "$WORK/big.bin.p7m" |
               grep -o 'object: [A-Za-z0-9-]*' | sort -u)" || { echo "no objects printed"; return 1; }
  for a in messageDigest contentType signingTime id-smime-aa-signingCertificateV2; do
    grep -qx "object: $a" <<<"$objects" || { echo "missing $a"; return 1; }
  done
}
check "signed attributes are there" attributes

detached() {
  sign --key-id DS0 --detached "$WORK/doc.txt" >/dev/null && [ -f "$WORK/doc.txt.p7s" ] &&
    verify_detached "$WORK/doc.txt.p7s" "$WORK/doc.txt"
}
check "detached signature verifies over the separate content" detached

default_key() {
  # Without --key-id: the standard token's non-repudiation certificate valid
  # longest (FAR, until 2060) signs.
  sign --out "$WORK/auto.p7m" "$WORK/doc.txt" >/dev/null &&
    verify_attached "$WORK/auto.p7m" "$WORK/doc.txt" &&
    [ "$(signer_of "$WORK/auto.p7m")" = "$(fingerprint far)" ]
}
check "the key is found without --key-id" default_key

# ---- messages -------------------------------------------------------------------
wrong_pin() {
  local err rc
  err="$("$CLI" sign --key-id DS0 --pin-fd 3 --out "$WORK/w.p7m" "$WORK/doc.txt" 3<<<"00000000" 2>&1 >/dev/null)"
  rc=$?
  [ $rc -ne 0 ] && [ "$err" = "orvo-cli: PIN errato (codice 0xA0)" ] && [ ! -e "$WORK/w.p7m" ] ||
    { echo "$err"; return 1; }
  # The layer's diagnostic lines only with --verbose.
  err="$("$CLI" sign --verbose --key-id DS0 --pin-fd 3 --out "$WORK/w.p7m" "$WORK/doc.txt" 3<<<"00000000" 2>&1 >/dev/null)"
  grep -q "^vtLogin: C_Login, retcode 160" <<<"$err"
}
check "a wrong PIN fails with \"PIN errato\", diagnostics only with --verbose" wrong_pin

quiet_success() {
  local err
  err="$(sign --key-id DS0 --out "$WORK/q.p7m" "$WORK/doc.txt" 2>&1 >/dev/null)" && [ -z "$err" ]
}
check "a successful run prints nothing on standard error" quiet_success

expired() {
  local err rc
  err="$(sign --key-id EXP --out "$WORK/e.p7m" "$WORK/doc.txt" 2>&1 >/dev/null)"
  rc=$?
  [ $rc -ne 0 ] && grep -q "Certificato scaduto" <<<"$err" && [ ! -e "$WORK/e.p7m" ]
}
check "an expired signer certificate is refused" expired

# Each row: what is wrong, the command's arguments, the message expected.
messages() {
  local rc=0
  mkdir -p "$WORK/ro"
  MSG_ROWS=(
    "missing input|--key-id DS0 $WORK/nothing.txt|orvo-cli: cannot read $WORK/nothing.txt: No such file or directory"
    "missing folder|--key-id DS0 --out $WORK/no/such/out.p7m $WORK/doc.txt|orvo-cli: cannot write $WORK/no/such/out.p7m: No such file or directory"
    "bad hex id|--key-id hex:0 $WORK/doc.txt|orvo-cli: bad --key-id hex:0: give the id's text or hex:HEX"
    "missing module|--module $WORK/nothing.so $WORK/doc.txt|orvo-cli: Errore nella funzione 'dlopen' (codice 0x90000064): $WORK/nothing.so: cannot open shared object file: No such file or directory"
  )
  for row in "${MSG_ROWS[@]}"; do
    IFS='|' read -r what args want <<<"$row"
    # No PIN on descriptor 3: a PIN asked for would read as "no PIN given".
    # shellcheck disable=SC2086
    got="$("$CLI" sign --pin-fd 3 $args 3</dev/null 2>&1 >/dev/null)" && { echo "$what: exit 0"; rc=1; }
    [ "$got" = "$want" ] || { echo "$what: got '$got'"; rc=1; }
  done
  got="$(env -u ORVO_PKCS11_MODULE "$CLI" sign --pin-fd 3 "$WORK/doc.txt" 3</dev/null 2>&1 >/dev/null)"
  [ "$got" = "orvo-cli: no PKCS#11 module: give --module PATH or set ORVO_PKCS11_MODULE" ] ||
    { echo "no module: got '$got'"; rc=1; }
  # A write that fails half-way (the file size limit stands in for a full
  # disk): the path, the system's reason and the layer's code; nothing left.
  seeded_bytes meg.bin 1048576 "$WORK/meg.bin"
  got="$( (ulimit -f 256 && sign --key-id DS0 --out "$WORK/ro/meg.p7m" "$WORK/meg.bin") 2>&1 >/dev/null)"
  [ "$got" = "orvo-cli: Errore nella scrittura del file firmato (codice 0x9000006D): $WORK/ro/meg.p7m: file troppo grande" ] ||
    { echo "file too large: got '$got'"; rc=1; }
  [ -z "$(ls -A "$WORK/ro")" ] || { echo "left: $(ls -A "$WORK/ro")"; rc=1; }
  if [ "$(id -u)" != 0 ]; then  # root writes anywhere
    chmod 555 "$WORK/ro"
    got="$(sign --key-id DS0 --out "$WORK/ro/x.p7m" "$WORK/doc.txt" 2>&1 >/dev/null)"
    [ "$got" = "orvo-cli: Errore nella scrittura del file firmato (codice 0x9000006D): $WORK/ro/x.p7m: permesso negato" ] ||
      { echo "read-only folder: got '$got'"; rc=1; }
    chmod 755 "$WORK/ro"
  fi
  return $rc
}
check "failures say what, where and why" messages

# An input that is no regular file, or in a folder others may write one
# that is not ours, is refused before the PIN, named, never waited on (a
# bounded run tells a hang: status 124): a FIFO anywhere; in a sticky
# folder anyone may write, a link and (as root, who can give it away) a
# file of another user. A file of ours there signs.
odd_inputs() {
  local rc=0 shared="$WORK/shared" got status
  mkdir -p "$shared" && chmod 1777 "$shared" && mkfifo "$WORK/fifo.txt" && cp "$WORK/doc.txt" "$shared/doc.txt" &&
    ln -s "$shared/doc.txt" "$shared/link.txt" || return 1
  local rows=("a FIFO|$WORK/fifo.txt|Invalid argument"
              "a link where others write|$shared/link.txt|Too many levels of symbolic links")
  if [ "$(id -u)" = 0 ] && cp "$WORK/doc.txt" "$shared/theirs.txt" && chown nobody "$shared/theirs.txt"; then
    rows+=("another user's file where others write|$shared/theirs.txt|Operation not permitted")
  fi
  for row in "${rows[@]}"; do
    IFS='|' read -r what input why <<<"$row"
    got="$(timeout -k 5 120 "$CLI" sign --pin-fd 3 --key-id DS0 --out "$WORK/odd.p7m" "$input" 3</dev/null 2>&1 >/dev/null)"
    status=$?
    [ "$status" = 1 ] || { echo "$what: exit $status"; rc=1; }
    [ "$got" = "orvo-cli: cannot read $input: $why" ] || { echo "$what: got '$got'"; rc=1; }
  done
  [ ! -e "$WORK/odd.p7m" ] || { echo "written: $WORK/odd.p7m"; rc=1; }
  sign --key-id DS0 --out "$WORK/shared-doc.p7m" "$shared/doc.txt" >/dev/null 2>&1 ||
    { echo "our own file where others write: refused"; rc=1; }
  return $rc
}
check "an input no regular file of ours where others write is refused, never waited on" odd_inputs

certs() {
  local out
  out="$("$CLI" certs)" || return 1
  grep -q "^Label     : DS0" <<<"$out" && grep -q "^CKA_ID    : DS0" <<<"$out" &&
    grep -q "^Issuer    : C=IT,O=Orvo Test,CN=Orvo Test Root CA" <<<"$out" && grep -q "^Serial    : 4F1E2D3C4B5A69788796A5B4C3D2E1F0" <<<"$out" && grep -q "^Key usage : nonRepudiation" <<<"$out"
}
check "certs lists the token's certificates" certs

no_pin_on_command_line() {
  "$CLI" sign --pin 12345678 "$WORK/doc.txt" </dev/null >/dev/null 2>&1 && return 1
  return 0
}
check "no PIN option on the command line" no_pin_on_command_line

finish
