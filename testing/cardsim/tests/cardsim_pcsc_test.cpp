// The simulator through the real stack: pcsc-lite -> pcscd -> vpcd -> cardsim.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cardsim_gtest.h"
#include "cardsim_pcsc.h"

namespace {

using cardsim::Bytes;
using cardsim::GTestEnvironment;
using cardsim::PcscCard;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new GTestEnvironment("basic"));

std::string hexOf(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return cardsim::toHex(b);
}

std::string lc(size_t n) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", static_cast<unsigned>(n));
  return t;
}

// CREATE FILE data as the card layer builds it: 6F n { 81 size, 82 fdb 00 rec, 83 fid, 86 AC }.
std::string createFile(const std::string& fid, uint8_t fdb, uint16_t size, uint8_t rec) {
  char body[128];
  std::snprintf(body, sizeof body, "8102%04X8203%02X00%02X8302%s8609000000000000000000", size, fdb,
                rec, fid.c_str());
  const std::string b = body;
  const std::string tlv = "6F" + lc(b.size() / 2) + b;
  return "00E00000" + lc(tlv.size() / 2) + tlv;
}

class CardsimPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = std::make_unique<cardsim::Control>(GTestEnvironment::env().controlPath());
    ctl_->clearFaults();
    ctl_->reload();
    if (ctl_->status().find("inserted=1") == std::string::npos) ctl_->insertCard();
    ASSERT_TRUE(GTestEnvironment::env().waitCard(true));
    ASSERT_EQ(card_.connect(), SCARD_S_SUCCESS);
    ctl_->resetLog();
  }
  void TearDown() override {
    card_.disconnect();
    ctl_->clearFaults();
  }

  cardsim::Control& ctl() { return *ctl_; }

  PcscCard card_;
  std::unique_ptr<cardsim::Control> ctl_;
};

TEST_F(CardsimPcsc, AtrIsTheProfiles) {
  EXPECT_EQ(cardsim::toHex(card_.atr()), "3B8880014F52564F53494D316B");
}

TEST_F(CardsimPcsc, RecognitionAnswers) {
  // P2 00 asks for the FCI; the application DF here is the MF.
  EXPECT_EQ(card_.tx("00A404000CA0000000950100 4D00000001"),
            "6F2082013883023F00840CA00000009501004D0000000186090000000000000000009000");
  EXPECT_EQ(card_.tx("00A404000CA0000000950100 4D00000002"), "6A82");
  EXPECT_EQ(card_.tx("00CA01800A"), "4B2D65737361016001009000");
  EXPECT_EQ(card_.tx("00CA01990A"), "6A88");
}

struct Exchange {
  const char* command;
  const char* reply;
};

void runTable(PcscCard& card, const std::vector<Exchange>& table) {
  for (const auto& e : table) EXPECT_EQ(card.tx(e.command), e.reply) << "command " << e.command;
}

TEST_F(CardsimPcsc, SelectForms) {
  runTable(
      card_,
      {
          {"00A4000C023F00FF", "9000"},  // MF by identifier, trailing FF
          {"00A4090C025000FF", "9000"},  // DF from the current DF
          {"00A4090C025001FF", "9000"},  // EF from the current DF
          {"00B0000004", "000102039000"},
          {"00A4000C023F00FF", "9000"},
          {"00A4080C0450005003", "9000"},  // path from the MF, without 3F00
          {"00B2010408", "01111111111111119000"},
          {"00A4090C0450005001", "6A82"},  // 5000 is not below 5000
          {"00A4000C023F00FF", "9000"},
          {"00A4090C0450005001", "9000"},  // path from the current DF (the MF)
          {"00A4090C029999FF", "6A82"},
          {"00A4080C043F005000", "6A82"},  // the MF is not part of a P1 08 path
          {"00A4000002EECFFF", "6F1A80020004810200048201018302EECF860900FFFFFFFFFFFFFFFF9000"},
          {"00A40900025001", "6A82"},  // current DF is still the MF
          {"00A40900045000 5001", "6F1A80020020810200208201018302500186090000000000000000009000"},
          {"00A40900025003FF",
           "6F1F800200208102002082060241000800028302500386090000000000000000009000"},
          {"00A4000C023F00", "9000"},
          {"00A4090002 5000FF", "6F128201388302500086090000000000000000009000"},
      });
  const auto sent = ctl().commandsSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "00A4000C023F00FF");  // logged as it arrived
}

TEST_F(CardsimPcsc, ReadAndUpdateBinary) {
  runTable(card_, {
                      {"00A4080C0450005001", "9000"},
                      {"00D6001003AABBCC", "9000"},
                      {"00B0000E06",
                       "0E0FAABBCC13"
                       "9000"},
                      {"00B0001C08", "1C1D1E1F6282"},  // fewer bytes than Le before the end
                      {"00B0001C00", "1C1D1E1F9000"},  // Le 00: whatever is left
                      {"00B0002001", "6B00"},          // offset at the end
                      {"00D6001E03010203", "6A84"},    // would run past the end
                      {"00B2010408", "6981"},          // record command on a transparent EF
                      {"00A4000C023F00FF", "9000"},
                      {"00B0000001", "6986"},  // no current EF
                  });
}

