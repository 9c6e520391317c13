// One XML document with a current-node cursor: parsing (push parser,
// buffer, file), navigation by element name, building, serialisation, and
// the 4-byte length framing of the remote-server messages (XmlFraming.cpp
// in cryptolib/net, which must be linked to call send/receive).
//
// Parsing is hardened for input from anyone: no network access, no DTD
// loading, no entity substitution, any DOCTYPE refused, at most
// kMaxAttributes attributes per element, kMaxDepth levels of elements,
// kMaxText bytes in one text node, attribute value, comment or processing
// instruction and kMaxName in one name (libxml2's own bounds lifted by
// XML_PARSE_HUGE, ours checked as the parser builds); a document past one
// stops there, getExceededLimit naming it. libxml2's messages stay in the
// parser (getErrorMessage): none is printed. The libxml2 global settings
// are never touched; formatting is chosen per call.
//
// A document that is only built and read by name (a result document) is
// held without libxml2, and serialised exactly as libxml2 writes it; it
// becomes a libxml2 tree (libxml2 loaded) the first time a call needs one:
// getDocument, getCurrentNode, setCurrentNode, appendDocument, dumpNode,
// the transforms. Parsing always gives a libxml2 tree.
//
// Results: 255 success, 0 failure (finders leave the cursor alone on 0).
// Texts returned as char* by getText/getAttribute/... are released with
// xmlFreeText; dump/dumpNode return text owned by the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Buffer;
class XmlNodeIndex;
class XmlNodeSet;
class Logger;
class Socket;

struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;
struct _xmlOutputBuffer;

void xmlFreeText(char* text);

class XmlDocument {
 public:
  static constexpr int kMaxAttributes = 256;
  static constexpr size_t kMaxDepth = 256;
  static constexpr size_t kMaxText = 64u << 20;
  static constexpr size_t kMaxName = 50000;
  // The bound a document passed.
  enum ParseLimit { kNoLimit, kAttributesLimit, kDepthLimit, kTextLimit, kNameLimit };
  // Input is handed to libxml2 in pieces of this size.
  static constexpr uint32_t kFeedPiece = 1u << 20;

  explicit XmlDocument(Buffer* callerBuffer = nullptr);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  Buffer* getCallerBuffer() const { return callerBuffer_; }

  // ---- parsing: each replaces the document, clears the position stack
  // and makes the root element current.
  uint8_t parseChunk(const char* text, uint32_t length, bool last);
  uint8_t parseBuffer(const Buffer* b);
  // Regular files only (read by the object itself: a path is never a URL).
  uint8_t parseFile(const char* path);
  // The same over a descriptor the caller opened and keeps: the file it
  // names, read from its start with pread (where the descriptor stands is
  // left as it was); name is what error messages call it.
  uint8_t parseDescriptor(int fd, const char* name);
  const char* getErrorMessage() const { return errorMessage_.c_str(); }
  int getErrorCode() const { return errorCode_; }
  int getErrorLine() const { return errorLine_; }
  // The bound the last parse stopped at (kNoLimit when it stopped at none).
  ParseLimit getExceededLimit() const { return exceededLimit_; }

  // ---- navigation (element local names, compared exactly)
  uint8_t gotoRoot();
  uint8_t findNode(const char* name);
  uint8_t findDescendant(const char* name);
  uint8_t findChild(const char* name);
  uint8_t findNext(const char* name);
  char* getText() const;
  char* getDescendantText(const char* name) const;
  char* getAttribute(const char* name) const;
  char* getDescendantAttribute(const char* element, const char* name) const;
  void pushPosition();
  uint8_t popPosition(const char* name);
  uint8_t popPositionTop();
  const char* getCurrentName() const;
  // The namespace URI of the current element (null without one).
  const char* getCurrentNamespace() const;
  // The parsed tree and the cursor, for callers that walk elements by
  // namespace and place. setCurrentNode takes elements of this document
  // only (else 0, the cursor stays).
  _xmlDoc* getDocument() const;
  _xmlNode* getCurrentNode() const;
  uint8_t setCurrentNode(_xmlNode* node);

  // The tree of a document built without libxml2 (XmlBuiltTree.h, for
  // XmlDocument's own files): doc_ is null while built_ holds it.
  struct Built;
  struct BuiltNode;

  // One element as read through the cursor calls: its name, attributes
  // in order, the text of its own text children and its child elements.
  // A view reads the document's own tree (nothing is copied until asked):
  // it is valid while the document lasts unchanged.
  class ElementView {
   public:
    ElementView() = default;
    std::string name() const;
    std::optional<std::string> attribute(const char* attributeName) const;
    std::vector<std::pair<std::string, std::string>> attributes() const;
    std::string text() const;
    // The child elements (none below the view's depth bound).
    std::vector<ElementView> children() const;
    std::optional<ElementView> child(const char* childName) const;

