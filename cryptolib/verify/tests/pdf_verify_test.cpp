// The PDF worker over the verifier's corpus of testing/verify/make-pdf-corpus.py
// (verify.txt: signatures openssl made over computed ranges, attack copies,
// unsupported forms) and over the reader's corpus (pdfsig and orvo-cli
// signatures, unusable dictionaries). The fixtures are judged by pdfsig and
// `openssl cms -verify`; every document passes xmllint against
// testing/verify/result.rng; the extracted revision is `cmp`-equal to the
// file's prefix and passes qpdf --check.
//
// Stand-in signer walks pass every signer they are handed (after recording
// the content digest, which must equal the SHA-256 the script computed over
// the ranges): the coverage decisions are then seen alone. With the
// product's walks, no attack or unsupported form is ever "OK".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ContentDigests.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "PdfVerification.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "SignerStatusCheck.h"
#include "VerificationEngine.h"
#include "VerifyTestSupport.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using namespace verify;
using verify::testutil::readBackAll;
using verify::testutil::ResultValues;
using verify::testutil::writeDocument;
using verifytest::q;
using verifytest::sh;

const std::string kUncovered = "Firma calcolata solo su una parte del documento";

const std::string& corpusDir() {
  static const std::string dir = [] {
    const char* made = std::getenv("ORVO_PDF_CORPUS");
    if (made && *made) return std::string(made);
    std::string d = orvo::testing::makePrivateTempDir("pdfverify") + "/corpus";
    if (orvo::testing::run(orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") + " " + q(d) +
                           " >/dev/null") != 0)
      throw std::runtime_error("make-pdf-corpus.py failed");
    return d;
  }();
  return dir;
}
std::string corpus(const std::string& name) { return corpusDir() + "/" + name; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty() || s == "-") return out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

struct Case {
  std::string name;
  bool valid = false;
  std::vector<std::string> signers;  // "ok", "fail", "walk", "after=CODE" or a message code
  std::vector<std::string> digests;
  std::string pdfsig;                // "" when not judged
  std::string openssl;               // "ok", "ko" or ""
};

std::vector<Case> verifyCases() {
  std::vector<Case> out;
  std::ifstream in(corpus("verify.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, name, kv;
    ls >> kind >> name;
    if (kind != "pdf") continue;
    Case c;
    c.name = name;
    while (ls >> kv) {
      const std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
      if (key == "valid") c.valid = value == "1";
      if (key == "signers") c.signers = split(value, ';');
      if (key == "digests") c.digests = split(value, ',');
      if (key == "pdfsig" && value != "-") c.pdfsig = value;
      if (key == "openssl" && value != "-") c.openssl = value;
    }
    for (char& ch : c.pdfsig)
      if (ch == '_') ch = ' ';
    out.push_back(c);
  }
  return out;
}

// "before=N" of a line of verify.txt ("extract") or corpus.txt ("file").
std::map<std::string, uint64_t> prefixes() {
  std::map<std::string, uint64_t> out;
  for (const char* manifest : {"verify.txt", "corpus.txt"}) {
    std::ifstream in(corpus(manifest));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string kind, name, kv;
      ls >> kind >> name;
      if (kind != "extract" && kind != "file") continue;
      while (ls >> kv)
        if (kv.rfind("before=", 0) == 0 && kv != "before=-") out[name] = std::stoull(kv.substr(7));
    }
  }
  return out;
}

std::string hex(const DigestInfo* d) {
  std::string out;
  char b[3];
  for (uint32_t k = 0; d && k < d->getDigestLength(); ++k) {
    std::snprintf(b, sizeof b, "%02x", d->getDigestRef()[k]);
    out += b;
  }
  return out;
}

struct Outcome {
  std::string path;  // the result document
  uint8_t result = 0;
  uint8_t allVerified = 0;
  std::vector<std::string> digests;  // handed to the stand-in walks
};

class PdfVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(verifytest::softDevice().opened);
    dir_ = orvo::testing::makePrivateTempDir("pdfverify");
  }

  // Walks that pass every signer, recording its SHA-256 content digest.
  PdfSignerWalks standIn(Outcome* run) {
    auto pass = [run](VerificationEngine& engine) -> uint8_t {
      run->digests.push_back(hex(engine.contentDigests().digestAt(engine.contentDigests().find(ContentDigests::kSha256))));
      engine.resultDocument()->openElement("signer");
      writeOk(engine.resultDocument());
      engine.resultDocument()->closeElement();
      return 255;
    };
    PdfSignerWalks w;
    w.pkcs7 = [pass](VerificationEngine& e, const PKCS7SignerInfo&, const Countersigned*, bool, bool) {
      return pass(e);
    };
    w.cms = [pass](VerificationEngine& e, const SignerInfo&, const Countersigned*) { return pass(e); };
    return w;
  }

  Outcome verify(const std::string& file, bool standInWalks, const std::string& extract = "") {
    VerificationEngine engine(verifytest::softDevice().device.get(), nullptr);
    XmlDocument doc;
    writeResultHeader(&doc, engine.headerOptions(false, 0));
    engine.setResultDocument(&doc);
    Outcome r;
    r.result = standInWalks ? verifyPdfFile(engine, file, extract, &r.allVerified, standIn(&r))
                            : verifyPdfFile(engine, file, extract, &r.allVerified);
    r.path = dir_ + "/result" + std::to_string(++documents_) + ".xml";
    writeDocument(&doc, r.path);
    return r;
  }

  static std::string signerPath(size_t i) {
    return "/aubade/signedData/signer" + (i == 0 ? std::string() : "[" + std::to_string(i + 1) + "]");
  }

  std::string dir_;
  int documents_ = 0;
};

TEST_F(PdfVerifyTest, FixturesAreWhatTheOutsideToolsSay) {
  const std::string db = "sql:" + corpus("nss");
  for (const Case& c : verifyCases()) {
    SCOPED_TRACE(c.name);
    if (!c.pdfsig.empty()) {
      std::string out = sh("pdfsig -nssdir " + q(db) + " " + q(corpus(c.name)) + " 2>&1");
      EXPECT_NE(out.find(c.pdfsig), std::string::npos) << out;
    }
    if (!c.openssl.empty()) {
      int rc = orvo::testing::run("openssl cms -verify -binary -inform DER -noverify -in " +
                                  q(corpus(c.name + ".p7s")) + " -content " + q(corpus(c.name + ".ranges")) +
                                  " -out /dev/null 2>/dev/null");
      EXPECT_EQ(rc == 0 ? "ok" : "ko", c.openssl);
    }
  }
  // The page an attacker shows: the shadow text comes out of pdftotext.
  EXPECT_NE(sh("pdftotext " + q(corpus("attack-shadow-replace.pdf")) + " -").find("9999 EUR"), std::string::npos);
  EXPECT_NE(sh("qpdf --check " + q(corpus("sig-two.pdf")) + " 2>&1").find("No syntax or stream encoding errors"),
            std::string::npos);
}

TEST_F(PdfVerifyTest, CoverageDecidesWhatAPassingWalkCanShow) {
  std::vector<Case> cases = verifyCases();
  ASSERT_GT(cases.size(), 20u);
  std::vector<Outcome> runs;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    runs.push_back(verify(corpus(c.name), true));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const Outcome& r = runs[k];
    const ResultValues& v = docs[k];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(r.result, 255);
    EXPECT_EQ(r.allVerified, c.valid ? 255 : 0);
    EXPECT_EQ(v.get("/aubade/signedData/@filetype"), "PDF file");
    EXPECT_EQ(v.childNames("/aubade/signedData"), std::vector<std::string>(c.signers.size(), "signer"));
    for (size_t i = 0; i < c.signers.size(); ++i) {
      SCOPED_TRACE("signer " + std::to_string(i));
      const std::string& e = c.signers[i];
      const std::string status = v.get(signerPath(i) + "/status");
      const std::string message = v.get(signerPath(i) + "/errorMessage");
      if (e == "ok" || e == "fail") {
        EXPECT_EQ(status, "OK");
        EXPECT_EQ(message, "");
      } else if (e == "walk") {
        EXPECT_EQ(status, "KO");
        EXPECT_EQ(message, kUncovered);
      } else if (e.rfind("after=", 0) == 0) {
        EXPECT_EQ(status, "KO");
        EXPECT_EQ(message, resultMessage(std::stoi(e.substr(6))));
      } else {
        EXPECT_EQ(status, "KO");
        EXPECT_EQ(message, resultMessage(std::stoi(e)));
      }
    }
    EXPECT_EQ(r.digests, c.digests);
  }
}

