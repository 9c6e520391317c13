// A Socket paired with a host, a port and a DER Buffer: the base of the
// directory client. The Buffer is the connection's own (freed with it) or
// the caller's (borrowed).
#pragma once

#include <cstdint>
#include <string>

#include "Socket.h"

class Buffer;
class Logger;

class ClientConnection {
 public:
  static constexpr uint32_t kDefaultCapacity = 4096;
  static constexpr size_t kMaxHost = 128;

  ClientConnection() : ClientConnection(static_cast<const char*>(nullptr), 0, kDefaultCapacity) {}
  explicit ClientConnection(const char* host) : ClientConnection(host, 0, kDefaultCapacity) {}
  ClientConnection(const char* host, uint32_t port)
      : ClientConnection(host, port, kDefaultCapacity) {}
  ClientConnection(const char* host, uint32_t port, uint32_t capacity);
  // The caller's Buffer, borrowed (owned = false) or handed over.
  explicit ClientConnection(Buffer* buffer, const char* host = nullptr, uint32_t port = 0,
                            bool owned = false);
  virtual ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Ignored for null; otherwise the current Buffer goes (when owned) and
  // the given one is borrowed.
  void setBuffer(Buffer* buffer);
  Buffer* getBuffer() const { return buffer_; }
  void setLogger(Logger* logger) { logger_ = logger; }
  Logger* getLogger() const { return logger_; }
  const std::string& getHost() const { return host_; }
  uint32_t getPort() const { return port_; }
  uint8_t isBorrowed() const { return owned_ ? 0 : 255; }

  // Clears the Buffer and connects to the host (when one is set); 255
  // connected, else 0.
  uint8_t connect();
  // Sets the host (refused over 128 characters: 0) and connects.
  uint8_t connectTo(const char* host);
  void close();
  void setTimeout(int seconds) { socket_.setTimeout(seconds); }
  int getTimeout() const { return socket_.getTimeout(); }
  Socket* getSocket() { return &socket_; }

 protected:
  void setHost(const char* host);

  std::string host_;
  uint32_t port_ = 0;
  Socket socket_;
  Buffer* buffer_ = nullptr;
  bool owned_ = true;
  Logger* logger_ = nullptr;
  uint8_t state_ = 1;
};
