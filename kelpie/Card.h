// The card in a reader. A reader keeps one CSCardCard as its current card;
// every card handle is a duplicate of it (dupCard) with its own id. The ATR
// is at most kMaxAtrSize bytes; its walk never reads past its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "PcscDefs.h"

namespace kelpie {

class CSCardReader;

// Protocols announced by the TD bytes of an ATR (bit 0x1 T=0, 0x2 T=1),
// walking only within length. No TD1: none.
std::uint32_t AtrProtocols(const std::uint8_t* atr, std::size_t length);
// TA1 when T0 announces it and the ATR holds it, else 0.
std::uint8_t AtrTA1(const std::uint8_t* atr, std::size_t length);

class CSCardCard {
 public:
  CSCardCard(CSCardReader* reader, const std::uint8_t* atr, std::size_t length);
  virtual ~CSCardCard();
  CSCardCard(const CSCardCard&) = delete;
  CSCardCard& operator=(const CSCardCard&) = delete;

  virtual void calcFromAtr();
  // Same reader, ATR, protocol, power and presence state and owning
  // context; not acquired; a new id.
  virtual std::unique_ptr<CSCardCard> dupCard() const;
  // False (and nothing changed) for an ATR longer than kMaxAtrSize.
  virtual bool updateAtr(const std::uint8_t* atr, std::size_t length);
  const std::uint8_t* getAtr() const { return atr_; }
  std::uint8_t getAtrTA1() const { return AtrTA1(atr_, atrLen_); }
  std::size_t getAtrLen() const { return atrLen_; }
  CSCardReader* getReader() const { return reader_; }
  std::uint32_t getSupportedProtocols() const { return protocols_; }
  virtual bool acquireReader(bool* alreadyHeld);
  virtual bool releaseReader();
  bool isReaderAcquired() const { return acquired_; }
  std::uint32_t getId() const { return id_; }
  // Whether the card can still be used; bValid tells that it is present
  // but was reset or powered off meanwhile.
  virtual bool isValid(bool& bValid, bool force);
  void invalidate() { valid_ = false; }
  bool hasEmptyAtr() const { return emptyAtr_; }

  bool powered = false;
  bool present = false;
  bool negotiated = false;
  std::uint32_t protocol = 0;  // 1 T=0, 2 T=1, 0 none
  std::uint32_t context = 0;   // owning context id
  // The card was reset or powered off through another handle since this
  // handle last connected.
  bool resetElsewhere = false;
  // The reader's reset count when this handle last connected.
  std::uint32_t resetsSeen = 0;

 protected:
  CSCardReader* reader_;

 private:
  std::uint8_t atr_[kMaxAtrSize] = {};
  std::size_t atrLen_ = 0;
  std::uint32_t protocols_ = 0;
  bool acquired_ = false;
  bool valid_ = true;
  bool emptyAtr_ = false;
  std::uint32_t id_;
};

// A contactless card: its ATR is built from the answer of the controller.
class CSCardNfcCard : public CSCardCard {
 public:
  explicit CSCardNfcCard(CSCardReader* reader) : CSCardCard(reader, nullptr, 0) {}
  // ATR 3B, 0x80|n, 80, 01, n bytes of data (n = min(length, 15)), TCK.
  void updateAts(const std::uint8_t* data, std::size_t length);
  void updateAtqb(const std::uint8_t* data, std::size_t length);
};

// A block handed to a caller with the auto-allocate length; freed with it.
struct CScardMemory {
  void* block = nullptr;
  std::size_t size = 0;
  CScardMemory(void* b, std::size_t n) : block(b), size(n) {}
  ~CScardMemory() { std::free(block); }
  CScardMemory(const CScardMemory&) = delete;
  CScardMemory& operator=(const CScardMemory&) = delete;
};

}  // namespace kelpie
