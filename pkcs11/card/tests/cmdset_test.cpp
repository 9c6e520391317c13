// The CardOS M4 and maker card-OS command sets over the in-process card:
// the bytes each command sends and how answers are taken.
#include "DesMac.h"
#include "ProcessMemory.h"
#include "SCardCardOSM4.h"
#include "SCardHalcrypto34.h"
#include "ScriptedCard.h"
#include "SecureMessaging.h"
#include "SmVectors.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using orvo::testing::Bytes;
using orvo::testing::FromHex;
using orvo::testing::ScriptedCard;
using Log = std::vector<std::string>;

// Builds a card answer: the data followed by the status word, high byte first. The vector is taken
// by value, so a temporary can be extended in place.
Bytes Sw(unsigned sw, Bytes data = {}) {
  data.push_back(static_cast<unsigned char>(sw >> 8));
  data.push_back(static_cast<unsigned char>(sw & 0xFF));
  return data;
}

// Each test gets a new card object over its own ScriptedCard. A test queues answers in
// fake.scripted, calls the command and compares Sent() with the exact bytes.
template <class Card>
class CommandSet : public ::testing::Test {
 protected:
  // The MF is selected before the mark is taken and before the responder is installed. Sent() is
  // therefore empty when a test body starts, although the full log already has an entry.
  void SetUp() override {
    card = std::make_unique<Card>(1, "Virtual PCD 00 00", &fake);
    ASSERT_TRUE(card->Create());
    ASSERT_EQ(card->SelectEx(0x3F00, nullptr, 1), 0);
    mark = fake.log.size();
    // Commands the file-system card does not know are answered 90 00.
    fake.responder = [this](const Bytes& c, Bytes& a) {
      if (!fake.scripted.empty() || c.size() < 2) return false;
      // Selection, binary read and update, and VERIFY with class 00 are left to the file-system
      // card, so that files and PIN behave as on a card instead of being waved through.
      if (c[0] == 0x00 && (c[1] == 0xA4 || c[1] == 0xB0 || c[1] == 0xD6 || c[1] == 0x20))
        return false;
      a = Sw(0x9000);
      return true;
    };
  }
  // Gives the commands since the last Mark(), as hex strings; calling Mark() again starts a new
  // window without clearing the log.
  Log Sent() { return fake.HexLog(mark); }
  void Mark() { mark = fake.log.size(); }
  // Declared before card, which holds its address: members are destroyed in reverse order, so the
  // fake is still there when the card object goes.
  ScriptedCard fake;
  std::unique_ptr<Card> card;
  std::size_t mark = 0;
};

using M4 = CommandSet<CSCardCardOSM4>;
using Hal = CommandSet<CSCardHalcrypto34>;

// ---- selection and file access ------------------------------------------------------

TEST_F(M4, SelectionBytesAndTheSelectCache) {
  EXPECT_EQ(Sent(), Log{});
  EXPECT_EQ(fake.HexLog().back(), "00A4000C023F00FF");
  ASSERT_EQ(card->SelectEx(0x2FFF, nullptr, 1), 0);
  ASSERT_EQ(card->SelectEx(0x0020, nullptr, 2), 0);
  EXPECT_EQ(Sent(), (Log{"00A4090C022FFFFF", "00A4090C020020FF"}));
  EXPECT_EQ(card->FilePath().count, 3u);
  EXPECT_TRUE(card->EfSelectedOnCard());

  // Not found: remembered, answered without a command the next time.
  Mark();
  EXPECT_EQ(card->SelectEx(0x0099, nullptr, 2), 0x6A82);
  EXPECT_EQ(card->SelectEx(0x0099, nullptr, 2), 0x6A82);
  EXPECT_EQ(Sent().size(), 1u);

  // A path of several identifiers goes without 3F00; [3F00] alone as the MF.
  Mark();
  // One queued answer is enough for the two selections: the path takes it, and the MF is then
  // selected on the file-system card.
  fake.scripted = {Sw(0x9000)};
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0020};
  ASSERT_EQ(card->PathSelectWORD2(path, 3, 0, 1), 0);
  const unsigned short mf[] = {0x3F00};
  ASSERT_EQ(card->PathSelectWORD2(mf, 1, 1, 1), 0);
  EXPECT_EQ(Sent(), (Log{"00A4080C042FFF0020", "00A4000C023F00FF"}));
  EXPECT_EQ(card->DfPath().count, 1u);

  // The size from tag 81 of the FCI; no FCI: 6284.
  Mark();
  // Tag 81 holds 01 2C, which is 300. The second answer carries a 62 template in place of 6F, so
  // there is no size to report.
  fake.scripted = {Sw(0x9000, {0x6F, 0x04, 0x81, 0x02, 0x01, 0x2C}), Sw(0x9000, {0x62, 0x00})};
  unsigned int size = 0;
  EXPECT_EQ(card->SelectEx(0x2FFF, &size, 1), 0);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(card->SelectEx(0x0020, &size, 2), 0x6284);
  // Asking for the size changes P2 from 0C to 00, as the card has to return control information.
  EXPECT_EQ(Sent(), (Log{"00A40900022FFFFF", "00A40900020020FF"}));
}

TEST_F(M4, BinaryReadsAndUpdatesInPieces) {
  // A read is split into pieces of at most 64 bytes: 130 is 64 + 64 + 2, at offsets 0x00, 0x40 and
  // 0x80.
  ASSERT_EQ(card->SelectEx(0x0020, nullptr, 2), 0);
  Mark();
  Bytes out(130);
  ASSERT_EQ(card->ReadBinary(0, 130, out.data()), 0);
  EXPECT_EQ(Sent(), (Log{"00B0000040", "00B0004040", "00B0008002"}));
  EXPECT_EQ(out[129], 129);
  Mark();
  EXPECT_EQ(card->ReadBinary(0, 130, out.data()), 0);  // from the cache
  EXPECT_EQ(Sent(), Log{});

  const Bytes data(130, 0x77);
  // Writing starts at 0x10, so the pieces go to 0x10, 0x50 and 0x90. The offset has to advance
  // from the caller's start and not from zero.
  ASSERT_EQ(card->UpdateBinary(data.data(), 130, 0x10), 0);
  auto s = Sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].substr(0, 10), "00D6001040");
  EXPECT_EQ(s[1].substr(0, 10), "00D6005040");
  EXPECT_EQ(s[2],
            "00D6009002"
            "7777");
  EXPECT_EQ(card->UpdateBinary(data.data(), 0, 0), 0x6A80);

  // Over-delivery is cut to what was asked; a piece without data ends the read.
  card->InvalidateCache();
  // The first answer has 100 bytes for a request of 64; the second has a good status and no data,
  // which must end as an error and not as an endless loop.
  fake.scripted = {Sw(0x9000, Bytes(100, 1)), Sw(0x9000)};
  EXPECT_EQ(card->ReadBinary(0, 64, out.data()), 0);
  EXPECT_EQ(card->ReadBinary(200, 10, out.data()), 0x6A80);
}

