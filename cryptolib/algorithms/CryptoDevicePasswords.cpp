// Password-based operations on the token: the HMAC-SHA1 MAC with a key
// derived from a password, PKCS#5 and PKCS#12 password-based encryption, and
// RSA private keys wrapped under a password or under the selected secret key.
//
// Every derived key is a session object made by C_GenerateKey for one
// operation and destroyed before it returns. The password and the IV buffer
// are lent to pbeParams for the token calls only; no token call runs with a
// key handle of 0.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "CharacterSets.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PbeMechanisms.h"

namespace {

// Longest output of a password-based cipher beyond its input.
constexpr CK_ULONG kPasswordCipherGrowth = 64;
// Longest wrapped private key accepted from a token (a PKCS#8 RSA key of
// 16384 bits is under 10 KiB).
constexpr CK_ULONG kMaxWrappedPrivateKey = 64 * 1024;
// Largest iteration count accepted, the top of a signed 32-bit integer. A negative count, once
// converted to the unsigned ulIteration, would land above it and be refused along with the
// oversized ones.
constexpr CK_ULONG kMaxIterations = 0x7FFFFFFF;

// The two key labels are arrays rather than pointers so that sizeof counts the terminating zero
// byte, which becomes part of CKA_LABEL: 14 characters give 15 bytes. kUnwrappedLabel is handed on
// as a C string instead and reaches the token without its zero byte.
constexpr char kMacKeyLabel[] = "PBA Secret Key";
constexpr char kPbeKeyLabel[] = "PBE Secret Key";
constexpr char kUnwrappedLabel[] = "RSA Private Key";

// The caller frees the result with delete[]. An empty input still yields a one-byte array and a
// length of 0, which callers can tell from the null that means failure. length may be null.
uint8_t* newCopy(const std::vector<CK_BYTE>& bytes, size_t* length) {
  auto* out = new uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  if (length) *length = bytes.size();
  return out;
}

}  // namespace

// Lends the password and a zeroed IV buffer to pbeParams for one operation;
// both are taken back, and the IV wiped, when the scope ends.
class CryptoDevice::PasswordScope {
 public:
  // pbeParams now holds raw pointers to the caller's password and to this object's iv, so the
  // scope has to live until key generation is over. Two scopes on the same parameters must not
  // overlap, because the destructor nulls the fields instead of restoring earlier values.
  PasswordScope(CkPbeParams& params, const uint8_t* password, size_t length) : params_(params) {
    params_.pInitVector = iv;
    params_.pPassword = const_cast<uint8_t*>(password);
    params_.ulPasswordLen = length;
  }
  // pSalt and ulIteration are left alone: they belong to the chosen algorithm and serve the next
  // call without another setPbeParameters.
  ~PasswordScope() {
    params_.pInitVector = nullptr;
    params_.pPassword = nullptr;
    params_.ulPasswordLen = 0;
    OPENSSL_cleanse(iv, sizeof iv);
  }
  // A copy would share params_ with the first scope, and its destructor would null the password
  // and IV fields while the first was still in use.
  PasswordScope(const PasswordScope&) = delete;
  PasswordScope& operator=(const PasswordScope&) = delete;

  // The token writes the IV derived from the password here during C_GenerateKey; pbeCipher then
  // copies these eight bytes out.
  CK_BYTE iv[8] = {};

 private:
  CkPbeParams& params_;
};

// pSalt points into pbeSalt, so that vector must not change without the pointer and length being
// set again, as is done here. The iteration count is stored as it comes; passwordCallReady rejects
// one that is out of range just before use.
void CryptoDevice::setPbeParameters(const PBEParameter& parameters) {
  // clear() only drops the size and leaves the bytes in memory, so the wipe has to come first.
  if (!pbeSalt.empty()) OPENSSL_cleanse(pbeSalt.data(), pbeSalt.size());
  pbeSalt.clear();
  // getSalt hands over an array that is freed here. A null result leaves pSalt null and ulSaltLen
  // 0.
  std::unique_ptr<uint8_t[]> salt(parameters.getSalt());
  if (salt) pbeSalt.assign(salt.get(), salt.get() + parameters.getSaltLength());
  pbeParams.pSalt = pbeSalt.empty() ? nullptr : pbeSalt.data();
  pbeParams.ulSaltLen = pbeSalt.size();
  pbeParams.ulIteration = parameters.getIterationCount();
}

