/*
 * Drives a contact-chip token by framing each request in command() and turning the answers into
 * card state. A power-on answer goes through takeAtr, which creates or updates card_. getStatus
 * compares the slot's status bits with card_ and drops, starts up or resets the card until the two
 * agree. The result of the last status exchange is cached with its time, and setting that time to
 * 0 makes the next check ask the device. A power-on ends any earlier negotiation, so negotiateCard
 * has to run again after it.
 */
#include "HKeyReader.h"

#include <algorithm>
#include <cstring>

#include "Clock.h"
#include "Log.h"

namespace kelpie {

HKeyReader::HKeyReader(CSCardContext* context, const HidDeviceInfo& device, int index,
                       const std::string& prefix, const std::string& model)
    : CSCardReader(context, device, index, prefix, model) {
  // A deferred start-up is only flagged here and runs in the first getCurrentStatus. A failed one
  // still leaves a usable object: getStatus calls startup() again when it sees a card and has no
  // card_.
  if (startupDeferred())
    pendingStartup_ = true;
  else if (!startup())
    hid_EncTrace(1, "HKeyReader::HKeyReader(): start-up failed on %s", device.path.c_str());
}

HKeyReader::~HKeyReader() { shutdown(); }

std::vector<std::uint8_t> HKeyReader::Frame(std::uint8_t code, const std::uint8_t* data,
                                            std::size_t length) {
  // For code 0x80 with one zero byte the frame is 01 80 00 01 00. For code 0x81 without data it is
  // 01 81 00 00 00: the length field says 0 although a filler byte follows.
  std::vector<std::uint8_t> f(4 + (length ? length : 1), 0x00);
  f[0] = 0x01;
  f[1] = code;
  f[2] = static_cast<std::uint8_t>(length >> 8);
  f[3] = static_cast<std::uint8_t>(length & 0xFF);
  if (length) std::copy(data, data + length, f.begin() + 4);
  return f;
}

bool HKeyReader::command(std::uint8_t code, const std::uint8_t* in, std::size_t inLen,
                         std::vector<std::uint8_t>* data, bool read) {
  // The length field has two bytes, so a longer input would be sent with a truncated length.
  if (inLen > 0xFFFF) return false;
  std::vector<std::uint8_t> frame = Frame(code, in, inLen);
  // Frame and answer can carry APDU data, so each gets its guard before the exchange, ahead of the
  // early return.
  ScopedWipe wipeFrame(frame);
  std::vector<std::uint8_t> answer;
  ScopedWipe wipeAnswer(answer);
  if (!sendRawCommand(frame.data(), frame.size(), &answer, read)) return false;
  if (read && data) {
    // sendRawCommand has checked that 4 + length bytes came.
    const std::size_t n = Be16(answer.data() + 2);
    // Length bytes 00 10 give n = 16 and copy answer bytes 4 to 19. Anything the report padding
    // adds after them is left out.
    data->assign(answer.begin() + 4, answer.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

bool HKeyReader::takeAtr(const std::vector<std::uint8_t>& atr) {
  // An oversized answer is refused before card_ is touched, while a mute card below is still
  // recorded as present.
  if (atr.size() > kMaxAtrSize) {
    hid_EncTrace(1, "HKeyReader: power-on answer of %zu bytes is not an ATR", atr.size());
    return false;
  }
  // ISO/IEC 7816-3: an ATR starts with TS 3B (direct) or 3F (inverse).
  if (atr.empty() || (atr[0] != 0x3B && atr[0] != 0x3F)) {
    hid_EncTrace(1, "HKeyReader: power-on answer of %zu bytes is no ATR: the card is mute",
                 atr.size());
    // The card is there but mute: no ATR is kept, the next connection
    // powers it on again.
    if (card_)
      card_->updateAtr(nullptr, 0);
    else
      card_ = std::make_unique<CSCardCard>(this, nullptr, 0);
    card_->present = true;
    card_->powered = false;
    card_->negotiated = false;
    return false;
  }
  if (card_)
    card_->updateAtr(atr.data(), atr.size());
  else
    card_ = std::make_unique<CSCardCard>(this, atr.data(), atr.size());
  card_->present = true;
  card_->powered = true;
  card_->negotiated = false;
  return true;
}

bool HKeyReader::startup() {
  hid_EncTrace(3, "HKeyReader::startup()");
  // A reader already started skips the power-off; shutdown() clears started_, so the next start-up
  // sends it again.
  if (!started_ && !command(kPowerOff, nullptr, 0, nullptr)) return false;
  const std::uint8_t zero = 0;
  std::vector<std::uint8_t> atr;
  noteReset();
  // The chain stops at the first failure, so power-on is sent only after both start-up commands
  // went through. With a mute card it ends in false, but takeAtr has already set card_.
  if (!command(kStartup2, &zero, 1, nullptr) || !command(kStartup3, &zero, 1, nullptr) ||
      !command(kPowerOn, &zero, 1, &atr) || !takeAtr(atr))
    return false;
  started_ = true;
  lastStatusTime_ = 0;
  return true;
}

bool HKeyReader::shutdown() {
  started_ = false;
  return true;
}

bool HKeyReader::getCurrentStatus(std::uint32_t& state, bool force) {
  if (pendingStartup_) {
    // Cleared before the attempt, so a failed deferred start-up is not repeated by every status
    // check.
    pendingStartup_ = false;
    if (!startup()) hid_EncTrace(1, "HKeyReader::getCurrentStatus(): start-up failed");
  }
  const std::uint64_t now = get_elapsed_time();
  // Only a powered card is answered from the cache; an empty slot or a mute card is asked about
  // each time. With a check stored at 5000, a call at 5999 gets the cached state and one at 6000
  // goes to the device.
  if (!force && card_ && card_->powered && lastStatusTime_ != 0 &&
      now - lastStatusTime_ < kStatusCacheMs) {
    state = lastState_;
    return true;
  }
  hid_EncTrace(5, "HKeyReader::getCurrentStatus(): rechecking: %d...", force ? 1 : 0);
  std::vector<std::uint8_t> data;
  if (!command(kSlotStatus, nullptr, 0, &data)) return false;
  if (data.size() != kStatusDataBytes) {
    hid_EncTrace(1, "HKeyReader::getCurrentStatus(): status answer of %zu bytes", data.size());
    return false;
  }
  // A value of 0x03 means present and powered, 0x01 present without power, 0x00 an empty slot.
  const std::uint8_t bits = data[kStatusDataBytes - 1];
  const bool present = bits & 0x01;
  lastPowered_ = (bits & 0x02) != 0;
  std::uint32_t s = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  if (present) {
    if (!card_ || card_->getAtrLen() == 0)
      s |= SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
    else
      s |= lastPowered_ ? SCARD_STATE_INUSE : SCARD_STATE_UNPOWERED;
  }
  lastState_ = state = s;
  // Zero is reserved for "nothing cached", so a clock reading of 0 is stored as 1.
  lastStatusTime_ = now ? now : 1;
  return true;
}

// True means that the state changed against rs->dwCurrentState, not that the call worked: a failed
// status exchange also gives false.
bool HKeyReader::getStatus(SCARD_READERSTATE_A* rs) {
  SCARD_READERSTATE_A local{};
  if (!rs) rs = &local;
  std::uint32_t st = 0;
  if (!getCurrentStatus(st, false)) return false;
  if (card_ && !(st & SCARD_STATE_PRESENT)) {
    card_.reset();
    ++events_;
  }
  if (!card_ && (st & SCARD_STATE_PRESENT)) {
    // The result is not needed, because the forced check below reads what start-up achieved. A
    // mute card leaves a card_ without ATR and is reported as such.
    startup();
    ++events_;
    if (!getCurrentStatus(st, true)) return false;
  } else if (card_ && !lastPowered_) {
    // A known card that has lost power is powered again, so a status call can reset the card and
    // end its negotiation.
    resetCard();
    if (!getCurrentStatus(st, true)) return false;
  }
  const bool present = st & SCARD_STATE_PRESENT;
  rs->cbAtr = 0;
  if (card_) {
    card_->present = present;
    card_->powered = lastPowered_;
    rs->cbAtr = static_cast<std::uint32_t>(card_->getAtrLen());
    // This copy relies on takeAtr refusing any ATR above kMaxAtrSize.
    std::memcpy(rs->rgbAtr, card_->getAtr(), card_->getAtrLen());
  }
  std::uint32_t state = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  if (present) {
    if (rs->cbAtr == 0)
      state |= SCARD_STATE_MUTE;
    else
      state |= lastPowered_ ? SCARD_STATE_INUSE : SCARD_STATE_UNPOWERED;
  }
  rs->dwEventState = EventState(state, rs->dwCurrentState, events_);
  return (rs->dwEventState & SCARD_STATE_CHANGED) != 0;
}

bool HKeyReader::verifyTagPresent() {
  SCARD_READERSTATE_A blank{};
  // The return value tells of a change, not of presence, so it is ignored. If the exchange fails,
  // the zeroed event state reads as no card.
  getStatus(&blank);
  return (blank.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool HKeyReader::powerCard() {
  hid_EncTrace(3, "HKeyReader::powerCard()");
  noteReset();
  const std::uint8_t zero = 0;
  std::vector<std::uint8_t> atr;
  return command(kPowerOn, &zero, 1, &atr) && takeAtr(atr);
}

bool HKeyReader::unpowerCard() {
  hid_EncTrace(3, "HKeyReader::unpowerCard()");
  noteReset();
  if (!command(kPowerOff, nullptr, 0, nullptr)) return false;
  if (card_) {
    card_->powered = false;
    card_->negotiated = false;
  }
  lastStatusTime_ = 0;
  return true;
}

bool HKeyReader::resetCard() {
  // Power-on is tried even when power-off failed, and its answer alone decides the result.
  unpowerCard();
  return powerCard();
}

bool HKeyReader::negotiateCard() {
  if (!card_) return false;
  if (!card_->powered) {
    unpowerCard();
    powerCard();
  }
  if (card_->negotiated) return true;
  // The request is FF, then 0x10 (a rate byte follows) plus the protocol number, then TA1, then
  // the XOR of these three. For T=1 and TA1 = 0x95 it is FF 11 95 7B.
  std::uint8_t pps[4] = {
      0xFF, static_cast<std::uint8_t>(card_->protocol == SCARD_PROTOCOL_T1 ? 0x11 : 0x10),
      card_->getAtrTA1(), 0};
  pps[3] = static_cast<std::uint8_t>(pps[0] ^ pps[1] ^ pps[2]);
  hid_EncTraceMem(3, "HKeyReader::negotiateCard(): PPS", pps, sizeof pps);
  noteReset();
  // An answer that carries data echoes the PPS (ISO/IEC 7816-3: accepted
  // as asked); anything else is another command's answer.
  std::vector<std::uint8_t> echo1, echo2;
  auto echoes = [&](const std::vector<std::uint8_t>& e) {
    return e.empty() || (e.size() == sizeof pps && std::equal(e.begin(), e.end(), pps));
  };
  if (command(kPps1, pps, sizeof pps, &echo1) && command(kPps2, pps, sizeof pps, &echo2) &&
      echoes(echo1) && echoes(echo2)) {
    card_->negotiated = true;
    return true;
  }
  // A card whose negotiation failed is unpowered, so the next call starts from a fresh power-on.
  unpowerCard();
  return false;
}

ScardResult HKeyReader::transmitCard(std::uint32_t protocol, const std::uint8_t* send,
                                     std::size_t sendLen, std::uint8_t* recv, std::size_t& recvLen,
                                     std::uint32_t /*timeout*/) {
  if (!send || sendLen == 0 || sendLen > 0xFFFF) return SCARD_E_INVALID_PARAMETER;
  std::vector<std::uint8_t> data;
  ScopedWipe wipeData(data);
  // Every protocol other than T=0 is sent as T=1.
  if (!command(protocol == SCARD_PROTOCOL_T0 ? kApduT0 : kApduT1, send, sendLen, &data))
    return SCARD_E_UNEXPECTED;
  // recvLen comes in as the room in recv and goes out as the size needed. The card has already run
  // the command by now, so calling again with a larger buffer runs it a second time.
  if (data.size() > recvLen || (!recv && !data.empty())) {
    recvLen = data.size();
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (!data.empty()) std::memcpy(recv, data.data(), data.size());
  recvLen = data.size();
  return SCARD_S_SUCCESS;
}

ScardResult HKeyReader::scardControl(std::uint32_t code, const std::uint8_t* /*in*/,
                                     std::size_t /*inLen*/, std::uint8_t* /*out*/,
                                     std::size_t& outLen) {
  // Answers are read only to complete the exchange and are then discarded. A known code reports
  // success with no output whatever the exchange gave.
  std::vector<std::uint8_t> dropped;
  switch (code) {
    case 0x312000: command(kControl0, nullptr, 0, nullptr, false); break;
    case 0x312004: command(kControl4, nullptr, 0, &dropped); break;
    case 0x312008: command(kControl8, nullptr, 0, &dropped); break;
    default: return SCARD_E_INVALID_PARAMETER;
  }
  outLen = 0;
  return SCARD_S_SUCCESS;
}

}  // namespace kelpie
