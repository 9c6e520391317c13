// The read-only token of the FS_1111 layout against the simulated card
// (in-process).
#include "CSCCardOsM41111.h"
#include "CnsTestSupport.h"
#include "fs1111_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

using namespace cnstest;

namespace {

// Members are destroyed in reverse order, so the token goes before the transport whose raw pointer
// it was probed with. Keep transport first. token is only a typed view of base and owns nothing.
struct Fs1111 {
  std::unique_ptr<SimTransport> transport;
  std::shared_ptr<CToken> base;
  CSCCardOsM41111* token = nullptr;
};

cardsim::Fs1111CardLayout Layout() {
  const TestPki& p = TestPki::Get();
  cardsim::Fs1111CardLayout l;
  l.key = p.ds1024Key;
  l.cert = p.ds1024Cert;
  l.cert2 = p.cnsCert;
  return l;
}

// token is null when the probe declines the card, because dynamic_cast passes a null pointer
// through. Tests that use it must check it first.
Fs1111 Make(const cardsim::Fs1111CardLayout& l = Layout()) {
  Fs1111 f;
  f.transport =
      std::make_unique<SimTransport>(cardsim::parseProfile(cardsim::fs1111CardProfileJson(l), "/"));
  f.base = CSCCardOsM41111::ProbeMe(1, "Virtual PCD 00 00", f.transport.get());
  f.token = dynamic_cast<CSCCardOsM41111*>(f.base.get());
  return f;
}

// Asks for two handles at a time so that even a small card needs several rounds: three objects
// come back as 2, 1 and then 0, which ends the loop. The cookie keeps the position and must
// outlive the rounds, while n is both input and output and is set again for each one.
std::vector<CK_OBJECT_HANDLE> FindAll(CToken& t, std::vector<CK_ATTRIBUTE> tmpl = {}) {
  CGenericCookie cookie;
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 2;
    EXPECT_EQ(t.GetObjs(tmpl.empty() ? nullptr : tmpl.data(), tmpl.size(), h, &n, cookie), CKR_OK);
    if (n == 0) break;
    out.insert(out.end(), h, h + n);
  }
  return out;
}

// The usual two calls: the first, with a null buffer, gets the length, and the second fills a
// buffer of that size. If the length query fails the result is empty, so pass rv to tell that
// apart from an attribute with no bytes.
Bytes Get(CToken& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV r = t.GetAttributeValue(h, &a, 1);
  Bytes v;
  if (r == CKR_OK) {
    v.resize(a.ulValueLen);
    a.pValue = v.data();
    r = t.GetAttributeValue(h, &a, 1);
  }
  if (rv) *rv = r;
  return v;
}

// Returns 0 when nothing matches, and the first hit when there are several, as with the two
// certificates.
CK_OBJECT_HANDLE One(CToken& t, CK_OBJECT_CLASS cls) {
  auto found = FindAll(t, {{CKA_CLASS, &cls, sizeof cls}});
  return found.empty() ? 0 : found[0];
}

CK_RV Login(CToken& t, const std::string& pin) {
  return t.Login(CKU_USER, reinterpret_cast<CK_BYTE*>(const_cast<char*>(pin.data())), pin.size());
}

Bytes Sha256Info() {
  Bytes di = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (int i = 0; i < 32; ++i) di.push_back(static_cast<unsigned char>(200 - i));
  return di;
}

}  // namespace

TEST(Fs1111Token, ProbeTakesOnlyItsCards) {
  // A CNS card: no command at all.
  {
    auto cns = MakeToken(DefaultSpec());
    const std::size_t mark = cns.transport->commands.size();
    EXPECT_EQ(CSCCardOsM41111::ProbeMe(1, "Virtual PCD 00 00", cns.transport.get()), nullptr);
    EXPECT_EQ(cns.transport->Count(mark), 0u);
  }
  // The second answer-to-reset qualifies too; another one does not.
  for (auto [atr, taken] : {std::pair{"3BF29800FFC11031FE55C80315", true},
                            std::pair{"3BF29800FFC11031FE55C80413", false}}) {
    cardsim::Fs1111CardLayout l = Layout();
    l.atr = atr;
    auto f = Make(l);
    EXPECT_EQ(f.token != nullptr, taken) << atr;
    if (!taken) {
      // The decision rests on the answer-to-reset alone: a card that is not taken must not have
      // seen a single command, because another driver may still want to probe it.
      EXPECT_EQ(f.transport->commands.size(), 0u);
    }
  }
  unsigned short df = 0, fid = 0;
  // Packs a directory and file number into a handle and unpacks it again; both halves must survive
  // the round trip.
  CSCCardOsM41111::Handle2FID(CSCCardOsM41111::FID2Handle(0x1111, 0x4F01), df, fid);
  EXPECT_EQ(df, 0x1111);
  EXPECT_EQ(fid, 0x4F01);
  // Sign-extended: the high half XOR the mask has bit 31 set.
  EXPECT_EQ(CSCCardOsM41111::FID2Handle(0xB111, 0) >> 32, 0xFFFFFFFFull);
}

