/*
 * Builds, encodes, decodes and signs OCSP requests. OCSPRequest holds a TBSRequest and an optional
 * Signature; the TBSRequest carries the request list, and a Request pairs a CertID with optional
 * extensions. Encoding works from the inside out on sizes: contentSize adds up the parts, the
 * header is written from that sum, and encode must then write exactly the same parts. Setters
 * store copies and getters return copies, so callers never share members through them. To sign,
 * set the TBSRequest and the algorithm first, then call signAndEncode; the digest kept in
 * OCSPRequest is dropped when either of them is replaced.
 */
#include "OcspRequest.h"

#include <memory>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "GeneralName.h"
#include "HeapCopy.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"

using foundation::copyBytes;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderEndingAt;
using pkix::readHeaderOf;
using pkix::replaceWithCopy;

using pkix::explicitSize;
using pkix::replaceBytes;

// ------------------------------------------------------------------- CertID

CertID::~CertID() {
  delete hashAlgorithm_;
  delete[] nameHash_;
  delete[] keyHash_;
}

CertID* CertID::clone() const {
  auto* c = new CertID();
  c->hashAlgorithm_ = copyOf(hashAlgorithm_);
  replaceBytes(c->nameHash_, c->nameHashLength_, nameHash_, nameHashLength_);
  replaceBytes(c->keyHash_, c->keyHashLength_, keyHash_, keyHashLength_);
  c->serial_ = serial_;
  return c;
}

void CertID::setHashAlgorithm(const char* dotted) {
  delete hashAlgorithm_;
  hashAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}
void CertID::setHashAlgorithmId(const AlgorithmIdentifier* a) {
  replaceWithCopy(hashAlgorithm_, a);
}
AlgorithmIdentifier* CertID::getHashAlgorithm() const { return copyOf(hashAlgorithm_); }

void CertID::setIssuerNameHash(const uint8_t* bytes, uint32_t n) {
  replaceBytes(nameHash_, nameHashLength_, bytes, n);
}
void CertID::setIssuerKeyHash(const uint8_t* bytes, uint32_t n) {
  replaceBytes(keyHash_, keyHashLength_, bytes, n);
}
uint8_t* CertID::getIssuerNameHash() const { return copyBytes(nameHash_, nameHashLength_); }
uint8_t* CertID::getIssuerKeyHash() const { return copyBytes(keyHash_, keyHashLength_); }

// Gives the length both hashes share, or that of the only one present. Two hashes of 20 bytes give
// 20, while 20 and 32 give 0, the sign of a mismatch.
uint32_t CertID::getHashLength() const {
  if (!nameHash_) return keyHashLength_;
  if (!keyHash_) return nameHashLength_;
  return nameHashLength_ == keyHashLength_ ? nameHashLength_ : 0;
}

// A radix other than 10 or 16 gives null and never reaches toText.
char* CertID::getSerialNumberText(int radix) const {
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}

// Both hashes come from the one hashAlgorithm, so their lengths must agree. Only lengths are
// compared, so 0 and 0 pass as well.
bool CertID::isEncodable() const { return hashAlgorithm_ && nameHashLength_ == keyHashLength_; }

// Dereferences hashAlgorithm_ without a test; callers must check isEncodable first, as
// getEncodedSize and encode do.
uint32_t CertID::contentSize(Buffer* b) const {
  return hashAlgorithm_->getEncodedSize(b) + b->sizeOfOctetString(nameHash_, nameHashLength_) +
         b->sizeOfOctetString(keyHash_, keyHashLength_) + serial_.getEncodedSize(b);
}

uint32_t CertID::getEncodedSize(Buffer* b) const {
  return isEncodable() ? b->sizeOfSequence(contentSize(b)) : 0;
}

// Writes nothing when not encodable, matching the size of 0 from getEncodedSize, so the header of
// an enclosing Request stays correct.
void CertID::encode(Buffer* b) const {
  if (!isEncodable()) return;
  b->writeSequenceHeader(contentSize(b));
  hashAlgorithm_->encode(b);
  b->writeOctetString(nameHash_, nameHashLength_);
  b->writeOctetString(keyHash_, keyHashLength_);
  serial_.encode(b);
}

