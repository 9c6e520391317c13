// A USB token with a contact chip inside: slot status (01), start-up steps
// (02, 07), PPS (0A then 0B), power on (80, answers the ATR) and off (81),
// APDUs (A0 T=0, A1 T=1) answered by a cardsim card, and the control
// commands B0 (no answer), FE and FF. As strict as a token: APDUs only to
// a powered card in the protocol its ATR offers (and the one negotiated),
// PPS bytes checked, lengths checked.
#pragma once

#include <memory>

#include "HidSim.h"
#include "card.h"

namespace hidsim {

class TokenDevice : public Device {
 public:
  explicit TokenDevice(cardsim::Profile profile);
  std::optional<Bytes> onCommand(const Bytes& command) override;

  // Pulls the card out (or puts it back).
  void setCardPresent(bool present);
  bool cardPresent() const { return present_; }
  // Whether the chip is powered (and so keeps a verified PIN).
  bool powered() const { return powered_; }
  cardsim::Card& card() { return *card_; }
  std::size_t apdus() const { return apdus_; }
  const Bytes& lastPps() const { return pps_; }

  // Faults: the next status answer carries only N data bytes; the
  // power-on answer is this instead of the ATR.
  std::optional<std::size_t> shortStatus;
  std::optional<Bytes> powerOnAnswer;
  // The next APDU is answered with this instead of the card's answer; the
  // PPS answers carry this instead of their echo.
  std::optional<Bytes> apduAnswer;
  std::optional<Bytes> ppsAnswer;

 private:
  std::unique_ptr<cardsim::Card> card_;
  bool present_ = true;
  bool powered_ = false;
  Bytes pps_;
  bool ppsHalf_ = false;
  std::uint32_t negotiated_ = 0;  // 1 T=0, 2 T=1
  std::size_t apdus_ = 0;
};

}  // namespace hidsim
