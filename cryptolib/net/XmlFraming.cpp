// The remote-server messages: a 4-byte big-endian length, then exactly that
// many bytes of XML text. Defined here so that the foundation does not
// depend on the socket layer.
#include <string>

#include "Logger.h"
#include "Socket.h"
#include "XmlDocument.h"

namespace {
constexpr uint32_t kLogCode = 0xFFFF;
constexpr int kFramingLogPriority = 7;
// The shortest XML document ("<a/>") has four bytes.
constexpr uint32_t kMinFramedLength = 4;
}  // namespace

uint8_t XmlDocument::send(Socket* socket) {
  if (!socket) return 0;
  const char* text = dump(false);
  const size_t n = getDumpLength();
  if (n > kMaxFramedLength) return 0;
  const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (socket->sendBytes(length, sizeof length) != 0) return 0;
  return socket->sendBytes(text, n) == 0 ? 255 : 0;
}

uint8_t XmlDocument::receive(Socket* socket, Logger* logger) {
  return receiveFramed(socket, logger);
}

uint8_t XmlDocument::receiveFramed(Socket* socket, Logger* logger) {
  // One message is one operation under the Socket's time-out: a peer that
  // sends a little at a time does not stretch it step by step.
  const long long deadline = socket ? socket->operationDeadline() : 0;
  uint8_t head[4];
  if (!socket || socket->receiveBytesBy(head, sizeof head, nullptr, deadline) != 0) {
    if (logger) logger->logCode(kFramingLogPriority, kLogCode, "No data received");
    return 0;
  }
  const uint32_t n =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (n < kMinFramedLength || n > kMaxFramedLength) {
    if (logger) logger->logCode(kFramingLogPriority, kLogCode, "Invalid data len");
    return 0;
  }
  // The storage grows with what arrives, never to what the peer announced.
  std::string text;
  size_t got = 0;
  while (got < n) {
    const size_t step = n - got < kReceiveStep ? n - got : kReceiveStep;
    text.resize(got + step);
    size_t received = 0;
    int rc = socket->receiveBytesBy(&text[got], step, &received, deadline);
    got += received;
    if (rc != 0) {
      if (logger) {
        std::string detail = std::to_string(got) + " of " + std::to_string(n) + " bytes";
        logger->logCode(kFramingLogPriority, kLogCode, "Error receiving data [%s]", detail.c_str());
      }
      return 0;
    }
  }
  if (!parseChunk(text.data(), n, true)) return 0;
  adoptReceivedText(std::move(text));
  return 255;
}
