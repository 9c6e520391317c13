// A daemon killed while a client had the token verified cannot power it
// down; the next daemon does, before any client's first command: its
// clients find the PIN not verified. In process over the simulated token
// (which outlives the daemons here, as a real one outlives the process).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Daemon.h"
#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "Service.h"
#include "TokenDevice.h"
#include "Wire.h"
#include "profile.h"

using namespace kelpie;
using namespace kelpie::wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSelectDf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00};
const Bytes kVerify = {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kProbe = {0x00, 0x20, 0x00, 0x81};  // VERIFY without data: 9000 once verified

// One request on a connection of its own, served at once; the reply. keep:
// the client's end stays open (a context's connection).
Bytes Ask(Daemon& d, std::uint8_t id, const Bytes& payload, int* keep = nullptr) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  Bytes msg(1 + kRequestSize[id], 0);
  msg[0] = id;
  std::copy(payload.begin(), payload.end(), msg.begin() + 1);
  EXPECT_EQ(::send(sv[0], msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
  d.serveConnection(sv[1]);
  Bytes reply(1 + kReplySize[id]);
  const ssize_t n = ::recv(sv[0], reply.data(), reply.size(), MSG_DONTWAIT);
  reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (keep)
    *keep = sv[0];
  else
    ::close(sv[0]);
  return reply;
}

Bytes U32(std::uint32_t v) {
  Bytes b(4);
  PutU32(b.data(), v);
  return b;
}

// A client of the daemon with a shared handle on the token.
struct Client {
  explicit Client(Daemon& daemon) : d(daemon) {
    const Bytes e = Ask(d, MSG_SCARD_ESTABLISH_CONTEXT, U32(0), &fd);
    ctx = e.size() == 9 ? GetU32(e.data() + 5) : 0;
    Bytes p(kRequestSize[MSG_SCARD_CONNECT], 0);
    PutU32(p.data(), ctx);
    const std::string name = "Quorix Torvel 00";
    std::copy(name.begin(), name.end(), p.begin() + connect::kName);
    PutU32(p.data() + connect::kShare, 2);
    PutU32(p.data() + connect::kPreferred, 3);
    const Bytes c = Ask(d, MSG_SCARD_CONNECT, p);
    card = c.size() == 13 && GetU32(c.data() + 1) == 0 ? GetU32(c.data() + 5) : 0;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // The card's status word for an APDU (0 when the request failed).
  unsigned sw(const Bytes& apdu) {
    Bytes p(kRequestSize[MSG_SCARD_TRANSMIT], 0);
    PutU32(p.data(), card);
    std::copy(apdu.begin(), apdu.end(), p.begin() + transmit::kData);
    PutU32(p.data() + transmit::kLength, static_cast<std::uint32_t>(apdu.size()));
    const Bytes r = Ask(d, MSG_SCARD_TRANSMIT, p);
    if (r.size() != 1 + kReplySize[MSG_SCARD_TRANSMIT] || GetU32(r.data() + 1) != 0) return 0;
    const std::uint32_t n = GetU32(r.data() + 1 + transmit::kLength);
    if (n < 2 || n > kBufferField) return 0;
    const std::uint8_t* a = r.data() + 1 + transmit::kData;
    return static_cast<unsigned>(a[n - 2]) << 8 | a[n - 1];
  }
  Daemon& d;
  int fd = -1;
  std::uint32_t ctx = 0, card = 0;
};

TEST(KelpieRestart, AKilledDaemonsTokenIsPoweredDownBeforeTheNextOnesFirstCommand) {
  (void)kelpietest::privateDir();
  hidsim::VirtualClock clock;
  hidsim::Bus bus(&clock);
  hidsim::ScopedSeams seams(bus, clock);
  auto token = std::make_shared<hidsim::TokenDevice>(
      cardsim::loadProfile(std::string(CARDSIM_PROFILE_DIR) + "/basic.json"));
  bus.add("hidsim:token:0", 0x3c5e, 0x2311, "Torvel", token);
  {
    Daemon first(120);
    first.start();
    Client a(first);
    ASSERT_NE(a.card, 0u);
    ASSERT_EQ(a.sw(kSelectDf), 0x9000u);
    ASSERT_EQ(a.sw(kVerify), 0x9000u);
    ASSERT_EQ(a.sw(kProbe), 0x9000u) << "A's PIN is verified";
    // Killed: nothing of its stop runs; what the process held goes.
  }
  resetServiceState();
  ASSERT_TRUE(token->powered()) << "the token outlived the killed daemon powered";
  Daemon next(120);
  next.start();
  Client b(next);
  ASSERT_NE(b.card, 0u);
  ASSERT_EQ(b.sw(kSelectDf), 0x9000u);
  const unsigned sw = b.sw(kProbe);
  EXPECT_EQ(sw & 0xFFF0u, 0x63C0u) << std::hex << sw << ": the PIN is not verified";
  next.clearAll();
  resetServiceState();
}

}  // namespace
