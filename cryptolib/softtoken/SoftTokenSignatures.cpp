// Signing and verification: RSA with PKCS#1 v1.5, raw RSA, the ISO 9796
// style block, hash with RSA, HMAC and the RC2 MAC.
//
// A verification answers CKR_OK only when the whole recovered block (or
// the whole MAC) equals what signing the same data makes; a signature that
// cannot be opened is CKR_SIGNATURE_INVALID.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Buffer.h"
#include "Cipher.h"
#include "Crypto.h"
#include "DigestInfo.h"
#include "Key.h"
#include "Mac.h"
#include "MessageDigest.h"
#include "Pkcs1Core.h"
#include "SignatureBlocks.h"
#include "SoftTokenModule.h"
#include "SymmetricCore.h"

namespace softtoken {

namespace {

constexpr CK_ULONG kMaxChunk = 1u << 30;  // the algorithm classes take 32-bit lengths
constexpr uint32_t kRc2MacLength = 4;
constexpr uint32_t kEncodingCapacity = 4096;

// This list decides three things in this file: which digest initSignature picks, whether signData
// hashes its input first, and whether feed accepts parts. A mechanism added here also needs its
// case in the switch of initSignature, or op->digest is left unset and signDigest has nothing to
// finish.
bool isHashRsa(CK_MECHANISM_TYPE m) {
  return m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS ||
         m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

bool isRawRsa(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_RSA_9796;
}

bool isHmac(CK_MECHANISM_TYPE m) {
  return m == CKM_MD5_HMAC || m == CKM_SHA_1_HMAC || m == CKM_RIPEMD160_HMAC;
}

// The recover families count by direction: signing needs the private key, while kVerify and
// kVerifyRecover need the public one.
bool signs(Family f) { return f == Family::kSign || f == Family::kSignRecover; }

// The DER DigestInfo of a finished digest, with NULL parameters or without.
bool encodeDigestInfo(DigestInfo& info, bool withNull, std::vector<uint8_t>* out) {
  // The parameters flag belongs to the DigestInfo object and stays set after the call.
  // verifyFinish therefore encodes the same object twice, setting the flag anew each time.
  info.setParametersPresent(withNull ? 255 : 0);
  Buffer b(kEncodingCapacity);
  info.encode(&b);
  // An empty buffer is the only sign of a failed encoding, and out is then left unchanged.
  if (b.getLength() == 0) return false;
  out->assign(b.getData(), b.getData() + b.getLength());
  return true;
}

// One digest of what was fed; null on failure.
std::unique_ptr<DigestInfo> finishDigest(MessageDigest* digest) {
  // final() hands over an object that this pointer owns. A result without its digest bytes or its
  // algorithm reference is refused here, so callers can encode what they get without further
  // checks.
  std::unique_ptr<DigestInfo> info(digest->final());
  if (!info || !info->getDigestRef() || !info->getDigestAlgorithmRef()) return nullptr;
  return info;
}

// Feeds the data in pieces of at most 2^30 bytes, because update takes a 32-bit length: 2.5 GiB
// goes in as 1 GiB, 1 GiB and 0.5 GiB. With n zero the loop does not run and data is not read.
void feedHmac(HMAC* hmac, const uint8_t* data, CK_ULONG n) {
  for (CK_ULONG done = 0; done < n;) {
    const CK_ULONG part = std::min(n - done, kMaxChunk);
    hmac->update(data + done, static_cast<uint32_t>(part));
    done += part;
  }
}

// Takes a new[] array into wiped bytes.
void adoptResult(uint8_t* result, uint64_t length, WipedBytes* out) {
  // Copy first, then wipe, then free: the array holds a signature, a MAC or a recovered block, and
  // no copy should stay behind on the heap. The array must be non-null and come from new[], so
  // callers test for null before calling.
  out->assign(result, length);
  orvo::core::wipe(result, length);
  delete[] result;
}

}  // namespace

// Checks the key against the mechanism and prepares the session's algorithm objects. op->family
// must be set before the call, since it decides both the key class wanted and whether only the raw
// RSA mechanisms are allowed. The digest, HMAC and MAC objects belong to the session; the
// operation only points to them or flags them.
CK_RV SoftTokenModule::initSignature(Session& s, CK_MECHANISM_PTR m, const PKCS11Object& key,
                                     Operation* op) {
  const CK_MECHANISM_TYPE mech = m->mechanism;
  const bool recover = op->family == Family::kSignRecover || op->family == Family::kVerifyRecover;
  AlgorithmSet& a = *s.algorithms;
  if (recover && !isRawRsa(mech)) return CKR_MECHANISM_INVALID;
  if (isRawRsa(mech) || isHashRsa(mech)) {
    const CK_OBJECT_CLASS wanted = signs(op->family) ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    if (key.objectClass() != wanted || key.subtype() != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    switch (mech) {
      case CKM_RSA_9796:
      case CKM_SHA1_RSA_PKCS: op->digest = a.sha1.get(); break;
      case CKM_MD5_RSA_PKCS: op->digest = a.md5.get(); break;
      case CKM_SHA256_RSA_PKCS: op->digest = a.sha256.get(); break;
      case CKM_SHA384_RSA_PKCS: op->digest = a.sha384.get(); break;
      case CKM_SHA512_RSA_PKCS: op->digest = a.sha512.get(); break;
      default: break;
    }
    // The digest object is shared by the session's operations, so bytes from one that was given up
    // halfway could otherwise enter this signature.
    if (op->digest) op->digest->reset();
    return CKR_OK;
  }
  if (isHmac(mech)) {
    // Any secret key with a non-empty value will do for HMAC, whatever its key type. A missing
    // value and a wrong class get the same answer.
    const WipedBytes* value = key.objectClass() == CKO_SECRET_KEY ? key.bytes(CKA_VALUE) : nullptr;
    if (!value || value->empty()) return CKR_KEY_TYPE_INCONSISTENT;
    MessageDigest* d = mech == CKM_MD5_HMAC     ? a.md5.get()
                       : mech == CKM_SHA_1_HMAC ? a.sha1.get()
                                                : a.ripemd160.get();
    a.hmac->setMessageDigest(d);
    a.hmac->setSecret(value->data(), static_cast<uint32_t>(value->size()));
    a.hmac->reset();
    op->hmac = true;
    // MD5 gives 16 bytes; SHA-1 and RIPEMD-160 both give 20. This length is what finishStream cuts
    // the MAC to and what a signature must have when verifying.
    op->macLength = mech == CKM_MD5_HMAC ? 16 : 20;
    return CKR_OK;
  }
  if (mech == CKM_RC2_MAC) {
    if (key.objectClass() != CKO_SECRET_KEY || key.subtype() != CKK_RC2)
      return CKR_KEY_TYPE_INCONSISTENT;
    // The parameter is the effective key size in bits, as one CK_ULONG. The length must match
    // exactly before the pointer is read as that type.
    if (!m->pParameter || m->ulParameterLen != sizeof(CK_ULONG)) return CKR_MECHANISM_PARAM_INVALID;
    const CK_ULONG bits = *static_cast<const CK_ULONG*>(m->pParameter);
    const WipedBytes* value = key.bytes(CKA_VALUE);
    if (bits > 1024) return CKR_MECHANISM_PARAM_INVALID;
    if (!value || value->empty()) return CKR_KEY_TYPE_INCONSISTENT;
    RC2Key rc2Key;
    rc2Key.setKey(value->data(), static_cast<uint32_t>(value->size()));
    // The IV is fixed at eight zero bytes, so the same key, bits and data give the same MAC each
    // time. Verification depends on this, as it computes the MAC again and compares.
    const uint8_t zeroIv[8] = {};
    rc2Key.setIV(zeroIv);
    rc2Key.setEffectiveBits(static_cast<uint32_t>(bits));
    a.cipherMac->setCipher(a.rc2.get());
    if (!a.cipherMac->init(&rc2Key, kRc2MacLength)) return CKR_FUNCTION_FAILED;
    op->cipherMac = true;
    op->macLength = kRc2MacLength;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Finishes the running digest, wraps it in a DigestInfo and signs that with the private key. It
// serves both C_Sign, through signData, and C_SignFinal. The digest is used up on the way, so a
// caller must store the result instead of calling twice.
CK_RV SoftTokenModule::signDigest(Session& s, WipedBytes* out) {
  std::unique_ptr<DigestInfo> info = finishDigest(s.op.digest);
  std::vector<uint8_t> encoded;
  // Signing writes the form with NULL parameters only; with SHA-1 that is 35 bytes, 15 of header
  // and 20 of digest. Verification also accepts the form without them.
  if (!info || !encodeDigestInfo(*info, true, &encoded)) return CKR_FUNCTION_FAILED;
  // The key is looked up again by its handle, because the operation keeps no pointer to the
  // object. If it no longer yields an RSA private key, the call fails here.
  ObjectEntry* e = entry(s.op.key);
  const RSAPrivateKey* key = e ? e->object->rsaPrivateKey() : nullptr;
  if (!key) return CKR_FUNCTION_FAILED;
  // The length goes in as the size of the input and comes back as the size of the result, which
  // adoptResult then copies and wipes.
  uint64_t length = encoded.size();
  uint8_t* result = s.algorithms->rsa->encrypt(encoded.data(), &length, key);
  if (!result) return CKR_FUNCTION_FAILED;
  adoptResult(result, length, out);
  return CKR_OK;
}

// Closes the HMAC and keeps its first macLength bytes. A shorter result is refused, since the copy
// would read past its end. Like a digest, the HMAC can be finished once for the parts fed to it.
CK_RV SoftTokenModule::finishStream(Session& s, WipedBytes* mac) {
  std::unique_ptr<DigestInfo> info(s.algorithms->hmac->final());
  if (!info || !info->getDigestRef() || info->getDigestLength() < s.op.macLength)
    return CKR_FUNCTION_FAILED;
  mac->assign(info->getDigestRef(), s.op.macLength);
  return CKR_OK;
}

// Signs the whole data in one go, choosing by the flags that initSignature set: HMAC, RC2 MAC,
// hash with RSA, and last the raw RSA mechanisms. verifyData also calls it to compute the expected
// MAC, so a change to the MAC branches affects both directions.
CK_RV SoftTokenModule::signData(Session& s, const uint8_t* data, CK_ULONG n, WipedBytes* out) {
  Operation& op = s.op;
  AlgorithmSet& a = *s.algorithms;
  if (op.hmac) {
    a.hmac->reset();
    feedHmac(a.hmac.get(), data, n);
    return finishStream(s, out);
  }
  if (op.cipherMac) {
    // compute takes the message in one call with a 32-bit length, so longer data cannot be split
    // as in feedHmac and is refused.
    if (n > kMaxChunk) return CKR_DATA_LEN_RANGE;
    uint8_t* mac = a.cipherMac->compute(data, static_cast<uint32_t>(n));
    if (!mac) return CKR_FUNCTION_FAILED;
    adoptResult(mac, op.macLength, out);
    return CKR_OK;
  }
  if (isHashRsa(op.mechanism)) {
    op.digest->reset();
    feedDigest(op.digest, data, n);
    return signDigest(s, out);
  }
  ObjectEntry* e = entry(op.key);
  const RSAPrivateKey* key = e ? e->object->rsaPrivateKey() : nullptr;
  if (!key) return CKR_FUNCTION_FAILED;
  qsRSA& rsa = *a.rsa;
  const CK_ULONG k = static_cast<CK_ULONG>(rsa.getModulusLength(key));
  uint64_t length = n;
  uint8_t* result = nullptr;
  switch (op.mechanism) {
    case CKM_RSA_PKCS:
      // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus leaves room for 117
      // bytes of data. The test k < 11 comes first because k - 11 is unsigned and would wrap to a
      // huge limit.
      if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
      result = rsa.encrypt(data, &length, key);
      break;
    case CKM_RSA_X_509:
      if (n > k) return CKR_DATA_LEN_RANGE;
      result = rsa.encryptRaw(data, &length, key);
      break;
    case CKM_RSA_9796: {
      // This format carries at most half a modulus of data: 64 bytes for a 128-byte key.
      if (n > k / 2) return CKR_DATA_LEN_RANGE;
      std::vector<uint8_t> block(k);
      if (!iso9796Block(data, n, block.data(), k)) return CKR_DATA_LEN_RANGE;
      // The formatted block fills the whole modulus, so the private key operation gets k bytes and
      // not the n bytes of the data.
      length = k;
      result = rsa.privateKeyOperation(block.data(), &length, key);
      orvo::core::wipe(block.data(), block.size());
      break;
    }
    default: return CKR_MECHANISM_INVALID;
  }
  if (!result) return CKR_FUNCTION_FAILED;
  adoptResult(result, length, out);
  return CKR_OK;
}

// Applies the public key to a signature and gives back the whole block, padding included. It
// judges only whether the signature can be opened; comparing the block with the data is left to
// the caller.
CK_RV SoftTokenModule::recoverPublic(Session& s, const uint8_t* sig, CK_ULONG sigLen,
                                     WipedBytes* block) {
  ObjectEntry* e = entry(s.op.key);
  const RSAPublicKey* key = e ? e->object->rsaPublicKey() : nullptr;
  if (!key) return CKR_FUNCTION_FAILED;
  const CK_ULONG k = key->getModulusLength();
  if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
  uint64_t length = sigLen;
  uint8_t* result = s.algorithms->rsa->publicKeyOperation(sig, &length, key);
  // Both a null result and a block of the wrong size land here. The matching functions are told
  // that the block has k bytes, so nothing shorter may pass. Deleting a null pointer does nothing.
  if (!result || length != k) {
    delete[] result;
    return CKR_SIGNATURE_INVALID;  // not below the modulus: no signature of this key
  }
  adoptResult(result, length, block);
  return CKR_OK;
}

// Checks a signature over the whole data. MACs are computed again and compared, hash mechanisms go
// on to verifyFinish, and the raw RSA mechanisms compare the opened block with the data. Length
// errors are found before any cryptographic work.
CK_RV SoftTokenModule::verifyData(Session& s, const uint8_t* data, CK_ULONG n, const uint8_t* sig,
                                  CK_ULONG sigLen) {
  Operation& op = s.op;
  if (op.hmac || op.cipherMac) {
    // The length is tested before the comparison, which reads sigLen bytes from both sides. A
    // truncated MAC is thus refused, never compared by its prefix.
    if (sigLen != op.macLength) return CKR_SIGNATURE_LEN_RANGE;
    WipedBytes mac;
    CK_RV rv = signData(s, data, n, &mac);
    if (rv != CKR_OK) return rv;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
    // tell how many leading bytes were right.
    return CRYPTO_memcmp(mac.data(), sig, sigLen) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  ObjectEntry* e = entry(op.key);
  const RSAPublicKey* key = e ? e->object->rsaPublicKey() : nullptr;
  if (!key) return CKR_FUNCTION_FAILED;
  const CK_ULONG k = key->getModulusLength();
  if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
  // These are the limits of signData again: data that could not have been signed gets
  // CKR_DATA_LEN_RANGE, not a verdict on the signature.
  if (op.mechanism == CKM_RSA_PKCS && (k < 11 || n > k - 11)) return CKR_DATA_LEN_RANGE;
  if (op.mechanism == CKM_RSA_X_509 && n > k) return CKR_DATA_LEN_RANGE;
  if (op.mechanism == CKM_RSA_9796 && n > k / 2) return CKR_DATA_LEN_RANGE;
  if (isHashRsa(op.mechanism)) {
    // A one-shot call starts from an empty digest; from here on it is the same as a C_VerifyFinal
    // after one part.
    op.digest->reset();
    feedDigest(op.digest, data, n);
    return verifyFinish(s, sig, sigLen);
  }
  WipedBytes block;
  CK_RV rv = recoverPublic(s, sig, sigLen, &block);
  if (rv != CKR_OK) return rv;
  bool good = false;
  switch (op.mechanism) {
    case CKM_RSA_PKCS: good = pkcs1BlockMatches(block.data(), k, data, n); break;
    case CKM_RSA_X_509: good = rawBlockMatches(block.data(), k, data, n); break;
    case CKM_RSA_9796: good = iso9796BlockMatches(block.data(), k, data, n); break;
    default: return CKR_MECHANISM_INVALID;
  }
  return good ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Hash with RSA after the data, or HMAC after its parts.
CK_RV SoftTokenModule::verifyFinish(Session& s, const uint8_t* sig, CK_ULONG sigLen) {
  Operation& op = s.op;
  if (op.hmac) {
    // The length is checked before the HMAC is finished. A wrong length therefore leaves the fed
    // parts intact, and the caller can try again with a signature of the right size.
    if (sigLen != op.macLength) return CKR_SIGNATURE_LEN_RANGE;
    WipedBytes mac;
    CK_RV rv = finishStream(s, &mac);
    if (rv != CKR_OK) return rv;
    return CRYPTO_memcmp(mac.data(), sig, sigLen) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  if (!isHashRsa(op.mechanism)) return CKR_MECHANISM_INVALID;
  ObjectEntry* e = entry(op.key);
  const RSAPublicKey* key = e ? e->object->rsaPublicKey() : nullptr;
  if (!key) return CKR_FUNCTION_FAILED;
  // As with HMAC, this comes before finishDigest so that a wrong length does not use up the
  // digest. For a 128-byte key, 127 bytes are answered here and the operation goes on.
  if (sigLen != key->getModulusLength()) return CKR_SIGNATURE_LEN_RANGE;
  std::unique_ptr<DigestInfo> info = finishDigest(op.digest);
  // Signers differ in whether the digest algorithm carries NULL parameters, so both encodings are
  // built and either may match. For SHA-1 they are 35 and 33 bytes long.
  std::vector<uint8_t> withNull, withoutParameters;
  if (!info || !encodeDigestInfo(*info, true, &withNull) ||
      !encodeDigestInfo(*info, false, &withoutParameters))
    return CKR_FUNCTION_FAILED;
  WipedBytes block;
  CK_RV rv = recoverPublic(s, sig, sigLen, &block);
  if (rv != CKR_OK) return rv;
  return digestInfoBlockMatches(block.data(), block.size(), withNull.data(), withNull.size(),
                                withoutParameters.data(), withoutParameters.size())
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

// Adds one part for C_SignUpdate and C_VerifyUpdate. Only hash with RSA and HMAC can work in
// parts; raw RSA and the RC2 MAC need the whole data at once and are refused.
CK_RV SoftTokenModule::feed(Session& s, const uint8_t* data, CK_ULONG n) {
  if (s.op.result.present) return CKR_OPERATION_ACTIVE;  // finished, awaiting delivery
  if (isHashRsa(s.op.mechanism)) {
    feedDigest(s.op.digest, data, n);
  } else if (s.op.hmac) {
    feedHmac(s.algorithms->hmac.get(), data, n);
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // Set even for a part of zero bytes, but only after the part was accepted. C_Sign and C_Verify
  // test it, since their reset would otherwise throw away the parts fed so far.
  s.op.streamed = true;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kSign);
}

CK_RV SoftTokenModule::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pData || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kSign, &s);
  if (rv != CKR_OK) return rv;
  // The signature is made once and kept in the operation until it has been delivered. A caller can
  // ask for the length first and fetch the bytes with a second call, without a second signing.
  if (!s->op.result.present) {
    if (s->op.streamed) return CKR_OPERATION_ACTIVE;  // parts belong to C_SignFinal
    rv = signData(*s, pData, ulDataLen, &s->op.result.bytes);
    if (rv != CKR_OK) return rv;
    s->op.result.present = true;
  }
  bool delivered = false;
  rv = deliver(s->op.result, pSignature, pulSignatureLen, &delivered);
  // Until deliver reports that the bytes were handed over, the operation stays active with its
  // stored result.
  if (delivered) endOperation(*s);
  return rv;
}

CK_RV SoftTokenModule::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pPart) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kSign, &s);
  if (rv != CKR_OK) return rv;
  return feed(*s, pPart, ulPartLen);
}

CK_RV SoftTokenModule::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                   CK_ULONG_PTR pulSignatureLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pulSignatureLen) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kSign, &s);
  if (rv != CKR_OK) return rv;
  // Storing the result matters more here than in C_Sign: the digest or HMAC is already closed
  // after the first call and could not be finished again for the second.
  if (!s->op.result.present) {
    if (isHashRsa(s->op.mechanism))
      rv = signDigest(*s, &s->op.result.bytes);
    else if (s->op.hmac)
      rv = finishStream(*s, &s->op.result.bytes);
    else
      return CKR_MECHANISM_INVALID;
    if (rv != CKR_OK) return CKR_SIGNATURE_INVALID;
    s->op.result.present = true;
  }
  bool delivered = false;
  rv = deliver(s->op.result, pSignature, pulSignatureLen, &delivered);
  if (delivered) endOperation(*s);
  return rv;
}

CK_RV SoftTokenModule::C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kSignRecover);
}

