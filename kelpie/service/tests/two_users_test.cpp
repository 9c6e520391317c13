// Two users of one daemon: A (this process) holds the token's transaction
// with its PIN verified; B, a uid of its own with nothing else under it,
// tries to reach the token from a child process in every way a CONNECT
// can. While A has a handle on the token B is refused and A's card stays
// as A left it; once A is gone B gets the token reset.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <stdexcept>

#include "DaemonFixture.h"

using namespace kelpietest;
using namespace kelpieclient;

namespace {

constexpr std::uint32_t kLeave = 0;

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

TEST(KelpieTwoUsers, AnotherUserCannotReachATokenInUse) {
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
  constexpr std::uint32_t kExclusive = 1, kDirect = 3;

  // B's CONNECT in each share mode and protocol, in A's transaction and
  // after it (A's handle still there).
  struct Row {
    const char* connect;
    std::uint32_t share, preferred;
  } rows[] = {
      {"shared, any", kShared, kAny},
      {"shared, T=1", kShared, kT1},
      {"exclusive", kExclusive, kAny},
      {"direct", kDirect, 0},
  };
  for (bool inTransaction : {true, false}) {
    if (!inTransaction) {
      ASSERT_EQ(a.endTransaction(card, kLeave), 0u);
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.connect) + (inTransaction ? ", in A's transaction" : ""));
      const std::vector<std::uint32_t> got = RunAs(b, [&] {
        Client other(socket);
        std::uint32_t bCtx = 0, bCard = 0;
        std::vector<std::uint32_t> r = {other.establish(&bCtx)};
        r.push_back(other.connect(bCtx, kToken, row.share, row.preferred, &bCard));
        other.release(bCtx);
        return r;
      });
      EXPECT_EQ(got, (std::vector<std::uint32_t>{0, SCARD_E_SHARING_VIOLATION}));
      // A goes on where it was: its file selected, its PIN verified.
      ASSERT_EQ(a.transmit(card, kReadBinary, &answer), 0u);
      EXPECT_EQ(Hex(answer), "000102039000");
      ASSERT_EQ(a.transmit(card, kPinState, &answer), 0u);
      EXPECT_EQ(Sw(answer), 0x9000u) << "the PIN is still verified";
    }
  }

  // A leaves the card as it is and goes: B gets it, reset.
  EXPECT_EQ(a.disconnect(card, kLeave), 0u);
  EXPECT_EQ(a.release(ctx), 0u);
  const std::vector<std::uint32_t> after = RunAs(b, [&] {
    Client other(socket);
    std::uint32_t bCtx = 0, bCard = 0;
    std::vector<std::uint32_t> r = {other.establish(&bCtx)};
    r.push_back(other.connect(bCtx, kToken, kShared, kAny, &bCard));
    Bytes out;
    r.push_back(other.transmit(bCard, kSelectDf, &out));
    r.push_back(other.transmit(bCard, kPinState, &out));
    r.push_back(Sw(out) == 0x9000);
    other.release(bCtx);
    return r;
  });
  EXPECT_EQ(after, (std::vector<std::uint32_t>{0, 0, 0, 0, 0})) << "B's card: no PIN verified";
}
