/*
 * Turns the signed body of an X.509 certificate, and the pair of times inside it, from DER into
 * objects and back, and prints the body as Italian text. Writing runs in two passes over the same
 * members: contentSize adds up their lengths for the SEQUENCE header, then encode writes them, so
 * both must visit the same members under the same conditions. decode fills the members in wire
 * order, and the version read first decides whether anything may follow the public key. Each
 * object owns its members, so setters, getters and clone work on copies.
 */
#include "TBSCertificate.h"

#include <string>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Extension.h"
#include "HeapCopy.h"
#include "Key.h"
#include "Name.h"
#include "PkixInternal.h"
#include "SubjectPublicKeyInfo.h"
#include "TimeValue.h"

using foundation::copyBytes;

using pkix::copyOf;
using pkix::readHeaderOf;
using pkix::replaceWithCopy;

namespace {
// Appends a new text (delete[]) and releases it; null appends nothing.
void appendOwned(std::string& out, char* text) {
  if (!text) return;
  out += text;
  delete[] text;
}
}  // namespace

// ---------------------------------------------------------------- Validity

Validity::~Validity() {
  delete notBefore_;
  delete notAfter_;
}

Validity* Validity::clone() const {
  auto* c = new Validity();
  c->notBefore_ = copyOf(notBefore_);
  c->notAfter_ = copyOf(notAfter_);
  return c;
}

void Validity::setNotBefore(const TimeValue* t) { replaceWithCopy(notBefore_, t); }
TimeValue* Validity::getNotBefore() const { return copyOf(notBefore_); }
void Validity::setNotAfter(const TimeValue* t) { replaceWithCopy(notAfter_, t); }
TimeValue* Validity::getNotAfter() const { return copyOf(notAfter_); }

uint32_t Validity::contentSize(Buffer* b) const {
  return (notBefore_ ? notBefore_->getEncodedSize(b) : 0) +
         (notAfter_ ? notAfter_->getEncodedSize(b) : 0);
}

uint32_t Validity::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Validity::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (notBefore_) notBefore_->encode(b);
  if (notAfter_) notAfter_->encode(b);
}

// The times are not checked one by one against the SEQUENCE: a time running past its end, or bytes
// left after the second, shows up in the final position test. Once the header is accepted the old
// times are gone, even if decoding then fails.
bool Validity::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete notBefore_;
  delete notAfter_;
  notBefore_ = new TimeValue();
  notAfter_ = new TimeValue();
  return notBefore_->decode(b) && notAfter_->decode(b) && b->getPosition() == end;
}

// ---------------------------------------------------------- TBSCertificate

TBSCertificate::~TBSCertificate() {
  delete signature_;
  delete issuer_;
  delete validity_;
  delete subject_;
  delete spki_;
  // The identifier bytes are arrays, whether copied by setUniqueId or handed over by
  // readTaggedBitString, hence delete[] here and delete for the other members.
  delete[] issuerUid_.bytes;
  delete[] subjectUid_.bytes;
  delete extensions_;
}

TBSCertificate* TBSCertificate::clone() const {
  auto* c = new TBSCertificate();
  c->version_ = version_;
  // Without this flag the clone of a body that stated version 0 would leave the version out, and
  // its encoding would differ from the bytes that were signed.
  c->versionWritten_ = versionWritten_;
  c->serial_.assign(serial_);
  c->signature_ = copyOf(signature_);
  c->issuer_ = copyOf(issuer_);
  c->validity_ = copyOf(validity_);
  c->subject_ = copyOf(subject_);
  c->spki_ = copyOf(spki_);
  // Called directly because the public setters would reset the unused bit count to 0.
  setUniqueId(c->issuerUid_, issuerUid_.bytes, issuerUid_.length, issuerUid_.unusedBits);
  setUniqueId(c->subjectUid_, subjectUid_.bytes, subjectUid_.length, subjectUid_.unusedBits);
  c->extensions_ = copyOf(extensions_);
  return c;
}

char* TBSCertificate::getSerialNumberText(int radix) const { return serial_.toText(radix); }

void TBSCertificate::setSignature(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(signature_, algorithm);
}

// With this overload beside the AlgorithmIdentifier one, a bare nullptr argument is ambiguous;
// callers clearing the member need a typed null pointer.
void TBSCertificate::setSignature(const char* dotted) {
  delete signature_;
  signature_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}

