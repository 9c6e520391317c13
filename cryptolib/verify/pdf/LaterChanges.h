// The later-changes analysis behind PdfSignatureReader::laterChanges, in
// three files:
//   LaterChangesIndex.cpp  the value helpers and the index every walk of
//                          one file shares (objects read once, object
//                          streams, same-object answers, the final graph);
//   LaterChangesWalk.cpp   the walk: what differs, the generic visits in
//                          their contexts, the field tree, the run over one
//                          signature;
//   LaterChangesRules.cpp  what each change level allows: the contexts, and
//                          the typed visits of the catalog, page tree, form,
//                          fields, annotations, structure tree and trailers,
//                          and the reasons said in Italian for the user.
//
// What later revisions change of the document as it stood at a
// signature's end, judged over the whole object graph: every object
// reachable from the final catalog is compared with the same object as the
// signed revisions left it, and each difference must be one the signature
// allows (a later signature, a filled field, an annotation, a /DSS...).
//
// The graph is walked in two kinds of visits. Typed visits know what an
// object is: the catalog, the page tree, the annotations of the pages, the
// interactive form and its fields; they compare such an object entry by
// entry, since a page may gain annotations while its content may not
// change. Every other object is visited in a context (shown on a page, part
// of a later signature, of a field's value, of an annotation, of a /DSS):
// it may differ only when its context allows it, and an object reached in
// several contexts must be allowed in each. A typed object reached in a
// context too is judged there as well, unless it is a page or field
// dictionary (then the reference names it in its own role, whose visit
// allows only what nothing else reads). Each object is visited at most
// once per context.
//
// Before the graph, each later revision's trailer and bytes: keys that say
// how the file is read may change, nothing else; every object in its bytes
// is one its section names there.
//
// The walks of one file share an index (LaterChangesIndex): each object is
// read once, however many signatures are judged, and that reading alone is
// charged to the reader's work bound; so is each later revision's trailer
// and bytes, told once for every signature before it. A walk judges only
// what can differ: the objects the revisions after its signature define,
// and the objects of the final document that reach them; whatever reaches
// none of them is the same object graph in both states, and its visits are
// left out: so is the judging of a field that was in the signed form and
// neither differs nor names what does. What a field dictionary says of the
// field tree (its name, type, value, kids) is read once for all walks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PdfSignatureReader.h"
#include "PdfTokenizer.h"

namespace pdf {

// Free entries in the history carry this stream number.
constexpr uint64_t kFreed = ~0ull;
// Decoded object streams kept at once while objects are read.
constexpr size_t kMaxCachedStreamBytes = 64ull << 20;
// Depth of the field tree followed (deeper /Kids are a change not allowed).
constexpr int kMaxFieldDepth = 64;

// One object's text and value, read from the file or an object stream.
struct ObjectValue {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  Value value;
  uint64_t after = 0;  // first byte after the value
  bool inStream = false;
  // The history entry read and its value's span: the references of that
  // value are indexed (a direct value taken from it has a span of its own).
  int64_t definition = -1;
  uint64_t definitionStart = 0, definitionEnd = 0;
};

// One entry of a dictionary.
struct Entry {
  Value value;
  std::string text;
};
using Entries = std::map<std::string, Entry>;

// The value's tokens, each followed by one blank: the same text for the
// same value however it is spaced.
std::string tokenText(const uint8_t* d, const Value& v);
// A dictionary's entries, the last of a key written twice.
Entries entries(const ObjectValue& o);
// Every key of either dictionary, in order.
std::set<std::string> keysOfEither(const Entries& x, const Entries& y);
// Whether an entry stands in both dictionaries with the same text.
bool sameEntry(const Entries& x, Entries::const_iterator i, const Entries& y, Entries::const_iterator j);
// Whether entry `key` of e (read from o) is the name `name`.
bool entryIsName(const ObjectValue& o, const Entries& e, const char* key, const char* name);
// The objects a value names, at any depth, in order (a reference itself
// names its object).
void referencesIn(const uint8_t* d, const Value& v, std::vector<uint64_t>* out);

// Where an object is reached: what may change it.
enum Context : uint8_t {
  kShown = 1,         // what a page or the document shows or does: never
  kSignature = 2,     // a later signature's field, widget and dictionary
  kTimeStamp = 4,     // a later document time-stamp's field and widget
  kFormValue = 8,     // a field's value and its widgets' appearances
  kAnnotation = 16,   // an annotation other than a widget, and its appearance
  kFree = 32,         // /DSS, /Metadata, /Extensions
  kLockedField = 64,  // value and appearance of a field a FieldMDP lock covers
  kTagging = 128,     // the structure tree (accessibility), which signing tools extend
};

// What a structure element reads aloud or copies in place of the content.
inline const std::set<std::string> kStructureTexts = {"ActualText", "Alt", "E", "Lang"};

// The entries by which an annotation attaches files (its file
// spec dictionary, its associated files).
inline const std::set<std::string> kAttachedFiles = {"AF", "FS"};

// The entries by which an annotation acts (its action, its actions on
// events): what the document does.
inline const std::set<std::string> kAnnotationActions = {"A", "AA"};

// The words a refusal uses for a context (LaterChangesRules.cpp).
const char* contextText(uint8_t c);
// A walk's reason (LaterChanges::what, English, for the log) said in
// Italian for the user, whole: the names a file supplies written by
// text::shownText; a reason it does not know is told as a change the
// signature does not allow (LaterChangesRules.cpp).
std::string changeText(const std::string& what);

// What every later-changes walk of one file shares, built at the first
// and kept while the reader holds the file: each object's definitions
// (newest first), what reading each definition once found (its value,
// where it lies, the objects it names), the object streams decoded, which
// pairs of definitions are the same object, and the graph of the final
// document turned around (which objects name which, its page tree).
class LaterChangesIndex {
 public:
  using Definition = PdfSignatureReader::Definition;
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit LaterChangesIndex(PdfSignatureReader& reader);

