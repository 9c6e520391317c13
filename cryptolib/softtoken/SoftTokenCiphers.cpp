// Encryption and decryption, and the operation frame shared with signing
// and verification.
#include <cstring>

#include "Cipher.h"
#include "Crypto.h"
#include "Key.h"
#include "MechanismParameters.h"
#include "SoftTokenModule.h"
#include "SymmetricCore.h"

namespace softtoken {

namespace {

// Runs encryption and decryption for a session and holds the init and lookup steps that signing
// and verification share. initOperation checks the key and its permission, fills an Operation and
// stores it in the session; the encrypt and decrypt calls then reach it through encryptCall. That
// runs cipherStep on new input, which handles DES and RC2 itself and passes RSA on to rsaCipher,
// and hands the kept result to deliver. In chained modes the Operation carries the last ciphertext
// block from part to part. An init call must come first.
constexpr CK_ULONG kMaxCipherInput = 1u << 30;  // the ciphers take 32-bit lengths

// cipherStep sends a mechanism that is not listed here to rsaCipher, so a new block cipher
// mechanism in initCipher needs its case here as well.
bool isSymmetric(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: return true;
    default: return false;
  }
}

// finalCall writes no bytes, so the mechanisms named here turn whole blocks into whole blocks and
// leave nothing to flush. A padded one does not fit, because its last block is known only at the
// end of the data.
bool servesParts(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES3_ECB || m == CKM_DES3_CBC;
}

CK_ATTRIBUTE_TYPE permission(Family f) {
  switch (f) {
    case Family::kEncrypt: return CKA_ENCRYPT;
    case Family::kDecrypt: return CKA_DECRYPT;
    case Family::kSign: return CKA_SIGN;
    case Family::kVerify: return CKA_VERIFY;
    case Family::kSignRecover: return CKA_SIGN_RECOVER;
    case Family::kVerifyRecover: return CKA_VERIFY_RECOVER;
    default: return CKA_VENDOR_DEFINED;
  }
}

// The key object for one cipher call, with the IV given.
std::unique_ptr<Key> symmetricKey(const Operation& op, const uint8_t* iv) {
  // The DES constructors get no length, so the value must already be as long as its key type
  // requires: 8, 16 or 24 bytes.
  const uint8_t* v = op.keyValue.data();
  switch (op.keyType) {
    case CKK_DES: return iv ? std::make_unique<DESKey>(v, iv) : std::make_unique<DESKey>(v);
    case CKK_DES2: return iv ? std::make_unique<DES2Key>(v, iv) : std::make_unique<DES2Key>(v);
    case CKK_DES3: return iv ? std::make_unique<DES3Key>(v, iv) : std::make_unique<DES3Key>(v);
    case CKK_RC2: {
      auto key = std::make_unique<RC2Key>();
      key->setKey(v, static_cast<uint32_t>(op.keyValue.size()));
      key->setEffectiveBits(static_cast<uint32_t>(op.effectiveBits));
      if (iv) key->setIV(iv);
      return key;
    }
    default: return nullptr;
  }
}

}  // namespace

// running() takes a key handle of 0 as no operation, so a fresh Operation makes later calls fail
// until the next init.
void SoftTokenModule::endOperation(Session& s) { s.op = Operation(); }

CK_RV SoftTokenModule::running(CK_SESSION_HANDLE h, Family f, Session** out) {
  CK_RV rv = session(h, out);
  if (rv != CKR_OK) return rv;
  if ((*out)->op.key == 0 || (*out)->op.family != f) return CKR_OPERATION_NOT_INITIALIZED;
  return CKR_OK;
}

