/*
 * Keeps one Buffer and one Socket for a connection and opens it to the stored host; the host's
 * length is checked whether it comes from a constructor or from connectTo, and connecting and
 * closing both empty the Buffer.
 */
#include "ClientConnection.h"

#include <cstring>

#include "Buffer.h"

ClientConnection::ClientConnection(const char* host, uint32_t port, uint32_t capacity)
    : port_(port), buffer_(new Buffer(capacity)), owned_(true) {
  setHost(host);
}

ClientConnection::ClientConnection(Buffer* buffer, const char* host, uint32_t port, bool owned)
    : port_(port), buffer_(buffer), owned_(owned) {
  setHost(host);
}

ClientConnection::~ClientConnection() {
  if (owned_) delete buffer_;
}

void ClientConnection::setHost(const char* host) {
  host_.clear();
  if (host && std::strlen(host) <= kMaxHost) host_ = host;
}

void ClientConnection::setBuffer(Buffer* buffer) {
  if (!buffer) return;
  // Passing the Buffer already held must not free it; it merely becomes borrowed.
  if (owned_ && buffer != buffer_) delete buffer_;
  buffer_ = buffer;
  owned_ = false;
}

uint8_t ClientConnection::connect() {
  if (buffer_) buffer_->clear();
  // The range check keeps the cast to 16 bits exact.
  if (!host_.empty() && port_ <= 65535)
    socket_.connect(host_.c_str(), static_cast<uint16_t>(port_));
  return socket_.isConnected();
}

uint8_t ClientConnection::connectTo(const char* host) {
  if (!host || std::strlen(host) > kMaxHost) return 0;
  host_ = host;
  return connect();
}

void ClientConnection::close() {
  if (buffer_) buffer_->clear();
  socket_.close();
}
