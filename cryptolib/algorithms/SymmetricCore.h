// Shared single-DES / 3DES / RC2 / retail-MAC core over OpenSSL 3.
//
// Every user of DES in the code base (card command layer, HID daemon,
// crypto library) goes through these functions. Single DES and RC2 live in
// OpenSSL's legacy provider; it is loaded into a private library context
// owned by this file, never into the application's default context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::core {

enum class CipherDir { Encrypt, Decrypt };

// Padding applied before a MAC or an encryption.
enum class BlockPadding {
  None,  // the length must already be a multiple of 8
  Zero,  // ISO/IEC 9797-1 method 1: zero bytes up to a multiple of 8 (none added when aligned;
         // empty stays empty)
  Iso,   // ISO/IEC 9797-1 method 2: 0x80 then zero bytes, always 1..8 bytes added
};

constexpr std::size_t kDesBlock = 8;

// DES/3DES in CBC mode without padding. keyLen is 8 (single DES),
// 16 (two-key 3DES, K1 K2 K1) or 24 (three-key 3DES). iv is 8 bytes or null
// for a zero initial vector; when ivOut is non-null it receives the last
// chaining value. len must be a multiple of 8; in and out may be the same
// buffer. Returns false on a bad argument or an OpenSSL failure (out is
// then zeroed).
bool desCbc(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* iv,
            const std::uint8_t* in, std::uint8_t* out, std::size_t len, CipherDir dir,
            std::uint8_t* ivOut = nullptr);

// One block in ECB mode (same key lengths as desCbc).
bool desEcbBlock(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t in[8],
                 std::uint8_t out[8], CipherDir dir);

// Three-key triple DES in 64-bit cipher feedback as a stream over many
// calls: update() enciphers any number of bytes where the last call
// stopped, with the key schedule set up once (cleansed when the object
// goes). start() begins from an initial value; resume() goes on after the
// ciphertext block last and the pos (< 8) ciphertext bytes partial of the
// block after it, as when a stream written earlier is continued. Results
// are false on a bad argument or a cipher failure.
class Des3Cfb64Stream {
 public:
  explicit Des3Cfb64Stream(const std::uint8_t key[24]);
  ~Des3Cfb64Stream();
  Des3Cfb64Stream(const Des3Cfb64Stream&) = delete;
  Des3Cfb64Stream& operator=(const Des3Cfb64Stream&) = delete;
  bool start(const std::uint8_t iv[8]);
  bool resume(const std::uint8_t last[8], const std::uint8_t* partial, std::size_t pos);
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t len);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  std::uint8_t key_[24];
};

// DES/3DES in ECB mode over len bytes (a multiple of 8; key lengths as
// desCbc).
bool desEcb(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* in, std::uint8_t* out,
            std::size_t len, CipherDir dir);

// Single DES in CFB mode with 8-bit feedback from an 8-byte IV; any length.
bool desCfb8(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
             std::uint8_t* out, std::size_t len, CipherDir dir);

// RC2 (RFC 2268) with a key of 1 to 128 bytes and 1 to 1024 effective key
// bits: CBC from iv, or ECB when iv is null; len a multiple of 8.
constexpr std::size_t kRc2MaxKeyBytes = 128;
bool rc2(const std::uint8_t* key, std::size_t keyLen, unsigned effectiveBits,
         const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
         CipherDir dir);

// PKCS#5 padding: p = 8 - len mod 8 bytes of value p (a whole block when
// aligned).
std::vector<std::uint8_t> pkcs5Pad(const std::uint8_t* data, std::size_t len);
// Length before PKCS#5 padding; -1 when len is not a positive multiple of 8
// or the padding is wrong (p outside 1..8, any of the p bytes not p). The
// check takes the same time for every padding value.
long pkcs5UnpaddedLength(const std::uint8_t* data, std::size_t len);

// Padding helpers (ISO/IEC 9797-1 methods 1 and 2).
std::vector<std::uint8_t> padBlock(const std::uint8_t* data, std::size_t len, BlockPadding pad);
// Length before ISO (method 2) padding: the index of the last 0x80 byte when
// every byte after it is zero; -1 when the length is 0, not a multiple of 8,
// or the padding is malformed. When strict is false the bytes after the
// 0x80 byte are not checked (legacy card replies).
long isoUnpaddedLength(const std::uint8_t* data, std::size_t len, bool strict = true);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC): CBC with single DES under K1
// over the padded data, then the last block decrypted under K2 and
// encrypted under K3 (K3 = K1 for a 16-byte key). keyLen 16 or 24.
// With BlockPadding::Zero and len 0 nothing is computed and false is
// returned. iv: optional 8-byte initial chaining value (null = zero).
bool retailMac(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data,
               std::size_t len, BlockPadding pad, std::uint8_t mac[8],
               const std::uint8_t* iv = nullptr);

// Wipes a buffer in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);

}  // namespace orvo::core
