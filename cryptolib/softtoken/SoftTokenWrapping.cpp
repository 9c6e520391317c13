// Wrapping, unwrapping and deriving keys.
//
// A key is wrapped as its plain material (a secret key's value, an RSA
// private key's PKCS#8 PrivateKeyInfo) enciphered with the wrapping key:
// the PAD mechanisms add PKCS#5 padding, the others zero bytes up to a
// whole block. Unwrapping checks and strips the padding as C_Decrypt does.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "Buffer.h"
#include "DigestInfo.h"
#include "MessageDigest.h"
#include "PrivateKeyInfo.h"
#include "Key.h"
#include "SoftTokenModule.h"
#include "SoftTokenTemplates.h"

namespace softtoken {

namespace {

// An upper bound of 1048576 bytes on what cipherOnce takes in either direction.
constexpr size_t kMaxWrapped = 1u << 20;

bool isRsa(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// The list of mechanisms that both C_WrapKey and C_UnwrapKey accept; whatever is not named here is
// answered with CKR_MECHANISM_INVALID before a cipher is set up.
bool wraps(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: return true;
    default: return false;
  }
}

// The value of a secret key as stored for its type; false for a type
// that is neither DES nor generic.
bool secretValue(const PKCS11Object& key, WipedBytes* out) {
  // C_DeriveKey uses this too, so the types accepted here limit both what can be wrapped and what
  // can serve as a base key. An empty value counts as no value.
  if (key.objectClass() != CKO_SECRET_KEY) return false;
  switch (key.subtype()) {
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
    case CKK_GENERIC_SECRET: break;
    default: return false;
  }
  const WipedBytes* v = key.bytes(CKA_VALUE);
  if (!v || v->empty()) return false;
  *out = *v;
  return true;
}

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

// PKCS#8 PrivateKeyInfo of an RSA private key (rsaEncryption, version 0).
bool encodePrivateKeyInfo(const RSAPrivateKey& key, std::vector<uint8_t>* out) {
  PrivateKeyInfo info;
  info.setPrivateKeyAlgorithm(kRsaEncryption);
  info.setPrivateKey(const_cast<RSAPrivateKey*>(&key));
  Buffer b;
  // The size is measured first so that the buffer can be reserved in full. The encoding must then
  // come out at exactly that size, or the result is refused; the buffer is wiped either way.
  const uint32_t size = info.getEncodedSize(&b);
  b.reserve(size);  // one allocation: no copy of the key is left behind
  info.encode(&b);
  const bool ok = b.getLength() == size;
  if (ok) out->assign(b.getData(), b.getData() + size);
  b.wipe();
  return ok;
}

// The RSA key (rsaEncryption or X.500 rsa) of a PrivateKeyInfo that fills the n bytes, followed by
// up to `zeros` zero bytes; false for anything else.
bool decodePrivateKeyInfo(const uint8_t* data, size_t n, size_t zeros,
                          std::unique_ptr<RSAPrivateKey>* out) {
  if (n == 0 || n > UINT32_MAX) return false;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(n));
  PrivateKeyInfo info;
  if (!info.decode(&b)) return false;
  std::unique_ptr<Key> key(info.getPrivateKey());
  // A PrivateKeyInfo may hold another kind of key. The cast then gives null, the function answers
  // false, and the unique_ptr frees the decoded key.
  auto* rsa = dynamic_cast<RSAPrivateKey*>(key.get());
  // What follows the record must be no longer than `zeros` and all zero. With a limit of 7, a
  // 635-byte record in 640 bytes of plain text passes if its last 5 bytes are zero; with a limit
  // of 0 the record must end exactly at n.
  const size_t end = b.getPosition();
  bool ok = rsa && end <= n && n - end <= zeros;
  for (size_t i = end; ok && i < n; ++i) ok = data[i] == 0;
  if (!ok) return false;
  // Ownership moves from the base pointer to the caller's typed one. Without the release both
  // would delete the same key.
  key.release();
  out->reset(rsa);
  return true;
}

}  // namespace

