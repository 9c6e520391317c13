// The tree of an XmlDocument that is built and never parsed, held without
// libxml2 (internal to XmlDocument*.cpp). It keeps what libxml2 would keep
// for the same calls: elements with attributes in order, text nodes (an
// empty one too: it makes "<a></a>" instead of "<a/>"), comments, and the
// document's own children (comments and the root element). A run of
// elements written again and again (the items of one certificate in every
// record of its signer) is held once, as a fragment each place refers to,
// and copied out into the places it stands only when a navigation reaches
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "XmlDocument.h"

struct XmlDocument::BuiltNode {
  // kShared: the children of `shared` (elements only), standing in its
  // place as if they were its parent's own.
  enum Kind : unsigned char { kDocument, kElement, kText, kComment, kShared };
  explicit BuiltNode(Kind k) : kind(k) {}

  // Laid out small: a record of the result document is some fourteen
  // nodes, and a file may hold tens of thousands of records.
  using Attributes = std::vector<std::pair<std::string, std::string>>;
  Kind kind;
  // An element whose one child is a text (most items of a record) holds
  // that text in value after its name and a NUL (names hold none), and no
  // children; adding a child makes the text a child node first.
  bool inlineText = false;
  uint32_t index = 0;  // place among the parent's children
  BuiltNode* parent = nullptr;
  std::string value;  // an element's name, a text's or a comment's text
  std::vector<std::unique_ptr<BuiltNode>> children;
  std::unique_ptr<Attributes> attributes;  // an element's, in order; null: none yet
  const BuiltNode* shared = nullptr;       // a kShared node's fragment, held by Built

  bool isElement() const { return kind == kElement; }
  bool named(const char* n) const { return kind == kElement && name() == n; }
  std::string_view name() const {  // an element's
    return inlineText ? std::string_view(value.data(), value.find('\0')) : std::string_view(value);
  }
  // An element holding only this text (the name is set).
  void setOnlyText(const std::string& text);
  // The inline text (empty when none) and whether there is one.
  std::string_view onlyText() const {
    return inlineText ? std::string_view(value).substr(value.find('\0') + 1) : std::string_view();
  }
  // No children, no text: the name alone.
  void clearChildren();
  // An inline text made the first child node.
  void textAsChild();
  BuiltNode* next() const {
    return parent && index + 1 < parent->children.size() ? parent->children[index + 1].get() : nullptr;
  }
  BuiltNode* firstChild() const { return children.empty() ? nullptr : children.front().get(); }
  // Appends a child; a text after a text joins it, as libxml2's
  // xmlAddChild does.
  BuiltNode* add(std::unique_ptr<BuiltNode> child);
  // Inserts a child before the one at place i.
  BuiltNode* insert(size_t i, std::unique_ptr<BuiltNode> child);
  // The concatenated text of the text children (not of deeper ones).
  std::string ownText() const;
  const Attributes& attributeList() const;  // empty when none
  Attributes& mutableAttributes();
  const std::string* attribute(const char* n) const;
  void setAttribute(const char* n, std::string text);
};

struct XmlDocument::Built {
  BuiltNode top{BuiltNode::kDocument};
  BuiltNode* current = nullptr;
  std::vector<BuiltNode*> positions;

  // The fragments by their callers' keys (XmlDocument::addRepeated), and
  // whether a kShared node was ever added.
  std::unordered_map<std::string, std::unique_ptr<BuiltNode>> fragments;
  bool anyShared = false;

  BuiltNode* root() const;
  // The kShared nodes of n's subtree replaced by copies of their
  // fragments' children (n's own children only, when childrenOnly).
  void expandUnder(BuiltNode* n, bool childrenOnly = false);
  // Depth-first from start: the node, its descendants, then each following
  // sibling with its descendants (never above start's parent).
  static BuiltNode* search(BuiltNode* start, const char* name);
};
