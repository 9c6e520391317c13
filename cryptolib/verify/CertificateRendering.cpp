// Certificate items of the verification result document.
#include "CertificateRendering.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Attributes.h"
#include "AttributeValues.h"
#include "Base64.h"
#include "Buffer.h"
#include "CertificateTable.h"
#include "ContentExtraction.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "Policies.h"
#include "QcStatements.h"
#include "ShownText.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// Attribute types and their element names; the first row of a type wins,
// so the nine longer names at the end never name an element.
constexpr int kLabelCount = 24;
const char* const kNameOids[kLabelCount] = {
    "2.5.4.6",  "2.5.4.10", "2.5.4.11", "2.5.4.8",  "2.5.4.7",
    "2.5.4.3",  "2.5.4.5",  "0.9.2342.19200300.100.1.25",
    "2.5.4.4",  "2.5.4.42", "2.5.4.12", "2.5.4.46", "2.5.4.65",
    "1.2.840.113549.1.9.1", "2.5.4.13",
    "2.5.4.8",  "2.5.4.5",  "0.9.2342.19200300.100.1.25", "2.5.4.4", "2.5.4.42",
    "2.5.4.46", "2.5.4.65", "1.2.840.113549.1.9.1", "2.5.4.13"};
const char* const kNameLabels[kLabelCount] = {
    "C",      "O",      "OU",       "PROV",        "L",         "CN",        "SER",
    "DOM",    "SUR",    "GIVEN",    "TITLE",       "DNQUALIF",  "PSEUD",     "EMAIL",
    "DESCR",  "ST",     "SERIALNUMBER", "DC",      "SN",        "GIVENNAME", "DNQUALIFIER",
    "PSEUDONYM", "EMAILADDRESS", "DESCRIPTION"};
// Labels for the log text, matched to the same types; nameLogText uses them where renderName uses
// the element names.
const char* const kLogLabels[kLabelCount] = {
    "Stato",       "Organizzazione", "Unita' Organizzativa", "Provincia",
    "Localita'",   "Common Name",    "Numero Seriale",       "Dominio",
    "Cognome",     "Nome",           "Titolo",               "Qualificatore DN",
    "Pseudonimo",  "Email",          "Descrizione",          "Provincia",
    "Numero Seriale", "Dominio",     "Cognome",              "Nome",
    "Qualificatore DN", "Pseudonimo", "Email",              "Descrizione"};

constexpr uint32_t kReplacement = 0xFFFD;

// Surrogates are halves of UTF-16 pairs and not characters, so they may not be encoded in UTF-8 on
// their own.
bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Reads big-endian 16-bit units and also joins surrogate pairs. For D83D DE00 this gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600.
std::string bmpToUtf8(const uint8_t* p, uint32_t n) {
  std::string out;
  uint32_t i = 0;
  while (i + 1 < n) {
    uint32_t c = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    i += 2;
    // If no low half follows, i stays where it is: the lone half becomes a replacement character
    // and the next unit is decoded by itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const uint32_t low = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    text::appendUtf8(&out, isSurrogate(c) ? kReplacement : c);
  }
  // An odd length leaves one byte over, which is shown as a replacement character and not dropped
  // silently.
  if (i < n) text::appendUtf8(&out, kReplacement);
  return out;
}

// Takes four big-endian bytes per character. One to three bytes left over give a single
// replacement character, so 6 bytes produce two characters.
std::string universalToUtf8(const uint8_t* p, uint32_t n) {
  std::string out;
  uint32_t i = 0;
  for (; i + 3 < n; i += 4) {
    const uint32_t c = (static_cast<uint32_t>(p[i]) << 24) | (static_cast<uint32_t>(p[i + 1]) << 16) |
                       (static_cast<uint32_t>(p[i + 2]) << 8) | p[i + 3];
    text::appendUtf8(&out, (c > 0x10FFFF || isSurrogate(c)) ? kReplacement : c);
  }
  if (i < n) text::appendUtf8(&out, kReplacement);
  return out;
}

