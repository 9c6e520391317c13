// The PDF worker with the signer walk and the time-stamp token check, as
// the application puts the verifier together (testing/verify/VerifyHarness.h,
// the corpus's own PKI trusted), over the verifier's PDF corpus of
// testing/verify/make-pdf-corpus.py: signatures pdfsig, orvo-cli and
// openssl made are "OK" where pdfsig says "Signature is Valid." (the
// fixtures test checks pdfsig's words); attacks end in their reason and
// the verdict `count(//status[.="KO"]) = 0 and count(//signer) > 0` never
// holds for them. Every document passes xmllint against result.rng.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ContentDigests.h"
#include "CrlTestSupport.h"
#include "PdfSignatureReader.h"
#include "PdfVerification.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerificationEngine.h"
#include "VerifyHarness.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using verify::resultMessage;
using verify::testutil::readBackAll;
using verify::testutil::ResultValues;
using verifytest::HarnessRun;
using verifytest::VerifyHarness;

const std::string& corpusDir() {
  static const std::string dir = [] {
    const char* made = std::getenv("ORVO_PDF_CORPUS");
    if (made && *made) return std::string(made);
    std::string d = orvo::testing::makePrivateTempDir("pdfwalk") + "/corpus";
    if (orvo::testing::run(orvo::testing::python() + " " + orvo::testing::shellQuote(orvo::testing::sourceDir() +
                                                     "/testing/verify/make-pdf-corpus.py") +
                           " " + orvo::testing::shellQuote(d) + " >/dev/null") != 0)
      throw std::runtime_error("make-pdf-corpus.py failed");
    return d;
  }();
  return dir;
}
// A file of the corpus, or a path of its own.
std::string corpus(const std::string& name) { return name[0] == '/' ? name : corpusDir() + "/" + name; }

std::string signerPath(size_t i) {
  return "/aubade/signedData/signer" + (i == 0 ? std::string() : "[" + std::to_string(i + 1) + "]");
}

struct Case {
  std::string file;
  std::vector<std::string> messages;  // per signer, newest first: "" for "OK"
};

const std::string kUncovered = resultMessage(5229);

std::vector<HarnessRun> runAll(VerifyHarness& h, const std::vector<Case>& cases) {
  std::vector<HarnessRun> runs;
  for (const Case& c : cases)
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, corpus(c.file), "");
    }));
  return runs;
}

void expectSigners(const std::vector<Case>& cases, const std::vector<HarnessRun>& runs) {
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].file);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].result, 255);
    ASSERT_EQ(v.childNames("/aubade/signedData"),
              std::vector<std::string>(cases[k].messages.size(), "signer"));
    bool allOk = true;
    for (size_t i = 0; i < cases[k].messages.size(); ++i) {
      const std::string& m = cases[k].messages[i];
      EXPECT_EQ(v.get(signerPath(i) + "/errorMessage"), m) << i;
      EXPECT_EQ(v.get(signerPath(i) + "/status"), m.empty() ? "OK" : "KO") << i;
      if (!m.empty()) allOk = false;
    }
    EXPECT_EQ(runs[k].valid, allOk);
  }
}

TEST(PdfWalkTest, SignaturesOfPdfsigOrvoAndOpensslAreValidNewestFirst) {
  VerifyHarness h(corpus("pki"));
  const std::vector<Case> cases = {
      {"sig-etsi-cades-detached.pdf", {""}}, {"sig-adbe-pkcs7-detached.pdf", {""}},
      {"sig-two.pdf", {"", ""}},
      {"sig-pades-t.pdf", {""}},             {"pdfsig-1.pdf", {""}},
      {"pdfsig-2.pdf", {"", ""}},            {"ours-classic-1.pdf", {""}},
      {"ours-classic-2.pdf", {"", ""}},      {"ours-xrefstream-2.pdf", {"", ""}},
      {"ours-after-pdfsig.pdf", {"", ""}},   {"pdfsig-after-ours.pdf", {"", ""}},
      {"sig-cades-keyid.pdf", {""}},
  };
  std::vector<HarnessRun> runs = runAll(h, cases);
  expectSigners(cases, runs);
  std::vector<ResultValues> docs = readBackAll({runs[0].path, runs[2].path, runs[3].path, runs[11].path});
  // ETSI.CAdES.detached of version 1 goes through the PKCS#7 walk, which
  // shows the dictionary's /M.
  EXPECT_EQ(docs[0].get("/aubade/signedData/signer/signingTime"), "261213091500Z");
  EXPECT_EQ(docs[0].get("/aubade/signedData/signer/@cadesCompliant"), "true");
  // Newest first: the adbe.pkcs7.detached signature of the second revision.
  EXPECT_EQ(docs[1].get("/aubade/signedData/signer/@cadesCompliant"), "false");
  EXPECT_EQ(docs[1].get("/aubade/signedData/signer[2]/@cadesCompliant"), "true");
  // PAdES-T: the signature time-stamp fixes the reference time.
  EXPECT_EQ(docs[2].get("/aubade/signedData/signer/signatureTimeStamp/status"), "OK");
  EXPECT_FALSE(docs[2].has("/aubade/signedData/signer/verificationTime"));
  // Version 3 goes through the CMS walk: its own signing time only, no /M.
  EXPECT_FALSE(docs[3].has("/aubade/signedData/signer/signingTime"));
  EXPECT_TRUE(docs[3].has("/aubade/signedData/signer/signedAttributes/signingTime"));
  EXPECT_EQ(docs[3].get("/aubade/signedData/signer/@cadesCompliant"), "true");
}

TEST(PdfWalkTest, AttacksAndUnsupportedFormsEndInTheirReason) {
  VerifyHarness h(corpus("pki"));
  const std::string digest = resultMessage(5186), signature = resultMessage(5200);
  const std::vector<Case> cases = {
      {"attack-update-text.pdf", {kUncovered}},
      {"attack-shadow-replace.pdf", {kUncovered}},
      {"attack-shadow-objstm.pdf", {kUncovered}},
      {"attack-bytes-after-eof.pdf", {kUncovered}},
      {"attack-comment-after-eof.pdf", {kUncovered}},
      {"attack-object-without-xref.pdf", {kUncovered}},
      {"attack-two-then-update.pdf", {kUncovered, ""}},
      {"attack-copied-dictionary.pdf", {kUncovered, kUncovered}},
      {"attack-gap-elsewhere.pdf", {kUncovered}},
      {"attack-range-not-from-0.pdf", {kUncovered}},
      {"attack-range-six.pdf", {kUncovered}},
      {"attack-range-sum-wraps.pdf", {kUncovered}},
      {"attack-contents-trailing.pdf", {resultMessage(5123)}},
      {"attack-p7m-moved.pdf", {digest}},
      // Signed content other than data: never walked over the ranges.
      {"attack-econtent-type.pdf", {resultMessage(5124)}},
      {"attack-enveloped.pdf", {resultMessage(5124)}},
      {"attack-content-byte.pdf", {digest}},
      {"attack-signature-byte.pdf", {signature}},
      // A /DSS (PAdES-B-LT) or a document time-stamp after the signature:
      // forms this verifier does not check.
      {"form-dss.pdf", {kUncovered}},
      // Tampered under the /DSS: the walk's own reason, not the coverage.
      {"form-dss-tampered.pdf", {digest}},
      {"form-doc-timestamp.pdf", {resultMessage(5184), kUncovered}},
      {"form-unknown-subfilter.pdf", {resultMessage(5184)}},
      // SHA-1 after June 2011, in the strong mode.
      {"sig-pkcs7-sha1-only.pdf", {resultMessage(5223)}},
  };
  expectSigners(cases, runAll(h, cases));
}

