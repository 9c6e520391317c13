// The CMS file worker over the CMS corpus (testing/cms/make-corpus.sh) and
// envelopes openssl signs around it, of both versions, in every nesting
// mode: every document passes xmllint against testing/verify/result.rng;
// extracted content is compared by cmp with what `openssl cms -verify
// -out` gives; the verdict `count(//status[.="KO"]) = 0 and count(//signer)
// > 0` (xmllint --xpath) holds only through stand-in signer walks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CmsEnvelope.h"
#include "ContentDigests.h"
#include "DigestInfo.h"
#include "EnvelopeCases.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerificationEngine.h"
#include "VerifyHarness.h"
#include "VerifyTestSupport.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using namespace verify;
using verify::testutil::readBack;
using verify::testutil::readBackAll;
using verify::testutil::writeDocument;
using verifytest::q;
using verifytest::sh;

// Runs verifyCmsFile over corpus envelopes and freshly signed ones and checks the result document,
// the extracted content and the verdict. The fixture's verify() builds an engine for each input
// and, given a WalkLog, replaces the signer walks by record(), which notes what reached them and
// writes an OK signer. Those tests therefore cover the way to the signers, not the judging of
// signatures. Document checks are either read back at once or queued with later() and run together
// by judge(), which a test must call after its last later(). The closing test uses VerifyHarness
// and the engine's own walks instead.
const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
std::string cms(const std::string& name) { return corpus().path(name); }

// What the stand-in signer walks saw, in call order.
struct WalkLog {
  // The three lists grow together, one element for each call of record(), so index i means the
  // same signer in all of them.
  std::vector<std::string> forms;   // "PKCS7" or "CMS"
  // Holds an empty string when the engine has no SHA-256 digest, so the lists stay in step.
  std::vector<std::string> sha256;  // the content digest, hex
  std::vector<size_t> certificates; // the table the form reads
};

// Result of one run: the document's file, its dump for failure messages, the return value of
// verifyCmsFile, and the text "true" or "false" that xmllint printed.
struct Outcome {
  std::string path;
  std::string xml;
  uint8_t result = 0;
  std::string verdict;
};

class CmsEnvelopeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a device
  // that did not open.
  void SetUp() override {
    ASSERT_TRUE(verifytest::softDevice().opened);
    dir_ = orvo::testing::makePrivateTempDir("cmsenvelope");
  }

  // Stands in for a signer's judgement. It reads the digests and the table size while the engine
  // still holds them, because verify() expects both to be empty after the run. The OK signer it
  // writes is what can turn the verdict true, and 255 is the value the tests then expect back from
  // verifyCmsFile.
  static uint8_t record(VerificationEngine* engine, WalkLog* log, const char* form, size_t certificates) {
    log->forms.push_back(form);
    std::string hex;
    if (const DigestInfo* d = engine->contentDigests().digestAt(engine->contentDigests().find(ContentDigests::kSha256))) {
      char b[3];
      for (uint32_t k = 0; k < d->getDigestLength(); ++k) {
        // Two lower-case digits and the terminator fill b exactly; lower case matches what openssl
        // prints, as the strings are compared directly.
        std::snprintf(b, sizeof b, "%02x", d->getDigestRef()[k]);
        hex += b;
      }
    }
    log->sha256.push_back(hex);
    log->certificates.push_back(certificates);
    engine->resultDocument()->openElement("signer");
    writeOk(engine->resultDocument());
    engine->resultDocument()->closeElement();
    return 255;
  }

  // With a log the signers are judged by stand-in walks that record them
  // and write "OK"; without, by the engine's own walks.
  Outcome verify(const std::string& input, const std::string& detached = "", const std::string& extract = "",
                 uint8_t nestedMode = 1, WalkLog* log = nullptr) {
    // A new engine for each call, so options and tables do not carry over from one input to the
    // next; the device is shared.
    VerificationEngine engine(verifytest::softDevice().device.get(), nullptr);
    engine.options().nestedMode = nestedMode;
    XmlDocument doc;
    writeResultHeader(&doc, engine.headerOptions(false, 0));
    engine.setResultDocument(&doc);
    // Both walks stay empty when there is no log, and the engine then uses its own.
    SignerWalk pkcs7Walk;
    CmsSignerWalk cmsWalk;
    if (log) {
      pkcs7Walk = [&engine, log](const PKCS7SignedData&, const PKCS7SignerInfo&) {
        return record(&engine, log, "PKCS7", engine.certificates().size());
      };
      cmsWalk = [&engine, log](const CMSSignedData&, const SignerInfo&) {
        return record(&engine, log, "CMS", engine.cmsCertificates().size());
      };
    }
    Outcome o;
    o.result = verifyCmsFile(engine, input, detached, extract, pkcs7Walk, cmsWalk);
    // Whatever the outcome, refusals included, the engine must have dropped the digests and both
    // certificate tables by the time the call returns.
    EXPECT_TRUE(engine.contentDigests().size() == 0 && engine.cmsCertificates().empty() &&
                engine.certificates().empty());
    // The number gives each run its own file; queued checks read the files much later, so a reused
    // name would show them another run's document.
    o.path = dir_ + "/result" + std::to_string(++documents_) + ".xml";
    writeDocument(&doc, o.path);
    o.xml = doc.dump(false);
    // Asking for at least one signer matters: a document with neither a KO nor a signer gives
    // "false", not "true".
    o.verdict = sh("xmllint --xpath 'count(//status[.=\"KO\"]) = 0 and count(//signer) > 0' " + q(o.path));
    return o;
  }

  // openssl cms signs a file again as ds0 (CAdES), content attached
  // (version 3 with -keyid, else 1); extra: further options.
  std::string signCms(const std::string& in, const std::string& out, bool keyid, const std::string& extra = "") {
    // sh() returns the output and not the exit status, so "&& echo ok" makes success visible as
    // the text "ok"; the same device serves throughout these tests. A failure is recorded, but the
    // path is still returned.
    EXPECT_EQ(sh("openssl cms -sign -cades -binary -nodetach -outform DER " + std::string(keyid ? "-keyid " : "") + extra +
                 " -in " + q(in) + " -signer " + q(cms("pki/ds0.pem")) + " -inkey " + q(cms("pki/ds0.key")) +
                 " -out " + q(out) + " && echo ok"),
              "ok");
    return out;
  }

  // The encapsulated content as openssl gives it.
  std::string opensslContent(const std::string& file) {
    const std::string out = dir_ + "/openssl-out" + std::to_string(++outputs_);
    // With -noverify openssl leaves out the check of the signer's certificate but still checks the
    // signature, so a damaged envelope fails here.
    EXPECT_EQ(sh("openssl cms -verify -noverify -binary -inform DER -in " + q(file) + " -out " + q(out) +
                 " 2>/dev/null && echo ok"),
              "ok");
    return out;
  }

  // Remembers the digest by path, since several cases ask for the same file. A file rewritten
  // under the same name would still get the earlier digest, so the tests use a new name for each
  // output.
  std::string sha256Of(const std::string& file) {
    std::string& d = digests_[file];
    if (d.empty()) d = sh("openssl dgst -sha256 -r " + q(file) + " | cut -d' ' -f1");
    return d;
  }
  // cmp prints nothing when the files are equal, so the output is exactly "same"; a difference or
  // an unreadable file gives false.
  bool same(const std::string& a, const std::string& b) { return sh("cmp " + q(a) + " " + q(b) + " && echo same") == "same"; }

  // Documents are read back by the judge in one run (judge()), each
  // checked for the grammar and then by its check.
  using Check = std::function<void(const verify::testutil::ResultValues&)>;
  // The check runs after the loop that queued it has ended, so it must capture what it needs by
  // value, as the callers do with their case and paths.
  void later(const Outcome& o, const std::string& trace, Check check) { pending_.push_back({o, trace, std::move(check)}); }
  void judge() {
    std::vector<std::string> paths;
    for (const Pending& p : pending_) paths.push_back(p.outcome.path);
    // The values come back in the order of the paths, which is what pairs values[i] with
    // pending_[i].
    auto values = readBackAll(paths);
    for (size_t i = 0; i < pending_.size(); ++i) {
      SCOPED_TRACE(pending_[i].trace);
      EXPECT_TRUE(values[i].passesGrammar()) << pending_[i].outcome.xml;
      pending_[i].check(values[i]);
    }
    // Emptied so that a second call would not run the same checks again.
    pending_.clear();
  }

  std::string dir_;
  int documents_ = 0;
  int outputs_ = 0;
  std::map<std::string, std::string> digests_;
  struct Pending {
    Outcome outcome;
    std::string trace;
    Check check;
  };
  std::vector<Pending> pending_;
};

