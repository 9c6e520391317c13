// RSA key pairs, public-key import and export, RSA encryption and decryption.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "Key.h"
#include "SubjectPublicKeyInfo.h"

namespace {

// Longest RSA block of a token (a 16384-bit key).
constexpr CK_ULONG kMaxRsaBlock = 2048;

// 65537 as big-endian bytes (1 * 65536 + 0 * 256 + 1), the exponent used when the caller names
// none. The key methods also borrow its address as a non-null pointer for empty ids.
const uint8_t kF4[] = {0x01, 0x00, 0x01};

// Copies a result into a new[] array that the caller must release with delete[]. Empty input still
// gets a one-byte allocation, so the pointer is non-null and *length, here 0, tells that there is
// no content.
uint8_t* newArray(const std::vector<CK_BYTE>& bytes, size_t* length) {
  auto* out = new uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *length = bytes.size();
  return out;
}

// Builds the RSA public-key structure from raw modulus and exponent bytes. Returns null when
// either number is refused; otherwise the caller owns the object.
SubjectPublicKeyInfo* rsaInfo(const std::string& modulus, const uint8_t* exponent,
                              size_t exponentLength) {
  RSAPublicKey key;
  if (!key.setModulusBytes(reinterpret_cast<const uint8_t*>(modulus.data()),
                           static_cast<uint32_t>(modulus.size())) ||
      !key.setPublicExponentBytes(exponent, static_cast<uint32_t>(exponentLength)))
    return nullptr;
  auto* info = new SubjectPublicKeyInfo();
  // The rsaEncryption identifier of PKCS #1.
  info->setAlgorithm("1.2.840.113549.1.1.1");
  info->setKey(&key);
  return info;
}

}  // namespace