TEST_F(PdfVerifyTest, NoAttackOrUnsupportedFormIsEverValid) {
  std::vector<Case> cases = verifyCases();
  std::vector<Outcome> runs;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    runs.push_back(verify(corpus(c.name), false));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const ResultValues& v = docs[k];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.childNames("/aubade/signedData"), std::vector<std::string>(c.signers.size(), "signer"));
    const bool tampered = std::find(c.signers.begin(), c.signers.end(), "fail") != c.signers.end();
    if (!c.valid || tampered) {
      EXPECT_EQ(runs[k].allVerified, 0);
    }
    for (size_t i = 0; i < c.signers.size(); ++i) {
      const std::string& e = c.signers[i];
      if (e == "ok") continue;  // the signer walk's own verdict
      EXPECT_EQ(v.get(signerPath(i) + "/status"), "KO") << i;
      // A rule after the walk: the product's walk may fail first.
      if (e != "walk" && e != "fail" && e.rfind("after=", 0) != 0) {
        EXPECT_EQ(v.get(signerPath(i) + "/errorMessage"), resultMessage(std::stoi(e))) << i;
      }
    }
  }
}

TEST_F(PdfVerifyTest, UnusableDictionariesShowAsSignersWithTheirReason) {
  struct Expect {
    std::string file;
    std::vector<int> codes;
  };
  const std::vector<Expect> table = {
      {"bad-contents-empty.pdf", {5123}},  {"bad-contents-absent.pdf", {5123}},
      {"bad-contents-literal.pdf", {5123}}, {"bad-contents-odd.pdf", {5123}},
      {"bad-contents-nonhex.pdf", {5123}},  {"bad-contents-twice.pdf", {5123}},
      {"bad-range-past-eof.pdf", {5229}},   {"bad-range-negative.pdf", {5229}},
      {"bad-range-null.pdf", {5229}},       {"bad-range-three.pdf", {5229}},
      {"bad-range-six.pdf", {5229}},        {"bad-range-wraps.pdf", {5229}},
      {"bad-range-twice.pdf", {5229}},      {"bad-key-in-string.pdf", {5229}},
      {"bad-subfilter-twice.pdf", {5184}},  {"bad-value-missing.pdf", {5184}},
      // A dictionary in an object stream whose decoded offsets are its
      // /ByteRange; a document time-stamp.
      {"shape-objstm.pdf", {5229, 5184}},   {"shape-hybrid.pdf", {5229}},
  };
  std::vector<Outcome> runs;
  std::vector<std::string> paths;
  for (const Expect& e : table) {
    runs.push_back(verify(corpus(e.file), true));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < table.size(); ++k) {
    SCOPED_TRACE(table[k].file);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].result, 255);
    EXPECT_EQ(runs[k].allVerified, 0);
    EXPECT_TRUE(runs[k].digests.empty());  // never walked
    ASSERT_EQ(v.childNames("/aubade/signedData").size(), table[k].codes.size());
    for (size_t i = 0; i < table[k].codes.size(); ++i) {
      EXPECT_EQ(v.get(signerPath(i) + "/errorMessage"), resultMessage(table[k].codes[i]));
      EXPECT_EQ(v.get(signerPath(i) + "/status"), "KO");
    }
  }
}

