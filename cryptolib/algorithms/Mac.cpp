/*
 * Computes message authentication codes with HMAC over a chosen digest, with a callable HMAC for
 * repeated use, and with the last block of a cipher's output. The base class holds key, digest and
 * parameters, and calls keyChanged whenever key or digest is replaced, so that HMAC drops the
 * OpenSSL contexts built from the old ones. HMAC gets its key from setSecret, or from setPassword
 * once setAlgorithm has supplied digest and parameters. After that, mac handles a whole message,
 * and update with final handles a stream. A keyed context is kept and restarted for the next
 * message, which saves keying it again.
 */
#include "Mac.h"

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Cipher.h"
#include "DigestInfo.h"
#include "MessageDigest.h"
#include "SymmetricCore.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>
#include <vector>

// What the states of HMAC and HmacPrf hold.
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }  // cleanses the key state
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

namespace {

constexpr uint32_t kLegacyPasswordBlock = 64;  // RFC 4211 key: passwords above it are digested
// The MAC is cut from one DES block, which has 8 bytes.
constexpr uint32_t kMaxCipherMac = 8;

// Fetched once, on first use, and kept for the life of the process. If the fetch fails, the null
// is kept as well and every keyedContext call fails.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A context keyed with the key over the named digest; null on failure.
MacCtx keyedContext(const char* digestName, const uint8_t* key, uint32_t keyLength) {
  if (!digestName || !hmacAlgorithm()) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end()};
  // A null key tells EVP_MAC_init to keep the key it has, so an empty key needs a real pointer
  // with length 0.
  static const uint8_t none = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), keyLength ? key : &none, keyLength, params) != 1) {
    // OpenSSL queues errors per thread; clearing them keeps this failure from being taken for one
    // of a later, unrelated call.
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Restarts a keyed context (the key stays) and MACs the data into out.
bool macWith(EVP_MAC_CTX* ctx, const uint8_t* data, size_t n, uint8_t* out, size_t outSize,
             size_t* outLen) {
  static const uint8_t none = 0;
  // Initialising with a null key returns the context to its freshly keyed state. Without it, a
  // second MAC could not start on a context that has already been finalised.
  bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
            EVP_MAC_update(ctx, n ? data : &none, n) == 1 &&
            EVP_MAC_final(ctx, out, outLen, outSize) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

// ------------------------------------------------------------------ base

PasswordBasedMac::~PasswordBasedMac() {
  delete parameters_;
  replaceKey(nullptr, 0);
}

// Takes ownership of bytes, which must come from new[] and must not be the current key. The old
// key is wiped before it is freed.
void PasswordBasedMac::replaceKey(uint8_t* bytes, uint32_t n) {
  if (key_) {
    orvo::core::wipe(key_, keyLength_);
    delete[] key_;
  }
  key_ = bytes;
  keyLength_ = bytes ? n : 0;
  // Contexts keyed with the old key would otherwise go on producing MACs under it.
  keyChanged();
}

// Drops parameters and key but leaves the digest set. HMAC has its own reset, which ends only the
// stream and keeps the key.
void PasswordBasedMac::reset() {
  delete parameters_;
  parameters_ = nullptr;
  replaceKey(nullptr, 0);
}

// Null bytes mean no key at all. Non-null bytes with n = 0 are a valid empty key, for which one
// byte is allocated so that key_ is not null.
void PasswordBasedMac::setSecret(const uint8_t* bytes, uint32_t n) {
  uint8_t* copy = nullptr;
  if (bytes) {
    copy = new uint8_t[n ? n : 1];
    if (n) std::memcpy(copy, bytes, n);
  }
  replaceKey(copy, n);
}

// The digest is borrowed: it is not freed here and must outlive its use by this object. The MAC
// length follows the digest's, and is 0 without one.
void PasswordBasedMac::setMessageDigest(MessageDigest* digest) {
  digest_ = digest;
  macLength_ = digest ? digest->getDigestLength() : 0;
  keyChanged();
}

// The parameters are cloned, so the caller keeps its own. Nothing changes when either argument is
// null.
bool PasswordBasedMac::setAlgorithm(MessageDigest* digest, const PBMParameter* parameters) {
  if (!digest || !parameters) return false;
  delete parameters_;
  parameters_ = static_cast<PBMParameter*>(parameters->clone());
  setMessageDigest(digest);
  return true;
}

AlgorithmIdentifier* PasswordBasedMac::getMacAlgorithm() const {
  return parameters_ ? parameters_->getMac() : nullptr;
}

// ------------------------------------------------------------------ HMAC

struct HMAC::State {
  MacCtx keyed;   // one-shot MACs
  MacCtx stream;  // the streamed MAC in progress
  bool started = false;
  // Set by final; further updates are then ignored until reset or a change of key or digest.
  bool finished = false;
};

HMAC::HMAC() : state_(new State()) {}

HMAC::~HMAC() = default;

// Also abandons a stream in progress, as its parts so far were processed under the old key or
// digest.
void HMAC::keyChanged() {
  if (!state_) return;
  state_->keyed.reset();
  state_->stream.reset();
  state_->started = state_->finished = false;
}

// The keyed context survives, so the next message under the same key starts without keying again.
void HMAC::reset() {
  state_->stream.reset();
  state_->started = state_->finished = false;
}

// Builds the keyed context on first need, so key and digest can be set in either order. False
// means one of them is missing or OpenSSL refused them.
bool HMAC::ready() {
  if (!key_ || !digest_) return false;
  if (!state_->keyed)
    state_->keyed =
        keyedContext(MessageDigest::evpNameForId(digest_->getAlgorithmId()), key_, keyLength_);
  return state_->keyed != nullptr;
}

// Wraps the MAC bytes together with the digest's identifier. digest_ must be set, which ready()
// has established by the time mac and final get here.
DigestInfo* HMAC::result(const uint8_t* bytes, uint32_t n) const {
  auto* info = new DigestInfo();
  AlgorithmIdentifier* id = digest_->getAlgorithmIdentifier();
  info->setDigestAlgorithm(id);
  delete id;
  info->setDigest(bytes, n);
  return info;
}

// Derives the key from the password using the salt and iteration count of the parameters. The old
// key goes first, so a failure leaves no key, and mac then returns null instead of using an
// outdated one.
void HMAC::setPassword(const uint8_t* password, uint32_t n) {
  replaceKey(nullptr, 0);
  if (!parameters_ || !digest_ || (n && !password)) return;
  const uint32_t count = parameters_->getIterationCount();
  std::vector<uint8_t> key;
  if (count >= 1) {
    std::unique_ptr<uint8_t[]> salt(parameters_->getSalt());
    const uint32_t saltLength = salt ? parameters_->getSaltLength() : 0;
    // Sized for password and salt at once: growing would free a copy of the
    // password unwiped.
    std::vector<uint8_t> input;
    input.reserve(size_t{n} + saltLength);
    input.assign(password, password + n);
    if (saltLength) input.insert(input.end(), salt.get(), salt.get() + saltLength);
    digest_->reset();
    std::unique_ptr<DigestInfo> k(
        digest_->digest(input.data(), static_cast<uint32_t>(input.size())));
    orvo::core::wipe(input.data(), input.size());
    // The first digest, over password and salt, counts as iteration 1. A count of 3 therefore
    // means two more rounds here, each over the previous digest alone.
    for (uint32_t i = 1; k && i < count; ++i) {
      digest_->reset();
      k.reset(digest_->digest(k->getDigestRef(), k->getDigestLength()));
    }
    if (!k) return;
    key.assign(k->getDigestRef(), k->getDigestRef() + k->getDigestLength());
    // DigestInfo offers only a const view, but the bytes belong to k, which is about to be freed,
    // so they are wiped in place.
    orvo::core::wipe(const_cast<uint8_t*>(k->getDigestRef()), k->getDigestLength());
  } else if (n <= kLegacyPasswordBlock) {
    // With an iteration count of 0 the salt is not used. A password of 64 bytes is itself the key;
    // one of 65 bytes is replaced by its digest below.
    key.assign(password, password + n);
  } else {
    digest_->reset();
    std::unique_ptr<DigestInfo> k(digest_->digest(password, n));
    if (!k) return;
    key.assign(k->getDigestRef(), k->getDigestRef() + k->getDigestLength());
    orvo::core::wipe(const_cast<uint8_t*>(k->getDigestRef()), k->getDigestLength());
  }
  // At least one byte is allocated, so an empty password still gives a non-null key_, which
  // ready() requires.
  uint8_t* copy = new uint8_t[key.size() ? key.size() : 1];
  if (!key.empty()) std::memcpy(copy, key.data(), key.size());
  orvo::core::wipe(key.data(), key.size());
  replaceKey(copy, static_cast<uint32_t>(key.size()));
}

// Uses only the one-shot context, so it can be called between updates without disturbing the
// stream. The caller owns the result.
DigestInfo* HMAC::mac(const uint8_t* data, uint32_t n) {
  if ((n && !data) || !ready()) return nullptr;
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!macWith(state_->keyed.get(), data, n, out, sizeof out, &len)) return nullptr;
  return result(out, static_cast<uint32_t>(len));
}

void HMAC::update(const uint8_t* data, uint32_t n) {
  if (state_->finished || (n && !data) || !ready()) return;
  if (!state_->started) {
    // The stream works on a duplicate, leaving the one-shot context free for mac and as the source
    // of later streams.
    state_->stream.reset(EVP_MAC_CTX_dup(state_->keyed.get()));
    if (!state_->stream || EVP_MAC_init(state_->stream.get(), nullptr, 0, nullptr) != 1) {
      state_->stream.reset();
      ERR_clear_error();
      return;
    }
    state_->started = true;
  }
  if (n && EVP_MAC_update(state_->stream.get(), data, n) != 1) {
    state_->stream.reset();  // the MAC can no longer be right
    ERR_clear_error();
  }
}

// Gives one result per stream; a second call returns null until reset or a change of key or
// digest.
DigestInfo* HMAC::final() {
  if (state_->finished) return nullptr;
  if (!state_->started) update(nullptr, 0);  // the MAC of nothing
  // Set before the checks below, so a failed attempt also closes the stream.
  state_->finished = true;
  if (!state_->stream) return nullptr;
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  bool ok = EVP_MAC_final(state_->stream.get(), out, &len, sizeof out) == 1;
  state_->stream.reset();
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  return result(out, static_cast<uint32_t>(len));
}

// --------------------------------------------------------------- HmacPrf

struct HmacPrf::State {
  std::string digest;
  // The password of the last keying, kept to recognise a repeat; wiped with the state.
  std::vector<uint8_t> key;
  MacCtx keyed;
  // 0 marks a digest OpenSSL does not know, and every call then returns null.
  uint32_t length = 0;
  ~State() { orvo::core::wipe(key.data(), key.size()); }
};

// The state sits behind a pointer, which lets the const call operator update the cached key. Calls
// on one state must therefore not run at the same time.
HmacPrf::HmacPrf(const char* digestName) : state_(std::make_shared<State>()) {
  state_->digest = digestName ? digestName : "";
  // Fetched only to learn the output size; later contexts are made from the name.
  EVP_MD* md = EVP_MD_fetch(nullptr, state_->digest.c_str(), nullptr);
  state_->length = md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
  EVP_MD_free(md);
  ERR_clear_error();
}

uint32_t HmacPrf::length() const { return state_->length; }

// Returns a new array of length() bytes that the caller frees with delete[], or null on failure.
uint8_t* HmacPrf::operator()(const uint8_t* password, uint32_t passwordLength, const uint8_t* data,
                             uint32_t dataLength) const {
  State& s = *state_;
  if (!s.length || (passwordLength && !password) || (dataLength && !data)) return nullptr;
  // Repeated calls with one password reuse the keyed context. The comparison is skipped for length
  // 0, where the pointers may be null.
  const bool sameKey =
      s.keyed && s.key.size() == passwordLength &&
      (passwordLength == 0 || std::memcmp(s.key.data(), password, passwordLength) == 0);
  if (!sameKey) {
    // The old password is wiped before assign, which may move to new memory and free the old. If
    // keying then fails, keyed is null, so the next call keys again even for the same password.
    orvo::core::wipe(s.key.data(), s.key.size());
    s.key.assign(password, password + passwordLength);
    s.keyed = keyedContext(s.digest.c_str(), password, passwordLength);
    if (!s.keyed) return nullptr;
  }
  uint8_t* out = new uint8_t[s.length];
  size_t len = 0;
  if (!macWith(s.keyed.get(), data, dataLength, out, s.length, &len) || len != s.length) {
    delete[] out;
    return nullptr;
  }
  return out;
}

// ------------------------------------------------------------- CipherMac

bool CipherMac::init(const Key* key, uint32_t macLength) {
  // Cleared first, so a failed init cannot leave compute running with the previous key.
  ready_ = false;
  macLength_ = macLength;
  if (!cipher_ || macLength < 1 || macLength > kMaxCipherMac) return false;
  ready_ = cipher_->initEncrypt(key, 2);
  return ready_;
}

// Encrypts the zero-padded data and returns the first macLength_ bytes of the last block. With 10
// bytes of data and a MAC length of 4, padding gives 16 bytes and the MAC is bytes 8 to 11 of the
// output.
uint8_t* CipherMac::compute(const uint8_t* data, uint32_t n) {
  if (!ready_ || (n && !data)) return nullptr;
  std::vector<uint8_t> padded = orvo::core::padBlock(data, n, orvo::core::BlockPadding::Zero);
  // An empty message would leave no last block to take the MAC from, so it is treated as one block
  // of zeros.
  if (padded.empty()) padded.assign(orvo::core::kDesBlock, 0);
  const uint32_t len = static_cast<uint32_t>(padded.size());
  std::unique_ptr<uint8_t[]> enc(cipher_->encrypt(padded.data(), len));
  orvo::core::wipe(padded.data(), padded.size());
  if (!enc) return nullptr;
  uint8_t* out = new uint8_t[macLength_];
  std::memcpy(out, enc.get() + len - orvo::core::kDesBlock, macLength_);
  orvo::core::wipe(enc.get(), len);
  return out;
}
