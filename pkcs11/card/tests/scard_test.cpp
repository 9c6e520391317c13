/*
 * Runs CSCard against an in-memory card, so that replies, resets, removals and busy results can be
 * scripted and the commands sent can be compared byte by byte. The fixture passes its FakeCard to
 * the connection as the platform; a selection, read or raw Transmit goes through CSCard into the
 * fake, which logs the command and answers it. The tests then compare the result code, the log and
 * the state kept on the host: recorded paths, PIN flag and cache. State carries over within a
 * test, so many checks rely on the selection or read before them, and the log is cleared between
 * steps.
 */
#include "FakeCard.h"
#include "Pause.h"
#include "SCard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using orvo::testing::Bytes;
using orvo::testing::FakeCard;

// Exposes the protected state of the connection to the tests.
class ProbeCard : public CSCard {
 public:
  using CSCard::CSCard;
  // Zero means that no command is kept for a resend.
  std::size_t LastCommandLength() const { return lastCommandLength; }
  // Looks at the whole buffer and not just the length, since a length of zero could still leave
  // old command bytes behind.
  bool LastCommandWiped() const {
    return std::all_of(lastCommand.begin(), lastCommand.end(),
                       [](unsigned char b) { return b == 0; });
  }
};

std::vector<unsigned short> Fids(const DFEF_Path& p) {
  return std::vector<unsigned short>(p.fid, p.fid + p.count);
}

class Connection : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests may take a connected
  // card for granted.
  void SetUp() override {
    card = std::make_unique<ProbeCard>(1, "Virtual PCD 00 00", &fake);
    ASSERT_TRUE(card->Create());
  }
  // The zero-initialised buffer reaches out on failure as well; the result code tells whether its
  // bytes mean anything.
  long Read(unsigned short off, unsigned short len, Bytes* out = nullptr) {
    Bytes buf(len);
    long r = card->ReadBinary(off, len, buf.data());
    if (out) *out = buf;
    return r;
  }
  // Members are destroyed in reverse order. The fake comes first so that it outlives the card,
  // which disconnects through it, and pause must likewise outlive the ScopedPause that refers to
  // it.
  FakeCard fake;
  oqp11::CountingPause pause;  // busy pauses are counted, not waited
  oqp11::ScopedPause pauseInForce{pause};
  std::unique_ptr<ProbeCard> card;
};

TEST_F(Connection, SelectRecordsPathsByMode) {
  ASSERT_EQ(card->SelectEx(0x3F00, nullptr, 2), 0);
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00}));
  ASSERT_EQ(card->SelectEx(0x2FFF, nullptr, 0), 0);  // a DF by its identifier
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00, 0x2FFF}));
  EXPECT_EQ(card->FilePath().isDF, 1);
  // Mode 2 selects a file below the current DF: the file path becomes the DF path plus 0020, while
  // the DF path itself stays.
  ASSERT_EQ(card->SelectEx(0x0020, nullptr, 2), 0);
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x2FFF, 0x0020}));
  EXPECT_EQ(card->FilePath().isDF, 0);
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00, 0x2FFF}));
  // The identifier goes out big-endian, P2 0C without a size pointer.
  EXPECT_EQ(fake.log.back(), (Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x20}));

  // A refused selection leaves both records.
  EXPECT_EQ(card->SelectEx(0x0099, nullptr, 2), 0x6A82);
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x2FFF, 0x0020}));

  // 3F00 in any mode resets the DF path and its PIN flag.
  card->SetPinState(true, 0x01);
  // The reference was given as 0x01 and is kept with the top bit set, 0x80 | 0x01 = 0x81, the same
  // value the VERIFY commands below carry in P2.
  EXPECT_EQ(card->DfPath().pinRef, 0x81);
  ASSERT_EQ(card->SelectEx(0x3F00, nullptr, 7), 0);
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00}));
  EXPECT_EQ(card->DfPath().pinVerified, 0);
  EXPECT_EQ(card->FilePath().pinVerified, 0);
}

