// One request of kelpie's socket protocol (an id and a payload of any
// length) into the daemon's request handler over a socketpair, with a
// simulated token and NFC reader. A context (1) and a card handle (1) are
// there for the request to name. Property: a reply, when one comes, is the
// request's id and exactly its reply size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Daemon.h"
#include "Pn53xDevice.h"
#include "TokenDevice.h"
#include "Wire.h"
#include "kelpie_fuzz_support.h"
#include "profile.h"

namespace {

using namespace kelpie;
using namespace kelpie::wire;

struct World {
  World() : seams(bus, clock), daemon(120) {
    char tmpl[] = "/tmp/kelpie-fuzz-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) setenv("TMPDIR", d, 1);
    currentLogLevel = 99;
    const std::string profile = std::string(CARDSIM_PROFILE_DIR) + "/basic.json";
    bus.add("fuzz:token", 0x3c5e, 0x2311, "Torvel",
            std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(profile)));
    auto nfc = std::make_shared<hidsim::Pn53xDevice>();
    nfc->insertIsoDep(std::make_shared<cardsim::Card>(cardsim::loadProfile(profile)));
    bus.add("fuzz:nfc", 0x3c5e, 0x2411, "NFC Torvel", nfc);
    daemon.start();
    currentLogLevel = 99;  // start-up read the configuration's level
    setLogFolder("/nonexistent/kelpie-fuzz");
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
    for (ssize_t n; got < sizeof buf && (n = ::recv(sv[0], buf + got, sizeof buf - got, MSG_DONTWAIT)) > 0;)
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
  const hidsim::Bytes reply = w->exchange(data, size);
  if (!reply.empty()) {
    if (size == 0 || reply[0] != data[0] || data[0] == 0 || data[0] > kMaxMsgId) std::abort();
    if (reply.size() != 1 + kReplySize[data[0]] && reply.size() != 5) std::abort();
  }
  // The round's housekeeping: the closed connections go.
  w->daemon.handle_dead_clients();
  w->daemon.handle_blocked_transactions();
  return 0;
}
