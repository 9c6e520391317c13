#include "LdapConnection.h"

#include "Buffer.h"
#include "Logger.h"

namespace {
constexpr uint32_t kGrowthSlack = 10;
// Room made for a message before its body arrives; a longer message gets
// more room as its bytes come in, so an announced length alone allocates
// no more than this.
constexpr uint32_t kRoomAhead = 64u << 10;
constexpr int kLogPriority = 3;
constexpr int kLogNumber = 4;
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

std::unique_ptr<LDAPMessage> LDAPConnection::receiveMessage() {
  if (!buffer_) return nullptr;
  buffer_->clear();
  const long long deadline = socket_.operationDeadline();
  // Tag and first length octet, then the further length octets.
  uint8_t head[6];
  size_t have = 2;
  if (socket_.receiveBytesBy(head, 2, nullptr, deadline) != 0) return readFailed(kHeaderReadFailed);
  uint32_t total = 0;
  int framed = LDAPMessage::frameLength(head, have, &total);
  if (framed == 0) {
    const size_t count = head[1] & 0x7F;
    if (socket_.receiveBytesBy(head + 2, count, nullptr, deadline) != 0)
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
  while (buffer_->getLength() < total) {
    if (buffer_->getLength() == buffer_->getCapacity()) {
      const uint64_t doubled = 2ull * buffer_->getCapacity();
      buffer_->reserve(doubled < total ? static_cast<uint32_t>(doubled) : total + kGrowthSlack);
    }
    const uint32_t room = buffer_->getCapacity() - buffer_->getLength();
    const uint32_t missing = total - buffer_->getLength();
    if (socket_.receiveBy(buffer_, missing < room ? missing : room, deadline) != 0)
      return readFailed(kBodyReadFailed);
  }
  auto message = std::make_unique<LDAPMessage>();
  buffer_->setPosition(0);
  if (!message->decode(buffer_)) return nullptr;
  return message;
}
