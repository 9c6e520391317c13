// The simulated card's security side against the card model (no pcscd):
// PINs, access bytes, key objects, cryptographic commands and secure
// messaging, cross-checked with OpenSSL's EVP interface.
#include <gtest/gtest.h>

#include "key_objects.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "profile.h"
#include "secure_messaging.h"
#include "security_test_support.h"
#include "simulator.h"

namespace {

using namespace simsec;
using cardsim::Card;

const KeyDir& keys() {
  static KeyDir dir;
  return dir;
}

cardsim::Profile securityProfile() {
  return cardsim::loadProfile(CARDSIM_PROFILE_DIR "/security.json",
                              {{"CARDSIM_KEYS", keys().path()}});
}

const Bytes kEnc = hx("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kMac = hx("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");

struct SecurityCard : ::testing::Test {
  Card card{securityProfile()};
  void SetUp() override { card.powerOn(); }
  std::string tx(const std::string& cmd) { return H(card.process(hx(cmd))); }
  std::string tx(const Bytes& cmd) { return H(card.process(cmd)); }
  Bytes data(const Bytes& cmd) {
    Bytes r = card.process(cmd);
    EXPECT_GE(r.size(), 2u);
    EXPECT_EQ(H(Bytes(r.end() - 2, r.end())), "9000") << H(cmd);
    return Bytes(r.begin(), r.end() - 2);
  }
  void steps(const std::vector<std::pair<std::string, std::string>>& table) {
    for (const auto& [cmd, reply] : table) EXPECT_EQ(tx(cmd), H(hx(reply))) << cmd;
  }
};

// The card in its administration phase: files and key or PIN objects can be
// made and removed (in the operational phase the card refuses that).
struct AdminCard : SecurityCard {
  void SetUp() override {
    SecurityCard::SetUp();
    ASSERT_EQ(tx("8010000000"), "9000");
    ASSERT_EQ(tx("00CA018300"), "209000");
  }
};

// ---- PINs -------------------------------------------------------------------

TEST_F(SecurityCard, VerifyCountsTriesAndBlocks) {
  steps({
      {"00A4080C021400", "9000"},
      {"0020008100", "63C3"},             // status: not verified, 3 tries
      {"0020008105 3132333435", "6700"},  // other length: refused, not counted
      {"0020008100", "63C3"},
      {"0020008108 3132333435FFFFFE", "63C2"},
      {"0020008108 3132333435FFFFFF", "9000"},
      {"0020008100", "9000"},                   // status: verified
      {"0020008108 0000000000000000", "63C2"},  // a wrong value drops the state
      {"0020008100", "63C2"},
      {"0020008108 3132333435FFFFFF", "9000"},  // tries back to 3
      {"0020008108 0000000000000000", "63C2"},
      {"0020008108 0000000000000000", "63C1"},
      {"0020008108 0000000000000000", "63C0"},
      {"0020008100", "6983"},
      {"0020008108 3132333435FFFFFF", "6983"},  // blocked
      {"0020008F00", "6A88"},                   // no such PIN
      {"0020018100", "6A86"},
      {"0020009000", "63C3"},  // the MF's PIN 10, seen from the DF
  });
}

TEST_F(SecurityCard, VerifiedStateEndsWhenTheCurrentDfLeavesThePinsDf) {
  steps({
      {"00A4080C021400", "9000"},
      {"0020009008 3132333435363738", "9000"},  // MF PIN 10
      {"0020008108 3132333435FFFFFF", "9000"},  // DF PIN 01
      {"00A4020C021401", "9000"},               // an EF of the DF: both stay
      {"0020008100", "9000"},
      {"0020009000", "9000"},
      {"00A4000C023F00", "9000"},  // back to the MF: the DF's PIN goes, the MF's stays
      {"0020009000", "9000"},
      {"00A4080C021400", "9000"},
      {"0020008100", "63C3"},
      {"0020009000", "9000"},
  });
}

// RESET SECURITY STATUS, a reset and a power-down each leave no PIN of any
// DF verified: a key that needs one answers 69 82 until it is presented
// again, on every road to it (PSO signature and decipherment, INTERNAL
// AUTHENTICATE). Each row verifies the MF's and the DF's PIN and uses the
// key, then ends the security status its own way.
TEST_F(SecurityCard, SecurityStatusEndsWithResetSecurityStatusResetAndPowerDown) {
  const std::string decipher = "002A8086 81 00" + std::string(256, '1');
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"RESET SECURITY STATUS", [&] { EXPECT_EQ(tx("80EA0000"), "9000"); }},
      {"reset", [&] { card.reset(); }},
      {"power down", [&] {
         card.powerOff();
         card.powerOn();
       }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    steps({
        {"00A4080C021400", "9000"},
        {"0020009008 3132333435363738", "9000"},  // MF PIN 10
        {"0020008108 3132333435FFFFFF", "9000"},  // DF PIN 01
        {"0022F1B6 03 840102", "9000"},
    });
    EXPECT_EQ(data(hx("002A9E9A 03 010203")).size(), 128u);
    EXPECT_EQ(data(hx("00880002 03 010203")).size(), 128u);
    EXPECT_EQ(tx("0022F1B8 03 840102"), "9000");
    EXPECT_EQ(data(hx(decipher)).size(), 128u);
    end();
    steps({
        {"00A4080C021400", "9000"},
        {"0020009000", "63C3"},
        {"0020008100", "63C3"},
        {"0022F1B6 03 840102", "9000"},
        {"002A9E9A 03 010203", "6982"},
        {"00880002 03 010203", "6982"},
        {"0022F1B8 03 840102", "9000"},
        {decipher, "6982"},
    });
  }
  steps({
      {"80EA0100", "6A86"},
      {"80EA000001 00", "6700"},
  });
}

TEST_F(SecurityCard, ChangeReferenceData) {
  steps({
      {"00A4080C021400", "9000"},
      {"0024008110 3132333435FFFFFF 3837363534333231", "9000"},  // old + new
      {"0020008108 3132333435FFFFFF", "63C2"},
      {"0020008108 3837363534333231", "9000"},
      {"0024008110 0000000000000000 3132333435363738", "63C2"},  // wrong old value
      {"0024008108 3837363534333231", "6700"},                   // no room for a new value
      {"0024018104 31323334", "6982"},  // new value only: the state went with the wrong value
  });
}

TEST_F(SecurityCard, ChangeWithoutOldValueNeedsTheVerifiedPin) {
  steps({
      {"00A4080C021400", "9000"},
      {"0024018104 31323334", "6982"},  // P1 01, P2 = ref as given: not verified
      {"0020008108 3132333435FFFFFF", "9000"},
      {"0024018104 31323334", "9000"},
      {"0020008104 31323334", "9000"},
      {"0024028104 31323334", "6A86"},
  });
}

// Bit 0x80 of a reference: set, a local object (the current DF, then the DFs
// above); clear, a global one, which lives in the MF. A global reference to
// a DF's own PIN or key is unknown (6A 88), whatever the current DF.
TEST_F(SecurityCard, ReferenceScope) {
  steps({
      {"00A4080C021400", "9000"},
      {"0020000100", "6A88"},                                    // VERIFY, global 01: not in the MF
      {"0020000108 3132333435FFFFFF", "6A88"},                   // (and no try counted)
      {"0020008100", "63C3"},                                    // local 01: the DF's PIN
      {"0024000110 3132333435FFFFFF 3837363534333231", "6A88"},  // CHANGE, global
      {"002C001A10 3939383837373636 3535353535353535", "6A88"},  // RESET, global 1A
      {"0020001000", "63C3"},                                    // global 10: the MF's PIN
      {"0020009000", "63C3"},                                    // local 10, found above the DF
  });
  card.process(hx("0084000008"));
  EXPECT_EQ(tx("0082000508 0000000000000000"), "6A88");  // EXTERNAL AUTHENTICATE, global 05
  card.process(hx("0084000008"));
  EXPECT_EQ(tx("0082008508 0000000000000000"), "63C2");  // local 85: the DF's DES key
  EXPECT_EQ(card.findPin(0x01)->triesLeft, 3);
}

TEST_F(SecurityCard, ResetRetryCounterWithThePuk) {
  steps({
      {"0020009008 0000000000000000", "63C2"},
      {"0020009008 0000000000000000", "63C1"},
      {"0020009008 0000000000000000", "63C0"},
      {"0020009000", "6983"},
      {"002C009010 0000000000000000 3131313131313131", "63C4"},  // wrong PUK: the PUK's tries
      {"002C009008 3837363534333231", "6700"},                   // no new value
      {"002C009010 3837363534333231 3131313131313131", "9000"},  // PUK + new PIN
      {"0020009000", "63C3"},
      {"0020009008 3131313131313131", "9000"},
      {"002C029008 3232323232323232", "6982"},  // new value only: PUK not verified
      {"0020009108 3837363534333231", "9000"},  // verify the PUK
      {"002C029008 3232323232323232", "9000"},
      {"0020009008 3232323232323232", "9000"},
      {"002C019108 3837363534333231", "6985"},  // the PUK has no PUK
      {"002C049000", "6A86"},
  });
}

TEST_F(SecurityCard, ReactivateADeactivatedPin) {
  steps({
      {"00A4080C021400", "9000"},
      {"0020009A00", "6984"},  // deactivated
      {"0020009A08 3131323233333434", "6984"},
      {"00440000 02 001A", "9000"},  // reactivation: data ends with the reference
      {"0020009A00", "63C3"},
      {"002C009A10 3939383837373636 3535353535353535", "9000"},
      {"0020009A08 3535353535353535", "9000"},
      {"002C009A0C 3939383837373636 35353535", "6700"},  // below the minimum length of 6
      {"00440000 02 007E", "6A88"},
  });
}

// ---- access bytes -----------------------------------------------------------

TEST_F(AdminCard, AccessBytesAreEnforced) {
  steps({
      {"00A4080C0101", "6700"},
      {"00A4080C020101", "9000"},
      {"00B0000004", "303132339000"},  // read: always
      {"00D6000001AA", "6982"},        // update: PIN 10
      {"0020009008 3132333435363738", "9000"},
      {"00D6000001AA", "9000"},
      {"00A4080C0414001401", "9000"},
      {"00B0000004", "6982"},  // read: the DF's PIN 01
      {"00D6000001AA", "6982"},
      {"0020008108 3132333435FFFFFF", "9000"},
      {"00D6000001AA", "9000"},
      {"00B0000001", "AA9000"},
      {"00A4020C021402", "9000"},
      {"00B0000001", "009000"},  // read: the MF's PIN 10, verified in the MF
      {"00D6000001AA", "6982"},  // FF: never
      {"00A4000C023F00", "9000"},
      {"00A4080C0414001401", "9000"},
      {"00B0000001", "6982"},       // the DF's PIN was dropped on the way
      {"00E4000002 1402", "6982"},  // delete: the EF's byte 5 is FF
      {"00E4000002 1401", "6982"},  // byte 5 is PIN 01
      {"0020008108 3132333435FFFFFF", "9000"},
      {"00E4000002 1401", "9000"},
      {"00A4080C0414001401", "6A82"},
  });
}

TEST_F(AdminCard, CreateFileUnderTheDfsAccessByte) {
  steps({
      {"00A4080C021400", "9000"},
      {"00E000000D 6F0B 8302 1410 820101 81020010", "6982"},  // create: the MF's PIN 10
      {"0020009008 3132333435363738", "9000"},
      {"00E000000D 6F0B 8302 1410 820101 81020010", "9000"},
      {"00DA016E0E 8302 2002 860A0000000000000000000000", "6700"},
  });
  ASSERT_NE(card.currentEf(), nullptr);
  EXPECT_EQ(card.currentEf()->fid, 0x1410);
}

TEST_F(AdminCard, PutDataFciSetsAccessBytes) {
  steps({
      {"00A4080C022FFF", "9000"},
      {"00E0000010 6F0E 8302 2F01 820101 81020008 860100", "9000"},
      {"00D6000002CAFE", "9000"},
      {"00DA016F0B 8609 0010FFFFFFFFFFFFFF", "9000"},  // read free, update PIN 10, ...
      {"00B0000002", "CAFE9000"},
      {"00D6000002BEEF", "6982"},
      {"00DA016F04 8609 0000", "6A80"},  // 86 runs past the data
      {"00DA016F03 8601FF", "6982"},     // admin byte FF now
      {"00DA016E00", "6A80"},
  });
}

// In the operational phase (10) the card makes and removes nothing: CREATE
// FILE, DELETE FILE, PUT DATA and GENERATE KEY PAIR answer 69 85, also under
// secure messaging's plain forms; PHASE CONTROL toggles to administration (20).
TEST_F(SecurityCard, AdministrationCommandsOnlyInTheAdministrationPhase) {
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"00E0000010 6F0E 8302 2F02 820101 81020004 860100", "CREATE FILE"},
      {"00DA016F03 860100", "PUT DATA FCI"},
      {"00DA016E10 83022021 860A00000000000000000000", "PUT DATA BSO"},
      {"0046000008 20071403 00000000", "GENERATE KEY PAIR"},
      {"00E4000002 2F02", "DELETE FILE"},
  };
  steps({{"00CA018300", "109000"}, {"00A4080C022FFF", "9000"}});
  for (const auto& [cmd, what] : admin) EXPECT_EQ(tx(cmd), "6985") << what;
  EXPECT_EQ(card.currentDf()->child(0x2F02), nullptr);
  steps({
      {"80100000 00", "9000"},
      {"00CA018300", "209000"},
      {"00E0000010 6F0E 8302 2F02 820101 81020004 860100", "9000"},
      {"00A4000C023F00", "9000"},
      {"00A4080C022FFF", "9000"},
      {"00E4000002 2F02", "9000"},
      {"8010000000", "9000"},
      {"00CA018300", "109000"},
      {"00E0000010 6F0E 8302 2F02 820101 81020004 860100", "6985"},
  });
}

