#include "XmlSignatureVerification.h"

#include <libxml/c14n.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"
#include "Certificate.h"
#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "CertificateVerdict.h"
#include "ContentExtraction.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "MessageTable.h"
#include "ResultDocument.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "XmlDocument.h"
#include "XmlNodeSet.h"
#include "XmlSignatureParts.h"

namespace verify {

using namespace xmlsig;

namespace {

constexpr uint32_t kAllVerifiedCode = 4622;  // "Tutte le Firme sono state verificate"

std::string timeText(time_t t) {
  TimeValue v;
  if (!v.setUtcTime(t) && !v.setGeneralizedTime(t)) return "";
  return v.getTextRef() ? v.getTextRef() : "";
}

class XmlSignatures {
 public:
  // keepDocuments: documents() wanted.
  XmlSignatures(VerificationEngine& engine, XmlDocument& doc, const std::string* folder, bool keepDocuments)
      : engine_(engine),
        doc_(doc),
        out_(engine.resultDocument()),
        log_(engine.logger()),
        folder_(folder),
        keepDocuments_(keepDocuments) {}

  // verifyXmlSignatures: 255 when a signature was found.
  uint8_t run(uint8_t* allVerified);
  // What the top-level signatures whose References hold cover as the
  // document, each distinct octet string once, in document order.
  // None when they were more than kMaxKeptDocuments bytes.
  const std::vector<std::string>& documents() const { return documents_; }

 private:
  uint8_t signature(xmlNode* node, const xmlNode* parentValue, int depth);
  uint8_t counterSignatures(const SignatureParts& parts, int depth);
  void keepDocuments(ReferenceOutcome& refs);
  std::string canonical(const xmlNode* node, const Canonicalisation& c);
  uint8_t end(uint8_t result) {
    if (out_) out_->closeElement();
    return result;
  }
  uint8_t failEnd(int32_t code, const std::string& detail = std::string()) {
    return end(engine_.fail(code, detail));
  }

