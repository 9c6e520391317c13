// Signature records: reading a file, which dictionaries are records, what
// each one holds and why it may be unusable, and the accessors.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "Buffer.h"
#include "Logger.h"
#include "PdfSignatureReader.h"

using namespace pdf;

const char* PdfSignatureReader::problemText(Problem p) {
  switch (p) {
    case Problem::kNone: return "usable";
    case Problem::kNotFound: return "the signature field names no object";
    case Problem::kNotDictionary: return "the object is not a dictionary that reads whole";
    case Problem::kContentsMissing: return "no /Contents";
    case Problem::kContentsEmpty: return "/Contents is empty";
    case Problem::kContentsNotHex: return "/Contents is not a hex string";
    case Problem::kContentsOddDigits: return "/Contents has an odd number of hex digits";
    case Problem::kContentsBadByte: return "/Contents holds a byte that is no hex digit";
    case Problem::kContentsDuplicate: return "/Contents appears twice";
    case Problem::kByteRangeMissing: return "no /ByteRange";
    case Problem::kByteRangeMalformed: return "/ByteRange is not four unsigned integers";
    case Problem::kByteRangeOutside: return "/ByteRange runs past the end of the file";
    case Problem::kByteRangeDuplicate: return "/ByteRange appears twice";
    case Problem::kSubFilterDuplicate: return "/SubFilter appears twice";
  }
  // Reached only by a value that is none of the cases above. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a new Problem without a text.
  return "?";
}

PdfSignatureReader::PdfSignatureReader(Buffer* work) : work_(work) {}

PdfSignatureReader::~PdfSignatureReader() = default;

// Without a logger this returns before any formatting. A message is cut at 511 characters, and the
// finished text goes on as an argument of "%s", so a percent sign in a file name is not read as a
// format a second time.
void PdfSignatureReader::log(int priority, const char* format, ...) const {
  if (!logger_) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logger_->log(priority, "%s", text);
}

namespace {

// Room for n bytes (at least one). From 2 MiB on it is aligned to huge
// pages and asks for them: a whole large file is then read with far fewer
// page faults. Null when there is no memory.
uint8_t* allocateBytes(uint64_t n) {
  constexpr uint64_t kHugePage = 2ull << 20;
  // malloc(0) may return null, which callers would take for lack of memory, so an empty request
  // still gets one byte.
  if (n < kHugePage) return static_cast<uint8_t*>(std::malloc(n ? n : 1));
  // Rounded up to whole huge pages, since aligned_alloc wants a size that is a multiple of the
  // alignment: 3 MiB becomes 4 MiB, and exactly 2 MiB stays 2 MiB.
  const uint64_t rounded = (n + kHugePage - 1) & ~(kHugePage - 1);
  void* p = std::aligned_alloc(kHugePage, rounded);
  // Only a hint to the kernel. Its result is ignored, because the memory works just as well on
  // normal pages.
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(p);
}

}  // namespace

// Both ways allocateBytes gets memory, malloc and aligned_alloc, are paired with free; delete
// would be wrong here.
void PdfSignatureReader::FreeBytes::operator()(uint8_t* p) const { std::free(p); }

// Each public read calls this first, so a read that fails early leaves no records or selection of
// the file before. It also ends the life of what the accessors returned: pointers into the file
// bytes, into /Contents and into the field locks.
void PdfSignatureReader::reset() {
  owned_.reset();
  mapped_.close();
  tooLarge_ = false;
  bound_ = Bound::kNone;
  data_ = nullptr;
  length_ = 0;
  revisions_.clear();
  definitions_.clear();
  history_.clear();
  historyComplete_ = true;
  defined_.clear();
  summaries_.clear();
  candidates_.clear();
  records_.clear();
  fieldObjects_.clear();
  fieldValues_.clear();
  fieldCount_ = 0;
  laterIndex_.reset();
  selected_ = -1;
}

// The reset has to come before the open, because it closes mapped_.
uint8_t PdfSignatureReader::readFile(const char* path) {
  reset();
  return readMapped(mapped_.open(path, kMaxFileSize), path);
}

uint8_t PdfSignatureReader::readDescriptor(int fd, const char* name) {
  reset();
  return readMapped(mapped_.openDescriptor(fd, kMaxFileSize), name);
}

