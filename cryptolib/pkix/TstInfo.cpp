// The content of a time-stamp token in both layouts, with its message
// imprint and accuracies.
#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Extension.h"
#include "GeneralName.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"
#include "Policies.h"
#include "TimeStamp.h"
#include "TimeValue.h"

using foundation::copyBytes;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::readUnsigned32;
using pkix::replaceBytes;
using pkix::replaceWithCopy;
using pkix::sizeOfUnsigned32;
using pkix::writeUnsigned32;

// ----------------------------------------------------------- MessageImprint

MessageImprint::~MessageImprint() {
  // The imprint owns both the algorithm and the hash array. Deleting null does nothing, so unset
  // members need no test.
  delete algorithm_;
  delete[] hash_;
}

// The clone gets its own algorithm and hash bytes, so either object can be destroyed first.
MessageImprint* MessageImprint::clone() const {
  auto* c = new MessageImprint();
  c->algorithm_ = copyOf(algorithm_);
  replaceBytes(c->hash_, c->length_, hash_, length_);
  return c;
}

// Null clears the algorithm, and contentSize() and encode() then both leave it out.
void MessageImprint::setHashAlgorithm(const char* dotted) {
  delete algorithm_;
  algorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}
void MessageImprint::setHashAlgorithmId(const AlgorithmIdentifier* a) {
  replaceWithCopy(algorithm_, a);
}
// The caller owns the returned copy, and changing it does not touch the imprint.
AlgorithmIdentifier* MessageImprint::getHashAlgorithm() const { return copyOf(algorithm_); }
void MessageImprint::setHashedMessage(const uint8_t* bytes, uint32_t n) {
  replaceBytes(hash_, length_, bytes, n);
}
uint8_t* MessageImprint::getHashedMessage() const { return copyBytes(hash_, length_); }

// Must add up the same members under the same conditions as encode(), because the SEQUENCE length
// is written before the content.
uint32_t MessageImprint::contentSize(Buffer* b) const {
  return (algorithm_ ? algorithm_->getEncodedSize(b) : 0) + b->sizeOfOctetString(hash_, length_);
}

uint32_t MessageImprint::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void MessageImprint::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (algorithm_) algorithm_->encode(b);
  b->writeOctetString(hash_, length_);
}

// Takes the hash algorithm in two forms, told apart by the next tag: a full AlgorithmIdentifier
// (SEQUENCE, 0x30) or a bare OID, which is put into a new AlgorithmIdentifier. A failure after the
// header leaves the old algorithm already replaced.
bool MessageImprint::decode(Buffer* b) {
  uint32_t end = 0;
  uint8_t t = 0;
  if (!readHeaderOf(b, 0x30, &end) || !peekTag(b, &t)) return false;
  delete algorithm_;
  algorithm_ = new AlgorithmIdentifier();
  if (t == 0x30) {
    if (!algorithm_->decode(b)) return false;
  } else {
    ObjectIdentifier oid;
    if (!b->readObjectIdentifier(&oid)) return false;
    algorithm_->setAlgorithmOid(&oid);
  }
  // The algorithm carries its own length, so it could run past the imprint's SEQUENCE; this stops
  // that before the hash is read.
  if (b->getPosition() > end) return false;
  delete[] hash_;
  // The hash must finish exactly at the end of the SEQUENCE, so extra members after it make the
  // decode fail.
  return b->readOctetString(&hash_, &length_) && b->getPosition() == end;
}

// ----------------------------------------------------------------- Accuracy

uint32_t Accuracy::contentSize(Buffer* b) const {
  // The tests ask whether a value is present, not whether it is nonzero: a stored 0 is written, an
  // unset one is not. With all three unset the content size is 0.
  uint32_t n = 0;
  if (seconds_) n += sizeOfUnsigned32(b, 2, *seconds_);
  if (millis_) n += sizeOfUnsigned32(b, 0x80, *millis_);
  if (micros_) n += sizeOfUnsigned32(b, 0x81, *micros_);
  return n;
}

uint32_t Accuracy::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Accuracy::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (seconds_) writeUnsigned32(b, 2, *seconds_);
  if (millis_) writeUnsigned32(b, 0x80, *millis_);
  if (micros_) writeUnsigned32(b, 0x81, *micros_);
}

