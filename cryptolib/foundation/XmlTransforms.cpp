// The XML-signature transforms of XmlDocument: canonical XML of a subtree
// or of the current node set, the whole-document selection, the
// enveloped-signature transform and the xs:dateTime check. Node sets are
// XmlNodeSet bitmaps over the document (no XPath union, no per-node scan).
#include "XmlDocument.h"
#include "XmlNodeSet.h"
#include "Base64.h"

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxml/xmlschemastypes.h>
#include <cstring>
#include <mutex>

namespace {
const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

std::once_flag schemaTypesOnce;
}  // namespace

std::shared_ptr<XmlNodeIndex> XmlDocument::nodeIndex() {
  useLibxml();
  // Nodes added later have no number and belong to no set.
  if (!index_ || index_->document() != doc_) index_ = std::make_shared<XmlNodeIndex>(doc_);
  return index_;
}

const char* XmlDocument::canonicalizeCurrent(int mode, bool withComments, const std::vector<std::string>& prefixes) {
  useLibxml();
  canonicalText_.clear();
  if (!doc_ || !current_) return canonicalText_.c_str();
  XmlNodeIndex index(doc_);
  XmlNodeSet subtree(std::shared_ptr<const XmlNodeIndex>(&index, [](const XmlNodeIndex*) {}));
  subtree.addSubtree(current_, true);
  if (!subtree.canonicalize(mode, withComments, &canonicalText_, prefixes)) canonicalText_.clear();
  return canonicalText_.c_str();
}

const char* XmlDocument::canonicalizeNode(bool withComments) {
  return canonicalizeCurrent(XML_C14N_1_0, withComments);
}

const char* XmlDocument::canonicalizeNodeExclusive(bool withComments, const std::vector<std::string>& prefixes) {
  return canonicalizeCurrent(XML_C14N_EXCLUSIVE_1_0, withComments, prefixes);
}

const char* XmlDocument::canonicalizeNode11(bool withComments) {
  return canonicalizeCurrent(XML_C14N_1_1, withComments);
}

uint8_t XmlDocument::selectWholeDocument() {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  set_.reset();
  if (!doc_) return 0;
  set_ = std::make_unique<XmlNodeSet>(nodeIndex());
  set_->addAll(false);
  return 255;
}

namespace {
// XPath work allowed per node of the document: an ordinary predicate such
// as not(ancestor-or-self::ds:Signature) takes about ten operations for each
// node and each namespace node; an expression that walks the document for
// every node runs out long before it turns quadratic.
constexpr unsigned long kXPathOpsPerNode = 64;
constexpr unsigned long kXPathOpsBase = 1000000;

// The one element whose attribute attr has the value; null when none or
// more than one carry it.
xmlNodePtr uniqueElementWith(const XmlNodeIndex& index, const char* attr,
                             const std::string& value) {
  xmlNodePtr found = nullptr;
  for (size_t i = 0; i < index.size(); ++i) {
    xmlNodePtr n = index.node(i);
    if (n->type != XML_ATTRIBUTE_NODE || n->ns || !xmlStrEqual(n->name, BAD_CAST attr)) continue;
    xmlChar* v = xmlNodeGetContent(n);
    const bool match = v && value == reinterpret_cast<const char*>(v);
    xmlFree(v);
    if (!match) continue;
    if (found) return nullptr;
    found = n->parent;
  }
  return found;
}

// The namespace prefixes of the document, each once (the first binding in
// document order wins), registered in ctx.
void registerNamespaces(const XmlNodeIndex& index, xmlXPathContextPtr ctx) {
  for (size_t i = 0; i < index.size(); ++i) {
    xmlNodePtr n = index.node(i);
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next)
      if (ns->prefix && ns->href && !xmlXPathNsLookup(ctx, ns->prefix))
        xmlXPathRegisterNs(ctx, ns->prefix, ns->href);
  }
}
}  // namespace

