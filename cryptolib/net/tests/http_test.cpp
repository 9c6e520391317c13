// HTTP client against testing/netfix/httpfix.py: DER, Base64 and PEM
// objects, redirects and links, keep-alive and chunked replies, posts,
// the proxy, and hostile servers that must fail within the time-out.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "HttpClient.h"
#include "ProcessMemory.h"
#include "testsupport.h"

using namespace orvo::testing;

namespace {

constexpr int kLongerThanAnyHttpTest = 24 * 3600;  // seconds

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(makePrivateTempDir("httpfix"));
    const Pki& pki = testPki();
    std::string r = shellQuote(*root_);
    if (run("cp " + shellQuote(pki.path("ds0.der")) + " " + r + "/ds0.der && cp " + r +
            "/ds0.der " + r + "/small.der && cp " + r + "/ds0.der " + r +
            "/Mixed.DER && openssl base64 -in " + r + "/ds0.der -out " + r +
            "/ds0.b64 && openssl x509 -inform DER -in " + r + "/ds0.der -out " + r +
            "/ds0.pem && printf 'not base64 at all!\\n' > " + r +
            "/notder.txt && touch -d '2024-01-02 03:04:05Z' " + r + "/ds0.der") != 0)
      throw std::runtime_error("could not make the served files");
    // A 600 KB DER object: a SEQUENCE holding one OCTET STRING.
    std::string big = std::string("\x30\x83\x09\x27\xC5\x04\x83\x09\x27\xC0", 10);
    for (size_t i = 0; i < 600000; ++i) big += static_cast<char>(i * 31);
    std::ofstream(*root_ + "/big.der", std::ios::binary) << big;
    log_ = new std::string(*root_ + "/requests.log");
    server_ =
        new FixtureProcess(sourceDir() + "/testing/netfix/httpfix.py",
                           {"--root", *root_, "--log", *log_}, "HTTP_URL");
    httpSetTimeout(2);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->url() + path; }
  static std::string served(const std::string& name) { return readFile(*root_ + "/" + name); }
  static std::string bytes(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
  }
  static std::string* root_;
  static std::string* log_;
  static FixtureProcess* server_;
};
std::string* HttpTest::root_;
std::string* HttpTest::log_;
FixtureProcess* HttpTest::server_;

TEST_F(HttpTest, EveryFormAndRouteGivesTheSameObject) {
  struct Case {
    const char* path;
    const char* object;
  } cases[] = {
      {"/files/ds0.der", "ds0.der"},      {"/files/ds0.b64", "ds0.der"},
      {"/files/ds0.pem", "ds0.der"},      {"/files/Mixed.DER", "Mixed.DER"},
      {"/chunked/ds0.der", "ds0.der"},    {"/chunked/ds0.b64", "ds0.der"},
      {"/keepalive/ds0.b64", "ds0.der"},  {"/noclose/ds0.der", "ds0.der"},
      {"/redirect/3/ds0.pem", "ds0.der"}, {"/absredirect/Mixed.DER", "Mixed.DER"},
      {"/html/ds0.der", "ds0.der"},       {"/relhtml/ds0.b64", "ds0.der"},
      {"/files/big.der", "big.der"},      {"/chunked/big.der", "big.der"},
  };
  // The server keeps its connections open and the time-out is longer than
  // the test may run: an object ends where its length says, never at a close.
  httpSetTimeout(kLongerThanAnyHttpTest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Buffer b(4096);
    ASSERT_EQ(httpFetch(url(c.path).c_str(), &b), 255);
    EXPECT_EQ(bytes(b), served(c.object));
  }
  httpSetTimeout(2);
  // The mixed-case name went out as written.
  EXPECT_NE(readFile(*log_).find("\"/files/Mixed.DER\""), std::string::npos);
}

