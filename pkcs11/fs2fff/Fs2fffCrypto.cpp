// Key operations on the card (RSA signature and decipherment, DES with
// the chaining done here) and key generation.
#include "Fs2fffInternal.h"

#include "CKPkcs1.h"
#include "CKPortable.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "ObjectHandle.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <algorithm>

using namespace fs2fff;

namespace {

// SignBlock puts these 15 bytes in front of a 20-byte SHA-1 hash, so a SHA-1 block is always 35
// bytes long.
const unsigned char kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// The 18 bytes in front of a 16-byte MD5 hash, for a block of 34 bytes.
const unsigned char kMd5Prefix[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                      0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// A work area wiped when the call ends.
template <std::size_t N>
struct Area {
  // Starts as zeros. InternalSymmetricDecrypt and InternalSymmetricEncrypt rely on this for the IV
  // when the mechanism brings no parameter.
  unsigned char b[N] = {};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // go out of scope. As a destructor it runs on every return path, so the early error returns need
  // no cleanup of their own.
  ~Area() { OPENSSL_cleanse(b, N); }
};

// The block to sign: a DigestInfo (the hash mechanisms, or 20 bytes given
// to CKM_RSA_PKCS as a SHA-1 hash) or the caller's data. 0 with its length
// in n; CKR_DATA_LEN_RANGE when it exceeds room; CKR_FUNCTION_FAILED for
// another mechanism.
CK_RV SignBlock(CK_MECHANISM_TYPE m, const unsigned char* data, CK_ULONG len, unsigned char* out,
                std::size_t room, std::size_t& n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  // The hash mechanisms write 35 or 34 bytes without looking at room, so out must hold at least
  // that much. The callers pass areas of 128 and 256 bytes.
  if (m == CKM_SHA1_RSA_PKCS || m == CKM_MD5_RSA_PKCS) {
    const bool sha = m == CKM_SHA1_RSA_PKCS;
    if (EVP_Digest(data, len, md, &mdLen, sha ? EVP_sha1() : EVP_md5(), nullptr) != 1)
      return CKR_FUNCTION_FAILED;
    const unsigned char* prefix = sha ? kSha1Prefix : kMd5Prefix;
    const std::size_t p = sha ? sizeof kSha1Prefix : sizeof kMd5Prefix;
    std::memcpy(out, prefix, p);
    std::memcpy(out + p, md, mdLen);
    n = p + mdLen;
    return CKR_OK;
  }
  if (m != CKM_RSA_PKCS) return CKR_FUNCTION_FAILED;
  // With CKM_RSA_PKCS the length alone decides: exactly 20 bytes are taken as a hash and become 15
  // + 20 = 35 bytes. A caller who passes a finished 35-byte DigestInfo takes the branch below, and
  // it is signed unchanged.
  if (len == 20) {
    std::memcpy(out, kSha1Prefix, sizeof kSha1Prefix);
    std::memcpy(out + sizeof kSha1Prefix, data, 20);
    n = 35;
    return CKR_OK;
  }
  // This checks only against the size of the area. The tighter limit that leaves space for padding
  // (117 bytes of 128, 245 of 256) is enforced by the callers after this returns.
  if (len > room || (len && !data)) return CKR_DATA_LEN_RANGE;
  if (len) std::memcpy(out, data, len);
  n = len;
  return CKR_OK;
}

}  // namespace

// Shared entry check of Sign, Decrypt, Encrypt and the DES methods. It returns CKR_OK only with a
// valid card object, a well-formed main-file identifier and the user logged in. The trace text may
// be null, which the DES methods use because their public callers have already traced a missing
// login.
CK_RV CSCCardOSM4::KeyOperationPrologue(unsigned long fid, const char* notLoggedInTrace) {
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  if (isLoggedin(CKU_USER)) return CKR_OK;
  if (notLoggedInTrace) CK_TraceStdErr("%s", notLoggedInTrace);
  return CKR_FUNCTION_FAILED;
}

// ---- key check -------------------------------------------------------------------------

CK_RV CSCCardOSM4::CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) {
  // The check has two stages: the mechanism must suit the class and type of the key, then the
  // key's own usage attributes must permit each requested operation.
  if (!request) return CKR_ARGUMENTS_BAD;
  if (!ObjectExists(key)) return CKR_KEY_HANDLE_INVALID;
  CK_OBJECT_CLASS cls = 0;
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE a[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  // Class and type are read together, and a key for which either cannot be read is refused as
  // inconsistent.
  if (GetAttributeValue(key, a, 2) != CKR_OK) return CKR_KEY_TYPE_INCONSISTENT;
  const CK_FLAGS f = request->flags;
  switch (request->type) {
    case CKM_RSA_PKCS:
      // One of the two flags is enough to pass here. A request carrying both is narrowed further
      // down, where each flag needs its own attribute.
      if (cls != CKO_PRIVATE_KEY || type != CKK_RSA || !(f & (CKF_DECRYPT | CKF_SIGN)))
        return CKR_KEY_TYPE_INCONSISTENT;
      break;
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
      if (cls != CKO_PRIVATE_KEY || type != CKK_RSA || !(f & CKF_SIGN))
        return CKR_KEY_TYPE_INCONSISTENT;
      break;
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
      // Any of the three DES key types passes for any of the four DES mechanisms; a CKK_DES2 key,
      // for example, is accepted for CKM_DES_ECB.
      if (cls != CKO_SECRET_KEY || (type != CKK_DES && type != CKK_DES2 && type != CKK_DES3) ||
          !(f & (CKF_DECRYPT | CKF_ENCRYPT)))
        return CKR_KEY_TYPE_INCONSISTENT;
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  // The key is used only as its own attributes allow.
  CK_BBOOL sign = CK_FALSE, dec = CK_FALSE, enc = CK_FALSE;
  // The second attribute depends on the class: CKA_ENCRYPT for a secret key, CKA_SIGN for a
  // private key. The one not read keeps CK_FALSE, so a signature request on a secret key or an
  // encryption request on a private key fails the test below.
  CK_ATTRIBUTE u[2] = {{CKA_DECRYPT, &dec, 1},
                       cls == CKO_SECRET_KEY ? CK_ATTRIBUTE{CKA_ENCRYPT, &enc, 1}
                                             : CK_ATTRIBUTE{CKA_SIGN, &sign, 1}};
  if (GetAttributeValue(key, u, 2) != CKR_OK) return CKR_KEY_TYPE_INCONSISTENT;
  // Each flag is tested separately, so a request for CKF_SIGN and CKF_DECRYPT needs both
  // attributes to be true.
  if (((f & CKF_SIGN) && !sign) || ((f & CKF_DECRYPT) && !dec) || ((f & CKF_ENCRYPT) && !enc))
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// ---- signature -------------------------------------------------------------------------

CK_RV CSCCardOSM4::Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                        CK_BYTE* out, CK_ULONG* outLen) {
  // Stays in scope until the method returns, so it spans the file selection, the security
  // environment and the key command, including those issued by the internal methods called from
  // here.
  Transaction tx(m_card);
  const unsigned long fid = Handle2Fid(key);
  if (const CK_RV rv = KeyOperationPrologue(
          fid, "FS_2FFF::Sign: Internal error: user not logged in. Please report this error\n");
      rv != CKR_OK)
    return rv;
  if (!mechanism || !outLen || (len && !data)) return CKR_ARGUMENTS_BAD;
  const unsigned type = FidType(fid);
  // Leads to a plain refusal, as InternalSymmetricSign does no work.
  if (type == kSecretKey) return InternalSymmetricSign(mechanism, key, data, len, out, outLen);
  if (type != kPrivateKey) {
    CK_TraceStdErr(
        "FS_2FFF::Sign: Internal error: invalid object type '%d\xEC . Please report this "
        "error.\n",
        static_cast<int>(type));
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // The directory has to be selected before the key's main file is read. The bytes of that file
  // then decide the key size, the padding branch and the arguments of LoadSecurityEnvironment.
  long r = SelectP11DF(0);
  if (r != 0) return MapCardStatus(r);
  unsigned char main[kMainFileSize] = {};
  if ((r = ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize)) != 0) {
    CK_TraceStdErr("FS_2FFF::Sign: error reading key's attributes: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_DEVICE_ERROR;
  }
  // This bit marks a 2048-bit key. The other method selects the directory and reads the main file
  // again, so nothing read here is handed over.
  if (main[25] & 0x02)
    return InternalSignRSA2048(mechanism, static_cast<long>(fid), data, len, out, outLen);
  // A null buffer is a size query, answered with the 128 bytes of a 1024-bit modulus before any
  // block is built or key command sent.
  if (!out) {
    *outLen = 128;
    return CKR_OK;
  }
  if (*outLen < 128) {
    *outLen = 128;
    return CKR_BUFFER_TOO_SMALL;
  }
  Area<128> block;
  Area<128> padded;
  std::size_t n = 0;
  CK_RV rv = SignBlock(mechanism->mechanism, data, len, block.b, 128, n);
  if (rv != CKR_OK) {
    if (rv == CKR_DATA_LEN_RANGE)
      CK_TraceStdErr("FS_2FFF::Sign: data to sign is too long: 0x%08X\n",
                     static_cast<unsigned>(len));
    return rv;
  }
  const unsigned char bso = main[24];
  // The card answers into our own buffer: only a signature the key's public
  // part verifies reaches the caller.
  Area<128> sig;
  // Holds the capacity on the way in and the length of the answer on the way out. ComputeSignature
  // uses this first value, while the raw RSA branch sets it again for each attempt.
  unsigned long got = sizeof sig.b;
  // What the signature is verified against differs by branch: the full padded block when padding
  // is done here, the bare block when the card gets it unpadded.
  const unsigned char* signedBlock = padded.b;
  std::size_t signedLen = 128;
  if (!(main[25] & 0x01)) {
    // PKCS#1 type 1 with at least 8 FF bytes; the card computes raw RSA.
    if (n > 128 - 11 ||
        SignaturePKCS1Padding(block.b, static_cast<int>(n), padded.b, 128) != CKR_OK) {
      CK_TraceStdErr("FS_2FFF::Sign: data to sign is too long: 0x%08X\n", static_cast<unsigned>(n));
      return CKR_DATA_LEN_RANGE;
    }
    // The environment names the key for the EncDec that follows, so it must be loaded first and no
    // other load may come between them.
    r = m_card->LoadSecurityEnvironment(main[20], 0xB8, bso, 1, 1);
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::Sign: error loading SE for key '%d': lRes=0x%08X\n",
                     static_cast<int>(bso), static_cast<unsigned>(r));
      return MapCardFailure(m_card, r);
    }
    r = WithPinRetry(m_settings.user_pin_ref, [&] {
      // The call overwrites this length, so it is reset inside the lambda; a repeated run would
      // otherwise start with the length left by the failed one.
      got = sizeof sig.b;
      return m_card->EncDec(0x8086, padded.b, 128, sig.b, &got);
    });
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::Sign: RSADec failed with lRes=0x%08X\n", static_cast<unsigned>(r));
      return MapCardFailure(m_card, r);
    }
  } else {
    // This branch works in another directory than the one selected for reading the main file, and
    // the selection must precede the environment load.
    if (SelectSigDF(1) != 0) return CKR_DEVICE_ERROR;
    r = m_card->LoadSecurityEnvironment(main[20], 0xB6, bso, 1, 1);
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::Sign: error loading SE for key '%d': lRes=0x%08X\n",
                     static_cast<int>(bso), static_cast<unsigned>(r));
      return MapCardFailure(m_card, r);
    }
    // The padding function is not called in this branch, so the limit is checked on its own. It
    // also keeps n at 117 or less, which makes the cast to unsigned char below lossless.
    if (n > 128 - 11) return CKR_DATA_LEN_RANGE;
    signedBlock = block.b;
    signedLen = n;
    r = m_card->ComputeSignature(block.b, static_cast<unsigned char>(n), sig.b, &got);
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::Sign: ComputeSignature failed with lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return MapCardFailure(m_card, r);
    }
  }
  return HandBackSignature(key, signedBlock, signedLen, sig.b, got, 128, out, outLen);
}

