// The simulated card's cryptography, all of it through OpenSSL: 3DES/DES in
// CBC mode with a zero chaining value, ISO padding, the retail MAC, raw RSA
// and key generation.
#pragma once

#include <optional>

#include "filesystem.h"

namespace cardsim::crypto {

// A DES key of 8, 16 or 24 bytes as the 24-byte 3DES key K1 K2 K3
// (8: K1 K1 K1, 16: K1 K2 K1). Nothing for any other length.
std::optional<Bytes> expandDesKey(const Bytes& key);

// 3DES-EDE CBC with a zero chaining value, no padding; data must be a
// multiple of 8 bytes (nothing otherwise). key: 24 bytes.
std::optional<Bytes> des3Cbc(const Bytes& key24, const Bytes& data, bool encrypt);

// ISO/IEC 9797-1 padding method 2 (80 then zeros; 1 to 8 bytes added) and
// its removal (nothing when no 80 byte ends the data before zeros).
Bytes isoPad(const Bytes& data);
std::optional<Bytes> isoUnpad(const Bytes& data);
Bytes zeroPad(const Bytes& data);

// Retail MAC: ISO/IEC 9797-1 MAC algorithm 3 with padding method 1 (zeros,
// none when already a multiple of 8): single DES CBC under K1, the last
// block decrypted under K2 and encrypted under K3. key: 24 bytes.
Bytes retailMac(const Bytes& key24, const Bytes& data);

// Constant-time comparison of equal-length byte strings.
bool equalConstTime(const Bytes& a, const Bytes& b);

// Raw RSA private operation m^d mod n; the result has the modulus length.
// Nothing when the input is not below the modulus.
std::optional<Bytes> rsaPrivate(const RsaKey& key, const Bytes& input);

// PKCS#1 v1.5 block type 1 of the modulus length k; nothing when the data
// do not fit (more than k - 11 bytes).
std::optional<Bytes> pkcs1Type1(const Bytes& data, size_t k);

// n, e, d of an EVP_PKEY holding an RSA private key.
std::optional<RsaKey> rsaFromPkey(const void* evpPkey);

// A new RSA key of the given size (public exponent 65537).
std::optional<RsaKey> generateRsa(int bits);

// n and d from the primes p, q and the public exponent e; nothing when they
// do not make an RSA key.
std::optional<RsaKey> rsaFromPrimes(const Bytes& p, const Bytes& q, const Bytes& e);

// Random bytes from the OS (RAND_bytes).
Bytes randomBytes(size_t n);

}  // namespace cardsim::crypto
