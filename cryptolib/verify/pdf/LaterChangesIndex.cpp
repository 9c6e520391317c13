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
// left out.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "PdfSignatureReader.h"

using namespace pdf;

namespace {

// Free entries in the history carry this stream number.
constexpr uint64_t kFreed = ~0ull;
// Decoded object streams kept at once while objects are read.
constexpr size_t kMaxCachedStreamBytes = 64ull << 20;
// Depth of the field tree followed (deeper /Kids are a change not allowed).
constexpr int kMaxFieldDepth = 64;

// The value's tokens, each followed by one blank: the same text for the
// same value however it is spaced.
std::string tokenText(const uint8_t* d, const Value& v) {
  Tokenizer tk(d, v.end, v.start);
  std::string out;
  for (;;) {
    Token t = tk.next();
    if (t.kind == TokenKind::kEnd || t.kind == TokenKind::kBroken) break;
    out.append(reinterpret_cast<const char*>(d + t.start), t.end - t.start);
    out += ' ';
  }
  return out;
}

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

// A dictionary's entries, the last of a key written twice.
Entries entries(const ObjectValue& o) {
  Entries out;
  if (o.value.kind != ValueKind::kDict) return out;
  Tokenizer tk(o.data, o.value.end, o.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token& key, const Value& v) {
    out[nameText(o.data, key)] = Entry{v, tokenText(o.data, v)};
  });
  return out;
}

// Every key of either dictionary, in order.
std::set<std::string> keysOfEither(const Entries& x, const Entries& y) {
  std::set<std::string> keys;
  for (auto& [k, e] : x) keys.insert(k);
  for (auto& [k, e] : y) keys.insert(k);
  return keys;
}

// Whether an entry stands in both dictionaries with the same text.
bool sameEntry(const Entries& x, Entries::const_iterator i, const Entries& y, Entries::const_iterator j) {
  return i != x.end() && j != y.end() && i->second.text == j->second.text;
}

// Whether entry `key` of e (read from o) is the name `name`.
bool entryIsName(const ObjectValue& o, const Entries& e, const char* key, const char* name) {
  auto it = e.find(key);
  return it != e.end() && it->second.value.kind == ValueKind::kName && isName(o.data, it->second.value.first, name);
}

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
const std::set<std::string> kStructureTexts = {"ActualText", "Alt", "E", "Lang"};

const char* contextText(uint8_t c) {
  switch (c) {
    case kSignature: return "a signature field";
    case kTimeStamp: return "a document time-stamp";
    case kFormValue: return "a field's value or appearance";
    case kAnnotation: return "an annotation";
    case kFree: return "validation data or metadata";
    case kLockedField: return "a field locked by a signature";
    case kTagging: return "the structure tree";
    default: return "what the document shows";
  }
}

// Appends N when the tokens a, b, t are "N G R".
void takeReference(const uint8_t* d, const Token& a, const Token& b, const Token& t, std::vector<uint64_t>* out) {
  uint64_t number = 0, generation = 0;
  if (isKeyword(d, t, "R") && a.kind == TokenKind::kInteger && b.kind == TokenKind::kInteger &&
      unsignedValue(d, a, &number) && unsignedValue(d, b, &generation))
    out->push_back(number);
}

// The objects a value names, at any depth, in order (a reference itself
// names its object).
void referencesIn(const uint8_t* d, const Value& v, std::vector<uint64_t>* out) {
  if (v.kind == ValueKind::kReference) {
    out->push_back(v.number);
    return;
  }
  if (v.kind != ValueKind::kDict && v.kind != ValueKind::kArray) return;
  Tokenizer tk(d, v.end, v.start);
  Token a, b;  // the two tokens before the current one
  for (;;) {
    Token t = tk.next();
    if (t.kind == TokenKind::kEnd || t.kind == TokenKind::kBroken) break;
    takeReference(d, a, b, t, out);
    a = b;
    b = t;
  }
}

// The objects an array's items name that are references themselves.
void itemsNamed(const uint8_t* d, const Value& array, std::vector<uint64_t>* out) {
  Tokenizer at(d, array.end, array.start);
  at.next();  // "["
  for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at))
    if (item.kind == ValueKind::kReference) out->push_back(item.number);
}

// readValue and referencesIn in one pass over the tokens: the value, the
// objects it names appended to refs (none when it does not read), and how
// many tokens it holds.
Value readValueNaming(Tokenizer& tk, std::vector<uint64_t>* refs, uint64_t* tokens) {
  Tokenizer ahead = tk;
  const Token t = ahead.next();
  *tokens = 1;
  if (t.kind != TokenKind::kArrayOpen && t.kind != TokenKind::kDictOpen) {
    const Value v = readValue(tk);
    if (v.kind == ValueKind::kReference) refs->push_back(v.number);
    return v;
  }
  const uint8_t* d = tk.data();
  const size_t mark = refs->size();
  tk.next();  // t
  Token a, b = t;  // the two tokens before the current one
  for (uint64_t depth = 1;;) {
    const Token in = tk.next();
    if (in.kind == TokenKind::kEnd || in.kind == TokenKind::kBroken) break;
    ++*tokens;
    takeReference(d, a, b, in, refs);
    a = b;
    b = in;
    if (in.kind == TokenKind::kArrayOpen || in.kind == TokenKind::kDictOpen) {
      ++depth;
    } else if ((in.kind == TokenKind::kArrayClose || in.kind == TokenKind::kDictClose) && --depth == 0) {
      if ((t.kind == TokenKind::kArrayOpen) != (in.kind == TokenKind::kArrayClose)) break;
      Value v;
      v.kind = t.kind == TokenKind::kArrayOpen ? ValueKind::kArray : ValueKind::kDict;
      v.first = t;
      v.start = t.start;
      v.end = in.end;
      return v;
    }
  }
  refs->resize(mark);
  return Value{};
}

}  // namespace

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
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> containers_;  // (revision, number) -> offset
  std::map<uint64_t, Decoded> streams_;                           // by file offset
  size_t cachedBytes_ = 0;
  std::unordered_map<uint64_t, bool> same_;
  std::vector<Graph> graphs_;
  Graph* graph_ = nullptr;
  std::vector<uint32_t> reachStamp_, pageStamp_;
  uint32_t epoch_ = 0;
  std::unordered_map<uint32_t, Entries> trailers_;
  std::unordered_map<uint32_t, std::string> unnamed_;
};

LaterChangesIndex::LaterChangesIndex(PdfSignatureReader& reader) : r_(reader) {
  const std::vector<Definition>& history = r_.history_;
  numbers_.reserve(history.size());
  for (const Definition& h : history) numbers_.push_back(h.objectNumber);
  std::sort(numbers_.begin(), numbers_.end());
  numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
  std::vector<uint32_t> count(numbers_.size(), 0);
  std::vector<uint32_t> of(history.size());
  uint32_t revisions = static_cast<uint32_t>(r_.revisions_.size());
  std::vector<uint32_t> perRevision(revisions + 1, 0);
  for (size_t h = 0; h < history.size(); ++h) {
    of[h] = id(history[h].objectNumber);
    ++count[of[h]];
    ++perRevision[std::min(history[h].revision, revisions)];
    if (history[h].streamNumber == 0)
      containers_.emplace(std::make_pair(history[h].revision, history[h].objectNumber), history[h].offset);
  }
  defStart_.assign(count.size() + 1, 0);
  for (size_t i = 0; i < count.size(); ++i) defStart_[i + 1] = defStart_[i] + count[i];
  defs_.resize(history.size());
  std::vector<uint32_t> fill(defStart_.begin(), defStart_.end() - 1);
  for (size_t h = 0; h < history.size(); ++h) defs_[fill[of[h]]++] = static_cast<uint32_t>(h);
  revisionStart_.assign(revisions + 2, 0);
  for (uint32_t k = 0; k <= revisions; ++k) revisionStart_[k + 1] = revisionStart_[k] + perRevision[k];
  byRevision_.resize(history.size());
  std::vector<uint32_t> at(revisionStart_.begin(), revisionStart_.end() - 1);
  for (size_t h = 0; h < history.size(); ++h)
    byRevision_[at[std::min(history[h].revision, revisions)]++] = static_cast<uint32_t>(h);
  cached_.resize(history.size());
  reachStamp_.assign(count.size(), 0);
  pageStamp_.assign(count.size(), 0);
}