TEST_F(M4, WritesNeverGoToAnotherFile) {
  ASSERT_EQ(card->SelectEx(0x0020, nullptr, 2), 0);
  card->GetFileCacheSystem()->Clear();
  // The card was used by another program: our selection is answered from
  // the cache, so the next write must select again, and that fails.
  ASSERT_EQ(card->SelectEx(0x2FFF, nullptr, 1), 0);
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0020};
  fake.scripted = {Sw(0x9000)};
  // This selection reaches the card and fills the select cache; the identical one after it is
  // answered from there, which clears EfSelectedOnCard.
  ASSERT_EQ(card->PathSelectWORD2(path, 3, 0, 1), 0);
  ASSERT_EQ(card->PathSelectWORD(path, 3, 0), 0);  // from the cache: not on the card
  EXPECT_FALSE(card->EfSelectedOnCard());
  Mark();
  // One failing answer is queued per write, for the re-selection that has to come first. If a
  // write skipped that step it would take the 6A82 itself, and the loop at the end would find its
  // instruction in the log.
  fake.scripted = {Sw(0x6A82)};
  const Bytes data(4, 1);
  EXPECT_EQ(card->UpdateBinary(data.data(), 4, 0), 0x6A82);
  fake.scripted = {Sw(0x6A82)};
  EXPECT_EQ(card->UpdateRecord(0x04, 1, data.data(), 4), 0x6A82);
  fake.scripted = {Sw(0x6A82)};
  EXPECT_EQ(card->AppendRecord(data.data(), 4), 0x6A82);
  for (const auto& c : Sent()) EXPECT_EQ(c.substr(0, 4), "00A4");
}

