// Element framing shared by the CMS content records (not installed for
// callers).
#pragma once

#include <cstdint>

#include "Buffer.h"
#include "DerElement.h"
#include "OctetRuns.h"
#include "PkixInternal.h"

namespace pkix {

// The header of the element at the read position. The buffer's header
// readers skip 00 bytes before a header; here a 00 is end-of-contents
// octets (or garbage) and never the start of an element.
inline bool readHeaderHere(Buffer* b, uint8_t* tag, uint32_t* length, uint8_t* definite) {
  if (b->atEnd() || b->peekByte() == 0) return false;
  *definite = 255;
  return b->readHeaderEx(tag, length, definite);
}

inline bool peekTagHere(Buffer* b, uint8_t* tag) {
  if (b->atEnd() || b->peekByte() == 0) return false;
  uint32_t length = 0;
  uint8_t definite = 255;
  return b->peekHeaderEx(tag, &length, &definite);
}

// The close of an element read with the given flag: its end-of-contents
// octets when it was indefinite, else exactly its end.
inline bool closeElement(Buffer* b, uint8_t definite, uint32_t end) {
  if (definite) return b->getPosition() == end;
  return !b->atEnd() && b->peekByte() == 0 && b->readEndOfContents();
}

// Whether the next bytes are end-of-contents octets (not consumed).
inline bool atEndOfContents(Buffer* b) { return !b->atEnd() && b->peekByte() == 0; }

// The OCTET STRING at the read position: copied (a segmented one joined),
// or left in place when borrowing: *data into the buffer, or, for a
// segmented string, *data null and *runs its segments (never joined here);
// 05 00 reads as an empty string. *borrowed becomes 0xFF when the bytes
// are the buffer's, else 0 (the caller then owns *data).
inline bool readContentOctets(Buffer* b, bool borrow, const uint8_t** data, uint32_t* n,
                              uint8_t* borrowed, OctetRuns* runs) {
  *data = nullptr;
  *n = 0;
  *borrowed = 0;
  *runs = OctetRuns();
  if (b->atEnd() || b->peekByte() == 0) return false;
  bool owned = true;
  if (borrow) {
    OctetRuns found;
    const uint8_t r = b->readOctetStringRuns(&found);
    if (r == 0) return false;
    if (r == 1 && found.isSegmented()) {
      *runs = found;
      *n = static_cast<uint32_t>(found.size());
      *borrowed = 0xFF;
      return true;
    }
    *data = found.contiguous();
    *n = static_cast<uint32_t>(found.size());
    owned = r == 2;
  } else {
    uint8_t* copy = nullptr;
    if (!b->readOctetString(&copy, n)) return false;
    *data = copy;
  }
  if (!*data) {  // NULL in place of the string
    *data = new uint8_t[1];
    *n = 0;
    owned = true;
  }
  *borrowed = owned ? 0 : 0xFF;
  return true;
}

// The opening of SEQUENCE { version INTEGER, ... } (signed, digested and
// encrypted data): its header and version. *end is its end when *definite
// is nonzero; an indefinite one ends with its end-of-contents octets.
inline bool openVersioned(Buffer* b, uint8_t* definite, uint32_t* end, uint32_t* version) {
  uint8_t tag = 0;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, definite) || tag != 0x30) return false;
  *end = b->getPosition() + length;
  return readUnsigned32(b, 0x02, version);
}

// Signed data in either form: SEQUENCE { version INTEGER, digestAlgorithms
// SET, the content, certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT
// OPTIONAL, signerInfos SET }. The content, certificate, CRL and signer
// types are the form's own; absent members are left out.
template <class Algorithms, class Inner, class Certificates, class Crls, class Signers>
struct SignedFields {
  uint32_t version;
  const Algorithms* algorithms;
  const Inner* inner;
  const Certificates* certificates;
  const Crls* crls;
  const Signers* signers;

  // The length of the SEQUENCE's content.
  uint32_t contentSize(Buffer* b) const {
    uint32_t n = sizeOfUnsigned32(b, 0x02, version);
    if (algorithms) n += algorithms->getEncodedSize(b);
    if (inner) n += inner->getEncodedSize(b);
    if (certificates) n += certificates->getEncodedSize(b);
    if (crls) n += crls->getEncodedSize(b);
    if (signers) n += signers->getEncodedSize(b);
    return n;
  }
  uint32_t encodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }
  void encode(Buffer* b) const {
    b->writeSequenceHeader(contentSize(b));
    writeUnsigned32(b, 0x02, version);
    if (algorithms) algorithms->encode(b);
    if (inner) inner->encode(b);
    if (certificates) certificates->encodeTagged(0xA0, b);
    if (crls) crls->encodeTagged(0xA1, b);
    if (signers) signers->encode(b);
  }
};

template <class Algorithms, class Inner, class Certificates, class Crls, class Signers>
SignedFields<Algorithms, Inner, Certificates, Crls, Signers> signedFields(
    uint32_t version, const Algorithms* algorithms, const Inner* inner,
    const Certificates* certificates, const Crls* crls, const Signers* signers) {
  return {version, algorithms, inner, certificates, crls, signers};
}

// Reads signed data into the members. readInner reads the content and
// readCertificates the [0] at the read position, each giving the form's
// result (1 read, 2 certificates not X.509 conforming, 0 unreadable).
// A content not read is passed on. Certificates that do not decode (the
// set may hold some of kinds this library does not read) are stepped over
// whole and the rest is read all the same: the result is then 2, with
// every other member read.
template <class Algorithms, class Crls, class Signers, class ReadInner, class ReadCertificates>
uint8_t decodeSignedData(Buffer* b, uint32_t* version, Algorithms*& algorithms, Crls*& crls,
                         Signers*& signers, ReadInner readInner,
                         ReadCertificates readCertificates) {
  uint8_t definite = 255, tag = 0;
  uint32_t end = 0;
  // The optional members are those of the data read now: none when absent
  // (the caller clears its certificates the same way).
  delete crls;
  crls = nullptr;
  if (!openVersioned(b, &definite, &end, version)) return 0;
  delete algorithms;
  algorithms = new Algorithms();
  if (atEndOfContents(b) || !algorithms->decode(b)) return 0;
  uint8_t r = readInner();
  if (r != 1) return r;
  if (!peekTagHere(b, &tag)) return 0;
  bool certificatesRead = true;
  if (tag == 0xA0) {
    const uint32_t start = b->getPosition();
    r = readCertificates();
    if (r == 2) {
      uint32_t size = 0;
      if (!der::measureElement(b->getData() + start, b->getLength() - start, &size)) return 0;
      b->setPosition(start + size);
      certificatesRead = false;
    } else if (r != 1) {
      return r;
    }
    if (!peekTagHere(b, &tag)) return 0;
  }
  if (tag == 0xA1) {
    delete crls;
    crls = new Crls();
    if (!crls->decodeTagged(0xA1, b)) return 0;
  }
  delete signers;
  signers = new Signers();
  if (!signers->decode(b)) return 0;
  if (!closeElement(b, definite, end)) return 0;
  return certificatesRead ? 1 : 2;
}

}  // namespace pkix
