// Differential test of the XML-signature verifier against xmlsec1: the good
// XAdES fixtures of testing/verify/make-xades.sh (those xmlsec1 passes,
// valid.txt) mutated, a seeded mutation or two each (a bit flipped, an
// element deleted, duplicated, swapped with its next sibling or moved to the
// end of the root, an attribute deleted or changed, a text changed or
// broken by white space, a comment added, the X509Certificates of an
// X509Data in reverse order), the whole tree written again by libxml2.
// Each mutant is judged by the verifier as the application puts it
// together (testing/verify/VerifyHarness.h) and, when the verifier calls it
// valid, by `xmlsec1 --verify` with the test root as its trust, as the
// fixtures were judged.
//
// A mutant the verifier calls valid and xmlsec1 refuses is a failure, unless
// its mutations match a row of kAcceptedDifferences, which says why. (A
// mutant the verifier refuses is not judged: the verifier reads more than
// xmlsec1 does, the signed properties among them.)
//
//   verify_xml_differential [--seed N] [--cases N] [--verbose]
//
// ORVO_XML_DIFF_SEED and ORVO_XML_DIFF_CASES are read when the options are
// absent; ORVO_XML_DIFF_KEEP=DIR keeps each unlisted difference's mutant.
// Exit status 0 when every difference is listed, 1 otherwise, 2 when the
// set-up failed.
#include <fnmatch.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VerifyHarness.h"
#include "XmlDocument.h"
#include "XmlSignatureVerification.h"
#include "testsupport.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::shellQuote;
using orvo::testing::writeFile;

// ---- the accepted differences -------------------------------------------
//
// A difference is listed when its mutations ("+" between two) match a row's
// pattern (fnmatch).
struct AcceptedDifference {
  const char* pattern;
  const char* reason;
};
constexpr AcceptedDifference kAcceptedDifferences[] = {
    {"*cert-order*",
     "accepted: the signer is the certificate the signed property names and whose key verifies, wherever it "
     "stands in X509Data (XML-DSig gives it no order); xmlsec1 takes the first it can verify"},
};

const char* acceptedReason(const std::string& mutations) {
  for (const AcceptedDifference& d : kAcceptedDifferences)
    if (fnmatch(d.pattern, mutations.c_str(), 0) == 0) return d.reason;
  return nullptr;
}

// ---- mutations -----------------------------------------------------------

using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string localName(const xmlNode* n) { return n && n->name ? reinterpret_cast<const char*>(n->name) : "?"; }

void elements(xmlNode* n, std::vector<xmlNode*>* out) {
  for (xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    out->push_back(c);
    elements(c->children, out);
  }
}

void texts(xmlNode* n, std::vector<xmlNode*>* out) {
  for (xmlNode* c = n; c; c = c->next) {
    if (c->type == XML_TEXT_NODE && c->content && c->parent && c->parent->type == XML_ELEMENT_NODE) {
      bool blank = true;
      for (const xmlChar* p = c->content; *p; ++p) blank = blank && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r');
      if (!blank) out->push_back(c);
    }
    if (c->type == XML_ELEMENT_NODE) texts(c->children, out);
  }
}

