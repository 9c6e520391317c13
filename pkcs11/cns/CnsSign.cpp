// Private-key operations of the CNS token: the CNS authentication key
// signs (raw RSA over a PKCS#1 block) and decrypts; the DS keys sign with
// PERFORM SECURITY OPERATION after the DS PIN.
#include "CKPkcs1.h"
#include "CKTrace.h"
#include "CnsInternal.h"
#include "CnsRecords.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

const unsigned char kSha1Oid[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char kMd5Oid[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                   0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kDsSignIns[4] = {0x2A, 0x20, 0xD6, 0xB0};

struct Wiped {
  unsigned char* p;
  std::size_t n;
  ~Wiped() { OPENSSL_cleanse(p, n); }
};

// The key's public part as the token holds it, for the check of what the
// card answers: a key without one signs nothing.
bool HasPublicPart(CObjectHandle2& obj) {
  CK_ATTRIBUTE a[2] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
  if (obj.GetAttributeValue(a, 2) != CKR_OK) return false;
  for (const CK_ATTRIBUTE& x : a)
    if (x.ulValueLen == CK_UNAVAILABLE_INFORMATION || x.ulValueLen == 0 || x.ulValueLen > 512)
      return false;
  return true;
}

}  // namespace

long CSCCnsFs::CnsKeyOperation(unsigned char* in, unsigned char* out, unsigned long* outLen) {
  const unsigned long room = *outLen;
  long r = m_card->EncDec(0x8086, in, 128, out, outLen);
  if (r == 0x6982 && isLoggedin(CKU_USER) && m_credentialLength) {
    const long v = PresentCredential();
    if (v == 0) {
      *outLen = room;
      r = m_card->EncDec(0x8086, in, 128, out, outLen);
    } else if (IsWrongPinStatus(v) || v == 0x6983) {
      // The card no longer takes the stored PIN: it is never presented again.
      CK_TraceStdErr("CNS key: the card refused the stored PIN: 0x%04X\n",
                     static_cast<unsigned>(v));
      WipeCredential();
      r = v;
    }
  }
  return r;
}

CK_RV CSCCnsFs::CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(key);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (!request) return CKR_ARGUMENTS_BAD;
  if (obj->Kind() != kKindPrivateKey) {
    CK_TraceStdErr("Crypt/Sign: specified object isn't a PrivKey\n");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const bool sign = (request->flags & CKF_SIGN) != 0;
  const bool decrypt = (request->flags & CKF_DECRYPT) != 0;
  const bool cnsKey = obj->Application() == kAppCNS;
  bool ok;
  switch (request->type) {
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS: ok = sign; break;
    case CKM_RSA_PKCS: ok = sign || (decrypt && cnsKey); break;
    case CKM_RSA_X_509: ok = sign || (decrypt && cnsKey); break;
    default:
      CK_TraceStdErr("Crypt/Sign: specified mechanism (0x%08lX) unsupported\n", request->type);
      return CKR_MECHANISM_INVALID;
  }
  if (!ok) {
    CK_TraceStdErr(
        "Crypt/Sign: can't use specified key (0x%08lX) with specified mechanism (0x%08lX)\n", key,
        request->type);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CK_OBJECT_CLASS cls = obj->GetObjectClass();
  if (cls == CKO_PRIVATE_KEY && ((sign && obj->Application() <= kAppCNS) || (decrypt && cnsKey)))
    return CKR_OK;
  CK_TraceStdErr(
      "Crypt/Sign: Key Type (0x%08X) or class (0x%08lX) incompatible with selected mechanism "
      "(0x%08lX)\n",
      obj->Application(), cls, request->type);
  return CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV CSCCnsFs::Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                     CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  if (!data || !len || !outLen || !mechanism) return CKR_ARGUMENTS_BAD;
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(key);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (obj->Kind() != kKindPrivateKey) {
    CK_TraceStdErr(
        "Sign: internal error: specified object is not a PrivKey. Please report this error.\n");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  const bool ds = obj->Application() == kAppDS;
  eFSType target = FS_MF;
  unsigned char keyRef = m_settings.cnsKeyRef;
  if (ds) {
    target = FS_DSDF;
    keyRef = static_cast<unsigned char>(m_settings.dsKeyRefBase + obj->Slot());
    if (keyRef >= 0x13 && keyRef <= 0x15) obj->Set2048(true);
  }
  // The signature is as long as the modulus: 256 bytes for slots 3 to 5.
  const CK_ULONG sigLen = obj->is2048() ? 256 : 128;
  if (!out) {
    *outLen = sigLen;
    return CKR_OK;
  }
  if (*outLen < sigLen) {
    *outLen = sigLen;
    return CKR_BUFFER_TOO_SMALL;
  }

  unsigned char block[256];
  Wiped wipeBlock{block, sizeof block};
  std::size_t blockLen = 0;
  const std::size_t maxData = sigLen - 11;
  switch (mechanism->mechanism) {
    case CKM_SHA1_RSA_PKCS: {
      std::memcpy(block, kSha1Oid, sizeof kSha1Oid);
      CK_ULONG n = 20;
      ComputeSHA1(data, len, block + sizeof kSha1Oid, &n);
      blockLen = sizeof kSha1Oid + 20;
      break;
    }
    case CKM_MD5_RSA_PKCS: {
      std::memcpy(block, kMd5Oid, sizeof kMd5Oid);
      CK_ULONG n = 16;
      ComputeMD5(data, len, block + sizeof kMd5Oid, &n);
      blockLen = sizeof kMd5Oid + 16;
      break;
    }
    case CKM_RSA_PKCS:
      if (len == 20) {
        // Twenty bytes are a SHA-1 hash: they are signed as its DigestInfo.
        std::memcpy(block, kSha1Oid, sizeof kSha1Oid);
        std::memcpy(block + sizeof kSha1Oid, data, 20);
        blockLen = sizeof kSha1Oid + 20;
      } else {
        if (len > maxData) return CKR_DATA_LEN_RANGE;
        std::memcpy(block, data, len);
        blockLen = len;
      }
      break;
    case CKM_RSA_X_509:
      // Raw RSA: the data right-aligned in a block of the modulus size.
      if (len > sigLen) return CKR_DATA_LEN_RANGE;
      std::memset(block, 0, sigLen);
      std::memcpy(block + sigLen - len, data, len);
      blockLen = sigLen;
      if (ds) {
        // The card pads a DS signature itself (PKCS#1 type 1), so raw RSA
        // is only possible over a block that already is one: its data go to
        // the card, which builds the same block again. Anything else would
        // be signed as other bytes than the caller gave.
        unsigned char payload[256];
        Wiped wipePayload{payload, sizeof payload};
        const long n = cns::UnpadType1(block, sigLen, payload, sizeof payload);
        if (n <= 0) {
          CK_TraceStdErr("Sign: a DS key signs raw RSA only over a PKCS#1 type 1 block\n");
          return CKR_DATA_INVALID;
        }
        std::memcpy(block, payload, static_cast<std::size_t>(n));
        blockLen = static_cast<std::size_t>(n);
      }
      break;
    default:
      CK_TraceStdErr(
          "Sign: internal error: specified mechanism (0x%08lX) not supported. Please report this "
          "error.\n",
          mechanism->mechanism);
      return CKR_FUNCTION_FAILED;
  }
  // The card's answer is checked with the key's public part before it is
  // handed back; a key whose public part cannot be read signs nothing.
  if (!obj->isFilled()) {
    const CK_RV rv = FillKey(obj);
    if (rv != CKR_OK) return rv;
  }
  if (!HasPublicPart(*obj)) {
    CK_TraceStdErr("Sign: the key's public part is unreadable\n");
    return CKR_DEVICE_ERROR;
  }
  long r = SelectTargetDF(target, false, 0);
  if (r != 0) return MapCardFailure(m_card, r);
  const CK_RV rv = ds ? Sign_DS(keyRef, block, blockLen, out, outLen)
                      : Sign_CNS(keyRef, block, blockLen, out, outLen);
  if (rv != CKR_OK) return rv;
  // What the card signed: the block with PKCS#1 type 1 padding (a block of
  // the modulus' size as it is), padded by us or by the card.
  const auto readPublic = [obj](CK_ATTRIBUTE* a, CK_ULONG n) { return obj->GetAttributeValue(a, n); };
  if (!CardSignatureIsOf(readPublic, block, blockLen, out, *outLen)) {
    CK_TraceStdErr("Sign: the card's answer is not a signature of the block by the key\n");
    OPENSSL_cleanse(out, sigLen);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CSCCnsFs::Sign_CNS(unsigned char keyRef, const unsigned char* block, std::size_t blockLen,
                         CK_BYTE* out, CK_ULONG* outLen) {
  if (!out) {
    *outLen = 128;
    return CKR_OK;
  }
  if (*outLen < 128) {
    *outLen = 128;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned char padded[128];
  Wiped wipe{padded, sizeof padded};
  if (SignaturePKCS1Padding(block, static_cast<int>(blockLen), padded, sizeof padded) != CKR_OK) {
    CK_TraceStdErr("CNS Sign: data to sign is too long: 0x%08X\n", static_cast<unsigned>(blockLen));
    return CKR_DATA_LEN_RANGE;
  }
  // The card holds no PIN of ours outside our transactions: the login's PIN
  // is presented in this one.
  long r = PresentCredential();
  if (r != 0) return MapPinStatus(r);
  r = m_card->LoadSecurityEnvironment(m_settings.cnsSE, 0xB8, keyRef, 2, 0);
  if (r != 0) {
    CK_TraceStdErr("CNS Sign: error loading SE for key '%d': lRes=0x%08X\n", keyRef,
                   static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  unsigned long n = *outLen;
  r = CnsKeyOperation(padded, out, &n);
  if (r != 0 || n != 128) {
    CK_TraceStdErr("CNS Sign: RSADec failed with 0x%08X\n", static_cast<unsigned>(r));
    return r != 0 ? MapCardFailure(m_card, r) : CKR_DEVICE_ERROR;
  }
  *outLen = 128;
  return CKR_OK;
}

CK_RV CSCCnsFs::Sign_DS(unsigned char keyRef, const unsigned char* block, std::size_t blockLen,
                        CK_BYTE* out, CK_ULONG* outLen) {
  const bool is2048 = keyRef >= 0x13 && keyRef <= 0x15;
  const CK_ULONG sigLen = is2048 ? 256 : 128;
  if (!out) {
    *outLen = sigLen;
    return CKR_OK;
  }
  if (*outLen < sigLen) {
    *outLen = sigLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  long r = 0;
  const CnsMainFile* mf = DSMainFile(false, &r);
  if (!mf) return r != 0 ? MapCardFailure(m_card, r) : CKR_DEVICE_ERROR;
  r = m_card->LoadSecurityEnvironment(m_settings.dsSE, 0xB6, keyRef, 2, 0);
  if (r != 0) {
    CK_TraceStdErr("DS Sign: error loading SE for key '%d': lRes=0x%08X\n", keyRef,
                   static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  CnsSmScope sm(*this, *mf, kDsSignIns, sizeof kDsSignIns);
  if (sm.failed()) {
    CK_TraceStdErr("DS Sign: can't get required SM DES3 keys\n");
    return CKR_FUNCTION_FAILED;
  }

  // One VERIFY per value: a refused one (63 Cx: that try is spent) is never
  // presented again, in this signature or, for the login PIN taken as the
  // DS PIN, until the credential changes. A plug-in that asks again gets a
  // few rounds with new values; a blocked PIN ends them at once.
  unsigned char pin[kDSPinRoom];
  Wiped wipePin{pin, sizeof pin};
  unsigned char refused[kDSPinRoom];
  Wiped wipeRefused{refused, sizeof refused};
  std::size_t refusedLen = 0;
  long verified = -1;
  bool presentedCredential = false;
  for (int round = 0; round < kMaxPinRounds; ++round) {
    std::size_t pinLen = 0;
    bool fromCredential = false;
    if (!GetDSPin(Pin_Sign, pin, pinLen, &fromCredential) || pinLen == 0) {
      CK_TraceStdErr("DS Sign: no DS PIN\n");
      return CKR_FUNCTION_FAILED;
    }
    if (pinLen > kMaxPin) {
      OPENSSL_cleanse(pin, sizeof pin);
      return CKR_PIN_LEN_RANGE;
    }
    const bool again = (fromCredential && m_credentialRefusedAsDsPin) ||
                       (refusedLen == pinLen && CRYPTO_memcmp(refused, pin, pinLen) == 0);
    if (again) {
      OPENSSL_cleanse(pin, sizeof pin);
      CK_TraceStdErr("DS Sign: the DS PIN given was refused before: not presented again\n");
      return m_dsPinState == 0x63C0 || m_dsPinState == 0x6983 ? CKR_PIN_LOCKED
                                                               : CKR_PIN_INCORRECT;
    }
    if (fromCredential) {
      // The login's PIN, kept: not presented when the DS PIN lost tries
      // since the login (someone presented a wrong value).
      const CK_RV usable = KeptDsReferenceUsable(m_settings.dsPinRef, FS_DSRoot);
      if (usable != CKR_OK) {
        OPENSSL_cleanse(pin, sizeof pin);
        return usable;
      }
    }
    presentedCredential = fromCredential;
    verified = VerifyPadded(m_settings.dsPinRef, pin, pinLen, true, nullptr);
    if (verified == 0 || IsWrongPinStatus(verified) || verified == 0x6983) m_dsPinState = verified;
    if (IsWrongPinStatus(verified)) {
      std::memcpy(refused, pin, pinLen);
      refusedLen = pinLen;
      if (fromCredential) m_credentialRefusedAsDsPin = true;
    }
    OPENSSL_cleanse(pin, sizeof pin);
    int type = 0;
    if (IsWrongPinStatus(verified) || (verified & ~0xFFL) == 0x6700)
      type = Report_PinWrong;
    else if (verified == 0x6983)
      type = Report_PinLocked;
    else if (verified == 0x6982 || verified == 0x6A82 || verified == 0x6A88)
      type = Report_PinOther;
    if (verified == 0 || type == 0) break;
    if (ReportMessage(type) == 0 || verified == 0x6983 || verified == 0x63C0) break;
  }
  if (verified != 0) {
    // The DS PIN's own answer: the caller logged in with the CNS PIN, which
    // stays logged in (a plug-in was told the reason through ReportMessage).
    CK_TraceStdErr("DS Sign: DS PIN verification failed with 0x%08X\n",
                   static_cast<unsigned>(verified));
    const CK_RV rv = MapPinStatus(verified);
    return rv == CKR_DEVICE_ERROR ? MapCardFailure(m_card, verified) : rv;
  }
  unsigned long n = *outLen;
  r = is2048 ? m_card->ComputeSignature2048(block, static_cast<unsigned char>(blockLen), out, &n)
             : m_card->ComputeSignature(block, static_cast<unsigned char>(blockLen), out, &n);
  if (r != 0 || n != sigLen) {
    CK_TraceStdErr("DS Sign: ComputeSignature failed with 0x%08X\n", static_cast<unsigned>(r));
    return r != 0 ? MapCardFailure(m_card, r) : CKR_DEVICE_ERROR;
  }
  *outLen = sigLen;
  // A DS signature with the login's PIN notes the tries the DS PIN has
  // after our VERIFY when the login could not (the card's status is
  // cleared first).
  const std::vector<unsigned short> dsRoot = TargetDfPath(FS_DSRoot);
  if (presentedCredential && m_card->KeptPinTries(dsRoot, m_settings.dsPinRef) < 0)
    m_card->NoteKeptPinTries(m_settings.dsPinRef, dsRoot);
  return CKR_OK;
}

CK_RV CSCCnsFs::Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                        CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(key);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (obj->Kind() != kKindPrivateKey || obj->Application() != kAppCNS) {
    CK_TraceStdErr(
        "Decrypt: internal error: specified object is not a private key or is not valid for this "
        "operation\n");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (!mechanism || !outLen || (!data && len)) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
    return CKR_MECHANISM_INVALID;
  // The cryptogram is exactly as long as the 1024-bit modulus.
  if (len != 128) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  long r = SelectTargetDF(FS_MF, false, 0);
  if (r != 0) return MapCardFailure(m_card, r);
  if ((r = PresentCredential()) != 0) return MapPinStatus(r);
  r = m_card->LoadSecurityEnvironment(m_settings.cnsSE, 0xB8, m_settings.cnsKeyRef, 2, 0);
  if (r != 0) {
    CK_TraceStdErr("Decrypt: error loading SE: lRes=0x%08X\n", static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  unsigned char plain[128];
  Wiped wipe{plain, sizeof plain};
  unsigned long n = sizeof plain;
  r = CnsKeyOperation(data, plain, &n);
  if (r != 0 || n != sizeof plain) {
    CK_TraceStdErr("Decrypt: RSADec failed with 0x%08X\n", static_cast<unsigned>(r));
    return r != 0 ? MapCardFailure(m_card, r) : CKR_DEVICE_ERROR;
  }
  const unsigned char* result = plain;
  long resultLen = static_cast<long>(sizeof plain);
  unsigned char unpadded[128];
  Wiped wipe2{unpadded, sizeof unpadded};
  if (mechanism->mechanism == CKM_RSA_PKCS) {
    resultLen = cns::UnpadType2(plain, sizeof plain, unpadded, sizeof unpadded);
    if (resultLen < 0) {
      CK_TraceStdErr("Decrypt: Unpadding PKCS1 structure failed\n");
      return CKR_ENCRYPTED_DATA_INVALID;
    }
    result = unpadded;
  }
  const CK_ULONG need = static_cast<CK_ULONG>(resultLen);
  if (!out) {
    *outLen = need;
    return CKR_OK;
  }
  if (*outLen < need) {
    *outLen = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, result, need);
  *outLen = need;
  return CKR_OK;
}

CK_RV CSCCnsFs::Encrypt(CK_MECHANISM*, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  CK_TraceStdErr("Encrypt: This function is not supported on this token\n");
  return CKR_KEY_TYPE_INCONSISTENT;
}
