/*
 * Gives each kind of token object its table of attributes and passes reads and changes of them
 * through the rule stored beside each value. The constructors fill the table from the base class
 * down, so an object holds its defaults before a template touches it. Creation takes two steps:
 * make picks the concrete class from the template, and applied then runs the same template over a
 * clone of that object. Later changes go through applied too, which hands back a new object. The
 * RSA accessors build their keys lazily from the stored bytes and keep the outcome, failure
 * included.
 */
#include "SoftObjects.h"

#include <cstring>

#include "BigInteger.h"
#include "Key.h"
#include "SymmetricCore.h"

namespace softtoken {

WipedBytes& WipedBytes::operator=(const WipedBytes& o) {
  if (this != &o) assign(o.v_.data(), o.v_.size());
  return *this;
}

void WipedBytes::clear() {
  // The wipe must come before the vector's clear, which only sets the size to zero and leaves the
  // old bytes in the buffer.
  if (!v_.empty()) orvo::core::wipe(v_.data(), v_.size());
  v_.clear();
}

void WipedBytes::assign(const uint8_t* p, size_t n) {
  // The new bytes are copied before the old ones are wiped, so p may point into this object's own
  // buffer, and a failed allocation leaves the old value in place.
  std::vector<uint8_t> fresh(p, p + n);
  clear();
  v_.swap(fresh);
}

namespace {

using Kind = PKCS11Object::Kind;
using Rule = PKCS11Object::Rule;

// The fields after the kind are creationOnly, neverSet and secret, in that order.
constexpr Rule kCreationOnlyBool{Kind::kBool, true, false, false};
constexpr Rule kNeverSetBool{Kind::kBool, false, true, false};
constexpr Rule kSecretBytes{Kind::kBytes, false, false, true};

// Returns false only for a malformed entry. A missing one gives true with *found false, which lets
// make tell an invalid value from an incomplete template. When the type occurs twice, the last
// entry wins.
bool findUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool* found,
               CK_ULONG* value) {
  *found = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type != type) continue;
    if (!tmpl[i].pValue || tmpl[i].ulValueLen != sizeof(CK_ULONG)) return false;
    // Copied bytewise because the caller's pointer need not be aligned for a CK_ULONG.
    std::memcpy(value, tmpl[i].pValue, sizeof(CK_ULONG));
    *found = true;
  }
  return true;
}

}  // namespace

PKCS11Object::PKCS11Object(CK_OBJECT_CLASS cls, CK_ULONG subtype)
    : objectClass_(cls), subtype_(subtype) {
  // The class is stored as an ordinary attribute as well, so reads and searches find it and setOne
  // can compare a template's CKA_CLASS with it.
  declareUlong(CKA_CLASS, cls, Rule{Kind::kUlong, true, false, false});
}

PKCS11Object::~PKCS11Object() = default;

// Declaring a type again replaces both its rule and its value, so a derived constructor could
// override what a base declared. Without a default the value starts empty.
void PKCS11Object::declare(CK_ATTRIBUTE_TYPE type, Rule rule, const uint8_t* def, size_t n) {
  Attribute& a = attributes_[type];
  a.rule = rule;
  a.value.assign(def, n);
}

void PKCS11Object::declareBool(CK_ATTRIBUTE_TYPE type, bool def, Rule rule) {
  // Forced here because a default Rule has the kind kBytes, which would make setOne check the
  // wrong length and boolValue refuse the attribute.
  rule.kind = Kind::kBool;
  const CK_BBOOL b = def ? CK_TRUE : CK_FALSE;
  declare(type, rule, &b, 1);
}

void PKCS11Object::declareBytes(CK_ATTRIBUTE_TYPE type, Rule rule) { declare(type, rule); }

void PKCS11Object::declareUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG def, Rule rule) {
  rule.kind = Kind::kUlong;
  // The value is kept in the machine's own CK_ULONG layout, so it can be compared with and copied
  // to caller buffers byte for byte.
  declare(type, rule, reinterpret_cast<const uint8_t*>(&def), sizeof def);
}