// Runs a PKCS #11 call in the two-step way: a null buffer asks for the length, then the same call
// fills a buffer of that size. The operation must already be initialised, and one initialisation
// serves both calls. On false, out is empty and the reason has gone through record.
bool CryptoDevice::outputOf(const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& call,
                            CK_ULONG max, std::vector<CK_BYTE>& out) {
  out.clear();
  CK_ULONG length = 0;
  if (record(call(nullptr, &length)) != CKR_OK) return false;
  // The length comes from the token, so it is bounded before it decides an allocation.
  if (length > max) {
    record(CKR_DEVICE_ERROR);
    return false;
  }
  // Room for at least one byte: a null buffer would be a second length
  // query and leave the operation active on the token.
  out.resize(length ? length : 1);
  CK_ULONG got = length;
  // A token that claims to have written more than the announced length is treated as failed, since
  // the resize below would otherwise present bytes it never delivered.
  if (record(call(out.data(), &got)) != CKR_OK || got > length) {
    if (got > length) record(CKR_DEVICE_ERROR);
    // A failed call may still have left part of a plaintext in the buffer, so it is wiped before
    // it is given up.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  // The first call may announce an upper bound: with 256 announced and 245 written, the result
  // shrinks to 245 bytes. A zero-length result drops the spare byte here.
  out.resize(got);
  return true;
}

// Accepts the two RSA mechanisms that take no parameter; others, such as OAEP, are recorded as
// CKR_MECHANISM_INVALID before the token is asked.
bool CryptoDevice::rsaMechanism(const CK_MECHANISM& mechanism) {
  if (mechanism.mechanism == CKM_RSA_PKCS || mechanism.mechanism == CKM_RSA_X_509) return true;
  record(CKR_MECHANISM_INVALID);
  return false;
}

// Generates the pair on the token, makes it the selected pair and returns its public half, which
// the caller owns. The object tables must be loaded first, because the check for an id already in
// use reads them. Null means failure.
SubjectPublicKeyInfo* CryptoDevice::generateKeyPair(const uint8_t* id, unsigned idLength,
                                                    const char* label, const uint8_t* exponent,
                                                    size_t exponentLength, CK_ULONG modulusBits,
                                                    bool token, bool extractable,
                                                    const uint8_t* keyUsage) {
  if (!tablesPresent) {
    record(CKR_USER_NOT_LOGGED_IN);
    return nullptr;
  }
  if (!module || (!id && idLength) || !exponent || exponentLength == 0) {
    record(module ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED);
    return nullptr;
  }
  // kF4 only lends a valid address when id is null; the length is then 0, so none of its bytes get
  // into the id.
  std::string idText(reinterpret_cast<const char*>(id ? id : kF4), id ? idLength : 0);
  for (const auto& e : privateKeys) {
    // An id may belong to one RSA private key in the table. Empty ids are exempt, so several keys
    // without an id can exist side by side.
    if (e.keyType == CKK_RSA && !e.id.empty() && e.id == idText) {
      record(CKR_ATTRIBUTE_VALUE_INVALID);
      return nullptr;
    }
  }
  CK_DATE start{};
  time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  // Eight digits and the terminator. CK_DATE holds bare characters without a terminator, so the
  // three parts are copied out at offsets 0, 4 and 6.
  char date[9];
  std::strftime(date, sizeof date, "%Y%m%d", &utc);
  std::memcpy(start.year, date, 4);
  std::memcpy(start.month, date + 4, 2);
  std::memcpy(start.day, date + 6, 2);

  // The mechanism stays in the member that secretKeyType reads, so after this call secret-key
  // lookups are refused until a DES generation mechanism is set there.
  keyGenMechanism = CK_MECHANISM{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  const uint8_t usage = keyUsage ? *keyUsage : 0;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL onToken = flag(token), yes = CK_TRUE, canExtract = flag(extractable);
  // Each flag is set when a bit of its mask is present; 0xC6 covers 0x80, 0x40, 0x04 and 0x02. A
  // usage byte of 0xA0 thus allows signing (0x80) and wrapping (0x20) but not encryption. Without
  // keyUsage the byte is 0 and all three are off.
  CK_BBOOL cipher = flag(usage & 0x10), signing = flag(usage & 0xC6), wrapping = flag(usage & 0x20);
  CK_ULONG bits = modulusBits;
  std::string labelText = label ? label : "";
  // The templates hold pointers, not values, so the locals they refer to must live until
  // C_GenerateKeyPair returns.
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_CLASS, &publicClass, sizeof publicClass},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(exponent), exponentLength},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_ENCRYPT, &cipher, sizeof cipher},
      {CKA_VERIFY, &signing, sizeof signing},
      {CKA_VERIFY_RECOVER, &signing, sizeof signing},
      {CKA_WRAP, &wrapping, sizeof wrapping},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_ID, idText.data(), idText.size()},
  };
  // Mirrors the public template: decrypt, sign and unwrap take the flags that encrypt, verify and
  // wrap have there, and both halves share the label and id. The shared id is what lets
  // removePrivateKey find the matching public key.
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_CLASS, &privateClass, sizeof privateClass},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_DECRYPT, &cipher, sizeof cipher},
      {CKA_SIGN, &signing, sizeof signing},
      {CKA_SIGN_RECOVER, &signing, sizeof signing},
      {CKA_UNWRAP, &wrapping, sizeof wrapping},
      {CKA_EXTRACTABLE, &canExtract, sizeof canExtract},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_ID, idText.data(), idText.size()},
      {CKA_START_DATE, &start, sizeof start},
  };
  CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
  if (record(module->C_GenerateKeyPair(
          session, &keyGenMechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
          std::size(privateTemplate), &publicHandle, &privateHandle)) != CKR_OK)
    return nullptr;
  // The pair exists on the token from here on, so it becomes the selected pair even if reading the
  // modulus back fails below.
  publicKeyHandle = publicHandle;
  privateKeyHandle = privateHandle;
  std::string modulus;
  // readAttribute reports an absent attribute as CKR_OK with an empty value, so the return code
  // alone does not prove that there is a modulus.
  if (record(readAttribute(publicHandle, CKA_MODULUS, modulus)) != CKR_OK || modulus.empty()) {
    if (lastError == CKR_OK) record(CKR_ATTRIBUTE_TYPE_INVALID);
    loadObjectTables();
    return nullptr;
  }
  // The modulus is read from the token, while the exponent is the one the caller asked for.
  SubjectPublicKeyInfo* result = rsaInfo(modulus, exponent, exponentLength);
  CK_RV rv = lastError;
  // The reload makes the new pair visible to the table lookups. If it fails, its error code stays
  // in lastError although the public key is still returned, so judge success by the pointer.
  loadObjectTables();
  if (lastError == CKR_OK) record(rv);
  return result;
}

