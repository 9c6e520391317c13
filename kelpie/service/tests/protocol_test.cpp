// The daemon's socket protocol, through the client, against the real
// daemon over simulated devices.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <cstring>
#include <thread>

#include "DaemonFixture.h"
#include "ProcessMemory.h"
#include "Reader.h"
#include "Wire.h"

using namespace kelpietest;
using namespace kelpieclient;
using namespace kelpie::wire;
using orvo::testing::InProcessMemory;

namespace {

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

constexpr int kLongerThanTheTestMs = 24 * 3600 * 1000;

// A context with one card handle on the token.
struct Holder {
  explicit Holder(Client& c) : client(c) {
    EXPECT_EQ(client.establish(&ctx), 0u);
    EXPECT_EQ(client.connect(ctx, kToken, kShared, kAny, &card), 0u);
  }
  Client& client;
  std::uint32_t ctx = 0, card = 0;
};

}  // namespace

TEST(KelpieProtocol, ListWithNoReader) {
  Kelpie k("empty");
  Client c = k.client();
  std::uint32_t ctx = 0, cch = 99;
  ASSERT_EQ(c.establish(&ctx), 0u);
  std::vector<std::string> names;
  EXPECT_EQ(c.listReaders(ctx, &names, &cch), SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(cch, 0u);
  EXPECT_TRUE(names.empty());
  std::uint32_t channel = 0;
  EXPECT_EQ(c.release(ctx, &channel), 0u);
}

TEST(KelpieProtocol, HandlesTransactionsAndTheirEdges) {
  Kelpie k;
  Client c = k.client();
  std::uint32_t ctx = 0;
  ASSERT_EQ(c.establish(&ctx, 0x1234), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(c.listReaders(ctx, &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{kToken});
  std::uint32_t h[3] = {}, active = 0;
  for (auto& x : h) ASSERT_EQ(c.connect(ctx, kToken, kShared, kAny, &x, &active), 0u);
  // Handles are random, never 0, and never a count a client could guess.
  EXPECT_TRUE(h[0] && h[1] && h[2] && h[0] != h[1] && h[1] != h[2] && h[0] != h[2]);
  EXPECT_FALSE(h[1] == h[0] + 1 && h[2] == h[1] + 1);
  EXPECT_NE(h[0], ctx);
  EXPECT_EQ(active, 1u);
  Bytes answer;
  ASSERT_EQ(c.transmit(h[0], kSelectMf, &answer), 0u);
  EXPECT_EQ(answer.back(), 0x00);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  CardStatus st;
  ASSERT_EQ(c.status(h[1], &st), 0u);
  EXPECT_EQ(st.reader, kToken);
  EXPECT_EQ(st.state, 0x14u);
  EXPECT_EQ(Hex(st.atr), "3B8880014F52564F53494D316B");
  Bytes out;
  EXPECT_EQ(c.control(h[0], 0x312004, {}, &out), 0u);
  EXPECT_EQ(c.reconnect(h[1], kShared, kAny, 0, &active), 0u);

  // Transactions: END without one; BEGIN twice from the holder; END from
  // another handle; a queued BEGIN answered when the holder ends.
  EXPECT_EQ(c.endTransaction(h[0], 0), SCARD_E_NOT_TRANSACTED);
  ASSERT_EQ(c.beginTransaction(h[0], kPatienceMs), 0u);
  EXPECT_EQ(c.beginTransaction(h[0], kPatienceMs), 0u) << "the holder is not queued on itself";
  EXPECT_EQ(c.endTransaction(h[1], 0), SCARD_E_SHARING_VIOLATION);
  // Another context may neither transmit nor take the transaction.
  std::uint32_t ctx2 = 0, other = 0;
  ASSERT_EQ(c.establish(&ctx2), 0u);
  ASSERT_EQ(c.connect(ctx2, kToken, kShared, kAny, &other), 0u);
  EXPECT_EQ(c.transmit(other, kSelectMf, &answer), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(c.control(other, 0x312004, {}, &out), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(c.reconnect(other, kShared, kAny, 1), SCARD_E_SHARING_VIOLATION);
  PendingBegin waiter = c.beginTransactionAsync(other);
  EXPECT_TRUE(waiter.wait(700).empty()) << "nothing until the holder ends";
  EXPECT_EQ(c.transmit(h[0], kSelectMf, &answer), 0u) << "the holder goes on";
  const std::int64_t ended = nowMs();
  EXPECT_EQ(c.endTransaction(h[0], 2), 0u) << "disposition 2 ends it too";
  EXPECT_EQ(Hex(waiter.wait(kPatienceMs)), "0900000000");
  const std::int64_t handOver = nowMs() - ended;
  EXPECT_EQ(c.transmit(other, kSelectMf, &answer), SCARD_W_RESET_CARD)
      << "disposition 2 powered the card down and up";
  EXPECT_EQ(c.reconnect(other, kShared, kAny, 0), 0u);
  EXPECT_EQ(c.transmit(other, kSelectMf, &answer), 0u) << "the waiter holds it now";
  EXPECT_EQ(c.transmit(h[0], kSelectMf, &answer), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(c.endTransaction(other, 0), 0u);
  RecordProperty("handover_ms", std::to_string(handOver));

  EXPECT_EQ(c.disconnect(h[2], 0), 0u);
  EXPECT_EQ(c.status(h[2], &st), SCARD_E_INVALID_HANDLE);
  std::uint32_t channel = 0;
  EXPECT_EQ(c.release(ctx, &channel), 0u);
  EXPECT_EQ(channel, 0x1234u);
  EXPECT_EQ(c.status(h[0], &st), SCARD_E_INVALID_HANDLE) << "released with its context";
  EXPECT_EQ(c.release(ctx), SCARD_E_INVALID_HANDLE);
}

// A token that hands over one report every 900 ms: a READ BINARY of 256
// bytes (five reports, longer than the answer's deadline) fails with the
// device error, and the daemon then serves the next request. When within
// the deadline it fails, on the reader's clock, is reader_test's.
TEST(KelpieProtocol, ASlowTokenFailsTheRequestAtTheAnswersDeadline) {
  constexpr int kInterval = 900;
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  Bytes answer;
  ASSERT_EQ(c.transmit(a.card, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00}, &answer), 0u);
  ASSERT_EQ(c.transmit(a.card, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x02}, &answer), 0u);
  const Bytes readAll = {0x00, 0xB0, 0x00, 0x00, 0x00};
  k.control("slow-reports hidsim:token:0 " + std::to_string(kInterval));
  static_assert(5 * kInterval > kelpie::CSCardReader::kAnswerTimeoutMs);
  EXPECT_EQ(c.transmit(a.card, readAll, &answer), 0x8010001Fu) << "SCARD_E_UNEXPECTED";
  k.control("slow-reports hidsim:token:0 0");
  ASSERT_EQ(c.transmit(a.card, readAll, &answer), 0u);
  EXPECT_EQ(answer.size(), 258u);
}

TEST(KelpieProtocol, UnpluggingTheTokenAnswersEveryWaiter) {
  Kelpie k;
  Client c = k.client();
  Holder a(c), b(c), d(c);
  ASSERT_EQ(c.beginTransaction(a.card, kPatienceMs), 0u);
  PendingBegin w1 = c.beginTransactionAsync(b.card);
  PendingBegin w2 = c.beginTransactionAsync(d.card);
  EXPECT_TRUE(w1.wait(300).empty());
  k.control("unplug hidsim:token:0");
  std::vector<std::string> names;
  EXPECT_EQ(c.listReaders(a.ctx, &names), SCARD_E_NO_READERS_AVAILABLE) << "the reader is gone";
  for (PendingBegin* w : {&w1, &w2}) {
    const Bytes r = w->wait(kPatienceMs);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0x0A);
    EXPECT_NE(GetU32(r.data() + 1), 0u);
  }
}

// An unplugged token is noticed by the loop's own readers check, with no
// LIST or CONNECT from anyone: its handles are dropped within twenty rounds
// once the cached list is older than 2 s.
TEST(KelpieProtocol, AnUnpluggedTokenIsNoticedWithoutAList) {
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  Bytes answer;
  ASSERT_EQ(c.transmit(a.card, kSelectMf, &answer), 0u);
  k.control("unplug hidsim:token:0");
  k.control("clock-advance 3");
  for (int round = 0; round < 20; ++round) k.control("ping");
  CardStatus st;
  EXPECT_EQ(c.status(a.card, &st), SCARD_E_INVALID_HANDLE) << "the handle went with the reader";
  EXPECT_NE(k.process().log().find("readersChanged() returned true"), std::string::npos);
}

TEST(KelpieProtocol, AClientThatGoesAwayLosesItsContextAndTransaction) {
  Kelpie k;
  Client c = k.client();
  Holder a(c), b(c);
  ASSERT_EQ(c.beginTransaction(a.card, kPatienceMs), 0u);
  PendingBegin waiter = c.beginTransactionAsync(b.card);
  // The holder disconnects in the middle of its transaction.
  c.dropContextConnection(a.ctx);
  // Granted once the holder went, or told that the card was reset when
  // its BEGIN reached the card after the holder's reset.
  const std::string got = Hex(waiter.wait(kPatienceMs));
  const bool granted = got == "0900000000";
  EXPECT_TRUE(granted || got == "0968001080") << got;
  CardStatus st;
  EXPECT_EQ(c.status(a.card, &st), SCARD_E_INVALID_HANDLE);
  std::vector<std::string> names;
  EXPECT_EQ(c.listReaders(a.ctx, &names), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(c.status(b.card, &st), SCARD_W_RESET_CARD) << "the holder's card was reset as it went";
  EXPECT_EQ(c.reconnect(b.card, kShared, kAny, 0), 0u);
  EXPECT_EQ(c.status(b.card, &st), 0u);
  if (!granted) {
    EXPECT_EQ(c.beginTransaction(b.card, kPatienceMs), 0u);
  }
  // A waiter that goes away is dropped without harm.
  PendingBegin gone = c.beginTransactionAsync(a.card);
  gone.close();
  EXPECT_EQ(c.endTransaction(b.card, 0), 0u);
  EXPECT_EQ(c.beginTransaction(b.card, kPatienceMs), 0u);
}

// The readers' lock files go when the daemon stops; one that a daemon
// killed before left goes when the next one starts.
TEST(KelpieProtocol, NoLockFileOutlivesTheDaemon) {
  const std::string tmp = SharedTempFolder();
  const std::string locks = tmp + "/kelpie-locks-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  const int stale = ::open((locks + "/stale").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(stale, 0);
  ::close(stale);
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(locks))
      names.push_back(e.path().filename().string());
    return names;
  };
  Kelpie k("token-basic", {}, {"TMPDIR=" + tmp});
  {
    Client c = k.client();
    Holder a(c);
    Bytes answer;
    ASSERT_EQ(c.transmit(a.card, kSelectMf, &answer), 0u);
    const std::vector<std::string> during = files();
    EXPECT_FALSE(during.empty()) << "the token's reader has its lock files";
    EXPECT_EQ(std::count(during.begin(), during.end(), "stale"), 0) << "removed at the start";
    EXPECT_EQ(c.release(a.ctx), 0u);
  }
  EXPECT_EQ(k.process().stop(), 0);
  EXPECT_EQ(files(), std::vector<std::string>{}) << "the lock folder is empty after a clean stop";
}

TEST(KelpieProtocol, BrokenMessagesCloseTheConnectionWithoutReply) {
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"id 0", Client::Message(0, Bytes(8))},
      {"id 13", Bytes{13, 0, 0, 0, 0}},
      {"id 255", Bytes{255, 1, 2, 3}},
      {"short transmit", Bytes{MSG_SCARD_TRANSMIT, 1, 0, 0, 0, 0x00, 0xA4}},
      {"short status change", Bytes(100, MSG_SCARD_GET_STATUS_CHANGE)},
      {"id alone", Bytes{MSG_SCARD_CONNECT}},
      {"nothing", Bytes{}},
  };
  // The client waits longer than the test may run: only the daemon's close
  // (at once, or after its receive time-out) ends the exchange.
  for (const auto& cs : cases)
    EXPECT_TRUE(c.rawExchange(cs.bytes, kLongerThanTheTestMs).empty()) << cs.what;
  CardStatus st;
  EXPECT_EQ(c.status(a.card, &st), 0u) << "the daemon lives on";
}

