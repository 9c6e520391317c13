// Digests on the token.
#include <cstring>

#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"

namespace {

struct DigestRow {
  const char* oid;
  CK_MECHANISM_TYPE mechanism;
  // In bytes; digestInfoOf accepts a result of exactly this length only.
  size_t length;
};

// In the order they are tried.
constexpr DigestRow kDigests[] = {
    {"1.2.840.113549.2.5", CKM_MD5, 16},        {"1.3.36.3.2.1", CKM_RIPEMD160, 20},
    {"1.3.14.3.2.26", CKM_SHA_1, 20},           {"2.16.840.1.101.3.4.2.1", CKM_SHA256, 32},
    {"2.16.840.1.101.3.4.2.2", CKM_SHA384, 48}, {"2.16.840.1.101.3.4.2.3", CKM_SHA512, 64},
};

// A cleared mechanism matches no row, which is how the callers notice that no algorithm has been
// set.
const DigestRow* digestRow(CK_MECHANISM_TYPE mechanism) {
  for (const auto& row : kDigests)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

const DigestRow* digestRowOf(const char* oid) {
  if (!oid) return nullptr;
  for (const auto& row : kDigests)
    if (std::strcmp(row.oid, oid) == 0) return &row;
  return nullptr;
}

// Sized for the longest row, SHA-512 with 64 bytes. A longer digest added to the table needs this
// raised too, as the output buffers use it.
constexpr CK_ULONG kMaxDigest = 64;

// A DigestInfo of the row's algorithm, or null when the length is not the
// algorithm's: a short digest would be signed or compared as if it were
// the whole value.
DigestInfo* digestInfoOf(const DigestRow& row, const CK_BYTE* bytes, CK_ULONG length) {
  if (length != row.length) return nullptr;
  AlgorithmIdentifier algorithm(row.oid);
  // Ownership passes to the caller, through digest, digestFinal and finish alike.
  auto* info = new DigestInfo();
  info->setDigestAlgorithm(&algorithm);
  info->setDigest(bytes, static_cast<uint32_t>(length));
  return info;
}

}  // namespace

// Returns 0 on success and 1 for an unknown or null OID, the reverse of the 255 and 0 used for
// objects. The old mechanism is cleared first, so a failed call leaves no algorithm selected.
int CryptoDevice::setDigestAlgorithm(const char* oid) {
  digestMechanism = CK_MECHANISM{};
  const DigestRow* row = digestRowOf(oid);
  if (!row) return 1;
  digestMechanism.mechanism = row->mechanism;
  return 0;
}

size_t CryptoDevice::getDigestLength() {
  const DigestRow* row = digestRow(digestMechanism.mechanism);
  if (!row) {
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  return row->length;
}

// Labels the bytes with the mechanism set now, not the one the operation began with. The algorithm
// must therefore stay unchanged from digestInit to digestFinal: after a switch from SHA-256 to
// SHA-1, 32 bytes meet a row of 20 and the result is null.
DigestInfo* CryptoDevice::digestResult(const CK_BYTE* bytes, CK_ULONG length) {
  const DigestRow* row = digestRow(digestMechanism.mechanism);
  if (!row) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  DigestInfo* info = digestInfoOf(*row, bytes, length);
  if (!info) record(CKR_DEVICE_ERROR);
  return info;
}

// One-shot digest on the device's session. PKCS#11 allows one active digest per session, so it
// cannot run between digestInit and digestFinal.
DigestInfo* CryptoDevice::digest(const uint8_t* data, size_t n) {
  if (!module) return nullptr;
  if (!digestRow(digestMechanism.mechanism)) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (record(module->C_DigestInit(session, &digestMechanism)) != CKR_OK) return nullptr;
  CK_BYTE out[kMaxDigest];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  CK_ULONG length = sizeof out;
  if (record(module->C_Digest(session, const_cast<uint8_t*>(data), n, out, &length)) != CKR_OK)
    return nullptr;
  return digestResult(out, length);
}

// This and digestUpdate hand the token's code straight back without recording it; digestFinal does
// record its result.
CK_RV CryptoDevice::digestInit() {
  if (!module) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return module->C_DigestInit(session, &digestMechanism);
}

CK_RV CryptoDevice::digestUpdate(const uint8_t* data, size_t n) {
  if (!module) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return module->C_DigestUpdate(session, const_cast<uint8_t*>(data), n);
}

DigestInfo* CryptoDevice::digestFinal() {
  if (!module) return nullptr;
  CK_BYTE out[kMaxDigest];
  CK_ULONG length = sizeof out;
  if (record(module->C_DigestFinal(session, out, &length)) != CKR_OK) return nullptr;
  return digestResult(out, length);
}

// Opens a second session on the same slot, so a stream can run beside a digest on the device's own
// session. The stream uses the module until it is destroyed, so the module must outlive it.
std::unique_ptr<CryptoDevice::DigestStream> CryptoDevice::startDigestStream(const char* oid) {
  const DigestRow* row = digestRowOf(oid);
  if (!row) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (!module || session == 0) {
    record(CKR_SESSION_HANDLE_INVALID);
    return nullptr;
  }
  CK_SESSION_INFO info{};
  if (record(module->C_GetSessionInfo(session, &info)) != CKR_OK) return nullptr;
  CK_SESSION_HANDLE side = 0;
  if (record(module->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &side)) !=
      CKR_OK)
    return nullptr;
  // The stream takes over the side session before C_DigestInit, so a failing init still closes it
  // through the destructor. It gets the table's OID string, which lives as long as the program,
  // rather than the caller's pointer.
  std::unique_ptr<DigestStream> stream(new DigestStream(module, side, row->oid));
  CK_MECHANISM mechanism{row->mechanism, nullptr, 0};
  if (record(module->C_DigestInit(side, &mechanism)) != CKR_OK) return nullptr;
  return stream;
}

CryptoDevice::DigestStream::DigestStream(PKCS11Module* module, CK_SESSION_HANDLE session,
                                         const char* oid)
    : module_(module), session_(session), oid_(oid) {}

// Only the stream's own session closes: a logout would end the token's
// login for the device's session too.
CryptoDevice::DigestStream::~DigestStream() { module_->C_CloseSession(session_); }

// The first error is final: every later update is refused and finish returns null, so a digest
// with a missing piece is never handed out.
CK_RV CryptoDevice::DigestStream::update(const uint8_t* data, size_t n) {
  if (failed_) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rv = module_->C_DigestUpdate(session_, const_cast<uint8_t*>(data), n);
  if (rv != CKR_OK) failed_ = true;
  return rv;
}

DigestInfo* CryptoDevice::DigestStream::finish() {
  if (failed_) return nullptr;
  // Set before the final call, so the stream is spent whether or not that call succeeds; a second
  // finish returns null.
  failed_ = true;
  CK_BYTE out[kMaxDigest];
  CK_ULONG length = sizeof out;
  if (module_->C_DigestFinal(session_, out, &length) != CKR_OK) return nullptr;
  const DigestRow* row = digestRowOf(oid_);
  return row ? digestInfoOf(*row, out, length) : nullptr;
}
