// Symmetric ciphers, DES secret keys, and secret keys wrapped under RSA.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "CryptoDevice.h"
#include "PbeMechanisms.h"
#include "SubjectPublicKeyInfo.h"

namespace {

// Ties an algorithm OID to its token cipher and to what setCipherAlgorithm must prepare: the key
// generator, and whether an IV is read from the parameters.
struct CipherRow {
  const char* oid;
  CK_MECHANISM_TYPE cipher;
  bool tripleDes;  // key generation DES3 or DES2 by the device's choice, else DES
  bool iv;
};

// The CBC rows use the padding mechanisms and take input of any length. The ECB rows do not pad,
// so their input must be a multiple of 8 bytes.
constexpr CipherRow kCiphers[] = {
    {"1.3.14.3.2.7", CKM_DES_CBC_PAD, false, true},
    {"1.3.14.3.2.6", CKM_DES_ECB, false, false},
    {"1.2.840.113549.3.7", CKM_DES3_CBC_PAD, true, true},
    {"1.3.36.3.1.3.1", CKM_DES3_ECB, true, false},
};

// The result points into the static table and is not to be freed. A null OID counts as unknown.
const CipherRow* cipherRow(const char* oid) {
  if (!oid) return nullptr;
  for (const auto& row : kCiphers)
    if (std::strcmp(row.oid, oid) == 0) return &row;
  return nullptr;
}

// Longest padding a block cipher adds.
constexpr CK_ULONG kCipherGrowth = 64;

// Longest wrapped key (an RSA block of a 16384-bit key).
constexpr CK_ULONG kMaxWrapped = 2048;

}  // namespace

// Returns 0 for a known OID and 1 for an unknown one, the reverse sense of the AlgorithmIdentifier
// overload. The old cipher is dropped first, so after an unknown OID the mechanism is 0 and
// secretOperation refuses to run, while keyGenMechanism keeps its earlier value.
int CryptoDevice::setCipherAlgorithm(const char* oid) {
  cipherIv.clear();
  cipherMechanism = CK_MECHANISM{};
  if (const pbe::Row* pbeRow = pbe::byOid(oid)) {
    // The key comes from the password (pbeEncrypt, pbeDecrypt).
    cipherMechanism.mechanism = pbeRow->cipher;
    // The parameter stays null because generatePbeKey builds its own mechanism around pbeParams.
    // Salt and count are not touched by this overload.
    keyGenMechanism = CK_MECHANISM{pbeRow->keyGen, nullptr, 0};
    return 0;
  }
  const CipherRow* row = cipherRow(oid);
  if (!row) return 1;
  cipherMechanism.mechanism = row->cipher;
  CK_MECHANISM_TYPE keyGen = CKM_DES_KEY_GEN;
  // threeKeyDes is read at this moment; changing it later has no effect until the algorithm is set
  // again.
  if (row->tripleDes) keyGen = threeKeyDes ? CKM_DES3_KEY_GEN : CKM_DES2_KEY_GEN;
  keyGenMechanism = CK_MECHANISM{keyGen, nullptr, 0};
  return 0;
}

// Returns 255 on success and 0 for an unknown algorithm.
int CryptoDevice::setCipherAlgorithm(const AlgorithmIdentifier& algorithm) {
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  if (setCipherAlgorithm(oid.get()) != 0) return 0;
  if (pbe::byOid(oid.get())) {
    // Salt and count from the parameters; without them none are kept, and
    // the operations refuse to run.
    const auto* p = dynamic_cast<const PBEParameter*>(algorithm.getParametersRef());
    setPbeParameters(p ? *p : PBEParameter());
    return 255;
  }
  // Cannot be null: the OID was accepted above and is not password-based, so it came from
  // kCiphers.
  const CipherRow* row = cipherRow(oid.get());
  // Parameters that are not a DESParameter leave the mechanism without an IV, and the call still
  // returns 255; setCipherIv can supply one later.
  if (row->iv) {
    if (const auto* p = dynamic_cast<const DESParameter*>(algorithm.getParametersRef()))
      setCipherIv(*p);
  }
  return 255;
}

