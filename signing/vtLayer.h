// Internal state of the signing layer, shared by its translation units.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "Pkcs11Caller.h"
#include "vtErrors.h"

struct vtCertRecord;
class TimeValue;

namespace vt {

struct LayerState {
  void* module = nullptr;          // dlopen handle
  CK_FUNCTION_LIST* fn = nullptr;  // cleared whenever the module goes away
  CK_SESSION_HANDLE session = 0;
  CK_SLOT_ID slot = 0;
  bool slotChosen = false;
  bool initialised = false;
  bool loggedIn = false;
  bool cInitialized = false;  // C_Initialize succeeded: C_Finalize owed
  int64_t lastError = 0;
  std::string errorDetail;      // what failed (a path and the system's reason)
  int64_t errorDetailCode = 0;  // the last error the detail belongs to
  std::string signKeyId;        // CKA_ID bytes of the signing key
  // CMS signer switches
  bool omitSigningTime = false;
  bool useSigningTimeText = false;
  std::string signingTimeText;  // UTCTime text, at most 15 characters
};

LayerState& state();

// Value of one attribute, its length asked of the token first; a value longer
// than `limit` is refused (CKR_DEVICE_ERROR).
CK_RV getAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value,
                   CK_ULONG limit = 64ul << 20);

// Answers of an attribute read that only mean "this object has no usable value".
inline bool tolerated(CK_RV rv) { return rv == CKR_OK || p11::attributeAbsent(rv); }

// CKA_CLASS of an object (~0 when it cannot be read); the read's answer.
CK_RV objectClass(CK_OBJECT_HANDLE object, CK_OBJECT_CLASS& cls);

// C_FindObjectsInit / C_FindObjects to the end / C_FindObjectsFinal. On failure
// `failedStep` says which call failed: 0 init, 1 find, 2 final.
CK_RV findObjects(CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found,
                  int& failedStep);

// Sets the last error with a detail for the user (never a secret).
void setError(int64_t code, std::string detail);
// Sets the last error with "PATH: reason of errno".
void setFileError(int64_t code, const std::string& path, int errnoValue);
// The system's reason for `errnoValue` in Italian, whatever the locale (the
// common file and memory errors; any other as "errore di sistema N: <the C
// library's text>").
std::string systemErrorText(int errnoValue);

// The certificates of the session as (CKA_ID, first key-usage byte), in
// the token's order. 0, or -1 with ReadAllCerts' diagnostic line; `rv` is
// the failing call's answer (CKR_OK when a certificate did not parse).
// With `unreadable`, a certificate whose value the module does not give
// (the card not gone) is left out and the first such one kept there (its
// valueRead not CKR_OK) instead of ending the walk.
int certificateUsages(std::vector<std::pair<std::string, unsigned char>>& out, CK_RV& rv,
                      vtCertRecord* unreadable = nullptr);

// The answers that mean the card or the session is gone.
inline bool cardGone(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
         rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// The private keys under `keyId` (exact bytes) that may belong to the
// certificate key `pub`: those whose public part the token shows equal to it,
// later handles first, then those that show none. `any` tells whether any
// private key has the id at all. The search's answer; `failedStep` as in
// findObjects.
CK_RV privateKeysFor(EVP_PKEY* pub, const std::string& keyId, std::vector<CK_OBJECT_HANDLE>& keys,
                     bool& any, int& failedStep);

// Signs `hash` on the card with the private key under `keyId` that belongs to
// `cert`: only keys whose public part (where the token shows it) equals the
// certificate's are tried, the later handle first, and a signature is kept
// only when it verifies with the certificate's key. Returns the signature
// length (the modulus length), or -1 with the last error set; a key that does
// not belong to the certificate gives err::kSignatureMismatch.
long signHashFor(X509* cert, const std::string& keyId, const unsigned char* hash, size_t hashLen,
                 std::string& signature, const char* algorithm);

// Files and contents are read, hashed, encrypted or decrypted and written in
// pieces of at most this size: memory does not grow with the file.
inline constexpr size_t kPieceBytes = 1u << 20;

// A regular file open for reading, closed on scope exit.
struct InputFile {
  int fd = -1;
  struct stat st {};
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fd >= 0) ::close(fd);
  }
  // False with the last error `code` and the path's reason.
  bool open(const char* path, int64_t code);
};

// Refuses an output that is the input itself (same path, or the same file
// under another name): the document would be lost. Last error
// kBadOutputName.
bool distinctOutput(const InputFile& in, const char* input, const char* output);

// DER of the certificate's IssuerAndSerialNumber; "" when it cannot be made.
std::string issuerAndSerial(X509* cert);

// An ASN.1 time OpenSSL holds, read by the one DER time reader: a
// certificate's as TimeValue::decode reads it, a token's genTime (fraction)
// as decodeWithFraction does. False when the reader refuses it.
bool readTime(const ASN1_STRING* time, TimeValue* out, bool fraction = false);

// Whether the certificate is valid now (notBefore <= now <= notAfter, read
// with readTime): a validity the reader refuses is not valid now.
bool validNow(X509* cert);

// Encrypts `input` into `output` as enveloped data for `cert` (des-ede3-cbc,
// RSA PKCS#1 v1.5 key transport), streamed, the output put in place only
// when whole. 0, or -1 with the last error set.
int encryptFor(X509* cert, const char* input, const char* output);

// Runs f(); running out of memory ends it as `failure` with kOutOfMemory.
template <typename F>
auto guarded(decltype(std::declval<F>()()) failure, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    setError(err::kOutOfMemory, "");
  }
  return failure;
}

// Diagnostic line on standard output (never PINs).
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setDiagnostics(FILE* out);

}  // namespace vt