  uint32_t id(uint64_t n) const {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    return it == numbers_.end() || *it != n ? kNone : static_cast<uint32_t>(it - numbers_.begin());
  }
  // The newest definition of an object among the revisions skip does not
  // leave out: null when there is none or it frees the object.
  const Definition* newest(uint64_t n, const std::vector<bool>& skip) const;
  size_t indexOf(const Definition& d) const { return static_cast<size_t>(&d - r_.history_.data()); }
  // The definition's value, read once; false when it does not read.
  bool read(size_t h, ObjectValue* out);
  // The objects the value of a definition read names, in order.
  void references(size_t h, std::vector<uint64_t>* out) const {
    const Cached& c = cached_[h];
    out->assign(refs_.begin() + c.refStart, refs_.begin() + c.refStart + c.refCount);
  }
  // Whether two definitions were found the same object (-1: not asked yet).
  int same(size_t before, size_t after) const {
    auto it = same_.find(before * r_.history_.size() + after);
    return it == same_.end() ? -1 : it->second;
  }
  void setSame(size_t before, size_t after, bool same) { same_[before * r_.history_.size() + after] = same; }

  // Prepares a walk of the document with the revisions skip leaves out,
  // whose catalog is root, for a signature whose later revisions are
  // `later`: what they define may differ, and what reaches that is marked.
  // False when the final document could not be read whole.
  bool prepare(const std::vector<bool>& skip, const std::vector<bool>& later, uint64_t root);
  // An object whose generic visit can meet a difference: it may differ,
  // or names at any depth, through objects that are not page tree nodes,
  // one that may. A page tree node that does not differ itself never does:
  // generic visits stop at page tree nodes (their own visits judge them),
  // which is what keeps a page's /Parent from reaching every other page.
  bool reaches(uint64_t n) const {
    const uint32_t i = id(n);
    return i != kNone && reachStamp_[i] == epoch_;
  }
  // A page tree node whose own visit can meet a difference: it may
  // differ, or names (/Parent aside) an object that reaches one, or a kid
  // that is such a node.
  bool pageReaches(uint64_t n) const {
    const uint32_t i = id(n);
    return i != kNone && pageStamp_[i] == epoch_;
  }
  // What a field dictionary's definition says of the field tree, read
  // once for every walk: each key the last of those written, as entries()
  // takes it; its values lie in the definition's text (o.data of a read).
  struct FieldNode {
    bool hasName = false;  // /T is a string
    std::string name;
    int8_t type = 0;       // /FT: 0 absent, 1 /Sig, 2 anything else
    bool widget = false;   // /Subtype /Widget
    bool appearance = false;  // /AP written
    Value value;  // /V (kNone when absent)
    Value kids;   // /Kids (kNone when absent)
    // The objects its entries name but for /P, /Parent and /Kids (what a
    // field's judging visits).
    std::vector<uint64_t> named;
  };
  // The node of a dictionary read (o.definition set).
  const FieldNode& fieldNode(const ObjectValue& o);
  // A revision's trailer (a cross-reference stream's dictionary) without
  // the keys that say how the file is read, read once.
  const Entries& trailerKeys(uint32_t revision);
  // What a revision's bytes hold that its section does not name ("" when
  // nothing), told once.
  const std::string& unnamedBytes(uint32_t revision);

