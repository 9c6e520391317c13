#include "card.h"

namespace cardsim {

// ---- SecurityState ----------------------------------------------------------

bool SecurityState::isVerified(const File* df, uint8_t ref) const {
  auto it = verified_.find(df);
  return it != verified_.end() && it->second.count(ref) != 0;
}

void SecurityState::markVerified(const File* df, uint8_t ref) { verified_[df].insert(ref); }

void SecurityState::forget(const File* df, uint8_t ref) {
  auto it = verified_.find(df);
  if (it == verified_.end()) return;
  it->second.erase(ref);
  if (it->second.empty()) verified_.erase(it);
}

void SecurityState::forgetBelow(const File* df) {
  for (auto it = verified_.begin(); it != verified_.end();) {
    if (df->isAncestorOf(it->first))
      it = verified_.erase(it);
    else
      ++it;
  }
}

size_t SecurityState::size() const {
  size_t n = 0;
  for (const auto& [df, refs] : verified_) n += refs.size();
  return n;
}

// ---- Card -------------------------------------------------------------------

Card::Card(Profile profile)
    : atr_(std::move(profile.atr)), getData_(std::move(profile.getData)), mf_(std::move(profile.mf)) {
  if (!mf_) {
    mf_ = std::make_unique<File>();
    mf_->fid = 0x3F00;
    mf_->type = FileType::DF;
  }
  currentDf_ = mf_.get();
  registerFileCommands(*this);
}

void Card::powerOn() {
  powered_ = true;
  reset();
}

void Card::powerOff() {
  powered_ = false;
  security_.clear();
}

void Card::reset() {
  currentDf_ = mf_.get();
  currentEf_ = nullptr;
  currentRecord_ = -1;
  security_.clear();
}

uint8_t Card::claGroup(uint8_t cla) { return cla < 0x80 ? 0x00 : static_cast<uint8_t>(cla & 0xF0); }

void Card::registerHandler(uint8_t group, uint8_t ins, Handler h) {
  handlers_[static_cast<uint16_t>((group << 8) | ins)] = std::move(h);
}

uint16_t Card::checkAccess(const File& f, AccessOp op) const {
  return policy_ ? policy_(*this, f, op) : sw::kOk;
}

bool Card::isWriteCommand(const uint8_t* raw, size_t len) {
  if (len < 4) return false;
  switch (raw[1]) {
    case 0xD0:  // WRITE BINARY
    case 0xD6:  // UPDATE BINARY
    case 0xD2:  // WRITE RECORD
    case 0xDC:  // UPDATE RECORD
    case 0xE2:  // APPEND RECORD
      return true;
    default:
      return false;
  }
}

void Card::selectFile(File* f) {
  if (f->isDF()) {
    currentDf_ = f;
    currentEf_ = nullptr;
  } else {
    currentDf_ = f->parent ? f->parent : mf_.get();
    currentEf_ = f;
  }
  currentRecord_ = -1;
}

void Card::removeFile(File* f) {
  File* parent = f->parent;
  if (!parent) return;  // never the MF
  if (currentEf_ && f->isAncestorOf(currentEf_)) {
    currentEf_ = nullptr;
    currentRecord_ = -1;
  }
  if (f->isAncestorOf(currentDf_)) {
    currentDf_ = parent;
    currentEf_ = nullptr;
    currentRecord_ = -1;
  }
  security_.forgetBelow(f);
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (it->get() == f) {
      parent->children.erase(it);
      return;
    }
  }
}

Bytes Card::process(const uint8_t* raw, size_t len) {
  uint16_t err = 0;
  auto apdu = parseApdu(raw, len, &err);
  if (!apdu) return Response::status(err).encode();
  return dispatch(*apdu).encode();
}

Response Card::dispatch(const Apdu& a) {
  if (a.cla == 0xFF) return Response::status(sw::kClaNotSupported);
  if (a.cla < 0x80) {
    if (a.cla & 0x10) return Response::status(0x6884);  // command chaining not supported
    if (a.cla & 0x03) return Response::status(0x6881);  // logical channel not supported
    if (a.cla & 0x0C) return Response::status(0x6882);  // secure messaging not supported
  }
  auto it = handlers_.find(static_cast<uint16_t>((claGroup(a.cla) << 8) | a.ins));
  if (it != handlers_.end()) return it->second(*this, a);
  for (const auto& [key, h] : handlers_)
    if ((key & 0xFF) == a.ins) return Response::status(sw::kClaNotSupported);
  return Response::status(sw::kInsNotSupported);
}

}  // namespace cardsim
