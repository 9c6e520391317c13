// Secret keys made by the token: drawn at random, or derived from a
// password (PBES1 with MD5, the PKCS#12 derivation with SHA-1, PBKDF2 with
// HMAC-SHA1).
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AlgorithmParameter.h"
#include "Key.h"
#include "Mac.h"
#include "MechanismParameters.h"
#include "MessageDigest.h"
#include "PasswordKeyDerivation.h"
#include "RandomGenerator.h"
#include "SoftTokenModule.h"
#include "SoftTokenTemplates.h"

namespace softtoken {

namespace {

// Generates secret keys for C_GenerateKey, which settles the key type and length from a table row
// and the caller's template before it makes any key bytes. Random rows draw from the module's
// generator; the password rows go through passwordKey, which checks the mechanism parameter,
// derives the bytes and may return an IV as well. Both paths leave the value in a WipedBytes
// buffer, from which the template object builds the key. Placing that object in the table comes
// last but one, and the IV reaches the caller's buffer only after it has succeeded.
constexpr CK_ULONG kSaltSpecified = 1;  // CKZ_SALT_SPECIFIED
constexpr CK_ULONG kPrfHmacSha1 = 1;    // CKP_PKCS5_PBKD2_HMAC_SHA1
// The limit is 1048576 bytes, inclusive. It is tested before the CK_ULONG lengths are narrowed to
// uint32_t, so those casts lose nothing.
constexpr CK_ULONG kMaxPasswordOrSalt = 1u << 20;

// Selects the derivation in passwordKey. kPkcs12Mac runs the same function as kPkcs12 but with
// another id and without an IV.
enum class Source { kRandom, kPbeMd5, kPkcs12, kPkcs12Mac, kPbkdf2 };

struct KeyRow {
  CK_MECHANISM_TYPE mechanism;
  Source source;
  CK_KEY_TYPE objectType;         // the class of the object made
  CK_KEY_TYPE accepted[2];        // key types a template may name
  // Equal bounds mean a fixed length that the template may leave out. For PBKDF2 only maxLength is
  // read, and only for key types without a length of their own.
  CK_ULONG minLength, maxLength;  // CKA_VALUE_LEN bounds
};

// The zeros in the PBKDF2 row are never used as a type, since the template has to name one. The
// two- and three-key DES generation rows accept either type in the template, yet the object is
// built with the row's own: CKM_DES2_KEY_GEN with CKK_DES3 still draws a 16-byte CKK_DES2 key.
const KeyRow kKeyRows[] = {
    {CKM_DES_KEY_GEN, Source::kRandom, CKK_DES, {CKK_DES, CKK_DES}, 8, 8},
    {CKM_DES2_KEY_GEN, Source::kRandom, CKK_DES2, {CKK_DES2, CKK_DES3}, 16, 16},
    {CKM_DES3_KEY_GEN, Source::kRandom, CKK_DES3, {CKK_DES2, CKK_DES3}, 24, 24},
    {CKM_RC2_KEY_GEN, Source::kRandom, CKK_RC2, {CKK_RC2, CKK_RC2}, 1, 128},
    {CKM_GENERIC_SECRET_KEY_GEN,
     Source::kRandom,
     CKK_GENERIC_SECRET,
     {CKK_GENERIC_SECRET, CKK_GENERIC_SECRET},
     1,
     1024},
    {CKM_PBE_MD5_DES_CBC, Source::kPbeMd5, CKK_DES, {CKK_DES, CKK_DES}, 8, 8},
    {CKM_PBE_SHA1_DES3_EDE_CBC, Source::kPkcs12, CKK_DES3, {CKK_DES3, CKK_DES3}, 24, 24},
    {CKM_PBE_SHA1_DES2_EDE_CBC, Source::kPkcs12, CKK_DES2, {CKK_DES2, CKK_DES2}, 16, 16},
    {CKM_PBE_SHA1_RC2_128_CBC, Source::kPkcs12, CKK_RC2, {CKK_RC2, CKK_RC2}, 16, 16},
    {CKM_PBE_SHA1_RC2_40_CBC, Source::kPkcs12, CKK_RC2, {CKK_RC2, CKK_RC2}, 5, 5},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC,
     Source::kPkcs12Mac,
     CKK_GENERIC_SECRET,
     {CKK_GENERIC_SECRET, CKK_GENERIC_SECRET},
     20,
     20},
    {CKM_PKCS5_PBKD2, Source::kPbkdf2, 0, {0, 0}, 1, 24},
};

bool isDes(CK_KEY_TYPE t) { return t == CKK_DES || t == CKK_DES2 || t == CKK_DES3; }

// The value of a DES key of the type from derived bytes: parity set on
// bytes 0-6 of each part; false for a weak part.
bool desValue(CK_KEY_TYPE type, const uint8_t* bytes, WipedBytes* value) {
  // The constructors get no length, so the caller must supply as many bytes as the type needs. Any
  // other type leaves the pointer null and ends in false.
  std::unique_ptr<DesKeyBase> key;
  if (type == CKK_DES) key.reset(new DESKey(bytes));
  if (type == CKK_DES2) key.reset(new DES2Key(bytes));
  if (type == CKK_DES3) key.reset(new DES3Key(bytes));
  if (!key || key->isWeak()) return false;
  // getKeyBytes hands over a new array, so this copy has to be wiped here as well as freed.
  std::unique_ptr<uint8_t[]> b(key->getKeyBytes());
  if (!b) return false;
  value->assign(b.get(), key->getKeyLength());
  OPENSSL_cleanse(b.get(), key->getKeyLength());
  return true;
}

// Takes n bytes from a new array and wipes it.
void adopt(uint8_t* bytes, size_t n, WipedBytes* out) {
  // The copy must come before the wipe. The array must come from new[] and hold at least n bytes.
  out->assign(bytes, n);
  OPENSSL_cleanse(bytes, n);
  delete[] bytes;
}

}  // namespace

