// LDAP messages from a directory server: the bytes go in at one end of a
// socketpair (then that end closes) whose other end the connection adopts,
// and are read message by message with LDAPConnection::receiveMessage,
// which frames each by its own header and decodes it; the same bytes are
// also decoded straight from a Buffer. A decoded message encodes to DER
// that decodes to the same encoding. The bytes are read a third time with
// the streamed reading of entries: each value gives exactly the bytes it
// announced, and a first message that decodes whole as an entry streams
// to the same types and values.
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// The values of streamed entries, each checked against its announced length.
class Values : public LDAPConnection::EntrySink {
 public:
  bool begin(const std::string& type, uint64_t length) override {
    if (open_) __builtin_trap();
    open_ = true;
    want_ = length;
    got.emplace_back(type, std::string());
    return true;
  }
  bool take(const uint8_t* bytes, size_t n) override {
    if (!open_) __builtin_trap();
    got.back().second.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  }
  void end() override {
    if (!open_ || got.back().second.size() != want_) __builtin_trap();
    open_ = false;
  }
  std::vector<std::pair<std::string, std::string>> got;

 private:
  bool open_ = false;
  uint64_t want_ = 0;
};

// The connection's end of a socketpair whose other end sent the bytes and closed.
void feed(LDAPConnection& conn, const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  conn.setTimeout(0);
  if (conn.getSocket()->adoptConnection(ends[0]) != 0) std::abort();
  Socket peer;
  if (peer.adoptConnection(ends[1]) != 0) std::abort();
  if (size && peer.sendBytes(data, size) != 0) std::abort();
  peer.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;

  Buffer whole;
  whole.setData(data, static_cast<uint32_t>(size));
  LDAPMessage direct;
  const bool decoded = direct.decode(&whole);
  if (decoded) checkStable(direct);

  // The whole input fits the socket's send buffer: written before reading.
  LDAPConnection conn("fuzz", 389);
  feed(conn, data, size);
  for (int i = 0; i < 64; ++i) {
    auto m = conn.receiveMessage();
    if (!m) break;
    checkStable(*m);
  }

  LDAPConnection streamed("fuzz", 389);
  feed(streamed, data, size);
  for (int i = 0; i < 64; ++i) {
    Values values;
    auto m = streamed.receiveMessage(values);
    if (!m) break;
    const auto* entry = decoded && i == 0 && whole.getPosition() == whole.getLength()
                            ? dynamic_cast<const SearchResultEntry*>(direct.getProtocolOp())
                            : nullptr;
    if (!entry) continue;
    std::vector<std::pair<std::string, std::string>> expected;
    const PartialAttributeList& list = entry->getAttributes();
    for (size_t k = 0; k < list.size(); ++k)
      for (size_t v = 0; v < list.getAttribute(k)->getValues().size(); ++v)
        expected.emplace_back(list.getAttribute(k)->getType(),
                              list.getAttribute(k)->getValues().getValue(v)->getValue());
    if (values.got != expected) __builtin_trap();
  }
  return 0;
}
