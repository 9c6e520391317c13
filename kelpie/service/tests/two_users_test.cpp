// Two users of one daemon: A (this process) holds the token's transaction
// with its PIN verified; B, a uid of its own with nothing else under it,
// sends one request per row from a child process. Whatever B asks, A's
// card stays as A left it.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "DaemonFixture.h"

using namespace kelpietest;
using namespace kelpieclient;

namespace {

constexpr std::uint32_t kLeave = 0, kReset = 1, kUnpower = 2;

const Bytes kSelectDf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00};
const Bytes kSelectEf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x01};
const Bytes kVerifyPin = {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kPinState = {0x00, 0x20, 0x00, 0x81};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x04};

// A uid no account and no process of this machine uses.
uid_t FreeUid() {
  for (uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 2000); uid < 65000; ++uid)
    if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
  throw std::runtime_error("no free uid");
}

// Runs fn in a child process under uid (and gid uid, no groups); the
// results it returns. A child that fails to change user or throws gives a
// single result of 0xFFFFFFFF.
std::vector<std::uint32_t> RunAs(uid_t uid, const std::function<std::vector<std::uint32_t>()>& fn) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::vector<std::uint32_t> r = {0xFFFFFFFF};
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
        ::getuid() == uid) {
      try {
        r = fn();
      } catch (...) {
        r = {0xFFFFFFFF};
      }
    }
    (void)!::write(out[1], r.data(), r.size() * sizeof r[0]);
    ::_exit(0);
  }
  ::close(out[1]);
  std::vector<std::uint32_t> r;
  std::uint32_t v;
  while (::read(out[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) r.push_back(v);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return r;
}

// Status word of an answer, 0 when there is none.
unsigned Sw(const Bytes& a) { return a.size() < 2 ? 0 : a[a.size() - 2] << 8 | a.back(); }

}  // namespace

TEST(KelpieTwoUsers, AnotherUserCannotDisturbAHeldTransaction) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the second user is a uid of its own";
  Kelpie k;
  Client a = k.client();
  std::uint32_t ctx = 0, card = 0, active = 0;
  ASSERT_EQ(a.establish(&ctx), 0u);
  ASSERT_EQ(a.connect(ctx, kToken, kShared, kAny, &card, &active), 0u);
  ASSERT_EQ(active, kT0);
  ASSERT_EQ(a.beginTransaction(card, kPatienceMs), 0u);
  Bytes answer;
  for (const Bytes* apdu : {&kSelectDf, &kSelectEf, &kVerifyPin}) {
    ASSERT_EQ(a.transmit(card, *apdu, &answer), 0u);
    ASSERT_EQ(Sw(answer), 0x9000u) << Hex(*apdu);
  }
  const uid_t b = FreeUid();
  const std::string socket = k.socket();

  // B connects as anyone may (the card as it is: shared, its protocol),
  // then sends the row's request on that handle.
  struct Row {
    const char* request;
    std::function<std::uint32_t(Client&, std::uint32_t bCtx, std::uint32_t bCard)> send;
    std::uint32_t want;
  } rows[] = {
      {"DISCONNECT reset", [](Client& c, auto, auto h) { return c.disconnect(h, kReset); }, 0},
      {"DISCONNECT unpower", [](Client& c, auto, auto h) { return c.disconnect(h, kUnpower); }, 0},
      {"CONNECT T=1",
       [](Client& c, auto bCtx, auto) {
         std::uint32_t h = 0;
         return c.connect(bCtx, kToken, kShared, kT1, &h);
       },
       SCARD_E_SHARING_VIOLATION},
      {"TRANSMIT",
       [](Client& c, auto, auto h) {
         Bytes out;
         return c.transmit(h, kSelectDf, &out);
       },
       SCARD_E_SHARING_VIOLATION},
      {"END", [](Client& c, auto, auto h) { return c.endTransaction(h, kReset); },
       SCARD_E_SHARING_VIOLATION},
      {"RECONNECT reset",
       [](Client& c, auto, auto h) { return c.reconnect(h, kShared, kAny, kReset); },
       SCARD_E_SHARING_VIOLATION},
      {"CONTROL",
       [](Client& c, auto, auto h) {
         Bytes out;
         return c.control(h, 0x312004, {}, &out);
       },
       SCARD_E_SHARING_VIOLATION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    const std::vector<std::uint32_t> got = RunAs(b, [&] {
      Client other(socket);
      std::uint32_t bCtx = 0, bCard = 0;
      std::vector<std::uint32_t> r = {other.establish(&bCtx)};
      r.push_back(other.connect(bCtx, kToken, kShared, kAny, &bCard));
      r.push_back(row.send(other, bCtx, bCard));
      other.release(bCtx);
      return r;
    });
    ASSERT_EQ(got.size(), 3u) << "B's child failed";
    EXPECT_EQ(got[0], 0u) << "B's context";
    EXPECT_EQ(got[1], 0u) << "B may connect to the card as it is";
    EXPECT_EQ(got[2], row.want);
    // A goes on where it was: its file selected, its PIN verified.
    ASSERT_EQ(a.transmit(card, kReadBinary, &answer), 0u);
    EXPECT_EQ(Hex(answer), "000102039000");
    ASSERT_EQ(a.transmit(card, kPinState, &answer), 0u);
    EXPECT_EQ(Sw(answer), 0x9000u) << "the PIN is still verified";
    CardStatus st;
    EXPECT_EQ(a.status(card, &st), 0u);
  }
  EXPECT_EQ(a.endTransaction(card, kLeave), 0u);

  // Without the transaction B's connect with the other protocol goes
  // through, and the PPS it takes resets the card under A's handle.
  const std::vector<std::uint32_t> after = RunAs(b, [&] {
    Client other(socket);
    std::uint32_t bCtx = 0, bCard = 0, bActive = 0;
    std::vector<std::uint32_t> r = {other.establish(&bCtx)};
    r.push_back(other.connect(bCtx, kToken, kShared, kT1, &bCard, &bActive));
    r.push_back(bActive);
    other.release(bCtx);
    return r;
  });
  EXPECT_EQ(after, (std::vector<std::uint32_t>{0, 0, kT1}));
  EXPECT_EQ(a.transmit(card, kReadBinary, &answer), SCARD_W_RESET_CARD);
  EXPECT_EQ(a.transmit(card, kReadBinary, &answer), SCARD_W_RESET_CARD) << "until reconnected";
  EXPECT_EQ(a.reconnect(card, kShared, kAny, kLeave, &active), 0u);
  EXPECT_EQ(a.transmit(card, kReadBinary, &answer), 0u);
}