   private:
    friend class XmlDocument;
    const BuiltNode* built_ = nullptr;  // one of the two
    const _xmlNode* node_ = nullptr;
    int depth_ = 0, maxDepth_ = 0;
  };
  // The root element's view (false without a root); elements deeper than
  // maxDepth below the root are left out and *truncated set.
  bool viewRoot(ElementView* out, int maxDepth, bool* truncated) const;

  // ---- building. Names must be XML names (else 0, nothing added); texts
  // are UTF-8 (invalid sequences and characters XML cannot carry become
  // U+FFFD); libxml2 escapes them on output.
  uint8_t openElement(const char* name);
  void closeElement();
  uint8_t addTextElement(const char* name, const char* text);
  uint8_t addEmptyElement(const char* name);
  uint8_t addIntegerElement(const char* name, int64_t value);
  uint8_t addHexElement(const char* name, uint32_t value);
  uint8_t addText(const char* text);
  uint8_t addIntegerText(uint32_t value);
  uint8_t addHexText(uint32_t value);
  // "--" in the text is split so the comment stays well-formed.
  uint8_t addComment(const char* text);
  // The value is taken as ISO 8859-1 and converted to UTF-8.
  uint8_t setAttribute(const char* name, const char* latin1);
  // The value is UTF-8 (file names, texts of our own); invalid sequences
  // become U+FFFD as for texts.
  uint8_t setUtf8Attribute(const char* name, const char* utf8);
  uint8_t setHexAttribute(const char* name, uint32_t value);
  uint8_t appendDocument(const XmlDocument* other);
  // What build writes under the current element, written once for each
  // key: the same key again adds the same items without calling build
  // (held once, serialised, viewed and navigated as if written each time).
  // The key must name everything build writes. build must close what it
  // opens; what it writes is shared only when it is elements only.
  uint8_t addRepeated(const std::string& key, const std::function<void()>& build);
  // Changing a written element: the current element's content becomes
  // this text; a text element is added just before the current element.
  // 0 (nothing changed) without a current element, or for the root.
  uint8_t replaceText(const char* text);
  uint8_t insertTextElementBefore(const char* name, const char* text);

  // ---- serialisation. unindented false: indented UTF-8; true: as is.
  // The text is made again after any change of the document; after
  // receiveFramed it is the received text until the next change.
  const char* dump(bool unindented);
  uint32_t getDumpLength() const { return static_cast<uint32_t>(serialized_.size()); }
  const char* getXmlText() { return dump(false); }
  // The current node's subtree only.
  const char* dumpNode(bool unindented);
  // dump's text handed to put in pieces of about 64 KiB, the whole of it
  // never held at once when the document was built here (a result
  // document at the reader's bounds is tens of megabytes); false as soon
  // as put fails.
  bool writeText(bool unindented, const std::function<bool(std::string_view)>& put);
  const char* dumpCurrentNode() { return dumpNode(false); }

  // ---- XML-signature transforms (XmlTransforms.cpp). Each result text is
  // owned by the object and made from empty by every call. Results: 255
  // success, 0 failure (nothing selected, output empty).
  // Canonical XML of the current node's subtree.
  const char* canonicalizeNode(bool withComments);
  // prefixes: the InclusiveNamespaces PrefixList of exclusive C14N.
  const char* canonicalizeNodeExclusive(bool withComments, const std::vector<std::string>& prefixes = {});
  const char* canonicalizeNode11(bool withComments);
  // The whole document without comments as the current node set.
  uint8_t selectWholeDocument();
  // A same-document reference: "#name" (the one element whose Id attribute
  // is name, an NCName; comments left out), "#xpointer(id('name'))" (by
  // id(), then @id, then @Id; one element), "#xpointer(/)" (the whole
  // document) or "#xpointer(" an XPath expression ")" giving a node set;
  // subtrees with comments. 0 for anything else, an Id that is missing or
  // carried by more than one element, or an expression that fails.
  uint8_t selectSameDocumentReference(const char* uri);
  // The XPath transform: keeps the nodes of the current set for which the
  // expression, evaluated with each as context node (namespace nodes
  // too), is true. 0 (set and output emptied) when it does not compile or
  // fails, or its work passes the operation budget.
  uint8_t applyXPathTransform(const char* expression);
  // XPath Filter 2.0: a chain started with the whole document, then up to
  // kMaxFilters entries ("intersect", "subtract", "union" and an XPath
  // expression without context node, giving a node set), applied in
  // order: the current set keeps the nodes the chain leaves. 0 for
  // another filter name, a failing expression or a further entry.
  static constexpr size_t kMaxFilters = 32;
  uint8_t startXPathFilter2();
  uint8_t addXPathFilter2(const char* filter, const char* expression);
  uint8_t applyXPathFilter2();
  // The Base64 transform: the text nodes of the current set (or the
  // output of the transform before), Base64-decoded, become the output.
  // 0 (output empty) when they do not decode or decode to nothing.
  uint8_t applyBase64Transform();
  // Removes the subtree of the XML-DSig Signature element enclosing the
  // current node from the node set; 0 (set and output emptied) when the
  // current node is inside no such element.
  uint8_t applyEnvelopedSignatureTransform();
  // The XSLT transform: the first element named "stylesheet" inside the
  // current node (the Transform element) is compiled from its serialized
  // text and applied to a new document parsed from the output of the
  // transform before, or else from canonical XML 1.0 without comments of
  // the current node set; the whole result document (comments included)
  // becomes the current node set. The stylesheet reaches no file, folder
  // or network, prints nothing and runs within XsltLimits (XmlXslt.h). 0
  // (set and output emptied) when there is no input or stylesheet, the
  // stylesheet does not compile, the transform fails or passes a limit.
  uint8_t applyXsltTransform();
  uint8_t canonicalizeNodeSet(bool withComments);
  uint8_t canonicalizeNodeSetExclusive(bool withComments, const std::vector<std::string>& prefixes = {});
  uint8_t canonicalizeNodeSet11(bool withComments);
  // Octets as the transform output, no node set: the data of a Reference
  // to a file, for the transforms that read octets (Base64).
  void setOutputOctets(const uint8_t* data, size_t length);
  // The transform output; without one, canonical XML 1.0 without
  // comments of the current node set is made first.
  const uint8_t* getOutput();
  uint32_t getOutputLength();
  // A copy of the current node set (null when the transforms left none,
  // as after Base64); it may belong to an XSLT result document.
  std::unique_ptr<XmlNodeSet> copyNodeSet() const;
  // 255 when text is a valid xs:dateTime value.
  static uint8_t isValidDateTime(const char* text);

