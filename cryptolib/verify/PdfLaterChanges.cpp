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
// allows only what nothing else reads). Each object is read at most once
// per context; the walk is bounded by the reader's work bound.
//
// Before the graph, each later revision's trailer and bytes: keys that say
// how the file is read may change, nothing else; every object in its bytes
// is one its section names there.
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
};

// One entry of a dictionary.
struct Entry {
  Value value;
  std::string text;
};
using Entries = std::map<std::string, Entry>;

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

}  // namespace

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
  bool read(const Definition& def, ObjectValue* out);
  const Definition* certified(uint64_t n) const {
    auto it = certified_.find(n);
    return it == certified_.end() ? nullptr : it->second;
  }
  const Definition* current(uint64_t n) const {
    auto it = final_.find(n);
    return it == final_.end() ? nullptr : it->second;
  }
  bool readAt(bool before, uint64_t n, ObjectValue* out) {
    const Definition* def = before ? certified(n) : current(n);
    return def && read(*def, out);
  }
  // A value, or the object a reference names, in one state.
  bool resolve(bool before, const ObjectValue& holder, const Value& v, ObjectValue* out);
  Entries entries(const ObjectValue& o);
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
  // What a revision's section names: file objects by offset (number,
  // generation), objects of object streams (stream, index, number).
  struct Names {
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> inFile;
    std::set<std::tuple<uint64_t, uint64_t, uint64_t>> inStreams;
  };
  void judgeRevisionBytes(const std::vector<bool>& later);
  std::string unnamedBytes(uint32_t revision, const Names& names);
  void judgeStructureElement(uint64_t n, const ObjectValue& after);
  std::string parentName(uint64_t n);

  PdfSignatureReader& r_;
  const Level level_;
  const std::vector<FieldLock>& locks_;
  std::unordered_map<uint64_t, const Definition*> certified_;
  std::unordered_map<uint64_t, const Definition*> final_;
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

  std::map<std::pair<uint32_t, uint64_t>, uint64_t> containers_;  // (revision, number) -> offset
  struct Decoded {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> header;
    uint64_t first = 0;
  };
  std::map<uint64_t, Decoded> streams_;  // by file offset
  size_t cachedBytes_ = 0;
};

bool LaterChangesWalk::read(const Definition& def, ObjectValue* out) {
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
    if (containers_.empty())
      for (const Definition& h : r_.history_)
        if (h.streamNumber == 0) containers_.emplace(std::make_pair(h.revision, h.objectNumber), h.offset);
    auto c = containers_.find({def.revision, def.streamNumber});
    if (c == containers_.end()) return false;
    auto it = streams_.find(c->second);
    if (it == streams_.end()) {
      if (cachedBytes_ > kMaxCachedStreamBytes) {
        streams_.clear();
        cachedBytes_ = 0;
      }
      Decoded dec;
      if (!r_.decodeObjectStream(c->second, def.streamNumber, &dec.bytes, &dec.header, &dec.first)) return false;
      cachedBytes_ += dec.bytes.size();
      it = streams_.emplace(c->second, std::move(dec)).first;
    }
    const Decoded& dec = it->second;
    if (def.streamIndex >= dec.header.size() || dec.header[def.streamIndex].first != def.objectNumber) return false;
    data = dec.bytes.data();
    start = dec.first + dec.header[def.streamIndex].second;
    length = def.streamIndex + 1 < dec.header.size() ? dec.first + dec.header[def.streamIndex + 1].second
                                                     : dec.bytes.size();
    if (start > length) return false;
    out->inStream = true;
  }
  Tokenizer tk(data, length, start);
  out->data = data;
  out->length = length;
  out->value = readValue(tk);
  out->after = tk.position();
  return out->value.kind != ValueKind::kNone && r_.spend(out->after - start);
}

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

Entries LaterChangesWalk::entries(const ObjectValue& o) {
  Entries out;
  if (o.value.kind != ValueKind::kDict) return out;
  Tokenizer tk(o.data, o.value.end, o.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token& key, const Value& v) {
    out[nameText(o.data, key)] = Entry{v, tokenText(o.data, v)};
  });
  return out;
}

