// XmlDocument's built tree: its nodes, its serialisation (byte for byte
// what libxml2's xmlSaveDoc writes for the same tree: without format and
// encoding when unindented, with XML_SAVE_FORMAT and "UTF-8" when
// indented), its view, and its turning into a libxml2 tree.
#include "XmlBuiltTree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include <libxml/tree.h>

namespace {

using Node = XmlDocument::BuiltNode;

// libxml2's indentation: two blanks a level, at most 30 levels.
constexpr int kIndentLevels = 30;

// The code point of the valid UTF-8 sequence at p (the texts of the tree
// are valid: cleaned when they were added).
uint32_t codePoint(const unsigned char* p, size_t* len) {
  // The lead byte alone tells the length: below 0xE0 two bytes, below 0xF0 three, otherwise four.
  // An ASCII byte would be taken for a two-byte lead, so the caller must keep those out, as
  // appendCharacters does.
  if (p[0] < 0xE0) {
    *len = 2;
    return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  }
  if (p[0] < 0xF0) {
    *len = 3;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  }
  *len = 4;
  return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

void hexReference(uint32_t c, std::string* out) {
  char text[16];
  // Even the largest 32-bit value fits: "&#xFFFFFFFF;" takes 12 characters and the terminator.
  std::snprintf(text, sizeof text, "&#x%X;", c);
  *out += text;
}

// Each non-ASCII character as a hexadecimal reference (unindented form)
// when asked; the rest as is.
void appendCharacters(const std::string& s, size_t* i, bool references, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // When no references are wanted, a multi-byte character goes out one byte per call, which joins
  // up to the same sequence. The string's last byte is also copied as it is, since no sequence can
  // start there.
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
  // The loop header has no increment: the escaped characters step by one at the bottom, while
  // appendCharacters moves i itself. A carriage return must go out as a reference, because a
  // parser turns a raw one into a line feed; only its spelling differs between the two forms.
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
      // i already stands behind the whole character here, so continue must skip the increment
      // below or the next character would be lost.
      appendCharacters(s, &i, unindented, out);
      continue;
    }
    ++i;
  }
}

// An attribute value: xmlBufAttrSerializeTxtContent.
void appendAttribute(const std::string& s, bool unindented, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    // Line feed, carriage return and tab need references in an attribute value: a parser
    // normalises the raw characters to blanks, and the value would not read back the same. Unlike
    // in appendText, the carriage return is spelt alike in both forms.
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
  // Level 3 gives 6 blanks; from level 30 on it stays at 60.
  out->append(static_cast<size_t>(2 * (level > kIndentLevels ? kIndentLevels : level)), ' ');
}

// Each child of n, a kShared node's fragment children in its place.
template <class F>
void forEachChild(const Node& n, const F& f) {
  for (const auto& c : n.children) {
    // A fragment may hold shared nodes itself, hence the recursion. f receives the fragment's own
    // nodes, not copies, so it must not treat them as belonging to n alone.
    if (c->kind == Node::kShared)
      forEachChild(*c->shared, f);
    else
      f(*c);
  }
}

// The text dumpBuilt makes, handed on in pieces when put is given.
struct Pieces {
  static constexpr size_t kPiece = 64 * 1024;
  const std::function<bool(std::string_view)>* put = nullptr;
  bool failed = false;
  void take(std::string* out) {
    // Without put the whole text stays in out. With it, out is emptied once it holds 65536 bytes
    // or more; since this is checked only between nodes, one long text can make a larger piece.
    if (!put || out->size() < kPiece) return;
    // The short circuit keeps put from being called again after it has once returned false.
    failed = failed || !(*put)(*out);
    out->clear();
  }
};