// Mapped, not read: the signed ranges are digested in place and their
// pages given back behind the digest.
uint8_t PdfSignatureReader::readMapped(MappedFile::Status opened, const char* path) {
  switch (opened) {
    case MappedFile::Status::kOk:
      break;
    case MappedFile::Status::kTooLarge:
      log(3, "PDF: %s is too large", path);
      tooLarge_ = true;
      return 0;
    case MappedFile::Status::kCannotOpen:
      log(3, "PDF: cannot open %s: %s", path, std::strerror(errno));
      return 0;
    case MappedFile::Status::kReadError:
      log(3, "PDF: cannot read %s", path);
      return 0;
  }
  // data_ points into the mapping, so mapped_ must stay open as long as records are used; only
  // their offsets are stored, not the signed bytes.
  data_ = mapped_.data();
  length_ = mapped_.size();
  return parse();
}

uint8_t PdfSignatureReader::readBuffer(const Buffer& buffer) {
  return readBytes(buffer.getData(), buffer.getLength());
}

// Copies the bytes, so the caller may free or change its own afterwards. A null pointer is
// accepted only together with a length of 0; such an empty input still gets a buffer, and parse
// then sees a data_ that is not null.
uint8_t PdfSignatureReader::readBytes(const uint8_t* bytes, uint64_t n) {
  reset();
  if (n > kMaxFileSize || (!bytes && n)) return 0;
  owned_.reset(allocateBytes(n));
  if (!owned_) return 0;
  if (n) std::memcpy(owned_.get(), bytes, n);
  data_ = owned_.get();
  length_ = n;
  return parse();
}

// Takes no copy: the caller must keep the bytes alive and unchanged until the next read or the end
// of this reader, because the range accessors point straight into them.
uint8_t PdfSignatureReader::readInPlace(const uint8_t* bytes, uint64_t n) {
  reset();
  if (n > kMaxFileSize || (!bytes && n)) return 0;
  // Stands in for an empty input, so that data_ is not null even when bytes is.
  static const uint8_t kEmpty[1] = {0};
  data_ = n ? bytes : kEmpty;
  length_ = n;
  return parse();
}

// Returns 255 only when the walk, the reading of objects and the collecting of records all
// succeeded. A 0 does not mean there are no records: except when no startxref is found,
// collectRecords has run and what it gathered can be selected.
uint8_t PdfSignatureReader::parse() {
  // Work is bounded by the size: each object and stream is read once, and
  // all reading together may not pass this many bytes.
  scanBudget_ = workPerByte_ * length_ + workExtra_;
  uint64_t start = 0;
  if (!findLastStartxref(&start)) {
    log(4, "PDF: no startxref at the end of the file");
    return 0;
  }
  // The order matters: the walk and placeInOlderStreams come first, because summaries_ is then
  // sized to definitions_. The two run in parallel from there on, and index i means the same
  // object in both.
  bool walked = walkSections(start);
  placeInOlderStreams();
  summaries_.assign(definitions_.size(), Summary{});
  // Objects are looked at even when the walk stopped early: what it read
  // stays available.
  bool looked = readFileObjects() && readObjectStreams();
  bool collected = collectRecords();
  return walked && looked && collected ? 255 : 0;
}

