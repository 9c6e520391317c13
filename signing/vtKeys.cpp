// Key lookup on the token and hash signing with CKM_RSA_PKCS.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "vtCrypto.h"
#include "vtLayer.h"

using vt::diag;

namespace vt {

// Asks twice: a null buffer first yields the length, then the second call fills a buffer of that
// size. `value` is empty after every failure, so a caller never sees bytes from an earlier read.
CK_RV getAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value,
                   CK_ULONG limit) {
  auto& s = state();
  value.clear();
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = s.fn->C_GetAttributeValue(s.session, object, &a, 1);
  if (rv != CKR_OK) return rv;
  // Tested before the limit: this marker is the largest CK_ULONG, which the default limit would
  // report as a device error instead of a missing attribute.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a.ulValueLen > limit) return CKR_DEVICE_ERROR;
  value.resize(a.ulValueLen);
  a.pValue = value.empty() ? nullptr : value.data();
  rv = s.fn->C_GetAttributeValue(s.session, object, &a, 1);
  if (rv != CKR_OK) {
    value.clear();
    return rv;
  }
  if (a.ulValueLen > value.size()) {  // the token grew it between the calls
    value.clear();
    return CKR_DEVICE_ERROR;
  }
  // The second answer may be shorter than the first, so the value is cut to the length the token
  // reports.
  value.resize(a.ulValueLen);
  return CKR_OK;
}

CK_RV objectClass(CK_OBJECT_HANDLE object, CK_OBJECT_CLASS& cls) {
  std::string value;
  CK_RV rv = getAttribute(object, CKA_CLASS, value);
  // An answer of CKR_OK with an unexpected size leaves ~0 too, so callers that compare against a
  // class simply find no match.
  cls = ~0UL;
  if (rv == CKR_OK && value.size() == sizeof cls) std::memcpy(&cls, value.data(), sizeof cls);
  return rv;
}

CK_RV findObjects(CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found,
                  int& failedStep) {
  auto& s = state();
  found.clear();
  CK_RV rv = s.fn->C_FindObjectsInit(s.session, templ, count);
  if (rv != CKR_OK) {
    failedStep = 0;
    return rv;
  }
  CK_OBJECT_HANDLE batch[16];
  while (true) {
    CK_ULONG n = 0;
    rv = s.fn->C_FindObjects(s.session, batch, 16, &n);
    if (rv != CKR_OK) {
      failedStep = 1;
      // The search must be closed even after an error; an open one would make the next
      // C_FindObjectsInit in this session fail.
      s.fn->C_FindObjectsFinal(s.session);
      return rv;
    }
    if (n == 0) break;
    if (n > 16) n = 16;
    found.insert(found.end(), batch, batch + n);
    // The size is tested after each batch: with full batches, 6250 of them give 100000 and go on,
    // and the next one stops at 100016. The search is then closed as usual and the shortened list
    // returned.
    if (found.size() > 100000) break;  // a runaway module
  }
  rv = s.fn->C_FindObjectsFinal(s.session);
  if (rv != CKR_OK) {
    failedStep = 2;
    return rv;
  }
  return CKR_OK;
}

}  // namespace vt

const std::string& vtSetSignKeyId(const char* keyId) {
  auto& s = vt::state();
  // A C string ends at its first zero byte, so an id that may hold zeros goes through
  // vtSetSignKeyIdBytes instead. Null clears the id.
  s.signKeyId = keyId ? std::string(keyId) : std::string();
  return s.signKeyId;
}

const std::string& vtSetSignKeyIdBytes(const unsigned char* id, size_t length) {
  auto& s = vt::state();
  s.signKeyId.assign(reinterpret_cast<const char*>(id), length);
  return s.signKeyId;
}

const std::string& vtGetSignKeyId() { return vt::state().signKeyId; }