// Writes past the rules of setOne, which is how derived values marked neverSet get updated. An
// undeclared type is ignored.
void PKCS11Object::setUlongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  auto it = attributes_.find(type);
  if (it != attributes_.end())
    it->second.value.assign(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

void PKCS11Object::markLocal() { setFlag(CKA_LOCAL, true); }

void PKCS11Object::setFlag(CK_ATTRIBUTE_TYPE type, bool value) {
  auto it = attributes_.find(type);
  if (it == attributes_.end() || it->second.rule.kind != Kind::kBool) return;
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  it->second.value.assign(&b, 1);
}

// Takes a snapshot of the current values, so it belongs after the template has been applied. With
// CKA_SENSITIVE true and CKA_EXTRACTABLE false both history flags become true. Turning
// CKA_SENSITIVE on in a later change does not raise CKA_ALWAYS_SENSITIVE, since applied does not
// call this.
void PKCS11Object::markNeverRevealed() {
  bool sensitive = false, extractable = true;
  if (boolValue(CKA_SENSITIVE, &sensitive)) setFlag(CKA_ALWAYS_SENSITIVE, sensitive);
  if (boolValue(CKA_EXTRACTABLE, &extractable)) setFlag(CKA_NEVER_EXTRACTABLE, !extractable);
}

bool PKCS11Object::has(CK_ATTRIBUTE_TYPE type) const { return attributes_.count(type) != 0; }

bool PKCS11Object::hasValue(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes_.find(type);
  return it != attributes_.end() && !it->second.value.empty();
}

// On false *value is left untouched, so callers preset it with the default they want for an object
// without the attribute.
bool PKCS11Object::boolValue(CK_ATTRIBUTE_TYPE type, bool* value) const {
  auto it = attributes_.find(type);
  if (it == attributes_.end() || it->second.rule.kind != Kind::kBool ||
      it->second.value.size() != 1)
    return false;
  *value = it->second.value.data()[0] == CK_TRUE;
  return true;
}

// The pointer refers into this object's table and must not outlive the object.
const WipedBytes* PKCS11Object::bytes(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes_.find(type);
  return it == attributes_.end() ? nullptr : &it->second.value;
}

// Either condition alone hides a secret value: a key with CKA_SENSITIVE false but CKA_EXTRACTABLE
// false is still hidden. An object that declares neither attribute counts as not sensitive and
// extractable.
bool PKCS11Object::hidden(const Attribute& a) const {
  if (!a.rule.secret) return false;
  bool sensitive = false, extractable = true;
  boolValue(CKA_SENSITIVE, &sensitive);
  boolValue(CKA_EXTRACTABLE, &extractable);
  return sensitive || !extractable;
}

std::unique_ptr<PKCS11Object> PKCS11Object::clone() const {
  // blank gives an object of the same concrete class, so the virtual checks still fit. The cached
  // RSA key is deliberately not carried over: applied goes on to change the copy's attributes, and
  // the copy must build its key from those.
  std::unique_ptr<PKCS11Object> copy(blank());
  copy->attributes_ = attributes_;
  copy->sealed_ = sealed_;
  return copy;
}

// Only chooses the class; apart from class and type, no template value is read or stored here. The
// caller still has to run applied with kCreate to fill in the values and check completeness.
CK_RV PKCS11Object::make(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         std::unique_ptr<PKCS11Object>* out, bool withRc2) {
  bool found = false;
  CK_ULONG cls = 0, type = 0;
  if (!findUlong(tmpl, count, CKA_CLASS, &found, &cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!found) return CKR_TEMPLATE_INCOMPLETE;
  CK_ATTRIBUTE_TYPE typeAttribute = CKA_KEY_TYPE;
  if (cls == CKO_CERTIFICATE) typeAttribute = CKA_CERTIFICATE_TYPE;
  // Data objects have no type attribute, so they are done before the type lookup that would call
  // the template incomplete.
  if (cls == CKO_DATA) {
    out->reset(new PKCS11Data());
    return CKR_OK;
  }
  if (cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY &&
      cls != CKO_SECRET_KEY)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!findUlong(tmpl, count, typeAttribute, &found, &type)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!found) return CKR_TEMPLATE_INCOMPLETE;
  PKCS11Object* made = nullptr;
  if (cls == CKO_CERTIFICATE) {
    if (type == CKC_X_509) made = new PKCS11PublicKeyCertificate();
    if (type == CKC_VENDOR_DEFINED) made = new PKCS11VendorDefinedCertificate();
  } else if (cls == CKO_PUBLIC_KEY) {
    if (type == CKK_RSA) made = new PKCS11RSAPublicKey();
  } else if (cls == CKO_PRIVATE_KEY) {
    if (type == CKK_RSA) made = new PKCS11RSAPrivateKey();
  } else if (type == CKK_GENERIC_SECRET) {
    made = new PKCS11GenericSecretKey();
  } else if (type == CKK_DES) {
    made = new PKCS11DESSecretKey();
  } else if (type == CKK_DES2) {
    made = new PKCS11DES2SecretKey();
  } else if (type == CKK_DES3) {
    made = new PKCS11DES3SecretKey();
  } else if (type == CKK_RC2 && withRc2) {
    made = new PKCS11RC2SecretKey();
  }
  // Still null when the class is served but the type is not, such as a public key that is not RSA,
  // or RC2 without withRc2.
  if (!made) return CKR_ATTRIBUTE_VALUE_INVALID;
  out->reset(made);
  return CKR_OK;
}

// Checks and stores one entry. The length checks come before the rules, so a CKA_LOCAL entry of
// the wrong size gives CKR_ATTRIBUTE_VALUE_INVALID and one of the right size
// CKR_ATTRIBUTE_READ_ONLY. They also make the later reads through p and attr.value stay in bounds.
CK_RV PKCS11Object::setOne(const CK_ATTRIBUTE& a, ApplyMode mode) {
  auto it = attributes_.find(a.type);
  if (it == attributes_.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
  Attribute& attr = it->second;
  if (a.ulValueLen && !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
  switch (attr.rule.kind) {
    case Kind::kBool:
      if (a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Kind::kUlong:
      if (a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Kind::kDate:
      // An empty date is valid and means that none is set.
      if (a.ulValueLen != 0 && a.ulValueLen != sizeof(CK_DATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Kind::kBytes:
      // The limit is 16777216 bytes, which also keeps a length within uint32_t for the casts made
      // when RSA keys are built.
      if (a.ulValueLen > (1u << 24)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
  }
  if (attr.rule.neverSet) return CKR_ATTRIBUTE_READ_ONLY;
  const uint8_t* p = static_cast<const uint8_t*>(a.pValue);
  const bool identity =
      a.type == CKA_CLASS || a.type == CKA_KEY_TYPE || a.type == CKA_CERTIFICATE_TYPE;
  // Class and type are fixed by the object's C++ class, so a creation template may only repeat
  // them. As make uses the last duplicate, an earlier entry with another value fails here as
  // inconsistent.
  if (identity) {
    if (mode != ApplyMode::kCreate) return CKR_ATTRIBUTE_READ_ONLY;
    if (std::memcmp(p, attr.value.data(), sizeof(CK_ULONG)) != 0) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  if (attr.rule.creationOnly) {
    const bool copyMayChange =
        a.type == CKA_TOKEN || a.type == CKA_PRIVATE || a.type == CKA_MODIFIABLE;
    if (mode == ApplyMode::kSet || (mode == ApplyMode::kCopy && !copyMayChange))
      return CKR_ATTRIBUTE_READ_ONLY;
    // A copy may turn a public object private but not the reverse. Any byte other than CK_TRUE
    // counts as false.
    if (mode == ApplyMode::kCopy && a.type == CKA_PRIVATE && attr.value.data()[0] == CK_TRUE &&
        p[0] != CK_TRUE)
      return CKR_TEMPLATE_INCONSISTENT;
  }
  // Creation may choose either value freely; afterwards these two flags move one way only.
  // Repeating the current value is accepted.
  if (attr.rule.kind == Kind::kBool && mode != ApplyMode::kCreate) {
    const bool now = attr.value.data()[0] == CK_TRUE, wanted = p[0] == CK_TRUE;
    if (a.type == CKA_SENSITIVE && now && !wanted) return CKR_ATTRIBUTE_READ_ONLY;
    if (a.type == CKA_EXTRACTABLE && !now && wanted) return CKR_ATTRIBUTE_READ_ONLY;
  }
  attr.value.assign(p, a.ulValueLen);
  return CKR_OK;
}

// Must run after all entries are applied, because it reads the resulting value of the use.
// Example: creating a private key with only CKA_SIGN false turns CKA_SIGN_RECOVER from its default
// true to false, while a later kSet of CKA_SIGN to true leaves CKA_SIGN_RECOVER as it is.
void PKCS11Object::followUse(const CK_ATTRIBUTE* tmpl, CK_ULONG count, ApplyMode mode,
                             CK_ATTRIBUTE_TYPE use, CK_ATTRIBUTE_TYPE recoverUse) {
  bool value = false, named = false, recoverNamed = false;
  // Secret keys declare CKA_SIGN and CKA_VERIFY but no recover forms, so they leave here.
  if (!boolValue(use, &value) || !has(recoverUse)) return;
  for (CK_ULONG i = 0; i < count; ++i) {
    named |= tmpl[i].type == use;
    recoverNamed |= tmpl[i].type == recoverUse;
  }
  if (recoverNamed) return;
  // A new key takes the use's value; a key changed or copied only loses
  // the recover form with the use.
  if (mode == ApplyMode::kCreate || (named && !value)) setFlag(recoverUse, value);
}

CK_RV PKCS11Object::applied(const CK_ATTRIBUTE* tmpl, CK_ULONG count, ApplyMode mode,
                            std::unique_ptr<PKCS11Object>* out) const {
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<PKCS11Object> copy = clone();
  // Entries act in template order, and each sees the effect of those before it: under kSet,
  // CKA_EXTRACTABLE false followed by true in one template is refused. Any failure drops the copy
  // and leaves *out alone.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = copy->setOne(tmpl[i], mode);
    if (rv != CKR_OK) return rv;
  }
  copy->followUse(tmpl, count, mode, CKA_SIGN, CKA_SIGN_RECOVER);
  copy->followUse(tmpl, count, mode, CKA_VERIFY, CKA_VERIFY_RECOVER);
  // Derived values are refreshed after the last change to their sources, and only a copy that then
  // passes checkComplete is sealed and handed out.
  copy->refreshDerived();
  CK_RV rv = copy->checkComplete();
  if (rv != CKR_OK) return rv;
  copy->sealed_ = true;
  *out = std::move(copy);
  return CKR_OK;
}

// Every entry is processed even after a failure, and the return code is picked at the end: unknown
// before sensitive before too small. Asking a sensitive RSA key for CKA_LABEL and CKA_PRIME_1
// fills in the label, marks the prime unavailable and returns CKR_ATTRIBUTE_SENSITIVE.
CK_RV PKCS11Object::GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  bool unknown = false, sensitive = false, small = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    auto it = attributes_.find(a.type);
    if (it == attributes_.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      unknown = true;
      continue;
    }
    // Tested before the null pointer case, so a size query does not give away the length of a
    // hidden value either.
    if (hidden(it->second)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      sensitive = true;
      continue;
    }
    const WipedBytes& v = it->second.value;
    // A null buffer asks for the length only.
    if (!a.pValue) {
      a.ulValueLen = v.size();
    } else if (a.ulValueLen < v.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      small = true;
    } else {
      if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
      a.ulValueLen = v.size();
    }
  }
  if (unknown) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
  if (small) return CKR_BUFFER_TOO_SMALL;
  return CKR_OK;
}

bool PKCS11Object::matches(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    auto it = attributes_.find(tmpl[i].type);
    // A hidden attribute never matches, even with the right value; otherwise a search could be
    // used to confirm guesses of a secret.
    if (it == attributes_.end() || hidden(it->second)) return false;
    const WipedBytes& v = it->second.value;
    // Equal lengths are needed before the memcmp below, which reads v.size() bytes from the
    // caller's buffer.
    if (tmpl[i].ulValueLen != v.size()) return false;
    if (v.empty()) continue;
    if (!tmpl[i].pValue || std::memcmp(tmpl[i].pValue, v.data(), v.size()) != 0) return false;
  }
  return true;
}

// A data object with a 5-byte label and its other byte values empty counts 3 for its booleans, 9
// for the label and 4 for each of the three empty values, 24 in all.
CK_ULONG PKCS11Object::recordSize() const {
  CK_ULONG size = 0;
  for (const auto& [type, a] : attributes_) {
    if (type == CKA_CLASS) continue;  // kept beside the record
    switch (a.rule.kind) {
      case Kind::kBool: size += 1; break;
      case Kind::kUlong: size += sizeof(CK_ULONG); break;
      // Dates are counted like byte values, with 4 for the length even when empty.
      default: size += 4 + a.value.size();
    }
  }
  return size;
}

namespace {

bool toBig(const WipedBytes* b, BigInteger* out) {
  // Missing parts are no error because checkComplete does not require the primes, their exponents
  // or the coefficient of a private key.
  if (!b || b->empty()) return true;  // absent: zero
  return out->setBytes(b->data(), static_cast<uint32_t>(b->size()));
}

}  // namespace

const RSAPrivateKey* PKCS11Object::rsaPrivateKey() const {
  if (objectClass_ != CKO_PRIVATE_KEY || subtype_ != CKK_RSA) return nullptr;
  if (!keyTried_) {
    // Set before the attempt, so a key that cannot be built is not tried again on each call. The
    // cached result does not follow later attribute changes; applied avoids that by working on a
    // clone with an empty cache.
    keyTried_ = true;
    // The order must match the argument order of the RSAPrivateKey constructor below.
    static constexpr CK_ATTRIBUTE_TYPE kParts[8] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    BigInteger part[8];
    for (int i = 0; i < 8; ++i)
      if (!toBig(bytes(kParts[i]), &part[i])) return nullptr;
    privateKey_ = std::make_shared<RSAPrivateKey>(part[0], part[1], part[2], part[3], part[4],
                                                  part[5], part[6], part[7]);
    // The key is usable only when its private operation works.
    const uint32_t k = privateKey_->getModulusLength();
    // The trial runs on a block of k zero bytes, and its output is discarded. If it fails, the
    // pointer is reset and later calls return null.
    std::vector<uint8_t> in(k, 0), out(k, 0);
    if (k == 0 || !privateKey_->privateOperationBytes(in.data(), out.data())) privateKey_.reset();
  }
  return privateKey_.get();
}

const RSAPublicKey* PKCS11Object::rsaPublicKey() const {
  if (objectClass_ != CKO_PUBLIC_KEY || subtype_ != CKK_RSA) return nullptr;
  if (!keyTried_) {
    keyTried_ = true;
    const WipedBytes* n = bytes(CKA_MODULUS);
    const WipedBytes* e = bytes(CKA_PUBLIC_EXPONENT);
    auto key = std::make_shared<RSAPublicKey>();
    // The key is published only after both setters succeed, so a half-filled key is not kept.
    if (n && e && !n->empty() && !e->empty() &&
        key->setModulusBytes(n->data(), static_cast<uint32_t>(n->size())) &&
        key->setPublicExponentBytes(e->data(), static_cast<uint32_t>(e->size())) &&
        key->getModulusLength() > 0)
      publicKey_ = key;
  }
  return publicKey_.get();
}

PKCS11Storage::PKCS11Storage(CK_OBJECT_CLASS cls, CK_ULONG subtype) : PKCS11Object(cls, subtype) {
  declareBool(CKA_TOKEN, false, kCreationOnlyBool);
  declareBool(CKA_PRIVATE, false, kCreationOnlyBool);
  declareBool(CKA_MODIFIABLE, true, kCreationOnlyBool);
  declareBytes(CKA_LABEL);
}

PKCS11Data::PKCS11Data() : PKCS11Storage(CKO_DATA, 0) {
  declareBytes(CKA_APPLICATION);
  declareBytes(CKA_OBJECT_ID);
  declareBytes(CKA_VALUE);
}

PKCS11Certificate::PKCS11Certificate(CK_CERTIFICATE_TYPE type)
    : PKCS11Storage(CKO_CERTIFICATE, type) {
  // Holds the same type as subtype(), which lets setOne check that a creation template names the
  // type the object was made for.
  declareUlong(CKA_CERTIFICATE_TYPE, type, Rule{Kind::kUlong, true, false, false});
  declareBytes(CKA_SUBJECT);
  declareBytes(CKA_ID);
  declareBytes(CKA_ISSUER);
  declareBytes(CKA_SERIAL_NUMBER);
  declareBytes(CKA_VALUE);
}

PKCS11PublicKeyCertificate::PKCS11PublicKeyCertificate() : PKCS11Certificate(CKC_X_509) {}
PKCS11VendorDefinedCertificate::PKCS11VendorDefinedCertificate()
    : PKCS11Certificate(CKC_VENDOR_DEFINED) {}

PKCS11Key::PKCS11Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) : PKCS11Storage(cls, type) {
  declareUlong(CKA_KEY_TYPE, type, Rule{Kind::kUlong, true, false, false});
  declareBytes(CKA_ID);
  // Declared directly with the kind kDate, so that setOne limits the length; both dates start
  // empty.
  declare(CKA_START_DATE, Rule{Kind::kDate, false, false, false});
  declare(CKA_END_DATE, Rule{Kind::kDate, false, false, false});
  declareBool(CKA_DERIVE, false);
  declareBool(CKA_LOCAL, false, kNeverSetBool);
}

PKCS11PublicKey::PKCS11PublicKey(CK_KEY_TYPE type) : PKCS11Key(CKO_PUBLIC_KEY, type) {
  declareBytes(CKA_SUBJECT);
  declareBool(CKA_ENCRYPT, true);
  declareBool(CKA_VERIFY, true);
  declareBool(CKA_VERIFY_RECOVER, true);
  declareBool(CKA_WRAP, true);
}

PKCS11RSAPublicKey::PKCS11RSAPublicKey() : PKCS11PublicKey(CKK_RSA) {
  declareBytes(CKA_MODULUS);
  // Stays 0 until refreshDerived computes it from the modulus.
  declareUlong(CKA_MODULUS_BITS, 0, Rule{Kind::kUlong, false, true, false});
  declareBytes(CKA_PUBLIC_EXPONENT);
}

// Counts the modulus bits from the highest set bit. For the bytes 00 01 00 01 one leading zero is
// skipped, leaving 3 * 8 = 24, and the top byte 01 needs 7 shifts to reach 0x80, giving 17. A
// missing or all-zero modulus gives 0.
void PKCS11RSAPublicKey::refreshDerived() {
  const WipedBytes* n = bytes(CKA_MODULUS);
  size_t i = 0;
  while (n && i < n->size() && n->data()[i] == 0) ++i;  // leading zeros do not count
  CK_ULONG bits = 0;
  if (n && i < n->size()) {
    bits = (n->size() - i) * 8;
    // Ends because the skip above guarantees that the top byte is not zero.
    for (uint8_t top = n->data()[i]; !(top & 0x80); top <<= 1) --bits;
  }
  setUlongValue(CKA_MODULUS_BITS, bits);
}

CK_RV PKCS11RSAPublicKey::checkComplete() const {
  return hasValue(CKA_MODULUS) && hasValue(CKA_PUBLIC_EXPONENT) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

PKCS11PrivateKey::PKCS11PrivateKey(CK_KEY_TYPE type) : PKCS11Key(CKO_PRIVATE_KEY, type) {
  declareBytes(CKA_SUBJECT);
  declareBool(CKA_SENSITIVE, false);
  declareBool(CKA_DECRYPT, true);
  declareBool(CKA_SIGN, true);
  declareBool(CKA_SIGN_RECOVER, true);
  declareBool(CKA_UNWRAP, true);
  declareBool(CKA_EXTRACTABLE, true);
  // Both history flags start false and become true only through setFlag or markNeverRevealed, as
  // setOne refuses them.
  declareBool(CKA_ALWAYS_SENSITIVE, false, kNeverSetBool);
  declareBool(CKA_NEVER_EXTRACTABLE, false, kNeverSetBool);
  declareBool(CKA_SECONDARY_AUTH, false);
  declareUlong(CKA_AUTH_PIN_FLAGS, 0, Rule{Kind::kUlong, false, true, false});
}

PKCS11RSAPrivateKey::PKCS11RSAPrivateKey() : PKCS11PrivateKey(CKK_RSA) {
  // Modulus and public exponent carry no secret rule, so they stay readable on a sensitive key.
  declareBytes(CKA_MODULUS);
  declareBytes(CKA_PUBLIC_EXPONENT);
  declareBytes(CKA_PRIVATE_EXPONENT, kSecretBytes);
  declareBytes(CKA_PRIME_1, kSecretBytes);
  declareBytes(CKA_PRIME_2, kSecretBytes);
  declareBytes(CKA_EXPONENT_1, kSecretBytes);
  declareBytes(CKA_EXPONENT_2, kSecretBytes);
  declareBytes(CKA_COEFFICIENT, kSecretBytes);
}

// The five remaining components may be absent; rsaPrivateKey then passes them on as zero.
CK_RV PKCS11RSAPrivateKey::checkComplete() const {
  return hasValue(CKA_MODULUS) && hasValue(CKA_PUBLIC_EXPONENT) && hasValue(CKA_PRIVATE_EXPONENT)
             ? CKR_OK
             : CKR_TEMPLATE_INCOMPLETE;
}

PKCS11SecretKey::PKCS11SecretKey(CK_KEY_TYPE type) : PKCS11Key(CKO_SECRET_KEY, type) {
  declareBool(CKA_SENSITIVE, false);
  declareBool(CKA_ENCRYPT, true);
  declareBool(CKA_DECRYPT, true);
  declareBool(CKA_SIGN, true);
  declareBool(CKA_VERIFY, true);
  declareBool(CKA_WRAP, true);
  declareBool(CKA_UNWRAP, true);
  declareBool(CKA_EXTRACTABLE, true);
  declareBool(CKA_ALWAYS_SENSITIVE, false, kNeverSetBool);
  declareBool(CKA_NEVER_EXTRACTABLE, false, kNeverSetBool);
  declareBytes(CKA_VALUE, kSecretBytes);
  // Not marked secret, so the length can be read even when CKA_VALUE is hidden.
  declareUlong(CKA_VALUE_LEN, 0, Rule{Kind::kUlong, false, true, false});
}

void PKCS11SecretKey::refreshDerived() {
  const WipedBytes* v = bytes(CKA_VALUE);
  setUlongValue(CKA_VALUE_LEN, v ? v->size() : 0);
}

// The length rule comes from the key type: 16 bytes pass for CKK_DES2 but give
// CKR_ATTRIBUTE_VALUE_INVALID for CKK_DES3. RC2 has only an upper bound, and a generic secret may
// have any length above zero.
CK_RV PKCS11SecretKey::checkComplete() const {
  const WipedBytes* v = bytes(CKA_VALUE);
  if (!v || v->empty()) return CKR_TEMPLATE_INCOMPLETE;
  const size_t fixed = PKCS11TypedSecretKey::valueLengthFor(subtype());
  if (fixed && v->size() != fixed) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (subtype() == CKK_RC2 && v->size() > orvo::core::kRc2MaxKeyBytes)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

size_t PKCS11TypedSecretKey::valueLengthFor(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_DES: return 8;
    case CKK_DES2: return 16;
    case CKK_DES3: return 24;
    // Zero tells checkComplete that the type has no fixed length, so a new fixed-length type must
    // be added to this switch to be enforced.
    default: return 0;
  }
}

}  // namespace softtoken
