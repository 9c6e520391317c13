#include "XmlNodeSet.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <libxml/c14n.h>
#include <libxml/hash.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xpathInternals.h>

// ------------------------------------------------------------------ index

// The ordinal is kept in the node's application field (_private, never used
// by libxml2) as ordinal + 1 and checked against the table on every look-up,
// so a stale or foreign value is never taken for ours.
XmlNodeIndex::XmlNodeIndex(xmlDocPtr doc) : doc_(doc) {
  if (!doc) return;
  auto number = [this](xmlNodePtr n) {
    nodes_.push_back(n);
    if (n->type != XML_DOCUMENT_NODE)
      n->_private = reinterpret_cast<void*>(static_cast<uintptr_t>(nodes_.size()));
    if (n->type == XML_ELEMENT_NODE)
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        nodes_.push_back(reinterpret_cast<xmlNodePtr>(a));
        a->_private = reinterpret_cast<void*>(static_cast<uintptr_t>(nodes_.size()));
      }
  };
  // Depth first without recursion: each entry is the next child to visit.
  std::vector<xmlNodePtr> pending;
  xmlNodePtr root = reinterpret_cast<xmlNodePtr>(doc);
  number(root);
  pending.push_back(root->children);
  while (!pending.empty()) {
    xmlNodePtr child = pending.back();
    if (!child) {
      pending.pop_back();
      continue;
    }
    pending.back() = child->next;
    if (child->type == XML_DTD_NODE) continue;
    number(child);
    pending.push_back(child->type == XML_ENTITY_REF_NODE ? nullptr : child->children);
  }
}

// The subtree ends where the next node in document order outside it begins:
// the next sibling of the node or of its nearest ancestor that has one.
size_t XmlNodeIndex::subtreeEnd(size_t ord) const {
  const xmlNode* n = nodes_[ord];
  if (n->type == XML_ATTRIBUTE_NODE) return ord + 1;
  for (; n && n->type != XML_DOCUMENT_NODE; n = n->parent)
    for (const xmlNode* s = n->next; s; s = s->next) {
      const long o = ordinal(s);
      if (o >= 0) return static_cast<size_t>(o);
    }
  return nodes_.size();
}

long XmlNodeIndex::ordinal(const void* p) const {
  if (!p) return -1;
  if (p == doc_) return nodes_.empty() ? -1 : 0;
  const xmlNode* n = static_cast<const xmlNode*>(p);
  if (n->type == XML_NAMESPACE_DECL) return -1;
  const uintptr_t v = reinterpret_cast<uintptr_t>(n->_private);
  if (v == 0 || v > nodes_.size() || nodes_[v - 1] != n) return -1;
  return static_cast<long>(v - 1);
}

// -------------------------------------------------------------------- set

XmlNodeSet::XmlNodeSet(std::shared_ptr<const XmlNodeIndex> index)
    : index_(std::move(index)), bits_((index_->size() + 63) / 64, 0) {}

XmlNodeSet::NamespaceKey XmlNodeSet::key(const xmlNode* element, const xmlChar* prefix) {
  return {element, prefix ? reinterpret_cast<const char*>(prefix) : ""};
}

bool XmlNodeSet::contains(const void* node) const {
  if (node && static_cast<const xmlNode*>(node)->type == XML_NAMESPACE_DECL) return false;
  const long i = index_->ordinal(node);
  return i >= 0 && bit(static_cast<size_t>(i));
}

bool XmlNodeSet::containsNamespace(const xmlNode* element, const xmlChar* prefix) const {
  const bool byElement = contains(element);
  if (nsIn_.empty() && nsOut_.empty()) return byElement;
  const NamespaceKey k = key(element, prefix);
  return byElement ? nsOut_.count(k) == 0 : nsIn_.count(k) != 0;
}

bool XmlNodeSet::empty() const {
  for (uint64_t w : bits_)
    if (w) return false;
  return nsIn_.empty();
}

size_t XmlNodeSet::count() const {
  size_t n = 0;
  for (uint64_t w : bits_) n += static_cast<size_t>(__builtin_popcountll(w));
  return n;
}

void XmlNodeSet::setRange(size_t from, size_t to, bool on, bool comments) {
  for (size_t i = from; i < to; ++i) {
    if (on && !comments && index_->node(i)->type == XML_COMMENT_NODE) continue;
    if (on)
      bits_[i >> 6] |= uint64_t(1) << (i & 63);
    else
      bits_[i >> 6] &= ~(uint64_t(1) << (i & 63));
  }
  // Namespace nodes of these elements follow them again.
  for (auto* set : {&nsIn_, &nsOut_})
    for (auto it = set->begin(); it != set->end();) {
      const long e = index_->ordinal(it->first);
      it = e >= 0 && static_cast<size_t>(e) >= from && static_cast<size_t>(e) < to ? set->erase(it)
                                                                                   : std::next(it);
    }
}

void XmlNodeSet::add(const void* node) {
  const long i = index_->ordinal(node);
  if (i >= 0) bits_[static_cast<size_t>(i) >> 6] |= uint64_t(1) << (i & 63);
}