TEST_F(HttpTest, LastModifiedAsSentOrNone) {
  Buffer b(4096);
  char* lm = nullptr;
  ASSERT_EQ(httpGet(url("/files/ds0.der").c_str(), &b, &lm), 255);
  EXPECT_STREQ(lm, "Tue, 02 Jan 2024 03:04:05 GMT");
  delete[] lm;
  ASSERT_EQ(httpGet(url("/nolm/ds0.der").c_str(), &b, &lm), 255);
  EXPECT_EQ(lm, nullptr);  // no stand-in date
  lm = httpGetLastModified(url("/files/ds0.der").c_str(), nullptr);
  EXPECT_STREQ(lm, "Tue, 02 Jan 2024 03:04:05 GMT");
  delete[] lm;
  EXPECT_EQ(httpGetLastModified(url("/nolm/ds0.der").c_str(), nullptr), nullptr);
  EXPECT_EQ(httpGetLastModified(url("/status/404").c_str(), nullptr), nullptr);
}

// Error statuses, foreign schemes and hostile servers: 0, the Buffer left
// without garbage. The slow servers never end and send a byte well within
// each 2 seconds: only a time-out over the whole exchange ends them.
TEST_F(HttpTest, FailuresEndWithinTheTimeOut) {
  const std::string paths[] = {"/status/401",       "/status/403",   "/status/404", "/status/407",
                               "/status/500",       "/loop",         "/selflink",   "/otherscheme",
                               "/endless",          "/biglength",    "/bigder",     "/slowheaders",
                               "/slowbody",         "/manyheaders",  "/longline",   "/nostatus",
                               "/files/notder.txt", "/files/missing"};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    Buffer b(4096);
    char* lm = nullptr;
    EXPECT_EQ(httpGet(url(p).c_str(), &b, &lm), 0);
    EXPECT_EQ(lm, nullptr);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_LE(b.getCapacity(), 1u << 20);
  }
  Buffer b(16);
  EXPECT_EQ(httpFetch("ftp://127.0.0.1/x.crl", &b), 0);
  EXPECT_EQ(httpFetch("https://127.0.0.1/x.crl", &b), 0);
  EXPECT_EQ(httpFetch("ldap://127.0.0.1/x", &b), 0);
}