std::vector<uint64_t> LaterChangesWalk::references(const ObjectValue& o, const Value& v) {
  std::vector<uint64_t> out;
  if (v.kind == ValueKind::kReference) {
    out.push_back(v.number);
    return out;
  }
  if (v.kind != ValueKind::kDict && v.kind != ValueKind::kArray) return out;
  Tokenizer tk(o.data, v.end, v.start);
  Token a, b;  // the two tokens before the current one
  for (;;) {
    Token t = tk.next();
    if (t.kind == TokenKind::kEnd || t.kind == TokenKind::kBroken) break;
    uint64_t number = 0, generation = 0;
    if (isKeyword(o.data, t, "R") && a.kind == TokenKind::kInteger && b.kind == TokenKind::kInteger &&
        unsignedValue(o.data, a, &number) && unsignedValue(o.data, b, &generation))
      out.push_back(number);
    a = b;
    b = t;
  }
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
  else d = !sameObject(*a, *b);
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
  // give them then (along /Parent) and the one the walk came by.
  const bool locked = was != certifiedFields_.end() && (lockedName(f.name) || lockedName(parentName(n)));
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
  static const std::set<std::string> kSectionKeys = {"Size", "Prev", "XRefStm", "ID",     "Info",       "Type",
                                                     "W",    "Index", "Length", "Filter", "DecodeParms"};
  auto trailer = [&](uint32_t k) {
    const PdfSignatureReader::Revision& rev = r_.revisions_[k];
    ObjectValue o;
    o.data = r_.data_;
    o.length = r_.length_;
    Tokenizer tk(r_.data_, rev.trailerEnd, rev.trailerStart);
    o.value = readValue(tk);
    Entries e = entries(o);
    for (const std::string& key : kSectionKeys) e.erase(key);
    return e;
  };
  const Entries x = trailer(certifiedRevision), y = trailer(revision);
  for (const std::string& key : keysOfEither(x, y))
    if (!sameEntry(x, x.find(key), y, y.find(key)))
      return fail(0, "a later trailer's /" + key + " added or changed");
}

// The bytes of a later revision, from the end of the one before it to its
// cross-reference section, are objects its section names where they stand
// (a hybrid section's cross-reference stream too), and nothing else: a
// reader that repairs the file would read any other.
// Each revision is told once for all the signatures before it; the
// history is read once for all the revisions told.
void LaterChangesWalk::judgeRevisionBytes(const std::vector<bool>& later) {
  std::unordered_map<uint32_t, Names> untold;
  for (uint32_t k = 0; k < later.size(); ++k)
    if (later[k] && !r_.unnamedBytes_.count(k)) untold[k];
  if (!untold.empty())
    for (const Definition& h : r_.history_) {
      auto names = untold.find(h.revision);
      if (names == untold.end() || h.streamNumber == kFreed) continue;
      if (h.streamNumber == 0) names->second.inFile.emplace(h.offset, std::make_pair(h.objectNumber, h.generation));
      else names->second.inStreams.emplace(h.streamNumber, h.streamIndex, h.objectNumber);
    }
  for (auto& [k, names] : untold) r_.unnamedBytes_.emplace(k, unnamedBytes(k, names));
  for (uint32_t k = 0; k < later.size() && !failed_; ++k)
    if (later[k] && !r_.unnamedBytes_[k].empty()) fail(0, r_.unnamedBytes_[k]);
}

std::string LaterChangesWalk::unnamedBytes(uint32_t revision, const Names& names) {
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
  const auto& named = names.inFile;
  const auto& inStreams = names.inStreams;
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
  // Each look goes over the whole history: the work bound counts it, so
  // that many signatures cannot make the reading quadratic.
  if (!r_.historyComplete_ || newestCertified == UINT32_MAX || !r_.spend(r_.history_.size())) return out;
  const uint64_t root = revisions[newestCertified].root;
  for (uint32_t k = 0; k < revisions.size(); ++k)
    if (later[k] && revisions[k].root != 0 && revisions[k].root != root) {
      out.what = "a later revision names another catalog";
      return out;
    }
  // The document at end and now: the newest definition of each object
  // (the history runs newest first).
  std::unordered_set<uint64_t> seenBefore, seenNow;
  for (const Definition& h : r_.history_) {
    if (h.revision >= later.size() || beyond[h.revision]) continue;
    if (seenNow.insert(h.objectNumber).second && h.streamNumber != kFreed) final_.emplace(h.objectNumber, &h);
    if (later[h.revision] || !seenBefore.insert(h.objectNumber).second) continue;
    if (h.streamNumber != kFreed) certified_.emplace(h.objectNumber, &h);
  }
  if (root == 0) return out;
  for (uint32_t k = 0; k < revisions.size() && !failed_; ++k)
    if (later[k]) judgeTrailer(k, newestCertified);
  if (!failed_) judgeRevisionBytes(later);
  if (!failed_) walkCatalog(root);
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
