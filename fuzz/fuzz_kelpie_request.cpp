// One request of kelpie's socket protocol (an id and a payload of any
// length) into the daemon's request handler over a socketpair, with a
// simulated token (a small fixed-answer device, so each input runs the
// daemon and its layer rather than a card model). A context (1) and a card handle (1) are
// there for the request to name; what a request makes (a context, a card
// handle) is released after it, so the state stays the same from input to
// input. Property: a reply, when one comes, is the request's id and
// exactly its reply size.
//
// An input that starts with FF runs the rest as the second of two
// requests: first another context, connected to the token, takes its
// transaction (BEGIN), then the request comes. Property: unless the request
// names that context or its card, the holder's next TRANSMIT still
// succeeds (its card was not reset or renegotiated under it).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Daemon.h"
#include "Wire.h"
#include "kelpie_fuzz_support.h"

namespace {

using namespace kelpie;
using namespace kelpie::wire;

// A token whose card answers every APDU with 90 00, in the protocol last
// negotiated (a PPS) since it was powered; APDUs in the other one fail.
class FixedToken : public hidsim::Device {
 public:
  std::optional<hidsim::Bytes> onCommand(const hidsim::Bytes& c) override {
    if (c.size() < 4) return hidsim::HidAnswer(0xFF, {});
    switch (c[1]) {
      case 0x0B:
        if (c.size() >= 6) negotiated_ = (c[5] & 0x0F) == 1 ? 0xA1 : 0xA0;
        return hidsim::HidAnswer(0, {});
      case 0x01: {
        hidsim::Bytes s(16, 0);
        s[15] = static_cast<std::uint8_t>(1 | (powered_ ? 2 : 0));
        return hidsim::HidAnswer(0, s);
      }
      case 0x80:
        powered_ = true;
        negotiated_ = 0;
        return hidsim::HidAnswer(
            0, {0x3B, 0x88, 0x80, 0x01, 0x4F, 0x52, 0x56, 0x4F, 0x53, 0x49, 0x4D, 0x31, 0x6B});
      case 0x81: powered_ = false; return hidsim::HidAnswer(0, {});
      case 0xA0:
      case 0xA1:
        if (negotiated_ && c[1] != negotiated_) return hidsim::HidAnswer(0x02, {});
        return hidsim::HidAnswer(0, {0x90, 0x00});
      case 0xB0: return std::nullopt;
      default: return hidsim::HidAnswer(0, {});
    }
  }

