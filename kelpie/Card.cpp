/*
 * Keeps a copy of a card's ATR, derives its protocols from it and judges whether a card handle is
 * still usable. The constructor and updateAtr both finish with calcFromAtr, so the protocol mask
 * follows the stored bytes. A contactless card starts without an ATR, builds one from the
 * controller's answer and stores it through updateAtr. The reader is a plain pointer that the card
 * does not own.
 */
#include "Card.h"

#include <atomic>
#include <cstring>

#include "Reader.h"

namespace kelpie {

namespace {
std::atomic<std::uint32_t> g_nextCardId{1};

// Counts the TA, TB and TC flags; the TD flag 0x80 is left out because the walk reads that byte
// itself.
int bits(std::uint8_t y) { return ((y >> 4) & 1) + ((y >> 5) & 1) + ((y >> 6) & 1); }
}  // namespace

std::uint32_t AtrProtocols(const std::uint8_t* atr, std::size_t length) {
  if (!atr || length < 2) return 0;
  std::uint32_t protocols = 0;
  std::uint8_t y = atr[1];
  std::size_t i = 2;
  // For 3B 80 80 01, T0 = 80 announces only TD1 = 80 (T=0), which announces TD2 = 01 (T=1); the
  // walk ends there with both protocols set.
  while (y & 0x80) {
    i += static_cast<std::size_t>(bits(y));  // TA, TB, TC of this group
    if (i >= length) break;
    const std::uint8_t td = atr[i++];
    if ((td & 0x0F) == 1)
      protocols |= SCARD_PROTOCOL_T1;
    else if ((td & 0x0F) == 0)
      protocols |= SCARD_PROTOCOL_T0;
    y = td;
  }
  return protocols;
}

std::uint8_t AtrTA1(const std::uint8_t* atr, std::size_t length) {
  if (!atr || length < 3 || !(atr[1] & 0x10)) return 0;
  return atr[2];
}

CSCardCard::CSCardCard(CSCardReader* reader, const std::uint8_t* atr, std::size_t length)
    : reader_(reader), id_(g_nextCardId++) {
  if (atr && length <= kMaxAtrSize) {
    std::memcpy(atr_, atr, length);
    atrLen_ = length;
  }
  emptyAtr_ = atrLen_ == 0;
  calcFromAtr();
}

CSCardCard::~CSCardCard() = default;

void CSCardCard::calcFromAtr() { protocols_ = AtrProtocols(atr_, atrLen_); }

bool CSCardCard::updateAtr(const std::uint8_t* atr, std::size_t length) {
  if ((!atr && length) || length > kMaxAtrSize) return false;
  if (length) std::memcpy(atr_, atr, length);
  atrLen_ = length;
  calcFromAtr();
  return true;
}

std::unique_ptr<CSCardCard> CSCardCard::dupCard() const {
  auto d = std::make_unique<CSCardCard>(reader_, atr_, atrLen_);
  d->protocol = protocol;
  d->powered = powered;
  d->present = present;
  d->negotiated = negotiated;
  d->context = context;
  return d;
}

// acquired_ is a flag, not a count: one releaseReader ends the transaction after any number of
// acquires, so alreadyHeld tells an inner caller that the hold began before its call.
bool CSCardCard::acquireReader(bool* alreadyHeld) {
  if (acquired_) {
    if (alreadyHeld) *alreadyHeld = true;
    return true;
  }
  if (reader_) reader_->beginTransaction();
  acquired_ = true;
  if (alreadyHeld) *alreadyHeld = false;
  return true;
}

bool CSCardCard::releaseReader() {
  if (acquired_) {
    acquired_ = false;
    if (reader_) reader_->endTransaction();
  }
  return true;
}

bool CSCardCard::isValid(bool& bValid, bool force) {
  // bValid is not written on this path, so the caller must set it beforehand.
  if (emptyAtr_) return true;
  bValid = !valid_;
  // With force, an invalidated handle is checked again and can become valid; a failed status query
  // leaves valid_ as it was.
  if ((valid_ || force) && reader_) {
    std::uint32_t state = 0;
    if (reader_->getCurrentStatus(state, force)) {
      if (state & SCARD_STATE_PRESENT) {
        valid_ = !((state & SCARD_STATE_UNPOWERED) && !(state & SCARD_STATE_INUSE));
        bValid = !valid_;
      } else {
        valid_ = false;
        bValid = false;
      }
    }
  }
  return valid_;
}

namespace {
void nfcAtr(CSCardCard& card, const std::uint8_t* data, std::size_t length) {
  std::uint8_t atr[20] = {0x3B, 0x80, 0x80, 0x01};
  const std::size_t n = data ? (length < 15 ? length : 15) : 0;
  atr[1] = static_cast<std::uint8_t>(0x80 | n);
  if (n) std::memcpy(atr + 4, data, n);
  std::uint8_t tck = 0;
  // The check byte is the XOR from T0 to the last data byte: without data 80 ^ 80 ^ 01 = 01, 5
  // bytes in all. 15 data bytes fill the 20-byte buffer exactly.
  for (std::size_t i = 1; i < 4 + n; ++i) tck ^= atr[i];
  atr[4 + n] = tck;
  card.updateAtr(atr, n + 5);
}
}  // namespace

void CSCardNfcCard::updateAts(const std::uint8_t* data, std::size_t length) {
  nfcAtr(*this, data, length);
}
void CSCardNfcCard::updateAtqb(const std::uint8_t* data, std::size_t length) {
  nfcAtr(*this, data, length);
}

}  // namespace kelpie
