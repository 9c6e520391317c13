// The older FS_1111 card: a fixed, read-only layout of certificates, RSA
// public keys and private keys under DF 0000/1111, named by the directory
// records of 5F02 (key pairs) and 5F05 (further certificates). A profile
// names it with an "fs1111_card" section.
//
//   MF
//     2F02            ICC serial, 8 BCD bytes at offset 18
//     0000/1111       PIN 1 (the PIN zero-padded to 8 bytes), RSA key 1
//       5F02          record 1: 01 L V, V = type 1, ID length, ID, then FIDs
//                     at V[L+2] (public key), L+6 (certificate), L+9 (second
//                     public-key file), L+12 (private-key file), L+15
//                     (texts of the certificate)
//       5F05          record 2: one more certificate, FIDs at V[L+2], L+6
//       4F01, 4F03    certificates (DER, files of their exact size)
//       4F02, 4F04    texts of the certificates
//       4F0E          public key: record 10 = 10 82 81 00 n
//       4F0F          texts of the public key
//       4F11          texts of the private key (4F11 - 3 = 4F0E)
// Text records: 2-byte big-endian length then the bytes; a text longer than
// one record goes on in the record with the next identifier. Identifiers: 1
// modifiable (one byte), 2/3 label, 5/6 subject of a certificate, 7/8
// subject of a key.
#pragma once

#include <string>

#include "bytes.h"

namespace cardsim {

struct Fs1111CardLayout {
  std::string key, cert;  // PEM: 1024-bit RSA key and its certificate
  std::string cert2;      // the certificate of 5F05 (empty: the same one)
  std::string pin = "12345678";
  std::string serial = "2011223344556677";  // 16 hex digits
  Bytes id = {0x45, 0x11};                  // CKA_ID of the key pair
  std::string label;                        // empty: a 300-byte label
  std::string atr = "3B F2 98 00 FF C1 10 31 FE 55 C8 04 12";
};

// Options of the simulator over the profile's card (--key, --cert; --pin
// comes with the CNS options).
struct Fs1111CardOptions {
  std::string key, cert;
};
Fs1111CardOptions& fs1111Options();

// The simulator profile (JSON text) of the card. Throws ProfileError for a
// key that is not 1024 bits, a certificate that is not the key's, a PIN not
// of 4 to 8 characters.
std::string fs1111CardProfileJson(const Fs1111CardLayout& layout);

}  // namespace cardsim
