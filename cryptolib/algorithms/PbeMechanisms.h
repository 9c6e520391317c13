// The password-based algorithms the crypto device runs on the token: the
// key-generation mechanism that derives key and IV from the password, the
// key type it makes and the padded CBC cipher that uses them. Internal to
// the device.
#pragma once

#include <cstring>

#include <p11-kit/pkcs11.h>

namespace pbe {

struct Row {
  const char* oid;
  CK_MECHANISM_TYPE keyGen;
  CK_KEY_TYPE keyType;
  CK_MECHANISM_TYPE cipher;
  CK_ULONG rc2Bits;  // effective bits of the RC2 rows, else 0
  bool pkcs12;       // a PKCS#12 algorithm (the operations that carry their own)
};

// 1.2.840.113549.1.5.10 (PKCS#5 pbeWithSHA1AndDES-CBC) is not here: the
// token has no mechanism for it.
inline constexpr Row kRows[] = {
    {"1.2.840.113549.1.5.3", CKM_PBE_MD5_DES_CBC, CKK_DES, CKM_DES_CBC_PAD, 0, false},
    {"1.2.840.113549.1.12.1.3", CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, CKM_DES3_CBC_PAD, 0, true},
    {"1.2.840.113549.1.12.1.4", CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, CKM_DES3_CBC_PAD, 0, true},
    {"1.2.840.113549.1.12.1.6", CKM_PBE_SHA1_RC2_40_CBC, CKK_RC2, CKM_RC2_CBC_PAD, 40, true},
    {"1.2.840.113549.1.12.1.5", CKM_PBE_SHA1_RC2_128_CBC, CKK_RC2, CKM_RC2_CBC_PAD, 128, true},
};

inline const Row* byOid(const char* oid) {
  if (!oid) return nullptr;
  for (const auto& row : kRows)
    if (std::strcmp(row.oid, oid) == 0) return &row;
  return nullptr;
}

inline const Row* byKeyGen(CK_MECHANISM_TYPE keyGen) {
  for (const auto& row : kRows)
    if (row.keyGen == keyGen) return &row;
  return nullptr;
}

}  // namespace pbe
