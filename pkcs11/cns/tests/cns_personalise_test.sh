#!/usr/bin/env bash
# Personalising a CNS card and using an FS_1111 card through the module, end
# to end: pcscd + vpcd + the simulated cards, pkcs11-tool and orvo-cli as
# callers, the card's bytes read back with opensc-tool, results checked with
# openssl.
#
#   cns_personalise_test.sh MODULE [ORVO_CLI]
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
MODULE=$1
CLI=${2:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
source "$HERE/cns_card_lib.sh"
p11() { caller pkcs11-tool --module "$MODULE" "$@"; }
READER="Virtual PCD 00 00"
# The data bytes of the last answer of an opensc-tool run, as one hex string.
apdu() {
  local args=() a
  for a in "$@"; do args+=(-s "$a"); done
  # Each data line: up to 16 hex bytes, then their text.
  opensc-tool -r "$READER" "${args[@]}" 2>&1 | awk '
    /^Received/ {last=""; next}
    /^Sending/ {next}
    {for (i = 1; i <= NF && i <= 16 && $i ~ /^[0-9A-Fa-f][0-9A-Fa-f]$/; i++) last = last $i}
    END {print toupper(last)}'
}
wait_token() {  # LABEL
  local try
  for try in 1 2 3 4 5; do
    if p11 -L > "$WORK/L.txt" 2>&1 && grep -q "token label *: $1" "$WORK/L.txt"; then return 0; fi
    sleep 1
  done
  cat "$WORK/L.txt"
  fail "no token '$1'"
}
apdu_log() { sed -n 's/^CARDSIM_APDU_LOG=//p' "$WORK/env.txt"; }
# No SELECT of the FS_1111 folder (by FID 1111) in the card's log.
no_fs1111_select() {
  if grep -Eq '^> 00A40[0-9][0-9A-F]{2}021111' "$(apdu_log)"; then fail "$1: an FS_1111 select"; fi
}
printf 'Contratto di prova\n' > "$WORK/doc.txt"
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  openssl dgst -sha256 -binary "$WORK/doc.txt"; } > "$WORK/doc.di256"
openssl dgst -sha256 -binary "$WORK/doc.txt" > "$WORK/doc.sha256"
verify() {  # PUBKEY(DER or PEM) SIGNATURE
  openssl pkeyutl -verify -pubin -inkey "$1" -in "$WORK/doc.sha256" -sigfile "$2" \
    -pkeyopt digest:sha256 >/dev/null
}
# Main file slot status: 3 bytes of slot n.
slot_status() { apdu "00 A4 08 0C 04 14 00 81 00" "00 B0 00 00 29" | cut -c $((7 + 6 * $1))-$((12 + 6 * $1)); }

# ---- DS keys and certificates (cns) ---------------------------------------------------
card_up cns
wait_token Kessa
no_fs1111_select cns
for spec in "rsa:1024 445331 1" "rsa:2048 445334 4"; do
  set -- $spec
  p11 -l -p 12345678 --keypairgen --key-type "$1" --id "$2" > "$WORK/gen.txt" 2>&1 ||
    { cat "$WORK/gen.txt"; fail "keypairgen $1 $2"; }
  [ "$(slot_status "$3")" = 010100 ] || fail "slot $3 status after generation: $(slot_status "$3")"
  p11 --read-object --type pubkey --id "$2" -o "$WORK/pub$3.der" >/dev/null 2>&1 || fail "read pubkey $2"
  openssl pkey -pubin -inform DER -in "$WORK/pub$3.der" -out "$WORK/pub$3.pem"
  p11 -s -m RSA-PKCS --id "$2" -l -p 12345678 -i "$WORK/doc.di256" -o "$WORK/sig$3" >/dev/null 2>&1 ||
    fail "sign with $2"
  verify "$WORK/pub$3.pem" "$WORK/sig$3" || fail "signature of the generated key $2"
