// Key lookup on the token and hash signing with CKM_RSA_PKCS.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Pkcs11Caller.h"
#include "Pkcs11Vendor.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

using vt::diag;

namespace vt {

// Reads through the session held in the shared state and does not test s.fn. The functions that
// start a lookup, such as certificateUsages, vtReadCertificate and signHashFor, test it first, and
// a new caller has to do the same.
CK_RV getAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value,
                   CK_ULONG limit) {
  auto& s = state();
  return p11::readAttribute(s.fn, s.session, object, type, value, limit);
}

// Leaves cls at ~0UL when the read fails or the value is not exactly the size of a class. That
// matches no class the callers compare with, so an object they tolerate an error for is passed
// over instead of being taken for a certificate.
CK_RV objectClass(CK_OBJECT_HANDLE object, CK_OBJECT_CLASS& cls) {
  std::string value;
  CK_RV rv = getAttribute(object, CKA_CLASS, value);
  cls = ~0UL;
  if (rv == CKR_OK && value.size() == sizeof cls) std::memcpy(&cls, value.data(), sizeof cls);
  return rv;
}

// Writes failedStep only on failure. Callers start it at 0 and use it as the index of a
// three-entry message table, so those tables must keep the order of p11::FindStep: init, find,
// final.
CK_RV findObjects(CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found,
                  int& failedStep) {
  auto& s = state();
  p11::FindStep step = p11::FindStep::kInit;
  CK_RV rv = p11::findAllObjects(s.fn, s.session, templ, count, found, step);
  if (rv != CKR_OK) failedStep = static_cast<int>(step);
  return rv;
}

}  // namespace vt

// Null clears the selection. The id ends at the first zero byte, so a binary CKA_ID has to go
// through vtSetSignKeyIdBytes. The reference returned is to the shared state and shows whatever a
// later call sets.
const std::string& vtSetSignKeyId(const char* keyId) {
  auto& s = vt::state();
  s.signKeyId = keyId ? std::string(keyId) : std::string();
  return s.signKeyId;
}

// Takes a counted length, so zero bytes inside a CKA_ID are kept.
const std::string& vtSetSignKeyIdBytes(const unsigned char* id, size_t length) {
  auto& s = vt::state();
  s.signKeyId.assign(reinterpret_cast<const char*>(id), length);
  return s.signKeyId;
}

const std::string& vtGetSignKeyId() { return vt::state().signKeyId; }

namespace {
constexpr std::string_view kHexMarker = "hex:";
}