  // ---- framing over a Socket (defined in cryptolib/net)
  static constexpr uint32_t kMaxFramedLength = 64u << 20;
  static constexpr uint32_t kReceiveStep = 64u << 10;
  uint8_t send(Socket* socket);
  uint8_t receive(Socket* socket, Logger* logger = nullptr);
  uint8_t receiveFramed(Socket* socket, Logger* logger);

 private:
  uint8_t parseFrom(const char* data, uint32_t length, bool collectNamespaces,
                    bool (*more)(void*, const char**, uint32_t*), void* source);
  void replaceDocument(_xmlDoc* doc);
  _xmlNode* newChildElement(const char* name, const char* text);
  uint8_t addTextNode(const std::string& text);
  void changed() { serializedValid_ = false; }
  void adoptReceivedText(std::string text);
  void clearTransformState();
  // A document parsed as parseChunk does, owned by the caller; null when
  // the text does not parse.
  static _xmlDoc* parseDetached(const char* text, size_t length);

  std::unique_ptr<Built> built_;
  // Makes doc_ from built_ (libxml2 loaded), with the cursor and the saved
  // positions on the same elements.
  void useLibxml();
  BuiltNode* newBuiltElement(const char* name, const char* text);
  uint8_t builtMove(BuiltNode* n);
  // A copy of the root element's subtree as built nodes; null without a
  // root, or when the tree holds what the built form does not (namespaces,
  // processing instructions, entity references).
  std::unique_ptr<BuiltNode> copyRootBuilt() const;
  std::string serializeBuilt(bool unindented) const;
  // The same into *out, handed to put (when given) in pieces as it grows;
  // false when put failed.
  bool serializeBuilt(bool unindented, const std::function<bool(std::string_view)>* put,
                      std::string* out) const;

  Buffer* callerBuffer_;  // borrowed, kept for the caller
  _xmlDoc* doc_ = nullptr;
  static constexpr int kReceivedForm = -1;
  std::string serialized_;
  bool serializedValid_ = false;
  int serializedForm_ = 0;  // 0 indented, 1 unindented, kReceivedForm
  _xmlNode* current_ = nullptr;
  std::vector<_xmlNode*> positions_;
  std::string nodeText_;
  _xmlParserCtxt* push_ = nullptr;

  // XML-signature transform state.
  const char* canonicalizeCurrent(int mode, bool withComments, const std::vector<std::string>& prefixes = {});
  uint8_t canonicalizeSet(int mode, bool withComments, const std::vector<std::string>& prefixes = {});
  std::shared_ptr<XmlNodeIndex> nodeIndex();
  std::shared_ptr<XmlNodeIndex> index_;  // numbering of doc_ for the node sets
  std::unique_ptr<XmlNodeSet> set_;      // the current node set
  std::string canonicalText_;            // result of canonicalizeNode*
  std::string transformOutput_;          // result of the transforms
  bool haveOutput_ = false;
  std::vector<std::pair<char, std::shared_ptr<XmlNodeSet>>> filterChain_;
  bool filterChainBroken_ = false;

  std::string errorMessage_;
  int errorCode_ = 0;
  int errorLine_ = 0;
  ParseLimit exceededLimit_ = kNoLimit;
};
