#!/usr/bin/env python3
"""Writes sm-vectors.txt: reference vectors for the card's secure messaging.

An independent implementation (Python 'cryptography', not the module's C++
code nor the simulator's), following secure-messaging.md. Run it from this
folder: python3 gen_sm_vectors.py > sm-vectors.txt
"""
import hashlib

from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

ENC_KEY = bytes.fromhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123")
MAC_KEY = bytes.fromhex("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC")
CHALLENGE = bytes.fromhex("A1A2A3A4A5A6A7A8")   # from GET CHALLENGE: prefix of the command MAC
HOST_RANDOM = bytes.fromhex("5152535455565758")  # sent by GIVE RANDOM: prefix of the reply MAC
ZERO_IV = bytes(8)


def des3_cbc(key, data, decrypt=False):
    c = Cipher(TripleDES(key), modes.CBC(ZERO_IV))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def des(k8, data, decrypt=False):
    return des3_cbc(k8 * 3, data, decrypt)  # K K K = single DES


def zero_pad(b):
    return b + bytes((-len(b)) % 8)


def iso_pad(b):
    b = b + b"\x80"
    return b + bytes((-len(b)) % 8)


def retail_mac(key, data):
    """ISO/IEC 9797-1 MAC algorithm 3, padding method 1 (zeros)."""
    k1, k2, k3 = key[:8], key[8:16], key[16:24]
    last = des(k1, zero_pad(data))[-8:]
    return des(k3, des(k2, last, decrypt=True))


def tlv(tag, value, long_forms):
    n = len(value)
    if not long_forms or n < 0x80:
        assert n < 256
        return bytes([tag, n]) + value
    if n < 256:
        return bytes([tag, 0x81, n]) + value
    return bytes([tag, 0x82, n >> 8, n & 0xFF]) + value


def wrap_c(cmd, extended):
    cla, ins, p1, p2 = cmd[:4]
    if extended:
        lc = (cmd[5] << 8) | cmd[6]
        data = cmd[7:7 + lc]
    else:
        lc = cmd[4] if len(cmd) > 5 else 0
        data = cmd[5:5 + lc]
    crypt = des3_cbc(ENC_KEY, iso_pad(data))
    d = bytes([0x87, len(crypt) + 1, 0x01]) + crypt
    header = bytes([(cla & 0xF0) | 0x0C, ins, p1, p2, 0, 0, 0, 0])
    mac = retail_mac(MAC_KEY, CHALLENGE + header + zero_pad(d))
    body = d + b"\x8E\x08" + mac
    if extended:
        return bytes([0x0C, ins, p1, p2, 0, 0, len(body)]) + body + b"\x00\x00"
    return bytes([0x0C, ins, p1, p2, len(body)]) + body + b"\x00"


def reply_c(cmd, plain, sw, corrupt_mac=False):
    """The card's protected reply: 87 (padding indicator 01, cryptogram) and 8E."""
    if not plain:
        return sw
    cla, ins, p1, p2 = cmd[:4]
    crypt = des3_cbc(ENC_KEY, iso_pad(plain))
    value = b"\x01" + crypt
    # Lengths are one byte unless the reply body reaches 256 bytes.
    long_forms = len(tlv(0x87, value, True)) + 10 >= 256
    do = tlv(0x87, value, long_forms)
    header = bytes([(cla & 0xF0) | 0x0C, ins, p1, p2])
    mac = retail_mac(MAC_KEY, HOST_RANDOM + header + zero_pad(do))
    if corrupt_mac:
        mac = bytes([mac[0] ^ 0x01]) + mac[1:]
    return do + b"\x8E\x08" + mac + sw


def wrap_x4(key, cmd):
    cla, ins, p1, p2 = cmd[:4]
    lc = cmd[4] if len(cmd) > 5 else 0
    data = cmd[5:5 + lc]
    mac = retail_mac(key, bytes([ins, p1, p2, lc + 8]) + data)
    crypt = des3_cbc(key, iso_pad(data + mac))
    return bytes([cla, ins, p1, p2, len(crypt)]) + crypt


def h(b):
    return b.hex().upper()


def pattern(n, mul, add):
    return bytes((i * mul + add) & 0xFF for i in range(n))