// Signs as signData does, but reports a plain failure as CKR_SIGNATURE_INVALID. Length and
// mechanism answers pass through unchanged.
CK_RV SoftTokenModule::signRecovered(Session& s, const uint8_t* data, CK_ULONG n, WipedBytes* out) {
  CK_RV rv = signData(s, data, n, out);
  return rv == CKR_FUNCTION_FAILED ? CKR_SIGNATURE_INVALID : rv;
}

CK_RV SoftTokenModule::C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                     CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                     CK_ULONG_PTR pulSignatureLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pData || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kSignRecover, &s);
  if (rv != CKR_OK) return rv;
  if (!s->op.result.present) {
    rv = signRecovered(*s, pData, ulDataLen, &s->op.result.bytes);
    if (rv != CKR_OK) return rv;
    s->op.result.present = true;
  }
  bool delivered = false;
  rv = deliver(s->op.result, pSignature, pulSignatureLen, &delivered);
  if (delivered) endOperation(*s);
  return rv;
}

namespace {

// Answers that end a verification: a verdict. Length, mechanism and
// failure answers leave it running.
bool verdict(CK_RV rv) { return rv == CKR_OK || rv == CKR_SIGNATURE_INVALID; }

}  // namespace

CK_RV SoftTokenModule::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kVerify);
}

