// The References of a SignedInfo: what each URI selects, its transforms,
// its digest, and what it covers.
#include <libxml/c14n.h>

#include <algorithm>
#include <memory>
#include <string>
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

const std::string kW3 = "http://www.w3.org/";

// What the transforms of a Reference leave to digest, and the node set of
// the file they read last (none after XSLT).
struct Transformed {
  bool ok = true;
  bool afterXslt = false;
  std::unique_ptr<XmlNodeSet> lastSet;
};

void keepSet(XmlDocument& doc, Transformed* t) {
  std::unique_ptr<XmlNodeSet> set = doc.copyNodeSet();
  if (set && set->index().document() == doc.getDocument()) t->lastSet = std::move(set);
}

uint8_t filter2(XmlDocument& doc, const xmlNode* transform) {
  doc.startXPathFilter2();
  for (const xmlNode* c = transform->children; c; c = c->next) {
    if (!isElement(c, kFilter2Ns, "XPath")) continue;
    if (!doc.addXPathFilter2(attribute(c, "Filter").c_str(), textOf(c).c_str())) return 0;
  }
  return doc.applyXPathFilter2();
}

// Each Transform in order; an unknown one is skipped. ok false when one
// fails (nothing is left to digest).
Transformed applyTransforms(XmlDocument& doc, const xmlNode* reference) {
  Transformed t;
  keepSet(doc, &t);
  const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms");
  for (const xmlNode* tr = transforms ? transforms->children : nullptr; tr; tr = tr->next) {
    if (!isElement(tr, kDsigNs, "Transform")) continue;
    const std::string uri = attribute(tr, "Algorithm");
    doc.setCurrentNode(const_cast<xmlNode*>(tr));
    uint8_t rc = 255;
    if (uri == kW3 + "2002/06/xmldsig-filter2") {
      rc = filter2(doc, tr);
    } else if (uri == kW3 + "TR/1999/REC-xpath-19991116" || uri == kW3 + "TR/xpath20") {
      rc = doc.applyXPathTransform(textOf(childElement(tr, kDsigNs, "XPath")).c_str());
    } else if (uri == kW3 + "TR/1999/REC-xslt-19991116") {
      rc = doc.applyXsltTransform();
    } else if (uri == kW3 + "2000/09/xmldsig#base64") {
      rc = doc.applyBase64Transform();
    } else if (uri == kW3 + "2000/09/xmldsig#enveloped-signature") {
      rc = doc.applyEnvelopedSignatureTransform();
    } else if (auto c = canonicalisationOf(uri)) {
      rc = c->mode == XML_C14N_EXCLUSIVE_1_0 ? doc.canonicalizeNodeSetExclusive(c->comments)
           : c->mode == XML_C14N_1_1         ? doc.canonicalizeNodeSet11(c->comments)
                                             : doc.canonicalizeNodeSet(c->comments);
    } else {
      continue;
    }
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

bool sameBytes(const DigestInfo* d, const std::vector<uint8_t>& want) {
  return d && d->getDigestLength() == want.size() &&
         std::equal(want.begin(), want.end(), d->getDigestRef());
}

}  // namespace

namespace {

// One Reference: kNoError when its data digests to its DigestValue; what
// it covered goes into out.
int32_t checkReference(VerificationEngine& engine, XmlDocument& doc, const SignatureParts& parts,
                       const xmlNode* reference, const std::string* folder, ReferenceOutcome* out) {
  CryptoDevice* device = engine.device();
  const std::string uri = attribute(reference, "URI");
  const xmlNode* method = childElement(reference, kDsigNs, "DigestMethod");
  const char* algorithm = digestAlgorithmOf(attribute(method, "Algorithm"));
  std::vector<uint8_t> want;
  const bool wantRead = decodeBase64Text(textOf(childElement(reference, kDsigNs, "DigestValue")), &want);

  if (!uri.empty() && uri[0] != '#') {
    // A file beside the input: octets as read, no transforms, no nodes.
    if (!folder) return kUnhandledUri;
    std::vector<uint8_t> got;
    std::string path;
    if (!algorithm || device->setDigestAlgorithm(algorithm) != 0) return kDigestUnavailable;
    const int32_t code = digestFileReference(engine, *folder, uri, &got, &path);
    if (code != kNoError) return code;
    if (algorithm == std::string(kSha1)) out->sha1 = true;
    return wantRead && want == got ? kNoError : kDigestMismatch;
  }
  const uint8_t selected = uri.empty() ? doc.selectWholeDocument() : doc.selectSameDocumentReference(uri.c_str());
  if (!selected) return kUnhandledUri;
  Transformed t = applyTransforms(doc, reference);
  const uint8_t* data = t.ok ? doc.getOutput() : nullptr;
  const uint32_t length = t.ok ? doc.getOutputLength() : 0;
  if (!data || length == 0) return kEmptyData;
  if (!algorithm || device->setDigestAlgorithm(algorithm) != 0) return kDigestUnavailable;
  if (algorithm == std::string(kSha1)) out->sha1 = true;
  std::unique_ptr<DigestInfo> digest(device->digest(data, length));
  if (!digest) return kDigestUnavailable;
  if (!wantRead || !sameBytes(digest.get(), want)) return kDigestMismatch;

  if (!t.lastSet) return kNoError;
  const XmlNodeSet& set = *t.lastSet;
  const xmlNode* x509Data = childElement(parts.keyInfo, kDsigNs, "X509Data");
  const xmlNode* signedProperties = childElement(parts.qualifyingProperties, kXadesNs, "SignedProperties");
  if ((parts.keyInfo && set.contains(parts.keyInfo)) || (x509Data && set.contains(x509Data)))
    out->certificateCovered = true;
  if (signedProperties && set.contains(signedProperties)) {
    if (attribute(reference, "Type") == kSignedPropertiesType)
      out->signedProperties = signedProperties;
    else
      out->signedPropertiesTyped = false;
  }
  if (!out->covered)
    out->covered = std::move(t.lastSet);
  else
    out->covered->unite(set);
  return kNoError;
}

}  // namespace

void checkReferences(VerificationEngine& engine, XmlDocument& doc, const SignatureParts& parts,
                     const std::string* folder, ReferenceOutcome* out) {
  // Every Reference is run: the first failure is kept, and the signed
  // properties a Reference digested are still known after it.
  out->code = kNoError;
  for (const xmlNode* reference : parts.references) {
    const int32_t code = checkReference(engine, doc, parts, reference, folder, out);
    if (code != kNoError && out->code == kNoError) out->code = code;
  }
  if (out->code != kNoError) out->covered.reset();
}

}  // namespace verify::xmlsig
