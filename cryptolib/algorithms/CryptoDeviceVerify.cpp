// Signature checks, raw-block signatures, and RSA public keys given as a
// SubjectPublicKeyInfo, which live on the token as session objects for one
// call.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "AlgorithmParameter.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Key.h"
#include "SubjectPublicKeyInfo.h"

namespace {

// Big-endian bytes without leading zeros (tokens keep what they are given).
std::vector<CK_BYTE> minimalBytes(const BigInteger& value) {
  // BN_num_bytes is 0 for the value zero, which gives an empty vector that rsaValuesOf rejects.
  // 65537 becomes the three bytes 01 00 01.
  std::vector<CK_BYTE> out(static_cast<size_t>(BN_num_bytes(value.bignum())));
  if (!out.empty()) BN_bn2bin(value.bignum(), out.data());
  return out;
}

// True for n = 0 as well, since all_of holds on an empty range. noSignature relies on this to
// treat an empty signature like a missing one.
bool allZero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// No signature at all, or one of zeros: no RSA signature is that.
bool noSignature(const uint8_t* bytes, size_t n) { return !bytes || allZero(bytes, n); }

}  // namespace

// Takes modulus and exponent out of the key info. The decoded key must be an RSA public key and
// the algorithm identifier must say so too; otherwise the key is refused before any token call.
bool CryptoDevice::rsaValuesOf(const SubjectPublicKeyInfo& key, RsaValues& out) {
  const auto* rsa = dynamic_cast<const RSAPublicKey*>(key.getKeyRef());
  if (!rsa || SubjectPublicKeyInfo::keyKindForAlgorithm(key.getAlgorithmRef()) != kKeyRsaPublic) {
    record(CKR_KEY_TYPE_INCONSISTENT);
    return false;
  }
  out.modulus = minimalBytes(rsa->modulusRef());
  out.exponent = minimalBytes(rsa->publicExponentRef());
  // A zero modulus or exponent arrives here as an empty vector.
  if (out.modulus.empty() || out.exponent.empty()) {
    record(CKR_KEY_TYPE_INCONSISTENT);
    return false;
  }
  return true;
}

// Creates a public key object that is not stored on the token (CKA_TOKEN is false). The caller
// destroys it with destroySessionKey. Returns 0 on failure, with the reason in lastError.
CK_OBJECT_HANDLE CryptoDevice::createSessionKey(RsaValues& values, SessionKeyUse use) {
  if (!module) {
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_BBOOL encrypt = use == SessionKeyUse::Encrypt ? CK_TRUE : CK_FALSE;
  // The attributes only point at the locals above and at the vectors in values, so all of these
  // must stay alive and unmoved until C_CreateObject returns.
  std::vector<CK_ATTRIBUTE> tmpl = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_PUBLIC_EXPONENT, values.exponent.data(), values.exponent.size()},
      {CKA_MODULUS, values.modulus.data(), values.modulus.size()},
      {CKA_PRIVATE, &yes, sizeof yes},
  };
  // A wrapping key gets CKA_WRAP and no other use. The other kinds can verify, and CKA_ENCRYPT is
  // written out as false for a key meant only for verification.
  if (use == SessionKeyUse::Wrap) {
    tmpl.push_back({CKA_WRAP, &yes, sizeof yes});
  } else {
    tmpl.push_back({CKA_ENCRYPT, &encrypt, sizeof encrypt});
    tmpl.push_back({CKA_VERIFY, &yes, sizeof yes});
  }
  tmpl.push_back({CKA_MODIFIABLE, &yes, sizeof yes});
  CK_OBJECT_HANDLE handle = 0;
  if (record(module->C_CreateObject(session, tmpl.data(), tmpl.size(), &handle)) != CKR_OK)
    return 0;
  return handle;
}

// A zero handle is ignored, so the result of a failed creation can be passed in.
void CryptoDevice::destroySessionKey(CK_OBJECT_HANDLE handle) {
  // Callers tell "invalid" from "could not check" by lastError: keep it.
  if (module && handle) module->C_DestroyObject(session, handle);
}

// While at least one scope is open, verificationKey keeps the objects it creates for later calls
// with the same key. Scopes are counted and may nest, and the device must outlive them.
CryptoDevice::KeyReuse::KeyReuse(CryptoDevice& device) : device_(device) { ++device_.keyReuseScopes; }

