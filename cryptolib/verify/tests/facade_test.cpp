// The verifier's plain functions: dispatch by kind, the result header,
// where the document goes (and that no earlier one survives a failure),
// server mode, and the small functions. Documents are read back with
// xmllint --xpath and checked against testing/verify/result.rng.
//
// The state is process-wide: every test sets the verifier up again.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "VerificationEngine.h"
#include "VerificationFacade.h"

namespace {

using namespace facadetest;

// Each test gets its own private folder, log and result path, and TearDown ends what the test left
// open. The class has a member called verify, yet verify::name still reaches the namespace,
// because a name before :: is looked up among namespaces and types only.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp keeps the test body from running, so no test goes on with a
    // verifier that was not set up. The first argument is the folder in which loadCaList keeps its
    // caCertsList; the last, 2, is the download mode that HeaderShowsEveryOption expects by
    // default.
    ASSERT_EQ(verify::initLibrary(dir.c_str(), nullptr, (dir + "/log.txt").c_str(), 2), 1);
    verify::setResultFile(out);
  }
  void TearDown() override {
    // A test may stop between verifyFile and finishVerification. The document left open must go,
    // or the next test's files would be added to it.
    verify::discardResult();
    // A null server turns server mode off; without this the tests after UnreachableServer would
    // depend on a port where nothing answers.
    verify::setServer(nullptr, 0);
  }
  // verifyAndReport into out; the document must pass the grammar.
  int verify(const std::string& input, const std::string& second = "") {
    // The grammar is checked whatever r is, since a refused file must still leave a document. Runs
    // that are to leave none, or no readable one at out, call verify::verifyAndReport directly
    // instead.
    const int r = verify::verifyAndReport(input, second, false);
    EXPECT_TRUE(grammarOk(out));
    return r;
  }
  std::string x(const std::string& expr) { return xpath(out, expr); }

  // Declared before out, whose initializer uses it: members are initialised in the order of their
  // declaration.
  std::string dir = orvo::testing::makePrivateTempDir("facade");
  std::string out = dir + "/output.xml";
};

// Gives back the full path, so that a file can be made right inside a table row or a call.
std::string put(const std::string& dir, const std::string& name, const std::string& bytes) {
  writeFile(dir + "/" + name, bytes);
  return dir + "/" + name;
}

// ASCII text in UTF-16LE after the bytes given.
std::string utf16le(const std::string& mark, const std::string& ascii) {
  std::string out = mark;
  // Appending the char '\0' adds a real zero byte, where the literal "\0" would add nothing. So
  // "<a" becomes 3C 00 61 00, which is right for ASCII alone, its high byte being zero.
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out;
}

// ---- dispatch ---------------------------------------------------------------

