// XmlDocument's built tree: its nodes, its serialisation (byte for byte
// what libxml2's xmlSaveDoc writes for the same tree: without format and
// encoding when unindented, with XML_SAVE_FORMAT and "UTF-8" when
// indented), its view, and its turning into a libxml2 tree.
#include "XmlBuiltTree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <libxml/tree.h>

namespace {

using Node = XmlDocument::BuiltNode;

// libxml2's indentation: two blanks a level, at most 30 levels.
constexpr int kIndentLevels = 30;

// The code point of the valid UTF-8 sequence at p (the texts of the tree
// are valid: cleaned when they were added).
uint32_t codePoint(const unsigned char* p, size_t* len) {
  if (p[0] < 0xE0) {
    *len = 2;
    return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  }
  if (p[0] < 0xF0) {
    *len = 3;
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  }
  *len = 4;
  return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

void hexReference(uint32_t c, std::string* out) {
  char text[16];
  std::snprintf(text, sizeof text, "&#x%X;", c);
  *out += text;
}

// Each non-ASCII character as a hexadecimal reference (unindented form)
// when asked; the rest as is.
void appendCharacters(const std::string& s, size_t* i, bool references, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (!references || p[*i] < 0x80 || *i + 1 >= s.size()) {
    *out += s[(*i)++];
    return;
  }
  size_t len = 1;
  const uint32_t c = codePoint(p + *i, &len);
  hexReference(c, out);
  *i += len;
}

// Text content: xmlEscapeEntities (unindented) or xmlEscapeContent.
void appendText(const std::string& s, bool unindented, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<') {
      *out += "&lt;";
    } else if (c == '>') {
      *out += "&gt;";
    } else if (c == '&') {
      *out += "&amp;";
    } else if (c == '\r') {
      *out += unindented ? "&#xD;" : "&#13;";
    } else {
      appendCharacters(s, &i, unindented, out);
      continue;
    }
    ++i;
  }
}

// An attribute value: xmlBufAttrSerializeTxtContent.
void appendAttribute(const std::string& s, bool unindented, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '\n': *out += "&#10;"; break;
      case '\r': *out += "&#13;"; break;
      case '\t': *out += "&#9;"; break;
      case '"': *out += "&quot;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '&': *out += "&amp;"; break;
      default:
        appendCharacters(s, &i, unindented, out);
        continue;
    }
    ++i;
  }
}

void indent(int level, std::string* out) {
  out->append(static_cast<size_t>(2 * (level > kIndentLevels ? kIndentLevels : level)), ' ');
}

// One node as libxml2's xmlNodeDumpOutputInternal writes it; top: a child
// of the document (never indented). Inside an element holding a text
// child, formatting stops.
void dumpBuilt(const Node& n, int level, bool format, bool top, bool unindented, std::string* out) {
  switch (n.kind) {
    case Node::kText:
      appendText(n.text, unindented, out);
      return;
    case Node::kComment:
      if (!top && format) indent(level, out);
      *out += "<!--";
      *out += n.text;
      *out += "-->";
      return;
    case Node::kElement:
      break;
    case Node::kDocument:
      return;
  }
  if (!top && format) indent(level, out);
  *out += '<';
  *out += n.name;
  for (const auto& [name, value] : n.attributes) {
    *out += ' ';
    *out += name;
    *out += "=\"";
    appendAttribute(value, unindented, out);
    *out += '"';
  }
  if (n.children.empty()) {
    *out += "/>";
    return;
  }
  bool inner = format;
  for (const auto& c : n.children)
    if (c->kind == Node::kText) inner = false;
  *out += '>';
  if (inner) *out += '\n';
  for (const auto& c : n.children) {
    dumpBuilt(*c, level + 1, inner, false, unindented, out);
    if (inner) *out += '\n';
  }
  if (inner) indent(level, out);
  *out += "</";
  *out += n.name;
  *out += '>';
}

void view(const Node& n, int depth, int maxDepth, bool* truncated, XmlDocument::ElementView* out) {
  out->name = n.name;
  out->attributes = n.attributes;
  out->text = n.ownText();
  for (const auto& c : n.children) {
    if (!c->isElement()) continue;
    if (depth >= maxDepth) {
      *truncated = true;
      return;
    }
    out->children.emplace_back();
    view(*c, depth + 1, maxDepth, truncated, &out->children.back());
  }
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// The libxml2 copy of n's children under parent (a node of doc); each
// built element's copy recorded for the cursor.
void copyChildren(const Node& n, xmlDoc* doc, xmlNode* parent,
                  std::vector<std::pair<const Node*, xmlNode*>>* copies) {
  for (const auto& c : n.children) {
    xmlNode* made = nullptr;
    switch (c->kind) {
      case Node::kElement:
        made = xmlNewDocNode(doc, nullptr, X(c->name), nullptr);
        if (!made) break;
        for (const auto& [name, value] : c->attributes) xmlSetProp(made, X(name), X(value));
        copies->emplace_back(c.get(), made);
        copyChildren(*c, doc, made, copies);
        break;
      case Node::kText:
        made = xmlNewDocTextLen(doc, X(c->text), static_cast<int>(c->text.size()));
        break;
      case Node::kComment:
        made = xmlNewDocComment(doc, X(c->text));
        break;
      case Node::kDocument:
        break;
    }
    if (made) xmlAddChild(parent, made);
  }
}

std::unique_ptr<Node> copyBuilt(const Node& n) {
  auto copy = std::make_unique<Node>(n.kind);
  copy->name = n.name;
  copy->text = n.text;
  copy->attributes = n.attributes;
  for (const auto& c : n.children) copy->insert(copy->children.size(), copyBuilt(*c));
  return copy;
}

// The built copy of a libxml2 subtree; null when it holds what the built
// form cannot carry.
std::unique_ptr<Node> copyLibxml(const xmlNode* n) {
  std::unique_ptr<Node> copy;
  switch (n->type) {
    case XML_ELEMENT_NODE:
      if (n->ns || n->nsDef) return nullptr;
      copy = std::make_unique<Node>(Node::kElement);
      copy->name = reinterpret_cast<const char*>(n->name);
      for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns) return nullptr;
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        copy->attributes.emplace_back(reinterpret_cast<const char*>(a->name), v ? reinterpret_cast<const char*>(v) : "");
        xmlFree(v);
      }
      for (const xmlNode* c = n->children; c; c = c->next) {
        std::unique_ptr<Node> child = copyLibxml(c);
        if (!child) return nullptr;
        copy->add(std::move(child));
      }
      return copy;
    case XML_TEXT_NODE:
    case XML_COMMENT_NODE:
      copy = std::make_unique<Node>(n->type == XML_TEXT_NODE ? Node::kText : Node::kComment);
      copy->text = n->content ? reinterpret_cast<const char*>(n->content) : "";
      return copy;
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<Node> XmlDocument::copyRootBuilt() const {
  if (built_) {
    const Node* root = built_->root();
    return root ? copyBuilt(*root) : nullptr;
  }
  const xmlNode* root = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
  return root ? copyLibxml(root) : nullptr;
}

Node* Node::add(std::unique_ptr<Node> child) {
  if (child->kind == kText && !children.empty() && children.back()->kind == kText) {
    children.back()->text += child->text;
    return children.back().get();
  }
  return insert(children.size(), std::move(child));
}

Node* Node::insert(size_t i, std::unique_ptr<Node> child) {
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), std::move(child));
  for (size_t k = i; k < children.size(); ++k) children[k]->index = k;
  return children[i].get();
}

