#!/usr/bin/env bash
# Writing the object file-system token end to end, on one simulated card:
# pkcs11-tool writes certificates, public keys, data objects and private
# and secret keys, generates key pairs and DES keys, changes attributes and
# deletes objects; openssl judges what comes back, the card's own view
# (control socket) judges what stays behind; orvo-cli signs a file with a
# generated key and pkcs11-tool --test runs over the store.
#
#   fs2fff_write_e2e_test.sh MODULE [ORVO_CLI]
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
MODULE=$1
CLI=${2:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/fs2fff_e2e_lib.sh"

PIN=12345678
p11u() { p11 --login --pin "$PIN" "$@"; }
keys() { ctl keys; }

card_up fs2fff
printf 'Contratto di prova\n' > "$WORK/doc.txt"

# ---- certificates, public keys, data objects ----------------------------------------
openssl x509 -in "$PKI/cns0.pem" -outform DER -out "$WORK/c.der"
p11u --write-object "$WORK/c.der" --type cert --id c0 --label "nuovo certificato" >/dev/null 2>&1 ||
  fail "write certificate"
p11 --read-object --type cert --id c0 -o "$WORK/c.back" >/dev/null 2>&1 || fail "read certificate"
cmp "$WORK/c.der" "$WORK/c.back" || fail "certificate read back"
for k in rsa1024 ds0; do
  openssl pkey -in "$PKI/$k.key" -pubout -outform DER -out "$WORK/$k.pub.der"
  p11u --write-object "$WORK/$k.pub.der" --type pubkey --id "b$((${#k}))" --label "pub $k" \
    >/dev/null 2>&1 || fail "write public key $k"
  p11 --read-object --type pubkey --label "pub $k" -o "$WORK/$k.back" >/dev/null 2>&1 ||
    fail "read public key $k"
  openssl pkey -pubin -inform DER -in "$WORK/$k.back" -pubout |
    cmp - <(openssl pkey -in "$PKI/$k.key" -pubout) || fail "public key $k read back"
done
printf 'valore applicativo' > "$WORK/data.bin"
p11u --write-object "$WORK/data.bin" --type data --label "dato app" --application-label orvo-app \
  --application-id 1.2.3.4 >/dev/null 2>&1 || fail "write data object"
p11 --read-object --type data --label "dato app" -o "$WORK/data.back" >/dev/null 2>&1 ||
  fail "read data object"
cmp "$WORK/data.bin" "$WORK/data.back" || fail "data object read back"
p11 -O > "$WORK/O.txt" 2>&1
grep -A3 "dato app" "$WORK/O.txt" | grep -q "orvo-app" || fail "application label"
grep -A4 "dato app" "$WORK/O.txt" | grep -q "1.2.3.4" || fail "application id"
p11u --write-object "$WORK/data.bin" --type data --label "dato riservato" --private \
  >/dev/null 2>&1 || fail "write private data object"
p11 -O 2>&1 | grep -q "dato riservato" && fail "private data object before login"
p11u -O 2>&1 | grep -q "dato riservato" || fail "private data object after login"
store_ok
ok "certificate, public keys 1024/2048, data objects (application, private) read back"

# ---- imported private keys: sign and decrypt ----------------------------------------
openssl dgst -sha256 -binary "$WORK/doc.txt" > "$WORK/doc.sha256"
# DigestInfo of SHA-256 for CKM_RSA_PKCS.
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  cat "$WORK/doc.sha256"; } > "$WORK/doc.di"
for k in rsa1024 ds0; do
  p11u --write-object "$PKI/$k.key" --type privkey --id "a$((${#k}))" --label "imp $k" \
    >/dev/null 2>&1 || fail "import $k"
  openssl pkey -in "$PKI/$k.key" -pubout -out "$WORK/$k.pub"
  p11u --sign -m SHA1-RSA-PKCS --id "a$((${#k}))" -i "$WORK/doc.txt" -o "$WORK/s1" >/dev/null 2>&1 ||
    fail "$k: SHA1-RSA-PKCS"
  openssl dgst -sha1 -verify "$WORK/$k.pub" -signature "$WORK/s1" "$WORK/doc.txt" >/dev/null ||
    fail "$k: SHA1-RSA-PKCS signature does not verify"
  p11u --sign -m RSA-PKCS --id "a$((${#k}))" -i "$WORK/doc.di" -o "$WORK/s2" >/dev/null 2>&1 ||
    fail "$k: RSA-PKCS"
  openssl pkeyutl -verify -pubin -inkey "$WORK/$k.pub" -in "$WORK/doc.sha256" -sigfile "$WORK/s2" \
    -pkeyopt digest:sha256 >/dev/null || fail "$k: RSA-PKCS signature does not verify"
  printf 'chiave di sessione' > "$WORK/plain"
  openssl pkeyutl -encrypt -pubin -inkey "$WORK/$k.pub" -in "$WORK/plain" -out "$WORK/crypt"
  p11u --decrypt -m RSA-PKCS --id "a$((${#k}))" -i "$WORK/crypt" -o "$WORK/plain.back" \
    >/dev/null 2>&1 || fail "$k: decrypt"
  cmp "$WORK/plain" "$WORK/plain.back" || fail "$k: decrypted text"