// Checks that hold before any token call of a password-based operation.
bool CryptoDevice::passwordCallReady(const uint8_t* data, size_t n, const uint8_t* password,
                                     size_t passwordLength) {
  // The first failed check decides the recorded error: module and session, then the pointers, then
  // the iteration count.
  if (!module || session == 0) {
    record(CKR_SESSION_HANDLE_INVALID);
    return false;
  }
  // A null pointer is refused only with a nonzero length, so empty data and an empty password both
  // pass.
  if ((!data && n) || (!password && passwordLength)) {
    record(CKR_ARGUMENTS_BAD);
    return false;
  }
  // ulIteration is unsigned, so the lower bound catches exactly 0.
  if (pbeParams.ulIteration < 1 || pbeParams.ulIteration > kMaxIterations) {
    record(CKR_MECHANISM_PARAM_INVALID);
    return false;
  }
  return true;
}

// Reads password, salt and count through pbeParams, so a PasswordScope must be alive. Returns 0
// with the error recorded, or a session key that the caller has to pass to destroySessionKey.
CK_OBJECT_HANDLE CryptoDevice::generateMacKey() {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  std::string label(kMacKeyLabel, sizeof kMacKeyLabel);  // with its zero byte
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &no, sizeof no},     {CKA_LABEL, label.data(), label.size()},
      {CKA_PRIVATE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},  {CKA_EXTRACTABLE, &yes, sizeof yes},
  };
  CK_MECHANISM mechanism{CKM_PBA_SHA1_WITH_SHA1_HMAC, &pbeParams, sizeof pbeParams};
  CK_OBJECT_HANDLE key = 0;
  if (record(module->C_GenerateKey(session, &mechanism, tmpl, std::size(tmpl), &key)) != CKR_OK)
    return 0;
  // Callers take 0 as failure. Without this line, a token that reports success but leaves the
  // handle at 0 would make them fail with CKR_OK as the last error.
  if (key == 0) record(CKR_DEVICE_ERROR);
  return key;
}

// The same call that makes the key also fills the scope's IV, so pbeCipher may run only after it.
// With full set, the template adds the label, extractability and the wrap and unwrap rights, which
// the private key operations need because they use the key in C_WrapKey and C_UnwrapKey.
CK_OBJECT_HANDLE CryptoDevice::generatePbeKey(CK_MECHANISM_TYPE keyGen, CK_KEY_TYPE type,
                                              bool full) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  std::string label(kPbeKeyLabel, sizeof kPbeKeyLabel);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &no, sizeof no},     {CKA_LABEL, label.data(), label.size()},
      {CKA_PRIVATE, &yes, sizeof yes}, {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_DECRYPT, &yes, sizeof yes}, {CKA_EXTRACTABLE, &yes, sizeof yes},
      {CKA_WRAP, &yes, sizeof yes},    {CKA_UNWRAP, &yes, sizeof yes},
  };
  // The short form (pbeEncrypt, pbeDecrypt): class, type, token, private,
  // encrypt, decrypt.
  CK_ATTRIBUTE shortTmpl[] = {tmpl[0], tmpl[1], tmpl[2], tmpl[4], tmpl[5], tmpl[6]};
  CK_MECHANISM mechanism{keyGen, &pbeParams, sizeof pbeParams};
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv =
      full ? module->C_GenerateKey(session, &mechanism, tmpl, std::size(tmpl), &key)
           : module->C_GenerateKey(session, &mechanism, shortTmpl, std::size(shortTmpl), &key);
  if (record(rv) != CKR_OK) return 0;
  if (key == 0) record(CKR_DEVICE_ERROR);
  return key;
}

