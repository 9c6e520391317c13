// The DS main file of a CNS/DS card: a 41-byte transparent EF under the DS
// root that tells the layout version, the CNS status word and, per DS
// signature slot, whether its private key, public key and certificate are
// present.
#pragma once

#include <cstddef>
#include <cstdint>

// Status of one DS slot: a 16-bit word (first byte: private key, second
// byte: public key) and a byte (certificate); 1 = present.
struct _CNS_PrivKeyStatus {
  unsigned char privateKey = 2;
  unsigned char publicKey = 2;
  unsigned char certificate = 2;
};

class CnsMainFile {
 public:
  static constexpr std::size_t kSize = 41;
  static constexpr std::size_t kShortSize = 25;
  static constexpr std::size_t kStatusOffset = 3;
  static constexpr int kMaxEntries = 12;  // 3 + 12 * 3 = 39 bytes
  // What GetObjectStatus answers for a slot it does not serve: 02 02 02.
  static constexpr std::uint32_t kAbsent = 0x020202;

  CnsMainFile() = default;
  CnsMainFile(const unsigned char* bytes, std::size_t length);

  unsigned char GetVersion() const { return m_bytes[0]; }
  void SetVersion(unsigned char v) { m_bytes[0] = v; }
  // The CNS status word; its bytes are stored least significant first.
  std::uint16_t GetCNS_Status() const {
    return static_cast<std::uint16_t>(m_bytes[1] | (m_bytes[2] << 8));
  }
  bool SecureMessagingRequired() const { return (GetCNS_Status() & 0x0001) != 0; }
  // Number of DS slots the version describes (3, 4 or 6).
  int GetObjectsMaxCount() const;
  // (certificate byte << 16) | (public key byte << 8) | private key byte;
  // kAbsent for a slot this version does not serve.
  std::uint32_t GetObjectStatus(int n) const;
  _CNS_PrivKeyStatus GetSlotStatus(int n) const;
  // false (nothing written) for a slot this version does not serve.
  bool SetObjectStatus(int n, const _CNS_PrivKeyStatus& status);

  const unsigned char* Bytes() const { return m_bytes; }
  unsigned char* Bytes() { return m_bytes; }

 private:
  bool Serves(int n) const;
  unsigned char m_bytes[kSize] = {};
};
