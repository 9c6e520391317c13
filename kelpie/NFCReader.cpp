/*
 * Drives a contactless card through an NFC controller by wrapping controller commands in fixed or
 * built frames and unwrapping the checksummed answers. getStatus() is the centre: it checks a
 * powered card cheaply through verifyTagPresent(), or otherwise configures, polls and activates,
 * then fills in the reader state. transmitCard() carries ordinary APDUs and raw controller
 * commands; MIFARE pseudo-APDUs branch off to transmitCardMifare() and come back through
 * transmitCard() as raw commands. The card's present and powered flags, lastContact_, targetType_
 * and mifareMode_ are shared by these paths, and clearing powered is how the code forces a fresh
 * poll.
 */
#include "NFCReader.h"

#include <algorithm>
#include <cstring>

#include "Clock.h"
#include "Log.h"

namespace kelpie {

namespace {

using Frame38 = std::array<std::uint8_t, NFCReader::kFixedFrame>;

// Bytes 0-21 of every command frame, then bytes 22 onward of the table.
Frame38 fixedFrame(std::uint8_t len23, std::initializer_list<std::uint8_t> tail,
                   bool lengthAt5 = true) {
  // Byte 3 counts the bytes from index 4 to the end of the controller frame, which is its data
  // length plus 23. A tail of 00 04 FC D4 14 01 FF 18 00 has 4 data bytes, so len23 is 0x1B (27)
  // and the frame ends before index 31; the rest stays zero.
  Frame38 f{};
  const std::uint8_t head[22] = {
      0x01, 0x01, 0x00, len23, 0x6F, static_cast<std::uint8_t>(lengthAt5 ? 0x04 : 0x00),
      0x00, 0x00, 0x00, 0x01,  0x01, 0x00,
      0x00, 0x00, 0xFF, 0xFF,  0xA0, 0x00,
      0x00, 0xFF, 0xFF, 0xFF};
  std::memcpy(f.data(), head, sizeof head);
  std::size_t i = 22;
  // There is no bounds check here, so a tail may hold at most kFixedFrame - 22 bytes.
  for (std::uint8_t b : tail) f[i++] = b;
  return f;
}

// First payload byte of the controller answers accepted below. The code checked next to it is the
// command's own code plus one: 0x40 is answered by 0x41, 0x32 by 0x33.
constexpr std::uint8_t kD5 = 0xD5;

}  // namespace

// sendFrame() indexes this table with the Frame value, so the rows must stay in the order of the
// enumerators. In each complete row the length and its checksum add up to 0 modulo 256, as do the
// data from D4 on and the byte after them: 04 + FC, and D4 + 14 + 01 + FF + 18 = 0x200. The row
// with zero lengths is only a template that transmitCard() completes.
const std::array<Frame38, 13>& NFCReader::Commands() {
  static const std::array<Frame38, 13> commands = {
      fixedFrame(0x1B, {0x00, 0x04, 0xFC, 0xD4, 0x14, 0x01, 0xFF, 0x18, 0x00}),
      fixedFrame(0x1C, {0x00, 0x05, 0xFB, 0xD4, 0x60, 0x0E, 0x01, 0x20, 0x9D, 0x00}),
      fixedFrame(0x1C, {0x00, 0x05, 0xFB, 0xD4, 0x60, 0x01, 0x01, 0x23, 0xA7, 0x00}),
      fixedFrame(0x1D, {0x00, 0x06, 0xFA, 0xD4, 0x60, 0x01, 0x01, 0x20, 0x23, 0x87, 0x00}),
      fixedFrame(0x22, {0x00, 0x0B, 0xF5, 0xD4, 0x60, 0x01, 0x01, 0x20, 0x23, 0x04, 0x03, 0x02,
                        0x01, 0x00, 0x7D, 0x00}),
      fixedFrame(0x00, {0x00, 0x00, 0x00, 0xD4, 0x40, 0x01}, false),
      fixedFrame(0x1A, {0x00, 0x03, 0xFD, 0xD4, 0x00, 0x06, 0x26, 0x00}),
      fixedFrame(0x1A, {0x00, 0x03, 0xFD, 0xD4, 0x44, 0x00, 0xE8, 0x00}),
      fixedFrame(0x1A, {0x00, 0x03, 0xFD, 0xD4, 0x12, 0x04, 0x16, 0x00}),
      fixedFrame(0x1A, {0x00, 0x03, 0xFD, 0xD4, 0x12, 0x34, 0xE6, 0x00}),
      fixedFrame(0x1B, {0x00, 0x04, 0xFC, 0xD4, 0x4A, 0x02, 0x00, 0xE0, 0x00}),
      // RFConfiguration, item 01 (RF field): off, on.
      fixedFrame(0x1B, {0x00, 0x04, 0xFC, 0xD4, 0x32, 0x01, 0x00, 0xF9, 0x00}),
      fixedFrame(0x1B, {0x00, 0x04, 0xFC, 0xD4, 0x32, 0x01, 0x01, 0xF8, 0x00}),
  };
  return commands;
}

// The expected answer to the SAM configuration, padded with zeros to the full frame size.
// do_sam_cfg() compares all of it, so the padding has to match too.
const std::array<std::uint8_t, NFCReader::kFixedFrame>& NFCReader::Responses() {
  static const Frame38 ack = [] {
    Frame38 a{};
    const std::uint8_t head[] = {0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD5, 0x15, 0x16, 0x00};
    std::memcpy(a.data(), head, sizeof head);
    return a;
  }();
  return ack;
}

// A status that is not listed, including 0x00, gives SCARD_E_UNEXPECTED, so this is meant for
// failure codes only.
ScardResult mapSCardError(std::uint8_t status) {
  switch (status) {
    case 0x01: return SCARD_W_REMOVED_CARD;
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x0A:
    case 0x0B: return SCARD_F_COMM_ERROR;
    case 0x07:
    case 0x09:
    case 0x0E: return SCARD_E_NO_MEMORY;
    default: return SCARD_E_UNEXPECTED;
  }
}

// Finds the controller's data inside a raw answer and checks both checksums. On success the
// payload points into reply, so it is valid only until that vector is changed or reused for
// another command; on failure the outputs are left alone. A length of zero can succeed, which is
// why callers test len before they read the payload.
bool ControllerPayload(const std::vector<std::uint8_t>& reply, const std::uint8_t** payload,
                       std::size_t* length) {
  if (reply.size() < 4) return false;
  // Bytes 2 and 3 give, high byte first, the count of bytes after them. Everything later is
  // bounded by end, not by reply.size(), so padding after the frame is never read as data.
  const std::size_t end = 4 + Be16(reply.data() + 2);
  // The minimum of 20 makes indexes 15 to 19 readable for the short form; the extended form needs
  // index 22 and is checked again for that.
  if (end > reply.size() || end < 20 || reply[15] != 0x00 || reply[16] != 0xFF) return false;
  std::size_t tfi, len;
  // 0xFF in the length position marks an extended frame, with a two-byte length at 19 and data
  // from 22. Otherwise this byte is the length itself and data starts at 19: for D5 61 00 it is
  // 03, byte 18 is FD, and the closing checksum CA sits at 22.
  if (reply[17] == 0xFF) {
    if (end < 23) return false;
    len = Be16(reply.data() + 19);
    tfi = 22;
    // LENM + LENL + LCS = 0.
    if (static_cast<std::uint8_t>(reply[19] + reply[20] + reply[21]) != 0) return false;
  } else {
    len = reply[17];
    tfi = 19;
    // LEN + LCS = 0.
    if (static_cast<std::uint8_t>(reply[17] + reply[18]) != 0) return false;
  }
  // TFI, the data and DCS sum to 0; DCS lies within the answer.
  if (tfi + len >= end) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = tfi; i <= tfi + len; ++i) sum = static_cast<std::uint8_t>(sum + reply[i]);
  if (sum != 0) return false;
  *payload = reply.data() + tfi;
  *length = len;
  return true;
}