TEST_F(Connection, SelectReadsTheFileSizeFromTheFci) {
  // 77 is an arbitrary start value that the selection has to overwrite.
  unsigned int size = 77;
  ASSERT_EQ(card->SelectEx(0x0020, &size, 2), 0);
  EXPECT_EQ(size, 300u);
  // Byte 3 is P2: 00 asks for the FCI, where a selection without a size pointer sends 0C.
  EXPECT_EQ(fake.log.back()[3], 0x00);

  struct Case {
    Bytes fci;
    unsigned expected;
  };
  // An FCI that gives no usable size must not fail the selection; the size is then 0. In the last
  // case the parser steps over tag 82 with its two bytes, finds tag 80 of length 2 and reads 12 34
  // as 0x1234.
  const Case cases[] = {
      {{0x6F, 0x03, 0x82, 0x01, 0x01}, 0},              // no tag 80
      {{0x6F, 0x05, 0x80, 0x03, 0x00, 0x01, 0x00}, 0},  // tag 80 of 3 bytes
      {{0x6F, 0x09, 0x80, 0x02}, 0},                    // broken length
      {{0x62, 0x04, 0x80, 0x02, 0x01, 0x00}, 0},        // not an FCI template
      {{0x6F, 0x08, 0x82, 0x02, 0x01, 0x21, 0x80, 0x02, 0x12, 0x34}, 0x1234},
  };
  for (const auto& c : cases) {
    fake.fci = c.fci;
    // Set anew in each round, so that an expected 0 must have been written and cannot be left from
    // the case before.
    size = 99;
    EXPECT_EQ(card->SelectEx(0x0020, &size, 2), 0);
    EXPECT_EQ(size, c.expected);
  }
}

TEST_F(Connection, PathSelectModes) {
  // The byte form holds two big-endian bytes per identifier, and the count passed with it is in
  // identifiers: six bytes, count 3.
  const unsigned char path[] = {0x3F, 0x00, 0x2F, 0xFF, 0x00, 0x20};
  ASSERT_EQ(card->PathSelect(path, 3, 0), 0);
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00, 0x2FFF}));
  EXPECT_EQ(Fids(card->FilePath()), (std::vector<unsigned short>{0x3F00, 0x2FFF, 0x0020}));
  EXPECT_EQ(card->FilePath().isDF, 0);

  // Mode 1 treats the last identifier as a DF too, so the DF path takes in all three.
  ASSERT_EQ(card->PathSelect(path, 3, 1), 0);
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00, 0x2FFF, 0x0020}));

  fake.log.clear();
  ASSERT_EQ(card->PathSelect(nullptr, 0, 0), 0);
  ASSERT_EQ(fake.log.size(), 1u);
  EXPECT_EQ(fake.log[0], (Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
  EXPECT_EQ(Fids(card->DfPath()), (std::vector<unsigned short>{0x3F00}));

  // A failing element stops the walk.
  const unsigned short bad[] = {0x3F00, 0x0BAD, 0x0020};
  fake.log.clear();
  // 3F00 is accepted and 0BAD refused, so 0020 is not sent and the log holds two commands.
  EXPECT_EQ(card->PathSelectWORD(bad, 3, 0), 0x6A82);
  EXPECT_EQ(fake.log.size(), 2u);

  const unsigned short words[] = {0x3F00, 0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(words, 3, 0), 0);
  fake.log.clear();
  // Replays the recorded file path from its start, one SELECT per identifier, so it needs a path
  // selected earlier.
  ASSERT_EQ(card->ForceSelectCurrentEF(), 0);
  ASSERT_EQ(fake.log.size(), 3u);
  EXPECT_EQ(fake.log[2], (Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x20}));
  EXPECT_EQ(card->FilePath().isDF, 1);  // everything selected as DFs
}