AlgorithmIdentifier* TBSCertificate::getSignature() const { return copyOf(signature_); }
void TBSCertificate::setIssuer(const Name* name) { replaceWithCopy(issuer_, name); }
Name* TBSCertificate::getIssuer() const { return copyOf(issuer_); }
void TBSCertificate::setValidity(const Validity* validity) { replaceWithCopy(validity_, validity); }
Validity* TBSCertificate::getValidity() const { return copyOf(validity_); }
void TBSCertificate::setSubject(const Name* name) { replaceWithCopy(subject_, name); }
Name* TBSCertificate::getSubject() const { return copyOf(subject_); }
void TBSCertificate::setSubjectPublicKeyInfo(const SubjectPublicKeyInfo* spki) {
  replaceWithCopy(spki_, spki);
}
SubjectPublicKeyInfo* TBSCertificate::getSubjectPublicKeyInfo() const { return copyOf(spki_); }
void TBSCertificate::setExtensions(const Extensions* extensions) {
  replaceWithCopy(extensions_, extensions);
}
Extensions* TBSCertificate::getExtensions() const { return copyOf(extensions_); }

void TBSCertificate::setUniqueId(UniqueId& id, const uint8_t* bytes, uint32_t n,
                                 uint8_t unusedBits) {
  // Copied before the old bytes are released, so passing the identifier's own bytes works. Length
  // and unused bits follow the copy: null bytes leave both at 0 whatever n says.
  uint8_t* fresh = copyBytes(bytes, n);
  delete[] id.bytes;
  id.bytes = fresh;
  id.length = fresh ? n : 0;
  id.unusedBits = fresh ? unusedBits : 0;
}

void TBSCertificate::setIssuerUniqueID(const uint8_t* bytes, uint32_t n) {
  setUniqueId(issuerUid_, bytes, n, 0);
}
uint8_t* TBSCertificate::getIssuerUniqueID() const {
  return copyBytes(issuerUid_.bytes, issuerUid_.length);
}
void TBSCertificate::setSubjectUniqueID(const uint8_t* bytes, uint32_t n) {
  setUniqueId(subjectUid_, bytes, n, 0);
}
uint8_t* TBSCertificate::getSubjectUniqueID() const {
  return copyBytes(subjectUid_.bytes, subjectUid_.length);
}

uint8_t TBSCertificate::isKeyEncodingMinimal() const {
  return spki_ ? spki_->isKeyEncodingMinimal() : 255;
}

// The version is an INTEGER wrapped in an explicit [0]: version 2 is 02 01 02, so n is 3, and with
// the header A0 03 the result is 5.
uint32_t TBSCertificate::versionSize(Buffer* b) const {
  const uint32_t n = b->sizeOfInteger(version_);
  return b->sizeOfHeader(0xA0, n) + n;
}

uint32_t TBSCertificate::contentSize(Buffer* b) const {
  uint32_t n = writesVersion() ? versionSize(b) : 0;
  n += serial_.getEncodedSize(b);
  if (signature_) n += signature_->getEncodedSize(b);
  if (issuer_) n += issuer_->getEncodedSize(b);
  if (validity_) n += validity_->getEncodedSize(b);
  if (subject_) n += subject_->getEncodedSize(b);
  if (spki_) n += spki_->getEncodedSize(b);
  // A BIT STRING's size does not depend on its unused bits, since their count takes one byte even
  // when 0; tags 0x81 and 0x82 are as long as the universal one.
  if (issuerUid_.bytes) n += b->sizeOfBitString(issuerUid_.length);
  if (subjectUid_.bytes) n += b->sizeOfBitString(subjectUid_.length);
  // The extensions keep their own SEQUENCE inside an explicit [3]: 200 encoded bytes get the
  // header A3 81 C8 and add 203.
  if (extensions_) {
    const uint32_t e = extensions_->getEncodedSize(b);
    n += b->sizeOfHeader(0xA3, e) + e;
  }
  return n;
}

uint32_t TBSCertificate::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// Absent members are skipped without an error, while the serial number is always written. decode
// accepts nothing after the public key when the version is 0, so a body with unique identifiers or
// extensions needs version 1 or 2 to be readable again.
void TBSCertificate::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (writesVersion()) {
    b->writeHeader(0xA0, b->sizeOfInteger(version_));
    b->writeInteger(version_);
  }
  serial_.encode(b);
  if (signature_) signature_->encode(b);
  if (issuer_) issuer_->encode(b);
  if (validity_) validity_->encode(b);
  if (subject_) subject_->encode(b);
  if (spki_) spki_->encode(b);
  if (issuerUid_.bytes)
    b->writeTaggedBitString(issuerUid_.bytes, issuerUid_.length, issuerUid_.unusedBits, 0x81);
  if (subjectUid_.bytes)
    b->writeTaggedBitString(subjectUid_.bytes, subjectUid_.length, subjectUid_.unusedBits, 0x82);
  if (extensions_) {
    b->writeHeader(0xA3, extensions_->getEncodedSize(b));
    extensions_->encode(b);
  }
}