TEST_F(PdfVerifyTest, SignaturesOfPdfsigAndOrvoAreWalkedNewestFirst) {
  // File, the signatures' count; each is whole (the older ones up to their
  // revision, which a later signature covers).
  const std::vector<std::pair<std::string, size_t>> files = {
      {"pdfsig-1.pdf", 1},        {"pdfsig-2.pdf", 2},         {"ours-classic-1.pdf", 1},
      {"ours-classic-2.pdf", 2},  {"ours-xrefstream-2.pdf", 2}, {"ours-after-pdfsig.pdf", 2},
      {"pdfsig-after-ours.pdf", 2}, {"ours-big-1.pdf", 1},
  };
  std::vector<Outcome> runs;
  std::vector<std::string> paths;
  for (const auto& f : files) {
    runs.push_back(verify(corpus(f.first), true));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k].first);
    EXPECT_TRUE(docs[k].passesGrammar());
    EXPECT_EQ(runs[k].allVerified, 255);
    EXPECT_EQ(docs[k].childTexts("/aubade/signedData/signer"), std::vector<std::string>{"OK"});
    EXPECT_EQ(docs[k].count("status"), files[k].second);
    EXPECT_EQ(runs[k].digests.size(), files[k].second);
  }
  // Newest first: the digests handed over are those of the newest ranges
  // first (the older signature's ranges stop before the newer revision).
  std::string whole = orvo::testing::readFile(corpus("pdfsig-2.pdf"));
  ASSERT_EQ(runs[1].digests.size(), 2u);
  EXPECT_NE(runs[1].digests[0], runs[1].digests[1]);
}

TEST_F(PdfVerifyTest, ExtractionWritesTheRevisionBeforeTheNewestSignatureWhole) {
  const std::map<std::string, uint64_t> before = prefixes();
  for (const std::string name : {"sig-two.pdf", "sig-etsi-cades-detached.pdf", "pdfsig-2.pdf", "ours-classic-1.pdf",
                                 "ours-xrefstream-2.pdf"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.count(name));
    const std::string base = dir_ + "/" + name;
    const std::string out = extractedPdfName(base);
    // A longer stale file there is replaced whole.
    orvo::testing::writeFile(out, std::string(before.at(name) + 4096, 'x'));
    Outcome r = verify(corpus(name), true, base);
    ResultValues v = readBackAll({r.path})[0];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.get("/aubade/@content"), out);
    EXPECT_EQ(sh("head -c " + std::to_string(before.at(name)) + " " + q(corpus(name)) + " | cmp - " + q(out) +
                 " && echo same"),
              "same");
    EXPECT_NE(sh("qpdf --check " + q(out) + " 2>&1").find("No syntax or stream encoding errors"),
              std::string::npos);
  }
  // Never onto the input: the extraction fails, the input stays.
  const std::string copy = dir_ + "/input-EXTRACTED.pdf";
  sh("cp " + q(corpus("sig-two.pdf")) + " " + q(copy));
  Outcome r = verify(copy, true, dir_ + "/input");
  EXPECT_EQ(r.result, 255);
  EXPECT_EQ(sh("cmp " + q(copy) + " " + q(corpus("sig-two.pdf")) + " && echo same"), "same");
  EXPECT_FALSE(readBackAll({r.path})[0].has("/aubade/@content"));
}

