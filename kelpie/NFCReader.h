// Driver for contactless readers with a PN53x-type controller: every
// controller command is a host frame in the reader's fixed header, sent
// with sendRawCommand. Cards are found by automatic polling and get an ATR
// built from their contactless answer; APDUs go through InDataExchange;
// presence is checked with Diagnose; MIFARE Classic tags are served through
// pseudo-APDUs FF FF 10 <cmd> .. <target> <block> <data>.
//
// Every reply is parsed as a normal or extended controller frame from byte
// 14, and every count, length and entry is checked against the bytes that
// came: a reply that does not hold what it announces gives
// SCARD_E_UNEXPECTED (status word 6F FF for a MIFARE command).
#pragma once

#include <array>

#include "Reader.h"

namespace kelpie {

// PC/SC code for a controller error status byte.
ScardResult mapSCardError(std::uint8_t status);

// The controller payload (TFI D5 onward) of a reply of sendRawCommand, as
// LEN bytes from the TFI; false when the frame does not fit the reply or
// a checksum is wrong (LEN + LCS, or LENM + LENL + LCS, and TFI + data +
// DCS must each sum to 0 modulo 256).
bool ControllerPayload(const std::vector<std::uint8_t>& reply, const std::uint8_t** payload,
                       std::size_t* length);

class NFCReader : public CSCardReader {
 public:
  static constexpr std::size_t kFixedFrame = 38;
  static constexpr std::uint64_t kContactCacheMs = 500;
  static constexpr std::uint32_t kPollPauseMs = 250;
  static constexpr std::uint64_t kMifareContact = static_cast<std::uint64_t>(-10001);
  enum Frame {
    kSamConfig = 0,
    kAutoPoll = 1,
    kAutoPollB = 2,
    kAutoPollAB = 3,
    kAutoPollAll = 4,
    kDataExchange = 5,
    kDiagnose = 6,
    kDeselect = 7,
    kRatsOff = 8,
    kRatsOn = 9,
    kListPassive = 10,
    kFieldOff = 11,
    kFieldOn = 12,
  };
  static const std::array<std::array<std::uint8_t, kFixedFrame>, 13>& Commands();
  // How long the field stays off when the card is powered down or reset:
  // the card, powered by the field, forgets everything (a verified PIN).
  static constexpr std::uint32_t kFieldOffMs = 10;
  static const std::array<std::uint8_t, kFixedFrame>& Responses();

  NFCReader(CSCardContext* context, const HidDeviceInfo& device, int index,
            const std::string& prefix, const std::string& model);
  ~NFCReader() override;

  bool startup() override { return do_sam_cfg(); }
  bool shutdown() override;
  bool getCurrentStatus(std::uint32_t& state, bool force) override;
  bool getStatus(SCARD_READERSTATE_A* state) override;
  bool powerCard() override;
  bool unpowerCard() override;
  bool resetCard() override;
  // Nothing to negotiate on a contactless card: the card counts as done.
  bool negotiateCard() override {
    if (card_) card_->negotiated = true;
    return true;
  }
  ScardResult transmitCard(std::uint32_t protocol, const std::uint8_t* send, std::size_t sendLen,
                           std::uint8_t* recv, std::size_t& recvLen,
                           std::uint32_t timeout) override;
  ScardResult scardControl(std::uint32_t code, const std::uint8_t* in, std::size_t inLen,
                           std::uint8_t* out, std::size_t& outLen) override;
  bool verifyTagPresent() override;

  virtual ScardResult transmitCardMifare(std::uint32_t protocol, const std::uint8_t* send,
                                         std::size_t sendLen, std::uint8_t* recv,
                                         std::size_t& recvLen, std::uint32_t timeout);
  virtual bool forceVerifyTagPresent();

  bool mifareMode() const { return mifareMode_; }
  std::uint32_t targetType() const { return targetType_; }

 private:
  bool do_sam_cfg();
  bool sendFrame(Frame f, std::vector<std::uint8_t>* reply);
  // RFConfiguration of the RF field; whether the controller took it.
  bool switchField(bool on);
  ScardResult mifareExchange(std::uint32_t protocol,
                             const std::vector<std::uint8_t>& controllerData,
                             std::uint8_t replyCode, bool isRead, std::uint8_t* recv,
                             std::size_t& recvLen);
  ScardResult listTags(std::uint32_t protocol, std::uint8_t* recv, std::size_t& recvLen);

  std::uint64_t lastContact_ = 0;
  std::uint32_t targetType_ = 0;
  bool mifareMode_ = false;
};

}  // namespace kelpie
