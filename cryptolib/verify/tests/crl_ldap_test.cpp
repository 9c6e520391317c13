// CRLs from a private slapd (testing/netfix/slapdfix.py): the URL forms of
// distribution points, with and without ";binary" (slapd answers a plain
// request under the ";binary" type), and the source time beside ldapsearch's modifyTimestamp;
// and a server whose search never ends, against the fetch deadline.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "CrlDownload.h"
#include "CrlTestSupport.h"
#include "LdapUrl.h"
#include "StoreCodes.h"
#include "TimeValue.h"

namespace {

using namespace verifytest;
using orvo::testing::writeFile;

TEST_F(StoreTest, CrlOverLdapAnswersForEveryUrlForm) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const int32_t inter = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
  CertificateStore::setCrlDownloadMode(3);
  CertificateStore::setNetworkTimeout(10);
  CrlWorld world;
  const std::string leaf = world.leaf("l", "inter", "5001");
  world.revoke("inter", leaf, "-crl_reason keyCompromise");
  world.crl("l.crl", "inter", -kDay, 7 * kDay);
  const std::string ldif = world.dir() + "/extra.ldif";
  const std::string crlFile = "file://" + world.www("l.crl");
  writeFile(ldif, "dn: cn=Path Inter,o=Orvo Test,c=IT\nobjectClass: cRLDistributionPoint\n"
                  "cn: Path Inter\ncertificateRevocationList;binary:< " + crlFile + "\n");
  orvo::testing::FixtureProcess slapd(orvo::testing::sourceDir() + "/testing/netfix/slapdfix.py",
                                      {orvo::testing::testPki().dir, "0", ldif}, "SLAPD_URL");
  std::string base = slapd.url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string stamp = sh("ldapsearch -x -LLL -H " + q(base) +
                               " -b 'cn=Path Inter,o=Orvo Test,c=IT' -s base modifyTimestamp | "
                               "sed -n 's/^modifyTimestamp: //p'");
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  const std::string dn = "/cn=Path%20Inter,o=Orvo%20Test,c=IT";
  for (const std::string& url :
       {base + dn + "?certificateRevocationList;binary", base + dn,
        base + dn + "?certificateRevocationList", base + dn + "?certificateRevocationList?base?(objectClass=*)",
        base + "/o=Orvo%20Test,c=IT?certificateRevocationList?one?(cn=Path%20Inter)"}) {
    SCOPED_TRACE(url);
    auto dp = pointOf({url});
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5001"), 255);
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5002"), 0);
    EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
    TimeValue* source = nullptr;
    std::unique_ptr<CertificateList> crl(store->fetchCrl(url.c_str(), &source));
    std::unique_ptr<TimeValue> sourceTime(source);
    ASSERT_NE(crl, nullptr);
    ASSERT_NE(sourceTime, nullptr);
    EXPECT_STREQ(sourceTime->getTextRef(), stamp.c_str());
  }
  for (const std::string& url : {std::string("ldap:///cn=Path%20Inter,o=Orvo%20Test,c=IT"),
                                 base + "/cn=Nobody,o=Orvo%20Test,c=IT", base + dn + "?cACertificate"}) {
    SCOPED_TRACE(url);
    auto dp = pointOf({url});
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5001"), 0);
    EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  }
  CertificateStore::setCrlDownloadMode(2);
}

