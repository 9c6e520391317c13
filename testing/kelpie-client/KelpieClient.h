// Client of kelpie's socket protocol (kelpie/Wire.h): one connection per
// request; the connection of an ESTABLISH_CONTEXT is kept, as the daemon
// takes its closing for the client's end. A queued BEGIN_TRANSACTION is
// answered later on its own connection (PendingBegin).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Wire.h"

namespace kelpieclient {

using Bytes = std::vector<std::uint8_t>;

// No daemon, or a connection closed without a whole reply.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CardStatus {
  std::string reader;
  std::uint32_t state = 0;
  std::uint32_t protocol = 0;
  Bytes atr;
};

struct ReaderState {
  std::string reader;
  std::uint32_t currentState = 0;
  std::uint32_t eventState = 0;
  Bytes atr;
};

// The later answer of a queued BEGIN_TRANSACTION.
class PendingBegin {
 public:
  PendingBegin() = default;
  explicit PendingBegin(int fd) : fd_(fd) {}
  PendingBegin(PendingBegin&& o) noexcept : fd_(o.fd_), got_(std::move(o.got_)) { o.fd_ = -1; }
  PendingBegin& operator=(PendingBegin&& o) noexcept;
  ~PendingBegin();
  // The 5 bytes once they came (empty: nothing within timeoutMs; a
  // connection closed without answer gives what came, maybe nothing).
  Bytes wait(int timeoutMs);
  bool closed() const { return closed_; }
  void close();

 private:
  int fd_ = -1;
  Bytes got_;
  bool closed_ = false;
};

class Client {
 public:
  // The daemon's socket; by default where the daemon listens by default.
  explicit Client(std::string socketPath = kelpie::wire::kDefaultSocketPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A message: the id and the payload, padded with zeros to the id's
  // request size (a payload that is longer is sent as it is).
  static Bytes Message(std::uint8_t id, const Bytes& payload);
  // Sends raw bytes on a new connection and returns what comes back before
  // the connection closes, the reply is whole, or timeoutMs passes.
  Bytes rawExchange(const Bytes& bytes, int timeoutMs = 5000);
  // One request; the reply payload (without the id). ProtocolError when it
  // does not come whole or carries another id.
  Bytes request(std::uint8_t id, const Bytes& payload);

  std::uint32_t establish(std::uint32_t* hContext, std::uint32_t channel = 0);
  std::uint32_t release(std::uint32_t hContext, std::uint32_t* channel = nullptr);
  // Closes the context's kept connection, as a client that goes away.
  void dropContextConnection(std::uint32_t hContext);
  std::uint32_t listReaders(std::uint32_t hContext, std::vector<std::string>* names,
                            std::uint32_t* cch = nullptr);
  std::uint32_t getStatusChange(std::uint32_t hContext, std::vector<ReaderState>& states);
  std::uint32_t connect(std::uint32_t hContext, const std::string& reader, std::uint32_t share,
                        std::uint32_t preferred, std::uint32_t* hCard,
                        std::uint32_t* active = nullptr);
  std::uint32_t disconnect(std::uint32_t hCard, std::uint32_t disposition);
  std::uint32_t status(std::uint32_t hCard, CardStatus* out);
  std::uint32_t transmit(std::uint32_t hCard, const Bytes& apdu, Bytes* answer);
  std::uint32_t control(std::uint32_t hCard, std::uint32_t code, const Bytes& in, Bytes* out);
  std::uint32_t reconnect(std::uint32_t hCard, std::uint32_t share, std::uint32_t preferred,
                          std::uint32_t initialization, std::uint32_t* active = nullptr);
  // Sends BEGIN_TRANSACTION and returns its connection: the answer is
  // 09 + rv at once when granted or refused, later when queued.
  PendingBegin beginTransactionAsync(std::uint32_t hCard);
  // Waits for the answer (-1: for ever); its rv, or SCARD_E_TIMEOUT
  // (0x8010000A) when nothing came in time.
  std::uint32_t beginTransaction(std::uint32_t hCard, int timeoutMs = -1);
  std::uint32_t endTransaction(std::uint32_t hCard, std::uint32_t disposition);

  const std::string& socketPath() const { return path_; }
  int openConnection();

 private:
  std::string path_;
  std::map<std::uint32_t, int> kept_;
};

std::string Hex(const Bytes& b);
Bytes FromHex(const std::string& hex);

}  // namespace kelpieclient