// One Deadline bounds a whole GET, redirections included, while each
// transfer's time-out is longer than the test: a body or a header that
// never ends, and nine redirections each answered after half a second,
// fail; the client closes the dribbling connection (the server logs it).
// Without a Deadline the redirections end at the object.
TEST_F(HttpTest, OneDeadlineBoundsTheWholeGet) {
  httpSetTimeout(kLongerThanAnyHttpTest);
  const std::string redirected = "/slowredirect/9/500/ds0.der";
  for (const std::string p : {"/slowbody", "/slowheaders", redirected.c_str()}) {
    SCOPED_TRACE(p);
    Buffer b(16);
    char* lm = nullptr;
    {
      const http::Deadline within(1000);
      EXPECT_EQ(httpGet(url(p).c_str(), &b, &lm), 0);
    }
    EXPECT_EQ(lm, nullptr);
    EXPECT_EQ(b.getLength(), 0u);
  }
  // The server saw both dribbling connections closed (polled, not timed).
  auto closed = [] {
    const std::string log = readFile(*log_);
    int n = 0;
    for (size_t at = 0; (at = log.find("\"CLOSED\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 6000 && closed() < 2; ++i) usleep(10000);
  EXPECT_GE(closed(), 2);

  Buffer b(16);
  ASSERT_EQ(httpFetch(url(redirected).c_str(), &b), 255);
  EXPECT_EQ(bytes(b), served("ds0.der"));
  httpSetTimeout(2);
}

TEST_F(HttpTest, PostsGiveTheStatusAndTheReplyObject) {
  const std::string der = served("ds0.der");
  const auto* body = reinterpret_cast<const uint8_t*>(der.data());
  const uint32_t n = static_cast<uint32_t>(der.size());
  // With a time-out longer than the test may run, the exchange waits for
  // nothing the server does not send.
  httpSetTimeout(kLongerThanAnyHttpTest);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    httpSetVersion(version);
    Buffer reply(64);
    EXPECT_EQ(httpPost(url("/echo").c_str(), "application/ocsp-request", body, n, &reply), 200);
    EXPECT_EQ(bytes(reply), der);
    EXPECT_EQ(httpPost(url("/status/500").c_str(), "text/plain", body, n, nullptr), 500);
  }
  httpSetTimeout(2);
  httpSetVersion(1);
  EXPECT_EQ(httpPostSimple("ftp://127.0.0.1/x", body, n), 10);
  EXPECT_EQ(httpPostSimple("http://127.0.0.1:1/x", body, n), 11);
  EXPECT_EQ(httpPut(url("/echo").c_str(), body, n), 200);
  EXPECT_EQ(httpsPost(url("/echo").c_str(), nullptr, body, n, nullptr), 11);
  std::string log = readFile(*log_);
  size_t post = log.find("\"method\": \"POST\", \"target\": \"/echo\"");
  ASSERT_NE(post, std::string::npos);
  size_t host = log.find("[\"Host\"", post), accept = log.find("[\"Accept\"", post);
  EXPECT_LT(host, accept);  // body requests send Host before Accept
  EXPECT_NE(log.find("[\"Content-Type\", \"application/ocsp-request\"]", post), std::string::npos);
}

TEST_F(HttpTest, ProxyGetsTheAbsoluteUriAndCredentials) {
  size_t colon = server_->url().rfind(':');
  int port = std::stoi(server_->url().substr(colon + 1));
  ASSERT_EQ(httpSetProxy("127.0.0.1", port, "u", "p"), 255);
  Buffer b(4096);
  EXPECT_EQ(httpFetch("http://ca.example.invalid/files/ds0.der", &b), 255);
  EXPECT_EQ(httpSetProxy(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(bytes(b), served("ds0.der"));
  std::string log = readFile(*log_);
  EXPECT_NE(log.find("\"target\": \"http://ca.example.invalid/files/ds0.der\""), std::string::npos);
  // printf u:p | base64
  EXPECT_NE(log.find("[\"Proxy-Authorization\", \"Basic dTpw\"]"), std::string::npos);
}

TEST(HttpUrl, ParsesPlainUrlsAndRefusesTheRest) {
  struct Case {
    const char* url;
    int ok, scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://ca.example:8080", 255, 1, "ca.example", 8080, "", ""},
      {"HTTP://ca.example/a+b%41%0d%0A.crl?x=1", 255, 1, "ca.example", 80, "/a bA\n.crl", "?x=1"},
      {"ldap://dir.example/cn=CA,o=X", 255, 2, "dir.example", 389, "cn=CA,o=X", ""},
      {"https://ca.example/x", 255, 3, "ca.example", 443, "/x", ""},
      {"http://ca.example:0/x", 0, 0, "", 0, "", ""},
      {"http://ca.example:65536/x", 0, 0, "", 0, "", ""},
      {"http://ca.example:80x/", 0, 0, "", 0, "", ""},
      {"http://ca\r\nexample/", 0, 0, "", 0, "", ""},
      {"http:///x", 0, 0, "", 0, "", ""},
      {"ftp://ca.example/x", 0, 0, "", 0, "", ""},
      {"see http://ca.example/x", 0, 0, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    http::Url u;
    ASSERT_EQ(parseUrl(c.url, &u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
  }
  http::Url u;
  EXPECT_EQ(parseUrl(("http://" + std::string(129, 'h') + "/").c_str(), &u), 0);
  char* d = urlDecode("a%2Fb+c%0d");
  EXPECT_STREQ(d, "a/b c");
  delete[] d;
  char* h = makeBasicAuthHeader(0, "u", "p");
  EXPECT_STREQ(h, "Authorization: Basic dTpw");
  delete[] h;
  EXPECT_EQ(makeBasicAuthHeader(1, "u", nullptr), nullptr);
  EXPECT_EQ(httpSetServerAuth("u", nullptr), 0);
  EXPECT_EQ(httpsSetProxy("p.example", 0, nullptr, nullptr), 0);
  Buffer b(16);
  char* lm = nullptr;
  EXPECT_EQ(httpsGet("https://127.0.0.1/x", &b, &lm), 0);
  EXPECT_EQ(httpsGetLastModified("https://127.0.0.1/x"), nullptr);
}

// Python's email parser reads the upload; the announced length is what
// went out.
// The body reaches the server byte for byte, and a parser that follows
// RFC 2046 / RFC 7578 without rewriting line ends (multipart_parts.py, over
// the raw body the server logged) finds the part's bytes unchanged: fixed
// bytes holding CR LF, a lone CR or LF and dash lines, and the day's DER.
TEST_F(HttpTest, MultipartUploadIsReadableAndMeasured) {
  struct Data {
    const char* what;
    std::string bytes;
  } datas[] = {
      {"the day's ds0.der", served("ds0.der")},
      {"CR LF inside", std::string("\x30\x0D\x0A\x02\x01\x05\x0D\x0A\x0D\x0A\xFF", 11)},
      {"CR LF at both ends", std::string("\x0D\x0A\x04\x02\xC3\xA9\x0D\x0A", 8)},
      {"lone CR, lone LF, a dash line", std::string("\x0D\x30\x0A\x0D\x0A--signa\x0D\x0A-", 15)},
  };
  struct Case {
    const char* field;
    const char* file;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "crl crl.crl %u\n"},
      {"nome", "/tmp/dir/ca.crl", "crl /ca.crl %u\nnome None 15\n"},
  };
  const std::string parts = makePrivateTempDir("multipart");
  for (const Data& d : datas) {
    const auto* data = reinterpret_cast<const uint8_t*>(d.bytes.data());
    const uint32_t n = static_cast<uint32_t>(d.bytes.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.what) + ": " + c.expected);
      std::string body = writeMultipartBody("crl", data, n, c.field, c.file);
      EXPECT_EQ(multipartLength("crl", n, c.field, c.file), body.size());
      EXPECT_EQ(httpPostMultipart(url("/echo?q=1").c_str(), "crl", data, n, c.field, c.file), 200);
      std::string log = readFile(*log_);
      size_t last = log.rfind("\"target\": \"/echo\"");  // no query on the upload
      ASSERT_NE(last, std::string::npos);
      EXPECT_NE(log.find("[\"Content-Length\", \"" + std::to_string(body.size()) + "\"]", last),
                std::string::npos);
      std::string out;
      ASSERT_EQ(run(orvo::testing::python() + " " + shellQuote(sourceDir() + "/testing/netfix/multipart_parts.py") +
                        " " + shellQuote(*log_) + " /echo signaCRL " + shellQuote(parts),
                    &out),
                0);
      EXPECT_EQ(readFile(parts + "/body.bin"), body);
      char want[128];
      std::snprintf(want, sizeof want, c.expected, n);
      EXPECT_EQ(out, want);
      EXPECT_EQ(readFile(parts + "/part0.bin"), d.bytes);
      if (c.file != nullptr) {
        EXPECT_EQ(readFile(parts + "/part1.bin"), c.file);
      }
    }
  }
}

std::string gBody;
std::string replyWithBody(int) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(gBody.size()) + "\r\n\r\n" + gBody;
}

// Base64 and PEM bodies are decoded as they arrive: armour lines skipped,
// white space dropped, anything else refused, and the result exactly one
// DER element (here 30 03 02 01 05, "MAMCAQU=").
TEST(HttpText, BodiesDecodeToExactlyOneElement) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  // A 30,000-byte element crosses the decoder's blocks.
  std::string big = "\x30\x82\x75\x2C\x04\x82\x75\x28";
  for (int i = 0; i < 30000 - 8; ++i) big += static_cast<char>(i * 13 + 1);
  const std::string dir = makePrivateTempDir("httptext");
  { std::ofstream(dir + "/big.der", std::ios::binary) << big; }
  std::string lines, oneLine;
  ASSERT_EQ(run("openssl base64 -in " + shellQuote(dir + "/big.der"), &lines), 0);
  ASSERT_EQ(run("openssl base64 -A -in " + shellQuote(dir + "/big.der"), &oneLine), 0);
  const std::vector<Case> cases = {
      {"plain", "MAMCAQU=", true},
      {"line feed", "MAMCAQU=\n", true},
      {"armour, CR LF", "-----BEGIN X-----\r\nMAMCAQU=\r\n-----END X-----\r\n", true},
      {"armour, split lines", "-----BEGIN X-----\nMAMC\nAQU=\n-----END X-----\n", true},
      {"armour without a final line feed", "-----BEGIN X-----\nMAMCAQU=\n-----END X-----", true},
      {"blanks inside and before", " MAMC\tAQU= ", true},
      {"a short dash line", "--\nMAMCAQU=", false},
      {"four dashes", "----\nMAMCAQU=", false},
      {"a dash inside a line", "MAMC-AQU=", false},
      {"foreign byte", "MAMCAQU=!", false},
      {"two elements", "MAMCAQU=MAMCAQU=", false},
      {"bytes after the element", "MAMCAQUF", false},
      {"cut group", "MAMCAQ", false},
      {"cut element", "MAMCAQ==", false},
      {"indefinite length", "MIAwAA==", false},
      {"only armour", "-----BEGIN X-----\n-----END X-----\n", false},
      {"64-column lines", lines, true},
      {"one line", oneLine, true},
  };
  http::setReplySource(replyWithBody);
  httpSetTimeout(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gBody = c.body;
    Buffer b(64);
    ASSERT_EQ(httpFetch("http://ca.example/x.crl", &b) == 255, c.ok);
    if (!c.ok) {
      EXPECT_EQ(b.getLength(), 0u);
      continue;
    }
    const std::string got(reinterpret_cast<const char*>(b.getData()), b.getLength());
    EXPECT_EQ(got, c.body.size() > 100 ? big : std::string("\x30\x03\x02\x01\x05", 5));
  }
  http::setReplySource(nullptr);
}

std::string replyWithoutLength(int) { return "HTTP/1.0 200 OK\r\n\r\n" + gBody; }

// An object's announced size is a claim: a reply announcing nearly the cap
// but sending a few bytes (as DER or as Base64 text) is refused without the
// client setting aside room for what it announced.
TEST(HttpText, AnnouncedSizeReservesNoRoomAhead) {
  const std::string der("\x30\x84\x0F\xFF\xFF\xF0\x02\x01\x05", 9);
  const std::vector<std::string> bodies = {der, "MIQP///wAgEF\n", "-----BEGIN X-----\nMIQP///wAgEF\n"};
  http::setReplySource(replyWithoutLength);
  httpSetTimeout(2);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    gBody = body;
    Buffer b(64);
    EXPECT_EQ(httpFetch("http://ca.example/x.crl", &b), 0);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_LE(b.getCapacity(), 1u << 20);
  }
  http::setReplySource(nullptr);
}

std::string notFound(int) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; }

// The complement of each byte, in place.
void invert(char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(~bytes[i]);
}

// The server and proxy passwords leave no copy behind: the header texts and
// the request heads that carried them are wiped once sent or replaced.
TEST(Http, CredentialsLeaveNoCopyBehind) {
  // The password is only ever held here inverted, but while in use.
  std::vector<unsigned char> needle;
  static const char kPlain[] = "Zq7-password-under-test-Xw4";  // read-only, not searched
  for (const char* c = kPlain; *c; ++c) needle.push_back(static_cast<unsigned char>(~*c));
  std::string password;
  password.reserve(needle.size());
  for (unsigned char c : needle) password += static_cast<char>(~c);
  char* header = makeBasicAuthHeader(0, "utente", password.c_str());
  ASSERT_NE(header, nullptr);
  const size_t skip = std::strlen("Authorization: Basic ");
  std::vector<unsigned char> encoded(header + skip, header + std::strlen(header));
  OPENSSL_cleanse(header, std::strlen(header));
  delete[] header;
  invert(reinterpret_cast<char*>(encoded.data()), encoded.size());

  ASSERT_EQ(httpSetServerAuth("utente", password.c_str()), 255);
  ASSERT_EQ(httpSetProxy("proxy.example", 3128, "utente", password.c_str()), 255);
  OPENSSL_cleanse(password.data(), password.size());
  // The stored headers are found: the search sees them while in use.
  EXPECT_TRUE(InProcessMemory(0, encoded, true));
  http::setReplySource(notFound);
  Buffer b(64);
  EXPECT_EQ(httpFetch("http://ca.example/x.crl", &b), 0);
  const uint8_t body[] = {0x30, 0x00};
  EXPECT_EQ(httpPost("http://ca.example/ocsp", "application/ocsp-request", body, 2, &b), 404);
  http::setReplySource(nullptr);
  EXPECT_EQ(httpSetServerAuth(nullptr, nullptr), 0);
  EXPECT_EQ(httpSetProxy(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(InProcessMemory(0, encoded, true));
  EXPECT_FALSE(InProcessMemory(0, needle, true));
}

}  // namespace
