// Password-based key derivation and encryption: PBKDF2 and PBKDF1 of
// PKCS#5, PBES1 (PKCS#5 v1.5, a DES key and IV from an iterated digest),
// the PKCS#12 key derivation (RFC 7292 appendix B.2) and the PKCS#12
// schemes pbeWithSHAAnd3-KeyTripleDES-CBC and pbeWithSHAAnd40BitRC2-CBC.
//
// Stored disk-token files depend on two departures from the published
// schemes, kept exactly: PBKDF2 numbers its blocks from 0 (the standard's
// block i + 1 is block i here), and the PBES1 chain hashes only the first
// min(password + salt length, digest length) bytes of each result, through
// the caller's digest without reset (SHA-1 then chains from the previous
// result's state; MD5 starts afresh, which is PBKDF1 once password + salt
// reach 16 bytes).
//
// The object keeps its password (wiped when replaced or destroyed), salt
// and iteration count between calls. Results are new arrays (delete[]) or
// new keys (delete), null on failure.
#pragma once

#include <cstdint>
#include <functional>

class AlgorithmIdentifier;
class Cipher;
class DESKey;
class MD5;
class MessageDigest;
class PBEParameter;
class SHA1;

class PasswordKeyDerivation {
 public:
  // PRF(password, password length, data, data length): a new array of
  // hLen bytes, or null. HmacPrf (Mac.h) is the HMAC one.
  using Prf = std::function<uint8_t*(const uint8_t*, uint32_t, const uint8_t*, uint32_t)>;

  PasswordKeyDerivation();
  ~PasswordKeyDerivation();
  PasswordKeyDerivation(const PasswordKeyDerivation&) = delete;
  PasswordKeyDerivation& operator=(const PasswordKeyDerivation&) = delete;

  // Password copy, and the parameter's salt and iteration count (none
  // when the parameter is null).
  void setParameters(const uint8_t* password, uint32_t n, const PBEParameter* parameter);
  // The password as bytes 00 c for each byte c of the text, then 00 00.
  void setPasswordBmp(const char* text);

  // dkLen bytes; count 0 counts as 1. Null for dkLen 0, dkLen above
  // 2^32 - hLen, hLen 0, or a PRF failure.
  uint8_t* pbkdf2(const Prf& prf, uint32_t hLen, uint32_t dkLen);
  // The first n bytes (1 to the digest length) of the iterated digest.
  uint8_t* pbkdf1(MessageDigest* digest, uint32_t n);
  // n bytes with diversifier id (1 key, 2 IV, 3 MAC key) over the digest's
  // algorithm, with its block size; count 0 counts as 1.
  uint8_t* pkcs12Derive(uint32_t n, uint8_t id, MessageDigest* digest);
  // Replaces salt and count; "1.3.14.3.2.26" (SHA-1) only.
  uint8_t* pkcs12DeriveMacKey(uint32_t n, const uint8_t* salt, int32_t saltLength,
                              uint32_t iterations, const char* digestOid);

  // PBES1: key = bytes 0-7, IV = bytes 8-15 of the chain. Null for a weak
  // key, a digest shorter than 16 bytes, or (count 0) password + salt
  // shorter than 16 bytes.
  DESKey* deriveDesKey(MessageDigest* digest);
  DESKey* setParametersAndDeriveDesKey(const uint8_t* password, uint32_t n,
                                       const PBEParameter* parameter, MessageDigest* digest);
  // PKCS#5-padded encryption with the derived key in the cipher's mode;
  // the length becomes the padded length.
  uint8_t* encrypt(Cipher* cipher, MessageDigest* digest, uint8_t mode, const uint8_t* data,
                   uint64_t* length);
  // Decryption and a checked unpad; null for wrong padding (a wrong
  // password, mostly). The length becomes the plaintext's.
  uint8_t* decrypt(Cipher* cipher, MessageDigest* digest, uint8_t mode, const uint8_t* data,
                   uint64_t* length);
  static uint64_t paddedLength(uint64_t n) { return n / 8 * 8 + 8; }

  // PKCS#12 encryption under 1.2.840.113549.1.12.1.3 (three-key 3DES CBC)
  // or .6 (RC2 CBC, 5-byte key, 40 effective bits), salt and count from
  // the identifier's PBEParameter; any other identifier gives null.
  uint8_t* pkcs12Encrypt(const AlgorithmIdentifier* algorithm, const uint8_t* data,
                         uint64_t* length);
  uint8_t* pkcs12Decrypt(const AlgorithmIdentifier* algorithm, const uint8_t* data,
                         uint64_t* length);

  uint32_t getIterationCount() const { return iterationCount_; }

 private:
  void setPassword(const uint8_t* bytes, uint32_t n);
  void setSalt(const uint8_t* bytes, uint32_t n);
  uint8_t* pkcs12Run(const AlgorithmIdentifier* algorithm, const uint8_t* data, uint64_t* length,
                     bool encrypt);

  class SHA1* sha1_;
  MD5* md5_;
  uint8_t* password_ = nullptr;
  uint8_t* salt_ = nullptr;
  uint32_t passwordLength_ = 0;
  uint32_t saltLength_ = 0;
  uint32_t iterationCount_ = 0;
};
