// The card connection through the real stack: pcsc-lite -> pcscd -> vpcd ->
// the card simulator, with assertions on the simulator's APDU log.
#include "CKPortable.h"
#include "SCard.h"

#include "Hex.h"
#include "PcscCardTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using cardsim::GTestEnvironment;

// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object and deletes it, so nothing here may do so.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new GTestEnvironment("basic"));

using orvo::testing::ToHex;

// Copies just the first count entries, so comparing the result checks the length of the path as
// well as its identifiers.
std::vector<unsigned short> Fids(const DFEF_Path& p) {
  return std::vector<unsigned short>(p.fid, p.fid + p.count);
}

const unsigned short kEf5001[] = {0x3F00, 0x5000, 0x5001};
const unsigned short kEf5002[] = {0x3F00, 0x5000, 0x5002};

class CardOverPcsc : public orvo::testing::PcscCardTest<CSCard> {
 protected:
  // The buffer starts as zeros and is handed to out even when the read failed, so check the result
  // before trusting the bytes.
  long Read(unsigned short off, unsigned short len, Bytes* out = nullptr) {
    Bytes buf(len);
    long r = card->ReadBinary(off, len, buf.data());
    if (out) *out = buf;
    return r;
  }
};

TEST_F(CardOverPcsc, SelectionsByIdentifierAndPathRecordTheCurrentFile) {
  // With a last argument of 0 the final identifier is recorded as a file: the DF path stops at
  // 5000 and the file path goes on to 5001.
  ASSERT_EQ(card->PathSelectWORD(kEf5001, 3, 0), 0);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"00A4000C023F00", "00A4000C025000", "00A4000C025001"}));
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00, 0x5000}));
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x5000, 0x5001}));
  EXPECT_EQ(card->FilePath().isDF, 0);

  ctl->resetLog();
  unsigned int size = 0;
  // A size pointer turns P2 from 0C into 00, which makes the card return the FCI that holds the
  // size. The DF path is still 3F00 5000, so 5002 takes the place of 5001 in the file path.
  ASSERT_EQ(card->SelectEx(0x5002, &size, 2), 0);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00A40000025002"}));
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x5000, 0x5002}));

  // An unknown file: its status word, the records unchanged.
  EXPECT_EQ(card->SelectEx(0x5999, nullptr, 2), 0x6A82);
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x5000, 0x5002}));

  ctl->resetLog();
  // An empty path means the root: one SELECT of 3F00.
  ASSERT_EQ(card->PathSelect(nullptr, 0, 0), 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C023F00"}));
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00}));
}