TEST_F(SecurityCard, LifeCycleAndActivation) {
  steps({
      {"00CA018300", "109000"},
      {"80100000 00", "9000"},
      {"00CA018300", "209000"},
      {"00A4080C022FFF", "9000"},
      {"00E0000010 6F0E 8302 2F02 820101 81020004 860100", "9000"},
      {"8010000000", "9000"},
      {"00CA018300", "109000"},
      {"00040000", "9000"},  // deactivate the current EF
      {"00B0000001", "6985"},
      {"0044020C02 2F02", "9000"},  // activate by identifier
      {"00B0000001", "009000"},
      {"0004020C02 2F02", "9000"},
      {"0044000002 2F02", "9000"},
      {"00B0000001", "009000"},
      {"0044010C02 2F02", "6A82"},  // not a DF
  });
}

// ---- key objects and cryptographic commands ---------------------------------

Bytes digestInfoSha256(const std::string& msg) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha256(), nullptr);
  return cat(hx("3031300D060960864801650304020105000420"), Bytes(md, md + len));
}

TEST_F(SecurityCard, SignaturesWithProfileKeysVerify) {
  const Bytes di = digestInfoSha256("signed by the simulated card");
  steps({
      {"00A4080C021400", "9000"},
      {"002A9E9A 03 010203", "6985"},  // no key chosen
      {"0022F301 00", "9000"},
      {"0022F1B6 03 840102", "9000"},  // LoadSecurityEnvironment form
      {"002A9E9A 03 010203", "6982"},  // key use needs PIN 01
      {"0020008108 3132333435FFFFFF", "9000"},
  });
  const Bytes sig1024 = data(apdu("002A9E9A", di));
  ASSERT_EQ(sig1024.size(), 128u);
  EXPECT_TRUE(verifyPkcs1(keys().load(1024).get(), di, sig1024));
  EXPECT_FALSE(verifyPkcs1(keys().load(2048).get(), di, sig1024));

  // The 11-byte MSE SET (Lc 03 and three zero bytes behind) and the
  // extended-length PSO of 2048-bit keys.
  EXPECT_EQ(tx("002241B6 03 830183 000000"), "9000");
  const Bytes sig2048 =
      data(cat(hx("002A9E9A0000"), cat(Bytes{static_cast<uint8_t>(di.size())}, di)));
  ASSERT_EQ(sig2048.size(), 256u);
  EXPECT_TRUE(verifyPkcs1(keys().load(2048).get(), di, sig2048));
  EXPECT_EQ(tx(apdu("002A9E9A", Bytes(246, 0x11))), "6700");  // more than k - 11 bytes
  EXPECT_EQ(tx("002241B6 03 830185 000001"), "6700");         // not zeros behind
  EXPECT_EQ(tx("002241B6 03 83017F"), "6A88");                // no such key
  EXPECT_EQ(tx("002241B7 03 830183"), "6A86");
}

