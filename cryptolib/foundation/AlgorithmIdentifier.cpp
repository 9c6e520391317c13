/*
 * Reads and writes an identifier as a tagged sequence holding an OID and, optionally, its
 * parameters. Decoding reads the OID first, uses it to choose a parameter object, then lets that
 * object read its own bytes; a PBMParameter re-enters decoding here, so a per-thread depth counter
 * bounds the recursion. Encoding computes the content size before writing, so the sizing and
 * writing code must follow the same branches. The object owns its OID and parameters: setters
 * store copies, and a null pointer means unset.
 */
#include "AlgorithmIdentifier.h"

#include "AlgorithmParameter.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"

namespace {
// Parameter objects may hold algorithm identifiers themselves (PBMParameter);
// bound the nesting so hostile input cannot exhaust the stack.
thread_local int decodeDepth = 0;
// Carries the reason up through parameter decoders that can return only 0 or 1, so outer levels
// report kTooDeep instead of kBadParameters.
thread_local bool depthExceeded = false;  // within the outermost decode
constexpr int kMaxDepth = 8;

// The constructor counts even a refused level, so the destructor can decrement unconditionally.
// With eight levels open, a ninth raises the count to 9, gets ok == false, and still brings it
// back to 8.
struct DepthGuard {
  bool ok;
  DepthGuard() : ok(++decodeDepth <= kMaxDepth) {}
  ~DepthGuard() { --decodeDepth; }
};

// Returns a new, empty object that the caller owns, or null when the OID has no parameter class.
AlgorithmParameter* parameterFor(const ObjectIdentifier* oid) {
  if (!oid) return nullptr;
  if (oid->equalsText("1.2.840.113549.1.5.3")) return new PBEParameter();
  for (int i = 1; i <= 6; ++i) {
    ObjectIdentifier pkcs12("1.2.840.113549.1.12.1");
    // The text has seven arcs, so index 7 is the eighth. The loop thus matches
    // 1.2.840.113549.1.12.1.1 through 1.2.840.113549.1.12.1.6.
    pkcs12.setArc(7, static_cast<uint32_t>(i));
    pkcs12.setArcCount(8);
    if (oid->equals(&pkcs12)) return new PBEParameter();
  }
  if (oid->equalsText("1.3.14.3.2.7") || oid->equalsText("1.2.840.113549.3.7"))
    return new DESParameter();
  if (oid->equalsText("2.5.8.1.1")) return new RSAParameter();
  if (oid->equalsText("1.2.840.113533.7.66.13")) return new PBMParameter();
  return nullptr;
}
}  // namespace

AlgorithmIdentifier::AlgorithmIdentifier() = default;

// Flag 255 means the parameters field is encoded; with no parameter object set, that field is a
// NULL.
AlgorithmIdentifier::AlgorithmIdentifier(const char* text) : AlgorithmIdentifier(text, 255) {}

AlgorithmIdentifier::AlgorithmIdentifier(const char* text, uint8_t flag)
    : algorithm_(text ? new ObjectIdentifier(text) : nullptr), parametersFlag_(flag) {}

AlgorithmIdentifier::AlgorithmIdentifier(const ObjectIdentifier* oid)
    : AlgorithmIdentifier(oid, 255) {}

AlgorithmIdentifier::AlgorithmIdentifier(const ObjectIdentifier* oid, uint8_t flag)
    : algorithm_(oid ? oid->clone() : nullptr), parametersFlag_(flag) {}

AlgorithmIdentifier::~AlgorithmIdentifier() {
  delete algorithm_;
  delete parameters_;
}

AlgorithmIdentifier* AlgorithmIdentifier::clone() const {
  auto* c = new AlgorithmIdentifier(algorithm_, parametersFlag_);
  // Assigned directly because setParameters would force the flag to 255 and lose a copied 0.
  c->parameters_ = parameters_ ? parameters_->clone() : nullptr;
  return c;
}

void AlgorithmIdentifier::setAlgorithm(const char* text) { setAlgorithmWithFlag(text, 255); }

void AlgorithmIdentifier::setAlgorithmWithFlag(const char* text, uint8_t flag) {
  delete algorithm_;
  algorithm_ = text ? new ObjectIdentifier(text) : nullptr;
  parametersFlag_ = flag;
}

void AlgorithmIdentifier::setAlgorithmOid(const ObjectIdentifier* oid) {
  setAlgorithmOidWithFlag(oid, 255);
}

void AlgorithmIdentifier::setAlgorithmOidWithFlag(const ObjectIdentifier* oid, uint8_t flag) {
  // Cloned before the delete, since oid may be the pointer this object handed out through
  // getAlgorithmOidRef.
  ObjectIdentifier* fresh = oid ? oid->clone() : nullptr;
  delete algorithm_;
  algorithm_ = fresh;
  parametersFlag_ = flag;
}

char* AlgorithmIdentifier::getAlgorithm() const {
  return algorithm_ ? algorithm_->toString() : nullptr;
}

ObjectIdentifier* AlgorithmIdentifier::getAlgorithmOid() const {
  return algorithm_ ? algorithm_->clone() : nullptr;
}

void AlgorithmIdentifier::setParameters(const AlgorithmParameter* param) {
  AlgorithmParameter* fresh = param ? param->clone() : nullptr;
  delete parameters_;
  parameters_ = fresh;
  // This happens for a null param too, which therefore encodes as NULL. To omit the field, call
  // setParametersFlag afterwards.
  parametersFlag_ = 255;
}

