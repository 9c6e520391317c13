// A new signature over a PDF that already holds signatures, judged by the
// verifier's own reading (PdfSignatureReader and its later-changes
// analysis): every earlier signature whole before stays whole, signed once
// and twice; the form's /DA, /DR and /NeedAppearances stay as written
// (qpdf shows them); only a certification that allows no change refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PdfSignatureReader.h"
#include "PdfVerification.h"
#include "earlierSignatures.h"
#include "pdf_fixtures.h"
#include "qx_pades.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;

int prepare(const std::string& input, const std::string& revised) {
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, input.c_str());
  qx_pades_set_clean(c, 0);
  qx_pades_set_signer_name(c, "ROSSI MARIO");
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, (revised + ".tosign").c_str());
  const int r = qx_pades_prepare(c);
  qx_pades_free_context(c);
  return r;
}

// Object numbers of the signatures the verifier finds whole in the file.
std::vector<uint64_t> whole(const std::string& pdf) {
  PdfSignatureReader reader;
  EXPECT_EQ(reader.readFile(pdf.c_str()), 255) << pdf;
  std::vector<uint64_t> out;
  for (const auto& s : verify::pdfSignatureStandings(reader))
    if (s.judged && s.coverage == verify::PdfCoverage::kWhole) out.push_back(s.object);
  return out;
}

bool contains(const std::vector<uint64_t>& all, uint64_t v) {
  for (uint64_t a : all)
    if (a == v) return true;
  return false;
}

std::string qdf(const std::string& pdf) {
  std::string out;
  run("qpdf --qdf --object-streams=disable " + shellQuote(pdf) + " - 2>/dev/null", &out);
  return out;
}