TEST_F(CmsEnvelopeTest, EnvelopesOfBothVersionsReachEachSignerWithTheirTables) {
  const std::string pem = dir_ + "/keyid.pem";
  ASSERT_EQ(sh("openssl cms -cmsout -inform DER -in " + q(cms("keyid.p7m")) + " -outform PEM -out " + q(pem) +
               " && echo ok"),
            "ok");
  // The same PEM after explanatory text (RFC 7468 §2), as openssl reads it.
  const std::string pemText = dir_ + "/keyid-text.pem";
  // The text must come from the PEM file made just above, so the order of these steps matters.
  orvo::testing::writeFile(pemText, "Busta firmata\nda: Orvo Test\n\n" + orvo::testing::readFile(pem));
  ASSERT_EQ(sh("openssl cms -verify -noverify -binary -inform PEM -in " + q(pemText) + " -out /dev/null && echo ok"),
            "ok");
  // The content of a streamed envelope in constructed OCTET STRINGs nested
  // two and five levels deep (X.690 8.7.3.2), as openssl reads them.
  const std::string nested2 = dir_ + "/nested2.p7m", nested5 = dir_ + "/nested5.p7m";
  // One run writes both files; each argument gives the depth, a colon and the output path.
  ASSERT_EQ(sh(orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/cms/der.py") + " nest-signed-content " +
               q(cms("stream-keyid.p7m")) + " " + q("2:" + nested2) + " " + q("5:" + nested5) + " && echo ok"),
            "ok");
  struct Case {
    std::string file;
    // One entry for each signer in the order the walks are called, hence two for two-signers.p7m.
    std::vector<std::string> forms;
  } cases[] = {
      {cms("keyid.p7m"), {"CMS"}},
      {pem, {"CMS"}},
      {pemText, {"CMS"}},
      {nested2, {"CMS"}},
      {nested5, {"CMS"}},
      {cms("stream-small.p7m"), {"CMS"}},
      {cms("stream-keyid.p7m"), {"CMS"}},
      {cms("stream-definite.p7m"), {"CMS"}},
      // An EC certificate beside the signer's: more than the signer needs.
      {cms("ec-cert-keyid.p7m"), {"CMS"}},
      {cms("cades-sha256.p7m"), {"PKCS7"}},
      {cms("two-signers.p7m"), {"PKCS7", "PKCS7"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WalkLog log;
    const std::string extract = dir_ + "/content" + std::to_string(++n);
    Outcome o = verify(c.file, "", extract, 1, &log);
    // Queued before the direct checks below; the eleven files give 22 documents, two for each,
    // which the single judge() at the end reads together.
    later(o, c.file, [c, extract](const auto& v) {
      EXPECT_EQ(v.get("/aubade/signedData/@filename"), c.file);
      EXPECT_EQ(v.get("/aubade/signedData/@filetype"), "CMS file");
      EXPECT_EQ(v.get("/aubade/signedData/@content"), extract);
    });
    EXPECT_EQ(o.result, 255);
    EXPECT_EQ(log.forms, c.forms);
    // opensslContent() reads DER only, so for the two PEM files the comparison uses keyid.p7m, the
    // envelope they were made from.
    const std::string pemFree = c.file == pem || c.file == pemText ? cms("keyid.p7m") : c.file;
    EXPECT_TRUE(same(extract, opensslContent(pemFree)));
    // Every signer of a file must see the digest of the same extracted content and a table that is
    // not empty.
    for (size_t i = 0; i < log.forms.size(); ++i) {
      EXPECT_EQ(log.sha256[i], sha256Of(extract));
      EXPECT_GT(log.certificates[i], 0u);
    }
    EXPECT_EQ(o.verdict, "true");  // only through the stand-in walks

    // The engine's own walks judge them without a certificate check: KO.
    Outcome own = verify(c.file);
    // Without a log the signers are still listed in the document, one for each expected form, even
    // though the verdict is false.
    later(own, c.file + ", own walks", [c](const auto& v) { EXPECT_EQ(v.count("signer"), c.forms.size()); });
    EXPECT_EQ(own.verdict, "false");
  }
  judge();
}

TEST_F(CmsEnvelopeTest, ContentOrDetachedDocumentIsDigestedAndCompared) {
  const std::string doc = cms("doc.txt");
  const std::string other = dir_ + "/other.txt";
  // One byte more than the signed document, enough to change its digest.
  orvo::testing::writeFile(other, orvo::testing::readFile(doc) + "x");
  const auto cases =
      verify::testutil::documentCases(cms("keyid.p7m"), cms("detached-keyid.p7m"), doc, other, dir_ + "/absent.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkLog log;
    Outcome o = verify(c.file, c.document, "", 1, &log);
    later(o, c.name, [c](const auto& v) {
      if (!c.document.empty()) {
        EXPECT_EQ(v.get("/aubade/signedData/@detachedDocument"), c.document);
      }
      // A case without a message is expected to reach the walk; one with a message must stop
      // before it, which the empty log below confirms.
      if (c.message) {
        EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), c.message);
        EXPECT_EQ(v.get("/aubade/signedData/status"), "KO");
      }
    });
    if (c.message) {
      EXPECT_TRUE(log.forms.empty());
      EXPECT_EQ(o.verdict, "false");
    } else {
      // Asserted because the next line reads element 0.
      ASSERT_EQ(log.forms.size(), 1u);
      EXPECT_EQ(log.sha256[0], sha256Of(c.digestOf));
      EXPECT_EQ(o.verdict, "true");  // only through the stand-in walk
    }
  }
  judge();
}