done
ok "--keypairgen DS1 (1024) and DS4 (2048), signatures verify"
# A taken slot and a size no slot takes.
p11 -l -p 12345678 --keypairgen --key-type rsa:1024 --id 445330 > "$WORK/gen.txt" 2>&1 && fail "DS0 generated twice"
grep -q CKR_FUNCTION_FAILED "$WORK/gen.txt" || { cat "$WORK/gen.txt"; fail "taken slot: CKR_FUNCTION_FAILED"; }
p11 -l -p 12345678 --keypairgen --key-type rsa:1536 --id 445332 > "$WORK/gen.txt" 2>&1 && fail "1536 bits generated"
grep -q CKR_ATTRIBUTE_VALUE_INVALID "$WORK/gen.txt" || { cat "$WORK/gen.txt"; fail "1536 bits: 0x13"; }
ok "taken slot and 1536 bits refused"

# DS1's certificate from the test CA, for the key the card made.
seeded_key ds1-request rsa:1024 "$WORK/tmp.key" || fail "request key"
openssl req -new -key "$WORK/tmp.key" -subj "/CN=Titolare DS1/O=Orvo test" \
  -out "$WORK/ds1.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation,digitalSignature\n' > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/ds1.csr" -force_pubkey "$WORK/pub1.pem" -CA "$PKI/root.pem" -CAkey "$PKI/root.key" \
  -set_serial 0x1D51 -days 30 -extfile "$WORK/ext.cnf" -outform DER -out "$WORK/ds1.der" \
  2>/dev/null
p11 -l -p 12345678 --write-object "$WORK/ds1.der" --type cert --id 445331 > "$WORK/w.txt" 2>&1 ||
  { cat "$WORK/w.txt"; fail "write DS1 certificate"; }
[ "$(slot_status 1)" = 010101 ] || fail "slot 1 status after the certificate: $(slot_status 1)"
fci=$(opensc-tool -r "$READER" -s "00 A4 08 00 04 14 00 90 11 00" 2>&1 | tr -d ' \n')
grep -q '860[0-9A-F]0010FFFFFF10FF' <<<"$fci" || { echo "$fci"; fail "access bytes of 9011"; }
p11 -l -p 12345678 --write-object "$WORK/ds1.der" --type cert --id 445331 > "$WORK/w.txt" 2>&1 &&
  fail "second DS1 certificate"
grep -q CKR_ATTRIBUTE_VALUE_INVALID "$WORK/w.txt" || { cat "$WORK/w.txt"; fail "taken certificate slot: 0x13"; }
ok "DS1 certificate in 9011 with the CNS PIN's access bytes"
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    "$CLI" sign --module "$MODULE" --key-id DS1 --pin-fd 3 --out "$WORK/doc.p7m" "$WORK/doc.txt" \
    3<<<"12345678" >/dev/null || fail "orvo-cli sign with DS1"
  openssl cms -verify -cades -binary -inform DER -in "$WORK/doc.p7m" -CAfile "$PKI/root.pem" \
    -out "$WORK/content" >/dev/null 2>&1 || fail "openssl cms -verify of the DS1 signature"
  cmp "$WORK/doc.txt" "$WORK/content" || fail "signed content"
  ok "orvo-cli sign with the personalised DS1"
fi

# ---- destruction and PDATA (cns) ------------------------------------------------------
p11 -l -p 12345678 -b --type cert --id 445331 >/dev/null 2>&1 || fail "delete DS1 certificate"
[ "$(slot_status 1)" = 010100 ] || fail "slot 1 after deleting its certificate"
p11 -l -p 12345678 -b --type pubkey --id 445334 >/dev/null 2>&1 || fail "delete DS4 public key"
p11 -l -p 12345678 -b --type privkey --id 445334 >/dev/null 2>&1 || fail "delete DS4 private key"
[ "$(slot_status 4)" = 000000 ] || fail "slot 4 after deleting its keys: $(slot_status 4)"
p11 -l -p 12345678 -b --type data --label PDATA >/dev/null 2>&1 || fail "delete PDATA"
[ "$(apdu "00 A4 08 0C 04 11 00 11 02" "00 B0 00 00 01")" = FF ] || fail "PDATA first byte after deletion"
p11 -O -l -p 12345678 > "$WORK/O.txt" 2>&1
grep -q "label: *'PDATA'" "$WORK/O.txt" && fail "PDATA listed after deletion"
grep -A3 'Certificate Object' "$WORK/O.txt" | grep -q 'ID: *445331' && fail "DS1 certificate listed after deletion"
grep -q 'ID: *445334' "$WORK/O.txt" && fail "DS4 keys listed after deletion"
grep -q 'ID: *445331' "$WORK/O.txt" || fail "DS1 keys gone"
p11 -b --type data --label PDATA > "$WORK/d.txt" 2>&1 && fail "delete without a login"
ok "-b: certificate, keys, PDATA; -O follows"
printf 'PDATA:BIANCHI/LUCIA/02021990/F' > "$WORK/p.bin"
p11 -l -p 12345678 --write-object "$WORK/p.bin" --type data --label PDATA >/dev/null 2>&1 || fail "write PDATA"
[ "$(apdu "00 A4 08 0C 04 11 00 11 02" "00 B0 00 00 06")" = "50444154413A" ] || fail "PDATA in 1102"
p11 -l -p 12345678 --write-object "$WORK/p.bin" --type data --label PDATA > "$WORK/w.txt" 2>&1 && fail "PDATA twice"
grep -q CKR_FUNCTION_FAILED "$WORK/w.txt" || { cat "$WORK/w.txt"; fail "PDATA twice: CKR_FUNCTION_FAILED"; }
ok "--write-object PDATA"

