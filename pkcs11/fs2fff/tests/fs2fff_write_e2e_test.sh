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
# PyKCS11 over the module (a script on standard input, its arguments after).
# Under the sanitizer runtime the C++ runtime must be there before PyKCS11.
PYPRELOAD=${PRELOAD:+$PRELOAD:$(gcc -print-file-name=libstdc++.so)}
pyk11() { env ${PYPRELOAD:+LD_PRELOAD=$PYPRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 /usr/bin/python3 - "$@"; }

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
# The same DigestInfo in several parts (C_SignUpdate; pkcs11-tool signs
# inputs this short in one C_Sign): PyKCS11 makes the calls.
pyk11 "$MODULE" "$PIN" "$WORK" <<'PY' || fail "RSA-PKCS in several parts"
import sys
import PyKCS11
from PyKCS11.LowLevel import CKR_OK, ckbytelist
module, pin, work = sys.argv[1:4]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_RW_SESSION)
s.login(pin)
di = open(work + "/doc.di", "rb").read()
for ident, name in (("a7", "rsa1024"), ("a3", "ds0")):
    key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                         (PyKCS11.CKA_ID, bytes.fromhex(ident))])
    assert len(key) == 1, ident
    rv = s.lib.C_SignInit(s.session, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS).to_native(), key[0])
    assert rv == CKR_OK, "C_SignInit %#x" % rv
    for part in (di[:7], di[7:19], di[19:]):
        rv = s.lib.C_SignUpdate(s.session, ckbytelist(part))
        assert rv == CKR_OK, "C_SignUpdate %#x" % rv
    sig = ckbytelist()
    rv = s.lib.C_SignFinal(s.session, sig)  # the length first
    assert rv == CKR_OK, "C_SignFinal (length) %#x" % rv
    rv = s.lib.C_SignFinal(s.session, sig)
    assert rv == CKR_OK, "C_SignFinal %#x" % rv
    open("%s/mp.%s" % (work, name), "wb").write(bytes(sig))
s.logout()
PY
for k in rsa1024 ds0; do
  openssl pkeyutl -verify -pubin -inkey "$WORK/$k.pub" -in "$WORK/doc.sha256" \
    -sigfile "$WORK/mp.$k" -pkeyopt digest:sha256 >/dev/null ||
    fail "$k: RSA-PKCS in several parts does not verify"
done
[[ $(keys) == *2FFF:22:rsa1024* ]] || fail "imported 1024-bit key object: $(keys)"
[[ $(keys) == *2FFF:42:rsa2048* ]] || fail "imported 2048-bit key object: $(keys)"
store_ok
ok "imported 1024/2048 keys sign (SHA1-RSA-PKCS, RSA-PKCS in one part and several) and decrypt"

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
seeded_key fs2fff-throwaway rsa:2048 "$WORK/throwaway.key" || fail "throwaway key"
openssl req -new -key "$WORK/throwaway.key" \
  -subj "/C=IT/O=Orvo Test/CN=FIRMA GENERATA" -out "$WORK/g.csr" 2>/dev/null
printf 'keyUsage=critical,nonRepudiation,digitalSignature\n' > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/g.csr" -force_pubkey "$WORK/g1024.pub" -CA "$PKI/root.pem" \
  -CAkey "$PKI/root.key" -set_serial 0x5110 -days 30 \
  -extfile "$WORK/ext.cnf" -outform DER -out "$WORK/g.crt" 2>/dev/null || fail "CA issue"
p11u --write-object "$WORK/g.crt" --type cert --id 31 --label "gen 1024" >/dev/null 2>&1 ||
  fail "write the generated key's certificate"
if [ -n "$CLI" ] && [ -x "$CLI" ]; then
  env ${PRELOAD:+LD_PRELOAD=$PRELOAD} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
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
seeded_bytes des.key 24 "$WORK/des.key"
K=$(od -An -tx1 "$WORK/des.key" | tr -d ' \n')
IV=0102030405060708
p11u --write-object "$WORK/des.key" --type secrkey --key-type DES3:24 --label des3 --id d3 \
  --usage-decrypt >/dev/null 2>&1 || fail "write DES3 key"