const LaterChangesIndex::Definition* LaterChangesIndex::newestById(uint32_t i, const std::vector<bool>& skip) const {
  for (uint32_t k = defStart_[i]; k < defStart_[i + 1]; ++k) {
    const Definition& h = r_.history_[defs_[k]];
    if (h.revision >= skip.size() || skip[h.revision]) continue;
    return h.streamNumber == kFreed ? nullptr : &h;
  }
  return nullptr;
}

const LaterChangesIndex::Definition* LaterChangesIndex::newest(uint64_t n, const std::vector<bool>& skip) const {
  const uint32_t i = id(n);
  return i == kNone ? nullptr : newestById(i, skip);
}

const LaterChangesIndex::Decoded* LaterChangesIndex::stream(uint64_t offset, uint64_t number) {
  auto it = streams_.find(offset);
  if (it != streams_.end()) return &it->second;
  Decoded dec;
  if (!r_.decodeObjectStream(offset, number, &dec.bytes, &dec.header, &dec.first)) return nullptr;
  cachedBytes_ += dec.bytes.size();
  return &streams_.emplace(offset, std::move(dec)).first->second;
}

bool LaterChangesIndex::read(size_t h, ObjectValue* out) {
  const Definition& def = r_.history_[h];
  Cached& c = cached_[h];
  if (c.state == 2) return false;
  if (c.state == 1) {
    // Taken again by a later walk, which reads its entries again: charged
    // by its tokens (a long string by its bytes, sixteen to a unit), so
    // that the walks of many signatures stay bounded while a signature's
    // /Contents read by every older signature's walk costs little.
    if (!r_.spend(c.weight)) return false;
    const uint8_t* data = r_.data_;
    if (c.inStream) {
      const Decoded* dec = stream(c.container, def.streamNumber);
      if (!dec) return false;
      data = dec->bytes.data();
    }
    out->data = data;
    out->length = c.length;
    if (c.kind == ValueKind::kDict || c.kind == ValueKind::kArray) {
      // Not read again: its span and first token are known.
      const bool dict = c.kind == ValueKind::kDict;
      out->value = Value{};
      out->value.kind = c.kind;
      out->value.first = Token{dict ? TokenKind::kDictOpen : TokenKind::kArrayOpen, c.valueStart,
                               c.valueStart + (dict ? 2 : 1)};
      out->value.start = c.valueStart;
      out->value.end = c.valueEnd;
      out->after = c.valueEnd;
    } else {
      Tokenizer tk(data, c.length, c.start);
      out->value = readValue(tk);
      out->after = tk.position();
    }
    out->inStream = c.inStream;
    out->definition = static_cast<int64_t>(h);
    out->definitionStart = out->value.start;
    out->definitionEnd = out->value.end;
    return true;
  }
  c.state = 2;
  if (def.streamNumber == kFreed) return false;
  const uint8_t* data = r_.data_;
  uint64_t length = r_.length_, start = 0;
  if (def.streamNumber == 0) {
    if (def.offset >= length) return false;
    Tokenizer tk(data, length, def.offset);
    uint64_t number = 0, generation = 0;
    if (!readObjectHeader(tk, &number, &generation) || number != def.objectNumber || generation != def.generation)
      return false;
    start = tk.position();
  } else {
    auto container = containers_.find({def.revision, def.streamNumber});
    if (container == containers_.end()) return false;
    const Decoded* dec = stream(container->second, def.streamNumber);
    if (!dec) return false;
    if (def.streamIndex >= dec->header.size() || dec->header[def.streamIndex].first != def.objectNumber) return false;
    data = dec->bytes.data();
    start = dec->first + dec->header[def.streamIndex].second;
    length = def.streamIndex + 1 < dec->header.size() ? dec->first + dec->header[def.streamIndex + 1].second
                                                      : dec->bytes.size();
    if (start > length) return false;
    c.inStream = true;
    c.container = container->second;
  }
  Tokenizer tk(data, length, start);
  const size_t first = refs_.size();
  uint64_t tokens = 0;
  const Value v = readValueNaming(tk, &refs_, &tokens);
  if (v.kind == ValueKind::kNone || !r_.spend(tk.position() - start) || refs_.size() > UINT32_MAX) {
    refs_.resize(first);
    return false;
  }
  c.state = 1;
  c.weight = tokens + (v.end - v.start) / 16;
  c.start = start;
  c.valueStart = v.start;
  c.valueEnd = v.end;
  c.kind = v.kind;
  c.length = length;
  c.refStart = static_cast<uint32_t>(first);
  c.refCount = static_cast<uint32_t>(refs_.size() - first);
  out->data = data;
  out->length = length;
  out->value = v;
  out->after = tk.position();
  out->inStream = c.inStream;
  out->definition = static_cast<int64_t>(h);
  out->definitionStart = v.start;
  out->definitionEnd = v.end;
  return true;
}

// The final document read whole: who names whom, and its page tree.
void LaterChangesIndex::build(Graph* g) {
  const uint32_t objects = static_cast<uint32_t>(defStart_.size() - 1);
  std::vector<uint32_t> count(objects + 1, 0);
  std::vector<uint32_t> finalDef(objects, kNone);
  for (uint32_t i = 0; i < objects; ++i) {
    const Definition* d = newestById(i, g->skip);
    ObjectValue o;
    if (!d || !read(indexOf(*d), &o)) continue;
    dropStreams();  // nothing read here is held
    finalDef[i] = static_cast<uint32_t>(indexOf(*d));
    const Cached& c = cached_[finalDef[i]];
    for (uint64_t k = c.refStart; k < uint64_t{c.refStart} + c.refCount; ++k) {
      const uint32_t j = id(refs_[k]);
      if (j != kNone) ++count[j];
    }
  }
  // A reading stopped by the work bound leaves the graph unknown.
  g->whole = r_.scanBudget_ > 0;
  g->namedByStart.assign(objects + 1, 0);
  for (uint32_t i = 0; i < objects; ++i) g->namedByStart[i + 1] = g->namedByStart[i] + count[i];
  g->namedBy.resize(g->namedByStart[objects]);
  std::vector<uint32_t> fill(g->namedByStart.begin(), g->namedByStart.end() - 1);
  for (uint32_t i = 0; i < objects; ++i) {
    if (finalDef[i] == kNone) continue;
    const Cached& c = cached_[finalDef[i]];
    for (uint64_t k = c.refStart; k < uint64_t{c.refStart} + c.refCount; ++k) {
      const uint32_t j = id(refs_[k]);
      if (j != kNone) g->namedBy[fill[j]++] = i;
    }
  }
  pageTree(g);
}

