/*
 * Turns an object's attributes into a flat byte record and back. Both directions walk the same
 * per-class attribute list, and the record holds no tags, so position alone says which attribute a
 * value belongs to. Writing measures first and then fills storage reserved once; reading fills a
 * freshly made object, completes and seals it, then encodes it again and accepts the input only if
 * the bytes are identical.
 */
#include "ObjectRecords.h"

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace softtoken {

// The one place that touches the object's attributes_, sealed_ and completion steps; the functions
// below go through it.
struct RecordAccess {
  using Attribute = PKCS11Object::Attribute;
  // Null for an attribute the object does not have. The pointer leads into the object's own map
  // and is valid only as long as that entry.
  static const Attribute* find(const PKCS11Object& o, CK_ATTRIBUTE_TYPE t) {
    auto it = o.attributes_.find(t);
    return it == o.attributes_.end() ? nullptr : &it->second;
  }
  static Attribute* find(PKCS11Object& o, CK_ATTRIBUTE_TYPE t) {
    auto it = o.attributes_.find(t);
    return it == o.attributes_.end() ? nullptr : &it->second;
  }
  // The order matters: derived values are refreshed before completeness is judged, and the object
  // is sealed last, so one that fails the check stays unsealed.
  static CK_RV finish(PKCS11Object& o) {
    o.refreshDerived();
    CK_RV rv = o.checkComplete();
    if (rv != CKR_OK) return rv;
    o.sealed_ = true;
    return CKR_OK;
  }
};

namespace {

using Order = std::vector<CK_ATTRIBUTE_TYPE>;

void append(Order* order, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  order->insert(order->end(), types);
}

// The record order of a class, own attributes first.
Order orderFor(CK_OBJECT_CLASS cls) {
  Order o;
  switch (cls) {
    case CKO_DATA: append(&o, {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE}); break;
    case CKO_CERTIFICATE:
      append(&o,
             {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_CERTIFICATE_TYPE});
      break;
    case CKO_PUBLIC_KEY:
      append(&o, {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
      append(&o, {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP});
      break;
    case CKO_PRIVATE_KEY:
      append(&o, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                  CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
      append(&o, {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                  CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_SECONDARY_AUTH,
                  CKA_AUTH_PIN_FLAGS});
      break;
    case CKO_SECRET_KEY:
      append(&o, {CKA_VALUE, CKA_VALUE_LEN});
      append(&o, {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP,
                  CKA_UNWRAP, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
      break;
    default: return {};
  }
  // Certificates are left out here because their type, subject and ID are already in their own
  // list.
  if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY)
    append(&o, {CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL});
  append(&o, {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL});
  return o;
}

// The top byte goes first: 0x0102 in 4 bytes becomes 00 00 01 02. n may be at most 8, or the shift
// would exceed the width of v.
void appendBigEndian(std::vector<uint8_t>* out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The record's length, so that it is written into storage reserved once:
// a vector that grows would leave copies of key values in the blocks it
// lets go. 0 when an attribute of the order is missing.
size_t encodedSize(const PKCS11Object& object, const Order& order) {
  size_t n = 0;
  for (CK_ATTRIBUTE_TYPE t : order) {
    const RecordAccess::Attribute* a = RecordAccess::find(object, t);
    if (!a) return 0;
    // For example, a boolean, a number and a 5-byte label take 1 + 8 + (4 + 5) = 18 bytes. These
    // sizes must match what encodeRecord appends, or the reserved storage would be outgrown.
    switch (a->rule.kind) {
      case AttributeKind::kBool: n += 1; break;
      case AttributeKind::kUlong: n += 8; break;
      case AttributeKind::kBytes:
      case AttributeKind::kDate: n += 4 + a->value.size(); break;
    }
  }
  return n;
}

}  // namespace

bool encodeRecord(const PKCS11Object& object, WipedBytes* out) {
  const Order order = orderFor(object.objectClass());
  const size_t size = encodedSize(object, order);
  if (size == 0) return false;
  std::vector<uint8_t> r;
  r.reserve(size);
  bool ok = true;
  for (CK_ATTRIBUTE_TYPE t : order) {
    const RecordAccess::Attribute* a = RecordAccess::find(object, t);
    if (!a) {
      ok = false;
      break;
    }
    const WipedBytes& v = a->value;
    switch (a->rule.kind) {
      case AttributeKind::kBool: r.push_back(v.size() == 1 && v.data()[0] ? 1 : 0); break;
      case AttributeKind::kUlong: {
        // Stays 0 if the stored value does not have the size of a CK_ULONG.
        CK_ULONG u = 0;
        if (v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
        appendBigEndian(&r, u, 8);
        break;
      }
      case AttributeKind::kBytes:
      case AttributeKind::kDate:
        if (v.size() > UINT32_MAX) ok = false;
        appendBigEndian(&r, v.size(), 4);
        r.insert(r.end(), v.data(), v.data() + v.size());
        break;
    }
  }
  if (ok) out->assign(r.data(), r.size());
  // Runs on failure too, since r may already hold key values by then.
  if (!r.empty()) OPENSSL_cleanse(r.data(), r.size());
  return ok;
}

CK_RV decodeRecord(CK_OBJECT_CLASS cls, CK_ULONG subtype, const uint8_t* data, size_t n,
                   std::unique_ptr<PKCS11Object>* out) {
  CK_ULONG typeValue = subtype;
  CK_ATTRIBUTE tmpl[2] = {
      {CKA_CLASS, &cls, sizeof cls},
      {cls == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE, &typeValue, sizeof typeValue}};
  std::unique_ptr<PKCS11Object> object;
  CK_RV rv = PKCS11Object::make(tmpl, 2, &object, true);
  if (rv != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
  size_t at = 0;
  for (CK_ATTRIBUTE_TYPE t : orderFor(cls)) {
    RecordAccess::Attribute* a = RecordAccess::find(*object, t);
    if (!a) return CKR_DEVICE_ERROR;
    switch (a->rule.kind) {
      case AttributeKind::kBool:
        // at never exceeds n, so n - at cannot wrap around; each read is checked before at moves
        // on.
        if (n - at < 1 || data[at] > 1) return CKR_DEVICE_ERROR;
        a->value.assign(data + at, 1);
        at += 1;
        break;
      case AttributeKind::kUlong: {
        if (n - at < 8) return CKR_DEVICE_ERROR;
        const uint64_t v = readBigEndian(data + at, 8);
        const CK_ULONG u = static_cast<CK_ULONG>(v);
        // Where CK_ULONG has 32 bits, a larger stored number would be cut short by the cast and is
        // refused instead.
        if (u != v) return CKR_DEVICE_ERROR;
        if ((t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE) && u != subtype)
          return CKR_DEVICE_ERROR;
        a->value.assign(reinterpret_cast<const uint8_t*>(&u), sizeof u);
        at += 8;
        break;
      }
      case AttributeKind::kBytes:
      case AttributeKind::kDate: {
        if (n - at < 4) return CKR_DEVICE_ERROR;
        const uint64_t len = readBigEndian(data + at, 4);
        at += 4;
        // Comparing with the bytes left avoids the sum at + len, which could overflow where size_t
        // has 32 bits.
        if (len > n - at) return CKR_DEVICE_ERROR;
        if (a->rule.kind == AttributeKind::kDate && len != 0 && len != 8) return CKR_DEVICE_ERROR;
        a->value.assign(data + at, len);
        at += len;
        break;
      }
    }
  }
  if (at != n) return CKR_DEVICE_ERROR;
  rv = RecordAccess::finish(*object);
  if (rv != CKR_OK) return CKR_DEVICE_ERROR;
  // Values that follow others (modulus bits, value length) must be the
  // ones stored: the record is exactly what the object writes.
  WipedBytes again;
  if (!encodeRecord(*object, &again) || again.size() != n ||
      std::memcmp(again.data(), data, n) != 0)
    return CKR_DEVICE_ERROR;
  *out = std::move(object);
  // The caller's pointer is set only on this path; each earlier return leaves it untouched.
  return CKR_OK;
}

}  // namespace softtoken
