// The signed part of an OCSP response: ResponseData, kept as received, and
// BasicOCSPResponse with its digest, signature check and signing through a
// crypto device.
#include <memory>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "OcspResponse.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TimeValue.h"

using foundation::copyBytes;
using pkix::copyOf;
using pkix::explicitSize;
using pkix::peekTag;
using pkix::readHeaderEndingAt;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// ------------------------------------------------------------- ResponseData

ResponseData::~ResponseData() {
  delete responderId_;
  delete producedAt_;
  delete responses_;
  delete extensions_;
  dropReceived();
}

// The setters and decode call this because encode prefers the received bytes. If they stayed after
// a change, they would be written in place of the new member values.
void ResponseData::dropReceived() {
  delete[] received_;
  received_ = nullptr;
  receivedLength_ = 0;
}

// The received bytes are copied along with the members, so the clone encodes byte for byte like
// its source and a signature made over those bytes still matches.
ResponseData* ResponseData::clone() const {
  auto* c = new ResponseData();
  c->version_ = version_;
  c->versionPresent_ = versionPresent_;
  c->responderId_ = copyOf(responderId_);
  c->producedAt_ = copyOf(producedAt_);
  c->responses_ = copyOf(responses_);
  c->extensions_ = copyOf(extensions_);
  replaceBytes(c->received_, c->receivedLength_, received_, receivedLength_);
  return c;
}

void ResponseData::setVersion(uint32_t v) {
  version_ = v;
  dropReceived();
}

void ResponseData::setProducedAt(const TimeValue* t) {
  pkix::setGeneralizedTime(producedAt_, t);
  dropReceived();
}
TimeValue* ResponseData::getProducedAt() const { return copyOf(producedAt_); }

// Expands to a setter that stores a copy and drops the received bytes, and a getter that returns a
// copy. A member added here gets the drop without further code; a setter written by hand must do
// it itself.
#define DATA_MEMBER(Type, Setter, Getter, member) \
  void ResponseData::Setter(const Type* v) {      \
    replaceWithCopy(member, v);                   \
    dropReceived();                               \
  }                                               \
  Type* ResponseData::Getter() const { return copyOf(member); }
DATA_MEMBER(ResponderID, setResponderID, getResponderID, responderId_)
DATA_MEMBER(SingleResponseList, setResponses, getResponses, responses_)
DATA_MEMBER(Extensions, setResponseExtensions, getResponseExtensions, extensions_)
#undef DATA_MEMBER

uint32_t ResponseData::contentSize(Buffer* b) const {
  uint32_t n = 0;
  // The version sits in an explicit [0] wrapper, so it is sized twice. For version 1 the INTEGER
  // 02 01 01 takes 3 bytes, and the wrapper A0 03 brings the sum to 5.
  if (versionWritten()) n += explicitSize(b, 0xA0, pkix::sizeOfUnsigned32(b, 2, version_));
  if (responderId_) n += responderId_->getEncodedSize(b);
  if (producedAt_) n += producedAt_->getEncodedSize(b);
  if (responses_) n += responses_->getEncodedSize(b);
  if (extensions_) n += pkix::explicitSizeOf(b, 0xA1, *extensions_);
  return n;
}

// Must take the same branch as encode. The enclosing BasicOCSPResponse puts this size in its
// header before the bytes are written, so a mismatch would give a wrong outer length.
uint32_t ResponseData::getEncodedSize(Buffer* b) const {
  return received_ ? receivedLength_ : b->sizeOfSequence(contentSize(b));
}

void ResponseData::encode(Buffer* b) const {
  if (received_) {
    b->putBytes(received_, receivedLength_);
    return;
  }
  b->writeSequenceHeader(contentSize(b));
  if (versionWritten()) {
    b->writeHeader(0xA0, pkix::sizeOfUnsigned32(b, 2, version_));
    pkix::writeUnsigned32(b, 2, version_);
  }
  if (responderId_) responderId_->encode(b);
  if (producedAt_) producedAt_->encode(b);
  if (responses_) responses_->encode(b);
  if (extensions_) pkix::writeExplicit(b, 0xA1, *extensions_);
}