TEST(EarlierSignatures, StayWholeSignedOnceAndTwiceAndTheFormKeepsItsEntries) {
  const std::string work = orvo::testing::makePrivateTempDir("qxearlier");
  struct Case {
    const char* file;
    std::vector<const char*> kept;  // form entries as qpdf shows them
  } cases[] = {
      {"cert-p2.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"cert-p3.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"cert-p2-empty-field.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"approval-da12.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"approval-dr.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"usage-rights.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)", "/UR3"}},
      {"fieldmdp-comment.pdf", {"/DA (/Helv 12 Tf 0 0 1 rg)"}},
      {"need-appearances.pdf", {"/DA (/Helv 0 Tf 0 g )", "/NeedAppearances true"}},
      {"form-inline.pdf", {"/DA (/Helv 0 Tf 0 g )", "/NeedAppearances true"}},
      {"form-indirect.pdf", {"/DA (/Helv 0 Tf 0 g )", "/NeedAppearances false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string in = testPdfs() + "/" + c.file;
    EXPECT_EQ(qx_pades_is_unlocked(in.c_str()), 1);
    std::vector<uint64_t> before = whole(in);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("signature " + std::to_string(round));
      const std::string out = work + "/" + std::to_string(round) + "-" + c.file;
      ASSERT_EQ(prepare(in, out), 0);
      const std::vector<uint64_t> after = whole(out);
      for (uint64_t object : before)
        EXPECT_TRUE(contains(after, object)) << "the signature of object " << object
                                             << " is no longer whole";
      // Ours is whole too (its /Contents not yet filled does not matter here).
      EXPECT_EQ(after.size(), before.size() + 1);
      const std::string shown = qdf(out);
      for (const char* entry : c.kept) EXPECT_NE(shown.find(entry), std::string::npos) << entry;
      in = out;
      before = after;
    }
  }
}

// PDFs signed twice whose every revision keeps its objects in object
// streams and its section in a cross-reference stream
// (testing/pdf/make-objstm-signed.py): our revision keeps both signatures
// whole for the verifier, pdfsig finds them valid, qpdf finds the file
// clean.
TEST(EarlierSignatures, StayWholeInFilesOfObjectStreamRevisions) {
  const std::string work = orvo::testing::makePrivateTempDir("qxobjstm");
  const auto& pki = orvo::testing::testPki();
  ASSERT_EQ(run(shellQuote(orvo::testing::sourceDir() + "/testing/pdf/make-objstm-signed.py") + " " +
                shellQuote(work) + " " + shellQuote(pki.path("ds0.pem")) + " " +
                shellQuote(pki.path("ds0.key"))),
            0);
  for (const char* file :
       {"objstm-both-created.pdf", "objstm-second-created.pdf", "objstm-two-fields.pdf"}) {
    SCOPED_TRACE(file);
    const std::string in = work + "/" + file, out = work + "/ours-" + file;
    const std::vector<uint64_t> before = whole(in);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(prepare(in, out), 0);
    EXPECT_EQ(qx::brokenEarlierSignature(in, out), "");
    const std::vector<uint64_t> after = whole(out);
    for (uint64_t object : before)
      EXPECT_TRUE(contains(after, object)) << "the signature of object " << object << " is no longer whole";
    EXPECT_EQ(after.size(), 3u);
    std::string check;
    EXPECT_EQ(run("qpdf --check " + shellQuote(out) + " 2>&1", &check), 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
  }
}

// PDFs Adobe Reader signed twice (testing/pdf/third-party): a linearized
// first revision holding the first signature, lines ended by a lone CR.
// The verifier finds where the linearized revision ends (after its main
// section, whose "startxref" names the first-page section); our revision
// keeps every signature whole as it was and adds a whole one (in the file
// of two fields Adobe's second revision marks the field it signs Locked,
// which leaves the first signature whole).
// An LF a later writer puts after the last "%%EOF" and its CR leaves the
// last signature whole.
TEST(EarlierSignatures, StayWholeInLinearizedFilesOfAnotherWriter) {
  const std::string work = orvo::testing::makePrivateTempDir("qxthirdparty");
  const std::string dir = orvo::testing::sourceDir() + "/testing/pdf/third-party/";
  const struct {
    const char* file;
    std::vector<uint64_t> whole;  // the signatures whole in the input
  } cases[] = {{"minimal-signed-twice-both-created.pdf", {32, 21}},
               {"minimal-signed-twice-second-created.pdf", {28, 18}},
               {"minimal-two-fields-signed-twice.pdf", {26, 18}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = dir + c.file, out = work + "/ours-" + c.file, lf = work + "/lf-" + c.file;
    const std::vector<uint64_t> before = whole(in);
    EXPECT_EQ(before, c.whole);
    ASSERT_EQ(prepare(in, out), 0);
    EXPECT_EQ(qx::brokenEarlierSignature(in, out), "");
    const std::vector<uint64_t> after = whole(out);
    for (uint64_t object : before)
      EXPECT_TRUE(contains(after, object)) << "the signature of object " << object << " is no longer whole";
    EXPECT_EQ(after.size(), before.size() + 1);
    // The input's last revision ends where the input does: nothing of ours
    // joins its last end of line.
    PdfSignatureReader revised;
    ASSERT_EQ(revised.readFile(out.c_str()), 255);
    EXPECT_EQ(revised.getRevisionEnd(1), static_cast<uint64_t>(std::filesystem::file_size(in)));
    std::string check;
    EXPECT_EQ(run("qpdf --check " + shellQuote(out) + " 2>&1", &check), 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    ASSERT_EQ(run("{ cat " + shellQuote(in) + "; printf '\\n'; } >" + shellQuote(lf)), 0);
    EXPECT_EQ(whole(lf), c.whole);
  }
}

// DocMDP /P 1 allows no change: no signature may be added. /P 2 and 3
// allow one; a FieldMDP lock names existing fields, never a new one, and a
// lock of a field not yet signed locks nothing.
TEST(EarlierSignatures, OnlyACertificationThatAllowsNoChangeRefuses) {
  const struct {
    const char* file;
    int unlocked;
  } cases[] = {{"cert-p1.pdf", 0},          {"cert-p2.pdf", 1},  {"cert-p3.pdf", 1},
               {"fieldmdp-comment.pdf", 1}, {"locked.pdf", 1},   {"base.pdf", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(qx_pades_is_unlocked((testPdfs() + "/" + c.file).c_str()), c.unlocked);
  }
  EXPECT_NE(qx::certificationRefusal(testPdfs() + "/cert-p1.pdf").find("DocMDP /P 1"),
            std::string::npos);
}

// The refusals read whole, in Italian alone: a certification that allows
// no change; an earlier signature the input's own later revision already
// breaks (named as such, whatever we add); and a change our revision would
// bring, which the later-changes rule refuses (the page's text after an
// approval signature, with our signature after it).
TEST(EarlierSignatures, RefusalsSayTheTrueCauseInItalianWhole) {
  const std::string work = orvo::testing::makePrivateTempDir("qxbroken");
  const std::string approval = testPdfs() + "/approval-da12.pdf";
  // Signature 2 of 2 (ours) after the approval signature, then a revision
  // no signature covers.
  const std::string two = work + "/two.pdf";
  ASSERT_EQ(prepare(approval, two), 0);
  const std::string twoText = work + "/two-text.pdf", twoTrailer = work + "/two-trailer.pdf";
  ASSERT_TRUE(appendTextChange(two, twoText));
  ASSERT_TRUE(appendUpdate(two, twoTrailer, "", "/FooBar true"));
  // The page's text changed after the approval signature, our revision after it.
  const std::string changed = work + "/changed.pdf", signedAfter = work + "/signed-after.pdf";
  ASSERT_TRUE(appendTextChange(approval, changed));
  ASSERT_EQ(prepare(changed, signedAfter), 0);
  const std::string first = "la firma 1 di 2 (oggetto 15, firmata il 20261201100000+01'00')";
  const struct {
    const char* what;
    std::string input, revised, refusal;
  } cases[] = {
      {"DocMDP /P 1", testPdfs() + "/cert-p1.pdf", "",
       "Il PDF e' certificato senza modifiche consentite (DocMDP /P 1): non e' possibile aggiungere "
       "firme"},
      {"the page's text already changed", twoText, work + "/ours-text.pdf",
       "Il PDF non puo' essere firmato: " + first +
           " e' gia' non valida: una revisione successiva porta una modifica non consentita, un "
           "oggetto cambiato (cio' che il documento mostra) (oggetto 7); il file non e' stato scritto"},
      {"a later trailer's key already added", twoTrailer, work + "/ours-trailer.pdf",
       "Il PDF non puo' essere firmato: " + first +
           " e' gia' non valida: una revisione successiva porta una modifica non consentita, la voce "
           "/FooBar del trailer di una revisione successiva aggiunta o cambiata; il file non e' stato "
           "scritto"},
      {"a change our revision would bring", approval, signedAfter,
       "La nuova firma renderebbe non valida la firma 1 di 1 (oggetto 15, firmata il "
       "20261201100000+01'00'): la nuova revisione porterebbe una modifica non consentita, un oggetto cambiato "
       "(cio' che il documento mostra) (oggetto 7); il file non e' stato scritto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.revised.empty()) {
      EXPECT_EQ(qx::certificationRefusal(c.input), c.refusal);
      continue;
    }
    if (c.revised != signedAfter) {
      ASSERT_EQ(prepare(c.input, c.revised), 0);
    }
    EXPECT_EQ(qx::brokenEarlierSignature(c.input, c.revised), c.refusal);
  }
  // What our writer adds alone breaks nothing.
  const std::string ours = work + "/ours.pdf";
  ASSERT_EQ(prepare(approval, ours), 0);
  EXPECT_EQ(qx::brokenEarlierSignature(approval, ours), "");
}

}  // namespace
