// Values of our PKCS#11 module (oqPKCS11) beyond the standard's: return
// values in the vendor-defined range and the limits they name. One
// definition for the module that answers them and the callers that read
// them; another maker's module may give the same numbers other meanings,
// so a caller reads them only where the module's answer concerns them.
#pragma once

#include <cstddef>

#include <p11-kit/pkcs11.h>

namespace oqp11 {

// The largest certificate the module reads from a card: READ BINARY
// addresses 15-bit offsets, so a certificate file is read up to byte
// 32,767.
inline constexpr std::size_t kMaxCardCertificateBytes = 0x7FFF;

// C_GetAttributeValue (or a search that needs the value) of a certificate
// whose file really holds more than kMaxCardCertificateBytes: the
// certificate is there, but too large to be read.
inline constexpr CK_RV kCertificateTooLarge = CKR_VENDOR_DEFINED | 0x4F510001UL;

}  // namespace oqp11
