/*
 * Implements the GeneralName choice: tag_ says which alternative is current, and each alternative
 * has its own member, except that tags 0x81, 0x82 and 0x86 share text_. A setter replaces one
 * member and sets tag_ but leaves the members of other alternatives alone, so encode and
 * getEncodedSize select by tag_ and not by which pointer is set. Those two must handle the same
 * tags and agree on each length, since enclosing headers are written from the computed size.
 * decode peeks at the tag, stores it in tag_ and passes the element to the matching reader.
 * EDIPartyName, one of the alternatives, comes first with its own encoder and decoder.
 */
#include "GeneralName.h"

#include <cstring>
#include <string>

#include "Buffer.h"
#include "ExtensionValues.h"
#include "HeapCopy.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::replaceBytes;

// ------------------------------------------------------------ EDIPartyName

EDIPartyName::~EDIPartyName() {
  delete[] nameAssigner_;
  delete[] partyName_;
}

EDIPartyName* EDIPartyName::clone() const {
  auto* c = new EDIPartyName();
  c->nameAssigner_ = copyText(nameAssigner_);
  c->partyName_ = copyText(partyName_);
  return c;
}

void EDIPartyName::setNameAssigner(const char* text) {
  // Copied before the old string is freed, so text may point into that string.
  char* fresh = copyText(text);
  delete[] nameAssigner_;
  nameAssigner_ = fresh;
}

char* EDIPartyName::getNameAssigner() const { return copyText(nameAssigner_); }

void EDIPartyName::setPartyName(const char* text) {
  char* fresh = copyText(text);
  delete[] partyName_;
  partyName_ = fresh;
}

char* EDIPartyName::getPartyName() const { return copyText(partyName_); }

uint32_t EDIPartyName::contentSize(Buffer* b) const {
  // The party name is counted even when it is null, because encodeTagged writes its element
  // unconditionally; only the name assigner is optional.
  uint32_t n = b->sizeOfTaggedText(partyName_, 0x81);
  if (nameAssigner_) n += b->sizeOfTaggedText(nameAssigner_, 0x80);
  return n;
}

uint32_t EDIPartyName::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void EDIPartyName::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (nameAssigner_) b->writeTaggedText(nameAssigner_, 0x80);
  b->writeTaggedText(partyName_, 0x81);
}

bool EDIPartyName::decodeTagged(uint8_t tag, Buffer* b) {
  uint8_t t = 0;
  uint32_t length = 0;
  if (!b->readHeader(&t, &length) || t != tag) return false;
  const uint32_t end = b->getPosition() + length;
  delete[] nameAssigner_;
  delete[] partyName_;
  // Nulled at once, because the failure returns below leave both pointers to the destructor.
  nameAssigner_ = partyName_ = nullptr;
  uint32_t n = 0;
  if (!b->peekHeader(&t, &n)) return false;
  // Tag 0x80 is optional. Any other tag falls through to the next read, which asks for 0x81. A
  // read that succeeds but yields no text is refused in both places.
  if (t == 0x80 && (!b->readTaggedText(&nameAssigner_, 0x80) || !nameAssigner_)) return false;
  if (!b->readTaggedText(&partyName_, 0x81) || !partyName_) return false;
  return b->getPosition() == end;
}

// ------------------------------------------------------------- GeneralName

GeneralName::~GeneralName() {
  // Every member is freed whatever tag_ says, as several can be set after the choice has changed.
  delete registeredId_;
  delete[] text_;
  delete directoryName_;
  delete ediPartyName_;
  delete otherName_;
  delete[] ipAddress_;
  delete[] x400Address_;
}

GeneralName* GeneralName::clone() const {
  auto* c = new GeneralName();
  // Members of alternatives that are not current are copied too, so the getters answer the same on
  // the clone.
  c->tag_ = tag_;
  if (registeredId_) c->registeredId_ = registeredId_->clone();
  c->text_ = copyText(text_);
  if (directoryName_) c->directoryName_ = directoryName_->clone();
  if (ediPartyName_) c->ediPartyName_ = ediPartyName_->clone();
  if (otherName_) c->otherName_ = otherName_->clone();
  c->ipAddress_ = copyBytes(ipAddress_, ipLength_);
  c->ipLength_ = ipLength_;
  c->x400Address_ = copyBytes(x400Address_, x400Length_);
  c->x400Length_ = x400Length_;
  return c;
}