// The length of the DER header (tag and definite length) at `at`.
size_t derHeaderAt(const std::string& der, size_t at) {
  // The first length byte decides: below 0x80 it is the length itself and the header has 2 bytes;
  // otherwise its low seven bits count the length bytes that follow, so 0x82 gives 2 + 2 = 4. at()
  // throws when the offset lies past the end.
  const auto first = static_cast<uint8_t>(der.at(at + 1));
  return 2 + ((first & 0x80) ? (first & 0x7F) : 0);
}

// The content of a ContentInfo's [0], cut where the file's own headers say.
std::string explicitContentOf(const std::string& der) {
  // Skips three headers in turn. With a four-byte outer header the OID starts at 4; with 9 content
  // bytes it ends at 4 + 2 + 9 = 15; a four-byte [0] header then puts the content at 19. The OID's
  // length must fit in one byte, and the rest of the string is taken as content, so nothing may
  // follow the envelope.
  const size_t oid = derHeaderAt(der, 0);
  const size_t oidEnd = oid + 2 + static_cast<uint8_t>(der.at(oid + 1));
  return der.substr(oidEnd + derHeaderAt(der, oidEnd));
}

TEST_F(CmsEnvelopeTest, NestedEnvelopesOfEitherVersionByMode) {
  const std::string doc = cms("doc.txt");
  ASSERT_EQ(sh("openssl base64 -in " + q(cms("keyid.p7m")) + " -out " + q(dir_ + "/keyid.b64") + " && echo ok"), "ok");
  // The SignedData of keyid.p7m without its ContentInfo, as RFC 5652 puts
  // it in an eContent of type signed data.
  orvo::testing::writeFile(dir_ + "/bare.der",
                           explicitContentOf(orvo::testing::readFile(cms("keyid.p7m"))));
  // Checks the cut itself: the second element of a bare SignedData is its version, an INTEGER,
  // whereas a ContentInfo would show an OBJECT there.
  ASSERT_EQ(sh("openssl asn1parse -inform DER -in " + q(dir_ + "/bare.der") + " | head -2 | grep -c INTEGER"),
            "1");
  // In these names the inner envelope comes first and the outer one second; the flag selects the
  // version of the outer one alone.
  const std::string v3InV3 = signCms(cms("keyid.p7m"), dir_ + "/v3-v3.p7m", true);
  const std::string b64InV3 = signCms(dir_ + "/keyid.b64", dir_ + "/b64-v3.p7m", true);
  const std::string v1InV3 = signCms(cms("pkcs7.p7m"), dir_ + "/v1-v3.p7m", true);
  const std::string v3InV1 = signCms(cms("keyid.p7m"), dir_ + "/v3-v1.p7m", false);
  const std::string bareInV3 =
      signCms(dir_ + "/bare.der", dir_ + "/bare-v3.p7m", true, "-econtent_type 1.2.840.113549.1.7.2");
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> forms;  // outer first, in every mode but 0
    const char* innerType;
  } cases[] = {
      {"CMS in CMS", v3InV3, {"CMS", "CMS"}, "CMS file"},
      {"Base64 CMS in CMS", b64InV3, {"CMS", "CMS"}, "CMS file"},
      {"PKCS#7 in CMS", v1InV3, {"CMS", "PKCS7"}, "PKCS7 file"},
      {"CMS in PKCS#7", v3InV1, {"PKCS7", "CMS"}, "CMS file"},
      {"bare signed data in CMS", bareInV3, {"CMS", "CMS"}, "CMS file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Computed once for each case, as the outer layer's content does not depend on the mode.
    const std::string outer = opensslContent(c.file);
    for (uint8_t mode : {0, 1, 2}) {
      const std::string trace = std::string(c.name) + ", mode " + std::to_string(mode);
      SCOPED_TRACE(trace);
      WalkLog log;
      const std::string extract = dir_ + "/extract" + std::to_string(++n);
      Outcome o = verify(c.file, "", extract, mode, &log);
      EXPECT_EQ(o.result, 255);
      // Mode 0 stops at the outer envelope, so the inner form must not appear in the log.
      const std::vector<std::string> forms = mode == 0 ? std::vector<std::string>{c.forms[0]} : c.forms;
      EXPECT_EQ(log.forms, forms);
      // The extract is the outer content, itself still an envelope, in mode 0, and the innermost
      // document in modes 1 and 2.
      EXPECT_TRUE(same(extract, mode == 0 ? outer : doc));
      if (mode != 0) {
        EXPECT_EQ(log.sha256.back(), sha256Of(doc));
      }
      if (mode == 2) {
        // Mode 2 also keeps the intermediate layer, in a file named after the extract with ".sig1"
        // added.
        EXPECT_TRUE(same(extract + ".sig1", outer));
      }
      EXPECT_EQ(o.verdict, "true");  // only through the stand-in walks
      // The size is captured under a name of its own because forms ends with this pass of the
      // loop, before judge() runs the check.
      later(o, trace, [c, mode, extract, count = forms.size()](const auto& v) {
        EXPECT_EQ(v.count("signer"), count);
        EXPECT_EQ(v.get("/aubade/signedData/@content"), extract);
        // Modes 1 and 2 list the same number of signers; only mode 2 places the inner envelope as
        // a signedData inside the outer one.
        EXPECT_EQ(v.has("/aubade/signedData/signedData/signer/status"), mode == 2);
        if (mode == 2) {
          EXPECT_EQ(v.get("/aubade/signedData/signedData/@filetype"), c.innerType);
          EXPECT_EQ(v.get("/aubade/signedData/@encapsulated"), extract + ".sig1");
        }
      });
    }
  }
  judge();
}