xmlNode* nextElement(xmlNode* n) {
  for (xmlNode* c = n->next; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

// A character of text changed to another of the same kind.
void changeOne(std::string* s, Rng& rng) {
  if (s->empty()) {
    *s = "x";
    return;
  }
  const size_t at = pick(rng, s->size());
  const char c = (*s)[at];
  const char* alphabet = (c >= '0' && c <= '9') ? "0123456789" : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  char d = c;
  while (d == c) d = alphabet[pick(rng, std::strlen(alphabet))];
  (*s)[at] = d;
}

struct Mutation {
  const char* kind;
  // The name (kind:where), or "" when it found nothing to do.
  std::function<std::string(xmlDoc*, Rng&)> apply;
};

std::string randomElementName(xmlDoc* doc, Rng& rng, xmlNode** chosen) {
  std::vector<xmlNode*> all;
  elements(xmlDocGetRootElement(doc), &all);
  if (all.size() < 2) return "";
  *chosen = all[1 + pick(rng, all.size() - 1)];
  return localName(*chosen);
}

const std::vector<Mutation>& treeMutations() {
  static const std::vector<Mutation> m = {
      {"delete",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         xmlNode* e = nullptr;
         const std::string name = randomElementName(doc, rng, &e);
         if (!e) return "";
         xmlUnlinkNode(e);
         xmlFreeNode(e);
         return "delete:" + name;
       }},
      {"duplicate",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         xmlNode* e = nullptr;
         const std::string name = randomElementName(doc, rng, &e);
         xmlNode* copy = e ? xmlDocCopyNode(e, doc, 1) : nullptr;
         if (!copy) return "";
         xmlAddNextSibling(e, copy);
         return "duplicate:" + name;
       }},
      {"swap",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         xmlNode* e = nullptr;
         const std::string name = randomElementName(doc, rng, &e);
         xmlNode* next = e ? nextElement(e) : nullptr;
         if (!next) return "";
         xmlUnlinkNode(next);
         xmlAddPrevSibling(e, next);
         return "swap:" + name;
       }},
      {"move-out",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         xmlNode* e = nullptr;
         const std::string name = randomElementName(doc, rng, &e);
         xmlNode* root = xmlDocGetRootElement(doc);
         if (!e || e->parent == root) return "";
         xmlUnlinkNode(e);
         xmlAddChild(root, e);
         xmlReconciliateNs(doc, e);
         return "move-out:" + name;
       }},
      {"attribute",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         std::vector<xmlNode*> all;
         elements(xmlDocGetRootElement(doc), &all);
         std::vector<xmlAttr*> attrs;
         std::vector<xmlNode*> owners;
         for (xmlNode* e : all)
           for (xmlAttr* a = e->properties; a; a = a->next) {
             attrs.push_back(a);
             owners.push_back(e);
           }
         if (attrs.empty()) return "";
         const size_t k = pick(rng, attrs.size());
         const std::string name = localName(owners[k]) + "@" + reinterpret_cast<const char*>(attrs[k]->name);
         if (pick(rng, 2) == 0) {
           xmlRemoveProp(attrs[k]);
           return "attribute-delete:" + name;
         }
         xmlChar* v = xmlNodeListGetString(doc, attrs[k]->children, 1);
         std::string value = v ? reinterpret_cast<const char*>(v) : "";
         xmlFree(v);
         changeOne(&value, rng);
         xmlSetNsProp(owners[k], attrs[k]->ns, attrs[k]->name, BAD_CAST value.c_str());
         return "attribute-change:" + name;
       }},
      {"text",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         std::vector<xmlNode*> t;
         texts(xmlDocGetRootElement(doc), &t);
         if (t.empty()) return "";
         xmlNode* n = t[pick(rng, t.size())];
         std::string value = reinterpret_cast<const char*>(n->content);
         std::string kind;
         if (pick(rng, 2) == 0) {
           changeOne(&value, rng);
           kind = "text-change:";
         } else {
           value.insert(pick(rng, value.size() + 1), pick(rng, 2) ? "\n" : " ");
           kind = "text-space:";
         }
         xmlNodeSetContent(n, BAD_CAST value.c_str());
         return kind + localName(n->parent);
       }},
      {"comment",
       [](xmlDoc* doc, Rng& rng) -> std::string {
         xmlNode* e = nullptr;
         const std::string name = randomElementName(doc, rng, &e);
         xmlNode* c = e ? xmlNewDocComment(doc, BAD_CAST " nota ") : nullptr;
         if (!c) return "";
         if (e->children)
           xmlAddPrevSibling(e->children, c);
         else
           xmlAddChild(e, c);
         return "comment:" + name;
       }},
      {"cert-order",
       [](xmlDoc* doc, Rng&) -> std::string {
         std::vector<xmlNode*> all;
         elements(xmlDocGetRootElement(doc), &all);
         for (xmlNode* data : all) {
           if (localName(data) != "X509Data") continue;
           std::vector<xmlNode*> certs;
           for (xmlNode* c = data->children; c; c = c->next)
             if (c->type == XML_ELEMENT_NODE && localName(c) == "X509Certificate") certs.push_back(c);
           if (certs.size() < 2) continue;
           for (xmlNode* c : certs) xmlUnlinkNode(c);
           for (auto it = certs.rbegin(); it != certs.rend(); ++it) xmlAddChild(data, *it);
           return "cert-order";
         }
         return "";
       }},
  };
  return m;
}

