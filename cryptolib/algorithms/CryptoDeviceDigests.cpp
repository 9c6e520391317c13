// Digests on the token.
#include <cstring>

#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"

namespace {

struct DigestRow {
  const char* oid;
  CK_MECHANISM_TYPE mechanism;
  size_t length;
};

// In the order they are tried.
constexpr DigestRow kDigests[] = {
    {"1.2.840.113549.2.5", CKM_MD5, 16},        {"1.3.36.3.2.1", CKM_RIPEMD160, 20},
    {"1.3.14.3.2.26", CKM_SHA_1, 20},           {"2.16.840.1.101.3.4.2.1", CKM_SHA256, 32},
    {"2.16.840.1.101.3.4.2.2", CKM_SHA384, 48}, {"2.16.840.1.101.3.4.2.3", CKM_SHA512, 64},
};

const DigestRow* digestRow(CK_MECHANISM_TYPE mechanism) {
  for (const auto& row : kDigests)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

constexpr CK_ULONG kMaxDigest = 64;

}  // namespace

int CryptoDevice::setDigestAlgorithm(const char* oid) {
  digestMechanism = CK_MECHANISM{};
  if (!oid) return 1;
  for (const auto& row : kDigests) {
    if (std::strcmp(row.oid, oid) != 0) continue;
    digestMechanism.mechanism = row.mechanism;
    return 0;
  }
  return 1;
}

size_t CryptoDevice::getDigestLength() {
  const DigestRow* row = digestRow(digestMechanism.mechanism);
  if (!row) {
    record(CKR_MECHANISM_INVALID);
    return 0;
  }
  return row->length;
}

DigestInfo* CryptoDevice::digestResult(const CK_BYTE* bytes, CK_ULONG length) {
  const DigestRow* row = digestRow(digestMechanism.mechanism);
  if (!row) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  // A digest of another length than the algorithm's is no digest of it: a
  // short one would be signed or compared as if it were the whole value.
  if (length != row->length) {
    record(CKR_DEVICE_ERROR);
    return nullptr;
  }
  AlgorithmIdentifier algorithm(row->oid);
  auto* info = new DigestInfo();
  info->setDigestAlgorithm(&algorithm);
  info->setDigest(bytes, static_cast<uint32_t>(length));
  return info;
}

DigestInfo* CryptoDevice::digest(const uint8_t* data, size_t n) {
  if (!module) return nullptr;
  if (!digestRow(digestMechanism.mechanism)) {
    record(CKR_MECHANISM_INVALID);
    return nullptr;
  }
  if (record(module->C_DigestInit(session, &digestMechanism)) != CKR_OK) return nullptr;
  CK_BYTE out[kMaxDigest];
  CK_ULONG length = sizeof out;
  if (record(module->C_Digest(session, const_cast<uint8_t*>(data), n, out, &length)) != CKR_OK)
    return nullptr;
  return digestResult(out, length);
}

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