done
[[ $(keys) == *2FFF:22:rsa1024* ]] || fail "imported 1024-bit key object: $(keys)"
[[ $(keys) == *2FFF:42:rsa2048* ]] || fail "imported 2048-bit key object: $(keys)"
store_ok
ok "imported 1024/2048 keys sign (SHA1-RSA-PKCS, RSA-PKCS) and decrypt"

# ---- generated key pairs; a certificate for one; a signed file -----------------------
for bits in 1024 2048; do
  id=3$((bits / 1024))
  p11u --keypairgen --key-type rsa:$bits --id $id --label "gen $bits" >/dev/null 2>&1 ||
    fail "keypairgen $bits"
  p11 --read-object --type pubkey --id $id -o "$WORK/g.der" >/dev/null 2>&1 ||
    fail "read generated public key $bits"
  openssl pkey -pubin -inform DER -in "$WORK/g.der" -out "$WORK/g$bits.pub"
  p11u --sign -m SHA1-RSA-PKCS --id $id -i "$WORK/doc.txt" -o "$WORK/s3" >/dev/null 2>&1 ||
    fail "sign with generated $bits"
  openssl dgst -sha1 -verify "$WORK/g$bits.pub" -signature "$WORK/s3" "$WORK/doc.txt" >/dev/null ||
    fail "generated $bits: signature does not verify"
done
store_ok
openssl req -new -newkey rsa:2048 -nodes -keyout "$WORK/throwaway.key" \
  -subj "/C=IT/O=Orvo Test/CN=FIRMA GENERATA" -out "$WORK/g.csr" 2>/dev/null
printf 'keyUsage=critical,nonRepudiation,digitalSignature\n' > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/g.csr" -force_pubkey "$WORK/g1024.pub" -CA "$PKI/root.pem" \
  -CAkey "$PKI/root.key" -CAcreateserial -CAserial "$WORK/serial" -days 30 \
  -extfile "$WORK/ext.cnf" -outform DER -out "$WORK/g.crt" 2>/dev/null || fail "CA issue"
p11u --write-object "$WORK/g.crt" --type cert --id 31 --label "gen 1024" >/dev/null 2>&1 ||
  fail "write the generated key's certificate"
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0 \
    "$CLI" sign --module "$MODULE" --key-id 1 --pin-fd 3 --out "$WORK/doc.p7m" "$WORK/doc.txt" \
    3<<<"$PIN" >/dev/null || fail "orvo-cli sign"
  openssl cms -verify -cades -binary -inform DER -in "$WORK/doc.p7m" -CAfile "$PKI/root.pem" \
    -out "$WORK/content" >/dev/null 2>&1 || fail "openssl cms -verify -cades"
  cmp "$WORK/doc.txt" "$WORK/content" || fail "signed content"
  ok "generated 1024/2048 pairs sign; orvo-cli signs with the CA-certified one"
else
  ok "generated 1024/2048 pairs sign"
fi

# ---- DES (pkcs11-tool knows no DES encryption: PyKCS11 drives the same calls) ---------
printf '0123456789abcdef' > "$WORK/des.in"
head -c 24 /dev/urandom > "$WORK/des.key"
K=$(od -An -tx1 "$WORK/des.key" | tr -d ' \n')
IV=0102030405060708
p11u --write-object "$WORK/des.key" --type secrkey --key-type DES3:24 --label des3 --id d3 \
  --usage-decrypt >/dev/null 2>&1 || fail "write DES3 key"