// Prints one diagnostic line for each certificate and hands back the id of the last one marked for
// non repudiation; with none, `keyIdOut` is left alone. A single certificate that cannot be read
// or parsed ends the walk with -1.
int ReadAllCerts(std::string& keyIdOut) {
  auto& s = vt::state();
  if (!s.initialised || !s.fn) {
    diag("ReadAllCerts: token not initialized");
    s.lastError = 0x90000036;
    return -1;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  CK_RV rv = vt::findObjects(tmpl, 1, found, step);
  if (rv != CKR_OK) {
    static const char* const what[] = {"ReadAllCerts: C_FindObjectsInit, retcode: %lu",
                                       "ReadAllCerts: C_FindObjects, retcode: %lu",
                                       "ReadAllCerts: p->C_FindObjectsFinal, retcode: %lu"};
    diag(what[step], rv);
    return -1;
  }
  for (CK_OBJECT_HANDLE h : found) {
    std::string value, id;
    rv = vt::getAttribute(h, CKA_VALUE, value);
    if (rv == CKR_OK) rv = vt::getAttribute(h, CKA_ID, id);
    if (rv != CKR_OK) {
      diag("ReadAllCerts: C_GetAttributeValue, retcode: %lu", rv);
      return -1;
    }
    unsigned char usage = 0;
    if (SCDERtoPEM(value, &usage) != 0) {
      diag("ReadAllCerts: errore SCDERtoPEM");
      return -1;
    }
    std::string line = "CKAID " + id + " usageMode " + std::to_string(usage) + " ";
    // The two bits are independent: a usage of 0xC0 prints as 192, adds both phrases to the line
    // and keeps the id.
    if (usage & 0x40) {
      line += "non repudiation ";
      keyIdOut = id;
    }
    if (usage & 0x80) line += "digital signature ";
    diag("%s", line.c_str());
  }
  return 0;
}

// Returns the number of bytes put in `out`, or -1. 0 means a certificate object whose value is
// absent or empty, so callers need a result above 0. Only the exact name "PEM" converts; anything
// else gives DER.
long vtReadCertificate(const char* format, const std::string& keyId, std::string& out) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.fn) {
    s.lastError = 1080;
    return -1;
  }
  if (!s.slotChosen || !IsTokenPresent(s.slot)) {
    s.lastError = 1070;
    return -1;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, const_cast<char*>(keyId.data()), keyId.size()},
                         {CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  CK_RV rv = vt::findObjects(tmpl, 2, found, step);
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  std::string der;
  bool have = false;
  for (CK_OBJECT_HANDLE h : found) {
    CK_OBJECT_CLASS c;
    rv = vt::objectClass(h, c);
    if (!vt::tolerated(rv)) {
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    if (c != CKO_CERTIFICATE) continue;
    rv = vt::getAttribute(h, CKA_VALUE, der);
    if (!vt::tolerated(rv)) {
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    have = true;
    break;
  }
  if (!have) {
    s.lastError = 0x9000004C;
    return -1;
  }
  if (format && std::strcmp(format, "PEM") == 0 && !der.empty()) {
    std::string pem;
    if (ConvertFormat(reinterpret_cast<const unsigned char*>(der.data()), der.size(), pem, "DER",
                      "PEM") != 0)
      return -1;
    out = pem;
    return static_cast<long>(out.size());
  }
  out = der;
  return static_cast<long>(out.size());
}

// Wraps a hash in DER with single-byte lengths, which go up to 127, hence the check on `inner`.
// For SHA256, 15 + 2 + 32 = 49 goes into the second byte and the whole takes 51 bytes. The caller
// must pass a hash whose length fits the algorithm.
bool vtDigestInfo(const unsigned char* hash, size_t n, unsigned char* out, size_t outCap,
                  size_t& outLen, const char* algorithm) {
  static const unsigned char kSha256[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
  static const unsigned char kSha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00};
  static const unsigned char kRipemd[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                          0x03, 0x02, 0x01, 0x05, 0x00};
  const unsigned char* prefix = kRipemd;
  size_t plen = sizeof kRipemd;
  if (algorithm && std::strcmp(algorithm, "SHA256") == 0) {
    prefix = kSha256;
    plen = sizeof kSha256;
  } else if (algorithm && std::strcmp(algorithm, "SHA1") == 0) {
    prefix = kSha1;
    plen = sizeof kSha1;
  }
  const size_t inner = plen + 2 + n;  // AlgorithmIdentifier + OCTET STRING
  if (n == 0 || inner > 127 || inner + 2 > outCap) return false;
  size_t pos = 0;
  out[pos++] = 0x30;
  out[pos++] = static_cast<unsigned char>(inner);
  std::memcpy(out + pos, prefix, plen);
  pos += plen;
  out[pos++] = 0x04;
  out[pos++] = static_cast<unsigned char>(n);
  std::memcpy(out + pos, hash, n);
  pos += n;
  outLen = pos;
  return true;
}

// CKM_RSA_PKCS only pads and signs, so the hash gets its algorithm header here first. The key is
// found by listing the private keys and comparing ids; keys whose id is unreadable or empty are
// skipped.
long vtSignHash(const std::string& keyId, const unsigned char* hash, size_t hashLen,
                std::string& signature, const char* algorithm) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = 0x90000034;
    return -1;
  }
  unsigned char info[128];
  std::memset(info, 0xFF, sizeof info);
  size_t infoLen = 0;
  // A null algorithm means SHA256 here; vtDigestInfo on its own would take the RIPEMD prefix for
  // it.
  if (!vtDigestInfo(hash, hashLen, info, sizeof info, infoLen, algorithm ? algorithm : "SHA256")) {
    s.lastError = 0x90000031;
    return -1;
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  CK_RV rv = vt::findObjects(tmpl, 1, found, step);
  if (rv != CKR_OK) {
    static const char* const what[] = {"vtSignHash: C_FindObjectsInit, retcode: %lu",
                                       "vtSignHash: C_FindObjects, retcode: %lu",
                                       "vtSignHash: C_FindObjectsInitFinal, retcode: %lu"};
    diag(what[step], rv);
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  bool matched = false;
  CK_OBJECT_HANDLE key = 0;
  for (CK_OBJECT_HANDLE h : found) {
    std::string id;
    if (vt::getAttribute(h, CKA_ID, id) != CKR_OK || id.empty()) continue;
    if (id == keyId) {  // exact match of the bytes; the last match wins
      key = h;
      matched = true;
    }
  }
  if (!matched) {
    diag("vtSignHash: count < 1 || nKeyToUse < 0");
    s.lastError = 1000;
    return -1;
  }
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  rv = s.fn->C_SignInit(s.session, &mech, key);
  if (rv != CKR_OK) {
    diag("vtSignHash: C_SignInit, retcode: %lu", rv);
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  CK_ULONG sigLen = 0;
  // A null buffer asks only for the length and keeps the signing operation open for the real call.
  // A 2048-bit RSA key gives 256; a length of 0 or above 8192 is refused before memory is set
  // aside.
  rv = s.fn->C_Sign(s.session, info, infoLen, nullptr, &sigLen);
  if (rv == CKR_OK && (sigLen == 0 || sigLen > 8192)) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    signature.assign(sigLen, '\0');
    rv = s.fn->C_Sign(s.session, info, infoLen, reinterpret_cast<CK_BYTE*>(signature.data()),
                      &sigLen);
  }
  // Placed ahead of the result test so that the buffer is wiped on success and on failure alike.
  OPENSSL_cleanse(info, sizeof info);
  if (rv != CKR_OK || sigLen > signature.size()) {
    if (rv == CKR_OK) rv = CKR_DEVICE_ERROR;
    diag("vtSignHash: C_Sign, retcode: %lu", rv);
    s.lastError = static_cast<int64_t>(rv);
    signature.clear();
    return -1;
  }
  signature.resize(sigLen);
  return static_cast<long>(sigLen);
}
