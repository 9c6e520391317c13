/*
 * Runs DES, two-key and three-key triple DES and RC2 through OpenSSL's EVP interface, and builds
 * block padding and a DES-based MAC around them. The ciphers come from one shared object with its
 * own library context. The whole-buffer functions check pointers and lengths, choose a cipher and
 * go through runCipher, which turns OpenSSL's padding off; if the cipher fails they zero the
 * output and return false. Padding is therefore a separate step with the helpers below.
 * Des3Cfb64Stream keeps its own cipher context between calls and must be started or resumed before
 * update.
 */
#include "SymmetricCore.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

namespace orvo::core {
namespace {

// Private OpenSSL library context with the legacy provider (single DES,
// RC2) and the default provider (3DES). Created on first use, released when the
// library is unloaded.
class DesProviders {
 public:
  // The values index both ciphers_ and the names array in the constructor, so a new entry needs
  // the same place in both lists and must come before Count.
  enum Alg {
    DesCbc,
    DesEcb,
    Ede2Cbc,
    Ede2Ecb,
    Ede3Cbc,
    Ede3Ecb,
    DesCfb8,
    Rc2Ecb,
    Rc2Cbc,
    Ede3Cfb64,
    Count
  };

  static DesProviders& get() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // instance.
    static DesProviders instance;
    return instance;
  }

  // Null when the cipher could not be fetched; runCipher and Des3Cfb64Stream::start turn that into
  // false.
  const EVP_CIPHER* cipher(Alg a) const { return ciphers_[a]; }

  // Releases in reverse order of creation: the ciphers came from the providers, and the providers
  // live in the context.
  ~DesProviders() {
    for (auto*& c : ciphers_) {
      EVP_CIPHER_free(c);
      c = nullptr;
    }
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (deflt_) OSSL_PROVIDER_unload(deflt_);
    OSSL_LIB_CTX_free(ctx_);
  }

  DesProviders(const DesProviders&) = delete;
  DesProviders& operator=(const DesProviders&) = delete;

 private:
  DesProviders() {
    ctx_ = OSSL_LIB_CTX_new();
    // To the calls below a null context would mean OpenSSL's default one. Returning here leaves
    // each cipher null, so the operations fail instead.
    if (!ctx_) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    deflt_ = OSSL_PROVIDER_load(ctx_, "default");
    static const char* const names[Count] = {
        "DES-CBC",      "DES-ECB",  "DES-EDE-CBC", "DES-EDE-ECB", "DES-EDE3-CBC",
        "DES-EDE3-ECB", "DES-CFB8", "RC2-ECB",     "RC2-CBC",     "DES-EDE3-CFB"};
    // A failed fetch leaves only its own slot null. Without the legacy provider, for instance,
    // single DES is unavailable while triple DES still works.
    for (int i = 0; i < Count; ++i) ciphers_[i] = EVP_CIPHER_fetch(ctx_, names[i], nullptr);
  }

  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* deflt_ = nullptr;
  EVP_CIPHER* ciphers_[Count] = {};
};

// keyLen is in bytes: 8 for single DES, 16 for two-key and 24 for three-key triple DES. Any other
// length gives null, which runCipher refuses.
const EVP_CIPHER* pick(std::size_t keyLen, bool cbc) {
  DesProviders& p = DesProviders::get();
  switch (keyLen) {
    case 8: return p.cipher(cbc ? DesProviders::DesCbc : DesProviders::DesEcb);
    case 16: return p.cipher(cbc ? DesProviders::Ede2Cbc : DesProviders::Ede2Ecb);
    case 24: return p.cipher(cbc ? DesProviders::Ede3Cbc : DesProviders::Ede3Ecb);
    default: return nullptr;
  }
}

// params: set on the cipher before the key is taken (variable key length,
// RC2 effective bits); null for none.
bool runCipher(const EVP_CIPHER* c, const std::uint8_t* key, const std::uint8_t* iv,
               const std::uint8_t* in, std::uint8_t* out, std::size_t len, CipherDir dir,
               const OSSL_PARAM* params = nullptr) {
  // EVP_CipherUpdate takes the length as an int, so longer input is refused rather than cut.
  if (!c || len > static_cast<std::size_t>(INT32_MAX)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const int enc = dir == CipherDir::Encrypt ? 1 : 0;
  bool ok = params ? EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, params) == 1 &&
                         EVP_CipherInit_ex2(ctx, nullptr, key, iv, enc, nullptr) == 1
                   : EVP_CipherInit_ex2(ctx, c, key, iv, enc, nullptr) == 1;
  // With padding left on, encryption would add up to a whole block and write past out, which has
  // room for len bytes only.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int outl = 0, finl = 0;
  if (ok && len > 0) ok = EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + outl, &finl) == 1;
  ok = ok && static_cast<std::size_t>(outl + finl) == len;
  EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
  return ok;
}

}  // namespace