TEST_F(SecurityCard, DecipherIsRawRsa) {
  steps({{"00A4080C021400", "9000"},
         {"0020008108 3132333435FFFFFF", "9000"},
         {"002241B8 03 830182", "9000"}});
  auto key = keys().load(1024);
  const Bytes msg = hx("00112233445566778899");
  const Bytes c = encryptPkcs1(key.get(), msg);
  const Bytes plain = data(cat(apdu("002A8086", cat(Bytes{0x00}, c)), Bytes{0x80}));
  ASSERT_EQ(plain.size(), 128u);  // the whole block: the card does not unpad
  EXPECT_EQ(H(Bytes(plain.begin(), plain.begin() + 2)), "0002");
  EXPECT_EQ(H(Bytes(plain.end() - 11, plain.end())), "00" + H(msg));
  EXPECT_EQ(tx(apdu("002A8086", cat(Bytes{0x00}, Bytes(c.begin(), c.end() - 1)))), "6700");
  EXPECT_EQ(tx(apdu("002A8086", cat(Bytes{0x01}, c))), "6A80");
  // 2048 bits: 00 2A 80 86 00 01 01 00 <256 bytes>.
  EXPECT_EQ(tx("002241B8 03 830183 000000"), "9000");
  auto key2 = keys().load(2048);
  const Bytes c2 = encryptPkcs1(key2.get(), msg);
  const Bytes plain2 = data(apdu("002A8086", cat(Bytes{0x00}, c2)));
  ASSERT_EQ(plain2.size(), 256u);
  EXPECT_EQ(H(Bytes(plain2.end() - 11, plain2.end())), "00" + H(msg));
}