// Call it after setCipherAlgorithm, which clears the IV. The old IV is dropped even when the
// mechanism takes none or the parameter has none.
void CryptoDevice::setCipherIv(const DESParameter& parameter) {
  cipherIv.clear();
  cipherMechanism.pParameter = nullptr;
  cipherMechanism.ulParameterLen = 0;
  switch (cipherMechanism.mechanism) {
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: break;
    default: return;
  }
  std::unique_ptr<uint8_t[]> iv(parameter.getIv());
  if (!iv) return;
  cipherIv.assign(iv.get(), iv.get() + parameter.getIvLength());
  // The mechanism points into cipherIv, so any change to that vector has to reset this pointer as
  // well.
  cipherMechanism.pParameter = cipherIv.data();
  cipherMechanism.ulParameterLen = cipherIv.size();
}

// Replaces the error left by secretKeyType with the caller's code, so the wrapping calls can
// report an unsuitable cipher as CKR_MECHANISM_INVALID.
bool CryptoDevice::secretKeyTypeOr(CK_RV code, CK_KEY_TYPE& type) {
  if (secretKeyType(type)) return true;
  record(code);
  return false;
}

const CryptoDevice::KeyEntry* CryptoDevice::secretKeyWithId(CK_KEY_TYPE type, const uint8_t* id,
                                                            size_t n) {
  // Keys with an empty id never match, so a lookup with n of 0 finds nothing and never reaches
  // memcmp with a null id. Keys without an id are therefore not checked for duplicates and cannot
  // be wrapped by id.
  for (const auto& e : secretKeys)
    if (e.keyType == type && !e.id.empty() && e.id.size() == n &&
        std::memcmp(e.id.data(), id, n) == 0)
      return &e;
  return nullptr;
}

// The key type and generator follow the current cipher choice, so setCipherAlgorithm has to come
// first. Returns 255 on success and 0 on failure.
int CryptoDevice::generateSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                                    bool token) {
  if (!tablesPresent) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  CK_KEY_TYPE type = 0;
  if (!secretKeyType(type)) return 0;  // CKR_ARGUMENTS_BAD
  if (!module || (!id && idLength)) {
    record(module ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  // The same id may exist under another key type; only a match in both counts as a duplicate.
  if (secretKeyWithId(type, id, idLength)) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL onToken = flag(token), yes = CK_TRUE;
  std::string labelText = label ? label : "";
  // A null id is swapped for the address of a local with length 0, so the string constructor gets
  // a valid pointer and copies nothing.
  std::string idText(reinterpret_cast<const char*>(id ? id : &yes), id ? idLength : 0);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},  {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes},        {CKA_DECRYPT, &yes, sizeof yes},
      {CKA_WRAP, &yes, sizeof yes},           {CKA_UNWRAP, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &yes, sizeof yes},    {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_ID, idText.data(), idText.size()},
  };
  CK_OBJECT_HANDLE handle = 0;
  if (record(module->C_GenerateKey(session, &keyGenMechanism, tmpl, std::size(tmpl), &handle)) !=
      CKR_OK)
    return 0;
  // The new key becomes the default for the secretEncrypt and secretDecrypt overloads without a
  // key argument. The reload then lets secretKeyWithId find it.
  secretKeyHandle = handle;
  loadObjectTables();
  record(CKR_OK);
  return 255;
}

// The label follows the chosen generator. The default branch also stops password-based generators,
// whose keys come from a password and not from this call.
int CryptoDevice::generateSecretKey(const uint8_t* id, unsigned idLength, bool token) {
  const char* label = nullptr;
  switch (keyGenMechanism.mechanism) {
    case CKM_DES_KEY_GEN: label = "DES Key"; break;
    case CKM_DES2_KEY_GEN: label = "DES2 Key"; break;
    case CKM_DES3_KEY_GEN: label = "DES3 Key"; break;
    default: record(CKR_MECHANISM_INVALID); return 0;
  }
  return generateSecretKey(id, idLength, label, token);
}

