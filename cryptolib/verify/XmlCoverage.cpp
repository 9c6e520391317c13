// What a signature's References cover against what the file shows: a
// signed element may sit anywhere, so unsigned content beside it (a forged
// copy, a wrapper, a style sheet) makes the signature cover "only a part
// of the document". One pass over the tree.
#include "XmlNodeSet.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

class Coverage {
 public:
  Coverage(const XmlNodeSet* covered, const SignatureParts& parts) : covered_(covered), parts_(parts) {}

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

  bool element(const xmlNode* e, bool outside) const {
    if (outside && isElement(e, kDsigNs, "Signature")) return true;
    for (const xmlAttr* a = e->properties; a; a = a->next)
      if (!in(reinterpret_cast<const xmlNode*>(a))) return false;
    if (in(e)) return children(e, outside);
    // A container: covered elements (or signatures), blank text only.
    for (const xmlNode* c = e->children; c; c = c->next) {
      if (c->type == XML_COMMENT_NODE) continue;
      if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && isBlank(c->content)) continue;
      if (c->type != XML_ELEMENT_NODE || !element(c, outside)) return false;
    }
    return true;
  }

  bool objects() const {
    for (const xmlNode* object : parts_.objects) {
      for (const xmlNode* c = object->children; c; c = c->next) {
        if (c == parts_.qualifyingProperties) continue;
        if (!node(c, false)) return false;
      }
    }
    return true;
  }

 private:
  const XmlNodeSet* covered_;
  const SignatureParts& parts_;
};

}  // namespace

bool coversDocument(const XmlNodeSet* covered, xmlDoc* doc, const SignatureParts& parts,
                    const xmlNode* parentValue) {
  Coverage c(covered, parts);
  if (!c.objects()) return false;
  if (parentValue) return c.in(parentValue);
  return doc && c.children(reinterpret_cast<const xmlNode*>(doc), true);
}

}  // namespace verify::xmlsig
