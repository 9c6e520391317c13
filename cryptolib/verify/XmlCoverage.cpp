// What a signature's References cover against what the file shows: a
// signed element may sit anywhere, so unsigned content beside it (a forged
// copy, a wrapper, a style sheet, a renamed holder) makes the signature
// cover "only a part of the document". Inside the Signature only what the
// XML-Signature and XAdES schemas place there stands for itself; anything
// else there is shown content like any other. One pass over the tree.
#include <cstring>

#include "XmlNodeSet.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

bool named(const xmlNode* n, const char* const* names) {
  for (const char* const* p = names; *p; ++p)
    if (xmlStrEqual(n->name, BAD_CAST * p)) return true;
  return false;
}

bool inNamespace(const xmlNode* n, const char* ns) {
  return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href && xmlStrEqual(n->ns->href, BAD_CAST ns);
}

bool isXades(const xmlNode* n) { return inNamespace(n, kXadesNs) || inNamespace(n, kXades141Ns); }

// The schemas' places, by parent.
const char* const kX509DataItems[] = {"X509IssuerSerial", "X509SKI", "X509SubjectName", "X509Certificate",
                                      "X509CRL", nullptr};
const char* const kSignedSignatureProperties[] = {
    "SigningTime",        "SigningCertificate", "SigningCertificateV2",       "SignaturePolicyIdentifier",
    "SignatureProductionPlace", "SignatureProductionPlaceV2", "SignerRole", "SignerRoleV2", nullptr};
const char* const kSignedDataObjectProperties[] = {"DataObjectFormat", "CommitmentTypeIndication",
                                                   "AllDataObjectsTimeStamp", "IndividualDataObjectsTimeStamp",
                                                   nullptr};
const char* const kUnsignedSignatureProperties[] = {
    "CounterSignature",          "SignatureTimeStamp",        "CompleteCertificateRefs",
    "CompleteCertificateRefsV2", "CompleteRevocationRefs",    "AttributeCertificateRefs",
    "AttributeCertificateRefsV2", "AttributeRevocationRefs",  "SigAndRefsTimeStamp",
    "SigAndRefsTimeStampV2",     "RefsOnlyTimeStamp",         "RefsOnlyTimeStampV2",
    "CertificateValues",         "RevocationValues",          "AttrAuthoritiesCertValues",
    "AttributeRevocationValues", "ArchiveTimeStamp",          "TimeStampValidationData",
    nullptr};
const char* const kUnsignedDataObjectProperties[] = {"UnsignedDataObjectProperty", nullptr};
// The identifier every structural element may carry.
const char* const kId[] = {"Id", nullptr};

class Coverage {
 public:
  Coverage(const XmlNodeSet* covered, const SignatureParts& parts, const xmlNode* signedProperties)
      : covered_(covered), parts_(parts), signedProperties_(signedProperties) {}

  bool in(const xmlNode* n) const { return covered_ && covered_->contains(n); }

  // Every node below parent accounted for. outside: at the level of the
  // file (outside every signature), where Signatures stand for
  // themselves.
  bool children(const xmlNode* parent, bool outside) const {
    for (const xmlNode* c = parent->children; c; c = c->next)
      if (!node(c, outside)) return false;
    return true;
  }

  bool node(const xmlNode* n, bool outside) const {
    switch (n->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        return isBlank(n->content) || in(n);
      case XML_PI_NODE:
        return in(n);
      case XML_ELEMENT_NODE:
        return element(n, outside);
      case XML_COMMENT_NODE:
        return true;
      default:
        // Entity references and the like: shown, never signed here.
        return in(n);
    }
  }

  // An element is shown with its name and attributes: all of them signed,
  // and everything inside it accounted for.
  bool element(const xmlNode* e, bool outside) const {
    if (outside && isElement(e, kDsigNs, "Signature")) return true;
    return in(e) && attributes(e, nullptr) && children(e, outside);
  }

  // The attributes of e signed, but those named in allowed (no namespace).
  bool attributes(const xmlNode* e, const char* const* allowed) const {
    for (const xmlAttr* a = e->properties; a; a = a->next) {
      if (allowed && !a->ns && named(reinterpret_cast<const xmlNode*>(a), allowed)) continue;
      if (!in(reinterpret_cast<const xmlNode*>(a))) return false;
    }
    return true;
  }

  // The Signature's own content: its Objects' data and whatever the
  // schemas do not place where it stands (SignedInfo is signed by the
  // signature value itself).
  bool signatureContent() const {
    if (!attributes(parts_.signature, kId) || !attributes(parts_.signatureValue, kId)) return false;
    if (parts_.keyInfo && !keyInfo(parts_.keyInfo)) return false;
    for (const xmlNode* object : parts_.objects) {
      // An Object's MimeType and Encoding tell how to show its data.
      for (const xmlAttr* a = object->properties; a; a = a->next) {
        const xmlNode* n = reinterpret_cast<const xmlNode*>(a);
        if (!in(n) && !(!a->ns && xmlStrEqual(a->name, BAD_CAST "Id")) && !statedFormat(object, a)) return false;
      }
      for (const xmlNode* c = object->children; c; c = c->next) {
        if (c == parts_.qualifyingProperties ? !qualifyingProperties(c) : !node(c, false)) return false;
      }
    }
    return true;
  }

 private:
  // Only the X509Data the certificate is read from and a KeyValue stand
  // for themselves; another X509Data or a KeyName names someone else.
  bool keyInfo(const xmlNode* keyInfo) const {
    if (!attributes(keyInfo, kId)) return false;
    const xmlNode* x509Data = childElement(keyInfo, kDsigNs, "X509Data");
    for (const xmlNode* c = keyInfo->children; c; c = c->next) {
      if (c == x509Data) {
        if (!schemaOnly(c, kX509DataItems, kDsigNs)) return false;
      } else if (isElement(c, kDsigNs, "KeyValue")) {
        if (!leaves(c)) return false;
      } else if (!node(c, false)) {
        return false;
      }
    }
    return true;
  }