// The key material of a password-based row: *value (parity set for DES
// types) and, for the PBE rows, the 8 IV bytes.
static CK_RV passwordKey(const KeyRow& row, CK_MECHANISM_PTR m, CK_KEY_TYPE type, CK_ULONG length,
                         WipedBytes* value, WipedBytes* iv) {
  PasswordKeyDerivation pbe;
  PBEParameter parameter;
  std::unique_ptr<uint8_t[]> key, vector;
  if (row.source == Source::kPbkdf2) {
    if (!m->pParameter || m->ulParameterLen != sizeof(Pbkd2Params))
      return CKR_MECHANISM_PARAM_INVALID;
    const auto* p = static_cast<const Pbkd2Params*>(m->pParameter);
    // The password must not be empty here, but the salt may be; its pointer may be null only when
    // its length is 0. The iteration count is tested against 32 bits because it is narrowed below.
    if (p->saltSource != kSaltSpecified || p->prf != kPrfHmacSha1 || !p->pPrfData ||
        p->ulPrfDataLen == 0 || p->ulPrfDataLen > kMaxPasswordOrSalt ||
        (p->ulSaltSourceDataLen && !p->pSaltSourceData) ||
        p->ulSaltSourceDataLen > kMaxPasswordOrSalt || p->iterations > UINT32_MAX)
      return CKR_MECHANISM_PARAM_INVALID;
    parameter.setSalt(static_cast<const uint8_t*>(p->pSaltSourceData),
                      static_cast<uint32_t>(p->ulSaltSourceDataLen));
    parameter.setIterationCount(static_cast<uint32_t>(p->iterations));
    // The password comes from the PRF data.
    pbe.setParameters(static_cast<const uint8_t*>(p->pPrfData),
                      static_cast<uint32_t>(p->ulPrfDataLen), &parameter);
    const HmacPrf prf("SHA1");
    // HMAC-SHA1 yields 20 bytes a block, so a 24-byte key takes one whole block and 4 bytes of a
    // second.
    key.reset(pbe.pbkdf2(prf, prf.length(), static_cast<uint32_t>(length)));
  } else {
    if (!m->pParameter || m->ulParameterLen != sizeof(PbeParams))
      return CKR_MECHANISM_PARAM_INVALID;
    const auto* p = static_cast<const PbeParams*>(m->pParameter);
    // Rows that produce an IV need a place to put it. C_GenerateKey later copies to pInitVector
    // without testing it again, so null must be refused here.
    const bool pbe8 = row.source != Source::kPkcs12Mac;
    if ((pbe8 && !p->pInitVector) || (p->ulPasswordLen && !p->pPassword) ||
        (p->ulSaltLen && !p->pSalt) || p->ulPasswordLen > kMaxPasswordOrSalt ||
        p->ulSaltLen > kMaxPasswordOrSalt || p->ulIteration > UINT32_MAX)
      return CKR_MECHANISM_PARAM_INVALID;
    parameter.setSalt(p->pSalt, static_cast<uint32_t>(p->ulSaltLen));
    parameter.setIterationCount(static_cast<uint32_t>(p->ulIteration));
    pbe.setParameters(p->pPassword, static_cast<uint32_t>(p->ulPasswordLen), &parameter);
    if (row.source == Source::kPbeMd5) {
      MD5 md5;
      // One 16-byte MD5 result serves twice: bytes 0-7 become the key and bytes 8-15 the IV.
      std::unique_ptr<uint8_t[]> both(pbe.pbkdf1(&md5, 16));
      if (both) {
        key.reset(new uint8_t[8]);
        vector.reset(new uint8_t[8]);
        std::memcpy(key.get(), both.get(), 8);
        std::memcpy(vector.get(), both.get() + 8, 8);
        OPENSSL_cleanse(both.get(), 16);
      }
    } else {
      // The class keyword names the type even where a function called SHA1 is in scope.
      class SHA1 sha1;
      // PKCS#12 separates its outputs by id: 1 for a cipher key, 2 for an IV, 3 for a MAC key. The
      // same password and salt thus give unrelated bytes for each use.
      const uint8_t id = row.source == Source::kPkcs12Mac ? 3 : 1;
      key.reset(pbe.pkcs12Derive(static_cast<uint32_t>(length), id, &sha1));
      if (row.source == Source::kPkcs12) {
        class SHA1 again;
        vector.reset(pbe.pkcs12Derive(8, 2, &again));
      }
    }
  }
  pbe.setParameters(nullptr, 0, nullptr);  // the password copy goes at once
  // A missing IV is a failure only for the rows that promise one.
  if (!key || (row.source != Source::kPbkdf2 && row.source != Source::kPkcs12Mac && !vector))
    return CKR_FUNCTION_FAILED;
  const size_t keyLength = row.source == Source::kPbeMd5 ? 8 : length;
  bool ok = true;
  if (isDes(type))
    ok = desValue(type, key.get(), value);  // a weak key is not used
  else
    value->assign(key.get(), keyLength);
  // Runs for a refused weak key too, as the result is only returned at the end.
  OPENSSL_cleanse(key.get(), keyLength);
  if (vector) {
    iv->assign(vector.get(), 8);
    OPENSSL_cleanse(vector.get(), 8);
  }
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV SoftTokenModule::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                     CK_OBJECT_HANDLE_PTR phKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism || !phKey || (ulCount && !pTemplate)) return CKR_ARGUMENTS_BAD;
  KeyTemplate t;
  rv = t.scan(pTemplate, ulCount, KeyTemplate::kGenerate);
  if (rv != CKR_OK) return rv;
  if (t.cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  rv = access(*s, t.isPrivate, t.isToken);
  if (rv != CKR_OK) return rv;
  // The entry is only looked up, not reserved; it stays free because calls run one at a time.
  // Asking now spares a full table the cost of a derivation.
  const CK_OBJECT_HANDLE free = freeEntry();
  if (!free) return CKR_DEVICE_MEMORY;
  // The loop does not stop at a match, so each mechanism must keep a single row; with two, the
  // last would win.
  const KeyRow* row = nullptr;
  for (const KeyRow& r : kKeyRows)
    if (r.mechanism == pMechanism->mechanism) row = &r;
  if (!row) return CKR_MECHANISM_INVALID;

  // The key type and the value length.
  CK_KEY_TYPE objectType = row->objectType;
  CK_ULONG length = 0;
  if (row->source == Source::kPbkdf2) {
    if (!t.typed) return CKR_TEMPLATE_INCOMPLETE;
    objectType = t.keyType;
    // 0 means the type has no length of its own. RC2 and generic secrets then need CKA_VALUE_LEN:
    // 16 is taken, 25 exceeds the row's 24 and gives CKR_KEY_SIZE_RANGE.
    const size_t fixed = PKCS11TypedSecretKey::valueLengthFor(objectType);
    if (fixed) {
      if (t.valueLength && t.valueLength != fixed) return CKR_KEY_SIZE_RANGE;
      length = fixed;
    } else if (objectType == CKK_RC2 || objectType == CKK_GENERIC_SECRET) {
      if (!t.valueLength) return CKR_TEMPLATE_INCOMPLETE;
      if (t.valueLength > row->maxLength) return CKR_KEY_SIZE_RANGE;
      length = t.valueLength;
    } else {
      return CKR_TEMPLATE_INCONSISTENT;
    }
  } else {
    if (t.typed && t.keyType != row->accepted[0] && t.keyType != row->accepted[1])
      return CKR_TEMPLATE_INCONSISTENT;
    // For a 24-byte DES3 row, no length gives 24 and a length of 16 is refused. The RC2 generation
    // row needs a length from 1 to 128.
    const bool fixed = row->minLength == row->maxLength;
    if (!fixed && t.valueLength == 0) return CKR_TEMPLATE_INCONSISTENT;
    if (t.valueLength && (t.valueLength < row->minLength || t.valueLength > row->maxLength))
      return CKR_KEY_SIZE_RANGE;
    length = fixed ? row->minLength : t.valueLength;
  }

  // The key.
  WipedBytes value, iv;
  if (row->source != Source::kRandom) {
    rv = passwordKey(*row, pMechanism, objectType, length, &value, &iv);
    if (rv != CKR_OK) return rv;
  } else if (isDes(objectType)) {
    std::unique_ptr<DesKeyBase> key;
    if (objectType == CKK_DES) key.reset(new DESKey());
    if (objectType == CKK_DES2) key.reset(new DES2Key());
    if (objectType == CKK_DES3) key.reset(new DES3Key());
    if (!key->generate(random_.get())) return CKR_FUNCTION_FAILED;
    // The array passes to adopt, which frees it. DES rows have fixed lengths, so length matches
    // the key's 8, 16 or 24 bytes.
    uint8_t* bytes = key->getKeyBytes();
    if (!bytes) return CKR_FUNCTION_FAILED;
    adopt(bytes, length, &value);
  } else {
    std::vector<uint8_t> bytes(length);
    if (!random_->fill(bytes.data(), static_cast<int32_t>(length))) return CKR_FUNCTION_FAILED;
    value.assign(bytes.data(), length);
    OPENSSL_cleanse(bytes.data(), length);
  }

  // The object: class, type and value first, then the caller's template;
  // not modifiable unless asked.
  std::unique_ptr<PKCS11Object> made;
  rv = t.build(CKO_SECRET_KEY, objectType, value, &made);
  if (rv != CKR_OK) return rv;
  // The marks must be set before placeObject, which takes the object over and stores a token
  // object at once.
  made->markLocal();
  made->markNeverRevealed();
  rv =
      placeObject(*s, hSession, free, std::move(made), t.isToken, t.isPrivate, t.modifiable, phKey);
  if (rv != CKR_OK) return rv;
  // Filled only by the PBE rows, whose parameter passwordKey has already checked to be a
  // PbeParams. After any failure the caller's IV buffer is untouched.
  if (!iv.empty())
    std::memcpy(static_cast<PbeParams*>(pMechanism->pParameter)->pInitVector, iv.data(), iv.size());
  return CKR_OK;
}

}  // namespace softtoken
