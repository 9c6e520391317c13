/*
 * Holds, writes and reads the body of CMS signed data and the records inside it. Decoding goes
 * from CMSSignedData::decodeImpl into pkix::decodeSignedData, which reads the members in wire
 * order and calls back here for the content and the certificates. The content octets end up in an
 * Octets: an owned array, a pointer into the decoder's Buffer, or a list of segments there.
 * Encoding makes two passes over the same members, sizes first and bytes second, so the size and
 * write functions must agree on what is present.
 */
#include "CmsContent.h"

#include <cstring>
#include <new>

#include "Buffer.h"
#include "CmsInternal.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"
#include "PointerArray.h"

using pkix::copyOf;
using pkix::replaceWithCopy;

using pkix::closeElement;
using pkix::peekTagHere;
using pkix::readHeaderHere;

// ---- Octets ----------------------------------------------------------------

namespace pkix {

// Frees the array only when it is owned; borrowed bytes belong to the decoder's Buffer. The runs
// are reset along with data because present() looks at both, and leftover runs would make an
// emptied record look filled.
void Octets::drop() {
  if (!borrowed) delete[] data;
  data = nullptr;
  length = 0;
  borrowed = 0;
  runs = OctetRuns();
}

const uint8_t* Octets::bytes() const {
  // Contiguous and absent content returns here, and so does a segmented string that an earlier
  // call has joined.
  if (data || !runs.isSegmented()) return data;
  // A zero length still allocates one byte, so an empty joined string is non-null and differs from
  // a failed join.
  auto* joined = new (std::nothrow) uint8_t[length ? length : 1];
  if (!joined) return nullptr;
  size_t at = 0;
  if (!runs.forEachRun([&](const uint8_t* p, size_t k) {
        // Written as a subtraction so that it cannot wrap, since at never exceeds length. With
        // length 10 and at 8, a run of 3 is refused because only 2 octets are left.
        if (k > length - at) return false;
        std::memcpy(joined + at, p, k);
        at += k;
        return true;
      }) ||
      at != length) {
    delete[] joined;
    return nullptr;
  }
  data = joined;
  // From here drop() frees the joined array. The runs stay as they are, so view() still hands out
  // the segments in place.
  borrowed = 0;
  return data;
}

void Octets::set(const uint8_t* bytes, uint32_t n) {
  // Copied before drop(), so bytes may point into the octets this record holds now.
  uint8_t* fresh = foundation::copyBytes(bytes, n);
  drop();
  data = fresh;
  length = fresh ? n : 0;
}

uint8_t* Octets::copy() const { return foundation::copyBytes(data, length); }

bool Octets::read(Buffer* b, bool borrow) {
  // readContentOctets overwrites the fields without freeing them, so the old octets must go first.
  // After a failed read no content is present.
  drop();
  return readContentOctets(b, borrow, &data, &length, &borrowed, &runs);
}

}  // namespace pkix

// ---- SignedData ----------------------------------------------------------

SignedData::~SignedData() { delete digestAlgorithms_; }

void SignedData::setDigestAlgorithms(const DigestAlgorithmIdentifiers* algorithms) {
  replaceWithCopy(digestAlgorithms_, algorithms);
}

DigestAlgorithmIdentifiers* SignedData::getDigestAlgorithms() const {
  return copyOf(digestAlgorithms_);
}

uint32_t SignedData::peekVersion(Buffer* b) {
  const uint32_t start = b->getPosition();
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0, version = kNoVersion;
  const bool ok = readHeaderHere(b, &tag, &length, &definite) && tag == 0x30 &&
                  pkix::readUnsigned32(b, 0x02, &version);
  b->setPosition(start);
  // The flag alone decides the answer, whatever a failed read left in version.
  return ok ? version : kNoVersion;
}

// ---- EncapsulatedContentInfo ---------------------------------------------

EncapsulatedContentInfo::EncapsulatedContentInfo(const char* contentType) {
  setContentType(contentType);
}

EncapsulatedContentInfo::~EncapsulatedContentInfo() { delete contentType_; }

EncapsulatedContentInfo* EncapsulatedContentInfo::clone() const {
  auto* c = new EncapsulatedContentInfo();
  c->contentType_ = copyOf(contentType_);
  // bytes() joins a segmented content first, in this record too, so the clone receives one
  // contiguous block.
  c->content_.set(content_.bytes(), content_.length);
  return c;
}

