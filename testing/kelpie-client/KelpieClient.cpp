/*
 * Turns calls into fixed-size binary messages on a Unix stream socket and decodes the replies.
 * Most calls fill a zeroed payload at the offsets from Wire.h and pass it to request, which opens
 * a connection, sends, reads the whole reply and closes again. Establishing a context and
 * beginning a transaction handle their sockets themselves, because those connections must outlive
 * the send. Daemon results come back as return values, while transport failures are thrown as
 * ProtocolError. The only state shared between calls is the socket path and the map from context
 * to its open connection.
 */
#include "KelpieClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Hex.h"
#include "Wire.h"

namespace kelpieclient {

using namespace kelpie::wire;

namespace {

// Made up on this side when a wait runs out, not read from a reply.
constexpr std::uint32_t kTimeout = 0x8010000A;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A stream socket may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL
// turns a write to a closed peer into an error; without it SIGPIPE could end the process.
void sendAll(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the daemon closed: what comes back tells
    done += static_cast<std::size_t>(n);
  }
}

// Reads until want bytes, the peer's close, or the deadline (-1: none).
Bytes readUpTo(int fd, std::size_t want, int timeoutMs, bool* closed = nullptr) {
  Bytes out;
  // A fixed end on the steady clock, so that interrupted calls and replies arriving in pieces do
  // not stretch the total wait.
  const std::int64_t end = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
  std::uint8_t buf[4096];
  while (out.size() < want) {
    int wait = -1;
    if (end >= 0) {
      const std::int64_t left = end - nowMs();
      if (left <= 0) break;
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    // A timeout or poll error ends the read without setting closed, which is how callers tell a
    // silent peer from one that hung up.
    if (r <= 0) break;
    // Capped at what is still wanted, so bytes after the reply are left in the socket.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Stops at the first NUL or after n bytes, so a name that fills its whole field needs no
// terminator.
std::string field(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p),
                     strnlen(reinterpret_cast<const char*>(p), n));
}

// Relies on b being zero-filled: the bytes after a shorter name are its terminator. Longer names
// are cut to kNameField.
void putName(Bytes& b, std::size_t at, const std::string& name) {
  if (!name.empty()) std::memcpy(b.data() + at, name.data(), std::min(name.size(), kNameField));
}

}  // namespace

// Closes the connection held so far, then takes over the other one; setting o.fd_ to -1 leaves a
// single owner, so the descriptor is not closed twice.
PendingBegin& PendingBegin::operator=(PendingBegin&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    got_ = std::move(o.got_);
    closed_ = o.closed_;
    o.fd_ = -1;
  }
  return *this;
}

PendingBegin::~PendingBegin() { close(); }

void PendingBegin::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Bytes that came before a timeout stay in got_, so a later call carries on: after 2 bytes it asks
// for 3 more. Fewer than 5 bytes give an empty result, also when the peer has closed; once
// complete, the same answer is returned again without reading.
Bytes PendingBegin::wait(int timeoutMs) {
  if (fd_ >= 0 && got_.size() < 5 && !closed_) {
    Bytes more = readUpTo(fd_, 5 - got_.size(), timeoutMs, &closed_);
    got_.insert(got_.end(), more.begin(), more.end());
  }
  return got_.size() == 5 ? got_ : Bytes();
}

Client::Client(std::string socketPath) : path_(std::move(socketPath)) {}

Client::~Client() {
  for (auto& [h, fd] : kept_) ::close(fd);
}

