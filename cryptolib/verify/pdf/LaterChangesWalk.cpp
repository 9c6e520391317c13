// The later-changes walk (LaterChanges.h): what differs between the signed
// and the final state, the generic visits in their contexts, the field
// tree, and the run over one signature. What each change level allows is
// in LaterChangesRules.cpp.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "LaterChanges.h"

namespace pdf {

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

bool LaterChangesWalk::meetsChange(uint64_t n) {
  if (index_->reaches(n) || index_->pageReaches(n)) return true;
  // What reaches a change through a page tree node is not marked as
  // reaching it: the nodes it names are asked themselves.
  ObjectValue o;
  if (!readAt(false, n, &o) || o.value.kind != ValueKind::kDict) return true;
  for (uint64_t m : index_->fieldNode(o).named)
    if (index_->reaches(m) || index_->pageReaches(m)) return true;
  return false;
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
    // What the dictionary says, read once for every walk.
    const LaterChangesIndex::FieldNode& node = index_->fieldNode(o);
    Field f;
    f.parent = it.parent;
    if (node.hasName)
      f.name = it.prefix.empty() ? node.name : it.prefix + "." + node.name;
    else
      f.name = it.prefix;
    int ft = it.ft;
    if (node.type != 0) ft = node.type;
    f.signature = ft == 1;
    f.widget = node.widget;
    f.timeStamp = it.timeStamp;
    if (f.signature) {
      ObjectValue sig;
      if (node.value.kind != ValueKind::kNone && resolve(before, o, node.value, &sig)) {
        f.timeStamp = entryIsName(sig, entries(sig), "Type", "DocTimeStamp");
      }
    }
    // A time-stamp shows nothing: one with an appearance counts as a signature.
    const bool invisibleStamp = f.timeStamp && !node.appearance;
    f.timeStamp = invisibleStamp;
    out.emplace(it.n, f);
    if (!before) structural_.insert(it.n);
    if (node.kids.kind != ValueKind::kNone) {
      ObjectValue kids;
      if (resolve(before, o, node.kids, &kids) && kids.value.kind == ValueKind::kArray) {
        if (!before && node.kids.kind == ValueKind::kReference) structural_.insert(node.kids.number);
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

}  // namespace pdf

PdfSignatureReader::LaterChanges PdfSignatureReader::laterChanges(uint64_t end, ChangeLevel level,
                                                                  const std::vector<FieldLock>& locks, uint64_t upTo) {
  return pdf::LaterChangesWalk(*this, level, locks).run(end, upTo);
}
