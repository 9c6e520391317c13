// What the store and the path check read from a certificate's or a CRL's
// extensions, each decoded from the extension value alone and bounded by
// it. A value that does not decode counts as absent, except where a
// function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class AuthorityKeyIdentifier;
class Buffer;
class Certificate;
class Extension;
class Extensions;

namespace certfacts {

constexpr const char* kSubjectKeyId = "2.5.29.14";
constexpr const char* kKeyUsage = "2.5.29.15";
constexpr const char* kSubjectAltName = "2.5.29.17";
constexpr const char* kIssuerAltName = "2.5.29.18";
constexpr const char* kBasicConstraints = "2.5.29.19";
constexpr const char* kCrlDistributionPoints = "2.5.29.31";
constexpr const char* kAuthorityKeyId = "2.5.29.35";
constexpr const char* kExtKeyUsage = "2.5.29.37";
constexpr const char* kAuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";

// Key-usage bits of the first byte.
constexpr uint8_t kDigitalSignature = 0x80;
constexpr uint8_t kNonRepudiation = 0x40;
constexpr uint8_t kKeyCertSign = 0x04;
constexpr uint8_t kCrlSign = 0x02;

// Makes the buffer read the extension's value in place; false when there
// is no extension or no value.
bool attachValue(const Extension* e, Buffer* b);

// The extension with that OID (the first, should there be more); null
// when there is none. The one lookup of the verifier: the envelope's
// certificate table, the path check and the store all read a
// certificate's extensions through it.
const Extension* findExtension(const Extensions* extensions, const char* dotted);
const Extension* findExtension(const Certificate& cert, const char* dotted);

// Whether some extension appears twice. Such a certificate is not valid
// (RFC 5280 §4.2): the path check refuses it as signer, authority or CA
// before any of its extensions is acted on.
bool hasDuplicateExtension(const Extensions* extensions);
bool hasDuplicateExtension(const Certificate& cert);

// The key-usage bits of the first byte: absent when the certificate has no
// keyUsage or it does not decode; an empty BIT STRING gives no bits.
std::optional<uint8_t> keyUsage(const Certificate& cert);

// The subjectKeyIdentifier bytes; absent when there is none.
std::optional<std::string> subjectKeyId(const Certificate& cert);

// The authorityKeyIdentifier of extensions; null when absent or undecodable.
std::unique_ptr<AuthorityKeyIdentifier> authorityKeyId(const Extensions* extensions);

// The first uniformResourceIdentifier of subjectAltName, else of
// issuerAltName, URL-decoded as the store keeps it.
std::optional<std::string> firstAltNameUri(const Certificate& cert);

// What subjectAltName names first, as "email:", "DNS:" or "URI:" and the
// text (an rfc822Name, dNSName or uniformResourceIdentifier); absent when
// there is none or the extension does not decode.
std::optional<std::string> subjectAltNameText(const Certificate& cert);

// Decodes one certificate that must fill the buffer's content exactly.
std::unique_ptr<Certificate> decodeWholeCertificate(Buffer* b);

constexpr const char* kTimeStamping = "1.3.6.1.5.5.7.3.8";
// Why the certificate may not sign time-stamps, or empty when it may. RFC
// 3161 §2.3: its extendedKeyUsage is present, critical, and timeStamping
// its only purpose; and its key is reserved for that: no keyUsage
// keyCertSign or cRLSign, no basicConstraints cA (a keyUsage or
// basicConstraints that does not decode is refused too). The one rule of
// the verifier and the time-stamp client.
std::string timeStampingRefusal(const Certificate& cert);
// timeStampingRefusal's reason when the extendedKeyUsage is not so.
constexpr const char* kNotTimeStampingPurpose = "extendedKeyUsage non limitato a timeStamping o non critico";
// timeStampingRefusal gives no reason.
bool timeStampingOnly(const Certificate& cert);

}  // namespace certfacts
