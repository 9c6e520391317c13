// SOCKS5 CONNECT through testing/netfix/socksfix.py to httpfix.py: the
// bytes on the wire, login, direct local networks and refusals.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "HttpClient.h"
#include "Hex.h"
#include "ProcessMemory.h"
#include "RawPeer.h"
#include "Socket.h"
#include "testsupport.h"

using namespace orvo::testing;

namespace {

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A documentation address that no local interface's network holds.
std::string remoteAddress() {
  for (const char* candidate : {"192.0.2.10", "198.51.100.10", "203.0.113.10"}) {
    in_addr a{};
    inet_pton(AF_INET, candidate, &a);
    bool local = false;
    ifaddrs* list = nullptr;
    getifaddrs(&list);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      if ((reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr & m) == (a.s_addr & m))
        local = true;
    }
    freeifaddrs(list);
    if (!local) return candidate;
  }
  return "";
}

struct Servers {
  std::string dir = makePrivateTempDir("socks");
  std::unique_ptr<FixtureProcess> http;
  Servers() {
    if (run("cp " + shellQuote(testPki().path("ds0.der")) + " " + shellQuote(dir) + "/ds0.der") !=
        0)
      throw std::runtime_error("could not copy the served file");
    http = std::make_unique<FixtureProcess>(sourceDir() + "/testing/netfix/httpfix.py",
                                            std::vector<std::string>{"--root", dir}, "HTTP_URL");
  }
  std::unique_ptr<FixtureProcess> socks(const std::string& log,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--to", std::to_string(portOf(http->url())), "--log",
                                  dir + "/" + log};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<FixtureProcess>(sourceDir() + "/testing/netfix/socksfix.py", args,
                                            "SOCKS_URL");
  }
  std::string log(const std::string& name) const { return readFile(dir + "/" + name); }
};

std::string hexOf(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  std::string hex = ToHex(reinterpret_cast<const unsigned char*>(&a.s_addr), 4);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

TEST(Socks, FetchesThroughTheProxyWithAndWithoutLogin) {
  Servers s;
  const std::string remote = remoteAddress();
  ASSERT_FALSE(remote.empty());
  const std::string want = readFile(s.dir + "/ds0.der");
  httpSetTimeout(5);
  struct Case {
    const char* user;
    const char* greeting;
    const char* login;
  } cases[] = {{nullptr, "050100", nullptr}, {"u", "05020002", "0101750170"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    const std::string log = std::string("log-") + c.greeting;
    auto proxy = c.user ? s.socks(log, {"--user", "u", "--password", "p"}) : s.socks(log);
    ASSERT_EQ(
        Socket::setSocksServer("127.0.0.1", portOf(proxy->url()), c.user, c.user ? "p" : nullptr),
        255);
    Buffer b(64);
    ASSERT_EQ(httpFetch(("http://" + remote + "/files/ds0.der").c_str(), &b), 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getLength()), want);
    ASSERT_EQ(httpFetch("http://crl.example.invalid:8080/files/ds0.der", &b), 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getLength()), want);
    std::string text = s.log(log);
    EXPECT_NE(text.find(std::string("\"greeting\": \"") + c.greeting + "\""), std::string::npos)
        << text;
    if (c.login) {
      EXPECT_NE(text.find(std::string("\"login\": \"") + c.login + "\""), std::string::npos)
          << text;
    }
    // ATYP 01 with the address, 03 with the counted name; the port high
    // byte first.
    EXPECT_NE(text.find("\"request\": \"05010001" + hexOf(remote) + "0050\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"request\": \"050100031363726c2e6578616d706c652e696e76616c69641f90\""),
              std::string::npos)
        << text;
  }
  // A local network is reached directly, whatever the SOCKS server does.
  ASSERT_EQ(Socket::setSocksServer("127.0.0.1", 1, nullptr, nullptr), 255);
  Buffer b(64);
  EXPECT_EQ(httpFetch((s.http->url() + "/files/ds0.der").c_str(), &b), 255);
}

