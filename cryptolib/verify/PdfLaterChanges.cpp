// What later revisions change of the document as it stood at a
// signature's end: the pages it showed, read from its own cross-reference
// sections, against every object the later sections define or free.
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "PdfSignatureReader.h"

using namespace pdf;

namespace {

// Free entries in the history carry this stream number.
constexpr uint64_t kFreed = ~0ull;
// Decoded object streams kept at once while the pages are read.
constexpr size_t kMaxCachedStreamBytes = 64ull << 20;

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

}  // namespace

namespace {

enum class Role : uint8_t { kCatalog, kPage, kOther };

// One object's text and value, read from the file or an object stream.
struct ObjectValue {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  Value value;
  uint64_t after = 0;  // first byte after the value
  bool inStream = false;
};

}  // namespace

// The walk over one certified state and the later sections, kept apart
// from the reader's own members.
class LaterChangesWalk {
 public:
  using Definition = PdfSignatureReader::Definition;
  LaterChangesWalk(PdfSignatureReader& reader) : r_(reader) {}

  PdfSignatureReader::LaterChanges run(uint64_t end);

 private:
  bool read(const Definition& def, ObjectValue* out);
  const Definition* certified(uint64_t number) const {
    auto it = certified_.find(number);
    return it == certified_.end() ? nullptr : it->second;
  }
  bool readCertified(uint64_t number, ObjectValue* out) {
    const Definition* def = certified(number);
    return def && read(*def, out);
  }
  bool collectShown(uint64_t root);
  void addResources(const ObjectValue& holder, const Value& resources);
  bool same(const Definition& before, const Definition& after, Role role);
  std::map<std::string, std::string> entries(const ObjectValue& o);
  bool streamBytes(const ObjectValue& o, const uint8_t** bytes, uint64_t* n);

  PdfSignatureReader& r_;
  std::unordered_map<uint64_t, const Definition*> certified_;
  std::unordered_map<uint64_t, Role> shown_;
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
    if (!readObjectHeader(tk, &number, &generation) || number != def.objectNumber) return false;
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
    out->inStream = true;
  }
  Tokenizer tk(data, length, start);
  out->data = data;
  out->length = length;
  out->value = readValue(tk);
  out->after = tk.position();
  return out->value.kind != ValueKind::kNone && r_.spend(out->after - start);
}

std::map<std::string, std::string> LaterChangesWalk::entries(const ObjectValue& o) {
  std::map<std::string, std::string> out;
  if (o.value.kind != ValueKind::kDict) return out;
  Tokenizer tk(o.data, o.value.end, o.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token& key, const Value& v) { out[nameText(o.data, key)] = tokenText(o.data, v); });
  return out;
}

bool LaterChangesWalk::streamBytes(const ObjectValue& o, const uint8_t** bytes, uint64_t* n) {
  *bytes = nullptr;
  *n = 0;
  if (o.inStream || o.value.kind != ValueKind::kDict) return true;
  Tokenizer tk(o.data, o.length, o.after);
  if (!isKeyword(o.data, tk.next(), "stream")) return true;
  uint64_t p = tk.position();
  if (p < o.length && o.data[p] == '\r') ++p;
  if (p < o.length && o.data[p] == '\n') ++p;
  uint64_t length = 0;
  bool known = false;
  Tokenizer dt(o.data, o.value.end, o.value.start);
  dt.next();  // "<<"
  readDictionary(dt, [&](const Token& key, const Value& v) {
    if (isName(o.data, key, "Length")) known = r_.resolveLength(v, &length);
  });
  if (!known || length > o.length - p) return false;
  *bytes = o.data + p;
  *n = length;
  return true;
}

bool LaterChangesWalk::same(const Definition& before, const Definition& after, Role role) {
  if (after.streamNumber == kFreed) return false;
  ObjectValue a, b;
  if (!read(before, &a) || !read(after, &b)) return false;
  if (a.value.kind != ValueKind::kDict || b.value.kind != ValueKind::kDict)
    return a.value.kind == b.value.kind && tokenText(a.data, a.value) == tokenText(b.data, b.value);
  std::map<std::string, std::string> x = entries(a), y = entries(b);
  if (role == Role::kCatalog) return x["Pages"] == y["Pages"] && x["OCProperties"] == y["OCProperties"];
  if (role == Role::kPage) {
    x.erase("Annots");
    y.erase("Annots");
  }
  if (x != y) return false;
  const uint8_t *p = nullptr, *q = nullptr;
  uint64_t m = 0, n = 0;
  if (!streamBytes(a, &p, &m) || !streamBytes(b, &q, &n)) return false;
  return m == n && (m == 0 || std::memcmp(p, q, m) == 0) && r_.spend(m + n);
}

void LaterChangesWalk::addResources(const ObjectValue& holder, const Value& resources) {
  ObjectValue dict;
  if (resources.kind == ValueKind::kReference) {
    shown_.emplace(resources.number, Role::kOther);
    if (!readCertified(resources.number, &dict)) return;
  } else {
    dict = holder;
    dict.value = resources;
  }
  if (dict.value.kind != ValueKind::kDict) return;
  // Each resource, and what a resource dictionary (/Font, /XObject...)
  // names directly.
  Tokenizer tk(dict.data, dict.value.end, dict.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token&, const Value& v) {
    ObjectValue sub;
    if (v.kind == ValueKind::kReference) {
      shown_.emplace(v.number, Role::kOther);
      if (!readCertified(v.number, &sub) || sub.value.kind != ValueKind::kDict) return;
    } else if (v.kind == ValueKind::kDict) {
      sub = dict;
      sub.value = v;
    } else {
      return;
    }
    Tokenizer st(sub.data, sub.value.end, sub.value.start);
    st.next();  // "<<"
    readDictionary(st, [&](const Token&, const Value& w) {
      if (w.kind == ValueKind::kReference) shown_.emplace(w.number, Role::kOther);
    });
  });
}

