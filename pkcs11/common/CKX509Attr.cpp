/*
 * Parses a DER certificate afresh on each call and extracts one attribute from it. Names come out
 * as whole DER structures, while the serial number and the RSA numbers come out as bare octets.
 * Both branches answer a null out with the length alone, and the parsed certificate is released at
 * a single exit.
 */
#include "CKX509Attr.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

extern "C" {

// ---- Certificate attributes ---------------------------------------------------

CK_BBOOL GetX509Attr(CK_ATTRIBUTE_TYPE type, const unsigned char* cert, CK_ULONG certLen,
                     unsigned char* out, CK_ULONG* inOutLen) {
  // d2i_X509 takes a long, so a larger length is refused before the cast could turn it negative.
  if (!cert || !inOutLen || certLen == 0 || certLen > LONG_MAX) return CK_FALSE;
  // d2i_X509 advances the pointer it is given, hence a copy.
  const unsigned char* p = cert;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certLen));
  if (!x) return CK_FALSE;
  CK_BBOOL result = CK_FALSE;
  switch (type) {
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: {
      unsigned char* der = nullptr;
      int derLen = -1;
      const unsigned char* content = nullptr;
      long contentLen = 0;
      if (type == CKA_SERIAL_NUMBER) {
        derLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
        if (derLen > 0) {
          // Content octets of the INTEGER, without its tag and length.
          const unsigned char* q = der;
          int tag = 0, cls = 0;
          // Moves q past the header: serial 128 is encoded 02 02 00 80 and yields 00 80, sign
          // octet included.
          int rc = ASN1_get_object(&q, &contentLen, &tag, &cls, derLen);
          if (!(rc & 0x80) && tag == V_ASN1_INTEGER) content = q;
        }
      } else {
        derLen = i2d_X509_NAME(
            type == CKA_SUBJECT ? X509_get_subject_name(x) : X509_get_issuer_name(x), &der);
        if (derLen > 0) {
          content = der;
          contentLen = derLen;
        }
      }
      if (content) {
        CK_ULONG need = static_cast<CK_ULONG>(contentLen);
        if (!out) {
          *inOutLen = need;
          result = CK_TRUE;
        } else if (*inOutLen >= need) {
          std::memcpy(out, content, need);
          *inOutLen = need;
          result = CK_TRUE;
        }
      }
      // content points into der, so this must follow the copy; der may be null here.
      OPENSSL_free(der);
      break;
    }
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT: {
      // Borrowed from x and not freed here, unlike bn, which the parameter call allocates.
      EVP_PKEY* key = X509_get0_pubkey(x);
      BIGNUM* bn = nullptr;
      if (key &&
          EVP_PKEY_get_bn_param(
              key, type == CKA_MODULUS ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E, &bn) == 1 &&
          bn) {
        // Counts magnitude bytes without a sign octet: exponent 65537 needs 3. A short buffer gets
        // this length back with CK_FALSE.
        CK_ULONG need = static_cast<CK_ULONG>(BN_num_bytes(bn));
        if (!out) {
          *inOutLen = need;
          result = CK_TRUE;
        } else if (*inOutLen < need) {
          *inOutLen = need;
        } else {
          BN_bn2bin(bn, out);
          *inOutLen = need;
          result = CK_TRUE;
        }
      }
      BN_free(bn);
      break;
    }
    default: break;
  }
  X509_free(x);
  return result;
}

}  // extern "C"