TEST_F(SecurityCard, DesEncipherAndDecipherMatchEvp) {
  const Bytes block = hx("000102030405060708090A0B0C0D0E0F1011121314151617");
  struct Case {
    const char* ref;
    Bytes key;
    const char* cipher;
  };
  const Case cases[] = {
      {"84", kEnc, "des-ede3-cbc"},
      {"85", hx("00112233445566778899AABBCCDDEEFF"), "des-ede-cbc"},
      {"86", hx("0123456789ABCDEF"), "des-cbc"},
  };
  // Single DES lives in OpenSSL's legacy provider: a library context of its own.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib, "default");
  EXPECT_EQ(tx("00A4080C021400"), "9000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    EXPECT_EQ(tx(std::string("002241B8 03 8301") + c.ref), "9000");
    // Encipherment pads: 01, then the CBC of the data and 80 00 ... 00.
    const Bytes enc = data(apdu("002A8680", block));
    const Bytes padded = cat(block, hx("8000000000000000"));
    auto ref = evpCbc(c.cipher, c.key, padded, true, lib);
    if (!ref) ref = evpCbc("des-ede3-cbc", triple(c.key), padded, true);  // no legacy provider
    EXPECT_EQ(H(enc), H(cat(Bytes{0x01}, *ref)));
    const Bytes cipher(enc.begin() + 1, enc.end());
    EXPECT_EQ(H(data(cat(apdu("002A8086", cat(Bytes{0x00}, cipher)), Bytes{0x80}))), H(padded));
    EXPECT_EQ(tx(apdu("002A8680", Bytes(7, 1))), "6700");
  }
  EXPECT_EQ(tx("002241B8 03 830187"), "9000");
  EXPECT_EQ(tx(apdu("002A8680", block)), "6985");  // an empty key object
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(lib);
}

TEST_F(SecurityCard, ExternalAuthenticateWithTheRetailMac) {
  const Bytes key16 = hx("00112233445566778899AABBCCDDEEFF");
  const Bytes key24 = cat(key16, Bytes(key16.begin(), key16.begin() + 8));
  EXPECT_EQ(tx("00A4080C021400"), "9000");
  EXPECT_EQ(tx("0082008508 0000000000000000"), "6985");  // no challenge
  Bytes challenge = data(hx("0084000008"));
  ASSERT_EQ(challenge.size(), 8u);
  const Bytes mac = refRetailMac(key24, challenge);
  EXPECT_EQ(tx(apdu("00820085", mac)), "9000");
  EXPECT_EQ(tx(apdu("00820085", mac)), "6985");  // one challenge, one try
  EXPECT_NE(card.security().size(), 0u);
  // A longer challenge (CRVerifyDes with more than 8 bytes).
  challenge = data(hx("0084000010"));
  ASSERT_EQ(challenge.size(), 16u);
  EXPECT_EQ(tx(apdu("00820085", refRetailMac(key24, challenge))), "9000");
  EXPECT_EQ(tx("0084000004"), "6700");
  // Wrong answers count down to the block.
  for (const char* expect : {"63C2", "63C1", "63C0", "6983"}) {
    data(hx("0084000008"));
    EXPECT_EQ(tx("0082008508 0000000000000000"), expect);
  }
  data(hx("0084000008"));
  EXPECT_EQ(tx("0082008208 0000000000000000"), "6985");  // an RSA key
  EXPECT_EQ(tx("0082008808 0000000000000000"), "6A88");
  EXPECT_EQ(tx("8086000008 0102030405060708"), "9000");  // GIVE RANDOM
  EXPECT_EQ(tx("8086000004 01020304"), "6700");
}

// Key objects made with PUT DATA and loaded with CHANGE KEY DATA, as the
// maker card OS command set sends them.
struct KeyLoading : AdminCard {
  void SetUp() override {
    AdminCard::SetUp();
    ASSERT_EQ(tx("00A4080C022FFF"), "9000");
  }
  // PUT DATA 6E of a key part: 83 02 class id, 85 08, 86 0A, 8B 10, 8F value.
  Bytes bso(uint8_t cls, uint8_t id, const std::string& control, const std::string& ac,
            const Bytes& value, bool extended) {
    Bytes t = cat(Bytes{0x83, 0x02, cls, id, 0x85, 0x08}, hx(control));
    t = cat(t, cat(Bytes{0x86, 0x0A}, hx(ac)));
    t = cat(t, cat(Bytes{0x8B, 0x10}, Bytes(16, 0xFF)));
    if (extended) {
      t = cat(t, Bytes{0x8F, 0x82, static_cast<uint8_t>(value.size() >> 8),
                       static_cast<uint8_t>(value.size())});
      Bytes cmd = cat(hx("00DA016E00"), Bytes{static_cast<uint8_t>((t.size() + value.size()) >> 8),
                                              static_cast<uint8_t>(t.size() + value.size())});
      return cat(cat(cmd, t), value);
    }
    t = cat(t, Bytes{0x8F, static_cast<uint8_t>(value.size())});
    return apdu("00DA016E", cat(t, value));
  }
  // CHANGE KEY DATA in 64-byte chunks and the tail (5 zeros + 3 bytes).
  void chunked(uint8_t cls, uint8_t ref, const Bytes& v) {
    size_t o = 0;
    for (; o + 64 <= v.size(); o += 64) {
      Bytes d{static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o)};
      d = cat(
          cat(d, Bytes(v.begin() + static_cast<long>(o), v.begin() + static_cast<long>(o + 64))),
          Bytes(64, 0));
      ASSERT_EQ(d.size(), 0x82u);
      ASSERT_EQ(tx(apdu("9024" + H(Bytes{cls, ref}), d)), "9000") << o;
    }
    const size_t r = v.size() - o;
    if (r == 0) return;
    ASSERT_EQ(r, 8u);
    Bytes d{static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o), 0, 0, 0, 0, 0};
    d = cat(d, Bytes(v.begin() + static_cast<long>(o), v.begin() + static_cast<long>(o + 3)));
    ASSERT_EQ(tx(apdu("9024" + H(Bytes{cls, ref}), d)), "9000");
  }
};

