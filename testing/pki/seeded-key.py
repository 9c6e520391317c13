#!/usr/bin/env python3
"""A test key that follows from a seed and a name alone.

    seeded-key.py SEED NAME KIND OUT

KIND is rsa:BITS, rsa:BITS:E (public exponent E, odd and at least 3),
rsa-pss:BITS (an RSA-PSS key without restrictions),
ec:P-256, ed25519 or ed448. Writes the key as unencrypted PKCS#8 PEM to OUT
(through `openssl pkey`, mode 0600). The same SEED, NAME and KIND give the
same key on every machine and every day, so that a fixture made from a seed
can be made again to replay a failure; different names give unrelated keys.
For tests only: the numbers come from SHA-256 in counter mode over the
seed, not from a secure source.

RSA: the public exponent is 65537 unless given; p and q have BITS/2 bits each with their
two top bits set (so n has exactly BITS bits), and d is e's inverse modulo
lcm(p-1, q-1).
"""
import hashlib
import math
import os
import subprocess
import sys

SMALL_PRIMES = [p for p in range(3, 2000) if all(p % d for d in range(2, int(p ** 0.5) + 1))]


class Stream:
    """SHA-256 in counter mode over the seed and the name."""

    def __init__(self, seed, name):
        self.key = ("orvo-test-key\0%s\0%s\0" % (seed, name)).encode("utf-8")
        self.counter = 0

    def bits(self, n):
        out = b""
        while len(out) * 8 < n:
            out += hashlib.sha256(self.key + self.counter.to_bytes(8, "big")).digest()
            self.counter += 1
        return int.from_bytes(out, "big") >> (len(out) * 8 - n)


def probably_prime(n, stream, rounds=8):
    # Miller-Rabin with bases from the stream. For random candidates of 512
    # bits and more (the primes of keys of 1024 bits and up) eight rounds
    # leave a composite's chance below 2^-100 (FIPS 186-4, C.3); more only
    # cost time.
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = 2 + stream.bits(n.bit_length()) % (n - 3)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(bits, e, stream):
    while True:
        c = stream.bits(bits) | (3 << (bits - 2)) | 1
        if math.gcd(c - 1, e) == 1 and probably_prime(c, stream):
            return c


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_integer(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")  # a leading zero when the top bit is set
    while len(b) > 1 and b[0] == 0 and b[1] < 0x80:
        b = b[1:]
    return b"\x02" + der_length(len(b)) + b


P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def der(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def rsa_private_key(bits, stream, e=65537):
    if bits < 512 or bits % 2:
        raise ValueError("RSA BITS must be even and at least 512")
    if e < 3 or e % 2 == 0:
        raise ValueError("RSA E must be odd and at least 3")
    while True:
        p = prime(bits // 2, e, stream)
        q = prime(bits // 2, e, stream)
        if p != q and (p * q).bit_length() == bits:
            break
    if p < q:
        p, q = q, p
    n = p * q
    d = pow(e, -1, (p - 1) * (q - 1) // math.gcd(p - 1, q - 1))
    fields = [0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)]
    return der(0x30, b"".join(der_integer(v) for v in fields))


def pkcs8(algorithm, key):
    """PrivateKeyInfo: version 0, the algorithm identifier, the key."""
    return der(0x30, der_integer(0) + algorithm + der(0x04, key))


def key_der(kind, stream):
    name, _, size = kind.partition(":")
    if name == "rsa":
        bits, _, e = size.partition(":")
        return pkcs8(bytes.fromhex("300d06092a864886f70d0101010500"),
                     rsa_private_key(int(bits), stream, int(e) if e else 65537))
    if name == "rsa-pss":
        return pkcs8(bytes.fromhex("300b06092a864886f70d01010a"),
                     rsa_private_key(int(size), stream))
    if name == "ec" and size == "P-256":
        d = 1 + stream.bits(320) % (P256_ORDER - 1)
        # ECPrivateKey without the public key: openssl computes it.
        ec = der(0x30, der_integer(1) + der(0x04, d.to_bytes(32, "big")))
        return pkcs8(bytes.fromhex("301306072a8648ce3d020106082a8648ce3d030107"), ec)
    if name == "ed25519" and not size:
        return pkcs8(bytes.fromhex("300506032b6570"),
                     der(0x04, stream.bits(256).to_bytes(32, "big")))
    if name == "ed448" and not size:
        return pkcs8(bytes.fromhex("300506032b6571"),
                     der(0x04, stream.bits(456).to_bytes(57, "big")))
    raise ValueError("unknown key kind " + kind)


def main():
    if len(sys.argv) != 5:
        print("usage: seeded-key.py SEED NAME KIND OUT", file=sys.stderr)
        sys.exit(2)
    seed, name, kind, out = sys.argv[1:5]
    try:
        data = key_der(kind, Stream(seed, name))
    except ValueError as e:
        print("seeded-key.py: %s" % e, file=sys.stderr)
        sys.exit(2)
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    old = os.umask(0o077)
    try:
        subprocess.run([os.environ.get("OPENSSL", "openssl"), "pkey", "-inform", "DER",
                        "-out", out], input=data, check=True, env=env)
    finally:
        os.umask(old)


if __name__ == "__main__":
    main()