// Gives an id a printable form that vtKeyIdFromText can turn back. Printable ASCII stays as it is,
// and anything else becomes the marker and two hex digits per byte: the bytes 01 AB give
// "hex:01ab". An empty id gives the bare marker, which vtKeyIdFromText refuses.
std::string vtKeyIdText(const std::string& id) {
  // An id that itself begins with the marker is written in hex too. Left as text it would be read
  // back as digits.
  bool text = !id.empty() && id.compare(0, kHexMarker.size(), kHexMarker) != 0;
  // The byte is taken unsigned, so values from 0x80 up fail the upper bound instead of turning
  // negative.
  for (unsigned char c : id) text = text && c >= 0x20 && c < 0x7F;
  if (text) return id;
  static const char* const kHex = "0123456789abcdef";
  std::string out(kHexMarker);
  for (unsigned char c : id) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Returns false with id empty for empty text, a marker with nothing after it, an odd number of
// digits or a character that is not hex. Text without the marker is the id itself.
bool vtKeyIdFromText(const std::string& text, std::string& id) {
  id.clear();
  if (text.compare(0, kHexMarker.size(), kHexMarker) != 0) {
    id = text;
    return !id.empty();
  }
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const size_t n = text.size() - kHexMarker.size();
  // The even count also keeps text[i + 1] inside the string in the loop below.
  if (n == 0 || n % 2 != 0) return false;
  for (size_t i = kHexMarker.size(); i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      id.clear();
      return false;
    }
    // The shift binds before the or: "ab" gives 10 << 4 | 11 = 171, the byte 0xAB.
    id.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

namespace vt {

// Collects the id and usage byte of each certificate that can be read. The return value is what
// tells success: rv is still CKR_OK when the token is not initialised or when SCDERtoPEM fails.
// With `unreadable` given, a certificate whose value the card refuses is noted there and skipped;
// without it, that refusal ends the listing.
int certificateUsages(std::vector<std::pair<std::string, unsigned char>>& out, CK_RV& rv,
                      vtCertRecord* unreadable) {
  auto& s = state();
  out.clear();
  rv = CKR_OK;
  if (!s.initialised || !s.fn) {
    diag("ReadAllCerts: token not initialized");
    s.lastError = err::kNotInitialised;
    return -1;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  rv = findObjects(tmpl, 1, found, step);
  if (rv != CKR_OK) {
    static const char* const what[] = {"ReadAllCerts: C_FindObjectsInit, retcode: %lu",
                                       "ReadAllCerts: C_FindObjects, retcode: %lu",
                                       "ReadAllCerts: p->C_FindObjectsFinal, retcode: %lu"};
    diag(what[step], rv);
    return -1;
  }
  for (CK_OBJECT_HANDLE h : found) {
    std::string value, id;
    rv = getAttribute(h, CKA_VALUE, value);
    // A card that is gone falls through to the failure below even when `unreadable` is given,
    // since the remaining certificates could not be read either.
    if (rv != CKR_OK && !cardGone(rv) && unreadable) {
      diag("ReadAllCerts: C_GetAttributeValue CKA_VALUE, retcode: %lu", rv);
      // valueRead still at CKR_OK marks an unused record, so only the first refused certificate is
      // kept and the caller must pass a fresh record. Failing to read the id or label just leaves
      // it empty.
      if (unreadable->valueRead == CKR_OK) {
        unreadable->valueRead = rv;
        if (getAttribute(h, CKA_ID, unreadable->id, 256) != CKR_OK) unreadable->id.clear();
        if (getAttribute(h, CKA_LABEL, unreadable->label, 256) != CKR_OK)
          unreadable->label.clear();
      }
      // Without this reset, a refusal on the last certificate would leave rv set beside a return
      // value of 0.
      rv = CKR_OK;
      continue;
    }
    // The id is not optional: a certificate that gives its value but not its id ends the listing.
    if (rv == CKR_OK) rv = getAttribute(h, CKA_ID, id);
    if (rv != CKR_OK) {
      diag("ReadAllCerts: C_GetAttributeValue, retcode: %lu", rv);
      return -1;
    }
    unsigned char usage = 0;
    if (SCDERtoPEM(value, &usage) != 0) {
      diag("ReadAllCerts: errore SCDERtoPEM");
      return -1;
    }
    out.emplace_back(std::move(id), usage);
  }
  return 0;
}

}  // namespace vt

// Turns a failed certificate read into the last error and returns -1 in each case, so callers can
// return its result directly. A lost card keeps its PKCS#11 code; other failures get a layer error
// that names the certificate, for example: id DS1, etichetta "Firma".
int vtCertificateUnusable(const vtCertRecord& record) {
  auto& s = vt::state();
  const CK_RV rv = record.valueRead;
  if (vt::cardGone(rv)) {
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  // Id and label come from the card as raw bytes, so both pass through vtKeyIdText before they
  // enter a message.
  std::string name = "id " + (record.id.empty() ? std::string("?") : vtKeyIdText(record.id));
  if (!record.label.empty() && record.label != record.id)
    name += ", etichetta \"" + vtKeyIdText(record.label) + "\"";
  vt::setError(rv == oqp11::kCertificateTooLarge ? vt::err::kCardCertificateTooLarge
                                                 : vt::err::kCardCertificateUnreadable,
               name);
  return -1;
}

// Lists the certificates first and chooses afterwards, because whether an unreadable one matters
// depends on all the others. It can return 0 with keyIdOut unchanged, when everything was read and
// no certificate has the 0x40 bit, so a caller should clear keyIdOut beforehand and test it.
int ReadAllCerts(std::string& keyIdOut) {
  std::vector<std::pair<std::string, unsigned char>> certs;
  CK_RV rv = CKR_OK;
  vtCertRecord unreadable;
  if (vt::certificateUsages(certs, rv, &unreadable) != 0) return -1;
  // A certificate the card does not give may be the signing one: when no
  // other is, that is the answer.
  bool signing = false;
  for (const auto& c : certs) signing = signing || (c.second & 0x40);
  if (!signing && unreadable.valueRead != CKR_OK) return vtCertificateUnusable(unreadable);
  for (const auto& [id, usage] : certs) {
    // The usage is logged in decimal: a certificate with both bits, 0x80 | 0x40, shows as 192
    // followed by both phrases.
    std::string line = "CKAID " + vtKeyIdText(id) + " usageMode " + std::to_string(usage) + " ";
    if (usage & 0x40) {
      line += "non repudiation ";
      // Overwritten on each match, so the last signing certificate in the token's order wins.
      keyIdOut = id;
    }
    if (usage & 0x80) line += "digital signature ";
    // The line is passed as an argument because an id may contain a percent sign, which a format
    // string would interpret.
    diag("%s", line.c_str());
  }
  return 0;
}

// Returns the length written to out, or -1. Only the exact format "PEM" converts; null or any
// other text gives the DER. A certificate with an empty value returns 0, so callers that need data
// test for more than 0.
long vtReadCertificate(const char* format, const std::string& keyId, std::string& out) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.fn) {
    s.lastError = vt::err::kNoFunctionList;
    return -1;
  }
  if (!s.slotChosen || !IsTokenPresent(s.slot)) {
    s.lastError = vt::err::kTokenAbsent;
    return -1;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // PKCS#11 templates hold non-const pointers even for a search, which only reads them; hence the
  // cast. An object has to match both attributes.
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
    // The class is checked again although the template asked for it. An object whose class could
    // not be read but whose error is tolerated has ~0UL here and is skipped as well.
    if (c != CKO_CERTIFICATE) continue;
    rv = vt::getAttribute(h, CKA_VALUE, der);
    if (!vt::tolerated(rv)) {
      // The certificate the card does not give, named, and why; a card or
      // session that is gone says so.
      vtCertificateUnusable({{}, keyId, {}, rv});
      return -1;
    }
    have = true;
    // The first certificate under the id is used; later ones with the same id are not looked at.
    break;
  }
  if (!have) {
    s.lastError = vt::err::kKeyIdNotFound;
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

// Builds the DER that an RSA PKCS#1 v1.5 signature covers: a SEQUENCE holding the algorithm prefix
// and the hash as an OCTET STRING. For SHA256 with 32 bytes, inner is 15 + 2 + 32 = 49 and the
// result is 51 bytes. A null or unknown algorithm takes kRipemd. The hash length is not compared
// with the algorithm, so the caller must pass a pair that fits.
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
  // Both lengths are written as one byte, and DER allows that form only up to 127. The two bytes
  // added to inner are the outer tag and length.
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

namespace {

// Big-endian unsigned integer without its leading zero bytes.
std::string_view significant(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return v;
}

// Returns the number big-endian without leading zeros, or empty when the key has no such
// parameter. OpenSSL allocates the BIGNUM because raw starts null, and BnPtr frees it.
std::string bnBytes(const EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, param, &raw)) return {};
  vt::BnPtr bn(raw);
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// privateKeysFor tries kMatches first, keeps kUnknown as a fallback and drops kOther.
enum class KeyFit { kMatches, kUnknown, kOther };

// Compares the public part the token shows of a private key with the
// certificate's; kUnknown when the token does not show it.
KeyFit keyFit(CK_OBJECT_HANDLE key, const std::string& modulus, const std::string& exponent) {
  std::string n, e;
  if (vt::getAttribute(key, CKA_MODULUS, n, 64 * 1024) != CKR_OK || n.empty())
    return KeyFit::kUnknown;
  // Tokens may put a zero byte before a number whose top bit is set, so 00 C1 ... and C1 ... have
  // to compare equal.
  if (significant(n) != significant(modulus)) return KeyFit::kOther;
  if (vt::getAttribute(key, CKA_PUBLIC_EXPONENT, e, 64 * 1024) != CKR_OK || e.empty())
    return KeyFit::kMatches;  // the modulus alone identifies an RSA key
  return significant(e) == significant(exponent) ? KeyFit::kMatches : KeyFit::kOther;
}

// True when `signature` is the certificate key's PKCS#1 v1.5 signature of
// exactly `info` (the DigestInfo that was sent to the card).
bool verifies(EVP_PKEY* key, const std::string& signature, const unsigned char* info,
              size_t infoLen) {
  vt::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  std::vector<unsigned char> recovered(signature.size());
  size_t n = recovered.size();
  // With no digest set on the context, OpenSSL returns the whole content under the padding. The
  // comparison therefore covers the algorithm identifier as well as the hash.
  if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n,
                              reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size()) != 1)
    return false;
  return n == infoLen && CRYPTO_memcmp(recovered.data(), info, infoLen) == 0;
}

// One card signature of the DigestInfo with one key; the PKCS#11 answer.
CK_RV cardSign(CK_OBJECT_HANDLE key, unsigned char* info, size_t infoLen, std::string& signature) {
  auto& s = vt::state();
  // This mechanism only pads and applies the key; it neither hashes nor adds a DigestInfo, so info
  // must already be the complete structure.
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = s.fn->C_SignInit(s.session, &mech, key);
  if (rv != CKR_OK) {
    diag("vtSignHash: C_SignInit, retcode: %lu", rv);
    return rv;
  }
  CK_ULONG sigLen = 0;
  // A call with a null buffer only asks for the length and leaves the signing operation open for
  // the second call.
  rv = s.fn->C_Sign(s.session, info, infoLen, nullptr, &sigLen);
  // The length comes from the card and sizes the allocation below, so zero or an implausibly large
  // value is treated as a device error.
  if (rv == CKR_OK && (sigLen == 0 || sigLen > 8192)) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    signature.assign(sigLen, '\0');
    rv = s.fn->C_Sign(s.session, info, infoLen, reinterpret_cast<CK_BYTE*>(signature.data()),
                      &sigLen);
  }
  if (rv == CKR_OK && sigLen > signature.size()) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) {
    diag("vtSignHash: C_Sign, retcode: %lu", rv);
    signature.clear();
    return rv;
  }
  // The second call may report fewer bytes than the first announced; the surplus is cut off.
  signature.resize(sigLen);
  return CKR_OK;
}

}  // namespace