bool TBSCertificate::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  uint8_t t = 0;
  uint32_t n = 0;
  if (!b->peekHeader(&t, &n)) return false;
  // An absent version means v1, so the constructor's 2 or an earlier decode's value must not
  // survive. Up to this point a failure leaves the object unchanged; from here on it can leave new
  // members beside old ones.
  version_ = 0;
  versionWritten_ = 0;
  // The optional members belong to the body read now: a body without them
  // must not answer those of an earlier decode.
  setIssuerUniqueID(nullptr, 0);
  setSubjectUniqueID(nullptr, 0);
  setExtensions(nullptr);
  if (t == 0xA0) {
    uint32_t versionEnd = 0;
    // The INTEGER must fill the [0] wrapper exactly; spare bytes inside it fail the decode.
    if (!readHeaderOf(b, 0xA0, &versionEnd) || !b->readInteger(&version_) ||
        b->getPosition() != versionEnd)
      return false;
    // A stated 0 (A0 03 02 01 00) is remembered, because writesVersion would otherwise drop these
    // five bytes and the signature would no longer match the re-encoded body.
    if (version_ == 0) versionWritten_ = 0xFFFFFFFF;
  }
  if (!serial_.decodeLenient(b)) return false;
  delete signature_;
  signature_ = new AlgorithmIdentifier();
  if (!signature_->decode(b)) return false;
  delete issuer_;
  issuer_ = new Name();
  if (!issuer_->decode(b)) return false;
  delete validity_;
  validity_ = new Validity();
  if (!validity_->decode(b)) return false;
  delete subject_;
  subject_ = new Name();
  if (!subject_->decode(b)) return false;
  delete spki_;
  spki_ = new SubjectPublicKeyInfo();
  if (!spki_->decode(b)) return false;
  // A v1 body must end here. For other versions this also catches members that ran past the end,
  // as their own decoders were not given it.
  if (version_ == 0 || b->getPosition() >= end) return b->getPosition() == end;

  // v2 and v3: the unique identifiers and the extensions, each optional, in order.
  UniqueId* ids[] = {&issuerUid_, &subjectUid_};
  const uint8_t idTags[] = {0x81, 0x82};
  // A tag that does not match leaves the element unread for the next pass. With only 0x82 present,
  // pass 0 skips and pass 1 reads it; 0x81 after 0x82 is left over and refused by the 0xA3 test
  // below.
  for (int i = 0; i < 2 && b->getPosition() < end; ++i) {
    if (!b->peekHeader(&t, &n)) return false;
    if (t != idTags[i]) continue;
    uint8_t* bytes = nullptr;
    uint8_t unused = 0;
    if (!b->readTaggedBitString(&bytes, &n, &unused, idTags[i])) return false;
    // The new array is taken over without a copy, and its unused bits are kept so that encode
    // writes the same BIT STRING.
    delete[] ids[i]->bytes;
    ids[i]->bytes = bytes;
    ids[i]->length = n;
    ids[i]->unusedBits = unused;
  }
  if (b->getPosition() < end) {
    uint32_t extensionsEnd = 0;
    if (!readHeaderOf(b, 0xA3, &extensionsEnd)) return false;
    delete extensions_;
    extensions_ = new Extensions();
    if (!extensions_->decode(b) || b->getPosition() != extensionsEnd) return false;
  }
  return b->getPosition() == end;
}

char* TBSCertificate::describe() const {
  std::string out;
  // The stored number is one less than the version shown: 2 prints as 3. decode sets no upper
  // limit, so other values can reach the default.
  switch (version_) {
    case 2: out += "Versione: 3\n"; break;
    case 1: out += "Versione: 2\n"; break;
    case 0: out += "Versione: 1\n"; break;
    default: out += "Versione: sconosciuta\n"; break;
  }
  out += "\n";
  out += "N.ro seriale: ";
  appendOwned(out, serial_.toText(16));
  out += "\n\n";
  out += "Rilasciato a: \n";
  if (subject_) appendOwned(out, subject_->toText());
  out += "\n";
  out += "Emesso da: \n";
  if (issuer_) appendOwned(out, issuer_->toText());
  out += "\n";
  out += "Emesso il ";
  // A missing time leaves its label with nothing after it.
  if (validity_ && validity_->getNotBeforeRef())
    appendOwned(out, validity_->getNotBeforeRef()->toLocalString());
  out += "\n\n";
  out += "Scade il ";
  if (validity_ && validity_->getNotAfterRef())
    appendOwned(out, validity_->getNotAfterRef()->toLocalString());
  out += "\n\n";
  out += "Chiave valida per l'algoritmo di firma: \n";
  out += "    ";
  // This text comes from the certificate's signature algorithm, not from the subject's key.
  if (signature_) appendOwned(out, signature_->getAlgorithm());
  out += "\n";
  const Key* key = spki_ ? spki_->getKeyRef() : nullptr;
  // The length is given only for RSA public keys and is counted in bytes: 256 prints as 2048 bits.
  // A missing key info or another kind of key prints as unknown.
  if (key && key->getKeyKind() == kKeyRsaPublic)
    out += "Lunghezza della chiave: " + std::to_string(spki_->getKeyLength() * 8) + " bits\n\n";
  else
    out += "Lunghezza della chiave: sconosciuta\n\n";
  return foundation::copyText(out);
}
