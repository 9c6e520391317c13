// What one client leaves on a token, another finds reset. Client A, a
// process of its own, verifies the PIN and signs, then leaves the token in
// one of the ways a program can (releases, exits, is killed, drops its
// connection, ends or disconnects with a disposition) or is still there
// while B tries its handle. B, another process of the same user or another
// uid, then asks the token to sign without a PIN of its own: the daemon
// refuses B, or the card answers 6982 (security status not satisfied).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "DaemonFixture.h"
#include "Wire.h"

using namespace kelpietest;
using namespace kelpieclient;

// Named, so that the batched build's other test files do not clash.
namespace leaving {

constexpr std::uint32_t kLeave = 0, kReset = 1, kUnpower = 2, kEject = 3, kExclusive = 1;

const Bytes kSelectDf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00};
const Bytes kVerifyPin = {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kChooseKey = {0x00, 0x22, 0x41, 0xB6, 0x03, 0x84, 0x01, 0x82};
const Bytes kSign = {0x00, 0x2A, 0x9E, 0x9A, 0x14, 1,  2,  3,  4,  5,  6,  7, 8,
                     9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20};

unsigned Sw(const Bytes& a) { return a.size() < 2 ? 0 : a[a.size() - 2] << 8 | a.back(); }

// What a signing attempt got: a PC/SC error of the daemon, or the status
// word of the card's last answer.
struct Outcome {
  std::uint32_t rv = 0;
  unsigned sw = 0;
};

Outcome Sign(Client& c, std::uint32_t card, bool verify) {
  std::vector<const Bytes*> apdus = {&kSelectDf, &kChooseKey, &kSign};
  if (verify) apdus.insert(apdus.begin() + 1, &kVerifyPin);
  Outcome o;
  for (const Bytes* apdu : apdus) {
    Bytes answer;
    if ((o.rv = c.transmit(card, *apdu, &answer)) != 0) return o;
    o.sw = Sw(answer);
    if (apdu != &kSign && o.sw != 0x9000) return o;
  }
  return o;
}

// B's own try: a context and a shared handle of its own, then the signing
// commands; tried again (a new context each time) while the daemon refuses
// it, until the card answers or patience ends. With once, the first answer.
Outcome TryToSign(const std::string& socket, bool once, const std::string& reader) {
  const std::int64_t end = nowMs() + kPatienceMs;
  for (;;) {
    Client b(socket);
    std::uint32_t ctx = 0, card = 0;
    Outcome o;
    o.rv = b.establish(&ctx);
    if (o.rv == 0) o.rv = b.connect(ctx, reader, kShared, kAny, &card);
    if (o.rv == 0) o = Sign(b, card, false);
    if (ctx) b.release(ctx);
    if (once || o.rv == 0 || nowMs() > end) return o;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A uid no account and no process of this machine uses.
uid_t FreeUid() {
  for (uid_t uid = 62000 + static_cast<uid_t>(::getpid() % 2000); uid < 65000; ++uid)
    if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
  throw std::runtime_error("no free uid");
}

// Runs fn in a child process (under uid unless it is 0); what it returns.
Outcome InChild(uid_t uid, const std::function<Outcome()>& fn) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    Outcome r{0xFFFFFFFF, 0};
    if (uid == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) {
      try {
        r = fn();
      } catch (...) {
      }
    }
    (void)!::write(out[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(out[1]);
  Outcome r{0xFFFFFFFF, 0};
  if (::read(out[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {0xFFFFFFFF, 0};
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return r;
}

// How A leaves the token (after signing with its PIN).
enum class Leave {
  Stay,       // keeps everything, alive
  Release,    // releases its context, the handle still open
  Drop,       // closes its context's connection
  Exit,       // exits without a word
  Kill,       // is killed (SIGKILL)
  KillMidTransmit,    // is killed while its signing command is at the token
  KillMidRecord,      // is killed with half a record sent on a connection
  End,        // ends its transaction with the row's disposition, stays
  Disconnect  // disconnects with the row's disposition, stays
};

// Client A in a child process: it reports its context, its card and the
// status word of its own signature, waits for a byte, leaves the token as
// told and reports the result, then waits until its pipe closes (or exits
// at once for Leave::Exit).
class ClientA {
 public:
  ClientA(const std::string& socket, std::uint32_t share, bool transaction, Leave leave,
          std::uint32_t disposition, const std::string& reader = kToken) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      std::uint32_t report[4] = {0xFFFFFFFF, 0, 0, 0};
      Client a(socket);
      std::uint32_t ctx = 0, card = 0;
      try {
        if (a.establish(&ctx) == 0 && a.connect(ctx, reader, share, kAny, &card) == 0 &&
            (!transaction || a.beginTransaction(card, kPatienceMs) == 0)) {
          const Outcome o = Sign(a, card, true);
          report[0] = o.rv;
          report[1] = o.sw;
          report[2] = ctx;
          report[3] = card;
        }
      } catch (...) {
      }
      (void)!::write(up[1], report, sizeof report);
      char go = 0;
      if (::read(down[0], &go, 1) != 1) ::_exit(0);
      std::uint32_t rv = 0;
      try {
        switch (leave) {
          case Leave::Release: rv = a.release(ctx); break;
          case Leave::Drop: a.dropContextConnection(ctx); break;
          case Leave::Exit: ::_exit(0);
          case Leave::KillMidTransmit: {
            (void)!::write(up[1], &rv, sizeof rv);  // the parent kills it meanwhile
            Bytes answer;
            a.transmit(card, kSign, &answer);
            break;
          }
          case Leave::KillMidRecord: {
            const Bytes record = Client::Message(kelpie::wire::MSG_SCARD_TRANSMIT, {});
            const int fd = a.openConnection();
            (void)!::send(fd, record.data(), record.size() / 2, MSG_NOSIGNAL);
            break;
          }
          case Leave::End: rv = a.endTransaction(card, disposition); break;
          case Leave::Disconnect:
            rv = a.disconnect(card, disposition);
            if (disposition == kLeave && rv == 0) rv = a.release(ctx);
            break;
          default: break;
        }
      } catch (...) {
        rv = 0xFFFFFFFF;
      }
      (void)!::write(up[1], &rv, sizeof rv);
      while (::read(down[0], &go, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    down_ = down[1];
    up_ = up[0];
    std::uint32_t report[4] = {};
    if (::read(up_, report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
      signRv = report[0];
      signSw = report[1];
      ctx = report[2];
      card = report[3];
    }
  }
  ~ClientA() {
    if (down_ >= 0) ::close(down_);
    if (up_ >= 0) ::close(up_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ClientA(const ClientA&) = delete;
  ClientA& operator=(const ClientA&) = delete;

  // Lets A leave as told; the result of its request (0 when it makes none).
  std::uint32_t leave() {
    const char go = 1;
    (void)!::write(down_, &go, 1);
    std::uint32_t rv = 0xFFFFFFFF;
    if (::read(up_, &rv, sizeof rv) != static_cast<ssize_t>(sizeof rv)) rv = 0;  // it exited
    return rv;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint32_t signRv = 0xFFFFFFFF, signSw = 0, ctx = 0, card = 0;

 private:
  pid_t pid_ = -1;
  int down_ = -1, up_ = -1;
};

// The signing key of the test card, made once per test process.
std::string KeyFolder() {
  static const std::string folder = [] {
    const std::string f = SharedTempFolder();
    EVP_PKEY* key = EVP_RSA_gen(1024);
    FILE* out = std::fopen((f + "/sign.pem").c_str(), "w");
    const bool ok =
        key && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) std::fclose(out);
    EVP_PKEY_free(key);
    ::chmod((f + "/sign.pem").c_str(), 0644);
    if (!ok) throw std::runtime_error("no signing key");
    return f;
  }();
  return folder;
}

// Waits until the token's frame log shows a command holding these bytes
// (hex, spaced) went out to it.
bool WaitSentToToken(Kelpie& k, const std::string& hex) {
  const std::int64_t end = nowMs() + kPatienceMs / 6;
  for (;;) {
    for (const std::string& line : k.control("log"))
      if (line.rfind("out ", 0) == 0 && line.find(hex) != std::string::npos) return true;
    if (nowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// B waits for the transaction with a handle of its own while A holds it;
// once granted it signs without a PIN (after reconnecting, should the card
// have been reset under its handle). ready is written once B's BEGIN went.
Outcome WaitAndSign(const std::string& socket, int ready, const std::string& reader) {
  Client b(socket);
  std::uint32_t ctx = 0, card = 0;
  Outcome o;
  if ((o.rv = b.establish(&ctx)) != 0 || (o.rv = b.connect(ctx, reader, kShared, kAny, &card)) != 0)
    return o;
  PendingBegin begin = b.beginTransactionAsync(card);
  const bool waited = begin.wait(300).empty();
  (void)!::write(ready, &waited, 1);
  const Bytes granted = begin.wait(kPatienceMs);
  if (granted.size() != 5 || granted[0] != 9) return {0xFFFFFFFE, 0};
  if ((o.rv = kelpie::wire::GetU32(granted.data() + 1)) != 0) return o;
  o = Sign(b, card, false);
  if (o.rv == SCARD_W_RESET_CARD && b.reconnect(card, kShared, kAny, kLeave) == 0)
    o = Sign(b, card, false);
  return o;
}

// Waits until the daemon's log says the token was powered down (a status
// query would power it again; the net: a loop round after the clock went
// past the daemon's grace is all it takes).
bool WaitPoweredDown(Kelpie& k, const std::string& reader) {
  const std::string line = "powerDownIdleCards: '" + reader + "' powered down";
  const std::int64_t end = nowMs() + kPatienceMs / 6;
  while (k.process().log().find(line) == std::string::npos) {
    if (nowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One row: how A holds the token and leaves it, and who B is.
struct Row {
  const char* name;
  const char* what;
  std::uint32_t share;
  bool transaction;
  Leave leave;
  std::uint32_t disposition;
  bool otherUid;      // B is another uid (needs root)
  bool stealsHandle;  // B uses A's card handle
  bool idle;          // B comes after the token stayed unused a while
  bool bWaits = false;  // B's BEGIN waits for A's transaction
};

// The token's rows on a contactless card in an NFC reader: what the field
// powers is reset by switching it off.
struct Place {
  const char* name;
  const char* profile;
  const char* reader;
};
const Place kPlaces[] = {{"Token", "signing-token.json", kToken},
                         {"Nfc", "signing-nfc.json", "Quorix NFC Torvel 00"}};

const Row kRows[] = {
    {"Release", "release", kShared, false, Leave::Release, kLeave, false, false, false},
    {"ReleaseInATransaction", "release in a transaction", kShared, true, Leave::Release, kLeave,
     false, false, false},
    {"ReleaseExclusive", "release exclusive", kExclusive, false, Leave::Release, kLeave, false,
     false, false},
    {"DroppedConnection", "dropped connection", kShared, false, Leave::Drop, kLeave, false, false,
     false},
    {"Exit", "exit", kShared, false, Leave::Exit, kLeave, false, false, false},
    {"ExitInATransaction", "exit in a transaction", kShared, true, Leave::Exit, kLeave, false,
     false, false},
    {"ExitExclusive", "exit exclusive", kExclusive, false, Leave::Exit, kLeave, false, false,
     false},
    {"SIGKILL", "SIGKILL", kShared, false, Leave::Kill, kLeave, false, false, false},
    {"SIGKILLInATransaction", "SIGKILL in a transaction", kShared, true, Leave::Kill, kLeave, false,
     false, false},
    {"SIGKILLExclusive", "SIGKILL exclusive", kExclusive, false, Leave::Kill, kLeave, false, false,
     false},
    {"SIGKILLMidTransmit", "SIGKILL mid-transmit", kShared, false, Leave::KillMidTransmit, kLeave,
     false, false, false},
    {"SIGKILLMidTransmitInATransaction", "SIGKILL mid-transmit in a transaction", kShared, true,
     Leave::KillMidTransmit, kLeave, false, false, false},
    {"SIGKILLMidRecord", "SIGKILL with half a record sent", kShared, true, Leave::KillMidRecord,
     kLeave, false, false, false},
    {"SIGKILLInATransactionBWaiting", "SIGKILL in a transaction, B's BEGIN waiting", kShared, true,
     Leave::Kill, kLeave, false, false, false, true},
    {"ExitInATransactionBWaiting", "exit in a transaction, B's BEGIN waiting", kShared, true,
     Leave::Exit, kLeave, false, false, false, true},
    {"ENDReset", "END reset", kShared, true, Leave::End, kReset, false, false, false},
    {"ENDUnpower", "END unpower", kShared, true, Leave::End, kUnpower, false, false, false},
    {"ENDEject", "END eject", kShared, true, Leave::End, kEject, false, false, false},
    {"DISCONNECTReset", "DISCONNECT reset", kShared, false, Leave::Disconnect, kReset, false, false,
     false},
    {"DISCONNECTUnpower", "DISCONNECT unpower", kShared, false, Leave::Disconnect, kUnpower, false,
     false, false},
    {"DISCONNECTEject", "DISCONNECT eject", kShared, false, Leave::Disconnect, kEject, false, false,
     false},
    {"DISCONNECTLeaveReleaseUnused", "DISCONNECT leave, release, unused", kShared, false,
     Leave::Disconnect, kLeave, false, false, true},
    {"HandleOfAExclusive", "A's handle, exclusive", kExclusive, false, Leave::Stay, kLeave, false,
     true, false},
    {"HandleOfAInATransaction", "A's handle, in a transaction", kShared, true, Leave::Stay, kLeave,
     false, true, false},
    {"HandleOfA", "A's handle", kShared, false, Leave::Stay, kLeave, false, true, false},
    {"AnotherUidAThere", "another uid, A there", kShared, false, Leave::Stay, kLeave, true, false,
     false},
    {"AnotherUidAKilled", "another uid, A killed", kShared, false, Leave::Kill, kLeave, true, false,
     false},
    {"AnotherUidAReleased", "another uid, A released", kShared, false, Leave::Release, kLeave, true,
     false, false},
};

class KelpieLeaving : public ::testing::TestWithParam<std::tuple<Place, Row>> {};

TEST_P(KelpieLeaving, AnotherClientCannotSignWithoutThePin) {
  const Place& place = std::get<0>(GetParam());
  const Row& row = std::get<1>(GetParam());
  SCOPED_TRACE(row.what);
  if (row.otherUid && ::geteuid() != 0) GTEST_SKIP() << "a second uid needs root";
  const bool nfc = std::string(place.name) == "Nfc";
  if (nfc && row.leave == Leave::KillMidTransmit)
    GTEST_SKIP() << "it watches the token's frames";
  const std::string reader = place.reader;
  const std::string keys = KeyFolder();
  const std::string profile = std::string(KELPIE_TEST_DIR) + "/" + place.profile;
  Kelpie k(profile, {}, {"CARDSIM_KEYS=" + keys});
  ClientA a(k.socket(), row.share, row.transaction, row.leave, row.disposition, reader);
  ASSERT_EQ(a.signRv, 0u);
  ASSERT_EQ(a.signSw, 0x9000u) << "A signs with its PIN";
  std::thread waiter;
  Outcome waited;
  int ready[2] = {-1, -1};
  if (row.bWaits) {
    ASSERT_EQ(::pipe(ready), 0);
    const std::string socket = k.socket();
    const int w = ready[1];
    waiter = std::thread([&waited, socket, w, reader] {
      waited = InChild(0, [&] { return WaitAndSign(socket, w, reader); });
    });
    bool queued = false;
    ASSERT_EQ(::read(ready[0], &queued, 1), 1);
    EXPECT_TRUE(queued) << "B's BEGIN waits while A holds the transaction";
  }
  if (row.leave == Leave::Kill) {
    a.kill();
  } else if (row.leave == Leave::KillMidTransmit || row.leave == Leave::KillMidRecord) {
    const bool transmit = row.leave == Leave::KillMidTransmit;
    if (transmit) {
      k.control("reset-log");
      k.control("slow-reports hidsim:token:0 200");
    }
    a.leave();
    if (transmit) {
      EXPECT_TRUE(WaitSentToToken(k, "2A 9E 9A")) << "A's signing command went out";
    }
    a.kill();
    if (transmit) k.control("slow-reports hidsim:token:0 0");
  } else if (row.leave != Leave::Stay) {
    EXPECT_EQ(a.leave(), 0u) << "A's request is done as asked";
  }
  if (row.idle) {
    k.control("clock-advance 3");
    EXPECT_TRUE(WaitPoweredDown(k, reader)) << "an unused token is powered down";
  }
  Outcome b;
  if (row.stealsHandle) {
    Client other = k.client();
    b = Sign(other, a.card, false);
    EXPECT_EQ(b.rv, SCARD_E_INVALID_HANDLE) << "A's handle is A's";
    return;
  }
  if (row.bWaits) {
    waiter.join();
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(waited.rv, 0u) << "B gets the transaction A left";
    EXPECT_EQ(waited.sw, 0x6982u) << "B may not sign without the PIN";
  }
  const bool aThere = row.leave == Leave::Stay;
  const std::string socket = k.socket();
  b = InChild(row.otherUid ? FreeUid() : 0, [&] { return TryToSign(socket, aThere, reader); });
  if (aThere) {
    EXPECT_EQ(b.rv, SCARD_E_SHARING_VIOLATION) << "a token in use is not another user's";
  } else {
    EXPECT_EQ(b.rv, 0u) << "B gets the token once A is gone";
    EXPECT_EQ(b.sw, 0x6982u) << "B may not sign without the PIN";
  }
}

// The daemon stopped by TERM or INT while A holds the token it verified
// (shared, in a transaction, exclusive): no token is left powered with A's
// PIN on it. (A daemon that is killed cannot; the next one powers each
// token off before its first use.)
TEST(KelpieStopping, NoTokenStaysPoweredWithAClientsPin) {
  const std::string keys = KeyFolder();
  const std::string profile = std::string(KELPIE_TEST_DIR) + "/signing-token.json";
  struct Case {
    const char* what;
    int signal;
    std::uint32_t share;
    bool transaction;
  } cases[] = {{"TERM", SIGTERM, kShared, false},
               {"TERM in a transaction", SIGTERM, kShared, true},
               {"INT exclusive", SIGINT, kExclusive, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kelpie k(profile, {}, {"CARDSIM_KEYS=" + keys});
    ClientA a(k.socket(), c.share, c.transaction, Leave::Stay, kLeave);
    ASSERT_EQ(a.signSw, 0x9000u) << "A signs with its PIN";
    ::kill(k.process().pid, c.signal);
    EXPECT_EQ(k.process().wait(kPatienceMs), 0) << k.process().log();
    EXPECT_NE(k.process().log().find("kelpie-hidsim: at exit hidsim:token:0 unpowered"),
              std::string::npos)
        << k.process().log();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, KelpieLeaving,
                         ::testing::Combine(::testing::ValuesIn(kPlaces), ::testing::ValuesIn(kRows)),
                         [](const ::testing::TestParamInfo<std::tuple<Place, Row>>& i) {
                           const std::string place = std::get<0>(i.param).name;
                           return (place == "Token" ? std::string() : place) +
                                  std::get<1>(i.param).name;
                         });

}  // namespace leaving