p11u --keygen --key-type DES3:24 --label desgen --id d4 >/dev/null 2>&1 || fail "DES3 keygen"
pyk11 "$MODULE" "$PIN" "$WORK" "$IV" <<'PY' || fail "DES through PyKCS11"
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
# The attribute rules through the C API (pkcs11-tool changes no label):
# one object of each kind, a table of changes and their results, the secret
# key's main file on the card afterwards; then the objects go again.
pyk11 "$MODULE" "$PIN" "$WORK" "$CONTROL" <<'PY' || fail "attribute rules through PyKCS11"
import socket, struct, sys
import PyKCS11
from PyKCS11.LowLevel import (CKR_OK, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
                              CKR_ATTRIBUTE_VALUE_INVALID)
module, pin, work, control = sys.argv[1:5]
def ctl(command):
    c = socket.socket(socket.AF_UNIX)
    c.connect(control)
    c.sendall((command + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_RW_SESSION)
s.login(pin)
P = PyKCS11
der = open(work + "/c.der", "rb").read()
pub = s.findObjects([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_LABEL, "pub rsa1024")])[0]
n = bytes(s.getAttributeValue(pub, [P.CKA_MODULUS])[0])
objs = {
    "data": s.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_VALUE, b"v"), (P.CKA_LABEL, "regole")]),
    "cert": s.createObject([(P.CKA_CLASS, P.CKO_CERTIFICATE), (P.CKA_CERTIFICATE_TYPE, P.CKC_X_509),
                            (P.CKA_VALUE, der), (P.CKA_LABEL, "regole")]),
    "pub": s.createObject([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA),
                           (P.CKA_MODULUS, n), (P.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"),
                           (P.CKA_LABEL, "regole")]),
    "sec": s.createObject([(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_DES3),
                           (P.CKA_VALUE, bytes(range(24))), (P.CKA_SENSITIVE, False),
                           (P.CKA_EXTRACTABLE, True), (P.CKA_LABEL, "regole sec")]),
}
rows = [
    ("data", P.CKA_LABEL, "etichetta nuova", CKR_OK),
    ("data", P.CKA_CLASS, P.CKO_CERTIFICATE, CKR_ATTRIBUTE_READ_ONLY),
    ("data", P.CKA_PRIVATE, True, CKR_ATTRIBUTE_READ_ONLY),
    ("data", P.CKA_SUBJECT, b"s", CKR_ATTRIBUTE_TYPE_INVALID),
    ("cert", P.CKA_LABEL, "certificato nuovo", CKR_OK),
    ("cert", P.CKA_ISSUER, b"\x30\x00", CKR_OK),
    ("cert", P.CKA_TRUSTED, True, CKR_ATTRIBUTE_READ_ONLY),
    ("pub", P.CKA_ENCRYPT, False, CKR_OK),
    ("pub", P.CKA_MODULUS, n, CKR_ATTRIBUTE_READ_ONLY),
    ("pub", P.CKA_SIGN, True, CKR_ATTRIBUTE_TYPE_INVALID),
    ("sec", P.CKA_VALUE, bytes(24), CKR_ATTRIBUTE_READ_ONLY),
    ("sec", P.CKA_EXTRACTABLE, False, CKR_OK),
    ("sec", P.CKA_EXTRACTABLE, True, CKR_ATTRIBUTE_VALUE_INVALID),
    ("sec", P.CKA_SENSITIVE, True, CKR_OK),
    ("sec", P.CKA_SENSITIVE, False, CKR_ATTRIBUTE_VALUE_INVALID),
]
for what, attr, value, want in rows:
    try:
        s.setAttributeValue(objs[what], [(attr, value)])
        rv = CKR_OK
    except P.PyKCS11Error as err:
        rv = err.value
    assert rv == want, "%s %#x: rv %#x, not %#x" % (what, attr, rv, want)
    if rv == CKR_OK and attr not in (P.CKA_SENSITIVE, P.CKA_EXTRACTABLE):
        got = s.getAttributeValue(objs[what], [attr])[0]
        assert got == value or bytes(got) == (value.encode() if isinstance(value, str) else value), \
            "%s %#x reads %r" % (what, attr, got)
# The secret key's main file: bit 13 (sensitive) set, bit 10 (extractable) clear.
label = b"regole sec"
for i in range(32):
    f = ctl("file 3F00/2FFF/%02X31" % (0x80 + i))
    if f.startswith("OK ") and f.endswith(label.hex().upper()):
        flags = struct.unpack("<H", bytes.fromhex(ctl("file 3F00/2FFF/%02X30" % (0x80 + i))[3:7]))[0]
        assert flags & (1 << 13) and not flags & (1 << 10), "flags %#06x" % flags
        break
else:
    raise AssertionError("secret key main file not found")