TEST_F(Connection, ReadBinaryInPiecesThenFromTheCache) {
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  fake.log.clear();
  Bytes out;
  // The pieces are 0x40 + 0x40 + 0x16 = 150 bytes, and P1 P2 carry the offset of each.
  ASSERT_EQ(Read(0, 150, &out), 0);
  ASSERT_EQ(fake.log.size(), 3u);
  EXPECT_EQ(fake.log[0], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x40}));
  EXPECT_EQ(fake.log[1], (Bytes{0x00, 0xB0, 0x00, 0x40, 0x40}));
  EXPECT_EQ(fake.log[2], (Bytes{0x00, 0xB0, 0x00, 0x80, 0x16}));
  EXPECT_EQ(out, Bytes(fake.efs[0x0020].begin(), fake.efs[0x0020].begin() + 150));

  fake.log.clear();
  Bytes again;
  ASSERT_EQ(Read(0, 150, &again), 0);
  EXPECT_TRUE(fake.log.empty());
  EXPECT_EQ(again, out);
  ASSERT_EQ(Read(20, 30, &again), 0);  // a range inside what was read
  EXPECT_TRUE(fake.log.empty());

  // Pieces count from the requested offset and are not aligned to 64: 150 is 0x96, and the 64
  // bytes fit in one command.
  ASSERT_EQ(Read(150, 64), 0);
  ASSERT_EQ(fake.log.size(), 1u);
  EXPECT_EQ(fake.log[0], (Bytes{0x00, 0xB0, 0x00, 0x96, 0x40}));

  // The cache-only read needs no card at all.
  Bytes cached(10);
  DFEF_Path p(path, 3, 0);
  // The path is passed in, so the current selection plays no part. The file's byte at offset 5 has
  // the value 5, which shows that the copy starts at the right place.
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(p, 5, 10, cached.data()), 0);
  EXPECT_EQ(cached[0], 5);
  // The reads so far cover offsets 0 to 213, so 250 to 259 are not there, and this call does not
  // fall back to the card.
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(p, 250, 10, cached.data()), CSCard::kNotInCache);
}

TEST_F(Connection, ReadRepliesOfTheWrongLengthAreRefused) {
  const unsigned short path[] = {0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(path, 2, 0), 0);
  // 65 data bytes are one more than the 64 asked for; the status word comes on top.
  Bytes sixtyFive(65, 0xAA);
  sixtyFive.push_back(0x90);
  sixtyFive.push_back(0x00);
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    long result;
  };
  const Case cases[] = {
      {"more bytes than asked", {sixtyFive}, CSCard::kBadLength},
      {"90 00 without data", {{0x90, 0x00}}, CSCard::kBadLength},
      {"no status word", {{0x90}}, CSCard::kBadLength},
      {"empty answer", {{}}, CSCard::kBadLength},
      {"refused", {{0x69, 0x82}}, 0x6982},
  };
  for (const auto& c : cases) {
    // With an empty cache the read has to go to the card and meet the scripted reply.
    card->InvalidateCache();
    fake.scripted.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(Read(0, 64), c.result) << c.name;
    // Replies left unused would otherwise answer the commands of the next case.
    fake.scripted.clear();
    EXPECT_FALSE(card->GetFileCacheSystem()->isCached(card->FilePath(), 0, 64)) << c.name;
  }

  // A short answer is followed by a read of the rest.
  card->InvalidateCache();
  // A valid reply of ten bytes where 64 were asked for. Once it is used up the fake answers from
  // its own file again.
  Bytes part(10, 0x01);
  part.push_back(0x90);
  part.push_back(0x00);
  fake.scripted = {part};
  fake.log.clear();
  Bytes out;
  ASSERT_EQ(Read(0, 64, &out), 0);
  ASSERT_EQ(fake.log.size(), 2u);
  EXPECT_EQ(fake.log[1], (Bytes{0x00, 0xB0, 0x00, 0x0A, 0x36}));
  EXPECT_EQ(out[0], 0x01);
  // The file holds the value 10 at offset 10, so the second piece was read from there and placed
  // behind the scripted bytes.
  EXPECT_EQ(out[10], 10);
}

