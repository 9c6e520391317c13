// A new signature over a PDF that already holds signatures, judged by the
// verifier's own reading (PdfSignatureReader and its later-changes
// analysis): every earlier signature whole before stays whole, signed once
// and twice; the form's /DA, /DR and /NeedAppearances stay as written
// (qpdf shows them); only a certification that allows no change refuses.
#include <gtest/gtest.h>

#include <cstdio>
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

// The judge names the signature a revision would break, and why: here a
// revision that changes the page's text after an approval signature, with
// no later signature, and one a later signature covers.
TEST(EarlierSignatures, ARevisionThatBreaksOneIsRefusedNamingIt) {
  const std::string work = orvo::testing::makePrivateTempDir("qxbroken");
  const std::string in = testPdfs() + "/approval-da12.pdf";
  const std::string changed = work + "/changed.pdf";
  ASSERT_TRUE(appendTextChange(in, changed));
  const std::string why = qx::brokenEarlierSignature(in, changed);
  EXPECT_NE(why.find("la firma 1 di 1 (oggetto 15"), std::string::npos) << why;
  EXPECT_NE(why.find("il file non e' stato scritto"), std::string::npos) << why;

  // The same change with our signature after it: a change of the page the
  // approval signature does not allow, named.
  const std::string signedAfter = work + "/signed-after.pdf";
  ASSERT_EQ(prepare(changed, signedAfter), 0);
  const std::string named = qx::brokenEarlierSignature(in, signedAfter);
  EXPECT_NE(named.find("la firma 1 di 1 (oggetto 15"), std::string::npos) << named;
  EXPECT_NE(named.find("la revisione cambierebbe"), std::string::npos) << named;
  // What our writer adds alone breaks nothing.
  const std::string ours = work + "/ours.pdf";
  ASSERT_EQ(prepare(in, ours), 0);
  EXPECT_EQ(qx::brokenEarlierSignature(in, ours), "");
}

}  // namespace