SubjectPublicKeyInfo* CryptoDevice::generateKeyPair(const uint8_t* id, unsigned idLength,
                                                    const uint8_t* exponent, size_t exponentLength,
                                                    CK_ULONG modulusBits, bool token,
                                                    bool extractable, const uint8_t* keyUsage) {
  return generateKeyPair(id, idLength, "RSA Key", exponent, exponentLength, modulusBits, token,
                         extractable, keyUsage);
}

// Uses exponent 65537 and, through the next overload, the label "RSA Key".
SubjectPublicKeyInfo* CryptoDevice::generateKeyPair(const uint8_t* id, unsigned idLength,
                                                    CK_ULONG modulusBits, bool token,
                                                    bool extractable, const uint8_t* keyUsage) {
  return generateKeyPair(id, idLength, kF4, sizeof kF4, modulusBits, token, extractable, keyUsage);
}

// For callers who want the handle alone: the public-key object is freed on return and serves just
// as the sign of success. 0 means failure.
CK_OBJECT_HANDLE CryptoDevice::generateKeyPairHandle(const uint8_t* id, unsigned idLength,
                                                     CK_ULONG modulusBits, bool token,
                                                     bool extractable, const uint8_t* keyUsage) {
  std::unique_ptr<SubjectPublicKeyInfo> info(
      generateKeyPair(id, idLength, modulusBits, token, extractable, keyUsage));
  return info ? privateKeyHandle : 0;
}

// Creates a public-key object on the token from the given key and selects it. Returns 255 on
// success and 0 on failure, and needs loaded tables for the id check.
int CryptoDevice::importPublicKey(const uint8_t* id, unsigned idLength, const char* label,
                                  const SubjectPublicKeyInfo& key, bool token) {
  if (!tablesPresent) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  if (!module || (!id && idLength)) {
    record(module ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  std::string idText(reinterpret_cast<const char*>(id ? id : kF4), id ? idLength : 0);
  // The id of an RSA private key in the table cannot be taken by an imported public key; empty ids
  // do not clash.
  for (const auto& e : privateKeys) {
    if (e.keyType == CKK_RSA && !e.id.empty() && e.id == idText) {
      record(CKR_USER_NOT_LOGGED_IN);
      return 0;
    }
  }
  RsaValues values;
  // The template below points into values, so the numbers must be extracted first and must outlive
  // C_CreateObject.
  if (!rsaValuesOf(key, values)) return 0;
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL onToken = flag(token), yes = CK_TRUE;
  std::string labelText = label ? label : "";
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_PUBLIC_EXPONENT, values.exponent.data(), values.exponent.size()},
      {CKA_MODULUS, values.modulus.data(), values.modulus.size()},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_ID, idText.data(), idText.size()},
  };
  CK_OBJECT_HANDLE handle = 0;
  if (record(module->C_CreateObject(session, tmpl, std::size(tmpl), &handle)) != CKR_OK) return 0;
  publicKeyHandle = handle;
  loadObjectTables();
  // The key has been created by now, so the import counts as successful whatever the reload
  // recorded.
  record(CKR_OK);
  return 255;
}

int CryptoDevice::importPublicKey(const uint8_t* id, unsigned idLength,
                                  const SubjectPublicKeyInfo& key, bool token) {
  return importPublicKey(id, idLength, "RSA Key", key, token);
}

// Token and session imports get different one-byte ids, 01 and 02. Imports of the same kind share
// an id, so pass an id of your own to tell them apart.
int CryptoDevice::importPublicKey(const SubjectPublicKeyInfo& key, bool token) {
  const uint8_t id = token ? 0x01 : 0x02;
  return importPublicKey(&id, 1, key, token);
}

