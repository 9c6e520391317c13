// The NFC reader driver against the simulated PN53x reader with a cardsim
// card or a MIFARE Classic memory in the field.
#include "Context.h"
#include "NFCReader.h"
#include "Pn53xDevice.h"
#include "SimFixture.h"
#include "TokenDevice.h"
#include "Log.h"
#include "card.h"

using namespace kelpie;
using namespace kelpietest;

namespace {

// The tests spell the bytes of kUid and kKeyB out again in their hex commands and expected
// answers, so a change here has to be made there as well.
const Bytes kUid = {0xDE, 0xAD, 0xBE, 0xEF};
const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

// Puts one simulated reader on the bus and wraps the driver that talks to it. Tests change the
// field and inject faults through `device`, drive the driver through transmit() or mifare(), and
// check both the answer and the commands recorded by the bus.
class Nfc : public SimBusTest {
 protected:
  Nfc() { bus.add(kPath, 0x3c5e, 0x2411, "NFC Torvel", device); }
  NFCReader& reader() {
    // Built on first use, so a test can arrange the field beforehand. Construction already sends
    // the SAM configuration, which makes it the first command on record.
    if (!reader_)
      reader_ = std::make_unique<NFCReader>(nullptr, HidDeviceInfo{kPath, 0x3c5e, 0x2411, "NFC"}, 1,
                                            "", "Quorix NFC Torvel");
    return *reader_;
  }
  void insertCard() {
    card = std::make_shared<cardsim::Card>(BasicProfile());
    card->powerOn();
    device->insertIsoDep(card);
  }
  std::shared_ptr<hidsim::MifareClassic1K> insertMifare() {
    auto m = std::make_shared<hidsim::MifareClassic1K>(kUid, kKeyA, kKeyB);
    device->insertMifare(m);
    return m;
  }
  // `len` goes in as the room and comes back as the answer's length. On success `out` is cut to
  // that length; on any other result it is emptied, so stale bytes cannot pass for an answer.
  // lastNeeded changes only when the buffer was too small and otherwise keeps its earlier value.
  ScardResult transmit(const Bytes& apdu, Bytes* out, std::size_t room = 4096) {
    out->assign(room, 0);
    std::size_t len = room;
    ScardResult r =
        reader().transmitCard(SCARD_PROTOCOL_T1, apdu.data(), apdu.size(), out->data(), len, 0);
    out->resize(r == SCARD_S_SUCCESS ? len : 0);
    if (r == SCARD_E_INSUFFICIENT_BUFFER) lastNeeded = len;
    return r;
  }
  // Without `rc` the exchange has to succeed at the transport level, and a refusal by the tag
  // shows only in the status word. A test that expects a failing result code passes `rc`, which
  // also turns that check off.
  Bytes mifare(const std::string& hex, std::size_t room = 64, ScardResult* rc = nullptr) {
    Bytes out;
    ScardResult r = transmit(H(hex), &out, room);
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, SCARD_S_SUCCESS) << hex;
    return out;
  }
  // Needs at least one recorded command, since back() on an empty list is undefined.
  std::string lastCommand() { return Hex(bus.commands(kPath).back()); }

  static constexpr const char* kPath = "sim:nfc:0";
  std::shared_ptr<hidsim::Pn53xDevice> device = std::make_shared<hidsim::Pn53xDevice>();
  std::shared_ptr<cardsim::Card> card;
  std::unique_ptr<NFCReader> reader_;
  std::size_t lastNeeded = 0;
};

std::string FixedFrameHex(int i) {
  const auto& f = NFCReader::Commands()[static_cast<std::size_t>(i)];
  return Hex(f.data(), f.size());
}

TEST_F(Nfc, FramesAreByteExact) {
  insertCard();
  reader();
  // Fixed frames go out as whole 38-byte entries.
  EXPECT_EQ(Hex(bus.commands(kPath).front()), FixedFrameHex(NFCReader::kSamConfig));
  EXPECT_EQ(FixedFrameHex(NFCReader::kSamConfig),
            "01 01 00 1B 6F 04 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 04 FC D4 14 01 "
            "FF 18 00 00 00 00 00 "
            "00 00 00");
  ASSERT_TRUE(reader().getStatus(nullptr));
  Bytes out;
  ASSERT_EQ(transmit(H("00 A4 04 00"), &out), SCARD_S_SUCCESS);
  // The APDU is wrapped as D4 40 01 plus its 4 bytes, so LEN is 7 and its checksum F9 (07 + F9 =
  // 100 hex). The data sum ends in BD, which gives the checksum 43 before the closing 00. The
  // outer lengths count 0x14 = 20 bytes of frame and 0x1E = 30 with the 10 bytes from 6F on.
  EXPECT_EQ(lastCommand(),
            "01 01 00 1E 6F 14 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 07 F9 D4 40 01 "
            "00 A4 04 00 43 00");
  // The pass-through form: the 3 bytes after the count go out as they are, without the 40 01
  // wrapping, and the controller's reply comes back without a status word added.
  ASSERT_EQ(transmit(H("FF FF 00 00 03 D4 54 01"), &out), SCARD_S_SUCCESS);
  EXPECT_EQ(
      lastCommand(),
      "01 01 00 1A 6F 10 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 03 FD D4 54 01 D7 00");
  EXPECT_EQ(Hex(out), "D5 55 00");
}