p11u --keygen --key-type DES3:24 --label desgen --id d4 >/dev/null 2>&1 || fail "DES3 keygen"
# Under the sanitizer runtime the C++ runtime must be there before PyKCS11.
PYPRELOAD=${PRELOAD:+$PRELOAD:$(gcc -print-file-name=libstdc++.so)}
env ${PYPRELOAD:+LD_PRELOAD=$PYPRELOAD} ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 - "$MODULE" "$PIN" \
  "$WORK" "$IV" <<'PY' || fail "DES through PyKCS11"
import sys
import PyKCS11
from PyKCS11.LowLevel import CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE
module, pin, work, iv = sys.argv[1:5]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_RW_SESSION)
s.login(pin)
def key(ident):
    k = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_ID, bytes.fromhex(ident))])
    assert len(k) == 1, ident
    return k[0]
data = open(work + "/des.in", "rb").read()
ecb = PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB)
cbc = PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC, bytes.fromhex(iv))
k3 = key("d3")
open(work + "/ecb", "wb").write(bytes(s.encrypt(k3, data, ecb)))
c = bytes(s.encrypt(k3, data, cbc))
open(work + "/cbc", "wb").write(c)
assert bytes(s.decrypt(k3, c, cbc)) == data, "CBC round trip"
assert bytes(s.decrypt(k3, bytes(s.encrypt(k3, data, ecb)), ecb)) == data, "ECB round trip"
k4 = key("d4")
t = PyKCS11.LowLevel.ckattrlist(1)
t[0].SetType(CKA_VALUE)
rv = s.lib.C_GetAttributeValue(s.session, k4, t)
assert rv == CKR_ATTRIBUTE_SENSITIVE, "generated key value: rv %#x" % rv
assert bytes(s.decrypt(k4, bytes(s.encrypt(k4, data, cbc)), cbc)) == data, "generated key"
s.logout()
PY
openssl enc -des-ede3 -nopad -K "$K" -in "$WORK/des.in" | cmp - "$WORK/ecb" || fail "DES3-ECB bytes"
{ cat "$WORK/des.in"; printf '\x80\0\0\0\0\0\0\0'; } |
  openssl enc -des-ede3-cbc -nopad -K "$K" -iv $IV | cmp - "$WORK/cbc" || fail "DES3-CBC bytes"
store_ok
ok "DES3 ECB/CBC as openssl enc, decryption, generated DES3 key sensitive and round trip"

# ---- attributes and deletion ---------------------------------------------------------
p11u --set-id e0 --type cert --id c0 >/dev/null 2>&1 || fail "--set-id"
p11 --read-object --type cert --id e0 -o "$WORK/c.back" >/dev/null 2>&1 || fail "new id"
cmp "$WORK/c.der" "$WORK/c.back" || fail "certificate after --set-id"
for t in "cert --id e0" "pubkey --label pub_rsa1024" "privkey --label imp_ds0" \
  "secrkey --id d3" "data --label dato_app"; do
  set -- $t
  p11u --delete-object --type "$1" "$2" "${3//_/ }" >/dev/null 2>&1 || fail "delete $t"
  store_ok
done
p11u -O > "$WORK/O.txt" 2>&1
grep -q "nuovo certificato\|pub rsa1024\|imp ds0\|dato app" "$WORK/O.txt" && fail "deleted objects left"
[[ $(keys) == *2FFF:42:overwritten* ]] || fail "deleted 2048-bit key not overwritten: $(keys)"
[[ $(keys) == *2FFF:32:overwritten* ]] || fail "deleted DES3 key not overwritten: $(keys)"
out=$(p11 --delete-object --type privkey --label "imp rsa1024" 2>&1 || true)
[[ $(keys) == *2FFF:22:rsa1024* ]] || fail "private key deleted without login"
ok "--set-id, deletion of each type (key objects overwritten, tables clean)"

# ---- pkcs11-tool --test ----------------------------------------------------------------
p11 --test --login --pin "$PIN" > "$WORK/test.txt" 2>&1 || { cat "$WORK/test.txt"; fail "--test"; }
store_ok
ok "pkcs11-tool --test --login"
echo "all fs2fff writing end-to-end checks passed"
