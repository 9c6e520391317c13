/*
 * Reads and writes a content type with its body under [0], along with the plain, digested,
 * encrypted and PKCS #7 signed bodies. Decoding reads the type, lets newContent pick the body
 * class, for some types by a version peeked ahead, and passes the Buffer on to that body. PKCS #7
 * signed and digested bodies contain a ContentInfo themselves, so decoding recurses, and two
 * thread-local variables bound the depth and record when it was exceeded. Results travel back up
 * as 1, 2 or 0, and a 2 from a nested body must survive the levels above it. Lengths are computed
 * before bytes are written, so each size function has to cover just what its encoder writes.
 */
#include "ContentInfo.h"

#include <cstring>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "CmsInternal.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"
#include "PointerArray.h"
#include "TimeStampedData.h"

using pkix::atEndOfContents;
using pkix::closeElement;
using pkix::copyOf;
using pkix::peekTagHere;
using pkix::readHeaderHere;
using pkix::replaceWithCopy;

namespace {

constexpr const char* kDigestedData = "1.2.840.113549.1.7.5";
constexpr const char* kEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* kTimeStampedData = "1.2.840.113549.1.9.16.1.31";

// ContentInfos being decoded on this thread, outermost first.
thread_local int nesting = 0;
// Whether the decode under way went past kMaxNesting somewhere.
thread_local bool tooDeep = false;

// Counts one level for as long as it lives, so each return path of decodeImpl gives the level back
// without further code.
struct NestingGuard {
  NestingGuard() : ok(++nesting <= ContentInfo::kMaxNesting) {
    // The outermost decode clears the flag, so a depth failure in an earlier decode on this thread
    // does not affect this one. Inner levels leave it alone, which lets an outer level see what
    // happened below.
    if (nesting == 1) tooDeep = false;
    if (!ok) tooDeep = true;
  }
  // Runs for a refused level too, because the constructor has counted it before testing the limit.
  ~NestingGuard() { --nesting; }
  // A copy would lower the count a second time for a single increment.
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  const bool ok;
};

// Decodes a new ContentInfo into member: its result.
uint8_t decodeContentInfo(Buffer* b, ContentInfo*& member, bool borrow) {
  // Starts from a fresh object, so nothing of an earlier decode remains. The member stays set when
  // the decode fails; the result, not the pointer, tells whether it was read.
  delete member;
  member = new ContentInfo();
  return borrow ? member->decodeBorrowing(b) : member->decode(b);
}

}  // namespace

// ---- ContentInfo ---------------------------------------------------------

ContentInfo::ContentInfo(const char* contentType) { setContentType(contentType); }

ContentInfo::~ContentInfo() {
  delete contentType_;
  delete content_;
}

ContentInfo* ContentInfo::clone() const {
  auto* c = new ContentInfo();
  c->contentType_ = copyOf(contentType_);
  // The held body is known only as a Content, so its virtual clone() has to supply the copy for it
  // to keep its class.
  c->content_ = copyOf(content_);
  return c;
}

void ContentInfo::setContentType(const char* dotted) {
  delete contentType_;
  contentType_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* ContentInfo::getContentTypeText() const {
  return contentType_ ? contentType_->toString() : nullptr;
}

bool ContentInfo::isContentType(const char* dotted) const {
  return contentType_ && dotted && contentType_->equalsText(dotted);
}

void ContentInfo::setContent(const Content* content) {
  // Copied before the delete, so the argument may be the body held now or something nested inside
  // it.
  Content* fresh = copyOf(content);
  delete content_;
  content_ = fresh;
}

Content* ContentInfo::getContent() const { return copyOf(content_); }

// The length inside the SEQUENCE, shared by getEncodedSize and encode. An 11-byte identifier with
// a 7-byte body gives 11 + (2 + 7) = 20.
uint32_t ContentInfo::contentSize(Buffer* b) const {
  uint32_t n = contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0;
  if (content_) n += pkix::explicitSize(b, 0xA0, content_->getEncodedSize(b));
  return n;
}

uint32_t ContentInfo::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void ContentInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (contentType_) b->writeObjectIdentifier(contentType_);
  if (content_) {
    // The explicit [0] announces the complete body element, whose own header encode() then writes.
    b->writeHeader(0xA0, content_->getEncodedSize(b));
    content_->encode(b);
  }
}