// Works in three passes over the definitions: gather what the fields name, read the untyped
// dictionaries among those, then build the records. The names must be complete before the second
// pass, since a field may be defined after the dictionary it points to.
bool PdfSignatureReader::collectRecords() {
  std::unordered_set<uint64_t> named;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const Summary& s = summaries_[i];
    // A field without a value is not signed yet, so it is neither counted nor listed in
    // fieldObjects_.
    if (!s.field || s.values.empty()) continue;
    ++fieldCount_;
    fieldObjects_.push_back(definitions_[i].objectNumber);
    for (uint64_t v : s.values) {
      fieldValues_.push_back(v);
      named.insert(v);
    }
  }
  // Untyped dictionaries a field names, read now.
  std::vector<size_t> late;
  // Picks dictionaries that have signature keys but were not read as candidates so far. Matching
  // is by object number, so several definitions of one number can all be picked.
  for (size_t i = 0; i < definitions_.size(); ++i)
    if (summaries_[i].signatureKeys && summaries_[i].candidate < 0 && named.count(definitions_[i].objectNumber))
      late.push_back(i);
  // A failure here is kept for the return value and does not stop the record building below.
  const bool lateRead = readNamedCandidates(late);
  // Records in definition order; a field's /V naming nothing read gives an
  // unusable record where the field stands.
  std::unordered_set<uint64_t> taken;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const Definition& def = definitions_[i];
    const Summary& s = summaries_[i];
    if (s.field) {
      for (uint64_t v : s.values) {
        // defined_ leads from an object number to an index in definitions_, with SIZE_MAX as a
        // mark for no index. It must be tested before summaries_ is indexed with it.
        auto it = defined_.find(v);
        bool exists = it != defined_.end() && it->second != SIZE_MAX && summaries_[it->second].looked;
        // The insert runs only for a missing object, so two fields that name the same missing
        // number give one kNotFound record, at the first of them.
        if (exists || !taken.insert(v).second) continue;
        Record r;
        r.revision = def.revision;
        r.objectNumber = v;
        r.problem = Problem::kNotFound;
        r.order = i;
        records_.push_back(std::move(r));
      }
    }
    // A definition becomes a record when it was looked at and is either typed as a signature or
    // named by a field. A dictionary that merely has signature keys is left out.
    if (!s.looked || (!s.typed && !named.count(def.objectNumber))) continue;
    if (s.candidate >= 0) {
      // Moved, not copied, since /Contents can be large. The entry in candidates_ is used up by
      // this, and the whole list is cleared after the loop.
      records_.push_back(std::move(candidates_[s.candidate]));
      continue;
    }
    // Nothing was read as a candidate for this one, yet it is listed with a reason, so that a
    // caller can see that it exists and why it cannot be used.
    Record r;
    r.revision = def.revision;
    r.objectNumber = def.objectNumber;
    r.generation = s.generation;
    r.kind = s.kind;
    r.inObjectStream = def.streamNumber != 0;
    r.problem = s.dictionary ? Problem::kContentsMissing : Problem::kNotDictionary;
    r.order = i;
    records_.push_back(std::move(r));
  }
  candidates_.clear();
  // Past the limit the first kMaxRecords stay selectable and the rest are dropped; the false makes
  // parse return 0, and bound_ tells which limit was met.
  if (records_.size() > kMaxRecords) {
    log(4, "PDF: more than %u signature dictionaries", kMaxRecords);
    bound_ = Bound::kRecords;
    records_.resize(kMaxRecords);
    return false;
  }
  return lateRead;
}

namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The strict hex form a signature's /Contents must have.
PdfSignatureReader::Problem readContents(const uint8_t* d, const Value& v, std::string* out) {
  using P = PdfSignatureReader::Problem;
  if (v.kind != ValueKind::kHex) return P::kContentsNotHex;
  // The value runs from "<" to just past ">", so two bytes are not digits: <0AFF> spans 6 bytes,
  // has 4 digits and gives the 2 bytes 0A and FF.
  uint64_t n = v.end - v.start - 2;
  if (n == 0) return P::kContentsEmpty;
  for (uint64_t p = v.start + 1; p + 1 < v.end; ++p)
    if (hexValue(d[p]) < 0) return P::kContentsBadByte;
  // PDF would read a missing last digit as 0; here the string is refused instead. This comes after
  // the digit check, so a string with both faults is reported as kContentsBadByte.
  if (n % 2) return P::kContentsOddDigits;
  out->resize(n / 2);
  for (uint64_t i = 0; i < n / 2; ++i)
    (*out)[i] = static_cast<char>(hexValue(d[v.start + 1 + 2 * i]) * 16 +
                                  hexValue(d[v.start + 2 + 2 * i]));
  return P::kNone;
}

}  // namespace

// A dictionary value, or the dictionary of the file object a reference
// names; false for anything else.
bool PdfSignatureReader::dictionaryOf(const uint8_t* d, const Value& v, const uint8_t** data, Value* dict) const {
  // The offsets in dict mean something only together with *data: a dictionary written in place
  // belongs to d, which may be a decoded object stream, while one reached by reference belongs to
  // the file bytes.
  if (v.kind == ValueKind::kDict) {
    *data = d;
    *dict = v;
    return true;
  }
  Tokenizer tk(data_, length_);
  uint64_t offset = 0;
  if (v.kind != ValueKind::kReference || !seekFileObject(v.number, &tk, &offset)) return false;
  *dict = readValue(tk);
  *data = data_;
  return dict->kind == ValueKind::kDict;
}

