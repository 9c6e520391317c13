// Signatures with the selected private key.
#include <cstring>
#include <memory>
#include <vector>

#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"

namespace {

// One algorithm identifier with the mechanisms it selects. The signature mechanism hashes and
// signs in one token operation. The digest and key mechanisms are the pair that does the same work
// in two steps when the digest is made separately.
struct SignatureRow {
  const char* oid;
  CK_MECHANISM_TYPE signature;
  CK_MECHANISM_TYPE digest;  // 0: left as it was
  CK_MECHANISM_TYPE key;     // 0: left as it was
  CK_MECHANISM_TYPE keyGen;
};

// In the order they are tried.
constexpr SignatureRow kSignatures[] = {
    {"2.5.8.1.1", CKM_RSA_X_509, 0, CKM_RSA_X_509, 0},
    {"1.2.840.113549.1.1.5", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS, 0},
    {"1.3.14.3.2.29", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS, 0},
    {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS, 0},
    {"1.2.840.113549.1.1.12", CKM_SHA384_RSA_PKCS, CKM_SHA384, CKM_RSA_PKCS, 0},
    {"1.2.840.113549.1.1.13", CKM_SHA512_RSA_PKCS, CKM_SHA512, CKM_RSA_PKCS, 0},
    {"1.2.840.113549.1.1.4", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS, 0},
    {"1.3.14.3.2.3", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS, 0},
    {"1.3.36.3.3.1.2", CKM_RIPEMD160_RSA_PKCS, CKM_RIPEMD160, CKM_RSA_PKCS, 0},
    {"1.3.36.3.4.1", CKM_RSA_9796, 0, 0, 0},
    {"1.3.6.1.5.5.8.1.2", CKM_SHA_1_HMAC, 0, 0, CKM_PBA_SHA1_WITH_SHA1_HMAC},
};

// Longest signature accepted from a token (a 16384-bit key).
constexpr CK_ULONG kMaxSignature = 2048;

}  // namespace

// Both mechanisms are cleared before the lookup, so a null or unknown identifier leaves mechanism
// 0, which signWith and verifyDigest refuse, and not the previous choice. Returns 0 on success and
// 1 on failure.
int CryptoDevice::setKeyAlgorithm(const char* oid) {
  keyMechanism = CK_MECHANISM{};
  keyGenMechanism = CK_MECHANISM{};
  if (!oid) return 1;
  if (std::strcmp(oid, "1.2.840.113549.1.1.1") == 0) {
    keyMechanism.mechanism = CKM_RSA_PKCS;
    return 0;
  }
  if (std::strcmp(oid, "2.5.8.1.1") == 0) {
    keyMechanism.mechanism = CKM_RSA_X_509;
    return 0;
  }
  return 1;
}

// Looks the identifier up in kSignatures. "1.2.840.113549.1.1.11", for example, sets
// CKM_SHA256_RSA_PKCS for signing, CKM_SHA256 for the digest and CKM_RSA_PKCS for the key. On
// failure the signature and key generation mechanisms are 0, while the digest and key mechanisms
// keep their earlier values.
int CryptoDevice::setSignatureAlgorithm(const char* oid) {
  signatureMechanism = CK_MECHANISM{};
  keyGenMechanism = CK_MECHANISM{};
  if (!oid) return 1;
  for (const auto& row : kSignatures) {
    if (std::strcmp(row.oid, oid) != 0) continue;
    signatureMechanism.mechanism = row.signature;
    if (row.digest) digestMechanism = CK_MECHANISM{row.digest, nullptr, 0};
    if (row.key) keyMechanism = CK_MECHANISM{row.key, nullptr, 0};
    keyGenMechanism.mechanism = row.keyGen;
    return 0;
  }
  return 1;
}

