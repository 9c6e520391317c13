// The XML-signature transforms of XmlDocument: canonical XML of a subtree
// or of the current node set, the whole-document selection, the
// enveloped-signature transform and the xs:dateTime check. Node sets are
// XmlNodeSet bitmaps over the document (no XPath union, no per-node scan).
#include "XmlDocument.h"
#include "XmlNodeSet.h"

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xmlschemastypes.h>
#include <cstring>
#include <mutex>

namespace {
const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

std::once_flag schemaTypesOnce;
}  // namespace

std::shared_ptr<XmlNodeIndex> XmlDocument::nodeIndex() {
    // Nodes added later have no number and belong to no set.
    if (!index_ || index_->document() != doc_) index_ = std::make_shared<XmlNodeIndex>(doc_);
    return index_;
}

const char* XmlDocument::canonicalizeCurrent(int mode, bool withComments) {
    canonicalText_.clear();
    if (!doc_ || !current_) return canonicalText_.c_str();
    XmlNodeIndex index(doc_);
    XmlNodeSet subtree(std::shared_ptr<const XmlNodeIndex>(&index, [](const XmlNodeIndex*) {}));
    subtree.addSubtree(current_, true);
    if (!subtree.canonicalize(mode, withComments, &canonicalText_)) canonicalText_.clear();
    return canonicalText_.c_str();
}

const char* XmlDocument::canonicalizeNode(bool withComments) { return canonicalizeCurrent(XML_C14N_1_0, withComments); }

const char* XmlDocument::canonicalizeNodeExclusive(bool withComments) {
    return canonicalizeCurrent(XML_C14N_EXCLUSIVE_1_0, withComments);
}

const char* XmlDocument::canonicalizeNode11(bool withComments) { return canonicalizeCurrent(XML_C14N_1_1, withComments); }

uint8_t XmlDocument::selectWholeDocument() {
    transformOutput_.clear();
    haveOutput_ = false;
    set_.reset();
    if (!doc_) return 0;
    set_ = std::make_unique<XmlNodeSet>(nodeIndex());
    set_->addAll(false);
    return 255;
}

uint8_t XmlDocument::applyEnvelopedSignatureTransform() {
    transformOutput_.clear();
    haveOutput_ = false;
    xmlNodePtr signature = current_;
    while (signature &&
           !(signature->type == XML_ELEMENT_NODE && xmlStrEqual(signature->name, BAD_CAST "Signature") &&
             signature->ns && xmlStrEqual(signature->ns->href, BAD_CAST kDsigNamespace)))
        signature = signature->parent;
    if (!set_ || !signature) {
        // Outside any signature there is nothing to remove: never the whole
        // document in its place.
        set_.reset();
        return 0;
    }
    set_->removeSubtree(signature);
    return 255;
}

uint8_t XmlDocument::canonicalizeSet(int mode, bool withComments) {
    transformOutput_.clear();
    haveOutput_ = false;
    if (!set_ || !set_->canonicalize(mode, withComments, &transformOutput_)) {
        transformOutput_.clear();
        return 0;
    }
    haveOutput_ = true;
    return 255;
}

uint8_t XmlDocument::canonicalizeNodeSet(bool withComments) { return canonicalizeSet(XML_C14N_1_0, withComments); }

uint8_t XmlDocument::canonicalizeNodeSetExclusive(bool withComments) {
    return canonicalizeSet(XML_C14N_EXCLUSIVE_1_0, withComments);
}

uint8_t XmlDocument::canonicalizeNodeSet11(bool withComments) { return canonicalizeSet(XML_C14N_1_1, withComments); }

const uint8_t* XmlDocument::getOutput() {
    if (!haveOutput_) canonicalizeSet(XML_C14N_1_0, false);
    return reinterpret_cast<const uint8_t*>(transformOutput_.data());
}

uint32_t XmlDocument::getOutputLength() {
    if (!haveOutput_) canonicalizeSet(XML_C14N_1_0, false);
    return static_cast<uint32_t>(transformOutput_.size());
}

uint8_t XmlDocument::isValidDateTime(const char* text) {
    if (!text || !*text) return 0;
    // The schema type collapses blanks around the value; a signing time
    // written with them is not in the lexical form.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (blank(text[0]) || blank(text[std::strlen(text) - 1])) return 0;
    std::call_once(schemaTypesOnce, [] { xmlSchemaInitTypes(); });
    xmlSchemaTypePtr type = xmlSchemaGetBuiltInType(XML_SCHEMAS_DATETIME);
    if (!type) return 0;
    xmlSchemaValPtr value = nullptr;
    const int rc = xmlSchemaValidatePredefinedType(type, BAD_CAST text, &value);
    if (value) xmlSchemaFreeValue(value);
    return rc == 0 ? 255 : 0;
}