bool CertID::decode(Buffer* b) {
  uint8_t tag = 0;
  uint32_t length = 0;
  if (!b->readHeader(&tag, &length)) return false;
  // The end is noted before the fields are read; the last line requires the serial number to
  // finish exactly there, so extra fields are refused.
  const uint32_t end = b->getPosition() + length;
  delete hashAlgorithm_;
  hashAlgorithm_ = new AlgorithmIdentifier();
  if (!hashAlgorithm_->decode(b)) return false;
  delete[] nameHash_;
  delete[] keyHash_;
  // Cleared before the reads, so that a failure between them leaves null for a hash that was not
  // reached and the destructor does not free old memory twice.
  nameHash_ = keyHash_ = nullptr;
  nameHashLength_ = keyHashLength_ = 0;
  if (!b->readOctetString(&nameHash_, &nameHashLength_)) return false;
  if (!b->readOctetString(&keyHash_, &keyHashLength_)) return false;
  // Applies the rule of isEncodable to input, so a CertID that decodes can also be encoded. The
  // hashes read so far stay in place.
  if (nameHashLength_ != keyHashLength_) return false;
  return serial_.decode(b) && b->getPosition() == end;
}

// ------------------------------------------------------------------ Request

Request::~Request() {
  delete reqCert_;
  delete extensions_;
}

Request* Request::clone() const {
  auto* c = new Request();
  c->reqCert_ = copyOf(reqCert_);
  c->extensions_ = copyOf(extensions_);
  return c;
}

void Request::setReqCert(const CertID* id) { replaceWithCopy(reqCert_, id); }
CertID* Request::getReqCert() const { return copyOf(reqCert_); }
void Request::setSingleRequestExtensions(const Extensions* e) { replaceWithCopy(extensions_, e); }
Extensions* Request::getSingleRequestExtensions() const { return copyOf(extensions_); }

uint32_t Request::contentSize(Buffer* b) const {
  // A CertID that is not encodable counts as 0 here and writes nothing in encode, so the SEQUENCE
  // keeps a correct length but lacks its certificate ID.
  uint32_t n = reqCert_ ? reqCert_->getEncodedSize(b) : 0;
  if (extensions_) n += pkix::explicitSizeOf(b, 0xA0, *extensions_);
  return n;
}

uint32_t Request::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Request::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (reqCert_) reqCert_->encode(b);
  if (extensions_) pkix::writeExplicit(b, 0xA0, *extensions_);
}

bool Request::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete reqCert_;
  delete extensions_;
  // Cleared because the extensions are optional: without this, the freed pointer from an earlier
  // decode would remain when the input has none.
  extensions_ = nullptr;
  reqCert_ = new CertID();
  if (!reqCert_->decode(b) || b->getPosition() > end) return false;
  return pkix::decodeLastExplicit(b, 0xA0, end, extensions_);
}

// --------------------------------------------------------------- TBSRequest

TBSRequest::~TBSRequest() {
  delete requestorName_;
  delete requestList_;
  delete extensions_;
}

TBSRequest* TBSRequest::clone() const {
  auto* c = new TBSRequest();
  c->version_ = version_;
  c->versionPresent_ = versionPresent_;
  c->requestorName_ = copyOf(requestorName_);
  c->requestList_ = copyOf(requestList_);
  c->extensions_ = copyOf(extensions_);
  return c;
}

void TBSRequest::setRequestorName(const GeneralName* name) {
  replaceWithCopy(requestorName_, name);
}
GeneralName* TBSRequest::getRequestorName() const { return copyOf(requestorName_); }
void TBSRequest::setRequestList(const RequestList* list) { replaceWithCopy(requestList_, list); }
RequestList* TBSRequest::getRequestList() const { return copyOf(requestList_); }
void TBSRequest::setRequestExtensions(const Extensions* e) { replaceWithCopy(extensions_, e); }
Extensions* TBSRequest::getRequestExtensions() const { return copyOf(extensions_); }

uint32_t TBSRequest::contentSize(Buffer* b) const {
  uint32_t n = 0;
  // versionWritten must give the same answer here and in encode, otherwise the header length would
  // not match the content.
  if (versionWritten()) n += explicitSize(b, 0xA0, pkix::sizeOfUnsigned32(b, 2, version_));
  if (requestorName_) n += pkix::explicitSizeOf(b, 0xA1, *requestorName_);
  if (requestList_) n += requestList_->getEncodedSize(b);
  if (extensions_) n += pkix::explicitSizeOf(b, 0xA2, *extensions_);
  return n;
}

uint32_t TBSRequest::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void TBSRequest::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (versionWritten()) {
    // The [0] header needs the length of the whole INTEGER, not of its value: version 1 is written
    // as A0 03 followed by 02 01 01.
    b->writeHeader(0xA0, pkix::sizeOfUnsigned32(b, 2, version_));
    pkix::writeUnsigned32(b, 2, version_);
  }
  if (requestorName_) pkix::writeExplicit(b, 0xA1, *requestorName_);
  if (requestList_) requestList_->encode(b);
  if (extensions_) pkix::writeExplicit(b, 0xA2, *extensions_);
}

