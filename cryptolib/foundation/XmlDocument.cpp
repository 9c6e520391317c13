/*
 * Holds one XML document as either a light built tree (built_) or a libxml2 tree (doc_), and
 * parses, navigates, edits and writes it. Methods test built_ first and otherwise work on doc_ and
 * current_; calls that need real libxml2 nodes go through useLibxml(). Parsing sends each piece
 * through an attribute scanner, then to a libxml2 push parser whose SAX callbacks are wrapped with
 * bounds kept in a ParseGuard. A successful parse ends in replaceDocument, which drops the old
 * tree and the positions saved in it. Edits report through changed(), and dump keeps its text for
 * reuse. Methods that return uint8_t give 255 for success and 0 for failure.
 */
#include "XmlDocument.h"

#include "ShownText.h"

#include "XmlNodeSet.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/SAX2.h>
#include <libxml/chvalid.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include "Buffer.h"
#include "CharacterSets.h"
#include "XmlBuiltTree.h"

// The texts handed out come from strdup, so they are released with free and not with delete[] or
// xmlFree.
void xmlFreeText(char* text) { std::free(text); }

namespace {

std::once_flag initOnce;

// libxml2's global state is set up once and never torn down: libxslt and
// the signature verifier share it.
void initLibxml() {
  std::call_once(initOnce, [] { xmlInitParser(); });
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// A text of libxml2's as one of ours (released with xmlFreeText); null
// stays null.
char* C(xmlChar* s) {
  // libxml2 may use an allocator of its own, so its text goes back through xmlFree and the caller
  // gets a copy that free can release.
  if (!s) return nullptr;
  char* copy = ::strdup(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return copy;
}

// The copy ends at the first NUL in s, as c_str is read as a C string.
char* mallocText(const std::string& s) { return ::strdup(s.c_str()); }

// ------------------------------------------------------------- hardening

// Counts the attributes of each start tag in the raw input before libxml2
// sees it: libxml2 checks an element's attributes for duplicates pairwise,
// so one tag with very many attributes would cost quadratic time.
class AttributeScanner {
 public:
  // The input's code units are UTF-16 (little or big endian): each is
  // scanned as its character when it is ASCII, else as a letter.
  void setUtf16(bool little) { utf16_ = little ? 1 : 2; }

  // False once a start tag holds more than the limit.
  bool scan(const char* p, uint32_t n) {
    // Byte encodings are scanned in place; just UTF-16 needs the narrowed copy.
    if (!utf16_) return scanBytes(p, n);
    narrow_.clear();
    for (uint32_t i = 0; i < n; ++i) {
      // A piece may end in the middle of a code unit. Its first byte then waits in pending_ for
      // the next call, so pieces of odd length are allowed.
      if (!havePending_) {
        pending_ = static_cast<uint8_t>(p[i]);
        havePending_ = true;
        continue;
      }
      havePending_ = false;
      const uint8_t second = static_cast<uint8_t>(p[i]);
      const uint8_t low = utf16_ == 1 ? pending_ : second, high = utf16_ == 1 ? second : pending_;
      // In little endian, 3C 00 gives low 3C and high 00 and becomes '<'. 3C 01 is another
      // character with the same low byte and becomes 'x', so it is not taken for markup.
      narrow_ += high == 0 && low < 0x80 ? static_cast<char>(low) : 'x';
    }
    return scanBytes(narrow_.data(), static_cast<uint32_t>(narrow_.size()));
  }

 private:
  // Text, values, comments and the like are skipped in bulk up to the
  // byte that can end them.
  bool scanBytes(const char* p, uint32_t n) {
    // state_, the tail and the counts live in the object, so a tag, value or comment cut between
    // two pieces goes on where it stopped.
    const char* const stop = p + n;
    while (p < stop) {
      switch (state_) {
        case Text:
          // After the switch p moves on by one, which steps over the '<' found here. With none in
          // this piece the state stays Text.
          p = skipTo(p, stop, '<');
          if (p == stop) return true;
          state_ = AfterLt;
          break;
        case AfterLt:
          if (*p == '!') {
            state_ = Bang;
            bangLength_ = 0;
          } else if (*p == '?') {
            state_ = Pi;
          } else if (*p == '/') {
            state_ = Skip;
          } else {
            // The byte seen here is the first of the element's name. Counting starts anew with
            // each start tag.
            state_ = InTag;
            count_ = 0;
          }
          break;
        case Bang: {
          static constexpr char kCData[] = "[CDATA[";
          // The index stays below 7: at the latest the seventh byte either completes "[CDATA[" or
          // fails to match it, and both leave this state.
          bang_[bangLength_++] = *p;
          const std::string_view bang(bang_, bangLength_);
          if (bang == "--")
            state_ = Comment;
          else if (bang == kCData)
            state_ = CData;
          else if (std::string_view(kCData).substr(0, bangLength_) != bang && bang != "-")
            state_ = Skip;
          // The opening bytes stay out of the tail, so the dashes of "<!-->" do not also close the
          // comment.
          tailLength_ = 0;
          break;
        }
        case InTag:
          // Quoted values are left to InQuote, so an '=' or '>' inside a value neither counts nor
          // ends the tag.
          if (*p == '"' || *p == '\'') {
            quote_ = *p;
            state_ = InQuote;
          } else if (*p == '=') {
            // Each attribute has one '=' outside quotes, and so has each namespace declaration.
            // Exactly kMaxAttributes of them pass; the next one ends the scan.
            if (++count_ > XmlDocument::kMaxAttributes) return false;
          } else if (*p == '>') {
            state_ = Text;
          }
          break;
        case InQuote:
          // Just the quote that opened the value closes it: in a='"' the double quote is content.
          p = skipTo(p, stop, quote_);
          if (p == stop) return true;
          state_ = InTag;
          break;
        case Skip:
          p = skipTo(p, stop, '>');
          if (p == stop) return true;
          state_ = Text;
          break;
        case Comment:
        case Pi:
        case CData: {
          // Ends at a '>' whose last bytes (with those before the piece)
          // close the construct.
          const char* gt = skipTo(p, stop, '>');
          const char* const to = gt < stop ? gt + 1 : stop;
          keepTail(p, static_cast<size_t>(to - p));
          // p is set on the last byte taken, because the step after the switch moves it on by one.
          p = to - 1;
          const std::string_view end = state_ == Comment ? "-->" : state_ == Pi ? "?>" : "]]>";
          const std::string_view tail(tail_, tailLength_);
          // With "--" at the end of one piece and ">" at the start of the next, the tail becomes
          // "-->" and the comment closes. A '>' with other bytes before it leaves the state as it
          // is.
          if (gt < stop && tail.size() >= end.size() &&
              tail.substr(tail.size() - end.size()) == end)
            state_ = Text;
          break;
        }
      }
      ++p;
    }
    return true;
  }

  enum State { Text, AfterLt, Bang, InTag, InQuote, Skip, Comment, Pi, CData };
  // The first of p..stop that is c, else stop.
  static const char* skipTo(const char* p, const char* stop, char c) {
    const void* at = std::memchr(p, c, static_cast<size_t>(stop - p));
    return at ? static_cast<const char*>(at) : stop;
  }
  // Keeps the last three bytes seen inside a comment, instruction or CDATA.
  void keepTail(const char* p, size_t n) {
    // A piece of three bytes or more replaces the whole tail with its own last three.
    if (n >= sizeof tail_) {
      std::memcpy(tail_, p + n - sizeof tail_, sizeof tail_);
      tailLength_ = sizeof tail_;
      return;
    }
    // For a shorter piece the newest old bytes are kept: with "a--" held and ">" arriving, two
    // bytes stay and the tail becomes "-->".
    const size_t keep = std::min(tailLength_, sizeof tail_ - n);
    // The source and target overlap within tail_, so this must be memmove.
    std::memmove(tail_, tail_ + tailLength_ - keep, keep);
    std::memcpy(tail_ + keep, p, n);
    tailLength_ = keep + n;
  }

  int utf16_ = 0;  // 0 bytes, 1 UTF-16LE, 2 UTF-16BE
  // The UTF-16 input of the current call as one byte per code unit; a member, so its storage is
  // reused between calls.
  std::string narrow_;
  uint8_t pending_ = 0;
  bool havePending_ = false;
  State state_ = Text;
  // Seven bytes, the length of "[CDATA[", the longest opening compared.
  char bang_[7] = {};  // what follows "<!" while it may still open a comment or CDATA
  size_t bangLength_ = 0;
  char tail_[3] = {};
  size_t tailLength_ = 0;
  char quote_ = 0;
  // The '=' signs seen outside quotes in the current start tag.
  int count_ = 0;
};

// The bounds' state of one parse. It is a local of the parsing method, and the SAX callbacks reach
// it through the context's _private, so that pointer has to be cleared before the method returns.
struct ParseGuard {
  const char* refusal = nullptr;
  XmlDocument::ParseLimit limit = XmlDocument::kNoLimit;
  AttributeScanner scanner;
  size_t depth = 0;     // elements open
  size_t textRun = 0;   // bytes of the text node being built
  // Stops the parser at a bound.
  void passed(xmlParserCtxtPtr ctxt, XmlDocument::ParseLimit which, const char* why) {
    // The first reason stays, since callbacks may still report after it and the caller should see
    // the bound that was passed first.
    if (!refusal) {
      refusal = why;
      limit = which;
    }
    xmlStopParser(ctxt);
  }
};

// Valid between prepareContext, which sets _private, and the end of the parse, which clears it.
ParseGuard* guardOf(void* ctx) { return static_cast<ParseGuard*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// libxml2's own SAX2 builders, which the checks below hand on to.
struct Builders {
  charactersSAXFunc characters = nullptr;
  ignorableWhitespaceSAXFunc whitespace = nullptr;
  cdataBlockSAXFunc cdata = nullptr;
  commentSAXFunc comment = nullptr;
  processingInstructionSAXFunc instruction = nullptr;
  endElementNsSAX2Func endElement = nullptr;
};
// Shared by all parses: filled once in prepareContext and just read afterwards.
Builders builders;
std::once_flag buildersOnce;

// libxml2 calls this on a document type declaration, before the declarations inside it are read,
// so no entity gets defined. The limit is left alone, since this is a refusal and not a bound
// passed.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ParseGuard*>(ctxt->_private)->refusal = "DOCTYPE not allowed";
  xmlStopParser(ctxt);
}

size_t length(const xmlChar* s) { return s ? std::strlen(reinterpret_cast<const char*>(s)) : 0; }

void startElementChecked(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                         int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ParseGuard* guard = guardOf(ctx);
  // Namespace declarations come in a list of their own but count against the same bound as
  // attributes.
  if (nbAttributes + nbNamespaces > XmlDocument::kMaxAttributes)
    return guard->passed(ctxt, XmlDocument::kAttributesLimit, "too many attributes");
  // depth still counts just the ancestors here, so an element with exactly kMaxDepth ancestors is
  // accepted.
  if (guard->depth > XmlDocument::kMaxDepth)
    return guard->passed(ctxt, XmlDocument::kDepthLimit, "elements nested too deep");
  bool longName = length(localname) > XmlDocument::kMaxName || length(prefix) > XmlDocument::kMaxName;
  for (int i = 0; i < nbAttributes; ++i) {
    // SAX2 passes five pointers per attribute: local name, prefix, namespace URI, and the begin
    // and end of the value. The value has no NUL at its end, hence the subtraction below.
    const xmlChar* const* a = attributes + 5 * i;
    longName = longName || length(a[0]) > XmlDocument::kMaxName || length(a[1]) > XmlDocument::kMaxName;
    if (static_cast<size_t>(a[4] - a[3]) > XmlDocument::kMaxText)
      return guard->passed(ctxt, XmlDocument::kTextLimit, "attribute value too long");
  }
  // Long names are reported after the loop, so a value that is too long in any attribute is named
  // as the reason before a long name is.
  if (longName) return guard->passed(ctxt, XmlDocument::kNameLimit, "name too long");
  ++guard->depth;
  // A start tag ends the text node before it, so the text after it is counted from zero.
  guard->textRun = 0;
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                        nbDefaulted, attributes);
}

void endElementChecked(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  ParseGuard* guard = guardOf(ctx);
  // The test keeps the unsigned count from wrapping below zero.
  if (guard->depth) --guard->depth;
  guard->textRun = 0;
  builders.endElement(ctx, localname, prefix, uri);
}

// Text of one node (adjacent pieces, character data and CDATA alike) up
// to kMaxText bytes.
bool textFits(void* ctx, int n) {
  ParseGuard* guard = guardOf(ctx);
  // Character data of 3 bytes followed by a CDATA section of 2 counts as 5 against one bound.
  // Tags, comments and instructions set the run back to zero.
  guard->textRun += n > 0 ? static_cast<size_t>(n) : 0;
  if (guard->textRun <= XmlDocument::kMaxText) return true;
  guard->passed(static_cast<xmlParserCtxtPtr>(ctx), XmlDocument::kTextLimit, "text node too long");
  return false;
}

void charactersChecked(void* ctx, const xmlChar* text, int n) {
  if (textFits(ctx, n)) builders.characters(ctx, text, n);
}

void whitespaceChecked(void* ctx, const xmlChar* text, int n) {
  if (textFits(ctx, n)) builders.whitespace(ctx, text, n);
}

void cdataChecked(void* ctx, const xmlChar* text, int n) {
  if (textFits(ctx, n)) builders.cdata(ctx, text, n);
}

void commentChecked(void* ctx, const xmlChar* text) {
  ParseGuard* guard = guardOf(ctx);
  // Text before and after a comment belongs to two nodes, each with the full bound.
  guard->textRun = 0;
  if (length(text) > XmlDocument::kMaxText)
    return guard->passed(static_cast<xmlParserCtxtPtr>(ctx), XmlDocument::kTextLimit, "comment too long");
  builders.comment(ctx, text);
}

void instructionChecked(void* ctx, const xmlChar* target, const xmlChar* data) {
  ParseGuard* guard = guardOf(ctx);
  guard->textRun = 0;
  if (length(target) > XmlDocument::kMaxName)
    return guard->passed(static_cast<xmlParserCtxtPtr>(ctx), XmlDocument::kNameLimit, "name too long");
  if (length(data) > XmlDocument::kMaxText)
    return guard->passed(static_cast<xmlParserCtxtPtr>(ctx), XmlDocument::kTextLimit,
                         "processing instruction too long");
  builders.instruction(ctx, target, data);
}

// Every message of the parser comes here and stays in the context (the
// document's error text is read from it): none is printed.
void keepParserError(void*, xmlErrorPtr) {}

// The encoding forms read: an encoding whose ASCII bytes stand for
// themselves, or UTF-16 in either byte order (with its byte-order mark or
// opening with a declaration), told by the first bytes as libxml2 tells
// them; a declaration names an encoding of the same form. The scanner is
// set to the form. Null when the document is in one of them, else the
// reason: UCS-4, EBCDIC, UTF-7 and the like would carry markup the
// scanner does not see.
const char* prepareEncoding(const char* data, uint32_t n, AttributeScanner* scanner) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  // Lengths are given with the patterns because these contain NUL bytes, where a C string would
  // end. Input shorter than a pattern does not match it.
  auto starts = [&](const char* bytes, size_t k) { return n >= k && std::memcmp(b, bytes, k) == 0; };
  if (starts("\0\0\0<", 4) || starts("<\0\0\0", 4) || starts("\0\0<\0", 4) || starts("\0<\0\0", 4) ||
      starts("\x4C\x6F\xA7\x94", 4))
    return "encoding not supported";
  int utf16 = 0;
  if (starts("\xFF\xFE", 2) || starts("<\0?\0", 4))
    utf16 = 1;
  else if (starts("\xFE\xFF", 2) || starts("\0<\0?", 4))
    utf16 = 2;
  // The declaration's ASCII text.
  std::string head;
  constexpr size_t kDeclaration = 512;
  if (utf16) {
    // With a '<' among the first two bytes there is no byte-order mark and reading starts at 0;
    // otherwise the mark's two bytes are skipped. The first unit that is not ASCII ends the text.
    for (uint32_t i = b[0] == '<' || b[1] == '<' ? 0 : 2; i + 1 < n && head.size() < kDeclaration; i += 2) {
      const uint8_t low = utf16 == 1 ? b[i] : b[i + 1], high = utf16 == 1 ? b[i + 1] : b[i];
      if (high != 0 || low == 0 || low >= 0x80) break;
      head += static_cast<char>(low);
    }
    scanner->setUtf16(utf16 == 1);
  } else {
    // The UTF-8 byte-order mark is stepped over, so that "<?xml" is found at the start of head.
    const uint32_t from = starts("\xEF\xBB\xBF", 3) ? 3 : 0;
    head.assign(data + from, std::min<size_t>(n - from, kDeclaration));
  }
  if (head.compare(0, 5, "<?xml") != 0) return nullptr;
  // Cut at the end of the declaration, so the word "encoding" in the document's own content is not
  // taken for the pseudo-attribute.
  head = head.substr(0, head.find("?>"));
  size_t at = head.find("encoding");
  if (at == std::string::npos) return nullptr;
  // 8 is the length of "encoding"; white space is allowed on both sides of the '='.
  at = head.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string::npos || head[at] != '=') return nullptr;  // not well-formed: the parser says so
  at = head.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos || (head[at] != '"' && head[at] != '\'')) return nullptr;
  const size_t end = head.find(head[at], at + 1);
  if (end == std::string::npos) return nullptr;
  std::string name = head.substr(at + 1, end - at - 1);
  // Brings spellings together for the list below: "shift_jis" becomes "SHIFT-JIS" and "utf-8"
  // becomes "UTF-8".
  for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kUtf16[] = {"UTF-16", "UTF16", nullptr};
  // Encodings whose ASCII bytes stand for themselves (in multi-byte ones
  // no trailing byte is one of the markup characters).
  static const char* const kBytes[] = {
      "UTF-8", "UTF8",   "US-ASCII", "ASCII", "ISO-8859-", "ISO8859-", "LATIN",  "ISO-LATIN-", "WINDOWS-125",
      "CP125", "KOI8-",  "SHIFT-JIS", "SJIS", "EUC-",      "GB2312",   "GBK",    "GB18030",    "BIG5",
      "MAC",   "IBM437", "CP437",    "IBM8",  "CP8",       "CP949",    "UHC",    "TIS-620",    "WINDOWS-874",
      "CP874", nullptr};
  // Names match by prefix, so "ISO-8859-" covers "ISO-8859-15". The list follows the form of the
  // bytes: a UTF-16 document that declares UTF-8 is refused, and so is a byte document that
  // declares UTF-16.
  for (const char* const* p = utf16 ? kUtf16 : kBytes; *p; ++p)
    if (name.compare(0, std::strlen(*p), *p) == 0) return nullptr;
  return "encoding not allowed";
}

