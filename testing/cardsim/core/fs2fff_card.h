// The object file-system card: PKCS#11 objects kept as plain files in DF
// 2FFF, laid out by the simulator itself. A profile names it with an
// "fs2fff_card" section; beside a "cns_card" section it adds the folder
// (without PINs of its own) to the CNS card.
//
//   MF
//     EECF          card-type bytes 00 00 E1 00 (alone)
//     2F02          ICC serial, 8 BCD bytes at offset 18
//     2FFF          user PIN 10 (PUK 11), SO PIN 11
//       0000        64-byte descriptor: allocation maps at 2..11, label at
//                   14..53, PIN lengths 54, limits 55..57, flags 62
//       8iT0        main file of object i (T: 0 public key, 1 private key,
//                   2 certificate, 3 secret key, 4 data object), 32 bytes
//       8iTn        attribute file n: flags, length, CRC-16, value
//       8i08        public key value: records 10 / 11, or 264 bytes (2048)
//       7A01        value of a reference-form attribute (path 2FFF/7A01)
//     2FFD          signature DF (signature_df): PIN 01, keys 21..24, EFs 0021..0024
//     2FFE          second DF for certificate values (signature_df): PIN 01
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace cardsim {

struct Fs2fffCardLayout {
  bool blank = false;       // flag bits 0 and 1 set, no objects
  bool withPins = true;     // false: 0x90/0x91 resolve above the folder
  bool withObjects = true;  // the test objects below
  std::string label = "Orvo FS token";
  std::string pin = "12345678";       // user PIN, padded with FF to the maximum length
  std::optional<std::string> soPin;   // unset: "87654321", on a blank card eight FF bytes
  uint8_t pinLimits = 0x84;           // byte 54
  Bytes limits = {0x00, 0x00, 0x00};  // bytes 55..57
  bool withSerial = true;
  std::string serial = "0011223344556677";
  // A signature DF (descriptor bytes 58-59, flag bit 2) with PIN 01 and
  // empty 1024-bit key objects 21..24 whose public keys go to the record
  // EFs 0021..0024, and a second DF for certificate values (bytes 60-61,
  // flag bit 3) with its own PIN 01; both PINs have the user PIN's value.
  bool signatureDf = false;
  int objectCount = -1;  // >= 0: exactly this many objects (test objects, then public data)
  // PEM files of the objects (empty: the object is left out).
  std::string key1024, cert1024, key2048, trustedCert;
};

struct Fs2fffCardOptions {
  std::optional<std::string> soPin, label;
  std::optional<uint8_t> pinLimits;
  std::optional<Bytes> limits;
  bool noSerial = false;
  std::optional<int> objects;
  bool empty() const { return !soPin && !label && !pinLimits && !limits && !noSerial && !objects; }
};

// A command-line option of the card (--so-pin, --label, --pin-limits,
// --limits, --no-serial, --objects). 1: taken (value consumed when it has
// one), 0: not this card's option, -1: bad value (message in error).
int parseFs2fffOption(const std::string& option, const char* value, bool& usedValue,
                      Fs2fffCardOptions& options, std::string& error);

void applyFs2fffOptions(Fs2fffCardLayout& layout, const Fs2fffCardOptions& options,
                        const std::optional<std::string>& pin);

// The MF children of the card (JSON array text): EECF (unless combined),
// 2F02 (with the serial) and DF 2FFF. Throws ProfileError on a bad layout.
std::string fs2fffMfChildrenJson(const Fs2fffCardLayout& layout, bool combined);
// A whole profile of the card alone.
std::string fs2fffCardProfileJson(const Fs2fffCardLayout& layout);

// The checks of the "fs2fff-check" control over the files of DF 2FFF:
// "OK" or the problems found, separated by "; ".
struct File;
std::string fs2fffCheck(const File& mf);

// CRC-16 with polynomial 0x1021, initial value FFFF, no reflection.
uint16_t fs2fffCrc16(const uint8_t* data, size_t length);

}  // namespace cardsim
