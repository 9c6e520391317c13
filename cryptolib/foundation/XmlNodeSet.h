// Node sets of one libxml2 document as the XML-signature transforms pass
// them on, with canonical XML of a set.
//
// Every node of the document but namespace nodes (the document node,
// elements, attributes, texts, CDATA, comments, processing instructions)
// gets an ordinal in document order, an element's attributes right after
// it, so that a subtree is one range of ordinals. A set is a bitmap over
// the ordinals: membership, subtree additions and removals cost no more
// than the nodes they touch, never a scan of the set per node.
//
// A namespace node (element, prefix) belongs to a set when its element
// does, unless the set names it otherwise (only a node-by-node selection
// such as the XPath transform does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class XmlNodeIndex {
 public:
  // Numbers the nodes of doc; the document must not change while the
  // index is used.
  explicit XmlNodeIndex(xmlDocPtr doc);
  xmlDocPtr document() const { return doc_; }
  size_t size() const { return nodes_.size(); }
  // The ordinal of a node of the document; -1 for anything else.
  long ordinal(const void* node) const;
  xmlNodePtr node(size_t ordinal) const { return nodes_[ordinal]; }
  // One past the last ordinal of the node's subtree (attributes included).
  size_t subtreeEnd(size_t ordinal) const;

 private:
  xmlDocPtr doc_;
  std::vector<xmlNodePtr> nodes_;
};

class XmlNodeSet {
 public:
  explicit XmlNodeSet(std::shared_ptr<const XmlNodeIndex> index);
  const XmlNodeIndex& index() const { return *index_; }
  std::shared_ptr<const XmlNodeIndex> sharedIndex() const { return index_; }

  bool contains(const void* node) const;
  bool containsNamespace(const xmlNode* element, const xmlChar* prefix) const;
  bool empty() const;
  size_t count() const;

  void add(const void* node);
  void remove(const void* node);
  // The node, its attributes and its descendants (comments when asked).
  void addSubtree(const void* root, bool comments);
  void removeSubtree(const void* root);
  // Every node of the document (comments when asked).
  void addAll(bool comments);
  // Namespace nodes that do not follow their element.
  void includeNamespace(const xmlNode* element, const xmlChar* prefix);
  void excludeNamespace(const xmlNode* element, const xmlChar* prefix);

  // Set operations with a set of the same document.
  void intersect(const XmlNodeSet& other);
  void subtract(const XmlNodeSet& other);
  void unite(const XmlNodeSet& other);

  // Adds every node (namespace nodes too) for which the compiled
  // expression, evaluated as a predicate with that node as context node,
  // is true: the set "(//. | //@* | //namespace::*)[expression]", one
  // evaluation per node. The context is ctx (its namespaces and limits);
  // opBudget bounds the XPath operations of all evaluations together.
  // false when an evaluation fails or the budget runs out (the set is
  // then left as it was).
  bool addByPredicate(xmlXPathContextPtr ctx, xmlXPathCompExprPtr expr, unsigned long opBudget);

  // Canonical XML (mode: libxml2's xmlC14NMode) of the document through
  // this set; for exclusive C14N, prefixes is the InclusiveNamespaces
  // PrefixList ("#default" the default namespace). false when libxml2
  // fails.
  bool canonicalize(int mode, bool withComments, std::string* out,
                    const std::vector<std::string>& prefixes = {}) const;

 private:
  using NamespaceKey = std::pair<const xmlNode*, std::string>;
  static NamespaceKey key(const xmlNode* element, const xmlChar* prefix);
  bool bit(size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1; }
  void setRange(size_t from, size_t to, bool on, bool comments);
  template <typename WordOp, typename BoolOp>
  void combine(const XmlNodeSet& other, WordOp wordOp, BoolOp boolOp);

  std::shared_ptr<const XmlNodeIndex> index_;
  std::vector<uint64_t> bits_;
  std::set<NamespaceKey> nsIn_;   // visible although the element is not in the set
  std::set<NamespaceKey> nsOut_;  // not visible although the element is
};

// Calls of XPath functions that neither the context's own lookup nor its
// function table knows fail through the context's error handler, like any
// other XPath error (libxml2 would print them on the console). The object
// must live while the context evaluates.
struct QuietFunctions {
  void install(xmlXPathContextPtr context);
  xmlXPathContextPtr ctx = nullptr;
  xmlXPathFuncLookupFunc inner = nullptr;
  void* innerData = nullptr;
};