// Options: XML_PARSE_HUGE lifts libxml2's own size and depth bounds
// (10,000,000 bytes of text, 256 levels), which the checks above set
// again as ours (kMaxText, kMaxDepth, kMaxName), naming the bound passed.
void prepareContext(xmlParserCtxtPtr ctxt, ParseGuard* guard) {
  xmlSAXHandler* sax = ctxt->sax;
  // Taken from the first context ever prepared, before its handlers are replaced below. A context
  // used again already carries the checked functions; copying those would make each of them call
  // itself without end.
  std::call_once(buildersOnce, [sax] {
    builders.characters = sax->characters;
    builders.whitespace = sax->ignorableWhitespace;
    builders.cdata = sax->cdataBlock;
    builders.comment = sax->comment;
    builders.instruction = sax->processingInstruction;
    builders.endElement = sax->endElementNs;
  });
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  // The callbacks use this pointer without a test, so it must be set before the parser gets more
  // input.
  ctxt->_private = guard;
  // With DOCTYPE refused here, external subsets and entity lookup have no use and their handlers
  // are cleared.
  sax->internalSubset = refuseDoctype;
  sax->externalSubset = nullptr;
  sax->resolveEntity = nullptr;
  sax->startElementNs = startElementChecked;
  sax->endElementNs = endElementChecked;
  sax->characters = charactersChecked;
  sax->ignorableWhitespace = whitespaceChecked;
  sax->cdataBlock = cdataChecked;
  sax->comment = commentChecked;
  sax->processingInstruction = instructionChecked;
  sax->serror = keepParserError;
  sax->error = nullptr;
  sax->warning = nullptr;
  sax->fatalError = nullptr;
  ctxt->vctxt.error = nullptr;
  ctxt->vctxt.warning = nullptr;
  // Set after xmlCtxtUseOptions, which writes these fields from its options.
  ctxt->replaceEntities = 0;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;
}