TEST_F(Facade, DispatchOfFilesNotVerifiedHere) {
  // The filler makes this file, like the XML ones below, longer than the 127-byte row, so that its
  // first bytes and not its size are what the row tests.
  const std::string m7m = put(dir, "a.m7m", "Mime-Version: 1.0\r\n" + std::string(200, 'x'));
  const std::string folder = dir + "/sub";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string unknown = "File di input con formato non conosciuto";
  const std::string unreadable = "Non e' possibile leggere il file";
  // A file read and found of no kind known here is not valid; one that
  // could not be read is not judged.
  struct {
    // Rows that stop after the message take kVerdictNotValid from the default below; only those
    // whose file cannot be read name kVerdictNotJudged.
    std::string what, input, second, message;
    verify::Verdict verdict = verify::kVerdictNotValid;
  } rows[] = {
      {"m7m with a detached document", m7m, corpusFile("doc.txt"), "Detached verify non permessa su file m7m"},
      {"XML without a signature", put(dir, "a.xml", "<?xml version=\"1.0\"?><a/>" + std::string(200, ' ')), "",
       "Il file non contiene nessuna XML Signature"},
      {"XML in UTF-16 without a signature",
       put(dir, "a16.xml", utf16le("\xFF\xFE", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>" + std::string(100, ' '))),
       "", "Il file non contiene nessuna XML Signature"},
      {"XML in UTF-16 with a DOCTYPE",
       put(dir, "d16.xml", utf16le("\xFF\xFE", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>" + std::string(100, ' '))),
       "", "File non conforme allo standard XML"},
      {"XML in UTF-8 with a byte-order mark without a signature",
       put(dir, "bom.xml", "\xEF\xBB\xBF<a/>" + std::string(200, ' ')), "", "Il file non contiene nessuna XML Signature"},
      {"data", corpusFile("enveloped.p7m"), "", unknown},
      {"127 bytes", put(dir, "short.p7m", std::string(127, '0')), "", unknown},
      {"missing", dir + "/missing.p7m", "", unreadable, verify::kVerdictNotJudged},
      {"folder", folder, "", unreadable, verify::kVerdictNotJudged},
      {"non-ASCII name", put(dir, "f\xC3\xAFl\xC3\xA9 \xE2\x82\xAC.p7m", std::string(127, '0')), "", unknown},
      {"a detached document missing", corpusFile("detached-v1.p7m"), dir + "/nodoc.txt", unreadable,
       verify::kVerdictNotJudged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(verify(row.input, row.second), 0);
    // Even a file that is refused gets its one signedData element, which carries the name, the
    // message and the KO.
    EXPECT_EQ(x("count(/aubade/signedData)"), "1");
    // The file that could not be read is the one named.
    const bool secondUnread = row.verdict == verify::kVerdictNotJudged && !row.second.empty();
    // The m7m row has a second file too, but its verdict is "not valid", so the input is named. In
    // the last row the input is readable and nodoc.txt is missing, so nodoc.txt is named.
    EXPECT_EQ(x("string(/aubade/signedData/@filename)"), secondUnread ? row.second : row.input);
    EXPECT_EQ(x("string(/aubade/signedData/errorMessage)"), row.message);
    EXPECT_EQ(x("string(/aubade/signedData/status)"), "KO");
    std::vector<std::string> lines;
    EXPECT_EQ(verify::resultSummary(&lines), row.verdict);
    // Stops the test here if there are no lines, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), row.verdict == verify::kVerdictNotJudged ? "could not verify" : "not valid");
  }
}

// A PKCS#7 and a CMS file reach their verifiers, named as they are.
TEST_F(Facade, SignedFilesReachTheirVerifiers) {
  // The literal is split after \xB6 because a hex escape takes every hex digit that follows: with
  // the "c" of "doc" joined on, it would be read as \xB6c, too large for a char.
  const std::string p7 = put(dir, "d\xC3\xB6" "c \xE2\x82\xAC.p7m", readFile(corpusFile("pkcs7.p7m")));
  // 1 says that a verifier took the file and the document was written, not that a signature is
  // good: the PDF without signatures below also gives 1, with status KO.
  EXPECT_EQ(verify(p7), 1);
  EXPECT_EQ(x("string(/aubade/signedData/@filetype)"), "PKCS7 file");
  EXPECT_EQ(x("string(/aubade/signedData/@filename)"), p7);
  verify(corpusFile("keyid.p7m"));
  EXPECT_EQ(x("string(/aubade/signedData/@filetype)"), "CMS file");

  // A PDF: its signatures each a signer; one without any is not valid.
  const char* pdfs = std::getenv("ORVO_PDF_CORPUS");
  // An unset or empty variable fails the test instead of skipping it, so a run without the corpus
  // cannot pass unnoticed.
  ASSERT_TRUE(pdfs && *pdfs);
  const std::string signedPdf = sh("ls " + shellQuote(pdfs) + "/ours-*.pdf | head -n 1");
  ASSERT_FALSE(signedPdf.empty());
  EXPECT_EQ(verify(signedPdf), 1);
  EXPECT_EQ(x("string(/aubade/signedData/@filetype)"), "PDF file");
  EXPECT_EQ(x("count(/aubade/signedData/signer) > 0"), "true");
  EXPECT_EQ(verify(put(dir, "plain.pdf", "%PDF-1.4\n" + std::string(200, ' '))), 1);
  EXPECT_EQ(x("string(/aubade/signedData/@filetype)"), "PDF file");
  EXPECT_EQ(x("count(/aubade/signedData/signer[status='OK'])"), "0");
  EXPECT_EQ(x("string(/aubade/signedData/status)"), "KO");
  std::vector<std::string> lines;
  EXPECT_EQ(verify::resultSummary(&lines), verify::kVerdictNotValid);
}

// ---- header -----------------------------------------------------------------

// The root's attributes in document order, as xmllint prints them
// (name="value" each), joined as name=value;...
std::string header(const std::string& file) {
  // The loop walks from one =" to the closing quote after it: ' a="1" b="2"' gives "a=1;b=2;".
  // Searching for the two characters together keeps a bare = inside a value from being taken for
  // the start of one.
  const std::string printed = xpath(file, "/aubade/@*");
  std::string all;
  size_t at = 0;
  while (true) {
    const size_t eq = printed.find("=\"", at);
    if (eq == std::string::npos) break;
    const size_t end = printed.find('"', eq + 2);
    // Skips the blank or newline that stands before each attribute's name, then cuts the name up
    // to the = and the value between the quotes.
    all += printed.substr(printed.find_first_not_of(" \n", at), eq - printed.find_first_not_of(" \n", at)) + "=" +
           printed.substr(eq + 2, end - eq - 2) + ";";
    at = end + 1;
  }
  return all;
}

// Each row compares the whole header as one string, so an attribute that is missing, added or out
// of order fails as surely as a wrong value.
TEST_F(Facade, HeaderShowsEveryOption) {
  // The header tells the options and not the file, so an input refused at once is enough here.
  const std::string input = put(dir, "short.p7m", std::string(127, '0'));
  auto row = [](const char* ca, const char* p7, const char* ts, const char* val, const char* sc,
                const char* aug, const char* jul, const char* nest, const char* download) {
    std::string s = std::string("release=3.3.15;releaseDate=22/10/2013;controlloCACRL=") + ca +
                    ";controlloCRLPKCS7=" + p7 + ";controlloCRLTS=" + ts + ";controlloValidita=" + val +
                    ";controlloSigningCertificateAttr=" + sc + ";controlloSHA1Agosto2010=" + aug +
                    ";controlloSHA1Luglio2011=" + jul + ";controlloFirmeAnnidiate=" + nest + ";";
    // With a null download the attribute itself is expected to be absent, not empty; the row with
    // all three CRL checks off needs this.
    if (download) s += std::string("downloadCRL=") + download + ";";
    return s;
  };
  const char* on = "abilitato";
  const char* off = "disabilitato";
  const char* expired = "scarica quando e' scaduta";
  struct {
    const char* what;
    // A plain function pointer: the lambdas in the rows convert to it only because they capture
    // nothing.
    void (*set)();
    std::string expected;
  } rows[] = {
      {"defaults", [] {}, row(on, on, on, on, off, on, "forte", "appiattito", expired)},
      {"CA CRL off", [] { verify::setCaCrlCheck(0); }, row(off, on, on, on, off, on, "forte", "appiattito", expired)},
      {"PKCS#7 CRL off", [] { verify::setCrlCheckPkcs7(0); }, row(on, off, on, on, off, on, "forte", "appiattito", expired)},
      {"PKCS#7 CRL mode 4", [] { verify::setCrlCheckPkcs7Mode(4); }, row(on, off, on, on, off, on, "forte", "appiattito", expired)},
      {"time-stamp CRL off", [] { verify::setCrlCheckTimeStamp(0); }, row(on, on, off, on, off, on, "forte", "appiattito", expired)},
      {"time-stamp CRL mode 4, then 1", [] { verify::setCrlCheckTimeStampMode(4); verify::setCrlCheckTimeStampMode(1); },
       row(on, on, on, on, off, on, "forte", "appiattito", expired)},
      {"validity skipped", [] { verify::setSkipValidityCheck(1); }, row(on, on, on, off, off, on, "forte", "appiattito", expired)},
      {"signing certificate checked", [] { verify::setSkipSigningCertificateCheck(0); },
       row(on, on, on, on, on, on, "forte", "appiattito", expired)},
      {"SHA-1 August 2010 skipped", [] { verify::setSkipSha1Aug2010(1); }, row(on, on, on, on, off, off, "forte", "appiattito", expired)},
      {"SHA-1 July 2011 weak", [] { verify::setSha1Jul2011Mode(1); }, row(on, on, on, on, off, on, "debole", "appiattito", expired)},
      {"SHA-1 July 2011 off", [] { verify::setSha1Jul2011Mode(0); }, row(on, on, on, on, off, on, off, "appiattito", expired)},
      {"SHA-1 July 2011 disabled", [] { verify::disableSha1Jul2011(1); }, row(on, on, on, on, off, on, off, "appiattito", expired)},
      {"nested", [] { verify::setNestedMode(2); }, row(on, on, on, on, off, on, "forte", "annidato", expired)},
      {"nesting off", [] { verify::setNestedMode(0); }, row(on, on, on, on, off, on, "forte", off, expired)},
      {"every CRL check off", [] { verify::setCaCrlCheck(0); verify::setCrlCheckPkcs7(0); verify::setCrlCheckTimeStamp(0); },
       row(off, off, off, on, off, on, "forte", "appiattito", nullptr)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Back to the defaults, then the setter.
    verify::setCaCrlCheck(1), verify::setCrlCheckPkcs7(1), verify::setCrlCheckTimeStamp(1);
    // The options outlast a run, so each one a row changes has to be put back here; a new row for
    // another option needs its reset added. For the signing certificate the default is 255, shown
    // as "disabilitato", while 0 turns the check on.
    verify::setSkipValidityCheck(0), verify::setSkipSigningCertificateCheck(255), verify::setSkipSha1Aug2010(0);
    // Mode 2 also undoes disableSha1Jul2011(1): the "nested" row comes right after it and expects
    // "forte" again.
    verify::setSha1Jul2011Mode(2), verify::setNestedMode(1);
    r.set();
    verify(input);
    EXPECT_EQ(header(out), r.expected);
  }
  struct {
    int mode;
    const char* text;
  } modes[] = {{0, nullptr},
               {1, "scarica una volta per sessione"},
               {2, expired},
               {3, "scarica sempre dalla rete"},
               {4, "usa solo quelle locali"}};
  // The last row above left all three CRL checks off, and then the header has no downloadCRL at
  // all, so they must be on before the modes can be seen.
  verify::setCaCrlCheck(1), verify::setCrlCheckPkcs7(1), verify::setCrlCheckTimeStamp(1);
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // The download mode is given at set-up only, so each mode needs a new initLibrary, followed by
    // the result path as in SetUp.
    ASSERT_EQ(verify::initLibrary(dir.c_str(), nullptr, nullptr, m.mode), 1);
    verify::setResultFile(out);
    verify(input);
    EXPECT_EQ(x("string(/aubade/@downloadCRL)"), m.text ? m.text : "");
    // string() of a missing attribute is empty as well, so only the count tells an absent
    // downloadCRL, as in mode 0, from an empty one.
    EXPECT_EQ(x("count(/aubade/@downloadCRL)"), m.text ? "1" : "0");
  }
}

// verifyFile adds to the open document and finishVerification writes it. The first file's 0 does
// not close the document: the second is added to the same root, whose attributes are written once.
TEST_F(Facade, TwoFilesOneDocument) {
  const std::string a = put(dir, "a.p7m", std::string(127, '0'));
  EXPECT_EQ(verify::verifyFile(a, "", false), 0);
  EXPECT_EQ(verify::verifyFile(corpusFile("pkcs7.p7m"), "", false), 1);
  EXPECT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out));
  EXPECT_EQ(x("count(/aubade)"), "1");
  EXPECT_EQ(x("count(/aubade/@release)"), "1");
  EXPECT_EQ(x("count(//comment())"), "2");
  EXPECT_EQ(x("count(/aubade/signedData)"), "2");
  EXPECT_FALSE(verify::finishVerification());  // nothing open any more
}

// ---- where the document goes ---------------------------------------------------

TEST_F(Facade, EmptyResultPathIsStandardOutput) {
  verify::setResultFile("");
  // Nothing is asserted until the capture has ended, so a failure cannot leave standard output
  // redirected or mix its message into the document.
  testing::internal::CaptureStdout();
  const int r = verify::verifyAndReport(put(dir, "a.p7m", std::string(127, '0')), "", false);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0);
  // The document as dumped, then a newline.
  ASSERT_GE(text.size(), 11u);
  // "</aubade>" is 9 characters and the two newlines make 11. The size is checked first because
  // size() - 11 would wrap around on a shorter text and substr would throw.
  EXPECT_EQ(text.substr(text.size() - 11), "</aubade>\n\n");
  writeFile(out, text);
  EXPECT_TRUE(grammarOk(out));
}

// No earlier document survives a run whose document cannot be written.
TEST_F(Facade, UnwritableResultLeavesNoEarlierDocument) {
  const std::string p7 = corpusFile("pkcs7.p7m");
  // Makes the earlier document that the failing run has to remove, and shows that this input gives
  // 1 when its result can be written.
  ASSERT_EQ(verify(p7), 1);
  ASSERT_EQ(access(out.c_str(), F_OK), 0);

  // The write fails (file size limit): the earlier document is gone.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
  // error that the code under test can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, to 16 bytes, less than the document needs. The hard limit
  // stays, so the old value can be restored without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for every file this process writes, so it is lifted before the first check on
  // the outcome.
  const int r = verify::verifyAndReport(p7, "", false);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r, 0);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that from counting as
  // a failed command.
  EXPECT_EQ(sh("ls -A " + shellQuote(dir) + " | grep -c tmp || true"), "0");  // no temporary left
  EXPECT_EQ(verify::resultSummary(nullptr), verify::kVerdictNone);

  // A missing folder.
  verify::setResultFile(dir + "/missing/output.xml");
  // Verifying succeeds because the result path matters only when the document is written;
  // finishVerification is where the missing folder shows.
  EXPECT_EQ(verify::verifyFile(p7, "", false), 1);
  EXPECT_FALSE(verify::finishVerification());

  // A read-only folder holding an earlier document (not for root).
  if (geteuid() != 0) {
    const std::string ro = dir + "/ro";
    ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
    writeFile(ro + "/output.xml", "<aubade/>\n");
    // With 0500 no entry can be made or removed in the folder, but the file itself stays writable.
    // The earlier document can therefore not be deleted, and is expected to be emptied in place.
    // Root is left out because permission bits do not bind it.
    ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
    verify::setResultFile(ro + "/output.xml");
    EXPECT_EQ(verify::verifyAndReport(p7, "", false), 0);
    EXPECT_EQ(readFile(ro + "/output.xml"), "");
    ::chmod(ro.c_str(), 0700);
  }
}

// Paths longer than 1023 characters are taken whole: the CA list and the
// result file are where they are named.
TEST_F(Facade, LongPaths) {
  // Each step adds 201 characters, so a dir of 40 ends at 1246 after six steps. A single name of
  // 200 stays below the usual limit of 255, so only the length of the whole path is tested.
  std::string deep = dir;
  while (deep.size() < 1200) deep += "/" + std::string(200, 'd');
  ASSERT_EQ(sh("mkdir -p " + shellQuote(deep) + " && echo ok"), "ok");
  ASSERT_EQ(verify::initLibrary(deep.c_str(), nullptr, nullptr, 2), 1);
  const std::string pki = corpus().dir + "/pki/";
  ASSERT_TRUE(verify::loadCaList(pki + "root.der"));
  EXPECT_FALSE(readFile(deep + "/caCertsList").empty());
  // verify() and x() read out at each call, so changing it here moves both to the deep path.
  out = deep + "/output.xml";
  verify::setResultFile(out);
  EXPECT_EQ(verify(corpusFile("pkcs7.p7m")), 1);
  EXPECT_EQ(x("count(/aubade/signedData)"), "1");
}

// The result file is never one of the files verified.
TEST_F(Facade, ResultFileThatIsTheInputIsRefused) {
  const std::string p7 = put(dir, "in.p7m", readFile(corpusFile("pkcs7.p7m")));
  const std::string doc = put(dir, "doc.txt", "hello\n");
  // Tries both roles: the result path is first the signed input, then the detached document given
  // beside it. Each must come through byte for byte, and the run must give 0.
  for (const std::string& victim : {p7, doc}) {
    const std::string before = readFile(victim);
    verify::setResultFile(victim);
    EXPECT_EQ(verify::verifyAndReport(p7, victim == doc ? doc : "", false), 0);
    EXPECT_EQ(readFile(victim), before);
  }
}

// ---- server mode ------------------------------------------------------------------

int closedPort() {
  // The port in the zeroed address is 0, so bind picks a free one and getsockname tells which.
  // Once the socket is closed nothing listens there, and a connection is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(Facade, UnreachableServer) {
  verify::setNetworkTimeout(2);
  // False does not mean unreachable: ReachableServer gets false for a server that answers. Whether
  // the server can be reached shows only in the run below.
  EXPECT_FALSE(verify::setServer("127.0.0.1", static_cast<uint16_t>(closedPort())));
  EXPECT_EQ(verify::verifyAndReport(corpusFile("pkcs7.p7m"), "", false), 0);
  EXPECT_TRUE(grammarOk(out));
  // The error stands directly under the root, with no signedData, because the run stops before the
  // file is looked at.
  EXPECT_EQ(x("string(/aubade/errorMessage)"), "aubadeServer non e' raggiungibile");
  EXPECT_EQ(x("string(/aubade/status)"), "KO");
  EXPECT_EQ(x("count(/aubade/signedData)"), "0");
  EXPECT_EQ(x("count(/aubade/@controlloCACRL)"), "1");
  EXPECT_EQ(x("count(/aubade/@downloadCRL)"), "0");
  // Nothing was judged: never "not valid" of the file, never valid.
  std::vector<std::string> lines;
  EXPECT_EQ(verify::resultSummary(&lines), verify::kVerdictNotJudged);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "could not verify");
  EXPECT_TRUE(verify::setServer(nullptr, 0));
}