// Last step of both RSA signature paths. It reads the public part of the key through
// GetAttributeValue and copies the signature out only if it verifies; on failure out and outLen
// stay untouched. It does not check the size of out, so callers must already have made sure it
// holds the expected number of bytes.
CK_RV CSCCardOSM4::HandBackSignature(CK_OBJECT_HANDLE key, const unsigned char* signedBlock,
                                     std::size_t signedLen, const unsigned char* sig,
                                     unsigned long got, unsigned long expected, CK_BYTE* out,
                                     CK_ULONG* outLen) {
  const auto readPublic = [this, key](CK_ATTRIBUTE* a, CK_ULONG n) {
    return GetAttributeValue(key, a, n);
  };
  // The length is compared first, so a short or long answer is refused without running the
  // verification on it.
  if (got != expected || !CardSignatureIsOf(readPublic, signedBlock, signedLen, sig, got)) {
    CK_TraceStdErr("FS_2FFF::Sign: the card's answer is not a signature of the block by the key\n");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(out, sig, got);
  *outLen = got;
  return CKR_OK;
}

// Counterpart of the 1024-bit path in Sign, repeating the entry checks on its own fid argument.
// Unlike Sign it builds and pads the block before the first card access, so data that is too long
// is refused without selecting or reading a file. Padding is always done here and the card gets
// the full 256 bytes.
CK_RV CSCCardOSM4::InternalSignRSA2048(CK_MECHANISM* mechanism, long fid, CK_BYTE* data,
                                       CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(fid)) return CKR_OBJECT_HANDLE_INVALID;
  if (!isLoggedin(CKU_USER)) {
    CK_TraceStdErr(
        "FS_2FFF::Sign2048: Internal error: user not logged in. Please report this error\n");
    return CKR_FUNCTION_FAILED;
  }
  if (FidType(static_cast<unsigned long>(fid)) != kPrivateKey) {
    CK_TraceStdErr("FS_2FFF::Sign2048: internal error: ObjectType '%d' not supported\n",
                   static_cast<int>(FidType(static_cast<unsigned long>(fid))));
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (!mechanism || !outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = 256;
    return CKR_OK;
  }
  if (*outLen < 256) {
    *outLen = 256;
    return CKR_BUFFER_TOO_SMALL;
  }
  Area<256> block;
  Area<256> padded;
  std::size_t n = 0;
  CK_RV rv = SignBlock(mechanism->mechanism, data, len, block.b, 256, n);
  if (rv == CKR_FUNCTION_FAILED) {
    CK_TraceStdErr(
        "FS_2FFF::Sign: Internal error: mechanism not supported: 0x%08X. Please report this "
        "error\n",
        static_cast<unsigned>(mechanism->mechanism));
    return rv;
  }
  // At most 245 bytes fit. A 35-byte SHA-1 block is filled up with 256 - 3 - 35 = 218 FF bytes.
  if (rv == CKR_OK && n > 256 - 11) rv = CKR_DATA_LEN_RANGE;
  if (rv == CKR_OK && SignaturePKCS1Padding(block.b, static_cast<int>(n), padded.b, 256) != CKR_OK)
    rv = CKR_DATA_LEN_RANGE;
  if (rv != CKR_OK) {
    // When SignBlock itself refuses the length, n is still 0, so the caller's length is traced
    // instead.
    CK_TraceStdErr("FS_2FFF::Sign2048: data to sign is too long: 0x%08X\n",
                   static_cast<unsigned>(n ? n : len));
    return rv;
  }
  long r = SelectP11DF(0);
  if (r != 0) return MapCardStatus(r);
  unsigned char main[kMainFileSize] = {};
  if ((r = ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize)) != 0) {
    CK_TraceStdErr("FS_2FFF::Sign2048: error reading key's attributes: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_DEVICE_ERROR;
  }
  // Sign has already tested this bit, but the method reads the file itself and must not send a
  // 256-byte block to a smaller key.
  if (!(main[25] & 0x02)) {
    CK_TraceStdErr("FS_2FFF::Sign2048: Internal Error: not a 2048 bit key\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  r = m_card->LoadSecurityEnvironment(main[20], 0xB8, main[24], 1, 1);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::Sign2048: error loading SE for key '%d': lRes=0x%08X\n",
                   static_cast<int>(main[24]), static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  Area<256> sig;
  unsigned long got = 0;
  // As in Sign, the capacity is set again for each attempt because the call replaces it with the
  // length of the answer.
  r = WithPinRetry(m_settings.user_pin_ref, [&] {
    got = sizeof sig.b;
    return m_card->EncDec_2048(0x8086, padded.b, 256, sig.b, &got);
  });
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::Sign2048: RSADec2048 failed with lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  // HandBackSignature reads attributes by object handle while this method works with the file
  // identifier, hence the conversion back.
  return HandBackSignature(Fid2Handle(static_cast<unsigned long>(fid)), padded.b, 256, sig.b, got,
                           256, out, outLen);
}

// Secret keys cannot sign: every call is refused without looking at the arguments or the card.
CK_RV CSCCardOSM4::InternalSymmetricSign(CK_MECHANISM*, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG,
                                         CK_BYTE*, CK_ULONG*) {
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// ---- RSA decipherment ------------------------------------------------------------------

CK_RV CSCCardOSM4::Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                           CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  const unsigned long fid = Handle2Fid(key);
  if (const CK_RV rv = KeyOperationPrologue(
          fid, "FS_2FFF::Decrypt: Internal error: user not logged in. Please report this error\n");
      rv != CKR_OK)
    return rv;
  const unsigned type = FidType(fid);
  // Secret keys leave here before the argument checks below; InternalSymmetricDecrypt makes its
  // own, and unlike the RSA path it refuses empty data.
  if (type == kSecretKey) return InternalSymmetricDecrypt(mechanism, key, data, len, out, outLen);
  if (type != kPrivateKey) {
    CK_TraceStdErr("FS_2FFF::Decrypt: Internal error: ObjectType '%d' not supported\n",
                   static_cast<int>(type));
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (!outLen || (len && !data)) return CKR_ARGUMENTS_BAD;
  long r = SelectP11DF(0);
  if (r != 0) return MapCardStatus(r);
  unsigned char main[kMainFileSize] = {};
  if ((r = ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize)) != 0) {
    CK_TraceStdErr("FS_2FFF::Decrypt: error reading key's attributes: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_DEVICE_ERROR;
  }
  // The same bit that Sign tests selects the modulus length, and with it both the required input
  // length and the card command.
  const bool wide = main[25] & 0x02;
  const CK_ULONG k = wide ? 256 : 128;
  // The cryptogram is as long as the modulus.
  if (len != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const unsigned char bso = main[24];
  // Two environments are loaded for the same key before the command, with different arguments, and
  // both must succeed. A failure of the first is translated by MapCardFailure, a failure of the
  // second is reported as CKR_DEVICE_ERROR.
  r = m_card->LoadSecurityEnvironment(main[20], 0xB6, bso, 1, 1);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::Decrypt: error loading SE for key '%d': lRes=0x%08X\n",
                   static_cast<int>(bso), static_cast<unsigned>(r));
    return MapCardFailure(m_card, r);
  }
  r = m_card->LoadSecurityEnvironment(0, 0xB8, bso, 2, 1);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::Decrypt: error setting SE for key '%d': lRes=0x%08X\n",
                   static_cast<int>(bso), static_cast<unsigned>(r));
    return CKR_DEVICE_ERROR;
  }
  // Sized for the larger key; a 1024-bit key uses the first 128 bytes of the input.
  Area<256> input;
  Area<256> answer;
  Area<256> plain;
  std::memcpy(input.b, data, k);
  unsigned long got = 0;
  r = WithPinRetry(m_settings.user_pin_ref, [&] {
    got = sizeof answer.b;
    return wide ? m_card->EncDec_2048(0x8086, input.b, 256, answer.b, &got)
                : m_card->EncDec(0x8086, input.b, 128, answer.b, &got);
  });
  if (r != 0) {
    CK_TraceStdErr(wide ? "FS_2FFF::Decrypt: RSADec2048 error: lRes=0x%08X\n"
                        : "FS_2FFF::Decrypt: RSADec error: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_FUNCTION_FAILED;
  }
  // Only an encryption block (type 2) is plain text, checked in constant time.
  int plainLength = static_cast<int>(sizeof plain.b);
  // The length is tested first, so a short answer is never unpadded. A block whose second byte is
  // not 2, such as the type 1 block of a signature, is refused. plainLength goes in as the room in
  // plain and comes back as the number of bytes recovered.
  CK_RV rv = got == k && answer.b[1] == 0x02
                 ? PKCS1UnPad(answer.b, static_cast<int>(got), plain.b, &plainLength)
                 : CKR_ENCRYPTED_DATA_INVALID;
  if (rv != CKR_OK) {
    CK_TraceStdErr("FS_2FFF::Decrypt: Error unpadding PKCS#1 structure\n");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  const CK_ULONG n = static_cast<CK_ULONG>(plainLength);
  // The exact length is known only after unpadding, so even a size query runs the private key
  // operation. A caller who asks for the size first and then fetches the data makes the card
  // decipher twice; in return it learns the true length, for example 24 for a wrapped 24-byte key.
  if (!out) {
    *outLen = n;
    return CKR_OK;
  }
  if (*outLen < n) {
    *outLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, plain.b, n);
  *outLen = n;
  return CKR_OK;
}

// ---- DES ---------------------------------------------------------------------------------

CK_RV CSCCardOSM4::Encrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                           CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  const unsigned long fid = Handle2Fid(key);
  if (const CK_RV rv = KeyOperationPrologue(
          fid, "FS_2FFF::Encrypt: Internal error: user not logged in. Please report this error\n");
      rv != CKR_OK)
    return rv;
  // Encryption is offered for secret keys only; RSA objects are refused here.
  if (FidType(fid) == kSecretKey)
    return InternalSymmetricEncrypt(mechanism, key, data, len, out, outLen);
  CK_TraceStdErr("FS_2FFF::Encrypt: Internal error: ObjectType '%d' not supported\n",
                 static_cast<int>(FidType(fid)));
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

namespace {

// The padding block used in decipherment. InternalSymmetricDecrypt sends the card a second block
// behind each cryptogram block, made so that it deciphers to this value.
const unsigned char kPadBlock[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};

// The IV: 8 zero bytes, or the mechanism's parameter, which must then be 8
// bytes (false otherwise), also for ECB.
bool ChainingValue(const CK_MECHANISM& m, unsigned char* iv) {
  // Without a parameter iv is left as it is, so the caller must pass a zeroed buffer for the zero
  // IV to hold.
  if (!m.pParameter) return true;
  if (m.ulParameterLen != 8) return false;
  std::memcpy(iv, m.pParameter, 8);
  return true;
}

void Xor8(unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 8; ++i) a[i] ^= b[i];
}

}  // namespace

// Prepares both DES directions: selects the directory, reads the main file and hands back the byte
// that LoadSecurityEnvironment needs. bso is written only on success.
CK_RV CSCCardOSM4::DesKeyObject(unsigned long fid, unsigned char& bso) {
  long r = SelectP11DF(0);
  if (r != 0) return MapCardStatus(r);
  unsigned char main[kMainFileSize] = {};
  if (ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize) != 0)
    return CKR_DEVICE_ERROR;
  // A key kept only as a value file cannot be used by the card.
  if (!(main[18] & 0x80)) return CKR_FUNCTION_FAILED;
  // The low seven bits hold the key type, the top bit was tested above. 0x82 passes as type 2,
  // 0x02 already failed for the missing top bit, and 0x83 is refused here as type 3.
  const unsigned keyType = main[18] & 0x7F;
  if (keyType != 2 && keyType != 4 && keyType != 6) return CKR_KEY_TYPE_INCONSISTENT;
  bso = main[24];
  return CKR_OK;
}

// Deciphers one block per round and undoes the CBC chaining here. The card is given 16 bytes each
// time: the cryptogram block c and a made-up block q that turns into the padding block. Making q
// takes an encipherment with the same key, so CBC costs two commands per block, while ECB needs
// only one extra command for the whole call.
CK_RV CSCCardOSM4::InternalSymmetricDecrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                            CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                                            CK_ULONG* outLen) {
  const unsigned long fid = Handle2Fid(key);
  if (const CK_RV rv = KeyOperationPrologue(fid, nullptr); rv != CKR_OK) return rv;
  if (!data || len == 0) {
    CK_TraceStdErr("Decrypt: pData and uDataLen: mandatory args\n");
    return CKR_ARGUMENTS_BAD;
  }
  if (!mechanism || !outLen) return CKR_ARGUMENTS_BAD;
  if (FidType(fid) != kSecretKey) {
    CK_TraceStdErr(
        "Decrypt: internal error: object isn't a Secret Key. Please report this error.\n");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  unsigned char bso = 0;
  if (const CK_RV rv = DesKeyObject(fid, bso); rv != CKR_OK) return rv;
  if (len % 8) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  Area<8> iv;
  if (!ChainingValue(*mechanism, iv.b)) {
    CK_TraceStdErr(
        "Decrypt-Des: when specified the mechanism param must be an array of 8 bytes.\n");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Loaded once before the loop and used by all the commands below, encipherments included.
  long r = m_card->LoadSecurityEnvironment(m_settings.key_aux, 0xB8, bso, 1, 1);
  if (r != 0) return CKR_DEVICE_ERROR;
  const CK_MECHANISM_TYPE m = mechanism->mechanism;
  const bool cbc = m == CKM_DES_CBC || m == CKM_DES3_CBC;
  if (!cbc && m != CKM_DES_ECB && m != CKM_DES3_ECB) return CKR_MECHANISM_INVALID;
  // The size reported is the full input length, also for CBC, where the final result is 8 bytes
  // shorter. The loop writes the appended block to out as well before it is dropped, so the buffer
  // needs room for it.
  if (!out) {
    *outLen = len;
    return CKR_OK;
  }
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The command holds two blocks, c and q. The answer has room for the 17 bytes of an
  // encipherment: one leading byte and two blocks.
  Area<16> cmd;
  Area<17> answer;
  Area<8> q;
  // Enciphers one block and leaves the result at answer + 1. Any length but 17 becomes an error,
  // so bytes of an earlier answer are never mistaken for a new result.
  auto encipher = [&](const unsigned char* block) {
    std::memcpy(cmd.b, block, 8);
    return WithPinRetry(m_settings.user_pin_ref, [&] {
      unsigned long got = sizeof answer.b;
      long s = m_card->EncDec(0x8680, cmd.b, 8, answer.b, &got);
      return s == 0 && got != 17 ? CSCard::kBadLength : s;
    });
  };
  // Sends c followed by q, so q must have been filled before. Fewer than 8 bytes back count as a
  // failure, because the caller takes a whole block from the start of the answer.
  auto decipher = [&](const unsigned char* block) {
    std::memcpy(cmd.b, block, 8);
    std::memcpy(cmd.b + 8, q.b, 8);
    unsigned long got = sizeof answer.b;
    long s = m_card->EncDec(0x8086, cmd.b, 16, answer.b, &got);
    return s == 0 && got < 8 ? CSCard::kBadLength : s;
  };
  // In ECB q does not depend on the cryptogram, so the enciphered padding block is made once and
  // serves all blocks.
  if (!cbc) {
    if ((r = encipher(kPadBlock)) != 0) {
      CK_TraceStdErr("Decrypt-Des: error executing DESEnc: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return CKR_DEVICE_ERROR;
    }
    std::memcpy(q.b, answer.b + 1, 8);
  }
  // A failure in a later round leaves the blocks already deciphered in out, while *outLen keeps
  // the caller's value.
  for (CK_ULONG at = 0; at < len; at += 8) {
    const unsigned char* c = data + at;
    // In CBC the second block is combined with c after decipherment, so q must be the encipherment
    // of c XOR kPadBlock. If c starts with 0x3A, x starts with 0xBA, and 0xBA XOR 0x3A gives back
    // 0x80, the start of the padding block.
    if (cbc) {
      Area<8> x;
      std::memcpy(x.b, c, 8);
      Xor8(x.b, kPadBlock);
      if ((r = encipher(x.b)) != 0) {
        CK_TraceStdErr("Decrypt-Des: error executing DESEnc: lRes=0x%08X\n",
                       static_cast<unsigned>(r));
        return CKR_DEVICE_ERROR;
      }
      std::memcpy(q.b, answer.b + 1, 8);
    }
    if ((r = decipher(c)) != 0) {
      CK_TraceStdErr("Decrypt-Des: error executing DESDec: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return CKR_DEVICE_ERROR;
    }
    // The plain block is the card's answer XOR the previous cryptogram block, or the IV in the
    // first round. c must be saved in iv before out is written, because with out equal to data the
    // write overwrites it.
    if (cbc) {
      Xor8(answer.b, iv.b);
      std::memcpy(iv.b, c, 8);
    }
    std::memcpy(out + at, answer.b, 8);
  }
  // CBC: the last block is the one encryption appends.
  *outLen = cbc ? len - 8 : len;
  return CKR_OK;
}

// Enciphers block by block with the chaining done here. ECB output is as long as the input; CBC
// output is one block longer, which InternalSymmetricDecrypt takes off again.
CK_RV CSCCardOSM4::InternalSymmetricEncrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                            CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                                            CK_ULONG* outLen) {
  const unsigned long fid = Handle2Fid(key);
  if (const CK_RV rv = KeyOperationPrologue(fid, nullptr); rv != CKR_OK) return rv;
  if (!mechanism || !outLen || (len && !data)) return CKR_ARGUMENTS_BAD;
  if (FidType(fid) != kSecretKey) {
    CK_TraceStdErr(
        "Encrypt: internal error: object isn't a Secret Kkey. Please report this error.\n");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  unsigned char bso = 0;
  if (const CK_RV rv = DesKeyObject(fid, bso); rv != CKR_OK) return rv;
  // No padding is added to a partial block. Zero passes this test and gives an empty result in
  // ECB, while CBC refuses it below.
  if (len % 8) {
    CK_TraceStdErr("Encrypt-des: input data len must be multiple of 8.\n");
    return CKR_DATA_LEN_RANGE;
  }
  Area<8> iv;
  if (!ChainingValue(*mechanism, iv.b)) {
    CK_TraceStdErr(
        "Encrypt-Des: when specified the mechanism param must be an array of 8 bytes.\n");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  long r = m_card->LoadSecurityEnvironment(m_settings.key_aux, 0xB8, bso, 1, 0);
  if (r != 0) return CKR_DEVICE_ERROR;
  const CK_MECHANISM_TYPE m = mechanism->mechanism;
  const bool cbc = m == CKM_DES_CBC || m == CKM_DES3_CBC;
  if (!cbc && m != CKM_DES_ECB && m != CKM_DES3_ECB) return CKR_MECHANISM_INVALID;
  // CBC appends one block, which needs one enciphered block behind it.
  if (cbc && len == 0) return CKR_DATA_LEN_RANGE;
  // For CBC 24 bytes of input need 32 bytes of room. The size query and the short-buffer answer
  // both report this figure.
  const CK_ULONG need = cbc ? len + 8 : len;
  if (!out) {
    *outLen = need;
    return CKR_OK;
  }
  if (*outLen < need) {
    *outLen = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  Area<8> cmd;
  Area<17> answer;
  for (CK_ULONG at = 0; at < len; at += 8) {
    std::memcpy(cmd.b, data + at, 8);
    // Chaining by hand: iv holds the caller's IV in the first round and the previous cryptogram
    // block after that.
    if (cbc) Xor8(cmd.b, iv.b);
    r = WithPinRetry(m_settings.user_pin_ref, [&] {
      unsigned long got = sizeof answer.b;
      long s = m_card->EncDec(0x8680, cmd.b, 8, answer.b, &got);
      return s == 0 && got != 17 ? CSCard::kBadLength : s;
    });
    if (r != 0) {
      CK_TraceStdErr("Encrypt-Des: error executing DESEnc: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return CKR_DEVICE_ERROR;
    }
    // The first byte of the answer is not cryptogram, so the block is taken from offset 1. Input
    // was copied to cmd beforehand, which lets out and data be the same buffer.
    std::memcpy(out + at, answer.b + 1, 8);
    if (cbc) std::memcpy(iv.b, answer.b + 1, 8);
  }
  // The answer still holds the last round, and its second block becomes the appended one. For 16
  // bytes of input it fills out[16] to out[23]. The loop has run at least once, since an empty CBC
  // input was refused.
  if (cbc) std::memcpy(out + len, answer.b + 9, 8);
  *outLen = need;
  return CKR_OK;
}
