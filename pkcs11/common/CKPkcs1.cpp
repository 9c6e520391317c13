/*
 * Pads and unpads RSA blocks through the shared PKCS#1 core, turning its statuses into PKCS#11
 * return codes, and checks signatures with the public key using OpenSSL. Both unpadding functions
 * locate the data inside the block and leave length reporting and copying to CopyOut.
 * CardSignatureIsOf reads the public key through a callback, rebuilds the padded block with
 * SignaturePKCS1Padding and has RsaSignatureIsOf compare it with the result of the public
 * operation.
 */
#include "CKPkcs1.h"

#include "CKTrace.h"

#include <Pkcs1Core.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include <climits>
#include <cstring>

namespace {

CK_RV CopyOut(const unsigned char* data, std::size_t dataLen, unsigned char* out, int* inOutLen) {
  if (dataLen > static_cast<std::size_t>(INT_MAX)) return CKR_ENCRYPTED_DATA_INVALID;
  if (!out) {
    *inOutLen = static_cast<int>(dataLen);
    return CKR_OK;
  }
  if (*inOutLen < 0 || static_cast<std::size_t>(*inOutLen) < dataLen) {
    *inOutLen = static_cast<int>(dataLen);
    return CKR_BUFFER_TOO_SMALL;
  }
  // memmove lets a caller unpad in place, with out pointing into the block being read.
  if (dataLen) std::memmove(out, data, dataLen);
  *inOutLen = static_cast<int>(dataLen);
  return CKR_OK;
}

CK_RV PadStatusToRv(orvo::core::Pkcs1Status s) {
  using orvo::core::Pkcs1Status;
  switch (s) {
    case Pkcs1Status::Ok: return CKR_OK;
    case Pkcs1Status::DataTooLong: return CKR_DATA_LEN_RANGE;
    case Pkcs1Status::BadArguments: return CKR_ARGUMENTS_BAD;
    case Pkcs1Status::BadBlock: return CKR_ENCRYPTED_DATA_INVALID;
    case Pkcs1Status::RandomFailure: break;
  }
  return CKR_FUNCTION_FAILED;
}

}  // namespace

extern "C" {

// ---- PKCS#1 -------------------------------------------------------------------

CK_RV SignaturePKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                            CK_ULONG blockSize) {
  if (dataLen < 0) return CKR_ARGUMENTS_BAD;
  auto s = orvo::core::pkcs1PadType1(data, static_cast<std::size_t>(dataLen), block, blockSize);
  if (s == orvo::core::Pkcs1Status::DataTooLong)
    CK_TraceStdErr("SignaturePKCS1Padding: Len=%d, len+3=%d, ulBlockSize=0x%08X\n", dataLen,
                   dataLen + 3, static_cast<unsigned>(blockSize));
  return PadStatusToRv(s);
}

CK_RV EncryptionPKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                             CK_ULONG blockSize) {
  if (dataLen < 0) return CKR_ARGUMENTS_BAD;
  return PadStatusToRv(
      orvo::core::pkcs1PadType2(data, static_cast<std::size_t>(dataLen), block, blockSize));
}

CK_RV PKCS1UnPad(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen) {
  if (!block || !inOutLen || blockLen < 0) return CKR_ARGUMENTS_BAD;
  std::size_t off = 0, n = 0;
  auto s = orvo::core::pkcs1Unpad(block, static_cast<std::size_t>(blockLen),
                                  orvo::core::Pkcs1Type::Either, &off, &n);
  if (s != orvo::core::Pkcs1Status::Ok) return PadStatusToRv(s);
  return CopyOut(block + off, n, out, inOutLen);
}

CK_RV PKCS1UnPad2K48(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen) {
  if (!block || !inOutLen || blockLen < 0) return CKR_ARGUMENTS_BAD;
  if (blockLen < 11) return CKR_ENCRYPTED_DATA_INVALID;
  // The scan starts after the two leading bytes. In a 16-byte block with its first zero at index
  // 10, the data starts at 11 and is 5 bytes long; a zero in the last byte gives empty data, not
  // an error.
  int i = 2;
  while (i < blockLen && block[i] != 0) ++i;
  if (i >= blockLen) return CKR_ENCRYPTED_DATA_INVALID;
  return CopyOut(block + i + 1, static_cast<std::size_t>(blockLen - i - 1), out, inOutLen);
}

