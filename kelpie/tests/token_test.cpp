// The USB token driver against the simulated token with a cardsim card.
#include "Context.h"
#include "HKeyReader.h"
#include "SimFixture.h"
#include "TokenDevice.h"
#include "card.h"

using namespace kelpie;
using namespace kelpietest;

namespace {

// Fixture that plugs one simulated token into the bus and drives it through a real HKeyReader.
// Tests act on the driver through reader(), change the hardware's behaviour through device, and
// check the traffic through commands().
class Token : public SimBusTest {
 protected:
  explicit Token(const char* atr = nullptr) {
    cardsim::Profile p = BasicProfile();
    // With no ATR given, the one in BasicProfile stays; derived fixtures pass their own because
    // the profile is moved into the device right after this.
    if (atr) p.atr = H(atr);
    device = std::make_shared<hidsim::TokenDevice>(std::move(p));
    bus.add(kPath, 0x3c5e, 0x2311, "Torvel", device);
  }
  HKeyReader& reader() {
    // Built on first use, because constructing the reader already sends the startup frames. Tests
    // that count frames therefore call reader() first and clear the log afterwards.
    if (!reader_)
      reader_ = std::make_unique<HKeyReader>(
          nullptr, HidDeviceInfo{kPath, 0x3c5e, 0x2311, "Torvel"}, 0, "", "Quorix Torvel");
    return *reader_;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : bus.commands(kPath)) out.push_back(Hex(c));
    return out;
  }
  // The driver's answer to an APDU (status word included), or its error.
  Bytes transmit(const Bytes& apdu, std::uint32_t protocol = SCARD_PROTOCOL_T1,
                 ScardResult* rc = nullptr) {
    // len goes in as the buffer's capacity and comes back as the answer's length. On failure the
    // result is cut to zero bytes, so an error never looks like card data.
    Bytes out(4096);
    std::size_t len = out.size();
    ScardResult r =
        reader().transmitCard(protocol, apdu.data(), apdu.size(), out.data(), len, 0xFFFF);
    if (rc) *rc = r;
    out.resize(r == SCARD_S_SUCCESS ? len : 0);
    return out;
  }
  static constexpr const char* kPath = "sim:token:0";
  std::shared_ptr<hidsim::TokenDevice> device;
  std::unique_ptr<HKeyReader> reader_;
};

class TokenTA1 : public Token {
 protected:
  // The second byte, 90, announces TA1 and TD1. TA1 is 96, and the low half of TD1 (81) names T=1.
  TokenTA1() : Token("3B 90 96 81 01") {}
};

TEST_F(Token, StartupSendsTheTableFrames) {
  reader();
  // A frame is 01, a code, a two-byte length with the high byte first, then data. A frame
  // announcing length 0 still carries one 00 byte, as in 01 81 00 00 00.
  EXPECT_EQ(commands(), (std::vector<std::string>{"01 81 00 00 00", "01 02 00 01 00",
                                                  "01 07 00 01 00", "01 80 00 01 00"}));
  ASSERT_NE(reader().getCard(), nullptr);
  EXPECT_EQ(Hex(reader().getCard()->getAtr(), reader().getCard()->getAtrLen()),
            Hex(device->card().atr()));
  bus.clearLog();
  // Starts at a non-zero value so that the checks below prove the driver itself writes 0.
  std::size_t outLen = 99;
  struct Control {
    std::uint32_t code;
    const char* frame;
    // Number of reads the driver makes after the frame: the first control code expects no answer,
    // the other two fetch one.
    std::size_t reads;
  } controls[] = {{0x312000, "01 B0 00 00 00", 0},
                  {0x312004, "01 FE 00 00 00", 1},
                  {0x312008, "01 FF 00 00 00", 1}};
  for (const auto& c : controls) {
    SCOPED_TRACE(c.frame);
    bus.clearLog();
    EXPECT_EQ(reader().scardControl(c.code, nullptr, 0, nullptr, outLen), SCARD_S_SUCCESS);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(commands(), (std::vector<std::string>{c.frame}));
    EXPECT_EQ(bus.stats().reads, c.reads);
    EXPECT_EQ(bus.stats().timeouts, 0u);
  }
  EXPECT_EQ(reader().scardControl(0x312001, nullptr, 0, nullptr, outLen),
            SCARD_E_INVALID_PARAMETER);
  bus.clearLog();
  EXPECT_TRUE(reader().unpowerCard());
  EXPECT_TRUE(reader().powerCard());
  EXPECT_EQ(commands(), (std::vector<std::string>{"01 81 00 00 00", "01 80 00 01 00"}));
}