// The page tree exactly as a walk follows it (walkPageTree): from the
// catalog's /Pages through every /Kids (an array, or an object holding
// one), an entry written twice read as its last one, as entries() reads
// it. A node the walk would judge and this tree missed would be pruned
// unjudged: the two must not differ.
void LaterChangesIndex::pageTree(Graph* g) {
  const uint32_t objects = static_cast<uint32_t>(defStart_.size() - 1);
  g->pageNode.assign(objects, 0);
  g->treeParent.assign(objects, kNone);
  auto entry = [&](const ObjectValue& o, const char* name, Value* out) {
    if (o.value.kind != ValueKind::kDict) return false;
    Tokenizer tk(o.data, o.value.end, o.value.start);
    tk.next();  // "<<"
    bool found = false;
    readDictionary(tk, [&](const Token& key, const Value& v) {
      if (nameText(o.data, key) == name) {
        *out = v;
        found = true;
      }
    });
    return found;
  };
  auto finalValue = [&](uint64_t n, ObjectValue* o) {
    const Definition* d = newest(n, g->skip);
    return d && read(indexOf(*d), o);
  };
  ObjectValue catalog;
  Value pages;
  if (!finalValue(g->root, &catalog) || !entry(catalog, "Pages", &pages) || pages.kind != ValueKind::kReference ||
      id(pages.number) == kNone)
    return;
  std::vector<uint32_t> work = {id(pages.number)};
  g->pageNode[work.back()] = 1;
  std::vector<uint64_t> kids;
  while (!work.empty()) {
    const uint32_t i = work.back();
    work.pop_back();
    ObjectValue node, array;
    Value v;
    if (!finalValue(r_.history_[defs_[defStart_[i]]].objectNumber, &node) || !entry(node, "Kids", &v)) continue;
    kids.clear();
    // The kids named at the array's top level (what a kid written in the
    // array names is shown, not a node).
    if (v.kind == ValueKind::kReference) {
      if (finalValue(v.number, &array) && array.value.kind == ValueKind::kArray) itemsNamed(array.data, array.value, &kids);
    } else if (v.kind == ValueKind::kArray) {
      itemsNamed(node.data, v, &kids);
    }
    for (uint64_t k : kids) {
      const uint32_t j = id(k);
      if (j == kNone || g->pageNode[j]) continue;
      g->pageNode[j] = 1;
      g->treeParent[j] = i;
      work.push_back(j);
    }
  }
}

bool LaterChangesIndex::prepare(const std::vector<bool>& skip, const std::vector<bool>& later, uint64_t root) {
  dropStreams();  // between walks nothing read is held
  graph_ = nullptr;
  for (Graph& g : graphs_)
    if (g.skip == skip && g.root == root) graph_ = &g;
  if (!graph_) {
    // The final documents judged are few (the file's, the one the newest
    // signature covers): the last ones are kept.
    if (graphs_.size() >= 2) graphs_.erase(graphs_.begin());
    graphs_.emplace_back();
    graph_ = &graphs_.back();
    graph_->skip = skip;
    graph_->root = root;
    build(graph_);
  }
  const Graph& g = *graph_;
  if (!g.whole) return false;
  if (++epoch_ == 0) {
    std::fill(reachStamp_.begin(), reachStamp_.end(), 0);
    std::fill(pageStamp_.begin(), pageStamp_.end(), 0);
    epoch_ = 1;
  }
  // What the later revisions define may differ; then, going back along
  // the names, what reaches it. A page tree node stops a generic visit:
  // it passes its mark only to the node whose /Kids hold it.
  std::vector<uint32_t> work;
  auto mark = [&](uint32_t i, bool page) {
    std::vector<uint32_t>& stamp = page ? pageStamp_ : reachStamp_;
    if (stamp[i] == epoch_) return;
    stamp[i] = epoch_;
    work.push_back(i);
  };
  for (uint32_t k = 0; k < later.size() && k + 1 < revisionStart_.size(); ++k) {
    if (!later[k] || (k < skip.size() && skip[k])) continue;
    for (uint32_t e = revisionStart_[k]; e < revisionStart_[k + 1]; ++e) {
      const uint32_t i = id(r_.history_[byRevision_[e]].objectNumber);
      mark(i, false);
      if (g.pageNode[i]) mark(i, true);
    }
  }
  uint64_t marked = 0;
  while (!work.empty()) {
    const uint32_t i = work.back();
    work.pop_back();
    ++marked;
    if (g.pageNode[i]) {
      if (g.treeParent[i] != kNone) mark(g.treeParent[i], true);
      continue;
    }
    marked += g.namedByStart[i + 1] - g.namedByStart[i];
    for (uint32_t k = g.namedByStart[i]; k < g.namedByStart[i + 1]; ++k) {
      const uint32_t p = g.namedBy[k];
      mark(p, g.pageNode[p] != 0);
    }
  }
  // The walk's share of the work bound: what it marked and the names it
  // followed back, so that many signatures over many revisions cannot make
  // the judging quadratic.
  return r_.spend(marked);
}

const Entries& LaterChangesIndex::trailerKeys(uint32_t revision) {
  auto it = trailers_.find(revision);
  if (it != trailers_.end()) return it->second;
  static const std::set<std::string> kSectionKeys = {"Size", "Prev", "XRefStm", "ID",     "Info",       "Type",
                                                     "W",    "Index", "Length", "Filter", "DecodeParms"};
  const PdfSignatureReader::Revision& rev = r_.revisions_[revision];
  ObjectValue o;
  o.data = r_.data_;
  o.length = r_.length_;
  Tokenizer tk(r_.data_, rev.trailerEnd, rev.trailerStart);
  o.value = readValue(tk);
  Entries e = entries(o);
  for (const std::string& key : kSectionKeys) e.erase(key);
  return trailers_.emplace(revision, std::move(e)).first->second;
}

const std::string& LaterChangesIndex::unnamedBytes(uint32_t revision) {
  auto it = unnamed_.find(revision);
  if (it == unnamed_.end()) it = unnamed_.emplace(revision, tellUnnamedBytes(revision)).first;
  return it->second;
}

// The bytes of a later revision, from the end of the one before it to its
// cross-reference section, are objects its section names where they stand
// (a hybrid section's cross-reference stream too), and nothing else: a
// reader that repairs the file would read any other.
std::string LaterChangesIndex::tellUnnamedBytes(uint32_t revision) {
  // What the section names: file objects by offset (number, generation),
  // objects of object streams (stream, index, number).
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> named;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> inStreams;
  for (uint32_t e = revisionStart_[revision]; e < revisionStart_[revision + 1]; ++e) {
    const Definition& h = r_.history_[byRevision_[e]];
    if (h.streamNumber == kFreed) continue;
    if (h.streamNumber == 0) named.emplace(h.offset, std::make_pair(h.objectNumber, h.generation));
    else inStreams.emplace(h.streamNumber, h.streamIndex, h.objectNumber);
  }
  const PdfSignatureReader::Revision& rev = r_.revisions_[revision];
  const uint8_t* d = r_.data_;
  uint64_t start = 0;
  bool known = false;
  for (const PdfSignatureReader::Revision& other : r_.revisions_)
    if (other.end != PdfSignatureReader::kNoOffset && other.end <= rev.sectionOffset && other.end >= start) {
      start = other.end;
      known = true;
    }
  if (!known) return "a later revision whose start is not known";
  Tokenizer tk(d, rev.sectionOffset, start);
  for (;;) {
    const uint64_t from = tk.position();
    tk.skipWhite();
    const uint64_t at = tk.position();
    if (at >= rev.sectionOffset) return std::string();
    uint64_t number = 0, generation = 0;
    if (!readObjectHeader(tk, &number, &generation)) return "bytes in a later revision that are no object";
    // Named at its first byte, or (as readers take it) at blanks before it.
    bool isNamed = at == rev.xrefStm;
    for (uint64_t p = from; p <= at && !isNamed; ++p) {
      auto it = named.find(p);
      isNamed = it != named.end() && it->second == std::make_pair(number, generation);
    }
    if (!isNamed) return "an object in a later revision that its section does not name";
    const uint64_t valueStart = tk.position();
    const Value v = readValue(tk);
    if (v.kind == ValueKind::kNone) return "an object in a later revision that does not read";
    Token t = tk.next();
    if (isKeyword(d, t, "stream") && v.kind == ValueKind::kDict) {
      StreamObject so;
      Tokenizer dt(d, v.end, v.start);
      dt.next();  // "<<"
      bool objectStream = false;
      readDictionary(dt, [&](const Token& key, const Value& e) {
        bool taken = false;
        takeStreamKey(d, key, e, &so, &taken);
        if (!taken && isName(d, key, "Type") && e.kind == ValueKind::kName && isName(d, e.first, "ObjStm"))
          objectStream = true;
      });
      if (objectStream) {
        // Each object it holds is named by this section in its place.
        std::vector<uint8_t> decoded;
        std::vector<std::pair<uint64_t, uint64_t>> header;
        uint64_t first = 0;
        if (!r_.decodeObjectStream(at, number, &decoded, &header, &first))
          return "an object stream in a later revision that does not read";
        for (uint64_t i = 0; i < header.size(); ++i)
          if (!inStreams.count({number, i, header[i].first}))
            return "an object in a later revision's object stream that its section does not name";
      }
      uint64_t p = tk.position(), length = 0;
      if (p < rev.sectionOffset && d[p] == '\r') ++p;
      if (p < rev.sectionOffset && d[p] == '\n') ++p;
      if (!r_.resolveLength(so.length, &length) || length > rev.sectionOffset - p)
        return "a stream in a later revision whose length does not read";
      tk.setPosition(p + length);
      if (!isKeyword(d, tk.next(), "endstream")) return "a stream in a later revision that does not end";
      t = tk.next();
    }
    if (!isKeyword(d, t, "endobj")) return "an object in a later revision that does not end";
    if (!r_.spend(tk.position() - valueStart)) return "the work bound passed";
  }
}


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
  void judgeResourcesGrown(const ObjectValue* before, const Value* beforeDr, const ObjectValue& after,
                           const Value& afterDr);
  void collectFields(bool before, const ObjectValue& holder, const Value& fields);
  void judgeField(uint64_t n);
  bool orphanSignature(uint64_t n);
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