namespace vt {

// Separates two answers: `any` says that some private key carries the id, `keys` holds those worth
// trying. With handles 5, 7 and 9 under the id, where 5 shows the certificate's modulus, 7 another
// and 9 none, keys becomes 5, 9.
CK_RV privateKeysFor(EVP_PKEY* pub, const std::string& keyId, std::vector<CK_OBJECT_HANDLE>& keys,
                     bool& any, int& failedStep) {
  keys.clear();
  any = false;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = findObjects(tmpl, 1, found, failedStep);
  if (rv != CKR_OK) return rv;
  // Keys under the id (exact bytes), later handles first: those that show
  // the certificate's public key, then those that show none.
  const bool rsa = pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
  const std::string modulus = rsa ? bnBytes(pub, "n") : std::string();
  const std::string exponent = rsa ? bnBytes(pub, "e") : std::string();
  std::vector<CK_OBJECT_HANDLE> unknown;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::string id;
    // A key whose id is empty or cannot be read is passed over without an error, even when keyId
    // is empty too.
    if (getAttribute(*it, CKA_ID, id) != CKR_OK || id.empty() || id != keyId) continue;
    any = true;
    if (!rsa || modulus.empty()) continue;  // CKM_RSA_PKCS cannot serve this certificate
    switch (keyFit(*it, modulus, exponent)) {
      case KeyFit::kMatches: keys.push_back(*it); break;
      case KeyFit::kUnknown: unknown.push_back(*it); break;
      case KeyFit::kOther: break;
    }
  }
  keys.insert(keys.end(), unknown.begin(), unknown.end());
  return CKR_OK;
}