TEST_F(M4, Records) {
  // The queue holds four answers for the four calls that may send. The calls with a null or zero
  // length must be refused before sending, or the answers would shift by one.
  fake.scripted = {Sw(0x9000, {0x41, 0x03, 1, 2, 3}), Sw(0x9000, {0x41, 0x03, 1, 2, 3}),
                   Sw(0x9000, {0x41}), Sw(0x9000)};
  unsigned char buf[32];
  unsigned char len = 32;
  ASSERT_EQ(card->ReadRecordAbsolute(2, buf, &len), 0);
  // The length goes in as the room, 32 and thus 0x20 in the command, and comes out as the five
  // bytes received.
  EXPECT_EQ(len, 5);
  len = 10;
  // The request asks for two bytes more than the caller's room, 10 + 2 = 0x0C, because tag and
  // length arrive too and are removed before the value is handed over.
  ASSERT_EQ(card->ReadRecordTLVStrip(0x41, buf, &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(buf[0], 1);
  len = 10;
  EXPECT_EQ(card->ReadRecordTLVStrip(0x41, buf, &len), 0x6A80);  // one byte: no tag and length
  EXPECT_EQ(card->ReadRecordTLVStrip(0x41, buf, nullptr), 0x6A80);
  len = 0;
  EXPECT_EQ(card->ReadRecord(0x04, 1, buf, &len), 0xFFFFFFFF);
  const unsigned char rec[] = {9, 8};
  EXPECT_EQ(card->UpdateRecord(0x04, 3, rec, 2), 0);
  EXPECT_EQ(Sent(), (Log{"00B2020420", "00B241020C", "00B241020C", "00DC0304020908"}));
}

TEST_F(M4, DirectoryListing) {
  // Makes one 6F template with type and identifier. A continuation byte under tag 8A is added only
  // when cont is not negative.
  auto tmpl = [](unsigned short fid, unsigned char type, int cont) {
    Bytes t = {0x82,
               0x01,
               type,
               0x86,
               0x02,
               static_cast<unsigned char>(fid >> 8),
               static_cast<unsigned char>(fid & 0xFF)};
    if (cont >= 0) t.insert(t.end(), {0x8A, 0x01, static_cast<unsigned char>(cont)});
    // The size is evaluated before the insertion takes place, so it counts the body alone: 7
    // bytes, or 10 with the continuation.
    t.insert(t.begin(), {0x6F, static_cast<unsigned char>(t.size())});
    return t;
  };
  Bytes first = tmpl(0x5015, 0x38, -1);
  Bytes more = tmpl(0x5016, 0x01, 0x07);
  // Two templates in one answer. The second names continuation 07, so the module must ask again
  // with 07 in P2; the zero in the next answer ends the listing.
  first.insert(first.end(), more.begin(), more.end());
  fake.scripted = {Sw(0x9000), Sw(0x9000, first), Sw(0x9000, tmpl(0x5017, 0x01, 0))};
  const unsigned short df[] = {0x3F00, 0x5000};
  fake.dfs.insert(0x5000);
  _DirFileInfo* entries = nullptr;
  unsigned long n = 0;
  ASSERT_EQ(card->ListFiles(df, 2, &entries, &n, eListAll), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(entries[0].fid, 0x5015);
  EXPECT_EQ(entries[0].type, 0x38);
  EXPECT_EQ(entries[2].fid, 0x5017);
  // ListFiles allocates the array and the caller releases it, with delete[].
  delete[] entries;
  EXPECT_EQ(Sent(), (Log{"00A4080C025000", "8016030000", "8016030700"}));

  // A card that keeps naming the same continuation: refused, no entries.
  fake.scripted = {Sw(0x9000), Sw(0x9000, tmpl(1, 1, 5)), Sw(0x9000, tmpl(2, 1, 5))};
  EXPECT_EQ(card->ListFiles(df, 2, &entries, &n, eListAll), 0x6A80);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST_F(M4, FileInformation) {
  // The template length 0x14 is 20: four bytes for the size, eight for tag 82, four for the
  // identifier and four for tag 86. The descriptor is the first byte under tag 82 and the record
  // byte the fifth.
  fake.scripted = {Sw(0x9000, {0x6F, 0x14, 0x81, 0x02, 0x00, 0x40, 0x82, 0x06, 0x05, 0x41, 0x00,
                               0x10, 0x20, 0x00, 0x83, 0x02, 0x50, 0x31, 0x86, 0x02, 0x10, 0x11})};
  _M4_FileInfo_SM info;
  info.fileId = 0x5031;
  ASSERT_EQ(card->GetFileInfo(info), 0);
  EXPECT_EQ(info.fileSize, 0x40);
  EXPECT_EQ(info.fileDescriptor, 0x05u);
  EXPECT_EQ(info.recordByte, 0x20);
  EXPECT_EQ(info.ac[0], 0x10);
  EXPECT_EQ(info.ac[1], 0x11);
  // Tag 86 carries just two access bytes; the entries it does not reach read FF.
  EXPECT_EQ(info.ac[2], 0xFF);
  EXPECT_EQ(Sent()[0], "00A40900025031FF");
}

TEST_F(M4, AnswersThatDoNotParseAreBadLength) {
  struct Case {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"no control information", {}},
      {"one byte", {0x6F}},
      {"template longer than the answer", {0x6F, 0x08, 0x81, 0x02, 0x00, 0x40}},
      {"another template", {0x62, 0x04, 0x81, 0x02, 0x00, 0x40}},
      {"inner item overruns the template", {0x6F, 0x04, 0x81, 0x05, 0x00, 0x40}},
      {"trailing tag without length", {0x6F, 0x04, 0x81, 0x02, 0x00, 0x40, 0x82}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every answer has status 90 00, so the refusal can come only from parsing.
    fake.scripted = {Sw(0x9000, c.answer)};
    _M4_FileInfo_SM info;
    info.fileId = 0x5031;
    // Kept to show that a failed parse leaves the caller's structure as it was. A template may
    // start well and break later, like the one with the trailing tag, so values must not be stored
    // on the way.
    const _M4_FileInfo_SM before = info;
    EXPECT_EQ(card->GetFileInfo(info), CSCard::kBadLength);
    EXPECT_EQ(info.fileSize, before.fileSize);
    EXPECT_EQ(info.fileDescriptor, before.fileDescriptor);
    EXPECT_EQ(info.fileId, 0x5031);
    EXPECT_EQ(Bytes(info.ac, info.ac + 9), Bytes(before.ac, before.ac + 9));
  }

  // A directory listing whose answer holds something other than 6F templates.
  const unsigned short df[] = {0x3F00, 0x5000};
  fake.dfs.insert(0x5000);
  // In turn: a template that claims more than was sent, a wrong outer tag, and a tag without a
  // length. Each has to leave a null pointer and a count of zero.
  const Bytes listings[] = {{0x6F, 0x09, 0x82, 0x01}, {0x70, 0x02, 0x82, 0x00}, {0x6F}};
  for (const Bytes& l : listings) {
    SCOPED_TRACE(::testing::PrintToString(l));
    fake.scripted = {Sw(0x9000), Sw(0x9000, l)};
    _DirFileInfo* entries = nullptr;
    unsigned long n = 0;
    EXPECT_EQ(card->ListFiles(df, 2, &entries, &n, eListAll), CSCard::kBadLength);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(n, 0u);
  }
}

// ---- PINs and security environments --------------------------------------------------------

TEST_F(M4, PinCommands) {
  const unsigned char pin[] = {'1', '2', '3', '4'};
  fake.scripted = {Sw(0x9000), Sw(0x63C2), Sw(0x9000), Sw(0x9000)};
  EXPECT_EQ(card->Verify(0x01, pin, 4), 0);
  // The path records the reference in the form sent to the card, 0x01 with the high bit set.
  EXPECT_EQ(card->DfPath().pinRef, 0x81);
  EXPECT_EQ(card->Verify(0x01, nullptr, 0), 0x63C2);  // the status query
  // A null pointer with length 0 is the status query, but with a length of 4 it is an error and
  // sends nothing. The queue would be one answer short otherwise.
  EXPECT_EQ(card->Verify(0x01, nullptr, 4), 0xFFFFFFFF);
  // Without an old PIN only the new one is sent, and the state from the earlier VERIFY is
  // withdrawn. The next change carries both PINs joined, eight bytes in all, and leaves the PIN
  // marked as verified.
  EXPECT_EQ(card->ChangeReferenceData(0x01, 0, pin, 4, 0, nullptr, 0), 0);
  EXPECT_EQ(card->DfPath().pinVerified, 0);
  EXPECT_EQ(card->ChangeReferenceData(0x01, 0x03, pin, 4, 0, pin, 4), 0);
  EXPECT_EQ(card->DfPath().pinVerified, 1);
  EXPECT_EQ(Sent(), (Log{"0020008104"
                         "31323334",
                         "0020008100",
                         "0024010104"
                         "31323334",
                         "0024040108"
                         "3132333431323334"}));
  const Bytes big(200, 1);
  // The two PINs share one data field: 200 + 100 = 300 bytes exceed a one-byte length.
  EXPECT_EQ(card->ChangeReferenceData(0x01, 0, big.data(), 200, 0, big.data(), 100), 0x6A80);
}

TEST_F(M4, ChallengeResponseWithADesKey) {
  const Bytes key = FromHex("0123456789ABCDEF23456789ABCDEF01");
  const Bytes challenge = FromHex("1122334455667788");
  fake.scripted = {Sw(0x9000, challenge), Sw(0x9000)};
  // The card's challenge is fetched first and the answer is a MAC over it, sent with key 0x02
  // named as 0x82 in P2.
  EXPECT_EQ(card->CRVerifyDes(0x02, key.data(), 16, 4), 0);
  Bytes k3 = key;
  k3.insert(k3.end(), key.begin(), key.begin() + 8);  // K1 K2 K1
  unsigned char mac[8];
  // The expected MAC is computed here from the same challenge with the 16-byte key expanded to 24
  // bytes, which checks that the module expands it in the same way.
  MAC3_AnsiPadded(k3.data(), challenge.data(), 8, mac);
  Bytes expect = {0x00, 0x82, 0x00, 0x82, 0x08};
  expect.insert(expect.end(), mac, mac + 8);
  ASSERT_EQ(fake.log.size() - mark, 2u);
  EXPECT_EQ(fake.log[mark], (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(fake.log[mark + 1], expect);
  EXPECT_EQ(card->CRVerifyDes(0x02, key.data(), 12, 8), 0x6A80);  // no such key length
  fake.scripted = {Sw(0x9000, {1, 2, 3})};
  EXPECT_EQ(card->CRVerifyDes(0x02, key.data(), 8, 8), 0x6A80);  // a short challenge
}

TEST_F(M4, SecurityEnvironments) {
  fake.scripted = {Sw(0x9000), Sw(0x9000), Sw(0x9000), Sw(0x6A88), Sw(0x9000)};
  EXPECT_EQ(card->ManageSecurityEnvironment(0x02, 0x41B6, 0), 0);
  EXPECT_EQ(card->LoadSecurityEnvironment(3, 0xB6, 0x21, 2, 0), 0);
  EXPECT_EQ(card->LoadSecurityEnvironment(3, 0xB6, 0x21, 0, 0), 0);
  // This mode restores the stored environment first and would set the template after it. The
  // restore is refused, so the set never goes out and the fifth queued answer is left over.
  EXPECT_EQ(card->LoadSecurityEnvironment(3, 0xB6, 0x21, 1, 1), 0x6A88);  // RESTORE refused
  EXPECT_EQ(Sent(),
            (Log{"002241B603830182000000", "0022F1B603840121", "0022F30300", "0022F30300"}));
  fake.scripted = {Sw(0x9000, Bytes(10, 1))};
  unsigned char c[8];
  unsigned int n = 8;
  // The caller has room for eight bytes and the card sends ten. The call fails instead of cutting
  // the challenge.
  EXPECT_EQ(card->GetChallenge(c, &n), 0xFFFFFFFF);  // 10 data bytes
  EXPECT_EQ(card->GiveRandom(c, 7), 0x6A80);
}

// ---- cryptographic commands ---------------------------------------------------------------

TEST_F(M4, CryptographicCommands) {
  const Bytes block(128, 0x5A);
  Bytes data = block;
  fake.scripted = {Sw(0x9000, Bytes(128, 0x11)), Sw(0x9000, Bytes(16, 2)),
                   Sw(0x9000, Bytes(256, 3)), Sw(0x9000, Bytes(8, 4))};
  unsigned char out[256];
  unsigned long outLen = sizeof out;
  ASSERT_EQ(card->EncDec(0x8086, data.data(), 128, out, &outLen), 0);
  EXPECT_EQ(outLen, 128u);
  // 135 is five header bytes, the indicator byte 00, 128 bytes of data and the expected length
  // 0x80. The indicator counts as data, so the length byte is 0x81 = 129.
  ASSERT_EQ(fake.log.back().size(), 135u);
  EXPECT_EQ(Bytes(fake.log.back().begin(), fake.log.back().begin() + 6),
            (Bytes{0x00, 0x2A, 0x80, 0x86, 0x81, 0x00}));
  EXPECT_EQ(fake.log.back().back(), 0x80);

  // The room is too small for the 16 bytes that come back. The command fails, but the length is
  // set to what would have been needed.
  outLen = 8;
  EXPECT_EQ(card->EncDec(0x8680, data.data(), 16, out, &outLen), 0x6A80);  // carried out, too long
  EXPECT_EQ(outLen, 16u);
  // Encryption input goes without an indicator and without an expected length: 5 + 16.
  EXPECT_EQ(fake.log.back().size(), 21u);

  outLen = 0;
  // A null output pointer only asks for the size. No queued answer is used up, so nothing is sent.
  EXPECT_EQ(card->ComputeSignature(data.data(), 35, nullptr, &outLen), 0);
  EXPECT_EQ(outLen, 128u);
  outLen = 256;
  EXPECT_EQ(card->ComputeSignature(data.data(), 35, out, &outLen),
            0x6A80);  // 256 bytes: not 1024-bit
  EXPECT_EQ(fake.log.back().size(), 40u);

  outLen = sizeof out;
  EXPECT_EQ(card->InternalAuthenticate(0x1234, data.data(), 8, out, &outLen), 0);
  // Only the low byte 34 of the 0x1234 argument reaches P2; P1 stays 00.
  EXPECT_EQ(Bytes(fake.log.back().begin(), fake.log.back().begin() + 5),
            (Bytes{0x00, 0x88, 0x00, 0x34, 0x08}));
  EXPECT_EQ(card->InternalAuthenticate(0, data.data(), 256, out, &outLen), 0x6A80);
  // The M4 command set has no 2048-bit operations and answers -1 for both.
  EXPECT_EQ(card->ComputeSignature2048(data.data(), 35, out, &outLen), -1);
  EXPECT_EQ(card->EncDec_2048(0x8086, data.data(), 256, out, &outLen), -1);
}

// ---- administration ------------------------------------------------------------------------

TEST_F(M4, AdministrationLifeCycle) {
  // The phase query returns one byte, 0x10 for an operational card and 0x20 for one in
  // administration. The module switches only when it reads 0x10.
  const Bytes phase10 = Sw(0x9000, {0x10}), phase20 = Sw(0x9000, {0x20}), ok = Sw(0x9000);
  // Operational card: switched in and out around GENERATE KEY PAIR.
  fake.scripted = {phase10, ok, ok, phase20, ok};
  // After the command the phase is queried again before switching back, hence five exchanges. The
  // answers have to be queued in just this order.
  EXPECT_EQ(card->GenerateKeyPair(0x13, 0x01, 0x1234, 0, nullptr, 0), 0);
  EXPECT_EQ(Sent(), (Log{"00CA018300", "8010000000", "0046000006100112340008", "00CA018300",
                         "8010000000"}));
  // A card already in administration: neither switch.
  Mark();
  // The card was in administration from the start, so it must be left there. Toggling at the end
  // would change a state the module did not set.
  fake.scripted = {phase20, ok, phase20};
  EXPECT_EQ(card->DeleteFile(0x5015, 0), 0);
  EXPECT_EQ(Sent(), (Log{"00CA018300", "00E40000025015", "00CA018300"}));
  // A failed revert is reported even though the command succeeded.
  Mark();
  fake.scripted = {phase10, ok, ok, phase20, Sw(0x6985)};
  EXPECT_EQ(card->DeleteFile(0x5015, 0), 0x6985);
  // A failed switch stops the command.
  Mark();
  fake.scripted = {phase10, Sw(0x6982)};
  EXPECT_EQ(card->DeleteFile(0x5015, 0), 0x6982);
  // The phase query and the refused switch, with no DELETE FILE after them.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(M4, FilesAndKeyObjects) {
  const Bytes phase20 = Sw(0x9000, {0x20}), ok = Sw(0x9000);
  _M4_FileInfo_common f;
  f.fileId = 0x0020;  // exists on the fake card
  // CreateFile selects the identifier first. That selection succeeds here, so the call stops with
  // "exists already" before anything is created.
  EXPECT_EQ(card->CreateFile(&f), 0x6A89);
  EXPECT_EQ(Sent().back().substr(0, 4), "00A4");

  Mark();
  f.fileId = 0x5015;
  f.fileSize = 0x80;
  // The leading 6A82 is the wanted outcome of the existence check. The module must not go on
  // remembering it, or the selection of 5015 further down would be answered "not found".
  fake.scripted = {Sw(0x6A82), phase20, ok, phase20};
  ASSERT_EQ(card->CreateFile(&f), 0);
  auto s = Sent();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[2].substr(0, 14), "00E000001F6F1D");
  EXPECT_EQ(card->FilePath().fid[card->FilePath().count - 1], 0x5015);
  Mark();
  EXPECT_EQ(card->SelectEx(0x5015, nullptr, 2), 0);  // from the select cache
  EXPECT_EQ(Sent(), Log{});

  // DeleteFile forgets the cached contents and selection.
  card->GetFileCacheSystem()->Put(card->FilePath(), 0, 4,
                                  reinterpret_cast<const unsigned char*>("abcd"), 0);
  fake.scripted = {phase20, ok, phase20};
  ASSERT_EQ(card->DeleteFile(0x5015, 0), 0);
  DFEF_Path gone = card->DfPath();
  gone.AddFid(0x5015);
  EXPECT_FALSE(card->GetFileCacheSystem()->isSelectCached(gone));
  EXPECT_FALSE(card->GetFileCacheSystem()->isCached(gone, 0, 4));

  // PUT DATA BSO, extended: 300 value bytes.
  Mark();
  _M4_BSO_info rsa;
  ASSERT_EQ(rsa.SetAsPrivKeyRSA(0x41, nullptr, 254, 0, 0, 0, 0, 0, 0, 0), 1);
  fake.scripted = {phase20, ok, phase20};
  ASSERT_EQ(card->CreateBSO_2048(&rsa, 0), 0);
  // Seven header bytes, the length being 00 01 2C, and then the 300 bytes of the object.
  EXPECT_EQ(fake.log[mark + 1].size(), 7u + 300);
  EXPECT_EQ(Sent()[1].substr(0, 14), "00DA016E00012C");
  EXPECT_EQ(card->CreateBSO(&rsa, 0), 0x6A80);  // 300 bytes do not fit a one-byte Lc

  fake.scripted = {Sw(0x9000, {0x12, 0x34})};
  unsigned short freeBytes = 0;
  EXPECT_EQ(card->GetFreeMemory(eMemory85, freeBytes), 0);
  EXPECT_EQ(freeBytes, 0x1234);
  EXPECT_EQ(Sent().back(), "00CA018500");
}

TEST(CcmsObjects, ReadAndWrite) {
  unsigned char obj[] = {0x04, 0x00, 'a', 'b', 'c'};
  unsigned char* data = nullptr;
  unsigned char n = 0;
  // The first byte counts the second one too, so 04 stands for three value bytes. The result
  // points into the caller's object and is not a copy: it stays valid only as long as obj does.
  ASSERT_TRUE(CSCardCardOSM4::CCMS_Read(obj, 5, &data, &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(data, obj + 2);
  EXPECT_FALSE(CSCardCardOSM4::CCMS_Read(obj, 4, &data, &n));  // n + 2 > length
  EXPECT_EQ(data, nullptr);
  unsigned char zero[] = {0x00, 0x00};
  // A length byte of zero can't even cover the second header byte; taking one off would wrap
  // around.
  EXPECT_FALSE(CSCardCardOSM4::CCMS_Read(zero, 2, &data, &n));

  const unsigned char v[] = {1, 2, 3};
  unsigned char field[8];
  unsigned char size = 7;
  // The value is set to the right of a five-byte field: 06 for 5 + 1, 00, two zeros, then 1 2 3.
  // Seven bytes are written, exactly the room given.
  ASSERT_TRUE(CSCardCardOSM4::CCMS_Write(v, 3, field, &size, 5));
  EXPECT_EQ(Bytes(field, field + 7), (Bytes{0x06, 0x00, 0, 0, 1, 2, 3}));
  size = 4;
  // Too little room: nothing is promised about the field, but the size comes back as the seven
  // bytes needed.
  EXPECT_FALSE(CSCardCardOSM4::CCMS_Write(v, 3, field, &size, 5));
  EXPECT_EQ(size, 7);
  size = 8;
  EXPECT_FALSE(CSCardCardOSM4::CCMS_Write(v, 3, field, &size, 2));  // longer than the field
}

// ---- secure messaging ------------------------------------------------------------------------

// A card side of the session scheme for the in-process card: plain GET
// CHALLENGE / GIVE RANDOM, protected commands checked against the module's
// own wrapping, replies built as the card builds them.
struct SmCard {
  Bytes enc, mac, challenge = FromHex("A1A2A3A4A5A6A7A8"), hostRandom;
  Bytes answerData;  // data of the next protected answer (empty: bare SW)
  bool corruptMac = false;
  std::vector<Bytes> innerCommands;

  // Returns true when it has filled the answer. Plain commands of other instructions are handed
  // back to the fake card with false.
  bool Respond(const Bytes& c, Bytes& answer) {
    if (c.size() >= 2 && c[1] == 0x84) {
      answer = Sw(0x9000, challenge);
      return true;
    }
    if (c.size() >= 2 && c[1] == 0x86) {
      hostRandom.assign(c.begin() + 5, c.end());
      answer = Sw(0x9000);
      return true;
    }
    if (c.empty() || c[0] != 0x0C) return false;
    // Records the command as it arrived, still wrapped, despite the member's name.
    innerCommands.push_back(c);
    // Without data the card answers with the bare status word and no MAC, as for VERIFY.
    if (answerData.empty()) {
      answer = Sw(0x9000);
      return true;
    }
    unsigned long n = answerData.size();
    // The length goes in as the plain size and comes back as the padded one. The buffer is
    // allocated for the caller, so it is released with delete[] below.
    unsigned char* crypt = DES3_IsoPadded(enc.data(), answerData.data(), &n);
    Bytes object = {0x87};
    const std::size_t v = n + 1;
    // Multi-byte lengths are used only when the whole answer would pass one byte. 128 bytes pad to
    // 136, so v is 137 and 137 + 12 = 149: the length is the single byte 0x89. 256 bytes pad to
    // 264, v is 265, and the length becomes 82 01 09.
    const bool longForms = v + 2 + 10 >= 256;
    if (longForms && v >= 256)
      object.insert(object.end(), {0x82, static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v & 0xFF)});
    else if (longForms && v >= 128)
      object.insert(object.end(), {0x81, static_cast<unsigned char>(v)});
    else
      object.push_back(static_cast<unsigned char>(v));
    object.push_back(0x01);
    object.insert(object.end(), crypt, crypt + n);
    delete[] crypt;
    // The MAC covers the host random, four bytes of command header and the object filled with
    // zeros to a multiple of eight. 8 + 4 leaves the total four bytes past a block boundary; the
    // MAC function pads the rest. The status word is not covered.
    Bytes in = hostRandom;
    in.insert(in.end(), {0x0C, c[1], c[2], c[3]});
    in.insert(in.end(), object.begin(), object.end());
    in.resize(12 + (object.size() + 7) / 8 * 8, 0);
    unsigned char m[8];
    MAC3_AnsiPadded(mac.data(), in.data(), in.size(), m);
    // Flips a single bit of the last MAC byte, so a module that compared only part of the MAC
    // would be caught.
    if (corruptMac) m[7] ^= 1;
    answer = object;
    answer.insert(answer.end(), {0x8E, 0x08});
    answer.insert(answer.end(), m, m + 8);
    answer = Sw(0x9000, answer);
    return true;
  }
};

TEST_F(M4, SessionSchemeRoutesTheListedInstructions) {
  SmCard sm;
  sm.enc = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  sm.mac = FromHex("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");
  fake.responder = [&](const Bytes& c, Bytes& a) { return sm.Respond(c, a); };
  const unsigned char list[] = {0x2A, 0x20, 0xD6, 0xB0};
  card->SetSMxCMode(1, sm.enc.data(), sm.mac.data(), list, 4);

  // VERIFY: the vector's bytes exactly (same challenge, same keys).
  const auto vectors = orvo::testing::LoadSmVectors();
  const auto& verify = vectors[0];
  ASSERT_EQ(verify.at("name"), "verify-C");
  const Bytes pin = FromHex("3132333435FFFFFF");
  ASSERT_EQ(card->Verify(0x01, pin.data(), 8), 0);
  auto s = Sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "0084000008");
  EXPECT_EQ(s[1].substr(0, 10), "8086000008");
  // The bytes equal the stored vector although the host random is new each time. The wrapped
  // command thus depends on the card's challenge and the keys, while the host random only enters
  // the MAC of the reply.
  EXPECT_EQ(s[2], verify.at("wrapped_command"));

  // PSO: protected and its 128-byte answer opened; SELECT plain.
  Mark();
  // From now on the answers carry data, so the module has to check their MAC and decrypt them.
  sm.answerData = Bytes(128, 0x3C);
  unsigned char sig[128];
  unsigned long sigLen = sizeof sig;
  const Bytes di(35, 0x01);
  ASSERT_EQ(card->ComputeSignature(di.data(), 35, sig, &sigLen), 0);
  EXPECT_EQ(Bytes(sig, sig + 128), sm.answerData);
  ASSERT_EQ(card->SelectEx(0x2FFF, nullptr, 1), 0);
  s = Sent();
  ASSERT_EQ(s.size(), 4u);
  // The length 0x35 is 53: 35 bytes pad to 40, with indicator, tag and length 43, and the MAC
  // object adds 10. The SELECT after it is not in the list and goes out plain.
  EXPECT_EQ(s[2].substr(0, 10), "0C2A9E9A35");
  EXPECT_EQ(s[3], "00A4090C022FFFFF");

  // Two host randoms never repeat.
  EXPECT_NE(fake.log[mark + 1], fake.log[mark - 2]);

  // A wrong reply MAC: 6C00, nothing handed back.
  sm.corruptMac = true;
  // A marker byte in the caller's buffer. It must survive the failed call, which shows that the
  // MAC is checked before any data is handed out.
  unsigned char before = sig[0] = 0xEE;
  EXPECT_EQ(card->ComputeSignature(di.data(), 35, sig, &sigLen), 0x6C00);
  EXPECT_EQ(sig[0], before);

  // Keys given the other way round: the card answers a MAC it cannot
  // check... and the module refuses the card's answer.
  sm.corruptMac = false;
  card->SetSMxCMode(1, sm.mac.data(), sm.enc.data(), nullptr, 0);
  // SmCard does not check the command's MAC and goes on answering with its own keys, so it is the
  // module that has to notice the mismatch.
  EXPECT_EQ(card->ComputeSignature(di.data(), 35, sig, &sigLen), 0x6C00);

  // Off: plain again.
  card->SetSMxCMode(0, nullptr, nullptr, nullptr, 0);
  Mark();
  fake.scripted = {Sw(0x9000)};
  EXPECT_EQ(card->Verify(0x01, pin.data(), 8), 0);
  EXPECT_EQ(Sent(), (Log{"0020008108"
                         "3132333435FFFFFF"}));
}

TEST_F(Hal, ExtendedSignatureUnderSecureMessaging) {
  SmCard sm;
  sm.enc = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  sm.mac = FromHex("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");
  fake.responder = [&](const Bytes& c, Bytes& a) { return sm.Respond(c, a); };
  const unsigned char list[] = {0x2A};
  card->SetSMxCMode(1, sm.enc.data(), sm.mac.data(), list, 1);
  // An answer of 256 bytes takes the two-byte length form in SmCard, which the 1024-bit test never
  // reaches.
  sm.answerData = Bytes(256, 0x42);
  const Bytes di(51, 0x07);
  unsigned char sig[256];
  unsigned long sigLen = sizeof sig;
  ASSERT_EQ(card->ComputeSignature2048(di.data(), 51, sig, &sigLen), 0);
  EXPECT_EQ(sigLen, 256u);
  EXPECT_EQ(Bytes(sig, sig + 256), sm.answerData);
  ASSERT_EQ(sm.innerCommands.size(), 1u);
  // The wrapped command keeps the extended length: 51 bytes pad to 56, plus 3 and 10 gives 69 =
  // 0x45.
  EXPECT_EQ(Bytes(sm.innerCommands[0].begin(), sm.innerCommands[0].begin() + 7),
            (Bytes{0x0C, 0x2A, 0x9E, 0x9A, 0x00, 0x00, 0x45}));
}

TEST_F(M4, SingleKeyScheme) {
  const auto vectors = orvo::testing::LoadSmVectors();
  for (const auto& v : vectors) {
    // The vector list also holds those of the session scheme; they need a challenge and are
    // skipped.
    if (v.at("scheme") != "x4") continue;
    SCOPED_TRACE(v.at("name"));
    Mark();
    fake.scripted = {Sw(0x9000)};
    const Bytes key = FromHex(v.at("key")), cmd = FromHex(v.at("command"));
    unsigned char reply[258];
    unsigned long len = sizeof reply;
    ASSERT_EQ(card->Transmit_SMx4(key.data(), cmd.data(), cmd.size(), reply, &len), 0);
    EXPECT_EQ(len, 2u);
    // A single log entry: the wrapping uses only the key and the command, so each vector can be
    // compared byte by byte.
    EXPECT_EQ(Sent(), (Log{v.at("wrapped_command")}));
  }
}

// ---- maker card OS -------------------------------------------------------------------------

TEST_F(Hal, ChunkedKeyLoading) {
  Bytes part(392);
  // Every byte equals the low byte of its own offset, so the data in a command shows which part of
  // the key it came from.
  for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(card->ChangeKeyData2048(0xA1, 0x21, part.data(), 256), 0);
  auto s = Sent();
  ASSERT_EQ(s.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The character picked from 048C gives the offsets 00, 40, 80 and C0 of the four pieces.
    EXPECT_EQ(s[i].substr(0, 14), std::string("902421A18200") + "048C"[i] + "0");
    // Five header bytes, a two-byte offset and a field of fixed size 128. The offset advances by
    // 64 only, and the final zero shows that the field is not filled up with the bytes that follow
    // in the key.
    EXPECT_EQ(fake.log[mark + i].size(), 135u);
    EXPECT_EQ(fake.log[mark + i][6], 0x40 * i);
    EXPECT_EQ(fake.log[mark + i][7], 0x40 * i);  // the chunk's first data byte
    EXPECT_EQ(fake.log[mark + i].back(), 0x00);
  }
  Mark();
  ASSERT_EQ(card->ChangeKeyData2048(0xA1, 0x21, part.data(), 392), 0);
  s = Sent();
  ASSERT_EQ(s.size(), 7u);
  // Offset 0x0180 = 384, then five zeros and 80 81 82, the first three bytes of the eight-byte
  // tail. The other five are not sent.
  EXPECT_EQ(s[6], "902421A10A01800000000000808182");
  EXPECT_EQ(card->ChangeKeyData2048(0xA1, 0x21, part.data(), 300), 0x6A80);  // tail of 44 bytes
  EXPECT_EQ(card->ChangeKeyData2048(0, 0x21, part.data(), 256), 0xFFFFFFFF);

  // A 130-byte 1024-bit part loses its two leading bytes; a PIN goes to
  // CHANGE REFERENCE DATA.
  Mark();
  ASSERT_EQ(card->ChangeReferenceData(0x81, 0x20, part.data(), 130, 0, nullptr, 0), 0);
  // The high bit in the reference 0x81 selects the key form. 02 is the first byte sent, so it was
  // the leading two bytes that went, not the last two.
  EXPECT_EQ(fake.log[mark].size(), 5u + 128);
  EXPECT_EQ(Sent()[0].substr(0, 12), "902420818002");
  ASSERT_EQ(card->ChangeReferenceData(0x01, 0x00, part.data(), 4, 0, nullptr, 0), 0);
  EXPECT_EQ(Sent()[1],
            "0024010104"
            "00010203");
}

TEST_F(Hal, Rsa2048KeyLoadingAndKeyObjects) {
  const Bytes a(128, 0xA), b(128, 0xB), c(128, 0xC), d(128, 0xD), e(128, 0xE), f(8, 0xF);
  ASSERT_EQ(
      card->CreateRsa2048Key(0x41, a.data(), b.data(), c.data(), d.data(), e.data(), f.data()), 0);
  auto s = Sent();
  // Modulus first: four pieces of the two halves, marked 20 in P1. The seven with 21 carry the
  // private part, ending in the tail taken from f.
  ASSERT_EQ(s.size(), 4u + 7);
  EXPECT_EQ(s[0].substr(0, 8), "902420C1");
  EXPECT_EQ(s[4].substr(0, 8), "902421C1");
  EXPECT_EQ(fake.log[mark + 4][7], 0x0E);  // e first
  EXPECT_EQ(s[10],
            "902421C10A0180000000000"
            "00F0F0F");
  // The modulus refused: the private part is not sent and the result says so.
  Mark();
  // Only the first piece gets an answer queued. The default responder would accept everything
  // after it, so the count of one proves that the module stopped by itself.
  fake.scripted = {Sw(0x6A80)};
  EXPECT_EQ(
      card->CreateRsa2048Key(0x41, a.data(), b.data(), c.data(), d.data(), e.data(), f.data()),
      0x6A80);
  EXPECT_EQ(Sent().size(), 1u);

  // CREATE BSO with its value: PUT DATA in the maker's form, then CHANGE KEY DATA.
  Mark();
  _M4_BSO_info des;
  const Bytes key(24, 0x33);
  ASSERT_EQ(des.SetAsKeyDES(0x31, key.data(), 24, 0x03, 1, 0, 0, 0x10, 0xFF), 1);
  ASSERT_EQ(card->CreateBSO(&des, 0), 0);
  s = Sent();
  ASSERT_EQ(s.size(), 2u);  // no life-cycle APDUs
  EXPECT_EQ(s[0].substr(0, 14),
            "00DA016E46"
            "8302");
  // The last two setter arguments fill the access bytes under tag 86: eight times 10 and twice FF
  // make the ten bytes of length 0A.
  EXPECT_NE(s[0].find("860A1010101010101010FFFF"), std::string::npos);
  // Key object: control byte 3 keeps its low nibble, byte 2 = 3 sets bits
  // 0, 1 and 7 of byte 0, byte 7 becomes 0.
  EXPECT_NE(s[0].find("85088300030FFFFF0000"), std::string::npos);
  // The value is not part of the object here but follows in its own command: reference 0x31 as B1,
  // 24 bytes as 18.
  EXPECT_EQ(s[1].substr(0, 10), "902420B118");
}

TEST_F(Hal, MakerCommands) {
  EXPECT_STREQ(card->GetModelName(), "Wave&Lock 2048");
  unsigned short freeBytes = 0;
  // The log below has no command for this call: the maker set reports a fixed FFFF and does not
  // ask the card.
  EXPECT_EQ(card->GetFreeMemory(eMemory8A, freeBytes), 0);
  EXPECT_EQ(freeBytes, 0xFFFF);
  EXPECT_EQ(card->ActivateFile(0x5015, 0, 1), 0);
  EXPECT_EQ(card->ExtendBSO(0x01, 0x02, 99), 0);
  // The third argument of ExtendBSO, 99, appears nowhere in the bytes.
  EXPECT_EQ(Sent(), (Log{"0004010C025015", "B0DF010200"}));

  Mark();
  EXPECT_EQ(card->GenerateKeyPair(0x13, 0x21, 0x0020, 0, nullptr, 0), 0);
  // The maker set selects file 0020 first and then generates the key pair, without the phase
  // commands the M4 set sends.
  EXPECT_EQ(Sent(), (Log{"00A4090C020020FF", "00460000081021002000000000"}));

  const Bytes data(256, 1);
  unsigned char out[256];
  unsigned long outLen = sizeof out;
  // PKCS#1 padding takes at least 11 bytes, so 245 is the most a 256-byte block can hold and 246
  // is the first length to be refused.
  EXPECT_EQ(card->ComputeSignature2048(data.data(), 246, out, &outLen), 0x6A80);
  EXPECT_EQ(card->EncDec_2048(0x8086, const_cast<unsigned char*>(data.data()), 255, out, &outLen),
            0x6A80);
  Mark();
  fake.scripted = {Sw(0x9000, Bytes(256, 9))};
  ASSERT_EQ(card->EncDec_2048(0x8086, const_cast<unsigned char*>(data.data()), 256, out, &outLen),
            0);
  // Four header bytes, three for the extended length 0101 = 257, the indicator 00 and 256 bytes of
  // data.
  EXPECT_EQ(fake.log[mark].size(), 264u);
  EXPECT_EQ(Sent()[0].substr(0, 16), "002A808600010100");
  // A longer answer than the caller's room is refused.
  fake.scripted = {Sw(0x9000, Bytes(300, 9))};
  outLen = 256;
  EXPECT_EQ(card->ComputeSignature2048(data.data(), 51, out, &outLen), 0x6A80);

  // Record by tag: the first byte of each record, then the whole one.
  Mark();
  // Record 1 begins with 01 and is passed over; record 2 matches and is read again with the
  // caller's full room of 16 = 0x10.
  fake.scripted = {Sw(0x9000, {0x01}), Sw(0x9000, {0x02}), Sw(0x9000, {0x02, 0x01, 0x55})};
  unsigned char rec[16];
  unsigned char recLen = sizeof rec;
  ASSERT_EQ(card->ReadRecordTLV(0x02, rec, &recLen), 0);
  EXPECT_EQ(recLen, 3);
  EXPECT_EQ(Sent(), (Log{"00B2010401", "00B2020401", "00B2020410"}));
}

// ---- secrets in memory ---------------------------------------------------------------

// Answers 90 00 to every command and keeps no copy of what it got.
class ForgetfulCard : public orvo::testing::FakeCard {
 public:
  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST*, const unsigned char*, DWORD,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override {
    if (h != kHandle) return SCARD_E_INVALID_HANDLE;
    if (*replyLen < 2) return SCARD_E_INSUFFICIENT_BUFFER;
    reply[0] = 0x90;
    reply[1] = 0x00;
    *replyLen = 2;
    return SCARD_S_SUCCESS;
  }
};

// A secret the test holds only as its complement: Use() gives the bytes
// themselves for one call, wiped when the call is done.
struct HiddenSecret {
  explicit HiddenSecret(std::size_t n) : inverted(n), plain(n) {
    EXPECT_EQ(RAND_bytes(inverted.data(), static_cast<int>(n)), 1);
  }
  ~HiddenSecret() { OPENSSL_cleanse(plain.data(), plain.size()); }
  // Rebuilds the secret in the object's own buffer and returns a pointer to it. The bytes stay
  // there until Done() is called, so Done() has to come before a search that expects no hit.
  const unsigned char* Use() {
    for (std::size_t i = 0; i < plain.size(); ++i)
      plain[i] = static_cast<unsigned char>(~inverted[i]);
    return plain.data();
  }
  void Done() { OPENSSL_cleanse(plain.data(), plain.size()); }
  // The search is given the complement, so the pattern itself never puts the secret into memory.
  bool InMemory() const { return orvo::testing::InProcessMemory(0, inverted, true); }
  Bytes inverted, plain;
};

// PINs and private-key parts sent by the command sets leave no copy in
// freed memory (the command buffers grew while holding them).
TEST(SecretsInMemory, PinChangeAndKeyLoadingLeaveNoCopy) {
  ForgetfulCard fake;
  {
    CSCardCardOSM4 card(1, "Virtual PCD 00 00", &fake);
    ASSERT_TRUE(card.Create());
    HiddenSecret oldPin(8), newPin(8);
    const unsigned char* o = oldPin.Use();
    const unsigned char* n = newPin.Use();
    // Proves that the search can find the PIN while it is there. Without this check the
    // expectations after the call would also hold for a search that never finds anything.
    ASSERT_TRUE(oldPin.InMemory()) << "the search sees the PIN";
    EXPECT_EQ(card.ChangeReferenceData(0x81, 0, n, 8, 0, o, 8), 0);
    oldPin.Done();
    newPin.Done();
    // Searched while the card object is still alive, so buffers it keeps count as well as those
    // already freed.
    EXPECT_FALSE(oldPin.InMemory()) << "old PIN";
    EXPECT_FALSE(newPin.InMemory()) << "new PIN";
  }
  {
    CSCardHalcrypto34 card(1, "Virtual PCD 00 00", &fake);
    ASSERT_TRUE(card.Create());
    const Bytes modulusHalf(128, 0xC5), exponent(8, 0x01);
    HiddenSecret p(128), q(128), dp(128);
    EXPECT_EQ(card.CreateRsa2048Key(3, modulusHalf.data(), modulusHalf.data(), p.Use(), q.Use(),
                                    dp.Use(), exponent.data()),
              0);
    // All three buffers are wiped before the first search.
    for (HiddenSecret* part : {&p, &q, &dp}) part->Done();
    for (HiddenSecret* part : {&p, &q, &dp}) {
      // The key parts are sent in pieces of 64 bytes, so a leftover need not hold all 128 in a
      // row. The first 16 are enough to recognise a piece and too long to match by chance.
      const Bytes head(part->inverted.begin(), part->inverted.begin() + 16);
      EXPECT_FALSE(orvo::testing::InProcessMemory(0, head, true)) << "private part "
                                                                  << (part == &p   ? "c"
                                                                      : part == &q ? "d"
                                                                                   : "e");
    }
  }
}

}  // namespace