# ---- the CNS key (cns-blank-auth) -----------------------------------------------------
card_up cns-blank-auth
wait_token Kessa
openssl pkey -in "$PKI/cns1024.key" -out "$WORK/k.pem"
openssl pkey -in "$PKI/cns1024.key" -pubout -out "$WORK/kpub.pem"
p11 -l -p 12345678 --write-object "$WORK/k.pem" --type privkey --id 434E5330 > "$WORK/w.txt" 2>&1 ||
  { cat "$WORK/w.txt"; fail "import CNS key"; }
p11 -l -p 12345678 --write-object "$WORK/kpub.pem" --type pubkey --id 434E5330 > "$WORK/w.txt" 2>&1 ||
  { cat "$WORK/w.txt"; fail "import CNS public key"; }
n=$(openssl rsa -pubin -in "$WORK/kpub.pem" -modulus -noout | cut -d= -f2)
[ "$(apdu "00 A4 08 0C 02 3F 01" "00 B2 01 04 00")" = "10828100$n" ] || fail "3F01 record 1"
[ "$(apdu "00 A4 08 0C 02 3F 01" "00 B2 02 04 00")" = "11050400010001" ] || fail "3F01 record 2"
p11 -s -m RSA-PKCS --id 434E5330 -l -p 12345678 -i "$WORK/doc.di256" -o "$WORK/sc" >/dev/null 2>&1 ||
  fail "sign with the imported CNS key"
verify "$WORK/kpub.pem" "$WORK/sc" || fail "CNS0 signature with the imported key"
p11 -l -p 12345678 --keypairgen --key-type rsa:1024 --id 434E5330 > "$WORK/gen.txt" 2>&1 &&
  fail "CNS key generated over an imported one"
ok "CNS key imported into 3F01 and used"

# ---- FS_1111 ---------------------------------------------------------------------------
"$CARD_ENV" down >/dev/null 2>&1 || true
"$CARD_ENV" up fs1111 -- --var "CARDSIM_PKI=$PKI" --key "$PKI/rsa1024.key" --cert "$PKI/rsa1024.pem" \
  --pin 123456 > "$WORK/env.txt"
wait_token 'SysMarn RirivaRizirOriv'
grep -q 'token manufacturer *: Vornic Srl' "$WORK/L.txt" || fail "FS_1111 manufacturer"
grep -q 'token model *: E4H' "$WORK/L.txt" || fail "FS_1111 model"
grep -q 'serial num *: 2011223344556677' "$WORK/L.txt" || fail "FS_1111 serial"
grep -Eiq 'pin min/max *: 6/8' "$WORK/L.txt" || { cat "$WORK/L.txt"; fail "FS_1111 PIN lengths"; }
p11 -M > "$WORK/M.txt" 2>&1
[ "$(grep -c '^ *[A-Z0-9-]*,' "$WORK/M.txt")" = 1 ] && grep -q '^ *RSA-PKCS,' "$WORK/M.txt" ||
  { cat "$WORK/M.txt"; fail "FS_1111 mechanisms"; }
