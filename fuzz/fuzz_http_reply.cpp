// A whole server reply fed to the HTTP client through a real loopback
// connection: a server thread reads each request up to its blank line,
// answers with the input and closes. The client goes through the server as
// its proxy, so redirections to any host come back here without a name
// lookup. An accepted object must be one complete DER element.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "Buffer.h"
#include "HttpClient.h"

namespace {

std::string reply;  // written by the fuzz thread before each request

struct Server {
  int listener = -1;
  int port = 0;
  Server() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port = ntohs(sa.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  void serve() {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        request.append(buf, static_cast<size_t>(r));
      }
      size_t done = 0;
      while (done < reply.size()) {
        ssize_t w = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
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
  static Server server;
  static bool configured = [] {
    httpSetTimeout(1);
    return httpSetProxy("127.0.0.1", server.port, "u", "p") == 255;
  }();
  if (!configured || size > 65536) return 0;
  reply.assign(reinterpret_cast<const char*>(data), size);
  Buffer b(64);
  char* lastModified = nullptr;
  if (httpGet("http://ca.example/crl.der", &b, &lastModified) == 255) {
    if (!lastModified || !oneDerElement(b)) __builtin_trap();
  }
  delete[] lastModified;
  Buffer r(64);
  int status = httpPost("http://ca.example/ocsp", "application/ocsp-request",
                        reinterpret_cast<const uint8_t*>("\x30\x00"), 2, &r);
  if (status == 200 && r.getLength() && !oneDerElement(r)) __builtin_trap();
  return 0;
}