// ------------------------------------------------------------- text clean-up

// A text as XML 1.0 carries it: a character it forbids as \uXXXX and a
// byte that starts no well-formed UTF-8 character as \xNN, the escapes of
// the one writer of shown text (text::documentText), which reads back
// whole (text::fromDocumentText). Overlong forms, surrogates and
// continuation bytes in a lead's place (which libxml2 would take for a
// pair) are such bytes.
std::string cleanText(const char* text) { return text ? text::documentText(text) : std::string(); }

// An XML Name. ASCII names are told here as libxml2's xmlValidateName
// tells them; others are asked of libxml2.
bool validName(const char* name) {
  // A name that clean-up would alter holds a forbidden character or malformed UTF-8, so the
  // comparison refuses it before the character checks.
  if (!name || !*name || cleanText(name) != name) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  auto inner = [&](char c) { return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  bool ascii = true;
  for (const char* p = name; *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) ascii = false;
  // xmlValidateName returns 0 for a valid name; its second argument of 0 allows no white space
  // around it.
  if (!ascii) return xmlValidateName(X(name), 0) == 0;
  // "a1" and "a:b" pass, "1a" and "-a" do not: digits, '-' and '.' may follow but not lead.
  if (!start(name[0])) return false;
  for (const char* p = name + 1; *p; ++p)
    if (!inner(*p)) return false;
  return true;
}

bool isElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

bool named(const xmlNode* n, const char* name) {
  return isElement(n) && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Depth-first from start: the node, its descendants, then each following
// sibling with its descendants. Iterative: the depth costs no stack.
xmlNode* searchFrom(xmlNode* start, const char* name) {
  if (!start || !name) return nullptr;
  // Climbing back to this parent means that start's siblings are used up. For a start without a
  // parent it is null, which the climb reaches as well.
  xmlNode* stop = start->parent;
  xmlNode* n = start;
  while (n) {
    if (named(n, name)) return n;
    // Children of other kinds are not entered: those of an entity reference belong to its
    // declaration and would lead the walk out of the tree.
    if (n->children && (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE)) {
      n = n->children;
      continue;
    }
    // In <a><b/><c><d/></c></a> from b: b, c and d are visited, then the walk climbs from d over c
    // to a, which is stop, and ends.
    while (n && !n->next) {
      n = n->parent;
      if (n == stop) return nullptr;
    }
    if (n) n = n->next;
  }
  return nullptr;
}

std::string serialize(xmlDoc* doc, xmlNode* node, bool unindented) {
  std::string out;
  xmlBufferPtr buf = xmlBufferCreate();
  if (!buf) return out;
  // Indented text is always UTF-8. Unindented text keeps the document's own encoding; when it
  // names none, libxml2 writes characters beyond ASCII as numeric references.
  const char* encoding =
      unindented ? (doc && doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : nullptr)
                 : "UTF-8";
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, encoding, unindented ? 0 : XML_SAVE_FORMAT);
  if (save) {
    if (node)
      xmlSaveTree(save, node);
    else
      xmlSaveDoc(save, doc);
    // Closing flushes what the save context still holds, so it must come before the buffer is
    // read.
    xmlSaveClose(save);
    // The length is taken from the buffer and not from a NUL, since UTF-16 output has NUL bytes
    // inside.
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
               static_cast<size_t>(xmlBufferLength(buf)));
  }
  xmlBufferFree(buf);
  return out;
}

}  // namespace