bool ResponseData::decode(Buffer* b) {
  const uint32_t start = b->getPosition();
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // Dropped before any field is parsed, so a decode that fails later leaves no received bytes and
  // encode then works from the members.
  dropReceived();
  delete responses_;
  delete extensions_;
  responses_ = nullptr;
  extensions_ = nullptr;
  version_ = 0;
  versionPresent_ = 0;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  // The version is optional, so its tag is peeked at rather than consumed; with another tag,
  // version_ stays 0 and responderID is read from the same position.
  if (t == 0xA0) {
    uint32_t inner = 0;
    if (!readHeaderOf(b, 0xA0, &inner) || inner > end) return false;
    if (!pkix::readUnsigned32(b, 2, &version_) || b->getPosition() != inner) return false;
    // Records that the field was on the wire. A version_ of 0 cannot tell this, since it is also
    // the value for an absent field.
    versionPresent_ = 255;
  }
  delete responderId_;
  responderId_ = new ResponderID();
  if (!responderId_->decode(b) || b->getPosition() > end) return false;
  if (!pkix::decodeGeneralizedTime(b, producedAt_) || b->getPosition() > end) return false;
  responses_ = new SingleResponseList();
  if (!responses_->decode(b) || b->getPosition() > end) return false;
  // Only the [1] extensions may follow the responses, and both the wrapper and its content must
  // stop exactly at end, so trailing bytes make the decode fail.
  if (b->getPosition() < end) {
    if (!readHeaderEndingAt(b, 0xA1, end)) return false;
    extensions_ = new Extensions();
    if (!extensions_->decode(b) || b->getPosition() != end) return false;
  }
  // The bytes as received, with any zero bytes the reader skipped before the
  // header: a check over them fails as it must for such an encoding.
  receivedLength_ = end - start;
  received_ = copyBytes(b->getData() + start, receivedLength_);
  return true;
}

// -------------------------------------------------------- BasicOCSPResponse

BasicOCSPResponse::~BasicOCSPResponse() {
  delete data_;
  delete algorithm_;
  delete[] signature_;
  delete certs_;
  delete tbsDigest_;
}

// The digest depends on the response data and on the algorithm that selects the hash, so a change
// to either must call this. The signature and the certificates are not part of the digested bytes,
// and their setters leave it alone.
void BasicOCSPResponse::dropDigest() {
  delete tbsDigest_;
  tbsDigest_ = nullptr;
}

BasicOCSPResponse* BasicOCSPResponse::clone() const {
  auto* c = new BasicOCSPResponse();
  c->data_ = copyOf(data_);
  c->algorithm_ = copyOf(algorithm_);
  replaceBytes(c->signature_, c->signatureLength_, signature_, signatureLength_);
  c->certs_ = copyOf(certs_);
  c->tbsDigest_ = copyOf(tbsDigest_);
  return c;
}

void BasicOCSPResponse::setTbsResponseData(const ResponseData* data) {
  replaceWithCopy(data_, data);
  dropDigest();
}
ResponseData* BasicOCSPResponse::getTbsResponseData() const { return copyOf(data_); }

// A null OID clears the algorithm; both verify methods then return 0, and signAndEncode cannot
// create a signature.
void BasicOCSPResponse::setSignatureAlgorithm(const char* dotted) {
  delete algorithm_;
  algorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
  dropDigest();
}
void BasicOCSPResponse::setSignatureAlgorithmId(const AlgorithmIdentifier* a) {
  replaceWithCopy(algorithm_, a);
  dropDigest();
}
AlgorithmIdentifier* BasicOCSPResponse::getSignatureAlgorithm() const { return copyOf(algorithm_); }
void BasicOCSPResponse::setSignature(const uint8_t* bytes, uint32_t n) {
  replaceBytes(signature_, signatureLength_, bytes, n);
}
uint8_t* BasicOCSPResponse::getSignature() const { return copyBytes(signature_, signatureLength_); }
void BasicOCSPResponse::setCerts(const Certificates* certs) { replaceWithCopy(certs_, certs); }
Certificates* BasicOCSPResponse::getCerts() const { return copyOf(certs_); }

uint32_t BasicOCSPResponse::contentSize(Buffer* b) const {
  uint32_t n = data_ ? data_->getEncodedSize(b) : 0;
  if (algorithm_) n += algorithm_->getEncodedSize(b);
  // Counted unconditionally, as encode writes the BIT STRING even when no signature is set. The
  // optional parts are tested the same way in both methods to keep the header length right.
  n += b->sizeOfBitString(signatureLength_);
  if (certs_) n += pkix::explicitSizeOf(b, 0xA0, *certs_);
  return n;
}

uint32_t BasicOCSPResponse::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void BasicOCSPResponse::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (data_) data_->encode(b);
  if (algorithm_) algorithm_->encode(b);
  b->writeBitString(signature_, signatureLength_, 0);
  if (certs_) pkix::writeExplicit(b, 0xA0, *certs_);
}