TEST(KelpieProtocol, HostileRecordsAreRefused) {
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  const std::size_t writes = k.cardCommands();
  // Transmit and control with a length beyond the buffer.
  Bytes t(kRequestSize[MSG_SCARD_TRANSMIT]);
  PutU32(t.data(), a.card);
  PutU32(t.data() + transmit::kLength, 5000);
  EXPECT_EQ(GetU32(c.request(MSG_SCARD_TRANSMIT, t).data()), SCARD_E_INVALID_PARAMETER);
  Bytes ctl(kRequestSize[MSG_SCARD_CONTROL]);
  PutU32(ctl.data(), a.card);
  PutU32(ctl.data() + control::kLength, 1025);
  EXPECT_EQ(GetU32(c.request(MSG_SCARD_CONTROL, ctl).data()), SCARD_E_INVALID_PARAMETER);
  // Status change: 33 records, an ATR of 200, an unterminated name.
  auto gscWith = [&](std::uint32_t count, std::uint32_t atrLen, std::size_t nameLen) {
    Bytes g(kRequestSize[MSG_SCARD_GET_STATUS_CHANGE]);
    PutU32(g.data(), a.ctx);
    std::memset(g.data() + gsc::kRecords + gsc::kName, 'A', nameLen);
    PutU32(g.data() + gsc::kRecords + gsc::kAtrLen, atrLen);
    PutU32(g.data() + gsc::kCount, count);
    return GetU32(c.request(MSG_SCARD_GET_STATUS_CHANGE, g).data());
  };
  EXPECT_EQ(gscWith(33, 0, 5), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(gscWith(0xFFFFFFFF, 0, 5), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(gscWith(1, 200, 5), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(gscWith(1, 0, kNameField), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(gscWith(1, 0, 128), SCARD_E_UNKNOWN_READER);
  // Connect: unterminated name, a name of 128 bytes.
  auto connectWith = [&](std::size_t nameLen) {
    Bytes p(kRequestSize[MSG_SCARD_CONNECT]);
    PutU32(p.data(), a.ctx);
    std::memset(p.data() + connect::kName, 'Q', nameLen);
    PutU32(p.data() + connect::kShare, kShared);
    PutU32(p.data() + connect::kPreferred, kAny);
    return GetU32(c.request(MSG_SCARD_CONNECT, p).data());
  };
  EXPECT_EQ(connectWith(kNameField), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(connectWith(128), SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(connectWith(127), SCARD_E_UNKNOWN_READER) << "fits, but names no reader";
  EXPECT_EQ(k.cardCommands(), writes) << "nothing reached the token";
  // A status change that is whole.
  std::vector<ReaderState> states = {{kToken, 0, 0, {}}};
  EXPECT_EQ(c.getStatusChange(a.ctx, states), 0u);
  EXPECT_TRUE(states[0].eventState & 0x20);
  EXPECT_EQ(Hex(states[0].atr), "3B8880014F52564F53494D316B");
  Bytes answer;
  EXPECT_EQ(c.transmit(a.card, kSelectMf, &answer), 0u);
  EXPECT_EQ(k.cardCommands(), writes + 1) << "a whole request does reach it";
}

TEST(KelpieProtocol, ASilentClientDelaysOthersOnlyByTheReceiveTimeOut) {
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  // A flood of silent connections, then busy clients in threads.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(c.openConnection());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      Client mine(k.socket());
      std::uint32_t ctx = 0, card = 0;
      Bytes answer;
      if (mine.establish(&ctx) == 0 && mine.connect(ctx, kToken, kShared, kAny, &card) == 0 &&
          mine.transmit(card, kSelectMf, &answer) == 0 && mine.release(ctx) == 0)
        ++ok;
    });
  for (auto& t : threads) t.join();
  // That they wait beside the others, not in a row, is connections_test's
  // (on the daemon's clock); here the others are served and they are closed.
  EXPECT_EQ(ok.load(), 4);
  for (int fd : silent) {
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "closed by the daemon";
    ::close(fd);
  }
}

TEST(KelpieProtocol, AnotherUidCannotUseOurHandles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  ASSERT_EQ(c.beginTransaction(a.card, kPatienceMs), 0u);
  k.control("reset-log");
  const pid_t child = ::fork();
  if (child == 0) {
    int bad = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    try {
      Client other(k.socket());
      std::uint32_t mine = 0, card = 0;
      if (other.establish(&mine) != 0) ::_exit(101);
      std::vector<std::string> names;
      CardStatus st;
      Bytes answer;
      std::vector<ReaderState> states = {{kToken, 0, 0, {}}};
      const std::uint32_t results[] = {
          other.listReaders(a.ctx, &names),
          other.getStatusChange(a.ctx, states),
          other.connect(a.ctx, kToken, kShared, kAny, &card),
          other.status(a.card, &st),
          other.transmit(a.card, kSelectMf, &answer),
          other.control(a.card, 0x312004, {}, &answer),
          other.reconnect(a.card, kShared, kAny, 1),
          other.beginTransaction(a.card, kPatienceMs),
          other.endTransaction(a.card, 0),
          other.disconnect(a.card, 1),
          other.release(a.ctx),
      };
      for (std::uint32_t r : results) bad += r != SCARD_E_INVALID_HANDLE;
      if (other.listReaders(mine, &names) != 0 || names.size() != 1) bad += 100;
      other.release(mine);
    } catch (...) {
      ::_exit(102);
    }
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "requests naming another uid's handles that were not refused";
  EXPECT_EQ(k.cardCommands(), 0u) << "nothing reached the token";
  Bytes answer;
  EXPECT_EQ(c.transmit(a.card, kSelectMf, &answer), 0u);
  EXPECT_EQ(c.endTransaction(a.card, 0), 0u) << "the transaction stayed ours";
}

TEST(KelpieProtocol, ContextsAndWaitersAreBoundedPerUid) {
  Kelpie k;
  Client c = k.client();
  // Queued transactions: each holds a connection of the daemon.
  Holder a(c), b(c);
  ASSERT_EQ(c.beginTransaction(a.card, kPatienceMs), 0u);
  std::vector<PendingBegin> waiters;
  for (int i = 0; i < 64; ++i) waiters.push_back(c.beginTransactionAsync(b.card));
  EXPECT_EQ(c.beginTransaction(b.card, kPatienceMs), SCARD_E_NO_MEMORY);
  waiters.clear();
  EXPECT_EQ(c.endTransaction(a.card, 0), 0u);
  // Contexts.
  std::uint32_t ctx = 0;
  std::uint32_t rv = 0;
  int made = 2;
  while ((rv = c.establish(&ctx)) == 0 && made < 1000) ++made;
  EXPECT_EQ(rv, SCARD_E_NO_MEMORY);
  EXPECT_EQ(made, 64);
}

TEST(KelpieProtocol, TheClientCommandSeesATokenAndAnNfcReader) {
  Kelpie k(KELPIE_TEST_DIR "/token-and-nfc.json");
  const std::string out = k.folder() + "/client.out";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", k.socket()});
    Process p = Spawn(KELPIE_CLIENT_PROGRAM, args, {}, out);
    const int status = p.wait(kPatienceMs);
    std::string text = p.log();
    ::unlink(out.c_str());
    return std::make_pair(status, text);
  };
  EXPECT_EQ(run({"list"}),
            std::make_pair(0, std::string("Quorix NFC Torvel 01\nQuorix Torvel 00\n")));
  auto [status, text] =
      run({"transmit", "Quorix NFC Torvel 01", "00A40000023F00", "00A4000C025000"});
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("9000\n9000\n"), std::string::npos) << text;
  k.control("remove hidsim:nfc:0");
  auto [gone, why] = run({"transmit", "Quorix NFC Torvel 01", "00A40000023F00"});
  EXPECT_EQ(gone, 1) << why;
  // The card leaves the field before the connect (no card), between
  // connect and transmit (removed), or before the transmit while the layer
  // already dropped the handle of the card that went (invalid handle).
  EXPECT_TRUE(why.find("0x8010000C") != std::string::npos ||
              why.find("0x80100069") != std::string::npos ||
              why.find("0x80100003") != std::string::npos)
      << "no card in the field: " << why;
  EXPECT_EQ(run({"frobnicate"}).first, 2);
}

// A PIN in a request is wiped from the daemon's buffers once served, even
// when the request is refused before it reaches a card.
TEST(KelpieProtocol, APinInARequestDoesNotStayInTheDaemonsMemory) {
  Kelpie k;
  Client c = k.client();
  Holder a(c);
  Bytes pin(16);
  ASSERT_EQ(RAND_bytes(pin.data(), static_cast<int>(pin.size())), 1);
  Bytes verify(5 + pin.size());
  verify[1] = 0x20;
  verify[3] = 0x81;
  verify[4] = static_cast<std::uint8_t>(pin.size());
  std::copy(pin.begin(), pin.end(), verify.begin() + 5);
  Bytes answer;
  EXPECT_EQ(c.transmit(a.card + 1000, verify, &answer), SCARD_E_INVALID_HANDLE);
  CardStatus st;
  ASSERT_EQ(c.status(a.card, &st), 0u) << "the daemon has served both requests";
  EXPECT_TRUE(InProcessMemory(k.process().pid, Bytes(kToken, kToken + std::strlen(kToken))))
      << "the search sees the daemon's memory";
  EXPECT_FALSE(InProcessMemory(k.process().pid, pin));
}