// The new Operation is built apart and replaces the one in the session only when every check has
// passed. A failed init therefore leaves a running operation as it was, while a successful one
// discards it.
CK_RV SoftTokenModule::initOperation(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key,
                                     Family f) {
  Session* s = nullptr;
  CK_RV rv = session(h, &s);
  if (rv != CKR_OK) return rv;
  if (!m) return CKR_ARGUMENTS_BAD;
  ObjectEntry* e = entryFor(*s, key);
  if (!e) return CKR_KEY_HANDLE_INVALID;
  if (e->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  bool allowed = false;
  if (!e->object->boolValue(permission(f), &allowed) || !allowed)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // The recover forms need the plain use too: keys stored before the
  // recover forms followed it may say yes to recovery alone.
  if (f == Family::kSignRecover || f == Family::kVerifyRecover) {
    const Family plain = f == Family::kSignRecover ? Family::kSign : Family::kVerify;
    if (!e->object->boolValue(permission(plain), &allowed) || !allowed)
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  Operation op;
  op.family = f;
  op.mechanism = m->mechanism;
  op.key = key;
  rv = (f == Family::kEncrypt || f == Family::kDecrypt) ? initCipher(*s, m, *e->object, &op)
                                                        : initSignature(*s, m, *e->object, &op);
  if (rv != CKR_OK) return rv;
  s->op = std::move(op);
  return CKR_OK;
}

CK_RV SoftTokenModule::initCipher(Session& s, CK_MECHANISM_PTR m, const PKCS11Object& key,
                                  Operation* op) {
  const CK_MECHANISM_TYPE mech = m->mechanism;
  // An object that is no key gets a type of all one bits, which matches none of the key types
  // tested below, so it cannot pass for a key.
  const CK_KEY_TYPE type = key.objectClass() == CKO_SECRET_KEY ||
                                   key.objectClass() == CKO_PUBLIC_KEY ||
                                   key.objectClass() == CKO_PRIVATE_KEY
                               ? key.subtype()
                               : ~CK_KEY_TYPE{0};
  // Null stands for a missing parameter as well as for one of the wrong length; an IV must be
  // exactly one block.
  auto ivParameter = [&]() -> const uint8_t* {
    return m->pParameter && m->ulParameterLen == kCipherBlock
               ? static_cast<const uint8_t*>(m->pParameter)
               : nullptr;
  };
  const uint8_t* iv = nullptr;
  switch (mech) {
    // RSA needs no more than the type check: no key value is copied, since rsaCipher looks the key
    // object up again by its handle.
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: return type == CKK_RSA ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
    case CKM_DES_ECB:
      if (type != CKK_DES) return CKR_KEY_TYPE_INCONSISTENT;
      op->cipherMode = 1;
      break;
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      if (type != CKK_DES) return CKR_KEY_TYPE_INCONSISTENT;
      if (!(iv = ivParameter())) return CKR_MECHANISM_PARAM_INVALID;
      op->cipherMode = 2;
      break;
    case CKM_DES3_ECB:
      if (type != CKK_DES2 && type != CKK_DES3) return CKR_KEY_TYPE_INCONSISTENT;
      // The mode number carries the key form as well as the chaining: 5 and 6 are ECB and CBC with
      // a two-key value, 8 and 9 the same with three keys. Single DES and RC2 use 1 and 2.
      op->cipherMode = type == CKK_DES2 ? 5 : 8;
      break;
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      if (!(iv = ivParameter())) return CKR_MECHANISM_PARAM_INVALID;
      if (type != CKK_DES2 && type != CKK_DES3) return CKR_KEY_TYPE_INCONSISTENT;
      op->cipherMode = type == CKK_DES2 ? 6 : 9;
      break;
    case CKM_RC2_ECB:
      if (type != CKK_RC2) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_ULONG))
        return CKR_MECHANISM_PARAM_INVALID;
      op->effectiveBits = *static_cast<const CK_ULONG*>(m->pParameter);
      op->cipherMode = 1;
      break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: {
      if (type != CKK_RC2) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(Rc2CbcParams))
        return CKR_MECHANISM_PARAM_INVALID;
      const auto* p = static_cast<const Rc2CbcParams*>(m->pParameter);
      op->effectiveBits = p->ulEffectiveBits;
      iv = p->iv;
      op->cipherMode = 2;
      break;
    }
    default: return CKR_MECHANISM_INVALID;
  }
  // Only the RC2 cases set this value from the caller's parameter; 1024 is the largest effective
  // key size RC2 defines.
  if (op->effectiveBits > 1024) return CKR_MECHANISM_PARAM_INVALID;
  const WipedBytes* value = key.bytes(CKA_VALUE);
  if (!value || value->empty()) return CKR_KEY_TYPE_INCONSISTENT;
  op->keyValue = *value;
  op->keyType = type;
  if (iv) {
    // Key value and IV are both copied, because the key object and the caller's mechanism memory
    // need not outlive this call. From here on chain changes with the data.
    std::memcpy(op->chain, iv, kCipherBlock);
    op->chained = true;
  }
  // This trial setup lets a key or mode that the cipher refuses fail at init. cipherStep builds
  // the key and sets up the cipher again for its data.
  std::unique_ptr<Key> k = symmetricKey(*op, op->chained ? op->chain : nullptr);
  Cipher* cipher = type == CKK_RC2 ? static_cast<Cipher*>(s.algorithms->rc2.get())
                                   : static_cast<Cipher*>(s.algorithms->des.get());
  const bool ok = op->family == Family::kEncrypt ? cipher->initEncrypt(k.get(), op->cipherMode)
                                                 : cipher->initDecrypt(k.get(), op->cipherMode);
  return ok ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV SoftTokenModule::cipherStep(Session& s, Operation& op, const uint8_t* in, CK_ULONG n,
                                  bool encrypt, WipedBytes* out) {
  if (!isSymmetric(op.mechanism)) return rsaCipher(s, op, in, n, encrypt, out);
  const bool padded = isPadded(op.mechanism);
  // The limit keeps the length within 32 bits for the casts below, even after padding has added up
  // to a block.
  if (n > kMaxCipherInput) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  // Only padded encryption may take a partial block: 13 bytes are padded to 16 there, while
  // unpadded DES refuses them.
  if (n % kCipherBlock != 0 && !(encrypt && padded))
    return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (!encrypt && padded && n == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  std::vector<uint8_t> input;
  if (encrypt && padded) input = orvo::core::pkcs5Pad(in, n);
  // Padding adds at least one byte, so 16 bytes become 24 and an empty message becomes 8. An empty
  // input vector therefore means that the caller's bytes are used directly.
  const uint8_t* src = input.empty() ? in : input.data();
  const CK_ULONG len = input.empty() ? n : input.size();
  if (len == 0) {
    out->clear();
    return CKR_OK;
  }
  // The cipher objects are shared by the session's operations and may last have been set up for
  // another key or direction, so key, IV and mode are set anew for this step.
  std::unique_ptr<Key> key = symmetricKey(op, op.chained ? op.chain : nullptr);
  Cipher* cipher = op.keyType == CKK_RC2 ? static_cast<Cipher*>(s.algorithms->rc2.get())
                                         : static_cast<Cipher*>(s.algorithms->des.get());
  const bool ready = encrypt ? cipher->initEncrypt(key.get(), op.cipherMode)
                             : cipher->initDecrypt(key.get(), op.cipherMode);
  uint8_t* result = !ready    ? nullptr
                    : encrypt ? cipher->encrypt(src, static_cast<uint32_t>(len))
                              : cipher->decrypt(src, static_cast<uint32_t>(len));
  // The padded copy holds plaintext, so it is cleared ahead of the failure check and thus on both
  // paths.
  orvo::core::wipe(input.data(), input.size());
  if (!result) return CKR_FUNCTION_FAILED;
  // CBC chains on ciphertext, which is the output when encrypting and the input when decrypting.
  // With len 24, bytes 16 to 23 become the IV of the next step.
  if (op.chained) std::memcpy(op.chain, (encrypt ? result : in) + len - kCipherBlock, kCipherBlock);
  CK_ULONG keep = len;
  if (!encrypt && padded) {
    // A negative length means malformed padding. Sixteen bytes that end in three bytes of value 3
    // keep 13.
    const long plain = orvo::core::pkcs5UnpaddedLength(result, len);
    if (plain < 0) {
      orvo::core::wipe(result, len);
      delete[] result;
      return CKR_FUNCTION_FAILED;
    }
    keep = static_cast<CK_ULONG>(plain);
  }
  out->assign(result, keep);
  orvo::core::wipe(result, len);
  delete[] result;
  return CKR_OK;
}

// The key is looked up by handle on each call, so destroying it after the init makes the call
// fail. The symmetric ciphers go on, as they hold a copy of the value.
CK_RV SoftTokenModule::rsaCipher(Session& s, const Operation& op, const uint8_t* in, CK_ULONG n,
                                 bool encrypt, WipedBytes* out) {
  ObjectEntry* e = entry(op.key);
  if (!e) return CKR_FUNCTION_FAILED;
  const Key* key = e->object->objectClass() == CKO_PRIVATE_KEY
                       ? static_cast<const Key*>(e->object->rsaPrivateKey())
                       : static_cast<const Key*>(e->object->rsaPublicKey());
  if (!key) return CKR_FUNCTION_FAILED;
  qsRSA& rsa = *s.algorithms->rsa;
  const CK_ULONG k = static_cast<CK_ULONG>(rsa.getModulusLength(key));
  uint64_t length = n;
  uint8_t* result = nullptr;
  if (encrypt) {
    if (op.mechanism == CKM_RSA_PKCS) {
      // PKCS#1 v1.5 encryption padding takes at least 11 bytes, so a 128-byte modulus leaves room
      // for 117. Testing k first keeps k - 11 from wrapping around.
      if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
      result = rsa.encrypt(in, &length, key);
    } else {
      if (n > k) return CKR_DATA_LEN_RANGE;
      result = rsa.encryptRaw(in, &length, key);
    }
  } else {
    if (n != k) return CKR_DATA_LEN_RANGE;
    result = op.mechanism == CKM_RSA_PKCS ? rsa.decrypt(in, &length, key)
                                          : rsa.decryptRaw(in, &length, key);
  }
  if (!result) return CKR_FUNCTION_FAILED;
  out->assign(result, length);
  orvo::core::wipe(result, length);
  delete[] result;
  return CKR_OK;
}

// Serves one-shot and part calls in both directions. The cipher runs once and its result is kept
// until delivered, so a size query with a null out, or a buffer that is too small, can be followed
// by the same call again without advancing the chain twice. While a result is kept, the input of
// the repeated call is checked for null but not processed.
CK_RV SoftTokenModule::encryptCall(CK_SESSION_HANDLE h, bool encrypt, CK_BYTE_PTR in, CK_ULONG n,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool part) {
  Session* s = nullptr;
  CK_RV rv = session(h, &s);
  if (rv != CKR_OK) return rv;
  if (!in || !outLen) return CKR_ARGUMENTS_BAD;
  rv = running(h, encrypt ? Family::kEncrypt : Family::kDecrypt, &s);
  if (rv != CKR_OK) return rv;
  if (part && !servesParts(s->op.mechanism)) return CKR_MECHANISM_INVALID;
  if (!s->op.result.present) {
    rv = cipherStep(*s, s->op, in, n, encrypt, &s->op.result.bytes);
    if (rv != CKR_OK) return rv;
    s->op.result.present = true;
    if (part) s->op.streamed = true;
  }
  bool delivered = false;
  rv = deliver(s->op.result, out, outLen, &delivered);
  // A part leaves the operation open for the next one; a one-shot call ends it, but only once the
  // output has reached the caller.
  if (delivered && !part) endOperation(*s);
  return rv;
}

// Ends an operation fed in parts. Parts are whole blocks, so there is no tail to write, and the
// callers leave their buffer argument unnamed.
CK_RV SoftTokenModule::finalCall(CK_SESSION_HANDLE h, bool encrypt, CK_ULONG_PTR outLen) {
  Session* s = nullptr;
  CK_RV rv = session(h, &s);
  if (rv != CKR_OK) return rv;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  rv = running(h, encrypt ? Family::kEncrypt : Family::kDecrypt, &s);
  if (rv != CKR_OK) return rv;
  if (!servesParts(s->op.mechanism)) return CKR_MECHANISM_INVALID;
  *outLen = 0;
  endOperation(*s);
  return CKR_OK;
}

CK_RV SoftTokenModule::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kEncrypt);
}