void wipe(void* p, std::size_t n) {
  // OPENSSL_cleanse is not optimised away, as a plain memset before a release may be.
  if (p && n) OPENSSL_cleanse(p, n);
}

bool desCbc(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* iv,
            const std::uint8_t* in, std::uint8_t* out, std::size_t len, CipherDir dir,
            std::uint8_t* ivOut) {
  if (!key || (len && (!in || !out)) || len % kDesBlock) return false;
  static const std::uint8_t zeroIv[kDesBlock] = {};
  // A null iv starts the chain from eight zero bytes.
  const std::uint8_t* chain = iv ? iv : zeroIv;
  // The next chaining value is the last ciphertext block: keep it before an
  // in-place decryption overwrites it.
  std::uint8_t lastCipher[kDesBlock] = {};
  if (dir == CipherDir::Decrypt && len) std::memcpy(lastCipher, in + len - kDesBlock, kDesBlock);
  bool ok = runCipher(pick(keyLen, true), key, chain, in, out, len, dir);
  if (!ok) {
    // For an in-place call this also clears the input.
    if (len) std::memset(out, 0, len);
    return false;
  }
  // Passing ivOut as the iv of the next call continues the chain: two calls of 8 bytes give the
  // same output as one of 16. Empty input hands the chaining value through unchanged, with memmove
  // because ivOut may be the iv buffer itself.
  if (ivOut) {
    if (!len)
      std::memmove(ivOut, chain, kDesBlock);
    else if (dir == CipherDir::Encrypt)
      std::memcpy(ivOut, out + len - kDesBlock, kDesBlock);
    else
      std::memcpy(ivOut, lastCipher, kDesBlock);
  }
  return true;
}

bool desEcbBlock(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t in[8],
                 std::uint8_t out[8], CipherDir dir) {
  if (!key || !in || !out) return false;
  if (!runCipher(pick(keyLen, false), key, nullptr, in, out, kDesBlock, dir)) {
    std::memset(out, 0, kDesBlock);
    return false;
  }
  return true;
}

Des3Cfb64Stream::Des3Cfb64Stream(const std::uint8_t key[24]) {
  // The key is kept because each start needs it again, and resume may start twice.
  std::memcpy(key_, key, sizeof key_);
  // A failed allocation is not reported here; start and update return false when ctx_ is null.
  ctx_ = EVP_CIPHER_CTX_new();
}

Des3Cfb64Stream::~Des3Cfb64Stream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));  // cleanses the key schedule
  wipe(key_, sizeof key_);
}

bool Des3Cfb64Stream::start(const std::uint8_t iv[8]) {
  const EVP_CIPHER* c = DesProviders::get().cipher(DesProviders::Ede3Cfb64);
  return ctx_ && c && iv &&
         EVP_CipherInit_ex2(static_cast<EVP_CIPHER_CTX*>(ctx_), c, key_, iv, 1, nullptr) == 1;
}