TEST_F(CardOverPcsc, ReadsGoInPiecesAndTheSecondReadComesFromTheCache) {
  ASSERT_EQ(card->PathSelectWORD(kEf5001, 3, 0), 0);
  ctl->resetLog();
  Bytes out;
  ASSERT_EQ(Read(0, 32, &out), 0);
  EXPECT_EQ(ToHex(out.data(), out.size()),
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00B0000020"}));

  ASSERT_EQ(card->PathSelectWORD(kEf5002, 3, 0), 0);
  ctl->resetLog();
  // 150 bytes go as 64 + 64 + 22, hence the offsets 0000, 0040 and 0080 and the lengths 40, 40 and
  // 16 in hex.
  ASSERT_EQ(Read(0, 150), 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00B0000040", "00B0004040", "00B0008016"}));

  ctl->resetLog();
  ASSERT_EQ(Read(0, 150), 0);
  // Bytes 10 to 73 cross the border between the first two pieces, so a cached range need not line
  // up with the pieces that filled it.
  ASSERT_EQ(Read(10, 64), 0);
  EXPECT_TRUE(Sent().empty());

  // The first file's data is still cached under its own path.
  ASSERT_EQ(card->PathSelectWORD(kEf5001, 3, 0), 0);
  // Selecting a path sends commands even when its data is cached, so the log is emptied after the
  // selection.
  ctl->resetLog();
  Bytes again;
  ASSERT_EQ(Read(0, 32, &again), 0);
  EXPECT_EQ(again, out);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CardOverPcsc, UpdatesGoInPiecesAndFeedTheCache) {
  ASSERT_EQ(card->PathSelectWORD(kEf5002, 3, 0), 0);
  Bytes data(130);
  // The 130 values all differ, so a piece stored at the wrong offset would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0xA0 ^ i);
  ctl->resetLog();
  ASSERT_EQ(card->UpdateBinary(data.data(), data.size(), 0x0100), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].substr(0, 10), "00D6010040");
  // The log is hex text with two characters per byte: 5 header bytes and 64 data bytes make 69.
  EXPECT_EQ(sent[0].size(), 2u * 69);
  EXPECT_EQ(sent[1].substr(0, 10), "00D6014040");
  EXPECT_EQ(sent[2], "00D6018002" + ToHex(data.data() + 128, 2));

  ctl->resetLog();
  Bytes out;
  ASSERT_EQ(Read(0x0100, 130, &out), 0);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(Sent().empty());

  // Until the cache is dropped a read returns the host's own copy of the update and says nothing
  // about the card.
  card->InvalidateCache();
  ASSERT_EQ(Read(0x0100, 130, &out), 0);
  EXPECT_EQ(out, data);  // what the card holds
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(CardOverPcsc, WrongAnswersAreRetriedABoundedNumberOfTimes) {
  ctl->storm6F00(2);
  ASSERT_EQ(card->SelectEx(0x3F00, nullptr, 1), 0);
  // A retry round sends two commands, the kept last command and then the current one. Here both
  // are the same SELECT, so the first try and one round give three equal entries.
  EXPECT_EQ(Sent(), std::vector<std::string>(3, "00A4000C023F00"));

  ctl->resetLog();
  ctl->storm6F00(1000);
  EXPECT_EQ(card->SelectEx(0x3F00, nullptr, 1), 0x6F00);
  EXPECT_EQ(Sent().size(), 1u + 2u * CSCard::kMaxWrongAnswerRounds);
  ctl->clearFaults();
}

TEST_F(CardOverPcsc, HostileAnswerLengthsAreRefused) {
  ASSERT_EQ(card->PathSelectWORD(kEf5002, 3, 0), 0);
  ctl->overlongAnswer(5);
  EXPECT_EQ(Read(0, 64), CSCard::kBadLength);
  ctl->clearFaults();
  // A success status with no data would not move a read in pieces forward, so it ends the read
  // with an error.
  ctl->emptyOk();
  EXPECT_EQ(Read(0, 64), CSCard::kBadLength);
  ctl->clearFaults();
  EXPECT_FALSE(card->GetFileCacheSystem()->isCached(card->FilePath(), 0, 64));

  // A short answer: the rest is read with a further command.
  ctl->resetLog();
  // Ten of the 64 bytes arrive; the second command asks for the other 54 (36 hex) from offset 0A.
  ctl->shortAnswer(10);
  ASSERT_EQ(Read(0, 64), 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00B0000040", "00B0000A36"}));

  // File 5001 exists, so the refusal comes from the injected status word alone. The records must
  // stay on 5002.
  ctl->failNth(1, 0x6A82);
  EXPECT_EQ(card->SelectEx(0x5001, nullptr, 2), 0x6A82);
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x5000, 0x5002}));
}

// The mask drops the low byte, so 0x80100069 (removed card) and its neighbours match. Where long
// has 64 bits it also clears the upper half, so a sign-extended code matches too.
bool IsCardGoneResult(long r) {
  return r == CSCard::kCardNotAlive || r == CSCard::kBadLength ||
         (r & 0xFFFFFF00L) == 0x80100000L;  // a PC/SC error
}