// The cipher mechanism of a password-based row over the IV the token wrote:
// the IV itself, or CK_RC2_CBC_PARAMS with the row's effective bits.
CK_MECHANISM CryptoDevice::pbeCipher(const pbe::Row& row, CK_MECHANISM_TYPE cipher,
                                     const CK_BYTE* iv) {
  // A nonzero rc2Bits selects the RC2 parameter form. The mechanism is returned by value, but its
  // pParameter points into rc2Params or pbeIv, so it holds only until the next pbeCipher or
  // clearPbeCipher.
  if (row.rc2Bits) {
    rc2Params.ulEffectiveBits = row.rc2Bits;
    std::memcpy(rc2Params.iv, iv, sizeof rc2Params.iv);
    return CK_MECHANISM{cipher, &rc2Params, sizeof rc2Params};
  }
  pbeIv.assign(iv, iv + 8);
  return CK_MECHANISM{cipher, pbeIv.data(), pbeIv.size()};
}

// Call this only once the token is done with the mechanism from pbeCipher, whose parameter lies in
// the buffers wiped here.
void CryptoDevice::clearPbeCipher() {
  OPENSSL_cleanse(&rc2Params, sizeof rc2Params);
  if (!pbeIv.empty()) OPENSSL_cleanse(pbeIv.data(), pbeIv.size());
  pbeIv.clear();
}

// ---------------------------------------------------------------- MAC

BitString* CryptoDevice::macSign(const uint8_t* data, size_t n, const uint8_t* password,
                                 size_t passwordLength) {
  // The password MAC must be the current choice in keyGenMechanism. A successful
  // setCipherAlgorithm writes the same field, so choosing a cipher in between replaces that
  // choice.
  if (keyGenMechanism.mechanism != CKM_PBA_SHA1_WITH_SHA1_HMAC) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (!passwordCallReady(data, n, password, passwordLength)) return nullptr;
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE key = generateMacKey();
  if (!key) return nullptr;
  CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
  BitString* mac = nullptr;
  if (record(module->C_SignInit(session, &hmac, key)) == CKR_OK) {
    // Gives C_Sign a non-null pointer when data is null; the byte is not read, since n is then 0.
    static CK_BYTE none[1];
    CK_BYTE_PTR in = data ? const_cast<uint8_t*>(data) : none;
    mac = signatureOf([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
      return module->C_Sign(session, in, n, out, length);
    });
  }
  // Reached after a failed C_SignInit too, so the key is destroyed on both paths; mac is still
  // null in that case.
  destroySessionKey(key);
  return mac;
}