// The tag, content and length of one whole DER string element.
bool readString(const uint8_t* der, uint32_t n, uint8_t* tag, const uint8_t** content,
                uint32_t* length) {
  // The length in the header must equal the bytes left after it, so cut-off input and trailing
  // bytes both fail. For 0C 02 49 54 the tag is 12, the length 2 and the content starts at offset
  // 2. The content points into der and is valid only as long as der is; on failure the outputs
  // must not be used.
  Buffer b;
  b.attach(der, n);
  if (!b.readHeader(tag, length) || *length != b.remaining()) return false;
  *content = der + b.getPosition();
  return true;
}

std::string oidText(const ObjectIdentifier* oid) {
  if (!oid) return "";
  // The text belongs to the caller and is released with delete[] once copied; a null becomes an
  // empty string.
  char* t = oid->toString();
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

// Null means the type is not shown, and the caller then skips the attribute.
const char* directoryAttributeName(const Attribute* a) {
  if (a->isType("1.3.6.1.5.5.7.9.3")) return "gender";
  if (a->isType("1.3.6.1.5.5.7.9.2")) return "placeOfBirth";
  if (a->isType("1.3.6.1.5.5.7.9.4")) return "countryOfCitizenship";
  if (a->isType("1.3.6.1.5.5.7.9.5")) return "countryOfResidence";
  if (a->isType("1.3.6.1.5.5.7.9.1")) return "dateOfBirth";
  return nullptr;
}

void renderQualifier(const PolicyQualifierInfo* q, XmlDocument* doc) {
  doc->openElement("policyQualifier");
  char* id = q->getPolicyQualifierId();
  doc->addTextElement("policyQualifierID", id ? id : "");
  delete[] id;
  const Qualifier* value = q->getQualifierRef();
  // At most one of the two forms is written, and the URI is looked at first.
  if (value && value->getCpsUriRef()) {
    doc->addTextElement("cpsUri", value->getCpsUriRef());
  } else if (value && value->getUserNoticeRef()) {
    const UserNotice* notice = value->getUserNoticeRef();
    // A length of zero gives an empty explicitText element, so the reader still sees that there
    // was a notice. The element is left out only when a length is given without bytes.
    if (notice->getExplicitTextRef() || notice->getExplicitTextLength() == 0)
      doc->addTextElement("explicitText",
                          stringToUtf8(notice->getExplicitTextType(), notice->getExplicitTextRef(),
                                       notice->getExplicitTextLength())
                              .c_str());
  }
  doc->closeElement();
}

}  // namespace

// The tag is the ASN.1 string type and decides how the bytes are read: 12 is already UTF-8 and is
// copied unchanged, 30 has two bytes per character and 28 has four.
std::string stringToUtf8(uint8_t tag, const uint8_t* bytes, uint32_t n) {
  if (!bytes || n == 0) return "";
  switch (tag) {
    case 12:
      return std::string(reinterpret_cast<const char*>(bytes), n);
    case 30:
      return bmpToUtf8(bytes, n);
    case 28:
      return universalToUtf8(bytes, n);
    default: {
      std::string out;
      // For the remaining types each byte counts as one code point, as in Latin-1: E9 becomes C3
      // A9.
      for (uint32_t i = 0; i < n; ++i) text::appendUtf8(&out, bytes[i]);
      return out;
    }
  }
}

void renderName(const Name* name, XmlDocument* doc) {
  if (name && doc) name->appendToXml(kNameOids, kNameLabels, kLabelCount, doc);
}

// Returns null for a missing name, so the caller has to check before printing.
char* nameLogText(const Name* name) {
  return name ? name->toLabelledTextUtf8(kNameOids, kLogLabels, kLabelCount) : nullptr;
}

