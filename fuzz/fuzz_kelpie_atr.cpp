// The ATR walk, TA1, card objects and contactless ATRs over any bytes.
// Property: the protocols of a card equal those of the walk over the same
// bytes, and a contactless ATR is 5 to 20 bytes with a right TCK.
#include <cstdlib>

#include "Card.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelpie;
  const std::uint32_t p = AtrProtocols(data, size);
  (void)AtrTA1(data, size);
  CSCardCard card(nullptr, data, size);
  if (size <= kMaxAtrSize && card.getSupportedProtocols() != p) std::abort();
  if (card.getAtrLen() > kMaxAtrSize) std::abort();
  auto dup = card.dupCard();
  CSCardNfcCard nfc(nullptr);
  nfc.updateAts(data, size);
  const std::size_t n = nfc.getAtrLen();
  if (n < 5 || n > 20) std::abort();
  std::uint8_t x = 0;
  for (std::size_t i = 1; i < n; ++i) x ^= nfc.getAtr()[i];
  if (x != 0) std::abort();
  nfc.updateAtqb(data, size);
  return 0;
}