// One node as libxml2's xmlNodeDumpOutputInternal writes it; top: a child
// of the document (never indented). Inside an element holding a text
// child, formatting stops.
void dumpBuilt(const Node& n, int level, bool format, bool top, bool unindented, std::string* out,
               Pieces* pieces) {
  // After a failed put the rest of the walk adds no more nodes; whatever still lands in out is
  // never handed on.
  if (pieces->failed) return;
  switch (n.kind) {
    case Node::kText:
      appendText(n.value, unindented, out);
      return;
    case Node::kComment:
      // A comment's value is written without escaping, as references are not recognised inside a
      // comment.
      if (!top && format) indent(level, out);
      *out += "<!--";
      *out += n.value;
      *out += "-->";
      return;
    case Node::kElement:
      break;
    // Neither kind has a text of its own: serializeBuilt walks the document's children itself, and
    // forEachChild replaces a shared node by its content.
    case Node::kDocument:
    case Node::kShared:
      return;
  }
  if (!top && format) indent(level, out);
  *out += '<';
  *out += n.name();
  for (const auto& [name, value] : n.attributeList()) {
    *out += ' ';
    *out += name;
    *out += "=\"";
    appendAttribute(value, unindented, out);
    *out += '"';
  }
  // This test comes before the one for no children, because an inline text is not in the children
  // list. An empty inline text therefore gives a start and an end tag, not "/>".
  if (n.inlineText) {  // formatting stops inside, as for any text child
    *out += '>';
    appendText(std::string(n.onlyText()), unindented, out);
    *out += "</";
    *out += n.name();
    *out += '>';
    return;
  }
  if (n.children.empty()) {
    *out += "/>";
    return;
  }
  // Added line breaks and blanks would become part of mixed content. The flag is passed down, so
  // everything below such an element stays on one line too: a text beside <b><c/></b> keeps b and
  // c unindented.
  bool inner = format;
  for (const auto& c : n.children)
    if (c->kind == Node::kText) inner = false;
  *out += '>';
  if (inner) *out += '\n';
  // With formatting, an element a with one empty child b becomes "<a>", a line with two blanks and
  // "<b/>", then "</a>" at a's own level.
  forEachChild(n, [&](const Node& c) {
    dumpBuilt(c, level + 1, inner, false, unindented, out, pieces);
    if (inner) *out += '\n';
    // Emptying out in mid-element is possible because dumpBuilt only appends and never looks back
    // at what it wrote.
    pieces->take(out);
  });
  if (inner) indent(level, out);
  *out += "</";
  *out += n.name();
  *out += '>';
}

// Whether an element of n's subtree lies deeper than maxDepth below it
// (depth: n's own).
bool deeperThan(const Node& n, int depth, int maxDepth) {
  bool deeper = false;
  // forEachChild cannot be left early, so the flag turns the remaining calls into no-ops. With
  // maxDepth 2 and n at depth 0, a grandchild element is still within the limit and a
  // great-grandchild is not. The recursion goes no deeper than maxDepth.
  forEachChild(n, [&](const Node& c) {
    if (deeper || !c.isElement()) return;
    deeper = depth >= maxDepth || deeperThan(c, depth + 1, maxDepth);
  });
  return deeper;
}

bool deeperThan(const xmlNode* root, int maxDepth) {
  // The same test for a libxml2 tree, with an explicit stack in place of recursion. The order of
  // visits does not matter, as one element too deep settles the answer.
  std::vector<std::pair<const xmlNode*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (depth >= maxDepth) return true;
      stack.emplace_back(c, depth + 1);
    }
  }
  return false;
}

// The pointer lives only as long as s. A temporary may be passed straight into a libxml2 call,
// since it lasts until the call returns and libxml2 copies the text.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// The libxml2 copy of n's children under parent (a node of doc); each
// built element's copy recorded for the cursor.
void copyChildren(const Node& n, xmlDoc* doc, xmlNode* parent,
                  std::vector<std::pair<const Node*, xmlNode*>>* copies) {
  for (const auto& c : n.children) {
    xmlNode* made = nullptr;
    switch (c->kind) {
      case Node::kElement:
        // The name is copied into a string first because libxml2 needs a terminated one, and the
        // node's value may go on with an inline text.
        made = xmlNewDocNode(doc, nullptr, X(std::string(c->name())), nullptr);
        if (!made) break;
        for (const auto& [name, value] : c->attributeList()) xmlSetProp(made, X(name), X(value));
        // Only elements are recorded, so a cursor on any other kind of node finds no counterpart
        // in useLibxml.
        copies->emplace_back(c.get(), made);
        if (c->inlineText) {
          const std::string text(c->onlyText());
          if (xmlNode* t = xmlNewDocTextLen(doc, X(text), static_cast<int>(text.size()))) xmlAddChild(made, t);
        }
        copyChildren(*c, doc, made, copies);
        break;
      case Node::kText:
        made = xmlNewDocTextLen(doc, X(c->value), static_cast<int>(c->value.size()));
        break;
      case Node::kComment:
        made = xmlNewDocComment(doc, X(c->value));
        break;
      case Node::kDocument:
      case Node::kShared:  // expanded before
        break;
    }
    // xmlAddChild may merge a text into a preceding text node and free the one passed in, so made
    // must not be used after this call.
    if (made) xmlAddChild(parent, made);
  }
}

