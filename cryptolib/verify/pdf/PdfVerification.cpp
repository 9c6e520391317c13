// The PDF worker: reading, one judgement per signature (newest first),
// extraction of the document before the newest signature.
#include "PdfVerification.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ContentExtraction.h"
#include "LaterChanges.h"
#include "Logger.h"
#include "MessageTable.h"
#include "PdfSignatureChecks.h"
#include "PdfSignatureReader.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

using Problem = PdfSignatureReader::Problem;

bool contentsProblem(Problem p) {
  switch (p) {
    case Problem::kContentsMissing:
    case Problem::kContentsEmpty:
    case Problem::kContentsNotHex:
    case Problem::kContentsOddDigits:
    case Problem::kContentsBadByte:
    case Problem::kContentsDuplicate:
      return true;
    default:
      return false;
  }
}

bool rangeProblem(Problem p) {
  return p == Problem::kByteRangeMissing || p == Problem::kByteRangeMalformed ||
         p == Problem::kByteRangeOutside || p == Problem::kByteRangeDuplicate;
}

// Where a signature's ranges end, when they are laid out around its own
// /Contents from the start of the file.
struct Placement {
  uint32_t index = 0;
  bool laidOut = false;
  bool checked = false;  // of a form this verifier checks
  uint64_t end = 0;
};

Placement placementOf(PdfSignatureReader& reader, uint32_t index) {
  Placement p;
  p.index = index;
  reader.selectSignature(index);
  if (!reader.isUsable() || reader.isInObjectStream()) return p;
  uint64_t br[4];
  reader.getByteRange(br);
  p.laidOut = br[0] == 0 && br[1] == reader.getContentsOpen() && br[2] == reader.getContentsClose() + 1;
  p.end = br[2] + br[3];
  p.checked = pdfFormOf(reader) != PdfForm::kUnknown;
  return p;
}

// The signatures newest first: those laid out by where their ranges end
// (the last first), in the places the reader's order gives them; the
// others where the reader read them.
std::vector<Placement> newestFirst(PdfSignatureReader& reader) {
  std::vector<Placement> all;
  std::vector<Placement> laidOut;
  std::vector<size_t> places;
  for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
    all.push_back(placementOf(reader, i));
    if (all.back().laidOut) {
      laidOut.push_back(all.back());
      places.push_back(all.size() - 1);
    }
  }
  std::stable_sort(laidOut.begin(), laidOut.end(),
                   [](const Placement& a, const Placement& b) { return a.end > b.end; });
  for (size_t k = 0; k < places.size(); ++k) all[places[k]] = laidOut[k];
  return all;
}

// The structural verdict of the selected signature (usable, of a checked
// form): its coverage, narrowed by what later revisions change against its
// DocMDP permission, its FieldMDP locks, or what an approval signature
// allows. why: the change that narrowed it.
PdfCoverage judgeStanding(PdfSignatureReader& reader, bool newest, bool newerCovers, uint64_t coveredEnd,
                          Logger* log, uint32_t index, std::string* why) {
  PdfCoverage coverage = judgeCoverage(reader, newest);
  if (coverage == PdfCoverage::kWhole && !newest && !newerCovers) coverage = PdfCoverage::kShortOfEnd;
  // Later revisions a newer signature covers: a certification allows what
  // its /P allows, an approval signature signatures, field values,
  // annotations and validation data; the fields a FieldMDP lock names may
  // change under neither. A change outside that is not what was signed.
  const uint8_t p = reader.getDocMdpPermission();
  if (coverage == PdfCoverage::kWhole && (p != 0 || !newest || !reader.getFieldLocks().empty())) {
    using Level = PdfSignatureReader::ChangeLevel;
    const Level level = p == 0 ? Level::kAnnotating : static_cast<Level>(p);
    uint64_t br[4];
    reader.getByteRange(br);
    const std::vector<PdfSignatureReader::FieldLock> locks = reader.getFieldLocks();
    // An approval signature is judged by what the signed revisions after it
    // change (revisions no signature covers are the newest one's fault); a
    // certification by every later revision.
    const PdfSignatureReader::LaterChanges changes =
        reader.laterChanges(br[2] + br[3], level, locks, p == 0 ? coveredEnd : UINT64_MAX);
    if (changes.any && changes.outsidePermissions) {
      if (log) {
        if (p != 0)
          log->log(6, "PDF signature %u: a certification allowing /P %u, and in a later revision %s (object %llu)",
                   index, p, changes.what.c_str(), static_cast<unsigned long long>(changes.object));
        else
          log->log(6, "PDF signature %u: in a later revision %s (object %llu), which a later "
                   "signature does not make signed", index, changes.what.c_str(), static_cast<unsigned long long>(changes.object));
      }
      if (why)
        *why = pdf::changeText(changes.what) +
               (changes.object != 0 ? " (oggetto " + std::to_string(changes.object) + ")" : "");
      coverage = PdfCoverage::kShortOfEnd;
    }
  }
  return coverage;
}