TEST_F(Nfc, ApdusAnswerAsTheCardDoesDirectlyInBothFrameKinds) {
  // A second card with the same profile serves as the reference. It gets each APDU of the script
  // in the same order and in both passes, so its selected file and PIN state stay in step with the
  // card behind the reader.
  cardsim::Card direct(BasicProfile());
  direct.powerOn();
  insertCard();
  SCARD_READERSTATE_A rs{};
  ASSERT_TRUE(reader().getStatus(&rs));
  EXPECT_EQ(rs.dwEventState & 0xFFFF, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
  // The upper 16 bits count card events, so the first insertion reads 1; the state flags are in
  // the lower half.
  EXPECT_EQ(rs.dwEventState >> 16, 1u);
  EXPECT_EQ(rs.rgbAtr[0], 0x3B);
  const char* script[] = {"00 A4 00 00 02 50 00",
                          "00 A4 00 00 02 50 02",
                          "00 B0 00 00 00",
                          "00 B0 00 00 00 01 00",
                          "00 20 00 01 08 31 32 33 34 35 36 37 30",
                          "00 CA 01 80 00"};
  for (bool extended : {false, true}) {
    device->extendedFrames = extended;
    for (const char* s : script) {
      SCOPED_TRACE(std::string(s) + (extended ? " extended" : " normal"));
      const Bytes apdu = H(s);
      Bytes out;
      ASSERT_EQ(transmit(apdu, &out), SCARD_S_SUCCESS);
      EXPECT_EQ(Hex(out), Hex(direct.process(apdu)));
    }
  }
  // The VERIFY went through the driver's trace without its PIN.
  const std::string text = DecipherLog(layerLog().path());
  EXPECT_NE(text.find("00 20 00 01 08 [8 bytes hidden]"), std::string::npos);
  EXPECT_EQ(text.find("31 32 33 34 35 36 37 30"), std::string::npos);
}

TEST_F(Nfc, ATwentyByteTypeAEntryGivesATwentyByteAtr) {
  Bytes entry(20);
  for (std::size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<std::uint8_t>(i + 1);
  insertCard();
  device->pollData = entry;
  SCARD_READERSTATE_A rs{};
  reader().getStatus(&rs);
  ASSERT_EQ(rs.cbAtr, 20u);
  // The low half of 8F is the number of historical bytes, 15 at most. The ATR is therefore 4
  // leading bytes, the first 15 of the 20 entry bytes and one last byte: 4 + 15 + 1 = 20.
  EXPECT_EQ(rs.rgbAtr[1], 0x8F);
  EXPECT_EQ(Hex(rs.rgbAtr + 4, 15), Hex(entry.data(), 15));
  EXPECT_EQ(reader().targetType(), 0x20u);
}

TEST_F(Nfc, TypeBCardsGetTheirAtrFromTheAtqb) {
  insertCard();
  device->insertTypeB(card);
  SCARD_READERSTATE_A rs{};
  reader().getStatus(&rs);
  EXPECT_EQ(rs.dwEventState & SCARD_STATE_PRESENT, 0u) << "the driver polls for type A only";
  // The simulated reader is made to answer the poll with this type, which is how the type B path
  // is reached although the driver asks for type A.
  device->pollType = 0x23;
  reader().getStatus(&rs);
  EXPECT_EQ(rs.dwEventState & SCARD_STATE_PRESENT, SCARD_STATE_PRESENT);
  EXPECT_EQ(reader().targetType(), 0x23u);
  EXPECT_EQ(rs.cbAtr, 20u);
}

TEST_F(Nfc, PresenceIsCachedForHalfASecondAfterAnExchange) {
  insertCard();
  reader().getStatus(nullptr);
  Bytes out;
  ASSERT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_S_SUCCESS);
  const std::size_t before = bus.commands(kPath).size();
  // The limit is inclusive: at exactly 500 ms the cached presence still holds, at 501 ms one
  // diagnose frame goes out. The check made at 500 ms does not start the interval again, or the
  // next one would be silent too.
  clock.advance(500);
  EXPECT_TRUE(reader().verifyTagPresent());
  EXPECT_EQ(bus.commands(kPath).size(), before) << "nothing sent within 500 ms";
  clock.advance(1);
  EXPECT_TRUE(reader().verifyTagPresent());
  EXPECT_EQ(bus.commands(kPath).size(), before + 1);
  EXPECT_EQ(Hex(bus.commands(kPath).back()), FixedFrameHex(NFCReader::kDiagnose));
}

TEST_F(Nfc, APulledCardGivesEmptyChangedAndCountsAnEvent) {
  insertCard();
  SCARD_READERSTATE_A rs{};
  reader().getStatus(&rs);
  // The caller hands back the last state as its current one; the CHANGED flag and the return value
  // are judged against it.
  rs.dwCurrentState = rs.dwEventState;
  device->removeTag();
  // Moves past the half second in which presence is taken from the cache; otherwise the removal
  // would go unnoticed.
  clock.advance(1000);
  EXPECT_TRUE(reader().getStatus(&rs));
  EXPECT_EQ(rs.dwEventState & 0xFFFF, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_EQ(rs.dwEventState >> 16, 2u);
  ASSERT_NE(reader().getCard(), nullptr) << "the card object stays";
  EXPECT_FALSE(reader().getCard()->present);
  rs.dwCurrentState = rs.dwEventState;
  EXPECT_FALSE(reader().getStatus(&rs)) << "still empty: no change";
  EXPECT_EQ(rs.dwEventState & 0xFFFF, SCARD_STATE_EMPTY);
}

TEST_F(Nfc, ControllerErrorsAndBrokenRepliesAreRefused) {
  cardsim::Card direct(BasicProfile());
  direct.powerOn();
  insertCard();
  reader().getStatus(nullptr);
  Bytes out;
  // A controller error status marks the card absent.
  device->exchangeStatus = 0x01;
  EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_W_REMOVED_CARD);
  EXPECT_FALSE(reader().getCard()->present);
  // The error marked the card absent though it never left the field, so a new poll finds it again
  // before the next fault is tried.
  reader().getStatus(nullptr);
  // LEN below 3.
  device->shortReply = true;
  EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_E_UNEXPECTED);
  // An HID error status.
  bus.faults(kPath).errorStatus = 0x21;
  EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_E_UNEXPECTED);
  // A frame length beyond what came.
  bus.faults(kPath).reportsDelivered = 0;
  EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_E_UNEXPECTED);
  // The answer does not fit: its length comes back.
  EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out, 1), SCARD_E_INSUFFICIENT_BUFFER);
  // The length reported is that of the whole answer, status word included.
  EXPECT_EQ(lastNeeded, direct.process(H("00 A4 00 00 02 50 00")).size());
  // A pass-through whose count is 0 has nothing to send.
  EXPECT_EQ(transmit(H("FF FF 00 00 00"), &out), SCARD_E_INVALID_PARAMETER);
  // A target count beyond the entries: the poll fails, the record stays.
  reader().getCard()->powered = false;
  device->extraTargets = 1;
  device->removeTag();
  SCARD_READERSTATE_A rs{};
  // An arbitrary marker: a failed poll must return without touching the caller's record.
  rs.dwEventState = 0x1234;
  EXPECT_FALSE(reader().getStatus(&rs));
  EXPECT_EQ(rs.dwEventState, 0x1234u);
  // A failed SAM configuration fails the poll too.
  device->badSamAck = true;
  EXPECT_FALSE(reader().getStatus(&rs));
}

