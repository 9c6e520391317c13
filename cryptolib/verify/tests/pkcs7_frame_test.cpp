// The PKCS#7 file frame over the CMS corpus (testing/cms/make-corpus.sh),
// copies cut by der.py's sizes and envelopes openssl smime signs around
// them: every document passes xmllint against testing/verify/result.rng,
// and the verdict `count(//status[.="KO"]) = 0 and count(//signer) > 0`
// (xmllint --xpath) never holds unless a signer walk judged each signer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContentDigests.h"
#include "DigestInfo.h"
#include "EnvelopeCases.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "SignerInfo.h"
#include "VerificationEngine.h"
#include "VerifyTestSupport.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using namespace verify;
using verify::testutil::readBack;
using verify::testutil::writeDocument;
using verifytest::q;
using verifytest::sh;

// Runs Pkcs7Frame on envelope files and compares three views of each run: the value verifyFile
// returns, the result document read back from disk, and what a recording walk saw of the signers.
// The fixture's verify() joins them: it builds an engine, a document and a frame, runs the frame,
// writes the document and has xmllint compute the verdict. The recording walk writes OK for
// whatever signer it is handed, so a "true" verdict here shows that the frame reached the walk and
// added no KO, not that a signature is good. Helpers write to the temporary directory made in
// SetUp.
const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
std::string cms(const std::string& name) { return corpus().path(name); }

// What a stand-in signer walk saw of each signer it was handed.
struct WalkLog {
  // Zero means that the frame refused the file before it handed over a signer.
  int calls = 0;
  // One entry for each walked signer, at the same index as in certificates; the entry is an empty
  // string where the engine holds no SHA-256 digest.
  std::vector<std::string> sha256;  // the content digest, hex
  std::vector<size_t> certificates;
  std::function<void()> onFirst;  // run as the first signer is walked
};

// What one run leaves behind. A result of 255 alone does not mean valid: without a walk the frame
// returns 255 while the verdict is "false", so tests check both.
struct Outcome {
  std::string path;
  std::string xml;
  uint8_t result = 0;
  std::string verdict;  // xmllint --xpath of the verdict rule
};