// pdfsig's verdict on each signature of a file, newest first ("Signature
// is Valid.", "Digest Mismatch." ...).
std::vector<std::string> pdfsigVerdicts(const std::string& file) {
  std::string out;
  orvo::testing::run("pdfsig -nssdir " + orvo::testing::shellQuote("sql:" + corpus("nss")) + " " +
                         orvo::testing::shellQuote(file) + " 2>&1",
                     &out);
  std::vector<std::string> verdicts;
  const std::string key = "Signature Validation: ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const size_t from = at + key.size();
    verdicts.push_back(out.substr(from, out.find('\n', from) - from));
  }
  // pdfsig lists the oldest first.
  return std::vector<std::string>(verdicts.rbegin(), verdicts.rend());
}

struct JudgedCase {
  std::string file;
  std::vector<std::string> messages;  // per signer, newest first: "" for "OK"
  std::vector<std::string> pdfsig;    // pdfsig's verdicts, newest first
};

void expectJudged(VerifyHarness& h, const std::vector<JudgedCase>& cases) {
  std::vector<Case> plain;
  for (const JudgedCase& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(pdfsigVerdicts(corpus(c.file)), c.pdfsig);
    plain.push_back({c.file, c.messages});
  }
  expectSigners(plain, runAll(h, plain));
}

const std::string kPdfsigValid = "Signature is Valid.";

// MD5 binds nothing: refused on every PDF form, as pdfsig refuses it
// ("Digest Mismatch."; it does not verify adbe.x509.rsa_sha1 at all).
TEST(PdfWalkTest, Md5IsRefusedOnEveryForm) {
  VerifyHarness h(corpus("pki"));
  h.options().sha1Jul2011Mode = 0;  // SHA-1 alone is not what is judged here
  const std::string broken = resultMessage(5154);
  expectJudged(h, {
                      {"weak-md5-adbe-pkcs7-detached.pdf", {broken}, {"Digest Mismatch."}},
                      {"weak-md5-etsi-cades-detached.pdf", {broken}, {"Digest Mismatch."}},
                      {"weak-md5-adbe-pkcs7-sha1.pdf", {broken}, {"Digest Mismatch."}},
                      {"weak-md5-adbe-x509-rsa_sha1.pdf", {resultMessage(5200)},
                       {"Signature has not yet been verified."}},
                  });
}