uint32_t ContentInfo::getEncodedSizeIndefinite(Buffer* b) const {
  // Only the SEQUENCE and the [0] are indefinite, at four bytes each, while the body keeps its
  // definite size. An 11-byte identifier and a 7-byte body take 15 + 11 = 26 bytes.
  uint32_t n = 2 + (contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0) + 2;
  if (content_) n += 2 + content_->getEncodedSize(b) + 2;
  return n;
}

void ContentInfo::encodeIndefinite(Buffer* b) const {
  b->writeIndefiniteHeader(0x30);
  if (contentType_) b->writeObjectIdentifier(contentType_);
  if (content_) {
    b->writeIndefiniteHeader(0xA0);
    // The body's ordinary encode() is used, so definite lengths sit inside the two indefinite
    // wrappers. The two closing calls end the [0] first and the SEQUENCE last.
    content_->encode(b);
    b->writeEndOfContents();
  }
  b->writeEndOfContents();
}

// Walks just the front of the encoding: SEQUENCE header, content type, [0] header, then the
// version inside. No ContentInfo is built, and a mismatch at any step gives kNoVersion.
uint32_t ContentInfo::peekSignedDataVersion(const uint8_t* bytes, uint32_t n) {
  // Compared byte for byte as a whole element, so the type need not be parsed.
  static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  if (!bytes) return SignedData::kNoVersion;
  Buffer b;
  b.attach(bytes, n);
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  // The remaining length is tested before memcmp runs, which keeps the comparison inside the n
  // bytes given.
  if (!readHeaderHere(&b, &tag, &length, &definite) || tag != 0x30 || b.remaining() < sizeof kSignedDataOid ||
      std::memcmp(bytes + b.getPosition(), kSignedDataOid, sizeof kSignedDataOid) != 0)
    return SignedData::kNoVersion;
  b.setPosition(b.getPosition() + sizeof kSignedDataOid);
  if (!readHeaderHere(&b, &tag, &length, &definite) || tag != 0xA0) return SignedData::kNoVersion;
  return SignedData::peekVersion(&b);
}

// The body of the held type, chosen by the version it starts with for
// signed and digested data; null when this library does not read it.
Content* ContentInfo::newContent(Buffer* b) const {
  // Expects contentType_ to be set and the position to be at the start of the body; decodeImpl
  // calls this only after readOid has succeeded and the [0] header is consumed.
  if (contentType_->equalsText(kDataType)) return new PlainData();
  if (contentType_->equalsText(kSignedDataType)) {
    const uint32_t version = SignedData::peekVersion(b);
    // A first choice only: decodeImpl may replace this object with the CMS form if it cannot read
    // the data.
    if (version == 1) return new PKCS7SignedData();
    if (version == 3 || version == 4) return new CMSSignedData(version);
    // An unreadable version arrives as kNoVersion, matches neither test and ends here like an
    // unsupported number.
    return nullptr;
  }
  if (contentType_->equalsText(kDigestedData)) {
    const uint32_t version = DigestedData::peekVersion(b);
    if (version == 0) return new PKCS7DigestedData();
    // The version is not passed on, because decodeDigested reads it again into version_; a 4 is
    // therefore kept as 4.
    if (version == 2 || version == 4) return new CMSDigestedData();
    return nullptr;
  }
  if (contentType_->equalsText(kEncryptedData)) return new EncryptedData();
  if (contentType_->equalsText(kTimeStampedData)) return new TimeStampedData();
  return nullptr;
}