class Pkcs7FrameTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. GoogleTest builds a new fixture for
  // each test, so dir_ and the document counter start afresh.
  void SetUp() override {
    ASSERT_TRUE(verifytest::softDevice().opened);
    dir_ = orvo::testing::makePrivateTempDir("pkcs7frame");
  }

  // A walk that writes an "OK" signer and records what the frame prepared.
  SignerWalk recordingWalk(VerificationEngine* engine, WalkLog* log) {
    // The lambda holds bare pointers, so engine and log must outlive the frame that calls it;
    // verify() declares its engine before the frame, and the log belongs to the calling test.
    return [engine, log](const PKCS7SignedData&, const PKCS7SignerInfo&) -> uint8_t {
      // The hook runs before the digest is read and before the signer is written, so a change it
      // makes to a file comes after the frame prepared this layer and before it goes on to
      // anything later.
      if (++log->calls == 1 && log->onFirst) log->onFirst();
      int i = engine->contentDigests().find(ContentDigests::kSha256);
      std::string hex;
      if (const DigestInfo* d = engine->contentDigests().digestAt(i)) {
        // Two hex digits and the terminating NUL that snprintf writes.
        char b[3];
        for (uint32_t k = 0; k < d->getDigestLength(); ++k) {
          std::snprintf(b, sizeof b, "%02x", d->getDigestRef()[k]);
          hex += b;
        }
      }
      log->sha256.push_back(hex);
      log->certificates.push_back(engine->certificates().size());
      engine->resultDocument()->openElement("signer");
      writeOk(engine->resultDocument());
      engine->resultDocument()->closeElement();
      return 255;
    };
  }

  // Without a log the frame gets an empty SignerWalk, which is the case of no walk at all; with
  // one it gets the recording walk.
  Outcome verify(const std::string& input, const std::string& detached = "",
                 const std::string& extract = "", uint8_t nestedMode = 1, WalkLog* log = nullptr) {
    // A new engine for each call keeps digests and certificates of one file from showing up in the
    // log of the next.
    VerificationEngine engine(verifytest::softDevice().device.get(), nullptr);
    engine.options().nestedMode = nestedMode;
    XmlDocument doc;
    writeResultHeader(&doc, engine.headerOptions(false, 0));
    // Must come before verifyFile, because the recording walk writes its signer through
    // engine->resultDocument().
    engine.setResultDocument(&doc);
    Pkcs7Frame frame(&engine, log ? recordingWalk(&engine, log) : SignerWalk{});
    Outcome o;
    o.result = frame.verifyFile(input, detached, extract);
    // The counter gives result1.xml, result2.xml and so on, so earlier documents stay on disk and
    // a test can read a batch of them back at the end.
    o.path = dir_ + "/result" + std::to_string(++documents_) + ".xml";
    writeDocument(&doc, o.path);
    o.xml = doc.dump(false);
    // The second half of the rule matters when a document has no signer: with no KO either, the
    // first half alone would give "true".
    o.verdict = sh("xmllint --xpath 'count(//status[.=\"KO\"]) = 0 and count(//signer) > 0' " + q(o.path));
    return o;
  }

  // openssl smime signs a file again (DER, content attached) as ds0.
  std::string signAgain(const std::string& in, const std::string& out) {
    // With -binary openssl leaves line ends as they are, so the content stays byte for byte the
    // input and later cmp and digest checks hold. The echo turns a zero exit status into output to
    // compare. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(sh("openssl smime -sign -binary -nodetach -outform DER -in " + q(in) + " -signer " +
                 q(cms("pki/ds0.pem")) + " -inkey " + q(cms("pki/ds0.key")) + " -out " + q(out) +
                 " && echo ok"),
              "ok");
    return out;
  }

  // The PKCS#7 file as PEM.
  std::string pem() {
    const std::string out = dir_ + "/pkcs7.pem";
    EXPECT_EQ(sh("openssl pkcs7 -inform DER -in " + q(cms("pkcs7.p7m")) + " -out " + q(out) + " && echo ok"),
              "ok");
    return out;
  }

  std::string sha256Of(const std::string& file) {
    // With -r the digest comes first on the line, followed by the file name, so the first field is
    // the bare hex that WalkLog also holds.
    return sh("openssl dgst -sha256 -r " + q(file) + " | cut -d' ' -f1");
  }

  std::string dir_;
  int documents_ = 0;
};

TEST_F(Pkcs7FrameTest, WithoutSignerWalkNoSignerIsEverValid) {
  for (const std::string& file : {cms("pkcs7.p7m"), pem(), cms("stream-pkcs7.p7m")}) {
    SCOPED_TRACE(file);
    Outcome o = verify(file);
    auto v = readBack(o.path);
    EXPECT_TRUE(v.passesGrammar());
    // The frame finished its own work, hence 255, yet the signer it wrote by itself carries KO and
    // the verdict stays "false".
    EXPECT_EQ(o.result, 255);
    EXPECT_EQ(v.get("/aubade/signedData/@filetype"), "PKCS7 file");
    EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), "Firma non verificata");
    EXPECT_EQ(v.get("/aubade/signedData/signer/status"), "KO");
    EXPECT_EQ(o.verdict, "false");
  }
}

