// The References of a SignedInfo: what each URI selects, its transforms,
// its digest, and what it covers.
#include <libxml/c14n.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "XmlNodeSet.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

// What the transforms of a Reference leave to digest, and the node set of
// the file they read last (none after XSLT).
struct Transformed {
  bool ok = true;
  // With ok false: the transform that was not run (its URI, and the
  // expression an XPath one could not evaluate); empty when a transform
  // ran and left nothing.
  std::string unhandled;
  bool afterXslt = false;
  bool decoded = false;  // lastSet is the text a Base64 transform decoded
  std::unique_ptr<XmlNodeSet> lastSet;
};

void keepSet(XmlDocument& doc, Transformed* t) {
  std::unique_ptr<XmlNodeSet> set = doc.copyNodeSet();
  if (set && set->index().document() == doc.getDocument()) t->lastSet = std::move(set);
}

// The text nodes of the current set: all the Base64 transform reads of the
// file. Null when the transform reads the output of the one before.
std::unique_ptr<XmlNodeSet> textOfSet(XmlDocument& doc) {
  std::unique_ptr<XmlNodeSet> set = doc.copyNodeSet();
  if (!set || set->index().document() != doc.getDocument()) return nullptr;
  const XmlNodeIndex& index = set->index();
  for (size_t i = 0; i < index.size(); ++i) {
    const xmlNode* n = index.node(i);
    if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE && set->contains(n)) set->remove(n);
  }
  return set;
}

// failed: the expression of the XPath that did not evaluate.
uint8_t filter2(XmlDocument& doc, const xmlNode* transform, std::string* failed) {
  doc.startXPathFilter2();
  for (const xmlNode* c = transform->children; c; c = c->next) {
    if (!isElement(c, kFilter2Ns, "XPath")) continue;
    *failed = textOf(c);
    if (!doc.addXPathFilter2(attribute(c, "Filter").c_str(), failed->c_str())) return 0;
  }
  failed->clear();
  return doc.applyXPathFilter2();
}

// Whether the verifier runs the Transform named so.
bool transformRun(const std::string& uri, const xmlNode* transform) {
  for (const char* known : {"2002/06/xmldsig-filter2", "TR/1999/REC-xpath-19991116", "TR/xpath20",
                            "TR/1999/REC-xslt-19991116", "2000/09/xmldsig#base64",
                            "2000/09/xmldsig#enveloped-signature"})
    if (uri == kW3 + known) return true;
  return canonicalisationAt(transform).has_value();
}