// One-shot signature shared by sign, signDigestInfo, signPrehashed and signRawBlock, which differ
// in the mechanism and in what they pass as data. The caller owns the result; null means failure.
BitString* CryptoDevice::signWith(CK_MECHANISM* mechanism, const uint8_t* data, size_t n) {
  if (!module) return nullptr;
  if (mechanism->mechanism == 0) {  // no algorithm set
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (record(module->C_SignInit(session, mechanism, privateKeyHandle)) != CKR_OK) return nullptr;
  return signatureOf([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
    return module->C_Sign(session, const_cast<uint8_t*>(data), n, out, length);
  });
}

// Shared end of signWith and signFinal: the call passed in is the token function that writes the
// signature, so one place handles buffer limit and errors for both.
BitString* CryptoDevice::signatureOf(const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& call) {
  std::vector<CK_BYTE> out;
  if (!outputOf(call, kMaxSignature, out)) return nullptr;
  // A token that reports success but delivers no bytes is treated as a device error, so callers
  // never receive an empty signature.
  if (out.empty()) {
    record(CKR_DEVICE_ERROR);
    return nullptr;
  }
  return new BitString(out.data(), static_cast<uint32_t>(out.size()));
}

// CKM_RSA_PKCS pads its input but neither hashes it nor names the digest, so the encoded
// DigestInfo is what gets signed. It must be the key mechanism here: the signature mechanism would
// hash the data a second time.
BitString* CryptoDevice::signDigestInfo(const DigestInfo& digest) {
  Buffer encoding(4096);
  digest.encode(&encoding);
  return signWith(&keyMechanism, encoding.getData(), encoding.getLength());
}

// The two excluded mechanisms work on the caller's block itself, so they go straight to the token
// even when digests are otherwise made separately.
bool CryptoDevice::separateDigestFor(CK_MECHANISM_TYPE signature) const {
  return separateDigest && signature != CKM_RSA_9796 && signature != CKM_RSA_X_509;
}

BitString* CryptoDevice::sign(const uint8_t* data, size_t n) {
  if (!separateDigestFor(signatureMechanism.mechanism))
    return signWith(&signatureMechanism, data, n);
  std::unique_ptr<DigestInfo> digested(digest(data, n));
  if (!digested) return nullptr;
  return signDigestInfo(*digested);
}

// Nothing is hashed or wrapped here. For an ordinary PKCS#1 signature the caller therefore passes
// an already encoded DigestInfo.
BitString* CryptoDevice::signPrehashed(const uint8_t* data, size_t n) {
  return signWith(&keyMechanism, data, n);
}

// Starts a streamed signature: signInit, then signUpdate for each part, then signFinal. All three
// choose their path by separateDigest, so it must not change in between.
CK_RV CryptoDevice::signInit() {
  if (!module) return record(CKR_CRYPTOKI_NOT_INITIALIZED);
  signStreamFailed = false;
  CK_RV rv = separateDigest ? digestInit()
                            : module->C_SignInit(session, &signatureMechanism, privateKeyHandle);
  if (rv != CKR_OK) signStreamFailed = true;
  return record(rv);
}

CK_RV CryptoDevice::signUpdate(const uint8_t* data, size_t n) {
  if (!module) return record(CKR_CRYPTOKI_NOT_INITIALIZED);
  if (signStreamFailed) return lastError;  // the token gets no part after a failed one
  CK_RV rv = separateDigest ? digestUpdate(data, n)
                            : module->C_SignUpdate(session, const_cast<uint8_t*>(data), n);
  if (rv != CKR_OK) signStreamFailed = true;
  return record(rv);
}

// Ends the stream and returns a signature the caller owns, or null if a step failed.
BitString* CryptoDevice::signFinal() {
  if (!module) return nullptr;
  if (signStreamFailed) {
    // End the operation on the token without a signature over part of the data.
    if (separateDigest) {
      // The output is thrown away. 64 bytes hold a SHA-512 digest, the longest in kSignatures;
      // with too small a buffer PKCS#11 would keep the operation active. The result is not
      // recorded, so lastError still tells why the stream failed.
      CK_BYTE sink[64];
      CK_ULONG len = sizeof sink;
      module->C_DigestFinal(session, sink, &len);
    } else {
      CK_BYTE sink[kMaxSignature];
      CK_ULONG len = sizeof sink;
      module->C_SignFinal(session, sink, &len);
    }
    signStreamFailed = false;
    return nullptr;
  }
  if (separateDigest) {
    std::unique_ptr<DigestInfo> digested(digestFinal());
    if (!digested) return nullptr;
    return signDigestInfo(*digested);
  }
  return signatureOf([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
    return module->C_SignFinal(session, out, length);
  });
}