void renderDirectoryAttributes(const AttributeList* attributes, XmlDocument* doc) {
  if (!attributes || !doc) return;
  // The enclosing element is opened only when the first usable attribute turns up, so a list
  // without any leaves no empty element.
  bool opened = false;
  for (int32_t i = 0; i < attributes->getCount(); ++i) {
    const Attribute* a = attributes->getRef(i);
    const char* element = directoryAttributeName(a);
    const AttributeValueSet* values = a->getValuesRef();
    // Only the first value of an attribute is shown; an attribute without values is skipped.
    const AttributeValue* first = values ? values->getRef(0) : nullptr;
    if (!element || !first) continue;
    std::string text;
    if (a->isType("1.3.6.1.5.5.7.9.1")) {
      Buffer b;
      b.attach(first->getBytesRef(), first->getLength());
      TimeValue t;
      // The time must fill the whole value. Bytes after it, or a time that does not decode, drop
      // this attribute only and the loop goes on.
      if (!t.decode(&b) || b.getPosition() != first->getLength() || !t.getTextRef()) continue;
      text = t.getTextRef();
    } else {
      uint8_t tag = 0;
      const uint8_t* content = nullptr;
      uint32_t length = 0;
      if (!readString(first->getBytesRef(), first->getLength(), &tag, &content, &length)) continue;
      text = stringToUtf8(tag, content, length);
    }
    if (!opened) opened = doc->openElement("directoryAttributes");
    // Nothing was opened, so there is nothing to close and no place for the items.
    if (!opened) return;
    doc->addTextElement(element, text.c_str());
  }
  if (opened) doc->closeElement();
}

void renderPolicies(const CertificatePolicies* policies, XmlDocument* doc) {
  if (!policies || !doc || policies->getCount() == 0) return;
  doc->openElement("policyInformationList");
  for (int32_t i = 0; i < policies->getCount(); ++i) {
    const PolicyInformation* p = policies->getRef(i);
    doc->openElement("policyInformation");
    doc->addTextElement("policyID", oidText(p->getPolicyIdentifierRef()).c_str());
    const PolicyQualifiers* qualifiers = p->getPolicyQualifiersRef();
    if (qualifiers && qualifiers->getCount() > 0) {
      doc->openElement("policyQualifierList");
      for (int32_t k = 0; k < qualifiers->getCount(); ++k) renderQualifier(qualifiers->getRef(k), doc);
      doc->closeElement();
    }
    doc->closeElement();
  }
  doc->closeElement();
}

// Writes the amount times ten to the exponent in digits: amount 5 with exponent 3 gives 5000. A
// zero amount stays 0.
std::string qcLimitText(const MonetaryValue& value) {
  std::string currency;
  const Iso4217CurrencyCode* c = value.getCurrencyRef();
  if (c && c->getAlphabeticRef())
    currency = c->getAlphabeticRef();
  else
    currency = std::to_string(c ? c->getNumeric() : 0);
  std::string amount = std::to_string(value.getAmount());
  const uint32_t exponent = value.getExponent();
  if (value.getAmount() != 0 && exponent > 0) {
    // The exponent comes from the certificate and could ask for billions of zeros, so above the
    // limit it is written as 5E+N instead.
    if (exponent <= kMaxLimitExponent)
      amount.append(exponent, '0');
    else
      amount += "E+" + std::to_string(exponent);
  }
  return currency + " " + amount;
}

