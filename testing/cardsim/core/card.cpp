/*
 * Carries out command APDUs against a file tree and keeps the state that lasts between them.
 * process parses the bytes and dispatch routes the result by class byte to secure messaging or to
 * a handler found by class group and INS. The current DF, the current EF and the keys of the
 * verified-reference map are plain pointers into the tree that mf_ owns. Selecting or removing a
 * file therefore has to update them along with the tree.
 */
#include "card.h"

#include <openssl/crypto.h>

#include "secure_messaging.h"

namespace cardsim {

// Overwrites the key bytes before the vectors release their memory. Declaring this destructor also
// means SmKeys has no implicit move, so a moved Profile copies its keys and each copy wipes
// itself.
SmKeys::~SmKeys() {
  if (!encKey.empty()) OPENSSL_cleanse(encKey.data(), encKey.size());
  if (!macKey.empty()) OPENSSL_cleanse(macKey.data(), macKey.size());
}

int accessIndex(AccessOp op) {
  switch (op) {
    case AccessOp::Read: return 0;
    case AccessOp::Create: return 0;
    case AccessOp::Update: return 1;
    case AccessOp::Append: return 2;
    case AccessOp::Deactivate: return 3;
    case AccessOp::Activate: return 4;
    case AccessOp::Delete: return 5;
    case AccessOp::Admin: return 6;
  }
  return 0;
}

// The unique_ptr in mf rules out a default copy, so every field is copied by hand; a field added
// to Profile must be added here too. A null mf stays null.
Profile Profile::copy() const {
  Profile p;
  p.atr = atr;
  p.getData = getData;
  if (mf) p.mf = mf->copyTree();
  p.sm.encKey = sm.encKey;
  p.sm.macKey = sm.macKey;
  p.lifeCycle = lifeCycle;
  p.adminPhase = adminPhase;
  return p;
}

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

// Relies on isAncestorOf being true for the DF itself as well. erase returns the next iterator, so
// the loop steps forward only when it keeps an entry.
void SecurityState::forgetBelow(const File* df) {
  for (auto it = verified_.begin(); it != verified_.end();) {
    if (df->isAncestorOf(it->first))
      it = verified_.erase(it);
    else
      ++it;
  }
}

// A null currentDf drops every entry.
void SecurityState::retainWithin(const File* currentDf) {
  for (auto it = verified_.begin(); it != verified_.end();) {
    if (!currentDf || !it->first->isAncestorOf(currentDf))
      it = verified_.erase(it);
    else
      ++it;
  }
}

bool SecurityState::isVerifiedAbove(const File* df, uint8_t ref) const {
  for (const File* p = df; p; p = p->parent)
    if (isVerified(p, ref)) return true;
  return false;
}

size_t SecurityState::size() const {
  size_t n = 0;
  for (const auto& [df, refs] : verified_) n += refs.size();
  return n;
}

// ---- Card -------------------------------------------------------------------

Card::Card(Profile profile)
    : atr_(std::move(profile.atr)),
      getData_(std::move(profile.getData)),
      mf_(std::move(profile.mf)),
      lifeCycle_(profile.lifeCycle),
      adminPhase_(profile.adminPhase) {
  sm_.encKey = profile.sm.encKey;
  sm_.macKey = profile.sm.macKey;
  // A profile without a file system gets an empty MF, so mf_ can be dereferenced everywhere else
  // without a null check.
  if (!mf_) {
    mf_ = std::make_unique<File>();
    mf_->fid = 0x3F00;
    mf_->type = FileType::DF;
  }
  currentDf_ = mf_.get();
  registerFileCommands(*this);
  registerPinCommands(*this);
  registerKeyCommands(*this);
}

Card::~Card() = default;

void Card::powerOn() {
  powered_ = true;
  reset();
}

void Card::powerOff() {
  powered_ = false;
  reset();
}

// Files, life cycle and registered handlers are left alone; only the selection, verified
// references, random values and security environment go.
void Card::reset() {
  currentDf_ = mf_.get();
  currentEf_ = nullptr;
  currentRecord_ = -1;
  security_.clear();
  challenge_.reset();
  hostRandom_.reset();
  environment_.clear();
}

uint8_t Card::claGroup(uint8_t cla) { return cla < 0x80 ? 0x00 : static_cast<uint8_t>(cla & 0xF0); }

// The map key joins both bytes: group 0x80 with INS 0x10 becomes 0x8010. Registering the same pair
// again replaces the earlier handler.
void Card::registerHandler(uint8_t group, uint8_t ins, Handler h) {
  handlers_[static_cast<uint16_t>((group << 8) | ins)] = std::move(h);
}

// The secure-messaging condition is tested first, so an installed policy cannot lift it. A policy
// does replace the access-byte check completely.
uint16_t Card::checkAccess(const File& f, AccessOp op) const {
  if (uint16_t s = checkSmBytes(f.smConditions, accessIndex(op)); s != sw::kOk) return s;
  if (policy_) return policy_(*this, f, op);
  // References are looked up from the DF itself, or from the parent DF when the file is an EF.
  const File* scope = f.isDF() ? &f : f.parent;
  return checkAccessBytes(f.access, accessIndex(op), scope);
}

bool Card::accessSatisfied(uint8_t ac, const File* df) const {
  if (ac == 0x00) return true;
  if (ac == 0xFF) return false;
  // 0x81 and 0x01 both ask for reference 1. 0x80 masks to 0, which no verification can satisfy.
  const uint8_t ref = ac & 0x7F;
  return ref != 0 && security_.isVerifiedAbove(df, ref);
}

uint16_t Card::checkSmBytes(const Bytes& sm, int index) const {
  if (index < 0 || static_cast<size_t>(index) >= sm.size()) return sw::kOk;
  const uint8_t b = sm[static_cast<size_t>(index)];
  if (b == 0x00 || b == 0xFF) return sw::kOk;  // no secure messaging asked
  return protected_ ? sw::kOk : sw::kSecurityNotSatisfied;
}

uint16_t Card::checkAccessBytes(const Bytes& access, int index, const File* df) const {
  if (index < 0 || static_cast<size_t>(index) >= access.size()) return sw::kOk;
  return accessSatisfied(access[static_cast<size_t>(index)], df) ? sw::kOk
                                                                 : sw::kSecurityNotSatisfied;
}

// The search goes upwards and stops at the first match, so an object in a nearer DF hides one with
// the same reference above it. Without a match, *where keeps its old value.
Pin* Card::findPin(uint8_t ref, File** where) {
  ref &= 0x7F;
  for (File* df = currentDf_; df; df = df->parent)
    for (auto& p : df->pins)
      if (p.ref == ref) {
        if (where) *where = df;
        return &p;
      }
  return nullptr;
}

KeyObject* Card::findKey(uint8_t ref, File** where) {
  ref &= 0x7F;
  for (File* df = currentDf_; df; df = df->parent)
    for (auto& k : df->keys)
      if (k.ref == ref) {
        if (where) *where = df;
        return &k;
      }
  return nullptr;
}

Pin* Card::findPinByReference(uint8_t ref, File** where) {
  if (ref & 0x80) return findPin(ref, where);
  for (auto& p : mf_->pins)
    if (p.ref == ref) {
      if (where) *where = mf_.get();
      return &p;
    }
  return nullptr;
}

KeyObject* Card::findKeyByReference(uint8_t ref, File** where) {
  if (ref & 0x80) return findKey(ref, where);
  for (auto& k : mf_->keys)
    if (k.ref == ref) {
      if (where) *where = mf_.get();
      return &k;
    }
  return nullptr;
}

bool Card::refusedInThisPhase(const Apdu& a) const {
  // Only the exact value 0x20 opens the administration phase. The same INS under another class
  // group is not held back.
  if (!adminPhase_ || lifeCycle_ == 0x20 || claGroup(a.cla) != 0x00) return false;
  switch (a.ins) {
    case 0xE0:  // CREATE FILE
    case 0xE4:  // DELETE FILE
    case 0xDA:  // PUT DATA
    case 0x46:  // GENERATE KEY PAIR
      return true;
    default: return false;
  }
}

// Judges by INS alone, whatever the class byte and whether or not the command later succeeds.
bool Card::isWriteCommand(const uint8_t* raw, size_t len) {
  if (len < 4) return false;
  switch (raw[1]) {
    case 0xD0:  // WRITE BINARY
    case 0xD6:  // UPDATE BINARY
    case 0xD2:  // WRITE RECORD
    case 0xDC:  // UPDATE RECORD
    case 0xE2:  // APPEND RECORD
    case 0xE0:  // CREATE FILE
    case 0xE4:  // DELETE FILE
    case 0xDA:  // PUT DATA (key and PIN objects, access conditions)
    case 0x24:  // CHANGE REFERENCE DATA, CHANGE KEY DATA
    case 0x46:  // GENERATE KEY PAIR
      return true;
    default: return false;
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
  // Must follow the change of currentDf_, because the pruning is measured against the new DF.
  // Moving from one DF to its sibling drops the references verified in the first and keeps those
  // of the MF.
  security_.retainWithin(currentDf_);
}

void Card::removeFile(File* f) {
  File* parent = f->parent;
  if (!parent) return;  // never the MF
  // Covers removing the selected EF, or a DF above it; the current DF may still be valid and is
  // tested separately below.
  if (currentEf_ && f->isAncestorOf(currentEf_)) {
    currentEf_ = nullptr;
    currentRecord_ = -1;
  }
  if (f->isAncestorOf(currentDf_)) {
    currentDf_ = parent;
    currentEf_ = nullptr;
    currentRecord_ = -1;
  }
  // All pointers into the subtree must be gone before the erase below frees it. A stale map key
  // could otherwise match a new File placed at the same address.
  security_.forgetBelow(f);
  security_.retainWithin(currentDf_);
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
  // MANAGE SECURITY ENVIRONMENT may come with zero bytes behind its data
  // (the 11-byte MSE SET: Lc 03, three data bytes, 00 00 00); they are ignored.
  if (!apdu && raw && len > 5 && raw[1] == 0x22 && raw[4] != 0 && len > 5u + raw[4]) {
    bool zeros = true;
    for (size_t i = 5u + raw[4]; i < len; ++i) zeros = zeros && raw[i] == 0;
    // Parses again with only header, Lc and data. With 11 bytes and Lc 3, the seven body bytes fit
    // neither 1 + 3 nor 2 + 3, so the first parse failed; cutting at 5 + 3 = 8 makes it case 3.
    if (zeros) apdu = parseApdu(raw, 5u + raw[4], &err);
  }
  if (!apdu) return Response::status(err).encode();
  return dispatch(*apdu).encode();
}

// The order of the class tests decides the status word: 0x13 has both chaining and channel bits
// set and is answered 68 84.
Response Card::dispatch(const Apdu& a) {
  if (a.cla == 0xFF) return Response::status(sw::kClaNotSupported);
  if (a.cla < 0x80) {
    if (a.cla & 0x10) return Response::status(0x6884);  // command chaining not supported
    if (a.cla & 0x03) return Response::status(0x6881);  // logical channel not supported
    if ((a.cla & 0x0C) == 0x0C) return sm::sessionCommand(*this, a);
    if ((a.cla & 0x0C) == 0x04) return sm::singleKeyCommand(*this, a);
    // Only the pattern 0x08 is left at this point, since 0x0C and 0x04 have returned above.
    if (a.cla & 0x0C) return Response::status(0x6882);  // secure messaging not supported
  }
  auto it = handlers_.find(static_cast<uint16_t>((claGroup(a.cla) << 8) | a.ins));
  if (it != handlers_.end()) {
    // Asked only after a handler was found, so an unregistered command gets its own status word
    // instead of 69 85.
    if (refusedInThisPhase(a)) return Response::status(sw::kConditionsNotSatisfied);
    return it->second(*this, a);
  }
  // An INS known under another class group answers 6E 00; one registered nowhere answers 6D 00.
  for (const auto& [key, h] : handlers_)
    if ((key & 0xFF) == a.ins) return Response::status(sw::kClaNotSupported);
  return Response::status(sw::kInsNotSupported);
}

}  // namespace cardsim