assert s.getAttributeValue(objs["sec"], [P.CKA_SENSITIVE, P.CKA_EXTRACTABLE]) == [True, False]
for h in objs.values():
    s.destroyObject(h)
s.logout()
PY
store_ok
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
ok "--set-id, attribute rules through the C API, deletion of each type (key objects overwritten, tables clean)"

# ---- pkcs11-tool --test ----------------------------------------------------------------
p11 --test --login --pin "$PIN" > "$WORK/test.txt" 2>&1 || { cat "$WORK/test.txt"; fail "--test"; }
store_ok
ok "pkcs11-tool --test --login"
# ---- signature DF and second DF (vendor attribute 0x88000001, through PyKCS11) ---------
card_up fs2fff-sigdf
for n in 1 2; do  # two certificates issued by the CA
  seeded_key "fs2fff-ca$n" rsa:1024 "$WORK/ca$n.key" || fail "key $n"
  openssl req -new -key "$WORK/ca$n.key" -subj "/CN=CERTIFICATO $n" -out "$WORK/ca$n.csr" 2>/dev/null
  openssl x509 -req -in "$WORK/ca$n.csr" -CA "$PKI/root.pem" -CAkey "$PKI/root.key" \
    -set_serial $((0x5110 + n)) -days 30 -outform DER -out "$WORK/ca$n.der" \
    2>/dev/null || fail "CA issue $n"
done
seeded_key fs2fff-self rsa:1024 "$WORK/self.key" || fail "self-signed key"
openssl req -x509 -key "$WORK/self.key" -subj "/CN=AUTOFIRMATO" -set_serial 0x5113 \
  -days 30 -outform DER -out "$WORK/self.der" 2>/dev/null
# Python helpers for the section: the session, the control socket, the
# descriptor's tables 4 and 5 (bytes 10 and 11), the second DF's files.
cat > "$WORK/sigdf.py" <<'PY'
import socket, sys
import PyKCS11
module, pin, work, control = sys.argv[1:5]
SECOND = 0x88000001
def ctl(command):
    c = socket.socket(socket.AF_UNIX)
    c.connect(control)
    c.sendall((command + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()
def tables():
    return ctl("file 3F00/2FFF/0000")[3 + 20:3 + 24]
def second_df(fid):
    return ctl("file 3F00/2FFE/%04X" % fid)
def check(what):
    assert ctl("fs2fff-check") == "OK", what + ": " + ctl("fs2fff-check")
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_RW_SESSION)
s.login(pin)
def find(cls, ident):
    h = s.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_ID, bytes.fromhex(ident))])
    assert len(h) == 1, ident
    return h[0]
PY
sigdf() { { cat "$WORK/sigdf.py"; cat; } | pyk11 "$MODULE" "$PIN" "$WORK" "$CONTROL"; }

# Two key pairs in the signature DF: entries 0 and 1 of table 4, key objects
# and public-key files 21 and 22. The first signs with COMPUTE DIGITAL
# SIGNATURE.
before=$(wc -l < "$APDU_LOG")
sigdf <<'PY' || fail "key pairs in the signature DF"
for ident in ("50", "51"):
    s.generateKeyPair(
        [(PyKCS11.CKA_ID, bytes.fromhex(ident)), (PyKCS11.CKA_LABEL, "firma " + ident),
         (SECOND, b"\x01")],
        [(PyKCS11.CKA_ID, bytes.fromhex(ident)), (PyKCS11.CKA_LABEL, "firma " + ident)])
keys = ctl("keys")
assert "2FFD:21:rsa1024" in keys and "2FFD:22:rsa1024" in keys, keys
assert tables() == "0300", tables()
check("generation")
doc = open(work + "/doc.txt", "rb").read()
open(work + "/sigdf.sig", "wb").write(bytes(s.sign(
    find(PyKCS11.CKO_PRIVATE_KEY, "50"), doc, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))))
PY
tail -n +"$((before + 1))" "$APDU_LOG" | grep -q '^> 002A9E9A' ||
  fail "no COMPUTE DIGITAL SIGNATURE for the signature-DF key"
for id in 50 51; do
  p11 --read-object --type pubkey --id $id -o "$WORK/s.der" >/dev/null 2>&1 ||
    fail "read signature-DF public key $id"
  openssl pkey -pubin -inform DER -in "$WORK/s.der" -out "$WORK/s$id.pub"
done
openssl dgst -sha1 -verify "$WORK/s50.pub" -signature "$WORK/sigdf.sig" "$WORK/doc.txt" \
  >/dev/null || fail "signature-DF key: signature does not verify"