p11 -O > "$WORK/O.txt" 2>&1
[ "$(grep -c 'Certificate Object' "$WORK/O.txt")" = 2 ] || { cat "$WORK/O.txt"; fail "FS_1111 certificates"; }
grep -q 'Public Key Object' "$WORK/O.txt" || fail "FS_1111 public key"
grep -q 'Private Key Object' "$WORK/O.txt" && fail "FS_1111 private key before login"
p11 -O -l -p 123456 > "$WORK/O.txt" 2>&1
grep -q 'Private Key Object' "$WORK/O.txt" || fail "FS_1111 private key after login"
grep -q 'ID: *4511' "$WORK/O.txt" || fail "FS_1111 CKA_ID"
grep -q "label: *Firma FS1111 LLLL" "$WORK/O.txt" || fail "FS_1111 label"
p11 --read-object --type cert --id 4511 -o "$WORK/c.der" >/dev/null 2>&1 || fail "FS_1111 read certificate"
openssl x509 -in "$PKI/rsa1024.pem" -outform DER | cmp - "$WORK/c.der" || fail "FS_1111 certificate bytes"
openssl x509 -in "$PKI/rsa1024.pem" -pubkey -noout > "$WORK/f.pub"
p11 -s -m RSA-PKCS --id 4511 -l -p 123456 -i "$WORK/doc.di256" -o "$WORK/fs" >/dev/null 2>&1 || fail "FS_1111 sign"
verify "$WORK/f.pub" "$WORK/fs" || fail "FS_1111 signature"
printf 'segreto' > "$WORK/plain"
openssl pkeyutl -encrypt -pubin -inkey "$WORK/f.pub" -in "$WORK/plain" -out "$WORK/enc"
p11 --decrypt -m RSA-PKCS --id 4511 -l -p 123456 -i "$WORK/enc" -o "$WORK/dec" >/dev/null 2>&1 ||
  fail "FS_1111 decrypt"
cmp "$WORK/plain" "$WORK/dec" || fail "FS_1111 decrypted bytes"
grep -q '^> 00200081083132333435360000' "$(apdu_log)" || fail "FS_1111 PIN zero-padded to 8"
printf "x" > "$WORK/x.bin"
p11 -l -p 123456 --write-object "$WORK/x.bin" --type data --label X > "$WORK/w.txt" 2>&1 && fail "FS_1111 write"
grep -q CKR_FUNCTION_NOT_SUPPORTED "$WORK/w.txt" || { cat "$WORK/w.txt"; fail "FS_1111 write: not supported"; }
ok "FS_1111: -L, -M, -O, certificate, signature, decryption, read-only"
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    "$CLI" sign --module "$MODULE" --key-id hex:4511 --pin-fd 3 --out "$WORK/f.p7m" \
    "$WORK/doc.txt" 3<<<"123456" >/dev/null 2>"$WORK/cli.txt" || { cat "$WORK/cli.txt"; fail "orvo-cli sign on FS_1111"; }
  openssl cms -verify -cades -binary -inform DER -in "$WORK/f.p7m" -CAfile "$PKI/root.pem" \
    -out "$WORK/content" >/dev/null 2>&1 || fail "openssl cms -verify of the FS_1111 signature"
  ok "orvo-cli sign on FS_1111"
fi
p11 --change-pin -l -p 123456 --new-pin 24681357 >/dev/null 2>&1 || fail "FS_1111 change PIN"
grep -q '^> 002400811031323334353600003234363831333537' "$(apdu_log)" || fail "FS_1111 change PIN command"
p11 -l -p 11111111 -O > "$WORK/bad.txt" 2>&1 || true
grep -q CKR_PIN_INCORRECT "$WORK/bad.txt" || { cat "$WORK/bad.txt"; fail "FS_1111 wrong PIN"; }
ok "FS_1111 PIN change and wrong PIN"
p11 -l -p 24681357 --type cert --id 4511 --set-id 01 > "$WORK/w.txt" 2>&1 && fail "FS_1111 --set-id"
grep -q CKR_TOKEN_WRITE_PROTECTED "$WORK/w.txt" || { cat "$WORK/w.txt"; fail "FS_1111 --set-id: write protected"; }
ok "FS_1111 --set-id refused"

# ---- the probe stays off other cards ----------------------------------------------------
card_up basic 2>/dev/null || "$CARD_ENV" up basic > "$WORK/env.txt"
p11 -L > "$WORK/L.txt" 2>&1 || true
no_fs1111_select basic
ok "no FS_1111 select on other cards"
echo "all personalisation and FS_1111 checks passed"