uint8_t ContentInfo::decodeImpl(Buffer* b, bool borrow) {
  // Lives until the method returns, so it also covers the nested decodes made through content_.
  const NestingGuard guard;
  if (!guard.ok) return 0;
  // Removed before the first read, so a ContentInfo with the type alone ends up with no body.
  delete content_;
  content_ = nullptr;
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  if (!pkix::readOid(b, contentType_)) return 0;
  if (definite) {
    // The identifier ran beyond the end its SEQUENCE announced.
    if (b->getPosition() > end) return 0;
    if (b->getPosition() == end) return 1;  // the type alone
  } else if (atEndOfContents(b)) {
    return b->readEndOfContents() ? 1 : 0;
  }
  uint8_t innerTag = 0, innerDefinite = 255;
  uint32_t innerLength = 0;
  if (!readHeaderHere(b, &innerTag, &innerLength, &innerDefinite) || innerTag != 0xA0) return 0;
  const uint32_t innerEnd = b->getPosition() + innerLength;
  // Checked only when both lengths are definite; otherwise the closing checks at the bottom find
  // the ends.
  if (definite && innerDefinite && innerEnd > end) return 0;
  // Remembered because the body may have to be read a second time from here.
  const uint32_t contentStart = b->getPosition();
  content_ = newContent(b);
  if (!content_) return 0;
  // 2: the content was read whole but for certificates that do not decode.
  uint8_t r = borrow ? content_->decodeBorrowing(b) : content_->decode(b);
  // No signature covers a SignedData's version: a version-1 one whose
  // signers or content only the CMS form reads (a subjectKeyIdentifier
  // signer, an encapsulated content of another type) is read as CMS, its
  // version kept. Nesting too deep is no reason to read it otherwise.
  if (r == 0 && !tooDeep && dynamic_cast<PKCS7SignedData*>(content_)) {
    delete content_;
    // The CMS form takes its content as an octet string instead of a nested ContentInfo, so it can
    // accept content the first form refused. The 1 is only a starting value, as the decode reads
    // the version again.
    content_ = new CMSSignedData(1);
    // The failed attempt has moved the position, and the new object must begin at the body's own
    // header.
    b->setPosition(contentStart);
    r = borrow ? content_->decodeBorrowing(b) : content_->decode(b);
  }
  // A 2 that stopped inside the content (a nested one) is handed up as it is.
  if (r != 1 && r != 2) return 0;
  // A mismatch turns a 1 into 0 but leaves a 2 alone. When a nested ContentInfo gives 2,
  // decodeSignedData and decodeDigested return at once, the position stays somewhere inside the
  // body, and neither end can match here.
  if (!closeElement(b, innerDefinite, innerEnd) || !closeElement(b, definite, end)) return r == 2 ? 2 : 0;
  return r;
}

TimeStampToken::~TimeStampToken() = default;

// ---- PlainData -----------------------------------------------------------

PlainData::~PlainData() = default;

PlainData* PlainData::clone() const {
  auto* c = new PlainData();
  // bytes() joins segments left in the decoder's storage, so the clone does not depend on that
  // Buffer.
  c->data_.set(data_.bytes(), data_.length);
  return c;
}

void PlainData::setData(const uint8_t* bytes, uint32_t n) { data_.set(bytes, n); }

uint8_t* PlainData::getData() const { return data_.copy(); }

uint32_t PlainData::getEncodedSize(Buffer* b) const {
  // For a segmented string, whichever of this and encode() runs first does the joining, and later
  // calls reuse the block.
  return b->sizeOfOctetString(data_.bytes(), data_.length);
}

void PlainData::encode(Buffer* b) const { b->writeOctetString(data_.bytes(), data_.length); }

uint8_t PlainData::decodeImpl(Buffer* b, bool borrow) { return data_.read(b, borrow) ? 1 : 0; }

// ---- DigestedData and its two forms -------------------------------------

DigestedData::~DigestedData() {
  // Covers what both forms share; each derived destructor has already deleted its own inner
  // content.
  delete digestAlgorithm_;
  delete[] digest_;
}

void DigestedData::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(digestAlgorithm_, algorithm);
}

AlgorithmIdentifier* DigestedData::getDigestAlgorithm() const { return copyOf(digestAlgorithm_); }

void DigestedData::setDigest(const uint8_t* bytes, uint32_t n) {
  pkix::replaceBytes(digest_, digestLength_, bytes, n);
}

uint8_t* DigestedData::getDigest() const { return foundation::copyBytes(digest_, digestLength_); }