// Returns 255 when the MAC matches and 0 otherwise; the recorded error tells a mismatch from a
// failed call.
int CryptoDevice::macVerify(const BitString& mac, const uint8_t* data, size_t n,
                            const uint8_t* password, size_t passwordLength) {
  if (keyGenMechanism.mechanism != CKM_PBA_SHA1_WITH_SHA1_HMAC) {
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  if (!passwordCallReady(data, n, password, passwordLength)) return 0;
  // An empty MAC is turned down before a key is generated, so this path leaves nothing to destroy.
  if (!mac.getBytesRef() || mac.getLength() == 0) {
    record(CKR_SIGNATURE_LEN_RANGE);
    return 0;
  }
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE key = generateMacKey();
  if (!key) return 0;
  // An HMAC on every kind of device: no separate digest, no RSA rule.
  CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
  if (record(module->C_VerifyInit(session, &hmac, key)) == CKR_OK) {
    static CK_BYTE none[1];
    record(module->C_Verify(session, data ? const_cast<uint8_t*>(data) : none, n,
                            const_cast<uint8_t*>(mac.getBytesRef()), mac.getLength()));
  }
  // The verdict is taken before the key is destroyed, so it rests on C_VerifyInit and C_Verify
  // alone. If the init failed, its error is still in lastError and the result is 0.
  const bool valid = lastError == CKR_OK;
  destroySessionKey(key);
  return valid ? 255 : 0;
}

// The digest bytes themselves are the HMAC message, so this matches a MAC made by macSign over the
// digest, not over the data that was hashed.
int CryptoDevice::macVerifyDigest(const BitString& mac, const DigestInfo& digest,
                                  const uint8_t* password, size_t passwordLength) {
  return macVerify(mac, digest.getDigestRef(), digest.getDigestLength(), password, passwordLength);
}

// ---------------------------------------------------------------- PBE

uint8_t* CryptoDevice::pbeOperation(const uint8_t* data, size_t* length, const uint8_t* password,
                                    size_t passwordLength, bool decrypt) {
  // The key generation mechanism finds the row, and the cipher must agree with it.
  // setCipherAlgorithm sets both together, so a mismatch means that one was changed separately or
  // that no password-based algorithm is chosen.
  const pbe::Row* row = pbe::byKeyGen(keyGenMechanism.mechanism);
  if (!row || cipherMechanism.mechanism != row->cipher) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (!length) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  if (!passwordCallReady(data, *length, password, passwordLength)) return nullptr;
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE key = generatePbeKey(row->keyGen, row->keyType, false);
  if (!key) return nullptr;
  // cipherMechanism carries the derived IV for this call only.
  cipherIv.clear();
  // Must follow generatePbeKey: before that call scope.iv holds only zeros.
  CK_MECHANISM cipher = pbeCipher(*row, row->cipher, scope.iv);
  cipherMechanism = cipher;
  size_t outLength = 0;
  // The last argument bounds the output: 100 bytes of input allow at most 164 bytes of result.
  uint8_t* out = cipherOperation(&cipherMechanism, data, *length, &outLength, key, decrypt,
                                 static_cast<CK_ULONG>(*length) + kPasswordCipherGrowth);
  // The parameter points into buffers that clearPbeCipher is about to wipe, so it is dropped
  // first. The mechanism number stays, which lets the next call pass the row check above.
  cipherMechanism.pParameter = nullptr;
  cipherMechanism.ulParameterLen = 0;
  clearPbeCipher();
  destroySessionKey(key);
  // *length is the input size on entry and the output size on success; after a failure it keeps
  // the input size.
  if (out) *length = outLength;
  return out;
}

// Algorithm, salt and count must have been set beforehand, for instance by setCipherAlgorithm with
// an AlgorithmIdentifier. pkcs12Encrypt takes them from its own argument instead.
uint8_t* CryptoDevice::pbeEncrypt(const uint8_t* data, size_t* length, const uint8_t* password,
                                  size_t passwordLength) {
  return pbeOperation(data, length, password, passwordLength, false);
}

// Key and IV are derived afresh, so the same algorithm, salt, count and password are enough to
// undo pbeEncrypt; nothing has to be kept from the encrypting call.
uint8_t* CryptoDevice::pbeDecrypt(const uint8_t* data, size_t* length, const uint8_t* password,
                                  size_t passwordLength) {
  return pbeOperation(data, length, password, passwordLength, true);
}

// ---------------------------------------------------------------- PKCS#12

// The PKCS#12 row of the algorithm with its parameters taken into pbeParams;
// null (CKR_MECHANISM_INVALID, or the failed check) when the operation may
// not reach the token.
const pbe::Row* CryptoDevice::pkcs12Prepare(const AlgorithmIdentifier& algorithm,
                                            const uint8_t* data, size_t n, const uint8_t* password,
                                            size_t passwordLength) {
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  const pbe::Row* row = pbe::byOid(oid.get());
  // A known password-based algorithm is still refused unless its row is marked pkcs12.
  if (!row || !row->pkcs12) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  // Parameters of another type, or none, are replaced by a default PBEParameter, so salt and count
  // left by an earlier algorithm cannot slip into this one. The new values stay in pbeParams after
  // the operation and are what a later pbeEncrypt or macSign would use.
  const auto* params = dynamic_cast<const PBEParameter*>(algorithm.getParametersRef());
  setPbeParameters(params ? *params : PBEParameter());
  return passwordCallReady(data, n, password, passwordLength) ? row : nullptr;
}

// Works like pbeOperation but takes the row from the algorithm argument and keeps its mechanism in
// a local variable, so the cipher chosen on the device is not disturbed.
uint8_t* CryptoDevice::pkcs12Operation(const AlgorithmIdentifier& algorithm,
                                       const uint8_t* password, size_t passwordLength,
                                       const uint8_t* data, size_t* length, bool decrypt) {
  if (!length) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  const pbe::Row* row = pkcs12Prepare(algorithm, data, *length, password, passwordLength);
  if (!row) return nullptr;
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE key = generatePbeKey(row->keyGen, row->keyType, true);
  if (!key) return nullptr;
  CK_MECHANISM cipher = pbeCipher(*row, row->cipher, scope.iv);
  size_t outLength = 0;
  uint8_t* out = cipherOperation(&cipher, data, *length, &outLength, key, decrypt,
                                 static_cast<CK_ULONG>(*length) + kPasswordCipherGrowth);
  // The cipher call is finished here, so the IV buffers can go. Both cleanup steps run whether or
  // not out is null.
  clearPbeCipher();
  destroySessionKey(key);
  if (out) *length = outLength;
  return out;
}

uint8_t* CryptoDevice::pkcs12Encrypt(const AlgorithmIdentifier& algorithm, const uint8_t* password,
                                     size_t passwordLength, const uint8_t* data, size_t* length) {
  return pkcs12Operation(algorithm, password, passwordLength, data, length, false);
}

uint8_t* CryptoDevice::pkcs12Decrypt(const AlgorithmIdentifier& algorithm, const uint8_t* password,
                                     size_t passwordLength, const uint8_t* data, size_t* length) {
  return pkcs12Operation(algorithm, password, passwordLength, data, length, true);
}

// ------------------------------------------------- private keys under a password

const CryptoDevice::KeyEntry* CryptoDevice::rsaPrivateKeyWithId(const uint8_t* id, size_t n) {
  // An empty id matches a key whose id is empty; the n == 0 test also keeps memcmp away from a
  // null id. The result points into privateKeys, so it must not be held across a reload of the
  // tables.
  for (const auto& e : privateKeys)
    if (e.keyType == CKK_RSA && e.id.size() == n &&
        (n == 0 || std::memcmp(e.id.data(), id, n) == 0))
      return &e;
  return nullptr;
}

CK_OBJECT_HANDLE CryptoDevice::privateKeyForWrap(const uint8_t* id, unsigned idLength) {
  if (!requireObjectTables()) return 0;
  // A null id with a nonzero length skips the lookup and ends in the same CKR_ARGUMENTS_BAD as an
  // id that matches no key. A null id with length 0 looks for the key with an empty id.
  const KeyEntry* e = (id || !idLength) ? rsaPrivateKeyWithId(id, idLength) : nullptr;
  if (!e) record(CKR_ARGUMENTS_BAD);
  return e ? e->handle : 0;
}

uint8_t* CryptoDevice::wrapPrivateKeyBytesWithPassword(const uint8_t* password,
                                                       size_t passwordLength, CK_OBJECT_HANDLE key,
                                                       const AlgorithmIdentifier& algorithm,
                                                       size_t* outLength) {
  if (key == 0) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  // There is no input data to check, since the key to be wrapped is named by its handle; null with
  // length 0 passes the pointer test.
  const pbe::Row* row = pkcs12Prepare(algorithm, nullptr, 0, password, passwordLength);
  if (!row) return nullptr;
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE pbeKey = generatePbeKey(row->keyGen, row->keyType, true);
  if (!pbeKey) return nullptr;
  // Private keys travel PKCS#5-padded: the plain CBC mechanisms wrap secret
  // keys only.
  CK_MECHANISM cipher = pbeCipher(*row, row->cipher, scope.iv);
  std::vector<CK_BYTE> out;
  const bool ok = outputOf(
      [&](CK_BYTE_PTR to, CK_ULONG_PTR length) {
        return module->C_WrapKey(session, &cipher, pbeKey, key, to, length);
      },
      kMaxWrappedPrivateKey, out);
  // Cleanup comes before the test of ok, so a failed wrap leaves neither IV bytes nor the derived
  // key behind. outLength is written only on success.
  clearPbeCipher();
  destroySessionKey(pbeKey);
  if (!ok) return nullptr;
  return newCopy(out, outLength);
}

CK_OBJECT_HANDLE CryptoDevice::unwrapPrivateKeyBytesWithPassword(
    const uint8_t* wrapped, size_t wrappedLength, const AlgorithmIdentifier& algorithm,
    const uint8_t* password, size_t passwordLength, const uint8_t* id, unsigned idLength,
    const char* label, bool token, bool extractable, const uint8_t* keyUsage) {
  if (!requireObjectTables()) return 0;
  if (!wrapped || wrappedLength == 0 || (!id && idLength)) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  // A null id is replaced by the single byte 0xFF, both in the duplicate check and in CKA_ID. A
  // non-null id with length 0 stays empty, so the two cases give different ids.
  const uint8_t noId = 0xFF;
  const uint8_t* keyId = id ? id : &noId;
  const size_t keyIdLength = id ? idLength : 1;
  // Ids must stay unique among RSA private keys, because rsaPrivateKeyWithId returns the first
  // match. The check runs before any key is derived.
  if (rsaPrivateKeyWithId(keyId, keyIdLength)) {
    record(CKR_ATTRIBUTE_VALUE_INVALID);
    return 0;
  }
  const pbe::Row* row = pkcs12Prepare(algorithm, wrapped, wrappedLength, password, passwordLength);
  if (!row) return 0;
  PasswordScope scope(pbeParams, password, passwordLength);
  CK_OBJECT_HANDLE pbeKey = generatePbeKey(row->keyGen, row->keyType, true);
  if (!pbeKey) return 0;
  CK_MECHANISM cipher = pbeCipher(*row, row->cipher, scope.iv);
  // Without keyUsage the byte is 0, and the key may not sign, decrypt or unwrap.
  const uint8_t usage = keyUsage ? *keyUsage : 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  // Each right depends on whether any bit of its mask is set. For usage 0xA0, the mask 0xC6 leaves
  // 0x80, so signing is on; 0x10 leaves 0, so decryption is off; 0x20 leaves 0x20, so unwrapping
  // is on.
  CK_BBOOL onToken = flag(token), yes = CK_TRUE, sign = flag(usage & 0xC6),
           decrypt = flag(usage & 0x10), unwrap = flag(usage & 0x20),
           canExtract = flag(extractable);
  std::string labelText = label ? label : "";
  std::string idText(reinterpret_cast<const char*>(keyId), keyIdLength);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SIGN, &sign, sizeof sign},
      {CKA_SIGN_RECOVER, &sign, sizeof sign},
      {CKA_DECRYPT, &decrypt, sizeof decrypt},
      {CKA_UNWRAP, &unwrap, sizeof unwrap},
      {CKA_EXTRACTABLE, &canExtract, sizeof canExtract},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_ID, idText.data(), idText.size()},
  };
  CK_OBJECT_HANDLE newKey = 0;
  record(module->C_UnwrapKey(session, &cipher, pbeKey, const_cast<uint8_t*>(wrapped), wrappedLength,
                             tmpl, std::size(tmpl), &newKey));
  // Saved at once, so that destroying the password key cannot affect which result is tested.
  const CK_RV rv = lastError;
  clearPbeCipher();
  destroySessionKey(pbeKey);
  if (rv != CKR_OK) return 0;
  // The reload makes the new key visible to lookups by id. CKR_OK is recorded afterwards so that
  // the last error speaks for the unwrap and not for the reload.
  loadObjectTables();
  record(CKR_OK);
  return newKey;
}