TEST_F(KeyLoading, Rsa1024FromModulusAndPrivateExponent) {
  auto key = keys().load(1024);
  const Bytes n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, 128),
              d = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_D, 128);
  auto ccms = [](const Bytes& v) {
    return cat(Bytes{0x81, 0x00}, v);
  };  // length-prefixed, 130 bytes
  EXPECT_EQ(tx(bso(0x20, 0x21, "220F0C0FFFFF0000", "00000000000000000000", ccms(n), false)),
            "9000");
  EXPECT_EQ(tx(bso(0x21, 0x21, "220F0C0FFFFF0000", "10101010101010101010", ccms(d), false)),
            "9000");
  // The BSO values as PUT DATA carried them already make the key ...
  const Bytes di = digestInfoSha256("1024");
  EXPECT_EQ(tx("002241B6 03 830121 000000"), "9000");
  EXPECT_EQ(tx(apdu("002A9E9A", di)), "6982");  // the private part needs PIN 10
  EXPECT_EQ(tx("0020009008 3132333435363738"), "9000");
  EXPECT_TRUE(verifyPkcs1(key.get(), di, data(apdu("002A9E9A", di))));
  // ... and CHANGE KEY DATA of the 128 bytes behind the 2-byte header loads it again.
  EXPECT_EQ(tx(apdu("902420A1", Bytes(128, 0x00))), "9000");
  EXPECT_EQ(tx(apdu("002A9E9A", di)), "6985");  // a zero modulus is no key
  EXPECT_EQ(tx(apdu("902420A1", n)), "9000");
  EXPECT_EQ(tx(apdu("902421A1", d)), "9000");
  EXPECT_TRUE(verifyPkcs1(key.get(), di, data(apdu("002A9E9A", di))));
  EXPECT_EQ(tx(apdu("902400A1", n)), "6A86");  // a PIN class
  EXPECT_EQ(tx(apdu("902420A5", n)), "6A88");
  EXPECT_EQ(tx("00DA016E04 83022000"), "6A80");  // reference 0
  EXPECT_EQ(tx("00DA016E04 83022022"), "6A88");  // administer a missing object
  EXPECT_EQ(tx("00DA016E10 83022021 860A00000000000000000000"), "9000");  // administer: open ACs
}

TEST_F(KeyLoading, OverwrittenKeyIsUnusableUntilANewOne) {
  auto key = keys().load(1024);
  const Bytes n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, 128),
              d = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_D, 128);
  ASSERT_EQ(tx(bso(0x20, 0x21, "220F0C0FFFFF0000", "10101010101010101010", n, false)), "9000");
  ASSERT_EQ(tx(bso(0x21, 0x21, "220F0C0FFFFF0000", "10101010101010101010", d, false)), "9000");
  ASSERT_EQ(tx("0020009008 3132333435363738"), "9000");
  const Bytes di = digestInfoSha256("overwrite");
  EXPECT_EQ(tx("002241B6 03 830121 000000"), "9000");
  EXPECT_TRUE(verifyPkcs1(key.get(), di, data(apdu("002A9E9A", di))));
  // P1 14 replaces part 0: the key is gone, also for decipherment.
  EXPECT_EQ(tx(apdu("902414A1", Bytes(82, 0xFF))), "9000");
  auto kind = [&] {
    for (const auto& k : card.mf().child(0x2FFF)->keys)
      if (k.ref == 0x21) return cardsim::describeKey(k);
    return std::string("none");
  };
  EXPECT_EQ(kind(), "overwritten");
  EXPECT_EQ(tx(apdu("002A9E9A", di)), "6985");
  EXPECT_EQ(tx("002241B8 03 830121 000000"), "9000");
  EXPECT_EQ(tx(apdu("002A8086", cat(Bytes{0x00}, Bytes(128, 0x01)))), "6985");
  EXPECT_EQ(tx(apdu("902415A1", Bytes(82, 0xFF))), "9000");
  // Loading the parts again (PUT DATA) gives a usable key.
  ASSERT_EQ(tx(bso(0x20, 0x21, "220F0C0FFFFF0000", "10101010101010101010", n, false)), "9000");
  ASSERT_EQ(tx(bso(0x21, 0x21, "220F0C0FFFFF0000", "10101010101010101010", d, false)), "9000");
  ASSERT_EQ(tx("0020009008 3132333435363738"), "9000");
  EXPECT_EQ(tx("002241B6 03 830121 000000"), "9000");
  EXPECT_TRUE(verifyPkcs1(key.get(), di, data(apdu("002A9E9A", di))));
  EXPECT_EQ(kind(), "rsa1024");
}