AlgorithmParameter* AlgorithmIdentifier::getParameters() const {
  return parameters_ ? parameters_->clone() : nullptr;
}

uint8_t AlgorithmIdentifier::isAlgorithm(const char* text) const {
  return algorithm_ ? algorithm_->equalsText(text) : 0;
}

uint8_t AlgorithmIdentifier::isAlgorithmOid(const ObjectIdentifier* oid) const {
  return algorithm_ ? algorithm_->equals(oid) : 0;
}

uint8_t AlgorithmIdentifier::isAlgorithmOid(const ObjectIdentifier* const* oid) const {
  return oid ? isAlgorithmOid(*oid) : 0;
}

uint32_t AlgorithmIdentifier::contentSize(Buffer* b) const {
  ObjectIdentifier empty;
  uint32_t n = b->sizeOfObjectIdentifier(algorithm_ ? algorithm_ : &empty);
  // The 2 is the encoded NULL, bytes 05 00, that encodeContent writes when no parameter object is
  // set.
  if (parametersFlag_ == 255) n += parameters_ ? parameters_->getEncodedSize(b) : 2;
  return n;
}

uint32_t AlgorithmIdentifier::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void AlgorithmIdentifier::encodeContent(Buffer* b) const {
  ObjectIdentifier empty;
  b->writeObjectIdentifier(algorithm_ ? algorithm_ : &empty);
  if (parametersFlag_ == 255) {
    if (parameters_)
      parameters_->encode(b);
    else
      b->writeAbsent();
  }
}

void AlgorithmIdentifier::encode(Buffer* b) const { encodeTagged(0x30, b); }

// The length precedes the content, so it must be known before anything is written.
void AlgorithmIdentifier::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  encodeContent(b);
}

bool AlgorithmIdentifier::decode(Buffer* b) { return decodeWith(0x30, b, false); }

bool AlgorithmIdentifier::decodeTagged(uint8_t tag, Buffer* b) { return decodeWith(tag, b, false); }

bool AlgorithmIdentifier::decodeKeepingParameters(Buffer* b) { return decodeWith(0x30, b, true); }

bool AlgorithmIdentifier::hasUnreadParameters() const {
  return dynamic_cast<const UnreadParameter*>(parameters_) != nullptr;
}

// A wrong tag or too deep a nesting leaves the old OID and parameters in place; later failures
// leave them replaced, perhaps partly decoded. keepUnread covers this level only, as PBMParameter
// reads its identifiers with plain decode.
bool AlgorithmIdentifier::decodeWith(uint8_t tag, Buffer* b, bool keepUnread) {
  using E = AlgorithmIdentifierError;
  auto fail = [this](E e) {
    decodeError_ = e;
    return false;
  };
  DepthGuard guard;
  // Depth 1 is the outermost call, which clears what an earlier decode on this thread left behind.
  if (decodeDepth == 1) depthExceeded = false;
  if (!guard.ok) {
    depthExceeded = true;
    return fail(E::kTooDeep);
  }
  uint8_t t = 0;
  uint32_t len = 0;
  if (!b->readHeader(&t, &len) || t != tag) return fail(E::kMalformed);
  const uint32_t end = b->getPosition() + len;
  delete algorithm_;
  algorithm_ = new ObjectIdentifier();
  delete parameters_;
  parameters_ = nullptr;
  // An OID may decode well and still run past this sequence into the bytes that follow, hence the
  // position check.
  if (!b->readObjectIdentifier(algorithm_) || b->getPosition() > end)
    return fail(E::kBadAlgorithmOid);
  decodeError_ = E::kNone;
  if (b->getPosition() == end) {
    // Remembers that the field was missing, so encoding again omits it rather than adding a NULL.
    parametersFlag_ = 0;
    return true;
  }
  parametersFlag_ = 255;
  // Tag 5 is NULL. parameters_ stays null with flag 255, the state that encodes back to NULL.
  if (b->peekByte() == 5)
    return (b->readAbsent() && b->getPosition() == end) || fail(E::kMalformed);
  parameters_ = parameterFor(algorithm_);
  if (!parameters_ && keepUnread) parameters_ = new UnreadParameter();
  if (!parameters_) return fail(E::kUnsupportedParameters);
  if (!parameters_->decode(b)) {
    return fail(depthExceeded ? E::kTooDeep : E::kBadParameters);
  }
  // Catches both bytes left over inside the sequence and parameters that ran beyond it.
  return b->getPosition() == end || fail(E::kMalformed);
}

const char* AlgorithmIdentifier::decodeErrorText(AlgorithmIdentifierError e) {
  switch (e) {
    case AlgorithmIdentifierError::kNone: return "no error";
    case AlgorithmIdentifierError::kMalformed: return "malformed algorithm identifier";
    case AlgorithmIdentifierError::kBadAlgorithmOid:
      return "algorithm identifier with an invalid OID";
    case AlgorithmIdentifierError::kUnsupportedParameters:
      return "parameters of an algorithm this library does not support";
    case AlgorithmIdentifierError::kBadParameters: return "algorithm parameters that do not decode";
    case AlgorithmIdentifierError::kTooDeep: return "algorithm identifiers nested too deeply";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown error";
}