// The part of clone() common to both forms. The target must be newly made, because its algorithm
// pointer is overwritten without being deleted.
void DigestedData::copyDigestedInto(DigestedData* c) const {
  c->version_ = version_;
  c->digestAlgorithm_ = copyOf(digestAlgorithm_);
  c->setDigest(digest_, digestLength_);
}

// inner is the encoded size of the member between algorithm and digest. A 3-byte version, 11-byte
// algorithm, 22-byte inner content and 20-octet digest give 3 + 11 + 22 + 22 = 58, and 60 with the
// header.
uint32_t DigestedData::digestedSize(Buffer* b, uint32_t inner) const {
  uint32_t n = pkix::sizeOfUnsigned32(b, 0x02, version_) + inner;
  if (digestAlgorithm_) n += digestAlgorithm_->getEncodedSize(b);
  return b->sizeOfSequence(n + b->sizeOfOctetString(digest_, digestLength_));
}

// The SEQUENCE header is written before writeInner runs, so writeInner has to produce just inner
// bytes. The digest is counted and written without a condition, here and in digestedSize alike.
void DigestedData::encodeDigested(Buffer* b, uint32_t inner,
                                  const std::function<void()>& writeInner) const {
  uint32_t n = pkix::sizeOfUnsigned32(b, 0x02, version_) + inner;
  if (digestAlgorithm_) n += digestAlgorithm_->getEncodedSize(b);
  b->writeSequenceHeader(n + b->sizeOfOctetString(digest_, digestLength_));
  pkix::writeUnsigned32(b, 0x02, version_);
  if (digestAlgorithm_) digestAlgorithm_->encode(b);
  writeInner();
  b->writeOctetString(digest_, digestLength_);
}

// Reads version, algorithm, inner content and digest in that order, leaving the inner content to
// the callback because its type is the one difference between the forms.
uint8_t DigestedData::decodeDigested(Buffer* b, const std::function<uint8_t()>& readInner) {
  uint8_t definite = 255;
  uint32_t end = 0;
  if (!pkix::openVersioned(b, &definite, &end, &version_)) return 0;
  delete digestAlgorithm_;
  digestAlgorithm_ = new AlgorithmIdentifier();
  // The buffer's header readers skip 00 bytes, so end-of-contents octets are looked for first;
  // otherwise a truncated SEQUENCE could be read on past its close.
  if (atEndOfContents(b) || !digestAlgorithm_->decode(b)) return 0;
  const uint8_t r = readInner();
  // A 0 or 2 stops before the digest, so after either one digest_ says nothing about this data.
  if (r != 1) return r;
  delete[] digest_;
  // Nulled right after the delete, so if the read below fails, the destructor does not free the
  // old array again.
  digest_ = nullptr;
  digestLength_ = 0;
  if (atEndOfContents(b) || !b->readOctetString(&digest_, &digestLength_)) return 0;
  return closeElement(b, definite, end) ? 1 : 0;
}

PKCS7DigestedData::~PKCS7DigestedData() { delete contentInfo_; }

PKCS7DigestedData* PKCS7DigestedData::clone() const {
  auto* c = new PKCS7DigestedData();
  copyDigestedInto(c);
  c->contentInfo_ = copyOf(contentInfo_);
  return c;
}

void PKCS7DigestedData::setContentInfo(const ContentInfo* contentInfo) {
  replaceWithCopy(contentInfo_, contentInfo);
}
ContentInfo* PKCS7DigestedData::getContentInfo() const { return copyOf(contentInfo_); }

uint32_t PKCS7DigestedData::getEncodedSize(Buffer* b) const {
  return digestedSize(b, innerSize(b));
}

void PKCS7DigestedData::encode(Buffer* b) const {
  // The lambda writes nothing for a null contentInfo_, and innerSize has to agree with it.
  encodeDigested(b, innerSize(b), [&] {
    if (contentInfo_) contentInfo_->encode(b);
  });
}

uint8_t PKCS7DigestedData::decodeImpl(Buffer* b, bool borrow) {
  // Enters ContentInfo::decodeImpl again, where this level counts towards the nesting limit. A 2
  // from the nested content passes through unchanged.
  return decodeDigested(b, [&] { return decodeContentInfo(b, contentInfo_, borrow); });
}