std::unique_ptr<Node> copyBuilt(const Node& n) {
  auto copy = std::make_unique<Node>(n.kind);
  copy->value = n.value;
  // The flag has to travel with value, which holds the name and the inline text together; without
  // it the text would be taken for part of the name.
  copy->inlineText = n.inlineText;
  if (n.attributes) copy->attributes = std::make_unique<Node::Attributes>(*n.attributes);

  // insert, unlike add, does not merge neighbouring texts, so the copy keeps the same nodes.
  // Shared fragments are copied in place, which leaves no shared node among the copy's
  // descendants.
  forEachChild(n, [&](const Node& c) { copy->insert(copy->children.size(), copyBuilt(c)); });
  return copy;
}

// The built copy of a libxml2 subtree; null when it holds what the built
// form cannot carry.
std::unique_ptr<Node> copyLibxml(const xmlNode* n) {
  std::unique_ptr<Node> copy;
  switch (n->type) {
    case XML_ELEMENT_NODE:
      // Built nodes keep plain names without namespaces. One namespaced element or attribute makes
      // the whole copy null, because each level passes a child's null upwards.
      if (n->ns || n->nsDef) return nullptr;
      copy = std::make_unique<Node>(Node::kElement);
      copy->value = reinterpret_cast<const char*>(n->name);
      for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns) return nullptr;
        // The string is newly allocated and must be freed here; null, as for an empty value, is
        // stored as an empty text.
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        copy->mutableAttributes().emplace_back(reinterpret_cast<const char*>(a->name), v ? reinterpret_cast<const char*>(v) : "");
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
      copy->value = n->content ? reinterpret_cast<const char*>(n->content) : "";
      return copy;
    // CDATA sections, entity references and processing instructions end up here and refuse the
    // whole copy instead of being dropped silently.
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
  // Null can mean that there is no root or that copyLibxml refused the tree; the caller cannot
  // tell which.
  return root ? copyLibxml(root) : nullptr;
}

void Node::setOnlyText(const std::string& text) {
  value.reserve(value.size() + 1 + text.size());
  // The text is kept behind the name, parted by a NUL: "item" with the text "hello" becomes 10
  // bytes, which saves a child node. Nothing is checked here, so the element must have no children
  // and no inline text yet.
  value += '\0';
  value += text;
  inlineText = true;
}

void Node::clearChildren() {
  children.clear();
  // Cutting at the first NUL leaves just the name.
  if (inlineText) value.resize(value.find('\0'));
  inlineText = false;
}

void Node::textAsChild() {
  if (!inlineText) return;
  auto text = std::make_unique<Node>(kText);
  // The text must be copied out before value is cut below, since it is stored there.
  text->value = std::string(onlyText());
  text->parent = this;
  value.resize(value.find('\0'));
  inlineText = false;
  children.insert(children.begin(), std::move(text));
}

Node* Node::add(std::unique_ptr<Node> child) {
  // Turning an inline text into a child first lets a new text join it: inline "ab" plus "cd" ends
  // as one child "abcd".
  textAsChild();
  if (child->kind == kText && !children.empty() && children.back()->kind == kText) {
    children.back()->value += child->value;
    // On a merge the node passed in is destroyed, so callers must go on with the returned pointer,
    // not with their own.
    return children.back().get();
  }
  return insert(children.size(), std::move(child));
}

