// Secret keys drawn by the token.
#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include "Key.h"
#include "RandomGenerator.h"
#include "SoftTokenModule.h"

namespace softtoken {

namespace {

struct KeyRow {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE objectType;         // the class of the object made
  CK_KEY_TYPE accepted[2];        // key types a template may name
  CK_ULONG minLength, maxLength;  // CKA_VALUE_LEN bounds
};

const KeyRow kKeyRows[] = {
    {CKM_DES_KEY_GEN, CKK_DES, {CKK_DES, CKK_DES}, 8, 8},
    {CKM_DES2_KEY_GEN, CKK_DES2, {CKK_DES2, CKK_DES3}, 16, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, {CKK_DES2, CKK_DES3}, 24, 24},
    {CKM_GENERIC_SECRET_KEY_GEN,
     CKK_GENERIC_SECRET,
     {CKK_GENERIC_SECRET, CKK_GENERIC_SECRET},
     1,
     1024},
};

bool readUlong(const CK_ATTRIBUTE& a, CK_ULONG* v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_ULONG)) return false;
  *v = *static_cast<const CK_ULONG*>(a.pValue);
  return true;
}

bool readBool(const CK_ATTRIBUTE& a, bool* v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_BBOOL)) return false;
  *v = *static_cast<const CK_BBOOL*>(a.pValue) == CK_TRUE;
  return true;
}

}  // namespace

CK_RV SoftTokenModule::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                     CK_OBJECT_HANDLE_PTR phKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism || !phKey || (ulCount && !pTemplate)) return CKR_ARGUMENTS_BAD;
  bool isToken = false, isPrivate = false, modifiable = false, typed = false;
  CK_ULONG cls = CKO_SECRET_KEY, keyType = 0, valueLength = 0;
  std::vector<CK_ATTRIBUTE> rest;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    bool ok = true;
    switch (a.type) {
      case CKA_CLASS:
        if (!readUlong(a, &cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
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
      case CKA_ALWAYS_SENSITIVE: return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_TOKEN: ok = readBool(a, &isToken); break;
      case CKA_PRIVATE: ok = readBool(a, &isPrivate); break;
      case CKA_MODIFIABLE: ok = readBool(a, &modifiable); break;
      default: break;
    }
    if (!ok) return CKR_ATTRIBUTE_VALUE_INVALID;
    rest.push_back(a);
  }
  if (cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  rv = access(*s, isPrivate, isToken);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE free = 0;
  for (CK_OBJECT_HANDLE h = 1; h <= kMaxObjects && !free; ++h)
    if (!objects_[h].object) free = h;
  if (!free) return CKR_DEVICE_MEMORY;
  const KeyRow* row = nullptr;
  for (const KeyRow& r : kKeyRows)
    if (r.mechanism == pMechanism->mechanism) row = &r;
  if (!row) return CKR_MECHANISM_INVALID;
  if (typed && keyType != row->accepted[0] && keyType != row->accepted[1])
    return CKR_TEMPLATE_INCONSISTENT;
  const bool fixed = row->minLength == row->maxLength;
  if (!fixed && valueLength == 0) return CKR_TEMPLATE_INCONSISTENT;
  if (valueLength && (valueLength < row->minLength || valueLength > row->maxLength))
    return CKR_KEY_SIZE_RANGE;
  const CK_ULONG length = fixed ? row->minLength : valueLength;

  // The key.
  WipedBytes value;
  if (row->objectType == CKK_DES || row->objectType == CKK_DES2 || row->objectType == CKK_DES3) {
    std::unique_ptr<DesKeyBase> key;
    if (row->objectType == CKK_DES) key.reset(new DESKey());
    if (row->objectType == CKK_DES2) key.reset(new DES2Key());
    if (row->objectType == CKK_DES3) key.reset(new DES3Key());
    if (!key->generate(random_.get())) return CKR_FUNCTION_FAILED;
    std::unique_ptr<uint8_t[]> bytes(key->getKeyBytes());
    if (!bytes) return CKR_FUNCTION_FAILED;
    value.assign(bytes.get(), length);
    OPENSSL_cleanse(bytes.get(), length);
  } else {
    std::vector<uint8_t> bytes(length);
    if (!random_->fill(bytes.data(), static_cast<int32_t>(length))) return CKR_FUNCTION_FAILED;
    value.assign(bytes.data(), length);
    OPENSSL_cleanse(bytes.data(), length);
  }

  // The object: class, type and value first, then the caller's template;
  // not modifiable unless asked.
  CK_ULONG objectType = row->objectType;
  const CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_KEY_TYPE, &objectType, sizeof objectType},
                                    {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                                    {CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&no), sizeof no}};
  tmpl.insert(tmpl.end(), rest.begin(), rest.end());
  std::unique_ptr<PKCS11Object> blank, made;
  rv = PKCS11Object::make(tmpl.data(), tmpl.size(), &blank);
  if (rv != CKR_OK) return rv;
  rv = blank->applied(tmpl.data(), tmpl.size(), ApplyMode::kCreate, &made);
  if (rv != CKR_OK) return rv;
  made->markLocal();
  return placeObject(*s, hSession, free, std::move(made), isToken, isPrivate, modifiable, phKey);
}

}  // namespace softtoken
