// PdfSignatureReader: finds every signature dictionary of a PDF from its
// own bytes (no document model, no repair) and gives the verifier each
// one's /Contents, byte ranges and texts, and where each revision ends.
//
// Reading: from the last "startxref" the cross-reference sections are
// walked newest first, classic tables and cross-reference streams alike,
// each section once (a /Prev chain that comes back ends the walk) and at
// most kMaxSections of them. An object listed by several sections counts
// once, by its newest definition. Objects in object streams are read from
// the decoded stream and have no file offsets.
//
// Records: a dictionary named by a signature field's /V is a record
// whatever its /Type; a dictionary with /Type /Sig or /DocTimeStamp is one
// too. A record whose /Contents or /ByteRange cannot be used is kept,
// marked unusable with its reason: nothing found is dropped. Records come
// in reading order, newest revision first.
//
// Revisions: revision 0 is the newest section. A revision's end is the end
// of the "%%EOF" line (with its whole CR, LF or CR LF) that follows its
// trailer or cross-reference stream object, and only when the "startxref"
// just before it names the section's offset; otherwise the end is unknown.
//
// Results: 255 success, 0 failure. A failure after some records were read
// keeps them. The reader prints nothing; diagnostics go to the logger when
// one is set. Every range handed out lies inside the data.
//
// The methods are in:
//   PdfSignatureRecords.cpp  reading a file or buffer, the records and what
//                            they give, revision ends and the copy of one
//   PdfXrefWalk.cpp          the cross-reference walk: sections, object
//                            definitions, object streams
//   LaterChanges*.cpp        laterChanges (LaterChanges.h: the shared index,
//                            the walk, what each change level allows)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "MappedFile.h"
#include "PdfStreams.h"

class Buffer;
class Logger;
namespace pdf {
class LaterChangesIndex;
class LaterChangesWalk;
}  // namespace pdf

class PdfSignatureReader {
 public:
  // Named bounds of the walk (each one a failure of the reading when passed).
  static constexpr uint32_t kMaxSections = 4096;
  static constexpr uint32_t kMaxRecords = 4096;
  static constexpr uint64_t kMaxXrefEntries = 1ull << 21;
  // All scanning and decoding of one file together: at most this many bytes
  // per byte of the file, plus room for one stream of the largest size.
  // laterChanges reads each object, and each later revision's bytes, once
  // for all signatures and charges that once; a signature's own look charges each object it takes again
  // by its tokens (long strings by their bytes, sixteen to a unit), and
  // each object it marks as reaching a change.
  static constexpr uint64_t kScanBytesPerByte = 16;
  static constexpr uint64_t kScanBytesExtra = pdf::kMaxDecodedStream + (32ull << 20);
  // Bytes at the end of the file searched for the last "startxref".
  static constexpr uint64_t kTailSearch = 1024;
  // Largest file read (what a Buffer can hold).
  static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull - 64;

  enum class Kind : uint8_t {
    kSignature,     // /Type /Sig
    kDocTimeStamp,  // /Type /DocTimeStamp
    kUntyped,       // named by a field's /V, with another /Type or none
  };

  enum class Problem : uint8_t {
    kNone,
    kNotFound,           // the field's /V names no object read
    kNotDictionary,      // the object is not a dictionary that reads whole
    kContentsMissing,
    kContentsEmpty,      // "<>"
    kContentsNotHex,     // a literal string or another value
    kContentsOddDigits,
    kContentsBadByte,    // a byte other than a hex digit between < and >
    kContentsDuplicate,
    kByteRangeMissing,
    kByteRangeMalformed, // not four unsigned integers
    kByteRangeOutside,   // a range past the end of the data
    kByteRangeDuplicate,
    kSubFilterDuplicate,
  };
  static const char* problemText(Problem p);

  // The work buffer is the caller's and is not used for reading.
  explicit PdfSignatureReader(Buffer* work = nullptr);
  ~PdfSignatureReader();
  PdfSignatureReader(const PdfSignatureReader&) = delete;
  PdfSignatureReader& operator=(const PdfSignatureReader&) = delete;

  void setLogger(Logger* logger) { logger_ = logger; }
  // The work bound of the readings that follow: perByte bytes of scanning
  // and decoding per byte of the file, plus extra (kScanBytesPerByte and
  // kScanBytesExtra unless set; a caller short of time or memory lowers it).
  void setWorkBound(uint64_t perByte, uint64_t extra) {
    workPerByte_ = perByte;
    workExtra_ = extra;
  }