TEST_F(Connection, UpdateBinaryInPiecesAndIntoTheCache) {
  const unsigned short path[] = {0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(path, 2, 0), 0);
  Bytes data(130, 0xC3);
  fake.log.clear();
  ASSERT_EQ(card->UpdateBinary(data.data(), data.size(), 0x0100), 0);
  ASSERT_EQ(fake.log.size(), 3u);
  // Five header bytes and 64 data bytes.
  EXPECT_EQ(fake.log[0].size(), 69u);
  EXPECT_EQ(Bytes(fake.log[0].begin(), fake.log[0].begin() + 5),
            (Bytes{0x00, 0xD6, 0x01, 0x00, 0x40}));
  EXPECT_EQ(Bytes(fake.log[1].begin(), fake.log[1].begin() + 5),
            (Bytes{0x00, 0xD6, 0x01, 0x40, 0x40}));
  EXPECT_EQ(fake.log[2], (Bytes{0x00, 0xD6, 0x01, 0x80, 0x02, 0xC3, 0xC3}));
  fake.log.clear();
  Bytes out;
  ASSERT_EQ(Read(0x0100, 130, &out), 0);
  EXPECT_TRUE(fake.log.empty());
  EXPECT_EQ(out, data);

  EXPECT_EQ(card->UpdateBinary(data.data(), 0, 0), CSCard::kNoData);
  EXPECT_EQ(card->UpdateBinary(nullptr, 4, 0), CSCard::kNoData);
  // 0x7FF8 + 16 = 0x8008 runs past the 15 bits an offset has in P1 P2; in ISO 7816-4 the top bit
  // of P1 announces a short file identifier instead. As with the empty inputs above, no command
  // goes out.
  EXPECT_EQ(card->UpdateBinary(data.data(), 16, 0x7FF8), CSCard::kBadLength);
  EXPECT_EQ(fake.log.size(), 0u);

  // A refused piece leaves the cache as it was.
  fake.scripted = {{0x90, 0x00}, {0x6A, 0x84}};
  // 100 bytes need two commands, 64 and then 36. The second is refused, and its status word
  // becomes the result of the whole update.
  Bytes other(100, 0x01);
  EXPECT_EQ(card->UpdateBinary(other.data(), other.size(), 0x0100), 0x6A84);
  ASSERT_EQ(Read(0x0100, 130, &out), 0);
  EXPECT_EQ(out, data);
}

TEST_F(Connection, WrongAnswersAreRetriedABoundedNumberOfTimes) {
  const Bytes cmd = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0xFF};
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  fake.wrongAnswers = 1;
  // Transmit's result covers the transport only. The card's status word stays in the reply and is
  // counted in len, so callers have to check both.
  ASSERT_EQ(card->Transmit(cmd.data(), 7, reply, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(reply[0], 0x90);
  EXPECT_EQ(fake.log.size(), 3u);  // the command, its resend, the command again

  fake.log.clear();
  fake.wrongAnswers = 1000;
  // len is room on the way in and reply length on the way out. The call before left it at 2, so it
  // is set again.
  len = sizeof reply;
  ASSERT_EQ(card->Transmit(cmd.data(), 7, reply, &len), 0);
  EXPECT_EQ(reply[0], 0x6F);  // the answer reaches the caller
  // One first try, then two commands per round: the resend of the kept command and the current
  // command again.
  EXPECT_EQ(fake.log.size(), 1u + 2u * CSCard::kMaxWrongAnswerRounds);
}

TEST_F(Connection, BusyResultsAreRetriedABoundedNumberOfTimes) {
  const Bytes cmd = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0xFF};
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  // Two busy results are followed by success on the third try, within the same call.
  fake.busyResults = 2;
  EXPECT_EQ(card->Transmit(cmd.data(), 7, reply, &len), 0);
  fake.busyResults = 1000;
  len = sizeof reply;
  EXPECT_EQ(card->Transmit(cmd.data(), 7, reply, &len), FakeCard::kBusy);
  // The second call uses up one busy result per try, the first try plus kMaxBusyRetries more. The
  // - 2 and + 2 cancel out, because the two results of the first call came from the earlier
  // setting.
  EXPECT_EQ(fake.busyResults, 1000 - 2 - (CSCard::kMaxBusyRetries + 1) + 2);
  // One pause before every new try.
  EXPECT_EQ(pause.waits, 2u + CSCard::kMaxBusyRetries);
  // The pauses have one fixed length; they do not grow with the number of tries.
  EXPECT_EQ(pause.total, pause.waits * static_cast<unsigned long long>(CSCard::kBusyPauseMicros));
}

