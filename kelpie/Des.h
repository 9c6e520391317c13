// DES, triple DES and the ISO/IEC 9797-1 MAC algorithm 3 of the service,
// over the shared symmetric core (cryptolib/algorithms/SymmetricCore.h).
//
// A DesSchedule holds the key bytes of one single-DES or triple-DES key and
// wipes them when it goes. Block functions work on one 8-byte block and
// return false on a bad argument or a cipher failure (out is then zeroed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelpie {

struct DesSchedule {
  std::uint8_t key[24] = {};
  std::size_t keyLen = 0;  // 8 single DES, 16 two-key (K1 K2 K1), 24 three-key
  DesSchedule() = default;
  DesSchedule(const DesSchedule&) = delete;
  DesSchedule& operator=(const DesSchedule&) = delete;
  ~DesSchedule();
  void clear();
};

void l_des_set_key(DesSchedule* s, const std::uint8_t key[8]);
void l_des3_set_2keys(DesSchedule* s, const std::uint8_t k1[8], const std::uint8_t k2[8]);
void l_des3_set_3keys(DesSchedule* s, const std::uint8_t k1[8], const std::uint8_t k2[8],
                      const std::uint8_t k3[8]);

// Single DES with an 8-byte schedule.
bool l_des_encrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]);
bool l_des_decrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]);
// Triple DES (encrypt K1, decrypt K2, encrypt K3; decryption the reverse)
// with a 16- or 24-byte schedule.
bool l_des3_encrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]);
bool l_des3_decrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]);

// ISO/IEC 9797-1 MAC algorithm 3, padding method 1 (zero bytes, none added
// when aligned), under keys = K1 K2 K3 (24 bytes). False for null arguments
// or length 0.
bool l_MAC3_ISO9797_mac_padded(const std::uint8_t keys[24], const std::uint8_t* data,
                               std::size_t length, std::uint8_t mac[8]);

}  // namespace kelpie
