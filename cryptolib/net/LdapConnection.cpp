#include "LdapConnection.h"

#include "Buffer.h"
#include "Logger.h"

namespace {
constexpr uint32_t kGrowthSlack = 10;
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
  if (total > buffer_->getCapacity()) buffer_->reserve(total + kGrowthSlack);
  buffer_->append(head, static_cast<uint32_t>(have));
  if (socket_.receiveBy(buffer_, total - static_cast<uint32_t>(have), deadline) != 0)
    return readFailed(kBodyReadFailed);
  auto message = std::make_unique<LDAPMessage>();
  buffer_->setPosition(0);
  if (!message->decode(buffer_)) return nullptr;
  return message;
}
