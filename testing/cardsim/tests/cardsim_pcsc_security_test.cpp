// The security side through pcsc-lite -> pcscd -> vpcd -> cardsim, with the
// security profile (keys made by openssl before the simulator starts).
#include <gtest/gtest.h>

#include "cardsim_gtest.h"
#include "cardsim_pcsc.h"
#include "security_test_support.h"

namespace {

using namespace simsec;
using cardsim::GTestEnvironment;

// Function-local static: the initializer of g_env below calls this before main runs, so the key
// pairs must be built on first use. The tests later verify against the same directory the
// simulator was given.
const KeyDir& keys() {
  static KeyDir dir;
  return dir;
}

auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new GTestEnvironment("security", {"--var", "CARDSIM_KEYS=" + keys().path()}));

// Must match the session keys of the security profile; a command wrapped with other keys is
// answered 6988, as the last step of SessionSchemeRoundTrip shows.
const Bytes kEnc = hx("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kMac = hx("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");

class PcscSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = std::make_unique<cardsim::Control>(GTestEnvironment::env().controlPath());
    ctl_->clearFaults();
    ctl_->reload();
    if (ctl_->status().find("inserted=1") == std::string::npos) ctl_->insertCard();
    // pcscd notices an insertion with a delay, so connecting before this wait could find an empty
    // reader.
    ASSERT_TRUE(GTestEnvironment::env().waitCard(true));
    ASSERT_EQ(card_.connect(), SCARD_S_SUCCESS);
    // A fresh connection is not a fresh power-up: start from the MF.
    DWORD proto = 0;
    ASSERT_EQ(SCardReconnect(card_.handle(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto),
              SCARD_S_SUCCESS);
    // Last step of the setup, so that commandsSent() holds only what the test itself transmits.
    ctl_->resetLog();
  }
  void TearDown() override { card_.disconnect(); }
  std::string tx(const Bytes& cmd) { return card_.tx(H(cmd)); }
  // Sends a command that must end in 9000 and returns the data without the status word. A mismatch
  // is recorded as a non-fatal failure, so the test continues.
  Bytes ok(const Bytes& cmd) {
    const Bytes r = hx(card_.tx(H(cmd)));
    EXPECT_GE(r.size(), 2u);
    EXPECT_EQ(H(Bytes(r.end() - 2, r.end())), "9000") << H(cmd);
    return Bytes(r.begin(), r.end() - 2);
  }

  cardsim::PcscCard card_;
  std::unique_ptr<cardsim::Control> ctl_;
};

TEST_F(PcscSecurity, PinTriesAreSeenOnTheControlSocket) {
  EXPECT_EQ(card_.tx("00A4080C021400"), "9000");
  EXPECT_EQ(card_.tx("0020008108 0000000000000000"), "63C2");
  EXPECT_NE(ctl_->pins().find("3F00/1400:01:tries=2/3:verified=0"), std::string::npos)
      << ctl_->pins();
  // VERIFY without data only asks for the counter: still two tries left, none used up.
  EXPECT_EQ(card_.tx("0020008100"), "63C2");
  // "12345" filled with FF to eight bytes; success sets the counter back from 2 to 3.
  EXPECT_EQ(card_.tx("0020008108 3132333435FFFFFF"), "9000");
  EXPECT_NE(ctl_->pins().find("3F00/1400:01:tries=3/3:verified=1"), std::string::npos)
      << ctl_->pins();
  const auto sent = ctl_->commandsSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], "00200081083132333435FFFFFF");  // PIN data are logged: a test tool
}

