// A contactless reader with a PN53x-type controller behind the HID
// framing: host frames wrapped in the reader's fixed header (01 01 len 6F
// ... FF FF A0 00 00 FF FF FF LENM LENL LCS D4 ... DCS 00), answered with a
// 10-byte reader header and a normal (or, when asked or needed, extended)
// controller frame from byte 14. Commands: SAMConfiguration, SetParameters,
// InAutoPoll, InListPassiveTarget, InSelect, InDeselect, Diagnose (test 6),
// InDataExchange and RFConfiguration's RF field (item 01). The tag in the
// field is a cardsim card (ISO-DEP type A or type B) or a MIFARE Classic 1K
// memory; the field powers the card, so a card brought in is powered anew
// and one taken out, or left while the field is off, forgets its state (a
// verified PIN). A poll switches the field on, as the controller does. Frames are checked as
// strictly as the controller does (lengths, LCS, DCS, TFI, postamble).
#pragma once

#include <array>
#include <memory>

#include "HidSim.h"
#include "card.h"

namespace hidsim {

// 64 blocks of 16 bytes; sector trailers hold key A, access bits, key B.
// Reads, writes and value operations need an authentication to the
// block's sector; a wrong key or UID ends it (status 0x14).
class MifareClassic1K {
 public:
  static constexpr std::uint8_t kOk = 0x00;
  static constexpr std::uint8_t kAuthError = 0x14;

  MifareClassic1K(const Bytes& uid, const Bytes& keyA, const Bytes& keyB);
  const Bytes& uid() const { return uid_; }
  std::array<std::uint8_t, 16>& block(int b) { return blocks_[b]; }
  // A value block holding v at address addr.
  void setValue(int b, std::int32_t v);
  std::optional<std::int32_t> value(int b) const;

  // One MIFARE command (the data of an InDataExchange); status and data.
  std::uint8_t command(const Bytes& cmd, Bytes* out);

 private:
  Bytes uid_;
  std::array<std::array<std::uint8_t, 16>, 64> blocks_{};
  int authSector_ = -1;
  std::optional<std::int32_t> transfer_;
};

// The reader's answer carrying one controller payload (D5 ...): HID header
// with hidStatus, 10 reader bytes, then a normal frame, or an extended one
// when asked or when the payload is longer than 255 bytes.
Bytes ControllerReply(const Bytes& payload, bool extended, std::uint8_t hidStatus = 0);

class Pn53xDevice : public Device {
 public:
  Pn53xDevice() = default;
  std::optional<Bytes> onCommand(const Bytes& command) override;

  // The tag in the field (one at a time).
  void insertIsoDep(std::shared_ptr<cardsim::Card> card,
                    const Bytes& uid = {0x08, 0x12, 0x34, 0x56});
  void insertTypeB(std::shared_ptr<cardsim::Card> card);
  void insertMifare(std::shared_ptr<MifareClassic1K> tag);
  void removeTag();
  bool tagPresent() const { return tag_ != Tag::None; }

  // Controller commands received (TFI D4 onward).
  const std::vector<Bytes>& controllerCommands() const { return commands_; }
  std::size_t exchanges() const { return exchanges_; }

  // Replies in extended frames (long replies always are).
  bool extendedFrames = false;
  // The target data reported by InAutoPoll instead of the tag's own.
  std::optional<Bytes> pollData;
  // The type InAutoPoll reports for the tag, whatever was polled.
  std::optional<std::uint8_t> pollType;
  // Faults, each for the next reply concerned.
  std::optional<std::uint8_t> exchangeStatus;  // InDataExchange status
  bool shortReply = false;                     // LEN below 3 (only D5 and the code)
  // The next InDataExchange reply: its last data byte changed by +1, LCS
  // and DCS left wrong.
  bool badChecksums = false;
  int extraTargets = 0;                        // a target count beyond the entries
  std::optional<std::uint8_t> diagnoseResult;
  bool badSamAck = false;

 private:
  enum class Tag { None, IsoDep, TypeB, Mifare };
  Bytes reply(Bytes payload, bool isExchange = false);
  Bytes targetA(bool withAts) const;
  Bytes exchange(const Bytes& data);

  Tag tag_ = Tag::None;
  std::shared_ptr<cardsim::Card> card_;
  std::shared_ptr<MifareClassic1K> mifare_;
  Bytes uid_;
  bool autoRats_ = false;
  bool active_ = false;
  bool ratsDone_ = false;
  bool field_ = true;
  void setField(bool on);
  std::vector<Bytes> commands_;
  std::size_t exchanges_ = 0;
};

}  // namespace hidsim
