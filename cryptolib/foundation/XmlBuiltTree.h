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
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "XmlDocument.h"

struct XmlDocument::BuiltNode {
  // kShared: the children of `shared` (elements only), standing in its
  // place as if they were its parent's own.
  enum Kind : unsigned char { kDocument, kElement, kText, kComment, kShared };
  explicit BuiltNode(Kind k) : kind(k) {}

  Kind kind;
  std::string name;  // an element's
  std::string text;  // a text's or a comment's
  std::vector<std::pair<std::string, std::string>> attributes;
  BuiltNode* parent = nullptr;
  size_t index = 0;  // place among the parent's children
  std::vector<std::unique_ptr<BuiltNode>> children;
  const BuiltNode* shared = nullptr;  // a kShared node's fragment, held by Built

  bool isElement() const { return kind == kElement; }
  bool named(const char* n) const { return kind == kElement && name == n; }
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
  const std::string* attribute(const char* n) const;
  void setAttribute(const char* n, std::string value);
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