TEST_F(CardsimPcsc, Records) {
  runTable(card_, {
                      {"00A4080C0450005003", "9000"},
                      {"00B2010408", "01111111111111119000"},
                      {"00B20104FF", "01111111111111119000"},  // longer Le: the whole record
                      {"00B2010401", "019000"},                // shorter Le: its head
                      {"00B2030408", "6A83"},
                      {"00DC020408AABBCCDDEEFF0011", "9000"},
                      {"00B2020408", "AABBCCDDEEFF00119000"},
                      {"00DC02040301 0203", "6700"},  // fixed length records
                      {"00E2000008 0333333333333333", "9000"},
                      {"00E2000008 0444444444444444", "9000"},
                      {"00E2000008 0555555555555555", "6A84"},  // four records at most
                      {"00B2040408", "04444444444444449000"},
                      {"00A4090C03500400", "6700"},    // odd path length
                      {"00A4000C025004FF", "9000"},    // by identifier: a sibling of the current EF
                      {"00B2A10200", "A10241429000"},  // next record with identifier A1
                      {"00B2A10200", "A101469000"},
                      {"00B2A10200", "6A83"},
                      {"00E2000002A401", "9000"},
                      {"00B2000400", "A4019000"},  // P1 00: the current record
                      {"00A4000C025005FF", "9000"},
                      {"00E2000004 01010101", "9000"},
                      {"00E2000004 02020202", "9000"},
                      {"00E2000004 03030303", "9000"},
                      {"00E2000004 04040404", "9000"},
                      {"00B2010400", "040404049000"},  // cyclic: record 1 is the newest
                      {"00B2030400", "020202029000"},
                      {"00B2040400", "6A83"},
                  });
}

TEST_F(CardsimPcsc, CreateAndDeleteFiles) {
  runTable(card_, {{"00A4080C025000", "9000"}});
  EXPECT_EQ(card_.tx(createFile("5010", 0x01, 16, 0)), "9000");
  EXPECT_EQ(card_.tx(createFile("5010", 0x01, 16, 0)), "6A89");
  runTable(card_, {
                      {"00D6000002CAFE", "9000"},  // the new EF is current
                      {"00A4090002 5010FF",
                       "6F1A80020010810200108201018302501086090000000000000000009000"},
                      {"00B0000004", "CAFE00009000"},
                      {"00E40000025010", "9000"},
                      {"00A4090C025010FF", "6A82"},
                      {"00E40000025010", "6A82"},
                      {"00E40000023F00", "6A82"},
                  });
  // A DF with a record EF in it; deleting the DF takes the EF along.
  EXPECT_EQ(card_.tx(createFile("5100", 0x38, 0, 0)), "9000");
  EXPECT_EQ(card_.tx(createFile("5101", 0x02, 0x30, 0x10)), "9000");
  runTable(card_, {
                      {"00E20000100102030405060708090A0B0C0D0E0F10", "9000"},
                      {"00B2010400", "0102030405060708090A0B0C0D0E0F109000"},
                      {"00A4080C06500051005101", "9000"},
                      {"00A4000C023F00FF", "9000"},
                      {"00A4090C025000FF", "9000"},
                      {"00E40000025100", "9000"},
                      {"00A4080C06500051005101", "6A82"},
                      {"00A4080C025000", "9000"},
                  });
  EXPECT_EQ(card_.tx("00E000000A6F088302520082020000"), "6A80");  // unknown descriptor
  EXPECT_EQ(card_.tx("00E00000056F09830252"), "6A80");            // TLV runs past the data
}

TEST_F(CardsimPcsc, ExtendedApdusPassThroughPcscdAndVpcd) {
  // 264 bytes in: UPDATE BINARY with an extended Lc of 257.
  const std::string data = hexOf(257, 0x10);
  runTable(card_, {{"00A4080C0450005002", "9000"}});
  const std::string update = "00D60000000101" + data;
  ASSERT_EQ(update.size() / 2, 264u);
  EXPECT_EQ(card_.tx(update), "9000");
  // 258 bytes out: READ BINARY with an extended Le of 256.
  const std::string reply = card_.tx("00B00000000100");
  ASSERT_EQ(reply.size() / 2, 258u);
  EXPECT_EQ(reply, data.substr(0, 512) + "9000");
  // The largest the reader side carries in one piece.
  const std::string big = card_.tx("00B00000000800");
  EXPECT_EQ(big.size() / 2, 2048u + 2);
  const auto sent = ctl().commandsSent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], update);
}

TEST_F(CardsimPcsc, FailNth) {
  runTable(card_, {{"00A4080C0450005001", "9000"}});
  ctl().failNth(2, 0x6982);
  runTable(card_, {
                      {"00B0000002", "00019000"},
                      {"00B0000002", "6982"},
                      {"00B0000002", "00019000"},
                  });
}