  // Reads a whole file (one allocation from its size) and parses it.
  uint8_t readFile(const char* path);
  // The same over a descriptor the caller opened and keeps; name is what
  // the log calls the file. The path is never opened.
  uint8_t readDescriptor(int fd, const char* name);
  // Parses a copy of the buffer's content.
  uint8_t readBuffer(const Buffer& buffer);
  uint8_t readBytes(const uint8_t* bytes, uint64_t n);
  // Parses the caller's bytes where they are, without a copy: they must
  // stay as they are while the reader holds them (until it is released or
  // reads again); every pointer it hands out points into them.
  uint8_t readInPlace(const uint8_t* bytes, uint64_t n);

  uint32_t getSignatureCount() const { return static_cast<uint32_t>(records_.size()); }
  // Signature fields with a /V read.
  uint32_t getFieldCount() const { return fieldCount_; }
  // 255 when index names a record; the accessors below answer for it.
  uint8_t selectSignature(uint32_t index);

  // ---- the selected record (null / 0 / empty when none is selected) ----
  // The signed ranges: null when the record is unusable.
  const uint8_t* getRange1() const;
  const uint8_t* getRange2() const;
  uint64_t getLength1() const;
  uint64_t getLength2() const;
  // byteRange[0..3]: start1, length1, start2, length2 (all 0 when unusable).
  void getByteRange(uint64_t byteRange[4]) const;
  const uint8_t* getContents() const;
  uint64_t getContentsLength() const;
  const uint8_t* getCert() const;
  uint64_t getCertLength() const;
  // /M without a leading "D:".
  std::string getSigningTime() const;
  // /M as the dictionary writes it (its "D:" too), for the PDF date reader.
  std::string getSigningTimeField() const;
  // The dictionary has an /M, whatever its value.
  bool hasSigningTimeField() const;
  std::string getSubFilter() const;
  uint8_t isSubFilter(const char* text) const;
  uint32_t getRevision() const;
  uint64_t getObjectNumber() const;
  uint64_t getGeneration() const;
  Kind getKind() const;
  bool isUsable() const;
  Problem getProblem() const;
  // True when the dictionary sat in an object stream: it then has no file
  // offsets (the two below answer kNoOffset).
  bool isInObjectStream() const;
  static constexpr uint64_t kNoOffset = ~0ull;
  // File offsets of the '<' and of the '>' of /Contents.
  uint64_t getContentsOpen() const;
  uint64_t getContentsClose() const;

  // 255 when some field has that object number.
  uint8_t isFieldObject(uint64_t objectNumber) const;
  // 255 when some field's /V names the selected record.
  uint8_t isSelectedReferenced() const;

  // 255 when the selected record is usable, sits in the file, and its
  // ranges are exactly: 0 to its '<', after its '>' to the end of a
  // revision (endsRevision). The revision need not be the one whose
  // section lists the dictionary last: a later section may list every
  // object again.
  uint8_t coversRevisionEnd() const;
  // True when offset is a known revision end, or that end less the end of
  // line after its "%%EOF".
  bool endsRevision(uint64_t offset) const;
  // Writes the document as it was before the newest record's revision: the
  // file's bytes up to the end of the revision before it. 255 when written
  // whole; 0 when that end is unknown, the record is unusable or does not
  // start at 0, or a write fails.
  uint8_t writeRevisionBefore(int fd) const;

  // The DocMDP permission of the selected record when it is a
  // certification signature (its /Reference holds a signature reference
  // dictionary with /TransformMethod /DocMDP, written there or a file
  // object):
  // /P of its /TransformParams, 2 when absent or not 1 to 3; 0 for any
  // other signature.
  uint8_t getDocMdpPermission() const;

  // A FieldMDP lock of the selected record (its /Reference entries with
  // /TransformMethod /FieldMDP): the fields whose value and appearance no
  // later revision may change. Names are fully qualified ("a.b"); a name
  // locks the field and every field below it.
  struct FieldLock {
    enum class Action : uint8_t { kAll, kInclude, kExclude };
    Action action = Action::kAll;
    std::vector<std::string> names;
  };
  const std::vector<FieldLock>& getFieldLocks() const;

  // What later revisions may change of the document as a signature left
  // it. Every level allows a /DSS with its streams, /Extensions, the
  // catalog's /Metadata, the form's /SigFlags and a document time-stamp's
  // field and widget (one without an appearance); kFormFilling also a
  // later signature's field, widget and dictionary (named by /Fields or by
  // a page's /Annots alone; holding only the entries a signature field
  // needs, no action), what the form's /DR gains and a /DA it did not
  // have, a page's /Tabs, structure elements for those widgets, and values
  // and widget appearances of fields that were there (/V, /AS, /AP, and
  // the form's /NeedAppearances turned off); kAnnotating also annotations
  // other than widgets added, changed or removed. Locked fields (those
  // there when the lock was signed, named along their /Parent chain) may
  // change at no level. At no level may a later trailer add or change a key
  // but /Size, /Prev, /XRefStm, /ID and /Info, a later revision hold an
  // object its section does not name, nor the form's /NeedAppearances be
  // set true where it was not (viewers would draw every field again
  // instead of the signed appearances).
  enum class ChangeLevel : uint8_t { kNone = 1, kFormFilling = 2, kAnnotating = 3 };