bool LaterChangesWalk::collectShown(uint64_t root) {
  ObjectValue catalog;
  if (!readCertified(root, &catalog) || catalog.value.kind != ValueKind::kDict) return false;
  shown_[root] = Role::kCatalog;
  std::vector<uint64_t> queue;
  {
    Tokenizer tk(catalog.data, catalog.value.end, catalog.value.start);
    tk.next();
    readDictionary(tk, [&](const Token& key, const Value& v) {
      if (isName(catalog.data, key, "Pages") && v.kind == ValueKind::kReference) queue.push_back(v.number);
      // Which optional content is seen.
      if (isName(catalog.data, key, "OCProperties") && v.kind == ValueKind::kReference)
        shown_.emplace(v.number, Role::kOther);
    });
  }
  if (queue.empty()) return false;
  std::unordered_set<uint64_t> visited;
  while (!queue.empty()) {
    const uint64_t n = queue.back();
    queue.pop_back();
    if (!visited.insert(n).second) continue;
    if (visited.size() > PdfSignatureReader::kMaxXrefEntries) return false;
    ObjectValue node;
    if (!readCertified(n, &node) || node.value.kind != ValueKind::kDict) return false;
    bool page = false;
    Value resources, contents, kids;
    Tokenizer tk(node.data, node.value.end, node.value.start);
    tk.next();
    readDictionary(tk, [&](const Token& key, const Value& v) {
      if (isName(node.data, key, "Type")) page = v.kind == ValueKind::kName && isName(node.data, v.first, "Page");
      if (isName(node.data, key, "Resources")) resources = v;
      if (isName(node.data, key, "Contents")) contents = v;
      if (isName(node.data, key, "Kids")) kids = v;
    });
    page = page || kids.kind == ValueKind::kNone;
    shown_[n] = page ? Role::kPage : Role::kOther;
    // Contents named through an array object.
    ObjectValue array;
    if (contents.kind == ValueKind::kReference && readCertified(contents.number, &array) &&
        array.value.kind == ValueKind::kArray) {
      Tokenizer at(array.data, array.value.end, array.value.start);
      at.next();  // "["
      for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at))
        if (item.kind == ValueKind::kReference) shown_.emplace(item.number, Role::kOther);
    }
    if (resources.kind != ValueKind::kNone) addResources(node, resources);
    for (const Value* list : {&contents, &kids}) {
      if (list->kind == ValueKind::kReference) {
        shown_.emplace(list->number, Role::kOther);
        if (list == &kids) queue.push_back(list->number);
      } else if (list->kind == ValueKind::kArray) {
        Tokenizer at(node.data, list->end, list->start);
        at.next();  // "["
        for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at)) {
          if (item.kind != ValueKind::kReference) continue;
          shown_.emplace(item.number, Role::kOther);
          if (list == &kids) queue.push_back(item.number);
        }
      }
    }
  }
  return true;
}

PdfSignatureReader::LaterChanges LaterChangesWalk::run(uint64_t end) {
  PdfSignatureReader::LaterChanges out;
  const std::vector<PdfSignatureReader::Revision>& revisions = r_.revisions_;
  std::vector<bool> later(revisions.size());
  uint32_t newestCertified = UINT32_MAX;
  for (uint32_t k = 0; k < revisions.size(); ++k) {
    later[k] = revisions[k].sectionOffset >= end;
    if (later[k]) out.any = true;
    else if (newestCertified == UINT32_MAX) newestCertified = k;
  }
  if (!out.any) return out;
  out.changesShown = true;  // until told otherwise
  // Each look goes over the whole history: the work bound counts it, so
  // that many certifications cannot make the reading quadratic.
  if (!r_.historyComplete_ || newestCertified == UINT32_MAX || !r_.spend(r_.history_.size())) return out;
  const uint64_t root = revisions[newestCertified].root;
  for (uint32_t k = 0; k < revisions.size(); ++k)
    if (later[k] && revisions[k].root != 0 && revisions[k].root != root) return out;
  // The document at end: the newest certified definition of each object
  // (the history runs newest first).
  std::unordered_set<uint64_t> seen;
  for (const Definition& h : r_.history_) {
    if (h.revision >= later.size() || later[h.revision] || !seen.insert(h.objectNumber).second) continue;
    if (h.streamNumber != kFreed) certified_.emplace(h.objectNumber, &h);
  }
  if (root == 0 || !collectShown(root)) return out;
  for (const Definition& h : r_.history_) {
    if (h.revision >= later.size() || !later[h.revision]) continue;
    auto s = shown_.find(h.objectNumber);
    if (s == shown_.end()) continue;
    const Definition* before = certified(h.objectNumber);
    if (!before) continue;  // named by a page but never there: nothing shown
    // Listed again where it was: no change.
    if (h.streamNumber == 0 && before->streamNumber == 0 && h.offset == before->offset) continue;
    if (!same(*before, h, s->second)) {
      out.object = h.objectNumber;
      return out;
    }
  }
  out.changesShown = false;
  return out;
}

PdfSignatureReader::LaterChanges PdfSignatureReader::laterChanges(uint64_t end) {
  return LaterChangesWalk(*this).run(end);
}