// A server that answers: the run goes on, asked of it; the header shows
// the server's release and download mode.
TEST_F(Facade, ReachableServer) {
  const std::string requests = dir + "/requests";
  ASSERT_EQ(::mkdir(requests.c_str(), 0700), 0);
  orvo::testing::FixtureProcess server(orvo::testing::sourceDir() + "/testing/netfix/certsrvfix.py",
                                       {"--dir", requests, "--release", "9.9", "--download", "3"},
                                       "CERTSRV_URL");
  const std::string url = server.url();
  // Takes what follows the last colon: a URL ending in ":8080" gives 8080. stoi stops at the first
  // character that is no digit, so a path after the port would do no harm.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_FALSE(verify::setServer("127.0.0.1", static_cast<uint16_t>(port)));
  EXPECT_EQ(verify(corpusFile("pkcs7.p7m")), 1);
  EXPECT_EQ(x("count(/aubade/errorMessage)"), "0");
  EXPECT_EQ(x("count(/aubade/signedData)"), "1");
  // The text of mode 3, given to the server above, although SetUp asked for mode 2: in server mode
  // the server's setting is the one shown.
  EXPECT_EQ(x("string(/aubade/@downloadCRL)"), "scarica sempre dalla rete");
  EXPECT_EQ(x("string(/aubade/@serverRelease)"), "9.9");
  EXPECT_NE(readFile(requests + "/request-1.xml").find("100"), std::string::npos);
}