void renderQcStatements(const QCStatements* statements, XmlDocument* doc) {
  if (!statements || !doc) return;
  bool opened = false;
  // Opens the enclosing element on first use, so that statements of unknown types alone leave no
  // trace in the document.
  auto open = [&] {
    if (!opened) opened = doc->openElement("qcStatements");
    return opened;
  };
  for (int32_t i = 0; i < statements->getCount(); ++i) {
    const QCStatement* s = statements->getRef(i);
    if (s->isStatementId(QCStatement::kCompliance)) {
      if (open()) doc->addEmptyElement("qcCompliance");
    } else if (s->isStatementId(QCStatement::kSscd)) {
      if (open()) doc->addEmptyElement("qcSSCD");
    } else if (s->isStatementId(QCStatement::kLimitValue)) {
      MonetaryValue* limit = s->getMonetaryValue();
      // The value is tested before open(), so a limit that cannot be read does not open an empty
      // element. The object is owned here and deleted in either case.
      if (limit && open()) doc->addTextElement("qcLimitValue", qcLimitText(*limit).c_str());
      delete limit;
    } else if (s->isStatementId(QCStatement::kRetentionPeriod)) {
      uint32_t years = 0;
      if (s->getRetentionPeriod(&years) && open()) doc->addIntegerElement("qcRetensionPeriod", years);
    }
  }
  if (opened) doc->closeElement();
}

std::string certificatePem(const std::vector<uint8_t>& der) {
  std::string out = pemText("CERTIFICATE", der.data(), static_cast<uint32_t>(der.size()));
  // Relies on the PEM text not being empty and ending in exactly one newline.
  out.pop_back();  // no newline after the END line
  return out;
}

namespace {

void writeCertificate(const CertificateEntry& entry, XmlDocument* doc, bool withSerial) {
  if (withSerial) doc->addTextElement("serial", entry.serial.c_str());
  // The close stays inside the condition, so it can never close an outer element when the open has
  // failed.
  if (doc->openElement("subject")) {
    renderName(entry.subject.get(), doc);
    doc->closeElement();
  }
  if (doc->openElement("issuer")) {
    renderName(entry.issuer.get(), doc);
    doc->closeElement();
  }
  renderDirectoryAttributes(entry.directoryAttributes.get(), doc);
  renderPolicies(entry.policies.get(), doc);
  renderQcStatements(entry.qcStatements.get(), doc);
  const Validity* v = entry.validity.get();
  const TimeValue* notBefore = v ? v->getNotBeforeRef() : nullptr;
  const TimeValue* notAfter = v ? v->getNotAfterRef() : nullptr;
  // Both dates are always written; a missing one gives an empty element, which keeps the layout
  // the same for every certificate.
  doc->addTextElement("certNotBefore", notBefore && notBefore->getTextRef() ? notBefore->getTextRef() : "");
  doc->addTextElement("certNotAfter", notAfter && notAfter->getTextRef() ? notAfter->getTextRef() : "");
  doc->addTextElement("certificate", certificatePem(entry.der).c_str());
}

}  // namespace

void renderCertificate(const CertificateEntry& entry, XmlDocument* doc, bool withSerial) {
  if (!doc) return;
  // Without an encoding all such entries would share one key and be shown with the first one's
  // content, so they are written directly.
  if (entry.der.empty()) {
    writeCertificate(entry, doc, withSerial);
    return;
  }
  // Every item is read from the certificate's encoding: the same bytes
  // (the signer of many records) are rendered once and held once.
  std::string key = withSerial ? "certificate+serial:" : "certificate:";
  key.append(entry.der.begin(), entry.der.end());
  doc->addRepeated(key, [&] { writeCertificate(entry, doc, withSerial); });
}

void renderKeyIdentifier(const uint8_t* id, uint32_t n, XmlDocument* doc) {
  if (!doc || !id || n == 0) return;
  // Two digits per byte and a terminating zero: 20 bytes need 41 characters. The cast to size_t
  // keeps the doubling from wrapping at 32 bits.
  std::string text(2 * static_cast<size_t>(n) + 1, '\0');
  size_t length = 0;
  if (OPENSSL_buf2hexstr_ex(text.data(), text.size(), &length, id, n, '\0') != 1) return;
  // The reported length includes the terminating zero, so 41 is cut to 40.
  text.resize(length > 0 ? length - 1 : 0);
  doc->addTextElement("subjectKeyIdentifier", text.c_str());
}

}  // namespace verify