bool LaterChangesWalk::resolve(bool before, const ObjectValue& holder, const Value& v, ObjectValue* out) {
  if (v.kind == ValueKind::kReference) {
    if (regenerated(v.number)) {
      fail(v.number, "an object written under another generation");
      return false;
    }
    return readAt(before, v.number, out);
  }
  if (v.kind == ValueKind::kNone) return false;
  *out = holder;
  out->value = v;
  out->inStream = true;  // a direct value has no stream of its own
  return true;
}

std::vector<uint64_t> LaterChangesWalk::references(const ObjectValue& o, const Value& v) {
  std::vector<uint64_t> out;
  // An object's whole value: what its reading found.
  if (o.definition >= 0 && v.start == o.definitionStart && v.end == o.definitionEnd)
    index_->references(static_cast<size_t>(o.definition), &out);
  else
    referencesIn(o.data, v, &out);
  return out;
}

// A stream's data: decoded when its /Filter is one the reader decodes
// (FlateDecode or LZWDecode, with their /DecodeParms), else the raw bytes
// alone, as viewers draw them (they ignore /DecodeParms without /Filter).
bool LaterChangesWalk::streamBytes(const ObjectValue& o, std::vector<uint8_t>* decoded, const uint8_t** raw,
                                   uint64_t* rawLength, Filter* filter) {
  *raw = nullptr;
  *rawLength = 0;
  *filter = Filter::kNone;
  decoded->clear();
  if (o.inStream || o.value.kind != ValueKind::kDict) return true;  // not a stream
  Tokenizer tk(o.data, o.length, o.after);
  if (!isKeyword(o.data, tk.next(), "stream")) return true;
  // Filter and parameters, as the stream reader takes them.
  StreamObject so;
  so.dataStart = 0;
  {
    Tokenizer dt(o.data, o.value.end, o.value.start);
    dt.next();  // "<<"
    bool taken = false;
    readDictionary(dt, [&](const Token& key, const Value& v) { takeStreamKey(o.data, key, v, &so, &taken); });
  }
  uint64_t p = tk.position();
  if (p < o.length && o.data[p] == '\r') ++p;
  if (p < o.length && o.data[p] == '\n') ++p;
  uint64_t length = 0;
  if (!r_.resolveLength(so.length, &length) || length > o.length - p) return false;
  so.dataStart = p;
  *raw = o.data + p;
  *rawLength = length;
  *filter = so.filter;
  if (!r_.spend(length)) return false;
  if (so.filter == Filter::kFlate || so.filter == Filter::kLzw) {
    if (decodeStreamData(so, o.data, o.length, length, decoded) != StreamStatus::kOk) decoded->clear();
    else if (!r_.spend(decoded->size())) return false;
  }
  return true;
}

bool LaterChangesWalk::sameObject(const Definition& before, const Definition& after) {
  ObjectValue a, b;
  if (!read(before, &a) || !read(after, &b)) return false;
  if (a.value.kind != b.value.kind) return false;
  if (a.value.kind != ValueKind::kDict) return tokenText(a.data, a.value) == tokenText(b.data, b.value);
  Entries x = entries(a), y = entries(b);
  std::vector<uint8_t> dx, dy;
  const uint8_t *rx = nullptr, *ry = nullptr;
  uint64_t nx = 0, ny = 0;
  Filter fx = Filter::kNone, fy = Filter::kNone;
  if (!streamBytes(a, &dx, &rx, &nx, &fx) || !streamBytes(b, &dy, &ry, &ny, &fy)) return false;
  if ((rx == nullptr) != (ry == nullptr)) return false;
  if (rx == nullptr) {
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || i->second.text != j->second.text) return false;
    return true;
  }
  // Streams: the whole dictionary the same (every key but /Length, whose
  // value follows the bytes: /Filter and /DecodeParms included), and the
  // same bytes as written, or, under a filter decoded here, the same bytes
  // once decoded.
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
    if (i->first != j->first || (i->first != "Length" && i->second.text != j->second.text)) return false;
  if (nx == ny && (nx == 0 || std::memcmp(rx, ry, nx) == 0)) return true;
  if (fx != fy || (fx != Filter::kFlate && fx != Filter::kLzw)) return false;
  if ((dx.empty() && nx) || (dy.empty() && ny)) return false;  // did not decode
  return dx.size() == dy.size() && (dx.empty() || std::memcmp(dx.data(), dy.data(), dx.size()) == 0);
}

bool LaterChangesWalk::differs(uint64_t n) {
  auto it = differs_.find(n);
  if (it != differs_.end()) return it->second;
  const Definition* a = certified(n);
  const Definition* b = current(n);
  bool d;
  if (!a && !b) d = false;
  else if (!a || !b) d = true;
  else if (a == b) d = false;
  else if (regenerated(n)) d = true;  // what "n g R" names is there in one state only
  else if (a->streamNumber == 0 && b->streamNumber == 0 && a->offset == b->offset) d = false;
  else {
    // Asked once for the file: the same pair comes back for every older signature.
    const int same = index_->same(index_->indexOf(*a), index_->indexOf(*b));
    d = same >= 0 ? same == 0 : !sameObject(*a, *b);
    if (same < 0) index_->setSame(index_->indexOf(*a), index_->indexOf(*b), !d);
  }
  differs_.emplace(n, d);
  return d;
}

bool LaterChangesWalk::allowed(uint8_t context) const {
  switch (context) {
    case kFree:
    case kTimeStamp:
      return true;
    case kSignature:
    case kFormValue:
    case kTagging:
      return level_ >= Level::kFormFilling;
    case kAnnotation:
      return level_ >= Level::kAnnotating;
    default:
      return false;
  }
}