TEST_F(PcscSecurity, SignaturesOf1024And2048BitKeys) {
  unsigned char md[32];
  unsigned len = 0;
  const std::string msg = "through pcscd";
  EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha256(), nullptr);
  // 19 bytes of DigestInfo prefix plus the 32-byte hash make 51 bytes.
  const Bytes di = cat(hx("3031300D060960864801650304020105000420"), Bytes(md, md + len));
  EXPECT_EQ(card_.tx("00A4080C021400"), "9000");
  EXPECT_EQ(card_.tx("0020008108 3132333435FFFFFF"), "9000");
  EXPECT_EQ(card_.tx("0022F30100"), "9000");
  // Lc 03 covers only 83 01 82; the three zero bytes after it must be tolerated.
  EXPECT_EQ(card_.tx("002241B6 03 830182 000000"), "9000");  // the 11-byte MSE SET
  const Bytes s1 = ok(apdu("002A9E9A", di));
  ASSERT_EQ(s1.size(), 128u);
  EXPECT_TRUE(verifyPkcs1(keys().load(1024).get(), di, s1));
  EXPECT_EQ(card_.tx("002241B6 03 830183 000000"), "9000");
  // Extended length without Le: after the header come 00 and Lc 00 33, for 51 bytes of data.
  const Bytes s2 = ok(cat(hx("002A9E9A0000"), cat(Bytes{static_cast<uint8_t>(di.size())}, di)));
  ASSERT_EQ(s2.size(), 256u);
  EXPECT_TRUE(verifyPkcs1(keys().load(2048).get(), di, s2));
  // The second MSE SET replaced key 82; reference 83 is listed as 03, without its top bit.
  EXPECT_NE(ctl_->keys().find("se=B6:03"), std::string::npos);
}

TEST_F(PcscSecurity, SessionSchemeRoundTrip) {
  EXPECT_EQ(card_.tx("00A4080C021400"), "9000");
  // Protected VERIFY: a bare status word comes back.
  Bytes challenge = ok(hx("0084000008"));
  // The card's challenge goes into the command MAC, this host random into the MAC of the reply.
  const Bytes random = hx("1122334455667788");
  ok(apdu("80860000", random));
  EXPECT_EQ(tx(wrapSession(kEnc, kMac, challenge, hx("0020008108 3132333435FFFFFF"))), "9000");
  // Protected READ BINARY of the MF's EF 0101: 87 19 01 <24> 8E 08 MAC 90 00.
  EXPECT_EQ(card_.tx("00A4080C020101"), "9000");
  challenge = ok(hx("0084000008"));
  ok(apdu("80860000", random));
  const Bytes r = ok(wrapSession(kEnc, kMac, challenge, hx("00B0000010")));
  // 27 bytes of 87 object, 2 of 8E header and 8 of MAC.
  ASSERT_EQ(r.size(), 37u);
  const Bytes object(r.begin(), r.begin() + 27);
  // The MAC is computed over the object zero-filled from 27 to 32 bytes.
  Bytes padded = object;
  while (padded.size() % 8) padded.push_back(0);
  EXPECT_EQ(H(Bytes(r.end() - 8, r.end())),
            H(refRetailMac(kMac, cat(cat(random, hx("0CB00000")), padded))));
  // Skips 87 19 01; the 24 bytes decrypt to 16 of file data, then 80 and seven zeros.
  const Bytes plain = *evpCbc("des-ede3-cbc", kEnc, Bytes(object.begin() + 3, object.end()), false);
  EXPECT_EQ(H(plain), "303132333435363738393A3B3C3D3E3F8000000000000000");
  // A wrong MAC is refused with 69 88.
  challenge = ok(hx("0084000008"));
  ok(apdu("80860000", random));
  Bytes bad = wrapSession(kEnc, kMac, challenge, hx("00B0000010"));
  bad[bad.size() - 3] ^= 0x80;
  EXPECT_EQ(tx(bad), "6988");
  // Keys swapped (encryption and MAC key): refused.
  challenge = ok(hx("0084000008"));
  // No host random is sent here, because the refusal is a bare status word without a MAC to check.
  EXPECT_EQ(tx(wrapSession(kMac, kEnc, challenge, hx("00B0000010"))), "6988");
}

}  // namespace