CK_RV SoftTokenModule::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return encryptCall(hSession, true, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, false);
}

CK_RV SoftTokenModule::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                       CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG_PTR pulEncryptedPartLen) {
  return encryptCall(hSession, true, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, true);
}

CK_RV SoftTokenModule::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                                      CK_ULONG_PTR pulLastEncryptedPartLen) {
  return finalCall(hSession, true, pulLastEncryptedPartLen);
}

CK_RV SoftTokenModule::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey) {
  return initOperation(hSession, pMechanism, hKey, Family::kDecrypt);
}

CK_RV SoftTokenModule::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                                 CK_ULONG_PTR pulDataLen) {
  return encryptCall(hSession, false, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, false);
}

CK_RV SoftTokenModule::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                       CK_ULONG_PTR pulPartLen) {
  return encryptCall(hSession, false, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, true);
}

CK_RV SoftTokenModule::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                                      CK_ULONG_PTR pulLastPartLen) {
  return finalCall(hSession, false, pulLastPartLen);
}

// The combined calls check the session and the pointers before they report that they are not
// supported, so a bad handle still gets its own error. The session's operations are not touched.
#define SOFTTOKEN_DUAL(name)                                                           \
  CK_RV SoftTokenModule::name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, \
                              CK_BYTE_PTR, CK_ULONG_PTR pulOutLen) {                   \
    Session* s = nullptr;                                                              \
    CK_RV rv = session(hSession, &s);                                                  \
    if (rv != CKR_OK) return rv;                                                       \
    if (!pPart || !pulOutLen) return CKR_ARGUMENTS_BAD;                                \
    return CKR_FUNCTION_NOT_SUPPORTED;                                                 \
  }
SOFTTOKEN_DUAL(C_DigestEncryptUpdate)
SOFTTOKEN_DUAL(C_DecryptDigestUpdate)
SOFTTOKEN_DUAL(C_SignEncryptUpdate)
SOFTTOKEN_DUAL(C_DecryptVerifyUpdate)
#undef SOFTTOKEN_DUAL

}  // namespace softtoken