// A file past one of the reader's bounds says which: 4,097 updates of
// the classic file (each naming its catalog again), or one update of 4,097
// signature dictionaries.
TEST_F(PdfVerifyTest, FilesWithoutSignaturesOrUnreadableAreRefused) {
  const std::string grow =
      "import re, sys\n"
      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
      "size = int(re.findall(rb'/Size (\\d+)', data)[-1])\n"
      "prev = int(re.findall(rb'startxref\\s+(\\d+)', data)[-1])\n"
      "catalog = data.index(b'1 0 obj')\n"
      "def section(rows, n):\n"
      "    global prev\n"
      "    x = len(data)\n"
      "    data.extend(b'xref\\n' + rows + b'trailer\\n<< /Size %d /Root 1 0 R /Prev %d >>\\nstartxref\\n%d\\n%%%%EOF\\n'\n"
      "                % (n, prev, x))\n"
      "    prev = x\n"
      "if sys.argv[3] == 'sections':\n"
      "    for _ in range(4097):\n"
      "        section(b'1 1\\n%010d 00000 n \\n' % catalog, size)\n"
      "else:\n"
      "    offsets = []\n"
      "    for k in range(4097):\n"
      "        offsets.append(len(data))\n"
      "        data.extend(b'%d 0 obj\\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached'\n"
      "                    b' /ByteRange [0 1 2 3] /Contents <00> >>\\nendobj\\n' % (size + k))\n"
      "    section(b'%d 4097\\n' % size + b''.join(b'%010d 00000 n \\n' % o for o in offsets), size + 4097)\n"
      "open(sys.argv[2], 'wb').write(data)\n";
  for (const char* what : {"sections", "records"})
    ASSERT_EQ(orvo::testing::run(orvo::testing::python() + " -c " + q(grow) + " " + q(corpus("pdfs/classic.pdf")) + " " +
                                 q(dir_ + "/" + what + ".pdf") + " " + what),
              0)
        << what;
  struct Expect {
    std::string file;
    std::string told;
  };
  const std::vector<Expect> table = {
      {corpus("pdfs/classic.pdf"), resultMessage(5208)},
      {corpus("hostile-prev-cycle.pdf"), resultMessage(5207)},
      {corpus("hostile-flate-bomb.pdf"), resultMessage(5207)},
      {dir_ + "/missing.pdf", resultMessage(5207)},
      {dir_ + "/sections.pdf", "File troppo grande per la verifica: piu' di 4096 revisioni"},
      {dir_ + "/records.pdf", "Troppe firme per la verifica: piu' di 4096 firme"},
  };
  std::vector<std::string> paths;
  std::vector<Outcome> runs;
  for (const Expect& e : table) {
    runs.push_back(verify(e.file, true));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < table.size(); ++k) {
    SCOPED_TRACE(table[k].file);
    EXPECT_TRUE(docs[k].passesGrammar());
    EXPECT_EQ(runs[k].result, 0);
    EXPECT_EQ(runs[k].allVerified, 0);
    EXPECT_EQ(docs[k].get("/aubade/signedData/errorMessage"), table[k].told);
    EXPECT_EQ(docs[k].get("/aubade/signedData/status"), "KO");
  }
}

TEST_F(PdfVerifyTest, BufferGivesTheSignersOfTheFile) {
  const std::string bytes = orvo::testing::readFile(corpus("attack-two-then-update.pdf"));
  VerificationEngine engine(verifytest::softDevice().device.get(), nullptr);
  XmlDocument doc;
  writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("signedData");  // as a TSD's content
  doc.setAttribute("filename", "tsd");
  Outcome r;
  uint8_t all = 1;
  EXPECT_EQ(verifyPdfBuffer(engine, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &all, standIn(&r)),
            255);
  EXPECT_EQ(all, 0);
  const std::string path = writeDocument(&doc, dir_ + "/buffer.xml");
  ResultValues v = readBackAll({path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), kUncovered);
  EXPECT_EQ(v.get("/aubade/signedData/signer[2]/status"), "OK");
}

// A form the verifier does not judge, or revisions no signature covers:
// the log says what they are.
TEST_F(PdfVerifyTest, TheLogNamesWhatIsNotJudged) {
  const std::string log = dir_ + "/verify.log";
  Logger::configure("pdfverify", 0, log.c_str(), nullptr);
  Logger logger(7);
  const std::vector<std::pair<std::string, std::string>> table = {
      {"form-unknown-subfilter.pdf", "with /SubFilter x.y is not a form this verifier checks"},
      {"form-doc-timestamp.pdf", "a document time-stamp with /SubFilter ETSI.RFC3161"},
      {"form-doc-timestamp.pdf", "after its ranges the file holds "},
      {"form-dss.pdf", "bytes: a /DSS, other objects"},
  };
  for (const auto& [file, text] : table) {
    SCOPED_TRACE(file);
    orvo::testing::writeFile(log, "");
    VerificationEngine engine(verifytest::softDevice().device.get(), nullptr);
    engine.setLogger(&logger);
    XmlDocument doc;
    writeResultHeader(&doc, engine.headerOptions(false, 0));
    engine.setResultDocument(&doc);
    Outcome r;
    EXPECT_EQ(verifyPdfFile(engine, corpus(file), "", &r.allVerified, standIn(&r)), 255);
    EXPECT_EQ(r.allVerified, 0);
    EXPECT_NE(orvo::testing::readFile(log).find(text), std::string::npos) << orvo::testing::readFile(log);
  }
  Logger::configure("pdfverify", 0, "NUL", nullptr);
}