// adbe.pkcs7.sha1 binds the document by the SHA-1 of its ranges: a SHA-256
// signature of that SHA-1 falls under the SHA-1 rule as adbe.pkcs7.detached
// with SHA-1 does; with the rule off both are valid. (Debian's pdfsig says
// "Digest Mismatch." for every adbe.pkcs7.sha1.)
TEST(PdfWalkTest, DocumentBoundBySha1FallsUnderTheSha1Rule) {
  for (uint8_t mode : {uint8_t{2}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    VerifyHarness h(corpus("pki"));
    h.options().sha1Jul2011Mode = mode;
    const std::string rule = mode ? resultMessage(5223) : "";
    expectJudged(h, {
                        {"sig-adbe-pkcs7-sha1.pdf", {rule}, {"Digest Mismatch."}},
                        {"sig-pkcs7-sha1-only.pdf", {rule}, {kPdfsigValid}},
                    });
  }
}

// A certification signature's permissions hold against the revisions after
// it: /P 1 allows none; /P 2 and 3 allow signatures, form filling and
// annotations (a page's /Annots), not a change of what a page shows (its
// content stream, a page re-pointed to other content, a resource). pdfsig
// and orvo-cli signing a /P 2 certification write the page holding their
// field again with /Annots added: allowed. pdfsig does not check
// permissions: it says every signature here is valid.
TEST(PdfWalkTest, CertificationPermissionsHoldAgainstLaterRevisions) {
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  expectJudged(h, {
                      {"mdp-p1-alone.pdf", {""}, {kPdfsigValid}},
                      {"mdp-p1.pdf", {"", kUncovered}, both},
                      // Its signature reference and parameters as objects.
                      {"mdp-p1-indirect.pdf", {"", kUncovered}, both},
                      {"mdp-p2.pdf", {"", ""}, both},
                      {"mdp-p2-annots.pdf", {"", ""}, both},
                      {"mdp-p2-pdfsig.pdf", {"", ""}, both},
                      {"mdp-p2-ours.pdf", {"", ""}, both},
                      {"mdp-p2-text.pdf", {"", kUncovered}, both},
                      {"mdp-p2-shadow.pdf", {"", kUncovered}, both},
                      {"mdp-p2-font.pdf", {"", kUncovered}, both},
                      {"mdp-p3-text.pdf", {"", kUncovered}, both},
                  });
}

// What `openssl cms -verify` says of the envelope of the signature whose
// ranges end first, over those ranges: "ok" or "ko".
std::string opensslOnFirst(const std::string& file) {
  PdfSignatureReader reader;
  if (reader.readFile(file.c_str()) != 255) return "unread";
  uint32_t first = 0;
  uint64_t end = UINT64_MAX;
  for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
    uint64_t br[4];
    reader.selectSignature(i);
    reader.getByteRange(br);
    if (br[2] + br[3] < end) {
      end = br[2] + br[3];
      first = i;
    }
  }
  reader.selectSignature(first);
  static const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-openssl");
  const auto bytes = [](const uint8_t* p, uint64_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  orvo::testing::writeFile(dir + "/ranges", bytes(reader.getRange1(), reader.getLength1()) +
                                                bytes(reader.getRange2(), reader.getLength2()));
  orvo::testing::writeFile(dir + "/p7s", bytes(reader.getContents(), reader.getContentsLength()));
  return orvo::testing::run("openssl cms -verify -binary -inform DER -CAfile " +
                            orvo::testing::shellQuote(corpus("pki/root.pem")) + " -purpose any -in " +
                            orvo::testing::shellQuote(dir + "/p7s") + " -content " +
                            orvo::testing::shellQuote(dir + "/ranges") + " -out /dev/null 2>/dev/null") == 0
             ? "ok"
             : "ko";
}

// A document with a form field, a font with an /Encoding object of its
// own, a form XObject drawn inside another, and a clause hidden by the
// default optional-content configuration (an object of its own), signed
// first by ROSSI MARIO (a certification, or an approval signature with or
// without FieldMDP locks), then changed in a later revision that BIANCHI
// LUCIA signs: her signature is valid; the first one is "OK" only when
// every object the later revision changes, at any depth under the catalog,
// is one its permissions allow (a later signature, a field filled under
// /P 2, an annotation under /P 3 and after an approval signature, fields a
// lock leaves free). pdfsig cannot judge permissions or locks: it calls
// every signature here valid, the first one among them too.
TEST(PdfWalkTest, LaterRevisionsAreJudgedByEveryObjectTheyChange) {
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  const std::vector<std::string> broken = {"", kUncovered}, whole = {"", ""};
  expectJudged(h, {
                      // Under a /P 2 certification: what a page shows, at any depth.
                      {"graph-p2-encoding.pdf", broken, both},        // "1000 EUR" drawn "9000 EUR"
                      {"graph-p2-nested-xobject.pdf", broken, both},  // a form XObject inside a form XObject
                      {"graph-p2-oc-config.pdf", broken, both},       // the hidden clause switched on
                      {"graph-p2-freetext.pdf", broken, both},        // an annotation over the amount
                      {"graph-p2-stamp.pdf", broken, both},           // a white stamp over the clause
                      {"graph-p2-new-field.pdf", broken, both},       // a text field added
                      {"graph-p2-openaction.pdf", broken, both},      // a script run on opening
                      {"graph-p2-portfolio.pdf", broken, both},       // a portfolio with an embedded file
                      {"graph-p3-content.pdf", broken, both},
                      // Locked fields: changed under neither kind of signature.
                      {"graph-p2-lock-include.pdf", broken, both},
                      {"graph-p2-lock-all.pdf", broken, both},
                      {"graph-approval-lock-include.pdf", broken, both},
                      {"graph-approval-lock-all.pdf", broken, both},
                      // After an approval signature: what is shown changed.
                      {"graph-approval-content.pdf", broken, both},
                      {"graph-approval-oc-config.pdf", broken, both},
                      // An object reached in more than one way is judged in each:
                      // a content stream also a field, also an annotation; the
                      // page's resources made the form's /DR and grown.
                      {"graph-p2-field-content.pdf", broken, both},
                      {"graph-p3-annot-content.pdf", broken, both},
                      {"graph-p2-dr-resources.pdf", broken, both},
                      // A stamp also listed as a field, its appearance changed.
                      {"graph-p2-field-stamp.pdf", broken, both},
                      // The appearance of an annotation written in /Annots itself.
                      {"graph-p2-inline-annot.pdf", broken, both},
                      // Predictor parameters without a filter: drawn as written.
                      {"graph-p2-predictor.pdf", broken, both},
                      // "21 0 R" after "21 1 obj": the page's text gone.
                      {"graph-p2-generation.pdf", broken, both},
                      // A later trailer's /Encrypt; an object no section names.
                      {"graph-p2-trailer-encrypt.pdf", broken, both},
                      // The first signature's dictionary named by a field added or
                      // filled: pdfsig lists it twice, valid in both fields.
                      {"graph-p2-shared-dictionary.pdf", broken, {kPdfsigValid, kPdfsigValid, kPdfsigValid}},
                      {"graph-approval-shared-dictionary.pdf", broken, {kPdfsigValid, kPdfsigValid, kPdfsigValid}},
                      {"graph-p2-filled-with-earlier.pdf", broken, {kPdfsigValid, kPdfsigValid, kPdfsigValid}},
                      // A hybrid section whose table and /XRefStm disagree.
                      {"graph-p2-hybrid-disagree.pdf", broken, both},
                      {"graph-approval-hybrid-disagree.pdf", broken, both},
                      {"graph-p2-unlisted-object.pdf", broken, both},
                      {"graph-p2-unlisted-objstm.pdf", broken, both},
                      // The same after a later signature that was allowed.
                      {"graph-p2-signed-trailer-encrypt.pdf", {"", kUncovered, kUncovered},
                       {kPdfsigValid, kPdfsigValid, kPdfsigValid}},
                      // A kid of the locked "a" also a kid of "b".
                      {"graph-approval-lock-two-parents.pdf", broken, both},
                      // What a structure element reads aloud: its text, an
                      // element added, a language, marked content claimed.
                      {"graph-p2-actualtext.pdf", broken, both},
                      {"graph-p2-struct-added.pdf", broken, both},
                      {"graph-p2-struct-lang.pdf", broken, both},
                      {"graph-p2-struct-claim.pdf", broken, both},
                      // A page written in a node's /Kids, its content rewritten
                      // under an array object as signed.
                      {"graph-p2-inline-kid.pdf", broken, both},
                      // A later signature's widget that acts.
                      {"graph-p2-sig-actions.pdf", broken, both},
                      // What the permissions allow.
                      {"graph-p2-signed.pdf", whole, both},
                      // A field filled in a form with a calculation order; an
                      // object whose entry points at the blank before it; a
                      // font added to the form's resources held in an object of
                      // their own; a widget on a page a destination names; a
                      // structure element added for a later signature; at /P 3 an
                      // annotation the structure tree names, changed.
                      {"graph-p2-filled-co.pdf", whole, both},
                      {"graph-p2-signed-offset-blank.pdf", whole, both},
                      {"graph-p2-signed-dr-object.pdf", whole, both},
                      {"graph-p2-signed-dests.pdf", whole, both},
                      {"graph-p2-tagged-signed.pdf", whole, both},
                      {"graph-p3-tagged-annotation.pdf", whole, both},
                      {"graph-p2-filled.pdf", whole, both},
                      {"graph-p3-signed.pdf", whole, both},
                      {"graph-p3-freetext.pdf", whole, both},
                      {"graph-approval-signed.pdf", whole, both},
                      {"graph-approval-filled.pdf", whole, both},
                      {"graph-approval-freetext.pdf", whole, both},
                      {"graph-approval-lock-exclude.pdf", whole, both},
                      {"graph-approval-lock-other.pdf", whole, both},
                  });
  // openssl, beside pdfsig, finds the first signature's envelope whole over
  // its ranges in the files a forger made: what refuses it is the change.
  for (const char* name : {"p2-field-content", "p3-annot-content", "p2-dr-resources", "p2-field-stamp",
                           "p2-inline-annot", "p2-predictor", "p2-generation", "p2-trailer-encrypt",
                           "p2-unlisted-object", "p2-unlisted-objstm", "approval-lock-two-parents", "p2-actualtext",
                           "p2-struct-added", "p2-struct-lang", "p2-struct-claim", "p2-sig-actions",
                           "p2-inline-kid"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(opensslOnFirst(corpus(std::string("graph-") + name + ".pdf")), "ok");
  }
  EXPECT_EQ(opensslOnFirst(corpus("attack-content-byte.pdf")), "ko");  // the judge tells
  // Signed again by pdfsig (which leaves /Fields as it was and names its
  // field in the page's /Annots alone, in objects of generation 1) and by
  // orvo-cli (which adds to the form's /DR): every signer stays valid, on a
  // tagged document and one whose form resources are objects too.
  const std::vector<std::string> three = {kPdfsigValid, kPdfsigValid, kPdfsigValid};
  expectJudged(h, {
                      {"graph-approval-pdfsig.pdf", {"", "", ""}, three},
                      {"graph-p3-pdfsig.pdf", {"", "", ""}, three},
                      {"graph-approval-pdfsig-ours.pdf", {"", "", "", ""}, {kPdfsigValid, kPdfsigValid, kPdfsigValid,
                                                                            kPdfsigValid}},
                      {"graph-p2-ours.pdf", {"", "", ""}, three},
                      {"graph-p2-tagged-signed-pdfsig.pdf", {"", "", ""}, three},
                      {"graph-p3-tagged-annotation-pdfsig.pdf", {"", "", ""}, three},
                      {"graph-p2-signed-dr-object-pdfsig.pdf", {"", "", ""}, three},
                  });
}

// A signed revision whose font, /Info and /AcroForm (or every dictionary)
// sit in one object stream, then approval signatures whose sections list
// those objects again as compressed entries of that stream: the same
// objects, every signature valid as pdfsig says; a field listed again
// still names its signature dictionary, one without /Type too. A section
// naming the font at the place of another object of the stream is a
// change.
TEST(PdfWalkTest, ObjectsListedAgainInAnOlderObjectStreamAreTheSameObjects) {
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> three = {kPdfsigValid, kPdfsigValid, kPdfsigValid};
  expectJudged(h, {
                      {"objstm-three-relisted.pdf", {"", "", ""}, three},
                      {"objstm-all-relisted.pdf", {"", "", ""}, three},
                      {"objstm-all-relisted-untyped.pdf", {"", "", ""}, three},
                      {"objstm-three-moved.pdf", {"", kUncovered, kUncovered}, three},
                  });
}

// The object-stream table of testing/verify/make-pdf-objstm-table.py (made
// with the corpus): which objects the first signature's revision keeps in
// an object stream (the font, /Info, the form, the page, every dictionary)
// crossed with how one to three later approval revisions treat them
// (written again as plain objects or in an object stream of their own,
// listed again where they are, moved out with the stream freed), with
// cross-reference streams, classic tables and hybrid sections: every
// signature valid, as pdfsig says, in files `qpdf --check` finds sound. The
// forged rows (the font named at another place, changed in a new stream,
// its stream freed or written again, /NeedAppearances set) refuse the
// first signature; pdfsig, which does not judge later changes, calls them
// valid.
TEST(PdfWalkTest, ObjectStreamTableKeepsGoodSignaturesAndRefusesForgedOnes) {
  const std::string dir = corpus("objstm-table");
  std::istringstream lines(orvo::testing::readFile(dir + "/table.txt"));
  std::vector<Case> cases;
  std::vector<std::vector<std::string>> pdfsigWanted;
  // The judges read the longest file of each chain (the shorter ones are
  // its first bytes) and every forged one: qpdf the good ones, pdfsig all.
  std::string judged, sound;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    size_t count = 0;
    words >> name >> count;
    Case c{dir + "/" + name, {}};
    bool good = true;
    for (std::string v; words >> v;) {
      c.messages.push_back(v == "ok" ? "" : kUncovered);
      good = good && v == "ok";
    }
    ASSERT_EQ(c.messages.size(), count) << line;
    if (name.rfind("table-", 0) != 0 || name.find("-3.pdf") != std::string::npos) {
      judged += name + "\n";
      if (good) sound += name + "\n";
    }
    cases.push_back(std::move(c));
  }
  ASSERT_GT(cases.size(), 200u);
  const std::string work = orvo::testing::makePrivateTempDir("pdfwalk-objstm");
  orvo::testing::writeFile(work + "/judged", judged);
  orvo::testing::writeFile(work + "/sound", sound);
  // Each judge a script of its own, four files at a time: qpdf says the
  // name of a file it finds unsound, pdfsig "NAME N V" (V of its N
  // signatures valid).
  orvo::testing::writeFile(work + "/qpdf.sh", "qpdf --check \"$1\" >/dev/null 2>&1 || echo \"$1\"\n");
  orvo::testing::writeFile(work + "/pdfsig.sh",
                           "pdfsig -nssdir \"$NSS\" \"$1\" 2>&1 | awk -v f=\"$1\" "
                           "'/Signature Validation: /{n++} /Signature is Valid/{v++} END{print f, n+0, v+0}'\n");
  const std::string inDir = "cd " + orvo::testing::shellQuote(dir) + " && NSS=" +
                            orvo::testing::shellQuote("sql:" + corpus("nss")) + " xargs -P 4 -n 1 sh ";
  std::string unsound, verdicts;
  orvo::testing::run(inDir + orvo::testing::shellQuote(work + "/qpdf.sh") + " < " +
                         orvo::testing::shellQuote(work + "/sound"),
                     &unsound);
  EXPECT_EQ(unsound, "");
  orvo::testing::run(inDir + orvo::testing::shellQuote(work + "/pdfsig.sh") + " < " +
                         orvo::testing::shellQuote(work + "/judged"),
                     &verdicts);
  std::istringstream found(verdicts);
  size_t files = 0;
  for (std::string name; found >> name;) {
    size_t n = 0, valid = 0;
    found >> n >> valid;
    ++files;
    const std::string path = dir + "/" + name;
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& x) { return x.file == path; });
    ASSERT_NE(c, cases.end()) << name;
    EXPECT_EQ(n, c->messages.size()) << name;
    EXPECT_EQ(valid, n) << name << ": pdfsig";
  }
  EXPECT_EQ(files, static_cast<size_t>(std::count(judged.begin(), judged.end(), '\n')));
  VerifyHarness h(corpus("pki"));
  expectSigners(cases, runAll(h, cases));
}

