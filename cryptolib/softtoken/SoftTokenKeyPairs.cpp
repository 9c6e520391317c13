// RSA key pairs made by the token.
//
// Both halves are kept private and modifiable, in the table and in the
// file: the public key of a pair is read after a login, as the private one.
#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include "BigInteger.h"
#include "Key.h"
#include "RandomGenerator.h"
#include "SoftTokenModule.h"
#include "SoftTokenTemplates.h"

namespace softtoken {

namespace {

// Generates an RSA key pair and stores its halves as two objects. scanPublic and scanPrivate sort
// each caller template into a HalfTemplate, taking out what steers the generation and collecting
// the other attributes. C_GenerateKeyPair then checks login, session and sizes, makes the key, and
// has buildHalf join its components with those attributes. Both objects are built before either is
// placed, and the private half is taken back if the public one cannot be placed.
constexpr CK_ULONG kMinModulusBits = 512, kMaxModulusBits = 2048;
constexpr CK_ULONG kMaxExponentBytes = 8;

// What a scan found in one template. The attributes in rest still point into the caller's memory,
// so this must not outlive the call.
struct HalfTemplate {
  CK_ULONG cls = 0;
  bool classGiven = false, typed = false, isToken = false;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ULONG bits = 0;
  bool bitsGiven = false;
  std::vector<uint8_t> exponent;
  std::vector<CK_ATTRIBUTE> rest;
};

// Cases that end in continue consume their attribute; those that break pass it on to rest.
// CKA_TOKEN does both, being noted here and kept for the object.
CK_RV scanPublic(const CK_ATTRIBUTE* t, CK_ULONG n, HalfTemplate* h) {
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    switch (a.type) {
      case CKA_CLASS:
        if (!readUlong(a, &h->cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (h->cls != CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
        continue;
      case CKA_KEY_TYPE:
        if (!readUlong(a, &h->keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
        h->typed = true;
        continue;
      case CKA_MODULUS_BITS:
        // The size must be whole bytes: 1024 passes and 1023 does not. The range is checked later,
        // in C_GenerateKeyPair.
        if (!readUlong(a, &h->bits) || h->bits % 8 != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        h->bitsGiven = true;
        continue;
      case CKA_PUBLIC_EXPONENT: {
        const auto* p = static_cast<const uint8_t*>(a.pValue);
        // The exponent is big-endian, so the last byte tells whether it is odd, as RSA requires.
        // An odd last byte also rules out a value of all zeros, so the loop below stops before the
        // end.
        if (!p || a.ulValueLen == 0 || !(p[a.ulValueLen - 1] & 1))
          return CKR_ATTRIBUTE_VALUE_INVALID;
        size_t skip = 0;
        while (skip < a.ulValueLen && p[skip] == 0) ++skip;
        // Leading zeros do not count toward the limit: 00 01 00 01 is stored as the three bytes 01
        // 00 01.
        if (a.ulValueLen - skip > kMaxExponentBytes) return CKR_ATTRIBUTE_VALUE_INVALID;
        h->exponent.assign(p + skip, p + a.ulValueLen);
        continue;
      }
      // The modulus comes out of the generation, so the caller cannot supply it.
      case CKA_MODULUS: return CKR_TEMPLATE_INCONSISTENT;
      case CKA_LOCAL: return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_TOKEN:
        if (!readBool(a, &h->isToken)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      default: break;
    }
    h->rest.push_back(a);
  }
  return CKR_OK;
}

CK_RV scanPrivate(const CK_ATTRIBUTE* t, CK_ULONG n, HalfTemplate* h) {
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    switch (a.type) {
      case CKA_CLASS:
        if (!readUlong(a, &h->cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (h->cls != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
        continue;
      case CKA_KEY_TYPE:
        if (!readUlong(a, &h->keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
        h->typed = true;
        continue;
      case CKA_LOCAL:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_AUTH_PIN_FLAGS: return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_TOKEN:
        if (!readBool(a, &h->isToken)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      default:
        // The RSA component attributes have consecutive numbers, so this range refuses every one
        // from the modulus to the coefficient, including the public exponent, which belongs in the
        // public template.
        if (a.type >= CKA_MODULUS && a.type <= CKA_COEFFICIENT) return CKR_TEMPLATE_INCONSISTENT;
        break;
    }
    h->rest.push_back(a);
  }
  return CKR_OK;
}

// An object of the class from the components, then the caller's rest,
// private and modifiable.
CK_RV buildHalf(CK_OBJECT_CLASS cls, const KeyParts& parts, const HalfTemplate& h,
                std::unique_ptr<PKCS11Object>* out) {
  CK_ULONG c = cls, k = CKK_RSA;
  static const CK_BBOOL yes = CK_TRUE;
  // The entries hold pointers, not copies, so parts, h and the locals above must stay alive until
  // applied has returned.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &c, sizeof c}, {CKA_KEY_TYPE, &k, sizeof k}};
  for (const auto& [type, bytes] : parts)
    t.push_back({type, const_cast<uint8_t*>(bytes.data()), bytes.size()});
  t.insert(t.end(), h.rest.begin(), h.rest.end());
  t.push_back({CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), sizeof yes});
  t.push_back({CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&yes), sizeof yes});
  std::unique_ptr<PKCS11Object> blank;
  CK_RV rv = PKCS11Object::make(t.data(), t.size(), &blank);
  if (rv != CKR_OK) return rv;
  // The blank object is made first, and applying the same template to it in create mode yields the
  // finished object in out.
  rv = blank->applied(t.data(), t.size(), ApplyMode::kCreate, out);
  if (rv != CKR_OK) return rv;
  (*out)->markLocal();
  (*out)->markNeverRevealed();
  return CKR_OK;
}

}  // namespace

CK_RV SoftTokenModule::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                         CK_ULONG ulPublicKeyAttributeCount,
                                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                         CK_ULONG ulPrivateKeyAttributeCount,
                                         CK_OBJECT_HANDLE_PTR phPublicKey,
                                         CK_OBJECT_HANDLE_PTR phPrivateKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism || !pPublicKeyTemplate || ulPublicKeyAttributeCount == 0 ||
      (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount) || !phPublicKey || !phPrivateKey)
    return CKR_ARGUMENTS_BAD;
  // Errors in the templates are reported before a missing login, and a missing login before a
  // wrong mechanism.
  HalfTemplate pub, priv;
  rv = scanPublic(pPublicKeyTemplate, ulPublicKeyAttributeCount, &pub);
  if (rv != CKR_OK) return rv;
  rv = scanPrivate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &priv);
  if (rv != CKR_OK) return rv;
  // Both halves become private objects, so a login is needed even if they live only in the
  // session.
  if (!userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  // One token half is enough to require a read-write session.
  if ((pub.isToken || priv.isToken) && !(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  // Nothing is placed yet, so the second search is given the first handle to keep it from
  // returning the same entry. Looking for room now avoids a costly generation that could not be
  // stored.
  const CK_OBJECT_HANDLE privateHandle = freeEntry();
  const CK_OBJECT_HANDLE publicHandle = privateHandle ? freeEntry(privateHandle) : 0;
  if (!publicHandle) return CKR_DEVICE_MEMORY;
  if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (pub.keyType != CKK_RSA || priv.keyType != CKK_RSA) return CKR_TEMPLATE_INCONSISTENT;
  if (!pub.bitsGiven) return CKR_TEMPLATE_INCOMPLETE;
  if (pub.bits < kMinModulusBits || pub.bits > kMaxModulusBits) return CKR_KEY_SIZE_RANGE;

  RSAPrivateKey key;
  const bool made = pub.exponent.empty()
                        ? key.generate(static_cast<uint32_t>(pub.bits), random_.get())
                        : key.generateWithExponentBytes(
                              static_cast<uint32_t>(pub.bits), pub.exponent.data(),
                              static_cast<uint32_t>(pub.exponent.size()), random_.get());
  // With a caller's exponent a failure is put down to that value; without one it is a plain
  // function failure.
  if (!made) return pub.exponent.empty() ? CKR_FUNCTION_FAILED : CKR_ATTRIBUTE_VALUE_INVALID;
  const KeyParts parts = rsaPrivateParts(key);
  std::unique_ptr<PKCS11Object> privateKey, publicKey;
  rv = buildHalf(CKO_PRIVATE_KEY, parts, priv, &privateKey);
  if (rv != CKR_OK) return rv;
  // The first two parts must be the public components; the order given by rsaPrivateParts matters
  // here, as anything else would end up in the public object.
  rv = buildHalf(CKO_PUBLIC_KEY, {parts[0], parts[1]}, pub, &publicKey);
  if (rv != CKR_OK) return rv;
  rv = placeObject(*s, hSession, privateHandle, std::move(privateKey), priv.isToken, true, true,
                   phPrivateKey);
  if (rv != CKR_OK) return rv;
  rv = placeObject(*s, hSession, publicHandle, std::move(publicKey), pub.isToken, true, true,
                   phPublicKey);
  if (rv != CKR_OK) {
    // Neither half stays: the private key leaves the file again.
    const ObjectEntry& e = objects_[privateHandle];
    // Only a half stored on the token has a directory index; for a session object, clearing the
    // table entry is enough. The file comes first, because destroying the entry would lose the
    // index and stamp needed to erase the record.
    if (e.directoryIndex) eraseObject(e.slot, e.directoryIndex, e.stamp);
    destroyEntry(privateHandle);
    return rv;
  }
  return CKR_OK;
}

}  // namespace softtoken