// Where the ranges laid out last end, of all signatures and of those of a
// checked form.
void lastEnds(const std::vector<Placement>& order, uint64_t* lastEnd, uint64_t* lastCheckedEnd) {
  for (const Placement& p : order) {
    if (p.laidOut) *lastEnd = std::max(*lastEnd, p.end);
    if (p.laidOut && p.checked) *lastCheckedEnd = std::max(*lastCheckedEnd, p.end);
  }
}

// One signature: 255 "OK", 0 anything else (always one "signer" at least).
// newest: no other signature's ranges end later. newerCovers: a signature
// whose ranges end later is laid out around its own /Contents from the
// start of the file, so that they take in everything up to and after this
// one's revision (whether they reach the end is that signature's own
// verdict), and it is of a form this verifier checks (a document
// time-stamp covers nothing here).
// coveredEnd: where the ranges of the newest signature checked here end.
uint8_t verifySignature(VerificationEngine& engine, PdfSignatureReader& reader, uint32_t index,
                        const PdfSignerWalks& walks, bool newest, bool newerCovers, uint64_t coveredEnd) {
  reader.selectSignature(index);
  Logger* log = engine.logger();
  const unsigned long long object = reader.getObjectNumber();
  const Problem problem = reader.getProblem();
  if (log)
    log->log(6, "PDF signature %u: object %llu, revision %u, /SubFilter %s", index, object, reader.getRevision(),
             reader.getSubFilter().empty() ? "(none)" : reader.getSubFilter().c_str());
  if (problem != Problem::kNone && log)
    log->log(6, "PDF signature %u: %s", index, PdfSignatureReader::problemText(problem));

  if (problem == Problem::kNotFound || problem == Problem::kNotDictionary ||
      problem == Problem::kSubFilterDuplicate)
    return failPdfSignature(engine, kPdfUnknownForm);
  const PdfForm form = pdfFormOf(reader);
  if (form == PdfForm::kUnknown) {
    if (log)
      log->log(6, "PDF signature %u: %s with /SubFilter %s is not a form this verifier checks", index,
               reader.getKind() == PdfSignatureReader::Kind::kDocTimeStamp ? "a document time-stamp"
                                                                             : "a signature",
               reader.getSubFilter().empty() ? "(none)" : reader.getSubFilter().c_str());
    return failPdfSignature(engine, kPdfUnknownForm);
  }
  if (contentsProblem(problem)) return failPdfSignature(engine, kPdfNotPkcs7);
  if (rangeProblem(problem)) return failPdfSignature(engine, kPdfUncovered);

  const PdfCoverage coverage = judgeStanding(reader, newest, newerCovers, coveredEnd, log, index, nullptr);
  if (coverage == PdfCoverage::kElsewhere) {
    if (log) log->log(6, "PDF signature %u: the byte ranges are not the file around its /Contents", index);
    return failPdfSignature(engine, kPdfUncovered);
  }
  if (form == PdfForm::kRsaSha1) return checkPdfRsaSha1Signature(engine, reader, coverage);
  return checkPdfEnvelopeSignature(engine, reader, form, coverage, walks);
}