// ------------------------------------------------------------ construction

XmlDocument::XmlDocument(Buffer* callerBuffer)
    : built_(std::make_unique<Built>()), callerBuffer_(callerBuffer) {}

// Freeing a parser context does not free the document it was building, so that one is freed first
// and unhooked.
XmlDocument::~XmlDocument() {
  clearTransformState();
  if (push_) {
    if (push_->myDoc) xmlFreeDoc(push_->myDoc);
    push_->myDoc = nullptr;
    xmlFreeParserCtxt(push_);
  }
  if (doc_) xmlFreeDoc(doc_);
}

// Drops what transforms derived from the tree. It runs before the tree is freed, both here in
// replaceDocument and in the destructor.
void XmlDocument::clearTransformState() {
  set_.reset();
  filterChain_.clear();
  filterChainBroken_ = false;
  index_.reset();
  transformOutput_.clear();
  haveOutput_ = false;
}

// Takes ownership of doc. From here on built_ is null, so the other methods take their libxml2
// branch, and the position stands on the new root.
void XmlDocument::replaceDocument(xmlDoc* doc) {
  built_.reset();
  clearTransformState();
  if (doc_) xmlFreeDoc(doc_);
  doc_ = doc;
  positions_.clear();  // saved nodes belonged to the old document
  current_ = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
  changed();
}

// ------------------------------------------------------------------ parsing

uint8_t XmlDocument::parseFrom(const char* data, uint32_t length, bool /*collectNamespaces*/,
                               bool (*more)(void*, const char**, uint32_t*), void* source) {
  // Parses the first piece in data, then whatever more delivers until it returns false. The new
  // tree is installed at the very end, so a failed parse leaves the document held before, and its
  // position, as they were.
  initLibxml();
  errorMessage_.clear();
  errorCode_ = 0;
  errorLine_ = 0;
  exceededLimit_ = kNoLimit;
  ParseGuard guard;
  // Encoding detection looks at the first four bytes when there are that many.
  const int head = length >= 4 ? 4 : 0;
  // The context is kept between parses and reset here. If the reset fails it is thrown away and a
  // new one is made below.
  if (push_) {
    if (push_->myDoc) xmlFreeDoc(push_->myDoc);
    push_->myDoc = nullptr;
    if (xmlCtxtResetPush(push_, data, head, "input", nullptr) != 0) {
      xmlFreeParserCtxt(push_);
      push_ = nullptr;
    }
  }
  if (!push_) push_ = xmlCreatePushParserCtxt(nullptr, nullptr, data, head, "input");
  if (!push_) {
    errorMessage_ = "out of memory";
    return 0;
  }
  prepareContext(push_, &guard);
  // This also sets the scanner to the input's form, so it must come before the first scan.
  guard.refusal = prepareEncoding(data, length, &guard.scanner);
  bool ok = !guard.refusal;
  auto feed = [&](const char* p, uint32_t n) {
    while (ok && n > 0) {
      uint32_t piece = n < kFeedPiece ? n : kFeedPiece;
      // The scanner sees each piece before libxml2 does, so a tag over the limit is stopped before
      // its attributes are compared.
      if (!guard.scanner.scan(p, piece)) guard.passed(push_, kAttributesLimit, "too many attributes");
      // refusal is tested twice: before the call for the scanner's verdict, and after it for a
      // callback that stopped the parser.
      if (guard.refusal || xmlParseChunk(push_, p, static_cast<int>(piece), 0) != 0 ||
          guard.refusal)
        ok = false;
      p += piece;
      n -= piece;
    }
  };
  // The parser got these first bytes when it was created or reset, so the scanner takes them
  // separately here.
  if (ok && !guard.scanner.scan(data, static_cast<uint32_t>(head))) {
    guard.passed(push_, kAttributesLimit, "too many attributes");
    ok = false;
  }
  // Of 10 bytes, 4 went in with the context and 6 follow here; of 3 bytes, none went in and all 3
  // follow.
  feed(data + head, length - static_cast<uint32_t>(head));
  const char* p = nullptr;
  uint32_t n = 0;
  while (ok && more && more(source, &p, &n)) feed(p, n);
  // The empty last chunk tells the parser that the input has ended; an element still open becomes
  // an error here.
  if (ok && (xmlParseChunk(push_, nullptr, 0, 1) != 0 || guard.refusal)) ok = false;
  xmlDoc* doc = push_->myDoc;
  // Unhooked, so that this method alone owns the tree and the next reset cannot free it.
  push_->myDoc = nullptr;
  ok = ok && push_->wellFormed && doc && !doc->intSubset && !doc->extSubset &&
       xmlDocGetRootElement(doc);
  if (!ok) {
    const xmlError* e = xmlCtxtGetLastError(push_);
    // Asked before the parser's own error, because stopping the parser leaves an error there that
    // would hide the real reason.
    if (guard.refusal) {
      errorMessage_ = guard.refusal;
      errorCode_ = XML_ERR_USER_STOP;
      exceededLimit_ = guard.limit;
    } else if (e && e->code) {
      // libxml2 ends its messages with a line break, which is taken off here.
      errorMessage_ = e->message ? e->message : "not well-formed";
      while (!errorMessage_.empty() && errorMessage_.back() == '\n') errorMessage_.pop_back();
      errorCode_ = e->code;
      errorLine_ = e->line;
    } else {
      errorMessage_ = "no document";
    }
    if (doc) xmlFreeDoc(doc);
    // guard ends with this method while the context lives on, so the pointer is cleared on both
    // ways out.
    push_->_private = nullptr;
    return 0;
  }
  push_->_private = nullptr;
  replaceDocument(doc);
  return 255;
}