void LaterChangesWalk::runGenericVisits() {
  while (!queue_.empty() && !failed_) {
    const auto [n, context] = queue_.back();
    queue_.pop_back();
    // Nothing it reaches can differ (a page tree node is judged by its own
    // visit, and here only when it is a stream or no dictionary: then
    // what it names reaches what its own visit reaches).
    if (!index_->reaches(n) && !index_->pageReaches(n)) continue;
    uint8_t& seen = visited_[n];
    if (seen & context) continue;
    seen |= context;
    if (visited_.size() > PdfSignatureReader::kMaxXrefEntries) return fail(n, "too many objects");
    // An object a typed visit judges is also judged in this context: only
    // a page or field dictionary named from elsewhere is named in its own
    // role (its typed visit allows only what that role may change: a
    // page's /Annots, a field's value, which nothing else reads).
    if (structural_.count(n) && namedInRole(n)) continue;
    const bool changed = differs(n);
    if (changed && !allowed(context))
      return fail(n, std::string("an object of ") + contextText(context) + " changed");
    ObjectValue o;
    if (!readAt(false, n, &o)) continue;  // freed or unreadable: judged above when it was there
    // The structure tree names content, annotations and pages: they are
    // judged where they are shown, the tree's own objects here.
    if (context == kTagging && (structural_.count(n) || isStream(o))) continue;
    if (context == kTagging && changed) judgeStructureElement(n, o);
    if (failed_) return;
    if (context != kTagging || o.value.kind != ValueKind::kDict) {
      visitValue(o, o.value, context);
      continue;
    }
    // What an element reads aloud or copies is shown, wherever it is written.
    for (auto& [key, e] : entries(o)) visitValue(o, e.value, kStructureTexts.count(key) ? kShown : kTagging);
  }
}

// The structure tree may grow by elements for later signature fields: an
// element that was there keeps what it reads aloud or copies and every kid
// it had, a number tree or array every item in its place, and an element
// added holds only references to the widgets of signature fields added.
void LaterChangesWalk::judgeStructureElement(uint64_t n, const ObjectValue& after) {
  auto texts = [&](const ObjectValue& list) {
    std::vector<std::string> out;
    if (list.value.kind == ValueKind::kArray)
      forEachItem(list, [&](const ObjectValue& item) { out.push_back(tokenText(item.data, item.value)); });
    else if (list.value.kind != ValueKind::kNone)
      out.push_back(tokenText(list.data, list.value));
    return out;
  };
  auto entryList = [&](const ObjectValue& o, const Entries& e, const char* key) {
    ObjectValue list = o;
    auto k = e.find(key);
    list.value = k == e.end() ? Value{} : k->second.value;
    return texts(list);
  };
  if (!certified(n)) {
    if (after.value.kind != ValueKind::kDict) return;
    Entries y = entries(after);
    if (!y.count("S") && !entryIsName(after, y, "Type", "StructElem")) return;
    ObjectValue kids = after;
    auto k = y.find("K");
    if (k == y.end()) return;
    kids.value = k->second.value;
    bool onlyNewSignatures = true;
    auto judgeKid = [&](const ObjectValue& item) {
      ObjectValue objr;
      if (!resolve(false, item, item.value, &objr) || objr.value.kind != ValueKind::kDict) {
        onlyNewSignatures = false;
        return;
      }
      Entries r = entries(objr);
      auto obj = r.find("Obj");
      const bool ok = entryIsName(objr, r, "Type", "OBJR") && obj != r.end() &&
                      obj->second.value.kind == ValueKind::kReference;
      auto field = ok ? fields_.find(obj->second.value.number) : fields_.end();
      if (field == fields_.end() || !field->second.signature || certifiedFields_.count(field->first))
        onlyNewSignatures = false;
    };
    if (kids.value.kind == ValueKind::kArray) forEachItem(kids, judgeKid);
    else judgeKid(kids);
    if (!onlyNewSignatures) fail(n, "a structure element added for what is not a later signature");
    return;
  }
  ObjectValue before;
  if (!readAt(true, n, &before) || before.value.kind != after.value.kind)
    return fail(n, "a structure element made of another object");
  auto prefix = [](const std::vector<std::string>& had, const std::vector<std::string>& has) {
    return had.size() <= has.size() && std::equal(had.begin(), had.end(), has.begin());
  };
  if (after.value.kind == ValueKind::kArray) {
    if (!prefix(texts(before), texts(after))) fail(n, "an array of the structure tree changed");
    return;
  }
  if (after.value.kind != ValueKind::kDict) return;
  Entries x = entries(before), y = entries(after);
  if (!prefix(entryList(before, x, "Nums"), entryList(after, y, "Nums")))
    return fail(n, "a number tree of the structure tree changed");
  // Every other entry as it was (what an element reads aloud or copies,
  // its type, page, role map...); only the tree's own lists and keys grow.
  static const std::set<std::string> kLists = {"K", "Kids", "Nums", "Limits", "ParentTreeNextKey"};
  static const std::set<std::string> kAdded = {"K", "Kids", "Nums", "Limits", "ParentTree", "ParentTreeNextKey", "IDTree"};
  for (const std::string& key : keysOfEither(x, y)) {
    auto i = x.find(key), j = y.find(key);
    if (kLists.count(key) || (i == x.end() && kAdded.count(key))) continue;
    if (!sameEntry(x, i, y, j)) return fail(n, "a structure element's /" + key + " changed");
  }
  // Kids: every one it had, and new ones only objects added (elements
  // added are judged as such): no marked content of a page claimed.
  for (const char* key : {"K", "Kids"}) {
    const std::vector<std::string> hadList = entryList(before, x, key);
    std::multiset<std::string> had(hadList.begin(), hadList.end());
    bool kept = true;
    auto judgeKid = [&](const ObjectValue& item) {
      auto h = had.find(tokenText(item.data, item.value));
      if (h != had.end()) had.erase(h);
      else if (item.value.kind != ValueKind::kReference || certified(item.value.number)) kept = false;
    };
    auto k = y.find(key);
    if (k != y.end()) {
      ObjectValue list = after;
      list.value = k->second.value;
      if (list.value.kind == ValueKind::kArray) forEachItem(list, judgeKid);
      else judgeKid(list);
    }
    if (!kept || !had.empty()) return fail(n, std::string("a structure element's /") + key + " changed");
  }
}

// A field's fully qualified name in the signed form: its /T and those of
// the fields up its /Parent chain.
std::string LaterChangesWalk::parentName(uint64_t n) {
  std::string name;
  std::unordered_set<uint64_t> seen;
  for (int depth = 0; n != 0 && depth <= kMaxFieldDepth && seen.insert(n).second; ++depth) {
    ObjectValue o;
    if (!readAt(true, n, &o) || o.value.kind != ValueKind::kDict) break;
    Entries e = entries(o);
    std::string t;
    auto te = e.find("T");
    if (te != e.end() && stringBytes(o.data, te->second.value, &t)) name = name.empty() ? t : t + "." + name;
    auto pe = e.find("Parent");
    n = pe != e.end() && pe->second.value.kind == ValueKind::kReference ? pe->second.value.number : 0;
  }
  return name;
}

bool LaterChangesWalk::namedInRole(uint64_t n) {
  if (!pageNodes_.count(n) && !fields_.count(n)) return false;
  // A stream's data is what it draws in any role: never only a page or field.
  for (bool before : {true, false}) {
    ObjectValue o;
    if (readAt(before, n, &o) && (o.value.kind != ValueKind::kDict || isStream(o))) return false;
  }
  return true;
}

bool LaterChangesWalk::isStream(const ObjectValue& o) const {
  if (o.inStream || o.value.kind != ValueKind::kDict) return false;
  Tokenizer tk(o.data, o.length, o.after);
  return isKeyword(o.data, tk.next(), "stream");
}