void XmlNodeSet::remove(const void* node) {
  const long i = index_->ordinal(node);
  if (i >= 0) bits_[static_cast<size_t>(i) >> 6] &= ~(uint64_t(1) << (i & 63));
}

void XmlNodeSet::addSubtree(const void* root, bool comments) {
  const long i = index_->ordinal(root);
  if (i >= 0)
    setRange(static_cast<size_t>(i), index_->subtreeEnd(static_cast<size_t>(i)), true, comments);
}

void XmlNodeSet::removeSubtree(const void* root) {
  const long i = index_->ordinal(root);
  if (i >= 0)
    setRange(static_cast<size_t>(i), index_->subtreeEnd(static_cast<size_t>(i)), false, true);
}

void XmlNodeSet::addAll(bool comments) { setRange(0, index_->size(), true, comments); }

void XmlNodeSet::includeNamespace(const xmlNode* element, const xmlChar* prefix) {
  const NamespaceKey k = key(element, prefix);
  nsOut_.erase(k);
  if (!contains(element)) nsIn_.insert(k);
}

void XmlNodeSet::excludeNamespace(const xmlNode* element, const xmlChar* prefix) {
  const NamespaceKey k = key(element, prefix);
  nsIn_.erase(k);
  if (contains(element)) nsOut_.insert(k);
}

// Namespace nodes named by either set are decided one by one; all others
// follow their element in the result as in both inputs.
template <typename WordOp, typename BoolOp>
void XmlNodeSet::combine(const XmlNodeSet& other, WordOp wordOp, BoolOp boolOp) {
  if (other.index_ != index_) return;
  std::set<NamespaceKey> named = nsIn_;
  named.insert(nsOut_.begin(), nsOut_.end());
  named.insert(other.nsIn_.begin(), other.nsIn_.end());
  named.insert(other.nsOut_.begin(), other.nsOut_.end());
  std::vector<std::pair<NamespaceKey, bool>> decided;
  for (const NamespaceKey& k : named) {
    const xmlChar* p = reinterpret_cast<const xmlChar*>(k.second.c_str());
    decided.push_back(
        {k, boolOp(containsNamespace(k.first, p), other.containsNamespace(k.first, p))});
  }
  for (size_t i = 0; i < bits_.size(); ++i) bits_[i] = wordOp(bits_[i], other.bits_[i]);
  nsIn_.clear();
  nsOut_.clear();
  for (auto& [k, visible] : decided) {
    const xmlChar* p = reinterpret_cast<const xmlChar*>(k.second.c_str());
    if (visible)
      includeNamespace(k.first, p);
    else
      excludeNamespace(k.first, p);
  }
}

void XmlNodeSet::intersect(const XmlNodeSet& other) {
  combine(
      other, [](uint64_t a, uint64_t b) { return a & b; }, [](bool a, bool b) { return a && b; });
}

void XmlNodeSet::subtract(const XmlNodeSet& other) {
  combine(
      other, [](uint64_t a, uint64_t b) { return a & ~b; }, [](bool a, bool b) { return a && !b; });
}

void XmlNodeSet::unite(const XmlNodeSet& other) {
  combine(
      other, [](uint64_t a, uint64_t b) { return a | b; }, [](bool a, bool b) { return a || b; });
}

namespace {
// One predicate evaluation with node as context node (a namespace node as
// libxml2's XPath has it: a copy of the declaration whose next field is the
// element). -1 on failure.
int evaluate(xmlXPathContextPtr ctx, xmlXPathCompExprPtr expr, xmlNodePtr node, int position,
             int size) {
  ctx->node = node;
  ctx->proximityPosition = position;
  ctx->contextSize = size;
  xmlXPathObjectPtr r = xmlXPathCompiledEval(expr, ctx);
  if (!r) return -1;
  const int v = xmlXPathEvalPredicate(ctx, r);
  xmlXPathFreeObject(r);
  return v ? 1 : 0;
}

// The in-scope namespace declarations of an element, each prefix once (the
// nearest declaration), without the implicit xml namespace.
void inScope(const xmlNode* e, std::vector<xmlNsPtr>* out) {
  out->clear();
  for (const xmlNode* n = e; n && n->type == XML_ELEMENT_NODE; n = n->parent)
    for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
      bool shadowed = false;
      for (xmlNsPtr seen : *out)
        if (xmlStrEqual(seen->prefix, ns->prefix)) shadowed = true;
      // An undeclared default namespace (xmlns="") is no namespace node.
      if (!shadowed) out->push_back(ns);
    }
  out->erase(std::remove_if(out->begin(), out->end(),
                            [](xmlNsPtr ns) { return !ns->prefix && (!ns->href || !*ns->href); }),
             out->end());
}
}  // namespace

