/*
 * Handles one framed host command at a time and answers with a status code and data put together
 * by HidAnswer. Presence, power, the pending PPS and the negotiated protocol carry over from one
 * command to the next. The host has to power the card on before it sends PPS or an APDU, and
 * powering on again discards what PPS had settled. Fault members set by a test replace the regular
 * answers on the way out.
 */
#include "TokenDevice.h"

#include "Card.h"

namespace hidsim {

namespace {
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kNoCard = 0xFE;
constexpr std::uint8_t kBadCommand = 0x02;
constexpr std::uint8_t kBadState = 0x03;
}  // namespace

TokenDevice::TokenDevice(cardsim::Profile profile)
    : card_(std::make_unique<cardsim::Card>(std::move(profile))) {}

// Putting the card back leaves it unpowered, so APDUs get kNoCard until the next 80.
void TokenDevice::setCardPresent(bool present) {
  present_ = present;
  if (!present) {
    powered_ = false;
    negotiated_ = 0;
    card_->powerOff();
  }
}

std::optional<Bytes> TokenDevice::onCommand(const Bytes& c) {
  if (c.size() < 5 || c[0] != 0x01)
    return HidAnswer(kBadCommand, {});  // never shorter than 5 bytes
  const std::size_t n = static_cast<std::size_t>(c[2]) << 8 | c[3];
  const Bytes data(c.begin() + 4, c.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  const Bytes& atr = card_->atr();
  switch (c[1]) {
    case 0x01: {
      Bytes s(16, 0);
      s[0] = 0x01;  // one slot
      // Bit 0 is presence and bit 1 power: 3 for a running card, 1 for one that is in but not
      // powered.
      s[15] = static_cast<std::uint8_t>((present_ ? 1 : 0) | (powered_ ? 2 : 0));
      if (shortStatus) {
        s.resize(*shortStatus);
        shortStatus.reset();
      }
      return HidAnswer(kOk, s);
    }
    case 0x02:
    case 0x07:
      if (n != 1) return HidAnswer(kBadCommand, {});
      return HidAnswer(kOk, {});
    case 0x80:
      if (n != 1) return HidAnswer(kBadCommand, {});
      if (!present_) return HidAnswer(kNoCard, {});
      if (!powered_)
        card_->powerOn();
      else
        card_->reset();
      powered_ = true;
      negotiated_ = 0;
      ppsHalf_ = false;
      if (powerOnAnswer) return HidAnswer(kOk, *powerOnAnswer);
      return HidAnswer(kOk, atr);
    case 0x81:
      if (powered_) card_->powerOff();
      powered_ = false;
      negotiated_ = 0;
      return HidAnswer(kOk, {});
    case 0x0A:
    case 0x0B: {
      if (!present_ || !powered_) return HidAnswer(kNoCard, {});
      // The XOR of the four bytes must be 0, as in FF 11 11 FF.
      if (n != 4 || data[0] != 0xFF || (data[0] ^ data[1] ^ data[2] ^ data[3]) != 0)
        return HidAnswer(kBadCommand, {});
      const std::uint32_t offered = kelpie::AtrProtocols(atr.data(), atr.size());
      // Same bit mask as negotiated_: low nibble 1 gives 2, 0 gives 1, and other values give 0,
      // which is refused.
      const std::uint32_t wanted = (data[1] & 0x0F) == 1 ? 2u : (data[1] & 0x0F) == 0 ? 1u : 0u;
      // Without TD1 the card speaks T=0 only.
      if (!wanted || !((offered ? offered : 1u) & wanted)) return HidAnswer(kBadCommand, {});
      const std::uint8_t ta1 = kelpie::AtrTA1(atr.data(), atr.size());
      if ((data[1] & 0x10) && data[2] != ta1 && !(ta1 == 0 && (data[2] == 0x11 || data[2] == 0)))
        return HidAnswer(kBadCommand, {});
      if (c[1] == 0x0A) {
        pps_ = data;
        ppsHalf_ = true;
      } else {
        // The second half must repeat the first byte for byte; only then does the protocol become
        // binding for APDUs.
        if (!ppsHalf_ || data != pps_) return HidAnswer(kBadState, {});
        ppsHalf_ = false;
        negotiated_ = wanted;
      }
      if (ppsAnswer) return HidAnswer(kOk, *ppsAnswer);
      return HidAnswer(kOk, data);
    }
    case 0xA0:
    case 0xA1: {
      if (!present_ || !powered_) return HidAnswer(kNoCard, {});
      const std::uint32_t proto = c[1] == 0xA0 ? 1u : 2u;
      const std::uint32_t offered = kelpie::AtrProtocols(atr.data(), atr.size());
      // With negotiated_ still 0, either protocol the ATR offers will do.
      if (!((offered ? offered : 1u) & proto) || (negotiated_ && negotiated_ != proto) || n == 0)
        return HidAnswer(kBadCommand, {});
      ++apdus_;
      if (apduAnswer) {
        // Copied out before the reset, as the fault serves one APDU; the card itself does not see
        // that APDU, though it is counted.
        const Bytes a = *apduAnswer;
        apduAnswer.reset();
        return HidAnswer(kOk, a);
      }
      return HidAnswer(kOk, card_->process(data));
    }
    case 0xB0: return std::nullopt;
    case 0xFE:
    case 0xFF: return HidAnswer(kOk, {});
    default: return HidAnswer(kBadCommand, {});
  }
}

}  // namespace hidsim