  // What the revisions whose cross-reference sections lie at or after
  // offset end (a signature's end) change of the document as it stood at
  // end: any revision at all, and whether one of them changes something
  // the level and locks do not allow. Every object reachable from the
  // final catalog is compared with the same object at end (dictionaries
  // entry by entry, streams by their whole dictionary and their bytes as
  // written or as a viewer decodes them; an object by its number and
  // generation), and judged in every way it is reached; what no object
  // reachable from the catalog names shows nothing and is not judged.
  // outsidePermissions is also true when that could not be told (an
  // object that does not read, the work bound passed).
  struct LaterChanges {
    bool any = false;
    bool outsidePermissions = false;
    uint64_t object = 0;  // the first object changed outside them, for the log
    std::string what;     // what that change is, for the log
  };
  // upTo, when after end: the revisions whose sections lie at or after it
  // are left out (the document is judged as it stood there).
  LaterChanges laterChanges(uint64_t end, ChangeLevel level = ChangeLevel::kNone,
                            const std::vector<FieldLock>& locks = {}, uint64_t upTo = UINT64_MAX);

  // ---- revisions (0 the newest) ----------------------------------------
  uint32_t getRevisionCount() const { return static_cast<uint32_t>(revisions_.size()); }
  // Offset of the revision's cross-reference section.
  uint64_t getSectionOffset(uint32_t revision) const;
  // End of its "%%EOF" line, or kNoOffset when unknown.
  uint64_t getRevisionEnd(uint32_t revision) const;

  const uint8_t* data() const { return data_; }
  // The last readFile failed on a file larger than kMaxFileSize.
  bool fileTooLarge() const { return tooLarge_; }
  // The bound the last read stopped at, when one did (the read failed):
  // kMaxSections sections, kMaxRecords signature dictionaries,
  // kMaxXrefEntries cross-reference entries, or the work per byte.
  enum class Bound : uint8_t { kNone, kSections, kRecords, kXrefEntries, kWork };
  Bound boundReached() const { return bound_; }
  uint64_t workPerByte() const { return workPerByte_; }
  // The file read was cut short or written to since readFile.
  bool fileChangedWhileRead() const { return mapped_.changedWhileRead(); }
  uint64_t dataLength() const { return length_; }

 private:
  friend class pdf::LaterChangesWalk;
  friend class pdf::LaterChangesIndex;
  // Where the newest definition of an object is.
  struct Definition {
    uint64_t objectNumber;
    uint64_t offset;          // file offset, or that of the object stream
    uint32_t revision;
    uint32_t streamIndex;     // index in the object stream
    uint64_t streamNumber;    // 0: the object is in the file
    uint64_t generation = 0;  // of a file object, as its entry gives it
  };
  // What the first look at an object found.
  struct Summary {
    bool looked = false;
    bool dictionary = false;
    bool field = false;       // /FT /Sig
    bool typed = false;       // /Type /Sig or /DocTimeStamp
    Kind kind = Kind::kUntyped;
    uint64_t generation = 0;
    bool signatureKeys = false;  // untyped, with /Contents or /ByteRange
    int32_t candidate = -1;   // its record, read when it may be one
    std::vector<uint64_t> values;  // the object numbers its /V names
  };
  struct Record {
    uint32_t revision = 0;
    uint64_t objectNumber = 0;
    uint64_t generation = 0;
    Kind kind = Kind::kUntyped;
    bool inObjectStream = false;
    Problem problem = Problem::kNone;
    uint64_t contentsOpen = kNoOffset;
    uint64_t contentsClose = kNoOffset;
    std::string contents;
    std::string cert;
    std::string subFilter;
    std::string signingTime;  // /M as written
    bool signingTimeSeen = false;  // the dictionary has an /M (of any kind)
    uint64_t byteRange[4] = {0, 0, 0, 0};
    size_t order = 0;  // definition index: reading order
    uint8_t docMdp = 0;
    std::vector<FieldLock> fieldLocks;
  };
  struct Revision {
    uint64_t sectionOffset = 0;
    uint64_t end = kNoOffset;
    uint64_t root = 0;  // the trailer's /Root object number, 0 when none
    // The trailer dictionary (or the cross-reference stream's) in the file,
    // and a hybrid section's /XRefStm offset (kNoOffset when none).
    uint64_t trailerStart = 0;
    uint64_t trailerEnd = 0;
    uint64_t xrefStm = kNoOffset;
  };
  // An object's text: data_[start, end), or a decoded stream.
  struct ObjectText {
    const uint8_t* data;
    uint64_t length;  // span end
    uint64_t start;
    bool inStream;
  };