NFCReader::NFCReader(CSCardContext* context, const HidDeviceInfo& device, int index,
                     const std::string& prefix, const std::string& model)
    : CSCardReader(context, device, index, prefix, model) {
  hid_EncTrace(3, "NFCReader->Starting up: '%s'", device.path.c_str());
  // Deferred: the first status query configures the controller.
  if (!startupDeferred()) startup();
  hid_EncTrace(3, "NFCReader->Started up");
}

NFCReader::~NFCReader() {
  hid_EncTrace(3, "~NFCReader->Shutting down");
  // During destruction this call runs NFCReader's own shutdown(), even if a derived class
  // overrides it.
  shutdown();
  hid_EncTrace(3, "~NFCReader->Shut down");
}

bool NFCReader::shutdown() {
  hid_EncTrace(3, "NFCReader->shutdown()");
  return true;
}

bool NFCReader::sendFrame(Frame f, std::vector<std::uint8_t>* reply) {
  return sendRawCommand(Commands()[f].data(), kFixedFrame, reply, true);
}

bool NFCReader::do_sam_cfg() {
  hid_EncTrace(3, "NFCReader->do_sam_cfg()");
  std::vector<std::uint8_t> reply;
  if (!sendFrame(kSamConfig, &reply)) {
    hid_EncTrace(1, "NFCReader->do_sam_cfg():sendRawCommand error");
    return false;
  }
  // The answer sits after 14 leading bytes and is compared as raw bytes, without
  // ControllerPayload(); a shorter reply counts as failure before memcmp could read past it.
  const bool ok = reply.size() >= 14 + kFixedFrame &&
                  std::memcmp(reply.data() + 14, Responses().data(), kFixedFrame) == 0;
  hid_EncTrace(3, "NFCReader->do_sam_cfg(): exit: %d", ok ? 1 : 0);
  return ok;
}

