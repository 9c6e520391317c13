// The CNS token under a card that answers wrongly, refuses, or goes away in
// the middle of a signature: every failure is named, no PIN try is spent
// twice, and nothing the key did not sign is handed back.
#include "CnsTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace cnstest;

namespace {

const Bytes kData = {'c', 'o', 'n', 't', 'r', 'a', 't', 't', 'o'};

bool IsPso(const Bytes& cmd) { return cmd.size() > 4 && cmd[1] == 0x2A; }
bool IsVerifyWithData(const Bytes& cmd) { return cmd.size() > 5 && cmd[1] == 0x20; }

// The tries left of the card's DS PIN (reference 1A), from the simulator.
int DsPinTries(SimTransport& t) {
  const std::string pins = t.sim.onControl("pins");
  const std::string key = ":1A:tries=";
  const std::size_t at = pins.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(pins.c_str() + at + key.size());
}

CK_FLAGS TokenFlags(CSCCnsFs& t) {
  CK_TOKEN_INFO info{};
  return t.GetInfo(&info) == CKR_OK ? info.flags : ~CK_FLAGS{0};
}

CK_RV ContextLogin(CSCCnsFs& t, const std::string& pin) {
  return t.Login(CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_BYTE*>(const_cast<char*>(pin.data())),
                 pin.size());
}

// A signature into a buffer the test can look at afterwards, failed or not.
struct Attempt {
  CK_RV rv;
  Bytes out;
};
Attempt SignInto(CSCCnsFs& t, CK_OBJECT_HANDLE key, std::size_t room = 128) {
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  Attempt a{CKR_GENERAL_ERROR, Bytes(room, 0)};
  CK_ULONG n = room;
  a.rv = t.Sign(&m, key, const_cast<CK_BYTE*>(kData.data()), kData.size(), a.out.data(), &n);
  return a;
}

// A card whose DS PIN (99999999) is not the CNS PIN.
CnsCardSpec OwnDsPinSpec() {
  CnsCardSpec s = DefaultSpec();
  s.dsPin = "99999999";
  return s;
}

bool AllZero(const Bytes& b) {
  for (unsigned char c : b)
    if (c) return false;
  return true;
}

}  // namespace