uint8_t XmlDocument::parseChunk(const char* text, uint32_t length, bool last) {
  if (!text) return 0;
  // With last set, the text is a whole document and must be well-formed to its end.
  if (last) return parseFrom(text, length, false, nullptr, nullptr);
  // An unfinished document: what the parser built so far.
  initLibxml();
  errorMessage_.clear();
  exceededLimit_ = kNoLimit;
  ParseGuard guard;
  // The parse methods unhook their tree before they return, so no document is lost with the
  // context.
  if (push_) {
    xmlFreeParserCtxt(push_);
    push_ = nullptr;
  }
  // Created without any bytes, so the loop below gives the parser and the scanner the same text
  // from its first byte.
  push_ = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, "input");
  if (!push_) return 0;
  prepareContext(push_, &guard);
  guard.refusal = prepareEncoding(text, length, &guard.scanner);
  bool ok = !guard.refusal;
  for (uint32_t off = 0; ok && off < length; off += kFeedPiece) {
    uint32_t piece = length - off < kFeedPiece ? length - off : kFeedPiece;
    if (!guard.scanner.scan(text + off, piece)) guard.passed(push_, kAttributesLimit, "too many attributes");
    // No closing chunk is sent, so elements still open are no error and the tree built up to here
    // can be used.
    ok = !guard.refusal && xmlParseChunk(push_, text + off, static_cast<int>(piece), 0) == 0 && !guard.refusal;
  }
  exceededLimit_ = guard.limit;
  push_->_private = nullptr;
  xmlDoc* doc = push_->myDoc;
  push_->myDoc = nullptr;
  // Without a root element there is nothing to navigate; the document held before stays.
  if (!ok || !doc || !xmlDocGetRootElement(doc)) {
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(push_);
    push_ = nullptr;
    return 0;
  }
  xmlFreeParserCtxt(push_);
  push_ = nullptr;
  replaceDocument(doc);
  return 255;
}

uint8_t XmlDocument::parseBuffer(const Buffer* b) {
  if (!b) return 0;
  const char* data = reinterpret_cast<const char*>(b->getData());
  // A buffer without data is parsed as an empty text, which fails for want of a root element.
  return parseFrom(data ? data : "", data ? b->getLength() : 0, true, nullptr, nullptr);
}

namespace {
// The state readPiece keeps between calls while parseFrom draws a file piece by piece.
struct FileSource {
  int fd;
  std::vector<char> piece;
  off_t at = 0;  // read by offset: the caller's descriptor stays where it stands
  bool failed = false;
};

// Gives the next piece of the file. The pointer refers to src->piece and holds until the next
// call. False means the end or an error, and failed tells the two apart.
bool readPiece(void* s, const char** p, uint32_t* n) {
  auto* src = static_cast<FileSource*>(s);
  ssize_t r;
  do {
    // A read interrupted by a signal is tried again at the same offset.
    r = ::pread(src->fd, src->piece.data(), src->piece.size(), src->at);
  } while (r < 0 && errno == EINTR);
  if (r < 0) src->failed = true;
  if (r <= 0) return false;
  src->at += r;
  *p = src->piece.data();
  *n = static_cast<uint32_t>(r);
  return true;
}
}  // namespace

uint8_t XmlDocument::parseFile(const char* path) {
  if (!path) return 0;
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. parseDescriptor then refuses whatever is not a regular
  // file.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    errorMessage_ = std::string(path) + ": " + std::strerror(errno);
    return 0;
  }
  const uint8_t r = parseDescriptor(fd, path);
  ::close(fd);
  return r;
}

// Reads from the start of the file whatever the descriptor's offset, and leaves closing it to the
// caller.
uint8_t XmlDocument::parseDescriptor(int fd, const char* name) {
  const std::string path = name ? name : "";
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    errorMessage_ = path + ": not a regular file";
    return 0;
  }
  FileSource src{fd, std::vector<char>(kFeedPiece)};
  const char* first = nullptr;
  uint32_t n = 0;
  uint8_t r = 0;
  if (readPiece(&src, &first, &n)) {
    // Keep the first piece: the next read reuses the storage.
    std::vector<char> head(first, first + n);
    r = parseFrom(head.data(), n, true, readPiece, &src);
  } else {
    errorMessage_ = path + (src.failed ? ": read error" : ": empty file");
  }
  // To parseFrom a read error looks like the end of the input, so it is checked afterwards and
  // makes the result 0, whatever the text read so far gave.
  if (src.failed) {
    errorMessage_ = path + ": read error";
    return 0;
  }
  return r;
}

// --------------------------------------------------------------- navigation

uint8_t XmlDocument::gotoRoot() {
  // As in the searches below, a failure leaves the position where it was.
  if (built_) {
    BuiltNode* root = built_->root();
    if (!root) return 0;
    built_->current = root;
    return 255;
  }
  xmlNode* root = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
  if (!root) return 0;
  current_ = root;
  return 255;
}

uint8_t XmlDocument::findNode(const char* name) {
  if (built_) {
    // The search goes on to the following siblings, which may be fragments too, so the copying
    // starts at the parent and not at the current element.
    built_->expandUnder(built_->current ? built_->current->parent : nullptr);
    return builtMove(Built::search(built_->current, name));
  }
  xmlNode* n = searchFrom(current_, name);
  if (!n) return 0;
  current_ = n;
  return 255;
}

uint8_t XmlDocument::findDescendant(const char* name) {
  // This search stays below the current element, so copying out its own subtree is enough.
  if (built_) built_->expandUnder(built_->current);
  if (built_)
    return builtMove(built_->current ? Built::search(built_->current->firstChild(), name) : nullptr);
  xmlNode* n = current_ ? searchFrom(current_->children, name) : nullptr;
  if (!n) return 0;
  current_ = n;
  return 255;
}

