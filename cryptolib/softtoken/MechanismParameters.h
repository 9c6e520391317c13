// Mechanism parameters of PKCS#11 v2.40 that the p11-kit header lacks.
#pragma once

#include <p11-kit/pkcs11.h>

namespace softtoken {

// CK_RC2_CBC_PARAMS.
struct Rc2CbcParams {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
};

// CK_PBE_PARAMS.
struct PbeParams {
  CK_BYTE_PTR pInitVector;
  CK_UTF8CHAR_PTR pPassword;
  CK_ULONG ulPasswordLen;
  CK_BYTE_PTR pSalt;
  CK_ULONG ulSaltLen;
  CK_ULONG ulIteration;
};

// CK_PKCS5_PBKD2_PARAMS.
struct Pbkd2Params {
  CK_ULONG saltSource;
  CK_VOID_PTR pSaltSourceData;
  CK_ULONG ulSaltSourceDataLen;
  CK_ULONG iterations;
  CK_ULONG prf;
  CK_VOID_PTR pPrfData;
  CK_ULONG ulPrfDataLen;
  CK_UTF8CHAR_PTR pPassword;
  CK_ULONG_PTR ulPasswordLen;
};

}  // namespace softtoken