// The element whose start tag is the last one before the offset.
std::string elementAt(const std::string& text, size_t at) {
  for (size_t i = text.rfind('<', at); i != std::string::npos && i + 1 < text.size();
       i = i ? text.rfind('<', i - 1) : std::string::npos) {
    const char c = text[i + 1];
    if (c == '/' || c == '?' || c == '!') continue;
    size_t end = i + 1;
    while (end < text.size() && !std::strchr(" \t\r\n/>", text[end])) ++end;
    const std::string name = text.substr(i + 1, end - i - 1);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
  }
  return "prolog";
}

struct Mutant {
  std::string bytes;
  std::string mutations;  // names, "+" between them
};

// One or two mutations of a fixture; false when none applied.
bool mutate(const std::string& original, Rng& rng, Mutant* out) {
  out->bytes = original;
  out->mutations.clear();
  const size_t count = pick(rng, 10) == 0 ? 2 : 1;
  for (size_t k = 0; k < count; ++k) {
    std::string name;
    if (pick(rng, 4) == 0) {
      // A bit of the bytes flipped.
      const size_t at = pick(rng, out->bytes.size());
      out->bytes[at] = static_cast<char>(out->bytes[at] ^ (1 << pick(rng, 8)));
      name = "flip:" + elementAt(out->bytes, at);
    } else {
      xmlDoc* doc = xmlReadMemory(out->bytes.data(), static_cast<int>(out->bytes.size()), "mutant.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      if (!doc) continue;
      const auto& all = treeMutations();
      for (int tries = 0; tries < 8 && name.empty(); ++tries) name = all[pick(rng, all.size())].apply(doc, rng);
      if (!name.empty()) {
        xmlChar* text = nullptr;
        int n = 0;
        xmlDocDumpMemory(doc, &text, &n);
        if (text && n > 0) out->bytes.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
        else name.clear();
        xmlFree(text);
      }
      xmlFreeDoc(doc);
    }
    if (name.empty()) continue;
    out->mutations += (out->mutations.empty() ? "" : "+") + name;
  }
  return !out->mutations.empty();
}

// ---- the judges ----------------------------------------------------------

// xmlsec1 as make-xades.sh judges the fixtures: the test root trusted, the
// Id attributes of the signatures' elements known, doc.txt mapped; the
// first Signature of the file.
bool xmlsecPasses(const std::string& folder, const std::string& file, const std::string& root) {
  const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
  std::string ids;
  for (const std::string& id : {std::string("http://uri.etsi.org/01903/v1.3.2#:SignedProperties"), dsig + ":KeyInfo",
                                dsig + ":SignatureValue", dsig + ":Object", dsig + ":Signature",
                                std::string("urn:orvo:doc:Doc"), std::string("CONTENT")})
    ids += " --id-attr:Id " + shellQuote(id);
  const std::string cmd = "cd " + shellQuote(folder) + " && env -u LD_PRELOAD xmlsec1 --verify --trusted-pem " +
                          shellQuote(root) + " --X509-skip-strict-checks" + ids +
                          " --url-map:file:doc.txt doc.txt " + shellQuote(file) + " >/dev/null 2>&1";
  return orvo::testing::run(cmd) == 0;
}

uint64_t argOrEnv(int argc, char** argv, const char* option, const char* env, uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return std::strtoull(argv[i + 1], nullptr, 0);
  const char* v = std::getenv(env);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seed = argOrEnv(argc, argv, "--seed", "ORVO_XML_DIFF_SEED", 92);
  const uint64_t cases = argOrEnv(argc, argv, "--cases", "ORVO_XML_DIFF_CASES", 300);
  bool verbose = false;
  for (int i = 1; i < argc; ++i) verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;
  const char* keep = std::getenv("ORVO_XML_DIFF_KEEP");
  try {
    const orvo::testing::Pki& corpus = orvo::testing::testXadesCorpus();
    const std::string root = orvo::testing::testPki().path("root.pem");
    std::vector<std::string> fixtures, originals;
    std::istringstream list(readFile(corpus.path("valid.txt")));
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) {
        fixtures.push_back(line);
        originals.push_back(readFile(corpus.path(line)));
      }
    if (fixtures.empty()) {
      std::fprintf(stderr, "verify_xml_differential: no fixture in %s\n", corpus.path("valid.txt").c_str());
      return 2;
    }
    // The mutants' folder, with the files the detached references read.
    const std::string folder = orvo::testing::makePrivateTempDir("xmldiff");
    for (const char* side : {"doc.txt", "doc two.txt", "doc.b64", "note.xml"})
      if (std::filesystem::exists(corpus.path(side))) writeFile(folder + "/" + side, readFile(corpus.path(side)));

    verifytest::VerifyHarness h;
    Rng rng(seed);
    size_t judged = 0, valid = 0, accepted = 0, unlisted = 0;
    for (uint64_t n = 0; n < cases; ++n) {
      const size_t f = pick(rng, fixtures.size());
      Mutant m;
      if (!mutate(originals[f], rng, &m)) continue;
      ++judged;
      const std::string path = folder + "/mutant.xml";
      writeFile(path, m.bytes);
      // Every signature verified, then the verdict as the application
      // reads it from the result document.
      uint8_t allVerified = 0;
      {
        XmlDocument result;
        result.openElement("aubade");
        h.engine().setResultDocument(&result);
        verify::verifyXmlFile(h.engine(), path, &allVerified);
        h.engine().setResultDocument(nullptr);
      }
      const bool isValid =
          allVerified == 255 &&
          h.run([&](verify::VerificationEngine& engine) -> uint8_t { return verify::verifyXmlFile(engine, path); })
              .valid;
      if (verbose) std::printf("%llu %s %s: %s\n", static_cast<unsigned long long>(n), fixtures[f].c_str(),
                               m.mutations.c_str(), isValid ? "valid" : "refused");
      if (!isValid) continue;
      ++valid;
      if (xmlsecPasses(folder, "mutant.xml", root)) continue;
      if (const char* reason = acceptedReason(m.mutations)) {
        ++accepted;
        if (verbose) std::printf("  listed: %s\n", reason);
        continue;
      }
      ++unlisted;
      std::printf("DIFFERENCE case %llu (seed %llu): %s with %s: the verifier calls it valid, xmlsec1 refuses it\n",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(seed), fixtures[f].c_str(),
                  m.mutations.c_str());
      if (keep && *keep) {
        std::filesystem::create_directories(keep);
        writeFile(std::string(keep) + "/case" + std::to_string(n) + "-" + fixtures[f], m.bytes);
      }
    }
    std::printf("verify_xml_differential: seed %llu, %zu mutants, %zu valid to the verifier, %zu listed "
                "differences, %zu unlisted\n",
                static_cast<unsigned long long>(seed), judged, valid, accepted, unlisted);
    return unlisted == 0 && judged > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "verify_xml_differential: %s\n", e.what());
    return 2;
  }
}
