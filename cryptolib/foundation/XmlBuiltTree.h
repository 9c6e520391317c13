// The tree of an XmlDocument that is built and never parsed, held without
// libxml2 (internal to XmlDocument*.cpp). It keeps what libxml2 would keep
// for the same calls: elements with attributes in order, text nodes (an
// empty one too: it makes "<a></a>" instead of "<a/>"), comments, and the
// document's own children (comments and the root element).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "XmlDocument.h"

struct XmlDocument::BuiltNode {
  enum Kind : unsigned char { kDocument, kElement, kText, kComment };
  explicit BuiltNode(Kind k) : kind(k) {}

  Kind kind;
  std::string name;  // an element's
  std::string text;  // a text's or a comment's
  std::vector<std::pair<std::string, std::string>> attributes;
  BuiltNode* parent = nullptr;
  size_t index = 0;  // place among the parent's children
  std::vector<std::unique_ptr<BuiltNode>> children;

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

  BuiltNode* root() const;
  // Depth-first from start: the node, its descendants, then each following
  // sibling with its descendants (never above start's parent).
  static BuiltNode* search(BuiltNode* start, const char* name);
};
