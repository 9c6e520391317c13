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

// The DER bytes of an X509Certificate text: Base64 with blanks and line
// breaks only between the characters; empty for anything else.
std::vector<uint8_t> derFromText(const char* text) {
  std::string compact;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') continue;
    if (!isBase64Char(*p)) return {};
    compact.push_back(*p);
  }
  if (compact.empty()) return {};
  std::vector<uint8_t> der(compact.size() / 4 * 3 + 3);
  uint32_t length = static_cast<uint32_t>(compact.size());
  if (!base64DecodeInto(compact.c_str(), der.data(), static_cast<uint32_t>(der.size()), &length) ||
      length == 0)
    return {};
  der.resize(length);
  return der;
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

// One service's certificate: where it stands and its DER (empty when its
// text is no Base64).
struct ServiceCertificate {
  std::string where;
  std::vector<uint8_t> der;
};

// Every service certificate of the list, in document order; false when the
// list lacks an element of the walk, *why naming which and where. The
// provider list is a child of the root: what a signature holds unsigned
// (an Object, its KeyInfo) is never read as the list.
bool readTrustedList(int fd, const char* name, std::vector<ServiceCertificate>* out, std::string* why) {
  XmlDocument doc;
  if (fd < 0) {
    *why = std::string(name ? name : "(no file)") + ": cannot be read";
    return false;
  }
  if (!doc.parseDescriptor(fd, name) || !doc.gotoRoot()) {
    *why = "not a trusted list: not XML";
    return false;
  }
  if (!doc.findChild("TrustServiceProviderList") || !doc.findChild("TrustServiceProvider")) {
    *why = "no TrustServiceProvider in a TrustServiceProviderList";
    return false;
  }
  size_t provider = 0;
  do {
    const std::string inProvider = "TrustServiceProvider " + std::to_string(++provider);
    doc.pushPosition();
    if (!doc.findChild("TSPServices") || !doc.findChild("TSPService")) {
      *why = inProvider + ": no TSPService";
      return false;
    }
    size_t service = 0;
    do {
      const std::string where = inProvider + ", TSPService " + std::to_string(++service);
      doc.pushPosition();
      std::string text;
      if (!serviceCertificateText(doc, &text)) {
        *why = where + ": no X509Certificate";
        return false;
      }
      out->push_back({where, derFromText(text.c_str())});
      if (!doc.popPosition("TSPService")) {
        *why = where + ": not read";
        return false;
      }
    } while (doc.findNext("TSPService"));
    if (!doc.popPosition("TrustServiceProvider")) {
      *why = inProvider + ": not read";
      return false;
    }
  } while (doc.findNext("TrustServiceProvider"));
  return true;
}

}  // namespace

uint8_t CertificateStore::importTsl(int fd, const char* name, bool replace, std::vector<std::string>* notes) {
  errorCode_ = -1;
  if (replace)
    logCode(7, 4678, "Inizializzazione lista dei certificati");
  else
    logCode(7, 4723, "Aggiunta alla lista dei certificati in corso");
  std::vector<ServiceCertificate> services;
  std::string why;
  if (!readTrustedList(fd, name, &services, &why)) return refuseList(why, replace, notes);
  // Each certificate as the DER list reads its elements.
  std::vector<std::unique_ptr<Certificate>> certs;
  for (const ServiceCertificate& s : services) {
    bool wellFormed = false;
    std::unique_ptr<Certificate> cert;
    if (!s.der.empty()) cert = readCaCertificate(s.der.data(), static_cast<uint32_t>(s.der.size()), &why, &wellFormed);
    if (cert) {
      certs.push_back(std::move(cert));
    } else if (wellFormed) {
      noteCaRefusal(s.where + ", " + why, notes);
    } else {
      return refuseList(s.where + ": not an X.509 certificate", replace, notes);
    }
  }
  return commitList(certs, replace, notes);
}

uint8_t CertificateStore::initCaListFromTsl(const char* path, std::vector<std::string>* notes) {
  const verify::OpenedInput list(path ? path : "");
  return importTsl(list.fd(), path, true, notes);
}

uint8_t CertificateStore::addCaListFromTsl(const char* path, std::vector<std::string>* notes) {
  const verify::OpenedInput list(path ? path : "");
  return importTsl(list.fd(), path, false, notes);
}

uint8_t CertificateStore::initCaListFromTsl(int fd, const char* name, std::vector<std::string>* notes) {
  return importTsl(fd, name, true, notes);
}
