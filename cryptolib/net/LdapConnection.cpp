#include "LdapConnection.h"

#include <cerrno>
#include <cstring>

#include "Buffer.h"
#include "Logger.h"
#include "NetInterrupt.h"

namespace {
constexpr uint32_t kGrowthSlack = 10;
// Room made for a message before its body arrives; a longer message gets
// more room as its bytes come in, so an announced length alone allocates
// no more than this.
constexpr uint32_t kRoomAhead = 64u << 10;
constexpr int kLogPriority = 3;
constexpr int kLogNumber = 4;

// A receive's result, its failure noted in words (net::noteFailure) as the
// HTTP client notes its own: a time-out, the server gone, the system's
// reason. A cancelled wait notes nothing.
int noted(int r) {
  if (r == Socket::kTimedOut)
    net::noteFailure("tempo scaduto");
  else if (r == 1)
    net::noteFailure("connessione chiusa dal server");
  else if (r != 0 && r != ECANCELED)
    net::noteFailure(std::strerror(r));
  return r;
}
}  // namespace

uint8_t LDAPConnection::sendMessage(const LDAPMessage& message) {
  if (!buffer_ || !socket_.isConnected()) return 0;
  buffer_->clear();
  const uint32_t size = message.getEncodedSize();
  if (size > LDAPMessage::kMaxMessage) return 0;
  if (size > buffer_->getCapacity()) buffer_->reserve(size + kGrowthSlack);
  message.encode(buffer_);
  const int sent = socket_.send(buffer_, buffer_->getLength() - buffer_->getPosition());
  // A bind request carries its password: the encoded bytes go at once.
  buffer_->wipe();
  return sent == 0 ? 255 : 0;
}

std::unique_ptr<LDAPMessage> LDAPConnection::readFailed(const char* text) {
  if (logger_) logger_->log(kLogPriority, "%.3d %s %s", kLogNumber, text, host_.c_str());
  socket_.close();
  return nullptr;
}

std::unique_ptr<LDAPMessage> LDAPConnection::receiveMessage() { return receive(nullptr); }

std::unique_ptr<LDAPMessage> LDAPConnection::receiveMessage(EntrySink& sink) { return receive(&sink); }

namespace {

// BER read straight from the socket, within a budget of bytes (what is left
// of the message).
class SocketBer {
 public:
  // `first`: the first byte, already read from the socket (counted in left).
  SocketBer(Socket& socket, long long deadline, uint64_t left, uint8_t first)
      : socket_(socket), deadline_(deadline), left_(left), first_(first), pending_(true) {}
  bool bytes(void* to, size_t n) {
    if (n > left_) return false;
    auto* p = static_cast<uint8_t*>(to);
    if (pending_ && n > 0) {
      *p++ = first_;
      pending_ = false;
      --left_;
      --n;
    }
    if (n > 0 && noted(socket_.receiveBytesBy(p, n, nullptr, deadline_)) != 0) return false;
    left_ -= n;
    return true;
  }
  // A tag (one octet) and a definite length of at most four octets that
  // fits within `room`, the bytes left of what encloses it.
  bool header(uint8_t* tag, uint64_t* length, uint64_t* room) {
    uint8_t h[6];
    if (*room < 2 || !bytes(h, 2)) return false;
    size_t used = 2;
    *tag = h[0];
    if ((h[0] & 0x1F) == 0x1F || h[1] == 0x80) return false;
    *length = h[1];
    if (h[1] > 0x80) {
      const size_t n = h[1] & 0x7F;
      if (n > 4 || *room < 2 + n || !bytes(h + 2, n)) return false;
      *length = 0;
      for (size_t i = 0; i < n; ++i) *length = (*length << 8) | h[2 + i];
      used += n;
    }
    if (*length > *room - used) return false;
    *room -= used + *length;
    return true;
  }
  bool text(std::string* out, uint64_t length) {
    if (length > LDAPConnection::kMaxStreamedText) return false;
    out->resize(static_cast<size_t>(length));
    return bytes(out->data(), out->size());
  }
  // Reads `length` bytes, each piece given to take (null: dropped).
  template <typename Take>
  bool pieces(uint64_t length, Take take) {
    uint8_t piece[16384];
    while (length > 0) {
      const size_t n = static_cast<size_t>(length < sizeof piece ? length : sizeof piece);
      if (!bytes(piece, n) || !take(piece, n)) return false;
      length -= n;
    }
    return true;
  }

 private:
  Socket& socket_;
  long long deadline_;
  uint64_t left_;
  uint8_t first_;
  bool pending_;
};

}  // namespace