TEST_F(Pkcs7FrameTest, EnvelopesRefusedWithTheirReason) {
  // Copies of the PKCS#7 file cut at each eighth.
  const std::string whole = orvo::testing::readFile(cms("pkcs7.p7m"));
  struct Case {
    std::string name, file, message;
  };
  std::vector<Case> cases;
  for (int eighth = 1; eighth < 8; ++eighth) {
    std::string cut = dir_ + "/cut" + std::to_string(eighth) + ".p7m";
    // Multiplies before dividing, so the cut keeps its precision: of 1000 bytes, 3/8 keeps 375.
    // The loop stops at 7 because 8/8 would be the whole, acceptable file.
    orvo::testing::writeFile(cut, whole.substr(0, whole.size() * eighth / 8));
    cases.push_back({"cut at " + std::to_string(eighth) + "/8", cut, "Il file non contiene una busta PKCS#7"});
  }
  orvo::testing::writeFile(dir_ + "/empty.p7m", "");
  cases.push_back({"empty", dir_ + "/empty.p7m", "Il file non contiene una busta PKCS#7"});
  cases.push_back({"not PEM either", cms("doc.txt"), "Il file non contiene una busta PKCS#7"});
  cases.push_back({"signed data version 3", cms("keyid.p7m"), "La busta PKCS#7 non contiene un SignedData"});
  cases.push_back({"digested data", cms("digested.p7m"), "La busta PKCS#7 non contiene un SignedData"});
  // This envelope does parse, so its message differs from the ones above; having no signer is
  // enough for KO.
  cases.push_back({"no signer", cms("degenerate.p7m"), "Non tutte le Firme sono corrette"});
  cases.push_back({"missing file", dir_ + "/absent.p7m", "Non e' possibile leggere il file"});
  // Outcomes are gathered first so that one readBackAll call covers them all; cases, outcomes and
  // values then share an index.
  std::vector<Outcome> outcomes;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    WalkLog log;
    outcomes.push_back(verify(c.file, "", "", 1, &log));
    paths.push_back(outcomes.back().path);
    // The walk would have written OK, so a count of zero shows that the refusal came from the
    // frame.
    EXPECT_EQ(log.calls, 0) << c.name;
  }
  auto values = verify::testutil::readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    const auto& v = values[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(v.passesGrammar()) << o.xml;
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), c.message) << o.xml;
    EXPECT_EQ(v.get("/aubade/signedData/status"), "KO");
    EXPECT_EQ(o.verdict, "false");
  }
}

TEST_F(Pkcs7FrameTest, ContentOrDetachedDocumentIsDigestedAndCompared) {
  const std::string doc = cms("doc.txt");
  const std::string other = dir_ + "/other.txt";
  // One byte more than the signed document, enough to give another digest.
  orvo::testing::writeFile(other, orvo::testing::readFile(doc) + "x");
  const std::string detached = dir_ + "/detached.p7m";
  // Without -nodetach openssl leaves the content out, so the verifier needs the document beside
  // the envelope.
  ASSERT_EQ(sh("openssl smime -sign -binary -outform DER -in " + q(doc) + " -signer " +
               q(cms("pki/ds0.pem")) + " -inkey " + q(cms("pki/ds0.key")) + " -out " + q(detached) +
               " && echo ok"),
            "ok");
  const std::string trailing = dir_ + "/trailing.p7m";
  orvo::testing::writeFile(trailing, orvo::testing::readFile(cms("pkcs7.p7m")) + "\r\n");
  auto cases = verify::testutil::documentCases(cms("pkcs7.p7m"), detached, doc, other, dir_ + "/absent.txt");
  // What follows the envelope is signed by no one.
  cases.push_back({"attached, a line end after the envelope", trailing, "", "", "File di input con formato non conosciuto"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkLog log;
    Outcome o = verify(c.file, c.document, "", 1, &log);
    auto v = readBack(o.path);
    EXPECT_TRUE(v.passesGrammar()) << o.xml;
    if (!c.document.empty()) {
      EXPECT_EQ(v.get("/aubade/signedData/@detachedDocument"), c.document);
    }
    // A null message marks a case that must be accepted; otherwise it is the expected refusal, and
    // no signer may be walked.
    if (c.message) {
      EXPECT_EQ(log.calls, 0);
      EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), c.message) << o.xml;
      EXPECT_EQ(o.verdict, "false");
    } else {
      // ASSERT, since the next lines index the first entry of the log.
      ASSERT_EQ(log.calls, 1);
      // Comparing with openssl's digest of digestOf shows which bytes the frame hashed, the
      // attached content or the detached document.
      EXPECT_EQ(log.sha256[0], sha256Of(c.digestOf));
      EXPECT_GT(log.certificates[0], 0u);
      EXPECT_EQ(o.verdict, "true");  // only through the stand-in walk
    }
  }
}