// Returns the signature length, or -1 with lastError set. A signature is handed out only after it
// verifies with the certificate's public key, so a key that merely shares the id cannot produce a
// result.
long signHashFor(X509* cert, const std::string& keyId, const unsigned char* hash, size_t hashLen,
                 std::string& signature, const char* algorithm) {
  auto& s = state();
  signature.clear();
  if (!s.loggedIn || !s.fn) {
    s.lastError = err::kNotLoggedIn;
    return -1;
  }
  EVP_PKEY* pub = cert ? X509_get0_pubkey(cert) : nullptr;
  unsigned char info[128];
  std::memset(info, 0xFF, sizeof info);
  size_t infoLen = 0;
  if (!vtDigestInfo(hash, hashLen, info, sizeof info, infoLen, algorithm ? algorithm : "SHA256")) {
    s.lastError = err::kHash;
    return -1;
  }
  std::vector<CK_OBJECT_HANDLE> matching;
  bool any = false;
  int step = 0;
  CK_RV rv = privateKeysFor(pub, keyId, matching, any, step);
  if (rv != CKR_OK) {
    static const char* const what[] = {"vtSignHash: C_FindObjectsInit, retcode: %lu",
                                       "vtSignHash: C_FindObjects, retcode: %lu",
                                       "vtSignHash: C_FindObjectsInitFinal, retcode: %lu"};
    diag(what[step], rv);
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  // Tested before the certificate, so a missing key is reported as such even when cert is null.
  if (!any) {
    diag("vtSignHash: count < 1 || nKeyToUse < 0");
    s.lastError = err::kKeyNotOnToken;
    return -1;
  }
  if (!pub) {  // nothing to check a signature with: none is made
    OPENSSL_cleanse(info, sizeof info);
    s.lastError = err::kCertificateRead;
    return -1;
  }
  const size_t modulusLen = static_cast<size_t>(EVP_PKEY_get_size(pub));
  for (CK_OBJECT_HANDLE key : matching) {
    // A card error ends the search at once; only a signature that does not verify moves on to the
    // next key.
    rv = cardSign(key, info, infoLen, signature);
    if (rv != CKR_OK) {
      OPENSSL_cleanse(info, sizeof info);
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    // A signature is an integer of the modulus' length; a card may drop
    // leading zero bytes.
    if (signature.size() < modulusLen) signature.insert(0, modulusLen - signature.size(), '\0');
    if (signature.size() == modulusLen && verifies(pub, signature, info, infoLen)) {
      OPENSSL_cleanse(info, sizeof info);
      return static_cast<long>(signature.size());
    }
    diag("vtSignHash: the signature of key handle %lu does not verify with the certificate",
         static_cast<unsigned long>(key));
    signature.clear();
  }
  OPENSSL_cleanse(info, sizeof info);
  if (matching.empty()) diag("vtSignHash: no key under this id belongs to the certificate");
  // Covers both an empty candidate list and candidates whose signatures all failed; the
  // diagnostics tell them apart.
  s.lastError = err::kSignatureMismatch;
  return -1;
}

}  // namespace vt

// The login is tested before the certificate is read, because that read resets lastError. If the
// read fails, cert stays null and signHashFor sets the final error in place of the read's own.
long vtSignHash(const std::string& keyId, const unsigned char* hash, size_t hashLen,
                std::string& signature, const char* algorithm) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return -1;
  }
  // The certificate under the same id says which key signs and checks the
  // signature; without it no signature is made.
  std::string der;
  vt::X509Ptr cert;
  if (vtReadCertificate("DER", keyId, der) > 0) {
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  return vt::signHashFor(cert.get(), keyId, hash, hashLen, signature, algorithm);
}