CK_OBJECT_HANDLE CryptoDevice::unwrapPrivateKeyBytesWithPassword(
    const uint8_t* wrapped, size_t wrappedLength, const AlgorithmIdentifier& algorithm,
    const uint8_t* password, size_t passwordLength, const uint8_t* id, unsigned idLength,
    bool token, bool extractable) {
  // The masks combine to 0xF6, which turns on signing, decryption and unwrapping in the full
  // overload.
  const uint8_t everyUse = 0xC6 | 0x10 | 0x20;
  return unwrapPrivateKeyBytesWithPassword(wrapped, wrappedLength, algorithm, password,
                                           passwordLength, id, idLength, kUnwrappedLabel, token,
                                           extractable, &everyUse);
}

// Returns the password in the form PKCS#12 derivation expects, ending in a two-byte zero. The
// caller owns the array and must delete[] it. A null argument returns null without recording an
// error.
uint8_t* CryptoDevice::bmpPassword(const wchar_t* password, size_t* length) {
  if (!password || !length) return nullptr;
  Unicode text(password);
  uint16_t* units = text.toBmpString();
  if (!units) return nullptr;
  // Two bytes for each unit plus two for the terminator: a password of 3 units takes 8 bytes.
  const size_t n = 2 * static_cast<size_t>(text.length()) + 2;
  auto* out = new uint8_t[n];
  std::memcpy(out, units, n);
  // The intermediate array holds the password too, so it is wiped before it is freed.
  OPENSSL_cleanse(units, n);
  delete[] units;
  *length = n;
  return out;
}