TEST_F(Connection, GetResponseKeepsTheLastCommandAndAnswer6F00ResendsIt) {
  const Bytes cmd = {0x00, 0xCA, 0x01, 0x02, 0x00};
  const Bytes getResponse = {0x00, 0xC0, 0x00, 0x00, 0x10};
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  // 61 10 announces 16 waiting bytes, and 6F 00 then answers the GET RESPONSE meant to fetch them.
  fake.scripted = {{0x61, 0x10}, {0x6F, 0x00}};
  ASSERT_EQ(card->Transmit(cmd.data(), 5, reply, &len), 0);
  EXPECT_EQ(card->LastCommandLength(), 5u);  // a GET RESPONSE may follow
  len = sizeof reply;
  ASSERT_EQ(card->Transmit(getResponse.data(), 5, reply, &len), 0);
  ASSERT_EQ(fake.log.size(), 4u);
  // The resend repeats the command that produced the data. Had GET RESPONSE replaced the kept
  // command, the retry would only ask again for an answer the card may no longer hold.
  EXPECT_EQ(fake.log[2], cmd);
  EXPECT_EQ(fake.log[3], getResponse);
}

TEST_F(Connection, PinCommandsAreNotKept) {
  Bytes verify = {0x00, 0x20, 0x00, 0x81, 0x08};
  verify.insert(verify.end(), fake.pin.begin(), fake.pin.end());
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  ASSERT_EQ(card->Transmit(verify.data(), static_cast<unsigned>(verify.size()), reply, &len), 0);
  EXPECT_EQ(reply[0], 0x90);
  // With nothing kept, a later retry round cannot send the PIN command again, and the PIN does not
  // linger in the buffer.
  EXPECT_EQ(card->LastCommandLength(), 0u);
  EXPECT_TRUE(card->LastCommandWiped());
  // Room for the reply is the caller's.
  unsigned int tiny = 1;
  // A reply has at least the two bytes of its status word, so room for one byte cannot hold it.
  EXPECT_EQ(card->Transmit(verify.data(), static_cast<unsigned>(verify.size()), reply, &tiny),
            CSCard::kBadLength);
}

TEST_F(Connection, PinAwareCache) {
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0030};
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  EXPECT_EQ(Read(0, 100), 0x6982);

  Bytes verify = {0x00, 0x20, 0x00, 0x81, 0x08};
  verify.insert(verify.end(), fake.pin.begin(), fake.pin.end());
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  ASSERT_EQ(card->Transmit(verify.data(), static_cast<unsigned>(verify.size()), reply, &len), 0);
  ASSERT_EQ(reply[0], 0x90);
  // The login was sent as a raw command, so the test records it on the connection. Data read from
  // here on is cached as seen with the PIN verified.
  card->SetPinState(true, 0x01);
  Bytes out;
  ASSERT_EQ(Read(0, 100, &out), 0);
  EXPECT_EQ(out, Bytes(100, 0x5E));
  fake.log.clear();
  ASSERT_EQ(Read(0, 100), 0);
  EXPECT_TRUE(fake.log.empty());

  // Logout: the card forgets the PIN, a new path selection starts unverified.
  const Bytes logout = {0x80, 0xEA, 0x00, 0x00};
  len = sizeof reply;
  ASSERT_EQ(card->Transmit(logout.data(), 4, reply, &len), 0);
  // The path starts with 3F00, whose selection clears the PIN flag. The chunk cached during the
  // login no longer matches the new path.
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  fake.log.clear();
  EXPECT_EQ(Read(0, 100), 0x6982);
  EXPECT_EQ(fake.log.size(), 1u);  // hidden chunk: the card was asked
  Bytes fromCache(100);
  // The PIN flag of the path passed in decides, so the cache-only read hides the chunk as well.
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(card->FilePath(), 0, 100, fromCache.data()),
            CSCard::kNotInCache);
}

TEST_F(Connection, ResetDropsLoginStateAndCache) {
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  card->SetPinState(true, 0x01);
  ASSERT_EQ(Read(0, 10), 0);
  fake.ResetByOther();
  {
    CTransact t;
    // The reset surfaces when the transaction begins; Init connects again, drops the host-side
    // state and reports success.
    EXPECT_EQ(t.Init(card.get()), SCARD_S_SUCCESS);
    EXPECT_EQ(fake.reconnects, 1);
    EXPECT_EQ(card->DfPath().count, 0u);
    EXPECT_EQ(card->DfPath().pinVerified, 0);
    EXPECT_FALSE(card->GetFileCacheSystem()->isCached(DFEF_Path(path, 3, 0), 0, 10));
  }
  // One transaction was begun, and leaving the block ended it through the destructor of CTransact.
  EXPECT_EQ(fake.begins, 1);
  EXPECT_EQ(fake.ends, 1);

  // Seen by a command instead: the card is connected again and the command
  // fails, its file no longer selected; nothing read.
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  ASSERT_EQ(Read(0, 10), 0);
  fake.ResetByOther();
  // The read is not repeated on the new connection, because the reset card no longer has the file
  // selected and could answer from another one.
  EXPECT_NE(Read(0, 10), 0);
  EXPECT_EQ(card->FilePath().count, 0u);
  fake.log.clear();
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);
  ASSERT_EQ(Read(0, 10), 0);
  EXPECT_EQ(fake.log.size(), 4u);  // three selections and a read from the card
}

