// The card's file system: MF, DFs, transparent and record EFs, with the
// access bytes and the per-DF PIN and key objects the security commands use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bytes.h"

namespace cardsim {

enum class FileType { DF, Transparent, LinearFixed, LinearVariable, Cyclic };

// File descriptor byte as the FCI shows it.
uint8_t descriptorByte(FileType t);
const char* fileTypeName(FileType t);

// A PIN object of a DF. The value is wiped when the object goes.
struct Pin {
  uint8_t ref = 0;
  Bytes value;
  uint8_t maxTries = 3;
  uint8_t triesLeft = 3;
  Pin() = default;
  Pin(const Pin&) = default;
  Pin(Pin&&) = default;
  Pin& operator=(const Pin&) = default;
  Pin& operator=(Pin&&) = default;
  ~Pin();
};

// A key object of a DF, loaded from a PEM file made at test set-up.
struct KeyObject {
  uint8_t ref = 0;
  std::string source;          // file the key came from
  std::shared_ptr<void> pkey;  // EVP_PKEY, freed with EVP_PKEY_free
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
  std::vector<Bytes> records;  // cyclic: records[0] is record 1 (the newest)

  // DF.
  File* parent = nullptr;
  std::vector<std::unique_ptr<File>> children;
  std::vector<Pin> pins;
  std::vector<KeyObject> keys;

  bool isDF() const { return type == FileType::DF; }
  bool isRecordFile() const {
    return type == FileType::LinearFixed || type == FileType::LinearVariable || type == FileType::Cyclic;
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
  // Control information (6F template) as SELECT returns it.
  Bytes fci(uint8_t templateTag = 0x6F) const;
};

}  // namespace cardsim