// The DS PIN differs from the CNS PIN and no plug-in gives it: the login PIN
// is presented once, its 63 Cx ends the signature, and it is never presented
// again; the DS PIN given through C_Login (CKU_CONTEXT_SPECIFIC) is used once
// per value too. The token flags show the DS PIN's tries.
TEST(CnsCardFaults, EachDsPinValueIsPresentedOnce) {
  auto c = MakeToken(OwnDsPinSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(DsPinTries(*c.transport), 3);

  std::size_t mark = c.transport->commands.size();
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(c.transport->Count(mark, 0x20), 2u) << "the tries read, then one VERIFY";
  EXPECT_EQ(c.transport->Count(mark, 0x2A), 0u) << "no signature";
  EXPECT_EQ(DsPinTries(*c.transport), 2);
  EXPECT_EQ(TokenFlags(*c.token) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
            CKF_USER_PIN_COUNT_LOW);

  // The login PIN is known not to be the DS PIN: not guessed again.
  mark = c.transport->commands.size();
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(c.transport->Count(mark, 0x20), 0u);
  EXPECT_EQ(DsPinTries(*c.transport), 2);
  EXPECT_TRUE(c.token->isLoggedin(CKU_USER));

  // A wrong DS PIN given for the signature: one try, and the final one shown.
  EXPECT_EQ(ContextLogin(*c.token, "11111111"), CKR_OK);
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(DsPinTries(*c.transport), 1);
  EXPECT_EQ(TokenFlags(*c.token) & CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_FINAL_TRY);

  // The right one signs with a single VERIFY, and the tries are back.
  EXPECT_EQ(ContextLogin(*c.token, "99999999"), CKR_OK);
  mark = c.transport->commands.size();
  Attempt ok = SignInto(*c.token, ds0);
  ASSERT_EQ(ok.rv, CKR_OK);
  EXPECT_EQ(c.transport->Count(mark, 0x20), 1u);
  EXPECT_TRUE(VerifyPkcs1(TestPki::Get().ds1024Cert, Sha1DigestInfo(kData), ok.out, false));
  EXPECT_EQ(DsPinTries(*c.transport), 3);
  EXPECT_EQ(TokenFlags(*c.token) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);

  // A given PIN serves one signature only.
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(DsPinTries(*c.transport), 3);
}

// The last try: 63 C0 is a blocked PIN, and the flags say so.
TEST(CnsCardFaults, TheLastWrongDsPinIsALockedPin) {
  auto c = MakeToken(OwnDsPinSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(ContextLogin(*c.token, "11111111"), CKR_OK);
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(ContextLogin(*c.token, "22222222"), CKR_OK);
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_LOCKED);
  EXPECT_EQ(DsPinTries(*c.transport), 0);
  EXPECT_EQ(TokenFlags(*c.token) & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
  // Blocked: any value gets the card's 69 83.
  EXPECT_EQ(ContextLogin(*c.token, "99999999"), CKR_OK);
  EXPECT_EQ(SignInto(*c.token, ds0).rv, CKR_PIN_LOCKED);
}

// A card answer that is no signature of the block by the key is refused and
// nothing is handed back: all FF (above the modulus), all zeros, one bit
// flipped, another key's signature.
TEST(CnsCardFaults, ASignatureThatDoesNotVerifyIsRefused) {
  const TestPki& p = TestPki::Get();
  // Another key's valid signature of the same block.
  Bytes foreign;
  {
    auto other = MakeToken(DefaultSpec());
    ASSERT_EQ(LoginUser(*other.token), CKR_OK);
    ASSERT_EQ(SignWith(*other.token, FindOne(*other.token, CKO_PRIVATE_KEY, "CNS0"),
                       CKM_SHA1_RSA_PKCS, kData, foreign, 128),
              CKR_OK);
  }
  struct Case {
    const char* what;
    const char* key;
    std::function<void(Bytes& data)> change;  // of the signature's data bytes
  };
  const Case cases[] = {
      {"all FF, DS key", "DS0", [](Bytes& d) { std::fill(d.begin(), d.end(), 0xFF); }},
      {"all FF, CNS key", "CNS0", [](Bytes& d) { std::fill(d.begin(), d.end(), 0xFF); }},
      {"all zeros", "DS0", [](Bytes& d) { std::fill(d.begin(), d.end(), 0x00); }},
      {"one bit flipped, DS key", "DS0", [](Bytes& d) { d[40] ^= 0x10; }},
      {"one bit flipped, CNS key", "CNS0", [](Bytes& d) { d[100] ^= 0x01; }},
      {"another key's signature", "DS0", [&](Bytes& d) { d = foreign; }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    auto c = MakeToken(DefaultSpec());
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    CK_OBJECT_HANDLE key = FindOne(*c.token, CKO_PRIVATE_KEY, t.key);
    // The card computes the signature; its data bytes change on the way.
    c.transport->rewriteAnswer = [&](const Bytes& cmd, Bytes& reply) {
      if (!IsPso(cmd) || reply.size() < 3) return;
      Bytes d(reply.begin(), reply.end() - 2);
      t.change(d);
      std::copy(d.begin(), d.end(), reply.begin());
    };
    Attempt a = SignInto(*c.token, key);
    EXPECT_EQ(a.rv, CKR_DEVICE_ERROR);
    EXPECT_TRUE(AllZero(a.out)) << "nothing handed back";
    // The same card signs well without the change.
    c.transport->rewriteAnswer = nullptr;
    Attempt good = SignInto(*c.token, key);
    ASSERT_EQ(good.rv, CKR_OK);
    EXPECT_TRUE(VerifyPkcs1(std::string(t.key) == "DS0" ? p.ds1024Cert : p.cnsCert,
                            Sha1DigestInfo(kData), good.out, false));
  }
}

// A card failure in the middle of a signature says what happened.
TEST(CnsCardFaults, CardFailuresDuringASignatureAreNamed) {
  struct Case {
    const char* what;
    bool sm;            // the card wants secure messaging for its DS commands
    const char* dsPin;  // the card's DS PIN (empty: the CNS PIN)
    const char* key;    // DS0 or CNS0
    // Arms the fault when the command is about to go to the card.
    std::function<void(SimTransport& t, const Bytes& cmd)> arm;
    std::function<void(const Bytes& cmd, Bytes& reply)> rewrite;
    CK_RV rv;
  };
  auto atPso = [](const char* control) {
    return [control](SimTransport& t, const Bytes& cmd) {
      if (IsPso(cmd)) t.sim.onControl(control);
    };
  };
  auto atVerify = [](const char* control) {
    return [control](SimTransport& t, const Bytes& cmd) {
      if (IsVerifyWithData(cmd)) t.sim.onControl(control);
    };
  };
  // The PSO answers only this status word.
  auto psoAnswers = [](unsigned char sw1, unsigned char sw2) {
    return [sw1, sw2](const Bytes& cmd, Bytes& reply) {
      if (IsPso(cmd) && reply.size() > 2) reply.assign({sw1, sw2});
    };
  };
  const Case cases[] = {
      {"6F00 storm at the PSO", false, "", "DS0", atPso("6f00-storm 50"), nullptr, CKR_DEVICE_ERROR},
      {"90 00 without a signature", false, "", "DS0", atPso("empty-ok"), nullptr, CKR_DEVICE_ERROR},
      {"a short signature", false, "", "DS0", atPso("short-answer 100"), nullptr, CKR_DEVICE_ERROR},
      {"an overlong signature", false, "", "DS0", atPso("overlong-answer 4"), nullptr,
       CKR_DEVICE_ERROR},
      {"69 82 after a VERIFY faked as right", false, "99999999", "DS0", atVerify("empty-ok"), nullptr,
       CKR_USER_NOT_LOGGED_IN},
      {"a wrong DS PIN", false, "", "DS0", atVerify("fail-nth 1 63C2"), nullptr, CKR_PIN_INCORRECT},
      {"a blocked DS PIN", false, "", "DS0", atVerify("fail-nth 1 6983"), nullptr, CKR_PIN_LOCKED},
      {"6F00 storm at the CNS key", false, "", "CNS0", atPso("6f00-storm 50"), nullptr,
       CKR_DEVICE_ERROR},
      {"secure messaging refused (69 88)", true, "", "DS0", atPso("fail-nth 1 6988"), nullptr,
       CKR_DEVICE_ERROR},
      {"a protected answer with a wrong MAC", true, "", "DS0", nullptr,
       [](const Bytes& cmd, Bytes& reply) {
         if (cmd.size() > 1 && cmd[0] == 0x0C && cmd[1] == 0x2A && reply.size() > 12)
           reply[reply.size() - 3] ^= 0x01;  // last byte of the 8E MAC
       },
       CKR_DEVICE_ERROR},
      // A signature in pieces (61 xx) or a length to ask again with (6C xx):
      // no part of an answer is a signature.
      {"61 80 for the DS signature", false, "", "DS0", nullptr, psoAnswers(0x61, 0x80),
       CKR_DEVICE_ERROR},
      {"half the signature then 61 40", false, "", "CNS0", nullptr,
       [](const Bytes& cmd, Bytes& reply) {
         if (!IsPso(cmd) || reply.size() < 130) return;
         reply.resize(64);
         reply.insert(reply.end(), {0x61, 0x40});
       },
       CKR_DEVICE_ERROR},
      {"6C 80 for the CNS signature", false, "", "CNS0", nullptr, psoAnswers(0x6C, 0x80),
       CKR_DEVICE_ERROR},
      {"the signature with 6C 80 as its status", false, "", "DS0", nullptr,
       [](const Bytes& cmd, Bytes& reply) {
         if (IsPso(cmd) && reply.size() > 2) reply[reply.size() - 2] = 0x6C, reply.back() = 0x80;
       },
       CKR_DEVICE_ERROR},
      {"the card pulled at the PSO", false, "", "DS0",
       [](SimTransport& t, const Bytes& cmd) {
         if (IsPso(cmd)) t.present = false;
       },
       nullptr, CKR_DEVICE_REMOVED},
      {"the card pulled at the CNS key", false, "", "CNS0",
       [](SimTransport& t, const Bytes& cmd) {
         if (IsPso(cmd)) t.present = false;
       },
       nullptr, CKR_DEVICE_REMOVED},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    CnsCardSpec s = DefaultSpec();
    s.smRequired = t.sm;
    s.dsPin = t.dsPin;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    CK_OBJECT_HANDLE key = FindOne(*c.token, CKO_PRIVATE_KEY, t.key);
    if (s.dsPin.empty()) {
      ASSERT_EQ(SignInto(*c.token, key).rv, CKR_OK);  // warm: the key's files are read
    }
    SimTransport& tr = *c.transport;
    if (t.arm) tr.beforeCommand = [&](const Bytes& cmd) { t.arm(tr, cmd); };
    tr.rewriteAnswer = t.rewrite;
    Attempt a = SignInto(*c.token, key);
    EXPECT_EQ(a.rv, t.rv);
    EXPECT_TRUE(AllZero(a.out)) << "nothing handed back";
  }
}

// A card that never answers the signature command: the signature ends at the
// bound with nothing handed back, and the card serves again once its command
// came back.
TEST(CnsCardFaults, ACardThatNeverAnswersThePsoEndsAtTheBound) {
  for (const char* id : {"DS0", "CNS0"}) {
    SCOPED_TRACE(id);
    auto c = MakeToken(DefaultSpec(), 200);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    CK_OBJECT_HANDLE key = FindOne(*c.token, CKO_PRIVATE_KEY, id);
    ASSERT_EQ(SignInto(*c.token, key).rv, CKR_OK);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    c.transport->beforeCommand = [&](const Bytes& cmd) {
      if (!IsPso(cmd)) return;
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return release; });
    };
    Attempt a = SignInto(*c.token, key);
    EXPECT_EQ(a.rv, CKR_DEVICE_ERROR);
    EXPECT_TRUE(AllZero(a.out)) << "nothing handed back";
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    while (c.bounded->Held()) std::this_thread::yield();
    c.transport->beforeCommand = nullptr;
    Attempt again = SignInto(*c.token, key);
    EXPECT_EQ(again.rv, CKR_OK);
  }
}