// The DocMDP permission a /Reference array declares in a signature
// reference dictionary (written in it, or a file object it names): /P of
// its /TransformParams (2 when absent or out of 1 to 3); 0 without such a
// dictionary. At most kMaxReferences entries are looked at. The FieldMDP
// entries among them go to locks.
uint8_t PdfSignatureReader::docMdpPermission(const uint8_t* d, const Value& reference,
                                             std::vector<FieldLock>* locks) const {
  // Counts per signature reference dictionary, as each has its own lock. Entries of /Fields that
  // are not strings are skipped and do not count.
  constexpr uint64_t kMaxLockedNames = 4096;
  constexpr int kMaxReferences = 8;
  if (reference.kind != ValueKind::kArray) return 0;
  // This tokenizer ends where the array ends, so a damaged entry cannot make the reading run on
  // into what follows.
  Tokenizer at(d, reference.end, reference.start);
  at.next();  // "["
  // 0 stands for no DocMDP entry so far, and a lower permission is stricter. Entries with /P 3, 2
  // and 3 take found to 3, then 2, and leave it at 2.
  uint8_t found = 0;
  for (int n = 0; n < kMaxReferences; ++n) {
    Value item = readValue(at);
    if (item.kind == ValueKind::kNone) break;
    const uint8_t* id = nullptr;
    Value sigRef;
    if (!dictionaryOf(d, item, &id, &sigRef)) continue;
    Tokenizer it(id, sigRef.end, sigRef.start);
    it.next();  // "<<"
    bool docMdp = false, fieldMdp = false;
    uint64_t p = 2;
    FieldLock lock;
    // /TransformMethod and /TransformParams may come in either order, so both are only noted here
    // and judged together once the dictionary has been read.
    readDictionary(it, [&](const Token& key, const Value& v) {
      if (isName(id, key, "TransformMethod")) {
        docMdp = v.kind == ValueKind::kName && isName(id, v.first, "DocMDP");
        fieldMdp = v.kind == ValueKind::kName && isName(id, v.first, "FieldMDP");
      } else if (isName(id, key, "TransformParams")) {
        const uint8_t* pd = nullptr;
        Value params;
        if (!dictionaryOf(id, v, &pd, &params)) return;
        Tokenizer pt(pd, params.end, params.start);
        pt.next();  // "<<"
        readDictionary(pt, [&](const Token& k, const Value& w) {
          if (isName(pd, k, "P") && w.kind == ValueKind::kInteger && w.plainNumber && w.number >= 1 && w.number <= 3)
            p = w.number;
          if (isName(pd, k, "Action") && w.kind == ValueKind::kName) {
            if (isName(pd, w.first, "Include")) lock.action = FieldLock::Action::kInclude;
            else if (isName(pd, w.first, "Exclude")) lock.action = FieldLock::Action::kExclude;
            else lock.action = FieldLock::Action::kAll;  // /All, and any other: the strictest
          }
          if (isName(pd, k, "Fields") && w.kind == ValueKind::kArray) {
            Tokenizer ft(pd, w.end, w.start);
            ft.next();  // "["
            for (Value name = readValue(ft); name.kind != ValueKind::kNone && lock.names.size() < kMaxLockedNames;
                 name = readValue(ft)) {
              std::string text;
              if (stringBytes(pd, name, &text)) lock.names.push_back(std::move(text));
            }
          }
        });
      }
    });
    // The lock is kept only when the method was FieldMDP; the /Action and /Fields of other methods
    // are dropped with it.
    if (fieldMdp && locks) locks->push_back(std::move(lock));
    // The strictest of several.
    if (docMdp && (found == 0 || p < found)) found = static_cast<uint8_t>(p);
  }
  return found;
}

