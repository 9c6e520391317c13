// The card's file system: MF, DFs, transparent and record EFs, with the
// access bytes and the per-DF PIN and key objects the security commands use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace cardsim {

enum class FileType { DF, Transparent, LinearFixed, LinearVariable, Cyclic };

// File descriptor byte as the FCI shows it.
uint8_t descriptorByte(FileType t);
const char* fileTypeName(FileType t);

// A PIN object of a DF (BSO class 0). The value is wiped when the object goes.
struct Pin {
  uint8_t ref = 0;
  Bytes value;
  uint8_t maxTries = 3;
  uint8_t triesLeft = 3;
  uint8_t minLength = 1;
  uint8_t pukRef = 0;  // PIN whose value resets this one (0: none)
  bool active = true;  // a deactivated PIN answers 69 84 until reactivated
  Bytes control;       // 85, as stored
  Bytes access;        // 86: [0] use, [1] change without the old value, [2] reset
  Bytes smConditions;  // 8B, as stored
  Pin() = default;
  Pin(const Pin&) = default;
  Pin(Pin&&) = default;
  Pin& operator=(const Pin&) = default;
  Pin& operator=(Pin&&) = default;
  ~Pin();
};

// One part of a key object as PUT DATA / CHANGE KEY DATA left it: the part
// is the low three bits of the class byte (RSA: 0 = modulus or p||q,
// 1 = private exponent or qInv||dP||dQ||e; DES: 0 = the key).
struct KeyPart {
  Bytes value;
  Bytes control;       // 85
  Bytes access;        // 86: [0] use, [1] change / generate
  Bytes smConditions;  // 8B
  KeyPart() = default;
  KeyPart(const KeyPart&) = default;
  KeyPart(KeyPart&&) = default;
  KeyPart& operator=(const KeyPart&) = default;
  KeyPart& operator=(KeyPart&&) = default;
  ~KeyPart();
};

// Key material ready for use, big-endian integers; wiped when it goes.
struct RsaKey {
  Bytes n, e, d;
  size_t bits() const;
  RsaKey() = default;
  RsaKey(const RsaKey&) = default;
  RsaKey(RsaKey&&) = default;
  RsaKey& operator=(const RsaKey&) = default;
  RsaKey& operator=(RsaKey&&) = default;
  ~RsaKey();
};

// A key object of a DF (BSO class 4), by reference. Keys declared by the
// profile (PEM or DES hex) or made by GENERATE KEY PAIR carry their material
// directly; keys loaded through PUT DATA / CHANGE KEY DATA are assembled
// from their parts when used.
struct KeyObject {
  uint8_t ref = 0;
  std::string source;          // file the key came from
  std::shared_ptr<void> pkey;  // EVP_PKEY of a PEM key, freed with EVP_PKEY_free
  std::optional<RsaKey> rsa;   // direct RSA material
  Bytes des;                   // direct DES key (8, 16 or 24 bytes)
  bool long2048 = false;       // 2048-bit object: CHANGE KEY DATA comes in chunks
  uint8_t maxTries = 0;        // EXTERNAL AUTHENTICATE tries (0: unlimited)
  uint8_t triesLeft = 0;
  Bytes access;        // access bytes of a profile key (parts carry their own)
  Bytes smConditions;  // 8B of a profile key: a byte other than 00/FF asks for secure messaging
  // What an RSA key may do (profile "usage"): signatures and INTERNAL
  // AUTHENTICATE, deciphering; both when not given.
  bool maySign = true, mayDecipher = true;
  // Overwritten by CHANGE KEY DATA 14/15: no operation until a new key is
  // put in (PSO and INTERNAL AUTHENTICATE answer 69 85).
  bool overwritten = false;
  std::map<uint8_t, KeyPart> parts;
  KeyObject() = default;
  KeyObject(const KeyObject&) = default;
  KeyObject(KeyObject&&) = default;
  KeyObject& operator=(const KeyObject&) = default;
  KeyObject& operator=(KeyObject&&) = default;
  ~KeyObject();
};

struct File {
  uint16_t fid = 0;
  FileType type = FileType::Transparent;
  Bytes aid;           // DF name (tag 84), DFs only
  Bytes access;        // access condition bytes (tag 86), as stored
  Bytes smConditions;  // secure-messaging conditions (tag 8B), as stored
  Bytes proprietary;   // tag 85, as stored
  uint8_t lifeCycle = 0x05;

  // Transparent EF: the whole content; its size is the file size.
  Bytes data;

  // Record EF.
  size_t recordLength = 0;  // fixed and cyclic: exact length; variable: maximum length
  size_t maxRecords = 0;
  size_t capacity =
      0;  // linear variable: total record bytes allowed (0: recordLength * maxRecords)
  std::vector<Bytes> records;  // cyclic: records[0] is record 1 (the newest)

  // DF.
  File* parent = nullptr;
  std::vector<std::unique_ptr<File>> children;
  std::vector<Pin> pins;
  std::vector<KeyObject> keys;

  bool isDF() const { return type == FileType::DF; }
  bool deactivated() const { return (lifeCycle & 0xFD) == 0x04; }
  size_t recordBytes() const;
  bool isRecordFile() const {
    return type == FileType::LinearFixed || type == FileType::LinearVariable ||
           type == FileType::Cyclic;
  }
  File* child(uint16_t id) const;
  File* findByAid(const Bytes& name);  // this DF or any DF below it
  File* addChild(std::unique_ptr<File> f);
  bool isAncestorOf(const File* other) const;  // true also for other == this
  // "3F00/5000/5001"
  std::string path() const;
  // Data size shown in the FCI (tags 80 and 81).
  size_t dataSize() const;
  size_t countFiles() const;  // this file and everything below it
  // A deep copy of this file and everything below it, PIN and key objects
  // included; the copy has no parent. Loaded PEM keys are shared.
  std::unique_ptr<File> copyTree() const;
  // Control information (6F template) as SELECT returns it.
  Bytes fci(uint8_t templateTag = 0x6F) const;
};

}  // namespace cardsim