// All signatures under the current element.
uint8_t verifyPdfSignatures(VerificationEngine& engine, PdfSignatureReader& reader, uint8_t* allVerified,
                            const PdfSignerWalks& walks) {
  uint8_t all = 255;
  const uint32_t count = reader.getSignatureCount();
  if (count == 0) {
    if (allVerified) *allVerified = 0;
    return engine.fail(kPdfNoSignature);
  }
  const std::vector<Placement> order = newestFirst(reader);
  uint64_t lastEnd = 0, lastCheckedEnd = 0;
  lastEnds(order, &lastEnd, &lastCheckedEnd);
  for (const Placement& p : order) {
    const bool newest = !p.laidOut || p.end == lastEnd;
    if (verifySignature(engine, reader, p.index, walks, newest, p.laidOut && p.end < lastCheckedEnd, lastCheckedEnd) !=
        255)
      all = 0;
  }
  if (Logger* log = engine.logger()) {
    if (all)
      log->logCode(6, 4622, "Tutte le Firme sono state verificate");
    else
      log->logCode(6, static_cast<uint32_t>(kPdfNotAllValid), "%s", messageText(kPdfNotAllValid));
  }
  if (allVerified) *allVerified = all;
  return 255;
}

// The bytes before the newest signature's revision, to the extraction file.
uint8_t extractPdfRevision(VerificationEngine& engine, PdfSignatureReader& reader, const std::string& base,
                           const std::string& inputPath) {
  Logger* log = engine.logger();
  const std::string name = extractedPdfName(base);
  // The newest signature's revision starts after the last revision end
  // before its /Contents.
  uint64_t br[4] = {0, 0, 0, 0};
  uint64_t end = PdfSignatureReader::kNoOffset;
  const std::vector<Placement> order = newestFirst(reader);
  if (!order.empty() && reader.selectSignature(order.front().index) == 255 && reader.isUsable()) {
    reader.getByteRange(br);
    for (uint32_t k = 0; k < reader.getRevisionCount(); ++k) {
      const uint64_t e = reader.getRevisionEnd(k);
      if (e != PdfSignatureReader::kNoOffset && e <= br[1] && (end == PdfSignatureReader::kNoOffset || e > end))
        end = e;
    }
    // A revision between that end and the signature's whose own end is
    // unknown: no document to give.
    for (uint32_t k = 0; k < reader.getRevisionCount() && end != PdfSignatureReader::kNoOffset; ++k) {
      const uint64_t section = reader.getSectionOffset(k);
      if (section > end && section < br[1]) end = PdfSignatureReader::kNoOffset;
    }
  }
  if (br[0] != 0 || br[1] == 0 || end == PdfSignatureReader::kNoOffset || end > br[1] || end > UINT32_MAX ||
      !extractToFile(name, reader.data(), static_cast<uint32_t>(end), inputPath)) {
    if (log) log->logCode(3, kPdfOutputFile, "%s: %s", messageText(kPdfOutputFile), name.c_str());
    return 0;
  }
  if (log) log->logCode(6, 4624, "Estratto file: %s", name.c_str());
  engine.resultDocument()->setAttribute("content", name.c_str());
  return 255;
}

}  // namespace

std::string extractedPdfName(const std::string& extractBase) { return extractBase + "-EXTRACTED.pdf"; }