std::string Node::ownText() const {
  std::string out;
  for (const auto& c : children)
    if (c->kind == kText) out += c->text;
  return out;
}

const std::string* Node::attribute(const char* n) const {
  for (const auto& a : attributes)
    if (a.first == n) return &a.second;
  return nullptr;
}

void Node::setAttribute(const char* n, std::string value) {
  for (auto& a : attributes) {
    if (a.first == n) {
      a.second = std::move(value);
      return;
    }
  }
  attributes.emplace_back(n, std::move(value));
}

Node* XmlDocument::Built::root() const {
  for (const auto& c : top.children)
    if (c->isElement()) return c.get();
  return nullptr;
}

Node* XmlDocument::Built::search(Node* start, const char* name) {
  if (!start || !name) return nullptr;
  const Node* stop = start->parent;
  Node* n = start;
  while (n) {
    if (n->named(name)) return n;
    if (!n->children.empty() && (n->kind == Node::kElement || n->kind == Node::kDocument)) {
      n = n->firstChild();
      continue;
    }
    while (n && !n->next()) {
      n = n->parent;
      if (n == stop) return nullptr;
    }
    if (n) n = n->next();
  }
  return nullptr;
}

const XmlDocument::ElementView* XmlDocument::ElementView::child(const char* childName) const {
  for (const ElementView& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

const std::string* XmlDocument::ElementView::attribute(const char* attributeName) const {
  for (const auto& a : attributes)
    if (a.first == attributeName) return &a.second;
  return nullptr;
}

std::string XmlDocument::serializeBuilt(bool unindented) const {
  std::string out = unindented ? "<?xml version=\"1.0\"?>\n" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const auto& c : built_->top.children) {
    dumpBuilt(*c, 0, !unindented, true, unindented, &out);
    out += '\n';
  }
  return out;
}

bool XmlDocument::viewRoot(ElementView* out, int maxDepth, bool* truncated) const {
  *out = ElementView();
  *truncated = false;
  if (built_) {
    const Node* root = built_->root();
    if (!root) return false;
    view(*root, 0, maxDepth, truncated, out);
    return true;
  }
  // A libxml2 tree: read through a built copy of it.
  const xmlNode* root = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
  if (!root) return false;
  struct Frame {
    const xmlNode* node;
    ElementView* view;
    int depth;
  };
  std::vector<Frame> stack{{root, out, 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    f.view->name = reinterpret_cast<const char*>(f.node->name);
    for (const xmlAttr* a = f.node->properties; a; a = a->next) {
      xmlChar* v = xmlNodeListGetString(doc_, a->children, 1);
      f.view->attributes.emplace_back(reinterpret_cast<const char*>(a->name),
                                      v ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
    size_t elements = 0;
    for (const xmlNode* c = f.node->children; c; c = c->next) {
      if (c->type == XML_TEXT_NODE && c->content) f.view->text += reinterpret_cast<const char*>(c->content);
      if (c->type == XML_ELEMENT_NODE) ++elements;
    }
    if (elements && f.depth >= maxDepth) {
      *truncated = true;
      continue;
    }
    f.view->children.resize(elements);
    size_t i = 0;
    for (const xmlNode* c = f.node->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) stack.push_back({c, &f.view->children[i++], f.depth + 1});
  }
  return true;
}

void XmlDocument::useLibxml() {
  if (doc_ || !built_) return;
  xmlInitParser();
  xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (!doc) return;
  std::vector<std::pair<const Node*, xmlNode*>> copies;
  copyChildren(built_->top, doc, reinterpret_cast<xmlNode*>(doc), &copies);
  auto copyOf = [&](const Node* n) -> xmlNode* {
    for (const auto& [built, made] : copies)
      if (built == n) return made;
    return nullptr;
  };
  current_ = copyOf(built_->current);
  positions_.clear();
  for (const Node* p : built_->positions) positions_.push_back(copyOf(p));
  built_.reset();
  doc_ = doc;
  changed();
}