// i counts an inline text as the first child, as it stands in the tree.
Node* Node::insert(size_t i, std::unique_ptr<Node> child) {
  textAsChild();
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), std::move(child));
  // Every child from i on has moved by one place, so its stored index is renewed. i may be at most
  // the number of children, counted after the inline text became one.
  for (size_t k = i; k < children.size(); ++k) children[k]->index = static_cast<uint32_t>(k);
  return children[i].get();
}

std::string Node::ownText() const {
  if (inlineText) return std::string(onlyText());
  std::string out;
  // Only direct texts count: x<b>y</b>z inside the element gives "xz".
  for (const auto& c : children)
    if (c->kind == kText) out += c->value;
  return out;
}

const Node::Attributes& Node::attributeList() const {
  // Elements without attributes share this one empty list, so reading never allocates.
  static const Attributes kNone;
  return attributes ? *attributes : kNone;
}

Node::Attributes& Node::mutableAttributes() {
  if (!attributes) attributes = std::make_unique<Attributes>();
  return *attributes;
}

const std::string* Node::attribute(const char* n) const {
  // The pointer leads into the attribute list and does not outlast a change to it.
  for (const auto& a : attributeList())
    if (a.first == n) return &a.second;
  return nullptr;
}

void Node::setAttribute(const char* n, std::string text) {
  for (auto& a : mutableAttributes()) {
    if (a.first == n) {
      a.second = std::move(text);
      return;
    }
  }
  // attributes is not null here, as mutableAttributes created it if needed. An existing name is
  // overwritten in place above, so the order stays and no duplicate arises.
  attributes->emplace_back(n, std::move(text));
}

void XmlDocument::Built::expandUnder(Node* n, bool childrenOnly) {
  if (!anyShared || !n) return;
  bool any = false;
  for (const auto& c : n->children) any = any || c->kind == Node::kShared;
  if (any) {
    std::vector<std::unique_ptr<Node>> children;
    children.reserve(n->children.size());
    for (auto& c : n->children) {
      if (c->kind != Node::kShared) {
        children.push_back(std::move(c));
        continue;
      }
      // A fragment can stand in several places while a node has one parent, so its nodes are
      // copied; n's own nodes are only moved, and pointers to them stay valid.
      forEachChild(*c->shared, [&](const Node& f) { children.push_back(copyBuilt(f)); });
    }
    n->children = std::move(children);
    // One shared node may become several or none, so all are renumbered: x, a fragment of two, y
    // ends with y at index 3.
    for (size_t k = 0; k < n->children.size(); ++k) {
      n->children[k]->parent = n;
      n->children[k]->index = static_cast<uint32_t>(k);
    }
  }
  if (childrenOnly) return;
  for (const auto& c : n->children) expandUnder(c.get());
}

Node* XmlDocument::Built::root() const {
  for (const auto& c : top.children)
    if (c->isElement()) return c.get();
  return nullptr;
}

Node* XmlDocument::Built::search(Node* start, const char* name) {
  if (!start || !name) return nullptr;
  // The walk covers start, its descendants, then its following siblings with theirs, in document
  // order; earlier siblings are not visited. Climbing back to start's parent ends it, and for a
  // start without a parent that is null.
  const Node* stop = start->parent;
  Node* n = start;
  while (n) {
    if (n->named(name)) return n;
    if (!n->children.empty() && (n->kind == Node::kElement || n->kind == Node::kDocument)) {
      n = n->firstChild();
      continue;
    }
    // Climbs until some ancestor has a next sibling; without the stop test the search would run on
    // past start's parent.
    while (n && !n->next()) {
      n = n->parent;
      if (n == stop) return nullptr;
    }
    if (n) n = n->next();
  }
  return nullptr;
}

std::string XmlDocument::ElementView::name() const {
  if (built_) return std::string(built_->name());
  return node_ && node_->name ? reinterpret_cast<const char*>(node_->name) : "";
}