// Expects text.start at the "<<" of a dictionary. Contents and range each keep their own problem
// while the keys go by, in whatever order they stand, and the one to report is chosen at the end.
void PdfSignatureReader::readRecord(const ObjectText& text, Record* r) const {
  const uint8_t* d = text.data;
  Tokenizer tk(d, text.length, text.start);
  tk.next();  // "<<"
  int contentsSeen = 0, rangeSeen = 0, subFilterSeen = 0;
  Problem contents = Problem::kContentsMissing;
  Problem range = Problem::kByteRangeMissing;
  readDictionary(tk, [&](const Token& key, const Value& v) {
    if (isName(d, key, "Contents")) {
      // The first of several is the one kept; the count goes on and makes the record unusable
      // below. /ByteRange and /SubFilter work the same way.
      if (contentsSeen++) return;
      contents = readContents(d, v, &r->contents);
      // The offsets of "<" and ">" are file offsets only when the dictionary stands in the file
      // itself. In an object stream they would point into decoded data, so they are left unset.
      if (!text.inStream && v.kind == ValueKind::kHex) {
        r->contentsOpen = v.start;
        r->contentsClose = v.end - 1;
      }
    } else if (isName(d, key, "ByteRange")) {
      if (rangeSeen++) return;
      // Set ahead of the checks, so that each early return below leaves the right reason behind;
      // kByteRangeOutside is used the same way.
      range = Problem::kByteRangeMalformed;
      if (v.kind != ValueKind::kArray) return;
      Tokenizer at(d, v.end, v.start);
      at.next();  // "["
      uint64_t br[4];
      for (uint64_t& x : br)
        if (!unsignedValue(d, at.next(), &x)) return;
      // A fifth entry makes the array malformed.
      if (at.next().kind != TokenKind::kArrayClose) return;
      // A range may end exactly at the end of the file: [0 100 300 50] fits a file of 350 bytes,
      // but not one of 349. How the ranges lie around /Contents is checked in coversRevisionEnd.
      range = Problem::kByteRangeOutside;
      // Each value is below 2^63: the sums cannot wrap.
      if (br[0] + br[1] > length_ || br[2] + br[3] > length_) return;
      range = Problem::kNone;
      std::memcpy(r->byteRange, br, sizeof br);
    } else if (isName(d, key, "SubFilter")) {
      if (subFilterSeen++) return;
      if (v.kind == ValueKind::kName) r->subFilter = nameText(d, v.first);
    } else if (isName(d, key, "Cert")) {
      // /Cert is either one string or an array of them; of an array only the first entry is taken.
      Value cert = v;
      if (v.kind == ValueKind::kArray) {
        Tokenizer at(d, v.end, v.start);
        at.next();  // "["
        cert = readValue(at);
      }
      stringBytes(d, cert, &r->cert);
    } else if (isName(d, key, "Reference")) {
      r->docMdp = docMdpPermission(d, v, &r->fieldLocks);
    } else if (isName(d, key, "M")) {
      // Set before the value is read, so hasSigningTimeField can tell an absent /M from one that
      // gives no text.
      r->signingTimeSeen = true;
      stringBytes(d, v, &r->signingTime);
    }
  });
  // Duplicates go first, because with two values it is unclear which one another reader would use.
  // After them a problem of /Contents hides one of /ByteRange.
  if (contentsSeen > 1) r->problem = Problem::kContentsDuplicate;
  else if (rangeSeen > 1) r->problem = Problem::kByteRangeDuplicate;
  else if (subFilterSeen > 1) r->problem = Problem::kSubFilterDuplicate;
  else if (contents != Problem::kNone) r->problem = contents;
  else r->problem = range;
  // An unusable record must not hand out ranges: a good /ByteRange beside a bad /Contents was
  // already copied, and getLength1, getLength2 and getByteRange do not look at the problem.
  if (r->problem != Problem::kNone) std::memset(r->byteRange, 0, sizeof r->byteRange);
}

// ---- accessors ---------------------------------------------------------

uint8_t PdfSignatureReader::selectSignature(uint32_t index) {
  if (index >= records_.size()) return 0;
  selected_ = static_cast<int32_t>(index);
  return 255;
}

// Null until a selection is made and after each new read. The accessors below go through it, so
// they answer with an empty or neutral value instead of failing.
const PdfSignatureReader::Record* PdfSignatureReader::selected() const {
  return selected_ >= 0 && static_cast<size_t>(selected_) < records_.size() ? &records_[selected_]
                                                                              : nullptr;
}