// Mutants of the corpus's good signed files (testing/verify/make-pdf-mutants.py:
// bytes flipped, cut or added, digits of /ByteRange, /Prev and /Contents
// changed, unsigned updates, and updates that change what no DocMDP level
// allows followed by a new approval signature), seeded by the test seed or
// ORVO_PDF_MUTANTS_SEED, ORVO_PDF_MUTANTS of them (300 unless set; README).
// No mutant is valid to the verifier while pdfsig refuses one of its
// signatures (or finds another number of them) or the later-changes rule
// refuses it, unless the difference is listed below with its reason.
// "accepted:" rows are the verifier's own readings; "open:" rows are
// faults being mended.
struct AcceptedDifference {
  const char* source;    // the good file mutated ("*": any)
  const char* mutation;  // a mutation of the mutant's list
  const char* judge;     // "pdfsig" or "rule"
  const char* reason;
};
constexpr AcceptedDifference kAcceptedDifferences[] = {
    // None today; a row reads, e.g.:
    // {"*", "tail", "pdfsig", "accepted: white space after the last %%EOF line"},
    {"", "", "", ""},
};

const AcceptedDifference* acceptedDifference(const std::string& source, const std::string& mutations,
                                             const std::string& judge) {
  for (const AcceptedDifference& row : kAcceptedDifferences) {
    if (judge != row.judge || (std::string(row.source) != "*" && source != row.source)) continue;
    std::istringstream list(mutations);
    for (std::string m; std::getline(list, m, '+');)
      if (m == row.mutation) return &row;
  }
  return nullptr;
}

