// The received element every encoded key class keeps once decoded.
#include "Key.h"

#include "Buffer.h"
#include "HeapCopy.h"
#include "SymmetricCore.h"

Key::~Key() { dropReceived(); }

// start is where the element began in b and must not lie beyond the read position.
void Key::keepReceived(const Buffer* b, uint32_t start) {
  dropReceived();
  receivedLength_ = b->getPosition() - start;
  received_ = foundation::copyBytes(b->getData() + start, receivedLength_);
}

// other must be a different key, since the first step frees this object's bytes. If nothing was
// copied, the length is 0 too.
void Key::keepReceivedOf(const Key& other) {
  dropReceived();
  received_ = foundation::copyBytes(other.received_, other.receivedLength_);
  receivedLength_ = received_ ? other.receivedLength_ : 0;
}

// Does nothing when no element is kept, so repeated calls are harmless.
void Key::dropReceived() {
  if (!received_) return;
  orvo::core::wipe(received_, receivedLength_);
  delete[] received_;
  received_ = nullptr;
  receivedLength_ = 0;
}

bool Key::writeReceived(Buffer* b) const {
  if (!received_) return false;
  b->putBytes(received_, receivedLength_);
  return true;
}