CMSDigestedData::~CMSDigestedData() { delete encapContentInfo_; }

CMSDigestedData* CMSDigestedData::clone() const {
  auto* c = new CMSDigestedData();
  copyDigestedInto(c);
  c->encapContentInfo_ = copyOf(encapContentInfo_);
  return c;
}

void CMSDigestedData::setEncapContentInfo(const EncapsulatedContentInfo* eci) {
  replaceWithCopy(encapContentInfo_, eci);
}
EncapsulatedContentInfo* CMSDigestedData::getEncapContentInfo() const {
  return copyOf(encapContentInfo_);
}

uint32_t CMSDigestedData::getEncodedSize(Buffer* b) const { return digestedSize(b, innerSize(b)); }

void CMSDigestedData::encode(Buffer* b) const {
  encodeDigested(b, innerSize(b), [&] {
    if (encapContentInfo_) encapContentInfo_->encode(b);
  });
}

uint8_t CMSDigestedData::decodeImpl(Buffer* b, bool borrow) {
  return decodeDigested(b, [&]() -> uint8_t {
    // Replaced on each decode. This form ends in an octet string and opens no further ContentInfo,
    // so it does not recurse.
    delete encapContentInfo_;
    encapContentInfo_ = new EncapsulatedContentInfo();
    return borrow ? encapContentInfo_->decodeBorrowing(b) : encapContentInfo_->decode(b);
  });
}

// ---- EncryptedContentInfo and EncryptedData ------------------------------

EncryptedContentInfo::~EncryptedContentInfo() {
  delete contentType_;
  delete algorithm_;
}

EncryptedContentInfo* EncryptedContentInfo::clone() const {
  auto* c = new EncryptedContentInfo();
  c->contentType_ = copyOf(contentType_);
  c->algorithm_ = copyOf(algorithm_);
  c->content_.set(content_.data, content_.length);
  return c;
}

void EncryptedContentInfo::setContentType(const char* dotted) {
  delete contentType_;
  contentType_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}
char* EncryptedContentInfo::getContentType() const {
  return contentType_ ? contentType_->toString() : nullptr;
}
void EncryptedContentInfo::setContentEncryptionAlgorithm(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(algorithm_, algorithm);
}
AlgorithmIdentifier* EncryptedContentInfo::getContentEncryptionAlgorithm() const {
  return copyOf(algorithm_);
}
void EncryptedContentInfo::setEncryptedContent(const uint8_t* bytes, uint32_t n) {
  content_.set(bytes, n);
}
uint8_t* EncryptedContentInfo::getEncryptedContent() const { return content_.copy(); }

uint32_t EncryptedContentInfo::contentSize(Buffer* b) const {
  uint32_t n = contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0;
  if (algorithm_) n += algorithm_->getEncodedSize(b);
  // The implicit 0x80 tag takes the place of the OCTET STRING tag, so there is one header: 16
  // octets take 2 + 16 = 18 bytes.
  if (content_.data) n += b->sizeOfHeader(0x80, content_.length) + content_.length;
  return n;
}

uint32_t EncryptedContentInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void EncryptedContentInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (contentType_) b->writeObjectIdentifier(contentType_);
  if (algorithm_) algorithm_->encode(b);
  if (content_.data) b->writeTaggedOctetString(content_.data, content_.length, 0x80);
}