// One LDAP message from the client (read whole, not looked at).
bool readClientMessage(int fd) {
  uint8_t head[6];
  if (::recv(fd, head, 2, MSG_WAITALL) != 2) return false;
  size_t n = head[1];
  if (n & 0x80) {
    const size_t count = n & 0x7F;
    if (count > 4 || ::recv(fd, head + 2, count, MSG_WAITALL) != static_cast<ssize_t>(count)) return false;
    n = 0;
    for (size_t i = 0; i < count; ++i) n = n << 8 | head[2 + i];
  }
  std::string rest(n, '\0');
  return n == 0 || ::recv(fd, rest.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The answer to any bind: success, message id 1.
constexpr uint8_t kBound[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};

// A loopback LDAP server that binds anyone, then answers a search with an
// empty entry every tenth of a second, never its end, until the client
// goes (closed) or stop is set.
class EndlessSearchServer {
 public:
  EndlessSearchServer() {
    listener_ = orvo::testing::loopbackListener(&port_, 4);
    if (listener_ < 0) ADD_FAILURE() << "listener";
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessSearchServer() {
    stop = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/cn=x"; }
  std::atomic<bool> stop{false}, closed{false};

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    static const uint8_t entry[] = {0x30, 0x09, 0x02, 0x01, 0x02, 0x64, 0x04, 0x04, 0x00, 0x30, 0x00};
    if (readClientMessage(fd) && ::send(fd, kBound, sizeof kBound, MSG_NOSIGNAL) == sizeof kBound &&
        readClientMessage(fd)) {
      while (!stop && ::send(fd, entry, sizeof entry, MSG_NOSIGNAL) == sizeof entry) usleep(100000);
      closed = !stop;
    }
    ::close(fd);
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One deadline bounds a whole LDAP download, whose search answers an entry
// every tenth of a second and never ends, well within each message's
// time-out: "Impossibile scaricare la CRL" (not fetched: "tempo scaduto") and the connection
// closed. A search that outlives the test's own generous bound stops the
// server and fails.
TEST_F(StoreTest, OneDeadlineBoundsAWholeLdapDownload) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const int32_t inter = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
  CertificateStore::setNetworkTimeout(5);
  CertificateStore::setCrlFetchDeadline(1000);
  EndlessSearchServer server;
  auto dp = pointOf({server.url()});
  auto search = std::async(std::launch::async, [&] { return store->searchCrl(dp.get(), inter, "5001"); });
  if (search.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the download outlived its deadline";
    server.stop = true;
  }
  EXPECT_EQ(search.get(), 0);
  // Not fetched (its cause, "tempo scaduto", noted on the search's thread).
  EXPECT_EQ(store->getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  for (int i = 0; i < 6000 && !server.closed; ++i) usleep(10000);
  EXPECT_TRUE(server.closed);
  CertificateStore::setCrlFetchDeadline(0);
}

// A loopback LDAP server that binds anyone and answers a search with one
// entry whose certificateRevocationList;binary value is `valueBytes` long
// (a SEQUENCE header, then zeros: no CRL), sent in pieces, then the search's
// end. Its own memory is one piece.
class LargeValueServer {
 public:
  explicit LargeValueServer(uint32_t valueBytes) : value_(valueBytes) {
    listener_ = orvo::testing::loopbackListener(&port_, 4);
    if (listener_ < 0) ADD_FAILURE() << "listener";
    thread_ = std::thread([this] { serve(); });
  }
  ~LargeValueServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const {
    return "ldap://127.0.0.1:" + std::to_string(port_) + "/cn=x?certificateRevocationList;binary";
  }
  // Once the client has gone: whether the whole entry and the search's end
  // were sent.
  bool deliveredAll() {
    if (thread_.joinable()) thread_.join();
    return delivered_;
  }

 private:
  // A header with a four-octet length.
  static std::string header(uint8_t tag, uint64_t length) {
    std::string h(1, static_cast<char>(tag));
    h += '\x84';
    for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    return h;
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    static const char done[] = {0x30, 0x0c, 0x02, 0x01, 0x02, 0x65, 0x07, 0x0a,
                                0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
    const std::string type = "certificateRevocationList;binary";
    const std::string crlHead = header(0x30, value_ - 6);
    const uint64_t valueElement = 6 + static_cast<uint64_t>(value_);
    const uint64_t vals = 6 + valueElement;
    const uint64_t attribute = 2 + type.size() + vals;
    const uint64_t attributes = 6 + attribute;
    const std::string name = std::string{0x04, 0x04} + "cn=x";
    const uint64_t entry = name.size() + 6 + attributes;
    const std::string id = std::string("\x02\x01\x02", 3);
    const uint64_t message = id.size() + 6 + entry;
    const std::string start = header(0x30, message) + id + header(0x64, entry) + name + header(0x30, attributes) +
                              header(0x30, attribute) + std::string(1, 0x04) +
                              std::string(1, static_cast<char>(type.size())) + type + header(0x31, valueElement) +
                              header(0x04, value_) + crlHead;
    bool ok = readClientMessage(fd) && sendAll(fd, reinterpret_cast<const char*>(kBound), sizeof kBound) &&
              readClientMessage(fd) &&
              sendAll(fd, start.data(), start.size());
    std::vector<char> piece(64 << 10, '\0');
    for (uint64_t left = value_ - crlHead.size(); ok && left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      ok = sendAll(fd, piece.data(), n);
      left -= n;
    }
    delivered_ = ok && sendAll(fd, done, sizeof done);
    // The client's unbind and close end the exchange.
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }
  uint32_t value_;
  bool delivered_ = false;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A 200 MB CRL value over LDAP costs memory flat in its size, as an HTTP
// body does: it goes to a scratch file as it arrives, and the LDAP message
// is never held whole. The value is no CRL: "Impossibile scaricare la CRL"
// (the reply not a CRL).
TEST_F(StoreTest, ALargeLdapCrlValueCostsMemoryFlatInItsSize) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const int32_t inter = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
  CertificateStore::setCrlDownloadMode(3);
  CertificateStore::setNetworkTimeout(60);
  constexpr uint32_t kValueBytes = 200u << 20;
  LargeValueServer server(kValueBytes);
  auto dp = pointOf({server.url()});
  const long growth = peakGrowthKb([&] {
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5001"), 0);
    EXPECT_EQ(store->getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
  });
  EXPECT_EQ(lastUnreachableCrl().cause, "la risposta non e' una CRL");
  CertificateStore::setCrlDownloadMode(2);
  EXPECT_TRUE(server.deliveredAll());
  if (growth < 0) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  // An eighth of the value: holding it once would cost eight times this.
  EXPECT_LT(growth, static_cast<long>(kValueBytes / 8 / 1024));
}

TEST(LdapUrl, PartsOfDistributionPointUrls) {
  LdapUrl u;
  ASSERT_TRUE(parseLdapUrl("LDAP://h.example:1389/cn=a%2Cb+sn=c,o=x?certificateRevocationList;binary?SUB?(cn=a%20b)", &u));
  EXPECT_EQ(u.host, "h.example");
  EXPECT_EQ(u.port, 1389);
  EXPECT_EQ(u.dn, "cn=a,b+sn=c,o=x");
  EXPECT_EQ(u.attribute, "certificateRevocationList;binary");
  EXPECT_EQ(u.scope, 2);
  EXPECT_EQ(u.filterName, "cn");
  EXPECT_EQ(u.filterValue, "a b");
  ASSERT_TRUE(parseLdapUrl("ldap://h/o=x", &u));
  EXPECT_EQ(u.port, 389);
  EXPECT_EQ(u.attribute, "certificaterevocationlist");
  EXPECT_EQ(u.scope, 0);
  EXPECT_TRUE(u.filterName.empty());
  ASSERT_TRUE(parseLdapUrl("ldap://h/o=x??one?objectClass=*", &u));
  EXPECT_EQ(u.scope, 1);
  EXPECT_TRUE(u.filterName.empty());
  for (const char* bad : {"ldap:///o=x", "http://h/o=x", "ldap://h:0/o=x", "ldap://h:99999/o=x",
                          "ldap://h/o=%zz", "ldap://h/o=x%", "ldap://h/o=x?a?base?(nofilter)",
                          "ldap://h/o=%00"})
    EXPECT_FALSE(parseLdapUrl(bad, &u)) << bad;
}

}  // namespace