// Another process cuts the file short while it is verified: no crash, and
// the file is told unreadable, never valid.
TEST_F(Pkcs7FrameTest, AFileCutShortWhileVerifiedIsUnreadableNotValid) {
  // A large document: its pages are read again after the cut.
  std::string large(4 << 20, 0);
  // Repeats the alphabet: index 25 gives 'z' and index 26 gives 'a' again, over 4 MiB.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::string doc = dir_ + "/large.txt";
  orvo::testing::writeFile(doc, large);
  const std::string inner = signAgain(doc, dir_ + "/large.p7m");
  struct Case {
    const char* name;
    std::string file, detached;
    std::string cut;  // cut short as the outer signer is walked
  } cases[] = {
      // The inner layer's content is digested after the cut.
      {"nested envelope", signAgain(inner, dir_ + "/large-nested.p7m"), "", ""},
      // The detached document was digested before it.
      {"detached document", "", doc, doc},
  };
  // The path exists only once the initializer above has signed the file, so it is copied here; the
  // envelope itself is what gets cut.
  cases[0].cut = cases[0].file;
  const std::string detached = dir_ + "/large-detached.p7m";
  ASSERT_EQ(sh("openssl smime -sign -binary -outform DER -in " + q(doc) + " -signer " + q(cms("pki/ds0.pem")) +
               " -inkey " + q(cms("pki/ds0.key")) + " -out " + q(detached) + " && echo ok"),
            "ok");
  cases[1].file = detached;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut destroys the file on disk, so its bytes are kept and written back after the case.
    const std::string saved = orvo::testing::readFile(c.cut);
    WalkLog log;
    // A failed ASSERT leaves only this lambda, not the test; the walk goes on, and the checks
    // below then judge an uncut file.
    log.onFirst = [&] { ASSERT_EQ(::truncate(c.cut.c_str(), 1000), 0); };
    Outcome o = verify(c.file, c.detached, "", 1, &log);
    auto v = readBack(o.path);
    EXPECT_TRUE(v.passesGrammar()) << o.xml;
    // The cut happens inside the walk, so with no call the file would never have been shortened
    // and the case would prove nothing.
    EXPECT_GE(log.calls, 1);
    // The outer signer was already written as OK, yet the later read failure must bring the result
    // to 0 and the verdict to "false".
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), "Non e' possibile leggere il file") << o.xml;
    EXPECT_EQ(o.verdict, "false");
    orvo::testing::writeFile(c.cut, saved);
  }
}