 private:
  bool powered_ = false;
  std::uint8_t negotiated_ = 0;  // the APDU command of that protocol
};

struct World {
  World() : seams(bus, clock), daemon(120) {
    // Lock files in a folder of their own, gone when the process ends.
    setenv("TMPDIR", fuzzscratch::makeFolder("kelpie-fuzz").c_str(), 1);
    currentLogLevel = 99;
    setLogFolder("/nonexistent/kelpie-fuzz");
    bus.add("fuzz:token", 0x3c5e, 0x2311, "Torvel", std::make_shared<FixedToken>());
    daemon.start();
    currentLogLevel = 99;  // start-up read the configuration's level
  }
  // Sends bytes as one connection; the reply bytes. The connection is
  // closed after the reply, or its end handed to *keep (a context lives as
  // long as the connection that made it).
  hidsim::Bytes exchange(const std::uint8_t* data, std::size_t size, int* keep = nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (size && ::send(sv[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    if (!keep) ::shutdown(sv[0], SHUT_WR);  // a closed end tells the daemon its client is gone
    daemon.serveConnection(sv[1]);
    static std::uint8_t buf[1 + kMaxPayload + 1];
    std::size_t got = 0;
    for (ssize_t n;
         got < sizeof buf && (n = ::recv(sv[0], buf + got, sizeof buf - got, MSG_DONTWAIT)) > 0;)
      got += static_cast<std::size_t>(n);
    if (keep)
      *keep = sv[0];
    else
      ::close(sv[0]);
    return hidsim::Bytes(buf, buf + got);
  }
  // A context whose connection stays open until the next one replaces it;
  // 0 when refused.
  std::uint32_t establish(int* sock) {
    if (*sock >= 0) ::close(*sock);
    *sock = -1;
    std::uint8_t est[1 + 4] = {MSG_SCARD_ESTABLISH_CONTEXT};
    const hidsim::Bytes r = exchange(est, sizeof est, sock);
    return r.size() == 9 && GetU32(r.data() + 1) == 0 ? GetU32(r.data() + 5) : 0;
  }
  // The seed context and card, kept from input to input (an input that
  // released or disconnected them gets new ones for the next).
  void seed() {
    if (daemon.contextCount() > (holderContext ? 1u : 0u) &&
        daemon.cardCount() > (holderCard ? 1u : 0u))
      return;
    seedContext = establish(&seedSock);
    seedCard = connectToken(seedContext);
  }
  // A shared connection of the context to the token, either protocol; the
  // card handle, 0 when refused.
  std::uint32_t connectToken(std::uint32_t context) {
    hidsim::Bytes con(1 + kRequestSize[MSG_SCARD_CONNECT]);
    con[0] = MSG_SCARD_CONNECT;
    PutU32(con.data() + 1, context);
    std::memcpy(con.data() + 1 + connect::kName, "Quorix Torvel 00", 16);
    PutU32(con.data() + 1 + connect::kShare, 2);
    PutU32(con.data() + 1 + connect::kPreferred, 3);
    const hidsim::Bytes r = exchange(con.data(), con.size());
    return r.size() == 13 && GetU32(r.data() + 1) == 0 ? GetU32(r.data() + 5) : 0;
  }
  // One request from the given fields; its rv and the u32 after it.
  std::pair<std::uint32_t, std::uint32_t> ask(std::uint8_t id, std::uint32_t first,
                                              std::uint32_t second = 0) {
    hidsim::Bytes m(1 + kRequestSize[id]);
    m[0] = id;
    PutU32(m.data() + 1, first);
    if (m.size() >= 9) PutU32(m.data() + 5, second);
    const hidsim::Bytes r = exchange(m.data(), m.size());
    if (r.size() < 5) return {0xFFFFFFFF, 0};
    return {GetU32(r.data() + 1), r.size() >= 9 ? GetU32(r.data() + 5) : 0};
  }
  // The holder: a context of its own whose card handle takes the token's
  // transaction. It is kept from input to input and made anew when an
  // input took it away; false when the transaction could not be had.
  bool takeTransaction() {
    ask(MSG_SCARD_END_TRANSACTION, seedCard);  // one an earlier input left
    if (holderCard && ask(MSG_SCARD_BEGIN_TRANSACTION, holderCard).first == 0) return true;
    if (holderContext) ask(MSG_SCARD_RELEASE_CONTEXT, holderContext);
    holderContext = establish(&holderSock);
    holderCard = connectToken(holderContext);
    return holderCard && ask(MSG_SCARD_BEGIN_TRANSACTION, holderCard).first == 0;
  }
  // Whether a request names the holder's context or card.
  bool namesHolder(const std::uint8_t* req, std::size_t size) const {
    if (size < 5) return false;
    const std::uint32_t h = GetU32(req + 1);
    if (req[0] >= MSG_SCARD_RELEASE_CONTEXT && req[0] <= MSG_SCARD_CONNECT)
      return h == holderContext;
    return req[0] >= MSG_SCARD_DISCONNECT && req[0] <= kMaxMsgId && h == holderCard;
  }
  hidsim::VirtualClock clock;
  hidsim::Bus bus{&clock};
  hidsim::ScopedSeams seams;
  Daemon daemon;
  std::uint32_t seedContext = 0, seedCard = 0;
  std::uint32_t holderContext = 0, holderCard = 0;
  int seedSock = -1, holderSock = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World;
  if (size > 2 * kMaxPayload) size = 2 * kMaxPayload;
  w->seed();
  const bool second = size > 0 && data[0] == 0xFF;
  if (second) {
    ++data;
    --size;
    if (!w->takeTransaction()) return 0;
  }
  w->bus.clearLog();
  const hidsim::Bytes reply = w->exchange(data, size);
  if (!reply.empty()) {
    if (size == 0 || reply[0] != data[0] || data[0] == 0 || data[0] > kMaxMsgId) std::abort();
    if (reply.size() != 1 + kReplySize[data[0]]) std::abort();
    // Undo what the request made.
    if (GetU32(reply.data() + 1) == 0 &&
        (data[0] == MSG_SCARD_ESTABLISH_CONTEXT || data[0] == MSG_SCARD_CONNECT)) {
      std::uint8_t undo[1 + 8] = {data[0] == MSG_SCARD_CONNECT ? MSG_SCARD_DISCONNECT
                                                               : MSG_SCARD_RELEASE_CONTEXT};
      PutU32(undo + 1, GetU32(reply.data() + 5));
      w->exchange(undo, 1 + kRequestSize[undo[0]]);
    }
  }
  if (second) {
    if (!w->namesHolder(data, size)) {
      hidsim::Bytes t(1 + kRequestSize[MSG_SCARD_TRANSMIT]);
      t[0] = MSG_SCARD_TRANSMIT;
      PutU32(t.data() + 1, w->holderCard);
      const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
      std::memcpy(t.data() + 1 + transmit::kData, select, sizeof select);
      PutU32(t.data() + 1 + transmit::kLength, sizeof select);
      const hidsim::Bytes r = w->exchange(t.data(), t.size());
      if (r.size() != 1 + kReplySize[MSG_SCARD_TRANSMIT] || GetU32(r.data() + 1) != 0)
        std::abort();  // the holder's card was disturbed
    }
    w->ask(MSG_SCARD_END_TRANSACTION, w->holderCard);
  }
  // The round's housekeeping: the closed connections go.
  w->daemon.handle_dead_clients();
  w->daemon.handle_blocked_transactions();
  return 0;
}