TEST_F(CmsEnvelopeTest, EnvelopesRefusedWithTheirReason) {
  const std::string whole = orvo::testing::readFile(cms("keyid.p7m"));
  struct Case {
    std::string name, file, message;
  };
  std::vector<Case> cases;
  // Cuts at one to seven eighths of the file, so the end falls in different parts of the
  // structure; the expected message is the same for each.
  for (int eighth = 1; eighth < 8; ++eighth) {
    std::string cut = dir_ + "/cut" + std::to_string(eighth) + ".p7m";
    orvo::testing::writeFile(cut, whole.substr(0, whole.size() * eighth / 8));
    cases.push_back({"cut at " + std::to_string(eighth) + "/8", cut, "Il file non contiene una busta PKCS#7"});
  }
  // What follows the envelope is signed by no one.
  orvo::testing::writeFile(dir_ + "/trailing.p7m", whole + "\r\n");
  cases.push_back({"a line end after the envelope", dir_ + "/trailing.p7m", "File di input con formato non conosciuto"});
  orvo::testing::writeFile(dir_ + "/appended.p7m", whole + orvo::testing::readFile(cms("doc.txt")));
  cases.push_back({"a document after the envelope", dir_ + "/appended.p7m", "File di input con formato non conosciuto"});
  // SignedData version 3 { SET {}, { data, "" }, signerInfos SET {} }.
  const std::string noSigner("\x30\x27\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x1A\x30\x18\x02\x01\x03\x31"
                             "\x00\x30\x0F\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01\xA0\x02\x04\x00\x31\x00",
                             41);
  // The length is given to the string above because its bytes include zeros, which would otherwise
  // end it early: a two-byte header and 0x27 = 39 bytes of content make 41.
  orvo::testing::writeFile(dir_ + "/no-signer.p7m", noSigner);
  cases.push_back({"version 3 without signers", dir_ + "/no-signer.p7m", "Non tutte le Firme sono corrette"});
  cases.push_back({"version 1 without signers", cms("degenerate.p7m"), "Non tutte le Firme sono corrette"});
  // Content strings nested six levels deep: openssl refuses them too.
  const std::string nested6 = dir_ + "/nested6.p7m";
  EXPECT_EQ(sh(orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/cms/der.py") + " nest-signed-content " +
               q(cms("stream-keyid.p7m")) + " " + q("6:" + nested6) + " && openssl cms -verify -noverify -binary " +
               "-inform DER -in " + q(nested6) + " -out /dev/null >/dev/null 2>&1 || echo refused"),
            "refused");
  // Depths of two and five are accepted in the first test, so six fixes the other side of the
  // limit.
  cases.push_back({"content nested six levels deep", nested6, "Il file non contiene una busta PKCS#7"});
  cases.push_back({"digested data", cms("digested.p7m"), "La busta PKCS#7 non contiene un SignedData"});
  cases.push_back({"data", cms("data.p7m"), "La busta PKCS#7 non contiene un SignedData"});
  cases.push_back({"not PEM either", cms("doc.txt"), "Il file non contiene una busta PKCS#7"});
  // A file that cannot be read has a message of its own, distinct from one that is read but holds
  // no envelope.
  cases.push_back({"missing file", dir_ + "/absent.p7m", "Non e' possibile leggere il file"});
  std::vector<Outcome> outcomes;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    WalkLog log;
    outcomes.push_back(verify(c.file, "", "", 1, &log));
    paths.push_back(outcomes.back().path);
    // None of the refusals may call a walk, not even for an envelope whose structure is sound but
    // which has no signers.
    EXPECT_TRUE(log.forms.empty()) << c.name;
  }
  auto values = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(values[i].passesGrammar()) << outcomes[i].xml;
    // A refused envelope returns 0, where one whose signers were judged returns 255. The file type
    // is written all the same, also for the file that does not exist.
    EXPECT_EQ(outcomes[i].result, 0);
    EXPECT_EQ(values[i].get("/aubade/signedData/@filetype"), "CMS file");
    EXPECT_EQ(values[i].get("/aubade/signedData/errorMessage"), cases[i].message) << outcomes[i].xml;
    EXPECT_EQ(values[i].get("/aubade/signedData/status"), "KO");
    EXPECT_EQ(outcomes[i].verdict, "false");
  }
}