// A usable record had its range checked against the file length, so the pointer together with
// getLength1 stays inside the data.
const uint8_t* PdfSignatureReader::getRange1() const {
  const Record* r = selected();
  return r && r->problem == Problem::kNone ? data_ + r->byteRange[0] : nullptr;
}

const uint8_t* PdfSignatureReader::getRange2() const {
  const Record* r = selected();
  return r && r->problem == Problem::kNone ? data_ + r->byteRange[2] : nullptr;
}

uint64_t PdfSignatureReader::getLength1() const {
  const Record* r = selected();
  return r ? r->byteRange[1] : 0;
}

uint64_t PdfSignatureReader::getLength2() const {
  const Record* r = selected();
  return r ? r->byteRange[3] : 0;
}

void PdfSignatureReader::getByteRange(uint64_t byteRange[4]) const {
  const Record* r = selected();
  for (int i = 0; i < 4; ++i) byteRange[i] = r ? r->byteRange[i] : 0;
}

// Can return bytes for an unusable record too, for example when only /ByteRange is bad, so
// isUsable has to be asked separately.
const uint8_t* PdfSignatureReader::getContents() const {
  const Record* r = selected();
  return r && !r->contents.empty() ? reinterpret_cast<const uint8_t*>(r->contents.data()) : nullptr;
}

uint64_t PdfSignatureReader::getContentsLength() const {
  const Record* r = selected();
  return r ? r->contents.size() : 0;
}

const uint8_t* PdfSignatureReader::getCert() const {
  const Record* r = selected();
  return r && !r->cert.empty() ? reinterpret_cast<const uint8_t*>(r->cert.data()) : nullptr;
}

uint64_t PdfSignatureReader::getCertLength() const {
  const Record* r = selected();
  return r ? r->cert.size() : 0;
}

// Takes off the "D:" that starts a PDF date. A text shorter than two characters just compares
// unequal and is returned as it is.
std::string PdfSignatureReader::getSigningTime() const {
  const Record* r = selected();
  if (!r) return std::string();
  return r->signingTime.compare(0, 2, "D:") == 0 ? r->signingTime.substr(2) : r->signingTime;
}

std::string PdfSignatureReader::getSigningTimeField() const {
  const Record* r = selected();
  return r ? r->signingTime : std::string();
}

bool PdfSignatureReader::hasSigningTimeField() const {
  const Record* r = selected();
  return r && r->signingTimeSeen;
}

std::string PdfSignatureReader::getSubFilter() const {
  const Record* r = selected();
  return r ? r->subFilter : std::string();
}

uint8_t PdfSignatureReader::isSubFilter(const char* text) const {
  const Record* r = selected();
  return r && text && r->subFilter == text ? 255 : 0;
}

// 0 is also a valid revision index, so without a selection the answer cannot be told from a real
// one.
uint32_t PdfSignatureReader::getRevision() const {
  const Record* r = selected();
  return r ? r->revision : 0;
}

uint64_t PdfSignatureReader::getObjectNumber() const {
  const Record* r = selected();
  return r ? r->objectNumber : 0;
}

uint64_t PdfSignatureReader::getGeneration() const {
  const Record* r = selected();
  return r ? r->generation : 0;
}

PdfSignatureReader::Kind PdfSignatureReader::getKind() const {
  const Record* r = selected();
  return r ? r->kind : Kind::kUntyped;
}

bool PdfSignatureReader::isUsable() const {
  const Record* r = selected();
  return r && r->problem == Problem::kNone;
}

// Without a selection this answers kNotFound, the same as for a field that names a missing object.
PdfSignatureReader::Problem PdfSignatureReader::getProblem() const {
  const Record* r = selected();
  return r ? r->problem : Problem::kNotFound;
}

bool PdfSignatureReader::isInObjectStream() const {
  const Record* r = selected();
  return r && r->inObjectStream;
}

uint64_t PdfSignatureReader::getContentsOpen() const {
  const Record* r = selected();
  return r ? r->contentsOpen : kNoOffset;
}

uint64_t PdfSignatureReader::getContentsClose() const {
  const Record* r = selected();
  return r ? r->contentsClose : kNoOffset;
}

// Knows only fields that have a value; an unsigned field gives 0.
uint8_t PdfSignatureReader::isFieldObject(uint64_t objectNumber) const {
  for (uint64_t f : fieldObjects_)
    if (f == objectNumber) return 255;
  return 0;
}

