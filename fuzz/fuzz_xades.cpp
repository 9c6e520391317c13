// The XML-signature worker over any text (mutated XAdES files: enveloped,
// internally detached), through the built-in software token, every
// certificate taken as good: only the signatures and what they cover
// decide. No crash; the document written parses back; a signer is "OK"
// only when the file, its signatures left out, is one of the seeds'
// (canonical XML equal), and every document shown as signed is one a seed
// shows.
#include <dirent.h>
#include <libxml/c14n.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "CertificateTable.h"
#include "ResultDocument.h"
#include "SignerStatusCheck.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "XmlNodeSet.h"
#include "XmlSignatureVerification.h"
#include "verify_fuzz_support.h"

namespace {

using verifyfuzz::check;

class AnyCertificate : public verify::SignerStatusCheck {
 public:
  bool check(const verify::CertificateEntry&, time_t, const verify::SignerCheckOptions&,
             verify::SignerCheckResult* result) override {
    result->code = verify::kNoError;
    return true;
  }
};

void dropSignatures(xmlNode* n, XmlNodeSet* set) {
  for (xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xmlStrEqual(c->name, BAD_CAST "Signature") && c->ns &&
        xmlStrEqual(c->ns->href, BAD_CAST "http://www.w3.org/2000/09/xmldsig#")) {
      set->removeSubtree(c);
      continue;
    }
    dropSignatures(c->children, set);
  }
}

// Canonical XML 1.0 (no comments) of the text without its ds:Signature
// elements; empty when it does not parse.
std::string shown(const uint8_t* data, size_t size) {
  XmlDocument doc;
  if (!doc.parseChunk(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), true) ||
      !doc.selectWholeDocument())
    return "";
  std::unique_ptr<XmlNodeSet> set = doc.copyNodeSet();
  if (!set) return "";
  dropSignatures(xmlDocGetRootElement(doc.getDocument()), set.get());
  std::string out;
  if (!set->canonicalize(XML_C14N_1_0, false, &out)) return "";
  return out;
}

// Whether a result text parses, judged once per text: most mutated inputs
// get a document another input already got (the same refusal). Only texts
// that parsed are kept (a failure ends the run), up to a bound on memory.
bool parsesBack(const std::string& text) {
  constexpr size_t kMaxKept = 4096;
  static std::unordered_set<std::string> parsed;
  if (parsed.count(text)) return true;
  XmlDocument back;
  if (!back.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true)) return false;
  if (parsed.size() < kMaxKept) parsed.insert(text);
  return true;
}

// The document of the worker over the text: *ok when a signer is "OK";
// documents: what is shown as signed.
std::string verifyText(const uint8_t* data, size_t size, bool* ok, std::vector<std::string>* documents);

// What the seeds show as signed.
std::set<std::string>& seedDocuments() {
  static std::set<std::string> all;
  return all;
}

const std::set<std::string>& seedTexts() {
  static const std::set<std::string> all = [] {
    std::set<std::string> v;
    DIR* d = opendir(ORVO_XADES_SEEDS);
    check(d != nullptr);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string(ORVO_XADES_SEEDS) + "/" + e->d_name, std::ios::binary);
      std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), {});
      const std::string text = shown(in.data(), in.size());
      check(!text.empty());
      // Every seed verifies: the property above is not empty.
      bool ok = false;
      std::vector<std::string> documents;
      verifyText(in.data(), in.size(), &ok, &documents);
      check(!documents.empty());
      seedDocuments().insert(documents.begin(), documents.end());
      check(ok);
      v.insert(text);
    }
    closedir(d);
    check(!v.empty());
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::set<std::string>& seeds = seedTexts();
  bool ok = false;
  std::vector<std::string> documents;
  verifyText(data, size, &ok, &documents);
  if (ok) check(seeds.count(shown(data, size)) == 1);
  for (const std::string& d : documents) {
    check(*verify::signedDocumentKind(d) != '\0');
    if (ok) check(seedDocuments().count(d) == 1);
  }
  return 0;
}

namespace {

std::string verifyText(const uint8_t* data, size_t size, bool* ok, std::vector<std::string>* documents) {
  AnyCertificate any;
  verify::VerificationEngine engine(verifyfuzz::device(), &any);
  engine.options().crlCheckPkcs7 = false;
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("signedData");
  doc.setAttribute("filename", "input.xml");
  uint8_t all = 0;
  const uint8_t result = verify::verifyXmlBuffer(engine, data, static_cast<uint32_t>(size), &all, documents);
  doc.closeElement();
  const std::string text = doc.dump(false);
  check(parsesBack(text));
  check(result == 255 || all == 0);
  *ok = text.find("<status>OK</status>") != std::string::npos;
  return text;
}

}  // namespace
