// Card objects: the ATR walk, TA1, duplicates and contactless ATRs.
#include "Card.h"
#include "KelpieTestEnv.h"

using namespace kelpie;
using namespace kelpietest;

// The walk follows the presence bits in the high nibble of T0 and of each TD byte. In 3B 90 96 81
// 01, T0 0x90 announces TA1 (0x96) and TD1 (0x81); TD1 names T=1 and announces TD2 (0x01), again
// T=1. An ATR without a TD byte yields 0, not an implied T=0, and the T=15 of TD2 0x1F adds no
// protocol.
TEST(Atr, ProtocolsAndTA1FromTheWalk) {
  struct Case {
    const char* atr;
    std::uint32_t protocols;
    std::uint8_t ta1;
  } cases[] = {
      {"3B 00", 0, 0},
      {"3B 80 01", SCARD_PROTOCOL_T1, 0},
      {"3B 90 96 81 01", SCARD_PROTOCOL_T1, 0x96},
      {"3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0},
      {"3B 80 80 01 01", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0},
      {"3B F0 11 22 33 00", SCARD_PROTOCOL_T0, 0x11},
      {"3B 9F 95 80 1F C3 80 31 E0 73 FE 21 1B", SCARD_PROTOCOL_T0, 0x95},
      // TD bytes announcing more than the ATR holds stop at its length.
      {"3B 80", 0, 0},
      {"3B F0 11 22", 0, 0x11},
      {"3B 80 F1", SCARD_PROTOCOL_T1, 0},
      {"3B 80 81 F1", SCARD_PROTOCOL_T1, 0},
      {"3B 10", 0, 0},
      {"3B", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atr);
    const Bytes atr = H(c.atr);
    EXPECT_EQ(AtrProtocols(atr.data(), atr.size()), c.protocols);
    CSCardCard card(nullptr, atr.data(), atr.size());
    EXPECT_EQ(card.getSupportedProtocols(), c.protocols);
    EXPECT_EQ(card.getAtrTA1(), c.ta1);
    EXPECT_EQ(card.getAtrLen(), atr.size());
  }
}

// 33 bytes is the longest ATR taken. A refused update leaves the earlier 3-byte ATR in place,
// while a constructor given 40 bytes leaves the card with an empty one.
TEST(Card, AtrLongerThan33BytesIsRefused) {
  const Bytes ok = H("3B 80 01");
  CSCardCard card(nullptr, ok.data(), ok.size());
  Bytes longAtr(34, 0x3B);
  EXPECT_FALSE(card.updateAtr(longAtr.data(), longAtr.size()));
  EXPECT_EQ(card.getAtrLen(), 3u);
  longAtr.resize(33);
  EXPECT_TRUE(card.updateAtr(longAtr.data(), longAtr.size()));
  EXPECT_EQ(card.getAtrLen(), 33u);
  CSCardCard tooLong(nullptr, Bytes(40, 0x3B).data(), 40);
  EXPECT_EQ(tooLong.getAtrLen(), 0u);
}

TEST(Card, DuplicatesKeepTheStateWithANewId) {
  const Bytes atr = H("3B 90 96 81 01");
  CSCardCard card(nullptr, atr.data(), atr.size());
  card.powered = card.present = true;
  card.protocol = SCARD_PROTOCOL_T1;
  card.context = 7;
  // Starts as true so that the first call must overwrite it: acquireReader reports whether the
  // reader was already acquired before the call.
  bool held = true;
  card.acquireReader(&held);
  EXPECT_FALSE(held);
  card.acquireReader(&held);
  EXPECT_TRUE(held);
  auto dup = card.dupCard();
  EXPECT_NE(dup->getId(), card.getId());
  EXPECT_EQ(Hex(dup->getAtr(), dup->getAtrLen()), Hex(atr));
  EXPECT_TRUE(dup->powered && dup->present);
  EXPECT_EQ(dup->protocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(dup->context, 7u);
  // The acquisition stays with the original; a duplicate has to acquire the reader itself.
  EXPECT_FALSE(dup->isReaderAcquired());
  EXPECT_TRUE(card.releaseReader());
  EXPECT_FALSE(card.isReaderAcquired());
  CSCardCard direct(nullptr, nullptr, 0);
  bool reset = false;
  EXPECT_TRUE(direct.hasEmptyAtr());
  EXPECT_TRUE(direct.isValid(reset, true));
}

// The ATR is four fixed-place bytes, at most 15 data bytes and TCK, so 4 data bytes give length 9
// and T0 0x84, and 20 are cut to 15, giving length 20 and T0 0x8F.
TEST(NfcCard, AtrFromTheContactlessAnswer) {
  struct Case {
    std::size_t dataLength;
    std::size_t atrLength;
    std::uint8_t t0;
  } cases[] = {{0, 5, 0x80}, {4, 9, 0x84}, {15, 20, 0x8F}, {20, 20, 0x8F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLength);
    Bytes data(c.dataLength);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
    CSCardNfcCard card(nullptr);
    card.updateAts(data.data(), data.size());
    ASSERT_EQ(card.getAtrLen(), c.atrLength);
    const std::uint8_t* atr = card.getAtr();
    EXPECT_EQ(atr[0], 0x3B);
    EXPECT_EQ(atr[1], c.t0);
    EXPECT_EQ(atr[2], 0x80);
    EXPECT_EQ(atr[3], 0x01);
    std::uint8_t x = 0;
    // TS is left out and TCK included, so the XOR must be zero: without data, 80 ^ 80 ^ 01 ^ 01 =
    // 0.
    for (std::size_t i = 1; i < c.atrLength; ++i) x ^= atr[i];
    EXPECT_EQ(x, 0) << "TCK";
    EXPECT_EQ(card.getSupportedProtocols(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    card.updateAtqb(data.data(), data.size());
    EXPECT_EQ(card.getAtrLen(), c.atrLength);
  }
}