// SearchResultEntry ::= [APPLICATION 4] SEQUENCE { objectName, attributes
// SEQUENCE OF SEQUENCE { type, vals SET OF value } }, then the message's
// controls, dropped.
std::unique_ptr<LDAPMessage> LDAPConnection::streamEntry(uint32_t messageId, uint64_t left,
                                                         long long deadline, EntrySink& sink) {
  SocketBer ber(socket_, deadline, left, 0x64);
  uint64_t message = left, entry = 0, attributes = 0;
  uint8_t tag = 0;
  uint64_t length = 0;
  std::string name;
  auto failed = [&] { return readFailed(kBodyReadFailed); };
  if (!ber.header(&tag, &entry, &message) || tag != 0x64) return failed();
  if (!ber.header(&tag, &length, &entry) || tag != 0x04 || !ber.text(&name, length)) return failed();
  if (!ber.header(&tag, &attributes, &entry) || tag != 0x30 || entry != 0) return failed();
  while (attributes > 0) {
    uint64_t attribute = 0, values = 0;
    std::string type;
    if (!ber.header(&tag, &attribute, &attributes) || tag != 0x30) return failed();
    if (!ber.header(&tag, &length, &attribute) || tag != 0x04 || !ber.text(&type, length))
      return failed();
    if (!ber.header(&tag, &values, &attribute) || tag != 0x31 || attribute != 0) return failed();
    while (values > 0) {
      if (!ber.header(&tag, &length, &values) || tag != 0x04) return failed();
      if (!sink.begin(type, length)) {
        if (!ber.pieces(length, [](const uint8_t*, size_t) { return true; })) return failed();
        continue;
      }
      if (!ber.pieces(length, [&](const uint8_t* p, size_t n) { return sink.take(p, n); }))
        return failed();
      sink.end();
    }
  }
  // Controls [0], not read.
  if (!ber.pieces(message, [](const uint8_t*, size_t) { return true; })) return failed();
  auto result = std::make_unique<SearchResultEntry>();
  result->setObjectName(name.c_str());
  auto out = std::make_unique<LDAPMessage>();
  out->setMessageID(messageId);
  out->setProtocolOp(result.get());
  return out;
}

std::unique_ptr<LDAPMessage> LDAPConnection::receive(EntrySink* sink) {
  if (!buffer_) return nullptr;
  buffer_->clear();
  const long long deadline = socket_.operationDeadline();
  // Tag and first length octet, then the further length octets.
  uint8_t head[6];
  size_t have = 2;
  if (noted(socket_.receiveBytesBy(head, 2, nullptr, deadline)) != 0) return readFailed(kHeaderReadFailed);
  uint32_t total = 0;
  int framed = LDAPMessage::frameLength(head, have, &total);
  if (framed == 0) {
    const size_t count = head[1] & 0x7F;
    if (noted(socket_.receiveBytesBy(head + 2, count, nullptr, deadline)) != 0)
      return readFailed(kHeaderReadFailed);
    have += count;
    framed = LDAPMessage::frameLength(head, have, &total);
  }
  if (framed != 1) {
    socket_.close();
    return nullptr;
  }
  const uint32_t ahead = total < kRoomAhead ? total : kRoomAhead;
  if (ahead > buffer_->getCapacity()) buffer_->reserve(ahead + kGrowthSlack);
  buffer_->append(head, static_cast<uint32_t>(have));
  if (sink) {
    // messageID, then the operation's tag: an entry is streamed; any other
    // operation is read whole below, these bytes first.
    uint8_t id[7];
    if (total - have < 3 || noted(socket_.receiveBytesBy(id, 2, nullptr, deadline)) != 0)
      return readFailed(kBodyReadFailed);
    if (id[0] != 0x02 || id[1] == 0 || id[1] > 4 || total - have < 3u + id[1] ||
        noted(socket_.receiveBytesBy(id + 2, id[1] + 1u, nullptr, deadline)) != 0)
      return readFailed(kBodyReadFailed);
    const size_t idBytes = 2u + id[1];
    if (id[idBytes] == 0x64) {
      uint32_t messageId = 0;
      for (size_t i = 2; i < idBytes; ++i) messageId = (messageId << 8) | id[i];
      // The operation's tag octet is read: the entry's reader starts at it.
      buffer_->clear();
      return streamEntry(messageId, total - have - idBytes, deadline, *sink);
    }
    buffer_->append(id, static_cast<uint32_t>(idBytes + 1));
  }
  while (buffer_->getLength() < total) {
    if (buffer_->getLength() == buffer_->getCapacity()) {
      const uint64_t doubled = 2ull * buffer_->getCapacity();
      buffer_->reserve(doubled < total ? static_cast<uint32_t>(doubled) : total + kGrowthSlack);
    }
    const uint32_t room = buffer_->getCapacity() - buffer_->getLength();
    const uint32_t missing = total - buffer_->getLength();
    if (noted(socket_.receiveBy(buffer_, missing < room ? missing : room, deadline)) != 0)
      return readFailed(kBodyReadFailed);
  }
  auto message = std::make_unique<LDAPMessage>();
  buffer_->setPosition(0);
  if (!message->decode(buffer_)) return nullptr;
  return message;
}