// Each Transform in order. ok false when one fails (nothing is left to
// digest), or is not one the verifier runs: skipping it would digest other
// octets than the signer's, so the Reference is told unhandled, naming it.
Transformed applyTransforms(XmlDocument& doc, const xmlNode* reference) {
  Transformed t;
  keepSet(doc, &t);
  const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms");
  for (const xmlNode* tr = transforms ? transforms->children : nullptr; tr; tr = tr->next) {
    if (!isElement(tr, kDsigNs, "Transform")) continue;
    const std::string uri = attribute(tr, "Algorithm");
    doc.setCurrentNode(const_cast<xmlNode*>(tr));
    uint8_t rc = 255;
    std::string expression;
    if (uri == kW3 + "2002/06/xmldsig-filter2") {
      rc = filter2(doc, tr, &expression);
    } else if (uri == kW3 + "TR/1999/REC-xpath-19991116" || uri == kW3 + "TR/xpath20") {
      expression = textOf(childElement(tr, kDsigNs, "XPath"));
      rc = doc.applyXPathTransform(expression.c_str());
      // An expression libxml2 cannot evaluate (here(), another function
      // of its own) is one the verifier does not run.
      if (!rc) t.unhandled = shownName(uri) + " (XPath " + shownName(expression) + ")";
    } else if (uri == kW3 + "TR/1999/REC-xslt-19991116") {
      rc = doc.applyXsltTransform();
    } else if (uri == kW3 + "2000/09/xmldsig#base64") {
      // The decoded octets stand for the text they came from, and only
      // for it: the element holding the text, its name, attributes and
      // children are not signed by them.
      std::unique_ptr<XmlNodeSet> text = t.afterXslt ? nullptr : textOfSet(doc);
      rc = doc.applyBase64Transform();
      if (rc && text) {
        t.lastSet = std::move(text);
        t.decoded = true;
      }
    } else if (uri == kW3 + "2000/09/xmldsig#enveloped-signature") {
      rc = doc.applyEnvelopedSignatureTransform();
    } else if (auto c = canonicalisationAt(tr)) {
      rc = c->mode == XML_C14N_EXCLUSIVE_1_0 ? doc.canonicalizeNodeSetExclusive(c->comments, c->prefixes)
           : c->mode == XML_C14N_1_1         ? doc.canonicalizeNodeSet11(c->comments)
                                             : doc.canonicalizeNodeSet(c->comments);
    } else {
      t.ok = false;
      t.unhandled = shownName(uri);
      return t;
    }
    if (!rc && uri == kW3 + "2002/06/xmldsig-filter2")
      t.unhandled = shownName(uri) + " (XPath " + shownName(expression) + ")";
    if (!rc) {
      t.ok = false;
      return t;
    }
    // An XSLT result is a document of its own: the file's nodes it read
    // are not what is signed.
    if (uri == kW3 + "TR/1999/REC-xslt-19991116") {
      t.lastSet.reset();
      t.afterXslt = true;
    } else if (!t.afterXslt) {
      keepSet(doc, &t);
    }
  }
  return t;
}

// Whether the set holds the element with everything inside it that can
// be read as a property: attributes, elements and text (comments carry
// none). Properties are read from a set only when their whole subtree is
// signed; a transform that leaves part of it out signs none of them.
bool wholeSubtreeIn(const XmlNodeSet& set, const xmlNode* top) {
  for (const xmlNode* n = top; n;) {
    if (n->type != XML_COMMENT_NODE && !set.contains(n)) return false;
    if (n->type == XML_ELEMENT_NODE)
      for (const xmlAttr* a = n->properties; a; a = a->next)
        if (!set.contains(reinterpret_cast<const xmlNode*>(a))) return false;
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != top && !n->next) n = n->parent;
    n = n == top ? nullptr : n->next;
  }
  return true;
}

bool sameBytes(const DigestInfo* d, const std::vector<uint8_t>& want) {
  return d && d->getDigestLength() == want.size() &&
         std::equal(want.begin(), want.end(), d->getDigestRef());
}