uint8_t* CryptoDevice::secretOperation(const uint8_t* data, size_t n, size_t* outLength,
                                       CK_OBJECT_HANDLE key, bool decrypt) {
  // Set to 0 first, so every early return leaves a defined length.
  if (outLength) *outLength = 0;
  if (!data && n) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  // Mechanism 0 is what setCipherAlgorithm leaves after an unknown OID, and it stands for no
  // cipher chosen.
  if (!module || cipherMechanism.mechanism == 0) {
    record(module ? CKR_MECHANISM_INVALID : CKR_CRYPTOKI_NOT_INITIALIZED);
    return nullptr;
  }
  // The bound leaves room for padding: with an 8-byte block, 20 bytes pad to 24, well under the
  // limit of 84.
  return cipherOperation(&cipherMechanism, data, n, outLength, key, decrypt, n + kCipherGrowth);
}

uint8_t* CryptoDevice::secretEncrypt(const uint8_t* data, size_t n, size_t* outLength,
                                     CK_OBJECT_HANDLE key) {
  return secretOperation(data, n, outLength, key, false);
}

uint8_t* CryptoDevice::secretDecrypt(const uint8_t* data, size_t n, size_t* outLength,
                                     CK_OBJECT_HANDLE key) {
  return secretOperation(data, n, outLength, key, true);
}

// The output length is not reported, so the caller must know it by other means; with a padding
// cipher it differs from n.
uint8_t* CryptoDevice::secretEncrypt(const uint8_t* data, size_t n, CK_OBJECT_HANDLE key) {
  return secretEncrypt(data, n, nullptr, key);
}

uint8_t* CryptoDevice::secretDecrypt(const uint8_t* data, size_t n, CK_OBJECT_HANDLE key) {
  return secretDecrypt(data, n, nullptr, key);
}

// Uses the key last set in secretKeyHandle, for example by generateSecretKey or unwrapSecretKey.
uint8_t* CryptoDevice::secretEncrypt(const uint8_t* data, size_t n, size_t* outLength) {
  return secretEncrypt(data, n, outLength, secretKeyHandle);
}

uint8_t* CryptoDevice::secretDecrypt(const uint8_t* data, size_t n, size_t* outLength) {
  return secretDecrypt(data, n, outLength, secretKeyHandle);
}

uint8_t* CryptoDevice::secretEncrypt(const uint8_t* data, size_t n) {
  return secretEncrypt(data, n, nullptr, secretKeyHandle);
}

uint8_t* CryptoDevice::secretDecrypt(const uint8_t* data, size_t n) {
  return secretDecrypt(data, n, nullptr, secretKeyHandle);
}

// Shared by both wrapSecretKey overloads, which check module and tables beforehand. wrappingKey
// stays the caller's to destroy.
uint8_t* CryptoDevice::wrapWith(CK_OBJECT_HANDLE wrappingKey, const uint8_t* id, unsigned idLength,
                                size_t* outLength) {
  CK_KEY_TYPE type = 0;
  if (!secretKeyTypeOr(CKR_MECHANISM_INVALID, type)) return nullptr;
  const KeyEntry* e = id || idLength == 0 ? secretKeyWithId(type, id, idLength) : nullptr;
  if (!e) {
    record(CKR_USER_NOT_LOGGED_IN);
    return nullptr;
  }
  // keyMechanism is the RSA mechanism used for wrapping here and for unwrapping in
  // unwrapSecretKey, so both sides need the same choice.
  if (!rsaMechanism(keyMechanism)) return nullptr;
  const CK_OBJECT_HANDLE secret = e->handle;
  std::vector<CK_BYTE> out;
  if (!outputOf(
          [&](CK_BYTE_PTR to, CK_ULONG_PTR got) {
            return module->C_WrapKey(session, &keyMechanism, wrappingKey, secret, to, got);
          },
          kMaxWrapped, out))
    return nullptr;
  // At least one byte is allocated, and the caller frees the array with delete[].
  auto* result = new uint8_t[out.empty() ? 1 : out.size()];
  if (!out.empty()) std::memcpy(result, out.data(), out.size());
  if (outLength) *outLength = out.size();
  return result;
}

