/*
 * Reads the attribute templates of the key-making calls and builds the new object from them. A
 * caller first runs scan, which checks the template, notes class, type, length and flags in the
 * KeyTemplate, and gathers what the object itself must receive. It then calls build with the
 * values it decided, and build joins both lists. The gathered attributes still point into the
 * caller's template, so that memory must stay valid until build returns.
 */
#include "SoftTokenTemplates.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "BigInteger.h"
#include "Key.h"

namespace softtoken {

bool readUlong(const CK_ATTRIBUTE& a, CK_ULONG* v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_ULONG)) return false;
  *v = *static_cast<const CK_ULONG*>(a.pValue);
  return true;
}

// Only CK_TRUE itself counts as true: a byte of 2 is accepted and read as false. On failure v
// keeps its old value.
bool readBool(const CK_ATTRIBUTE& a, bool* v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_BBOOL)) return false;
  *v = *static_cast<const CK_BBOOL*>(a.pValue) == CK_TRUE;
  return true;
}

namespace {

// The minimal big-endian bytes of a component (one zero byte for zero).
WipedBytes minimal(const BigInteger* b) {
  // The function takes ownership of b and deletes it. A null component is treated like zero and
  // gives a single zero byte.
  const int n = b ? BN_num_bytes(b->bignum()) : 0;
  std::vector<uint8_t> bytes(n > 0 ? n : 1, 0);
  if (n > 0) BN_bn2bin(b->bignum(), bytes.data());
  WipedBytes out(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  delete b;
  return out;
}

bool isRsaComponent(CK_ATTRIBUTE_TYPE t) { return t >= CKA_MODULUS && t <= CKA_COEFFICIENT; }

}  // namespace

KeyParts rsaPrivateParts(const RSAPrivateKey& key) {
  return {{CKA_MODULUS, minimal(key.getModulus())},
          {CKA_PUBLIC_EXPONENT, minimal(key.getPublicExponent())},
          {CKA_PRIVATE_EXPONENT, minimal(key.getPrivateExponent())},
          {CKA_PRIME_1, minimal(key.getPrime1())},
          {CKA_PRIME_2, minimal(key.getPrime2())},
          {CKA_EXPONENT_1, minimal(key.getExponent1())},
          {CKA_EXPONENT_2, minimal(key.getExponent2())},
          {CKA_COEFFICIENT, minimal(key.getCoefficient())}};
}

// Stops at the first bad attribute, leaving the fields half filled, so a KeyTemplate is of no use
// after an error. If class, type or length appears twice, the last one counts.
CK_RV KeyTemplate::scan(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Use use) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    bool ok = true;
    switch (a.type) {
      case CKA_CLASS:
        if (!readUlong(a, &cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
        classGiven = true;
        continue;
      case CKA_KEY_TYPE:
        if (!readUlong(a, &keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
        typed = true;
        continue;
      case CKA_VALUE_LEN:
        if (!readUlong(a, &valueLength)) return CKR_ATTRIBUTE_VALUE_INVALID;
        continue;
      case CKA_VALUE: return CKR_TEMPLATE_INCONSISTENT;
      case CKA_LOCAL:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_AUTH_PIN_FLAGS: return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_TOKEN: ok = readBool(a, &isToken); break;
      case CKA_PRIVATE: ok = readBool(a, &isPrivate); break;
      case CKA_MODIFIABLE: ok = readBool(a, &modifiable); break;
      default:
        if (use == kUnwrap && isRsaComponent(a.type)) return CKR_TEMPLATE_INCONSISTENT;
        break;
    }
    if (!ok) return CKR_ATTRIBUTE_VALUE_INVALID;
    rest.push_back(a);
  }
  return CKR_OK;
}

CK_RV KeyTemplate::build(std::vector<CK_ATTRIBUTE> first,
                         std::unique_ptr<PKCS11Object>* out) const {
  static const CK_BBOOL no = CK_FALSE;
  first.push_back({CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&no), sizeof no});
  // The caller's attributes go last, so a CKA_MODIFIABLE of its own follows the default of false.
  first.insert(first.end(), rest.begin(), rest.end());
  std::unique_ptr<PKCS11Object> blank;
  CK_RV rv = PKCS11Object::make(first.data(), first.size(), &blank, true);
  if (rv != CKR_OK) return rv;
  return blank->applied(first.data(), first.size(), ApplyMode::kCreate, out);
}

CK_RV KeyTemplate::build(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE type, const WipedBytes& value,
                         std::unique_ptr<PKCS11Object>* out) const {
  // The attributes point to these locals, which live until the inner build has returned.
  CK_ULONG c = objectClass, k = type;
  return build({{CKA_CLASS, &c, sizeof c},
                {CKA_KEY_TYPE, &k, sizeof k},
                {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}},
               out);
}

}  // namespace softtoken
