// The shared index of the later-changes analysis and its value helpers
// (LaterChanges.h).
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "LaterChanges.h"

namespace pdf {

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

namespace {

// Appends N when the tokens a, b, t are "N G R".
void takeReference(const uint8_t* d, const Token& a, const Token& b, const Token& t, std::vector<uint64_t>* out) {
  uint64_t number = 0, generation = 0;
  if (isKeyword(d, t, "R") && a.kind == TokenKind::kInteger && b.kind == TokenKind::kInteger &&
      unsignedValue(d, a, &number) && unsignedValue(d, b, &generation))
    out->push_back(number);
}

}  // namespace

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

namespace {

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
  // The object stream of each compressed entry: that stream as the
  // entry's revision reads it (its definition there, or in the newest
  // revision before), which a later section may list an object in again.
  container_.assign(history.size(), kNone);
  for (size_t h = 0; h < history.size(); ++h) {
    const Definition& def = history[h];
    if (def.streamNumber == 0 || def.streamNumber == kFreed) continue;
    const uint32_t s = id(def.streamNumber);
    if (s == kNone) continue;
    // Newest first: revisions rise along an object's definitions.
    auto k = std::partition_point(defs_.begin() + defStart_[s], defs_.begin() + defStart_[s + 1],
                                  [&](uint32_t e) { return history[e].revision < def.revision; });
    if (k != defs_.begin() + defStart_[s + 1] && history[*k].streamNumber == 0) container_[h] = *k;
  }
  // The objects each object stream holds, by the entries naming it.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (size_t h = 0; h < history.size(); ++h) {
    const Definition& def = history[h];
    if (def.streamNumber == 0 || def.streamNumber == kFreed) continue;
    const uint32_t s = id(def.streamNumber);
    if (s != kNone) pairs.emplace_back(s, of[h]);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  heldStart_.assign(numbers_.size() + 1, 0);
  for (auto& [s, i] : pairs) ++heldStart_[s + 1];
  for (size_t i = 0; i < numbers_.size(); ++i) heldStart_[i + 1] += heldStart_[i];
  held_.resize(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) held_[k] = pairs[k].second;  // sorted by stream: in place
  cached_.resize(history.size());
  reachStamp_.assign(count.size(), 0);
  pageStamp_.assign(count.size(), 0);
  heldStamp_.assign(count.size(), 0);
}

// The newest entry of an object among the revisions skip leaves in, as
// written (kNone when none).
uint32_t LaterChangesIndex::newestEntry(uint32_t i, const std::vector<bool>& skip) const {
  for (uint32_t k = defStart_[i]; k < defStart_[i + 1]; ++k) {
    const Definition& h = r_.history_[defs_[k]];
    if (h.revision < skip.size() && !skip[h.revision]) return defs_[k];
  }
  return kNone;
}

const LaterChangesIndex::Definition* LaterChangesIndex::newestById(uint32_t i, const std::vector<bool>& skip) const {
  const uint32_t e = newestEntry(i, skip);
  if (e == kNone || r_.history_[e].streamNumber == kFreed) return nullptr;
  const Definition& h = r_.history_[e];
  // A compressed entry is read in its object stream as this state holds
  // it: the stream's newest entry must name the bytes the entry's own
  // revision read it in (the same file object, listed again or not); a
  // stream freed or written again since leaves the entry naming nothing
  // read here.
  if (h.streamNumber != 0) {
    const uint32_t s = id(h.streamNumber);
    if (s == kNone || container_[e] == kNone) return nullptr;
    const uint32_t now = newestEntry(s, skip);
    if (now == kNone || !PdfSignatureReader::sameFileObject(r_.history_[now], r_.history_[container_[e]])) return nullptr;
  }
  return &h;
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
    if (container_[h] == kNone) return false;
    const uint64_t offset = r_.history_[container_[h]].offset;
    const Decoded* dec = stream(offset, def.streamNumber);
    if (!dec) return false;
    if (def.streamIndex >= dec->header.size() || dec->header[def.streamIndex].first != def.objectNumber) return false;
    data = dec->bytes.data();
    start = dec->first + dec->header[def.streamIndex].second;
    length = def.streamIndex + 1 < dec->header.size() ? dec->first + dec->header[def.streamIndex + 1].second
                                                      : dec->bytes.size();
    if (start > length) return false;
    c.inStream = true;
    c.container = offset;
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
    std::fill(heldStamp_.begin(), heldStamp_.end(), 0);
    epoch_ = 1;
  }
  // What the later revisions define may differ; then, going back along
  // the names, what reaches it. A page tree node stops a generic visit:
  // it passes its mark only to the node whose /Kids hold it.
  std::vector<uint32_t> work;
  uint64_t marked = 0;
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
      // An object stream listed, written again or freed: what each object
      // it held is read from may differ too (each stream's once a walk).
      if (heldStamp_[i] == epoch_) continue;
      heldStamp_[i] = epoch_;
      marked += heldStart_[i + 1] - heldStart_[i];
      for (uint32_t m = heldStart_[i]; m < heldStart_[i + 1]; ++m) {
        mark(held_[m], false);
        if (g.pageNode[held_[m]]) mark(held_[m], true);
      }
    }
  }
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

const LaterChangesIndex::FieldNode& LaterChangesIndex::fieldNode(const ObjectValue& o) {
  auto it = fieldNodes_.find(static_cast<size_t>(o.definition));
  if (it != fieldNodes_.end()) return it->second;
  FieldNode f;
  Value t, type, subtype;
  bool appearance = false;
  Tokenizer tk(o.data, o.value.end, o.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token& key, const Value& v) {
    const std::string name = nameText(o.data, key);
    if (name == "T") t = v;
    else if (name == "FT") type = v;
    else if (name == "Subtype") subtype = v;
    else if (name == "AP") appearance = true;
    else if (name == "V") f.value = v;
    else if (name == "Kids") f.kids = v;
    if (name != "P" && name != "Parent" && name != "Kids") referencesIn(o.data, v, &f.named);
  });
  f.hasName = t.kind != ValueKind::kNone && stringBytes(o.data, t, &f.name);
  if (type.kind != ValueKind::kNone)
    f.type = type.kind == ValueKind::kName && isName(o.data, type.first, "Sig") ? 1 : 2;
  f.widget = subtype.kind == ValueKind::kName && isName(o.data, subtype.first, "Widget");
  f.appearance = appearance;
  return fieldNodes_.emplace(static_cast<size_t>(o.definition), std::move(f)).first->second;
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
  // An object the section names twice in use (a hybrid section's table and
  // its /XRefStm, two subsections) must be named in one place: readers take
  // either, and one that repairs the file the last in its bytes.
  std::unordered_map<uint64_t, const Definition*> inUse;
  for (uint32_t e = revisionStart_[revision]; e < revisionStart_[revision + 1]; ++e) {
    const Definition& h = r_.history_[byRevision_[e]];
    if (h.streamNumber == kFreed) continue;
    auto [was, fresh] = inUse.try_emplace(h.objectNumber, &h);
    if (!fresh) {
      const Definition& w = *was->second;
      if (w.streamNumber != h.streamNumber || w.generation != h.generation ||
          (h.streamNumber == 0 ? w.offset != h.offset : w.streamIndex != h.streamIndex))
        return "an object a later revision's cross-reference sections name in two places";
      continue;
    }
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

}  // namespace pdf