std::optional<std::string> XmlDocument::ElementView::attribute(const char* attributeName) const {
  if (built_) {
    const std::string* v = built_->attribute(attributeName);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // An absent attribute gives nullopt, an empty one an empty string.
  for (const auto& [n, v] : attributes())
    if (n == attributeName) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> XmlDocument::ElementView::attributes() const {
  if (built_) return built_->attributeList();
  std::vector<std::pair<std::string, std::string>> out;
  if (!node_) return out;
  for (const xmlAttr* a = node_->properties; a; a = a->next) {
    xmlChar* v = xmlNodeListGetString(node_->doc, a->children, 1);
    out.emplace_back(reinterpret_cast<const char*>(a->name), v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  return out;
}

std::string XmlDocument::ElementView::text() const {
  if (built_) return built_->ownText();
  std::string out;
  for (const xmlNode* c = node_ ? node_->children : nullptr; c; c = c->next)
    if (c->type == XML_TEXT_NODE && c->content) out += reinterpret_cast<const char*>(c->content);
  return out;
}

std::vector<XmlDocument::ElementView> XmlDocument::ElementView::children() const {
  std::vector<ElementView> out;
  // A view at the limit reports no children, as if it were a leaf; viewRoot's truncated flag is
  // how a caller learns that elements were left out.
  if (depth_ >= maxDepth_) return out;
  ElementView v;
  v.depth_ = depth_ + 1;
  v.maxDepth_ = maxDepth_;
  if (built_) {
    forEachChild(*built_, [&](const Node& c) {
      if (!c.isElement()) return;
      v.built_ = &c;
      out.push_back(v);
    });
  } else {
    for (const xmlNode* c = node_ ? node_->children : nullptr; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      v.node_ = c;
      out.push_back(v);
    }
  }
  return out;
}

std::optional<XmlDocument::ElementView> XmlDocument::ElementView::child(const char* childName) const {
  // Going through children() applies the depth limit here too; the first match in document order
  // wins.
  for (ElementView& c : children())
    if (c.name() == childName) return c;
  return std::nullopt;
}

std::string XmlDocument::serializeBuilt(bool unindented) const {
  std::string out;
  serializeBuilt(unindented, nullptr, &out);
  return out;
}

bool XmlDocument::serializeBuilt(bool unindented, const std::function<bool(std::string_view)>* put,
                                 std::string* out) const {
  Pieces pieces;
  pieces.put = put;
  *out = unindented ? "<?xml version=\"1.0\"?>\n" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const auto& c : built_->top.children) {
    dumpBuilt(*c, 0, !unindented, true, unindented, out, &pieces);
    *out += '\n';
    pieces.take(out);
  }
  // Without put the complete text is in out and nothing is left to do.
  if (!put || pieces.failed) return !pieces.failed;
  // Hands on the rest that never filled a piece; put is not called with an empty one.
  return out->empty() || (*put)(*out);
}

bool XmlDocument::viewRoot(ElementView* out, int maxDepth, bool* truncated) const {
  *out = ElementView();
  out->maxDepth_ = maxDepth;
  *truncated = false;
  if (built_) {
    const Node* root = built_->root();
    if (!root) return false;
    // The view points into the tree without owning it, so it must not be used after the tree
    // changes or is replaced.
    out->built_ = root;
    *truncated = deeperThan(*root, 0, maxDepth);
    return true;
  }
  const xmlNode* root = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
  if (!root) return false;
  out->node_ = root;
  *truncated = deeperThan(root, maxDepth);
  return true;
}

void XmlDocument::useLibxml() {
  if (doc_ || !built_) return;
  // Must come before copying, because copyChildren skips shared nodes and their content would be
  // lost.
  built_->expandUnder(&built_->top);
  xmlInitParser();
  xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  // Nothing has been given up yet, so the built tree stays in use if no document can be made.
  if (!doc) return;
  std::vector<std::pair<const Node*, xmlNode*>> copies;
  copyChildren(built_->top, doc, reinterpret_cast<xmlNode*>(doc), &copies);
  auto copyOf = [&](const Node* n) -> xmlNode* {
    for (const auto& [built, made] : copies)
      if (built == n) return made;
    return nullptr;
  };
  // The cursor and the saved positions are translated while the built tree still exists; one that
  // is not on a copied element becomes null. Only then may built_ be released.
  current_ = copyOf(built_->current);
  positions_.clear();
  for (const Node* p : built_->positions) positions_.push_back(copyOf(p));
  built_.reset();
  doc_ = doc;
  changed();
}