 private:
  // What reading a definition found: where its value starts (in the file,
  // or in its object stream's data) and the objects it names. Its value is
  // read again from there when a walk wants it.
  struct Cached {
    uint64_t start = 0;
    uint64_t valueStart = 0;  // a dictionary's or an array's span, taken again as it is
    uint64_t valueEnd = 0;
    uint64_t length = 0;     // end of the span it is read in
    uint64_t container = 0;  // its object stream's file offset
    uint64_t weight = 0;  // what reading its value again costs: its tokens and bytes
    uint32_t refStart = 0;
    uint32_t refCount = 0;
    uint8_t state = 0;  // 0 not read, 1 read, 2 does not read
    bool inStream = false;
    ValueKind kind = ValueKind::kNone;
  };
  struct Decoded {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> header;
    uint64_t first = 0;
  };
  struct Graph {
    std::vector<bool> skip;
    uint64_t root = 0;
    bool whole = true;
    std::vector<uint32_t> namedByStart;  // per object: where its namers start in namedBy
    std::vector<uint32_t> namedBy;       // the objects naming each object
    std::vector<uint8_t> pageNode;
    std::vector<uint32_t> treeParent;    // the page tree node whose /Kids named it first
  };
  const Decoded* stream(uint64_t offset, uint64_t number);
  void dropStreams() {
    if (cachedBytes_ <= kMaxCachedStreamBytes) return;
    streams_.clear();
    cachedBytes_ = 0;
  }
  uint32_t newestEntry(uint32_t i, const std::vector<bool>& skip) const;
  const Definition* newestById(uint32_t i, const std::vector<bool>& skip) const;
  std::string tellUnnamedBytes(uint32_t revision);
  void build(Graph* g);
  void pageTree(Graph* g);

  PdfSignatureReader& r_;
  std::vector<uint64_t> numbers_;   // the objects, by number: an object's id is its place here
  std::vector<uint32_t> defStart_;  // per object: where its definitions start in defs_
  std::vector<uint32_t> defs_;      // history indices, each object's newest first
  std::vector<uint32_t> revisionStart_;  // per revision: where its entries start in byRevision_
  std::vector<uint32_t> byRevision_;     // history indices by revision
  std::vector<Cached> cached_;           // per history entry
  std::vector<uint64_t> refs_;  // the objects each definition names
  std::vector<uint32_t> container_;  // per compressed entry: its object stream's definition (kNone: none)
  std::vector<uint32_t> heldStart_;  // per object: where the objects it holds as a stream start in held_
  std::vector<uint32_t> held_;       // the objects compressed entries place in each object stream
  std::map<uint64_t, Decoded> streams_;                           // by file offset
  size_t cachedBytes_ = 0;
  std::unordered_map<uint64_t, bool> same_;
  std::vector<Graph> graphs_;
  Graph* graph_ = nullptr;
  std::vector<uint32_t> reachStamp_, pageStamp_, heldStamp_;
  uint32_t epoch_ = 0;
  std::unordered_map<size_t, FieldNode> fieldNodes_;  // by history entry
  std::unordered_map<uint32_t, Entries> trailers_;
  std::unordered_map<uint32_t, std::string> unnamed_;
};

class LaterChangesWalk {
 public:
  using Definition = PdfSignatureReader::Definition;
  using Level = PdfSignatureReader::ChangeLevel;
  using FieldLock = PdfSignatureReader::FieldLock;
  LaterChangesWalk(PdfSignatureReader& reader, Level level, const std::vector<FieldLock>& locks)
      : r_(reader), level_(level), locks_(locks) {}

  PdfSignatureReader::LaterChanges run(uint64_t end, uint64_t upTo);