// Enciphers or deciphers one whole buffer for wrapping and unwrapping. It describes the work in a
// local Operation instead of s.op, so no C_EncryptInit or C_DecryptInit is needed. Too long an
// input is named by direction: a key size when wrapping, a wrapped key length when unwrapping.
CK_RV SoftTokenModule::cipherOnce(Session& s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key,
                                  bool encrypt, const uint8_t* in, size_t n, WipedBytes* out) {
  ObjectEntry* e = entryFor(s, key);
  if (!e) return CKR_KEY_HANDLE_INVALID;
  if (n > kMaxWrapped) return encrypt ? CKR_KEY_SIZE_RANGE : CKR_WRAPPED_KEY_LEN_RANGE;
  Operation op;
  op.family = encrypt ? Family::kEncrypt : Family::kDecrypt;
  op.mechanism = m->mechanism;
  op.key = key;
  CK_RV rv = initCipher(s, m, *e->object, &op);
  if (rv != CKR_OK) return rv;
  return cipherStep(s, op, in, static_cast<CK_ULONG>(n), encrypt, out);
}

// Gives the plain bytes to be wrapped: the PKCS#8 record for an RSA private key, the stored value
// for a secret key. Public keys and other private keys fall out as CKR_KEY_HANDLE_INVALID.
CK_RV SoftTokenModule::wrappedMaterial(const PKCS11Object& key, WipedBytes* out) {
  if (key.objectClass() == CKO_PRIVATE_KEY) {
    if (key.subtype() != CKK_RSA) return CKR_KEY_HANDLE_INVALID;
    const RSAPrivateKey* rsa = key.rsaPrivateKey();
    std::vector<uint8_t> der;
    if (!rsa || !encodePrivateKeyInfo(*rsa, &der)) return CKR_FUNCTION_FAILED;
    out->assign(der.data(), der.size());
    OPENSSL_cleanse(der.data(), der.size());
    return CKR_OK;
  }
  return secretValue(key, out) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

CK_RV SoftTokenModule::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                 CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism || !pulWrappedKeyLen) return CKR_ARGUMENTS_BAD;
  if (!s->wrapped.present) {
    ObjectEntry* wrapping = entryFor(*s, hWrappingKey);
    if (!wrapping) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    ObjectEntry* e = entryFor(*s, hKey);
    if (!e) return CKR_KEY_HANDLE_INVALID;
    // One private object is enough to require the user's login, be it the wrapping key or the key
    // being wrapped.
    if ((wrapping->isPrivate || e->isPrivate) && !userState(s->state))
      return CKR_USER_NOT_LOGGED_IN;
    bool allowed = false;
    // boolValue may find no such attribute; that counts as a refusal, the same as a value of
    // false. CKA_EXTRACTABLE is treated alike below.
    if (!wrapping->object->boolValue(CKA_WRAP, &allowed) || !allowed)
      return CKR_WRAPPING_KEY_HANDLE_INVALID;
    bool extractable = false;
    if (!e->object->boolValue(CKA_EXTRACTABLE, &extractable) || !extractable)
      return CKR_KEY_NOT_WRAPPABLE;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!wraps(m)) return CKR_MECHANISM_INVALID;
    // RSA wraps with a public key and takes secret keys only. An RSA private key has to be wrapped
    // with one of the block cipher mechanisms.
    if (isRsa(m) && (wrapping->object->objectClass() != CKO_PUBLIC_KEY ||
                     e->object->objectClass() == CKO_PRIVATE_KEY))
      return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    WipedBytes material;
    rv = wrappedMaterial(*e->object, &material);
    if (rv != CKR_OK) return rv;
    // A 20-byte secret leaves 4 bytes over a block of 8, so it grows to 20 + 8 - 4 = 24 bytes.
    // Material that already fills its blocks is left alone, as the formula would add a whole block
    // of zeros.
    if (!isRsa(m) && !isPadded(m) && material.size() % kCipherBlock) {
      // Made at its full length: growing it would let a copy of the key go
      // unwiped.
      std::vector<uint8_t> zeroed(material.size() + kCipherBlock - material.size() % kCipherBlock,
                                  0);
      std::memcpy(zeroed.data(), material.data(), material.size());
      material.assign(zeroed.data(), zeroed.size());
      OPENSSL_cleanse(zeroed.data(), zeroed.size());
    }
    rv = cipherOnce(*s, pMechanism, hWrappingKey, true, material.data(), material.size(),
                    &s->wrapped.bytes);
    // cipherOnce speaks of keys and data in general. These answers are renamed so that the caller
    // can tell the wrapping key from the key being wrapped.
    if (rv == CKR_KEY_TYPE_INCONSISTENT) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    if (rv == CKR_DATA_LEN_RANGE) return CKR_KEY_SIZE_RANGE;
    if (rv != CKR_OK) return rv;
    s->wrapped.present = true;
  }
  bool delivered = false;
  return deliver(s->wrapped, pWrappedKey, pulWrappedKeyLen, &delivered);
}