// A file reference with Transforms: the file's octets go to a Base64
// transform first as they are, else parsed as XML (a document of its own,
// no DOCTYPE) to the node-set transforms; what the file's nodes cover is no
// part of the input's coverage. An XSLT or enveloped-signature transform
// finds nothing to work on in it and fails.
int32_t digestTransformedFile(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                              const xmlNode* reference, std::vector<uint8_t>* digest, std::string* detail) {
  std::string bytes, path;
  const int32_t code = readFileReference(engine, folder, uri, kMaxTransformedFile, &bytes, &path);
  if (code != kNoError) return code;
  const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms");
  const xmlNode* first = transforms ? transforms->children : nullptr;
  while (first && first->type != XML_ELEMENT_NODE) first = first->next;
  XmlDocument file;
  if (attribute(first, "Algorithm") == kW3 + "2000/09/xmldsig#base64") {
    file.setOutputOctets(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  } else if (!file.parseChunk(bytes.data(), static_cast<uint32_t>(bytes.size()), true) ||
             !file.selectWholeDocument()) {
    return kUnhandledUri;
  }
  Transformed t = applyTransforms(file, reference);
  if (!t.unhandled.empty()) {
    *detail = t.unhandled;
    return kUnhandledTransform;
  }
  const uint8_t* data = t.ok ? file.getOutput() : nullptr;
  const uint32_t length = t.ok ? file.getOutputLength() : 0;
  if (!data || length == 0) return kEmptyData;
  std::unique_ptr<DigestInfo> d(engine.device()->digest(data, length));
  if (!d) return kDigestUnavailable;
  digest->assign(d->getDigestRef(), d->getDigestRef() + d->getDigestLength());
  return kNoError;
}

// Whether a selection holds a node outside the signature's own parts
// (SignedInfo, SignatureValue, KeyInfo, qualifying properties) and a
// counter-signature's parent value: a subtree is one range of ordinals.
bool selectsDocument(const XmlNodeSet& set, const SignatureParts& parts, const xmlNode* parentValue) {
  const XmlNodeIndex& index = set.index();
  std::vector<std::pair<size_t, size_t>> own;
  for (const xmlNode* n : {static_cast<const xmlNode*>(parts.signedInfo), static_cast<const xmlNode*>(parts.signatureValue),
                           static_cast<const xmlNode*>(parts.keyInfo),
                           static_cast<const xmlNode*>(parts.qualifyingProperties), parentValue}) {
    const long at = n ? index.ordinal(n) : -1;
    if (at >= 0) own.emplace_back(static_cast<size_t>(at), index.subtreeEnd(static_cast<size_t>(at)));
  }
  std::sort(own.begin(), own.end());
  size_t next = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    while (next < own.size() && own[next].second <= i) ++next;
    if (next < own.size() && own[next].first <= i) {
      i = own[next].second - 1;  // past the subtree
      continue;
    }
    if (set.contains(index.node(i))) return true;
  }
  return false;
}

// The octets a document Reference digested, once, while the kept ones
// stay within kMaxKeptDocuments; beyond it none is kept.
void keepDocument(const uint8_t* data, uint32_t length, ReferenceOutcome* out) {
  if (!out->keepDocuments || out->documentsDropped) return;
  const std::string_view d(reinterpret_cast<const char*>(data), length);
  size_t kept = 0;
  for (const std::string& k : out->documents) {
    if (k == d) return;
    kept += k.size();
  }
  if (length > kMaxKeptDocuments - kept) {
    out->documents.clear();
    out->documentsDropped = true;
    return;
  }
  out->documents.emplace_back(d);
}

}  // namespace