bool LaterChangesWalk::lockedName(const std::string& name) const {
  for (const FieldLock& lock : locks_) {
    if (lock.action == FieldLock::Action::kAll) return true;
    // The name or one of the fields above it listed.
    bool listed = false;
    for (const std::string& locked : lock.names)
      if (name == locked || (name.size() > locked.size() && name.compare(0, locked.size(), locked) == 0 &&
                             name[locked.size()] == '.'))
        listed = true;
    if ((lock.action == FieldLock::Action::kInclude) == listed) return true;
  }
  return false;
}

// The field tree under a /Fields or /Kids value, in one state: names,
// kinds (inherited /FT) and parents. Each object once; depth bounded.
void LaterChangesWalk::collectFields(bool before, const ObjectValue& holder, const Value& list) {
  std::unordered_map<uint64_t, Field>& out = before ? certifiedFields_ : fields_;
  struct Item {
    uint64_t n;
    uint64_t parent;
    std::string prefix;
    int ft;  // 0 unknown, 1 signature, 2 other
    int depth;
    bool timeStamp;  // under a document time-stamp's field
  };
  std::vector<Item> work;
  ObjectValue arr;
  if (!resolve(before, holder, list, &arr) || arr.value.kind != ValueKind::kArray) return;
  if (!before && list.kind == ValueKind::kReference) structural_.insert(list.number);
  // Fields are objects; what a field written in the list names is shown.
  auto items = [&](const ObjectValue& a, const Item& parent) {
    forEachItem(a, [&](const ObjectValue& item) {
      if (item.value.kind == ValueKind::kReference)
        work.push_back({item.value.number, parent.n, parent.prefix, parent.ft, parent.depth + 1, parent.timeStamp});
      else if (!before)
        visitValue(item, item.value, kShown);
    });
  };
  items(arr, Item{0, 0, std::string(), 0, -1, false});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (auto seen = out.find(it.n); seen != out.end()) {
      // Named by the /Kids of two fields: two names for one value.
      if (!before && seen->second.parent != it.parent) fail(it.n, "a field reached through two parents");
      continue;
    }
    if (it.depth > kMaxFieldDepth) continue;
    ObjectValue o;
    if (!readAt(before, it.n, &o) || o.value.kind != ValueKind::kDict) continue;
    Entries e = entries(o);
    Field f;
    f.parent = it.parent;
    std::string t;
    auto te = e.find("T");
    if (te != e.end() && stringBytes(o.data, te->second.value, &t))
      f.name = it.prefix.empty() ? t : it.prefix + "." + t;
    else
      f.name = it.prefix;
    int ft = it.ft;
    auto fe = e.find("FT");
    if (fe != e.end()) ft = entryIsName(o, e, "FT", "Sig") ? 1 : 2;
    f.signature = ft == 1;
    f.widget = entryIsName(o, e, "Subtype", "Widget");
    f.timeStamp = it.timeStamp;
    if (f.signature) {
      auto ve = e.find("V");
      ObjectValue sig;
      if (ve != e.end() && resolve(before, o, ve->second.value, &sig)) {
        f.timeStamp = entryIsName(sig, entries(sig), "Type", "DocTimeStamp");
      }
    }
    // A time-stamp shows nothing: one with an appearance counts as a signature.
    const bool invisibleStamp = f.timeStamp && !e.count("AP");
    f.timeStamp = invisibleStamp;
    out.emplace(it.n, f);
    if (!before) structural_.insert(it.n);
    auto ke = e.find("Kids");
    if (ke != e.end()) {
      ObjectValue kids;
      if (resolve(before, o, ke->second.value, &kids) && kids.value.kind == ValueKind::kArray) {
        if (!before && ke->second.value.kind == ValueKind::kReference) structural_.insert(ke->second.value.number);
        items(kids, Item{it.n, 0, f.name, ft, it.depth, f.timeStamp});
      }
    }
  }
}

// A widget with /FT /Sig and no /Parent that no /Fields names: entered as
// a field of the final form (then judged as a field added).
bool LaterChangesWalk::orphanSignature(uint64_t n) {
  ObjectValue o;
  if (fields_.count(n) || !readAt(false, n, &o) || o.value.kind != ValueKind::kDict) return false;
  Entries e = entries(o);
  if (e.count("Parent") || !entryIsName(o, e, "FT", "Sig") || !entryIsName(o, e, "Subtype", "Widget")) return false;
  Field f;
  f.signature = true;
  f.widget = true;
  auto t = e.find("T");
  if (t != e.end()) stringBytes(o.data, t->second.value, &f.name);
  auto v = e.find("V");
  ObjectValue sig;
  if (v != e.end() && resolve(false, o, v->second.value, &sig)) {
    f.timeStamp = entryIsName(sig, entries(sig), "Type", "DocTimeStamp") && !e.count("AP");
  }
  fields_.emplace(n, f);
  structural_.insert(n);
  return true;
}

// One field or widget of the final form against what it was.
void LaterChangesWalk::judgeField(uint64_t n) {
  const Field& f = fields_.at(n);
  auto was = certifiedFields_.find(n);
  // A lock holds the fields there when it was signed, by the name viewers
  // give them then (along /Parent) and the one the walk came by; that name
  // is read only when a lock is there to hold it.
  const bool locked =
      was != certifiedFields_.end() && !locks_.empty() && (lockedName(f.name) || lockedName(parentName(n)));
  ObjectValue after;
  if (regenerated(n)) return fail(n, "a field written under another generation");
  if (!readAt(false, n, &after) || after.value.kind != ValueKind::kDict) return fail(n, "a field that does not read");
  Entries y = entries(after);
  // What the field's values and appearances may change in.
  uint8_t valueContext = kFormValue;
  if (f.signature) valueContext = f.timeStamp ? kTimeStamp : kSignature;
  if (locked) valueContext = kLockedField;
  if (was == certifiedFields_.end()) {
    // A field added: a signature or document time-stamp field only, made
    // of objects of its own.
    if (!f.signature || certified(n))
      return fail(n, f.signature ? "an object made a signature field" : "a field added");
    if (!allowed(valueContext)) return fail(n, std::string(contextText(valueContext)) + " added");
    // What a signature field and its widget need, and nothing that acts
    // (/A, /AA) or that a viewer reads for something else.
    static const std::set<std::string> kSignatureFieldKeys = {
        "FT", "T",  "TU", "TM",     "V",  "Ff", "Lock", "SV",    "Kids",         "Parent", "Type", "Subtype", "Rect",
        "F",  "P",  "AP", "AS",     "DA", "DR", "MK", "NM",   "M",     "StructParent", "Border", "BS",   "C"};
    for (auto& [key, entry] : y)
      if (!kSignatureFieldKeys.count(key)) return fail(n, "a later signature's field carries /" + key);
    for (auto& [key, entry] : y)
      if (key != "Parent" && key != "P" && key != "Kids") visitValue(after, entry.value, valueContext);
    return;
  }
  // A field that was there.
  bool signedBefore = false;
  ObjectValue before;
  Entries x;
  if (readAt(true, n, &before)) x = entries(before);
  if (f.signature) signedBefore = x.count("V") != 0;
  if (f.signature && signedBefore) valueContext = kShown;  // a signature made: nothing of it changes
  if (f.signature && !signedBefore && !locked) valueContext = f.timeStamp ? kTimeStamp : kSignature;
  static const std::set<std::string> kValueKeys = {"V", "AS", "AP"};
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    const bool value = kValueKeys.count(key) != 0;
    if (key == "Parent" || key == "P" || key == "Kids") {
      if (!same && key != "P") return fail(n, "a field's " + key + " changed");
      if (!same) return fail(n, "a widget's page changed");
      continue;
    }
    if (!same && !(value && allowed(valueContext)))
      return fail(n, "a field's /" + key + " changed (" + contextText(valueContext) + ")");
    if (j != y.end()) visitValue(after, j->second.value, value ? valueContext : static_cast<uint8_t>(kShown));
  }
}

