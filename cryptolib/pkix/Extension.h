// X.509 Extension (RFC 5280) and Extensions, the SEQUENCE OF it carried by
// certificates, CRLs, CRL entries, OCSP and time-stamp records.
//
// An extension keeps its value as the bytes inside the extnValue OCTET
// STRING (the DER of the extension's own value); the caller decodes it with
// the record class that fits the OID. A decoded BOOLEAN critical keeps its
// content byte; it is written only when non-zero. No value is written as
// 05 00 in place of the OCTET STRING, and a NULL there reads as no value.
//
// Results: decoders true or false; getters return new copies (delete[] /
// delete), null when absent.
#pragma once

#include <cstdint>

#include "RecordList.h"

class Buffer;
class ObjectIdentifier;

class Extension {
 public:
  Extension() = default;
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  Extension* clone() const;

  void setExtnId(const ObjectIdentifier* oid);  // a copy; null clears
  void setExtnId(const char* dotted);           // null clears
  char* getExtnId() const;                      // dotted text or null
  const ObjectIdentifier* getExtnIdRef() const { return extnId_; }
  uint8_t isExtnId(const char* dotted) const;
  uint8_t equals(const ObjectIdentifier* oid) const;

  void setCritical() { critical_ = 0xFF; }
  void clearCritical() { critical_ = 0; }
  uint8_t isCritical() const { return critical_; }

  // A copy of n bytes; null bytes leave no value (and a length of 0).
  void setExtnValue(const uint8_t* bytes, uint32_t n);
  uint8_t* getExtnValue() const;
  const uint8_t* getExtnValueRef() const { return extnValue_; }
  uint32_t getExtnValueLength() const { return length_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // The SEQUENCE must end right after the value.
  bool decode(Buffer* b);

  // The RFC name of the extension ("basicConstraints", ...) or, for an OID
  // outside the name table, its dotted text; null without an OID. New text.
  char* getName() const;

 private:
  uint32_t contentSize(Buffer* b) const;

  void dropExtnId();

  // Owned, or (sharedExtnId_) one of the fixed OIDs of the CRL entry
  // extensions that every decoded entry points to: a CRL carries one such
  // extension on each of its many entries.
  const ObjectIdentifier* extnId_ = nullptr;
  bool sharedExtnId_ = false;
  uint8_t critical_ = 0;
  uint8_t* extnValue_ = nullptr;
  uint32_t length_ = 0;
};

class Extensions : public RecordList<Extensions, Extension, 0x30> {
 public:
  using RecordList::RecordList;

  // Whether extension i has that OID; 0 when i is out of range.
  uint8_t isExtnId(int32_t i, const char* dotted) const;
  uint8_t equalsExtnId(int32_t i, const ObjectIdentifier* oid) const;
  char* getExtnId(int32_t i) const;  // dotted text or null
};
