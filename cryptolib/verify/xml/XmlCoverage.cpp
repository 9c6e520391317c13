// What a signature's References cover against what the file shows as its
// document: a signed element may sit anywhere, so unsigned content beside
// it (a forged copy, a wrapper, a style sheet, a renamed holder) makes the
// signature cover "only a part of the document". What stands inside a
// Signature is never shown as the document unless a Reference covers it
// (the shown content is what the References digested), so only the file
// outside the signatures is walked. One pass over the tree.
#include "XmlNodeSet.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

class Coverage {
 public:
  Coverage(const XmlNodeSet* covered, const XmlNodeSet* decoded) : covered_(covered), decoded_(decoded) {}

  bool in(const xmlNode* n) const { return covered_ && covered_->contains(n); }
  bool decoded(const xmlNode* n) const { return decoded_ && decoded_->contains(n); }

  // Every node below parent accounted for.
  bool children(const xmlNode* parent) const {
    for (const xmlNode* c = parent->children; c; c = c->next)
      if (!node(c)) return false;
    return true;
  }

  bool node(const xmlNode* n) const {
    switch (n->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        return isBlank(n->content) || in(n);
      case XML_PI_NODE:
        return in(n);
      case XML_ELEMENT_NODE:
        return element(n);
      case XML_COMMENT_NODE:
        return true;
      default:
        // Entity references and the like: shown, never signed here.
        return in(n);
    }
  }

  // An element is shown with its name and attributes: all of them signed,
  // and everything inside it accounted for. A Signature stands for itself.
  bool element(const xmlNode* e) const {
    if (isElement(e, kDsigNs, "Signature")) return true;
    if (!in(e)) return base64Holder(e);
    return attributes(e) && children(e);
  }

  // An element unsigned itself that holds only text a Reference decoded
  // as Base64 (comments aside): it is shown as the decoded octets, as a
  // Base64 Object inside a Signature is; its name and attributes (an Id,
  // an Encoding, a MimeType) are no content. Text decoded but an element
  // beside it, or text left out, and it is not.
  bool base64Holder(const xmlNode* e) const {
    bool any = false;
    for (const xmlNode* c = e->children; c; c = c->next) {
      if (c->type == XML_COMMENT_NODE) continue;
      if ((c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || !decoded(c)) return false;
      any = any || !isBlank(c->content);
    }
    return any;
  }

  bool attributes(const xmlNode* e) const {
    for (const xmlAttr* a = e->properties; a; a = a->next)
      if (!in(reinterpret_cast<const xmlNode*>(a))) return false;
    return true;
  }

  // The root unsigned as a bare container: no attributes, and inside it
  // only signed elements, signatures, comments and white space. Its name
  // is no document content: what is shown is what the References cover.
  bool bareContainer(const xmlNode* root) const {
    if (root->properties) return false;
    for (const xmlNode* c = root->children; c; c = c->next) {
      const bool held = c->type == XML_ELEMENT_NODE ? element(c)
                        : c->type == XML_TEXT_NODE  ? isBlank(c->content)
                                                    : c->type == XML_COMMENT_NODE;
      if (!held) return false;
    }
    return true;
  }

 private:
  const XmlNodeSet* covered_;
  const XmlNodeSet* decoded_;
};

}  // namespace

bool coversDocument(const XmlNodeSet* covered, xmlDoc* doc, const xmlNode* parentValue,
                    const XmlNodeSet* decoded) {
  Coverage c(covered, decoded);
  if (parentValue) return c.in(parentValue);
  if (!doc) return false;
  for (const xmlNode* n = doc->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && !isElement(n, kDsigNs, "Signature") && !c.in(n)) {
      if (!c.bareContainer(n)) return false;
    } else if (!c.node(n)) {
      return false;
    }
  }
  return true;
}

}  // namespace verify::xmlsig