// Reads the optional fields by looking at the next tag, in the fixed order version, requestorName,
// requestList, extensions. The old members are all cleared first, so a reused object keeps nothing
// from its previous content.
bool TBSRequest::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete requestorName_;
  delete requestList_;
  delete extensions_;
  requestorName_ = nullptr;
  requestList_ = nullptr;
  extensions_ = nullptr;
  version_ = 0;
  versionPresent_ = 0;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  if (t == 0xA0) {
    uint32_t inner = 0;
    if (!readHeaderOf(b, 0xA0, &inner) || inner > end) return false;
    // The wrapper must hold the one INTEGER and nothing else, hence the exact comparison with
    // inner.
    if (!pkix::readUnsigned32(b, 2, &version_) || b->getPosition() != inner) return false;
    // Keeps an explicitly sent version 0 apart from an absent one; version_ is 0 in both cases.
    versionPresent_ = 255;
    // t still holds 0xA0 at this point. The next tag must be fetched again, or a requestorName
    // after the version would be missed and read as the list.
    if (!peekTag(b, &t)) return false;
  }
  if (t == 0xA1) {
    uint32_t inner = 0;
    if (!readHeaderOf(b, 0xA1, &inner) || inner > end) return false;
    requestorName_ = new GeneralName();
    if (!requestorName_->decode(b) || b->getPosition() != inner) return false;
  }
  // The list is mandatory, so it is decoded without a look at the tag; an absent list fails here,
  // although encode leaves out a null one.
  requestList_ = new RequestList();
  if (!requestList_->decode(b) || b->getPosition() > end) return false;
  return pkix::decodeLastExplicit(b, 0xA2, end, extensions_);
}

// ---------------------------------------------------------------- Signature

Signature::~Signature() {
  delete[] signature_;
  delete algorithm_;
  delete certs_;
}

Signature* Signature::clone() const {
  auto* c = new Signature();
  replaceBytes(c->signature_, c->signatureLength_, signature_, signatureLength_);
  c->algorithm_ = copyOf(algorithm_);
  c->certs_ = copyOf(certs_);
  return c;
}

void Signature::setSignatureAlgorithm(const char* dotted) {
  delete algorithm_;
  algorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}
void Signature::setSignatureAlgorithmId(const AlgorithmIdentifier* a) {
  replaceWithCopy(algorithm_, a);
}
AlgorithmIdentifier* Signature::getSignatureAlgorithm() const { return copyOf(algorithm_); }
void Signature::setSignature(const uint8_t* bytes, uint32_t n) {
  replaceBytes(signature_, signatureLength_, bytes, n);
}
uint8_t* Signature::getSignature() const { return copyBytes(signature_, signatureLength_); }
void Signature::setCerts(const Certificates* certs) { replaceWithCopy(certs_, certs); }
Certificates* Signature::getCerts() const { return copyOf(certs_); }

uint32_t Signature::contentSize(Buffer* b) const {
  uint32_t n = algorithm_ ? algorithm_->getEncodedSize(b) : 0;
  // The BIT STRING is counted and written even without signature bytes, unlike the algorithm and
  // the certificates, which are left out when null.
  n += b->sizeOfBitString(signatureLength_);
  if (certs_) n += pkix::explicitSizeOf(b, 0xA0, *certs_);
  return n;
}

uint32_t Signature::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Signature::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (algorithm_) algorithm_->encode(b);
  b->writeBitString(signature_, signatureLength_, 0);
  if (certs_) pkix::writeExplicit(b, 0xA0, *certs_);
}

// Algorithm and signature bits are mandatory and come first; the [0] certificates may follow, and
// end is passed on so that the tail is measured against this SEQUENCE.
bool Signature::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete algorithm_;
  delete certs_;
  certs_ = nullptr;
  algorithm_ = new AlgorithmIdentifier();
  if (!algorithm_->decode(b)) return false;
  delete[] signature_;
  if (!pkix::readWholeByteBitString(b, &signature_, &signatureLength_)) return false;
  return pkix::decodeLastExplicit(b, 0xA0, end, certs_);
}

// -------------------------------------------------------------- OCSPRequest

OCSPRequest::~OCSPRequest() {
  delete tbs_;
  delete signature_;
  delete tbsDigest_;
}

// Call after a change to the TBSRequest or the signature algorithm. The digest covers the first
// and is computed with the hash of the second.
void OCSPRequest::dropDigest() {
  delete tbsDigest_;
  tbsDigest_ = nullptr;
}

