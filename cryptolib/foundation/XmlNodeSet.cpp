#include "XmlNodeSet.h"

#include <cstring>
#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

// ------------------------------------------------------------------ index

// The ordinal is kept in the node's application field (_private, never used
// by libxml2) as ordinal + 1 and checked against the table on every look-up,
// so a stale or foreign value is never taken for ours.
XmlNodeIndex::XmlNodeIndex(xmlDocPtr doc) : doc_(doc) {
    if (!doc) return;
    struct Frame {
        xmlNodePtr node;
        size_t ordinal;
        xmlNodePtr nextChild;
    };
    auto number = [this](xmlNodePtr n) {
        const size_t ord = nodes_.size();
        nodes_.push_back(n);
        ends_.push_back(ord + 1);
        if (n->type != XML_DOCUMENT_NODE) n->_private = reinterpret_cast<void*>(static_cast<uintptr_t>(ord + 1));
        if (n->type == XML_ELEMENT_NODE)
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                const size_t at = nodes_.size();
                nodes_.push_back(reinterpret_cast<xmlNodePtr>(a));
                ends_.push_back(at + 1);
                a->_private = reinterpret_cast<void*>(static_cast<uintptr_t>(at + 1));
            }
        return ord;
    };
    std::vector<Frame> stack;
    xmlNodePtr root = reinterpret_cast<xmlNodePtr>(doc);
    stack.push_back({root, number(root), root->children});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (!f.nextChild) {
            ends_[f.ordinal] = nodes_.size();
            stack.pop_back();
            continue;
        }
        xmlNodePtr child = f.nextChild;
        f.nextChild = child->next;
        if (child->type == XML_DTD_NODE) continue;
        const size_t ord = number(child);
        stack.push_back({child, ord, child->type == XML_ENTITY_REF_NODE ? nullptr : child->children});
    }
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
        if (on) bits_[i >> 6] |= uint64_t(1) << (i & 63);
        else bits_[i >> 6] &= ~(uint64_t(1) << (i & 63));
    }
    // Namespace nodes of these elements follow them again.
    for (auto* set : {&nsIn_, &nsOut_})
        for (auto it = set->begin(); it != set->end();) {
            const long e = index_->ordinal(it->first);
            it = e >= 0 && static_cast<size_t>(e) >= from && static_cast<size_t>(e) < to ? set->erase(it) : std::next(it);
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
    if (i >= 0) setRange(static_cast<size_t>(i), index_->subtreeEnd(static_cast<size_t>(i)), true, comments);
}

void XmlNodeSet::removeSubtree(const void* root) {
    const long i = index_->ordinal(root);
    if (i >= 0) setRange(static_cast<size_t>(i), index_->subtreeEnd(static_cast<size_t>(i)), false, true);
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
        decided.push_back({k, boolOp(containsNamespace(k.first, p), other.containsNamespace(k.first, p))});
    }
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] = wordOp(bits_[i], other.bits_[i]);
    nsIn_.clear();
    nsOut_.clear();
    for (auto& [k, visible] : decided) {
        const xmlChar* p = reinterpret_cast<const xmlChar*>(k.second.c_str());
        if (visible) includeNamespace(k.first, p);
        else excludeNamespace(k.first, p);
    }
}

void XmlNodeSet::intersect(const XmlNodeSet& other) {
    combine(other, [](uint64_t a, uint64_t b) { return a & b; }, [](bool a, bool b) { return a && b; });
}

void XmlNodeSet::subtract(const XmlNodeSet& other) {
    combine(other, [](uint64_t a, uint64_t b) { return a & ~b; }, [](bool a, bool b) { return a && !b; });
}

void XmlNodeSet::unite(const XmlNodeSet& other) {
    combine(other, [](uint64_t a, uint64_t b) { return a | b; }, [](bool a, bool b) { return a || b; });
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
}  // namespace

bool XmlNodeSet::canonicalize(int mode, bool withComments, std::string* out) const {
    out->clear();
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return false;
    const int rc = xmlC14NExecute(index_->document(), visible, const_cast<XmlNodeSet*>(this), mode, nullptr,
                                  withComments ? 1 : 0, buf);
    bool ok = rc >= 0 && buf->error == 0;
    if (ok) {
        const xmlChar* content = xmlOutputBufferGetContent(buf);
        const size_t n = xmlOutputBufferGetSize(buf);
        if (content && n) out->assign(reinterpret_cast<const char*>(content), n);
    }
    xmlOutputBufferClose(buf);
    return ok;
}