// An annotation other than a field's widget, named by a final page.
void LaterChangesWalk::judgeAnnotation(uint64_t n) {
  if (!differs(n)) {
    ObjectValue o;
    if (readAt(false, n, &o)) visitAnnotationEntries(o);
    return;
  }
  if (!allowed(kAnnotation)) return fail(n, "an annotation added or changed");
  // An object that was something else made an annotation.
  if (certified(n) && !certifiedAnnotations_.count(n)) return fail(n, "an object made an annotation");
  ObjectValue o;
  if (!readAt(false, n, &o) || o.value.kind != ValueKind::kDict) return fail(n, "an annotation that does not read");
  Entries y = entries(o);
  if (entryIsName(o, y, "Subtype", "Widget")) return fail(n, "a widget outside the form");
  visitAnnotationEntries(o);
}

// What an annotation names, but for its page, parent and the annotations
// it replies to or pops up (judged as themselves).
void LaterChangesWalk::visitAnnotationEntries(const ObjectValue& o) {
  for (auto& [key, e] : entries(o))
    if (key != "P" && key != "Parent" && key != "IRT" && key != "Popup") visitValue(o, e.value, kAnnotation);
}

// A page's /Annots against what the signed page named.
void LaterChangesWalk::judgeAnnots(uint64_t page, const ObjectValue* before, const Value* beforeAnnots,
                                   const ObjectValue& after, const Value* afterAnnots) {
  std::vector<uint64_t> was, now;
  std::multiset<std::string> wasDirect, nowDirect;
  auto list = [&](bool b, const ObjectValue& holder, const Value* v, std::vector<uint64_t>* refs,
                  std::multiset<std::string>* direct) {
    if (!v) return true;
    ObjectValue arr;
    if (!resolve(b, holder, *v, &arr)) return v->kind == ValueKind::kReference && !(b ? certified(v->number) : current(v->number));
    if (arr.value.kind != ValueKind::kArray) return false;
    if (!b && v->kind == ValueKind::kReference) structural_.insert(v->number);
    Tokenizer at(arr.data, arr.value.end, arr.value.start);
    at.next();  // "["
    for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at)) {
      if (item.kind == ValueKind::kReference) {
        refs->push_back(item.number);
      } else if (item.kind == ValueKind::kDict) {
        direct->insert(tokenText(arr.data, item));
        // An annotation written here: what it names is an annotation's.
        ObjectValue o;
        if (!b && resolve(false, arr, item, &o)) visitAnnotationEntries(o);
      }
    }
    return true;
  };
  if (!list(false, after, afterAnnots, &now, &nowDirect)) return fail(page, "a page's /Annots that does not read");
  if (before && !list(true, *before, beforeAnnots, &was, &wasDirect))
    return fail(page, "a signed page's /Annots that does not read");
  for (uint64_t a : was) certifiedAnnotations_.insert(a);
  if (wasDirect != nowDirect && !allowed(kAnnotation)) return fail(page, "an annotation written in a page changed");
  const std::unordered_set<uint64_t> wasSet(was.begin(), was.end()), nowSet(now.begin(), now.end());
  for (uint64_t a : was) {
    if (nowSet.count(a)) continue;
    // Removed: annotations only, never a field's widget.
    if (certifiedFields_.count(a) || fields_.count(a)) return fail(a, "a widget removed from its page");
    if (!allowed(kAnnotation)) return fail(a, "an annotation removed");
  }
  for (uint64_t a : now) {
    if (auto field = fields_.find(a); field != fields_.end()) {
      // A widget: its field judges it. One the page did not show must be
      // of a field added. A field that is another kind of annotation is
      // judged as an annotation too (its appearance is no form value).
      if (!wasSet.count(a) && certifiedFields_.count(a)) return fail(a, "a field's widget added to a page");
      if (!field->second.widget) annotations_.insert(a);
      continue;
    }
    // A signature field written in the page's /Annots alone (some signing
    // tools leave /Fields as it was) is a field as well.
    if (!wasSet.count(a) && !certified(a) && orphanSignature(a)) continue;
    if (!wasSet.count(a) && !allowed(kAnnotation)) return fail(a, "an annotation added");
    annotations_.insert(a);
    structural_.insert(a);
  }
}

void LaterChangesWalk::walkPageTree(const ObjectValue& catalog, const Value& pages) {
  std::vector<uint64_t> work;
  if (pages.kind != ValueKind::kReference) return fail(0, "a page tree that is not an object");
  work.push_back(pages.number);
  while (!work.empty() && !failed_) {
    const uint64_t n = work.back();
    work.pop_back();
    if (!pageNodes_.insert(n).second) continue;
    if (pageNodes_.size() > PdfSignatureReader::kMaxXrefEntries) return fail(n, "too many pages");
    structural_.insert(n);
    // A node, its kids and all they name as they were signed.
    if (!index_->pageReaches(n)) continue;
    ObjectValue after, before;
    if (regenerated(n)) return fail(n, "a page written under another generation");
    if (!readAt(false, n, &after) || after.value.kind != ValueKind::kDict) return fail(n, "a page that does not read");
    const bool had = readAt(true, n, &before) && before.value.kind == ValueKind::kDict;
    Entries y = entries(after), x;
    if (had) x = entries(before);
    // Entry by entry: only /Annots may differ, and only as annotations may.
    if (!had) return fail(n, "a page or page tree node added");
    const std::set<std::string> keys = keysOfEither(x, y);
    for (const std::string& key : keys) {
      auto i = x.find(key), j = y.find(key);
      const bool same = sameEntry(x, i, y, j);
      if (key == "Annots") {
        judgeAnnots(n, &before, i == x.end() ? nullptr : &i->second.value, after,
                    j == y.end() ? nullptr : &j->second.value);
        if (failed_) return;
        continue;
      }
      // The tab order signing tools set when they add a field.
      if (!same && key == "Tabs" && allowed(kSignature)) continue;
      if (!same) return fail(n, "a page's /" + key + " changed");
      if (key == "Parent") continue;
      if (key == "Kids") {
        ObjectValue kids;
        if (!resolve(false, after, j->second.value, &kids) || kids.value.kind != ValueKind::kArray)
          return fail(n, "page tree /Kids that do not read");
        if (j->second.value.kind == ValueKind::kReference) visit(j->second.value.number, kShown);
        // Kids named are page nodes; what one written here names is shown.
        forEachItem(kids, [&](const ObjectValue& item) {
          if (item.value.kind == ValueKind::kReference) work.push_back(item.value.number);
          else visitValue(item, item.value, kShown);
        });
        continue;
      }
      visitValue(after, j->second.value, kShown);
    }
  }
  (void)catalog;
}

// The form's default resources may only grow: every resource they held is
// there as it was; what is added belongs to the signature that added it.
void LaterChangesWalk::judgeResourcesGrown(const ObjectValue* before, const Value* beforeDr, const ObjectValue& after,
                                          const Value& afterDr) {
  ObjectValue was, now;
  if (!resolve(false, after, afterDr, &now) || now.value.kind != ValueKind::kDict)
    return fail(0, "the form's /DR does not read");
  if (afterDr.kind == ValueKind::kReference) structural_.insert(afterDr.number);
  Entries x;
  if (before && beforeDr) {
    if (!resolve(true, *before, *beforeDr, &was) || was.value.kind != ValueKind::kDict)
      return fail(0, "the signed form's /DR does not read");
    x = entries(was);
  }
  Entries y = entries(now);
  for (auto& [category, entry] : y) {
    auto i = x.find(category);
    ObjectValue c, d;
    if (!resolve(false, now, entry.value, &c) || c.value.kind != ValueKind::kDict) {
      // Not a dictionary of resources (/Encoding...): as it was, or added.
      if (i != x.end() && i->second.text != entry.text) return fail(0, "the form's /DR /" + category + " changed");
      visitValue(now, entry.value, i != x.end() ? kShown : kSignature);
      continue;
    }
    if (entry.value.kind == ValueKind::kReference) structural_.insert(entry.value.number);
    Entries old;
    if (i != x.end()) {
      if (!resolve(true, was, i->second.value, &d) || d.value.kind != ValueKind::kDict)
        return fail(0, "the form's /DR /" + category + " changed");
      old = entries(d);
    }
    Entries cur = entries(c);
    for (auto& [name, e] : old) {
      auto k = cur.find(name);
      if (k == cur.end() || k->second.text != e.text) return fail(0, "a resource of the form's /DR changed");
    }
    for (auto& [name, e] : cur) visitValue(c, e.value, old.count(name) ? kShown : kSignature);
  }
  for (auto& [category, entry] : x)
    if (!y.count(category)) return fail(0, "a category of the form's /DR removed");
}