// Reads both numbers from the token and builds a structure that the caller owns. An absent number
// arrives as an empty string and ends as CKR_ATTRIBUTE_TYPE_INVALID, as does one that rsaInfo
// refuses.
SubjectPublicKeyInfo* CryptoDevice::publicKeyOf(CK_OBJECT_HANDLE handle) {
  std::string modulus, exponent;
  if (record(readAttribute(handle, CKA_MODULUS, modulus)) != CKR_OK ||
      record(readAttribute(handle, CKA_PUBLIC_EXPONENT, exponent)) != CKR_OK)
    return nullptr;
  SubjectPublicKeyInfo* info =
      modulus.empty() || exponent.empty()
          ? nullptr
          : rsaInfo(modulus, reinterpret_cast<const uint8_t*>(exponent.data()), exponent.size());
  if (!info) record(CKR_ATTRIBUTE_TYPE_INVALID);
  return info;
}

SubjectPublicKeyInfo* CryptoDevice::getPublicKeyById(const uint8_t* id, size_t n) {
  // With the cache off the token itself is searched, and a miss is final. Otherwise the table
  // answers; when no tables are loaded, findKey records that.
  if (!objectCacheEnabled && tablesPresent) {
    CK_OBJECT_HANDLE handle = findObjectById(id, n, CKO_PUBLIC_KEY);
    return handle ? publicKeyOf(handle) : nullptr;
  }
  const KeyEntry* e = findKey(publicKeys, CKK_RSA, nullptr, id, n, false);
  return e ? publicKeyOf(e->handle) : nullptr;
}

// Labels are looked up in the table whether or not the object cache is enabled; the first RSA key
// with the label wins.
SubjectPublicKeyInfo* CryptoDevice::getPublicKeyByLabel(const char* label) {
  const KeyEntry* e = findKey(publicKeys, CKK_RSA, label, nullptr, 0, true);
  return e ? publicKeyOf(e->handle) : nullptr;
}

// Common entry of the RSA encrypt and decrypt methods. *length is the input size on entry and the
// output size on success; on failure it keeps its value and null is returned. The result is a
// new[] array owned by the caller.
uint8_t* CryptoDevice::rsaOperation(const CK_MECHANISM& mechanism, const uint8_t* data,
                                    size_t* length, CK_OBJECT_HANDLE key, bool decrypt) {
  if (!length || (!data && *length)) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  // A ciphertext of zero bytes alone is refused without asking the token: 00 00 stops here, 00 01
  // goes on. Empty input is refused too, because all_of is true for an empty range.
  if (decrypt && std::all_of(data, data + *length, [](uint8_t b) { return b == 0; })) {
    record(CKR_ENCRYPTED_DATA_INVALID);
    return nullptr;
  }
  if (!module) {
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return nullptr;
  }
  if (!rsaMechanism(mechanism)) return nullptr;
  // C_EncryptInit and C_DecryptInit take a non-const mechanism, hence the copy.
  CK_MECHANISM m = mechanism;
  return cipherOperation(&m, data, *length, length, key, decrypt, kMaxRsaBlock);
}

// Initialises the operation, lets outputOf run its two calls and hands back a new[] copy. It uses
// module unchecked, so callers must have tested it. max limits the length accepted from the token.
uint8_t* CryptoDevice::cipherOperation(CK_MECHANISM* mechanism, const uint8_t* data, size_t n,
                                       size_t* outLength, CK_OBJECT_HANDLE key, bool decrypt,
                                       CK_ULONG max) {
  CK_RV rv = decrypt ? module->C_DecryptInit(session, mechanism, key)
                     : module->C_EncryptInit(session, mechanism, key);
  if (record(rv) != CKR_OK) return nullptr;
  static CK_BYTE none[1];
  // Gives the token a valid input address even when there is no data.
  CK_BYTE_PTR in = data ? const_cast<uint8_t*>(data) : none;
  std::vector<CK_BYTE> out;
  if (!outputOf(
          [&](CK_BYTE_PTR to, CK_ULONG_PTR got) {
            return decrypt ? module->C_Decrypt(session, in, n, to, got)
                           : module->C_Encrypt(session, in, n, to, got);
          },
          max, out))
    return nullptr;
  size_t length = 0;
  uint8_t* result = newArray(out, &length);
  // Freeing a vector does not clear it, and after decryption it holds the plaintext.
  OPENSSL_cleanse(out.data(), out.size());
  if (outLength) *outLength = length;
  return result;
}