# The second key's own certificate: a self-issued draft of its public key,
# then signed with the key on the card. A certificate is matched against
# file 22 for entry 0, so this one is stored in file 22 of the second DF.
seeded_key fs2fff-draft rsa:1024 "$WORK/t.key" || fail "draft key"
openssl req -new -key "$WORK/t.key" -subj "/CN=FIRMA 51" \
  -out "$WORK/t.csr" 2>/dev/null
openssl x509 -req -in "$WORK/t.csr" -signkey "$WORK/t.key" -force_pubkey "$WORK/s51.pub" -set_serial 0x5151 \
  -days 30 -outform DER -out "$WORK/draft.der" 2>/dev/null || fail "draft certificate"

sigdf <<'PY' || fail "certificates in the second DF"
import hashlib
from PyKCS11.LowLevel import CKR_FUNCTION_FAILED
def cert(der, label):
    return s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                           (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                           (PyKCS11.CKA_VALUE, der), (PyKCS11.CKA_LABEL, label), (SECOND, b"\x01")])
def value(h):
    return bytes(s.getAttributeValue(h, [PyKCS11.CKA_VALUE])[0])
# Two CA-issued certificates, two files and entries; a self-signed one of no
# key on the card is refused.
ca = [open("%s/ca%d.der" % (work, n), "rb").read() for n in (1, 2)]
certs = [cert(ca[0], "ca uno"), cert(ca[1], "ca due")]
assert second_df(0x23) == "OK " + ca[0].hex().upper(), second_df(0x23)
assert second_df(0x24) == "OK " + ca[1].hex().upper(), second_df(0x24)
assert tables() == "0303", tables()
assert [value(h) for h in certs] == ca
try:
    cert(open(work + "/self.der", "rb").read(), "autofirmato")
    raise AssertionError("a self-signed certificate of no key was stored")
except PyKCS11.PyKCS11Error as err:
    assert err.value == CKR_FUNCTION_FAILED, err
check("two CA-issued certificates")
# The second key's certificate, signed on the card.
def tlv(b, i):
    n = b[i + 1]
    if n < 0x80:
        return i + 2, n
    return i + 2 + (n & 0x7F), int.from_bytes(b[i + 2:i + 2 + (n & 0x7F)], "big")
def enc(tag, content):
    n = len(content)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + content
draft = open(work + "/draft.der", "rb").read()
start, _ = tlv(draft, 0)
body, n = tlv(draft, start)
tbs = draft[start:body + n]
alg_body, an = tlv(draft, body + n)
di = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(tbs).digest()
sig = bytes(s.sign(find(PyKCS11.CKO_PRIVATE_KEY, "51"), di, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
own = enc(0x30, tbs + draft[body + n:alg_body + an] + enc(0x03, b"\0" + sig))
open(work + "/own.der", "wb").write(own)
mine = cert(own, "firma 51")
assert second_df(0x22) == "OK " + own.hex().upper(), second_df(0x22)
assert tables() == "0303", tables()
assert value(mine) == own
check("the key's own certificate")
# Each destroy frees its own files and entries.
s.destroyObject(certs[0])
assert second_df(0x23).startswith("ERR") and tables() == "0302", tables()
s.destroyObject(mine)
assert second_df(0x22).startswith("ERR") and tables() == "0302", tables()
check("destroyed certificates")
s.destroyObject(find(PyKCS11.CKO_PRIVATE_KEY, "50"))
assert "2FFD:21:overwritten" in ctl("keys") and tables() == "0202", ctl("keys")
for h in (certs[1], find(PyKCS11.CKO_PUBLIC_KEY, "50"), find(PyKCS11.CKO_PRIVATE_KEY, "51"),
          find(PyKCS11.CKO_PUBLIC_KEY, "51")):
    s.destroyObject(h)
assert tables() == "0000", tables()
check("everything destroyed")
s.logout()
PY
openssl x509 -inform DER -in "$WORK/own.der" -out "$WORK/own.pem"
openssl verify -check_ss_sig -CAfile "$WORK/own.pem" "$WORK/own.pem" >/dev/null ||
  fail "the key's certificate is not self-signed"
ok "signature DF: generated key signs (COMPUTE DIGITAL SIGNATURE); second DF: CA-issued" \
  "certificates in files of their own, self-signed refused unless its key is on the card;" \
  "destroys free their entries"
echo "all fs2fff writing end-to-end checks passed"