TEST_F(KeyLoading, Rsa2048FromCrtPartsInChunks) {
  auto key = keys().load(2048);
  const char* P = OSSL_PKEY_PARAM_RSA_FACTOR1;
  const Bytes p = bnParam(key.get(), P, 128),
              q = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
  const Bytes dp = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 128),
              dq = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 128),
              qinv = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
  Bytes e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  ASSERT_EQ(H(e), "010001");
  Bytes e8 = e;
  e8.resize(8, 0x00);  // from its first byte, zeros behind
  const Bytes filler(130, 0xFF);
  EXPECT_EQ(tx(bso(0x20, 0x41, "620F0E0FFFFF0000", "00000000000000000000", filler, true)), "9000");
  EXPECT_EQ(tx(bso(0x21, 0x41, "620F0E0FFFFF0000", "00000000000000000000", filler, true)), "9000");
  chunked(0x20, 0xC1, cat(p, q));
  chunked(0x21, 0xC1, cat(cat(cat(qinv, dp), dq), e8));
  const Bytes di = digestInfoSha256("2048");
  EXPECT_EQ(tx("002241B6 03 830141 000000"), "9000");
  const Bytes sig = data(cat(hx("002A9E9A0000"), cat(Bytes{static_cast<uint8_t>(di.size())}, di)));
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(verifyPkcs1(key.get(), di, sig));
}

TEST_F(KeyLoading, PinObjectFromPutData) {
  // The maker record of SetAsPin(1, "1234", 4, 3, 3, 4, 0x00, 0xFF, 0): 8A 01 05 at the end.
  const Bytes pinBso = hx("8302 0001 8508 020387 43FFFF0004 860A 00000000000000000000 8B10" +
                          std::string(32, 'F') + "8F04 31323334 8A0105");
  EXPECT_EQ(tx(apdu("00DA016E", pinBso)), "9000");
  steps({
      {"0020008100", "63C3"},
      {"0024018104 35363738", "9000"},  // new value only: its access byte 1 is 00
      {"0020008104 31323334", "63C2"},
      {"0020008104 35363738", "9000"},
      {"0024018103 313233", "6700"},  // below the minimum length 4
  });
}

TEST_F(KeyLoading, GenerateKeyPairWritesTheRecordForm) {
  // A linear variable record file sized by its bytes only, as FS_2FFF makes it.
  steps({
      {"00E000001A 6F18 81020108 8203050000 83022F10 8609000000000000000000", "9000"},
      {"00A4080C022FFF", "9000"},
  });
  EXPECT_EQ(
      tx(bso(0x20, 0x22, "220F0C0FFFFF0000", "10101010101010101010", Bytes(130, 0xFF), false)),
      "9000");
  EXPECT_EQ(
      tx(bso(0x21, 0x22, "220F0C0FFFFF0000", "10101010101010101010", Bytes(130, 0xFF), false)),
      "9000");
  EXPECT_EQ(tx("00A4090C022F10FF"), "9000");
  EXPECT_EQ(tx("0046000008 20222F1000000000"), "6982");  // change needs PIN 10
  EXPECT_EQ(tx("0020009008 3132333435363738"), "9000");
  EXPECT_EQ(tx("0046000008 20222F1100000000"), "6A82");
  EXPECT_EQ(tx("0046000008 20222F1000000000"), "9000");
  const Bytes r1 = data(hx("00B2100200"));
  ASSERT_EQ(r1.size(), 132u);
  EXPECT_EQ(H(Bytes(r1.begin(), r1.begin() + 4)), "10828100");
  const Bytes r2 = data(hx("00B2110200"));
  EXPECT_EQ(H(r2),
            "1105040001"
            "0001");
  auto pub = publicKey(Bytes(r1.begin() + 4, r1.end()), Bytes(r2.begin() + 4, r2.end()));
  const Bytes di = digestInfoSha256("generated");
  EXPECT_EQ(tx("002241B6 03 830122 000000"), "9000");
  EXPECT_TRUE(verifyPkcs1(pub.get(), di, data(apdu("002A9E9A", di))));
  // Generating again replaces both records.
  EXPECT_EQ(tx("00A4090C022F10FF"), "9000");
  EXPECT_EQ(tx("0046000008 20222F1000000000"), "9000");
  EXPECT_EQ(card.currentDf()->child(0x2F10)->records.size(), 2u);
  EXPECT_NE(H(data(hx("00B2100200"))), H(r1));
}

TEST_F(AdminCard, GenerateKeyPairWritesTheTransparentForm) {
  steps({
      {"00A4080C0414001403", "9000"},
      {"0020008108 3132333435FFFFFF", "9000"},
      {"0046000008 20071403 00000000", "9000"},
  });
  const Bytes n = data(cat(hx("00B00000"), Bytes{0x80}));
  const Bytes e = data(hx("00B0010503"));
  EXPECT_EQ(H(e), "010001");
  auto pub = publicKey(n, e);
  const Bytes di = digestInfoSha256("transparent");
  EXPECT_EQ(tx("002241B6 03 830187 000000"), "9000");
  EXPECT_TRUE(verifyPkcs1(pub.get(), di, data(apdu("002A9E9A", di))));
  EXPECT_EQ(tx("0046000007 20071403 000000"), "6700");
  EXPECT_EQ(tx("0046000008 20071403 00000001"), "6A80");
}

// ---- secure messaging -------------------------------------------------------