namespace {

// A same-document Reference dereferenced and transformed: what it
// digests and the node set of the file it covers.
struct Dereferenced {
  bool selected = false;
  bool document = false;  // it selects a document (selectsDocument)
  Transformed t;
  std::string kept;  // the output, when other References share it
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// keep: the output is copied into d->kept (else it stays the document's
// until its next transform).
void dereference(XmlDocument& doc, const SignatureParts& parts, const std::string& uri, const xmlNode* reference,
                 const xmlNode* parentValue, bool keep, Dereferenced* d) {
  d->selected = uri.empty() ? doc.selectWholeDocument() : doc.selectSameDocumentReference(uri.c_str());
  if (!d->selected) return;
  std::unique_ptr<XmlNodeSet> selection = doc.copyNodeSet();
  d->document = selection && selectsDocument(*selection, parts, parentValue);
  selection.reset();
  d->t = applyTransforms(doc, reference);
  if (!d->t.unhandled.empty() || !d->t.ok) return;
  d->data = doc.getOutput();
  d->length = doc.getOutputLength();
  if (keep && d->data) {
    d->kept.assign(reinterpret_cast<const char*>(d->data), d->length);
    d->data = reinterpret_cast<const uint8_t*>(d->kept.data());
  }
}

// What a Transforms element asks, as a key: two with the same key run
// the same transforms (element and attribute names with their namespaces,
// values, texts, and the namespaces in scope, which XPath expressions read).
void describe(const xmlNode* n, std::string* out) {
  auto text = [&](const xmlChar* t) {
    const size_t k = t ? std::strlen(reinterpret_cast<const char*>(t)) : 0;
    *out += std::to_string(k);
    *out += ':';
    if (t) out->append(reinterpret_cast<const char*>(t), k);
  };
  *out += std::to_string(static_cast<int>(n->type));
  if (n->type != XML_ELEMENT_NODE) {
    text(n->content);
    return;
  }
  text(n->ns ? n->ns->href : nullptr);
  text(n->name);
  if (xmlNs** scope = xmlGetNsList(n->doc, n)) {
    for (xmlNs** ns = scope; *ns; ++ns) {
      text((*ns)->prefix);
      text((*ns)->href);
    }
    xmlFree(scope);
  }
  *out += '@';
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    text(a->ns ? a->ns->href : nullptr);
    text(a->name);
    xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
    text(value);
    xmlFree(value);
  }
  *out += '(';
  for (const xmlNode* c = n->children; c; c = c->next) describe(c, out);
  *out += ')';
}

std::string referenceKey(const std::string& uri, const xmlNode* reference) {
  std::string key = uri;
  key += '\n';
  if (const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms")) describe(transforms, &key);
  return key;
}

using SharedDereferences = std::map<std::string, std::shared_ptr<Dereferenced>>;

// One Reference: kNoError when its data digests to its DigestValue; what
// it covered goes into out. shared: the dereferenced References whose
// key (referenceKey) others share, filled as they are run; null when
// this one shares none.
// detail: what a failure names (a transform or digest not run).
int32_t checkReference(VerificationEngine& engine, XmlDocument& doc, const SignatureParts& parts,
                       const xmlNode* reference, const std::string* folder, const xmlNode* parentValue,
                       const std::string* key, SharedDereferences* shared, ReferenceOutcome* out,
                       std::string* detail) {
  CryptoDevice* device = engine.device();
  const std::string uri = attribute(reference, "URI");
  const xmlNode* method = childElement(reference, kDsigNs, "DigestMethod");
  const char* algorithm = digestAlgorithmOf(attribute(method, "Algorithm"));
  if (!algorithm) *detail = shownName(attribute(method, "Algorithm"));
  std::vector<uint8_t> want;
  const bool wantRead = decodeBase64Text(textOf(childElement(reference, kDsigNs, "DigestValue")), &want);

  if (!uri.empty() && uri[0] != '#') {
    // A file beside the input: its octets, through the Reference's
    // Transforms when it has them.
    if (!folder) return kUnhandledUri;
    std::vector<uint8_t> got;
    std::string path;
    if (!algorithm || device->setDigestAlgorithm(algorithm) != 0) return kDigestUnavailable;
    const int32_t code = childElement(reference, kDsigNs, "Transforms")
                             ? digestTransformedFile(engine, *folder, uri, reference, &got, detail)
                             : digestFileReference(engine, *folder, uri, &got, &path);
    if (code != kNoError) return code;
    if (algorithm == std::string(kSha1)) out->sha1 = true;
    if (!wantRead || want != got) return kDigestMismatch;
    out->documentReferenced = true;
    return kNoError;
  }
  std::shared_ptr<Dereferenced> d;
  if (shared) {
    auto found = shared->find(*key);
    if (found != shared->end()) d = found->second;
  }
  if (!d) {
    d = std::make_shared<Dereferenced>();
    dereference(doc, parts, uri, reference, parentValue, shared != nullptr, d.get());
    if (shared) (*shared)[*key] = d;
  }
  if (!d->selected) return kUnhandledUri;
  const Transformed& t = d->t;
  if (!t.unhandled.empty()) {
    *detail = t.unhandled;
    return kUnhandledTransform;
  }
  const uint8_t* data = t.ok ? d->data : nullptr;
  const uint32_t length = t.ok ? d->length : 0;
  if (!data || length == 0) return kEmptyData;
  if (!algorithm || device->setDigestAlgorithm(algorithm) != 0) return kDigestUnavailable;
  if (algorithm == std::string(kSha1)) out->sha1 = true;
  std::unique_ptr<DigestInfo> digest(device->digest(data, length));
  if (!digest) return kDigestUnavailable;
  if (!wantRead || !sameBytes(digest.get(), want)) return kDigestMismatch;
  if (d->document) {
    out->documentReferenced = true;
    keepDocument(data, length, out);
  }

  if (!t.lastSet) return kNoError;
  const XmlNodeSet& set = *t.lastSet;
  const xmlNode* x509Data = childElement(parts.keyInfo, kDsigNs, "X509Data");
  const xmlNode* signedProperties = childElement(parts.qualifyingProperties, kXadesNs, "SignedProperties");
  if ((parts.keyInfo && set.contains(parts.keyInfo)) || (x509Data && set.contains(x509Data)))
    out->certificateCovered = true;
  if (signedProperties && set.contains(signedProperties)) {
    if (attribute(reference, "Type") != kSignedPropertiesType)
      out->signedPropertiesTyped = false;
    else if (wholeSubtreeIn(set, signedProperties))
      out->signedProperties = signedProperties;
  }
  if (t.decoded) {
    if (!out->decoded)
      out->decoded = std::make_unique<XmlNodeSet>(set);
    else
      out->decoded->unite(set);
  }
  if (!out->covered)
    out->covered = std::make_unique<XmlNodeSet>(set);
  else
    out->covered->unite(set);
  return kNoError;
}

}  // namespace

int32_t referencesRunnable(const SignatureParts& parts, const std::string* folder, std::string* detail) {
  for (const xmlNode* reference : parts.references) {
    const std::string uri = attribute(reference, "URI");
    const std::string method = attribute(childElement(reference, kDsigNs, "DigestMethod"), "Algorithm");
    if (!uri.empty() && uri[0] != '#') {
      if (!folder) return kUnhandledUri;
      if (!digestAlgorithmOf(method)) {
        *detail = shownName(method);
        return kDigestUnavailable;
      }
      if (!namesFile(uri)) return kUnhandledUri;
    }
    const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms");
    for (const xmlNode* tr = transforms ? transforms->children : nullptr; tr; tr = tr->next) {
      if (!isElement(tr, kDsigNs, "Transform")) continue;
      const std::string named = attribute(tr, "Algorithm");
      if (!transformRun(named, tr)) {
        *detail = shownName(named);
        return kUnhandledTransform;
      }
    }
    if (!digestAlgorithmOf(method)) {
      *detail = shownName(method);
      return kDigestUnavailable;
    }
  }
  return kNoError;
}

void checkReferences(VerificationEngine& engine, XmlDocument& doc, const SignatureParts& parts,
                     const std::string* folder, const xmlNode* parentValue, ReferenceOutcome* out) {
  // The same-document References whose URI and Transforms another one
  // repeats are dereferenced once.
  std::vector<std::string> keys;
  std::map<std::string, size_t> uses;
  for (const xmlNode* reference : parts.references) {
    const std::string uri = attribute(reference, "URI");
    keys.push_back(uri.empty() || uri[0] == '#' ? referenceKey(uri, reference) : std::string());
    if (!keys.back().empty()) ++uses[keys.back()];
  }
  SharedDereferences shared;
  out->code = kNoError;
  for (size_t i = 0; i < parts.references.size(); ++i) {
    std::string detail;
    const bool sharing = !keys[i].empty() && uses[keys[i]] > 1;
    const int32_t code = checkReference(engine, doc, parts, parts.references[i], folder, parentValue, &keys[i],
                                        sharing ? &shared : nullptr, out, &detail);
    if (code != kNoError) {
      out->code = code;
      // A name only where the code's text is about it.
      if (code == kUnhandledTransform || code == kDigestUnavailable) out->detail = detail;
      break;
    }
  }
  if (out->code != kNoError) {
    out->covered.reset();
    out->decoded.reset();
    out->documents.clear();
  }
}

}  // namespace verify::xmlsig