namespace {

// A file the reader refused: too large, past one of its bounds (named),
// or not a PDF it reads.
uint8_t failRead(VerificationEngine& engine, const PdfSignatureReader& reader) {
  using Bound = PdfSignatureReader::Bound;
  if (reader.fileTooLarge()) return engine.fail(kFileTooLarge);
  switch (reader.boundReached()) {
    case Bound::kSections:
      return engine.fail(kFileBeyondBounds, "piu' di " + std::to_string(PdfSignatureReader::kMaxSections) + " revisioni");
    case Bound::kRecords:
      return engine.fail(kTooManySignatures, "piu' di " + std::to_string(PdfSignatureReader::kMaxRecords) + " firme");
    case Bound::kXrefEntries:
      return engine.fail(kFileBeyondBounds,
                         "piu' di " + std::to_string(PdfSignatureReader::kMaxXrefEntries) + " oggetti");
    case Bound::kWork:
      return engine.fail(kFileBeyondBounds,
                         "lettura oltre " + std::to_string(reader.workPerByte()) + " byte per byte del file");
    case Bound::kNone:
      break;
  }
  return engine.fail(kPdfNotPdf);
}

// verifyPdfFile and verifyPdfDescriptor: without a descriptor (fd null),
// the file at path is read.
uint8_t verifyPdfInput(VerificationEngine& engine, const int* fd, const std::string& path, const std::string& extractBase,
                       uint8_t* allVerified, const PdfSignerWalks& walks) {
  XmlDocument* doc = engine.resultDocument();
  doc->openElement("signedData");
  doc->setAttribute("filename", path.c_str());
  doc->setAttribute("filetype", "PDF file");
  if (Logger* log = engine.logger()) log->logCode(6, 4616, "Input File: %s", path.c_str());
  engine.setLastError(kNoError);
  if (allVerified) *allVerified = 0;

  PdfSignatureReader reader;
  reader.setLogger(engine.logger());
  uint8_t result = 0;
  if ((fd ? reader.readDescriptor(*fd, path.c_str()) : reader.readFile(path.c_str())) != 255) {
    failRead(engine, reader);
  } else {
    result = verifyPdfSignatures(engine, reader, allVerified, walks);
  }
  // A file cut short or written to while read: nothing read is judged.
  if (reader.fileChangedWhileRead()) {
    if (Logger* log = engine.logger()) log->log(3, "%s changed while read", path.c_str());
    result = engine.fail(kUnreadable);
    if (allVerified) *allVerified = 0;
  }
  doc->closeElement();
  if (result == 255 && !extractBase.empty()) extractPdfRevision(engine, reader, extractBase, path);
  return result;
}

}  // namespace

uint8_t verifyPdfFile(VerificationEngine& engine, const std::string& path, const std::string& extractBase,
                      uint8_t* allVerified, const PdfSignerWalks& walks) {
  return verifyPdfInput(engine, nullptr, path, extractBase, allVerified, walks);
}

uint8_t verifyPdfDescriptor(VerificationEngine& engine, int fd, const std::string& path,
                            const std::string& extractBase, uint8_t* allVerified, const PdfSignerWalks& walks) {
  return verifyPdfInput(engine, &fd, path, extractBase, allVerified, walks);
}

uint8_t verifyPdfBuffer(VerificationEngine& engine, const uint8_t* bytes, uint64_t n, uint8_t* allVerified,
                        const PdfSignerWalks& walks) {
  if (allVerified) *allVerified = 0;
  engine.setLastError(kNoError);
  PdfSignatureReader reader;
  reader.setLogger(engine.logger());
  if (!bytes || reader.readInPlace(bytes, n) != 255) return failRead(engine, reader);
  return verifyPdfSignatures(engine, reader, allVerified, walks);
}

uint8_t verifyPdfRead(VerificationEngine& engine, PdfSignatureReader& reader, uint8_t* allVerified,
                      const PdfSignerWalks& walks) {
  if (allVerified) *allVerified = 0;
  engine.setLastError(kNoError);
  return verifyPdfSignatures(engine, reader, allVerified, walks);
}

std::vector<PdfSignatureStanding> pdfSignatureStandings(PdfSignatureReader& reader, bool asIfCovered) {
  std::vector<PdfSignatureStanding> out;
  const std::vector<Placement> order = newestFirst(reader);
  uint64_t lastEnd = 0, lastCheckedEnd = 0;
  lastEnds(order, &lastEnd, &lastCheckedEnd);
  // A signature covering the whole file after every one laid out.
  if (asIfCovered) lastEnd = lastCheckedEnd = UINT64_MAX;
  for (const Placement& p : order) {
    PdfSignatureStanding s;
    s.index = p.index;
    reader.selectSignature(p.index);
    s.object = reader.getObjectNumber();
    s.docMdp = reader.getDocMdpPermission();
    s.judged = reader.isUsable() && p.checked;
    if (s.judged) {
      const bool newest = !p.laidOut || p.end == lastEnd;
      s.coverage = judgeStanding(reader, newest, p.laidOut && p.end < lastCheckedEnd, lastCheckedEnd, nullptr,
                                 p.index, &s.why);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace verify