uint8_t XmlDocument::selectSameDocumentReference(const char* uri) {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  set_.reset();
  if (!doc_ || !uri || uri[0] != '#') return 0;
  std::shared_ptr<XmlNodeIndex> index = nodeIndex();
  auto set = std::make_unique<XmlNodeSet>(index);
  const std::string ref(uri + 1);
  static const std::string kXpointer = "xpointer(";
  if (ref.compare(0, kXpointer.size(), kXpointer) != 0) {
    // A bare name: the element with that Id, without its comments.
    if (xmlValidateNCName(BAD_CAST ref.c_str(), 0) != 0) return 0;
    xmlNodePtr e = uniqueElementWith(*index, "Id", ref);
    if (!e) return 0;
    set->addSubtree(e, false);
  } else {
    if (ref.size() < kXpointer.size() + 1 || ref.back() != ')') return 0;
    const std::string expr = ref.substr(kXpointer.size(), ref.size() - kXpointer.size() - 1);
    if (expr == "/") {
      set->addAll(true);
    } else if (expr.compare(0, 3, "id(") == 0) {
      // id('name') or id("name") and nothing else.
      if (expr.size() < 7 || (expr[3] != '\'' && expr[3] != '"') ||
          expr[expr.size() - 2] != expr[3] || expr.back() != ')')
        return 0;
      const std::string name = expr.substr(4, expr.size() - 6);
      if (xmlValidateNCName(BAD_CAST name.c_str(), 0) != 0) return 0;
      xmlAttrPtr id = xmlGetID(doc_, BAD_CAST name.c_str());
      xmlNodePtr e = id ? id->parent : nullptr;
      if (!e) e = uniqueElementWith(*index, "id", name);
      if (!e) e = uniqueElementWith(*index, "Id", name);
      if (!e) return 0;
      set->addSubtree(e, true);
    } else {
      // An XPath expression: only a node set counts; each node with
      // its subtree.
      xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
      if (!ctx) return 0;
      ctx->error = [](void*, xmlErrorPtr) {};
      QuietFunctions quiet;
      quiet.install(ctx);
      ctx->opLimit = kXPathOpsBase + kXPathOpsPerNode * index->size();
      registerNamespaces(*index, ctx);
      xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
      bool ok = r && r->type == XPATH_NODESET && r->nodesetval && r->nodesetval->nodeNr > 0;
      if (ok)
        for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
          xmlNodePtr n = r->nodesetval->nodeTab[i];
          if (n->type == XML_NAMESPACE_DECL) continue;
          set->addSubtree(n, true);
        }
      if (r) xmlXPathFreeObject(r);
      xmlXPathFreeContext(ctx);
      if (!ok) return 0;
    }
  }
  set_ = std::move(set);
  return 255;
}

uint8_t XmlDocument::applyXPathTransform(const char* expression) {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  // Octets from the Base64 transform are not parsed again: no node set.
  std::unique_ptr<XmlNodeSet> current = std::move(set_);
  if (!current || !expression) return 0;
  const XmlNodeIndex& index = current->index();
  // The document of the set: the parsed one or an XSLT result.
  xmlXPathContextPtr ctx = xmlXPathNewContext(index.document());
  if (!ctx) return 0;
  ctx->error = [](void*, xmlErrorPtr) {};
  QuietFunctions quiet;
  quiet.install(ctx);
  registerNamespaces(index, ctx);
  xmlXPathCompExprPtr expr = xmlXPathCtxtCompile(ctx, BAD_CAST expression);
  auto selected = std::make_unique<XmlNodeSet>(current->sharedIndex());
  const bool ok =
      expr && selected->addByPredicate(ctx, expr, kXPathOpsBase + kXPathOpsPerNode * index.size());
  if (expr) xmlXPathFreeCompExpr(expr);
  xmlXPathFreeContext(ctx);
  if (!ok) return 0;
  current->intersect(*selected);
  set_ = std::move(current);
  return 255;
}

uint8_t XmlDocument::startXPathFilter2() {
  useLibxml();
  filterChain_.clear();
  filterChainBroken_ = false;
  if (!doc_) return 0;
  // Over the document of the current set (an XSLT result too).
  auto whole = std::make_shared<XmlNodeSet>(set_ ? set_->sharedIndex() : nodeIndex());
  whole->addAll(true);
  filterChain_.push_back({'+', whole});
  return 255;
}

uint8_t XmlDocument::addXPathFilter2(const char* filter, const char* expression) {
  if (filterChain_.empty()) return 0;
  char op = 0;
  if (!filter || !expression) filter = "";
  if (!std::strcmp(filter, "intersect"))
    op = '/';
  else if (!std::strcmp(filter, "subtract"))
    op = '-';
  else if (!std::strcmp(filter, "union"))
    op = '+';
  if (!op || filterChain_.size() > kMaxFilters) {
    filterChainBroken_ = true;
    return 0;
  }
  std::shared_ptr<const XmlNodeIndex> index = filterChain_.front().second->sharedIndex();
  xmlXPathContextPtr ctx = xmlXPathNewContext(index->document());
  if (!ctx) {
    filterChainBroken_ = true;
    return 0;
  }
  ctx->error = [](void*, xmlErrorPtr) {};
  QuietFunctions quiet;
  quiet.install(ctx);
  ctx->opLimit = kXPathOpsBase + kXPathOpsPerNode * index->size();
  ctx->node = nullptr;  // no context node: relative expressions find nothing
  registerNamespaces(*index, ctx);
  xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expression, ctx);
  const bool ok = r && r->type == XPATH_NODESET;
  auto set = std::make_shared<XmlNodeSet>(index);
  if (ok && r->nodesetval)
    for (int i = 0; i < r->nodesetval->nodeNr; ++i)
      if (r->nodesetval->nodeTab[i]->type != XML_NAMESPACE_DECL)
        set->addSubtree(r->nodesetval->nodeTab[i], true);
  if (r) xmlXPathFreeObject(r);
  xmlXPathFreeContext(ctx);
  if (!ok) {
    filterChainBroken_ = true;
    return 0;
  }
  filterChain_.push_back({op, set});
  return 255;
}