// ---- the small functions --------------------------------------------------------

TEST(FacadeFunctions, DetachedContentName) {
  // The input's folders go, then its signature extensions, in either case and repeatedly:
  // "doc.P7M.M7M" becomes "doc", while "doc.pdf.p7m" keeps ".pdf". Dots in folder names are left
  // alone, a trailing slash is not doubled, and an input that leaves no usable name gives an empty
  // string.
  struct {
    const char* folder;
    const char* input;
    const char* expected;
  } rows[] = {
      {"out", "a/b/doc.pdf.p7m", "out/doc.pdf"},
      {"out/a.p7m.d", "doc.txt.p7m", "out/a.p7m.d/doc.txt"},
      {"out/x.tsd", "dir.m7m/doc", "out/x.tsd/doc"},  // an input without "."
      {"out", "doc.P7M.M7M", "out/doc"},
      {"out/", "/abs/report.tsd", "out/report"},
      {"out", "a/.p7m", ""},
      {"out", "a/..", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(verify::detachedContentName(r.folder, r.input), r.expected) << r.input;
}

TEST_F(Facade, LogLevel) {
  // 255 turns logging off and reads back as -1; other values are capped, so 9 reads back as 7.
  verify::setLogLevel(255);
  EXPECT_EQ(verify::currentLogLevel(), -1);
  verify::setLogLevel(9);
  EXPECT_EQ(verify::currentLogLevel(), 7);
  verify::setLogLevel(3);
  EXPECT_EQ(verify::currentLogLevel(), 3);
  verify::setLogLevel(255);
  EXPECT_EQ(verify::currentLogLevel(), -1);
  EXPECT_EQ(verify(put(dir, "a.p7m", std::string(127, '0'))), 0);  // verifies without loggers
}

TEST_F(Facade, VerificationDate) {
  // The level is raised so that the message about a refused date reaches log.txt, which is read at
  // the end.
  verify::setLogLevel(7);
  auto* engine = verify::facadeEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(verify::setVerificationDate("200101120000Z"));
  ASSERT_TRUE(engine->verificationDate().has_value());
  // The text is YYMMDDhhmmssZ, here 1 January 2020 at 12:00 UTC: 1577836800 for midnight plus
  // 43200 for the twelve hours.
  EXPECT_EQ(*engine->verificationDate(), 1577880000);
  EXPECT_FALSE(verify::setVerificationDate("not a time"));
  EXPECT_EQ(*engine->verificationDate(), 1577880000);  // refused: nothing changes
  // Refused like the malformed text, but with another effect: this one is well formed, and it
  // clears the date set before instead of keeping it.
  EXPECT_FALSE(verify::setVerificationDate("491231235959Z"));
  EXPECT_FALSE(engine->verificationDate().has_value());
  EXPECT_NE(readFile(dir + "/log.txt").find("Data di verifica non valida"), std::string::npos);
  EXPECT_TRUE(verify::setVerificationDate(nullptr));
}

TEST(FacadeFunctions, ReleaseAndDirectNetworks) {
  EXPECT_STREQ(verify::getRelease(), "3.3.15");
  testing::internal::CaptureStdout();
  verify::printRelease();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\taubade Release 3.3.15\n");
  // Constant texts are never written to.
  static const char* const networks[] = {" 10.0.0.0 / 255.0.0.0 ", "192.168.1.0/255.255.255.0 rest", nullptr};
  // The array ends at its null pointer. Blanks around an address and text after the mask are
  // accepted, an entry without a mask is refused, and a null list counts as success. Since
  // literals may lie in read-only memory, the parser must not cut them in place.
  EXPECT_TRUE(verify::addDirectNetworks(networks));
  static const char* const bad[] = {"no mask here", nullptr};
  EXPECT_FALSE(verify::addDirectNetworks(bad));
  EXPECT_TRUE(verify::addDirectNetworks(nullptr));
}

// Set up twice: one device (one session on the soft token), a new verifier.
TEST_F(Facade, SetUpTwiceKeepsTheDevice) {
  const CK_ULONG sessions = softtoken::sessionsOpen();
  verify::VerificationEngine* first = verify::facadeEngine();
  ASSERT_EQ(verify::initLibrary(dir.c_str(), dir.c_str(), nullptr, 1), 1);
  // An unchanged count shows that the second set-up, though given other arguments, opened no
  // further session on the token.
  EXPECT_EQ(softtoken::sessionsOpen(), sessions);
  // Only checked for not being null: a new engine may get the old one's address, so comparing it
  // with first would prove nothing.
  EXPECT_NE(verify::facadeEngine(), nullptr);
  (void)first;
  verify::setResultFile(out);
  EXPECT_EQ(verify(corpusFile("pkcs7.p7m")), 1);
}

// Stands in for a module whose function list cannot be had: it fails without touching its
// argument. installRefusingProvider registers it the way installSoftToken does the working one.
CK_RV refusingProvider(CK_FUNCTION_LIST_PTR_PTR) { return CKR_FUNCTION_FAILED; }
void installRefusingProvider() { registerSoftTokenProvider(refusingProvider); }

// A provider that does not open: nothing is set up, nothing verified.
TEST(FacadeSetUp, ProviderThatWillNotOpen) {
  // The device is made once per process and then kept, so the refusal can be seen only if no
  // earlier test has set the verifier up.
  if (verify::facadeEngine()) GTEST_SKIP() << "the device of this process is made already";
  verify::setProviderInstaller(installRefusingProvider);
  EXPECT_EQ(verify::initLibrary(nullptr, nullptr, nullptr, 2), 0);
  // Without a verifier each of these calls must return its failure value and not reach for an
  // engine that is not there.
  EXPECT_EQ(verify::verifyFile(corpusFile("pkcs7.p7m"), "", false), 0);
  EXPECT_FALSE(verify::finishVerification());
  EXPECT_FALSE(verify::loadCaList(corpusFile("pkcs7.p7m")));
  // Once the provider opens, set-up succeeds.
  verify::setProviderInstaller(installSoftToken);
  EXPECT_EQ(verify::initLibrary(nullptr, nullptr, nullptr, 2), 1);
}

// ---- the CA list -----------------------------------------------------------------

TEST_F(Facade, TrustedListIsNotImportedUnverified) {
  const std::string pki = corpus().dir + "/pki/";
  const std::string ders = dir + "/cas.der";
  // root + inter as concatenated DER.
  ASSERT_EQ(sh("openssl x509 -in " + shellQuote(pki + "inter.pem") + " -outform DER > " +
               shellQuote(dir + "/inter.der") + " && cat " + shellQuote(pki + "root.der") + " " +
               shellQuote(dir + "/inter.der") + " > " + shellQuote(ders) + " && echo ok"),
            "ok");
  ASSERT_TRUE(verify::loadCaList(ders));
  const std::string list = dir + "/caCertsList";
  // The list as loadCaList wrote it; the refused imports below must leave exactly these bytes.
  const std::string before = readFile(list);
  ASSERT_FALSE(before.empty());
  // An XML list and a certificate of another CA.
  const std::string other = dir + "/other.pem";
  orvo::testing::seededKey(dir, "other", "rsa:2048");
  ASSERT_EQ(sh("openssl req -x509 -key " + shellQuote(dir + "/other.key") + " -set_serial 0x0A1 -out " +
               shellQuote(other) + " -subj /CN=Other -days 2 2>/dev/null && echo ok"),
            "ok");
  // A list with no signature at all, so no certificate given as its signer can make it acceptable.
  const std::string tsl = put(dir, "tsl.xml", "<?xml version=\"1.0\"?><TrustServiceStatusList/>" + std::string(200, ' '));
  std::vector<std::string> notes;
  EXPECT_FALSE(verify::importTrustedList(tsl, other.c_str(), &notes));
  // Checked with ASSERT so that notes[0] is read only if it exists.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], tsl + ": its XML signature does not verify as signed by " + other + " alone");
  EXPECT_FALSE(verify::importTrustedList(tsl, nullptr));
  EXPECT_EQ(readFile(list), before);
  // The certificate was not added: a certificate it issued is unknown.
  const std::string leaf = dir + "/leaf.der";
  // The CA file alone would not show a certificate added in memory only, so a leaf issued by the
  // other CA is used as a probe.
  orvo::testing::seededKey(dir, "leaf", "rsa:2048");
  ASSERT_EQ(sh("openssl req -new -key " + shellQuote(dir + "/leaf.key") + " -subj /CN=Leaf 2>/dev/null | "
               "openssl x509 -req -CA " + shellQuote(other) + " -CAkey " + shellQuote(dir + "/other.key") +
               " -set_serial 0x0A2 -days 2 -outform DER -out " + shellQuote(leaf) + " 2>/dev/null && echo ok"),
            "ok");
  const std::string leafDer = readFile(leaf);
  EXPECT_FALSE(verify::showCertificates(reinterpret_cast<const uint8_t*>(leafDer.data()),
                                        static_cast<uint32_t>(leafDer.size())));
  // The counter-check: a certificate from the loaded CA's own folder is accepted, so the refusal
  // of the leaf comes from its unknown issuer and not from a function that refuses everything.
  const std::string ds0 = readFile(pki + "ds0.der");
  EXPECT_TRUE(verify::showCertificates(reinterpret_cast<const uint8_t*>(ds0.data()),
                                       static_cast<uint32_t>(ds0.size())));
}

}  // namespace