OCSPRequest* OCSPRequest::clone() const {
  auto* c = new OCSPRequest();
  c->tbs_ = copyOf(tbs_);
  c->signature_ = copyOf(signature_);
  // The digest may be copied because the clone has the same TBSRequest and algorithm.
  c->tbsDigest_ = copyOf(tbsDigest_);
  return c;
}

void OCSPRequest::setTbsRequest(const TBSRequest* tbs) {
  replaceWithCopy(tbs_, tbs);
  dropDigest();
}
TBSRequest* OCSPRequest::getTbsRequest() const { return copyOf(tbs_); }

// Creates the Signature on demand, so the algorithm can be set on a request that has none yet.
// From then on encode writes the [0] signature element.
void OCSPRequest::setSignatureAlgorithmId(const AlgorithmIdentifier* a) {
  if (!signature_) signature_ = new Signature();
  signature_->setSignatureAlgorithmId(a);
  dropDigest();
}

// Also creates the Signature when needed, but keeps the digest, as the certificates lie outside
// the signed TBSRequest.
void OCSPRequest::setCerts(const Certificates* certs) {
  if (!signature_) signature_ = new Signature();
  signature_->setCerts(certs);
}

Signature* OCSPRequest::getOptionalSignature() const { return copyOf(signature_); }
// The new Signature may name another algorithm, so the digest cannot be kept. Null removes the
// signature and leaves an unsigned request.
void OCSPRequest::setOptionalSignature(const Signature* s) {
  replaceWithCopy(signature_, s);
  dropDigest();
}

uint32_t OCSPRequest::contentSize(Buffer* b) const {
  uint32_t n = tbs_ ? tbs_->getEncodedSize(b) : 0;
  if (signature_) n += pkix::explicitSizeOf(b, 0xA0, *signature_);
  return n;
}

uint32_t OCSPRequest::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void OCSPRequest::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (tbs_) tbs_->encode(b);
  if (signature_) pkix::writeExplicit(b, 0xA0, *signature_);
}

// Reports the range of the TBSRequest in b through start and tbsEnd, for the digest. The range is
// taken from buffer positions, since TBSRequest does not keep its received bytes.
uint8_t OCSPRequest::decodeImpl(Buffer* b, uint32_t* start, uint32_t* tbsEnd) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return 0;
  delete tbs_;
  delete signature_;
  signature_ = nullptr;
  dropDigest();
  *start = b->getPosition();
  tbs_ = new TBSRequest();
  if (!tbs_->decode(b) || b->getPosition() > end) return 0;
  *tbsEnd = b->getPosition();
  return pkix::decodeLastExplicit(b, 0xA0, end, signature_) ? 255 : 0;
}

uint8_t OCSPRequest::decode(Buffer* b) {
  uint32_t start = 0, tbsEnd = 0;
  return decodeImpl(b, &start, &tbsEnd);
}

// Decodes and digests in one go while the received bytes are still in b. Encoding the members
// again later could give other bytes than the sender signed, and so another digest.
uint8_t OCSPRequest::decodeAndDigestTbs(SecureBuffer* b) {
  uint32_t start = 0, tbsEnd = 0;
  if (!b || !decodeImpl(b, &start, &tbsEnd)) return 0;
  // An unsigned request is valid and counts as success, but no digest exists afterwards; callers
  // must not take 255 as proof of a signature.
  if (!signature_) return 255;
  if (!signature_->getSignatureAlgorithmRef() ||
      !b->setSignatureAlgorithm(signature_->getSignatureAlgorithmRef()))
    return 0;
  // Must follow setSignatureAlgorithm, which selects the hash for the range.
  tbsDigest_ = b->digestRange(start, tbsEnd);
  return tbsDigest_ ? 255 : 0;
}

// Needs a TBSRequest and a Signature that already names its algorithm, or it returns 0. Unsigned
// requests go through encode instead.
uint8_t OCSPRequest::signAndEncode(SecureBuffer* b) {
  if (!b || !tbs_ || !signature_ || !signature_->getSignatureAlgorithmRef()) return 0;
  // Signature bytes already present are kept and only encoded. New ones are made just when there
  // are none.
  if (!signature_->getSignatureRef()) {
    std::unique_ptr<BitString> bits(pkix::signAppended(b, *signature_->getSignatureAlgorithmRef(),
                                                       [this](Buffer* out) { tbs_->encode(out); }));
    if (!bits) return 0;
    // Stored before encode runs, because encode takes the bits from signature_; a later call then
    // reuses them without signing again.
    signature_->setSignature(bits->getBytesRef(), bits->getLength());
  }
  encode(b);
  return 255;
}