  VerificationEngine& engine_;
  XmlDocument& doc_;
  XmlDocument* out_;
  Logger* log_;
  const std::string* folder_;
  bool keepDocuments_;
  bool documentsDropped_ = false;
  std::vector<std::string> documents_;
};

// The top-level signatures in document order: ds:Signature elements not
// inside another one.
void findSignatures(xmlNode* n, std::vector<xmlNode*>* out, size_t limit) {
  for (xmlNode* c = n; c && out->size() <= limit; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (isElement(c, kDsigNs, "Signature")) {
      out->push_back(c);
      continue;
    }
    findSignatures(c->children, out, limit);
  }
}

// Canonical XML of one element's subtree as a document subset: the element,
// its descendants and the namespaces in scope at it. The subtree is copied
// into a document of its own, with those namespaces declared on it, so the
// work does not grow with the file; under an ancestor with xml:* attributes
// (which canonical XML carries down) the file's own canonicalisation runs.
std::string XmlSignatures::canonical(const xmlNode* node, const Canonicalisation& c) {
  bool inherited = false;
  for (const xmlNode* a = node->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent)
    for (const xmlAttr* p = a->properties; p; p = p->next)
      if (p->ns && p->ns->href && xmlStrEqual(p->ns->href, XML_XML_NAMESPACE)) inherited = true;
  if (inherited) {
    doc_.setCurrentNode(const_cast<xmlNode*>(node));
    const char* text = c.mode == XML_C14N_EXCLUSIVE_1_0 ? doc_.canonicalizeNodeExclusive(c.comments, c.prefixes)
                       : c.mode == XML_C14N_1_1         ? doc_.canonicalizeNode11(c.comments)
                                                        : doc_.canonicalizeNode(c.comments);
    return text ? text : "";
  }
  struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, DocFree> copy(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = copy ? xmlDocCopyNode(const_cast<xmlNode*>(node), copy.get(), 1) : nullptr;
  if (!root) return "";
  xmlDocSetRootElement(copy.get(), root);
  if (xmlNs** scope = xmlGetNsList(node->doc, node)) {
    for (xmlNs** ns = scope; *ns; ++ns)
      if (!xmlSearchNs(copy.get(), root, (*ns)->prefix)) xmlNewNs(root, (*ns)->href, (*ns)->prefix);
    xmlFree(scope);
  }
  std::vector<xmlChar*> inclusive;
  if (c.mode == XML_C14N_EXCLUSIVE_1_0 && !c.prefixes.empty()) {
    for (const std::string& p : c.prefixes) inclusive.push_back(BAD_CAST const_cast<char*>(p.c_str()));
    inclusive.push_back(nullptr);
  }
  xmlChar* out = nullptr;
  const int n = xmlC14NDocDumpMemory(copy.get(), nullptr, c.mode, inclusive.empty() ? nullptr : inclusive.data(),
                                     c.comments ? 1 : 0, &out);
  std::string text = n > 0 && out ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n)) : "";
  xmlFree(out);
  return text;
}

void XmlSignatures::keepDocuments(ReferenceOutcome& refs) {
  size_t kept = 0;
  for (const std::string& d : documents_) kept += d.size();
  for (std::string& d : refs.documents) {
    if (std::find(documents_.begin(), documents_.end(), d) != documents_.end()) continue;
    if (refs.documentsDropped || d.size() > kMaxKeptDocuments - kept) {
      documentsDropped_ = true;
      break;
    }
    kept += d.size();
    documents_.push_back(std::move(d));
  }
  if (refs.documentsDropped) documentsDropped_ = true;
  if (documentsDropped_) documents_.clear();
}

uint8_t XmlSignatures::run(uint8_t* allVerified) {
  uint8_t all = 255;
  std::vector<xmlNode*> signatures;
  xmlDoc* tree = doc_.getDocument();
  if (tree) findSignatures(xmlDocGetRootElement(tree), &signatures, kMaxSignatures);
  if (signatures.empty()) {
    engine_.fail(kNoSignature);
    if (allVerified) *allVerified = 0;
    return 0;
  }
  for (size_t i = 0; i < signatures.size(); ++i) {
    if (i == kMaxSignatures) {
      // More than the bound: the rest is not verified, and says so.
      if (out_) out_->openElement("signer");
      failEnd(kTooManySignatures, "piu' di " + std::to_string(kMaxSignatures) + " Signature");
      all = 0;
      break;
    }
    if (!signature(signatures[i], nullptr, 0)) all = 0;
  }
  if (log_) {
    if (all)
      log_->logCode(6, kAllVerifiedCode, "Tutte le Firme sono state verificate");
    else
      log_->logCode(6, kNotAllVerified, "Non tutte le Firme sono corrette");
  }
  engine_.certificates().clear();
  if (allVerified) *allVerified = all;
  return 255;
}

uint8_t XmlSignatures::signature(xmlNode* node, const xmlNode* parentValue, int depth) {
  engine_.signatureTimeStampTime().reset();
  if (out_) out_->openElement(parentValue ? "countersigner" : "signer");
  engine_.setLastError(kNoError);
  SignatureParts parts;
  if (depth > kMaxCounterSignatureDepth)
    return failEnd(kTooManySignatures,
                   "CounterSignature annidate oltre " + std::to_string(kMaxCounterSignatureDepth) + " livelli");
  const int32_t read = readSignatureParts(node, &parts);
  if (read != kNoError) return failEnd(read, parts.fault);
  const std::optional<Canonicalisation> c14n = canonicalisationAt(parts.canonicalizationMethod);
  const std::optional<SignatureAlgorithm> algorithm = signatureAlgorithmOf(attribute(parts.signatureMethod, "Algorithm"));
  if (!c14n)
    return failEnd(kUnhandledAlgorithm,
                   "CanonicalizationMethod " + shownName(attribute(parts.canonicalizationMethod, "Algorithm")));
  if (!algorithm)
    return failEnd(kUnhandledAlgorithm, "SignatureMethod " + shownName(attribute(parts.signatureMethod, "Algorithm")));

  // What the References ask that the verifier does not run is named
  // before anything else: no signature of them can be judged.
  {
    std::string detail;
    if (const int32_t code = referencesRunnable(parts, folder_, &detail); code != kNoError) return failEnd(code, detail);
  }

  // SignedInfo canonical: small, made before anything the References
  // name.
  const std::string signedInfo = canonical(parts.signedInfo, *c14n);
  CryptoDevice* device = engine_.device();
  std::unique_ptr<DigestInfo> digest;
  if (device->setDigestAlgorithm(algorithm->digest) == 0)
    digest.reset(device->digest(reinterpret_cast<const uint8_t*>(signedInfo.data()), signedInfo.size()));
  if (signedInfo.empty() || !digest) return failEnd(kDigestUnavailable);

  // The signer's certificate, among those of the KeyInfo's X509Data
  // elements, which XML-DSig gives in no order: the one every signed
  // signing-certificate property names and whose key verifies the
  // SignatureValue. One only pointed at by a RetrievalMethod is not
  // fetched.
  std::vector<const xmlNode*> x509Certificates;
  for (const xmlNode* data = parts.keyInfo ? parts.keyInfo->children : nullptr; data; data = data->next) {
    if (!isElement(data, kDsigNs, "X509Data")) continue;
    for (const xmlNode* c = data->children; c; c = c->next)
      if (isElement(c, kDsigNs, "X509Certificate")) x509Certificates.push_back(c);
  }
  if (!childElement(parts.keyInfo, kDsigNs, "X509Data")) {
    if (const xmlNode* retrieval = childElement(parts.keyInfo, kDsigNs, "RetrievalMethod"))
      return failEnd(kUnhandledKeyRetrieval, "URI " + shownName(attribute(retrieval, "URI")) + " Type " +
                                                 shownName(attribute(retrieval, "Type")));
  }
  if (x509Certificates.empty()) return failEnd(kSignerNotFound);
  if (x509Certificates.size() > kMaxKeyCertificates)
    return failEnd(kMalformedSignature, "piu' di " + std::to_string(kMaxKeyCertificates) +
                                                " X509Certificate nella KeyInfo");
  std::vector<CertificateEntry> candidates;
  CertificateTable& table = engine_.certificates();
  for (const xmlNode* x509Certificate : x509Certificates) {
    std::vector<uint8_t> der;
    table.clear();
    if (!decodeBase64Text(textOf(x509Certificate), &der) ||
        !table.registerCertificate(der.data(), static_cast<uint32_t>(der.size())))
      return failEnd(kNotX509);
    candidates.push_back(table.at(0).copy());
  }
  table.clear();
  std::vector<uint8_t> value;
  const bool valueRead = decodeBase64Text(textOf(parts.signatureValue), &value);
  // Each candidate's key tried once on the SignedInfo.
  std::vector<int> verifiesAt(candidates.size(), -1);
  auto keyVerifies = [&](size_t i) {
    if (verifiesAt[i] >= 0) return verifiesAt[i] == 1;
    const CertificateEntry& e = candidates[i];
    const TBSCertificate* tbs = e.certificate ? e.certificate->getTBSCertificateRef() : nullptr;
    const SubjectPublicKeyInfo* key = tbs ? tbs->getSubjectPublicKeyInfoRef() : nullptr;
    bool ok = false;
    if (key && valueRead && device->setSignatureAlgorithm(algorithm->signature) == 0) {
      BitString bits(value.data(), static_cast<uint32_t>(value.size()));
      ok = device->verifyDigest(bits, *digest, *key) == 255;
    }
    verifiesAt[i] = ok ? 1 : 0;
    return ok;
  };

  // Authentication first: the References are dereferenced and digested
  // only for a SignedInfo that one of the certificates' keys verifies;
  // for a stranger's the signature fails as it stands, naming the
  // certificate a signing-certificate property names (else the first)
  // and the property's own refusal when it names none.
  bool authentic = false;
  for (size_t i = 0; i < candidates.size() && !authentic; ++i) authentic = keyVerifies(i);
  if (!authentic) {
    const xmlNode* claimed = childElement(parts.qualifyingProperties, kXadesNs, "SignedProperties");
    size_t shown = 0;
    int32_t code = kSignatureUnverified;
    for (size_t i = 0; i < candidates.size(); ++i) {
      bool property = false;
      const int32_t named = claimed ? signingCertificatesName(engine_, claimed, candidates[i], &property) : kNoError;
      if (!property || named == kNoError) {
        shown = i;
        code = kSignatureUnverified;
        break;
      }
      if (i == 0) code = named;
    }
    if (out_) renderCertificate(candidates[shown], out_);
    return failEnd(code);
  }

  // The References, and what they cover. A failure is kept: the
  // certificate and the signed properties are still reported.
  ReferenceOutcome refs;
  refs.keepDocuments = keepDocuments_ && !parentValue && !documentsDropped_;
  checkReferences(engine_, doc_, parts, folder_, parentValue, &refs);
  int32_t referenceCode = refs.code;
  const std::string referenceDetail = refs.detail;
  // A signature signs a document: its References must select one, and
  // cover all the file shows as one.
  if (referenceCode == kNoError &&
      ((!parentValue && !refs.documentReferenced) ||
       !coversDocument(refs.covered.get(), doc_.getDocument(), parentValue, refs.decoded.get())))
    referenceCode = kUncovered;
  if (referenceCode == kNoError && refs.keepDocuments) keepDocuments(refs);
  // The certificate is bound when its KeyInfo is signed, or (below) when
  // a signed signing-certificate property names it.
  bool certificateBound = refs.certificateCovered;
  bool cades = refs.signedPropertiesTyped && !refs.sha1;
  if (algorithm->digest == std::string(kSha1)) cades = false;
  const std::string canonicalValue = canonical(parts.signatureValue, *c14n);

  // With a signing-certificate property: the first certificate it names
  // whose key verifies, else the first it names (its signature then
  // fails), else the first (the property then refuses it). Without one:
  // the first whose key verifies, else the first.
  size_t chosen = 0;
  {
    std::optional<size_t> named, verifying;
    for (size_t i = 0; i < candidates.size() && !verifying; ++i) {
      bool property = false;
      const bool names = refs.signedProperties && signingCertificatesName(engine_, refs.signedProperties,
                                                                          candidates[i], &property) == kNoError;
      if (property && !names) continue;
      if (!named) named = i;
      if (keyVerifies(i)) verifying = i;
    }
    chosen = verifying ? *verifying : named ? *named : 0;
  }
  const bool chosenVerifies = keyVerifies(chosen);
  const CertificateEntry entry = std::move(candidates[chosen]);
  candidates.clear();
  if (out_) renderCertificate(entry, out_);

  // Signed properties, only from the SignedProperties a typed Reference
  // digested.
  std::optional<time_t> signingTime;
  if (refs.signedProperties) {
    if (out_) out_->openElement("signedAttributes");
    bool sha1 = false;
    bool named = false;
    const int32_t code = readSignedProperties(engine_, refs.signedProperties, entry, &sha1, &named, &signingTime);
    if (sha1) cades = false;
    if (named) certificateBound = true;
    if (out_) out_->closeElement();
    if (code != kNoError) return failEnd(code);
  }
  if (referenceCode != kNoError) return failEnd(referenceCode, referenceDetail);
  if (!certificateBound) cades = false;

  // The signature value with the signer's key, before its time-stamps
  // and its state: for one that does not verify neither is looked at.
  if (log_) log_->logCode(7, 4682, "Inizio verifica firma");
  if (chosenVerifies && log_) log_->logCode(6, 4621, "Firma verificata");
  if (log_) log_->logCode(7, 4683, "Fine verifica firma");
  if (!chosenVerifies) {
    if (out_) {
      out_->setAttribute("cadesCompliant", cades ? "true" : "false");
      out_->addTextElement("digestAlgorithm", algorithm->digest);
    }
    return failEnd(kSignatureUnverified);
  }

  // Signature time-stamps over the canonical SignatureValue.
  const uint8_t stamps = verifySignatureTimeStamps(engine_, parts.qualifyingProperties, canonicalValue, signingTime);
  if (stamps == 1) return failEnd(kStampInvalid);

  if (out_) {
    out_->setAttribute("cadesCompliant", cades ? "true" : "false");
    out_->addTextElement("digestAlgorithm", algorithm->digest);
  }

  // Legal rules on SHA-1 and on the envelope format.
  const time_t now = VerifyClock::now();
  std::optional<time_t> notBefore;
  if (entry.validity && entry.validity->getNotBeforeRef())
    notBefore = entry.validity->getNotBeforeRef()->getSeconds();
  std::vector<int32_t> rules;
  if (algorithm->digest == std::string(kSha1)) rules.push_back(engine_.checkSha1Rule(notBefore));
  if (!cades) rules.push_back(engine_.checkEnvelopeRule(notBefore));
  for (int32_t rule : rules) {
    if (rule == kNoError) continue;
    if (engine_.options().sha1Jul2011Mode == 1 && out_)
      out_->addTextElement("verificationTime", timeText(engine_.verificationDate().value_or(now)).c_str());
    return failEnd(rule);
  }

  // The certificate's state at the reference time.
  const std::optional<StampTime> stampTime = engine_.signatureTimeStampTime();
  const time_t reference = stampTime ? stampTime->latest() : engine_.verificationDate().value_or(now);
  CertificateState state;
  const bool checked =
      engine_.serverMode()
          ? engine_.checkWithServer(
                std::unique_ptr<char[]>(base64Encode(entry.der.data(), static_cast<uint32_t>(entry.der.size())))
                    .get(),
                false, &state)
          : engine_.checkRevocation(entry, reference, false, &state);
  if (!checked) return end(0);

  // The verdict at the reference time.
  uint8_t result = 255;
  if (stamps == 0) {
    engine_.fail(kStampInvalid);
    result = 0;
  } else {
    engine_.setLastError(state.code);
    if (!stampTime && out_) out_->addTextElement("verificationTime", timeText(reference).c_str());
    if (const int32_t code = certificateVerdict(entry, state, reference, now, out_); code != kNoError) {
      engine_.fail(code);
      result = 0;
    } else if (out_) {
      writeOk(out_);
    }
  }
  const uint8_t counters = counterSignatures(parts, depth);
  return end(result && counters ? 255 : 0);
}

uint8_t XmlSignatures::counterSignatures(const SignatureParts& parts, int depth) {
  const xmlNode* usp = unsignedSignatureProperties(parts.qualifyingProperties);
  uint8_t all = 255;
  size_t seen = 0;
  for (const xmlNode* cs = usp ? usp->children : nullptr; cs; cs = cs->next) {
    if (!isElement(cs, kXadesNs, "CounterSignature")) continue;
    std::vector<xmlNode*> kids;
    if (++seen > kMaxCounterSignatures || !elementChildren(cs, &kids) || kids.size() != 1 ||
        !isElement(kids[0], kDsigNs, "Signature")) {
      // A Signature with something beside it is one out of form; only
      // where there is none is there no signature.
      const bool holdsOne = seen <= kMaxCounterSignatures && childElement(cs, kDsigNs, "Signature");
      if (out_) out_->openElement("countersigner");
      if (seen > kMaxCounterSignatures)
        failEnd(kTooManySignatures, "piu' di " + std::to_string(kMaxCounterSignatures) + " CounterSignature");
      else if (holdsOne)
        failEnd(kMalformedSignature, "CounterSignature con altro oltre alla sua Signature");
      else
        failEnd(kNoSignature);
      all = 0;
      if (seen > kMaxCounterSignatures) break;
      continue;
    }
    if (!signature(kids[0], parts.signatureValue, depth + 1)) all = 0;
  }
  return all;
}

// A PDF header in the first bytes: a PDF reader takes the file for a PDF
// (its whole body may sit in a comment), showing what no XML signature
// covers. Such a file has two readings and no honest use.
constexpr size_t kPdfHeaderWindow = 1024;
constexpr int32_t kUnknownFormat = 5184;  // "File di input con formato non conosciuto"

bool carriesPdfHeader(const char* bytes, size_t n) {
  static const char kHeader[] = "%PDF-";
  const size_t window = std::min(n, kPdfHeaderWindow);
  return std::search(bytes, bytes + window, kHeader, kHeader + 5) != bytes + window;
}

// Read by offset from the file's descriptor (-1: the parser then tells it
// cannot read the file).
bool fileCarriesPdfHeader(int fd) {
  if (fd < 0) return false;
  char head[kPdfHeaderWindow];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return carriesPdfHeader(head, got);
}

constexpr uint32_t kOutputFile = 5139;  // "Non e' possibile aprire il file di output"

// A file that does not parse: past one of the parser's bounds the bound
// is named, else it is no XML.
void failParse(VerificationEngine& engine, const XmlDocument& doc) {
  switch (doc.getExceededLimit()) {
    case XmlDocument::kTextLimit:
      engine.fail(kFileBeyondBounds, "piu' di " + std::to_string(XmlDocument::kMaxText) + " byte in un testo");
      return;
    case XmlDocument::kDepthLimit:
      engine.fail(kFileBeyondBounds, "elementi annidati oltre " + std::to_string(XmlDocument::kMaxDepth) + " livelli");
      return;
    case XmlDocument::kNameLimit:
      engine.fail(kFileBeyondBounds, "piu' di " + std::to_string(XmlDocument::kMaxName) + " byte in un nome");
      return;
    case XmlDocument::kAttributesLimit:
      engine.fail(kFileBeyondBounds,
                  "piu' di " + std::to_string(XmlDocument::kMaxAttributes) + " attributi in un elemento");
      return;
    case XmlDocument::kNoLimit:
      break;
  }
  engine.fail(kNotXml);
}

}  // namespace