void EncapsulatedContentInfo::setContentType(const char* dotted) {
  // Ends the life of any pointer getContentTypeRef handed out.
  delete contentType_;
  contentType_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* EncapsulatedContentInfo::getContentType() const {
  return contentType_ ? contentType_->toString() : nullptr;
}

bool EncapsulatedContentInfo::isContentType(const char* dotted) const {
  return contentType_ && dotted && contentType_->equalsText(dotted);
}

void EncapsulatedContentInfo::setContent(const uint8_t* bytes, uint32_t n) {
  content_.set(bytes, n);
}

uint8_t* EncapsulatedContentInfo::getContent() const { return content_.copy(); }

// An 11-byte identifier and 5 content octets give 11 + (2 + 7) = 20, and 22 with the SEQUENCE
// header.
uint32_t EncapsulatedContentInfo::getEncodedSize(Buffer* b) const {
  uint32_t n = contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0;
  if (content_.present())
    n += pkix::explicitSize(b, 0xA0, b->sizeOfOctetString(content_.bytes(), content_.length));
  return b->sizeOfSequence(n);
}

void EncapsulatedContentInfo::encode(Buffer* b) const {
  uint32_t n = contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0;
  // The length of the whole OCTET STRING element, which is what the 0xA0 header below must
  // announce. Headers go out before their content, so a wrong figure here could not be corrected
  // later.
  const uint32_t octets = content_.present() ? b->sizeOfOctetString(content_.bytes(), content_.length) : 0;
  if (content_.present()) n += pkix::explicitSize(b, 0xA0, octets);
  b->writeSequenceHeader(n);
  if (contentType_) b->writeObjectIdentifier(contentType_);
  if (content_.present()) {
    b->writeHeader(0xA0, octets);
    b->writeOctetString(content_.bytes(), content_.length);
  }
}

uint32_t EncapsulatedContentInfo::getEncodedSizeIndefinite(Buffer* b) const {
  // Two bytes open the SEQUENCE and two close it; the [0] costs another four. The 22-byte example
  // of getEncodedSize becomes 15 + 11 = 26.
  uint32_t n = 2 + (contentType_ ? b->sizeOfObjectIdentifier(contentType_) : 0) + 2;
  if (content_.present()) n += 2 + b->sizeOfOctetString(content_.bytes(), content_.length) + 2;
  return n;
}

void EncapsulatedContentInfo::encodeIndefinite(Buffer* b) const {
  b->writeIndefiniteHeader(0x30);
  if (contentType_) b->writeObjectIdentifier(contentType_);
  if (content_.present()) {
    b->writeIndefiniteHeader(0xA0);
    b->writeOctetString(content_.bytes(), content_.length);
    b->writeEndOfContents();
  }
  b->writeEndOfContents();
}

uint8_t EncapsulatedContentInfo::decodeImpl(Buffer* b, bool borrow) {
  // Dropped before anything is read, so a detached record does not keep the content of an earlier
  // decode.
  content_.drop();
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  if (!pkix::readOid(b, contentType_)) return 0;
  if (definite) {
    if (b->getPosition() > end) return 0;
    if (b->getPosition() == end) return 1;  // detached: the type alone
  } else if (!b->atEnd() && b->peekByte() == 0) {
    // Indefinite form without content: the zero octets right after the type close the SEQUENCE.
    return b->readEndOfContents() ? 1 : 0;
  }
  uint8_t innerTag = 0, innerDefinite = 255;
  uint32_t innerLength = 0;
  if (!readHeaderHere(b, &innerTag, &innerLength, &innerDefinite) || innerTag != 0xA0) return 0;
  const uint32_t innerEnd = b->getPosition() + innerLength;
  // The two ends can be compared only when both lengths are definite. For 30 14, an 11-byte
  // identifier and A0 07 starting at position 0, end is 2 + 20 = 22 and innerEnd is 15 + 7 = 22.
  if (definite && innerDefinite && innerEnd > end) return 0;
  if (!content_.read(b, borrow)) return 0;
  // The [0] closes before the SEQUENCE around it, each by its own form, since a definite element
  // may contain an indefinite one and the reverse.
  if (!closeElement(b, innerDefinite, innerEnd)) return 0;
  return closeElement(b, definite, end) ? 1 : 0;
}

// ---- RevocationInfoChoice ------------------------------------------------

RevocationInfoChoice::~RevocationInfoChoice() { clear(); }

// Keeps at most one alternative held: the setters and decode() all empty the record here before
// filling one side.
void RevocationInfoChoice::clear() {
  delete crl_;
  delete other_;
  crl_ = nullptr;
  other_ = nullptr;
}

RevocationInfoChoice* RevocationInfoChoice::clone() const {
  auto* c = new RevocationInfoChoice();
  c->crl_ = copyOf(crl_);
  c->other_ = copyOf(other_);
  return c;
}

void RevocationInfoChoice::setCrl(const CertificateList* crl) {
  // Copied before clear(), so the CRL this record already holds may be passed back in.
  CertificateList* fresh = copyOf(crl);
  clear();
  crl_ = fresh;
}

CertificateList* RevocationInfoChoice::getCrl() const { return copyOf(crl_); }

void RevocationInfoChoice::setOther(const OtherRevocationInfoFormat* other) {
  OtherRevocationInfoFormat* fresh = copyOf(other);
  clear();
  other_ = fresh;
}

OtherRevocationInfoFormat* RevocationInfoChoice::getOther() const { return copyOf(other_); }

uint32_t RevocationInfoChoice::getEncodedSize(Buffer* b) const {
  if (crl_) return crl_->getEncodedSize(b);
  // Sized under its ordinary tag although encode() writes 0xA1: an implicit tag replaces the
  // one-byte tag and leaves the length unchanged.
  if (other_) return other_->getEncodedSize(b);
  return 0;
}

void RevocationInfoChoice::encode(Buffer* b) const {
  if (crl_)
    crl_->encode(b);
  else if (other_)
    other_->encodeTagged(0xA1, b);
}

uint8_t RevocationInfoChoice::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTagHere(b, &tag)) return 0;
  if (tag == 0xA1) {
    other_ = new OtherRevocationInfoFormat();
    return other_->decodeTagged(0xA1, b) ? 1 : 0;
  }
  // A CRL has no tag of its own in the choice, so everything except 0xA1 is tried as one. On
  // failure the partly read object stays, so the record is usable only after a 1.
  crl_ = new CertificateList();
  return crl_->decode(b) ? 1 : 0;
}

