// LDAP messages from a directory server: the bytes go in at one end of a
// socketpair (then that end closes) whose other end the connection adopts,
// and are read message by message with LDAPConnection::receiveMessage,
// which frames each by its own header and decodes it; the same bytes are
// also decoded straight from a Buffer. A decoded message encodes to DER
// that decodes to the same encoding.
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "Buffer.h"
#include "LdapConnection.h"
#include "LdapMessage.h"
#include "Socket.h"

namespace {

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
  if (size > 32768) return 0;

  Buffer whole;
  whole.setData(data, static_cast<uint32_t>(size));
  LDAPMessage direct;
  if (direct.decode(&whole)) checkStable(direct);

  // The whole input fits the socket's send buffer: written before reading.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  LDAPConnection conn("fuzz", 389);
  conn.setTimeout(0);
  if (conn.getSocket()->adoptConnection(ends[0]) != 0) std::abort();
  Socket peer;
  if (peer.adoptConnection(ends[1]) != 0) std::abort();
  if (size && peer.sendBytes(data, size) != 0) std::abort();
  peer.close();
  for (int i = 0; i < 64; ++i) {
    auto m = conn.receiveMessage();
    if (!m) break;
    checkStable(*m);
  }
  return 0;
}
