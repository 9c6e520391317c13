// Signature revisions over every signable shape of PDF, judged by qpdf,
// pdfsig (NSS) and openssl; hostile files refused with nothing written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>

#include "qx_pades.h"
#include "testsupport.h"
#include "pdf_fixtures.h"

namespace {

using orvo::testing::pathExists;
using orvo::testing::run;
using orvo::testing::shellQuote;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test PDFs (testing/pdf/make-pdfs.py and qpdf), the PKI and an NSS
// database that trusts its root, made once per process.
struct Shapes {
  std::string dir, nss;
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

const Shapes& shapes() {
  static const Shapes s = [] {
    Shapes s;
    s.dir = testPdfs();
    s.nss = orvo::testing::makePrivateTempDir("qxnss");
    const auto& pki = orvo::testing::testPki();
    const std::string db = "sql:" + shellQuote(s.nss);
    if (run("mkdir -p " + shellQuote(s.nss) + " && certutil -N -d " + db +
            " --empty-password && certutil -A -d " + db + " -n root -t C,C,C -i " +
            shellQuote(pki.path("root.pem"))) != 0)
      throw std::runtime_error("certutil failed");
    return s;
  }();
  return s;
}

struct Prepared {
  int result = 0;
  std::string revised, tosign, p7s, out;
};

Prepared prepare(const std::string& input, const std::string& work, const std::string& name,
                 int page = 0, const std::string& image = "", bool visible = true) {
  Prepared p;
  p.revised = work + "/" + name + ".revised";
  p.tosign = work + "/" + name + ".tosign";
  p.p7s = p.tosign + ".p7s";
  p.out = work + "/" + name + "-firmato.pdf";
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, input.c_str());
  qx_pades_set_clean(c, 0);
  qx_pades_set_signer_name(c, "ROSSI MARIO (prova) \\ \xC3\x8B");
  qx_pades_set_reason(c, "Approvazione del documento di prova per la firma elettronica (60)");
  qx_pades_set_location(c, "Roma");
  qx_pades_set_page(c, page);
  qx_pades_set_visible(c, visible ? 1 : 0);
  qx_pades_set_revised_file(c, p.revised.c_str());
  qx_pades_set_tosign_file(c, p.tosign.c_str());
  qx_pades_set_p7s_file(c, p.p7s.c_str());
  qx_pades_set_signed_file(c, p.out.c_str());
  if (!image.empty()) qx_pades_set_image(c, image.c_str());
  p.result = qx_pades_prepare(c);
  if (p.result == 0) {
    const auto& pki = orvo::testing::testPki();
    if (run("openssl cms -sign -binary -cades -nosmimecap -in " + shellQuote(p.tosign) +
            " -signer " + shellQuote(pki.path("ds0.pem")) + " -inkey " +
            shellQuote(pki.path("ds0.key")) + " -outform DER -out " + shellQuote(p.p7s)) != 0)
      p.result = 99;
    else
      p.result = qx_pades_finish(c);
  }
  qx_pades_free_context(c);
  return p;
}

std::string pdfsig(const std::string& file) {
  std::string out;
  // Debian's pdfsig 22.12 reports every certificate as "Unknown issue" under
  // -no-ocsp; the test certificates name no responder, so nothing is asked.
  run("pdfsig -nssdir sql:" + shellQuote(shapes().nss) + " " + shellQuote(file) + " 2>&1", &out);
  return out;
}

// Byte ranges pdfsig shows, per signature.
std::vector<std::vector<int64_t>> ranges(const std::string& sig) {
  std::vector<std::vector<int64_t>> all;
  for (size_t at = 0; (at = sig.find("Signed Ranges: ", at)) != std::string::npos; ++at) {
    long long v[4];
    if (std::sscanf(sig.c_str() + at, "Signed Ranges: [%lld - %lld], [%lld - %lld]", &v[0], &v[1],
                    &v[2], &v[3]) == 4)
      all.push_back({v[0], v[1], v[2], v[3]});
  }
  return all;
}

std::string qpdfCheck(const std::string& file, int& status) {
  std::string out;
  status = run("qpdf --check " + shellQuote(file) + " 2>&1", &out);
  return out;
}

struct Shape {
  const char* file;
  bool stream;  // last section is a cross-reference stream
};
// Named by its file in the test's listing (not by its bytes, which hold an
// address and change from build to build).
void PrintTo(const Shape& s, std::ostream* os) { *os << s.file; }

class SignableShape : public ::testing::TestWithParam<Shape> {};

TEST_P(SignableShape, RevisionKeepsTheOriginalAndVerifiesTwice) {
  const Shape shape = GetParam();
  const std::string in = shapes().path(shape.file);
  const std::string work = orvo::testing::makePrivateTempDir("qxrev");
  Prepared p = prepare(in, work, "one");
  ASSERT_EQ(p.result, 0);
  const std::string original = readAll(in), signedPdf = readAll(p.out);
  ASSERT_GT(signedPdf.size(), original.size());
  EXPECT_EQ(signedPdf.compare(0, original.size(), original), 0) << "original bytes changed";
  const std::string added = signedPdf.substr(original.size());
  EXPECT_EQ(added.find("\nxref\n") != std::string::npos, !shape.stream);
  EXPECT_EQ(added.find("/Type/XRef") != std::string::npos, shape.stream);
  if (original.size() > (16u << 20)) {  // offsets past 16,777,215 take a fourth byte
    EXPECT_NE(added.find("/W[1 4 2]"), std::string::npos);
  }

  int status = 0;
  std::string check = qpdfCheck(p.out, status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;

  std::string sig = pdfsig(p.out);
  EXPECT_NE(sig.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;
  auto r = ranges(sig);
  ASSERT_EQ(r.size(), 1u) << sig;
  EXPECT_EQ(r[0][0], 0);
  EXPECT_EQ(r[0][2] - r[0][1], 10002);
  EXPECT_EQ(r[0][3], static_cast<int64_t>(signedPdf.size()));
  // The ranges are the to-sign file, and /Contents its signature in hex.
  EXPECT_EQ(signedPdf.substr(0, r[0][1]) + signedPdf.substr(r[0][2]), readAll(p.tosign));
  const std::string der = readAll(p.p7s);
  std::string hex;
  static const char* const kHex = "0123456789ABCDEF";
  for (unsigned char c : der) hex += {kHex[c >> 4], kHex[c & 15]};
  hex.resize(10000, '0');
  EXPECT_EQ(signedPdf.substr(r[0][1], 10002), "<" + hex + ">");
  // The signature read back through the interface verifies over its ranges.
  const std::string x = work + "/x.p7s", content = work + "/ranges";
  int64_t field = -1;
  ASSERT_EQ(get_sigfields_indexes(p.out.c_str(), &field, 1), 1);
  ASSERT_EQ(
      qx_pades_extract_cms(p.out.c_str(), content.c_str(), x.c_str(), static_cast<int>(field)), 0);
  const std::string extracted = readAll(x);  // the whole /Contents: the DER, then zeros
  EXPECT_EQ(extracted.size(), 5000u);
  EXPECT_EQ(extracted.substr(0, der.size()), der);
  EXPECT_EQ(extracted.find_first_not_of('\0', der.size()), std::string::npos);
  EXPECT_EQ(readAll(content), readAll(p.tosign));
  EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(x) + " -content " +
                shellQuote(content) + " -CAfile " +
                shellQuote(orvo::testing::testPki().path("root.pem")) + " -out /dev/null 2>&1"),
            0);

  // A second signature: the first no longer covers the whole file.
  Prepared q = prepare(p.out, work, "two");
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(readAll(q.out).compare(0, signedPdf.size(), signedPdf), 0);
  check = qpdfCheck(q.out, status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
  sig = pdfsig(q.out);
  const size_t second = sig.find("Signature #2");
  ASSERT_NE(second, std::string::npos) << sig;
  const std::string first = sig.substr(0, second), last = sig.substr(second);
  EXPECT_NE(first.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(first.find("Not total document signed"), std::string::npos) << sig;
  EXPECT_NE(last.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(last.find("Total document signed"), std::string::npos) << sig;
  EXPECT_NE(last.find("qxpades sig 2"), std::string::npos) << sig;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SignableShape,
    ::testing::Values(Shape{"base.pdf", false}, Shape{"classic.pdf", false},
                      Shape{"xrefstream.pdf", true}, Shape{"rot90.pdf", true},
                      Shape{"rot180.pdf", true}, Shape{"rot270.pdf", true},
                      Shape{"rot-inherited.pdf", false}, Shape{"rot-minus90.pdf", false},
                      Shape{"form-inline.pdf", false}, Shape{"form-indirect.pdf", false},
                      Shape{"form-nodr.pdf", false}, Shape{"parens.pdf", false},
                      Shape{"decoy.pdf", false}, Shape{"big.pdf", true}),
    [](const auto& info) {
      std::string n = info.param.file;
      n = n.substr(0, n.size() - 4);
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace

namespace {

// Files that cannot take a signature: a clear number, and nothing written.
TEST(RevisionRefusal, HostileOrUnsignableFilesLoseNothing) {
  struct Case {
    const char* file;
    int page;
    int want;
  } cases[] = {
      {"enc-user.pdf", 0, -10}, {"enc-owner.pdf", 0, -10}, {"base.pdf", 3, -9},
      {"base.pdf", -1, -9},     {"kids-cycle.pdf", 2, -1}, {"truncated.pdf", 0, -1},
      {"badxref.pdf", 0, -1},   {"hugecount.pdf", 0, -1},  {"selfref.pdf", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page));
    const std::string in = shapes().path(c.file);
    const std::string before = readAll(in);
    const std::string work = orvo::testing::makePrivateTempDir("qxbad");
    Prepared p = prepare(in, work, "x", c.page);
    EXPECT_EQ(p.result, c.want);
    EXPECT_EQ(readAll(in), before);
    if (c.want != 0) {
      EXPECT_FALSE(pathExists(p.revised));
      EXPECT_FALSE(pathExists(p.tosign));
      EXPECT_FALSE(pathExists(p.out));
      EXPECT_EQ(run("test -z \"$(ls -A " + shellQuote(work) + ")\""), 0) << "work folder not empty";
    }
  }
  EXPECT_EQ(qx_pades_is_unprotected(shapes().path("enc-owner.pdf").c_str()), 0);
  EXPECT_EQ(qx_pades_is_unprotected(shapes().path("base.pdf").c_str()), 1);
  // A lock on a field not yet signed locks nothing.
  EXPECT_EQ(qx_pades_is_unlocked(shapes().path("locked.pdf").c_str()), 1);
  EXPECT_EQ(qx_pades_is_unlocked(shapes().path("form-inline.pdf").c_str()), 1);
}

TEST(RevisionFinish, SignatureFileMustExistFitAndFindItsPlaceholder) {
  const std::string work = orvo::testing::makePrivateTempDir("qxfin");
  const std::string in = shapes().path("base.pdf");
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, in.c_str());
  qx_pades_set_clean(c, 0);
  const std::string revised = work + "/r", tosign = work + "/t", p7s = work + "/s",
                    out = work + "/o.pdf";
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, tosign.c_str());
  qx_pades_set_p7s_file(c, p7s.c_str());
  qx_pades_set_signed_file(c, out.c_str());
  EXPECT_EQ(qx_pades_finish(c), -6);  // nothing prepared
  ASSERT_EQ(qx_pades_prepare(c), 0);
  EXPECT_EQ(qx_pades_finish(c), -3);  // no signature file
  std::ofstream(p7s, std::ios::binary) << std::string(5001, 'x');
  EXPECT_EQ(qx_pades_finish(c), -7);  // larger than the placeholder
  ASSERT_EQ(::truncate(p7s.c_str(), off_t{1} << 41), 0);
  EXPECT_EQ(qx_pades_finish(c), -7);  // far larger (sparse): refused unread
  std::ofstream(p7s, std::ios::binary) << std::string(5000, '\x01');
  EXPECT_EQ(qx_pades_finish(c), 0);
  const std::string signedPdf = readAll(out);
  std::string filled = "<";
  for (int i = 0; i < 5000; ++i) filled += "01";
  EXPECT_NE(signedPdf.find(filled + ">"), std::string::npos);
  // The revised file changed under us: no placeholder where it was.
  std::string rev = readAll(revised);
  const size_t at = rev.find("<FFAB1A1E");
  ASSERT_NE(at, std::string::npos);
  rev[at + 1] = '0';
  std::ofstream(revised, std::ios::binary) << rev;
  ::unlink(out.c_str());
  EXPECT_EQ(qx_pades_finish(c), -6);
  EXPECT_FALSE(pathExists(out));
  qx_pades_free_context(c);
}

}  // namespace

namespace {

TEST(InvisibleSignature, NamesAnUnwrittenFormThatTheSizeCovers) {
  const std::string work = orvo::testing::makePrivateTempDir("qxinv");
  for (const char* name : {"base.pdf", "xrefstream.pdf"}) {
    SCOPED_TRACE(name);
    Prepared p = prepare(shapes().path(name), work, name, 0, "", false);
    ASSERT_EQ(p.result, 0);
    int status = 0;
    const std::string check = qpdfCheck(p.out, status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    const std::string sig = pdfsig(p.out);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    EXPECT_NE(readAll(p.out).find("/Rect[0 0 0 0]"), std::string::npos);
  }
}

TEST(PdfClean, RewritesAsOneCleanRevisionAndRefusesEncryption) {
  const std::string work = orvo::testing::makePrivateTempDir("qxclean");
  for (const char* name : {"base.pdf", "xrefstream.pdf", "form-nodr.pdf"}) {
    SCOPED_TRACE(name);
    const std::string out = work + "/" + name;
    ASSERT_EQ(qx_pades_clean_file(shapes().path(name).c_str(), out.c_str()), 0);
    int status = 0;
    const std::string check = qpdfCheck(out, status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    EXPECT_EQ(readAll(out).find("/ObjStm"), std::string::npos);
    std::string pages;
    run("qpdf --show-npages " + shellQuote(out), &pages);
    EXPECT_EQ(pages, "3\n");
  }
  const std::string refused = work + "/enc.pdf";
  EXPECT_EQ(qx_pades_clean_file(shapes().path("enc-owner.pdf").c_str(), refused.c_str()), 1);
  EXPECT_EQ(qx_pades_clean_file(shapes().path("truncated.pdf").c_str(), refused.c_str()), 1);
  EXPECT_FALSE(pathExists(refused));
}

// The cleaned copy made on the way is a private work file: nothing is left
// or replaced beside the document, and neither it nor the signed result is
// more readable than the document.
TEST(PdfClean, CleanedCopyStaysPrivateAndLeavesNothing) {
  const std::string work = orvo::testing::makePrivateTempDir("qxcleanpriv");
  const std::string docs = work + "/docs", out = work + "/out";
  ASSERT_EQ(run("mkdir " + shellQuote(docs) + " " + shellQuote(out)), 0);
  const std::string in = docs + "/doc.pdf", neighbour = in + ".cleaned.pdf";
  ASSERT_EQ(run("cp " + shellQuote(shapes().path("xrefstream.pdf")) + " " + shellQuote(in) +
                " && chmod 600 " + shellQuote(in)),
            0);
  std::ofstream(neighbour, std::ios::binary) << "mine";
  const mode_t old = ::umask(022);
  const std::string cleaned = out + "/clean.pdf";
  EXPECT_EQ(qx_pades_clean_file(in.c_str(), cleaned.c_str()), 0);
  const std::string link = out + "/link.pdf";
  ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
  const std::string before = readAll(in);
  EXPECT_EQ(qx_pades_clean_file(in.c_str(), link.c_str()), 1);
  EXPECT_TRUE(readAll(in) == before) << "the document changed";
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, in.c_str());  // cleaning is on by default
  const std::string revised = out + "/r", tosign = out + "/t", p7s = out + "/s",
                    signedPdf = out + "/o.pdf";
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, tosign.c_str());
  qx_pades_set_p7s_file(c, p7s.c_str());
  qx_pades_set_signed_file(c, signedPdf.c_str());
  ASSERT_EQ(qx_pades_prepare(c), 0);
  const auto& pki = orvo::testing::testPki();
  ASSERT_EQ(run("openssl cms -sign -binary -cades -nosmimecap -in " + shellQuote(tosign) +
                " -signer " + shellQuote(pki.path("ds0.pem")) + " -inkey " +
                shellQuote(pki.path("ds0.key")) + " -outform DER -out " + shellQuote(p7s)),
            0);
  EXPECT_EQ(qx_pades_finish(c), 0);
  qx_pades_free_context(c);
  ::umask(old);
  EXPECT_EQ(readAll(neighbour), "mine");
  std::string listing;
  run("ls -A " + shellQuote(docs), &listing);
  EXPECT_EQ(listing, "doc.pdf\ndoc.pdf.cleaned.pdf\n");
  for (const std::string& f : {cleaned, revised, tosign, signedPdf}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  const std::string sig = pdfsig(signedPdf);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
}

// Neither the signed file nor the to-sign copy is ever written over the
// document.
TEST(RevisionFinish, OutputsThatAreTheInputAreRefused) {
  const std::string work = orvo::testing::makePrivateTempDir("qxsame");
  const std::string in = work + "/doc.pdf", link = work + "/link.pdf";
  ASSERT_EQ(run("cp " + shellQuote(shapes().path("base.pdf")) + " " + shellQuote(in)), 0);
  ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
  const std::string before = readAll(in);
  for (const std::string& target : {in, link}) {
    SCOPED_TRACE(target);
    qx_pades_context* c = qx_pades_new_context();
    qx_pades_set_input_file(c, in.c_str());
    qx_pades_set_clean(c, 0);
    const std::string revised = work + "/r", tosign = work + "/t", p7s = work + "/s";
    qx_pades_set_revised_file(c, revised.c_str());
    qx_pades_set_tosign_file(c, tosign.c_str());
    qx_pades_set_p7s_file(c, p7s.c_str());
    qx_pades_set_signed_file(c, target.c_str());
    ASSERT_EQ(qx_pades_prepare(c), 0);
    std::ofstream(p7s, std::ios::binary) << std::string(100, '\x01');
    EXPECT_EQ(qx_pades_finish(c), -7);
    EXPECT_TRUE(readAll(in) == before) << "the document changed";
    // Nor is the to-sign file.
    qx_pades_set_tosign_file(c, target.c_str());
    EXPECT_EQ(qx_pades_prepare(c), -7);
    EXPECT_TRUE(readAll(in) == before) << "the document changed";
    qx_pades_free_context(c);
  }
}

// What is read out of a signed PDF is never written over it.
TEST(ExtractCms, OutputsThatAreThePdfAreRefused) {
  const std::string work = orvo::testing::makePrivateTempDir("qxextract");
  Prepared p = prepare(shapes().path("base.pdf"), work, "one");
  ASSERT_EQ(p.result, 0);
  const std::string link = work + "/link.pdf", x = work + "/x.p7s", ranges = work + "/ranges";
  ASSERT_EQ(::symlink(p.out.c_str(), link.c_str()), 0);
  const std::string before = readAll(p.out);
  int64_t field = -1;
  ASSERT_EQ(get_sigfields_indexes(p.out.c_str(), &field, 1), 1);
  const int index = static_cast<int>(field);
  for (const std::string& same : {p.out, link}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(qx_pades_extract_cms(p.out.c_str(), ranges.c_str(), same.c_str(), index), -7);
    EXPECT_EQ(qx_pades_extract_cms(p.out.c_str(), same.c_str(), x.c_str(), index), -7);
    EXPECT_TRUE(readAll(p.out) == before) << "the signed PDF changed";
    EXPECT_FALSE(pathExists(x));
    EXPECT_FALSE(pathExists(ranges));
  }
  EXPECT_EQ(qx_pades_extract_cms(p.out.c_str(), ranges.c_str(), x.c_str(), index), 0);
}

TEST(PageQueries, PagesAndBoxesByTheTreeWalk) {
  struct Case {
    const char* file;
    int64_t page;
    int result;
    double w, h;
  } cases[] = {
      {"base.pdf", 0, 0, 595, 842},  // inherited from the root
      {"base.pdf", 2, 0, 612, 792},  // its own box
      {"base.pdf", 3, -9, 0, 0},
      {"kids-cycle.pdf", 2, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.page));
    qx_pades_context* ctx = qx_pades_new_context();
    qx_pades_set_input_file(ctx, shapes().path(c.file).c_str());
    double w = 0, h = 0;
    EXPECT_EQ(qx_pades_get_page_size(ctx, c.page, &w, &h), c.result);
    if (c.result == 0) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
    qx_pades_free_context(ctx);
  }
  qx_pades_context* ctx = qx_pades_new_context();
  qx_pades_set_input_file(ctx, shapes().path("hugecount.pdf").c_str());
  int64_t n = 0;
  EXPECT_EQ(qx_pades_get_num_pages(ctx, &n), -1);  // /Size and /Count out of all proportion
  qx_pades_set_input_file(ctx, shapes().path("xrefstream.pdf").c_str());
  EXPECT_EQ(qx_pades_get_num_pages(ctx, &n), 0);
  EXPECT_EQ(n, 3);
  qx_pades_free_context(ctx);
}

}  // namespace
