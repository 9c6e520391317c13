// The cross-reference walk: sections newest first, the newest definition
// of each object, revision ends, and a first look at every object (in the
// file and in object streams) for fields and signature dictionaries.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "PdfSignatureReader.h"

using namespace pdf;

namespace {

// The cross-reference sections are read from a given offset back along /Prev, and the entry met
// first for an object number stands as its definition. Both section readers pass their entries to
// define, which fills definitions_, defined_ and history_, while revisions_ holds one element per
// section, so a larger revision index means an older section. placeInOlderStreams then settles
// where compressed objects are read, and readFileObjects and readObjectStreams look at the defined
// objects through lookAtObject, which turns typed signature dictionaries into candidates_. These
// steps depend on that order, because the later ones only go through definitions_. Work is charged
// to scanBudget_ by spend, and bound_ keeps the first limit that was hit.
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The caller guarantees n readable bytes at p. *value is written only when all n are digits, and
// the ten digits used at most here cannot overflow 64 bits.
bool digitsAt(const uint8_t* p, int n, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (!isDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

// The plain integers of an array value, at most max of them; false when
// any element is something else or there are more.
bool readIntegers(const uint8_t* d, const Value& v, std::vector<uint64_t>* out, size_t max) {
  out->clear();
  if (v.kind != ValueKind::kArray) return false;
  // The tokenizer ends at v.end, so it cannot run on into whatever follows the array.
  Tokenizer tk(d, v.end, v.start);
  tk.next();  // "["
  for (;;) {
    Token t = tk.next();
    if (t.kind == TokenKind::kArrayClose) return true;
    uint64_t n = 0;
    // The size is tested before the push, so an array of exactly max integers passes and one more
    // fails. On failure *out keeps the integers read so far, so callers must go by the result.
    if (!unsignedValue(d, t, &n) || out->size() >= max) return false;
    out->push_back(n);
  }
}

}  // namespace

// A refused charge also empties the budget, so later charges fail too and callers can tell "out of
// work" from "does not read" by scanBudget_ == 0. With 100 left, a charge of 150 is refused and
// leaves 0, while a charge of 100 is granted.
bool PdfSignatureReader::spend(uint64_t bytes) {
  if (bytes > scanBudget_) {
    log(4, "PDF: reading stopped: the file asks for more work than its size allows");
    // Only the first limit reached is kept, here and wherever bound_ is set, so it names what
    // stopped the reading first.
    if (bound_ == Bound::kNone) bound_ = Bound::kWork;
    scanBudget_ = 0;
    return false;
  }
  scanBudget_ -= bytes;
  return true;
}

// The search runs backwards over the last kTailSearch bytes at most, so the first whole word found
// is the last one in the file.
bool PdfSignatureReader::findLastStartxref(uint64_t* offset) const {
  static const char kWord[] = "startxref";
  const uint64_t n = sizeof kWord - 1;
  if (length_ < n) return false;
  uint64_t from = length_ > kTailSearch ? length_ - kTailSearch : 0;
  const uint8_t* d = data_;
  // p is lowered after the test and before the body, so the first position tried is length_ - n
  // and the last is from. In a file of 100 bytes the 9-byte word is first compared at 91, its last
  // possible place.
  for (uint64_t p = length_ - n + 1; p-- > from;) {
    if (std::memcmp(d + p, kWord, n) != 0) continue;
    // The word counts only when it stands alone: a regular character on either side makes it part
    // of a longer token.
    if (p > 0 && isRegular(d[p - 1])) continue;
    if (p + n < length_ && isRegular(d[p + n])) continue;
    Tokenizer tk(d, length_, p + n);
    // The last whole word decides: when no plain number follows it, the answer is false and no
    // earlier "startxref" is tried.
    return unsignedValue(d, tk.next(), offset);
  }
  return false;
}

// Sections arrive newest first, so the first entry for a number wins. False means only that the
// entry limit was reached; an entry that is superseded or free still answers true.
bool PdfSignatureReader::define(uint64_t objectNumber, bool inUse, const Definition& d) {
  // An object in use takes a place in both containers and a free one only in defined_, hence the
  // doubled limit: kMaxXrefEntries objects in use fill it exactly.
  if (definitions_.size() + defined_.size() >= 2 * kMaxXrefEntries) {
    log(4, "PDF: more than %llu cross-reference entries", (unsigned long long)kMaxXrefEntries);
    if (bound_ == Bound::kNone) bound_ = Bound::kXrefEntries;
    return false;
  }
  if (historyComplete_) {
    // Once history_ is full the flag stays false for good, and placeInOlderStreams falls back to
    // the newest definitions alone.
    historyComplete_ = history_.size() < kMaxXrefEntries;
    if (historyComplete_) {
      // The history also takes superseded and free entries, which definitions_ leaves out. A free
      // one is marked by a stream number of all ones.
      history_.push_back(d);
      history_.back().objectNumber = objectNumber;
      if (!inUse) history_.back().streamNumber = ~0ull;
    }
  }
  // SIZE_MAX stands for "no definition in use" until an index into definitions_ replaces it. A
  // free entry leaves it there, so an older entry in use for the same number cannot bring a
  // deleted object back.
  auto [it, fresh] = defined_.try_emplace(objectNumber, SIZE_MAX);
  if (!fresh || !inUse) return true;  // an older definition, or a free entry
  it->second = definitions_.size();
  definitions_.push_back(d);
  definitions_.back().objectNumber = objectNumber;
  return true;
}

// The end is set only when "startxref", its number and "%%EOF" all follow the position given;
// otherwise the revision keeps kNoOffset and the walk goes on.
void PdfSignatureReader::findRevisionEnd(uint64_t after, uint32_t revision) {
  const uint8_t* d = data_;
  Tokenizer tk(d, length_, after);
  tk.skipBlanks();
  if (!isKeyword(d, tk.next(), "startxref")) return;
  uint64_t named = 0;
  if (!unsignedValue(d, tk.next(), &named)) return;
  // The "%%EOF" ends the revision its "startxref" names: this section's,
  // or, after the main section of a linearized file (the last of its
  // first revision), the first-page section before it, whose /Prev led
  // here. That section's own "startxref" names no section.
  uint32_t ends = revision;
  // Say revision 0 is a first-page section at 500 whose /Prev leads to revision 1 at 9000,
  // followed by "startxref 500". 500 is not 9000 but is revision 0's offset, so the end found here
  // belongs to revision 0.
  if (named != revisions_[revision].sectionOffset) {
    // The section before takes this end only if it has none yet and lies earlier in the file than
    // the current one, as in a linearized file; an ordinary update lies after the section its
    // /Prev names.
    if (revision == 0 || named != revisions_[revision - 1].sectionOffset ||
        revisions_[revision - 1].end != kNoOffset || named >= revisions_[revision].sectionOffset)
      return;
    ends = revision - 1;
  }
  tk.skipBlanks();
  uint64_t p = tk.position();
  if (length_ - p < 5 || std::memcmp(d + p, "%%EOF", 5) != 0) return;
  p += 5;
  // CR, LF, CR LF or the end of the file may close the line, and the line break belongs to the
  // revision: "%%EOF" at 1000 followed by CR LF gives an end of 1007.
  if (p < length_ && d[p] == '\r') ++p;
  if (p < length_ && d[p] == '\n') ++p;
  else if (p < length_ && d[p - 1] != '\r') return;  // "%%EOF" and more on its line
  revisions_[ends].end = p;
}

// True means that the chain ended at a section without /Prev. After a failure revisions_ and the
// definitions keep what was read up to then, the failing section included.
bool PdfSignatureReader::walkSections(uint64_t offset) {
  std::unordered_set<uint64_t> seen;
  for (;;) {
    if (offset >= length_) {
      log(4, "PDF: cross-reference offset %llu past the end", (unsigned long long)offset);
      return false;
    }
    // Each offset is entered once, which ends a /Prev chain that comes back to itself.
    if (!seen.insert(offset).second) {
      log(4, "PDF: cross-reference section at %llu read twice (a /Prev loop)",
          (unsigned long long)offset);
      return false;
    }
    if (revisions_.size() >= kMaxSections) {
      log(4, "PDF: more than %u cross-reference sections", kMaxSections);
      if (bound_ == Bound::kNone) bound_ = Bound::kSections;
      return false;
    }
    uint32_t revision = static_cast<uint32_t>(revisions_.size());
    // The revision is added before its section is read because the readers fill in its root,
    // trailer and end through this index.
    revisions_.push_back(Revision{offset, kNoOffset});
    Tokenizer tk(data_, length_, offset);
    Token first = tk.next();
    uint64_t prev = 0;
    bool hasPrev = false;
    // What does not begin with "xref" is tried as a cross-reference stream, which is read again
    // from offset since its object header starts there.
    bool ok = isKeyword(data_, first, "xref")
                  ? readClassicSection(tk.position(), revision, &prev, &hasPrev)
                  : readStreamSection(offset, revision, &prev, &hasPrev);
    if (!ok) return false;
    if (!hasPrev) return true;
    offset = prev;
  }
}

bool PdfSignatureReader::readClassicSection(uint64_t p, uint32_t revision, uint64_t* prev,
                                            bool* hasPrev) {
  const uint8_t* d = data_;
  for (;;) {
    // A new tokenizer is needed for each subsection, because the entries are stepped over as raw
    // bytes through p.
    Tokenizer tk(d, length_, p);
    Token t = tk.next();
    if (isKeyword(d, t, "trailer")) {
      p = tk.position();
      break;
    }
    uint64_t first = 0, count = 0;
    if (!unsignedValue(d, t, &first) || !unsignedValue(d, tk.next(), &count)) {
      log(4, "PDF: malformed cross-reference subsection at %llu", (unsigned long long)t.start);
      return false;
    }
    // The subsection line ends; its entries are exactly 20 bytes each.
    p = tk.position();
    while (p < length_ && (d[p] == ' ' || d[p] == '\t')) ++p;
    if (p < length_ && d[p] == '\r') ++p;
    if (p < length_ && d[p] == '\n') ++p;
    // The division bounds the entries by the bytes left, so the loop below cannot read past the
    // data: with 50 bytes left at most 2 entries are accepted. The limit on first keeps first + i
    // from wrapping.
    if (count > (length_ - p) / 20 || first > (1ull << 62)) {
      log(4, "PDF: cross-reference subsection at %llu runs past the end",
          (unsigned long long)t.start);
      return false;
    }
    for (uint64_t i = 0; i < count; ++i, p += 20) {
      const uint8_t* e = d + p;
      uint64_t offset = 0, generation = 0;
      // The fixed layout is ten digits, a space, five digits, a space, "n" or "f" and a two-byte
      // line end, as in "0000000017 00000 n" followed by CR LF or by a space and LF.
      if (!digitsAt(e, 10, &offset) || e[10] != ' ' || !digitsAt(e + 11, 5, &generation) ||
          e[16] != ' ' || (e[17] != 'n' && e[17] != 'f') || (e[18] != ' ' && e[18] != '\r') ||
          (e[19] != '\r' && e[19] != '\n')) {
        log(4, "PDF: malformed cross-reference entry at %llu", (unsigned long long)p);
        return false;
      }
      if (!define(first + i, e[17] == 'n', Definition{0, offset, revision, 0, 0, generation})) return false;
    }
  }
  Tokenizer tk(d, length_, p);
  const Token open = tk.next();
  if (open.kind != TokenKind::kDictOpen) {
    log(4, "PDF: no trailer dictionary at %llu", (unsigned long long)p);
    return false;
  }
  uint64_t xrefStm = 0;
  // prevOk starts true, so a trailer without /Prev is the oldest section. A /Prev that is not a
  // plain integer fails the section instead of passing for the end of the chain.
  bool hybrid = false, prevOk = true;
  bool closed = readDictionary(tk, [&](const Token& key, const Value& v) {
    if (isName(d, key, "Prev")) {
      *hasPrev = v.kind == ValueKind::kInteger && v.plainNumber;
      prevOk = *hasPrev;
      *prev = v.number;
    } else if (isName(d, key, "Root") && v.kind == ValueKind::kReference) {
      revisions_[revision].root = v.number;
    } else if (isName(d, key, "XRefStm")) {
      hybrid = v.kind == ValueKind::kInteger && v.plainNumber;
      xrefStm = v.number;
    }
  });
  if (!closed || !prevOk) {
    log(4, "PDF: malformed trailer at %llu", (unsigned long long)p);
    return false;
  }
  // The trailer's range is stored before the /XRefStm section is read: readStreamSection takes a
  // trailerEnd other than 0 as a sign that the revision already has its trailer.
  revisions_[revision].trailerStart = open.start;
  revisions_[revision].trailerEnd = tk.position();
  if (hybrid) revisions_[revision].xrefStm = xrefStm;
  findRevisionEnd(tk.position(), revision);
  // A hybrid file's stream section completes this one (its /Prev unused).
  if (hybrid) {
    uint64_t unusedPrev = 0;
    bool unusedHas = false;
    // A stream section that does not read is only logged, so the classic section still succeeds
    // with the entries it defined.
    if (xrefStm >= length_ || !readStreamSection(xrefStm, revision, &unusedPrev, &unusedHas))
      log(5, "PDF: the /XRefStm section at %llu is not read", (unsigned long long)xrefStm);
  }
  return true;
}

// This serves both a section of the /Prev chain and the /XRefStm part of a hybrid one; in the
// second case the revision's root and trailer are already there and are kept.
bool PdfSignatureReader::readStreamSection(uint64_t offset, uint32_t revision, uint64_t* prev,
                                           bool* hasPrev) {
  const uint8_t* d = data_;
  Tokenizer tk(d, length_, offset);
  StreamObject so;
  bool typeOk = false, wOk = false, indexOk = true, prevOk = true;
  std::vector<uint64_t> w, index;
  uint64_t size = 0;
  bool hasSize = false, hasIndex = false;
  bool read = readStreamObject(tk, &so, [&](const Token& key, const Value& v) {
    if (isName(d, key, "Type")) {
      typeOk = v.kind == ValueKind::kName && isName(d, v.first, "XRef");
    } else if (isName(d, key, "W")) {
      // Widths of at most 4 bytes keep each field within 32 bits, so the cast to the stream index
      // loses nothing. A sum above 0 keeps the row count from dividing by zero.
      wOk = readIntegers(d, v, &w, 3) && w.size() == 3 && w[0] <= 4 && w[1] <= 4 && w[2] <= 4 &&
            w[0] + w[1] + w[2] > 0;
    } else if (isName(d, key, "Index")) {
      hasIndex = true;
      // /Index holds pairs of first number and count, so an odd number of integers is refused.
      indexOk = readIntegers(d, v, &index, 2 * kMaxXrefEntries) && index.size() % 2 == 0;
    } else if (isName(d, key, "Root") && v.kind == ValueKind::kReference) {
      if (revisions_[revision].root == 0) revisions_[revision].root = v.number;
    } else if (isName(d, key, "Size")) {
      hasSize = v.kind == ValueKind::kInteger && v.plainNumber;
      size = v.number;
    } else if (isName(d, key, "Prev")) {
      *hasPrev = v.kind == ValueKind::kInteger && v.plainNumber;
      prevOk = *hasPrev;
      *prev = v.number;
    }
  });
  if (!read || !typeOk || !wOk || !indexOk || !prevOk || (!hasIndex && !hasSize)) {
    log(4, "PDF: malformed cross-reference stream at %llu", (unsigned long long)offset);
    return false;
  }
  // Without /Index the rows describe the objects 0 to size - 1, which is why /Size is required in
  // that case.
  if (!hasIndex) index = {0, size};
  if (revisions_[revision].trailerEnd == 0) {
    // The stream's dictionary is this revision's trailer.
    Tokenizer dt(d, length_, offset);
    uint64_t number = 0, generation = 0;
    if (readObjectHeader(dt, &number, &generation)) {
      const Value dict = readValue(dt);
      revisions_[revision].trailerStart = dict.start;
      revisions_[revision].trailerEnd = dict.end;
    }
  }
  uint64_t length = 0;
  // An indirect /Length would have to be looked up in the very table that is still being read, so
  // only a direct one is accepted.
  if (so.length.kind != ValueKind::kInteger || !so.length.plainNumber) {
    log(4, "PDF: cross-reference stream at %llu without a direct /Length",
        (unsigned long long)offset);
    return false;
  }
  length = so.length.number;
  std::vector<uint8_t> rows;
  StreamStatus s = decodeStreamData(so, d, length_, length, &rows);
  if (s != StreamStatus::kOk || !spend(rows.size())) {
    log(4, "PDF: cross-reference stream at %llu: %s", (unsigned long long)offset,
        streamStatusText(s));
    return false;
  }
  const uint64_t entrySize = w[0] + w[1] + w[2];
  // The division drops an incomplete last row.
  const uint64_t count = rows.size() / entrySize;
  // Fields are big-endian. With widths 1, 2, 1 a row 01 01 2C 00 has type 1, second field 0x012C =
  // 300 and third field 0.
  auto field = [&](uint64_t row, int k) -> uint64_t {
    const uint8_t* p = rows.data() + row * entrySize + (k > 0 ? w[0] : 0) + (k > 1 ? w[1] : 0);
    uint64_t v = 0;
    for (uint64_t i = 0; i < w[k]; ++i) v = (v << 8) | p[i];
    return v;
  };
  // Rows by object number, then type-2 entries resolved through this
  // section's own rows for their streams.
  std::unordered_map<uint64_t, uint64_t> streamOffsets;
  std::vector<size_t> inStreams;  // definitions whose stream offset is still to find
  uint64_t row = 0;
  // row runs on across the /Index pairs, since the rows of all subsections follow each other.
  // Stopping at count also keeps a huge n from looping beyond the decoded data.
  for (size_t k = 0; k + 1 < index.size() && row < count; k += 2) {
    uint64_t first = index[k], n = index[k + 1];
    if (first > (1ull << 62) || n > (1ull << 62)) return false;
    for (uint64_t i = 0; i < n && row < count; ++i, ++row) {
      // A type field of width 0 means type 1, an object in the file.
      uint64_t type = w[0] ? field(row, 0) : 1;
      uint64_t number = first + i;
      // This is asked before define, which enters the number. Afterwards a superseded entry would
      // look the same as a new one, and the last element of definitions_ would belong to another
      // object.
      bool fresh = !defined_.count(number);
      if (type == 0) {
        if (!define(number, false, Definition{0, 0, revision, 0, 0})) return false;
      } else if (type == 1) {
        // The offset is noted even when a newer section already defines the number, because this
        // section's compressed entries refer to the streams as this section lists them.
        streamOffsets.emplace(number, field(row, 1));
        if (!define(number, true, Definition{0, field(row, 1), revision, 0, 0, w[2] ? field(row, 2) : 0}))
          return false;
      } else if (type == 2) {
        // For type 2 the second field is the number of the object stream and the third the index
        // inside it. The offset stays kNoOffset until the stream itself is located.
        Definition def{0, kNoOffset, revision, static_cast<uint32_t>(w[2] ? field(row, 2) : 0),
                       field(row, 1)};
        if (!define(number, true, def)) return false;
        if (fresh) inStreams.push_back(definitions_.size() - 1);
      }
    }
  }
  // Type-2 entries find their stream through this section's own rows;
  // the others once every section is read (placeInOlderStreams).
  for (size_t i : inStreams) {
    Definition& def = definitions_[i];
    auto it = streamOffsets.find(def.streamNumber);
    if (def.streamNumber != 0 && it != streamOffsets.end()) def.offset = it->second;
  }
  // The position is set past the raw data, which is not text to tokenize. Missing closing keywords
  // only leave the revision without an end.
  tk.setPosition(so.dataStart + length);
  if (isKeyword(d, tk.next(), "endstream") && isKeyword(d, tk.next(), "endobj"))
    findRevisionEnd(tk.position(), revision);
  return true;
}

// A compressed entry is read in its object stream as the entry's revision
// reads it (the stream's entry in that revision or the newest before), and
// only while the stream's newest entry names that same file object (listed
// again or not): a stream freed or written again since leaves the entry
// naming nothing read, as the later-changes index has it
// (LaterChangesIndex.cpp), so that the first look and the later-changes
// analysis read one object for one entry. A later section may list an
// unchanged object again as a compressed entry of an object stream an
// earlier revision wrote; such an entry is read there the same way.
void PdfSignatureReader::placeInOlderStreams() {
  // The entries of each object stream a compressed entry names, newest first.
  std::unordered_map<uint64_t, std::vector<size_t>> streams;
  // The keys are made first so that the pass over the history gathers entries for these streams
  // alone.
  for (const Definition& def : definitions_)
    if (def.streamNumber != 0) streams.try_emplace(def.streamNumber);
  if (historyComplete_)
    for (size_t h = 0; h < history_.size(); ++h) {
      auto it = streams.find(history_[h].objectNumber);
      if (it != streams.end()) it->second.push_back(h);
    }
  for (Definition& def : definitions_) {
    if (def.streamNumber == 0) continue;
    auto it = defined_.find(def.streamNumber);
    // This is the stream's newest entry, or null when the number was never listed or its newest
    // entry is free.
    const Definition* stream = it == defined_.end() || it->second == SIZE_MAX ? nullptr : &definitions_[it->second];
    const Definition* read = nullptr;
    if (historyComplete_) {
      // Newest first: revisions rise along the list.
      const std::vector<size_t>& list = streams[def.streamNumber];
      // The first element not newer than the entry's own revision is the one that revision reads.
      // For a stream listed in revisions 0, 2 and 5, an entry of revision 1 skips 0 and takes 2.
      auto at = std::partition_point(list.begin(), list.end(),
                                     [&](size_t h) { return history_[h].revision < def.revision; });
      if (at != list.end()) read = &history_[*at];
    } else {
      // Without the full history only the newest entry is known. It can serve when it is as old as
      // the compressed entry or older; a newer one does not tell what that revision read.
      read = stream && stream->revision >= def.revision ? stream : nullptr;
    }
    if (!stream || !read || !sameFileObject(*stream, *read)) {
      log(5, "PDF: object %llu: its object stream %llu is not one its section reads",
          (unsigned long long)def.objectNumber, (unsigned long long)def.streamNumber);
      def.offset = kNoOffset;
      continue;
    }
    // This also replaces the offset readStreamSection may have set, so all compressed entries left
    // with an offset use their stream's newest one.
    def.offset = stream->offset;
  }
}

// The result is false only when the work or record limit stops the reading. An object that is no
// dictionary, or an uninteresting one, answers true with its summary marked as looked at.
bool PdfSignatureReader::lookAtObject(size_t def, const ObjectText& text, uint64_t generation) {
  // summaries_ is indexed like definitions_ and must already have an element for def.
  Summary& s = summaries_[def];
  s.looked = true;
  s.generation = generation;
  Tokenizer tk(text.data, text.length, text.start);
  if (tk.next().kind != TokenKind::kDictOpen) return spend(tk.position() - text.start);
  const uint8_t* d = text.data;
  bool signatureKeys = false;
  s.dictionary = readDictionary(tk, [&](const Token& key, const Value& v) {
    if (isName(d, key, "FT")) {
      s.field = v.kind == ValueKind::kName && isName(d, v.first, "Sig");
    } else if (isName(d, key, "V")) {
      // Keys come in any order, so /V is collected before it is known whether /FT makes this a
      // signature field; the values are dropped below if it does not.
      if (v.kind == ValueKind::kReference) s.values.push_back(v.number);
    } else if (isName(d, key, "Type") && v.kind == ValueKind::kName) {
      if (isName(d, v.first, "Sig")) {
        s.typed = true;
        s.kind = Kind::kSignature;
      } else if (isName(d, v.first, "DocTimeStamp")) {
        s.typed = true;
        s.kind = Kind::kDocTimeStamp;
      }
    } else if (isName(d, key, "Contents") || isName(d, key, "ByteRange")) {
      signatureKeys = true;
    }
  });
  if (!spend(tk.position() - text.start)) return false;
  if (!s.field) s.values.clear();
  // A page's or an annotation's /Contents makes no record: an untyped
  // dictionary is read as one only once a signature field names it.
  s.signatureKeys = s.dictionary && !s.typed && signatureKeys;
  if (!s.dictionary || !s.typed) return true;
  return readCandidate(def, text, generation, tk.position() - text.start);
}

// size is the number of bytes charged for reading the record, on top of what the first look cost.
// A false result means the record limit or the work budget is reached.
bool PdfSignatureReader::readCandidate(size_t def, const ObjectText& text, uint64_t generation, uint64_t size) {
  Summary& s = summaries_[def];
  if (candidates_.size() >= kMaxRecords) {
    log(4, "PDF: more than %u signature dictionaries", kMaxRecords);
    if (bound_ == Bound::kNone) bound_ = Bound::kRecords;
    return false;
  }
  Record r;
  r.revision = definitions_[def].revision;
  r.objectNumber = definitions_[def].objectNumber;
  r.generation = generation;
  r.kind = s.kind;
  r.inObjectStream = text.inStream;
  r.order = def;
  readRecord(text, &r);
  // The charge comes before the record is stored, so a record the budget does not cover is not
  // kept and the summary gets no candidate index.
  if (!spend(size)) return false;
  // The index is taken before the push, so it is the place the record is about to get.
  s.candidate = static_cast<int32_t>(candidates_.size());
  candidates_.push_back(std::move(r));
  return true;
}

// The definitions passed in are read as records whatever their /Type. Those standing in the file
// come first, then those in object streams; one that does not read is skipped, and only a limit
// gives false.
bool PdfSignatureReader::readNamedCandidates(const std::vector<size_t>& defs) {
  const uint8_t* d = data_;
  // Objects in streams: each stream decoded once for all of them.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> groups;
  for (size_t i : defs) {
    const Definition& def = definitions_[i];
    if (def.streamNumber != 0) {
      groups[{def.offset, def.streamNumber}].push_back(i);
      continue;
    }
    Tokenizer tk(d, length_, def.offset);
    uint64_t number = 0, generation = 0;
    // The header found at the offset must carry the expected number, or the entry points at
    // something else.
    if (!readObjectHeader(tk, &number, &generation) || number != def.objectNumber) continue;
    const uint64_t start = tk.position();
    if (tk.next().kind != TokenKind::kDictOpen) continue;
    // Having checked that a dictionary opens, the tokenizer goes back and reads the whole value,
    // only to learn the size to charge.
    tk.setPosition(start);
    readValue(tk);
    if (!readCandidate(i, ObjectText{d, length_, start, false}, generation, tk.position() - start)) return false;
  }
  std::vector<uint8_t> decoded;
  for (const auto& [where, group] : groups) {
    std::vector<std::pair<uint64_t, uint64_t>> header;
    uint64_t firstOffset = 0;
    if (!decodeObjectStream(where.first, where.second, &decoded, &header, &firstOffset)) {
      // decodeObjectStream answers false both for a stream that does not read and for an exhausted
      // budget; only the second, seen by the budget of 0, ends the reading.
      if (scanBudget_ == 0) return false;
      continue;
    }
    for (size_t i : group) {
      const Definition& def = definitions_[i];
      if (def.streamIndex >= header.size() || header[def.streamIndex].first != def.objectNumber) continue;
      const uint64_t start = firstOffset + header[def.streamIndex].second;
      const uint64_t end =
          def.streamIndex + 1 < header.size() ? firstOffset + header[def.streamIndex + 1].second : decoded.size();
      if (!readCandidate(i, ObjectText{decoded.data(), end, start, true}, 0, end - start)) return false;
    }
  }
  return true;
}

// False means that a limit was reached; an entry whose offset holds no object of its number is
// passed over, and its summary stays as it was.
bool PdfSignatureReader::readFileObjects() {
  const uint8_t* d = data_;
  std::unordered_set<uint64_t> tried;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const Definition& def = definitions_[i];
    if (def.streamNumber != 0) continue;
    // Each offset is looked at once: one object has one number.
    if (def.offset >= length_ || !tried.insert(def.offset).second) continue;
    Tokenizer tk(d, length_, def.offset);
    uint64_t number = 0, generation = 0;
    bool header = readObjectHeader(tk, &number, &generation);
    // The header is charged before it is judged, so offsets that lead nowhere use up the budget as
    // well.
    if (!spend(tk.position() - def.offset)) return false;
    if (!header || number != def.objectNumber) {
      log(6, "PDF: object %llu is not at offset %llu", (unsigned long long)def.objectNumber,
          (unsigned long long)def.offset);
      continue;
    }
    if (!lookAtObject(i, ObjectText{d, length_, tk.position(), false}, generation)) return false;
  }
  return true;
}

// The number is either direct or that of an object in the file itself, whose whole reading is
// charged. A length kept in an object stream does not resolve.
bool PdfSignatureReader::resolveLength(const Value& v, uint64_t* length) {
  if (v.kind == ValueKind::kInteger && v.plainNumber) {
    *length = v.number;
    return true;
  }
  Tokenizer tk(data_, length_);
  uint64_t offset = 0;
  if (v.kind != ValueKind::kReference || !seekFileObject(v.number, &tk, &offset)) return false;
  return unsignedValue(data_, tk.next(), length) && spend(tk.position() - offset);
}

// On success the tokenizer stands just after the object header, ready for the value, and *offset
// is where the object starts, from which the caller computes the charge.
bool PdfSignatureReader::seekFileObject(uint64_t number, Tokenizer* tk, uint64_t* offset) const {
  auto it = defined_.find(number);
  if (it == defined_.end() || it->second == SIZE_MAX) return false;
  const Definition& def = definitions_[it->second];
  // Refusing compressed objects means that finding a stream's length never requires decoding
  // another object stream, so there is no recursion.
  if (def.streamNumber != 0 || def.offset >= length_) return false;
  tk->setPosition(def.offset);
  uint64_t found = 0, generation = 0;
  *offset = def.offset;
  return readObjectHeader(*tk, &found, &generation) && found == number;
}

// On success *decoded holds the stream's data, *header the pairs of object number and offset, and
// *first the position these offsets count from. The header may be shorter than /N says, or empty,
// so callers check the index against its size.
bool PdfSignatureReader::decodeObjectStream(uint64_t offset, uint64_t streamNumber, std::vector<uint8_t>* decoded,
                                            std::vector<std::pair<uint64_t, uint64_t>>* header,
                                            uint64_t* first) {
  const uint8_t* d = data_;
  header->clear();
  Tokenizer tk(d, length_, offset);
  StreamObject so;
  bool typeOk = false;
  uint64_t firstOffset = 0, n = 0;
  bool hasFirst = false;
  bool read = readStreamObject(tk, &so, [&](const Token& key, const Value& v) {
    if (isName(d, key, "Type")) {
      typeOk = v.kind == ValueKind::kName && isName(d, v.first, "ObjStm");
    } else if (isName(d, key, "First")) {
      hasFirst = v.kind == ValueKind::kInteger && v.plainNumber;
      firstOffset = v.number;
    } else if (isName(d, key, "N") && v.kind == ValueKind::kInteger && v.plainNumber) {
      n = v.number;
    }
  });
  if (!spend(tk.position() - offset)) return false;
  uint64_t length = 0;
  if (!read || !typeOk || !hasFirst || !resolveLength(so.length, &length)) {
    log(6, "PDF: object stream %llu does not read", (unsigned long long)streamNumber);
    return false;
  }
  StreamStatus st = decodeStreamData(so, d, length_, length, decoded);
  // The decoded size is charged too, since a small compressed stream can expand to a large one.
  if (st == StreamStatus::kOk && !spend(decoded->size())) return false;
  if (st != StreamStatus::kOk || firstOffset >= decoded->size()) {
    log(6, "PDF: object stream %llu: %s", (unsigned long long)streamNumber,
        st == StreamStatus::kOk ? "/First past its data" : streamStatusText(st));
    return false;
  }
  // The header: object numbers and rising offsets inside the stream.
  Tokenizer ht(decoded->data(), firstOffset, 0);
  const uint64_t room = decoded->size() - firstOffset;
  // Without a usable /N, n is 0 and pairs are read until the tokens before /First run out or one
  // does not fit.
  while (header->size() < n || n == 0) {
    uint64_t number = 0, at = 0;
    if (!unsignedValue(decoded->data(), ht.next(), &number) || !unsignedValue(decoded->data(), ht.next(), &at))
      break;
    // Offsets must rise strictly and stay inside the data, so that each object has a start below
    // its end. With room for 50 bytes, the offsets 0, 20, 15 keep the first two pairs and stop at
    // the third.
    if (at >= room || (!header->empty() && at <= header->back().second)) break;
    header->emplace_back(number, at);
  }
  if (!spend(ht.position())) return false;
  *first = firstOffset;
  return true;
}

// Grouping by stream lets each one be decoded once for all its objects, and the buffer is used
// again for the next stream. As in readFileObjects, false means that a limit stopped the reading.
bool PdfSignatureReader::readObjectStreams() {
  const uint8_t* d = data_;
  // The definitions of each object stream, streams in reading order.
  std::map<std::pair<uint64_t, uint64_t>, size_t> slot;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const Definition& def = definitions_[i];
    if (def.streamNumber == 0) continue;
    // The map only finds the group of a stream; the vector keeps the groups in the order of their
    // first definition, which the map's own order by offset would lose.
    auto [it, fresh] = slot.try_emplace({def.offset, def.streamNumber}, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<uint8_t> decoded;
  for (const std::vector<size_t>& group : groups) {
    const Definition& first = definitions_[group.front()];
    const uint64_t streamNumber = first.streamNumber;
    if (first.offset >= length_) continue;
    Tokenizer tk(d, length_, first.offset);
    uint64_t found = 0, generation = 0;
    // decodeObjectStream does not compare the object number, so a different object at this offset
    // is turned away here.
    if (readObjectHeader(tk, &found, &generation) && found != streamNumber) {
      log(6, "PDF: object stream %llu: object %llu found at offset %llu instead",
          (unsigned long long)streamNumber, (unsigned long long)found,
          (unsigned long long)first.offset);
      if (!spend(tk.position() - first.offset)) return false;
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> header;
    uint64_t firstOffset = 0;
    if (!decodeObjectStream(first.offset, streamNumber, &decoded, &header, &firstOffset)) {
      if (scanBudget_ == 0) return false;
      continue;
    }
    for (size_t i : group) {
      const Definition& def = definitions_[i];
      // The index and the object number must both agree with the stream's header, so a wrong index
      // does not pass another object off as this one.
      if (def.streamIndex >= header.size() || header[def.streamIndex].first != def.objectNumber) {
        log(6, "PDF: object %llu is not in object stream %llu", (unsigned long long)def.objectNumber,
            (unsigned long long)streamNumber);
        continue;
      }
      // The last object ends where the decoded stream ends.
      uint64_t start = firstOffset + header[def.streamIndex].second;
      // With firstOffset 30, header offsets 0 and 40 and 100 decoded bytes, the first object spans
      // 30 to 70 and the second 70 to 100.
      uint64_t end = def.streamIndex + 1 < header.size()
                         ? firstOffset + header[def.streamIndex + 1].second
                         : decoded.size();
      // Objects in streams have no header of their own, and their generation is 0.
      if (!lookAtObject(i, ObjectText{decoded.data(), end, start, true}, 0)) return false;
    }
  }
  return true;
}
