// The PDF signature reader over the corpus of testing/verify/make-pdf-corpus.py:
// the shapes, unusable dictionaries and hostile files against what the
// script recorded, and the files signed by pdfsig and orvo-cli against
// pdfsig, qpdf --show-object and qpdf --show-xref. The earlier revision
// written out is the file's own prefix and passes qpdf --check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Logger.h"
#include "PdfSignatureReader.h"
#include "testsupport.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One corpus entry as the script recorded it: the pairs from its "file" line, then those of the
// "rev" and "rec" lines that follow, in file order. Values stay text, since "-" stands where there
// is no value to compare. The tests read them with at(), so a missing key throws and fails the
// test instead of passing as empty.
struct Expected {
  std::string name;
  Fields file;
  std::vector<Fields> revs, recs;
};

// Takes whatever is left on the line after the caller has read the leading words. Each token
// splits at its first '=', so "a=b=c" gives a -> "b=c"; a token without '=' is dropped, and a
// repeated key keeps its last value. Tokens end at whitespace, so no value can contain a space.
Fields keyValues(std::istringstream& in) {
  Fields f;
  std::string kv;
  while (in >> kv) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

// The static is filled once per process, so all tests share one corpus and the script runs at most
// once when it succeeds. A non-empty ORVO_PDF_CORPUS names a corpus already made and skips the
// script. If the script fails, the throw leaves the static unset and the next call tries again.
const std::string& corpusDir() {
  static const std::string dir = [] {
    const char* made = std::getenv("ORVO_PDF_CORPUS");
    if (made && *made) return std::string(made);
    std::string d = orvo::testing::makePrivateTempDir("pdfcorpus") + "/corpus";
    std::string cmd = orvo::testing::python() + " " + orvo::testing::shellQuote(orvo::testing::sourceDir() +
                                                "/testing/verify/make-pdf-corpus.py") +
                      " " + orvo::testing::shellQuote(d) + " >/dev/null";
    if (orvo::testing::run(cmd) != 0) throw std::runtime_error("make-pdf-corpus.py failed");
    return d;
  }();
  return dir;
}

// Parsed once from corpus.txt. Order matters: a "rev" or "rec" line belongs to the nearest "file"
// line above it, and one before the first "file" line is ignored. A corpus.txt that cannot be
// opened yields an empty list rather than an error, which the emptiness check and the minimum
// counts in the tests turn into failures.
const std::vector<Expected>& corpus() {
  static const std::vector<Expected> all = [] {
    std::vector<Expected> out;
    std::ifstream in(corpusDir() + "/corpus.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string kind, name;
      ls >> kind >> name;
      if (kind == "file") {
        out.push_back(Expected{name, keyValues(ls), {}, {}});
      } else if (kind == "rev" && !out.empty()) {
        out.back().revs.push_back(keyValues(ls));
      } else if (kind == "rec" && !out.empty()) {
        out.back().recs.push_back(keyValues(ls));
      }
    }
    return out;
  }();
  return all;
}

std::string path(const Expected& e) { return corpusDir() + "/" + e.name; }

// std::stoull throws on "-", so callers test for that mark before converting a value that may
// carry it.
uint64_t number(const std::string& s) { return std::stoull(s); }

// The corpus separates its values by whitespace, so a problem text of several words is compared
// with underscores in place of its spaces.
std::string problemName(PdfSignatureReader::Problem p) {
  std::string s = PdfSignatureReader::problemText(p);
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

// Gives the short words the corpus uses for "kind". The switch has no default, so a compiler that
// warns about unhandled enumerators will point here when a kind is added; until then such a value
// reads "?" and fails the comparison.
const char* kindName(PdfSignatureReader::Kind k) {
  switch (k) {
    case PdfSignatureReader::Kind::kSignature: return "sig";
    case PdfSignatureReader::Kind::kDocTimeStamp: return "dts";
    case PdfSignatureReader::Kind::kUntyped: return "untyped";
  }
  return "?";
}

TEST(PdfSignatureReader, CorpusReadsAsTheScriptRecorded) {
  ASSERT_FALSE(corpus().empty());
  int checked = 0;
  for (const Expected& e : corpus()) {
    // Files marked judge=1 have no expectations checked here; they are compared with pdfsig and
    // qpdf in the next test.
    if (e.file.at("judge") == "1") continue;
    SCOPED_TRACE(e.name);
    PdfSignatureReader r;
    // Capture covers the read alone and ends before any ASSERT that could leave the function with
    // stdout still redirected.
    testing::internal::CaptureStdout();
    uint8_t rc = r.readFile(path(e).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // stdout carries results
    EXPECT_EQ(rc, number(e.file.at("rc")));
    if (e.file.at("records") != "-") {
      EXPECT_EQ(r.getSignatureCount(), number(e.file.at("records")));
    }
    if (e.file.at("fields") != "-") {
      EXPECT_EQ(r.getFieldCount(), number(e.file.at("fields")));
    }
    if (!e.revs.empty()) {
      // Must stop on a mismatch, because the loop below uses the recorded count to index the
      // reader's revisions.
      ASSERT_EQ(r.getRevisionCount(), e.revs.size());
      for (uint32_t i = 0; i < e.revs.size(); ++i) {
        EXPECT_EQ(r.getSectionOffset(i), number(e.revs[i].at("section"))) << "revision " << i;
        const std::string& end = e.revs[i].at("end");
        EXPECT_EQ(r.getRevisionEnd(i), end == "-" ? PdfSignatureReader::kNoOffset : number(end))
            << "revision " << i;
      }
    }
    // Walks the recorded entries, not the reader's; surplus records are caught by the "records"
    // count above when the script gave one.
    for (uint32_t i = 0; i < e.recs.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const Fields& x = e.recs[i];
      // The reader reports success as 255 and failure as 0, so these results are compared by value
      // and not as booleans.
      ASSERT_EQ(r.selectSignature(i), 255);
      EXPECT_EQ(r.getRevision(), number(x.at("rev")));
      EXPECT_EQ(r.getObjectNumber(), number(x.at("obj")));
      EXPECT_EQ(r.getGeneration(), number(x.at("gen")));
      EXPECT_STREQ(kindName(r.getKind()), x.at("kind").c_str());
      EXPECT_EQ(problemName(r.getProblem()), x.at("problem"));
      EXPECT_EQ(r.isUsable(), x.at("problem") == "usable");
      EXPECT_EQ(r.isInObjectStream(), x.at("objstm") == "1");
      uint64_t br[4];
      r.getByteRange(br);
      std::string brText = std::to_string(br[0]) + "," + std::to_string(br[1]) + "," +
                           std::to_string(br[2]) + "," + std::to_string(br[3]);
      EXPECT_EQ(brText, x.at("br"));
      EXPECT_EQ(r.getSubFilter(), x.at("sub") == "-" ? "" : x.at("sub"));
      EXPECT_EQ(r.getSigningTime(), x.at("m") == "-" ? "" : x.at("m"));
      EXPECT_EQ(r.coversRevisionEnd(), x.at("covers") == "1" ? 255 : 0);
      // For a usable record the two offsets point at the angle brackets themselves. They index the
      // raw file bytes, so the check is made only for dictionaries that stand directly in the file
      // and not inside an object stream.
      if (r.isUsable()) {
        EXPECT_GT(r.getContentsLength(), 0u);
        if (!r.isInObjectStream()) {
          EXPECT_EQ(r.data()[r.getContentsOpen()], '<');
          EXPECT_EQ(r.data()[r.getContentsClose()], '>');
        }
      } else {
        // An unusable record must hand out no bytes to digest, even when its /ByteRange numbers
        // could be read and were compared above.
        EXPECT_EQ(r.getRange1(), nullptr);
        EXPECT_EQ(r.getRange2(), nullptr);
      }
    }
    ++checked;
  }
  // Guards against passing because the corpus shrank or its lines stopped parsing.
  EXPECT_GT(checked, 30);
}

// pdfsig's "Signed Ranges" per signature, oldest first.
std::vector<std::string> pdfsigRanges(const std::string& file) {
  // The exit status is not looked at; only the printed text counts. A run that prints nothing
  // gives an empty list, which the caller's comparison of counts then rejects.
  std::string out;
  orvo::testing::run("pdfsig -nssdir " + orvo::testing::shellQuote("sql:" + corpusDir() + "/nss") +
                         " " + orvo::testing::shellQuote(file) + " 2>/dev/null",
                     &out);
  std::vector<std::string> ranges;
  static const std::string kLabel = "Signed Ranges: ";
  // Each pass moves past the label and takes the rest of that line, so "Signed Ranges: [0 - 100],
  // [200 - 250]" yields "[0 - 100], [200 - 250]". The next search starts from there, so the same
  // label is not found twice.
  for (size_t at = out.find(kLabel); at != std::string::npos; at = out.find(kLabel, at)) {
    at += kLabel.size();
    ranges.push_back(out.substr(at, out.find('\n', at) - at));
  }
  return ranges;
}

TEST(PdfSignatureReader, SignedFilesAgreeWithPdfsigAndQpdf) {
  int checked = 0;
  for (const Expected& e : corpus()) {
    if (e.file.at("judge") != "1") continue;
    SCOPED_TRACE(e.name);
    PdfSignatureReader r;
    ASSERT_EQ(r.readFile(path(e).c_str()), 255);
    std::vector<std::string> theirs = pdfsigRanges(path(e));
    // Equal counts are required before the loop, which indexes pdfsig's list by the reader's
    // record number.
    ASSERT_EQ(r.getSignatureCount(), theirs.size());
    std::string xref;
    ASSERT_EQ(orvo::testing::run("qpdf --show-xref " + orvo::testing::shellQuote(path(e)), &xref), 0);
    for (uint32_t i = 0; i < r.getSignatureCount(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      r.selectSignature(i);
      ASSERT_TRUE(r.isUsable());
      uint64_t br[4];
      r.getByteRange(br);
      std::ostringstream ours;
      // /ByteRange holds offset and length pairs, while pdfsig prints start and end. A range of 0,
      // 100, 200, 50 therefore becomes "[0 - 100], [200 - 250]".
      ours << "[" << br[0] << " - " << br[0] + br[1] << "], [" << br[2] << " - " << br[2] + br[3] << "]";
      // The reader numbers records from the newest, so the index is mirrored: with three
      // signatures, record 0 is compared with theirs[2].
      EXPECT_EQ(ours.str(), theirs[theirs.size() - 1 - i]);  // pdfsig: oldest first
      EXPECT_EQ(r.coversRevisionEnd(), 255);
      std::string object;
      std::string id = std::to_string(r.getObjectNumber()) + "," + std::to_string(r.getGeneration());
      ASSERT_EQ(orvo::testing::run("qpdf --show-object=" + id + " " +
                                       orvo::testing::shellQuote(path(e)),
                                   &object),
                0);
      EXPECT_NE(object.find("/SubFilter /" + r.getSubFilter()), std::string::npos) << object.substr(0, 300);
      // The signing time is handed out without the "D:" prefix, and the sub-filter above without
      // its slash, so both are put back before searching qpdf's output.
      EXPECT_NE(object.find("/M (D:" + r.getSigningTime() + ")"), std::string::npos);
      std::string where = std::to_string(r.getObjectNumber()) + "/" +
                          std::to_string(r.getGeneration()) + ": uncompressed; offset = ";
      EXPECT_NE(xref.find(where), std::string::npos);
      EXPECT_FALSE(r.isInObjectStream());
    }
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

// Runs over the whole corpus, hostile files included, so the result of reading is not asserted.
// Where "before" is a number, the written file must have exactly that many bytes, equal the start
// of the original, and pass qpdf as a document of its own.
TEST(PdfSignatureReader, TheRevisionBeforeTheNewestSignatureIsTheFilesPrefix) {
  std::string dir = orvo::testing::makePrivateTempDir("pdfbefore");
  int checked = 0;
  for (const Expected& e : corpus()) {
    SCOPED_TRACE(e.name);
    PdfSignatureReader r;
    r.readFile(path(e).c_str());
    std::string out = dir + "/before.pdf";
    // The same output name serves every file; O_TRUNC keeps the tail of a longer earlier result
    // from staying behind a shorter one.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint8_t rc = r.writeRevisionBefore(fd);
    ::close(fd);
    if (e.file.at("before") == "-") {
      // Only files whose newest signature starts a revision after a known end write.
      continue;
    }
    ASSERT_EQ(rc, 255);
    // The <( ) substitution needs bash, hence bash -c below. Paths are quoted once for the inner
    // command, and the whole command is quoted again for the outer shell.
    std::string cmd = "cmp -s " + orvo::testing::shellQuote(out) + " <(head -c " +
                      e.file.at("before") + " " + orvo::testing::shellQuote(path(e)) + ")";
    EXPECT_EQ(orvo::testing::run("bash -c " + orvo::testing::shellQuote(cmd)), 0);
    // Not implied by cmp: if "before" were larger than the original, head would give the whole
    // file and a full copy would still compare equal.
    EXPECT_EQ(orvo::testing::readFile(out).size(), number(e.file.at("before")));
    EXPECT_EQ(orvo::testing::run("qpdf --check " + orvo::testing::shellQuote(out) + " >/dev/null"), 0);
    ++checked;
  }
  EXPECT_GE(checked, 5);
  // A file without signatures, or one whose newest signature is unusable, writes nothing.
  PdfSignatureReader r;
  r.readFile((corpusDir() + "/bad-contents-empty.pdf").c_str());
  int fd = ::open((dir + "/none.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(r.writeRevisionBefore(fd), 0);
  ::close(fd);
}

TEST(PdfSignatureReader, ShapesAgreeWithQpdf) {
  int checked = 0;
  for (const Expected& e : corpus()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.name.rfind("shape-", 0) != 0 || e.recs.empty()) continue;
    // qpdf reads the file as it stands (the damaged shape is left out).
    if (orvo::testing::run("qpdf --check " + orvo::testing::shellQuote(path(e)) + " >/dev/null 2>&1") != 0)
      continue;
    SCOPED_TRACE(e.name);
    PdfSignatureReader r;
    ASSERT_EQ(r.readFile(path(e).c_str()), 255);
    std::string xref;
    ASSERT_EQ(orvo::testing::run("qpdf --show-xref " + orvo::testing::shellQuote(path(e)), &xref), 0);
    for (uint32_t i = 0; i < r.getSignatureCount(); ++i) {
      r.selectSignature(i);
      std::string id = std::to_string(r.getObjectNumber()) + "/" + std::to_string(r.getGeneration());
      std::string where = r.isInObjectStream() ? ": compressed;" : ": uncompressed;";
      // The leading newline ties the match to the start of a line, so "2/0" is not found inside
      // "12/0".
      EXPECT_NE(xref.find("\n" + id + where), std::string::npos) << id;
      std::string object;
      ASSERT_EQ(orvo::testing::run("qpdf --show-object=" + std::to_string(r.getObjectNumber()) + "," +
                                       std::to_string(r.getGeneration()) + " " +
                                       orvo::testing::shellQuote(path(e)),
                                   &object),
                0);
      EXPECT_NE(object.find("/SubFilter /" + r.getSubFilter()), std::string::npos) << id;
    }
    ++checked;
  }
  EXPECT_GE(checked, 6);
}

TEST(PdfSignatureReader, FieldsAndTheRecordsTheyName) {
  PdfSignatureReader r;
  ASSERT_EQ(r.readFile((corpusDir() + "/shape-two-revisions.pdf").c_str()), 255);
  // The argument is the object number of a form field, not that of the signature dictionary the
  // field's /V refers to.
  EXPECT_EQ(r.isFieldObject(12), 255);
  EXPECT_EQ(r.isFieldObject(15), 255);
  EXPECT_EQ(r.isFieldObject(14), 0);  // the field without /V is not counted
  EXPECT_EQ(r.isFieldObject(13), 0);
  ASSERT_EQ(r.selectSignature(1), 255);
  EXPECT_EQ(r.isSelectedReferenced(), 255);
  // Record 1 was accepted and 2 is refused, so the file has two records. The sub-filter checks
  // that follow still expect an answer after the refused selection.
  EXPECT_EQ(r.selectSignature(2), 0);
  EXPECT_EQ(r.isSubFilter("ETSI.CAdES.detached"), 255);
  EXPECT_EQ(r.isSubFilter("adbe.pkcs7.detached"), 0);
  // A document time-stamp found by the walk is a record no field names.
  ASSERT_EQ(r.readFile((corpusDir() + "/shape-objstm.pdf").c_str()), 255);
  ASSERT_EQ(r.selectSignature(1), 255);
  EXPECT_EQ(r.getKind(), PdfSignatureReader::Kind::kDocTimeStamp);
  EXPECT_EQ(r.isSelectedReferenced(), 0);
}

// Three ways in, one result. The string is declared before the readers and so outlives them, which
// the in-place reader needs because it keeps pointing into those bytes.
TEST(PdfSignatureReader, BuffersAndFilesReadAlike) {
  std::string file = corpusDir() + "/shape-two-revisions.pdf";
  std::string bytes = orvo::testing::readFile(file);
  Buffer b;
  b.setData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  PdfSignatureReader fromFile, fromBuffer, inPlace;
  ASSERT_EQ(fromFile.readFile(file.c_str()), 255);
  ASSERT_EQ(fromBuffer.readBuffer(b), 255);
  ASSERT_EQ(inPlace.readInPlace(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 255);
  ASSERT_EQ(fromBuffer.getSignatureCount(), fromFile.getSignatureCount());
  ASSERT_EQ(inPlace.getSignatureCount(), fromFile.getSignatureCount());
  // In place: what it hands out points into the caller's bytes.
  EXPECT_EQ(inPlace.data(), reinterpret_cast<const uint8_t*>(bytes.data()));
  for (uint32_t i = 0; i < fromFile.getSignatureCount(); ++i) {
    fromFile.selectSignature(i);
    fromBuffer.selectSignature(i);
    inPlace.selectSignature(i);
    // Built with an explicit length because signed PDF bytes may contain zeros and carry no
    // terminator.
    const std::string range1(reinterpret_cast<const char*>(fromFile.getRange1()), fromFile.getLength1());
    EXPECT_EQ(range1,
              std::string(reinterpret_cast<const char*>(fromBuffer.getRange1()), fromBuffer.getLength1()));
    EXPECT_EQ(range1, std::string(reinterpret_cast<const char*>(inPlace.getRange1()), inPlace.getLength1()));
    EXPECT_EQ(fromFile.getContentsLength(), fromBuffer.getContentsLength());
    EXPECT_EQ(fromFile.getContentsLength(), inPlace.getContentsLength());
  }
}

TEST(PdfSignatureReader, FilesItCannotHoldOrOpenGiveZero) {
  std::string dir = orvo::testing::makePrivateTempDir("pdfsize");
  // 4 GiB, sparse: refused from its size, before any byte is read.
  std::string huge = dir + "/huge.pdf";
  int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 4 << 30 is 4,294,967,296, one more than a 32-bit length can hold; the ll suffix keeps the
  // shift itself from overflowing int. ftruncate sets the size without writing data.
  ASSERT_EQ(::ftruncate(fd, 4ll << 30), 0);
  ::close(fd);
  PdfSignatureReader r;
  // A good file is read first so that the refused one has earlier records to clear; on a fresh
  // reader the zero count below would prove nothing.
  ASSERT_EQ(r.readFile((corpusDir() + "/shape-two-revisions.pdf").c_str()), 255);
  EXPECT_EQ(r.readFile(huge.c_str()), 0);
  EXPECT_EQ(r.getSignatureCount(), 0u);  // nothing of the file read before stays
  EXPECT_EQ(r.readFile((dir + "/missing.pdf").c_str()), 0);
  EXPECT_EQ(r.readFile(dir.c_str()), 0);  // a folder
  EXPECT_EQ(r.getRange1(), nullptr);
}

TEST(PdfSignatureReader, ObjectsItSkipsAreLoggedNotPrinted) {
  std::string log = orvo::testing::makePrivateTempDir("pdflog") + "/reader.log";
  // The configuration is static and outlasts this test, so it is set again at the end to stop
  // later tests from writing to this log. The logger is declared before the reader that holds its
  // address, and so is destroyed after it.
  Logger::configure("pdfreader", 0, log.c_str(), nullptr);
  Logger logger(7);
  PdfSignatureReader r;
  r.setLogger(&logger);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.readFile((corpusDir() + "/shape-objstm.pdf").c_str()), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Entry 17 names stream 18, whose offset holds object 16.
  EXPECT_NE(orvo::testing::readFile(log).find("object stream 18: object 16 found"), std::string::npos);
  Logger::configure("pdfreader", 0, "NUL", nullptr);
}

}  // namespace
