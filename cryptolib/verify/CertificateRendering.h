// Rendering of certificates into the verification result document: the
// serial, the subject and issuer names, the subject directory attributes,
// the certificate policies, the QC statements, the validity times and the
// certificate in PEM form.
//
// Every text written is UTF-8: strings are decoded by their ASN.1 type
// (UTF8String as carried, BMPString and UniversalString as UCS-2/UCS-4,
// the other string types as Latin-1); whatever XML cannot carry (control
// characters, invalid sequences) becomes U+FFFD in the document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AttributeList;
class CertificatePolicies;
class MonetaryValue;
class Name;
class QCStatements;
class XmlDocument;

namespace verify {

struct CertificateEntry;

// A string of ASN.1 string type tag (universal tag number) as UTF-8.
// BMPString with an odd length or a lone surrogate, and UniversalString
// with a length not a multiple of 4 or a code above U+10FFFF, give U+FFFD
// for the broken unit.
std::string stringToUtf8(uint8_t tag, const uint8_t* bytes, uint32_t n);

// One text element per name attribute under the current element, named
// by its type ("C", "O", "OU", "PROV", "L", "CN", "SER", "DOM", "SUR",
// "GIVEN", "TITLE", "DNQUALIF", "PSEUD", "EMAIL", "DESCR"); any other type
// as <oid value="dotted">text</oid>.
void renderName(const Name* name, XmlDocument* doc);
// The log form: one "\t<Italian label>: value\n" line per attribute (new
// text, delete[]).
char* nameLogText(const Name* name);

// "directoryAttributes" with gender, placeOfBirth, countryOfCitizenship,
// countryOfResidence and dateOfBirth (the first value of each); nothing
// when none of them is there.
void renderDirectoryAttributes(const AttributeList* attributes, XmlDocument* doc);
// "policyInformationList" when there is at least one policy.
void renderPolicies(const CertificatePolicies* policies, XmlDocument* doc);
// "qcStatements" holding qcCompliance, qcSSCD, qcLimitValue and
// qcRetensionPeriod, for those present; nothing when none is.
void renderQcStatements(const QCStatements* statements, XmlDocument* doc);

// "CUR amount" or "978 amount": the amount times ten to the exponent in
// decimal, exactly. Exponents above kMaxLimitExponent are written
// "amountE+exponent" rather than as that many zeros.
constexpr uint32_t kMaxLimitExponent = 64;
std::string qcLimitText(const MonetaryValue& value);

// PEM of the DER bytes: BEGIN line, 64-character Base64 lines, END line
// last, no newline after it.
std::string certificatePem(const std::vector<uint8_t>& der);

// The certificate items of a signer or time-stamp authority, in document
// order: "serial" (when withSerial), "subject", "issuer", the extension
// items, "certNotBefore", "certNotAfter", "certificate".
void renderCertificate(const CertificateEntry& entry, XmlDocument* doc, bool withSerial = true);

// "subjectKeyIdentifier": the key identifier a signer names its
// certificate by, in upper-case hexadecimal, for a signer whose
// certificate is not found (the document then names it by that).
void renderKeyIdentifier(const uint8_t* id, uint32_t n, XmlDocument* doc);

}  // namespace verify