TEST(PdfWalkTest, MutantsOfGoodFilesAreNeverValidWhereAJudgeRefuses) {
  const char* countText = std::getenv("ORVO_PDF_MUTANTS");
  const char* seedText = std::getenv("ORVO_PDF_MUTANTS_SEED");
  const std::string count = countText && *countText ? countText : "300";
  const std::string seed = seedText && *seedText ? seedText : orvo::testing::testSeed();
  std::string sources;
  for (const char* name : {"sig-two.pdf", "pdfsig-2.pdf", "ours-classic-2.pdf", "ours-xrefstream-2.pdf",
                           "pdfsig-after-ours.pdf", "graph-p2-signed.pdf", "graph-approval-filled.pdf",
                           "mdp-p2-pdfsig.pdf", "qpdf-form-indirect-pdfsig-2.pdf", "qpdf-xrefstream-ours-2.pdf",
                           "objstm-three-relisted.pdf", "objstm-table/table-three-plain-stream-2.pdf",
                           "objstm-table/table-all-freed-hybrid-2.pdf", "objstm-table/table-none-relisted-plain-table-1.pdf",
                           "objstm-table/forged-need-kept-hybrid.pdf"})
    sources += " " + orvo::testing::shellQuote(corpus(name));
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-mutants");
  ASSERT_EQ(orvo::testing::run(orvo::testing::python() + " " +
                               orvo::testing::shellQuote(orvo::testing::sourceDir() +
                                                         "/testing/verify/make-pdf-mutants.py") +
                               " " + orvo::testing::shellQuote(dir) + " " + orvo::testing::shellQuote(corpus("pki")) +
                               " " + orvo::testing::shellQuote(seed) + " " + count + sources),
            0)
      << "seed " << seed;
  struct Mutant {
    std::string name, source, mutations, rule;
  };
  std::vector<Mutant> mutants;
  std::istringstream lines(orvo::testing::readFile(dir + "/mutants.txt"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Mutant m;
    if (words >> m.name >> m.source >> m.mutations >> m.rule) mutants.push_back(m);
  }
  ASSERT_EQ(std::to_string(mutants.size()), count);
  // The verifier on every mutant; pdfsig only where a verdict of its could
  // matter: on each mutant the verifier calls valid.
  VerifyHarness h(corpus("pki"));
  std::map<std::string, size_t> counts;
  std::vector<std::string> validNames, validResults;
  for (const Mutant& m : mutants) {
    const HarnessRun run = h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, dir + "/" + m.name, "");
    });
    ++counts[m.mutations];
    if (!run.valid) continue;
    validNames.push_back(m.name);
    validResults.push_back(run.path);
  }
  std::map<std::string, size_t> validSigners;  // mutant: signers of the valid verdict
  // Read back a few hundred at a time (one command line each).
  for (size_t from = 0; from < validResults.size(); from += 200) {
    const size_t to = std::min(validResults.size(), from + 200);
    const std::vector<ResultValues> docs =
        readBackAll(std::vector<std::string>(validResults.begin() + from, validResults.begin() + to));
    for (size_t k = from; k < to; ++k)
      validSigners[validNames[k]] = docs[k - from].childNames("/aubade/signedData").size();
  }
  // pdfsig on those mutants, four at a time: "NAME N V" (V of its N
  // signatures valid).
  std::string names;
  for (const auto& [name, signers] : validSigners) names += name + "\n";
  orvo::testing::writeFile(dir + "/names", names);
  orvo::testing::writeFile(dir + "/pdfsig.sh",
                           "pdfsig -nssdir \"$NSS\" \"$1\" 2>&1 | awk -v f=\"$1\" "
                           "'/Signature Validation: /{n++} /Signature is Valid/{v++} END{print f, n+0, v+0}'\n");
  std::string out;
  orvo::testing::run("cd " + orvo::testing::shellQuote(dir) + " && NSS=" +
                         orvo::testing::shellQuote("sql:" + corpus("nss")) + " xargs -r -P 4 -n 1 sh pdfsig.sh < names",
                     &out);
  std::map<std::string, std::pair<size_t, bool>> pdfsig;  // signatures, all valid
  {
    std::istringstream words(out);
    for (std::string name; words >> name;) {
      size_t n = 0, valid = 0;
      words >> n >> valid;
      pdfsig[name] = {n, valid == n};
    }
  }
  ASSERT_EQ(pdfsig.size(), validSigners.size());
  std::vector<std::string> wrong;
  for (const Mutant& m : mutants) {
    const auto valid = validSigners.find(m.name);
    if (valid == validSigners.end()) continue;
    const size_t signers = valid->second;
    const auto& [found, allValid] = pdfsig[m.name];
    std::vector<std::string> judges;
    if (found != signers || !allValid) judges.push_back("pdfsig");
    if (m.rule != "-") judges.push_back("rule");
    for (const std::string& judge : judges)
      if (!acceptedDifference(m.source, m.mutations, judge))
        wrong.push_back(m.name + " (" + m.source + ": " + m.mutations + ") valid, " + judge + " refuses" +
                        (judge == "rule" ? " (" + m.rule + ")" : " (" + std::to_string(found) + " signatures)"));
  }
  std::string table;
  for (auto& [mutations, n] : counts) table += " " + mutations + "=" + std::to_string(n);
  EXPECT_TRUE(wrong.empty()) << "seed " << seed << ", kept in " << dir << ":\n"
                             << [&] {
                                  std::string all;
                                  for (const std::string& w : wrong) all += "  " + w + "\n";
                                  return all;
                                }()
                             << "mutations:" << table;
  if (!wrong.empty()) orvo::testing::run("cp -r " + orvo::testing::shellQuote(dir) + " " +
                                         orvo::testing::shellQuote(dir + "-kept"));
}

// The project's PDFs through `qpdf --object-streams=generate` (a slice of
// them: testing/verify/qpdf-sweep.sh takes them all), signed twice by
// pdfsig and twice by orvo-cli: the first signature stays valid beside the
// second, as pdfsig says.
TEST(PdfWalkTest, QpdfObjectStreamsSignedTwiceKeepTheFirstSignature) {
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  std::vector<JudgedCase> cases;
  for (const char* name : {"classic", "form-indirect", "xrefstream", "rot-inherited"})
    for (const char* tool : {"pdfsig", "ours"})
      cases.push_back({std::string("qpdf-") + name + "-" + tool + "-2.pdf", {"", ""}, both});
  expectJudged(h, cases);
}

// What `pdfdetach` extracts of a file's first attachment ("" when none).
std::string detached(const std::string& file) {
  static const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-detach");
  const std::string to = dir + "/attached";
  std::remove(to.c_str());
  if (orvo::testing::run("pdfdetach -save 1 -o " + orvo::testing::shellQuote(to) + " " +
                         orvo::testing::shellQuote(file) + " >/dev/null 2>&1") != 0)
    return "";
  return orvo::testing::readFile(to);
}

// A file an annotation attached is what was signed, as a page's content
// is: under an approval signature and at /P 3, where annotations may
// change, neither its embedded file, nor the file spec dictionary the
// annotation names, nor its /EF may change, however the file is reached
// (the annotation's /FS or /AF, the document's /EmbeddedFiles, a related
// file of that file spec). A new FileAttachment annotation is an
// annotation added, and an attachment's note may change. pdfsig calls
// every signature here valid; pdfdetach extracts "900 EUR" where
// "100 EUR" was signed.
// Where annotations may change (an approval signature, /P 3), the files
// graph-LEVEL-NAME.pdf: each forged one breaks the first signature, each
// allowed one keeps both; pdfsig calls every signature valid.
std::vector<JudgedCase> annotatingCases(const std::vector<std::string>& forged,
                                        const std::vector<std::string>& allowed) {
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  std::vector<JudgedCase> cases;
  for (const std::string level : {"approval", "p3"}) {
    for (const std::string& name : forged)
      cases.push_back({"graph-" + level + "-" + name + ".pdf", {"", kUncovered}, both});
    for (const std::string& name : allowed)
      cases.push_back({"graph-" + level + "-" + name + ".pdf", {"", ""}, both});
  }
  return cases;
}

TEST(PdfWalkTest, AttachedFilesAreWhatWasSigned) {
  VerifyHarness h(corpus("pki"));
  expectJudged(h, annotatingCases({"attachment-stream", "attachment-filespec", "attachment-ef", "attachment-af",
                                   "attachment-names", "attachment-related"},
                                  {"attachment-new", "attachment-note"}));
  for (const char* level : {"approval", "p3"}) {
    SCOPED_TRACE(level);
    const std::string name = std::string("graph-") + level + "-attachment-stream";
    EXPECT_EQ(detached(corpus(name + "-signed.pdf")), "Importo: 100 EUR\n");
    EXPECT_EQ(detached(corpus(name + ".pdf")), "Importo: 900 EUR\n");
  }
}