const char* signedDocumentKind(const std::string& d) {
  auto starts = [&](std::string_view head) { return d.compare(0, head.size(), head) == 0; };
  if (starts("%PDF-")) return "pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tif";
  size_t i = starts("\xef\xbb\xbf") ? 3 : 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  if (i < d.size() && d[i] == '<') return "xml";
  return xmlCheckUTF8(reinterpret_cast<const xmlChar*>(d.c_str())) && d.find('\0') == std::string::npos ? "txt"
                                                                                                         : "bin";
}

namespace {

// Each signed document to a file of its own: "<extractName>.<kind>", then
// "<extractName>-2.<kind>" and on; the first named by "content" on the
// current element, each by a "documentPart".
void writeDocuments(VerificationEngine& engine, const std::vector<std::string>& documents,
                    const std::string& extractName, const std::string& inputPath) {
  XmlDocument* out = engine.resultDocument();
  Logger* log = engine.logger();
  std::vector<std::string> written;
  for (size_t k = 0; k < documents.size(); ++k) {
    const std::string& d = documents[k];
    const std::string name =
        extractName + (k ? "-" + std::to_string(k + 1) : std::string()) + "." + signedDocumentKind(d);
    if (d.size() > UINT32_MAX ||
        !extractToFile(name, reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), inputPath)) {
      if (log) log->logCode(3, kOutputFile, "%s: %s", messageText(kOutputFile), name.c_str());
      continue;
    }
    if (log) log->logCode(6, 4624, "Estratto file: %s", name.c_str());
    written.push_back(name);
  }
  if (!out || written.empty()) return;
  out->setUtf8Attribute("content", written.front().c_str());
  for (const std::string& name : written) out->addTextElement("documentPart", name.c_str());
}

