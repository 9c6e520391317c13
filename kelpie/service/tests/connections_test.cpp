// The daemon's incoming connections, in process on virtual time: requests
// are read as their bytes come, so silent or slow connections never hold
// up a client whose request is whole, and they are closed at their
// deadline without a reply.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Daemon.h"
#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "Service.h"
#include "Wire.h"

using namespace kelpie;
using namespace kelpie::wire;

namespace {

// One end for the client, one handed to the daemon.
struct Pair {
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client = sv[0];
    server = sv[1];
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  Pair(Pair&& o) noexcept : client(o.client), server(o.server) { o.client = -1; }
  Pair(const Pair&) = delete;
  void send(const std::vector<std::uint8_t>& b) const {
    ASSERT_EQ(::send(client, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // What the daemon sent, without waiting.
  std::vector<std::uint8_t> reply() const {
    std::vector<std::uint8_t> b(1 + kMaxPayload);
    const ssize_t n = ::recv(client, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // The daemon closed its end without a byte of reply (EOF, or a reset
  // when it left bytes of ours unread).
  bool closedByDaemon() const {
    char c;
    const ssize_t n = ::recv(client, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int client = -1, server = -1;
};

std::vector<std::uint8_t> Establish() {
  std::vector<std::uint8_t> b(1 + kRequestSize[MSG_SCARD_ESTABLISH_CONTEXT], 0);
  b[0] = MSG_SCARD_ESTABLISH_CONTEXT;
  PutU32(b.data() + 1, 0x1234);
  return b;
}

class Connections : public ::testing::Test {
 protected:
  Connections() : bus(&clock), seams(bus, clock), daemon(120) {
    (void)kelpietest::privateDir();
    daemon.start();
  }
  ~Connections() override {
    daemon.clearAll();
    resetServiceState();
  }
  // A whole ESTABLISH on a new connection is answered at once.
  void expectServedAtOnce() {
    Pair p;
    p.send(Establish());
    daemon.addConnection(p.server);
    const std::uint64_t before = clock.elapsedMs();
    ASSERT_TRUE(daemon.serveReady());
    EXPECT_EQ(clock.elapsedMs(), before) << "nothing waited";
    const std::vector<std::uint8_t> r = p.reply();
    ASSERT_EQ(r.size(), 1 + kReplySize[MSG_SCARD_ESTABLISH_CONTEXT]);
    EXPECT_EQ(r[0], MSG_SCARD_ESTABLISH_CONTEXT);
    EXPECT_EQ(GetU32(r.data() + 1), 0u);
  }

  hidsim::VirtualClock clock;
  hidsim::Bus bus;
  hidsim::ScopedSeams seams;
  Daemon daemon;
};

TEST_F(Connections, AFloodOfSilentConnectionsHoldsUpNobody) {
  const std::uint64_t start = clock.elapsedMs();
  std::vector<Pair> silent;
  for (int i = 0; i < 300; ++i) {
    silent.emplace_back();
    daemon.addConnection(silent.back().server);
  }
  EXPECT_EQ(clock.elapsedMs(), start) << "no connection is waited for";
  EXPECT_EQ(daemon.incomingCount(), Daemon::kMaxIncomingPerUid) << "bounded per uid";
  // The oldest went first; the newest wait for their request.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    const bool isClosed = silent[i].closedByDaemon();
    EXPECT_EQ(isClosed, i < silent.size() - Daemon::kMaxIncomingPerUid) << i;
    closed += isClosed;
  }
  EXPECT_EQ(closed, silent.size() - Daemon::kMaxIncomingPerUid);
  EXPECT_EQ(daemon.serveReady(), false);
  EXPECT_EQ(daemon.pollTimeoutMs(2000), static_cast<int>(Daemon::kReceiveTimeoutMs));

  // A client with a whole request is served at once, again and again (the
  // first one of this uid takes the place of its oldest silent one).
  for (int i = 0; i < 5; ++i) expectServedAtOnce();
  const std::size_t left = Daemon::kMaxIncomingPerUid - 1;

  // The silent ones are closed at their deadline, without a reply.
  clock.advance(Daemon::kReceiveTimeoutMs - 1);
  EXPECT_EQ(daemon.pollTimeoutMs(2000), 1);
  daemon.expireIncoming();
  EXPECT_EQ(daemon.incomingCount(), left);
  clock.advance(1);
  daemon.expireIncoming();
  EXPECT_EQ(daemon.incomingCount(), 0u);
  for (const Pair& p : silent) EXPECT_TRUE(p.closedByDaemon());
  EXPECT_EQ(daemon.pollTimeoutMs(2000), 2000);
  EXPECT_EQ(daemon.contextCount(), 5u);
}

TEST_F(Connections, ARequestInPiecesIsServedWhenWhole) {
  Pair slow;
  const std::vector<std::uint8_t> req = Establish();
  slow.send({req.begin(), req.begin() + 3});
  daemon.addConnection(slow.server);
  EXPECT_FALSE(daemon.serveReady());
  // Another client meanwhile.
  expectServedAtOnce();
  clock.advance(Daemon::kReceiveTimeoutMs - 1);
  slow.send({req.begin() + 3, req.end()});
  daemon.onIncoming(slow.server);
  daemon.expireIncoming();
  ASSERT_TRUE(daemon.serveReady());
  const std::vector<std::uint8_t> r = slow.reply();
  ASSERT_EQ(r.size(), 1 + kReplySize[MSG_SCARD_ESTABLISH_CONTEXT]);
  EXPECT_EQ(GetU32(r.data() + 1), 0u);
}

TEST_F(Connections, BrokenRequestsAreClosedWithoutReply) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool peerCloses;  // the client shuts its side after the bytes
    bool closedAtOnce;
  };
  const std::vector<std::uint8_t> req = Establish();
  const Case cases[] = {
      {"id 0", {0x00, 1, 2, 3, 4}, false, true},
      {"id 13", {13, 0, 0, 0, 0}, false, true},
      {"short, then the client goes", {req.begin(), req.end() - 1}, true, true},
      {"nothing, then the client goes", {}, true, true},
      {"short and silent", {req.begin(), req.end() - 1}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    if (!c.bytes.empty()) p.send(c.bytes);
    if (c.peerCloses) ::shutdown(p.client, SHUT_WR);
    daemon.addConnection(p.server);
    EXPECT_FALSE(daemon.serveReady());
    if (!c.closedAtOnce) {
      EXPECT_EQ(daemon.incomingCount(), 1u);
      clock.advance(Daemon::kReceiveTimeoutMs);
      daemon.expireIncoming();
    }
    EXPECT_EQ(daemon.incomingCount(), 0u);
    EXPECT_TRUE(p.closedByDaemon()) << "closed, no reply";
  }
  EXPECT_EQ(daemon.contextCount(), 0u);
}

// A record that comes one byte at a time is served when whole (a status
// change of 34 KB as well); records written together on one connection
// get one reply, the first's, and the connection closes: no second
// request is read from it and no context is left. Others are served at
// once throughout.
TEST_F(Connections, RecordsByteByByteOrManyInOneWrite) {
  Pair owner;
  owner.send(Establish());
  daemon.addConnection(owner.server);
  ASSERT_TRUE(daemon.serveReady());
  const std::vector<std::uint8_t> est = owner.reply();
  ASSERT_EQ(est.size(), 1 + kReplySize[MSG_SCARD_ESTABLISH_CONTEXT]);
  const std::uint32_t ctx = GetU32(est.data() + 5);

  std::vector<std::uint8_t> gsc(1 + kRequestSize[MSG_SCARD_GET_STATUS_CHANGE], 0);
  gsc[0] = MSG_SCARD_GET_STATUS_CHANGE;
  PutU32(gsc.data() + 1, ctx);
  const std::string name = "Quorix Torvel 00";
  std::memcpy(gsc.data() + 1 + gsc::kRecords + gsc::kName, name.data(), name.size());
  PutU32(gsc.data() + 1 + gsc::kCount, 1);
  for (const auto& request : {Establish(), gsc}) {
    Pair slow;
    slow.send({request[0]});
    daemon.addConnection(slow.server);
    for (std::size_t i = 1; i < request.size(); ++i) {
      slow.send({request[i]});
      daemon.onIncoming(slow.server);
      if (i % 4096 == 0) expectServedAtOnce();
    }
    ASSERT_TRUE(daemon.serveReady());
    const std::vector<std::uint8_t> r = slow.reply();
    ASSERT_EQ(r.size(), 1 + kReplySize[request[0]]);
    EXPECT_EQ(r[0], request[0]);
  }
  // The loop drops one gone client a round.
  auto rounds = [&] {
    for (int i = 0; i < 64; ++i) daemon.handle_dead_clients();
  };
  rounds();
  const std::size_t contexts = daemon.contextCount();

  std::vector<std::uint8_t> list(1 + kRequestSize[MSG_SCARD_LIST_READERS], 0);
  list[0] = MSG_SCARD_LIST_READERS;
  PutU32(list.data() + 1, ctx);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> records;
  } cases[] = {{"two contexts", {Establish(), Establish()}},
               {"a context and a list", {Establish(), list}},
               {"three lists", {list, list, list}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> all;
    for (const auto& r : c.records) all.insert(all.end(), r.begin(), r.end());
    Pair p;
    p.send(all);
    daemon.addConnection(p.server);
    ASSERT_TRUE(daemon.serveReady());
    EXPECT_FALSE(daemon.serveReady()) << "one request a connection";
    rounds();
    const std::vector<std::uint8_t> r = p.reply();
    ASSERT_EQ(r.size(), 1 + kReplySize[c.records[0][0]]) << "the first record's reply alone";
    EXPECT_TRUE(p.closedByDaemon());
    EXPECT_EQ(daemon.contextCount(), contexts) << "no context left by the connection";
    expectServedAtOnce();
    rounds();  // that one's connection went with its pair
  }
}

TEST_F(Connections, OutOfDescriptorsHoldsAcceptingBackForAWhile) {
  const std::string path = kelpietest::privateDir() + "/listen.sock";
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // No descriptor left for the accepted connection.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  daemon.acceptConnections(listener);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(daemon.incomingCount(), 0u);
  EXPECT_FALSE(daemon.accepting()) << "the listener is left out of the poll, no busy loop";
  EXPECT_EQ(daemon.pollTimeoutMs(2000), static_cast<int>(Daemon::kAcceptHoldMs));

  clock.advance(Daemon::kAcceptHoldMs);
  EXPECT_TRUE(daemon.accepting());
  daemon.acceptConnections(listener);
  EXPECT_EQ(daemon.incomingCount(), 1u) << "the waiting client is taken then";
  ::close(client);
  ::close(listener);
}

}  // namespace