namespace {
// Takes ownership of fresh. Callers evaluate name->clone() as the argument, so the copy exists
// before the old object is deleted, even when both are the same object.
template <typename T>
void replace(T*& member, T* fresh) {
  delete member;
  member = fresh;
}

// Separate from replace because text comes from new[] and needs delete[]. It takes ownership of
// fresh.
void adoptText(char*& member, char* fresh) {
  delete[] member;
  member = fresh;
}

// The percent sign is not in the kept set, so setURI expects unescaped text: an input of %20 comes
// out as %2520.
bool keptInUri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The test for 0 is needed because strchr also finds the terminating zero of its string and
  // would report a match.
  return c != 0 && std::strchr("!$&'()*+,-./:;?_@", c) != nullptr;
}
}  // namespace

void GeneralName::setOtherName(const AnotherName* name) {
  replace(otherName_, name ? name->clone() : nullptr);
  tag_ = 0xA0;
}

void GeneralName::setRfc822Name(const char* text) {
  adoptText(text_, copyText(text));
  tag_ = 0x81;
}

void GeneralName::setDNSName(const char* text) {
  adoptText(text_, copyText(text));
  tag_ = 0x82;
}

void GeneralName::setX400Address(const uint8_t* bytes, uint32_t n) {
  replaceBytes(x400Address_, x400Length_, bytes, n);
  tag_ = 0xA3;
}