// The segments of a constructed [0], header consumed: every primitive
// OCTET STRING up to its end (definite) or end-of-contents (indefinite),
// found in place first and then copied once into one owned array.
bool EncryptedContentInfo::readSegments(Buffer* b) {
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0xA0) return false;
  const uint32_t start = b->getPosition(), end = start + length;
  // Summed in 64 bits so that many segments cannot wrap the total before it is checked against the
  // 32-bit limit.
  uint64_t total = 0;
  for (;;) {
    // A definite element stops at or beyond its end and an indefinite one at its closing octets. A
    // last segment that overshoots leaves the loop here and is refused by the check that follows.
    if (definite ? b->getPosition() >= end : atEndOfContents(b)) break;
    uint8_t t = 0, segmentDefinite = 255;
    uint32_t n = 0;
    // Segments that are themselves constructed are refused, so one level of splitting is read.
    if (!readHeaderHere(b, &t, &n, &segmentDefinite) || t != 0x04) return false;
    b->setPosition(b->getPosition() + n);  // primitive: definite, inside the data
    total += n;
  }
  if (definite ? b->getPosition() != end : !b->readEndOfContents()) return false;
  if (total > 0xFFFFFFFFu) return false;
  // The second pass rewinds to the first segment, so the position behind the whole element is
  // saved here.
  const uint32_t after = b->getPosition();
  // At least one byte is allocated, so content made of empty segments is still non-null and counts
  // as present.
  auto* out = new uint8_t[total ? total : 1];
  uint32_t used = 0;
  b->setPosition(start);
  // The first pass has checked these headers, so they are not tested again. Segments of 3 and 2
  // octets give a total of 5, and used goes 0, 3, 5. Empty segments at the end are not visited, as
  // they add nothing.
  while (used < total) {
    uint8_t t = 0, d = 255;
    uint32_t n = 0;
    b->readHeaderEx(&t, &n, &d);
    b->getBytes(out + used, n);
    used += n;
  }
  b->setPosition(after);
  // Assigned without freeing anything, which is right only because decodeImpl has dropped the
  // previous octets.
  content_.data = out;
  content_.length = static_cast<uint32_t>(total);
  content_.borrowed = 0;
  return true;
}

uint8_t EncryptedContentInfo::decodeImpl(Buffer* b, bool borrow) {
  // The branches below set the fields directly, so the old octets must be released and the
  // borrowed flag cleared first.
  content_.drop();
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  if (!pkix::readOid(b, contentType_)) return 0;
  delete algorithm_;
  algorithm_ = new AlgorithmIdentifier();
  if (atEndOfContents(b) || !algorithm_->decode(b)) return 0;
  if (!peekTagHere(b, &tag)) return 0;  // the encrypted content is required here
  // Three encodings are accepted: a primitive [0], a plain OCTET STRING in its place, and a
  // constructed [0] made of segments.
  if (tag == 0x80) {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (borrow) {
      if (!b->readTaggedOctetStringInPlace(&data, &n, 0x80)) return 0;
      // Set only after the read has succeeded, so drop() will leave the Buffer's bytes alone.
      content_.borrowed = 0xFF;
    } else {
      uint8_t* copy = nullptr;
      if (!b->readTaggedOctetString(&copy, &n, 0x80)) return 0;
      data = copy;
    }
    // A successful read without a pointer still means the content is there, so a one-byte array
    // stands for it. That array is owned, and the flag must be cleared even when borrowing or
    // drop() would not free it.
    if (!data) {
      data = new uint8_t[1];
      content_.borrowed = 0;
    }
    content_.data = data;
    content_.length = n;
  } else if (tag == 0x04) {
    if (!content_.read(b, borrow)) return 0;
  } else if (tag == 0xA0) {
    // Joins into an owned array whether or not borrowing was asked for, since scattered segments
    // cannot be given as one pointer into the Buffer.
    if (!readSegments(b)) return 0;
  } else {
    return 0;
  }
  return closeElement(b, definite, end) ? 1 : 0;
}

EncryptedData::~EncryptedData() { delete info_; }

EncryptedData* EncryptedData::clone() const {
  auto* c = new EncryptedData();
  c->version_ = version_;
  c->info_ = copyOf(info_);
  return c;
}

void EncryptedData::setEncryptedContentInfo(const EncryptedContentInfo* info) {
  replaceWithCopy(info_, info);
}
EncryptedContentInfo* EncryptedData::getEncryptedContentInfo() const { return copyOf(info_); }

uint32_t EncryptedData::contentSize(Buffer* b) const {
  // The version is counted even when info_ is null, in step with encode(), which writes it
  // unconditionally.
  return pkix::sizeOfUnsigned32(b, 0x02, version_) + (info_ ? info_->getEncodedSize(b) : 0);
}

uint32_t EncryptedData::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void EncryptedData::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  pkix::writeUnsigned32(b, 0x02, version_);
  if (info_) info_->encode(b);
}