uint8_t XmlDocument::findChild(const char* name) {
  if (built_) {
    if (!built_->current || !name) return 0;
    // Items held once are copied out here only when one is the child asked.
    for (const auto& c : built_->current->children)
      if (c->kind == BuiltNode::kShared && Built::search(c->shared->firstChild(), name)) {
        // Copying changes the very list this loop walks, so the loop must end at once and the
        // children are walked again below. The search also finds deeper elements of the name; then
        // the copy is made though no child matches.
        built_->expandUnder(built_->current, true);
        break;
      }
    for (const auto& c : built_->current->children)
      if (c->named(name)) return builtMove(c.get());
    return 0;
  }
  if (!current_ || !name) return 0;
  for (xmlNode* n = current_->children; n; n = n->next) {
    if (named(n, name)) {
      current_ = n;
      return 255;
    }
  }
  return 0;
}

uint8_t XmlDocument::findNext(const char* name) {
  // The current element and its descendants are passed over: the search starts at its next sibling
  // and enters each sibling's subtree.
  if (built_) built_->expandUnder(built_->current ? built_->current->parent : nullptr);
  if (built_) return builtMove(built_->current ? Built::search(built_->current->next(), name) : nullptr);
  xmlNode* n = current_ ? searchFrom(current_->next, name) : nullptr;
  if (!n) return 0;
  current_ = n;
  return 255;
}

char* XmlDocument::getText() const {
  if (built_) return built_->current ? mallocText(built_->current->ownText()) : nullptr;
  if (!current_) return nullptr;
  xmlChar* s = xmlNodeListGetString(doc_, current_->children, 1);
  // libxml2 gives null for an element without children; it becomes an empty text, so a null result
  // means that there is no current node.
  return s ? C(s) : C(xmlStrdup(X("")));
}

char* XmlDocument::getDescendantText(const char* name) const {
  if (built_) {
    // The expansion changes how the tree is held but not what it contains, which is why a const
    // method may do it. The position does not move.
    built_->expandUnder(built_->current);
    const BuiltNode* n = built_->current ? Built::search(built_->current->firstChild(), name) : nullptr;
    return n ? mallocText(n->ownText()) : nullptr;
  }
  xmlNode* n = current_ ? searchFrom(current_->children, name) : nullptr;
  if (!n) return nullptr;
  xmlChar* s = xmlNodeListGetString(doc_, n->children, 1);
  return s ? C(s) : C(xmlStrdup(X("")));
}

char* XmlDocument::getAttribute(const char* name) const {
  if (built_) {
    const std::string* v = built_->current && name ? built_->current->attribute(name) : nullptr;
    return v ? mallocText(*v) : nullptr;
  }
  if (!isElement(current_) || !name) return nullptr;
  return C(xmlGetProp(current_, X(name)));
}

char* XmlDocument::getDescendantAttribute(const char* element, const char* name) const {
  if (built_) {
    built_->expandUnder(built_->current);
    const BuiltNode* n = built_->current ? Built::search(built_->current->firstChild(), element) : nullptr;
    const std::string* v = n && name ? n->attribute(name) : nullptr;
    return v ? mallocText(*v) : nullptr;
  }
  xmlNode* n = current_ ? searchFrom(current_->children, element) : nullptr;
  if (!n || !name) return nullptr;
  return C(xmlGetProp(n, X(name)));
}

const char* XmlDocument::getCurrentName() const {
  // The value may hold the name, a NUL and an inline text, so as a C string it reads as the name
  // alone.
  if (built_) return built_->current ? built_->current->value.c_str() : nullptr;  // up to the NUL
  return current_ && current_->name ? reinterpret_cast<const char*>(current_->name) : nullptr;
}

const char* XmlDocument::getCurrentNamespace() const {
  // The built tree keeps no namespaces; an xmlns set on it is an attribute like others.
  if (built_) return nullptr;
  return current_ && current_->type == XML_ELEMENT_NODE && current_->ns && current_->ns->href
             ? reinterpret_cast<const char*>(current_->ns->href)
             : nullptr;
}

xmlDoc* XmlDocument::getDocument() const {
  // A built tree has no libxml2 nodes to hand out, so it has to become a libxml2 tree first. That
  // changes how the document is held, hence the cast.
  const_cast<XmlDocument*>(this)->useLibxml();
  return doc_;
}

xmlNode* XmlDocument::getCurrentNode() const {
  const_cast<XmlDocument*>(this)->useLibxml();
  return current_;
}

uint8_t XmlDocument::builtMove(BuiltNode* n) {
  if (!n) return 0;
  built_->current = n;
  return 255;
}

uint8_t XmlDocument::setCurrentNode(_xmlNode* node) {
  useLibxml();
  // The node must belong to this very document; one from another tree would leave current_
  // pointing into memory this object does not own.
  if (!doc_ || !node || node->type != XML_ELEMENT_NODE || node->doc != doc_) return 0;
  current_ = node;
  return 255;
}

// A null position is saved as well. popPositionTop brings it back, while popPosition passes over
// it.
void XmlDocument::pushPosition() {
  if (built_)
    built_->positions.push_back(built_->current);
  else
    positions_.push_back(current_);
}

uint8_t XmlDocument::popPosition(const char* name) {
  if (!name) return 0;
  if (built_) {
    auto& saved = built_->positions;
    // Looks from the newest position back and drops the match with all saved after it: with a, b,
    // c saved, popping "b" goes to b and leaves a. Without a match the stack stays as it is.
    for (size_t i = saved.size(); i-- > 0;) {
      if (saved[i] && saved[i]->name() == name) {
        built_->current = saved[i];
        saved.resize(i);
        return 255;
      }
    }
    return 0;
  }
  for (size_t i = positions_.size(); i-- > 0;) {
    if (positions_[i] && positions_[i]->name &&
        std::strcmp(reinterpret_cast<const char*>(positions_[i]->name), name) == 0) {
      current_ = positions_[i];
      positions_.resize(i);
      return 255;
    }
  }
  return 0;
}

uint8_t XmlDocument::popPositionTop() {
  if (built_) {
    if (built_->positions.empty()) return 0;
    built_->current = built_->positions.back();
    built_->positions.pop_back();
    return 255;
  }
  if (positions_.empty()) return 0;
  current_ = positions_.back();
  positions_.pop_back();
  return 255;
}

// ----------------------------------------------------------------- building

XmlDocument::BuiltNode* XmlDocument::newBuiltElement(const char* name, const char* text) {
  if (!validName(name)) return nullptr;
  BuiltNode* parent = built_->current;
  // No current element while a root exists means that the root was closed, and a document has just
  // one.
  if (!parent && built_->root()) return nullptr;  // a second root
  auto node = std::make_unique<BuiltNode>(BuiltNode::kElement);
  node->value = name;
  // A null text leaves the element without content, "<a/>"; an empty one is kept as a text,
  // "<a></a>".
  if (text) node->setOnlyText(cleanText(text));
  changed();
  return (parent ? parent : &built_->top)->add(std::move(node));
}