uint8_t XmlDocument::applyXPathFilter2() {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  if (!set_ || filterChain_.empty() || filterChainBroken_ ||
      &set_->index() != &filterChain_.front().second->index()) {
    set_.reset();
    return 0;
  }
  XmlNodeSet kept(set_->sharedIndex());
  for (const auto& [op, set] : filterChain_) {
    if (op == '+')
      kept.unite(*set);
    else if (op == '-')
      kept.subtract(*set);
    else
      kept.intersect(*set);
  }
  set_->intersect(kept);
  return 255;
}

uint8_t XmlDocument::applyBase64Transform() {
  useLibxml();
  std::string text;
  if (haveOutput_) {
    text.swap(transformOutput_);
  } else if (set_) {
    const XmlNodeIndex& index = set_->index();
    for (size_t i = 0; i < index.size(); ++i) {
      xmlNodePtr n = index.node(i);
      if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && set_->contains(n) &&
          n->content)
        text += reinterpret_cast<const char*>(n->content);
    }
  }
  transformOutput_.clear();
  haveOutput_ = false;
  // The decoded octets are no node set: what follows works on them.
  set_.reset();
  // XML white space may stand between the characters; anything else
  // outside the alphabet, or a length that is no whole number of groups,
  // does not decode.
  std::string packed;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!alphabet) return 0;
    packed += c;
  }
  if (packed.empty() || packed.size() % 4 != 0 || packed.size() > 0xFFFFFFF0u) return 0;
  std::string decoded(packed.size() / 4 * 3, '\0');
  uint32_t n = static_cast<uint32_t>(packed.size());
  if (!base64DecodeInto(packed.c_str(), reinterpret_cast<uint8_t*>(decoded.data()),
                        static_cast<uint32_t>(decoded.size()), &n) ||
      n == 0)
    return 0;
  decoded.resize(n);
  transformOutput_.swap(decoded);
  haveOutput_ = true;
  return 255;
}

uint8_t XmlDocument::applyEnvelopedSignatureTransform() {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  xmlNodePtr signature = current_;
  while (signature && !(signature->type == XML_ELEMENT_NODE &&
                        xmlStrEqual(signature->name, BAD_CAST "Signature") && signature->ns &&
                        xmlStrEqual(signature->ns->href, BAD_CAST kDsigNamespace)))
    signature = signature->parent;
  if (!set_ || !signature || set_->index().document() != doc_) {
    // Outside any signature there is nothing to remove: never the whole
    // document in its place. An XSLT result holds no signature either.
    set_.reset();
    return 0;
  }
  set_->removeSubtree(signature);
  return 255;
}

uint8_t XmlDocument::canonicalizeSet(int mode, bool withComments, const std::vector<std::string>& prefixes) {
  useLibxml();
  transformOutput_.clear();
  haveOutput_ = false;
  if (!set_ || !set_->canonicalize(mode, withComments, &transformOutput_, prefixes)) {
    transformOutput_.clear();
    return 0;
  }
  haveOutput_ = true;
  return 255;
}

uint8_t XmlDocument::canonicalizeNodeSet(bool withComments) {
  return canonicalizeSet(XML_C14N_1_0, withComments);
}

uint8_t XmlDocument::canonicalizeNodeSetExclusive(bool withComments, const std::vector<std::string>& prefixes) {
  return canonicalizeSet(XML_C14N_EXCLUSIVE_1_0, withComments, prefixes);
}

void XmlDocument::setOutputOctets(const uint8_t* data, size_t length) {
  set_.reset();
  transformOutput_.assign(reinterpret_cast<const char*>(data), length);
  haveOutput_ = true;
}

uint8_t XmlDocument::canonicalizeNodeSet11(bool withComments) {
  return canonicalizeSet(XML_C14N_1_1, withComments);
}

const uint8_t* XmlDocument::getOutput() {
  if (!haveOutput_) canonicalizeSet(XML_C14N_1_0, false);
  return reinterpret_cast<const uint8_t*>(transformOutput_.data());
}

uint32_t XmlDocument::getOutputLength() {
  if (!haveOutput_) canonicalizeSet(XML_C14N_1_0, false);
  return static_cast<uint32_t>(transformOutput_.size());
}

std::unique_ptr<XmlNodeSet> XmlDocument::copyNodeSet() const {
  return set_ ? std::make_unique<XmlNodeSet>(*set_) : nullptr;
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