int Client::openConnection() {
  sockaddr_un addr{};
  // The path must leave room for its terminating NUL, which the copy below includes.
  if (path_.size() >= sizeof addr.sun_path) throw ProtocolError("socket path too long: " + path_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ProtocolError(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw ProtocolError("cannot connect to " + path_ + ": " + std::strerror(e));
  }
  return fd;
}

Bytes Client::Message(std::uint8_t id, const Bytes& payload) {
  // The range check guards the table lookup; an id outside it gets no padding, just the id and the
  // payload.
  const std::size_t size = id >= 1 && id <= kMaxMsgId ? kRequestSize[id] : 0;
  Bytes m(1 + std::max(size, payload.size()), 0);
  m[0] = id;
  if (!payload.empty()) std::memcpy(m.data() + 1, payload.data(), payload.size());
  return m;
}

Bytes Client::rawExchange(const Bytes& bytes, int timeoutMs) {
  const int fd = openConnection();
  sendAll(fd, bytes);
  const std::uint8_t id = bytes.empty() ? 0 : bytes[0];
  // For an unknown id the reply size is not known, so reading goes on to the largest payload, the
  // peer's close or the timeout.
  const std::size_t want = id >= 1 && id <= kMaxMsgId ? 1 + kReplySize[id] : 1 + kMaxPayload;
  Bytes out = readUpTo(fd, want, timeoutMs);
  ::close(fd);
  return out;
}

// The id must be a message id of the protocol, since it indexes kReplySize. Callers can read the
// reply at fixed offsets without checks of their own, because a short one throws here.
Bytes Client::request(std::uint8_t id, const Bytes& payload) {
  Bytes r = rawExchange(Message(id, payload));
  if (r.size() != 1 + kReplySize[id] || r[0] != id)
    throw ProtocolError("request " + std::to_string(id) + ": " + std::to_string(r.size()) +
                        " bytes came back");
  return Bytes(r.begin() + 1, r.end());
}

// Does not go through request, which would close the connection. The 9 bytes expected are the id,
// the result at 1 and the context at 5. hContext is written and the socket kept only when the
// result is 0.
std::uint32_t Client::establish(std::uint32_t* hContext, std::uint32_t channel) {
  const int fd = openConnection();
  Bytes m = Message(MSG_SCARD_ESTABLISH_CONTEXT, {});
  PutU32(m.data() + 1, channel);
  sendAll(fd, m);
  Bytes r = readUpTo(fd, 1 + kReplySize[MSG_SCARD_ESTABLISH_CONTEXT], 5000);
  if (r.size() != 9 || r[0] != MSG_SCARD_ESTABLISH_CONTEXT) {
    ::close(fd);
    throw ProtocolError("establish: " + std::to_string(r.size()) + " bytes came back");
  }
  const std::uint32_t rv = GetU32(r.data() + 1);
  if (rv == 0) {
    *hContext = GetU32(r.data() + 5);
    kept_[*hContext] = fd;
  } else {
    ::close(fd);
  }
  return rv;
}

// The request travels on a connection of its own; the kept one is closed only after the daemon has
// reported success, so a refused release leaves the context's connection open.
std::uint32_t Client::release(std::uint32_t hContext, std::uint32_t* channel) {
  Bytes p(4);
  PutU32(p.data(), hContext);
  Bytes r = request(MSG_SCARD_RELEASE_CONTEXT, p);
  if (channel) *channel = GetU32(r.data() + 4);
  const std::uint32_t rv = GetU32(r.data());
  if (rv == 0) dropContextConnection(hContext);
  return rv;
}

void Client::dropContextConnection(std::uint32_t hContext) {
  auto it = kept_.find(hContext);
  if (it == kept_.end()) return;
  ::close(it->second);
  kept_.erase(it);
}

std::uint32_t Client::listReaders(std::uint32_t hContext, std::vector<std::string>* names,
                                  std::uint32_t* cch) {
  Bytes p(4);
  PutU32(p.data(), hContext);
  Bytes r = request(MSG_SCARD_LIST_READERS, p);
  // The length follows the name field. It is limited to the field so that the loop stays inside
  // the reply, while cch receives the number as sent.
  const std::uint32_t n = std::min<std::uint32_t>(GetU32(r.data() + 4 + kNameField), kNameField);
  if (cch) *cch = GetU32(r.data() + 4 + kNameField);
  if (names) {
    names->clear();
    // Names are NUL-terminated one after another and an empty one ends the list: for "A\0BC\0\0"
    // at goes 0, 2, 5 and stops there.
    for (std::size_t at = 0; at < n && r[4 + at];) {
      std::string s = field(r.data() + 4 + at, n - at);
      at += s.size() + 1;
      names->push_back(std::move(s));
    }
  }
  return GetU32(r.data());
}

std::uint32_t Client::getStatusChange(std::uint32_t hContext, std::vector<ReaderState>& states) {
  Bytes p(kRequestSize[MSG_SCARD_GET_STATUS_CHANGE]);
  PutU32(p.data(), hContext);
  for (std::size_t i = 0; i < states.size() && i < kMaxReaderStates; ++i) {
    const std::size_t at = gsc::kRecords + i * kStateRecord;
    putName(p, at + gsc::kName, states[i].reader);
    PutU32(p.data() + at + gsc::kCurrentState, states[i].currentState);
  }
  // The count is the full number of states, even when only the first kMaxReaderStates were written
  // as records.
  PutU32(p.data() + gsc::kCount, static_cast<std::uint32_t>(states.size()));
  Bytes r = request(MSG_SCARD_GET_STATUS_CHANGE, p);
  const std::uint32_t rv = GetU32(r.data());
  // On failure the caller's event states and ATRs stay as they were.
  if (rv == 0) {
    for (std::size_t i = 0; i < states.size() && i < kMaxReaderStates; ++i) {
      const std::uint8_t* rec = r.data() + gsc::kRecords + i * kStateRecord;
      states[i].eventState = GetU32(rec + gsc::kEventState);
      const std::uint32_t n = std::min<std::uint32_t>(GetU32(rec + gsc::kAtrLen), kAtrField);
      states[i].atr.assign(rec + gsc::kAtr, rec + gsc::kAtr + n);
    }
  }
  return rv;
}

std::uint32_t Client::connect(std::uint32_t hContext, const std::string& reader,
                              std::uint32_t share, std::uint32_t preferred, std::uint32_t* hCard,
                              std::uint32_t* active) {
  Bytes p(kRequestSize[MSG_SCARD_CONNECT]);
  PutU32(p.data(), hContext);
  putName(p, connect::kName, reader);
  PutU32(p.data() + connect::kShare, share);
  PutU32(p.data() + connect::kPreferred, preferred);
  Bytes r = request(MSG_SCARD_CONNECT, p);
  // The reply payload starts with the result, then the card handle at 4 and the protocol at 8.
  // Both outputs are written whatever the result, so check it before using them.
  if (hCard) *hCard = GetU32(r.data() + 4);
  if (active) *active = GetU32(r.data() + 8);
  return GetU32(r.data());
}

std::uint32_t Client::disconnect(std::uint32_t hCard, std::uint32_t disposition) {
  Bytes p(8);
  PutU32(p.data(), hCard);
  PutU32(p.data() + 4, disposition);
  return GetU32(request(MSG_SCARD_DISCONNECT, p).data());
}

std::uint32_t Client::status(std::uint32_t hCard, CardStatus* out) {
  Bytes p(4);
  PutU32(p.data(), hCard);
  Bytes r = request(MSG_SCARD_STATUS, p);
  if (out) {
    out->reader = field(r.data() + status::kName, kNameField);
    out->state = GetU32(r.data() + status::kState);
    out->protocol = GetU32(r.data() + status::kProtocol);
    // The reported length is limited to the ATR field, which keeps the copy inside the record.
    const std::uint32_t n = std::min<std::uint32_t>(GetU32(r.data() + status::kAtrLen), kAtrField);
    out->atr.assign(r.data() + status::kAtr, r.data() + status::kAtr + n);
  }
  return GetU32(r.data());
}

std::uint32_t Client::transmit(std::uint32_t hCard, const Bytes& apdu, Bytes* answer) {
  Bytes p(kRequestSize[MSG_SCARD_TRANSMIT]);
  PutU32(p.data(), hCard);
  if (!apdu.empty())
    std::memcpy(p.data() + transmit::kData, apdu.data(), std::min(apdu.size(), kBufferField));
  // Carries the real APDU size even if the copy above was cut to kBufferField.
  PutU32(p.data() + transmit::kLength, static_cast<std::uint32_t>(apdu.size()));
  Bytes r = request(MSG_SCARD_TRANSMIT, p);
  if (answer) {
    const std::uint32_t n =
        std::min<std::uint32_t>(GetU32(r.data() + transmit::kLength), kBufferField);
    answer->assign(r.data() + transmit::kData, r.data() + transmit::kData + n);
  }
  return GetU32(r.data());
}

std::uint32_t Client::control(std::uint32_t hCard, std::uint32_t code, const Bytes& in,
                              Bytes* out) {
  Bytes p(kRequestSize[MSG_SCARD_CONTROL]);
  PutU32(p.data(), hCard);
  PutU32(p.data() + control::kCode, code);
  if (!in.empty())
    std::memcpy(p.data() + control::kData, in.data(), std::min(in.size(), kBufferField));
  PutU32(p.data() + control::kLength, static_cast<std::uint32_t>(in.size()));
  Bytes r = request(MSG_SCARD_CONTROL, p);
  if (out) {
    // The reply has its own offsets, kReplyLength and kReplyData, unlike transmit, which uses one
    // pair for both directions.
    const std::uint32_t n =
        std::min<std::uint32_t>(GetU32(r.data() + control::kReplyLength), kBufferField);
    out->assign(r.data() + control::kReplyData, r.data() + control::kReplyData + n);
  }
  return GetU32(r.data());
}

std::uint32_t Client::reconnect(std::uint32_t hCard, std::uint32_t share, std::uint32_t preferred,
                                std::uint32_t initialization, std::uint32_t* active) {
  // Four 32-bit fields: the handle, then share, preferred protocol and initialization.
  Bytes p(16);
  PutU32(p.data(), hCard);
  PutU32(p.data() + reconnect::kShare, share);
  PutU32(p.data() + reconnect::kPreferred, preferred);
  PutU32(p.data() + reconnect::kInitialization, initialization);
  Bytes r = request(MSG_SCARD_RECONNECT, p);
  if (active) *active = GetU32(r.data() + 4);
  return GetU32(r.data());
}

// Returns without reading, since a queued request may be answered much later; the PendingBegin now
// owns the socket and closes it when destroyed.
PendingBegin Client::beginTransactionAsync(std::uint32_t hCard) {
  const int fd = openConnection();
  Bytes m = Message(MSG_SCARD_BEGIN_TRANSACTION, {});
  PutU32(m.data() + 1, hCard);
  sendAll(fd, m);
  return PendingBegin(fd);
}

std::uint32_t Client::beginTransaction(std::uint32_t hCard, int timeoutMs) {
  PendingBegin p = beginTransactionAsync(hCard);
  Bytes r = p.wait(timeoutMs);
  // An empty answer means either a close, which throws, or a timeout. On a timeout p goes out of
  // scope and its connection is closed with it.
  if (r.empty()) {
    if (p.closed()) throw ProtocolError("begin transaction: connection closed without answer");
    return kTimeout;
  }
  // wait keeps the id byte, unlike request, so the result starts at offset 1.
  return GetU32(r.data() + 1);
}

std::uint32_t Client::endTransaction(std::uint32_t hCard, std::uint32_t disposition) {
  Bytes p(8);
  PutU32(p.data(), hCard);
  PutU32(p.data() + 4, disposition);
  return GetU32(request(MSG_SCARD_END_TRANSACTION, p).data());
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t c : b) {
    // High nibble first: 4A gives '4', then 'A'.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes FromHex(const std::string& hex) { return orvo::testing::FromHex(hex); }

}  // namespace kelpieclient