void LaterChangesWalk::walkForm(const ObjectValue* before, const Value* beforeForm, const ObjectValue& after,
                                const Value& afterForm) {
  ObjectValue f, g;
  const bool hasAfter = resolve(false, after, afterForm, &f) && f.value.kind == ValueKind::kDict;
  const bool hasBefore = before && beforeForm && resolve(true, *before, *beforeForm, &g) && g.value.kind == ValueKind::kDict;
  if (afterForm.kind == ValueKind::kReference) structural_.insert(afterForm.number);
  if (!hasAfter) return;
  Entries y = entries(f), x;
  if (hasBefore) x = entries(g);
  // The fields as they were, then as they are.
  auto xf = x.find("Fields");
  if (hasBefore && xf != x.end()) collectFields(true, g, xf->second.value);
  auto yf = y.find("Fields");
  if (yf != y.end()) collectFields(false, f, yf->second.value);
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    if (key == "Fields") continue;  // each field judges itself; none may go
    // The default resources, written again or not, only grow (their
    // category dictionaries may be objects of their own).
    if (key == "DR" && allowed(kSignature) && j != y.end()) {
      judgeResourcesGrown(hasBefore && i != x.end() ? &g : nullptr, i == x.end() ? nullptr : &i->second.value, f,
                          j->second.value);
      if (failed_) return;
      continue;
    }
    if (same) {
      if (j != y.end()) visitValue(f, j->second.value, kShown);
      continue;
    }
    if (key == "SigFlags") continue;  // set when a signature is added
    if (key == "NeedAppearances" && allowed(kFormValue)) continue;
    // Signing tools add default resources and appearance for their field.
    if (key == "DA" && i == x.end() && allowed(kSignature)) continue;
    return fail(afterForm.kind == ValueKind::kReference ? afterForm.number : 0,
                "the form's /" + key + " changed");
  }
  // No field of the signed form may leave it.
  for (auto& [n, field] : certifiedFields_)
    if (!fields_.count(n)) return fail(n, "a field removed from the form");
}

void LaterChangesWalk::walkCatalog(uint64_t root) {
  structural_.insert(root);
  ObjectValue after, before;
  if (regenerated(root)) return fail(root, "the catalog written under another generation");
  if (!readAt(false, root, &after) || after.value.kind != ValueKind::kDict) return fail(root, "a catalog that does not read");
  if (!readAt(true, root, &before) || before.value.kind != ValueKind::kDict)
    return fail(root, "a signed catalog that does not read");
  Entries y = entries(after), x = entries(before);
  // The form first: pages tell widgets from annotations by it.
  auto ya = y.find("AcroForm");
  auto xa = x.find("AcroForm");
  if (ya != y.end())
    walkForm(&before, xa == x.end() ? nullptr : &xa->second.value, after, ya->second.value);
  else if (xa != x.end())
    return fail(root, "the form removed");
  if (failed_) return;
  auto yp = y.find("Pages");
  auto xp = x.find("Pages");
  if (yp == y.end() || xp == x.end() || yp->second.text != xp->second.text) return fail(root, "the page tree replaced");
  walkPageTree(after, yp->second.value);
  if (failed_) return;
  for (auto& [n, field] : fields_) {
    judgeField(n);
    if (failed_) return;
  }
  for (uint64_t a : annotations_) {
    judgeAnnotation(a);
    if (failed_) return;
  }
  static const std::set<std::string> kFreeKeys = {"DSS", "Metadata", "Extensions"};
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    if (key == "AcroForm" || key == "Pages") continue;
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    const uint8_t context = kFreeKeys.count(key) ? kFree : key == "StructTreeRoot" ? kTagging : kShown;
    if (!same && !allowed(context)) return fail(root, "the catalog's /" + key + " changed");
    if (j != y.end()) visitValue(after, j->second.value, context);
  }
}

// A later trailer changes nothing but how the file is read: every key
// beyond those is as the signed trailer has it (an /Encrypt added makes
// readers repair the file, reading objects no section names).
void LaterChangesWalk::judgeTrailer(uint32_t revision, uint32_t certifiedRevision) {
  const Entries& x = index_->trailerKeys(certifiedRevision);
  const Entries& y = index_->trailerKeys(revision);
  for (const std::string& key : keysOfEither(x, y))
    if (!sameEntry(x, x.find(key), y, y.find(key)))
      return fail(0, "a later trailer's /" + key + " added or changed");
}

PdfSignatureReader::LaterChanges LaterChangesWalk::run(uint64_t end, uint64_t upTo) {
  PdfSignatureReader::LaterChanges out;
  const std::vector<PdfSignatureReader::Revision>& revisions = r_.revisions_;
  std::vector<bool> later(revisions.size()), beyond(revisions.size());
  uint32_t newestCertified = UINT32_MAX;
  for (uint32_t k = 0; k < revisions.size(); ++k) {
    beyond[k] = revisions[k].sectionOffset >= upTo && upTo > end;
    if (beyond[k]) continue;
    later[k] = revisions[k].sectionOffset >= end;
    if (later[k]) out.any = true;
    else if (newestCertified == UINT32_MAX) newestCertified = k;
  }
  if (!out.any) return out;
  out.outsidePermissions = true;  // until told otherwise
  out.what = "the document could not be compared";
  if (!r_.historyComplete_ || newestCertified == UINT32_MAX) return out;
  const uint64_t root = revisions[newestCertified].root;
  for (uint32_t k = 0; k < revisions.size(); ++k)
    if (later[k] && revisions[k].root != 0 && revisions[k].root != root) {
      out.what = "a later revision names another catalog";
      return out;
    }
  // The document at end and now: the newest definition of each object
  // among the revisions each state holds.
  skipNow_ = beyond;
  skipBefore_.resize(revisions.size());
  for (uint32_t k = 0; k < revisions.size(); ++k) skipBefore_[k] = beyond[k] || later[k];
  if (root == 0) return out;
  if (!r_.laterIndex_) r_.laterIndex_ = std::make_shared<LaterChangesIndex>(r_);
  index_ = r_.laterIndex_.get();
  // Each later revision's trailer and bytes, told once for the file.
  for (uint32_t k = 0; k < revisions.size() && !failed_; ++k) {
    if (!later[k]) continue;
    judgeTrailer(k, newestCertified);
    if (!failed_ && !index_->unnamedBytes(k).empty()) fail(0, index_->unnamedBytes(k));
  }
  if (!failed_) {
    if (!index_->prepare(skipNow_, later, root)) return out;
    walkCatalog(root);
  }
  runGenericVisits();
  if (failed_) {
    out.object = object_;
    out.what = what_;
    return out;
  }
  out.outsidePermissions = false;
  out.what.clear();
  return out;
}

PdfSignatureReader::LaterChanges PdfSignatureReader::laterChanges(uint64_t end, ChangeLevel level,
                                                                  const std::vector<FieldLock>& locks, uint64_t upTo) {
  return LaterChangesWalk(*this, level, locks).run(end, upTo);
}