bool NFCReader::powerCard() {
  hid_EncTrace(3, "NFCReader->powerCard()");
  // The return value is ignored on purpose: it tells whether the state changed, not whether the
  // card is usable. The flags left on card_ give the answer.
  getStatus(nullptr);  // a card not powered is polled and activated
  return card_ && card_->present && card_->powered;
}

bool NFCReader::switchField(bool on) {
  std::vector<std::uint8_t> reply;
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
  // A frame that was merely delivered is not enough; the field counts as switched only when the
  // controller answers D5 33.
  return sendFrame(on ? kFieldOn : kFieldOff, &reply) && ControllerPayload(reply, &p, &len) &&
         len >= 2 && p[0] == kD5 && p[1] == 0x33;
}

bool NFCReader::unpowerCard() {
  hid_EncTrace(3, "NFCReader->unpowerCard()");
  noteReset();  // the next use selects the card anew
  // Cleared before the field is touched, so even when switching fails the next getStatus() polls
  // and activates the card instead of taking it for powered.
  if (card_) card_->powered = false;
  // The card lives on the field: only a field switched off for a while
  // makes it forget what a client left (a verified PIN, a chosen key).
  const bool off = switchField(false);
  clock().sleepMs(kFieldOffMs);
  // Attempted even when switching off failed, so that a failed first step does not keep the field
  // from being switched on again. Both results are combined only at the end.
  const bool on = switchField(true);
  if (!off || !on) hid_EncTrace(1, "NFCReader->unpowerCard(): the field did not switch");
  return off && on;
}

bool NFCReader::resetCard() {
  hid_EncTrace(3, "NFCReader->resetCard()");
  return unpowerCard() && powerCard();
}

bool NFCReader::getCurrentStatus(std::uint32_t& state, bool force) {
  hid_EncTrace(5, "NFCReader->getCurrentStatus(), bForce=%d", force ? 1 : 0);
  SCARD_READERSTATE_A local{};
  getStatus(&local);
  // When getStatus() gives up early it does not write the structure, so the zeroed local yields a
  // state of 0. The method still returns true.
  state = local.dwEventState;
  return true;
}

