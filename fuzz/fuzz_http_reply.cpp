// A whole server reply fed to the HTTP client through a real loopback
// connection: a server thread reads each request up to its blank line,
// answers with the input and closes. The client goes through the server as
// its proxy, so redirections to any host come back here without a name
// lookup. An accepted object must be one complete DER element.
//
// The client closes first once it has a whole reply, so each connection
// leaves a TIME_WAIT on a local port; the server listens on many ports and
// the runs take them in turn, so thousands of runs a second never use up
// the local ports of one destination. A request is answered with the input
// for its first kInputHops connections (redirections and links included),
// then with a 404, so a redirecting input costs a few connections, not the
// client's whole hop limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "HttpClient.h"

namespace {

// Shared with the server thread, which runs until the process ends: never
// destroyed, so exit cannot pull them from under it.
std::mutex& replyLock = *new std::mutex;
std::string& reply = *new std::string;  // written by the fuzz thread before each run
int served = 0;                         // connections answered since the request began
constexpr int kInputHops = 3;

constexpr int kPorts = 64;

struct Server {
  std::vector<pollfd> listeners;
  std::vector<int> ports;
  Server() {
    for (int i = 0; i < kPorts; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
      listeners.push_back({fd, POLLIN, 0});
      ports.push_back(ntohs(sa.sin_port));
    }
    std::thread([this] { serve(); }).detach();
  }
  bool ok() const { return static_cast<int>(ports.size()) == kPorts; }
  void serve() {
    for (;;) {
      if (::poll(listeners.data(), listeners.size(), -1) <= 0) continue;
      for (pollfd& l : listeners) {
        if (!(l.revents & POLLIN)) continue;
        int fd = ::accept(l.fd, nullptr, nullptr);
        if (fd >= 0) answer(fd);
      }
    }
  }
  void answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      request.append(buf, static_cast<size_t>(r));
    }
    std::string out;
    {
      std::lock_guard<std::mutex> g(replyLock);
      out = served++ < kInputHops ? reply : std::string("HTTP/1.0 404 Not Found\r\n\r\n");
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
};

bool oneDerElement(const Buffer& b) {
  const uint8_t* p = b.getData();
  uint32_t n = b.getLength();
  if (n < 2) return false;
  uint64_t total;
  if (p[1] < 0x80) {
    total = 2u + p[1];
  } else {
    uint32_t count = p[1] & 0x7F;
    if (count == 0 || count > 4 || n < 2 + count) return false;
    uint64_t len = 0;
    for (uint32_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
    total = 2 + count + len;
  }
  return total == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server& server = *new Server;
  static int run = 0;
  if (!server.ok() || size > 65536) return 0;
  httpSetTimeout(1);
  if (httpSetProxy("127.0.0.1", server.ports[static_cast<size_t>(run++ % kPorts)], "u", "p") != 255)
    return 0;
  auto begin = [] {
    std::lock_guard<std::mutex> g(replyLock);
    served = 0;
  };
  {
    std::lock_guard<std::mutex> g(replyLock);
    reply.assign(reinterpret_cast<const char*>(data), size);
  }
  begin();
  Buffer b(64);
  char* lastModified = nullptr;
  if (httpGet("http://ca.example/crl.der", &b, &lastModified) == 255) {
    if (!lastModified || !oneDerElement(b)) __builtin_trap();
  }
  delete[] lastModified;
  Buffer r(64);
  begin();
  int status = httpPost("http://ca.example/ocsp", "application/ocsp-request",
                        reinterpret_cast<const uint8_t*>("\x30\x00"), 2, &r);
  if (status == 200 && r.getLength() && !oneDerElement(r)) __builtin_trap();
  return 0;
}
