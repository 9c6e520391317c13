// Card profiles (JSON for the card simulator) of a CNS/DS card built from
// RSA key and certificate files: the layout the CNS token reads, with the
// variants the tests need.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cnstest {

struct CnsCardSpec {
  // DS slot -> key and certificate PEM files (slots 0-2: 1024-bit keys,
  // 3-5: 2048-bit keys).
  std::map<int, std::pair<std::string, std::string>> dsSlots;
  std::string cnsKey, cnsCert;  // empty: no CNS key / certificate
  std::string pin = "12345678", puk = "87654321";
  std::string dsPin, dsPuk;     // empty: the same as the CNS values
  unsigned char version = 0x20;  // DS main file version
  bool smRequired = false;       // CNS status bit 0
  bool dsUnderMf = false;        // DS application under the MF instead of 1400
  bool withAid = true;           // the maker's application answers SELECT by name
  bool emptyPdata = false;
  bool transparentKeyFiles = false;  // EF 811F present: DS key files 0-2 transparent
  std::map<int, std::string> certHex;  // DS slot -> certificate file contents (hex) replacing the DER
  std::string authRecords;             // JSON array replacing the records of 3F01
  bool withSerialFile = true;       // 1000/1003; else only 2F02
  int pinTries = 3, pukTries = 10;
  std::string serial = "1234567890ABCDEF";
};

// The profile JSON text; throws std::runtime_error when a file cannot be read.
std::string BuildCnsProfile(const CnsCardSpec& spec);

// Hex of a DER file made from a PEM certificate.
std::string CertificateDerHex(const std::string& pemPath);

}  // namespace cnstest
