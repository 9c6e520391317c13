// GeneralName (the RFC 5280 CHOICE), GeneralNames (its SEQUENCE OF) and
// EDIPartyName (the [5] alternative).
//
// The wire tag of the alternative that is set decides what is encoded:
//   0xA0 otherName      AnotherName under [0] (implicit)
//   0x81 rfc822Name, 0x82 dNSName, 0x86 uniformResourceIdentifier: text
//   0xA3 x400Address    the ORAddress content bytes as received (may hold 00)
//   0xA4 directoryName  the whole Name under [4] (explicit)
//   0xA5 ediPartyName   EDIPartyName under [5] (implicit)
//   0x87 iPAddress      octets;  0x88 registeredID: OID content
// Texts holding a 00 byte are refused on decode (they would read shorter).
// Decoded texts stay as received; setURI percent-encodes.
//
// Results: decoders true or false and keep what was decoded before a
// failure; getters return new copies (delete / delete[]), null when absent.
#pragma once

#include <cstdint>

#include "RecordList.h"

class AnotherName;
class Buffer;
class Name;
class ObjectIdentifier;

class EDIPartyName {
 public:
  EDIPartyName() = default;
  ~EDIPartyName();
  EDIPartyName(const EDIPartyName&) = delete;
  EDIPartyName& operator=(const EDIPartyName&) = delete;

  EDIPartyName* clone() const;
  void setNameAssigner(const char* text);  // null clears
  char* getNameAssigner() const;
  void setPartyName(const char* text);
  char* getPartyName() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  // The SEQUENCE (or the caller's tag) must end right after partyName.
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  char* nameAssigner_ = nullptr;
  char* partyName_ = nullptr;
};

class GeneralName {
 public:
  GeneralName() = default;
  ~GeneralName();
  GeneralName(const GeneralName&) = delete;
  GeneralName& operator=(const GeneralName&) = delete;

  GeneralName* clone() const;
  uint8_t getTag() const { return tag_; }

  // Each setter selects its alternative (sets the tag) and stores a copy.
  void setOtherName(const AnotherName* name);
  void setRfc822Name(const char* text);
  void setDNSName(const char* text);
  void setX400Address(const uint8_t* bytes, uint32_t n);
  // Letters, digits and ! $ & ' ( ) * + , - . / : ; ? _ @ are kept; every
  // other byte becomes %XX (upper-case hex).
  void setURI(const char* text);
  void setDirectoryName(const Name* name);
  void setEdiPartyName(const EDIPartyName* name);
  void setIPAddress(const uint8_t* bytes, uint32_t n);
  void setRegisteredID(const char* dotted);

  AnotherName* getOtherName() const;
  const AnotherName* getOtherNameRef() const { return otherName_; }
  // The text of rfc822Name, dNSName and URI (one member holds them).
  char* getText() const;
  char* getRfc822Name() const { return getText(); }
  char* getDNSName() const { return getText(); }
  char* getURI() const { return getText(); }
  uint8_t* getX400Address() const;
  uint32_t getX400AddressLength() const { return x400Length_; }
  Name* getDirectoryName() const;
  const Name* getDirectoryNameRef() const { return directoryName_; }
  EDIPartyName* getEdiPartyName() const;
  uint8_t* getIPAddress() const;
  uint32_t getIPAddressLength() const { return ipLength_; }
  char* getRegisteredID() const;

  // An unset or unknown tag writes nothing (size 0).
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint8_t tag_ = 0;
  ObjectIdentifier* registeredId_ = nullptr;
  char* text_ = nullptr;
  Name* directoryName_ = nullptr;
  EDIPartyName* ediPartyName_ = nullptr;
  AnotherName* otherName_ = nullptr;
  uint8_t* ipAddress_ = nullptr;
  uint32_t ipLength_ = 0;
  uint8_t* x400Address_ = nullptr;
  uint32_t x400Length_ = 0;
};

class GeneralNames : public RecordList<GeneralNames, GeneralName, 0x30> {
 public:
  using RecordList::RecordList;
};