xmlNode* XmlDocument::newChildElement(const char* name, const char* text) {
  if (!validName(name) || !doc_) return nullptr;
  if (!current_ && xmlDocGetRootElement(doc_)) return nullptr;  // a second root
  xmlNode* node = xmlNewDocNode(doc_, nullptr, X(name), nullptr);
  if (!node) return nullptr;
  if (text) {
    std::string clean = cleanText(text);
    // The text goes in as a node of its own, where '&' is plain content; xmlNewDocNode would read
    // references in a content argument.
    xmlNode* t = xmlNewDocTextLen(doc_, X(clean.c_str()), static_cast<int>(clean.size()));
    if (t) xmlAddChild(node, t);
  }
  if (current_)
    xmlAddChild(current_, node);
  else
    xmlDocSetRootElement(doc_, node);
  changed();
  return node;
}

uint8_t XmlDocument::openElement(const char* name) {
  // A refused name gives null, which builtMove turns into 0 without moving.
  if (built_) return builtMove(newBuiltElement(name, nullptr));
  xmlNode* n = newChildElement(name, nullptr);
  if (!n) return 0;
  current_ = n;
  return 255;
}

void XmlDocument::closeElement() {
  if (built_) {
    BuiltNode* c = built_->current;
    // Closing the root leaves no current element, since its parent is the document. Comments can
    // still be added then, but no further element.
    built_->current = c && c->parent && c->parent->isElement() ? c->parent : nullptr;
    return;
  }
  current_ = current_ && isElement(current_->parent) ? current_->parent : nullptr;
}

uint8_t XmlDocument::addTextElement(const char* name, const char* text) {
  if (built_) {
    const bool root = built_->current == nullptr;
    BuiltNode* n = newBuiltElement(name, text ? text : "");
    if (!n) return 0;
    // Under a parent the position stays on the parent, ready for the next item. An element added
    // as the root becomes current, so that later additions go into it.
    if (root) built_->current = n;
    return 255;
  }
  bool root = current_ == nullptr;
  xmlNode* n = newChildElement(name, text ? text : "");
  if (!n) return 0;
  if (root) current_ = n;
  return 255;
}

uint8_t XmlDocument::addEmptyElement(const char* name) {
  if (built_) {
    const bool root = built_->current == nullptr;
    BuiltNode* n = newBuiltElement(name, nullptr);
    if (!n) return 0;
    if (root) built_->current = n;
    return 255;
  }
  bool root = current_ == nullptr;
  xmlNode* n = newChildElement(name, nullptr);
  if (!n) return 0;
  if (root) current_ = n;
  return 255;
}

uint8_t XmlDocument::addIntegerElement(const char* name, int64_t value) {
  char text[32];
  // The longest value, the lowest int64_t, has 20 characters and fits.
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return addTextElement(name, text);
}

uint8_t XmlDocument::addHexElement(const char* name, uint32_t value) {
  char text[16];
  // Eight digits with leading zeros: 255 is written as 000000FF.
  std::snprintf(text, sizeof text, "%.8" PRIX32, value);
  return addTextElement(name, text);
}

// Expects text that is already clean: addText cleans its own, and the number forms write nothing
// but digits and letters.
uint8_t XmlDocument::addTextNode(const std::string& text) {
  if (built_) {
    if (!built_->current || !built_->current->isElement()) return 0;
    auto t = std::make_unique<BuiltNode>(BuiltNode::kText);
    t->value = text;
    built_->current->add(std::move(t));
    changed();
    return 255;
  }
  if (!isElement(current_)) return 0;
  xmlNode* t = xmlNewDocTextLen(doc_, X(text.c_str()), static_cast<int>(text.size()));
  if (!t) return 0;
  // After a text node xmlAddChild joins the two and frees t, so t must not be used past this line.
  xmlAddChild(current_, t);
  changed();
  return 255;
}

uint8_t XmlDocument::addText(const char* text) { return addTextNode(cleanText(text)); }

uint8_t XmlDocument::replaceText(const char* text) {
  if (built_) {
    BuiltNode* c = built_->current;
    // The root's content cannot be replaced by a text.
    if (!c || c == built_->root()) return 0;
    auto t = std::make_unique<BuiltNode>(BuiltNode::kText);
    t->value = cleanText(text ? text : "");
    // Saved positions inside the removed children would dangle.
    std::erase_if(built_->positions, [&](BuiltNode* p) {
      // Climbs from the saved node; if it or an ancestor is a child of c, it goes with the
      // children. c itself stays saved.
      for (BuiltNode* a = p; a; a = a->parent)
        if (a->parent == c) return true;
      return false;
    });
    c->clearChildren();
    c->add(std::move(t));
    changed();
    return 255;
  }
  if (!current_ || !doc_ || current_ == xmlDocGetRootElement(doc_)) return 0;
  std::string clean = cleanText(text ? text : "");
  xmlNode* t = xmlNewDocTextLen(doc_, X(clean.c_str()), static_cast<int>(clean.size()));
  // The new text is made before the old children go, so a failure here leaves the element
  // unchanged.
  if (!t) return 0;
  while (xmlNode* child = current_->children) {
    // xmlFreeNode does not take a node out of its tree; unlinking does, and it moves
    // current_->children on to the next child.
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  xmlAddChild(current_, t);
  changed();
  return 255;
}

uint8_t XmlDocument::insertTextElementBefore(const char* name, const char* text) {
  if (built_) {
    BuiltNode* c = built_->current;
    // The root is refused, as an element beside it would be a second root. The position stays on
    // the current element.
    if (!c || c == built_->root() || !c->parent || !validName(name)) return 0;
    auto node = std::make_unique<BuiltNode>(BuiltNode::kElement);
    node->value = name;
    auto t = std::make_unique<BuiltNode>(BuiltNode::kText);
    t->value = cleanText(text ? text : "");
    node->add(std::move(t));
    c->parent->insert(c->index, std::move(node));
    changed();
    return 255;
  }
  if (!current_ || !doc_ || current_ == xmlDocGetRootElement(doc_) || !validName(name)) return 0;
  xmlNode* node = xmlNewDocNode(doc_, nullptr, X(name), nullptr);
  if (!node) return 0;
  std::string clean = cleanText(text ? text : "");
  if (xmlNode* t = xmlNewDocTextLen(doc_, X(clean.c_str()), static_cast<int>(clean.size())))
    xmlAddChild(node, t);
  // A node that could not be placed still belongs to this method and is freed here.
  if (!xmlAddPrevSibling(current_, node)) {
    xmlFreeNode(node);
    return 0;
  }
  changed();
  return 255;
}

uint8_t XmlDocument::addIntegerText(uint32_t value) { return addTextNode(std::to_string(value)); }

uint8_t XmlDocument::addHexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.8" PRIX32, value);
  return addTextNode(text);
}

uint8_t XmlDocument::addComment(const char* text) {
  if (!doc_ && !built_) return 0;
  std::string clean = cleanText(text);
  // "--" may not appear in a comment, nor may it end in "-".
  std::string safe;
  // "a--b" becomes "a- -b", and "---" becomes "- - -" and then, with the space added at the end,
  // "- - - ".
  for (char c : clean) {
    if (c == '-' && !safe.empty() && safe.back() == '-') safe += ' ';
    safe += c;
  }
  if (!safe.empty() && safe.back() == '-') safe += ' ';
  if (built_) {
    auto comment = std::make_unique<BuiltNode>(BuiltNode::kComment);
    comment->value = std::move(safe);
    (built_->current ? built_->current : &built_->top)->add(std::move(comment));
    changed();
    return 255;
  }
  xmlNode* comment = xmlNewDocComment(doc_, X(safe.c_str()));
  if (!comment) return 0;
  if (current_)
    xmlAddChild(current_, comment);
  else
    xmlAddChild(reinterpret_cast<xmlNode*>(doc_), comment);
  changed();
  return 255;
}