TEST_F(TokenTA1, PpsCarriesTA1AndTheProtocol) {
  reader().getCard()->protocol = SCARD_PROTOCOL_T1;
  bus.clearLog();
  ASSERT_TRUE(reader().negotiateCard());
  // Both frames carry the same PPS request: FF, then 11 (a parameter byte follows, protocol T=1),
  // then TA1 as 96, then the XOR check byte, FF ^ 11 ^ 96 = 78.
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"01 0A 00 04 FF 11 96 78", "01 0B 00 04 FF 11 96 78"}));
  EXPECT_TRUE(reader().getCard()->negotiated);
  bus.clearLog();
  EXPECT_TRUE(reader().negotiateCard());
  EXPECT_TRUE(commands().empty()) << "already negotiated";
  // T=0 is not offered by this ATR: the token refuses, the card is powered off.
  reader().resetCard();
  // The reset before this matters: on a negotiated card the call returns true at once without
  // sending anything, so the refusal would never be reached.
  reader().getCard()->protocol = SCARD_PROTOCOL_T0;
  EXPECT_FALSE(reader().negotiateCard());
  EXPECT_FALSE(reader().getCard()->powered);
}

TEST_F(Token, StatusIsCachedForASecondOnAPoweredCard) {
  SCARD_READERSTATE_A rs{};
  EXPECT_TRUE(reader().getStatus(&rs));
  // The upper 16 bits of dwEventState hold an event counter, so the state flags are compared
  // through a mask.
  EXPECT_EQ(rs.dwEventState & 0xFFFF,
            SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED);
  EXPECT_EQ(Hex(rs.rgbAtr, rs.cbAtr), Hex(device->card().atr()));
  bus.clearLog();
  // Acknowledges the state just reported; from here on getStatus returns true only for a
  // difference from it.
  rs.dwCurrentState = rs.dwEventState;
  clock.advance(999);
  EXPECT_FALSE(reader().getStatus(&rs));
  EXPECT_TRUE(commands().empty());
  // Reaches exactly 1000 ms. The cached status is used up to 999 ms and the token is asked again
  // at 1000, still with no change to report.
  clock.advance(1);
  EXPECT_FALSE(reader().getStatus(&rs));
  EXPECT_EQ(commands(), (std::vector<std::string>{"01 01 00 00 00"}));
  std::uint32_t state = 0;
  bus.clearLog();
  // No time has passed since the last query, so only the force flag can explain the frame that is
  // sent.
  EXPECT_TRUE(reader().getCurrentStatus(state, true));
  EXPECT_EQ(commands().size(), 1u) << "forced";
}

TEST_F(Token, APulledCardGivesEmptyChangedAndCountsAnEvent) {
  SCARD_READERSTATE_A rs{};
  reader().getStatus(&rs);
  const std::uint32_t before = rs.dwEventState >> 16;
  rs.dwCurrentState = rs.dwEventState;
  device->setCardPresent(false);
  // Without this step the cached status would still answer and the removal would go unnoticed.
  clock.advance(HKeyReader::kStatusCacheMs);
  EXPECT_TRUE(reader().getStatus(&rs));
  EXPECT_EQ(rs.dwEventState & 0xFFFF, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_EQ(rs.dwEventState >> 16, before + 1);
  EXPECT_EQ(rs.cbAtr, 0u);
  EXPECT_EQ(reader().getCard(), nullptr);
  EXPECT_FALSE(reader().verifyTagPresent());
  // Back in: started again, PRESENT, one more event.
  device->setCardPresent(true);
  // The clock is not advanced here: the cache serves a powered card only, so an empty reader is
  // queried straight away.
  rs.dwCurrentState = rs.dwEventState;
  EXPECT_TRUE(reader().getStatus(&rs));
  EXPECT_EQ(rs.dwEventState & 0xFFFF,
            SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED);
  EXPECT_EQ(rs.dwEventState >> 16, before + 2);
  EXPECT_TRUE(reader().verifyTagPresent());
}

TEST_F(Token, ApdusAnswerAsTheCardDoesDirectly) {
  // Reference card with the same profile, fed the same commands in the same order. File selection
  // and PIN state carry over from one command to the next, so both cards must see the whole
  // script.
  cardsim::Card direct(BasicProfile());
  direct.powerOn();
  const char* script[] = {
      "00 A4 00 00 02 50 00",
      "00 A4 00 00 02 50 01",
      "00 B0 00 00 10",
      "00 B0 00 10 00",
      "00 20 00 01 08 31 32 33 34 35 36 37 38",
      "00 A4 00 00 02 50 03",
      "00 B2 01 04 08",
      "00 A4 00 00 02 99 99",
      "00 CA 01 80 00",
      "80 FE 00 00",
  };
  for (const char* s : script) {
    SCOPED_TRACE(s);
    const Bytes apdu = H(s);
    EXPECT_EQ(Hex(transmit(apdu)), Hex(direct.process(apdu)));
  }
  // One APDU reached the token for each script line, so the driver adds none of its own, neither
  // at startup nor to fetch longer answers.
  EXPECT_EQ(device->apdus(), std::size(script));
  bus.clearLog();
  transmit(H("00 A4 04 00"));
  transmit(H("00 A4 04 00"), SCARD_PROTOCOL_T0);
  // The frame code follows the protocol argument, A1 for T=1 and A0 for T=0; the APDU itself is
  // passed on unchanged after its length, 00 04.
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"01 A1 00 04 00 A4 04 00", "01 A0 00 04 00 A4 04 00"}));
}