TEST_F(CmsEnvelopeTest, UnknownKeyIdentifierFindsNoSigner) {
  // keyid.p7m with a byte of the signer's key identifier flipped (outside
  // the signed bytes).
  std::string bytes = orvo::testing::readFile(cms("keyid.p7m"));
  // The signer's version 3 followed by the tag and length, 0x14 = 20, of the key identifier; the
  // identifier itself starts right after these five bytes.
  const std::string sid("\x02\x01\x03\x80\x14", 5);
  const size_t at = bytes.find(sid);
  ASSERT_NE(at, std::string::npos);
  // Changes one bit in the eighth of the twenty identifier bytes; lengths and tags stay as they
  // were, so the envelope still decodes and the failure is left to the certificate lookup.
  bytes[at + sid.size() + 7] ^= 0x01;
  const std::string file = dir_ + "/keyid-flipped.p7m";
  orvo::testing::writeFile(file, bytes);
  Outcome o = verify(file);
  auto v = readBack(o.path);
  EXPECT_TRUE(v.passesGrammar()) << o.xml;
  // The signer is still listed, with KO, but without serial or issuer, since these would come from
  // a certificate that was not found.
  EXPECT_EQ(v.get("/aubade/signedData/signer/status"), "KO");
  EXPECT_FALSE(v.has("/aubade/signedData/signer/serial"));
  EXPECT_FALSE(v.has("/aubade/signedData/signer/issuer/CN"));
  EXPECT_EQ(o.verdict, "false");
}