// Deciphers the wrapped key, reads the template, and builds an object of the class the template
// names. The handle is written only by placeObject at the end, so the failures before it create no
// object.
CK_RV SoftTokenModule::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism || !pWrappedKey || !pTemplate || ulAttributeCount == 0 || !phKey)
    return CKR_ARGUMENTS_BAD;
  ObjectEntry* unwrapping = entryFor(*s, hUnwrappingKey);
  bool allowed = false;
  // An unknown handle, a missing CKA_UNWRAP and a false one all get the same answer.
  if (!unwrapping || !unwrapping->object->boolValue(CKA_UNWRAP, &allowed) || !allowed)
    return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  if (unwrapping->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  const CK_MECHANISM_TYPE m = pMechanism->mechanism;
  if (!wraps(m)) return CKR_MECHANISM_INVALID;
  if (isRsa(m) && unwrapping->object->objectClass() != CKO_PRIVATE_KEY)
    return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  WipedBytes plain;
  rv = cipherOnce(*s, pMechanism, hUnwrappingKey, false, pWrappedKey, ulWrappedKeyLen, &plain);
  if (rv == CKR_KEY_TYPE_INCONSISTENT) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE || rv == CKR_DATA_LEN_RANGE)
    return CKR_WRAPPED_KEY_LEN_RANGE;
  if (rv != CKR_OK) return rv;

  KeyTemplate t;
  rv = t.scan(pTemplate, ulAttributeCount, KeyTemplate::kUnwrap);
  if (rv != CKR_OK) return rv;
  // This has to follow scan, which reads from the template whether the new object is private and
  // whether it is a token object.
  rv = access(*s, t.isPrivate, t.isToken);
  if (rv != CKR_OK) return rv;
  // The place is found before the object is built, so a full table is reported early. Zero means
  // that none is free, as zero is never a valid handle in PKCS#11.
  const CK_OBJECT_HANDLE free = freeEntry();
  if (!free) return CKR_DEVICE_MEMORY;
  // KeyTemplate starts out as a secret key, so without this test a missing class would pass for
  // one. C_DeriveKey does rely on that default.
  if (!t.classGiven) return CKR_ATTRIBUTE_TYPE_INVALID;
  std::unique_ptr<PKCS11Object> made;
  if (t.cls == CKO_PRIVATE_KEY) {
    if (!t.typed || t.keyType != CKK_RSA) return CKR_ATTRIBUTE_TYPE_INVALID;
    // Zero bytes that the mechanisms without padding added follow the
    // record: up to 7, and nothing else.
    const size_t zeros = isPadded(m) || isRsa(m) ? 0 : kCipherBlock - 1;
    std::unique_ptr<RSAPrivateKey> key;
    if (!decodePrivateKeyInfo(plain.data(), plain.size(), zeros, &key)) return CKR_FUNCTION_FAILED;
    // The attributes below point into these parts, so they must outlive the call to build.
    const KeyParts parts = rsaPrivateParts(*key);
    CK_ULONG c = CKO_PRIVATE_KEY, k = CKK_RSA;
    std::vector<CK_ATTRIBUTE> first = {{CKA_CLASS, &c, sizeof c}, {CKA_KEY_TYPE, &k, sizeof k}};
    for (const auto& [type, bytes] : parts)
      first.push_back({type, const_cast<uint8_t*>(bytes.data()), bytes.size()});
    rv = t.build(first, &made);
    if (rv != CKR_OK) return rv;
    if (!made->rsaPrivateKey()) return CKR_FUNCTION_FAILED;  // components that do not work
    return placeObject(*s, hSession, free, std::move(made), t.isToken, t.isPrivate, t.modifiable,
                       phKey);
  }
  if (t.cls != CKO_SECRET_KEY || !t.typed) return CKR_ATTRIBUTE_TYPE_INVALID;
  const size_t fixed = PKCS11TypedSecretKey::valueLengthFor(t.keyType);
  WipedBytes value;
  switch (t.keyType) {
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
      // DES keys fill whole blocks of 8 bytes, so wrapping adds no zeros to them and the length
      // must fit the type exactly: 16 bytes for CKK_DES2, for example.
      if (plain.size() != fixed) return CKR_WRAPPED_KEY_LEN_RANGE;
      value = plain;
      break;
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
      // CKA_VALUE_LEN takes the leading bytes (the rest being zeros that
      // wrapping without padding added).
      if (t.valueLength > plain.size()) return CKR_TEMPLATE_INCONSISTENT;
      value.assign(plain.data(), t.valueLength ? t.valueLength : plain.size());
      break;
    default: return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  rv = t.build(CKO_SECRET_KEY, t.keyType, value, &made);
  if (rv != CKR_OK) return rv;
  return placeObject(*s, hSession, free, std::move(made), t.isToken, t.isPrivate, t.modifiable,
                     phKey);
}