// Returns whether the resulting state carries SCARD_STATE_CHANGED, so false means either no change
// or a failed exchange. The early failure returns leave both rs and the stored card flags as they
// were. With a null rs the comparison is made against a current state of 0.
bool NFCReader::getStatus(SCARD_READERSTATE_A* rs) {
  SCARD_READERSTATE_A local{};
  if (!rs) rs = &local;
  hid_EncTrace(5, "NFCReader->getStatus(), state=0x%p", static_cast<void*>(rs));
  bool inserted = false, powered = false;
  // Whether the card was there before this query: a card found gone counts
  // an event however it was found gone.
  const bool wasPresent = card_ && card_->present;
  if (card_ && card_->present && card_->powered) {
    inserted = verifyTagPresent();
    // A tag can be present without being active; powered then comes out false and the next query
    // takes the polling branch to activate it.
    powered = inserted && card_->powered;
  } else {
    std::vector<std::uint8_t> reply;
    if (!do_sam_cfg()) return false;
    hid_EncTrace(5, "NFCReader->getStatus(), sending ENABLE_RATS");
    if (!sendFrame(kRatsOn, &reply)) return false;
    hid_EncTrace(5, "NFCReader->getStatus(), sending AUTO_POLL");
    if (!sendFrame(kAutoPoll, &reply)) return false;
    clock().sleepMs(kPollPauseMs);
    const std::uint8_t* p = nullptr;
    std::size_t len = 0;
    // A poll answer is D5 61, the number of targets, then for each target a type, a length and
    // that many bytes.
    if (!ControllerPayload(reply, &p, &len) || len < 3 || p[0] != kD5 || p[1] != 0x61) {
      hid_EncTrace(1, "NFCReader->getStatus(), malformed poll reply");
      return false;
    }
    const int targets = p[2];
    hid_EncTrace(5, "NFCReader->getStatus(), targets=%d", targets);
    std::size_t at = 3;
    for (int i = 0; i < targets; ++i) {
      // The first test guards the read of the length byte in the second. With one target of 5 data
      // bytes, len is 10 and at is 3: 3 + 2 + 5 = 10 just fits.
      if (at + 2 > len || at + 2 + p[at + 1] > len) {
        hid_EncTrace(1, "NFCReader->getStatus(), target %d beyond the reply", i);
        return false;
      }
      const std::uint8_t type = p[at];
      const std::uint8_t n = p[at + 1];
      const std::uint8_t* data = p + at + 2;
      hid_EncTrace(5, "NFCReader->getStatus(), target=%d, type=0x%02X, len=%d", i, type, n);
      const bool typeA = type == 0x10 || type == 0x20;
      const bool typeB = type == 0x03 || type == 0x23;
      if (typeA || typeB) {
        // The card object is created once and kept after removal, when only its flags are cleared;
        // a later poll refreshes its data in place.
        if (!card_) {
          hid_EncTrace(5, typeA ? "NFCReader->getStatus(), type A: new card"
                                : "NFCReader->getStatus(), type B: new card");
          card_ = std::make_unique<CSCardNfcCard>(this);
          ++events_;
        } else {
          hid_EncTrace(5, typeA ? "NFCReader->getStatus(), type A: updateAts..."
                                : "NFCReader->getStatus(), type B: updateAts...");
        }
        // Relies on card_ holding the CSCardNfcCard created above; a different card type stored
        // there would make this cast invalid.
        auto* nfc = static_cast<CSCardNfcCard*>(card_.get());
        if (typeA)
          nfc->updateAts(data, n);
        else
          nfc->updateAtqb(data, n);
        inserted = powered = true;
        targetType_ = type;
        // Type 0x10 does not end the search, so a later target of another known type replaces its
        // data and targetType_. Types 10 then 20 therefore end with 0x20, just as 20 then 10 does.
        if (type != 0x10) break;
      } else {
        hid_EncTrace(5, "NFCReader->getStatus(), unrecognized type");
      }
      at += 2u + n;
    }
  }
  // Reset first so that an absent card reports no ATR, even if the caller's structure still holds
  // an older one.
  rs->cbAtr = 0;
  if (inserted && card_) {
    hid_EncTrace(5, "NFCReader->getStatus(), card inserted");
    card_->powered = powered;
    card_->present = inserted;
    rs->cbAtr = static_cast<std::uint32_t>(card_->getAtrLen());
    // The card's ATR must fit in rgbAtr; the length is not limited here.
    std::memcpy(rs->rgbAtr, card_->getAtr(), card_->getAtrLen());
  } else if (card_) {
    hid_EncTrace(5, "NFCReader->getStatus(), card NOT inserted");
    // Counted only on the step from present to absent, so repeated queries of an empty reader do
    // not add events.
    if (wasPresent) ++events_;
    card_->powered = card_->present = false;
  }
  std::uint32_t state = inserted ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  // A card that is there but gave no ATR is reported as mute.
  if (inserted && rs->cbAtr == 0) state |= SCARD_STATE_MUTE;
  rs->dwEventState = EventState(state, rs->dwCurrentState, events_);
  return (rs->dwEventState & SCARD_STATE_CHANGED) != 0;
}

