/*
 * Plays a contactless reader on the simulated bus: onCommand() checks the layers round a
 * controller command, runs it against the inserted tag and returns a framed reply. The host must
 * poll before it exchanges data: finding a tag sets active_, and ratsDone_ when ISO-DEP is ready,
 * and exchange() looks at both before it passes data to the MIFARE model or the card. Switching
 * the field off or changing the tag clears them. Some fault members are used up by one reply,
 * while pollType, pollData and extendedFrames stay.
 */
#include "Pn53xDevice.h"

#include <cstring>

namespace hidsim {

namespace {
constexpr std::uint8_t kFrameError = 0xFE;
constexpr std::uint8_t kTimeout = 0x01;
constexpr std::uint8_t kNotAcceptable = 0x27;
const Bytes kAts = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

int sectorOf(int block) { return block / 4; }
bool isTrailer(int block) { return block % 4 == 3; }
}  // namespace

// ---- MIFARE Classic 1K ----

MifareClassic1K::MifareClassic1K(const Bytes& uid, const Bytes& keyA, const Bytes& keyB)
    : uid_(uid) {
  // Each sector's last block holds key A in bytes 0-5, access bytes in 6-9 and key B in 10-15.
  // command() checks keys against it but does not consult the access bytes.
  for (int s = 0; s < 16; ++s) {
    auto& t = blocks_[s * 4 + 3];
    std::copy(keyA.begin(), keyA.begin() + 6, t.begin());
    const std::uint8_t access[4] = {0xFF, 0x07, 0x80, 0x69};
    std::copy(access, access + 4, t.begin() + 6);
    std::copy(keyB.begin(), keyB.begin() + 6, t.begin() + 10);
  }
  std::copy(uid.begin(), uid.end(), blocks_[0].begin());
}

// A value block holds the value three times, low byte first, the middle copy inverted, then the
// block number and its inverse twice. 100 in block 5 is 64 00 00 00, 9B FF FF FF, 64 00 00 00, 05
// FA 05 FA.
void MifareClassic1K::setValue(int b, std::int32_t v) {
  auto& blk = blocks_[b];
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    blk[i] = blk[8 + i] = static_cast<std::uint8_t>(u >> (8 * i));
    blk[4 + i] = static_cast<std::uint8_t>(~(u >> (8 * i)));
  }
  blk[12] = blk[14] = static_cast<std::uint8_t>(b);
  blk[13] = blk[15] = static_cast<std::uint8_t>(~b);
}

// Empty unless all copies agree, so a block of zeros is no value. The stored block number need not
// be b.
std::optional<std::int32_t> MifareClassic1K::value(int b) const {
  const auto& blk = blocks_[b];
  for (int i = 0; i < 4; ++i)
    if (blk[i] != blk[8 + i] || blk[i] != static_cast<std::uint8_t>(~blk[4 + i]))
      return std::nullopt;
  if (blk[12] != blk[14] || blk[13] != blk[15] || blk[12] != static_cast<std::uint8_t>(~blk[13]))
    return std::nullopt;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(blk[i]) << (8 * i);
  return static_cast<std::int32_t>(u);
}