// With two nested scopes the inner end takes the count from 2 to 1 and keeps the objects; the
// outer end takes it to 0 and destroys them.
CryptoDevice::KeyReuse::~KeyReuse() {
  if (--device_.keyReuseScopes == 0) device_.dropReusedKeys();
}

void CryptoDevice::dropReusedKeys() {
  for (const auto& [encoding, handle] : reusedKeys) destroySessionKey(handle);
  reusedKeys.clear();
}

// Finds or creates the token object for a key. When owned comes back true the caller destroys the
// handle after use; when false it belongs to reusedKeys and must be left alone. A return of 0
// means failure.
CK_OBJECT_HANDLE CryptoDevice::verificationKey(const SubjectPublicKeyInfo& key, RsaValues& values,
                                               bool* owned) {
  *owned = true;
  std::string encoding;
  if (keyReuseScopes > 0) {
    Buffer b;
    // The key is encoded only inside a reuse scope, since the encoding serves as nothing but the
    // lookup key.
    b.reserve(key.getEncodedSize(&b));
    key.encode(&b);
    // The whole encoding, then the values the object is made of (each
    // after its length): nothing else stands for this key.
    encoding.assign(reinterpret_cast<const char*>(b.getData()), b.getLength());
    for (const std::vector<CK_BYTE>* v : {&values.exponent, &values.modulus}) {
      const uint32_t n = static_cast<uint32_t>(v->size());
      // The length goes in as four big-endian bytes, so exponent 65537 adds 00 00 00 03 01 00 01.
      // The boundary between exponent and modulus is thereby fixed, and two different pairs cannot
      // give the same string.
      for (int shift : {24, 16, 8, 0}) encoding += static_cast<char>((n >> shift) & 0xFF);
      encoding.append(reinterpret_cast<const char*>(v->data()), v->size());
    }
    if (auto found = reusedKeys.find(encoding); found != reusedKeys.end()) {
      *owned = false;
      return found->second;
    }
  }
  const CK_OBJECT_HANDLE handle = createSessionKey(values, SessionKeyUse::Verify);
  // Once the table holds kMaxReusedKeys objects a new key still works, but it stays owned by the
  // caller and is destroyed after the one call. This bounds the objects left on the token.
  if (handle && keyReuseScopes > 0 && !encoding.empty() && reusedKeys.size() < kMaxReusedKeys) {
    reusedKeys.emplace(std::move(encoding), handle);
    *owned = false;
  }
  return handle;
}

