// PKCS#11 attributes taken from a DER certificate.
#pragma once

#include <p11-kit/pkcs11.h>

extern "C" {

// Subject, issuer, serial number (content octets), modulus or public
// exponent. out null: *inOutLen = length. CK_FALSE when the certificate does
// not parse, the type is another or out is too small.
CK_BBOOL GetX509Attr(CK_ATTRIBUTE_TYPE type, const unsigned char* cert, CK_ULONG certLen,
                     unsigned char* out, CK_ULONG* inOutLen);

}  // extern "C"