namespace {

// Members of a SEQUENCE ending at end, each optional, at most once and in
// the order of tags[]; read by read(i) for tags[i].
template <size_t N, typename Read>
bool readOrdered(Buffer* b, uint32_t end, const uint8_t (&tags)[N], Read read) {
  // Lowest index in tags[] that may still match. With tags {2, 0x80, 0x81}, reading 0x80 matches
  // index 1 and sets next to 2; a later 2 or a second 0x80 then finds no match and fails.
  size_t next = 0;
  while (b->getPosition() < end) {
    uint8_t t = 0;
    if (!peekTag(b, &t)) return false;
    size_t i = next;
    while (i < N && tags[i] != t) ++i;
    // An unknown, repeated or misplaced tag leaves i at N. The position test catches a member
    // whose own length reaches beyond the enclosing SEQUENCE.
    if (i == N || !read(i) || b->getPosition() > end) return false;
    next = i + 1;
  }
  // Also fails when the position was already past end on entry, where the loop never runs. An
  // empty SEQUENCE succeeds.
  return b->getPosition() == end;
}

}  // namespace

namespace {

// One unsigned value under that tag into an optional member.
bool readPresent(Buffer* b, uint8_t tag, std::optional<uint32_t>* out) {
  // Read into a local first, so a failed read leaves the optional as it was.
  uint32_t v = 0;
  if (!readUnsigned32(b, tag, &v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool Accuracy::decode(Buffer* b) {
  uint32_t end = 0;
  // Cleared first, because readOrdered() touches just the members it finds; otherwise a reused
  // object would keep values from an earlier decode.
  seconds_.reset();
  millis_.reset();
  micros_.reset();
  if (!readHeaderOf(b, 0x30, &end)) return false;
  static const uint8_t kTags[] = {2, 0x80, 0x81};
  // Runs parallel to kTags: the index readOrdered() passes selects both the tag and its
  // destination, so the two arrays must keep the same order.
  std::optional<uint32_t>* values[] = {&seconds_, &millis_, &micros_};
  return readOrdered(b, end, kTags,
                     [&](size_t i) { return readPresent(b, kTags[i], values[i]); });
}

// -------------------------------------------------------------- AltAccuracy

uint32_t AltAccuracy::contentSize(Buffer* b) const {
  // Seconds are mandatory in this layout: an unset value is written as 0 and reads back as a
  // present 0.
  uint32_t n = sizeOfUnsigned32(b, 2, seconds_.value_or(0));
  // These are the constructed tags 0xA0 and 0xA1, where Accuracy has the primitive 0x80 and 0x81.
  // Neither decode() accepts the other's millis or micros.
  if (millis_) n += sizeOfUnsigned32(b, 0xA0, *millis_);
  if (micros_) n += sizeOfUnsigned32(b, 0xA1, *micros_);
  return n;
}

uint32_t AltAccuracy::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void AltAccuracy::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  writeUnsigned32(b, 2, seconds_.value_or(0));
  if (millis_) writeUnsigned32(b, 0xA0, *millis_);
  if (micros_) writeUnsigned32(b, 0xA1, *micros_);
}

bool AltAccuracy::decode(Buffer* b) {
  uint32_t end = 0;
  seconds_.reset();
  millis_.reset();
  micros_.reset();
  // Seconds are read before readOrdered(), which would let them be absent.
  if (!readHeaderOf(b, 0x30, &end) || !readPresent(b, 2, &seconds_) || b->getPosition() > end)
    return false;
  static const uint8_t kTags[] = {0xA0, 0xA1};
  std::optional<uint32_t>* values[] = {&millis_, &micros_};
  return readOrdered(b, end, kTags,
                     [&](size_t i) { return readPresent(b, kTags[i], values[i]); });
}

// ------------------------------------------------------------ TimeStampInfo

namespace {

// The overloads of decodePolicy(), policySize() and encodePolicy() are picked by the policy type
// P, which lets TimeStampInfo keep one body for both layouts. The pointer is passed by reference,
// so after a failure the member still points to a live object that the destructor can free.
bool decodePolicy(Buffer* b, ObjectIdentifier*& policy) {
  delete policy;
  policy = new ObjectIdentifier();
  uint8_t t = 0;
  return peekTag(b, &t) && t == 6 && b->readObjectIdentifier(policy);
}
bool decodePolicy(Buffer* b, PolicyInformation*& policy) {
  delete policy;
  policy = new PolicyInformation();
  return policy->decode(b);
}
uint32_t policySize(Buffer* b, const ObjectIdentifier& policy) {
  return b->sizeOfObjectIdentifier(&policy);
}
uint32_t policySize(Buffer* b, const PolicyInformation& policy) { return policy.getEncodedSize(b); }
void encodePolicy(Buffer* b, const ObjectIdentifier& policy) { b->writeObjectIdentifier(&policy); }
void encodePolicy(Buffer* b, const PolicyInformation& policy) { policy.encode(b); }

}  // namespace

template <typename P, typename A, bool F>
TimeStampInfo<P, A, F>::~TimeStampInfo() {
  delete policy_;
  delete imprint_;
  delete genTime_;
  delete accuracy_;
  delete tsa_;
  delete extensions_;
}

// Assigns the owned pointers without freeing what the target held, so the target must be newly
// constructed, as it is in both clone() methods.
template <typename P, typename A, bool F>
void TimeStampInfo<P, A, F>::copyInto(TimeStampInfo* c) const {
  c->version_ = version_;
  c->policy_ = copyOf(policy_);
  c->imprint_ = copyOf(imprint_);
  c->serial_ = serial_;
  c->genTime_ = copyOf(genTime_);
  c->accuracy_ = copyOf(accuracy_);
  c->ordering_ = ordering_;
  c->nonce_ = nonce_;
  c->tsa_ = copyOf(tsa_);
  c->extensions_ = copyOf(extensions_);
  c->noncePresent_ = noncePresent_;
}

// A member's setter (a copy; null clears) and getter (a copy or null).
#define TIME_STAMP_MEMBER(Type, Setter, Getter, member) \
  template <typename P, typename A, bool F>             \
  void TimeStampInfo<P, A, F>::Setter(const Type* v) {  \
    replaceWithCopy(member, v);                         \
  }                                                     \
  template <typename P, typename A, bool F>             \
  Type* TimeStampInfo<P, A, F>::Getter() const {        \
    return copyOf(member);                              \
  }
TIME_STAMP_MEMBER(MessageImprint, setMessageImprint, getMessageImprint, imprint_)
TIME_STAMP_MEMBER(TimeValue, setGenTime, getGenTime, genTime_)
TIME_STAMP_MEMBER(A, setAccuracy, getAccuracy, accuracy_)
TIME_STAMP_MEMBER(GeneralName, setTsa, getTsa, tsa_)
TIME_STAMP_MEMBER(Extensions, setExtensions, getExtensions, extensions_)
#undef TIME_STAMP_MEMBER

template <typename P, typename A, bool F>
char* TimeStampInfo<P, A, F>::getSerialNumberText(int radix) const {
  // Radixes other than 10 and 16 give null.
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}
template <typename P, typename A, bool F>
char* TimeStampInfo<P, A, F>::getNonceText(int radix) const {
  return radix == 10 || radix == 16 ? nonce_.toText(radix) : nullptr;
}
template <typename P, typename A, bool F>
void TimeStampInfo<P, A, F>::setNonce(const BigInteger& nonce) {
  nonce_ = nonce;
  // Presence is recorded apart from the value, so that a nonce of 0 can be told from no nonce.
  // decode() sets the same mark when it meets one.
  noncePresent_ = 255;
}
template <typename P, typename A, bool F>
void TimeStampInfo<P, A, F>::setNonceWord(unsigned long word) {
  nonce_.setWord(word);
  noncePresent_ = 255;
}

template <typename P, typename A, bool F>
uint32_t TimeStampInfo<P, A, F>::contentSize(Buffer* b) const {
  // Keep the order and conditions in step with encode(). Version and serial number are counted
  // unconditionally; the pointer members count when set.
  uint32_t n = sizeOfUnsigned32(b, 2, version_);
  if (policy_) n += policySize(b, *policy_);
  if (imprint_) n += imprint_->getEncodedSize(b);
  n += serial_.getEncodedSize(b);
  if (genTime_) n += genTime_->getEncodedSize(b);
  if (accuracy_) n += accuracy_->getEncodedSize(b);
  // A false ordering is left out, and decode() restores it by starting from 0.
  if (ordering_) n += b->sizeOfBoolean();
  if (nonceWritten()) n += nonce_.getEncodedSize(b);
  // GeneralName is a CHOICE whose own tag tells the alternatives apart, so it is wrapped in an
  // explicit 0xA0 with a header of its own.
  if (tsa_) n += pkix::explicitSizeOf(b, 0xA0, *tsa_);
  if (extensions_) n += extensions_->getEncodedSize(b);
  return n;
}

template <typename P, typename A, bool F>
uint32_t TimeStampInfo<P, A, F>::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

template <typename P, typename A, bool F>
void TimeStampInfo<P, A, F>::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  writeUnsigned32(b, 2, version_);
  if (policy_) encodePolicy(b, *policy_);
  if (imprint_) imprint_->encode(b);
  serial_.encode(b);
  if (genTime_) genTime_->encode(b);
  if (accuracy_) accuracy_->encode(b);
  if (ordering_) b->writeBoolean(ordering_);
  if (nonceWritten()) nonce_.encode(b);
  if (tsa_) pkix::writeExplicit(b, 0xA0, *tsa_);
  if (extensions_) extensions_->encodeTagged(0xA1, b);
}

template <typename P, typename A, bool F>
bool TimeStampInfo<P, A, F>::decode(Buffer* b) {
  uint32_t end = 0;
  // Read before anything is cleared, so a wrong outer tag leaves the record unchanged. Later
  // failures leave it partly replaced.
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // The optional members must be null before readOrdered() runs: its cases assign new objects
  // without freeing old ones, and absent members are not visited.
  delete accuracy_;
  delete tsa_;
  delete extensions_;
  accuracy_ = nullptr;
  tsa_ = nullptr;
  extensions_ = nullptr;
  ordering_ = 0;
  nonce_.setWord(0);
  noncePresent_ = 0;
  if (!readUnsigned32(b, 2, &version_) || !decodePolicy(b, policy_) || b->getPosition() > end)
    return false;
  delete imprint_;
  imprint_ = new MessageImprint();
  if (!imprint_->decode(b) || !serial_.decode(b) || b->getPosition() > end) return false;
  delete genTime_;
  genTime_ = new TimeValue();
  if (!genTime_->decodeWithFraction(b) || b->getPosition() > end) return false;
  // The positions here are the case numbers below: accuracy, ordering, nonce, tsa, extensions. A
  // nonce (index 2) followed by ordering (index 1) is rejected.
  static const uint8_t kTags[] = {0x30, 1, 2, 0xA0, 0xA1};
  return readOrdered(b, end, kTags, [&](size_t i) {
    switch (i) {
      case 0: accuracy_ = new A(); return accuracy_->decode(b);
      case 1: return b->readBoolean(&ordering_);
      case 2: noncePresent_ = 255; return nonce_.decode(b);
      case 3: {
        uint32_t inner = 0;
        // The explicit wrapper may not claim more than the outer SEQUENCE holds, and the name
        // inside must fill it exactly.
        if (!readHeaderOf(b, 0xA0, &inner) || inner > end) return false;
        tsa_ = new GeneralName();
        return tsa_->decode(b) && b->getPosition() == inner;
      }
      default: extensions_ = new Extensions(); return extensions_->decodeTagged(0xA1, b);
    }
  });
}

// The member bodies live in this source file, so other files can link against these two
// instantiations alone. Another policy type needs its own three policy overloads and a line here.
template class TimeStampInfo<ObjectIdentifier, Accuracy, true>;
template class TimeStampInfo<PolicyInformation, AltAccuracy, false>;

// ------------------------------------------------------ TSTInfo, AltTSTInfo

TSTInfo* TSTInfo::clone() const {
  auto* c = new TSTInfo();
  copyInto(c);
  return c;
}

// Null clears the policy, which encode() then skips.
void TSTInfo::setPolicy(const char* dotted) {
  delete policy_;
  policy_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}
void TSTInfo::setPolicyOid(const ObjectIdentifier* oid) { replaceWithCopy(policy_, oid); }
// Null when no policy is set.
char* TSTInfo::getPolicyText() const { return policy_ ? policy_->toString() : nullptr; }

AltTSTInfo* AltTSTInfo::clone() const {
  auto* c = new AltTSTInfo();
  copyInto(c);
  return c;
}

void AltTSTInfo::setPolicy(const PolicyInformation* policy) { replaceWithCopy(policy_, policy); }
PolicyInformation* AltTSTInfo::getPolicy() const { return copyOf(policy_); }