TEST_F(Token, AnAnswerLargerThanTheBufferGivesItsLength) {
  transmit(H("00 A4 00 00 02 50 00"));
  transmit(H("00 A4 00 00 02 50 02"));
  const Bytes read = H("00 B0 00 00 00 01 2A");  // Le 298: 300 bytes with the status word
  Bytes out(256);
  std::size_t len = out.size();
  EXPECT_EQ(reader().transmitCard(SCARD_PROTOCOL_T1, read.data(), read.size(), out.data(), len, 0),
            SCARD_E_INSUFFICIENT_BUFFER);
  // The failed call still reports the size needed, 298 data bytes plus 2 status bytes, so a caller
  // can retry with a larger buffer.
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(transmit(read).size(), 300u);
  // Broken exchanges give SCARD_E_UNEXPECTED.
  ScardResult rc = 0;
  bus.faults(kPath).errorStatus = 0x40;
  transmit(read, SCARD_PROTOCOL_T1, &rc);
  EXPECT_EQ(rc, SCARD_E_UNEXPECTED);
  transmit({}, SCARD_PROTOCOL_T1, &rc);
  EXPECT_EQ(rc, SCARD_E_INVALID_PARAMETER);
}

TEST_F(Token, MalformedTokenAnswersAreRefused) {
  reader();
  // A status answer without its 16th data byte is no status.
  device->shortStatus = 15;
  std::uint32_t state = 0;
  EXPECT_FALSE(reader().getCurrentStatus(state, true));
  // Succeeds without shortStatus being set back, so the shortened answer affects a single query.
  EXPECT_TRUE(reader().getCurrentStatus(state, true));
  EXPECT_EQ(state, SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
  // A power-on answer longer than an ATR is refused; the old ATR stays.
  const std::size_t atrLen = reader().getCard()->getAtrLen();
  // 34 bytes is one more than the 33 an ATR may have. This setting stays in force until the reset
  // below.
  device->powerOnAnswer = Bytes(34, 0x3B);
  EXPECT_FALSE(reader().powerCard());
  EXPECT_EQ(reader().getCard()->getAtrLen(), atrLen);
  device->powerOnAnswer.reset();
  EXPECT_TRUE(reader().powerCard());
}

TEST_F(Token, CardHandlesFollowTheReaderState) {
  auto handle = reader().getCard()->dupCard();
  // Tells two kinds of invalid handle apart: true when the card is still present but lost its
  // power, false when it is gone.
  bool reset = false;
  EXPECT_TRUE(handle->isValid(reset, true));
  EXPECT_FALSE(reset);
  // Powered off behind the handle's back: present but no longer valid.
  ASSERT_TRUE(reader().unpowerCard());
  EXPECT_FALSE(handle->isValid(reset, true));
  EXPECT_TRUE(reset);
  device->setCardPresent(false);
  EXPECT_FALSE(handle->isValid(reset, true));
  EXPECT_FALSE(reset);
}

TEST_F(Token, AnUnpluggedTokenFailsWithoutChangingTheRecord) {
  SCARD_READERSTATE_A rs{};
  reader().getStatus(&rs);
  bus.unplug(kPath);
  // Taken before the failing calls, so that any retry pause made by the driver would show up in
  // the comparison at the end.
  const std::uint64_t sleptBefore = clock.sleptMs();
  clock.advance(HKeyReader::kStatusCacheMs);
  SCARD_READERSTATE_A after = rs;
  EXPECT_FALSE(reader().getStatus(&after));
  EXPECT_EQ(after.dwEventState, rs.dwEventState);
  ScardResult rc = 0;
  transmit(H("00 A4 00 00 02 50 00"), SCARD_PROTOCOL_T1, &rc);
  EXPECT_EQ(rc, SCARD_E_UNEXPECTED);
  // A device gone from the bus is not tried again and again: one open per
  // command, no pauses.
  EXPECT_EQ(bus.stats().failedOpens, 2u);
  EXPECT_EQ(clock.sleptMs(), sleptBefore);
}

}  // namespace