// What an annotation does is what was signed: where annotations may
// change (an approval signature, /P 3), a link's action, an object of its
// own or written in it, stays as signed, and no annotation that acts is
// added (a link to another address over the page, a script run when the
// page opens, a link written in the page's /Annots); a link's border may
// change. pdfsig calls every signature here valid.
TEST(PdfWalkTest, WhatAnAnnotationDoesIsWhatWasSigned) {
  VerifyHarness h(corpus("pki"));
  expectJudged(h, annotatingCases(
                      {"link-action", "link-inline-action", "link-added", "annotation-script", "link-in-annots"},
                      {"link-border"}));
}

// A /DSS update and a document time-stamp after a certification change
// nothing it forbids, at every level. This verifier does not check a
// document time-stamp's form, so the time-stamp is "KO" and does not make
// the revisions after the certification signed; a later signature does
// (where the certification allows one), and the certification stays "OK".
TEST(PdfWalkTest, ValidationDataAndDocumentTimeStampsAreAllowedAtEveryLevel) {
  VerifyHarness h(corpus("pki"));
  const std::string unchecked = resultMessage(5184);
  expectSigners({{"graph-p2-dss-timestamp-signed.pdf", {"", unchecked, ""}},
                 {"graph-p3-dss-timestamp-signed.pdf", {"", unchecked, ""}},
                 {"graph-p1-dss-timestamp.pdf", {unchecked, kUncovered}}},
                runAll(h, {{"graph-p2-dss-timestamp-signed.pdf", {}},
                           {"graph-p3-dss-timestamp-signed.pdf", {}},
                           {"graph-p1-dss-timestamp.pdf", {}}}));
  using Level = PdfSignatureReader::ChangeLevel;
  for (const char* name : {"graph-p1-dss-timestamp.pdf", "graph-p2-dss-timestamp.pdf", "graph-p3-dss-timestamp.pdf"}) {
    SCOPED_TRACE(name);
    PdfSignatureReader reader;
    ASSERT_EQ(reader.readFile(corpus(name).c_str()), 255);
    // The certification: the record whose ranges end first.
    uint64_t end = UINT64_MAX;
    for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
      ASSERT_EQ(reader.selectSignature(i), 255);
      uint64_t br[4];
      reader.getByteRange(br);
      if (reader.getDocMdpPermission() != 0) end = br[2] + br[3];
    }
    ASSERT_NE(end, UINT64_MAX);
    for (Level level : {Level::kNone, Level::kFormFilling, Level::kAnnotating}) {
      const PdfSignatureReader::LaterChanges changes = reader.laterChanges(end, level);
      EXPECT_TRUE(changes.any);
      EXPECT_FALSE(changes.outsidePermissions) << changes.what << " object " << changes.object;
    }
  }
  // A later signature is no validation data: not at /P 1.
  PdfSignatureReader reader;
  ASSERT_EQ(reader.readFile(corpus("graph-p2-signed.pdf").c_str()), 255);
  for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
    ASSERT_EQ(reader.selectSignature(i), 255);
    if (reader.getDocMdpPermission() == 0) continue;
    uint64_t br[4];
    reader.getByteRange(br);
    EXPECT_TRUE(reader.laterChanges(br[2] + br[3], Level::kNone).outsidePermissions);
    EXPECT_FALSE(reader.laterChanges(br[2] + br[3], Level::kFormFilling).outsidePermissions);
  }
}

// A file of testing/verify/make-pdf-walk-files.py (kind and its numbers or
// case) in dir, signed with the corpus's PKI.
std::string walkPdf(const std::string& dir, const std::string& kind, const std::string& numbers) {
  const std::string file = dir + "/" + kind + "-" + numbers.substr(0, numbers.find(' ')) + ".pdf";
  const std::string script = orvo::testing::sourceDir() + "/testing/verify/make-pdf-walk-files.py";
  if (orvo::testing::run(orvo::testing::python() + " " + orvo::testing::shellQuote(script) + " " + kind + " " + orvo::testing::shellQuote(file) +
                         " " + orvo::testing::shellQuote(corpus("pki")) + " " + numbers) != 0)
    throw std::runtime_error("make-pdf-walk-files.py " + kind + " failed");
  return file;
}

// Large good files keep every signature valid, as pdfsig says: a page's or
// an annotation's /Contents makes no signature dictionary, however many
// pages or annotations hold one; a certification signed again thirty
// times keeps every signature, the certification first.
TEST(PdfWalkTest, LargeGoodFilesKeepEverySignatureValid) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-sizes");
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> thirty(30, kPdfsigValid);
  expectJudged(h, {
                      {walkPdf(dir, "pages", "4100"), {""}, {kPdfsigValid}},
                      {walkPdf(dir, "annots", "4100"), {""}, {kPdfsigValid}},
                      {walkPdf(dir, "signed", "3000 30"), std::vector<std::string>(30, ""), thirty},
                  });
}

// A signature nobody made costs no digest of the file: each of six
// revisions adds 64 KiB and a signature over the whole file so far whose
// signature value has a bit flipped. Every one is "Firma non verificata",
// as pdfsig calls each invalid, and not a byte of any range is digested
// (were each signature's ranges digested before its signature over the
// signed attributes is checked, the six would cost 1.3 MiB). Good
// signatures still have their ranges digested, once each.
TEST(PdfWalkTest, SignaturesNobodyMadeCostNoDigestOfTheFile) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-strangers");
  VerifyHarness h(corpus("pki"));
  const std::string file = walkPdf(dir, "strangers", "6 64");
  const uint64_t before = verify::ContentDigests::bytesDigested();
  expectJudged(h, {{file, std::vector<std::string>(6, resultMessage(5200)),
                    std::vector<std::string>(6, "Signature is Invalid.")}});
  EXPECT_EQ(verify::ContentDigests::bytesDigested() - before, 0u);

  const uint64_t good = verify::ContentDigests::bytesDigested();
  expectSigners({{"sig-two.pdf", {"", ""}}}, runAll(h, {{"sig-two.pdf", {"", ""}}}));
  const uint64_t digested = verify::ContentDigests::bytesDigested() - good;
  EXPECT_GT(digested, 0u);
  EXPECT_LE(digested, 2 * orvo::testing::readFile(corpus("sig-two.pdf")).size());
}

// A walk leaves out what reaches no object a later revision defines, and
// judges the rest as before: after a /P 2 certification, the font a middle
// page tree node gives its pages, the text of a page under that node, and
// a page's text under a root whose /Kids is written twice (read as its
// last) changed in a later signed revision make the certification "KO".
// pdfsig does not judge permissions: both signatures are valid to it.
TEST(PdfWalkTest, ChangesUnderUnchangedPageTreeNodesAreJudged) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-forged");
  VerifyHarness h(corpus("pki"));
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  std::vector<JudgedCase> cases;
  for (const char* c : {"nested-font", "nested-content", "kids-twice"})
    cases.push_back({walkPdf(dir, "forged", c), {"", kUncovered}, both});
  expectJudged(h, cases);
}

// Each signature's structural verdict, newest first: "" when its ranges
// and every later change leave it whole, else why not ("coverage" when
// its ranges alone do not).
std::vector<std::string> standings(const std::string& file) {
  PdfSignatureReader reader;
  EXPECT_EQ(reader.readFile(file.c_str()), 255) << file;
  std::vector<std::string> out;
  for (const verify::PdfSignatureStanding& s : verify::pdfSignatureStandings(reader))
    out.push_back(!s.judged ? "not judged" : s.coverage == verify::PdfCoverage::kWhole ? "" : s.why.empty() ? "coverage" : s.why);
  return out;
}