bool XmlNodeSet::addByPredicate(xmlXPathContextPtr ctx, xmlXPathCompExprPtr expr,
                                unsigned long opBudget) {
  if (!ctx || !expr) return false;
  XmlNodeSet result(index_);
  struct Decision {
    const xmlNode* element;
    const xmlChar* prefix;
    bool visible;
  };
  std::vector<Decision> namespaces;  // those that differ from their element
  std::vector<xmlNsPtr> ns;
  // Positions count the namespace nodes too, in document order.
  size_t total = index_->size();
  for (size_t i = 0; i < index_->size(); ++i)
    if (index_->node(i)->type == XML_ELEMENT_NODE) {
      inScope(index_->node(i), &ns);
      total += ns.size() + 1;  // with the xml namespace
    }
  const int size = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  const unsigned long savedLimit = ctx->opLimit;
  const xmlStructuredErrorFunc savedError = ctx->error;
  if (!savedError) ctx->error = [](void*, xmlErrorPtr) {};  // failures are results, never printed
  ctx->opLimit = opBudget ? opBudget : 1;
  ctx->opCount = 0;
  int position = 0;
  bool ok = true;
  for (size_t i = 0; ok && i < index_->size(); ++i) {
    xmlNodePtr n = index_->node(i);
    const int v = evaluate(ctx, expr, n, ++position, size);
    if (v < 0) ok = false;
    if (v > 0) result.add(n);
    if (!ok || n->type != XML_ELEMENT_NODE) continue;
    inScope(n, &ns);
    ++position;  // the xml namespace node: never output by canonical XML
    for (xmlNsPtr decl : ns) {
      xmlNs copy = *decl;
      copy.next = reinterpret_cast<xmlNsPtr>(n);
      const int w = evaluate(ctx, expr, reinterpret_cast<xmlNodePtr>(&copy), ++position, size);
      if (w < 0)
        ok = false;
      else if ((w > 0) != (v > 0))
        namespaces.push_back({n, decl->prefix, w > 0});
    }
  }
  ctx->opLimit = savedLimit;
  ctx->error = savedError;
  ctx->node = nullptr;
  if (!ok) return false;
  for (const Decision& d : namespaces) {
    if (d.visible)
      result.includeNamespace(d.element, d.prefix);
    else
      result.excludeNamespace(d.element, d.prefix);
  }
  unite(result);
  return true;
}

namespace {
// A namespace node arrives as (xmlNs, element): the element is the
// argument, never a field of the xmlNs.
int visible(void* set, xmlNodePtr node, xmlNodePtr parent) {
  const XmlNodeSet* s = static_cast<const XmlNodeSet*>(set);
  if (node && node->type == XML_NAMESPACE_DECL)
    return s->containsNamespace(parent, reinterpret_cast<xmlNsPtr>(node)->prefix) ? 1 : 0;
  return s->contains(node) ? 1 : 0;
}

// Canonical XML refuses namespace names that are relative URIs and
// reports them on the console: they are refused here first, quietly.
bool relativeNamespaces(const XmlNodeIndex& index) {
  for (size_t i = 0; i < index.size(); ++i) {
    const xmlNode* n = index.node(i);
    if (n->type != XML_ELEMENT_NODE) continue;
    for (const xmlNs* ns = n->nsDef; ns; ns = ns->next) {
      if (!ns->href || !*ns->href) continue;
      xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(ns->href));
      const bool relative = !uri || !uri->scheme || !*uri->scheme;
      if (uri) xmlFreeURI(uri);
      if (relative) return true;
    }
  }
  return false;
}

void unknownFunction(xmlXPathParserContextPtr ctxt, int) {
  xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
}

xmlXPathFunction quietLookup(void* data, const xmlChar* name, const xmlChar* ns) {
  const QuietFunctions* q = static_cast<const QuietFunctions*>(data);
  if (q->inner) {
    if (xmlXPathFunction f = q->inner(q->innerData, name, ns)) return f;
  }
  if (q->ctx->funcHash && xmlHashLookup2(q->ctx->funcHash, name, ns)) return nullptr;
  return unknownFunction;
}
}  // namespace

void QuietFunctions::install(xmlXPathContextPtr context) {
  ctx = context;
  inner = context->funcLookupFunc;
  innerData = context->funcLookupData;
  xmlXPathRegisterFuncLookup(context, quietLookup, this);
}

bool XmlNodeSet::canonicalize(int mode, bool withComments, std::string* out,
                              const std::vector<std::string>& prefixes) const {
  out->clear();
  if (relativeNamespaces(*index_)) return false;
  // libxml2 takes the list as a null-terminated array, for exclusive C14N only.
  std::vector<xmlChar*> inclusive;
  if (mode == XML_C14N_EXCLUSIVE_1_0 && !prefixes.empty()) {
    for (const std::string& p : prefixes) inclusive.push_back(BAD_CAST const_cast<char*>(p.c_str()));
    inclusive.push_back(nullptr);
  }
  xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
  if (!buf) return false;
  const int rc = xmlC14NExecute(index_->document(), visible, const_cast<XmlNodeSet*>(this), mode,
                                inclusive.empty() ? nullptr : inclusive.data(), withComments ? 1 : 0, buf);
  bool ok = rc >= 0 && buf->error == 0;
  if (ok) {
    const xmlChar* content = xmlOutputBufferGetContent(buf);
    const size_t n = xmlOutputBufferGetSize(buf);
    if (content && n) out->assign(reinterpret_cast<const char*>(content), n);
  }
  xmlOutputBufferClose(buf);
  return ok;
}