TEST(Socks, RefusalsLeaveNothingOpen) {
  Servers s;
  const std::string remote = remoteAddress();
  struct Case {
    const char* mode;
    int result;
  } cases[] = {{"ff", 1}, {"atyp4", 1}, {"badver", 1}, {"refuse", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto proxy = s.socks(std::string("log-") + c.mode, {"--mode", c.mode});
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", portOf(proxy->url()), nullptr, nullptr), 255);
    const int before = openDescriptors();
    Socket sock;
    sock.setTimeout(2);
    EXPECT_EQ(sock.connect(remote.c_str(), 80), c.result);
    EXPECT_EQ(sock.isConnected(), 0);
    EXPECT_EQ(openDescriptors(), before);
  }
  // A wrong password is a refusal too; names over 255 bytes never go out.
  auto strict = s.socks("log-login", {"--user", "u", "--password", "p"});
  ASSERT_EQ(Socket::setSocksServer("127.0.0.1", portOf(strict->url()), "u", "wrong"), 255);
  Socket sock;
  EXPECT_EQ(sock.connect(remote.c_str(), 80), 1);
  EXPECT_EQ(sock.connect(std::string(256, 'n').c_str(), 80), 1);
  EXPECT_EQ(sock.isConnected(), 0);
  // The direct-network table takes 20 entries.
  int added = 0;
  while (Socket::addDirectNetwork("10.1.0.0", "255.255.0.0") == 255) ++added;
  EXPECT_LE(added, Socket::kMaxDirectNetworks);
  EXPECT_EQ(Socket::addDirectNetwork("10.2.0.0", "255.255.0.0"), 0);
}

// The SOCKS password leaves no copy behind: not in the login sent, not in
// the settings once it is replaced.
TEST(Socks, ThePasswordLeavesNoCopyBehind) {
  const std::string remote = remoteAddress();
  ASSERT_FALSE(remote.empty());
  // A server that takes any login and then hangs up.
  uint16_t port = 0;
  const int listener = boundLoopback(SOCK_STREAM, &port);
  ASSERT_GT(port, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::vector<unsigned char> needle(40);  // the password, held inverted
  for (size_t i = 0; i < needle.size(); ++i)
    needle[i] = static_cast<unsigned char>(~('a' + (i * 7 + 3) % 26));
  std::thread server([listener, n = needle.size()] {
    const int fd = ::accept(listener, nullptr, nullptr);
    unsigned char in[4 + 3 + 1 + 40];
    auto readAll = [fd](unsigned char* p, size_t k) {
      while (k > 0) {
        const ssize_t r = ::read(fd, p, k);
        if (r <= 0) return;
        p += r;
        k -= static_cast<size_t>(r);
      }
    };
    readAll(in, 4);
    (void)!::write(fd, "\x05\x02", 2);
    readAll(in, 3 + 1 + n);  // 01, the user "u" counted, the password counted
    OPENSSL_cleanse(in, sizeof in);
    (void)!::write(fd, "\x01\x00", 2);
    ::close(fd);
  });
  {
    std::string password;
    password.reserve(needle.size());
    for (unsigned char c : needle) password += static_cast<char>(~c);
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", port, "u", password.c_str()), 255);
    OPENSSL_cleanse(password.data(), password.size());
  }
  Socket sock;
  sock.setTimeout(5);
  EXPECT_NE(sock.connect(remote.c_str(), 80), 0);
  server.join();
  ::close(listener);
  // The allocator writes its own words over the start of a block it takes
  // back: the bytes after them are sought.
  const std::vector<unsigned char> tail(needle.begin() + 16, needle.end());
  EXPECT_TRUE(InProcessMemory(0, tail, true));  // the search sees it while set
  ASSERT_EQ(Socket::setSocksServer("127.0.0.1", 1, nullptr, nullptr), 255);
  EXPECT_FALSE(InProcessMemory(0, tail, true));
}

namespace {

// A plain UDP socket on 127.0.0.1: the far end of the datagram tests.
struct UdpPeer {
  uint16_t port = 0;
  int fd = boundLoopback(SOCK_DGRAM, &port);
  sockaddr_in last{};
  UdpPeer() {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  std::string receive() {
    std::string buf(65536, '\0');
    socklen_t len = sizeof last;
    ssize_t n = recvfrom(fd, &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&last), &len);
    return n < 0 ? "<nothing>" : buf.substr(0, static_cast<size_t>(n));
  }
  void answer(const std::string& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&last), sizeof last);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Socks, DatagramsGoThroughTheRelayOrDirectByteExact) {
  Servers s;
  const std::string remote = remoteAddress();
  ASSERT_FALSE(remote.empty());
  auto proxy = s.socks("log-udp");
  ASSERT_EQ(Socket::setSocksServer("127.0.0.1", portOf(proxy->url()), nullptr, nullptr), 255);
  UdpPeer far;
  Socket sender;
  sender.setTimeout(2);
  for (size_t size : {size_t{1}, size_t{1000}, size_t{60000}}) {
    SCOPED_TRACE(size);
    const std::string payload = pattern(size);
    ASSERT_EQ(sender.sendDatagramBytes(remote.c_str(), far.port, payload.data(), size), 0);
    EXPECT_EQ(far.receive(), payload);
    const std::string reply = pattern(size + 1).substr(1);
    far.answer(reply);
    std::string got(65536, '\0');
    size_t n = 0;
    ASSERT_EQ(sender.receiveDatagramBytes(&got[0], got.size(), 2, &n), 0);
    EXPECT_EQ(got.substr(0, n), reply);
  }
  // A name goes as ATYP 03; a Buffer's bytes from its read position.
  Buffer b;
  b.putBytes(reinterpret_cast<const uint8_t*>("skip-named"), 10);
  b.setPosition(5);
  ASSERT_EQ(sender.sendDatagram("udp.example.invalid", far.port, &b), 0);
  EXPECT_EQ(b.getPosition(), 10u);
  EXPECT_EQ(far.receive(), "named");
  // A reply longer than the room given is cut to it.
  far.answer(pattern(100));
  char small[10];
  size_t n = 0;
  ASSERT_EQ(sender.receiveDatagramBytes(small, sizeof small, 2, &n), 0);
  EXPECT_EQ(std::string(small, n), pattern(10));

  const std::string log = s.log("log-udp");
  EXPECT_EQ(count(log, "\"request\": \"05030001"), 1u) << log;  // one ASSOCIATE per Socket
  char port[5];
  std::snprintf(port, sizeof port, "%04x", far.port);
  EXPECT_EQ(count(log, "\"udp\": \"00000001" + hexOf(remote) + port + "\""), 3u) << log;
  EXPECT_EQ(count(log, "\"udp\": \"0000000313" +
                           std::string("7564702e6578616d706c652e696e76616c6964") + port + "\""),
            1u)
      << log;

  // A local destination goes directly, never through the relay.
  Socket direct;
  ASSERT_EQ(direct.sendDatagramBytes("127.0.0.1", far.port, "direct", 6), 0);
  EXPECT_EQ(far.receive(), "direct");
  far.answer("back");
  ASSERT_EQ(direct.receiveDatagramBytes(small, sizeof small, 2, &n), 0);
  EXPECT_EQ(std::string(small, n), "back");
  EXPECT_EQ(count(s.log("log-udp"), "\"udp\""), 4u);
}

TEST(Socks, BrokenRelaysFailAndLeaveNothingOpen) {
  Servers s;
  const std::string remote = remoteAddress();
  struct Case {
    const char* mode;
    int send;     // result of the first datagram
    int receive;  // result of waiting for the answer (1 s)
  } cases[] = {
      {"atyp4", 1, 1},      {"refuse", 5, 1},    {"badver", 1, 1},
      {"udp-short", 0, 60}, {"udp-frag", 0, 60}, {"udp-atyp4", 0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto proxy = s.socks(std::string("log-") + c.mode, {"--mode", c.mode});
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", portOf(proxy->url()), nullptr, nullptr), 255);
    UdpPeer far;
    const int before = openDescriptors();
    {
      Socket sender;
      sender.setTimeout(2);
      EXPECT_EQ(sender.sendDatagramBytes(remote.c_str(), far.port, "ping", 4), c.send);
      if (c.send != 0) {
        EXPECT_EQ(openDescriptors(), before);
        continue;
      }
      EXPECT_EQ(far.receive(), "ping");
      // Broken answers keep coming through the relay, each dropped: the
      // call's own second counts over all of them, so it ends with the
      // time-out however many arrive (a wait started again at each would
      // never end), and the socket's longer time-out plays no part.
      sender.setTimeout(24 * 3600);
      std::atomic<bool> received{false};
      std::thread answers([&] {
        while (!received) {
          far.answer("pong");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      char buf[16];
      size_t n = 0;
      EXPECT_EQ(sender.receiveDatagramBytes(buf, sizeof buf, 1, &n), c.receive);
      received = true;
      answers.join();
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}