bool NFCReader::verifyTagPresent() {
  hid_EncTrace(5, "NFCReader->verifyTagPresent()");
  if (card_ && (!card_->present || !card_->powered)) lastContact_ = 0;
  // For this type no command is sent, so its removal shows only after a fresh poll. That needs
  // powered to be cleared first, as unpowerCard() and forceVerifyTagPresent() do.
  if (targetType_ == 0x10) {
    hid_EncTrace(3, "verifyTagPresent: MIFARE TAG: reporting always present");
    return true;
  }
  const std::uint64_t now = get_elapsed_time();
  bool result = false;
  // Zero means no known contact. The limit is inclusive: after a contact at 1000, the cache still
  // answers at exactly 1000 + kContactCacheMs.
  if (lastContact_ != 0 && !(lastContact_ + kContactCacheMs < now)) {
    hid_EncTrace(5, "verifyTagPresent: CACHED TAG PRESENT!");
    // Takes the stored flag instead of plain true, because an answer that the tag is gone also
    // renews lastContact_ and must not turn into "present" on the next call.
    result = card_ && card_->present;
  } else {
    std::vector<std::uint8_t> reply;
    const std::uint8_t* p = nullptr;
    std::size_t len = 0;
    // A failed or malformed exchange returns before lastContact_ is renewed, so the next call asks
    // the controller again instead of using the cache.
    if (!sendFrame(kDiagnose, &reply) || !ControllerPayload(reply, &p, &len) || len < 3 ||
        p[0] != kD5 || p[1] != 0x01)
      return false;
    lastContact_ = now;
    const std::uint8_t r = p[2];
    if (r == 0x00) {
      hid_EncTrace(5, "verifyTagPresent: Tag present and active");
      if (card_) card_->powered = card_->present = true;
      result = true;
    } else if (r == 0x13) {
      hid_EncTrace(5, "verifyTagPresent: Tag present but NOT active");
      if (card_) {
        card_->present = true;
        // Outside MIFARE mode an inactive tag is marked unpowered, which sends the next
        // getStatus() to the poll. In MIFARE mode it stays powered, so the tag is not activated
        // anew between commands.
        card_->powered = mifareMode_;
      }
      result = true;
    } else {
      hid_EncTrace(5, "verifyTagPresent: Tag NOT present (status: 0x%02X)", r);
      if (card_) card_->present = card_->powered = mifareMode_;
      result = false;
    }
  }
  hid_EncTrace(5, "verifyTagPresent: exit: %d", result ? 1 : 0);
  return result;
}

// Polls for the card regardless of the cache. Clearing powered makes getStatus() skip
// verifyTagPresent(), and the earlier contact time is put back afterwards. If the poll itself
// fails, local stays zero and the card counts as absent.
bool NFCReader::forceVerifyTagPresent() {
  hid_EncTrace(5, "NFCReader->forceVerifyTagPresent()");
  const std::uint64_t saved = lastContact_;
  lastContact_ = 0;
  if (card_) card_->powered = false;
  SCARD_READERSTATE_A local{};
  getStatus(&local);
  lastContact_ = saved;
  hid_EncTrace(5, "NFCReader->forceVerifyTagPresent(): exit");
  return (local.dwEventState & SCARD_STATE_PRESENT) != 0;
}

ScardResult NFCReader::scardControl(std::uint32_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                                    std::size_t&) {
  return SCARD_E_INVALID_PARAMETER;
}

