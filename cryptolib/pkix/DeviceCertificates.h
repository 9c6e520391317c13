// The crypto device's operations on certificates that need them decoded:
// imports that give the token the subject Name, lookups that return a
// decoded Certificate, and the search that pairs certificates with key pairs
// by key usage. They sit over the device's object tables and value lookups
// (CryptoDevice.h), which know nothing of certificate records.
//
// Results and codes as the device's: 255 / handle for success, 0 or null for
// failure with the code in the device's lastError. Without object tables:
// CKR_USER_NOT_LOGGED_IN. Bytes that do not decode as an X.509 certificate
// are refused with CKR_ATTRIBUTE_VALUE_INVALID before any token call. An
// X.509 certificate with the same CKA_ID on the token: CKR_USER_NOT_LOGGED_IN.
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

class Certificate;
class CryptoDevice;

namespace devicecerts {

// Stores the certificate with the label (null: "X.509 Certificate") and
// reloads the tables. 255/0.
int importCertificate(CryptoDevice& device, const uint8_t* id, unsigned idLength, const char* label,
                      const uint8_t* der, size_t derLength, bool token);
int importCertificate(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                      const uint8_t* der, size_t derLength, bool token);
// The same with the default label; the new object's handle, or 0.
CK_OBJECT_HANDLE importCertificateDer(CryptoDevice& device, const uint8_t* der, size_t derLength,
                                      const uint8_t* id, unsigned idLength, bool token);

// The certificate value of the device's lookups, decoded: a new
// Certificate, null when nothing matches or the value does not decode.
Certificate* getCertificateById(CryptoDevice& device, const uint8_t* id, unsigned idLength);
Certificate* getCertificateByLabel(CryptoDevice& device, const char* label);
Certificate* getCertificateByHandle(CryptoDevice& device, CK_OBJECT_HANDLE handle);

struct CertifiedKeyId {
  uint8_t* id;  // new[]
  size_t length;
};

// The CKA_IDs of the X.509 certificates, in table order, whose keyUsage
// (bytes packed little-endian: 0x80 digitalSignature, 0x40 nonRepudiation,
// 0x8000 decipherOnly; at most four bytes) meets the mask and for which a
// private and a public key of any type carry the same CKA_ID. Certificates
// that do not decode or have no extensions are passed over. A new array,
// sized to fit, ending with {null, 0}; free it with freeCertifiedKeyIds.
// Null without object tables.
CertifiedKeyId* findCertifiedKeyIds(CryptoDevice& device, unsigned usageMask);
void freeCertifiedKeyIds(CertifiedKeyId* ids);

}  // namespace devicecerts