bool Des3Cfb64Stream::update(const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  if (!ctx_ || (len && (!in || !out))) return false;
  while (len) {
    // The EVP length is an int, so long input goes in pieces of at most 2^30 bytes: 2.5 GiB
    // becomes two full pieces and one of 2^29. The context carries the feedback across calls, so
    // the split does not change the output, and len need not be a multiple of 8.
    const int piece = len > (1u << 30) ? 1 << 30 : static_cast<int>(len);
    int outl = 0;
    if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &outl, in, piece) != 1 ||
        outl != piece)
      return false;
    in += piece;
    out += piece;
    len -= static_cast<std::size_t>(piece);
  }
  return true;
}

bool Des3Cfb64Stream::resume(const std::uint8_t last[8], const std::uint8_t* partial,
                             std::size_t pos) {
  // last is the ciphertext block before the one begun, or the IV if there is none; partial holds
  // the pos ciphertext bytes already written after it. With pos 0 a plain start is enough.
  if (pos >= kDesBlock || (pos && !partial) || !start(last)) return false;
  if (!pos) return true;
  // The key stream of the block begun: the bytes that enciphered to partial
  // are partial XOR key stream; enciphering them again leaves the feedback
  // register exactly where the earlier writer left it.
  std::uint8_t ks[kDesBlock] = {};
  std::uint8_t plain[kDesBlock] = {};
  // Enciphering zeros yields the key stream itself. With pos 3 this gives its first three bytes
  // and uses them up, so the stream is started again before the recovered bytes go through.
  bool ok = update(ks, ks, pos) && start(last);
  for (std::size_t i = 0; i < pos; ++i) plain[i] = partial[i] ^ ks[i];
  ok = ok && update(plain, ks, pos) && std::memcmp(ks, partial, pos) == 0;
  wipe(ks, sizeof ks);
  wipe(plain, sizeof plain);
  return ok;
}

bool desEcb(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* in, std::uint8_t* out,
            std::size_t len, CipherDir dir) {
  if (!key || (len && (!in || !out)) || len % kDesBlock) return false;
  if (!runCipher(pick(keyLen, false), key, nullptr, in, out, len, dir)) {
    if (len) std::memset(out, 0, len);
    return false;
  }
  return true;
}

bool desCfb8(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
             std::uint8_t* out, std::size_t len, CipherDir dir) {
  // No multiple of 8 is demanded, because CFB8 works byte by byte.
  if (!key || !iv || (len && (!in || !out))) return false;
  if (!runCipher(DesProviders::get().cipher(DesProviders::DesCfb8), key, iv, in, out, len, dir)) {
    if (len) std::memset(out, 0, len);
    return false;
  }
  return true;
}

bool rc2(const std::uint8_t* key, std::size_t keyLen, unsigned effectiveBits,
         const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
         CipherDir dir) {
  if (!key || keyLen < 1 || keyLen > kRc2MaxKeyBytes || effectiveBits < 1 || effectiveBits > 1024 ||
      (len && (!in || !out)) || len % kDesBlock)
    return false;
  // OSSL_PARAM stores addresses, not values, so both variables must live until runCipher returns.
  // Key length and effective bits are independent: a 16-byte key may be used with 40 effective
  // bits.
  std::size_t keyLength = keyLen, bits = effectiveBits;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength),
                               OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                               OSSL_PARAM_construct_end()};
  const EVP_CIPHER* c =
      DesProviders::get().cipher(iv ? DesProviders::Rc2Cbc : DesProviders::Rc2Ecb);
  if (!runCipher(c, key, iv, in, out, len, dir, params)) {
    if (len) std::memset(out, 0, len);
    return false;
  }
  return true;
}

std::vector<std::uint8_t> pkcs5Pad(const std::uint8_t* data, std::size_t len) {
  // p runs from 1 to 8 and is never 0: 5 bytes get three bytes of 3, while 8 bytes get a whole
  // further block of 8s. That is what makes the padding removable without doubt.
  const std::size_t p = kDesBlock - len % kDesBlock;
  std::vector<std::uint8_t> out(len + p, static_cast<std::uint8_t>(p));
  if (len && data) std::memcpy(out.data(), data, len);
  return out;
}