// documents: set to the signed documents when wanted.
uint8_t verifyParsed(VerificationEngine& engine, XmlDocument& doc, const std::string* folder, uint8_t* allVerified,
                     const std::string& extractName = std::string(), const std::string& inputPath = std::string(),
                     std::vector<std::string>* documents = nullptr) {
  XmlSignatures signatures(engine, doc, folder, !extractName.empty() || documents);
  const uint8_t result = signatures.run(allVerified);
  if (result && !extractName.empty()) writeDocuments(engine, signatures.documents(), extractName, inputPath);
  if (documents) *documents = signatures.documents();
  return result;
}

}  // namespace

uint8_t verifyXmlFile(VerificationEngine& engine, const std::string& path, uint8_t* allVerified) {
  return verifyXmlFile(engine, path, std::string(), allVerified);
}

uint8_t verifyXmlFile(VerificationEngine& engine, const std::string& path, const std::string& extractName,
                      uint8_t* allVerified) {
  return verifyXmlFile(engine, OpenedInput(path), extractName, allVerified);
}

uint8_t verifyXmlFile(VerificationEngine& engine, const OpenedInput& file, const std::string& extractName,
                      uint8_t* allVerified) {
  const std::string& path = file.path();
  XmlDocument* out = engine.resultDocument();
  if (allVerified) *allVerified = 0;
  if (out) {
    out->openElement("signedData");
    out->setUtf8Attribute("filename", path.c_str());
    out->setAttribute("filetype", "XML file");
  }
  XmlDocument doc;
  uint8_t result = 0;
  if (fileCarriesPdfHeader(file.fd())) {
    engine.fail(kUnknownFormat);
  } else if (!doc.parseDescriptor(file.fd(), path.c_str())) {
    failParse(engine, doc);
  } else {
    // The folder the file is in: references to files resolve inside it.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    result = verifyParsed(engine, doc, &folder, allVerified, extractName, path);
  }
  if (out) out->closeElement();
  return result;
}

uint8_t verifyXmlBuffer(VerificationEngine& engine, const uint8_t* bytes, uint32_t n, uint8_t* allVerified,
                        std::vector<std::string>* documents) {
  if (allVerified) *allVerified = 0;
  if (documents) documents->clear();
  XmlDocument doc;
  if (bytes && carriesPdfHeader(reinterpret_cast<const char*>(bytes), n)) {
    engine.fail(kUnknownFormat);
    return 0;
  }
  if (!bytes || n == 0) {
    engine.fail(kNotXml);
    return 0;
  }
  if (!doc.parseChunk(reinterpret_cast<const char*>(bytes), n, true)) {
    failParse(engine, doc);
    return 0;
  }
  return verifyParsed(engine, doc, nullptr, allVerified, std::string(), std::string(), documents);
}

}  // namespace verify