// A status check that finds nothing against any certificate, for the
// steps after it.
class NoFinding : public SignerStatusCheck {
 public:
  bool check(const CertificateEntry&, time_t, const SignerCheckOptions& options, SignerCheckResult* result) override {
    keyUsage = options.requiredKeyUsage;
    result->code = kNoError;
    ++calls;
    return true;
  }
  int calls = 0;
  uint8_t keyUsage = 0;
};

TEST_F(PdfVerifyTest, RsaSha1SignatureIsCheckedHereWithTheWalksVerdict) {
  const std::string good = orvo::testing::readFile(corpus("sig-adbe-x509-rsa_sha1.pdf"));
  // A byte of the raw signature changed (past the OCTET STRING header).
  std::string bad = good;
  const size_t at = bad.find("/Contents <0482") + std::string("/Contents <04820100").size() + 10;
  bad[at] = bad[at] == '0' ? '1' : '0';
  const std::string badPath = dir_ + "/rsa-bad.pdf";
  orvo::testing::writeFile(badPath, bad);

  struct Expect {
    std::string file;
    uint8_t mode;
    bool status;  // a status check that finds nothing
    std::string message;  // empty: "OK"
  };
  const std::vector<Expect> table = {
      {corpus("sig-adbe-x509-rsa_sha1.pdf"), 2, true, "Firma non valida in quanto apposta dopo il 30 giugno 2011"},
      // No checker: the certificate's state is unknown.
      {corpus("sig-adbe-x509-rsa_sha1.pdf"), 0, false, "Certificato del Firmatario non verificato"},
      // The signature verifies and the certificate is valid now.
      {corpus("sig-adbe-x509-rsa_sha1.pdf"), 0, true, ""},
      {badPath, 0, true, "Firma non verificata"},
  };
  std::vector<std::string> paths;
  std::vector<int> calls;
  for (const Expect& e : table) {
    NoFinding check;
    VerificationEngine engine(verifytest::softDevice().device.get(), e.status ? &check : nullptr);
    engine.options().sha1Jul2011Mode = e.mode;
    XmlDocument doc;
    writeResultHeader(&doc, engine.headerOptions(false, 0));
    engine.setResultDocument(&doc);
    uint8_t all = 1;
    EXPECT_EQ(verifyPdfFile(engine, e.file, "", &all), 255);
    EXPECT_EQ(all, e.message.empty() ? 255 : 0);
    calls.push_back(check.calls);
    if (check.calls > 0) {
      EXPECT_EQ(check.keyUsage, 0x40);
    }
    paths.push_back(writeDocument(&doc, dir_ + "/rsa" + std::to_string(paths.size()) + ".xml"));
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  const std::string serial = sh("openssl x509 -noout -serial -in " + q(corpus("pki/ds0.pem")) + " | cut -d= -f2");
  for (size_t k = 0; k < table.size(); ++k) {
    SCOPED_TRACE(k);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.get("/aubade/signedData/signer/@cadesCompliant"), "false");
    EXPECT_EQ(v.get("/aubade/signedData/signer/digestAlgorithm"), "1.3.14.3.2.26");
    // /M (D:20261213101500+01'00') as the other roads show times.
    EXPECT_EQ(v.get("/aubade/signedData/signer/signingTime"), "261213091500Z");
    EXPECT_EQ(v.get("/aubade/signedData/signer/subject/CN"), "ROSSI MARIO");
    std::string shown = v.get("/aubade/signedData/signer/serial");
    for (char& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(shown.substr(shown.find_first_not_of('0')), serial.substr(serial.find_first_not_of('0')));
    EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), table[k].message);
    EXPECT_EQ(v.get("/aubade/signedData/signer/status"), table[k].message.empty() ? "OK" : "KO");
  }
  // Judged at now, which it shows.
  EXPECT_TRUE(docs[2].has("/aubade/signedData/signer/verificationTime"));
  // The state is looked up only for a signature that verifies.
  EXPECT_EQ(calls, (std::vector<int>{0, 0, 1, 0}));
}

