// One libxml2 document with a current-node cursor: parsing (push parser,
// buffer, file), navigation by element name, building, serialisation, and
// the 4-byte length framing of the remote-server messages (XmlFraming.cpp
// in cryptolib/net, which must be linked to call send/receive).
//
// Parsing is hardened for input from anyone: no network access, no DTD
// loading, no entity substitution, any DOCTYPE refused, at most
// kMaxAttributes attributes per element, libxml2's default size and depth
// limits (never XML_PARSE_HUGE). The libxml2 global settings are never
// touched; formatting is chosen per call.
//
// Results: 255 success, 0 failure (finders leave the cursor alone on 0).
// Texts returned as char* by getText/getAttribute/... are released with
// xmlFreeText; dump/dumpNode return text owned by the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Buffer;
class Logger;
class Socket;

struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;
struct _xmlXPathContext;
struct _xmlXPathObject;
struct _xmlOutputBuffer;

void xmlFreeText(char* text);

class XmlDocument {
public:
    static constexpr int kMaxAttributes = 256;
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
    const char* getErrorMessage() const { return errorMessage_.c_str(); }
    int getErrorCode() const { return errorCode_; }
    int getErrorLine() const { return errorLine_; }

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
    uint8_t setHexAttribute(const char* name, uint32_t value);
    uint8_t appendDocument(const XmlDocument* other);

    // ---- serialisation. unindented false: indented UTF-8; true: as is.
    // The text is made again after any change of the document; after
    // receiveFramed it is the received text until the next change.
    const char* dump(bool unindented);
    uint32_t getDumpLength() const { return static_cast<uint32_t>(serialized_.size()); }
    const char* getXmlText() { return dump(false); }
    // The current node's subtree only.
    const char* dumpNode(bool unindented);
    const char* dumpCurrentNode() { return dumpNode(false); }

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

    Buffer* callerBuffer_;  // borrowed, kept for the caller
    _xmlDoc* doc_ = nullptr;
    _xmlDoc* transformResult_ = nullptr;
    static constexpr int kReceivedForm = -1;
    std::string serialized_;
    bool serializedValid_ = false;
    int serializedForm_ = 0;  // 0 indented, 1 unindented, kReceivedForm
    _xmlNode* current_ = nullptr;
    _xmlXPathObject* namespaces_ = nullptr;
    std::vector<_xmlNode*> positions_;
    std::string nodeText_;
    _xmlOutputBuffer* canonical_ = nullptr;
    _xmlParserCtxt* push_ = nullptr;

    // XML-signature transform state.
    _xmlXPathContext* xpath_ = nullptr;
    _xmlXPathObject* nodeSet_ = nullptr;
    int nodeSetKind_ = 0;
    uint8_t* output_ = nullptr;
    uint32_t outputLength_ = 0;
    bool outputOwned_ = false;
    struct Filter {
        _xmlXPathObject* set;
        char op;
    };
    std::vector<Filter> filters_;

    std::string errorMessage_;
    int errorCode_ = 0;
    int errorLine_ = 0;
};