uint8_t EncryptedData::decodeImpl(Buffer* b, bool borrow) {
  uint8_t definite = 255;
  uint32_t end = 0;
  if (!pkix::openVersioned(b, &definite, &end, &version_)) return 0;
  delete info_;
  info_ = new EncryptedContentInfo();
  // Every result except 1 becomes 0, so encrypted data does not report the certificate result 2.
  if ((borrow ? info_->decodeBorrowing(b) : info_->decode(b)) != 1) return 0;
  return closeElement(b, definite, end) ? 1 : 0;
}

// ---- PKCS7SignedData -----------------------------------------------------

PKCS7SignedData::~PKCS7SignedData() {
  // digestAlgorithms_ is missing here because the SignedData destructor deletes it.
  delete contentInfo_;
  delete certificates_;
  delete crls_;
  delete signerInfos_;
}

PKCS7SignedData* PKCS7SignedData::clone() const {
  auto* c = new PKCS7SignedData();
  // Copied by hand because the constructor used above takes no version.
  c->version_ = version_;
  c->digestAlgorithms_ = copyOf(digestAlgorithms_);
  c->contentInfo_ = copyOf(contentInfo_);
  c->certificates_ = copyOf(certificates_);
  c->crls_ = copyOf(crls_);
  c->signerInfos_ = copyOf(signerInfos_);
  return c;
}

void PKCS7SignedData::setContentInfo(const ContentInfo* contentInfo) {
  replaceWithCopy(contentInfo_, contentInfo);
}
ContentInfo* PKCS7SignedData::getContentInfo() const { return copyOf(contentInfo_); }
void PKCS7SignedData::setCertificates(const ExtendedCertificatesAndCertificates* certificates) {
  replaceWithCopy(certificates_, certificates);
}
ExtendedCertificatesAndCertificates* PKCS7SignedData::getCertificates() const {
  return copyOf(certificates_);
}
void PKCS7SignedData::setCrls(const CertificateRevocationLists* crls) {
  replaceWithCopy(crls_, crls);
}
CertificateRevocationLists* PKCS7SignedData::getCrls() const { return copyOf(crls_); }
void PKCS7SignedData::setSignerInfos(const PKCS7SignerInfos* signers) {
  replaceWithCopy(signerInfos_, signers);
}
PKCS7SignerInfos* PKCS7SignedData::getSignerInfos() const { return copyOf(signerInfos_); }

uint32_t PKCS7SignedData::getEncodedSize(Buffer* b) const {
  // The nested ContentInfo fills the inner slot of the layout that CMSSignedData also uses, so
  // both forms write their members in the same order.
  return pkix::signedFields(version_, digestAlgorithms_, contentInfo_, certificates_, crls_,
                            signerInfos_)
      .encodedSize(b);
}

void PKCS7SignedData::encode(Buffer* b) const {
  pkix::signedFields(version_, digestAlgorithms_, contentInfo_, certificates_, crls_, signerInfos_)
      .encode(b);
}

// The certificates [0] IMPLICIT: a header that cannot be read fails, a set
// that does not decode is not X.509 conforming.
uint8_t PKCS7SignedData::decodeImpl(Buffer* b, bool borrow) {
  // decodeSignedData resets the CRLs but is not given this member, so it is cleared here for data
  // that carries no certificates.
  delete certificates_;
  certificates_ = nullptr;
  return pkix::decodeSignedData(
      b, &version_, digestAlgorithms_, crls_, signerInfos_,
      [&] { return decodeContentInfo(b, contentInfo_, borrow); },
      [&]() -> uint8_t {
        uint8_t tag = 0, definite = 255;
        uint32_t length = 0;
        // Only peeks, because decodeTagged below has to read the same header itself. A 0 ends the
        // whole decode.
        if (!b->peekHeaderEx(&tag, &length, &definite)) return 0;
        delete certificates_;
        certificates_ = new ExtendedCertificatesAndCertificates();
        // On a 2, decodeSignedData steps over the element and goes on to the CRLs and signers.
        // certificates_ then still points to the set that failed, so a non-null pointer does not
        // mean the certificates were read.
        return certificates_->decodeTagged(0xA0, b) ? 1 : 2;
      });
}
