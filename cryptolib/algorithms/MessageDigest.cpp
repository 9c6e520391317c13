// The SHA classes need the raw chaining value, which only the low-level
// SHA interfaces expose.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "MessageDigest.h"

#include "AlgorithmIdentifier.h"
#include "DigestInfo.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

// ----------------------------------------------------------------- base

MessageDigest::MessageDigest() = default;

MessageDigest::MessageDigest(uint8_t id, const char* oid)
    : id_(id), algorithm_(new AlgorithmIdentifier(oid, 255)) {}

// The identifier belongs to the object. It may already be null here, after the default constructor
// or a base reset().
MessageDigest::~MessageDigest() { delete algorithm_; }

// Dropping the identifier makes getAlgorithmIdentifier() return null from then on. EvpDigest and
// ShaDigest override this without calling it, so their identifier survives every reset.
void MessageDigest::reset() {
  delete algorithm_;
  algorithm_ = nullptr;
}

void MessageDigest::update(const uint8_t*, uint32_t) {}

DigestInfo* MessageDigest::final() { return nullptr; }

DigestInfo* MessageDigest::digest(const uint8_t*, uint32_t) { return nullptr; }

AlgorithmIdentifier* MessageDigest::getAlgorithmIdentifier() const {
  return algorithm_ ? algorithm_->clone() : nullptr;
}

uint32_t MessageDigest::digestLengthForId(uint8_t id) {
  // ids 2-7: MD5, SHA-1, RIPEMD-160, SHA-256, SHA-384, SHA-512;
  // ids 12-14: MD5, SHA-1 and RIPEMD-160 under their HMAC uses.
  static const uint32_t table[13] = {16, 20, 20, 32, 48, 64, 0, 0, 0, 0, 16, 20, 20};
  // The table starts at id 2, so this test must come before the subtraction: id 5 reads entry 3,
  // which is 32, while id 1 would read entry -1. Ids 8 to 11 pass the test and get 0 from the
  // table.
  if (id < 2 || id > 14) return 0;
  return table[id - 2];
}

// Indexed like digestLengthForId(), so both tables must change together. Ids 8 to 11 yield null
// from the table itself.
const char* MessageDigest::evpNameForId(uint8_t id) {
  static const char* const names[13] = {"MD5",    "SHA1",  "RIPEMD160", "SHA256", "SHA384",
                                        "SHA512", nullptr, nullptr,     nullptr,  nullptr,
                                        "MD5",    "SHA1",  "RIPEMD160"};
  if (id < 2 || id > 14) return nullptr;
  return names[id - 2];
}

uint32_t MessageDigest::digestLengthForOid(const char* oid) {
  if (!oid) return 0;
  if (!std::strcmp(oid, "1.2.840.113549.2.5")) return 16;
  // Two algorithms share the 20-byte length: RIPEMD-160 and SHA-1, in this order.
  if (!std::strcmp(oid, "1.3.36.3.2.1") || !std::strcmp(oid, "1.3.14.3.2.26")) return 20;
  if (!std::strcmp(oid, "2.16.840.1.101.3.4.2.1")) return 32;
  if (!std::strcmp(oid, "2.16.840.1.101.3.4.2.2")) return 48;
  if (!std::strcmp(oid, "2.16.840.1.101.3.4.2.3")) return 64;
  return 0;
}

DigestInfo* MessageDigest::makeResult(const uint8_t* bytes, uint32_t n) const {
  auto* info = new DigestInfo();
  info->setDigestAlgorithm(algorithm_);
  info->setDigest(bytes, n);
  return info;
}

// ------------------------------------------------------------------ EVP

