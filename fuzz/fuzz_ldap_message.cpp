// LDAP messages from a directory server: the bytes go in at one end of a
// local connection (then the peer closes) and are read message by message
// with LDAPConnection::receiveMessage, which frames each by its own header
// and decodes it; the same bytes are also decoded straight from a Buffer.
// A decoded message encodes to DER that decodes to the same encoding.
#include <unistd.h>

#include <string>

#include "Buffer.h"
#include "LdapConnection.h"
#include "LdapMessage.h"
#include "Socket.h"

namespace {

struct Listener {
  Socket server;
  std::string path;
  bool ok = false;
  Listener() {
    path = "/tmp/orvo-fuzz-ldap-" + std::to_string(getpid());
    unlink(path.c_str());
    ok = server.listenLocal(path.c_str()) == 0;
  }
  ~Listener() { unlink(path.c_str()); }
};

void checkStable(const LDAPMessage& m) {
  Buffer once;
  m.encode(&once);
  if (once.getLength() != m.getEncodedSize()) __builtin_trap();
  once.setPosition(0);
  LDAPMessage back;
  if (!back.decode(&once)) __builtin_trap();
  Buffer twice;
  back.encode(&twice);
  if (twice.getLength() != once.getLength() ||
      std::string(once.getData(), once.getData() + once.getLength()) !=
          std::string(twice.getData(), twice.getData() + twice.getLength()))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener l;
  if (!l.ok || size > 32768) return 0;

  Buffer whole;
  whole.setData(data, static_cast<uint32_t>(size));
  LDAPMessage direct;
  if (direct.decode(&whole)) checkStable(direct);

  LDAPConnection conn("fuzz", 389);
  conn.setTimeout(0);
  if (conn.getSocket()->connectLocal(l.path.c_str()) != 0 || l.server.accept() != 0) return 0;
  if (size) l.server.sendBytes(data, size);
  l.server.close();
  for (int i = 0; i < 64; ++i) {
    auto m = conn.receiveMessage();
    if (!m) break;
    checkStable(*m);
  }
  return 0;
}