// Trailing bytes equal to padByte are dropped even if they belong to the data, and a buffer
// holding nothing else gives 0.
CK_ULONG GetLengthUnpadded(const unsigned char* buffer, CK_ULONG length, unsigned char padByte) {
  if (!buffer) return 0;
  while (length > 0 && buffer[length - 1] == padByte) --length;
  return length;
}

}  // extern "C"

namespace {
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
}  // namespace

bool RsaSignatureIsOf(const unsigned char* modulus, CK_ULONG modulusLen,
                      const unsigned char* exponent, CK_ULONG exponentLen,
                      const unsigned char* signature, CK_ULONG signatureLen,
                      const unsigned char* block, CK_ULONG blockLen) {
  if (!modulus || !exponent || !signature || !block || exponentLen == 0 || exponentLen > 8)
    return false;
  while (modulusLen > 0 && *modulus == 0) ++modulus, --modulusLen;
  // Checked after the leading zeros are gone: 64 to 1024 bytes are 512 to 8192 bits. The bound
  // also keeps the int casts below in range.
  if (modulusLen < 64 || modulusLen > 1024 || signatureLen != modulusLen || blockLen != modulusLen)
    return false;
  Bn n(BN_bin2bn(modulus, static_cast<int>(modulusLen), nullptr));
  Bn e(BN_bin2bn(exponent, static_cast<int>(exponentLen), nullptr));
  Bn s(BN_bin2bn(signature, static_cast<int>(signatureLen), nullptr));
  Bn m(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // An RSA modulus is odd, and with an exponent of 1 the signature would simply equal the block,
  // so both cases are refused before the exponentiation.
  if (!n || !e || !s || !m || !ctx || BN_is_odd(n.get()) == 0 || BN_cmp(e.get(), BN_value_one()) <= 0)
    return false;
  if (BN_cmp(s.get(), n.get()) >= 0) return false;  // no RSA value at all
  if (BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  std::vector<unsigned char> got(modulusLen);
  // The result is padded on the left to the modulus' length. A type 1 block starts with a zero
  // byte, which a minimal encoding would drop, shifting the comparison.
  if (BN_bn2binpad(m.get(), got.data(), static_cast<int>(got.size())) != static_cast<int>(modulusLen))
    return false;
  return CRYPTO_memcmp(got.data(), block, modulusLen) == 0;
}

bool CardSignatureIsOf(const std::function<CK_RV(CK_ATTRIBUTE*, CK_ULONG)>& readPublic,
                       const unsigned char* signed_, CK_ULONG signedLen,
                       const unsigned char* signature, CK_ULONG signatureLen) {
  if (!readPublic || !signed_ || !signature) return false;
  CK_ATTRIBUTE a[2] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
  if (readPublic(a, 2) != CKR_OK) return false;
  for (const CK_ATTRIBUTE& x : a)
    if (x.ulValueLen == CK_UNAVAILABLE_INFORMATION || x.ulValueLen == 0 || x.ulValueLen > 512)
      return false;
  std::vector<unsigned char> modulus(a[0].ulValueLen), exponent(a[1].ulValueLen);
  a[0].pValue = modulus.data();
  a[1].pValue = exponent.data();
  // A length that changed between the calls would leave stale zeros or a cut value in the buffers,
  // so it ends the check.
  if (readPublic(a, 2) != CKR_OK || a[0].ulValueLen != modulus.size() ||
      a[1].ulValueLen != exponent.size())
    return false;
  std::size_t lead = 0;
  while (lead < modulus.size() && modulus[lead] == 0) ++lead;
  // k is the length without leading zeros: a 257-byte modulus with one zero in front gives 256,
  // and the signature must be that long.
  const CK_ULONG k = static_cast<CK_ULONG>(modulus.size() - lead);
  if (k == 0 || signatureLen != k || signedLen > k || signedLen > static_cast<CK_ULONG>(INT_MAX))
    return false;
  std::vector<unsigned char> block(k);
  const bool ok =
      SignaturePKCS1Padding(signed_, static_cast<int>(signedLen), block.data(), k) == CKR_OK &&
      RsaSignatureIsOf(modulus.data() + lead, k, exponent.data(), exponent.size(), signature,
                       signatureLen, block.data(), k);
  // The result is already held in ok, so the block is wiped on success and failure alike.
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}