struct EvpDigest::State {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool ready = false;  // initialised and not yet finished
  ~State() {
    // Both OpenSSL free functions accept null, so a State whose fetch or allocation failed is
    // released the same way.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

EvpDigest::EvpDigest(uint8_t id, const char* oid, const char* evpName, uint32_t length)
    : MessageDigest(id, oid), state_(new State()), length_(length) {
  // Null when no loaded provider offers the digest. The constructor does not report it: ready
  // stays false, update() does nothing and final() returns null.
  state_->md = EVP_MD_fetch(nullptr, evpName, nullptr);
  state_->ctx = EVP_MD_CTX_new();
  reset();
}

EvpDigest::~EvpDigest() = default;

void EvpDigest::reset() {
  state_->ready =
      state_->md && state_->ctx && EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) == 1;
}

void EvpDigest::update(const uint8_t* data, uint32_t n) {
  // The length is tested before the pointer, so a null pointer with n 0 changes nothing. Null data
  // with a length, or an OpenSSL error, spoils the whole computation: final() then returns null
  // until the next reset().
  if (!state_->ready || n == 0) return;
  if (!data || EVP_DigestUpdate(state_->ctx, data, n) != 1) state_->ready = false;
}

DigestInfo* EvpDigest::final() {
  if (!state_->ready) return nullptr;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length given to the constructor must agree with what OpenSSL produced, otherwise the
  // result is dropped.
  bool ok = EVP_DigestFinal_ex(state_->ctx, out, &len) == 1 && len == length_;
  state_->ready = false;  // finished: a reset is needed before reuse
  return ok ? makeResult(out, len) : nullptr;
}

DigestInfo* EvpDigest::digest(const uint8_t* data, uint32_t n) {
  // Any streamed data not yet finished is discarded here, and afterwards the object needs a
  // reset() before it can stream again.
  reset();
  update(data, n);
  return final();
}

MD5::MD5() : EvpDigest(2, "1.2.840.113549.2.5", "MD5", 16) {}

RIPEMD160::RIPEMD160() : EvpDigest(4, "1.3.36.3.2.1", "RIPEMD160", 20) {}

// ------------------------------------------------------------------ SHA

struct ShaDigest::State {
  SHA_CTX sha1;
  SHA256_CTX sha256;
  // Serves both SHA-384 and SHA-512, which differ here only in their initial values and in how
  // much of the result is kept.
  SHA512_CTX sha512;
};

namespace {
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void putBe64(uint8_t* p, uint64_t v) {
  putBe32(p, static_cast<uint32_t>(v >> 32));
  putBe32(p + 4, static_cast<uint32_t>(v));
}

// Merkle-Damgard padding for a message of 'bytes' bytes.
uint32_t padding(uint8_t* out, uint64_t bytes, uint32_t block, uint32_t lengthField) {
  uint32_t used = static_cast<uint32_t>(bytes % block);
  // The second form applies when the 0x80 byte and the length no longer fit in the current block.
  // With 64-byte blocks and an 8-byte length, 3 bytes need 52 zeros (3+1+52+8 = 64), while 56
  // bytes need 63 (56+1+63+8 = 128).
  uint32_t zeros = (used < block - lengthField) ? block - lengthField - used - 1
                                                : 2 * block - lengthField - used - 1;
  uint32_t n = 0;
  out[n++] = 0x80;
  // Only the low 8 bytes of the length field carry a value. For SHA-512's 16-byte field the upper
  // 8 are written here as extra zeros.
  std::memset(out + n, 0, zeros + lengthField - 8);
  n += zeros + lengthField - 8;
  putBe64(out + n, bytes * 8);
  return n + 8;
}
}  // namespace

ShaDigest::ShaDigest(uint8_t id, const char* oid, Kind kind, uint32_t length)
    : MessageDigest(id, oid), state_(new State()), kind_(kind), length_(length) {
  reset();
}

// The chaining value can derive from a password, so the state is wiped before the unique_ptr frees
// it.
ShaDigest::~ShaDigest() { OPENSSL_cleanse(state_.get(), sizeof(State)); }

void ShaDigest::reset() {
  switch (kind_) {
    case Kind::Sha1: SHA1_Init(&state_->sha1); break;
    case Kind::Sha256: SHA256_Init(&state_->sha256); break;
    case Kind::Sha384: SHA384_Init(&state_->sha512); break;
    case Kind::Sha512: SHA512_Init(&state_->sha512); break;
  }
  // final() computes the padding from this count, so it has to restart together with the context.
  byteCount_ = 0;
  finished_ = false;
}

void ShaDigest::update(const uint8_t* data, uint32_t n) {
  // Null data with a length is ignored here and the stream stays usable, unlike
  // EvpDigest::update(), which fails the computation.
  if (finished_ || n == 0 || !data) return;
  byteCount_ += n;
  switch (kind_) {
    case Kind::Sha1: SHA1_Update(&state_->sha1, data, n); break;
    case Kind::Sha256: SHA256_Update(&state_->sha256, data, n); break;
    case Kind::Sha384:
    case Kind::Sha512: SHA512_Update(&state_->sha512, data, n); break;
  }
}

namespace {
// Pads 'bytes' of message through the context's own update and returns
// the chaining value as the digest bytes (big-endian words).
void finishInto(SHA_CTX* c, uint64_t bytes, uint8_t* out) {
  uint8_t pad[256];
  // The padding completes the last block, so the update leaves nothing buffered and h0 to h4 hold
  // the final value. They stay in the context, where digest() can pick them up.
  uint32_t n = padding(pad, bytes, 64, 8);
  SHA1_Update(c, pad, n);
  putBe32(out, c->h0);
  putBe32(out + 4, c->h1);
  putBe32(out + 8, c->h2);
  putBe32(out + 12, c->h3);
  putBe32(out + 16, c->h4);
}

void finishInto(SHA256_CTX* c, uint64_t bytes, uint8_t* out) {
  uint8_t pad[256];
  uint32_t n = padding(pad, bytes, 64, 8);
  SHA256_Update(c, pad, n);
  for (int i = 0; i < 8; ++i) putBe32(out + 4 * i, c->h[i]);
}

void finishInto(SHA512_CTX* c, uint64_t bytes, uint8_t* out) {
  uint8_t pad[512];
  uint32_t n = padding(pad, bytes, 128, 16);
  SHA512_Update(c, pad, n);
  // Writes all 64 bytes for SHA-384 too, so the caller's buffer must have that size; makeResult()
  // then takes only the first 48.
  for (int i = 0; i < 8; ++i) putBe64(out + 8 * i, c->h[i]);
}
}  // namespace

DigestInfo* ShaDigest::final() {
  if (finished_) return nullptr;
  uint8_t out[64];
  switch (kind_) {
    case Kind::Sha1: finishInto(&state_->sha1, byteCount_, out); break;
    case Kind::Sha256: finishInto(&state_->sha256, byteCount_, out); break;
    case Kind::Sha384:
    case Kind::Sha512: finishInto(&state_->sha512, byteCount_, out); break;
  }
  finished_ = true;
  byteCount_ *= 8;
  DigestInfo* r = makeResult(out, length_);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

// Each call hashes its data as a complete message with its own padding, but starts from the
// chaining words in state_ and stores the new ones back. After digest(A), digest(B) therefore
// differs from a plain hash of B unless reset() comes between. The byte count, the finished flag
// and any buffered stream data are left alone.
DigestInfo* ShaDigest::digest(const uint8_t* data, uint32_t n) {
  if (n && !data) return nullptr;
  uint8_t out[64];
  switch (kind_) {
    case Kind::Sha1: {
      SHA_CTX t;
      // Sets the counters and the empty buffer; the initial words it also sets are replaced right
      // after.
      SHA1_Init(&t);
      t.h0 = state_->sha1.h0;
      t.h1 = state_->sha1.h1;
      t.h2 = state_->sha1.h2;
      t.h3 = state_->sha1.h3;
      t.h4 = state_->sha1.h4;
      if (n) SHA1_Update(&t, data, n);
      finishInto(&t, n, out);
      state_->sha1.h0 = t.h0;
      state_->sha1.h1 = t.h1;
      state_->sha1.h2 = t.h2;
      state_->sha1.h3 = t.h3;
      state_->sha1.h4 = t.h4;
      OPENSSL_cleanse(&t, sizeof t);
      break;
    }
    case Kind::Sha256: {
      SHA256_CTX t;
      SHA256_Init(&t);
      std::memcpy(t.h, state_->sha256.h, sizeof t.h);
      if (n) SHA256_Update(&t, data, n);
      finishInto(&t, n, out);
      std::memcpy(state_->sha256.h, t.h, sizeof t.h);
      OPENSSL_cleanse(&t, sizeof t);
      break;
    }
    case Kind::Sha384:
    case Kind::Sha512: {
      SHA512_CTX t;
      SHA512_Init(&t);
      // All eight 64-bit words carry over, also for SHA-384. Its chain cannot be resumed from the
      // 48 digest bytes alone. For the same reason SHA512_Init serves both kinds above.
      std::memcpy(t.h, state_->sha512.h, sizeof t.h);
      if (n) SHA512_Update(&t, data, n);
      finishInto(&t, n, out);
      std::memcpy(state_->sha512.h, t.h, sizeof t.h);
      OPENSSL_cleanse(&t, sizeof t);
      break;
    }
  }
  DigestInfo* r = makeResult(out, length_);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

// The ids and lengths here must match the tables in digestLengthForId() and evpNameForId(), and
// the OIDs those in digestLengthForOid().
SHA1::SHA1() : ShaDigest(3, "1.3.14.3.2.26", Kind::Sha1, 20) {}
SHA256::SHA256() : ShaDigest(5, "2.16.840.1.101.3.4.2.1", Kind::Sha256, 32) {}
SHA384::SHA384() : ShaDigest(6, "2.16.840.1.101.3.4.2.2", Kind::Sha384, 48) {}
SHA512::SHA512() : ShaDigest(7, "2.16.840.1.101.3.4.2.3", Kind::Sha512, 64) {}