TEST(Fs1111Token, InformationObjectsAndAttributes) {
  auto f = Make();
  ASSERT_NE(f.token, nullptr);
  CToken& t = *f.token;
  CK_TOKEN_INFO info{};
  ASSERT_EQ(t.GetInfo(&info), CKR_OK);
  // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating zero,
  // so every string here is built with an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 23), "SysMarn RirivaRizirOriv");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 10), "Vornic Srl");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 4), "E4H ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "2011223344556677");
  // In PKCS#11 terms 0x40D is 0x400 + 8 + 4 + 1: token initialised, user PIN initialised, login
  // required and a random generator. The write-protected flag, 2, is not among them.
  EXPECT_EQ(info.flags, 0x40Du);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulMaxPinLen, 8u);
  CK_ULONG n = 0;
  ASSERT_EQ(t.GetMechanismList(nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_MECHANISM_INFO mi{};
  ASSERT_EQ(t.GetMechanismInfo(CKM_RSA_PKCS, &mi), CKR_OK);
  EXPECT_EQ(mi.flags, CKF_HW | CKF_SIGN | CKF_DECRYPT);

  // Two certificates and the public key; the private key after login.
  EXPECT_EQ(FindAll(t).size(), 3u);
  ASSERT_EQ(Login(t, "12345678"), CKR_OK);
  EXPECT_EQ(FindAll(t).size(), 4u);

  const TestPki& p = TestPki::Get();
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  auto certs = FindAll(t, {{CKA_CLASS, &certClass, sizeof certClass}});
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(Get(t, certs[0], CKA_VALUE), ReadCertDer(p.ds1024Cert));
  EXPECT_EQ(Get(t, certs[1], CKA_VALUE), ReadCertDer(p.cnsCert));
  // The private key below has this same two-byte id, which is how an application pairs it with its
  // certificate. The second certificate has a different one.
  EXPECT_EQ(Get(t, certs[0], CKA_ID), Bytes({0x45, 0x11}));
  EXPECT_EQ(Get(t, certs[1], CKA_ID), Bytes({0xCA}));
  EXPECT_EQ(Get(t, certs[0], CKA_LABEL).size(), 300u);  // over two records, whole
  EXPECT_EQ(Get(t, certs[0], CKA_MODIFIABLE), Bytes({CK_TRUE}));
  EXPECT_FALSE(Get(t, certs[0], CKA_ISSUER).empty());
  CK_ULONG size = 0;
  ASSERT_EQ(t.GetObjectSize(certs[0], &size), CKR_OK);
  EXPECT_EQ(size, ReadCertDer(p.ds1024Cert).size());

  CK_OBJECT_HANDLE pub = One(t, CKO_PUBLIC_KEY), priv = One(t, CKO_PRIVATE_KEY);
  ASSERT_NE(pub, 0u);
  ASSERT_NE(priv, 0u);
  EXPECT_EQ(Get(t, pub, CKA_MODULUS).size(), 128u);
  EXPECT_EQ(Get(t, pub, CKA_MODULUS), Get(t, priv, CKA_MODULUS));
  EXPECT_EQ(Get(t, priv, CKA_ID), Bytes({0x45, 0x11}));
  EXPECT_EQ(Get(t, priv, CKA_PRIVATE), Bytes({CK_TRUE}));
  // A too-small buffer and an unknown attribute.
  Bytes small(10);
  CK_ATTRIBUTE a{CKA_VALUE, small.data(), small.size()};
  EXPECT_EQ(t.GetAttributeValue(certs[0], &a, 1), CKR_BUFFER_TOO_SMALL);
  CK_RV rv = CKR_OK;
  // Called for the return code only. The private exponent must be refused even though the user is
  // logged in at this point.
  Get(t, priv, CKA_PRIVATE_EXPONENT, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);

  // Nothing is written.
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(t.CreateObject(nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(t.DestroyObject(pub), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(t.SetAttributeValue(pub, nullptr, 0), CKR_TOKEN_WRITE_PROTECTED);
}

TEST(Fs1111Token, SignDecryptAndPins) {
  auto f = Make();
  ASSERT_NE(f.token, nullptr);
  CToken& t = *f.token;
  const TestPki& p = TestPki::Get();

  // The first two PINs miss the range of 6 to 8 and must not cost a try. The third has a valid
  // length, so it uses one up. Together with the wrong login below that makes two of the three
  // tries, so one more wrong PIN here would block the card before the good login.
  struct {
    const char* pin;
    CK_RV rv;
  } logins[] = {
      {"123", CKR_PIN_LEN_RANGE}, {"123456789", CKR_PIN_LEN_RANGE}, {"654321", CKR_PIN_INCORRECT}};
  for (auto& l : logins) EXPECT_EQ(Login(t, l.pin), l.rv) << l.pin;
  // A 6-byte PIN goes out with two zero bytes.
  const std::size_t mark = f.transport->commands.size();
  EXPECT_EQ(Login(t, "654321"), CKR_PIN_INCORRECT);
  // The VERIFY, then the transaction's RESET SECURITY STATUS.
  ASSERT_GE(f.transport->Count(mark, 0x20), 1u);
  EXPECT_EQ(f.transport->commands.back(), Bytes({0x80, 0xEA, 0x00, 0x00}));
  Bytes verify;
  // Keeps the last VERIFY that carries data. The size test skips the five-byte form, which only
  // asks for the tries left. The one wanted has 5 header bytes and 8 PIN bytes, 13 in all.
  for (std::size_t i = mark; i < f.transport->commands.size(); ++i)
    if (f.transport->commands[i].size() > 5 && f.transport->commands[i][1] == 0x20)
      verify = f.transport->commands[i];
  ASSERT_EQ(verify.size(), 13u);
  EXPECT_EQ(Bytes(verify.begin(), verify.begin() + 5), Bytes({0x00, 0x20, 0x00, 0x81, 0x08}));
  EXPECT_EQ(Bytes(verify.end() - 2, verify.end()), Bytes({0x00, 0x00}));

  ASSERT_EQ(Login(t, "12345678"), CKR_OK);
  CK_OBJECT_HANDLE priv = One(t, CKO_PRIVATE_KEY);
  ASSERT_NE(priv, 0u);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  Bytes di = Sha256Info(), sig(128);
  CK_ULONG n = sig.size();
  ASSERT_EQ(t.Sign(&m, priv, di.data(), di.size(), sig.data(), &n), CKR_OK);
  EXPECT_TRUE(VerifyPkcs1(p.ds1024Cert, di, sig, false));
  // PKCS#1 padding takes at least 11 bytes, so a 128-byte key can sign at most 117. This is one
  // byte more.
  Bytes tooLong(118, 1);
  n = sig.size();
  EXPECT_EQ(t.Sign(&m, priv, tooLong.data(), tooLong.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);

  const Bytes secret = {'s', 'e', 'g', 'r', 'e', 't', 'o'};
  Bytes c = EncryptPkcs1(p.ds1024Cert, secret);
  Bytes plain(3);
  n = plain.size();
  // Three bytes cannot hold the seven of the plain text. The call must fail but still report the
  // needed length in n, so that the caller can retry with a larger buffer.
  EXPECT_EQ(t.Decrypt(&m, priv, c.data(), c.size(), plain.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, secret.size());
  plain.resize(128);
  n = plain.size();
  ASSERT_EQ(t.Decrypt(&m, priv, c.data(), c.size(), plain.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(n)), secret);
  EXPECT_EQ(t.Decrypt(&m, priv, c.data(), 127, plain.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);

  // The PIN change is one command with the old and the new value.
  const std::size_t before = f.transport->commands.size();
  const std::string oldPin = "12345678", newPin = "876543";
  ASSERT_EQ(t.ChangePIN(reinterpret_cast<CK_BYTE*>(const_cast<char*>(oldPin.data())), 8,
                        reinterpret_cast<CK_BYTE*>(const_cast<char*>(newPin.data())), 6),
            CKR_OK);
  EXPECT_EQ(f.transport->Count(before, 0x24), 1u);
  // Then RESET SECURITY STATUS, and the tries of the value kept now read
  // (VERIFY without data): the card holds nothing verified.
  ASSERT_GE(f.transport->commands.size(), 3u);
  EXPECT_EQ(f.transport->commands.back(), Bytes({0x00, 0x20, 0x00, 0x81, 0x00}));
  EXPECT_EQ(f.transport->commands[f.transport->commands.size() - 2],
            Bytes({0x80, 0xEA, 0x00, 0x00}));
  // Third from the end: the change itself, then the reset, then the query for the tries left. The
  // length byte 0x10 covers two fields of eight, so the six-digit new PIN is filled up with two
  // zero bytes.
  const Bytes& change = f.transport->commands[f.transport->commands.size() - 3];
  Bytes expect = {0x00, 0x24, 0x00, 0x81, 0x10};
  expect.insert(expect.end(), oldPin.begin(), oldPin.end());
  expect.insert(expect.end(), newPin.begin(), newPin.end());
  expect.insert(expect.end(), {0x00, 0x00});
  EXPECT_EQ(change, expect);
  ASSERT_EQ(t.Logout(), CKR_OK);
  n = sig.size();
  // The handle came from the logged-in session. After the logout it gives the login error, not an
  // invalid handle.
  EXPECT_EQ(t.Sign(&m, priv, di.data(), di.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
  // Blocked after the wrong tries.
  EXPECT_EQ(Login(t, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(t, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(t, "000000"), CKR_PIN_LOCKED);
  // This is the right PIN since the change above; a blocked card must refuse it all the same.
  EXPECT_EQ(Login(t, "876543"), CKR_PIN_LOCKED);

  // The card taken out: every operation says so, without a command.
  f.transport->present = false;
  const std::size_t gone = f.transport->commands.size();
  CK_ULONG count = 4;
  CK_OBJECT_HANDLE handles[4];
  CGenericCookie cookie;
  EXPECT_EQ(t.GetObjs(nullptr, 0, handles, &count, cookie), CKR_DEVICE_REMOVED);
  n = sig.size();
  EXPECT_EQ(t.Sign(&m, priv, di.data(), di.size(), sig.data(), &n), CKR_DEVICE_REMOVED);
  EXPECT_EQ(Login(t, "876543"), CKR_DEVICE_REMOVED);
  EXPECT_EQ(f.transport->commands.size(), gone);
}

// A card answer that is no signature of the block by the key is refused and
// nothing is handed back: all FF, one bit flipped, a low value, another
// key's signature of the same block, a short answer.
TEST(Fs1111Token, ASignatureThatDoesNotVerifyIsRefused) {
  const TestPki& p = TestPki::Get();
  const Bytes di = Sha256Info();
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  // Another key's valid signature of the same block.
  Bytes foreign(128);
  {
    auto other = MakeToken(DefaultSpec());
    ASSERT_EQ(LoginUser(*other.token), CKR_OK);
    // The key and the block are chosen so that only the key differs: this signature also has 128
    // bytes and is valid under its own key, so a check of the length or the padding shape alone
    // would not reveal it.
    ASSERT_EQ(SignWith(*other.token, FindOne(*other.token, CKO_PRIVATE_KEY, "CNS0"), CKM_RSA_PKCS,
                       di, foreign, 128),
              CKR_OK);
  }
  struct Case {
    const char* what;
    std::function<void(Bytes& data)> change;  // of the answer's data bytes
  };
  const Case cases[] = {
      {"all FF", [](Bytes& d) { std::fill(d.begin(), d.end(), 0xFF); }},
      {"one bit flipped", [](Bytes& d) { d[77] ^= 0x04; }},
      {"a low value", [](Bytes& d) { d.assign(d.size() - 1, 0x00), d.push_back(0x02); }},
      {"another key's signature", [&](Bytes& d) { d = foreign; }},
      {"a short answer", [](Bytes& d) { d.resize(100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Make();
    ASSERT_NE(f.token, nullptr);
    ASSERT_EQ(Login(*f.token, "12345678"), CKR_OK);
    CK_OBJECT_HANDLE priv = One(*f.token, CKO_PRIVATE_KEY);
    ASSERT_NE(priv, 0u);
    // Changes only replies to instruction 0x2A that carry data. The last two bytes are the card's
    // status and are put back untouched, so the token still sees the original status and has to
    // find the fault in the data itself. The lambda refers to the current case, so it must be
    // removed before the loop moves on.
    f.transport->rewriteAnswer = [&](const Bytes& cmd, Bytes& reply) {
      if (cmd.size() < 2 || cmd[1] != 0x2A || reply.size() < 3) return;
      Bytes d(reply.begin(), reply.end() - 2);
      c.change(d);
      d.insert(d.end(), reply.end() - 2, reply.end());
      reply = d;
    };
    Bytes sig(128, 0);
    CK_ULONG n = sig.size();
    const CK_RV rv = f.token->Sign(&m, priv, const_cast<CK_BYTE*>(di.data()), di.size(),
                                   sig.data(), &n);
    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED) << std::hex << rv;
    // The buffer was filled with zeros beforehand, so any byte of the bad answer copied out before
    // the refusal would show here.
    EXPECT_EQ(sig, Bytes(128, 0)) << "nothing handed back";
    // The same card signs well without the change.
    f.transport->rewriteAnswer = nullptr;
    n = sig.size();
    // Uses the same token, login and handle as the refused call, which shows that a refusal leaves
    // the session usable and that the changed answer alone caused it.
    ASSERT_EQ(f.token->Sign(&m, priv, const_cast<CK_BYTE*>(di.data()), di.size(), sig.data(), &n),
              CKR_OK);
    EXPECT_TRUE(VerifyPkcs1(p.ds1024Cert, di, sig, false));
  }
}