// ---- CMSSignedData -------------------------------------------------------

CMSSignedData::~CMSSignedData() {
  // digestAlgorithms_ is left to the base destructor, which runs next; deleting it here as well
  // would free it twice.
  delete encapContentInfo_;
  delete certificates_;
  delete crls_;
  delete signerInfos_;
}

CMSSignedData* CMSSignedData::clone() const {
  auto* c = new CMSSignedData(version_);
  c->digestAlgorithms_ = copyOf(digestAlgorithms_);
  c->encapContentInfo_ = copyOf(encapContentInfo_);
  c->certificates_ = copyOf(certificates_);
  c->crls_ = copyOf(crls_);
  c->signerInfos_ = copyOf(signerInfos_);
  return c;
}

void CMSSignedData::setEncapContentInfo(const EncapsulatedContentInfo* eci) {
  replaceWithCopy(encapContentInfo_, eci);
}
EncapsulatedContentInfo* CMSSignedData::getEncapContentInfo() const {
  return copyOf(encapContentInfo_);
}
void CMSSignedData::setCertificates(const CertificateSet* certificates) {
  replaceWithCopy(certificates_, certificates);
}
CertificateSet* CMSSignedData::getCertificates() const { return copyOf(certificates_); }
void CMSSignedData::setCrls(const RevocationInfoChoices* crls) { replaceWithCopy(crls_, crls); }
RevocationInfoChoices* CMSSignedData::getCrls() const { return copyOf(crls_); }
void CMSSignedData::setSignerInfos(const SignerInfos* signers) {
  replaceWithCopy(signerInfos_, signers);
}
SignerInfos* CMSSignedData::getSignerInfos() const { return copyOf(signerInfos_); }

uint32_t CMSSignedData::getEncodedSize(Buffer* b) const {
  // The temporary gathers pointers to the members and copies none of them. encode() builds the
  // same one, which keeps lengths and bytes in step.
  return pkix::signedFields(version_, digestAlgorithms_, encapContentInfo_, certificates_, crls_,
                            signerInfos_)
      .encodedSize(b);
}

void CMSSignedData::encode(Buffer* b) const {
  pkix::signedFields(version_, digestAlgorithms_, encapContentInfo_, certificates_, crls_,
                     signerInfos_)
      .encode(b);
}

// The certificates [0]: IMPLICIT SET OF, or (as some writers send them) a
// [0] holding a whole SET. 1 read, 2 the element is there but its
// certificates do not decode, 0 the element itself is unreadable.
uint8_t CMSSignedData::decodeCertificates(Buffer* b) {
  const uint32_t start = b->getPosition();
  delete certificates_;
  certificates_ = new CertificateSet();
  if (certificates_->decodeTagged(0xA0, b)) return 1;
  // The first attempt may have moved the position and filled part of the set, so both start afresh
  // for the second reading.
  b->setPosition(start);
  delete certificates_;
  certificates_ = new CertificateSet();
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0xA0) return 0;
  const uint32_t end = b->getPosition() + length;
  // The position left behind by a 2 does not matter: decodeSignedData measures the element from
  // its own saved start and steps over it.
  if (!certificates_->decode(b) || !closeElement(b, definite, end)) return 2;
  return 1;
}

uint8_t CMSSignedData::decodeImpl(Buffer* b, bool borrow) {
  // decodeSignedData is not handed this member, so without the reset, data lacking a [0] would
  // keep the certificates of an earlier decode.
  delete certificates_;
  certificates_ = nullptr;
  return pkix::decodeSignedData(
      b, &version_, digestAlgorithms_, crls_, signerInfos_,
      [&]() -> uint8_t {
        delete encapContentInfo_;
        encapContentInfo_ = new EncapsulatedContentInfo();
        const uint8_t r =
            borrow ? encapContentInfo_->decodeBorrowing(b) : encapContentInfo_->decode(b);
        return r == 1 ? 1 : 0;
      },
      [&] { return decodeCertificates(b); });
}