// ------------------------------------------- private keys under a secret key

uint8_t* CryptoDevice::wrapPrivateKeyBytes(const uint8_t* id, unsigned idLength,
                                           const AlgorithmIdentifier& algorithm,
                                           size_t* outLength) {
  CK_OBJECT_HANDLE key = privateKeyForWrap(id, idLength);
  if (!key) return nullptr;
  if (secretKeyHandle == 0) {
    record(CKR_ARGUMENTS_BAD);
    return nullptr;
  }
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  // Password-based algorithms are ruled out first, before setCipherAlgorithm can change the
  // device's choice. This overload returns 255 on success, while the one taking an OID string
  // returns 0. The algorithm stays chosen on the device after the call.
  if (pbe::byOid(oid.get()) || setCipherAlgorithm(algorithm) != 255) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  std::vector<CK_BYTE> out;
  if (!outputOf(
          [&](CK_BYTE_PTR to, CK_ULONG_PTR length) {
            return module->C_WrapKey(session, &cipherMechanism, secretKeyHandle, key, to, length);
          },
          kMaxWrappedPrivateKey, out))
    return nullptr;
  return newCopy(out, outLength);
}

// Returns what loadObjectTables reports, not the new handle; the key is then found by its id. A
// null id with length 0 gives an empty CKA_ID here, not the 0xFF byte of the password variant.
int CryptoDevice::unwrapPrivateKeyBytes(const uint8_t* id, unsigned idLength, const char* label,
                                        const uint8_t* wrapped, size_t wrappedLength,
                                        const AlgorithmIdentifier& algorithm, bool token,
                                        bool extractable, const uint8_t* keyUsage) {
  if (!requireObjectTables()) return 0;
  if (!wrapped || wrappedLength == 0 || (!id && idLength)) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  // A duplicate id is reported as CKR_USER_NOT_LOGGED_IN here, whereas the password variant
  // records CKR_ATTRIBUTE_VALUE_INVALID; callers that test the code must know both.
  if (rsaPrivateKeyWithId(id, idLength)) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  if (secretKeyHandle == 0) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  std::unique_ptr<char[]> oid(algorithm.getAlgorithm());
  if (pbe::byOid(oid.get()) || setCipherAlgorithm(algorithm) != 255) {
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  // Uses the same masks as the password variant, so a null keyUsage again gives a key without
  // signing, decryption or unwrapping.
  const uint8_t usage = keyUsage ? *keyUsage : 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL onToken = flag(token), yes = CK_TRUE, decrypt = flag(usage & 0x10),
           sign = flag(usage & 0xC6), unwrap = flag(usage & 0x20), canExtract = flag(extractable);
  std::string labelText = label ? label : "";
  std::string idText =
      id && idLength ? std::string(reinterpret_cast<const char*>(id), idLength) : std::string();
  // Beyond the password variant's template, this one marks the key sensitive and modifiable.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_DECRYPT, &decrypt, sizeof decrypt},
      {CKA_SIGN, &sign, sizeof sign},
      {CKA_SIGN_RECOVER, &sign, sizeof sign},
      {CKA_UNWRAP, &unwrap, sizeof unwrap},
      {CKA_EXTRACTABLE, &canExtract, sizeof canExtract},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_ID, idText.data(), idText.size()},
  };
  CK_OBJECT_HANDLE newKey = 0;
  if (record(module->C_UnwrapKey(session, &cipherMechanism, secretKeyHandle,
                                 const_cast<uint8_t*>(wrapped), wrappedLength, tmpl,
                                 std::size(tmpl), &newKey)) != CKR_OK)
    return 0;
  return loadObjectTables();
}