// Compares object numbers only, so a field of one revision also counts for a record of the same
// number in another.
uint8_t PdfSignatureReader::isSelectedReferenced() const {
  const Record* r = selected();
  if (!r) return 0;
  for (uint64_t v : fieldValues_)
    if (v == r->objectNumber) return 255;
  return 0;
}

uint64_t PdfSignatureReader::getSectionOffset(uint32_t revision) const {
  return revision < revisions_.size() ? revisions_[revision].sectionOffset : kNoOffset;
}

uint64_t PdfSignatureReader::getRevisionEnd(uint32_t revision) const {
  return revision < revisions_.size() ? revisions_[revision].end : kNoOffset;
}

uint8_t PdfSignatureReader::getDocMdpPermission() const {
  const Record* r = selected();
  return r ? r->docMdp : 0;
}

// The shared empty list makes the reference valid even without a selection. Otherwise it points
// into the record and lasts until the next read.
const std::vector<PdfSignatureReader::FieldLock>& PdfSignatureReader::getFieldLocks() const {
  static const std::vector<FieldLock> none;
  const Record* r = selected();
  return r ? r->fieldLocks : none;
}

// True when everything up to the end of a revision is signed except the /Contents string with its
// brackets. With "<" at 100 and ">" at 299 the array must be [0 100 300 n], and 300 + n must end a
// revision.
uint8_t PdfSignatureReader::coversRevisionEnd() const {
  const Record* r = selected();
  if (!r || r->problem != Problem::kNone || r->inObjectStream) return 0;
  const uint64_t* br = r->byteRange;
  if (br[0] != 0 || br[1] != r->contentsOpen || br[2] != r->contentsClose + 1) return 0;
  return endsRevision(br[2] + br[3]) ? 255 : 0;
}

bool PdfSignatureReader::endsRevision(uint64_t offset) const {
  // The "%%EOF" line of a revision: its whole end of line, none of it, or
  // the CR of a CR LF (a revision its writer ended with a lone CR, and a
  // later writer began with an LF).
  auto endOfLine = [this](uint64_t p) { return data_[p] == '\r' || data_[p] == '\n'; };
  for (const Revision& rev : revisions_) {
    // offset > rev.end is tested before the subtraction, which would wrap otherwise. At least 5
    // bytes are needed before offset for the "%%EOF" comparison.
    if (rev.end == kNoOffset || offset > rev.end || rev.end - offset > 2 || offset < 5) continue;
    if (offset == rev.end) return true;
    uint64_t eof = offset;  // where "%%EOF" ends
    // With "%%EOF" at 95 to 99, CR at 100, LF at 101 and rev.end 102, an offset of 101 steps back
    // to 100 here, and an offset of 100 stays. Asking for more than 5 keeps eof - 5 from going
    // below zero.
    if (eof > 5 && data_[eof - 1] == '\r') --eof;
    bool rest = true;
    for (uint64_t p = eof; p < rev.end; ++p) rest = rest && endOfLine(p);
    if (rest && std::memcmp(data_ + eof - 5, "%%EOF", 5) == 0) return true;
  }
  return false;
}

// Works on the first record, not on the selected one. If a write fails, the bytes already written
// stay in fd, so the caller must discard the output on 0.
uint8_t PdfSignatureReader::writeRevisionBefore(int fd) const {
  if (records_.empty() || fd < 0) return 0;
  const Record& r = records_.front();
  if (r.problem != Problem::kNone || r.byteRange[0] != 0 || r.byteRange[1] == 0) return 0;
  // Higher indexes are older revisions, so + 1 is the one before the signature's own. Its end must
  // lie inside the first signed range, so that the bytes written are ones the signature covers.
  uint64_t end = getRevisionEnd(r.revision + 1);
  if (end == kNoOffset || end > r.byteRange[1]) return 0;
  uint64_t done = 0;
  while (done < end) {
    ssize_t w = ::write(fd, data_ + done, end - done);
    // write may be interrupted or take only part of the bytes; done moves only by what was taken,
    // so the loop goes on from there. A result of 0 counts as failure, as it could repeat forever.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      log(3, "PDF: writing the earlier revision failed: %s", std::strerror(errno));
      return 0;
    }
    done += static_cast<uint64_t>(w);
  }
  return 255;
}