  bool qualifyingProperties(const xmlNode* qp) const {
    static const char* const kQp[] = {"Id", "Target", nullptr};
    if (!attributes(qp, kQp)) return false;
    // One of each group: a second one is read by nobody and shown.
    const xmlNode* signedProperties = childElement(qp, kXadesNs, "SignedProperties");
    const xmlNode* unsignedProperties = childElement(qp, kXadesNs, "UnsignedProperties");
    for (const xmlNode* c = qp->children; c; c = c->next) {
      if (c == signedProperties) {
        if (!properties(c, "SignedSignatureProperties", kSignedSignatureProperties, "SignedDataObjectProperties",
                        kSignedDataObjectProperties))
          return false;
      } else if (c == unsignedProperties) {
        if (!properties(c, "UnsignedSignatureProperties", kUnsignedSignatureProperties,
                        "UnsignedDataObjectProperties", kUnsignedDataObjectProperties))
          return false;
      } else if (!node(c, false)) {
        return false;
      }
    }
    return true;
  }

  // Signed or Unsigned properties: two groups of known properties.
  bool properties(const xmlNode* p, const char* first, const char* const* firstItems, const char* second,
                  const char* const* secondItems) const {
    if (!attributes(p, kId)) return false;
    for (const xmlNode* c = p->children; c; c = c->next) {
      if (isElement(c, kXadesNs, first)) {
        if (!schemaOnly(c, firstItems, nullptr)) return false;
      } else if (isElement(c, kXadesNs, second)) {
        if (!schemaOnly(c, secondItems, nullptr)) return false;
      } else if (!node(c, false)) {
        return false;
      }
    }
    return true;
  }

  // A group whose children are the items named (in ns, or either XAdES
  // namespace when null), each holding only elements of the signature
  // namespaces and text; anything else must be signed. A
  // counter-signature's Signature is judged as a signature of its own.
  bool schemaOnly(const xmlNode* group, const char* const* items, const char* ns) const {
    if (!attributes(group, kId)) return false;
    for (const xmlNode* c = group->children; c; c = c->next) {
      const bool placed = c->type == XML_ELEMENT_NODE && (ns ? inNamespace(c, ns) : isXades(c)) && named(c, items);
      if (!placed) {
        if (!node(c, false)) return false;
      } else if (isXades(c) && xmlStrEqual(c->name, BAD_CAST "CounterSignature")) {
        for (const xmlNode* s = c->children; s; s = s->next)
          if (!isElement(s, kDsigNs, "Signature") && !node(s, false)) return false;
      } else if (!leaves(c)) {
        return false;
      }
    }
    return true;
  }

  // Below a property: elements of the XML-Signature and XAdES namespaces,
  // text and comments; anything else must be signed.
  bool leaves(const xmlNode* n) const {
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && (isXades(c) || inNamespace(c, kDsigNs))) {
        if (!leaves(c)) return false;
      } else if (c->type == XML_ELEMENT_NODE || c->type == XML_PI_NODE) {
        if (!node(c, false)) return false;
      }
    }
    return true;
  }

  // An Object's MimeType or Encoding the signed DataObjectFormat of a
  // Reference to the Object states alike; an Encoding of Base64 on an
  // Object a Reference decodes with the Base64 transform (what it says is
  // what the signed transforms do).
  bool statedFormat(const xmlNode* object, const xmlAttr* a) const {
    static const char kBase64[] = "http://www.w3.org/2000/09/xmldsig#base64";
    const char* name = reinterpret_cast<const char*>(a->name);
    const bool encoding = std::strcmp(name, "Encoding") == 0;
    if (a->ns || (!encoding && std::strcmp(name, "MimeType") != 0)) return false;
    const std::string id = attribute(object, "Id");
    const std::string value = attribute(object, name);
    const xmlNode* dataProperties = childElement(signedProperties_, kXadesNs, "SignedDataObjectProperties");
    if (id.empty()) return false;
    for (const xmlNode* reference : parts_.references) {
      if (attribute(reference, "URI") != "#" + id) continue;
      if (encoding && value == kBase64) {
        const xmlNode* transforms = childElement(reference, kDsigNs, "Transforms");
        for (const xmlNode* t = transforms ? transforms->children : nullptr; t; t = t->next)
          if (isElement(t, kDsigNs, "Transform") && attribute(t, "Algorithm") == kBase64) return true;
      }
      const std::string referenceId = attribute(reference, "Id");
      if (referenceId.empty() || !dataProperties) continue;
      for (const xmlNode* f = dataProperties->children; f; f = f->next)
        if (isElement(f, kXadesNs, "DataObjectFormat") && attribute(f, "ObjectReference") == "#" + referenceId &&
            textOf(childElement(f, kXadesNs, name)) == value)
          return true;
    }
    return false;
  }

  const XmlNodeSet* covered_;
  const SignatureParts& parts_;
  const xmlNode* signedProperties_;
};

}  // namespace

bool coversDocument(const XmlNodeSet* covered, xmlDoc* doc, const SignatureParts& parts,
                    const xmlNode* parentValue, const xmlNode* signedProperties) {
  Coverage c(covered, parts, signedProperties);
  if (!c.signatureContent()) return false;
  if (parentValue) return c.in(parentValue);
  return doc && c.children(reinterpret_cast<const xmlNode*>(doc), true);
}

}  // namespace verify::xmlsig