long pkcs5UnpaddedLength(const std::uint8_t* data, std::size_t len) {
  if (!data || len < kDesBlock || len % kDesBlock) return -1;
  // Look at the whole last block whatever p is, so that the time does not
  // depend on it.
  const std::uint8_t* last = data + len - kDesBlock;
  const unsigned p = last[kDesBlock - 1];
  // Faults are gathered in bad instead of returning early. For a last block ending in 03 03 03, p
  // is 3, only bytes 5 to 7 are compared with it, and the result is len - 3.
  unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > kDesBlock);
  for (unsigned i = 0; i < kDesBlock; ++i) {
    // inPad: all ones when byte i is one of the last p bytes.
    unsigned inPad = 0u - static_cast<unsigned>((kDesBlock - i) <= p);
    bad |= inPad & (last[i] ^ p);
  }
  return bad ? -1 : static_cast<long>(len - p);
}

std::vector<std::uint8_t> padBlock(const std::uint8_t* data, std::size_t len, BlockPadding pad) {
  // Zero padding rounds up, so 5 becomes 8 while 8 and 0 stay as they are. Iso padding adds at
  // least one byte, so 5 becomes 8 and 8 becomes 16; out[len] below therefore exists.
  std::size_t total = len;
  if (pad == BlockPadding::Zero)
    total = (len + kDesBlock - 1) / kDesBlock * kDesBlock;
  else if (pad == BlockPadding::Iso)
    total = len + (kDesBlock - len % kDesBlock);
  std::vector<std::uint8_t> out(total, 0);
  if (len && data) std::memcpy(out.data(), data, len);
  if (pad == BlockPadding::Iso) out[len] = 0x80;
  return out;
}

long isoUnpaddedLength(const std::uint8_t* data, std::size_t len, bool strict) {
  if (!data || len == 0 || len % kDesBlock) return -1;
  // Scans back from the end to the last 0x80, whose index is the data length: 11 22 80 00 00 00 00
  // 00 gives 2. Strict mode allows only zeros after the marker; otherwise other bytes are skipped
  // too. The search may go back beyond the last block.
  for (std::size_t i = len; i-- > 0;) {
    if (data[i] == 0x80) return static_cast<long>(i);
    if (strict && data[i] != 0x00) return -1;
  }
  return -1;
}

bool retailMac(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data,
               std::size_t len, BlockPadding pad, std::uint8_t mac[8], const std::uint8_t* iv) {
  if (!key || !mac || (keyLen != 16 && keyLen != 24) || (len && !data)) return false;
  if (pad == BlockPadding::None && len % kDesBlock) return false;
  std::vector<std::uint8_t> padded = padBlock(data, len, pad);
  // Empty data under None or Zero padding leaves no block to work on and is refused; Iso padding
  // turns it into one full block.
  if (padded.empty()) return false;
  const std::uint8_t* k1 = key;
  const std::uint8_t* k2 = key + 8;
  // A 16-byte key uses its first half again for the last step.
  const std::uint8_t* k3 = keyLen == 24 ? key + 16 : key;
  std::uint8_t chain[kDesBlock];
  // Chains all blocks under single DES with k1 and keeps only the last ciphertext block. That
  // block is then decrypted with k2 and encrypted with k3 to give the MAC.
  bool ok =
      desCbc(k1, 8, iv, padded.data(), padded.data(), padded.size(), CipherDir::Encrypt, chain);
  std::uint8_t tmp[kDesBlock];
  ok = ok && desEcbBlock(k2, 8, chain, tmp, CipherDir::Decrypt) &&
       desEcbBlock(k3, 8, tmp, mac, CipherDir::Encrypt);
  // The padded copy and both intermediate blocks are wiped on success and failure alike.
  wipe(padded.data(), padded.size());
  wipe(chain, sizeof chain);
  wipe(tmp, sizeof tmp);
  if (!ok) std::memset(mac, 0, kDesBlock);
  return ok;
}

}  // namespace orvo::core