TEST_F(CmsEnvelopeTest, ExtractionKeepsTheInputsModeAndNeverWritesOverIt) {
  const std::string input = dir_ + "/private.p7m";
  // The copy gets mode 600 so that the extract's mode can be compared with a known value.
  ASSERT_EQ(sh("cp " + q(cms("keyid.p7m")) + " " + q(input) + " && chmod 600 " + q(input) + " && echo ok"), "ok");
  WalkLog log;
  const std::string extract = dir_ + "/private.txt";
  Outcome o = verify(input, "", extract, 1, &log);
  EXPECT_EQ(o.result, 255);
  EXPECT_EQ(verifytest::fileMode(extract), "600");
  EXPECT_TRUE(same(extract, cms("doc.txt")));

  // The output path is now the input itself. The run must be refused before anything is written,
  // which the comparison with the corpus file confirms; the log is reused here but not read again.
  Outcome over = verify(input, "", input, 1, &log);
  auto v = readBack(over.path);
  EXPECT_TRUE(v.passesGrammar()) << over.xml;
  EXPECT_EQ(over.result, 0);
  EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), "Non e' possibile aprire il file di output");
  EXPECT_FALSE(v.has("/aubade/signedData/@content"));
  EXPECT_TRUE(same(input, cms("keyid.p7m")));
  EXPECT_EQ(over.verdict, "false");
}

TEST_F(CmsEnvelopeTest, LayersBeyondTheLimitEndInKo) {
  std::string file = cms("keyid.p7m");
  // Each pass signs the previous file once more, so the result has kMaxLayers + 1 envelopes, one
  // more than the limit.
  for (int i = 0; i < Pkcs7Frame::kMaxLayers; ++i) file = signCms(file, dir_ + "/deep" + std::to_string(i) + ".p7m", true);
  WalkLog log;
  Outcome o = verify(file, "", "", 1, &log);
  auto v = readBack(o.path);
  EXPECT_TRUE(v.passesGrammar()) << o.xml;
  EXPECT_EQ(log.forms.size(), static_cast<size_t>(Pkcs7Frame::kMaxLayers));
  EXPECT_EQ(v.get("/aubade/signedData/errorMessage"),
            "Troppe firme per la verifica: firme annidate oltre " + std::to_string(Pkcs7Frame::kMaxLayers) + " livelli");
  EXPECT_EQ(o.verdict, "false");
}