void GeneralName::setURI(const char* text) {
  // Set before the null check, so null text still selects the URI choice, with no text.
  tag_ = 0x86;
  if (!text) {
    adoptText(text_, nullptr);
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::strlen(text));
  for (const char* p = text; *p; ++p) {
    // Unsigned, because a byte above 0x7F in a signed char would be negative and c >> 4 would
    // index outside kHex. Byte 0xC3 gives digits 12 and 3, so %C3 is appended, and a space becomes
    // %20.
    const auto c = static_cast<unsigned char>(*p);
    if (keptInUri(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  adoptText(text_, copyText(out));
}

void GeneralName::setDirectoryName(const Name* name) {
  replace(directoryName_, name ? name->clone() : nullptr);
  tag_ = 0xA4;
}

void GeneralName::setEdiPartyName(const EDIPartyName* name) {
  replace(ediPartyName_, name ? name->clone() : nullptr);
  tag_ = 0xA5;
}

void GeneralName::setIPAddress(const uint8_t* bytes, uint32_t n) {
  // Passes the length member along with the pointer, as encode writes ipLength_ bytes and the two
  // must match.
  replaceBytes(ipAddress_, ipLength_, bytes, n);
  tag_ = 0x87;
}

void GeneralName::setRegisteredID(const char* dotted) {
  replace(registeredId_, dotted ? new ObjectIdentifier(dotted) : nullptr);
  tag_ = 0x88;
}

AnotherName* GeneralName::getOtherName() const {
  return otherName_ ? otherName_->clone() : nullptr;
}
char* GeneralName::getText() const { return copyText(text_); }
uint8_t* GeneralName::getX400Address() const { return copyBytes(x400Address_, x400Length_); }
Name* GeneralName::getDirectoryName() const {
  return directoryName_ ? directoryName_->clone() : nullptr;
}
EDIPartyName* GeneralName::getEdiPartyName() const {
  return ediPartyName_ ? ediPartyName_->clone() : nullptr;
}
uint8_t* GeneralName::getIPAddress() const { return copyBytes(ipAddress_, ipLength_); }
char* GeneralName::getRegisteredID() const {
  return registeredId_ ? registeredId_->toString() : nullptr;
}

uint32_t GeneralName::getEncodedSize(Buffer* b) const {
  switch (tag_) {
    case 0xA0: {
      // An alternative that is selected but has no object still takes a header with length 0,
      // which is what encode writes.
      if (!otherName_) return b->sizeOfHeader(0xA0, 0);
      return otherName_->getEncodedSize(b);
    }
    case 0x81:
    case 0x82:
    case 0x86: return b->sizeOfTaggedText(text_, tag_);
    case 0xA3: return b->sizeOfHeader(0xA3, x400Length_) + x400Length_;
    case 0xA4: {
      // Name is itself a CHOICE, so tag 0xA4 is explicit: the complete Name sits inside it and a
      // second header is added. For 0xA0 and 0xA5 the tag replaces the SEQUENCE tag, so their own
      // size is already the total.
      const uint32_t n = directoryName_ ? directoryName_->getEncodedSize(b) : 0;
      return b->sizeOfHeader(0xA4, n) + n;
    }
    case 0xA5: return ediPartyName_ ? ediPartyName_->getEncodedSize(b) : b->sizeOfHeader(0xA5, 0);
    case 0x87: return b->sizeOfHeader(0x87, ipLength_) + ipLength_;
    // Sized as a plain OID, because 0x88 replaces the tag byte 06 without changing the length. The
    // 2 is the empty element 88 00.
    case 0x88: return registeredId_ ? b->sizeOfObjectIdentifier(registeredId_) : 2;
    // A tag outside the list counts as nothing, and encode writes nothing for it.
    default: return 0;
  }
}

void GeneralName::encode(Buffer* b) const {
  switch (tag_) {
    case 0xA0:
      if (otherName_)
        otherName_->encodeTagged(0xA0, b);
      else
        b->writeHeader(0xA0, 0);
      break;
    case 0x81:
    case 0x82:
    case 0x86: b->writeTaggedText(text_, tag_); break;
    case 0xA3:
      b->writeHeader(0xA3, x400Length_);
      if (x400Length_) b->putBytes(x400Address_, x400Length_);
      break;
    case 0xA4:
      b->writeHeader(0xA4, directoryName_ ? directoryName_->getEncodedSize(b) : 0);
      if (directoryName_) directoryName_->encode(b);
      break;
    case 0xA5:
      if (ediPartyName_)
        ediPartyName_->encodeTagged(0xA5, b);
      else
        b->writeHeader(0xA5, 0);
      break;
    case 0x87:
      b->writeHeader(0x87, ipLength_);
      if (ipLength_) b->putBytes(ipAddress_, ipLength_);
      break;
    case 0x88:
      if (registeredId_)
        b->writeTaggedObjectIdentifier(registeredId_, 0x88);
      else
        b->writeHeader(0x88, 0);
      break;
    default: break;
  }
}

bool GeneralName::decode(Buffer* b) {
  uint8_t t = 0;
  uint32_t length = 0;
  if (!b->peekHeader(&t, &length)) return false;
  // Changed before the body is read, so after a failed decode tag_ names the new choice while its
  // member may be old or half filled. The contents must not be used after a false result.
  tag_ = t;
  switch (t) {
    case 0x81:
    case 0x82:
    case 0x86: {
      char* text = nullptr;
      // Read into a local, so a failure leaves text_ untouched and nothing is freed twice.
      if (!b->readTaggedText(&text, t) || !text) return false;
      adoptText(text_, text);
      return true;
    }
    case 0xA3: {
      // peekHeader left the position in front of the element, so the header is consumed here. The
      // content is kept unparsed, and encode puts it back behind a new header.
      if (!b->readHeader(&t, &length)) return false;
      uint8_t* bytes = b->getBytesCopy(length);
      delete[] x400Address_;
      x400Address_ = bytes ? bytes : new uint8_t[1];
      x400Length_ = length;
      return true;
    }
    case 0x87: {
      uint8_t* bytes = nullptr;
      uint32_t n = 0;
      // The length is not fixed: a plain address has 4 or 16 bytes, while name constraints use 8
      // or 32 for address and mask. Callers must look at the length themselves.
      if (!b->readTaggedOctetString(&bytes, &n, 0x87) || !bytes) return false;
      delete[] ipAddress_;
      ipAddress_ = bytes;
      ipLength_ = n;
      return true;
    }
    case 0x88: {
      // The new object is stored before it is read, so it is owned and freed even when the read
      // fails; the old OID is gone by then. The cases for 0xA0, 0xA4 and 0xA5 work the same way.
      replace(registeredId_, new ObjectIdentifier());
      return b->readTaggedObjectIdentifier(registeredId_, 0x88) && !registeredId_->hasError();
    }
    case 0xA0: {
      replace(otherName_, new AnotherName());
      return otherName_->decodeTagged(0xA0, b);
    }
    case 0xA4: {
      if (!b->readHeader(&t, &length)) return false;
      const uint32_t end = b->getPosition() + length;
      replace(directoryName_, new Name());
      // The explicit wrapper must hold exactly one Name, so bytes left between the Name and end
      // fail the decode.
      return directoryName_->decode(b) && b->getPosition() == end;
    }
    case 0xA5: {
      replace(ediPartyName_, new EDIPartyName());
      return ediPartyName_->decodeTagged(0xA5, b);
    }
    default: return false;
  }
}