std::vector<std::map<std::string, std::string>> smVectors() {
  std::ifstream in(CARDSIM_VECTORS_DIR "/sm-vectors.txt");
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

cardsim::Apdu parsed(const Bytes& raw) {
  uint16_t err = 0;
  auto a = cardsim::parseApdu(raw.data(), raw.size(), &err);
  if (!a) throw std::runtime_error("unparsable APDU " + H(raw));
  return *a;
}

TEST(SecureMessagingVectors, CardSideOfEveryVector) {
  const auto vectors = smVectors();
  ASSERT_GE(vectors.size(), 8u);
  int checked = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("name"));
    const Bytes cmd = hx(v.at("command")), wrapped = hx(v.at("wrapped_command"));
    const cardsim::Apdu plain = parsed(cmd);
    uint16_t err = 0;
    if (v.at("scheme") == "x4") {
      auto a = cardsim::sm::openSingleKey(hx(v.at("key")), parsed(wrapped), &err);
      ASSERT_TRUE(a) << std::hex << err;
      EXPECT_EQ(H(a->data), H(plain.data));
      EXPECT_EQ(a->ins, plain.ins);
      // Another key: refused.
      EXPECT_FALSE(cardsim::sm::openSingleKey(kMac, parsed(wrapped), &err));
      EXPECT_EQ(err, 0x6988);
      ++checked;
      continue;
    }
    cardsim::SmKeys k;
    k.encKey = hx(v.at("enc_key"));
    k.macKey = hx(v.at("mac_key"));
    ASSERT_NE(k.encKey, k.macKey);
    const Bytes challenge = hx(v.at("card_challenge")), random = hx(v.at("host_random"));
    auto a = cardsim::sm::openCommand(k, challenge, parsed(wrapped), &err);
    ASSERT_TRUE(a) << std::hex << err;
    EXPECT_EQ(H(a->data), H(plain.data));
    EXPECT_EQ(a->cla, plain.cla);
    EXPECT_EQ(a->ins, plain.ins);
    EXPECT_EQ(a->p1p2(), plain.p1p2());
    // Keys swapped: the MAC fails.
    cardsim::SmKeys swapped;
    swapped.encKey = k.macKey;
    swapped.macKey = k.encKey;
    EXPECT_FALSE(cardsim::sm::openCommand(swapped, challenge, parsed(wrapped), &err));
    EXPECT_EQ(err, 0x6988);
    // The card's answer to the plain reply.
    const std::string unwrapped = v.at("unwrapped_reply");
    const Bytes reply = hx(v.at("reply"));
    if (unwrapped != "refused") {
      const Bytes u = hx(unwrapped);
      cardsim::Response r{Bytes(u.begin(), u.end() - 2), cardsim::be16(&u[u.size() - 2])};
      EXPECT_EQ(
          H(cardsim::sm::protectReply(k, random, plain.cla, plain.ins, plain.p1, plain.p2, r)),
          H(reply));
      if (!r.data.empty()) {
        EXPECT_NE(H(cardsim::sm::protectReply(swapped, random, plain.cla, plain.ins, plain.p1,
                                              plain.p2, r)),
                  H(reply));
      }
    } else if (reply.size() > 12 && reply[0] == 0x87) {
      // A refused reply: the card never sends it (its MAC is not the card's).
      const Bytes c(reply.begin() + 3, reply.end() - 12);
      auto p = evpCbc("des-ede3-cbc", k.encKey, c, false);
      ASSERT_TRUE(p);
      size_t n = p->size();
      while (n > 0 && (*p)[n - 1] == 0) --n;
      cardsim::Response r{Bytes(p->begin(), p->begin() + static_cast<long>(n - 1)),
                          cardsim::be16(&reply[reply.size() - 2])};
      EXPECT_NE(
          H(cardsim::sm::protectReply(k, random, plain.cla, plain.ins, plain.p1, plain.p2, r)),
          H(reply));
    }
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(vectors.size()));
}

// The vectors end to end through the card model: VERIFY, READ BINARY and a
// class-80 GET DATA give exactly the vectors' protected answers.
TEST_F(SecurityCard, SessionSchemeEndToEnd) {
  std::map<std::string, std::map<std::string, std::string>> byName;
  for (auto& v : smVectors()) byName[v["name"]] = v;
  auto run = [&](const std::string& name) {
    const auto& v = byName.at(name);
    card.challenge() = hx(v.at("card_challenge"));
    card.hostRandom() = hx(v.at("host_random"));
    return tx(v.at("wrapped_command"));
  };
  EXPECT_EQ(tx("00A4080C021400"), "9000");
  EXPECT_EQ(run("verify-wrong-pin-C"), "63C2");
  EXPECT_EQ(run("verify-C"), "9000");
  EXPECT_EQ(tx("0020008100"), "9000");
  EXPECT_EQ(tx("00A4080C020101"), "9000");
  EXPECT_EQ(run("read-binary-C"), byName["read-binary-C"]["reply"]);
  EXPECT_EQ(tx(byName["read-binary-C"]["wrapped_command"]), "6988");  // the challenge is used up

  // A live exchange: GET CHALLENGE, GIVE RANDOM, protected PSO (extended).
  EXPECT_EQ(tx("00A4080C021400"), "9000");
  EXPECT_EQ(tx("0020008108 3132333435FFFFFF"), "9000");
  EXPECT_EQ(tx("002241B6 03 830183 000000"), "9000");
  const Bytes di = digestInfoSha256("protected");
  const Bytes challenge = data(hx("0084000008"));
  const Bytes random = hx("0102030405060708");
  EXPECT_EQ(tx(apdu("80860000", random)), "9000");
  const Bytes plainCmd = cat(hx("002A9E9A0000"), cat(Bytes{static_cast<uint8_t>(di.size())}, di));
  const Bytes reply = card.process(wrapSession(kEnc, kMac, challenge, plainCmd));
  ASSERT_GT(reply.size(), 270u);
  // 87 82 01 09 01 <264> 8E 08 MAC 90 00: check the MAC and open it with EVP.
  EXPECT_EQ(H(Bytes(reply.begin(), reply.begin() + 5)), "8782010901");
  const Bytes object(reply.begin(), reply.begin() + 4 + 0x109);
  Bytes macIn = cat(random, hx("0C2A9E9A"));
  Bytes padded = object;
  while (padded.size() % 8) padded.push_back(0);
  EXPECT_EQ(H(Bytes(reply.end() - 10, reply.end() - 2)), H(refRetailMac(kMac, cat(macIn, padded))));
  auto sigPadded = evpCbc("des-ede3-cbc", kEnc, Bytes(object.begin() + 5, object.end()), false);
  ASSERT_TRUE(sigPadded);
  const Bytes sig(sigPadded->begin(), sigPadded->begin() + 256);
  EXPECT_TRUE(verifyPkcs1(keys().load(2048).get(), di, sig));

  // A flipped MAC bit, no challenge, or a missing random.
  Bytes bad = wrapSession(kEnc, kMac, data(hx("0084000008")), hx("0020008100"));
  bad[bad.size() - 2] ^= 0x01;
  EXPECT_EQ(tx(bad), "6988");
  EXPECT_EQ(tx(wrapSession(kEnc, kMac, challenge, hx("0020008100"))), "6988");
  EXPECT_EQ(tx(wrapSession(kEnc, kMac, data(hx("0084000008")), hx("00CA018300"))),
            "6988");  // data, no random
  data(hx("0084000008"));
  EXPECT_EQ(tx("0C20008100"), "6987");
}