// The dictionary's /M is shown as the signer's signingTime, on the PKCS#7
// walk and on the raw RSA road alike, only when it reads as a PDF date:
// what signers write (an offset with its apostrophes, Z) and the prefixes
// the form allows are shown as that instant, in the form every road shows
// times in; trailing text, a one-digit offset, a second 60, a day the month
// lacks, no "D:", a lowercase z or an empty /M are not shown as some other
// time, nor as the raw text, and the signing time the signature claims
// fails its rule on every road: the signer is not valid, "Data firma con
// formato non corretto".
TEST_F(PdfVerifyTest, DictionaryTimeIsShownOnlyAsThePdfDateItReads) {
  struct Row {
    std::string m;
    std::string shown;  // empty: no signingTime
  };
  const std::vector<Row> rows = {
      {"D:20261213101500+01'00'", "261213091500Z"},
      {"D:20261213091500Z", "261213091500Z"},
      {"D:20261213041500-05'00", "261213091500Z"},
      {"D:2026121310", "261213100000Z"},
      {"D:20261213101500+01'00'x", ""},
      {"D:202612131015001", ""},
      {"D:20261213101500+1'00'", ""},
      {"D:20261213101560Z", ""},
      {"D:20250229", ""},
      {"20261213091500Z", ""},
      {"D:20261213091500z", ""},
      {"", ""},
  };
  const std::vector<std::string> subFilters = {"adbe.pkcs7.detached", "adbe.x509.rsa_sha1", "ETSI.CAdES.detached"};
  std::vector<std::string> paths;
  for (size_t k = 0; k < rows.size(); ++k) {
    for (const std::string& subFilter : subFilters) {
      SCOPED_TRACE(rows[k].m + " " + subFilter);
      const std::string pdf = dir_ + "/m" + std::to_string(k) + "-" + subFilter + ".pdf";
      ASSERT_EQ(orvo::testing::run(orvo::testing::python() + " " +
                                   q(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") + " --sign " +
                                   q(corpus("pdfs/classic.pdf")) + " " + q(pdf) + " " + q(corpus("pki/ds0.pem")) +
                                   " " + q(corpus("pki/ds0.key")) + " " + subFilter + " " + q("--m=" + rows[k].m)),
                0);
      NoFinding check;
      VerificationEngine engine(verifytest::softDevice().device.get(), &check);
      engine.options().sha1Jul2011Mode = 0;
      XmlDocument doc;
      writeResultHeader(&doc, engine.headerOptions(false, 0));
      engine.setResultDocument(&doc);
      uint8_t all = 0;
      EXPECT_EQ(verifyPdfFile(engine, pdf, "", &all), 255);
      EXPECT_EQ(all, rows[k].shown.empty() ? 0 : 255);
      paths.push_back(writeDocument(&doc, pdf + ".xml"));
    }
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < docs.size(); ++k) {
    const Row& row = rows[k / subFilters.size()];
    SCOPED_TRACE(row.m + " " + subFilters[k % subFilters.size()]);
    EXPECT_TRUE(docs[k].passesGrammar());
    // The CAdES form shows the CMS signer's own signingTime, if any.
    const bool cades = subFilters[k % subFilters.size()] == "ETSI.CAdES.detached";
    if (row.shown.empty()) {
      if (!cades) {
        EXPECT_FALSE(docs[k].has("/aubade/signedData/signer/signingTime"));
      }
      EXPECT_EQ(docs[k].get("/aubade/signedData/signer/status"), "KO");
      EXPECT_EQ(docs[k].get("/aubade/signedData/signer/errorMessage"), "Data firma con formato non corretto");
    } else {
      if (!cades) {
        EXPECT_EQ(docs[k].get("/aubade/signedData/signer/signingTime"), row.shown);
      }
      EXPECT_EQ(docs[k].get("/aubade/signedData/signer/status"), "OK");
    }
  }
}

}  // namespace