TEST_F(CardOverPcsc, RemovedCardGivesTheErrorNotAHang) {
  ASSERT_EQ(card->PathSelectWORD(kEf5002, 3, 0), 0);
  Bytes data(130, 0x42);
  ctl->resetLog();
  ctl->powerCutAfterWrite();
  long r = card->UpdateBinary(data.data(), data.size(), 0);
  EXPECT_TRUE(IsCardGoneResult(r)) << std::hex << r;
  EXPECT_EQ(Sent().size(), 1u);  // only the first piece reached the card
  // The first 64 bytes did go out, but an update that breaks off must not leave its range in the
  // cache.
  EXPECT_FALSE(card->GetFileCacheSystem()->isCached(card->FilePath(), 0, 130));

  // The PC/SC service notices a removal with a delay, so the state is awaited before the
  // connection is questioned.
  ASSERT_TRUE(GTestEnvironment::env().waitCard(false));
  EXPECT_FALSE(card->isValid());
  EXPECT_EQ(Read(0, 10), CSCard::kCardNotAlive);
  // The platform call itself answers with its error.
  const unsigned char select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  // Calls the platform layer directly, past the check that gave kCardNotAlive above.
  long rv = card->_SCardTransmit(card->GetHandle(), SCARD_PCI_T1, select, sizeof select, nullptr,
                                 reply, &len);
  EXPECT_TRUE(rv != SCARD_S_SUCCESS && IsCardGoneResult(rv)) << std::hex << rv;
  CTransact t;
  EXPECT_NE(t.Init(card.get()), SCARD_S_SUCCESS);

  ctl->insertCard();
  ASSERT_TRUE(GTestEnvironment::env().waitCard(true));
  // A new connection shows that the reader and the context still work after the old handle is
  // lost.
  CSCard fresh(context, cardsim::Env::readerName());
  ASSERT_TRUE(fresh.Create());
  EXPECT_EQ(fresh.SelectEx(0x3F00, nullptr, 1), 0);
}

TEST_F(CardOverPcsc, ResetByAnotherProgramDropsTheCache) {
  ASSERT_EQ(card->PathSelectWORD(kEf5001, 3, 0), 0);
  ASSERT_EQ(Read(0, 32), 0);
  card->SetPinState(true, 0x01);

  // Another program resets the card.
  SCARDHANDLE other = 0;
  DWORD proto = 0;
  // Shared mode is needed because the fixture's card is already connected to the same reader.
  ASSERT_EQ(SCardConnect(context, cardsim::Env::readerName(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &proto),
            SCARD_S_SUCCESS);
  ASSERT_EQ(SCardDisconnect(other, SCARD_RESET_CARD), SCARD_S_SUCCESS);

  {
    CTransact t;
    // Beginning the transaction is where the reset is noticed. The call still succeeds, but the
    // path, the PIN flag and the cache are gone, so the caller has to select again.
    EXPECT_EQ(t.Init(card.get()), SCARD_S_SUCCESS);
    EXPECT_EQ(card->DfPath().count, 0u);
    EXPECT_EQ(card->DfPath().pinVerified, 0);
    // The path is built by hand because the connection no longer records one.
    EXPECT_FALSE(card->GetFileCacheSystem()->isCached(DFEF_Path(kEf5001, 3, 0), 0, 32));
    ASSERT_EQ(card->PathSelectWORD(kEf5001, 3, 0), 0);
    ctl->resetLog();
    ASSERT_EQ(Read(0, 32), 0);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00B0000020"}));
  }
}

TEST_F(CardOverPcsc, AtrAndContextCheck) {
  unsigned int len = 0;
  // A null buffer asks for the length only; the second call fills the buffer sized from it.
  ASSERT_EQ(card->GetATR(nullptr, &len), SCARD_S_SUCCESS);
  Bytes atr(len);
  ASSERT_EQ(card->GetATR(atr.data(), &len), SCARD_S_SUCCESS);
  EXPECT_EQ(ToHex(atr.data(), len), "3B8880014F52564F53494D316B");
  EXPECT_EQ(SCardIsValidContextEX(context), 0);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