TEST_F(CardsimPcsc, ShortOverlongAndEmptyAnswers) {
  runTable(card_, {{"00A4080C0450005001", "9000"}});
  ctl().shortAnswer(3);
  EXPECT_EQ(card_.tx("00B0000010"), "0001029000");
  ctl().overlongAnswer(4);
  const std::string longer = card_.tx("00B0000010");
  EXPECT_EQ(longer.size() / 2, 16u + 4 + 2);
  EXPECT_EQ(longer.substr(0, 32), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(longer.substr(longer.size() - 4), "9000");
  ctl().emptyOk();
  EXPECT_EQ(card_.tx("00B0000010"), "9000");
  EXPECT_EQ(card_.tx("00B0000002"), "00019000");  // each acts once
}

TEST_F(CardsimPcsc, SixFZeroZeroStorm) {
  runTable(card_, {{"00A4080C0450005001", "9000"}});
  ctl().storm6F00(3);
  runTable(card_, {
                      {"00B0000002", "6F00"},
                      {"00D6000002FFFF", "6F00"},  // not carried out
                      {"00B0000002", "6F00"},
                      {"00B0000002", "00019000"},
                  });
}

TEST_F(CardsimPcsc, RemoveAndInsertAreSeenByStatusChange) {
  DWORD state = card_.waitChange(SCARD_STATE_UNAWARE, 0);
  ASSERT_TRUE(state & SCARD_STATE_PRESENT);
  ctl().removeCard();
  for (int i = 0; i < 50 && (state & SCARD_STATE_PRESENT); ++i)
    state = card_.waitChange(state & ~SCARD_STATE_CHANGED, 200);
  EXPECT_TRUE(state & SCARD_STATE_EMPTY);
  Bytes reply;
  EXPECT_NE(card_.transmitRaw(*cardsim::fromHex("00A4000C023F00FF"), reply), SCARD_S_SUCCESS);
  EXPECT_NE(ctl().status().find("inserted=0"), std::string::npos);

  ctl().insertCard();
  for (int i = 0; i < 50 && !(state & SCARD_STATE_PRESENT); ++i)
    state = card_.waitChange(state & ~SCARD_STATE_CHANGED, 200);
  EXPECT_TRUE(state & SCARD_STATE_PRESENT);
  ASSERT_EQ(card_.connect(), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.tx("00A4000C023F00FF"), "9000");
}

TEST_F(CardsimPcsc, PowerCutAfterWriteLosesTheAnswerButKeepsTheWrite) {
  runTable(card_, {{"00A4080C0450005001", "9000"}});
  ctl().powerCutAfterWrite();
  EXPECT_EQ(card_.tx("00B0000002"), "00019000");  // reads do not trigger it
  Bytes reply;
  const LONG rv = card_.transmitRaw(*cardsim::fromHex("00D6000002BEEF"), reply);
  // No status word reaches the caller: pcscd + vpcd report the lost answer
  // either as a failed transmission or as a success with an empty reply.
  EXPECT_TRUE(rv != SCARD_S_SUCCESS || reply.size() < 2) << "reply " << cardsim::toHex(reply);
  EXPECT_NE(ctl().status().find("inserted=0"), std::string::npos);
  ASSERT_TRUE(GTestEnvironment::env().waitCard(false));
  ctl().insertCard();
  ASSERT_TRUE(GTestEnvironment::env().waitCard(true));
  ASSERT_EQ(card_.connect(), SCARD_S_SUCCESS);
  runTable(card_, {
                      {"00A4080C0450005001", "9000"},
                      {"00B0000003", "BEEF029000"},
                  });
  const auto log = ctl().apduLog();
  bool sawCut = false;
  for (size_t i = 0; i + 1 < log.size(); ++i)
    if (log[i] == "> 00D6000002BEEF") sawCut = log[i + 1] == "< ";
  EXPECT_TRUE(sawCut);
}

TEST_F(CardsimPcsc, ApduLogHoldsEachExchange) {
  card_.tx("00A4000C023F00FF");
  card_.tx("00CA01800A");
  const auto log = ctl().apduLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "> 00A4000C023F00FF");
  EXPECT_EQ(log[1], "< 9000");
  EXPECT_EQ(log[2], "> 00CA01800A");
  EXPECT_EQ(log[3], "< 4B2D65737361016001009000");
}

TEST_F(CardsimPcsc, PowerOnResetsTheCurrentFile) {
  runTable(card_, {{"00A4080C0450005001", "9000"}, {"00B0000001", "009000"}});
  DWORD proto = 0;
  ASSERT_EQ(SCardReconnect(card_.handle(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &proto),
            SCARD_S_SUCCESS);
  EXPECT_EQ(card_.tx("00B0000001"), "6986");
  EXPECT_NE(ctl().status().find("df=3F00 "), std::string::npos);
}

}  // namespace
