// Import of an ETSI trusted list: TrustServiceStatusList /
// TrustServiceProviderList / TrustServiceProvider* / TSPServices /
// TSPService* / ServiceInformation / ServiceDigitalIdentity /
// ... X509Certificate (Base64 DER). Elements are matched by local name, so
// any namespace prefix is accepted.
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "MessageTable.h"
#include "OpenedInput.h"
#include "StoreCodes.h"
#include "XmlDocument.h"

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The DER certificate of an X509Certificate text: Base64 with blanks and
// line breaks only between the characters; null for anything else.
std::unique_ptr<Certificate> certificateFromText(const char* text) {
  std::string compact;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') continue;
    if (!isBase64Char(*p)) return nullptr;
    compact.push_back(*p);
  }
  if (compact.empty()) return nullptr;
  std::vector<uint8_t> der(compact.size() / 4 * 3 + 3);
  uint32_t length = static_cast<uint32_t>(compact.size());
  if (!base64DecodeInto(compact.c_str(), der.data(), static_cast<uint32_t>(der.size()), &length) ||
      length == 0)
    return nullptr;
  Buffer b;
  b.attach(der.data(), length);
  std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(&b);
  // The certificate keeps its body bytes; nothing points into der.
  return cert;
}

// The text of the current element's X509Certificate under ServiceInformation
// / ServiceDigitalIdentity; false when an element is missing.
bool serviceCertificateText(XmlDocument& doc, std::string* text) {
  if (!doc.findChild("ServiceInformation") || !doc.findChild("ServiceDigitalIdentity") ||
      !doc.findDescendant("X509Certificate"))
    return false;
  char* t = doc.getText();
  if (!t) return false;
  *text = t;
  xmlFreeText(t);
  return true;
}

// Every service certificate of the list, in document order; false when the
// list lacks an element of the walk or a certificate does not decode. The
// provider list is a child of the root: what a signature holds unsigned
// (an Object, its KeyInfo) is never read as the list.
bool readTrustedList(int fd, const char* name, std::vector<std::unique_ptr<Certificate>>* out) {
  XmlDocument doc;
  if (!doc.parseDescriptor(fd, name) || !doc.gotoRoot() ||
      !doc.findChild("TrustServiceProviderList") || !doc.findChild("TrustServiceProvider"))
    return false;
  do {
    doc.pushPosition();
    if (!doc.findChild("TSPServices") || !doc.findChild("TSPService")) return false;
    do {
      doc.pushPosition();
      std::string text;
      if (!serviceCertificateText(doc, &text)) return false;
      std::unique_ptr<Certificate> cert = certificateFromText(text.c_str());
      if (!cert) return false;
      out->push_back(std::move(cert));
      if (!doc.popPosition("TSPService")) return false;
    } while (doc.findNext("TSPService"));
    if (!doc.popPosition("TrustServiceProvider")) return false;
  } while (doc.findNext("TrustServiceProvider"));
  return true;
}

}  // namespace

uint8_t CertificateStore::importTsl(int fd, const char* name, bool replace) {
  errorCode_ = -1;
  if (replace)
    logCode(7, 4678, "Inizializzazione lista dei certificati");
  else
    logCode(7, 4723, "Aggiunta alla lista dei certificati in corso");
  std::vector<std::unique_ptr<Certificate>> certs;
  if (!readTrustedList(fd, name, &certs)) {
    fail(storecode::kCaNotAdded);
    return fail(storecode::kCaListNotInitialised);
  }
  return commitCertificates(certs, replace);
}

uint8_t CertificateStore::initCaListFromTsl(const char* path) {
  const verify::OpenedInput list(path ? path : "");
  return importTsl(list.fd(), path, true);
}

uint8_t CertificateStore::addCaListFromTsl(const char* path) {
  const verify::OpenedInput list(path ? path : "");
  return importTsl(list.fd(), path, false);
}

uint8_t CertificateStore::initCaListFromTsl(int fd, const char* name) { return importTsl(fd, name, true); }