CK_RV SoftTokenModule::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pData || !pSignature) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kVerify, &s);
  if (rv != CKR_OK) return rv;
  if (s->op.streamed) return CKR_OPERATION_ACTIVE;  // parts belong to C_VerifyFinal
  rv = verifyData(*s, pData, ulDataLen, pSignature, ulSignatureLen);
  // Only a verdict ends the operation. After CKR_SIGNATURE_LEN_RANGE, for example, the caller may
  // call again without a new C_VerifyInit.
  if (verdict(rv)) endOperation(*s);
  return rv;
}

CK_RV SoftTokenModule::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pPart) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kVerify, &s);
  if (rv != CKR_OK) return rv;
  return feed(*s, pPart, ulPartLen);
}

CK_RV SoftTokenModule::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                     CK_ULONG ulSignatureLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pSignature) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kVerify, &s);
  if (rv != CKR_OK) return rv;
  rv = verifyFinish(*s, pSignature, ulSignatureLen);
  if (verdict(rv)) endOperation(*s);
  return rv;
}

CK_RV SoftTokenModule::C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kVerifyRecover);
}

// Opens a signature and takes the signed data out of the block. Offset and length mark where the
// data lies inside it, so the block must live until the final copy.
CK_RV SoftTokenModule::verifyRecovered(Session& s, const uint8_t* sig, CK_ULONG sigLen,
                                       WipedBytes* out) {
  WipedBytes block;
  CK_RV rv = recoverPublic(s, sig, sigLen, &block);
  if (rv != CKR_OK) return rv;
  const size_t k = block.size();
  size_t offset = 0, length = 0;
  switch (s.op.mechanism) {
    // A raw block carries no mark of where the data begins, so all k bytes are returned.
    case CKM_RSA_X_509: *out = block; return CKR_OK;
    case CKM_RSA_PKCS:
      // Unpadding only finds the data. The second test then compares the whole block with what
      // signing that data makes, so a block that merely unpads is not enough.
      if (orvo::core::pkcs1Unpad(block.data(), k, orvo::core::Pkcs1Type::Type1, &offset, &length) !=
              orvo::core::Pkcs1Status::Ok ||
          !pkcs1BlockMatches(block.data(), k, block.data() + offset, length))
        return CKR_SIGNATURE_INVALID;
      break;
    case CKM_RSA_9796:
      if (!iso9796Recover(block.data(), k, &offset, &length)) return CKR_SIGNATURE_INVALID;
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  out->assign(block.data() + offset, length);
  return CKR_OK;
}

CK_RV SoftTokenModule::C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                       CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                       CK_ULONG_PTR pulDataLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pSignature || !pulDataLen) return CKR_ARGUMENTS_BAD;
  rv = running(hSession, Family::kVerifyRecover, &s);
  if (rv != CKR_OK) return rv;
  if (!s->op.result.present) {
    rv = verifyRecovered(*s, pSignature, ulSignatureLen, &s->op.result.bytes);
    // Only a bad signature ends the operation here; a good one ends it below, after delivery. A
    // wrong length leaves it running.
    if (rv == CKR_SIGNATURE_INVALID) endOperation(*s);
    if (rv != CKR_OK) return rv;
    s->op.result.present = true;
  }
  bool delivered = false;
  rv = deliver(s->op.result, pData, pulDataLen, &delivered);
  if (delivered) endOperation(*s);
  return rv;
}

}  // namespace softtoken
