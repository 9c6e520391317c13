// A raw Unix-domain peer for the socket tests: it listens on a private
// path, the Socket under test connects, and the test writes and reads the
// peer's descriptor directly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Socket.h"
#include "testsupport.h"

// A descriptor of that type bound to 127.0.0.1 at a free port (*port).
inline int boundLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0))
    *port = 0;
  else
    *port = ntohs(sa.sin_port);
  return fd;
}

struct RawPeer {
  std::string path;
  int listener = -1;
  int fd = -1;

  // Connects sock to a fresh peer; fd is the peer's end.
  explicit RawPeer(Socket& sock) {
    static int n = 0;
    path = orvo::testing::makePrivateTempDir("net") + "/peer-" + std::to_string(++n);
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 4) != 0)
      return;
    if (sock.connectLocal(path.c_str()) != 0) return;
    fd = ::accept(listener, nullptr, nullptr);
  }
  ~RawPeer() {
    closePeer();
    if (listener >= 0) ::close(listener);
    ::unlink(path.c_str());
  }
  void write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  // Everything until the other side closes.
  std::string readAll() const {
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
    return out;
  }
  void closePeer() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

inline std::string frame(uint32_t n, const std::string& body) {
  std::string out;
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + body;
}