// Derives a secret key by hashing the value of the base key and taking the leading bytes of the
// digest. The digest therefore limits the new key to 20 bytes with SHA-1 and 16 with MD5.
CK_RV SoftTokenModule::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* base = entryFor(*s, hBaseKey);
  if (!base) return CKR_KEY_HANDLE_INVALID;
  if (!pMechanism || !pTemplate || !phKey) return CKR_ARGUMENTS_BAD;
  if (base->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  // A digest of its own: the session's may be in the middle of a digest or
  // a signature.
  std::unique_ptr<MessageDigest> digest;
  // The word class makes the name mean the type even where a function called SHA1 is also in
  // scope.
  if (pMechanism->mechanism == CKM_SHA1_KEY_DERIVATION) digest.reset(new class SHA1());
  if (pMechanism->mechanism == CKM_MD5_KEY_DERIVATION) digest.reset(new MD5());
  if (!digest) return CKR_MECHANISM_INVALID;
  const CK_OBJECT_CLASS baseClass = base->object->objectClass();
  if (baseClass == CKO_PUBLIC_KEY || baseClass == CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  bool allowed = false;
  if (!base->object->boolValue(CKA_DERIVE, &allowed) || !allowed)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  WipedBytes value;
  if (!secretValue(*base->object, &value)) return CKR_KEY_HANDLE_INVALID;
  const CK_OBJECT_HANDLE free = freeEntry();
  if (!free) return CKR_DEVICE_MEMORY;
  feedDigest(digest.get(), value.data(), value.size());
  std::unique_ptr<DigestInfo> info(digest->final());
  if (!info || !info->getDigestRef()) return CKR_FUNCTION_FAILED;
  const WipedBytes material(info->getDigestRef(), info->getDigestLength());

  KeyTemplate t;
  rv = t.scan(pTemplate, ulAttributeCount, KeyTemplate::kDerive);
  if (rv != CKR_OK) return rv;
  if (t.cls == CKO_PUBLIC_KEY || t.cls == CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  if (t.cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  rv = access(*s, t.isPrivate, t.isToken);
  if (rv != CKR_OK) return rv;
  CK_KEY_TYPE type = t.typed ? t.keyType : CKK_GENERIC_SECRET;
  size_t length = material.size();
  switch (type) {
    case CKK_GENERIC_SECRET:
      // Without a key type the whole digest becomes a generic secret. A caller who asks for a
      // generic secret by name must also say how long it is to be.
      if (t.typed && !t.valueLength) return CKR_TEMPLATE_INCOMPLETE;
      break;
    case CKK_DES: length = 8; break;
    case CKK_DES2: length = 16; break;
    // Three DES keys need 24 bytes, more than either digest supplies.
    case CKK_DES3: return CKR_KEY_SIZE_RANGE;
    default: type = CKK_GENERIC_SECRET; break;
  }
  // With MD5, a CKA_VALUE_LEN of 17 is refused here. For DES types the length may be left out; if
  // given it must be the type's own, 8 or 16.
  if (t.valueLength > material.size()) return CKR_KEY_SIZE_RANGE;
  if (type == CKK_GENERIC_SECRET && t.valueLength) length = t.valueLength;
  if ((type == CKK_DES || type == CKK_DES2) && t.valueLength && t.valueLength != length)
    return CKR_KEY_SIZE_RANGE;
  if (length > material.size()) return CKR_KEY_SIZE_RANGE;
  WipedBytes derived(material.data(), length);
  if (type == CKK_DES || type == CKK_DES2) {
    std::unique_ptr<DesKeyBase> key;
    if (type == CKK_DES) key.reset(new DESKey(material.data()));
    if (type == CKK_DES2) key.reset(new DES2Key(material.data()));
    // A digest can happen to form a weak DES key. The derivation then fails, and it would fail
    // again for the same base key, mechanism and type.
    if (key->isWeak()) return CKR_FUNCTION_FAILED;
    uint8_t* bytes = key->getKeyBytes();
    if (!bytes) return CKR_FUNCTION_FAILED;
    // The stored value is the one the key object gives back, not the raw digest bytes. The array
    // is the caller's, so it is wiped and freed here.
    derived.assign(bytes, length);
    OPENSSL_cleanse(bytes, length);
    delete[] bytes;
  }
  std::unique_ptr<PKCS11Object> made;
  rv = t.build(CKO_SECRET_KEY, type, derived, &made);
  if (rv != CKR_OK) return rv;
  // Sensitive and unextractable only while the base key always was.
  bool baseSensitive = false, baseHidden = false, sensitive = false, extractable = true;
  // The variables start at the less protected values, so an attribute that cannot be read never
  // leads to a claim that the key was always sensitive or never extractable.
  base->object->boolValue(CKA_ALWAYS_SENSITIVE, &baseSensitive);
  base->object->boolValue(CKA_NEVER_EXTRACTABLE, &baseHidden);
  made->boolValue(CKA_SENSITIVE, &sensitive);
  made->boolValue(CKA_EXTRACTABLE, &extractable);
  // Both halves are needed: a sensitive key from a base that once was not sensitive gets false.
  // The flags are set by the token here because scan refuses them in a template, and before
  // placeObject takes the object over.
  made->setFlag(CKA_ALWAYS_SENSITIVE, baseSensitive && sensitive);
  made->setFlag(CKA_NEVER_EXTRACTABLE, baseHidden && !extractable);
  return placeObject(*s, hSession, free, std::move(made), t.isToken, t.isPrivate, t.modifiable,
                     phKey);
}

}  // namespace softtoken