// Adobe Reader, signing an empty signature field, marks that field
// locked: in pyHanko's minimal-two-fields-signed-twice.pdf
// (testing/pdf/third-party) the second revision signs Sig1 and its widget's
// /F goes from 4 to 132. The field a later revision fills with a new
// signature may gain Locked (128) and LockedContents (512) on its widget
// and ReadOnly on its /Ff, which change nothing a viewer draws, and nothing
// else: the forged rows (testing/verify/make-pdf-walk-files.py locking)
// change another bit of that field, take Locked away, write /F twice, or
// change the flags of the field signed before, of another field or of a
// note after a /P 2 certification; each leaves the first signature "KO"
// with the change named. pdfsig does not judge later changes: it calls
// every signature here valid (but for one in a field whose widget is a
// kid, which it calls not signed).
TEST(PdfWalkTest, TheFieldASignatureFillsMayBeMarkedLockedAndNothingElse) {
  const std::string adobe = orvo::testing::sourceDir() + "/testing/pdf/third-party/minimal-two-fields-signed-twice.pdf";
  const std::vector<std::string> both = {kPdfsigValid, kPdfsigValid};
  EXPECT_EQ(pdfsigVerdicts(adobe), both);
  EXPECT_EQ(standings(adobe), std::vector<std::string>({"", ""}));
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-locking");
  const struct {
    const char* name;
    std::string why;  // "" when both signatures are valid
  } rows[] = {
      {"locked", ""},
      {"locked-contents", ""},
      {"locked-both", ""},
      {"locked-readonly", ""},
      {"kids-locked", ""},
      {"invisible", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"hidden", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"nozoom", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"noview", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"readonly-annot", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"toggle-noview", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"print-removed", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"ff-required", "la voce /Ff di un campo cambiata (un campo firma) (oggetto 7)"},
      {"kids-hidden", "la voce /F di un campo cambiata (un campo firma) (oggetto 9)"},
      {"kids-field-flags", "la voce /F di un campo cambiata (un campo firma) (oggetto 8)"},
      {"unlocked", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"written-twice", "la voce /F di un campo cambiata (un campo firma) (oggetto 7)"},
      {"signed-field", "la voce /F di un campo cambiata (cio' che il documento mostra) (oggetto 6)"},
      {"signed-field-readonly", "la voce /Ff di un campo cambiata (cio' che il documento mostra) (oggetto 6)"},
      {"other-field", "la voce /F di un campo cambiata (un campo firma) (oggetto 9)"},
      {"note", "un'annotazione aggiunta o cambiata (oggetto 10)"},
  };
  VerifyHarness h(corpus("pki"));
  std::vector<JudgedCase> cases;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = walkPdf(dir, "locking", row.name);
    EXPECT_EQ(standings(file), std::vector<std::string>({"", row.why}));
    // pdfsig calls a field whose widget is a kid not signed.
    const bool kids = std::string(row.name).rfind("kids-", 0) == 0;
    cases.push_back({file, {"", row.why.empty() ? "" : kUncovered}, kids ? std::vector<std::string>{kPdfsigValid} : both});
  }
  expectJudged(h, cases);
}

// What a signature shows is signed: a later revision may not change how
// an earlier signature looks, wherever its widget is. The field holds the
// value (/V) and type (/FT, inherited from the fields above it) and its
// widgets may be kids of it: the forged rows (testing/verify/make-pdf-walk-
// files.py looks) sign Firma3, whose two widgets are kids, then sign
// Firma2 in a later revision that gives one widget another /AP, rewrites
// the appearance stream a widget names, reaches the signed field through
// a parent that gives it /FT /Sig, through a /Parent loop, through a
// /Parent no /Kids mirrors, or through a /Parent alone (a widget no field
// lists, shown by its page); each leaves the first signature "KO" with the
// widget named. A signer giving the kid widget of the empty field it signs
// its appearance keeps both valid. pdfsig sees none of this: it does not
// judge later changes, and lists no signature of a field whose widgets are
// kids, so it calls the one signature it finds (the merged field's) valid
// on every row; on the /Parent loop it does not finish, and is not asked.
TEST(PdfWalkTest, HowAnEarlierSignatureLooksStaysAsSigned) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-looks");
  const std::string kidChanged = "la voce /AP di un campo cambiata (cio' che il documento mostra) (oggetto 9)";
  const struct {
    const char* name;
    std::string why;  // "" when both signatures are valid
  } rows[] = {
      {"kid-ap", kidChanged},
      {"kid-stream", "un oggetto cambiato (cio' che il documento mostra) (oggetto 13)"},
      {"second-widget", "la voce /AP di un campo cambiata (cio' che il documento mostra) (oggetto 12)"},
      {"inherited-ft", kidChanged},
      {"parent-loop", kidChanged},
      {"parent-not-kids", kidChanged},
      {"parent-only", "un oggetto cambiato (cio' che il documento mostra) (oggetto 13)"},
      {"kid-signed-later", ""},
      {"inherited-signed-later", ""},
  };
  VerifyHarness h(corpus("pki"));
  std::vector<JudgedCase> cases;
  std::vector<Case> unasked;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = walkPdf(dir, "looks", row.name);
    EXPECT_EQ(standings(file), std::vector<std::string>({"", row.why}));
    const std::vector<std::string> messages = {"", row.why.empty() ? "" : kUncovered};
    if (std::string(row.name) == "parent-loop") unasked.push_back({file, messages});
    else cases.push_back({file, messages, {kPdfsigValid}});
  }
  expectJudged(h, cases);
  expectSigners(unasked, runAll(h, unasked));
}

// The work bound measures the file's reading once, not once per signature
// whose later revisions are judged: under a bound of a few times the
// file's size, every signature of a certification signed again thirty
// times stays valid.
TEST(PdfWalkTest, TheWorkBoundCountsTheFileOnceForAllSignatures) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-bound");
  const std::string file = walkPdf(dir, "signed", "3000 30");
  VerifyHarness h(corpus("pki"));
  uint8_t all = 0;
  const HarnessRun run = h.run([&](verify::VerificationEngine& engine) -> uint8_t {
    PdfSignatureReader reader;
    reader.setWorkBound(8, 0);
    if (reader.readFile(file.c_str()) != 255) return 0;
    XmlDocument* doc = engine.resultDocument();
    doc->openElement("signedData");
    const uint8_t r = verify::verifyPdfRead(engine, reader, &all);
    doc->closeElement();
    return r;
  });
  ASSERT_EQ(run.result, 255);
  EXPECT_EQ(all, 255);
  const ResultValues v = readBackAll({run.path})[0];
  ASSERT_EQ(v.childNames("/aubade/signedData"), std::vector<std::string>(30, "signer"));
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(v.get(signerPath(i) + "/status"), "OK") << i << " " << run.dump;
}

