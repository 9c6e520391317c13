// The CNS/DS card: the Italian national service card with the CNS
// (authentication) application and the DS (digital signature) application,
// laid out as the CNS token reads it. A profile names it with a "cns_card"
// section instead of "mf"; the layout below turns that into the file system.
//
//   MF (recognition AID, CNS PIN 10 / PUK 11, CNS key 01)
//     EECF          card-type bytes 00 00 E0 00
//     2F02          ICC serial, 8 BCD bytes at offset 18
//     1000/1003     16-character serial number
//     3F01          CNS public key: records 10 (modulus) and 11 (exponent)
//     [811F]        marker: the DS key files of slots 0-2 are transparent too
//     1100/1101     CNS certificate (DER)
//     1100/1102     PDATA
//     1400          DS root (or the MF itself): DS PIN 1A / PUK 1B, SM key 1C
//       8100        DS main file (41 bytes: version, CNS status LSB first,
//                   3 status bytes per slot)
//       80FF        personalisation counter
//       9010+n      certificate of DS slot n
//       8110        DS key DF: private keys 10+n, public keys in 8010+n
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace cardsim {

struct CnsCardLayout {
  struct KeyFiles {
    std::string key, cert;  // PEM: RSA private key, X.509 certificate
  };
  // DS slot -> key and certificate. Slots 0-2 take 1024-bit keys, 3-5
  // 2048-bit keys.
  std::map<int, KeyFiles> dsSlots;
  KeyFiles cns;  // 1024-bit; an empty key: no CNS key pair and no certificate
  std::string pin = "12345678", puk = "87654321";  // CNS PIN and PUK, 1 to 8 characters
  std::string dsPin, dsPuk;                        // empty: the same as the CNS values
  int pinTries = 3, pukTries = 10;
  uint8_t version = 0x20;   // DS main file version
  bool smRequired = false;  // CNS status bit 0: secure messaging for the DS keys
  // The DS PIN and keys answer only protected commands whenever smRequired
  // is set; the main file's bit can be cleared to play a module that
  // forgets secure messaging.
  bool smBitInMainFile = true;
  // The card's secure-messaging keys (24 bytes each, as hex): encryption
  // and MAC. Empty: the issuer's default key, one value for both.
  std::string smEncKey, smMacKey;
  bool dsUnderMf = false;                   // DS application under the MF instead of 1400
  bool withAid = true;                      // the MF answers SELECT by the recognition AID
  bool transparentKeyFiles = false;         // EF 811F present
  bool withSerialFile = true;               // 1000/1003; else only 2F02
  std::string serial = "1234567890ABCDEF";  // 16 hex digits
  std::string pdata = "PDATA:ROSSI/MARIO/01011980/M/RSSMRA80A01H501U";  // empty: empty PDATA
  std::map<int, Bytes> dsCertContents;  // DS slot -> file contents replacing the certificate's DER
  // DS slot -> size of its certificate file when not the default 2048 bytes
  // (at least the contents' size, at most Card::kMaxFileSize).
  std::map<int, size_t> dsCertFileSizes;
  std::vector<Bytes> authRecords;       // when not empty: the records of 3F01 as given
  // The CNS key slot before personalisation: 3F01 holds the erased modulus
  // record (10 82 FF FF FF, 127 zero bytes) and the exponent record, the
  // certificate file starts with FF, the key object 01 is empty.
  bool cnsBlank = false;
  // A 2048-bit CNS key slot: an empty 2048-bit key object 01, a transparent
  // 264-byte 3F01 and the marker 811F.
  bool cns2048 = false;
  // The ATR as hex (2 to 33 bytes); empty: the simulator's own.
  std::string atr;
};

// The key and PIN options of the simulator, applied over a profile's CNS card.
struct CnsCardOptions {
  struct Ds {
    int slot = -1;  // -1: slot 0 for a 1024-bit key, 3 for a 2048-bit key (the first one free)
    std::string key, cert;
    // When set: the certificate file holds this file's bytes, and is as
    // large as they are, in place of the certificate's DER.
    std::string certFile;
  };
  std::vector<Ds> ds;  // when not empty they replace the profile's DS slots
  std::string cnsKey, cnsCert;
  std::optional<std::string> pin, puk;
  std::optional<std::string> atr;  // hex, 2 to 33 bytes
  bool empty() const {
    return ds.empty() && cnsKey.empty() && cnsCert.empty() && !pin && !puk && !atr;
  }
};

// Puts the options over the layout. Throws ProfileError (profile.h) for a
// key without its certificate, a slot out of 0-5 or taken twice, a key of
// the wrong size for its slot, or a PIN or PUK that is not 1 to 8
// characters.
void applyCnsOptions(CnsCardLayout& layout, const CnsCardOptions& options);

// The simulator profile (JSON text) of the card. Throws ProfileError when a
// key or certificate file cannot be read, a key does not fit its slot or a
// certificate does not belong to its key.
std::string cnsCardProfileJson(const CnsCardLayout& layout);

}  // namespace cardsim
