// The templates of the calls that make keys (C_GenerateKey, C_UnwrapKey,
// C_DeriveKey): the attributes the call decides itself are taken out, the
// rest is applied to the new object after the values the token sets.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <utility>
#include <vector>

#include "SoftObjects.h"

class RSAPrivateKey;

namespace softtoken {

// A CK_ULONG or CK_BBOOL template value; false for a wrong length or no
// value.
bool readUlong(const CK_ATTRIBUTE& a, CK_ULONG* v);
bool readBool(const CK_ATTRIBUTE& a, bool* v);

// The components of an RSA private key as CKA_MODULUS to CKA_COEFFICIENT,
// minimal big-endian bytes.
using KeyParts = std::vector<std::pair<CK_ATTRIBUTE_TYPE, WipedBytes>>;
KeyParts rsaPrivateParts(const RSAPrivateKey& key);

struct KeyTemplate {
  enum Use { kGenerate, kUnwrap, kDerive };

  // CKA_CLASS, CKA_KEY_TYPE and CKA_VALUE_LEN are taken out; CKA_TOKEN,
  // CKA_PRIVATE and CKA_MODIFIABLE are read and kept for the object.
  // CKA_VALUE (and, when unwrapping, the RSA components) give
  // CKR_TEMPLATE_INCONSISTENT; CKA_LOCAL, CKA_NEVER_EXTRACTABLE,
  // CKA_ALWAYS_SENSITIVE and CKA_AUTH_PIN_FLAGS CKR_ATTRIBUTE_READ_ONLY.
  CK_RV scan(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Use use);

  // A sealed object from `first` (class, key type and values), CKA_MODIFIABLE
  // false, then the rest of the caller's template.
  CK_RV build(std::vector<CK_ATTRIBUTE> first, std::unique_ptr<PKCS11Object>* out) const;
  // The same for a secret key of the type with the value.
  CK_RV build(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const WipedBytes& value,
              std::unique_ptr<PKCS11Object>* out) const;

  CK_ULONG cls = CKO_SECRET_KEY;
  bool classGiven = false;
  bool isToken = false, isPrivate = false, modifiable = false;
  bool typed = false;
  CK_KEY_TYPE keyType = 0;
  CK_ULONG valueLength = 0;  // 0: not given
  std::vector<CK_ATTRIBUTE> rest;
};

}  // namespace softtoken