uint8_t* CryptoDevice::encryptWith(const CK_MECHANISM& mechanism, const uint8_t* data,
                                   size_t* length, CK_OBJECT_HANDLE key) {
  return rsaOperation(mechanism, data, length, key, false);
}

uint8_t* CryptoDevice::decryptWith(const CK_MECHANISM& mechanism, const uint8_t* data,
                                   size_t* length, CK_OBJECT_HANDLE key) {
  return rsaOperation(mechanism, data, length, key, true);
}

// Encrypts with a key that is not on the token by loading it as a temporary object. That object is
// destroyed whether or not the encryption worked.
uint8_t* CryptoDevice::encryptWithInfo(const CK_MECHANISM& mechanism, const uint8_t* data,
                                       size_t* length, const SubjectPublicKeyInfo& key) {
  RsaValues values;
  if (!rsaValuesOf(key, values)) return nullptr;
  CK_OBJECT_HANDLE handle = createSessionKey(values, SessionKeyUse::Encrypt);
  if (!handle) return nullptr;
  uint8_t* result = encryptWith(mechanism, data, length, handle);
  destroySessionKey(handle);
  return result;
}

// Uses the mechanism held in keyMechanism, which rsaMechanism must accept; the raw methods below
// ignore that member.
uint8_t* CryptoDevice::publicEncrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key) {
  return encryptWith(keyMechanism, data, length, key);
}

// Works with the selected public key, as set by key generation, import or the select methods. The
// handle is 0 after that key has been removed.
uint8_t* CryptoDevice::publicEncrypt(const uint8_t* data, size_t* length) {
  return encryptWith(keyMechanism, data, length, publicKeyHandle);
}

uint8_t* CryptoDevice::publicEncrypt(const uint8_t* data, size_t* length,
                                     const SubjectPublicKeyInfo& key) {
  return encryptWithInfo(keyMechanism, data, length, key);
}

uint8_t* CryptoDevice::privateDecrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key) {
  return decryptWith(keyMechanism, data, length, key);
}

// Works with the selected private key, which generateKeyPair and the selectPrivateKey methods set.
uint8_t* CryptoDevice::privateDecrypt(const uint8_t* data, size_t* length) {
  return decryptWith(keyMechanism, data, length, privateKeyHandle);
}

namespace {
// RSA without padding: the token applies the bare operation, so any padding is the caller's
// business.
const CK_MECHANISM kRaw{CKM_RSA_X_509, nullptr, 0};
}

uint8_t* CryptoDevice::rawPublicEncrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key) {
  return encryptWith(kRaw, data, length, key);
}

uint8_t* CryptoDevice::rawPublicEncrypt(const uint8_t* data, size_t* length) {
  return encryptWith(kRaw, data, length, publicKeyHandle);
}

uint8_t* CryptoDevice::rawPublicEncrypt(const uint8_t* data, size_t* length,
                                        const SubjectPublicKeyInfo& key) {
  return encryptWithInfo(kRaw, data, length, key);
}

uint8_t* CryptoDevice::rawPrivateDecrypt(const uint8_t* data, size_t* length,
                                         CK_OBJECT_HANDLE key) {
  return decryptWith(kRaw, data, length, key);
}

uint8_t* CryptoDevice::rawPrivateDecrypt(const uint8_t* data, size_t* length) {
  return decryptWith(kRaw, data, length, privateKeyHandle);
}

// The private operation cannot be done with a public key, so this overload refuses each call.
uint8_t* CryptoDevice::rawPrivateDecrypt(const uint8_t*, size_t*, const SubjectPublicKeyInfo&) {
  record(CKR_KEY_FUNCTION_NOT_PERMITTED);
  return nullptr;
}
