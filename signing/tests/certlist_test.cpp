// Certificate listing and card information through real PKCS#11 modules
// (SoftHSM2 and the scriptable fakep11), the certificate summary, ReplaceAll
// and the UTF-8 routines.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"
#include "vtCrypto.h"
#include "vtErrors.h"

namespace {

// Hits may overlap, because the search resumes one character after the last one: "aaa" holds "aa"
// twice. An empty pattern matches at each position and gives text.size() + 1.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The library's printed form of a PEM certificate file.
std::string printedCertificate(const std::string& path) {
  // The BIO and the X509 are held by owners with OpenSSL's own free functions, so the early
  // returns below release them too.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  // gtest's ASSERT macros only work in functions returning void, so a failure is recorded with
  // EXPECT and the function then leaves by hand with an empty string.
  EXPECT_TRUE(in) << path;
  if (!in) return {};
  std::unique_ptr<X509, decltype(&X509_free)> x(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  EXPECT_TRUE(x) << path;
  if (!x) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_print(out.get(), x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // BIO_get_mem_data only lends a pointer into memory owned by `out`, so the text is copied before
  // `out` is destroyed on return. The length comes from the BIO, as the buffer need not end in a
  // NUL.
  return std::string(data, static_cast<size_t>(n)) + "\n";
}

// Holds for a summary of any certificate, so it names no field values. All checks are EXPECTs,
// which lets one run report every broken rule together with the full text. An empty string passes.
void expectSummaryInvariants(const std::string& s) {
  EXPECT_EQ(std::string::npos, s.find("X509v3 ")) << s;
  EXPECT_EQ(std::string::npos, s.find("  ")) << s;
  EXPECT_EQ(std::string::npos, s.find("\n\n")) << s;
  EXPECT_EQ(std::string::npos, s.find("\n ")) << s;
  // front() on an empty string is undefined, so an empty summary is compared through the stand-by
  // character 'x' and passes.
  EXPECT_NE('\n', s.empty() ? 'x' : s.front()) << s;
  EXPECT_EQ(std::string::npos, s.find("Signature Value")) << s;
  EXPECT_EQ(std::string::npos, s.find("Modulus")) << s;
}

// ---- summary --------------------------------------------------------------------

TEST(CertSummary, PkiCertificatesKeepTheInvariants) {
  const auto& pki = orvo::testing::testPki();
  for (const char* name :
       {"root.pem", "inter.pem", "ds0.pem", "cns0.pem", "enc.pem", "expired.pem", "far.pem",
        "serial16.pem", "nokeyusage.pem", "rsa1024.pem", "rsa3072.pem", "ds1.pem"}) {
    // Adds the file name to each failure message of this round, since the checks in the shared
    // helper can't tell which certificate they see.
    SCOPED_TRACE(name);
    std::string text = printedCertificate(std::string(pki.path(name)));
    vtCertificateSummary(text);
    expectSummaryInvariants(text);
    // Position 0 means the summary starts with the issuer. The prefix stops before the CA's own
    // name, so it fits both "Orvo Test Root CA" and "Orvo Test Intermediate CA".
    EXPECT_EQ(0u, text.find("Issuer: C=IT, O=Orvo Test, CN=Orvo Test ")) << text;
    // The leading newline ties the match to the start of a line, and a count of exactly one
    // catches a lost field as well as a doubled one.
    EXPECT_EQ(1u, countOf(text, "\nValidity Not Before: ")) << text;
    EXPECT_EQ(1u, countOf(text, "\nValidity Not After : ")) << text;
    EXPECT_EQ(1u, countOf(text, "\nSubject: C=IT, O=Orvo Test, CN=")) << text;
    // The label keeps its trailing blank, and the value goes on the next line.
    EXPECT_EQ(1u, countOf(text, "\nSubject Key Identifier: \n")) << text;
  }
}

// Long runs of blanks and blank lines (a certificate from a token or a file
// may hold them in any field) are collapsed in time linear in the text.
TEST(CertSummary, LongBlankRunsCollapse) {
  // The input comes to about 3.7 million characters: 600,000 here, 2,097,152 blanks in the subject
  // and 1,048,576 newlines before the signature line. No time is measured; a routine that rescans
  // or shifts the text for each blank would show as a test that hardly ends.
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "\n \n";
  std::string text = "Subject: CN=x" + std::string(size_t{1} << 21, ' ') +
                     "y\nX509v3 CRL Distribution Points:" + lines + "  URI:http://crl\n" +
                     std::string(size_t{1} << 20, '\n') + "Signature Algorithm: sha256\n";
  vtCertificateSummary(text);
  // Each run shrinks to one separator, the "X509v3 " prefix goes, and the signature line closes
  // the distribution points without being copied. Fields absent from the input leave no trace.
  EXPECT_EQ(text, "Subject: CN=x y\nCRL Distribution Points:\nURI:http://crl\n");
}

TEST(CertSummary, SigningCertificate) {
  std::string text = printedCertificate(std::string(orvo::testing::testPki().path("ds0.pem")));
  vtCertificateSummary(text);
  // Line by line: issuer, validity twice, subject, authority key id (on the
  // label's line), key usage, subject key identifier.
  std::vector<std::string> lines;
  // Cuts the summary at its newlines, relying on the text ending with one. For "a\nbc\n" p takes
  // the values 0, 2 and 5, and 5 is the size, so the final newline adds no empty entry.
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    lines.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  // This has to be an ASSERT, because the checks below index up to lines[8].
  ASSERT_EQ(9u, lines.size()) << text;
  EXPECT_EQ("Issuer: C=IT, O=Orvo Test, CN=Orvo Test Root CA", lines[0]);
  EXPECT_EQ(0u, lines[1].find("Validity Not Before: "));
  EXPECT_EQ(0u, lines[2].find("Validity Not After : "));
  // Only the start is compared, as the rest of the serial number follows the prefix on the same
  // line.
  EXPECT_EQ(0u, lines[3].find("Subject: C=IT, O=Orvo Test, CN=ROSSI MARIO/serialNumber=TINIT-"));
  EXPECT_EQ(0u, lines[4].find("Authority Key Identifier: "));
  // A 20-byte identifier prints as 40 hex digits and 19 colons, 59 characters. The exact size
  // shows that nothing else, such as a "keyid:" prefix or a trailing blank, is left on the line.
  EXPECT_EQ(std::string("Authority Key Identifier: ").size() + 59, lines[4].size());
  EXPECT_EQ("Key Usage: critical", lines[5]);
  EXPECT_EQ("Non Repudiation", lines[6]);
  EXPECT_EQ("Subject Key Identifier: ", lines[7]);
  EXPECT_EQ(59u, lines[8].size());  // 20 bytes as hex pairs
}

TEST(CertSummary, CertificateWithoutExtensions) {
  // A version 1 certificate: issuer, validity and subject lines only.
  EVP_PKEY* key = orvo::testing::seededPrivateKey("certlist-v1", "ec:P-256");
  // The test owns this key and frees it once the certificate has been signed and printed.
  ASSERT_NE(nullptr, key);
  X509* x = X509_new();
  // X.509 stores the version counted from zero, so 0 stands for version 1, which has no
  // extensions.
  X509_set_version(x, 0);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // The first -1 lets OpenSSL take the length from the terminated string, the second appends the
  // entry at the end of the name, and 0 starts a new name component.
  X509_NAME_add_entry_by_NID(X509_get_issuer_name(x), NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Old CA"), -1, -1, 0);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Old Holder"), -1, -1, 0);
  ASN1_TIME* t = ASN1_TIME_new();
  // UTCTime has a two-digit year: 12-03-01 10:00:00Z is 1 March 2012. One ASN1_TIME serves both
  // dates, because the set1 functions store a copy.
  ASN1_UTCTIME_set_string(t, "120301100000Z");
  X509_set1_notBefore(x, t);
  ASN1_UTCTIME_set_string(t, "220301100000Z");
  X509_set1_notAfter(x, t);
  ASN1_TIME_free(t);
  X509_set_pubkey(x, key);
  // Signing comes last, since the signature covers the names, dates and public key set above.
  // X509_sign returns the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_print(out.get(), x);
  // The printed text already sits in `out`, so the certificate and the key are no longer needed.
  X509_free(x);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  std::string text(data, static_cast<size_t>(n));
  text += "\n";
  vtCertificateSummary(text);
  // The comparison of the whole text proves that missing extensions leave neither an empty label
  // nor a blank line behind. The day, which OpenSSL pads to two places, ends up with a single
  // blank before it.
  EXPECT_EQ(
      "Issuer: CN=Old CA\n"
      "Validity Not Before: Mar 1 10:00:00 2012 GMT\n"
      "Validity Not After : Mar 1 10:00:00 2022 GMT\n"
      "Subject: CN=Old Holder\n",
      text);
}

TEST(CertSummary, SyntheticPrintedTexts) {
  // Common opening of the printed texts below. It carries lines that must vanish from the summary:
  // the headings, the first signature algorithm and the public key with its modulus.
  const std::string head =
      "Certificate:\n"
      "    Data:\n"
      "        Signature Algorithm: sha256WithRSAEncryption\n"
      "        Issuer: CN = X\n"
      "        Validity\n"
      "            Not Before: Mar  1 10:00:00 2012 GMT\n"
      "            Not After : Mar  1 10:00:00 2022 GMT\n"
      "        Subject: CN = Y\n"
      "        Subject Public Key Info:\n"
      "                Modulus:\n"
      "                    00:aa\n";
  // Follows the last extension, so whichever field stands last in a case must end at this
  // signature line and not swallow the signature bytes.
  const std::string tail =
      "    Signature Algorithm: sha256WithRSAEncryption\n"
      "    Signature Value:\n"
      "        00:11:22\n\n";
  // What `head` must be reduced to. The blanks around "=" in the names stay, since only runs of
  // blanks are shortened.
  const std::string base =
      "Issuer: CN = X\n"
      "Validity Not Before: Mar 1 10:00:00 2012 GMT\n"
      "Validity Not After : Mar 1 10:00:00 2022 GMT\n"
      "Subject: CN = Y\n";
  struct Case {
    const char* what;
    std::string text;
    std::string summary;
  };
  // The extension order of the summary is fixed, not taken from the input: the third case prints
  // Extended Key Usage before the CRL points, yet expects it after them. In the second case
  // "keyid:" is dropped and the value moves up to its label's line. Carriage returns disappear,
  // and a text with no known field gives an empty summary.
  const Case cases[] = {
      {"no extensions", head + tail, base},
      {"older keyid form, key usage last",
       head +
           "        X509v3 extensions:\n"
           "            X509v3 Authority Key Identifier: \n"
           "                keyid:AB:CD\n\n"
           "            X509v3 Key Usage: critical\n"
           "                Non Repudiation\n" +
           tail,
       base + "Authority Key Identifier: AB:CD\nKey Usage: critical\nNon Repudiation\n"},
      {"subject key identifier last ends at the signature",
       head +
           "        X509v3 extensions:\n"
           "            X509v3 Extended Key Usage: \n"
           "                E-mail Protection\n"
           "            X509v3 CRL Distribution Points: \n"
           "                Full Name:\n"
           "                  URI:http://crl.example/ca.crl\n"
           "            X509v3 Subject Key Identifier: \n"
           "                01:02\n" +
           tail,
       base + "CRL Distribution Points: \nFull Name:\nURI:http://crl.example/ca.crl\n"
              "Extended Key Usage: \nE-mail Protection\n"
              "Subject Key Identifier: \n01:02\n"},
      {"CR line ends", "Issuer: CN = X\r\nValidity\r\n Not Before: A\r\n Not After : B\r\n",
       "Issuer: CN = X\nValidity Not Before: A\nValidity Not After : B\n"},
      {"nothing known", "hello\n\n  world\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // vtCertificateSummary rewrites its argument in place, while the table is const, so each round
    // works on a copy.
    std::string text = c.text;
    vtCertificateSummary(text);
    EXPECT_EQ(c.summary, text);
  }
}

TEST(CertSummary, ReplaceAll) {
  struct Case {
    const char* s;
    const char* find;
    const char* repl;
    const char* want;
  };
  // One pass, left to right, never looking again at inserted text. In the first case the four
  // blanks between b and c are taken as two pairs, each becoming one blank, so two remain. An
  // empty search string leaves the text as it is.
  const Case cases[] = {
      {"a  b    c", "  ", " ", "a b  c"},  // scans on after the replacement
      {"aaa", "a", "aa", "aaaaaa"},        // no endless growth
      {"keyid:1 keyid:2", "keyid:", "", "1 2"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ReplaceAll(c.s, c.find, c.repl)) << c.s;
}

// ---- UTF-8 ------------------------------------------------------------------------

TEST(Utf8, Decoder) {
  // A rejected sequence still reports a value and a length: the bits gathered and the bytes used
  // up to the failure. C1 BF gives 0x40 + 0x3F = 0x7F with length 2, although the result is -1.
  struct Case {
    std::string in;
    int result;
    int32_t codePoint;
    size_t length;
  };
  // Valid example: C3 AB gives (0x03 << 6) + 0x2B = 0xEB. The NUL case passes its length, because
  // a std::string built from a plain literal would stop at the NUL and be empty. "\xC3" and "A"
  // are separate literals, since A is a hex digit and would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      {"A", 0, 0x41, 1},
      {std::string("\0", 1), 0, 0, 1},
      {"\xC3\xAB", 0, 0xEB, 2},
      {"\xC2\x80", 0, 0x80, 2},
      {"\xDF\xBF", 0, 0x7FF, 2},
      {"\xE0\xA0\x80", 0, 0x800, 3},
      {"\xE1\x80\x80", 0, 0x1000, 3},
      {"\xED\xA0\x80", 0, 0xD800, 3},  // surrogate value accepted
      {"\xEF\xBF\xBD", 0, 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4},
      {"\xF1\x80\x80\x80", 0, 0x40000, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xC0\x80", -1, 0, 2},                 // overlong
      {"\xC1\xBF", -1, 0x7F, 2},              // overlong
      {"\xE0\x80\x80", -1, 0, 3},             // overlong
      {"\xF0\x80\x80\x80", -1, 0, 4},         // overlong
      {"\xF4\x90\x80\x80", -1, 0x110000, 4},  // above U+10FFFF
      {"\xEF\xBF\xBE", -1, 0xFFFE, 3},
      {"\xEF\xBF\xBF", -1, 0xFFFF, 3},
      {"\xF8\x88\x80\x80\x80", -1, 0x200000, 5},  // five bytes never valid
      {"\xFC\x84\x80\x80\x80\x80", -1, 0x4000000, 6},
      {"\x80", -1, 0x80, 1},  // continuation byte as lead
      {"\xFF", -1, 0xFF, 1},
      {"\xC3"
       "A",
       -1, 0x3, 1},  // not a continuation: pushed back
      {"\xE2\x82"
       "A",
       -1, 0x82, 2},
      {"\xE2\x82", -1, 0x82, 2},  // input ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // No case expects -7 or 99, so an output the decoder fails to write is noticed.
    int32_t cp = -7;
    size_t n = 99;
    EXPECT_EQ(c.result, vtUtf8Decode(reinterpret_cast<const unsigned char*>(c.in.data()),
                                     c.in.size(), &cp, &n));
    EXPECT_EQ(c.codePoint, cp);
    EXPECT_EQ(c.length, n);
  }
  int32_t cp = 0;
  size_t n = 0;
  // Empty input has its own answer, code point -1 and length 1. The length is nonzero although no
  // byte was there, so it must not be taken as a count of bytes read.
  EXPECT_EQ(-1, vtUtf8Decode(reinterpret_cast<const unsigned char*>(""), 0, &cp, &n));
  EXPECT_EQ(-1, cp);
  EXPECT_EQ(1u, n);
}

TEST(Utf8, Encoder) {
  struct Case {
    uint32_t codePoint;
    int result;
    std::string out;
  };
  // The result and the bytes are separate matters: 0xFFFE or 0x110000 return -1 but are still
  // encoded in full. Only 0x80000000 writes nothing, as the six-byte form holds at most 1 + 5 * 6
  // = 31 bits. Valid example: 0x20AC splits into 0x2, 0x02 and 0x2C, which gives E2 82 AC.
  const Case cases[] = {
      {0x41, 0, "A"},
      {0xEB, 0, "\xC3\xAB"},
      {0x7FF, 0, "\xDF\xBF"},
      {0x800, 0, "\xE0\xA0\x80"},
      {0xD800, 0, "\xED\xA0\x80"},
      {0x20AC, 0, "\xE2\x82\xAC"},
      {0xFFFE, -1, "\xEF\xBF\xBE"},
      {0xFFFF, -1, "\xEF\xBF\xBF"},
      {0x10000, 0, "\xF0\x90\x80\x80"},
      {0x10FFFF, 0, "\xF4\x8F\xBF\xBF"},
      {0x110000, -1, "\xF4\x90\x80\x80"},
      {0x3FFFFFF, -1, "\xFB\xBF\xBF\xBF\xBF"},
      {0x7FFFFFFF, -1, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000u, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePoint);
    // Eight bytes are more than the longest form in the table, six, so lack of room plays no part
    // here.
    unsigned char buf[8];
    size_t n = 99;
    EXPECT_EQ(c.result, vtUtf8Encode(c.codePoint, buf, sizeof buf, &n));
    // Must stop the test on a mismatch, because the next line reads n bytes from buf and a wrong
    // n, such as the initial 99, would run past its end.
    ASSERT_EQ(c.out.size(), n);
    EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(buf), n));
    // Every valid value decodes back to itself.
    if (c.result == 0) {
      int32_t cp = 0;
      size_t m = 0;
      EXPECT_EQ(0, vtUtf8Decode(buf, n, &cp, &m));
      EXPECT_EQ(static_cast<int32_t>(c.codePoint), cp);
      EXPECT_EQ(n, m);
    }
  }
  // Too little room: nothing written, the room needed reported.
  unsigned char small[2] = {0x11, 0x22};
  size_t n = 0;
  EXPECT_EQ(-1, vtUtf8Encode(0x20AC, small, sizeof small, &n));
  EXPECT_EQ(3u, n);
  // The full encoding would begin with E2 82, which differs from both fill bytes, so even a
  // partial write would show.
  EXPECT_EQ(0x11, small[0]);
  EXPECT_EQ(0x22, small[1]);
}

// ---- listing and card information through a module ----------------------------

TEST(CertListing, NeedsAnOpenSession) {
  // The session belongs to the library as a whole, not to a test object. Closing it first makes
  // the outcome independent of tests run earlier in the same process.
  vtFinalize();
  // The old content shows that a failing call clears the output instead of leaving it untouched.
  std::string out = "stale";
  vtFindCertsInfo(out);
  EXPECT_EQ(vt::err::kNotInitialised, vtGetLastError());
  EXPECT_EQ("", out);
  out = "stale";
  EXPECT_EQ(-1, vtCardInfoText(out));
  EXPECT_EQ(vt::err::kNotInitialised, vtGetLastError());
  EXPECT_EQ("", out);
}

// Description of the SoftHSM2 slot holding the token with the given label,
// usable as reader filter of vtInitialize.
std::string softHsmSlotDescription(const std::string& module, const std::string& label) {
  // Loads and initialises the module on its own, apart from the library under test. It must
  // therefore run while no session is open on that module: PKCS#11 refuses a second C_Initialize
  // in one process. Any failure, or no matching token, gives an empty string, which the callers
  // assert against.
  void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return {};
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST* fn = nullptr;
  std::string found;
  if (getList && getList(&fn) == CKR_OK && fn->C_Initialize(nullptr) == CKR_OK) {
    CK_ULONG n = 0;
    // With a null buffer the call only reports the number of slots; the second call fills the
    // vector. CK_TRUE limits both to slots with a token present.
    fn->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> slots(n);
    fn->C_GetSlotList(CK_TRUE, slots.data(), &n);
    for (CK_ULONG i = 0; i < n && found.empty(); ++i) {
      CK_TOKEN_INFO ti;
      CK_SLOT_INFO si;
      if (fn->C_GetTokenInfo(slots[i], &ti) != CKR_OK || fn->C_GetSlotInfo(slots[i], &si) != CKR_OK)
        continue;
      // PKCS#11 text fields have a fixed width, are padded with blanks and carry no NUL, so the
      // size must be given. Trimming "Orvo Test" finds its last character at index 8 and keeps 9.
      // A label of blanks only gives npos + 1 = 0, an empty string.
      std::string tl(reinterpret_cast<char*>(ti.label), sizeof ti.label);
      if (tl.substr(0, tl.find_last_not_of(' ') + 1) != label) continue;
      std::string d(reinterpret_cast<char*>(si.slotDescription), sizeof si.slotDescription);
      found = d.substr(0, d.find_last_not_of(' ') + 1);
    }
    // Releases the module so that vtInitialize can initialise it afresh, and has to come before
    // dlclose, since `fn` points into the loaded library.
    fn->C_Finalize(nullptr);
  }
  dlclose(h);
  return found;
}

class SoftHsmListing : public ::testing::Test {
 protected:
  // When an ASSERT fails here, gtest skips the test body but still runs TearDown, so vtFinalize is
  // also called after a failed vtInitialize.
  void SetUp() override {
    const auto& hsm = orvo::testing::testSoftHsm();
    module_ = std::string(hsm.module);
    filter_ = softHsmSlotDescription(module_, "Orvo Test");
    // Without this check an unknown token would surface later, as a confusing result of
    // vtInitialize with an empty filter.
    ASSERT_FALSE(filter_.empty());
    ASSERT_EQ(0, vtInitialize(filter_.c_str(), module_.c_str(), 0)) << vtErrorText();
  }
  void TearDown() override { vtFinalize(); }
  std::string module_, filter_;
};

TEST_F(SoftHsmListing, ListsEveryCertificateOfTheToken) {
  std::string out;
  vtFindCertsInfo(out);
  ASSERT_EQ(0, vtGetLastError()) << vtErrorText();
  // Nine certificates, more than a fixed table of six would hold.
  const char* labels[] = {"DS0", "CNS0", "ENC", "EXP", "FAR", "S16", "NKU", "R1024", "R3072"};
  EXPECT_EQ(9u, countOf(out, "Label : "));
  EXPECT_EQ(9u, countOf(out, "CKA_ID : "));
  EXPECT_EQ(9u, countOf(out, "Issuer: C=IT, O=Orvo Test, CN=Orvo Test Root CA\n"));
  for (const char* l : labels) {
    // On this token label and CKA_ID hold the same text, so one string checks both lines and that
    // they stand together.
    EXPECT_NE(std::string::npos, out.find(std::string("Label : ") + l + "\nCKA_ID : " + l + "\n"))
        << l;
  }
  // The ending tells similar names apart: "ROSSI MARIO/" goes on with a serial number, while
  // "ROSSI MARIO auth" ends its line.
  for (const char* cn :
       {"CN=ROSSI MARIO/", "CN=ROSSI MARIO auth\n", "CN=FAR SIGNER\n", "CN=NO KEYUSAGE\n"})
    EXPECT_NE(std::string::npos, out.find(cn)) << cn;
  EXPECT_NE(std::string::npos, out.find("Key Usage: critical\nKey Encipherment\n"));
  // The year 2060 lies beyond UTCTime, whose two-digit years end at 2049, so this covers a date in
  // the longer GeneralizedTime form.
  EXPECT_NE(std::string::npos, out.find("Validity Not After : Dec 31 23:59:59 2060 GMT\n"));
  EXPECT_EQ(std::string::npos, out.find("X509v3 "));
  // The listing works again on the same session (the search was closed).
  std::string again;
  // A PKCS#11 session allows one object search at a time, so a search left open would make the
  // next C_FindObjectsInit fail. Comparing the whole texts also shows that the order is
  // repeatable.
  vtFindCertsInfo(again);
  EXPECT_EQ(out, again);
}

TEST_F(SoftHsmListing, CardInformation) {
  std::string out;
  ASSERT_EQ(0, vtCardInfoText(out)) << vtErrorText();
  // Only the major version is fixed; the minor one depends on the installed SoftHSM2.
  EXPECT_EQ(0u, out.find("Library Information:\n            > Cryptoki Version:    2.")) << out;
  EXPECT_NE(std::string::npos, out.find("            > Manufacturer Id:     SoftHSM")) << out;
  EXPECT_NE(std::string::npos, out.find("            > Slot Description:    " + filter_)) << out;
  // Fields are shown blank-padded as the module stores them.
  EXPECT_NE(std::string::npos,
            out.find("            > Label:                Orvo Test" + std::string(23, ' ') + "\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("            > Flags:                CKF_RNG CKF_LOGIN_REQUIRED "
                     "CKF_USER_PIN_INITIALIZED CKF_RESTORE_KEY_NOT_NEEDED \n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("            > Max R/W sessions      ")) << out;
  EXPECT_EQ('\n', out.back());
}

// Uses no fixture, because SoftHsmListing opens the token "Orvo Test" and this test needs another
// one. After the session opens there are only EXPECTs, so vtFinalize at the end is reached even
// when a check fails.
TEST(SoftHsmListingOther, TokenWithOneCertificateAndNoLeftovers) {
  const auto& hsm = orvo::testing::testSoftHsm();
  const std::string module(hsm.module);
  const std::string filter = softHsmSlotDescription(module, "Orvo Second");
  ASSERT_FALSE(filter.empty());
  ASSERT_EQ(0, vtInitialize(filter.c_str(), module.c_str(), 0)) << vtErrorText();
  std::string out;
  vtFindCertsInfo(out);
  EXPECT_EQ(0, vtGetLastError());
  // Label and id of the other token's certificate must come out exactly once.
  EXPECT_EQ(1u, countOf(out, "Label : DS1\nCKA_ID : DS1\n"));
  EXPECT_NE(std::string::npos,
            out.find("Issuer: C=IT, O=Orvo Test, CN=Orvo Test Intermediate CA\n"));
  vtFinalize();
}

// ---- fakep11 ---------------------------------------------------------------------

class FakeListing : public ::testing::Test {
 protected:
  // Writes the script, loads fakep11 and opens the session on its first
  // present slot.
  void open(const std::string& script) {
    dir_ = std::string(orvo::testing::makePrivateTempDir("certlist"));
    const std::string path = dir_ + "/script";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the module is loaded.
    std::ofstream(path) << script;
    // The module runs in this process and so sees the variable, which must be set before
    // vtInitialize loads it.
    setenv("ORVO_FAKEP11_SCRIPT", path.c_str(), 1);
    // A failing ASSERT leaves only this helper; the calling test goes on and its own checks then
    // fail as well.
    ASSERT_EQ(0, vtInitialize(nullptr, std::string(orvo::testing::fakeP11Path()).c_str(), 0))
        << vtErrorText();
  }
  // The session closes first and the variable goes after it, so that this script can't reach a
  // later test.
  void TearDown() override {
    vtFinalize();
    unsetenv("ORVO_FAKEP11_SCRIPT");
  }
  // Builds the script lines of one certificate object. cert(0, 1, "ds1.pem", "02", "B") gives four
  // lines starting with "slot.0.object.1", for class, file, id and label. The id is written in
  // hex, so "41" becomes the single byte "A".
  static std::string cert(int slot, int index, const char* file, const char* idHex,
                          const char* label) {
    const std::string p = "slot." + std::to_string(slot) + ".object." + std::to_string(index);
    return p + ".class = cert\n" + p +
           ".file = " + std::string(orvo::testing::testPki().path(file)) + "\n" + p +
           ".id = " + idHex + "\n" + p + ".label = " + label + "\n";
  }
  std::string dir_;
};

TEST_F(FakeListing, TokenWithoutCertificatesGivesAnEmptyText) {
  open("slot.0.token.label = Empty\n");
  std::string out = "stale";
  vtFindCertsInfo(out);
  // A failed listing leaves the text empty too, so only the error code 0 marks this as success.
  EXPECT_EQ(0, vtGetLastError());
  EXPECT_EQ("", out);
}

TEST_F(FakeListing, CertificatesInModuleOrder) {
  std::string script;
  const char* files[] = {"ds0.pem", "cns0.pem",     "enc.pem",        "expired.pem",
                         "far.pem", "serial16.pem", "nokeyusage.pem", "ds1.pem"};
  for (int i = 0; i < 8; ++i) {
    char id[8];
    // Two hex digits and the NUL fit easily: i runs from 0 to 7, giving ids 41 to 48, which the
    // listing shows as "A" to "H".
    std::snprintf(id, sizeof id, "%02X", 0x41 + i);  // "A", "B", ...
    script += cert(0, i, files[i], id, ("Cert " + std::to_string(i)).c_str());
  }
  open(script);
  std::string out;
  vtFindCertsInfo(out);
  ASSERT_EQ(0, vtGetLastError()) << vtErrorText();
  // Each entry is searched for only behind the one before, so a changed order fails even when all
  // eight are present. The pattern ends at "Issuer: " because the last certificate comes from a
  // different CA.
  size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    std::string entry = "Label : Cert " + std::to_string(i) +
                        "\nCKA_ID : " + std::string(1, static_cast<char>('A' + i)) + "\nIssuer: ";
    size_t p = out.find(entry, pos);
    ASSERT_NE(std::string::npos, p) << entry;
    pos = p + entry.size();
  }
}

TEST_F(FakeListing, SearchFailureReturnsNoText) {
  // The second C_FindObjects call fails, when the search is already under way. Later calls
  // succeed, which lets the same session list both certificates afterwards.
  open(cert(0, 0, "ds0.pem", "01", "A") + cert(0, 1, "ds1.pem", "02", "B") +
       "fail.C_FindObjects@2 = CKR_DEVICE_ERROR\n");
  std::string out = "stale";
  vtFindCertsInfo(out);
  // The module's own return code is passed on unchanged through vtGetLastError.
  EXPECT_EQ(static_cast<int64_t>(CKR_DEVICE_ERROR), vtGetLastError());
  EXPECT_EQ("", out);
  // The search was closed: the next listing works.
  vtFindCertsInfo(out);
  EXPECT_EQ(static_cast<int64_t>(CKR_OK), vtGetLastError());
  EXPECT_EQ(2u, countOf(out, "Label : "));
}

TEST_F(FakeListing, SearchInitFailure) {
  open(cert(0, 0, "ds0.pem", "01", "A") + "fail.C_FindObjectsInit = CKR_DEVICE_MEMORY\n");
  std::string out;
  vtFindCertsInfo(out);
  EXPECT_EQ(static_cast<int64_t>(CKR_DEVICE_MEMORY), vtGetLastError());
  EXPECT_EQ("", out);
}

TEST_F(FakeListing, UnreadableValueStopsTheListing) {
  open(cert(0, 0, "ds0.pem", "01", "A") + "fail.C_GetAttributeValue = CKR_DEVICE_ERROR\n");
  std::string out = "stale";
  vtFindCertsInfo(out);
  // Unlike a failed search, a failed attribute read is reported with the library's own code
  // instead of the module's CKR_DEVICE_ERROR.
  EXPECT_EQ(vt::err::kCertificateRead, vtGetLastError());
  EXPECT_EQ("", out);
}

TEST_F(FakeListing, TokenGoneClosesTheSession) {
  // The first C_GetSlotInfo belongs to vtInitialize.
  open(cert(0, 0, "ds0.pem", "01", "A") + "fail.C_GetSlotInfo@2 = CKR_DEVICE_REMOVED\n");
  std::string out;
  vtFindCertsInfo(out);
  EXPECT_EQ(1070, vtGetLastError());
  EXPECT_EQ("", out);
  vtFindCertsInfo(out);  // the module was unloaded
  EXPECT_EQ(vt::err::kNotInitialised, vtGetLastError());
}

TEST_F(FakeListing, CardInformationFlagsAndIdentities) {
  // The slot id 0x80000001 is 2147483649, one above 2^31, so printing it as a signed 32-bit number
  // would give a negative value and fail the checks below.
  open(
      "info.manufacturer = Orvo Fake\n"
      "info.description = Fake module\n"
      "slot.0.id = 0x80000001\n"
      "slot.0.description = Reader One\n"
      "slot.0.manufacturer = Slot Maker\n"
      "slot.0.removable = no\n"
      "slot.0.token.label = Firma\n"
      "slot.0.token.manufacturer = Token Maker\n"
      "slot.0.token.model = M4\n"
      "slot.0.token.serial = 0042\n");
  std::string out;
  ASSERT_EQ(0, vtCardInfoText(out)) << vtErrorText();
  // Records a failure without stopping, so one run shows each missing line along with the complete
  // text.
  auto has = [&](const std::string& line) {
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n---\n" << out;
  };
  // Rebuilds the module's blank padding: pad("M4", 16) adds 14 blanks. n must not be smaller than
  // the text, as the unsigned difference would wrap. The widths 16, 32 and 64 are those of the
  // PKCS#11 info structures.
  auto pad = [](const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); };
  has("            > Manufacturer Id:     " + pad("Orvo Fake", 32) + "\n");
  has("            > Library Description: " + pad("Fake module", 32) + "\n");
  // Joining several lines in one string also fixes their order and that nothing stands between
  // them. The two blanks between the flag words are part of the expected output.
  has("Slot Information for slot 2147483649:\n            > Slot Description:    " +
      pad("Reader One", 64) + "\n            > Manufacturer Id:     " + pad("Slot Maker", 32) +
      "\n            > Flags:               CKF_TOKEN_PRESENT  CKF_HW_SLOT\n");
  has("Token Information for slot 2147483649:\n            > Label:                " +
      pad("Firma", 32) + "\n            > Manufacturer Id:      " + pad("Token Maker", 32) +
      "\n            > Model:                " + pad("M4", 16) +
      "\n            > Serial Number:        " + pad("0042", 16) + "\n");
  // Only the table's flag words, in table order.
  has("            > Flags:                CKF_RNG CKF_LOGIN_REQUIRED CKF_USER_PIN_INITIALIZED \n");
}

TEST_F(FakeListing, CardInformationFailure) {
  // Failing only the second C_GetTokenInfo lets open() succeed, so the error meets vtCardInfoText,
  // which must then return no text at all.
  open("slot.0.token.label = X\nfail.C_GetTokenInfo@2 = CKR_DEVICE_ERROR\n");
  std::string out = "stale";
  EXPECT_EQ(-1, vtCardInfoText(out));
  EXPECT_EQ(static_cast<int64_t>(CKR_DEVICE_ERROR), vtGetLastError());
  EXPECT_EQ("", out);
}

}  // namespace
