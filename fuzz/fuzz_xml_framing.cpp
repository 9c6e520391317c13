// Framed XML messages from a peer: the bytes go in at one end of a local
// connection and are read with receiveFramed at the other (time-out 0, so
// a message shorter than announced fails at once). An accepted message is
// a parsed document whose dump is the framed text.
#include "Socket.h"
#include "XmlDocument.h"

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct Connection {
  Socket server;  // holds the accepted end: the peer
  Socket client;  // the side under test
  bool ok = false;
  Connection() {
    std::string path = "/tmp/orvo-fuzz-framing-" + std::to_string(getpid());
    unlink(path.c_str());
    ok = server.listenLocal(path.c_str()) == 0 && client.connectLocal(path.c_str()) == 0 &&
         server.accept() == 0;
    server.closeListener();
    unlink(path.c_str());
    client.setTimeout(0);
  }
  void drain() {
    char buf[4096];
    while (recv(client.getDescriptor(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Connection c;
  if (!c.ok || size > 32768) return 0;
  if (size && c.server.sendBytes(data, size) != 0) return 0;
  XmlDocument d;
  if (d.receiveFramed(&c.client, nullptr)) {
    uint32_t n =
        (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    if (n + 4 > size || d.getDumpLength() != n || std::memcmp(d.dump(false), data + 4, n) != 0)
      __builtin_trap();
  }
  c.drain();
  return 0;
}
