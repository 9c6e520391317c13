// The remote certificate-check client against testing/netfix/certsrvfix.py:
// requests read back with xmllint, replies judged on the result document
// written out and read with xmllint --xpath.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "RawPeer.h"
#include "RevocationServerClient.h"
#include "TimeValue.h"
#include "XmlDocument.h"
#include "testsupport.h"

using orvo::testing::FixtureProcess;
using orvo::testing::makePrivateTempDir;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::sourceDir;
using orvo::testing::writeFile;

namespace {

uint16_t portOfUrl(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t unusedPort() {
  // The helper reports the port it bound through the pointer. Closing the descriptor straight away
  // leaves a number that was free a moment ago and has no listener behind it.
  uint16_t port = 0;
  ::close(boundLoopback(SOCK_STREAM, &port));
  return port;
}

// xmllint --xpath EXPR on FILE; "<error>" when xmllint refuses.
std::string xpath(const std::string& file, const std::string& expr) {
  std::string out;
  // Both arguments are quoted because the expressions hold quotes, brackets and '|', which the
  // shell would otherwise act on. The error text matches no expected value, so a refused document
  // shows up as a failed comparison.
  if (run("xmllint --xpath " + shellQuote(expr) + " " + shellQuote(file) + " 2>/dev/null", &out) !=
      0)
    return "<error>";
  // xmllint ends its output with a newline. Just one is removed, so the text compares equal to the
  // plain expected string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One fixture process with its own directory. dir is declared before process because the
// constructor passes it on the command line. The fixture numbers the request files from 1 in order
// of arrival, so a caller of request() must know how many requests came before.
struct Server {
  std::string dir = makePrivateTempDir("certsrv");
  std::unique_ptr<FixtureProcess> process;
  explicit Server(const std::string& download = "2") {
    process = std::make_unique<FixtureProcess>(
        sourceDir() + "/testing/netfix/certsrvfix.py",
        std::vector<std::string>{"--dir", dir, "--download", download, "--release", "3.1.4"},
        "CERTSRV_URL");
  }
  uint16_t port() const { return portOfUrl(process->url()); }
  std::string request(int n) const { return dir + "/request-" + std::to_string(n) + ".xml"; }
};

// The result document as a file.
std::string dumped(XmlDocument& doc) {
  // The counter runs on over the whole program, and every dump also gets a new directory, so no
  // result overwrites an earlier one.
  static int n = 0;
  const std::string path = makePrivateTempDir("certsrv-result") + "/r" + std::to_string(++n);
  writeFile(path, doc.dump(false));
  return path;
}

// The server process is shared by the whole suite, while gtest builds a new client and document
// for each test. The root element is opened before the document is handed over, so the client's
// fields land under /verifica, where the XPath expressions look for them.
struct CertServer : ::testing::Test {
  static void SetUpTestSuite() {
    // Set for the whole suite and put to 60 again at its end. It keeps the silent-server case down
    // to about two seconds.
    setServerClientTimeout(2);
    server_ = new Server;
  }
  static void TearDownTestSuite() {
    delete server_;
    setServerClientTimeout(60);
  }
  void SetUp() override {
    client.setHost("127.0.0.1");
    client.setPort(server_->port());
    doc.openElement("verifica");
    client.setResultDocument(&doc);
  }
  static Server* server_;
  RevocationServerClient client;
  XmlDocument doc;
};
Server* CertServer::server_;
// Doubles as the number of the newest request file. Each test must raise it once for every request
// that reaches the server, failed checks included, or a later request() call would read another
// test's file.
int gRequests = 0;  // requests the shared server has seen

// A check flag of 0 must put the matching skip element into the request and 255 must leave it out.
// The time-stamp flag picks the operation: 255 gives 102, 0 gives 101.
TEST_F(CertServer, RequestsCarryTheOperationTheSkipsAndTheCertificate) {
  struct Case {
    const char* name;
    uint8_t crl, caCrl, ocsp, validity, timeStamp;
    const char* opCode;
    const char* skips;
  } cases[] = {
      {"all checks", 255, 255, 255, 255, 0, "101", ""},
      {"no checks", 0, 0, 0, 0, 0, "101",
       "skipCheckCRL skipCheckCACRL skipOCSP skipCertValidityCheck"},
      {"time-stamp signer without OCSP", 255, 255, 0, 255, 255, "102", "skipOCSP"},
      {"CA CRL only skipped", 255, 0, 255, 255, 0, "101", "skipCheckCACRL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.setCheckCrl(c.crl);
    client.setCheckCaCrl(c.caCrl);
    client.setCheckOcsp(c.ocsp);
    client.setCheckValidity(c.validity);
    // The certificate text does two jobs: the fixture reads its reply from "errorCode=0", and
    // "<&>" would break the XML unless the client escapes it.
    EXPECT_EQ(client.checkCertificate("errorCode=0;MIIB<&>", c.timeStamp), 255);
    const std::string req = server_->request(++gRequests);
    EXPECT_EQ(run("xmllint --noout " + shellQuote(req)), 0);
    EXPECT_EQ(xpath(req, "string(/aubadeRequest/opCode)"), c.opCode);
    EXPECT_EQ(xpath(req, "string(/aubadeRequest/cert)"), "errorCode=0;MIIB<&>");
    // Rebuilt in the order of this list, whatever the order in the request, so the expected
    // strings in the table must keep that order.
    std::string skips;
    for (const char* s : {"skipCheckCRL", "skipCheckCACRL", "skipOCSP", "skipCertValidityCheck"})
      if (xpath(req, std::string("count(/aubadeRequest/") + s + ")") == "1")
        skips += (skips.empty() ? "" : " ") + std::string(s);
    EXPECT_EQ(skips, c.skips);
    // Catches elements nobody asked for. opCode and cert make 2, and the skips number one more
    // than the spaces between them: four skips have three spaces, so 2 + 3 + 1 = 6.
    EXPECT_EQ(
        xpath(req, "count(/aubadeRequest/*)"),
        std::to_string(2 + (skips.empty() ? 0 : std::count(skips.begin(), skips.end(), ' ') + 1)));
  }
}

// The certificate text scripts the reply. A result of 255 means a usable answer came, even
// "revoked"; the code is the reply's errorCode read as hex, 0xFFFFFFFF for no error, and 0x1436
// when the reply cannot be used.
TEST_F(CertServer, RepliesBecomeResultsCodesAndDocumentFields) {
  struct Case {
    const char* name;
    const char* cert;
    uint8_t reject;
    uint8_t result;
    // Wide enough to hold 0xFFFFFFFF as a positive number, so it is not compared as -1.
    int64_t code;
    const char* xpathExpr;  // on the result document
    const char* expected;
  } cases[] = {
      {"no error", "errorCode=0", 255, 255, 0xFFFFFFFF, "count(/verifica/*)", "0"},
      {"revoked is an answer", "errorCode=1408;crlRevocationDate=240102030405Z", 255, 255, 0x1408,
       "string(/verifica/crlRevocationDate)", "240102030405Z"},
      {"CA not found", "errorCode=140a", 255, 0, 0x140A,
       "concat(/verifica/errorMessage,'|',/verifica/status)", "Certificato di CA non trovato|KO"},
      {"expired CRL rejected", "errorCode=0;crlExpired=20240101000000Z", 255, 0, 0x1424,
       "string(/verifica/errorMessage)",
       "Almeno una delle CRL utilizzate nella verifica e' scaduta"},
      {"expired CRL accepted", "errorCode=0;crlExpired=20240101000000Z", 0, 255, 0xFFFFFFFF,
       "concat(/verifica/crlExpired,'|',count(/verifica/errorMessage))", "20240101000000Z|0"},
      {"no errorCode", "crlThisUpdate=240101000000Z", 255, 0, 0x1436,
       "concat(/verifica/errorMessage,'|',/verifica/status)",
       "aubadeServer non e' raggiungibile|KO"},
      {"OCSP time in UTCTime form", "errorCode=0;ocspThisUpdate=20240102030405Z", 255, 255,
       0xFFFFFFFF, "string(/verifica/ocspThisUpdate)", "240102030405Z"},
      {"code outside the table", "errorCode=14ff", 255, 0, 0x14FF, "string(/verifica/errorMessage)",
       "Errore interno"},
      {"placeholder text taken as it stands", "errorCode=1414", 255, 0, 0x1414,
       "string(/verifica/errorMessage)", "Data revoca: %s"},
      {"errorCode not strict hex", "errorCode=0x10", 255, 0, 0x1436,
       "string(/verifica/errorMessage)", "aubadeServer non e' raggiungibile"},
      {"suspended", "errorCode=1429;ocspHoldDate=20240102030405Z", 255, 255, 0x1429,
       "string(/verifica/ocspHoldDate)", "240102030405Z"},
      // A time the client reads that it cannot read is no answer: never a
      // revocation without its date, nor a date left out.
      {"revocation date it cannot read", "errorCode=1408;crlRevocationDate=241302030405Z", 255, 0, 0x1436,
       "concat(/verifica/errorMessage,'|',/verifica/status,'|',count(/verifica/crlRevocationDate))",
       "aubadeServer non e' raggiungibile|KO|0"},
      {"hold date with trailing bytes", "errorCode=1429;ocspHoldDate=20240102030405Zx", 255, 0, 0x1436,
       "concat(/verifica/status,'|',count(/verifica/ocspHoldDate))", "KO|0"},
      {"invalidity date on 30 February", "errorCode=1408;crlRevocationDate=240102030405Z;crlInvalidSince=240230000000Z",
       255, 0, 0x1436, "concat(/verifica/status,'|',count(/verifica/crlRevocationDate))", "KO|0"},
      {"OCSP time at hour 24", "errorCode=0;ocspThisUpdate=20240102240000Z", 255, 0, 0x1436,
       "string(/verifica/status)", "KO"},
      {"expired-certificates date with a second 61", "errorCode=0;expiredCertsOnCRL=20200101000061Z", 255, 0,
       0x1436, "string(/verifica/status)", "KO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case, since fields left by an earlier one would upset the counts. It
    // lives for one pass only, so the client must be given the new one before each check.
    XmlDocument result;
    result.openElement("verifica");
    client.setResultDocument(&result);
    client.setRejectExpiredCrl(c.reject);
    EXPECT_EQ(client.checkCertificate(c.cert, 0), c.result);
    // Counted for failing cases too: the server saw the request, whatever the client made of the
    // reply.
    ++gRequests;
    EXPECT_EQ(client.getErrorCode(), c.code);
    EXPECT_EQ(xpath(dumped(result), c.xpathExpr), c.expected);
  }
}

// The OCSP date, 2 January 2024, is the latest of the three but stands between the others in the
// text, so taking the first or the last one written would fail.
TEST_F(CertServer, TheLastRevocationDateOfTheReplyIsKept) {
  EXPECT_EQ(client.checkCertificate("errorCode=1408;crlHoldDate=230101000000Z;"
                                    "ocspRevocationDate=20240102030405Z;crlRevocationDate="
                                    "230601000000Z;expiredCertsOnCRL=20200101000000Z",
                                    0),
            255);
  ++gRequests;
  auto date = client.getRevocationDate();
  ASSERT_TRUE(date);
  // The returned array belongs to the caller; the unique_ptr frees it with delete[].
  std::unique_ptr<char[]> text(date->toGmtString("%Y%m%d%H%M%S"));
  EXPECT_STREQ(text.get(), "20240102030405");
  auto expired = client.getExpiredCertsOnCrlDate();
  ASSERT_TRUE(expired);
  std::unique_ptr<char[]> e(expired->toGmtString("%Y%m%d"));
  EXPECT_STREQ(e.get(), "20200101");
  // A later check without dates drops them.
  EXPECT_EQ(client.checkCertificate("errorCode=0", 0), 255);
  ++gRequests;
  EXPECT_FALSE(client.getRevocationDate());
  EXPECT_FALSE(client.getExpiredCertsOnCrlDate());
}

TEST(CertServerSession, OpeningGivesReleaseAndDownloadMode) {
  const char* texts[] = {"scarica una volta per sessione", "scarica quando e' scaduta",
                         "scarica sempre dalla rete", "usa solo quelle locali",
                         "Il controllo delLe CRL e' disabilitato"};
  // Modes 1 to 5 map to texts[mode - 1]. 0 and 6 lie just outside and must give no text; XPath
  // turns a missing attribute into "" as well.
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    // The mode is fixed when the fixture starts, so each one needs its own server, and its request
    // is number 1 there.
    Server server(std::to_string(mode));
    RevocationServerClient client;
    client.setHost("127.0.0.1");
    client.setPort(server.port());
    XmlDocument doc;
    doc.openElement("verifica");
    client.setResultDocument(&doc);
    ASSERT_EQ(client.openServerSession(), 255);
    const std::string result = dumped(doc);
    EXPECT_EQ(xpath(result, "string(/verifica/@serverRelease)"), "3.1.4");
    EXPECT_EQ(xpath(result, "string(/verifica/@downloadCRL)"),
              mode >= 1 && mode <= 5 ? texts[mode - 1] : "");
    EXPECT_EQ(xpath(server.request(1), "string(/aubadeRequest/opCode)"), "100");
    EXPECT_EQ(xpath(server.request(1), "count(/aubadeRequest/*)"), "1");
  }
}

TEST(CertServerSession, NobodyListeningOrNoHostIsUnreachable) {
  for (bool withHost : {true, false}) {
    SCOPED_TRACE(withHost);
    RevocationServerClient client;
    if (withHost) client.setHost("127.0.0.1");
    client.setPort(unusedPort());
    XmlDocument doc;
    doc.openElement("verifica");
    client.setResultDocument(&doc);
    EXPECT_EQ(client.openServerSession(), 0);
    EXPECT_EQ(client.getErrorCode(), 0x1436);
    EXPECT_EQ(client.checkCertificate("x", 0), 0);
    EXPECT_EQ(client.getErrorCode(), 0x1436);
    // Both failed calls write to the same document, so there are two error messages, and status[2]
    // is the one from checkCertificate.
    EXPECT_EQ(xpath(dumped(doc), "concat(count(/verifica/errorMessage),'|',/verifica/status[2])"),
              "2|KO");
  }
  RevocationServerClient client;
  client.setHost(std::string(129, 'a').c_str());  // refused, never cut
  // No result document is set on this client; the failure is still reported through the return
  // value and the code.
  EXPECT_EQ(client.openServerSession(), 0);
  EXPECT_EQ(client.getErrorCode(), 0x1436);
}

// A silent server keeps the connection open until the client closes it, so
// only the client's time-out ends that exchange.
TEST_F(CertServer, HostileRepliesFailAndSilenceEndsAtTheTimeOut) {
  EXPECT_EQ(client.getTimeout(), 2);  // the suite's, not the socket's default
  for (const char* mode : {"length", "badxml", "close", "silent"}) {
    SCOPED_TRACE(mode);
    // The mode travels in the certificate text, and all four kinds of failure must end in the same
    // result and code.
    EXPECT_EQ(client.checkCertificate((std::string("hostile=") + mode).c_str(), 0), 0);
    ++gRequests;
    EXPECT_EQ(client.getErrorCode(), 0x1436);
  }
  // The next exchange is a fresh connection with its own reply.
  EXPECT_EQ(client.checkCertificate("errorCode=1408", 0), 255);
  ++gRequests;
  // A revocation without any date is still an answer. In the reply table it is a date present but
  // unreadable that turns 0x1408 into 0x1436.
  EXPECT_EQ(client.getErrorCode(), 0x1408);
}

}  // namespace