uint8_t XmlDocument::setAttribute(const char* name, const char* latin1) {
  if (built_) {
    if (!built_->current || !validName(name)) return 0;
    std::string clean;
    if (latin1) {
      char* utf8 = latin1ToUtf8(latin1);
      // cleanText returns a copy, so the converted text can be released straight after.
      clean = cleanText(utf8);
      delete[] utf8;
    }
    built_->current->setAttribute(name, std::move(clean));
    changed();
    return 255;
  }
  if (!isElement(current_) || !validName(name)) return 0;
  xmlAttr* a = nullptr;
  if (latin1) {
    char* utf8 = latin1ToUtf8(latin1);
    std::string clean = cleanText(utf8);
    delete[] utf8;
    a = xmlSetProp(current_, X(name), X(clean.c_str()));
  } else {
    a = xmlSetProp(current_, X(name), nullptr);
  }
  changed();
  return a ? 255 : 0;
}

// Like setAttribute, but the value is already UTF-8; null counts as empty.
uint8_t XmlDocument::setUtf8Attribute(const char* name, const char* utf8) {
  if (built_) {
    if (!built_->current || !validName(name)) return 0;
    built_->current->setAttribute(name, cleanText(utf8 ? utf8 : ""));
    changed();
    return 255;
  }
  if (!isElement(current_) || !validName(name)) return 0;
  const std::string clean = cleanText(utf8 ? utf8 : "");
  changed();
  return xmlSetProp(current_, X(name), X(clean.c_str())) ? 255 : 0;
}

uint8_t XmlDocument::setHexAttribute(const char* name, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.8" PRIX32, value);
  if (built_) return setUtf8Attribute(name, text);
  if (!isElement(current_) || !validName(name)) return 0;
  // The eight hex digits need no clean-up, so they are set directly.
  changed();
  return xmlSetProp(current_, X(name), X(text)) ? 255 : 0;
}

// build runs when the key is new; later calls with a known key just refer to the fragment, so one
// key must stand for the same content each time. build writes at the current position and must not
// parse into this document, because built_ is used right after it.
uint8_t XmlDocument::addRepeated(const std::string& key, const std::function<void()>& build) {
  BuiltNode* parent = built_ ? built_->current : nullptr;
  // Without a built tree or an open element nothing can be shared, and build simply writes in
  // place.
  if (!parent || !parent->isElement()) {
    build();
    return 255;
  }
  auto known = built_->fragments.find(key);
  if (known == built_->fragments.end()) {
    // Written under a detached element, then held as the fragment.
    auto holder = std::make_unique<BuiltNode>(BuiltNode::kElement);
    // The holder is an element during the build, so that closing an item inside it comes back to
    // the holder and not to null.
    const size_t saved = built_->positions.size();
    built_->current = holder.get();
    build();
    built_->current = parent;
    // Positions that build left saved may point into the holder and are dropped. The minimum keeps
    // resize from adding null entries if build popped some.
    built_->positions.resize(std::min(saved, built_->positions.size()));
    bool elements = !holder->children.empty();
    for (const auto& c : holder->children) elements = elements && c->kind != BuiltNode::kText;
    // Nothing is kept under the key in this case, also when build wrote nothing, so the next call
    // runs build again.
    if (!elements) {
      // Text joins its neighbours: written in place, as build would have.
      for (auto& c : holder->children) parent->add(std::move(c));
      changed();
      return 255;
    }
    // The holder has no name and now stops counting as an element, so isElement and named are
    // false for it.
    holder->kind = BuiltNode::kDocument;
    known = built_->fragments.emplace(key, std::move(holder)).first;
  }
  auto place = std::make_unique<BuiltNode>(BuiltNode::kShared);
  // A plain pointer is enough: the map owns the fragment through a unique_ptr, so growth of the
  // map does not move it.
  place->shared = known->second.get();
  parent->add(std::move(place));
  built_->anyShared = true;
  changed();
  return 255;
}

uint8_t XmlDocument::appendDocument(const XmlDocument* other) {
  if (!other) return 0;
  if (built_) {
    if (!built_->current && built_->root()) return 0;
    // Null means that the other tree cannot be copied in this form, and both documents then go on
    // as libxml2 trees. The other document keeps its content either way.
    if (std::unique_ptr<BuiltNode> copy = other->copyRootBuilt()) {
      (built_->current ? built_->current : &built_->top)->add(std::move(copy));
      changed();
      return 255;
    }
  }
  // A tree only libxml2 holds (namespaces and the like) joins as one.
  useLibxml();
  const_cast<XmlDocument*>(other)->useLibxml();
  xmlNode* root = other && other->doc_ ? xmlDocGetRootElement(other->doc_) : nullptr;
  if (!root || !doc_) return 0;
  if (!current_ && xmlDocGetRootElement(doc_)) return 0;
  // The copy is deep and is made for doc_, so it does not depend on the other document's lifetime.
  xmlNode* copy = xmlDocCopyNode(root, doc_, 1);
  if (!copy) return 0;
  if (current_)
    xmlAddChild(current_, copy);
  else
    xmlDocSetRootElement(doc_, copy);
  changed();
  return 255;
}

// ------------------------------------------------------------ serialisation

const char* XmlDocument::dump(bool unindented) {
  const int form = unindented ? 1 : 0;
  // The kept text serves if it has the form asked for; received text serves both forms. Asking for
  // one form and then the other writes the document anew.
  if (!serializedValid_ || (serializedForm_ != form && serializedForm_ != kReceivedForm)) {
    serialized_ = built_ ? serializeBuilt(unindented) : doc_ ? serialize(doc_, nullptr, unindented) : std::string();
    serializedValid_ = true;
    serializedForm_ = form;
  }
  return serialized_.c_str();
}

bool XmlDocument::writeText(bool unindented, const std::function<bool(std::string_view)>& put) {
  const int form = unindented ? 1 : 0;
  // A built tree with no fitting text at hand is written to put piece by piece, without holding
  // the whole text or filling dump's store. Otherwise put gets the full text in one call.
  if (built_ && !(serializedValid_ && (serializedForm_ == form || serializedForm_ == kReceivedForm))) {
    std::string piece;
    return serializeBuilt(unindented, &put, &piece);
  }
  dump(unindented);
  return put(serialized_);
}

const char* XmlDocument::dumpNode(bool unindented) {
  useLibxml();
  // Kept apart from dump's text, so a pointer from dump stays valid. It is written anew on each
  // call, and without a current node it is empty.
  nodeText_ = current_ ? serialize(doc_, current_, unindented) : std::string();
  return nodeText_.c_str();
}

// Makes dump and writeText give back this text as it came instead of writing the tree out. It is
// not compared with the tree, so the caller must pass the text that belongs to it.
void XmlDocument::adoptReceivedText(std::string text) {
  serialized_ = std::move(text);
  serializedValid_ = true;
  serializedForm_ = kReceivedForm;
}