std::uint8_t MifareClassic1K::command(const Bytes& c, Bytes* out) {
  if (c.size() < 2 || c[1] >= 64) return kAuthError;
  const int b = c[1];
  switch (c[0]) {
    case 0x60:
    case 0x61: {
      // Cleared before the checks, so a failed authentication also ends the earlier one. The 12
      // bytes are command, block, 6 of key and 4 of UID.
      authSector_ = -1;
      if (c.size() != 12 || !std::equal(uid_.begin(), uid_.begin() + 4, c.begin() + 8))
        return kAuthError;
      const auto& t = blocks_[sectorOf(b) * 4 + 3];
      const int keyAt = c[0] == 0x60 ? 0 : 10;
      if (!std::equal(c.begin() + 2, c.begin() + 8, t.begin() + keyAt)) return kAuthError;
      authSector_ = sectorOf(b);
      return kOk;
    }
    default: break;
  }
  // One sector at a time: after authenticating with block 5, blocks 4 to 7 are open and block 8 is
  // refused, whichever key was used.
  if (authSector_ != sectorOf(b)) return kAuthError;
  switch (c[0]) {
    case 0x30: {
      if (c.size() != 2) return kAuthError;
      out->assign(blocks_[b].begin(), blocks_[b].end());
      if (isTrailer(b)) std::fill(out->begin(), out->begin() + 6, 0);  // key A never reads back
      return kOk;
    }
    case 0xA0:
      // 18 is the two leading bytes and a whole block. Block 0, which holds the UID, cannot be
      // written; writing a trailer changes the keys for the next authentication.
      if (c.size() != 18 || b == 0) return kAuthError;
      std::copy(c.begin() + 2, c.end(), blocks_[b].begin());
      return kOk;
    case 0xC0:
    case 0xC1: {
      auto v = value(b);
      if (c.size() != 6 || !v || isTrailer(b)) return kAuthError;
      std::uint32_t d = 0;
      for (int i = 0; i < 4; ++i) d |= static_cast<std::uint32_t>(c[2 + i]) << (8 * i);
      const auto cur = static_cast<std::uint32_t>(*v);
      // The block keeps its value until B0 writes transfer_, to this or another block: 100 less 1
      // leaves 99 waiting here. Unsigned arithmetic makes an overflow wrap instead of being
      // undefined.
      transfer_ = static_cast<std::int32_t>(c[0] == 0xC1 ? cur + d
                                                         : cur - d);  // C0 decrement, C1 increment
      return kOk;
    }
    case 0xB0:
      if (c.size() != 2 || !transfer_ || isTrailer(b)) return kAuthError;
      setValue(b, *transfer_);
      transfer_.reset();
      return kOk;
    default: return kAuthError;
  }
}

// ---- the controller ----

void Pn53xDevice::setField(bool on) {
  // Card power follows changes of the field only, so repeating the same state neither resets the
  // card nor loses the active target.
  if (field_ && !on) {
    if (card_) card_->powerOff();
    active_ = ratsDone_ = false;
  } else if (!field_ && on && card_) {
    card_->powerOn();
  }
  field_ = on;
}

void Pn53xDevice::insertIsoDep(std::shared_ptr<cardsim::Card> card, const Bytes& uid) {
  removeTag();
  tag_ = Tag::IsoDep;
  card_ = std::move(card);
  if (field_) card_->powerOn();
  uid_ = uid;
  active_ = ratsDone_ = false;
}

void Pn53xDevice::insertTypeB(std::shared_ptr<cardsim::Card> card) {
  removeTag();
  tag_ = Tag::TypeB;
  card_ = std::move(card);
  if (field_) card_->powerOn();
  uid_ = {0x11, 0x22, 0x33, 0x44};
  active_ = ratsDone_ = false;
}

void Pn53xDevice::insertMifare(std::shared_ptr<MifareClassic1K> tag) {
  tag_ = Tag::Mifare;
  mifare_ = std::move(tag);
  uid_ = mifare_->uid();
  active_ = ratsDone_ = false;
}

void Pn53xDevice::removeTag() {
  tag_ = Tag::None;
  if (card_) card_->powerOff();
  card_.reset();
  mifare_.reset();
  active_ = ratsDone_ = false;
}

Bytes Pn53xDevice::targetA(bool withAts) const {
  Bytes t = {0x01};
  if (tag_ == Tag::Mifare)
    t.insert(t.end(), {0x00, 0x04, 0x08});
  else
    t.insert(t.end(), {0x00, 0x04, 0x20});
  t.push_back(static_cast<std::uint8_t>(uid_.size()));
  t.insert(t.end(), uid_.begin(), uid_.end());
  if (withAts) t.insert(t.end(), kAts.begin(), kAts.end());
  return t;
}

// Each checksum makes its bytes add up to 0 modulo 256. D5 15 becomes 00 00 FF 02 FE D5 15 16 00;
// the 10-byte header before it gives the size 9 low byte first, while the HID length round both,
// 19, is high byte first.
Bytes ControllerReply(const Bytes& p, bool extended, std::uint8_t hidStatus) {
  Bytes frame = {0x00, 0x00, 0xFF};
  if (extended || p.size() > 255) {
    frame.insert(frame.end(), {0xFF, 0xFF, static_cast<std::uint8_t>(p.size() >> 8),
                               static_cast<std::uint8_t>(p.size() & 0xFF)});
    frame.push_back(static_cast<std::uint8_t>(-(frame[5] + frame[6])));
  } else {
    frame.push_back(static_cast<std::uint8_t>(p.size()));
    frame.push_back(static_cast<std::uint8_t>(-p.size()));
  }
  std::uint8_t sum = 0;
  for (std::uint8_t b : p) sum = static_cast<std::uint8_t>(sum + b);
  frame.insert(frame.end(), p.begin(), p.end());
  frame.push_back(static_cast<std::uint8_t>(-sum));
  frame.push_back(0x00);
  Bytes data = {0x80,
                static_cast<std::uint8_t>(frame.size()),
                static_cast<std::uint8_t>(frame.size() >> 8),
                0,
                0,
                0x01,
                0x00,
                0x00,
                0x00,
                0x00};
  data.insert(data.end(), frame.begin(), frame.end());
  return HidAnswer(hidStatus, data);
}