SHA1_DI = bytes.fromhex("3021300906052B0E03021A05000414") + hashlib.sha1(b"abc").digest()
SHA256_DI = bytes.fromhex("3031300D060960864801650304020105000420") + hashlib.sha256(b"abc").digest()
PIN = b"12345\xFF\xFF\xFF"
OK = b"\x90\x00"

out = []


def emit(**fields):
    out.append("\n".join(f"{k} = {v}" for k, v in fields.items()))


def c_vector(name, cmd, plain, sw, extended=False, note=None, corrupt=False, refuse_reply=None):
    reply = refuse_reply if refuse_reply is not None else reply_c(cmd, plain, sw, corrupt)
    refused = corrupt or refuse_reply is not None
    f = dict(name=name, scheme="C-ext" if extended else "C", enc_key=h(ENC_KEY), mac_key=h(MAC_KEY),
             card_challenge=h(CHALLENGE), host_random=h(HOST_RANDOM), command=h(cmd),
             wrapped_command=h(wrap_c(cmd, extended)), reply=h(reply),
             unwrapped_reply="refused" if refused else h(plain + sw))
    if note:
        f = dict(note=note, **f)
    emit(**f)


c_vector("verify-C", bytes.fromhex("0020008108") + PIN, b"", OK,
         note="VERIFY under the session scheme; the card answers a bare status word")
c_vector("verify-wrong-pin-C", bytes.fromhex("0020008108") + b"99999\xFF\xFF\xFF", b"", b"\x63\xC2",
         note="a refused VERIFY: bare 63 C2, handed back as it is")
c_vector("pso-sign-1024-C", bytes.fromhex("002A9E9A23") + SHA1_DI, pattern(128, 7, 3), OK,
         note="PSO COMPUTE DIGITAL SIGNATURE, 128-byte answer: 87 89 (one-byte length 137)")
c_vector("read-binary-C", bytes.fromhex("00B0000010"), pattern(16, 1, 0x30), OK,
         note="no command data: the cryptogram is the encrypted block 80 00 .. 00")
c_vector("class-80-C", bytes.fromhex("80CA018300"), b"\x10", OK,
         note="the MAC covers the class byte 8C while 0C is sent (module wrapping check only)")
c_vector("pso-sign-2048-C-ext", bytes.fromhex("002A9E9A000033") + SHA256_DI, pattern(256, 13, 5), OK,
         extended=True,
         note="extended-length command; the 256-byte answer takes the 82 length form (body >= 256)")
c_vector("pso-sign-1024-bad-mac-C", bytes.fromhex("002A9E9A23") + SHA1_DI, pattern(128, 7, 3), OK,
         corrupt=True, note="one bit of the reply MAC flipped: the reply is refused (result 6C00)")
c_vector("data-without-mac-C", bytes.fromhex("00B0000002"), b"AB", OK,
         refuse_reply=bytes.fromhex("810241429000"),
         note="data without an 8E object: refused (result 6C00)")

for name, cmd, note in [
    ("verify-x4", bytes.fromhex("0420008108") + PIN, "VERIFY under the single-key scheme"),
    ("pso-sign-1024-x4", bytes.fromhex("042A9E9A23") + SHA1_DI,
     "PSO under the single-key scheme; the answer is plain"),
]:
    emit(note=note, name=name, scheme="x4", key=h(ENC_KEY), command=h(cmd),
         wrapped_command=h(wrap_x4(ENC_KEY, cmd)))

print("# Secure-messaging reference vectors; see secure-messaging.md for the rules.")
print("# Generated by gen_sm_vectors.py (an independent implementation). Fields:")
print("#   scheme: C (session scheme, short), C-ext (extended length), x4 (single key)")
print("#   enc_key / mac_key (C) or key (x4): 24-byte 3DES keys K1 K2 K3")
print("#   card_challenge: answer of GET CHALLENGE, prefix of the command MAC")
print("#   host_random: data of GIVE RANDOM, prefix of the reply MAC")
print("#   command: the plain command; wrapped_command: the bytes sent")
print("#   reply: the card's answer (status word included)")
print("#   unwrapped_reply: data + status word handed back, or 'refused'")
print()
print("\n\n".join(out))