ScardResult NFCReader::transmitCard(std::uint32_t protocol, const std::uint8_t* send,
                                    std::size_t sendLen, std::uint8_t* recv, std::size_t& recvLen,
                                    std::uint32_t timeout) {
  hid_EncTrace(5, "NFCReader->transmitCard():");
  if (!send || sendLen == 0) return SCARD_E_INVALID_PARAMETER;
  // FF FF introduces a raw controller command after a five-byte header; a third byte of 0x10
  // selects the MIFARE commands instead.
  const bool pass = sendLen >= 5 && send[0] == 0xFF && send[1] == 0xFF;
  if (pass && send[2] == 0x10)
    return transmitCardMifare(protocol, send, sendLen, recv, recvLen, timeout);
  // n is the length of the controller data. An ordinary APDU gets the three bytes D4 40 01 in
  // front; a raw command brings its own first bytes and loses only its header.
  const std::size_t n = pass ? sendLen - 5 : sendLen + 3;
  if ((pass && n < 2) || n + 23 > 0xFFFF) return SCARD_E_INVALID_PARAMETER;

  // Holds 25 bytes of header, n of data, a checksum and a closing zero. For a 5-byte APDU n is 8:
  // 35 bytes in all, 0x1F in byte 3, 0x15 in byte 5, 08 and F8 in bytes 23 and 24, and the
  // checksum at 33.
  std::vector<std::uint8_t> frame(n + 27, 0);
  ScopedWipe wipeFrame(frame);
  // Copies the header together with D4 40 01 at 25 to 27. An ordinary APDU keeps those three and
  // follows at 28; a raw command overwrites them, with n = 2 by its two bytes and the checksum.
  std::memcpy(frame.data(), Commands()[kDataExchange].data(), 28);
  frame[2] = static_cast<std::uint8_t>((n + 23) >> 8);
  frame[3] = static_cast<std::uint8_t>((n + 23) & 0xFF);
  const std::uint32_t le = static_cast<std::uint32_t>(n + 13);
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<std::uint8_t>(le >> (8 * i));
  frame[22] = static_cast<std::uint8_t>(n >> 8);
  frame[23] = static_cast<std::uint8_t>(n & 0xFF);
  frame[24] = static_cast<std::uint8_t>(-(frame[22] + frame[23]));
  if (pass)
    std::memcpy(frame.data() + 25, send + 5, n);
  else
    std::memcpy(frame.data() + 28, send, sendLen);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + frame[25 + i]);
  frame[25 + n] = static_cast<std::uint8_t>(-sum);
  frame[26 + n] = 0x00;

  // The result is not tested, because the exchange below reports a missing card itself.
  if (!card_ || !card_->powered) powerCard();
  hid_EncTraceApdu(5, "NFCReader->transmitCard(): APDU", send, sendLen);
  std::vector<std::uint8_t> reply;
  ScopedWipe wipeReply(reply);
  if (!sendRawCommand(frame.data(), frame.size(), &reply, true)) return SCARD_E_UNEXPECTED;
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
  if (!ControllerPayload(reply, &p, &len)) return SCARD_E_UNEXPECTED;
  const std::uint8_t* data = p;
  std::size_t dataLen = len;
  // A raw command hands back the whole controller payload, including D5, the reply code and the
  // status. An ordinary APDU gets only the card's bytes after those three.
  if (!pass) {
    if (len < 3 || p[0] != kD5 || p[1] != 0x41) return SCARD_E_UNEXPECTED;
    if (p[2] != 0) {
      hid_EncTrace(5, "PN command returned error: (0x%02X)", p[2]);
      hid_EncTrace(5, "Whole response follows (hex dump)...");
      hid_EncTraceMem(5, "PN reply", p, 3);
      // Any nonzero status is treated as removal. Clearing the flag makes the next getStatus()
      // poll instead of relying on a recent contact.
      if (card_) card_->present = false;
      return SCARD_W_REMOVED_CARD;
    }
    data = p + 3;
    dataLen = len - 3;
  }
  // A valid answer proves contact, so verifyTagPresent() needs no command of its own within the
  // cache time.
  lastContact_ = get_elapsed_time();
  if (dataLen > recvLen || (!recv && dataLen)) {
    // Reports the size needed, but the card has already executed the command; calling again with a
    // larger buffer sends it a second time.
    recvLen = dataLen;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (dataLen) std::memcpy(recv, data, dataLen);
  recvLen = dataLen;
  hid_EncTraceAnswer(5, "NFCReader->transmitCard(): answer", send, sendLen, recv, recvLen);
  hid_EncTrace(5, "NFCReader->transmitCard(): success exit");
  return SCARD_S_SUCCESS;
}

ScardResult NFCReader::mifareExchange(std::uint32_t protocol,
                                      const std::vector<std::uint8_t>& controllerData,
                                      std::uint8_t replyCode, bool isRead, std::uint8_t* recv,
                                      std::size_t& recvLen) {
  // Sized once: growing it would leave a freed copy of a sector key.
  std::vector<std::uint8_t> apdu(5 + controllerData.size());
  // Bytes 2 and 3 stay zero. A 0x10 in byte 2 would send transmitCard() back into
  // transmitCardMifare() instead of passing the data to the controller.
  apdu[0] = 0xFF;
  apdu[1] = 0xFF;
  apdu[4] = static_cast<std::uint8_t>(controllerData.size());
  std::copy(controllerData.begin(), controllerData.end(), apdu.begin() + 5);
  ScopedWipe wipeApdu(apdu);  // an authentication carries the sector key
  std::uint8_t reply[258];
  std::size_t replyLen = sizeof reply;
  const ScardResult rc = transmitCard(protocol, apdu.data(), apdu.size(), reply, replyLen, 0);
  // Reset here so that the returns without status words report an empty answer. The helper below
  // writes two bytes unchecked and relies on the room transmitCardMifare() has verified.
  recvLen = 0;
  auto status = [&](std::uint8_t sw1, std::uint8_t sw2) {
    recv[recvLen++] = sw1;
    recv[recvLen++] = sw2;
    return SCARD_S_SUCCESS;
  };
  // Any transport failure, even a removed card, becomes status words 6F FF with a successful
  // return code.
  if (rc != SCARD_S_SUCCESS || replyLen < 3 || reply[0] != kD5 || reply[1] != replyCode)
    return status(0x6F, 0xFF);
  switch (reply[2]) {
    case 0x00:
      hid_EncTrace(5, "PROCES_RESPONSE: OK");
      if (isRead) {
        // Three leading bytes and a 16-byte block make 19; the caller then receives 18 bytes, the
        // block and 90 00.
        if (replyLen < 19) return status(0x6F, 0xFF);
        std::memcpy(recv, reply + 3, 16);
        recvLen = 16;
      }
      return status(0x90, 0x00);
    case 0x14: hid_EncTrace(5, "PROCES_RESPONSE: AUTH ERROR"); return status(0x63, 0x00);
    case 0x01:
      hid_EncTrace(5, "PROCES_RESPONSE: TIMEOUT");
      // A timeout may mean a silent card or a missing one, so a fresh poll decides. No status
      // words are written in either case.
      return forceVerifyTagPresent() ? SCARD_W_UNRESPONSIVE_CARD : SCARD_W_REMOVED_CARD;
    default:
      hid_EncTrace(5, "PROCES_RESPONSE: ERROR: %d", reply[2]);
      if (!forceVerifyTagPresent()) return SCARD_W_REMOVED_CARD;
      return status(0x6A, 0x80);
  }
}