TEST_F(Connection, RemovedCardGivesErrorsNotHangs) {
  const unsigned short path[] = {0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD(path, 2, 0), 0);
  fake.present = false;
  EXPECT_FALSE(card->isValid());
  // Card operations report the class's own code for a missing card, while beginning a transaction
  // and reading the ATR below pass on the PC/SC error.
  EXPECT_EQ(Read(0, 10), CSCard::kCardNotAlive);
  EXPECT_EQ(card->SelectEx(0x3F00, nullptr, 1), CSCard::kCardNotAlive);
  // The temporary buffer lives until the end of the full expression, so the pointer stays valid
  // during the call.
  EXPECT_EQ(card->UpdateBinary(Bytes(4).data(), 4, 0), CSCard::kCardNotAlive);
  CTransact t;
  EXPECT_EQ(t.Init(card.get()), SCARD_W_REMOVED_CARD);
  unsigned int atrLen = 0;
  EXPECT_EQ(card->GetATR(nullptr, &atrLen), SCARD_W_REMOVED_CARD);
}

TEST_F(Connection, AtrAttachDetachAndReferences) {
  unsigned int len = 0;
  ASSERT_EQ(card->GetATR(nullptr, &len), 0);
  EXPECT_EQ(len, fake.atr.size());
  unsigned char atr[40];
  len = sizeof atr;
  ASSERT_EQ(card->GetATR(atr, &len), 0);
  EXPECT_EQ(Bytes(atr, atr + len), fake.atr);

  // Probe and hand-over: the probe's end does not disconnect the card.
  auto* probe = new ProbeCard(1, "Virtual PCD 00 00", &fake);
  ASSERT_TRUE(probe->Create());
  auto* owner = new ProbeCard(1, "Virtual PCD 00 00", &fake);
  // Detach gives the handle away and leaves 0 behind, so the probe has nothing left to disconnect.
  // The owner is valid without a Create of its own.
  EXPECT_EQ(owner->Attach(probe->Detach()), 0u);
  EXPECT_EQ(probe->GetHandle(), 0u);
  EXPECT_EQ(probe->Release(), 0);
  EXPECT_EQ(fake.disconnects, 0);
  EXPECT_TRUE(owner->isValid());
  // An object starts with one reference: AddRef gives 2, the releases give 1 and 0, and only the
  // last one disconnects the card.
  EXPECT_EQ(owner->AddRef(), 2);
  EXPECT_EQ(owner->Release(), 1);
  EXPECT_EQ(owner->Release(), 0);
  EXPECT_EQ(fake.disconnects, 1);
  EXPECT_STREQ(card->GetModelName(), "");
}

// Stands outside the fixture, whose SetUp requires Create to succeed.
TEST(ConnectionNoCard, CreateFailsWithoutACard) {
  FakeCard fake;
  fake.present = false;
  CSCard card(1, "Virtual PCD 00 00", &fake);
  EXPECT_FALSE(card.Create());
  EXPECT_FALSE(card.isValid());
  unsigned char reply[10];
  unsigned int len = sizeof reply;
  const unsigned char cmd[] = {0x00, 0xA4, 0x00, 0x0C};
  EXPECT_EQ(card.Transmit(cmd, 4, reply, &len), CSCard::kCardNotAlive);
  CTransact t;
  EXPECT_EQ(t.Init(&card), CSCard::kCardNotAlive);
  // A transaction object can be tried again after a failed Init, and a null card gives an error
  // result instead of a crash.
  EXPECT_EQ(t.Init(nullptr), CSCard::kCardNotAlive);
}

}  // namespace