// Returns 0 when the length cannot be found out, which signatureBytes reads as "do not trim". The
// token's answer is not recorded, so lastError is unaffected.
uint32_t CryptoDevice::modulusLengthOf(CK_OBJECT_HANDLE key) {
  if (!module || !key) return 0;
  // With a null value pointer PKCS#11 reports only the attribute's length.
  CK_ATTRIBUTE a{CKA_MODULUS, nullptr, 0};
  if (module->C_GetAttributeValue(session, key, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return 0;
  return static_cast<uint32_t>(a.ulValueLen);
}

// Returns a copy of the signature in the form the token accepts.
std::vector<uint8_t> CryptoDevice::signatureBytes(const BitString& signature,
                                                  uint32_t modulusLength) const {
  const uint8_t* bytes = signature.getBytesRef();
  size_t n = bytes ? signature.getLength() : 0;
  // Kind 1 tokens refuse a signature longer than the modulus: a value with a
  // zero byte in front (as some encoders write it) loses that byte, and only
  // then, since a valid signature may itself start with zero.
  if (kind == 1 && n > 1 && bytes[0] == 0 && modulusLength != 0 && n == modulusLength + 1) {
    ++bytes;
    --n;
  }
  return std::vector<uint8_t>(bytes, bytes + n);
}

std::vector<CK_BYTE> CryptoDevice::encodeDigestInfo(const DigestInfo& digest) {
  Buffer encoding;
  encoding.reserve(digest.getEncodedSize(&encoding));
  digest.encode(&encoding);
  return std::vector<CK_BYTE>(encoding.getData(), encoding.getData() + encoding.getLength());
}

// Checks a signature against a digest that is already made. Returns 255 when it is valid and 0
// otherwise; lastError then tells a wrong signature from a check that could not be carried out.
int CryptoDevice::verifyDigest(const uint8_t* signature, size_t n, const DigestInfo& digest,
                               CK_OBJECT_HANDLE key) {
  if (noSignature(signature, n)) {  // no token call for these
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  if (!module) {
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  // The check passes an encoded DigestInfo, so only the plain RSA mechanisms fit; one that hashes
  // would digest the encoding again.
  if (keyMechanism.mechanism != CKM_RSA_PKCS && keyMechanism.mechanism != CKM_RSA_X_509) {
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  // The caller's DigestInfo stays as it is: both encodings are tried on a copy,
  // with NULL parameters first, then without parameters.
  std::unique_ptr<DigestInfo> copy(digest.clone());
  // Signers differ in whether they write the NULL parameters of the digest algorithm. The encoded
  // bytes differ too, so a signature over one form fails against the other.
  for (uint8_t parameters : {uint8_t{255}, uint8_t{0}}) {
    copy->setParametersPresent(parameters);
    std::vector<CK_BYTE> encoding = encodeDigestInfo(*copy);
    // C_Verify ends the operation whatever its outcome, so each attempt needs its own
    // C_VerifyInit. If the init fails, the second encoding is not tried.
    if (record(module->C_VerifyInit(session, &keyMechanism, key)) != CKR_OK) return 0;
    std::vector<CK_BYTE> sig(signature, signature + n);
    if (record(module->C_Verify(session, encoding.data(), encoding.size(), sig.data(),
                                sig.size())) == CKR_OK)
      return 255;
  }
  // After two failed attempts lastError holds the result of the second one.
  return 0;
}

// Checks a signature over the data itself. Either the digest is made first and checked with the
// key mechanism, or the token hashes and checks in one operation with the signature mechanism.
int CryptoDevice::verify(const uint8_t* signature, size_t n, const uint8_t* data, size_t m,
                         CK_OBJECT_HANDLE key) {
  if (noSignature(signature, n)) {
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  if (!module) {
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  // Null data is accepted only with length 0, as the empty message.
  if (!data && m) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  std::vector<CK_BYTE> sig(signature, signature + n);
  // The same condition as in sign, so both sides take the same path for the same settings. Unlike
  // in verifyDigest, a single encoding is tried, with the parameters marked present.
  if (separateDigestFor(signatureMechanism.mechanism)) {
    std::unique_ptr<DigestInfo> digested(digest(data, m));
    if (!digested) return 0;
    digested->setParametersPresent(255);
    std::vector<CK_BYTE> encoding = encodeDigestInfo(*digested);
    if (record(module->C_VerifyInit(session, &keyMechanism, key)) != CKR_OK) return 0;
    return record(module->C_Verify(session, encoding.data(), encoding.size(), sig.data(),
                                   sig.size())) == CKR_OK
               ? 255
               : 0;
  }
  // Tested only on this path, because the separate digest path above uses the key mechanism
  // instead.
  if (signatureMechanism.mechanism == 0) {  // no algorithm set
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  if (record(module->C_VerifyInit(session, &signatureMechanism, key)) != CKR_OK) return 0;
  return record(module->C_Verify(session, const_cast<uint8_t*>(data), m, sig.data(), sig.size())) ==
                 CKR_OK
             ? 255
             : 0;
}

// Checks against the device's own public key, publicKeyHandle.
int CryptoDevice::verifyDigest(const BitString& signature, const DigestInfo& digest) {
  if (noSignature(signature.getBytesRef(), signature.getLength())) {
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  // The modulus length costs a token call, so it is asked for only when signatureBytes might cut a
  // byte: on kind 1 tokens, for a signature that starts with zero.
  const bool leadingZero = signature.getLength() > 1 && signature.getBytesRef()[0] == 0;
  uint32_t modulus = kind == 1 && leadingZero ? modulusLengthOf(publicKeyHandle) : 0;
  std::vector<uint8_t> sig = signatureBytes(signature, modulus);
  return verifyDigest(sig.data(), sig.size(), digest, publicKeyHandle);
}

// Checks against a key given by the caller: its values are extracted, a token object is found or
// created, and the handle version above does the check.
int CryptoDevice::verifyDigest(const BitString& signature, const DigestInfo& digest,
                               const SubjectPublicKeyInfo& key) {
  if (noSignature(signature.getBytesRef(), signature.getLength())) {
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  RsaValues values;
  if (!rsaValuesOf(key, values)) return 0;
  // The modulus is at hand here, so its length needs no token call.
  std::vector<uint8_t> sig = signatureBytes(signature, values.modulus.size());
  bool owned = true;
  CK_OBJECT_HANDLE handle = verificationKey(key, values, &owned);
  if (!handle) return 0;
  int result = verifyDigest(sig.data(), sig.size(), digest, handle);
  // A key held for reuse stays on the token until the outermost KeyReuse scope ends.
  if (owned) destroySessionKey(handle);
  return result;
}

// Same steps as verifyDigest with the device's own key, but over the data instead of a finished
// digest.
int CryptoDevice::verify(const BitString& signature, const uint8_t* data, size_t n) {
  if (noSignature(signature.getBytesRef(), signature.getLength())) {
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  const bool leadingZero = signature.getLength() > 1 && signature.getBytesRef()[0] == 0;
  uint32_t modulus = kind == 1 && leadingZero ? modulusLengthOf(publicKeyHandle) : 0;
  std::vector<uint8_t> sig = signatureBytes(signature, modulus);
  return verify(sig.data(), sig.size(), data, n, publicKeyHandle);
}

// As the matching verifyDigest, the token object lives for this one call unless a KeyReuse scope
// keeps it.
int CryptoDevice::verify(const BitString& signature, const uint8_t* data, size_t n,
                         const SubjectPublicKeyInfo& key) {
  if (noSignature(signature.getBytesRef(), signature.getLength())) {
    record(CKR_SIGNATURE_INVALID);
    return 0;
  }
  RsaValues values;
  if (!rsaValuesOf(key, values)) return 0;
  std::vector<uint8_t> sig = signatureBytes(signature, values.modulus.size());
  bool owned = true;
  CK_OBJECT_HANDLE handle = verificationKey(key, values, &owned);
  if (!handle) return 0;
  int result = verify(sig.data(), sig.size(), data, n, handle);
  if (owned) destroySessionKey(handle);
  return result;
}

// Supplies no block, which signRawBlock reports as CKR_FUNCTION_NOT_SUPPORTED. A non-null result
// has to be a new[] array of *n bytes, because signRawBlock wipes and deletes it.
uint8_t* CryptoDevice::formatRawBlock(const uint8_t*, size_t* n) {
  if (n) *n = 0;
  return nullptr;
}

BitString* CryptoDevice::signRawBlock(const uint8_t* data, size_t n) {
  // Goes in as the data length and comes back as the block length.
  size_t length = n;
  uint8_t* block = formatRawBlock(data, &length);
  if (!block) {
    record(CKR_FUNCTION_NOT_SUPPORTED);
    return nullptr;
  }
  // Raw for this one signature: the device's signature algorithm stays.
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  BitString* result = signWith(&raw, block, length);
  // Wiped and freed before the result is looked at, so a failed signature leaves no block behind
  // either.
  OPENSSL_cleanse(block, length);
  delete[] block;
  return result;
}

// Unlike signRawBlock this changes the device's setting for later calls: sign and verify then pass
// the data undigested, whatever separateDigest says.
int CryptoDevice::useRawSignature() {
  signatureMechanism = CK_MECHANISM{CKM_RSA_X_509, nullptr, 0};
  return 0;
}

// The identifier overloads translate the 0 and 1 of the string versions into 255 for success and 0
// for failure. The identifier text is a new array, freed on return.
int CryptoDevice::setDigestAlgorithm(const AlgorithmIdentifier& algorithm) {
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  return setDigestAlgorithm(oid.get()) == 0 ? 255 : 0;
}

int CryptoDevice::setKeyAlgorithm(const AlgorithmIdentifier& algorithm) {
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  return setKeyAlgorithm(oid.get()) == 0 ? 255 : 0;
}

int CryptoDevice::setSignatureAlgorithm(const AlgorithmIdentifier& algorithm) {
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  if (setSignatureAlgorithm(oid.get()) != 0) return 0;
  if (signatureMechanism.mechanism == CKM_SHA_1_HMAC) {
    // The password-based MAC takes salt and count from the parameters.
    const auto* p = dynamic_cast<const PBEParameter*>(algorithm.getParametersRef());
    // Missing parameters, or parameters of another type, do not fail the call; a default
    // PBEParameter is used instead.
    setPbeParameters(p ? *p : PBEParameter());
  }
  return 255;
}