uint8_t* CryptoDevice::wrapSecretKey(const uint8_t* id, unsigned idLength, size_t* outLength) {
  if (outLength) *outLength = 0;
  if (!tablesPresent || !module) {
    record(module ? CKR_USER_NOT_LOGGED_IN : CKR_CRYPTOKI_NOT_INITIALIZED);
    return nullptr;
  }
  return wrapWith(publicKeyHandle, id, idLength, outLength);
}

uint8_t* CryptoDevice::wrapSecretKey(const uint8_t* id, unsigned idLength,
                                     const SubjectPublicKeyInfo& key, size_t* outLength) {
  if (outLength) *outLength = 0;
  if (!tablesPresent || !module) {
    record(module ? CKR_USER_NOT_LOGGED_IN : CKR_CRYPTOKI_NOT_INITIALIZED);
    return nullptr;
  }
  CK_KEY_TYPE type = 0;
  if (!secretKeyTypeOr(CKR_MECHANISM_INVALID, type)) return nullptr;
  // wrapWith repeats this lookup; doing it here first means that a bad id fails before a session
  // key is created on the token.
  if (!(id || idLength == 0) || !secretKeyWithId(type, id, idLength)) {
    record(CKR_USER_NOT_LOGGED_IN);
    return nullptr;
  }
  RsaValues values;
  if (!rsaValuesOf(key, values)) return nullptr;
  CK_OBJECT_HANDLE wrapping = createSessionKey(values, SessionKeyUse::Wrap);
  if (!wrapping) return nullptr;
  uint8_t* result = wrapWith(wrapping, id, idLength, outLength);
  // The imported public key serves this one wrap and is destroyed whether or not it succeeded.
  destroySessionKey(wrapping);
  return result;
}

// The key type in the template comes from the device's choice, not from the wrapped bytes, so the
// matching cipher must be set first. On success the new key also becomes the current secret key.
int CryptoDevice::unwrapSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                                  const uint8_t* wrapped, size_t wrappedLength, bool token,
                                  bool extractable) {
  if (!tablesPresent || !module) {
    record(module ? CKR_USER_NOT_LOGGED_IN : CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  CK_KEY_TYPE type = 0;
  if (!secretKeyTypeOr(CKR_MECHANISM_INVALID, type)) return 0;
  if ((!id && idLength) || !wrapped || wrappedLength == 0) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  if (secretKeyWithId(type, id, idLength)) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  if (!rsaMechanism(keyMechanism)) return 0;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL onToken = flag(token), yes = CK_TRUE, canExtract = flag(extractable);
  std::string labelText = label ? label : "";
  std::string idText(reinterpret_cast<const char*>(id ? id : &yes), id ? idLength : 0);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_DECRYPT, &yes, sizeof yes},
      {CKA_WRAP, &yes, sizeof yes},
      {CKA_UNWRAP, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &canExtract, sizeof canExtract},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_ID, idText.data(), idText.size()},
  };
  CK_OBJECT_HANDLE handle = 0;
  if (record(module->C_UnwrapKey(session, &keyMechanism, privateKeyHandle,
                                 const_cast<uint8_t*>(wrapped), wrappedLength, tmpl,
                                 std::size(tmpl), &handle)) != CKR_OK)
    return 0;
  secretKeyHandle = handle;
  loadObjectTables();
  record(CKR_OK);
  return 255;
}

// Keys unwrapped through this overload are extractable, so they can be wrapped again later.
int CryptoDevice::unwrapSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                                  const uint8_t* wrapped, size_t wrappedLength, bool token) {
  return unwrapSecretKey(id, idLength, label, wrapped, wrappedLength, token, true);
}

// Refuses every call: the length is set to 0 and the data and key are ignored.
uint8_t* CryptoDevice::decryptWithKey(const uint8_t*, size_t* length, const Key&) {
  if (length) *length = 0;
  record(CKR_FUNCTION_NOT_SUPPORTED);
  return nullptr;
}