// Besides filling the members, reports where the response data lies in b. ResponseData ends
// exactly at its own end on success, so stepping back from tbsEnd by its received length gives the
// position where its decoding began.
uint8_t BasicOCSPResponse::decodeImpl(Buffer* b, uint32_t* start, uint32_t* tbsEnd) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return 0;
  delete certs_;
  certs_ = nullptr;
  dropDigest();
  delete data_;
  data_ = new ResponseData();
  if (!data_->decode(b) || b->getPosition() > end) return 0;
  *tbsEnd = b->getPosition();
  *start = *tbsEnd - data_->getReceivedLength();
  delete algorithm_;
  algorithm_ = new AlgorithmIdentifier();
  if (!algorithm_->decode(b) || b->getPosition() > end) return 0;
  delete[] signature_;
  if (!pkix::readWholeByteBitString(b, &signature_, &signatureLength_)) return 0;
  return pkix::decodeLastExplicit(b, 0xA0, end, certs_) ? 255 : 0;
}

uint8_t BasicOCSPResponse::decode(Buffer* b) {
  uint32_t start = 0, tbsEnd = 0;
  return decodeImpl(b, &start, &tbsEnd);
}

// Digests the response data straight from the input buffer, using the algorithm just decoded, and
// keeps the result for verifySignature. If the algorithm is refused, the result is 0 but the
// decoded members remain, and verifySignature can still compute the digest later.
uint8_t BasicOCSPResponse::decodeAndDigestTbs(SecureBuffer* b) {
  uint32_t start = 0, tbsEnd = 0;
  if (!b || !decodeImpl(b, &start, &tbsEnd)) return 0;
  if (!b->setSignatureAlgorithm(algorithm_)) return 0;
  tbsDigest_ = b->digestRange(start, tbsEnd);
  return tbsDigest_ ? 255 : 0;
}

// Yields the exact bytes a signature covers: the received ones if present, otherwise a fresh
// encoding in scratch. The pointer is borrowed from data_ or scratch and must not be used after
// either changes. Scratch stays untouched in the first case.
bool BasicOCSPResponse::dataBytes(Buffer* scratch, const uint8_t** bytes, uint32_t* n) const {
  if (!data_) return false;
  if (data_->getReceivedBytesRef()) {
    *bytes = data_->getReceivedBytesRef();
    *n = data_->getReceivedLength();
    return true;
  }
  scratch->clear();
  scratch->reserve(data_->getEncodedSize(scratch));
  data_->encode(scratch);
  *bytes = scratch->getData();
  *n = scratch->getLength();
  return *bytes != nullptr;
}

// Checks the signature against the digest, which is computed on the first call and reused until a
// setter or decode drops it. A digest left by decodeAndDigestTbs means the data is not read again
// here.
uint8_t BasicOCSPResponse::verifySignature(CryptoDevice* device,
                                           const SubjectPublicKeyInfo* signerKey) {
  // No signature bytes go to the device too, which calls them invalid.
  if (!device || !signerKey || !algorithm_) return 0;
  // Comes before the digest step, because the algorithm determines the hash as well as the
  // signature scheme.
  if (!device->setSignatureAlgorithm(*algorithm_)) return 0;
  if (!tbsDigest_) {
    SecureBuffer scratch(device, 10);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (!dataBytes(&scratch, &bytes, &n)) return 0;
    // Received bytes still have to be put into scratch for digest() to cover them. Freshly encoded
    // bytes are already there, and the pointer comparison avoids copying the buffer onto itself.
    if (bytes != scratch.getData()) scratch.setData(bytes, n);
    tbsDigest_ = scratch.digest();
    if (!tbsDigest_) return 0;
  }
  const BitString bits(signature_, signatureLength_);
  return device->verifyDigest(bits, *tbsDigest_, *signerKey) ? 255 : 0;
}

// Hands the data bytes themselves to the device instead of a digest. It neither reads nor fills
// tbsDigest_, so a plain Buffer is enough for scratch.
uint8_t BasicOCSPResponse::verifySignatureOverData(CryptoDevice* device,
                                                   const SubjectPublicKeyInfo* signerKey) {
  if (!device || !signerKey || !algorithm_) return 0;
  Buffer scratch(10);
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  if (!dataBytes(&scratch, &bytes, &n)) return 0;
  if (!device->setSignatureAlgorithm(*algorithm_)) return 0;
  const BitString bits(signature_, signatureLength_);
  return device->verify(bits, bytes, n, *signerKey) ? 255 : 0;
}

// Signs only when no signature is held; one that was set or decoded is encoded unchanged. The data
// and algorithm are required only for signing.
uint8_t BasicOCSPResponse::signAndEncode(SecureBuffer* b) {
  if (!b) return 0;
  if (!signature_) {
    if (!data_ || !algorithm_) return 0;
    // The callback uses the same data_->encode as the final encode below, so the signed bytes and
    // the written bytes are identical, including the case of received bytes.
    std::unique_ptr<BitString> bits(
        pkix::signAppended(b, *algorithm_, [this](Buffer* out) { data_->encode(out); }));
    if (!bits) return 0;
    setSignature(bits->getBytesRef(), bits->getLength());
  }
  encode(b);
  return 255;
}
