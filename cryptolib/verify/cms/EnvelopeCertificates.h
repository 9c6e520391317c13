// The certificates field of a SignedData as it stands in the envelope's
// bytes, so that each certificate is kept exactly as received (the decoded
// records re-encode them).
#pragma once

#include <cstdint>

namespace verify {

class CertificateTable;

// Locates the certificates [0] of the SignedData inside a ContentInfo
// (definite or indefinite lengths, as BER allows). On success *content
// and *length give the bytes inside [0] (without an indefinite form's
// end-of-contents), length 0 when the field is absent. False when the
// bytes are no ContentInfo holding a SignedData.
bool locateCertificates(const uint8_t* contentInfo, uint32_t n, const uint8_t** content,
                        uint32_t* length);

// Registers those certificates into the table (CertificateTable::
// registerCertificateSet). False when they cannot be located or one does
// not decode.
bool loadEnvelopeCertificates(const uint8_t* contentInfo, uint32_t n, CertificateTable* table);

class VerificationEngine;
// The failure of loadEnvelopeCertificates told: more certificates than
// the table holds as that bound (kFileTooLarge, "piu' di 1024
// certificati"), else a certificate that is no X.509 (kNotX509). 0.
uint8_t failEnvelopeCertificates(VerificationEngine& engine, const CertificateTable& table);

}  // namespace verify