// The changes refused above are seen: pdftoppm draws the page (the third)
// of the document as the first signer signed it otherwise than the page
// of the final file (after a later trailer's /Encrypt, as it repairs the
// file).
TEST(PdfWalkTest, RefusedChangesAreVisibleOnThePage) {
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-render");
  auto render = [&](const std::string& file, const std::string& prefix) {
    const std::string out = dir + "/" + prefix;
    EXPECT_EQ(orvo::testing::run("pdftoppm -f 3 -l 3 -singlefile -r 40 -gray " + orvo::testing::shellQuote(file) +
                                 " " + orvo::testing::shellQuote(out) + " 2>/dev/null"),
              0)
        << file;
    return orvo::testing::readFile(out + ".pgm");
  };
  for (const char* name : {"p2-encoding", "p2-nested-xobject", "p2-oc-config", "p2-freetext", "p2-stamp",
                           "p2-new-field", "approval-content", "approval-oc-config", "p2-field-content",
                           "p3-annot-content", "p2-dr-resources", "p2-inline-annot", "p2-predictor", "p2-generation",
                           "p2-trailer-encrypt", "approval-lock-two-parents", "p2-field-stamp"}) {
    SCOPED_TRACE(name);
    const std::string signedPage = render(corpus(std::string("graph-") + name + "-signed.pdf"), "signed");
    const std::string finalPage = render(corpus(std::string("graph-") + name + ".pdf"), "final");
    EXPECT_FALSE(signedPage.empty());
    EXPECT_TRUE(signedPage != finalPage);
  }
}

// White space after the last "%%EOF" line shows nothing: the signature
// stays whole (also when its ranges stop at "%%EOF" itself); a 00 byte
// there does not. A later section that lists every object again leaves the
// older signature older: the newest is the one whose ranges end last.
// Debian's pdfsig verifies every one of these signatures and calls any
// byte after the ranges "Not total document signed".
TEST(PdfWalkTest, WhiteSpaceAfterTheEndAndRelistedSectionsKeepSignaturesWhole) {
  VerifyHarness h(corpus("pki"));
  expectJudged(h, {
                      {"good-eof-lf.pdf", {""}, {kPdfsigValid}},
                      {"good-eof-crlf.pdf", {""}, {kPdfsigValid}},
                      {"good-eof-white.pdf", {""}, {kPdfsigValid}},
                      {"good-eof-bare.pdf", {""}, {kPdfsigValid}},
                      {"good-relisted.pdf", {"", ""}, {kPdfsigValid, kPdfsigValid}},
                      {"attack-eof-nul.pdf", {kUncovered}, {kPdfsigValid}},
                  });
}

// adbe.x509.rsa_sha1 is verified by the PDF worker itself and judged at
// the reference time as a signer walk judges: valid with the SHA-1 rule
// off, refused by it in the strong mode, not yet valid before its
// notBefore, and "KO" when bytes follow what it signed.
TEST(PdfWalkTest, RsaSha1SignatureGetsTheWalksVerdict) {
  const std::string file = corpus("sig-adbe-x509-rsa_sha1.pdf");
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-rsa");
  const std::string updated = dir + "/updated.pdf";
  orvo::testing::writeFile(updated, orvo::testing::readFile(file) + "% appended\n");
  std::string start;
  ASSERT_EQ(orvo::testing::run("date -u -d \"$(openssl x509 -noout -startdate -in " +
                                   orvo::testing::shellQuote(corpus("pki/ds0.pem")) +
                                   " | cut -d= -f2)\" +%s",
                               &start),
            0);
  const time_t notBefore = std::stoll(start);
  struct Case {
    std::string file;
    uint8_t mode;
    std::optional<time_t> date;
    std::string message;  // "" for "OK"
  };
  const std::vector<Case> cases = {
      {file, 0, std::nullopt, ""},
      {file, 2, std::nullopt, resultMessage(5223)},
      {file, 0, notBefore - 60, resultMessage(5158)},
      {updated, 0, std::nullopt, kUncovered},
  };
  std::vector<HarnessRun> runs;
  for (const Case& c : cases) {
    VerifyHarness h(corpus("pki"));
    h.options().sha1Jul2011Mode = c.mode;
    // The test CAs begin with the leaf: a date before it is judged
    // without their validity.
    h.options().validityCheck = !c.date;
    if (c.date) {
      ASSERT_EQ(h.engine().setVerificationDate(c.date), 255);
    }
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, c.file, "");
    }));
  }
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].valid, cases[k].message.empty()) << runs[k].dump;
    EXPECT_EQ(v.get(signerPath(0) + "/errorMessage"), cases[k].message);
    EXPECT_EQ(v.get(signerPath(0) + "/status"), cases[k].message.empty() ? "OK" : "KO");
    EXPECT_EQ(v.get(signerPath(0) + "/@cadesCompliant"), "false");
    EXPECT_EQ(v.get(signerPath(0) + "/digestAlgorithm"), "1.3.14.3.2.26");
  }
  // Judged at now, which the valid signer shows.
  EXPECT_TRUE(docs[0].has(signerPath(0) + "/verificationTime"));
}

// A signer revoked before now, its state from the CRL a loopback server
// gives, no time-stamp to fix an earlier reference time: "KO" with the
// walk's reason in the signer walk's form and in adbe.x509.rsa_sha1's;
// the same signatures by a signer not revoked are valid.
TEST(PdfWalkTest, RevokedSignerIsRefusedWithTheCrlOn) {
  verifytest::CrlWorld world;
  const std::string script = orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py";
  const std::string key = verifytest::pki("leaf-inter.key");
  struct Case {
    std::string leaf, subFilter;
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"good", "ETSI.CAdES.detached", false},
      {"good", "adbe.x509.rsa_sha1", false},
      {"revoked", "ETSI.CAdES.detached", true},
      {"revoked", "adbe.x509.rsa_sha1", true},
  };
  const std::string point = "crlDistributionPoints = URI:" + world.url("inter.crl") + "\n";
  world.leaf("good", "inter", "6001", "keyUsage = critical,nonRepudiation\n" + point);
  world.leaf("revoked", "inter", "6002", "keyUsage = critical,nonRepudiation\n" + point);
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(world.dir() + "/" + c.leaf + "-" + c.subFilter + ".pdf");
    ASSERT_EQ(orvo::testing::run(orvo::testing::python() + " " + orvo::testing::shellQuote(script) + " --sign " +
                                 orvo::testing::shellQuote(corpus("pdfs/classic.pdf")) + " " +
                                 orvo::testing::shellQuote(files.back()) + " " +
                                 orvo::testing::shellQuote(world.dir() + "/" + c.leaf + ".pem") + " " +
                                 orvo::testing::shellQuote(key) + " " + c.subFilter),
              0);
  }
  world.revoke("inter", world.dir() + "/revoked", "-crl_reason keyCompromise");
  world.crl("inter.crl", "inter", -3600, verifytest::kDay);

  std::vector<HarnessRun> runs;
  for (size_t k = 0; k < cases.size(); ++k) {
    VerifyHarness h(verifytest::pathPki().dir);
    h.options().crlCheckPkcs7 = true;
    h.options().sha1Jul2011Mode = 0;
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, files[k], "");
    }));
  }
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].leaf + " " + cases[k].subFilter);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].valid, !cases[k].revoked) << runs[k].dump;
    EXPECT_EQ(v.get(signerPath(0) + "/subject/CN"), cases[k].leaf);
    EXPECT_EQ(v.get(signerPath(0) + "/errorMessage"),
              cases[k].revoked ? "Certificato del Firmatario revocato" : "");
    EXPECT_EQ(v.get(signerPath(0) + "/status"), cases[k].revoked ? "KO" : "OK");
    EXPECT_EQ(v.has(signerPath(0) + "/crlRevocationDate"), cases[k].revoked);
  }
  EXPECT_GE(world.requests("inter.crl"), 1);
}

}  // namespace