Bytes Pn53xDevice::reply(Bytes p, bool isExchange) {
  // Cut before framing, so the checksums are right and only the result bytes are lacking.
  if (shortReply) {
    p.resize(2);
    shortReply = false;
  }
  if (!badChecksums || !isExchange) return ControllerReply(p, extendedFrames);
  badChecksums = false;
  Bytes a = ControllerReply(p, extendedFrames);
  // HID header (4), controller header (10), 00 00 FF, then LEN LCS or FF FF LENM LENL LCS.
  const std::size_t lcs = extendedFrames || p.size() > 255 ? 4 + 10 + 3 + 4 : 4 + 10 + 3 + 1;
  // The last data byte goes up by 1 and the checksum by 55, so the sum is off by 56 (hex) and the
  // two changes cannot cancel out.
  a[lcs] = static_cast<std::uint8_t>(a[lcs] + 1);
  a[lcs + p.size()] = static_cast<std::uint8_t>(a[lcs + p.size()] + 1);  // the last data byte
  a[lcs + p.size() + 1] = static_cast<std::uint8_t>(a[lcs + p.size() + 1] + 0x55);  // DCS
  return a;
}

Bytes Pn53xDevice::exchange(const Bytes& data) {
  ++exchanges_;
  if (exchangeStatus) {
    const std::uint8_t s = *exchangeStatus;
    exchangeStatus.reset();
    return {0xD5, 0x41, s};
  }
  if (tag_ == Tag::None) return {0xD5, 0x41, kTimeout};
  if (!active_) return {0xD5, 0x41, kNotAcceptable};
  Bytes out = {0xD5, 0x41, 0x00};
  if (tag_ == Tag::Mifare) {
    Bytes d;
    out[2] = mifare_->command(data, &d);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
  if (tag_ == Tag::IsoDep && !ratsDone_)
    return {0xD5, 0x41, kNotAcceptable};  // no ISO-DEP without RATS
  const Bytes r = card_->process(data);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Needs the whole command with its header, as the bus ensures. After the fixed bytes come the
// length and its checksum at 22-24, n data bytes from 25, their checksum and 00, n + 27 in all.
// Bad framing gives HID status FE without a frame, bad parameters the 7F frame.
std::optional<Bytes> Pn53xDevice::onCommand(const Bytes& c) {
  static const std::uint8_t kHead[] = {0x01, 0x01};
  static const std::uint8_t kMid[] = {0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  const std::size_t total = 4 + (static_cast<std::size_t>(c[2]) << 8 | c[3]);
  if (total < 27 || std::memcmp(c.data(), kHead, 2) != 0 || c[4] != 0x6F ||
      std::memcmp(c.data() + 9, kMid, 13) != 0)
    return HidAnswer(kFrameError, {});
  const std::size_t n = static_cast<std::size_t>(c[22]) << 8 | c[23];
  // Low byte first, unlike the frame's length. n + 13 counts what follows the 10-byte controller
  // header: D4 12 10 has n = 3, total 30 and le 16.
  const std::uint32_t le = c[5] | c[6] << 8 | c[7] << 16 | static_cast<std::uint32_t>(c[8]) << 24;
  if (static_cast<std::uint8_t>(c[22] + c[23] + c[24]) != 0 || total != n + 27 || n < 2 ||
      (le != 4 && le != n + 13))
    return HidAnswer(kFrameError, {});
  const Bytes p(c.begin() + 25, c.begin() + 25 + static_cast<std::ptrdiff_t>(n));
  std::uint8_t sum = c[25 + n];
  for (std::uint8_t b : p) sum = static_cast<std::uint8_t>(sum + b);
  if (sum != 0 || c[26 + n] != 0x00 || p[0] != 0xD4) return HidAnswer(kFrameError, {});
  commands_.push_back(p);
  const std::uint8_t code = static_cast<std::uint8_t>(p[1] + 1);
  switch (p[1]) {
    case 0x14:  // SAMConfiguration
      if (badSamAck) {
        badSamAck = false;
        return reply({0xD5, 0x15, 0x01});
      }
      return reply({0xD5, code});
    case 0x12:  // SetParameters
      if (p.size() != 3) break;
      // Without this bit polls neither add the ATS nor count RATS as done, and exchange() then
      // refuses an ISO-DEP tag with 27.
      autoRats_ = (p[2] & 0x10) != 0;
      return reply({0xD5, code});
    case 0x32:  // RFConfiguration: CfgItem, its values
      if (p.size() < 4) break;
      if (p[2] == 0x01) setField((p[3] & 0x01) != 0);
      return reply({0xD5, code});
    case 0x60: {  // InAutoPoll: PollNr Period Type...
      if (p.size() < 5) break;
      setField(true);
      Bytes out = {0xD5, code, 0x00};
      bool wanted = false;
      std::uint8_t type = 0;
      // The last matching type wins: an ISO-DEP tag polled with 10 20 is reported as 20, but with
      // 20 10 as 10, without RATS, so exchanges are refused.
      for (std::size_t i = 4; i < p.size(); ++i) {
        if (tag_ == Tag::Mifare && (p[i] == 0x10 || p[i] == 0x20)) wanted = true, type = 0x10;
        if (tag_ == Tag::IsoDep && (p[i] == 0x10 || p[i] == 0x20)) wanted = true, type = p[i];
        if (tag_ == Tag::TypeB && (p[i] == 0x03 || p[i] == 0x23)) wanted = true, type = 0x23;
      }
      if (pollType && tag_ != Tag::None) wanted = true, type = *pollType;
      if (wanted) {
        Bytes data;
        if (pollData)
          data = *pollData;
        else if (type == 0x23)
          data = {0x01, 0x50, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x81, 0x81, 0x01, 0x00};
        else
          data = targetA(autoRats_ && type == 0x20);
        out[2] = 1;
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        active_ = true;
        ratsDone_ = type == 0x23 || (autoRats_ && type == 0x20);
      }
      // Raises the count without adding target data, so the host sees more targets announced than
      // described.
      out[2] = static_cast<std::uint8_t>(out[2] + extraTargets);
      extraTargets = 0;
      return reply(out);
    }
    case 0x4A: {  // InListPassiveTarget: MaxTg BrTy
      // Only BrTy 00 is taken, so a type B tag is found by InAutoPoll alone.
      if (p.size() != 4 || p[2] < 1 || p[2] > 2 || p[3] != 0x00) break;
      setField(true);
      Bytes out = {0xD5, code, 0x00};
      if (tag_ == Tag::IsoDep || tag_ == Tag::Mifare) {
        const Bytes t = targetA(autoRats_ && tag_ == Tag::IsoDep);
        out[2] = 1;
        out.insert(out.end(), t.begin(), t.end());
        active_ = true;
        ratsDone_ = autoRats_ && tag_ == Tag::IsoDep;
      }
      out[2] = static_cast<std::uint8_t>(out[2] + extraTargets);
      extraTargets = 0;
      return reply(out);
    }
    case 0x54:  // InSelect
    case 0x44:  // InDeselect
      if (p.size() != 3) break;
      // InSelect does not set active_ again: after InDeselect, exchanges get 27 until a new poll
      // finds the tag.
      if (p[1] == 0x44) active_ = false;
      return reply({0xD5, code, static_cast<std::uint8_t>(tag_ == Tag::None ? kTimeout : 0x00)});
    case 0x00: {  // Diagnose
      if (p.size() < 3) break;
      std::uint8_t r = tag_ == Tag::None ? kTimeout : active_ ? 0x00 : 0x13;
      if (diagnoseResult) {
        r = *diagnoseResult;
        diagnoseResult.reset();
      }
      return reply({0xD5, code, r});
    }
    case 0x40:  // InDataExchange: Tg data
      if (p.size() < 3) break;
      // A wrong target number is answered here, so it is not counted as an exchange and leaves
      // exchangeStatus and badChecksums armed.
      if (p[2] != 0x01) return reply({0xD5, code, kNotAcceptable});
      return reply(exchange(Bytes(p.begin() + 3, p.end())), true);
    default: break;
  }
  // The controller's syntax-error frame.
  return reply({0x7F});
}

}  // namespace hidsim