TEST_F(Nfc, MifareClassicThroughPseudoApdus) {
  auto tag = insertMifare();
  tag->setValue(5, 100);
  tag->block(4)[0] = 0x42;
  reader();
  // List tags: one MIFARE Classic tag, target 1.
  EXPECT_EQ(Hex(mifare("FF FF 10 00 00")), "01 01 DE AD BE EF 90 00");
  EXPECT_TRUE(reader().mifareMode());
  EXPECT_EQ(Hex(mifare("FF FF 10 02 00 01")), "90 00");  // select
  // Authentication: wrong key 63 00, right key 90 00.
  EXPECT_EQ(Hex(mifare("FF FF 10 60 00 01 04 00 00 00 00 00 00 DE AD BE EF")), "63 00");
  // This has to run before the successful authentication below, which opens the block for the
  // reads and writes after it.
  EXPECT_EQ(Hex(mifare("FF FF 10 30 00 01 04")), "63 00") << "not authenticated";
  // Command 61 takes key B, then the UID. Blocks 4 and 5 lie in the same four-block sector, so
  // this one authentication also covers the value block used further down.
  EXPECT_EQ(Hex(mifare("FF FF 10 61 00 01 04 B0 B1 B2 B3 B4 B5 DE AD BE EF")), "90 00");
  EXPECT_EQ(Hex(mifare("FF FF 10 30 00 01 04")),
            "42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 90 00");
  EXPECT_EQ(Hex(mifare("FF FF 10 A0 00 01 04 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")),
            "90 00");
  EXPECT_EQ(Hex(tag->block(4).data(), 16), "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  // Increment by 5 and transfer; decrement by 30 and transfer.
  EXPECT_EQ(Hex(mifare("FF FF 10 C1 00 01 05 05 00 00 00")), "90 00");
  EXPECT_EQ(Hex(mifare("FF FF 10 B0 00 01 05")), "90 00");
  EXPECT_EQ(tag->value(5), 105);
  EXPECT_EQ(Hex(mifare("FF FF 10 C0 00 01 05 1E 00 00 00")), "90 00");
  EXPECT_EQ(Hex(mifare("FF FF 10 B0 00 01 05")), "90 00");
  EXPECT_EQ(tag->value(5), 75);
  // A MIFARE target is reported present without asking the reader.
  const std::size_t before = bus.commands(kPath).size();
  EXPECT_TRUE(reader().verifyTagPresent());
  EXPECT_EQ(bus.commands(kPath).size(), before);
  // A read with room for 17 bytes is refused before any exchange.
  ScardResult rc = 0;
  // A block read returns 16 data bytes and a 2-byte status word, so it needs 18.
  mifare("FF FF 10 30 00 01 04", 17, &rc);
  EXPECT_EQ(rc, SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(bus.commands(kPath).size(), before);
  // Pseudo-APDUs shorter than their command are refused before any exchange.
  for (const char* s :
       {"FF FF 10 60 00 01 04 B0 B1", "FF FF 10 A0 00 01 04 00 11", "FF FF 10 C1 00 01 05 05",
        "FF FF 10 30 00 01", "FF FF 10 02 00", "FF FF 10 77 00 01 04"}) {
    SCOPED_TRACE(s);
    mifare(s, 64, &rc);
    // The last entry does carry a target and a block; its command byte 77 gets the same refusal.
    EXPECT_EQ(rc, SCARD_E_INVALID_PARAMETER);
  }
  EXPECT_EQ(bus.commands(kPath).size(), before);
  // A broken controller reply gives 6F FF.
  device->shortReply = true;
  // The transport result is still success here; the failure is told by the status word alone,
  // unlike the APDU path, which returns SCARD_E_UNEXPECTED for such a reply.
  EXPECT_EQ(Hex(mifare("FF FF 10 30 00 01 04")), "6F FF");
  // Disable MIFARE mode.
  EXPECT_EQ(Hex(mifare("FF FF 10 01 00")), "90 00");
  EXPECT_FALSE(reader().mifareMode());
}

TEST_F(Nfc, ListTagsWithoutMifareTagsAndBrokenLists) {
  reader();
  EXPECT_EQ(Hex(mifare("FF FF 10 00 00")), "00 90 00") << "no tag";
  insertCard();
  EXPECT_EQ(Hex(mifare("FF FF 10 00 00")), "00 90 00") << "an ISO-DEP card is no MIFARE tag";
  // Listing turns MIFARE mode on when it finds such a tag; an empty list leaves it off.
  EXPECT_FALSE(reader().mifareMode());
  insertMifare();
  ScardResult rc = 0;
  // One tag needs 5 * 1 + 3 = 8 bytes, one more than the room given.
  mifare("FF FF 10 00 00", 7, &rc);
  EXPECT_EQ(rc, SCARD_E_INSUFFICIENT_BUFFER) << "room for 5N + 3";
  device->removeTag();
  insertMifare();
  // Forces a new poll, so that the false target count set next is really read. The card object
  // exists by now because of the earlier listings.
  reader().getCard()->powered = false;
  device->extraTargets = 2;  // the poll claims 3 targets and holds one
  mifare("FF FF 10 00 00", 64, &rc);
  EXPECT_EQ(rc, SCARD_E_UNEXPECTED);
  EXPECT_EQ(Hex(mifare("FF FF 10 00 00")), "01 01 DE AD BE EF 90 00");
}

TEST_F(Nfc, ControllerStatusesOnApdusAndMifareCommands) {
  for (int status = 0x01; status <= 0x0E; ++status) {
    SCOPED_TRACE(status);
    device->removeTag();
    insertCard();
    // In the first round there may be no card object yet. In later ones the flag is cleared so
    // that getStatus polls and finds the newly inserted card.
    if (reader().getCard()) reader().getCard()->powered = false;
    reader().getStatus(nullptr);
    Bytes out;
    device->exchangeStatus = static_cast<std::uint8_t>(status);
    // For an APDU each of these statuses ends as a removed card, even where mapSCardError gives
    // another code, such as SCARD_F_COMM_ERROR for 0x02.
    EXPECT_EQ(transmit(H("00 A4 00 00 02 50 00"), &out), SCARD_W_REMOVED_CARD);
    EXPECT_FALSE(reader().getCard()->present);
  }
  device->removeTag();
  insertMifare();
  mifare("FF FF 10 00 00");
  for (int status : {0x01, 0x02, 0x0A, 0x0E, 0x14, 0x27}) {
    SCOPED_TRACE(status);
    device->exchangeStatus = static_cast<std::uint8_t>(status);
    ScardResult rc = 0;
    const Bytes out = mifare("FF FF 10 30 00 01 04", 64, &rc);
    if (status == 0x01) {
      EXPECT_EQ(rc, SCARD_W_UNRESPONSIVE_CARD) << "the tag is still there";
    } else {
      EXPECT_EQ(rc, SCARD_S_SUCCESS);
      // Status 0x14 gives the same 63 00 as a refused key, while the other statuses tried here
      // give 6A 80.
      EXPECT_EQ(Hex(out), status == 0x14 ? "63 00" : "6A 80");
    }
  }
  // Gone: a timeout or an error gives SCARD_W_REMOVED_CARD.
  device->removeTag();
  // With the tag present, status 0x01 gave SCARD_W_UNRESPONSIVE_CARD above. The result thus
  // depends on whether the tag is still in the field, not on the status alone.
  for (int status : {0x01, 0x05}) {
    device->exchangeStatus = static_cast<std::uint8_t>(status);
    ScardResult rc = 0;
    mifare("FF FF 10 30 00 01 04", 64, &rc);
    EXPECT_EQ(rc, SCARD_W_REMOVED_CARD);
  }
}

TEST(NfcErrors, MapSCardErrorTable) {
  // Covers all 256 values, so the gaps count too: 0x00, 0x08, 0x0C and 0x0D fall through to
  // SCARD_E_UNEXPECTED. As 0x00 is not mapped to success, a caller has to deal with success before
  // it asks for a mapping.
  for (int s = 0; s < 0x100; ++s) {
    SCOPED_TRACE(s);
    ScardResult expect = SCARD_E_UNEXPECTED;
    if (s == 0x01)
      expect = SCARD_W_REMOVED_CARD;
    else if ((s >= 0x02 && s <= 0x06) || s == 0x0A || s == 0x0B)
      expect = SCARD_F_COMM_ERROR;
    else if (s == 0x07 || s == 0x09 || s == 0x0E)
      expect = SCARD_E_NO_MEMORY;
    EXPECT_EQ(mapSCardError(static_cast<std::uint8_t>(s)), expect);
  }
}

TEST_F(Nfc, ReaderListNamesTokensThenNfcReaders) {
  // The token joins the bus after the NFC reader, which the fixture's constructor added, yet it is
  // listed first: the order goes by kind, not by arrival.
  bus.add("sim:tok:0", 0x3c5e, 0x2311, "Torvel",
          std::make_shared<hidsim::TokenDevice>(BasicProfile()));
  CSCardContext ctx;
  EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 2);
  ASSERT_EQ(s_readers.size(), 2u);
  // The number at the end of the name runs on across both kinds, so the NFC reader gets 01 rather
  // than a 00 of its own.
  EXPECT_EQ(s_readers[0]->TranslateName(), "Quorix Torvel 00");
  EXPECT_EQ(s_readers[1]->TranslateName(), "Quorix NFC Torvel 01");
  EXPECT_NE(dynamic_cast<NFCReader*>(s_readers[1].get()), nullptr);
}

}  // namespace