TEST_F(Pkcs7FrameTest, NestedLayersByMode) {
  // pkcs7.p7m signed again as DER, and as Base64 text in lines.
  const std::string der = signAgain(cms("pkcs7.p7m"), dir_ + "/nested.p7m");
  ASSERT_EQ(sh("openssl base64 -in " + q(cms("pkcs7.p7m")) + " -out " + q(dir_ + "/pkcs7.b64") + " && echo ok"),
            "ok");
  const std::string b64 = signAgain(dir_ + "/pkcs7.b64", dir_ + "/nested-b64.p7m");
  // An inner envelope without signers is the signed document.
  const std::string degenerate = signAgain(cms("degenerate.p7m"), dir_ + "/nested-degenerate.p7m");
  struct Case {
    const char* name;
    std::string file;
    // As the rows show, 0 walks the outer signer only and extracts the inner envelope as content;
    // 1 walks both layers and keeps their signers in one signedData element; 2 walks both and
    // nests an element for the inner layer.
    uint8_t mode;
    int signers;
    bool innerElement;
    std::string content;  // what the innermost content extraction holds
  } cases[] = {
      {"mode 0", der, 0, 1, false, cms("pkcs7.p7m")},
      {"mode 1", der, 1, 2, false, cms("doc.txt")},
      {"mode 2", der, 2, 2, true, cms("doc.txt")},
      {"Base64 inner, mode 1", b64, 1, 2, false, cms("doc.txt")},
      {"Base64 inner, mode 2", b64, 2, 2, true, cms("doc.txt")},
      {"inner without signers", degenerate, 2, 1, false, cms("degenerate.p7m")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkLog log;
    const std::string extract = dir_ + "/extract" + std::to_string(++n);
    Outcome o = verify(c.file, "", extract, c.mode, &log);
    auto v = readBack(o.path);
    EXPECT_TRUE(v.passesGrammar()) << o.xml;
    EXPECT_EQ(o.result, 255);
    EXPECT_EQ(log.calls, c.signers);
    // Signers in the document must match the calls, so the frame neither drops a walked signer nor
    // adds one of its own.
    EXPECT_EQ(v.count("signer"), static_cast<size_t>(c.signers));
    EXPECT_EQ(v.has("/aubade/signedData/signedData/signer/status"), c.innerElement) << o.xml;
    EXPECT_EQ(v.get("/aubade/signedData/@content"), extract);
    EXPECT_EQ(sh("cmp " + q(extract) + " " + q(c.content) + " && echo same"), "same");
    if (c.innerElement) {
      EXPECT_EQ(v.get("/aubade/signedData/@encapsulated"), extract + ".sig1");
      // The outer layer's content as carried.
      EXPECT_EQ(sh("openssl smime -verify -noverify -binary -inform DER -in " + q(c.file) +
                   " -out " + q(dir_ + "/outer") + " 2>/dev/null; cmp " + q(dir_ + "/outer") + " " +
                   q(extract + ".sig1") + " && echo same"),
                "same");
    }
    EXPECT_EQ(o.verdict, "true");  // only through the stand-in walk
  }
}

TEST_F(Pkcs7FrameTest, InnerSignedDataOfAnotherVersionEndsInKo) {
  // keyid.p7m (signed data version 3, one signer) signed again.
  const std::string file = signAgain(cms("keyid.p7m"), dir_ + "/nested-v3.p7m");
  for (uint8_t mode : {1, 2}) {
    // Cast because a uint8_t would be streamed into the trace as a character, not a number.
    SCOPED_TRACE(static_cast<int>(mode));
    WalkLog log;
    Outcome o = verify(file, "", "", mode, &log);
    auto v = readBack(o.path);
    EXPECT_TRUE(v.passesGrammar()) << o.xml;
    // Only the outer signer is walked; the inner layer is refused before its own signer is handed
    // over.
    EXPECT_EQ(log.calls, 1);
    // The refusal is written where the inner layer's results belong: in the nested element for
    // mode 2, in the shared one for mode 1.
    const std::string at = mode == 2 ? "/aubade/signedData/signedData" : "/aubade/signedData";
    EXPECT_EQ(v.get(at + "/errorMessage"), "La busta PKCS#7 non contiene un SignedData") << o.xml;
    EXPECT_EQ(v.get(at + "/status"), "KO");
    EXPECT_EQ(o.verdict, "false");
  }
}

TEST_F(Pkcs7FrameTest, LayersBeyondTheLimitEndInKo) {
  std::string file = cms("pkcs7.p7m");
  // The starting file is a layer already, so kMaxLayers signings give one too many: a limit of 16
  // would make 17 layers.
  for (int i = 0; i < Pkcs7Frame::kMaxLayers; ++i)
    file = signAgain(file, dir_ + "/deep" + std::to_string(i) + ".p7m");
  WalkLog log;
  Outcome o = verify(file, "", "", 1, &log);
  auto v = readBack(o.path);
  EXPECT_TRUE(v.passesGrammar()) << o.xml;
  // The outer layers up to the limit are walked, one signer each, and the innermost never is;
  // their OK signers do not outweigh the KO of the limit.
  EXPECT_EQ(log.calls, Pkcs7Frame::kMaxLayers);
  EXPECT_EQ(v.get("/aubade/signedData/errorMessage"),
            "Troppe firme per la verifica: firme annidate oltre " + std::to_string(Pkcs7Frame::kMaxLayers) + " livelli");
  EXPECT_EQ(o.verdict, "false");
}

}  // namespace
