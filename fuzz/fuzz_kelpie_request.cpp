// One request of kelpie's socket protocol (an id and a payload of any
// length) into the daemon's request handler over a socketpair, with a
// simulated token (a small fixed-answer device, so each input runs the
// daemon and its layer rather than a card model). A context (1) and a card handle (1) are
// there for the request to name; what a request makes (a context, a card
// handle) is released after it, so the state stays the same from input to
// input. Property: a reply, when one comes, is the request's id and
// exactly its reply size.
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

// A token whose card answers every APDU with 90 00.
class FixedToken : public hidsim::Device {
 public:
  std::optional<hidsim::Bytes> onCommand(const hidsim::Bytes& c) override {
    if (c.size() < 4) return hidsim::HidAnswer(0xFF, {});
    switch (c[1]) {
      case 0x01: {
        hidsim::Bytes s(16, 0);
        s[15] = static_cast<std::uint8_t>(1 | (powered_ ? 2 : 0));
        return hidsim::HidAnswer(0, s);
      }
      case 0x80:
        powered_ = true;
        return hidsim::HidAnswer(
            0, {0x3B, 0x88, 0x80, 0x01, 0x4F, 0x52, 0x56, 0x4F, 0x53, 0x49, 0x4D, 0x31, 0x6B});
      case 0x81: powered_ = false; return hidsim::HidAnswer(0, {});
      case 0xA0:
      case 0xA1: return hidsim::HidAnswer(0, {0x90, 0x00});
      case 0xB0: return std::nullopt;
      default: return hidsim::HidAnswer(0, {});
    }
  }

 private:
  bool powered_ = false;
};

struct World {
  World() : seams(bus, clock), daemon(120) {
    char tmpl[] = "/tmp/kelpie-fuzz-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) setenv("TMPDIR", d, 1);
    currentLogLevel = 99;
    setLogFolder("/nonexistent/kelpie-fuzz");
    bus.add("fuzz:token", 0x3c5e, 0x2311, "Torvel", std::make_shared<FixedToken>());
    daemon.start();
    currentLogLevel = 99;  // start-up read the configuration's level
  }
  // Sends bytes as one connection; the reply bytes.
  hidsim::Bytes exchange(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (size && ::send(sv[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(sv[0], SHUT_WR);
    daemon.serveConnection(sv[1]);
    static std::uint8_t buf[1 + kMaxPayload + 1];
    std::size_t got = 0;
    for (ssize_t n;
         got < sizeof buf && (n = ::recv(sv[0], buf + got, sizeof buf - got, MSG_DONTWAIT)) > 0;)
      got += static_cast<std::size_t>(n);
    ::close(sv[0]);
    return hidsim::Bytes(buf, buf + got);
  }
  void seed() {
    if (daemon.contextCount() && daemon.cardCount()) return;
    std::uint8_t est[1 + 4] = {MSG_SCARD_ESTABLISH_CONTEXT};
    hidsim::Bytes r = exchange(est, sizeof est);
    seedContext = r.size() == 9 ? GetU32(r.data() + 5) : 0;
    hidsim::Bytes con(1 + kRequestSize[MSG_SCARD_CONNECT]);
    con[0] = MSG_SCARD_CONNECT;
    PutU32(con.data() + 1, seedContext);
    std::memcpy(con.data() + 1 + connect::kName, "Quorix Torvel 00", 16);
    PutU32(con.data() + 1 + connect::kShare, 2);
    PutU32(con.data() + 1 + connect::kPreferred, 3);
    exchange(con.data(), con.size());
  }
  hidsim::VirtualClock clock;
  hidsim::Bus bus{&clock};
  hidsim::ScopedSeams seams;
  Daemon daemon;
  std::uint32_t seedContext = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World;
  if (size > 2 * kMaxPayload) size = 2 * kMaxPayload;
  w->seed();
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
  // The round's housekeeping: the closed connections go.
  w->daemon.handle_dead_clients();
  w->daemon.handle_blocked_transactions();
  return 0;
}