// Answers with a count, five bytes per tag (target number and 4-byte UID) and 90 00. The caller
// has already checked that recv is not null.
ScardResult NFCReader::listTags(std::uint32_t protocol, std::uint8_t* recv, std::size_t& recvLen) {
  (void)protocol;
  std::vector<std::uint8_t> reply;
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
  if (!do_sam_cfg() || !getStatus(nullptr) || !sendFrame(kRatsOn, &reply) ||
      !sendFrame(kAutoPoll, &reply) || !ControllerPayload(reply, &p, &len) || len < 3 ||
      p[0] != kD5 || p[1] != 0x61)
    return SCARD_E_UNEXPECTED;
  const int polled = p[2];
  clock().sleepMs(kPollPauseMs);
  if (!do_sam_cfg()) return SCARD_E_UNEXPECTED;
  std::size_t count = 0;
  if (polled == 0) {
    if (recvLen < 3) {
      recvLen = 3;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    recv[0] = 0x00;
    recv[1] = 0x90;
    recv[2] = 0x00;
    recvLen = 3;
  } else {
    // With RATS off the entries carry no ATS, so each one ends after its UID. The listing command
    // asks for at most two targets, hence a larger count is rejected.
    if (!sendFrame(kRatsOff, &reply) || !sendFrame(kListPassive, &reply) ||
        !ControllerPayload(reply, &p, &len) || len < 3 || p[0] != kD5 || p[1] != 0x4B || p[2] > 2)
      return SCARD_E_UNEXPECTED;
    const std::size_t n = p[2];
    // Room is required for every listed target before filtering, so two targets need 13 bytes even
    // if only one is kept.
    if (recvLen < 5 * n + 3) {
      recvLen = 5 * n + 3;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // Entries: Tg, SENS_RES (2), SEL_RES, UID length, UID.
    std::size_t at = 3, out = 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (at + 5 > len || at + 5 + p[at + 4] > len) return SCARD_E_UNEXPECTED;
      const std::uint8_t uidLen = p[at + 4];
      // Keeps tags whose SEL_RES has bit 0x08 and whose UID has 4 bytes: 0x08 and 0x18 pass, 0x20
      // does not. Others are stepped over and not counted.
      if ((p[at + 3] & 0x08) && uidLen == 4) {
        recv[out++] = p[at];
        std::memcpy(recv + out, p + at + 5, 4);
        out += 4;
        ++count;
      }
      at += 5u + uidLen;
    }
    // Written last because the count is known only after filtering. One kept tag gives 01, its
    // number, 4 UID bytes and 90 00, 8 bytes in all.
    recv[0] = static_cast<std::uint8_t>(count);
    recv[out++] = 0x90;
    recv[out++] = 0x00;
    recvLen = out;
  }
  if (count == 0) {
    // This poll also sends kRatsOn again, undoing the kRatsOff above. Clearing powered afterwards
    // makes the next use poll once more.
    forceVerifyTagPresent();
    mifareMode_ = false;
    if (card_) card_->powered = false;
  } else {
    lastContact_ = kMifareContact;
    mifareMode_ = true;
    // A powered card keeps transmitCard() from calling powerCard(), whose poll would come between
    // this listing and the MIFARE command that uses its target numbers.
    if (card_) card_->powered = true;
  }
  return SCARD_S_SUCCESS;
}

ScardResult NFCReader::transmitCardMifare(std::uint32_t protocol, const std::uint8_t* send,
                                          std::size_t sendLen, std::uint8_t* recv,
                                          std::size_t& recvLen, std::uint32_t) {
  hid_EncTrace(5, "NFCReader->transmitCardMifare()");
  if (!send || sendLen < 5 || !recv) return SCARD_E_INVALID_PARAMETER;
  const std::uint8_t cmd = send[3];
  // The bytes each command reads: header 5, T, B, then its data.
  std::size_t need = 5;
  // Sets the least length so that the fixed offsets used further down stay inside send.
  // Authentication needs 5 + 2 + 10 = 17 bytes, a write 5 + 2 + 16 = 23, an increment or decrement
  // 5 + 2 + 4 = 11.
  switch (cmd) {
    case 0x00:
    case 0x01: need = 5; break;
    case 0x02: need = 6; break;
    case 0x30:
    case 0xB0: need = 7; break;
    case 0x60:
    case 0x61: need = 17; break;
    case 0xA0: need = 23; break;
    case 0xC0:
    case 0xC1: need = 11; break;
    default:
      hid_EncTrace(5, "NFCReader->transmitCardMifare(): invalid cmd 0x%02x", cmd);
      return SCARD_E_INVALID_PARAMETER;
  }
  if (sendLen < need) return SCARD_E_INVALID_PARAMETER;
  // Handled before the room check, since the size of a list depends on the number of tags and
  // listTags() checks it itself.
  if (cmd == 0x00) {
    hid_EncTrace(5, "NFCReader->transmitCardMifare(): list tags");
    return listTags(protocol, recv, recvLen);
  }
  const std::size_t room = cmd == 0x30 ? 18 : 2;
  if (recvLen < room) {
    recvLen = room;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (cmd == 0x01) {
    hid_EncTrace(5, "NFCReader->transmitCardMifare(): disable MIFARE mode");
    // With the contact forgotten and the card unpowered, the getStatus() below polls and activates
    // the card for ordinary APDUs.
    lastContact_ = 0;
    mifareMode_ = false;
    if (card_) card_->powered = false;
    if (!getStatus(nullptr)) return SCARD_E_UNEXPECTED;
    recv[0] = 0x90;
    recv[1] = 0x00;
    recvLen = 2;
    return SCARD_S_SUCCESS;
  }
  // The target number comes from the caller, as given by listTags(), whereas ordinary APDUs go to
  // target 1 from the template.
  const std::uint8_t t = send[5];
  std::vector<std::uint8_t> data;
  ScopedWipe wipeData(data);
  std::uint8_t code = 0x41;
  if (cmd == 0x02) {
    hid_EncTrace(5, "NFCReader->transmitCardMifare(): select");
    data = {0xD4, 0x54, t};
    code = 0x55;
  } else {
    const std::uint8_t b = send[6];
    // Reading block 4 of target 1 becomes D4 40 01 30 04; mifareExchange() puts FF FF 00 00 05 in
    // front and expects reply code 0x41.
    data = {0xD4, 0x40, t, cmd, b};
    switch (cmd) {
      case 0x30: hid_EncTrace(5, "NFCReader->transmitCardMifare(): read 0x%02x", b); break;
      case 0x60:
      case 0x61:
        hid_EncTrace(5, "NFCReader->transmitCardMifare(): authenticate A / B: 0x%02x", cmd);
        data.insert(data.end(), send + 7, send + 17);
        break;
      case 0xA0:
        hid_EncTrace(5, "NFCReader->transmitCardMifare(): write 0x%02x", b);
        data.insert(data.end(), send + 7, send + 23);
        break;
      case 0xB0: hid_EncTrace(5, "NFCReader->transmitCardMifare(): transfer 0x%02x", b); break;
      // Only 0xC0 and 0xC1 get here, as the first switch has refused unknown commands and 0x00,
      // 0x01 and 0x02 were handled earlier.
      default:
        hid_EncTrace(5, "NFCReader->transmitCardMifare(): inc/dec 0x%02x: 0x%02x", cmd, b);
        data.insert(data.end(), send + 7, send + 11);
        break;
    }
  }
  return mifareExchange(protocol, data, code, cmd == 0x30, recv, recvLen);
}

}  // namespace kelpie