  void reset();
  uint8_t parse();
  void log(int priority, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // cross-reference walk
  bool findLastStartxref(uint64_t* offset) const;
  bool walkSections(uint64_t offset);
  bool readClassicSection(uint64_t offset, uint32_t revision, uint64_t* prev, bool* hasPrev);
  bool readStreamSection(uint64_t offset, uint32_t revision, uint64_t* prev, bool* hasPrev);
  bool define(uint64_t objectNumber, bool inUse, const Definition& d);
  void findRevisionEnd(uint64_t afterSection, uint32_t revision);
  // Whether two entries name one file object: the same bytes at the same
  // offset, under the same number and generation.
  static bool sameFileObject(const Definition& a, const Definition& b) {
    return a.streamNumber == 0 && b.streamNumber == 0 && a.objectNumber == b.objectNumber && a.offset == b.offset &&
           a.generation == b.generation;
  }
  // Each compressed entry's object stream: the one its section reads, as
  // the later-changes index reads it (LaterChangesIndex.cpp).
  void placeInOlderStreams();
  bool readObjectStreams();
  bool readFileObjects();
  uint8_t readMapped(MappedFile::Status opened, const char* path);
  bool lookAtObject(size_t def, const ObjectText& text, uint64_t generation);
  // Reads definition def's dictionary (size bytes of text) as a candidate record.
  bool readCandidate(size_t def, const ObjectText& text, uint64_t generation, uint64_t size);
  // Reads these definitions (looked at, untyped) as candidate records.
  bool readNamedCandidates(const std::vector<size_t>& defs);
  bool spend(uint64_t bytes);
  // Decodes the object stream numbered number at offset: its data and its
  // header (object number, offset from first). False when it does not read.
  bool decodeObjectStream(uint64_t offset, uint64_t number, std::vector<uint8_t>* decoded,
                          std::vector<std::pair<uint64_t, uint64_t>>* header, uint64_t* first);
  bool resolveLength(const pdf::Value& v, uint64_t* length);
  // Moves tk just after "N G obj" of the newest definition of number when
  // it is a file object (its offset in *offset); false otherwise.
  bool seekFileObject(uint64_t number, pdf::Tokenizer* tk, uint64_t* offset) const;

  // records
  bool collectRecords();
  void readRecord(const ObjectText& text, Record* r) const;
  uint8_t docMdpPermission(const uint8_t* d, const pdf::Value& reference,
                           std::vector<FieldLock>* locks = nullptr) const;
  bool dictionaryOf(const uint8_t* d, const pdf::Value& v, const uint8_t** data, pdf::Value* dict) const;
  const Record* selected() const;

  struct FreeBytes {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], FreeBytes> owned_;  // the bytes when copied
  MappedFile mapped_;                            // the bytes of a file
  bool tooLarge_ = false;
  Bound bound_ = Bound::kNone;
  const uint8_t* data_ = nullptr;     // the bytes parsed: owned_'s or the caller's
  uint64_t length_ = 0;
  Buffer* work_;
  Logger* logger_ = nullptr;

  std::vector<Revision> revisions_;
  std::vector<Definition> definitions_;
  // Every entry of every section (newest first; a free one with the stream
  // number ~0), for laterChanges; complete while it holds at most
  // kMaxXrefEntries entries.
  std::vector<Definition> history_;
  bool historyComplete_ = true;
  std::unordered_map<uint64_t, size_t> defined_;  // object number -> definition (or free)
  std::vector<Summary> summaries_;                 // per definition
  std::vector<Record> candidates_;
  std::vector<Record> records_;
  std::vector<uint64_t> fieldObjects_;
  std::vector<uint64_t> fieldValues_;
  uint32_t fieldCount_ = 0;
  // What the later-changes walks of this file share (built by the first).
  std::shared_ptr<pdf::LaterChangesIndex> laterIndex_;
  uint64_t scanBudget_ = 0;
  uint64_t workPerByte_ = kScanBytesPerByte;
  uint64_t workExtra_ = kScanBytesExtra;
  int32_t selected_ = -1;
};
