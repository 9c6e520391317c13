// Mechanism parameters of PKCS#11 v2.40 that p11-kit's pkcs11.h leaves
// out, laid out as the standard has them. Shared by the callers and the test
// tokens that read them.
#pragma once

#include <p11-kit/pkcs11.h>

// CK_RC2_CBC_PARAMS: RC2 in CBC mode.
struct CkRc2CbcParams {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
};

// CK_PBE_PARAMS: password-based key generation; the token writes the
// derived IV to pInitVector (8 bytes) when the mechanism has one.
struct CkPbeParams {
  CK_BYTE_PTR pInitVector;
  CK_UTF8CHAR_PTR pPassword;
  CK_ULONG ulPasswordLen;
  CK_BYTE_PTR pSalt;
  CK_ULONG ulSaltLen;
  CK_ULONG ulIteration;
};