 private:
  // ---- reading ----
  bool read(const Definition& def, ObjectValue* out) { return index_->read(index_->indexOf(def), out); }
  // The object as the signed revisions left it, and as it is now.
  const Definition* certified(uint64_t n) const { return index_->newest(n, skipBefore_); }
  const Definition* current(uint64_t n) const { return index_->newest(n, skipNow_); }
  bool readAt(bool before, uint64_t n, ObjectValue* out) {
    const Definition* def = before ? certified(n) : current(n);
    return def && read(*def, out);
  }
  // A value, or the object a reference names, in one state.
  bool resolve(bool before, const ObjectValue& holder, const Value& v, ObjectValue* out);
  // References inside a value at any depth, in order.
  std::vector<uint64_t> references(const ObjectValue& o, const Value& v);
  // Calls f with each top-level item of an array (a value in the array's
  // own text).
  template <typename F>
  void forEachItem(const ObjectValue& arr, F&& f) {
    if (arr.value.kind != ValueKind::kArray) return;
    Tokenizer at(arr.data, arr.value.end, arr.value.start);
    at.next();  // "["
    for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at)) {
      ObjectValue o = arr;
      o.value = item;
      o.inStream = true;  // a direct value has no stream of its own
      f(o);
    }
  }
  bool streamBytes(const ObjectValue& o, std::vector<uint8_t>* decoded, const uint8_t** raw, uint64_t* rawLength,
                   Filter* filter);
  bool sameObject(const Definition& before, const Definition& after);
  bool differs(uint64_t n);
  // Whether a field's judging can meet a difference: the field may differ,
  // or an object it names (but for its page, parent and kids, which it
  // does not visit) may reach one. Else it and all it visits are as they
  // were signed.
  bool meetsChange(uint64_t n);
  // The object is defined in both states under two generations: a
  // reference names it in one of them at most (any other is null).
  bool regenerated(uint64_t n) const {
    const Definition* a = certified(n);
    const Definition* b = current(n);
    return a && b && a->generation != b->generation;
  }

  // ---- judging ----
  bool allowed(uint8_t context) const;
  void fail(uint64_t object, const std::string& what) {
    if (failed_) return;
    failed_ = true;
    object_ = object;
    what_ = what;
  }
  void visit(uint64_t n, uint8_t context) {
    if (n != 0) queue_.emplace_back(n, context);
  }
  void visitValue(const ObjectValue& holder, const Value& v, uint8_t context) {
    for (uint64_t n : references(holder, v)) visit(n, context);
  }
  void runGenericVisits();

  void walkCatalog(uint64_t root);
  void walkPageTree(const ObjectValue& catalog, const Value& pages);
  void judgeAnnots(uint64_t page, const ObjectValue* before, const Value* beforeAnnots, const ObjectValue& after,
                   const Value* afterAnnots);
  void walkForm(const ObjectValue* before, const Value* beforeForm, const ObjectValue& after, const Value& afterForm);
  bool redrawsFields(bool before, const ObjectValue& form);
  void judgeResourcesGrown(const ObjectValue* before, const Value* beforeDr, const ObjectValue& after,
                           const Value& afterDr);
  void collectFields(bool before, const ObjectValue& holder, const Value& fields);
  void judgeField(uint64_t n);
  bool lockedOnFilling(uint64_t n, const std::string& key, const ObjectValue& before, const ObjectValue& after);
  bool orphanSignature(uint64_t n);
  bool certifiedOrphanSignature(uint64_t n);
  // Whether n, of the signed form, is (a widget of) a signature field
  // signed then, read up /Kids and /Parent alike.
  bool signedField(uint64_t n);
  bool signedWidget(uint64_t n);
  void judgeAnnotation(uint64_t n);
  void visitAnnotationEntries(const ObjectValue& o);
  bool lockedName(const std::string& name) const;
  bool namedInRole(uint64_t n);
  bool isStream(const ObjectValue& o) const;
  void judgeTrailer(uint32_t revision, uint32_t certifiedRevision);
  void judgeStructureElement(uint64_t n, const ObjectValue& after);
  std::string parentName(uint64_t n);

  PdfSignatureReader& r_;
  LaterChangesIndex* index_ = nullptr;  // the reader's, made by the first walk that compares
  const Level level_;
  const std::vector<FieldLock>& locks_;
  std::vector<bool> skipBefore_;  // revisions left out of the signed state
  std::vector<bool> skipNow_;     // and of the final one
  std::unordered_map<uint64_t, bool> differs_;
  // Objects judged by typed visits: generic visits stop at them.
  std::unordered_set<uint64_t> structural_;
  std::unordered_set<uint64_t> pageNodes_;
  // Fields, by object number: their qualified name, whether a signature
  // field, and the field whose /Kids name them (0 for a root).
  struct Field {
    std::string name;
    bool signature = false;
    bool timeStamp = false;
    bool widget = false;
    uint64_t parent = 0;
  };
  std::unordered_map<uint64_t, Field> fields_;           // the final form
  std::unordered_map<uint64_t, Field> certifiedFields_;  // the signed form
  std::unordered_set<uint64_t> annotations_;             // non-field annotations of the final pages
  std::unordered_set<uint64_t> certifiedAnnotations_;    // every annotation named by a signed page
  std::vector<std::pair<uint64_t, uint8_t>> queue_;
  std::unordered_map<uint64_t, uint8_t> visited_;
  bool failed_ = false;
  uint64_t object_ = 0;
  std::string what_;
};

}  // namespace pdf