// The engine's own signer walks, the verifier put together as the
// application does (testing/verify/VerifyHarness.h) with the corpus PKI's
// CAs: valid envelopes of both versions, alone and nested, and refusals.
TEST_F(CmsEnvelopeTest, JudgedByTheSignerWalk) {
  const std::string doc = cms("doc.txt");
  const std::string other = dir_ + "/other.txt";
  orvo::testing::writeFile(other, orvo::testing::readFile(doc) + "x");
  ASSERT_EQ(sh("openssl base64 -in " + q(cms("keyid.p7m")) + " -out " + q(dir_ + "/keyid.b64") + " && echo ok"), "ok");
  const std::string v3InV3 = signCms(cms("keyid.p7m"), dir_ + "/v3-v3.p7m", true);
  const std::string b64InV3 = signCms(dir_ + "/keyid.b64", dir_ + "/b64-v3.p7m", true);
  const std::string v1InV3 = signCms(cms("cades-sha256.p7m"), dir_ + "/v1-v3.p7m", true);
  const std::string v3InV1 = signCms(cms("keyid.p7m"), dir_ + "/v3-v1.p7m", false);
  // CAdES forms of the corpus' streamed and detached envelopes.
  const std::string streamed = signCms(doc, dir_ + "/streamed.p7m", true, "-stream");
  // Signed by a command of its own because signCms() attaches the content.
  const std::string detached = dir_ + "/detached.p7m";
  ASSERT_EQ(sh("openssl cms -sign -cades -keyid -binary -outform DER -in " + q(doc) + " -signer " +
               q(cms("pki/ds0.pem")) + " -inkey " + q(cms("pki/ds0.key")) + " -out " + q(detached) + " && echo ok"),
            "ok");
  std::string flipped = orvo::testing::readFile(cms("keyid.p7m"));
  // The same pattern and offset as in UnknownKeyIdentifierFindsNoSigner, this time judged with the
  // harness.
  const std::string sid("\x02\x01\x03\x80\x14", 5);
  ASSERT_NE(flipped.find(sid), std::string::npos);
  flipped[flipped.find(sid) + sid.size() + 7] ^= 0x01;
  orvo::testing::writeFile(dir_ + "/keyid-flipped.p7m", flipped);

  const char* noCertificate = "Certificato del Firmatario non trovato";
  const char* digest = "Digest in authenticatedAttrs non corretto";
  struct Case {
    std::string name, file, detached;
    uint8_t nestedMode;
    size_t signers;
    const char* signerMessage;  // null: valid
    // Entries that leave this out get 2; the last four rows set 0, and for those the document must
    // also say that the signer is not CAdES compliant.
    uint8_t sha1Jul2011Mode = 2;  // 0 for the corpus' envelopes made without -cades
  };
  const std::vector<Case> cases = {
      {"keyid", cms("keyid.p7m"), "", 1, 1, nullptr},
      {"streamed (BER)", streamed, "", 1, 1, nullptr},
      {"detached with its document", detached, doc, 1, 1, nullptr},
      {"CMS in CMS, mode 0", v3InV3, "", 0, 1, nullptr},
      {"CMS in CMS, mode 1", v3InV3, "", 1, 2, nullptr},
      {"CMS in CMS, mode 2", v3InV3, "", 2, 2, nullptr},
      {"Base64 CMS in CMS, mode 0", b64InV3, "", 0, 1, nullptr},
      {"Base64 CMS in CMS, mode 1", b64InV3, "", 1, 2, nullptr},
      {"Base64 CMS in CMS, mode 2", b64InV3, "", 2, 2, nullptr},
      {"PKCS#7 in CMS", v1InV3, "", 2, 2, nullptr},
      {"CMS in PKCS#7", v3InV1, "", 2, 2, nullptr},
      {"detached with another document", detached, other, 1, 1, digest},
      {"keyid: key identifier byte flipped", dir_ + "/keyid-flipped.p7m", "", 1, 1, noCertificate},
      {"stream-small", cms("stream-small.p7m"), "", 1, 1, nullptr, 0},
      {"stream-keyid", cms("stream-keyid.p7m"), "", 1, 1, nullptr, 0},
      {"stream-definite", cms("stream-definite.p7m"), "", 1, 1, nullptr, 0},
      {"detached-keyid with its document", cms("detached-keyid.p7m"), doc, 1, 1, nullptr, 0},
  };
  // One harness serves all cases and keeps its options between runs, so both options are set again
  // before each run.
  verifytest::VerifyHarness h(cms("pki"));
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.options().nestedMode = c.nestedMode;
    h.options().sha1Jul2011Mode = c.sha1Jul2011Mode;
    const std::string extract = dir_ + "/walked" + std::to_string(paths.size());
    verifytest::HarnessRun r = h.run([&](VerificationEngine& engine) {
      // An extract is asked for only when the content is inside the envelope; with a detached
      // document the path stays empty.
      return verifyCmsFile(engine, c.file, c.detached, c.detached.empty() ? extract : "");
    });
    paths.push_back(r.path);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    // 255 is expected also for the two cases with an invalid signature: it says that the signers
    // were judged, while r.valid says whether they passed.
    EXPECT_EQ(r.result, 255);
    EXPECT_EQ(r.valid, c.signerMessage == nullptr) << r.dump;
    if (c.detached.empty()) {
      // Two corpus envelopes carry big.bin and the others doc.txt. In mode 0 the extract is the
      // outer layer's content, which may itself be an envelope, so openssl supplies the expected
      // file.
      const bool big = c.file == cms("stream-keyid.p7m") || c.file == cms("stream-definite.p7m");
      EXPECT_TRUE(same(extract, c.nestedMode == 0 ? opensslContent(c.file) : big ? cms("big.bin") : doc));
    }
  }
  const auto values = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& v = values[i];
    EXPECT_EQ(v.count("signer"), c.signers);
    // The nested element is expected only where mode 2 meets an inner envelope; a count of one
    // signer marks the cases without one.
    EXPECT_EQ(v.has("/aubade/signedData/signedData/signer/status"), c.nestedMode == 2 && c.signers == 2);
    if (c.signerMessage) {
      EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), c.signerMessage) << c.name;
      EXPECT_EQ(v.get("/aubade/signedData/signer/status"), "KO");
    }
    if (c.sha1Jul2011Mode == 0) {
      EXPECT_EQ(v.get("/aubade/signedData/signer/@cadesCompliant"), "false");
    }
    // Compares pointers, not text. This works because the case table stores the variable itself;
    // writing the message out as a literal in a case could make the condition false without
    // notice.
    if (c.signerMessage == noCertificate) {
      EXPECT_FALSE(v.has("/aubade/signedData/signer/serial"));
      EXPECT_FALSE(v.has("/aubade/signedData/signer/issuer/CN"));
    }
  }
}

}  // namespace