TEST_F(SecurityCard, SingleKeySchemeEndToEnd) {
  std::map<std::string, std::string> v;
  for (auto& x : smVectors())
    if (x["name"] == "verify-x4") v = x;
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(tx("00A4080C021400"), "9000");
  EXPECT_EQ(tx(v["wrapped_command"]), "9000");
  EXPECT_EQ(tx("0020008100"), "9000");
  Bytes bad = hx(v["wrapped_command"]);
  bad[7] ^= 0x01;
  EXPECT_EQ(tx(bad), "6988");
  EXPECT_EQ(tx("0420008105 0102030405"), "6988");
}

TEST(SecureMessagingKeys, ProfileWithoutKeysRefusesProtectedCommands) {
  Card card(cardsim::parseProfile(R"({"atr": "3B00", "mf": {}})", "/tmp"));
  EXPECT_EQ(H(card.process(hx("0C20008100"))), "6882");
  EXPECT_EQ(H(card.process(hx("0420008108 0102030405060708"))), "6882");
}

// ---- profiles and control lines ---------------------------------------------

TEST(SecurityProfiles, Rejects) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"atr": "3B00", "mf": {}, "secure_messaging": {"enc_key": "00"}})",
       "enc_key and mac_key"},
      {R"({"atr": "3B00", "mf": {}, "secure_messaging": {"enc_key": "00", "mac_key": "00"}})",
       "24 bytes"},
      {R"({"atr": "3B00", "mf": {}, "life_cycle": 5})", "life_cycle"},
      {R"({"atr": "3B00", "mf": {"pins": [{"ref": 0, "value": "1"}]}})", "ref must be"},
      {R"({"atr": "3B00", "mf": {"pins": [{"ref": 1, "value": "1", "tries": 0}]}})",
       "tries must be"},
      {R"({"atr": "3B00", "mf": {"pins": [{"ref": 1, "value": "${SIMSEC_NO_SUCH_VARIABLE}"}]}})",
       "is not set"},
      {R"({"atr": "3B00", "mf": {"keys": [{"ref": 1}]}})", "exactly one of pem, des, bits"},
      {R"({"atr": "3B00", "mf": {"keys": [{"ref": 1, "des": "0011"}]}})", "8, 16 or 24"},
      {R"({"atr": "3B00", "mf": {"keys": [{"ref": 1, "bits": 512}]}})", "1024 or 2048"},
      {R"({"atr": "3B00", "mf": {"keys": [{"ref": 1, "bits": 1024}, {"ref": 1, "bits": 1024}]}})",
       "duplicate ref"},
      {R"({"atr": "3B00", "mf": {"keys": [{"ref": 1, "bits": 1024, "access": ""}]}})",
       "access must be"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    try {
      cardsim::parseProfile(json, "/tmp");
      ADD_FAILURE() << "accepted";
    } catch (const cardsim::ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // Variables are taken before the environment.
  Card card(
      cardsim::parseProfile(R"({"atr": "3B00", "mf": {"pins": [{"ref": 1, "value": "${PIN}"}]}})",
                            "/tmp", {{"PIN", "2468"}}));
  EXPECT_EQ(H(card.process(hx("0020008104 32343638"))), "9000");
}

TEST(SecurityControl, PinsAndKeysLines) {
  cardsim::Simulator sim(securityProfile());
  sim.onFrame(hx("01"));
  auto apdu = [&](const std::string& c) { return H(*sim.onFrame(hx(c)).reply); };
  EXPECT_EQ(apdu("00A4080C021400"), "9000");
  EXPECT_EQ(apdu("0020008108 0000000000000000"), "63C2");
  EXPECT_EQ(apdu("0020009008 3132333435363738"), "9000");
  EXPECT_EQ(apdu("002241B6 03 830182 000000"), "9000");
  const std::string pins = sim.onControl("pins");
  EXPECT_NE(pins.find("3F00:10:tries=3/3:verified=1:active=1"), std::string::npos) << pins;
  EXPECT_NE(pins.find("3F00/1400:01:tries=2/3:verified=0:active=1"), std::string::npos) << pins;
  EXPECT_NE(pins.find("3F00/1400:1A:tries=3/3:verified=0:active=0"), std::string::npos) << pins;
  const std::string k = sim.onControl("keys");
  EXPECT_NE(k.find("3F00/1400:02:rsa1024:tries=0/0"), std::string::npos) << k;
  EXPECT_NE(k.find("3F00/1400:03:rsa2048"), std::string::npos) << k;
  EXPECT_NE(k.find("3F00/1400:05:des3:tries=3/3"), std::string::npos) << k;
  EXPECT_NE(k.find("3F00/1400:06:des"), std::string::npos) << k;
  EXPECT_NE(k.find("3F00/1400:07:empty"), std::string::npos) << k;
  EXPECT_NE(k.find(" se=B6:02"), std::string::npos) << k;
  EXPECT_EQ(sim.onControl("pins x").rfind("ERR", 0), 0u);
}

}  // namespace
