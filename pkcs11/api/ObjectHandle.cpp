/*
 * Answers attribute reads, updates and searches for one object from the attribute template it
 * owns, and translates PKCS#11 constants to and from the card layer's codes. Reads go through
 * Deliver, which applies the length-query and short-buffer rules. A search asks the object for its
 * own values through GetAttributeValue, so default and derived answers take part in matching. An
 * update merges into a new template and swaps it in. Only the handle counter is atomic; the
 * template pointer and count change without a lock, so the caller has to serialise access to an
 * object.
 */
#include "ObjectHandle.h"

#include "CKTemplate.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

std::atomic<CK_ULONG> g_handleCounter{0};

// Delivers one value into the caller's entry by the PKCS#11 rules.
CK_RV Deliver(CK_ATTRIBUTE& entry, const void* value, CK_ULONG length) {
  if (!entry.pValue) {
    entry.ulValueLen = length;
    return CKR_OK;
  }
  if (entry.ulValueLen < length) {
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The copy is skipped for length 0 because value may then be null, as for a missing label, and
  // memcpy must not be given a null pointer.
  if (length) std::memcpy(entry.pValue, value, length);
  entry.ulValueLen = length;
  return CKR_OK;
}

// Unsigned big-endian integers compared by value (leading zeros ignored).
bool SameInteger(const unsigned char* a, CK_ULONG aLen, const unsigned char* b, CK_ULONG bLen) {
  while (aLen && *a == 0) ++a, --aLen;
  while (bLen && *b == 0) ++b, --bLen;
  // 00 8F and 8F both reach this point as the single byte 8F and compare equal. Zero is stripped
  // to length 0, where memcmp is not called.
  return aLen == bLen && (aLen == 0 || std::memcmp(a, b, aLen) == 0);
}

}  // namespace

// Counting up before returning makes 1 the first value, which keeps clear of 0, the
// CK_INVALID_HANDLE of PKCS#11.
CK_ULONG CObjectHandle::NextHandleValue() { return ++g_handleCounter; }

CObjectHandle::CObjectHandle(bool sessionObject)
    : m_moduleHandle(NextHandleValue()),
      m_tokenHandle(m_moduleHandle),
      m_attributes(nullptr),
      m_count(0),
      m_sessionObject(sessionObject) {}

CObjectHandle::~CObjectHandle() {
  if (m_attributes && m_count) CK_TemplateFree(m_attributes, m_count, CK_FALSE);
}

CK_RV CObjectHandle::GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  // An object without stored attributes refuses the whole request, even for the types answered by
  // default below, and leaves the caller's entries untouched.
  if (!m_attributes || !m_count) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& e = tmpl[i];
    CK_RV rv = CKR_OK;
    // The session flag decides this answer; a CKA_TOKEN in the stored template is not consulted.
    if (e.type == CKA_TOKEN) {
      const CK_BBOOL v = m_sessionObject ? CK_FALSE : CK_TRUE;
      rv = Deliver(e, &v, 1);
    } else {
      long pos = GetAttributePos(e.type, m_attributes, m_count);
      if (pos >= 0) {
        const CK_ATTRIBUTE& s = m_attributes[pos];
        rv = Deliver(e, s.pValue, s.pValue ? s.ulValueLen : 0);
      } else if (e.type == CKA_PRIVATE) {
        const CK_BBOOL v = CK_FALSE;
        rv = Deliver(e, &v, 1);
      } else if (e.type == CKA_LABEL) {
        rv = Deliver(e, nullptr, 0);
      } else if (e.type == CKA_MODIFIABLE) {
        const CK_BBOOL v = CK_TRUE;
        rv = Deliver(e, &v, 1);
      } else {
        e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      }
    }
    // Every entry is answered; the first problem is the result.
    if (rv != CKR_OK && result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV CObjectHandle::SetAttributeValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || !count) return CKR_ARGUMENTS_BAD;
  CK_ATTRIBUTE* merged = nullptr;
  CK_ULONG mergedCount = 0;
  // The old template is released only after the merge has succeeded, so a failed merge leaves the
  // object as it was.
  if (!CK_TemplateMerge(tmpl, count, m_attributes, m_count, &merged, &mergedCount))
    return CKR_ATTRIBUTE_TYPE_INVALID;
  if (m_attributes && m_count) CK_TemplateFree(m_attributes, m_count, CK_FALSE);
  m_attributes = merged;
  m_count = mergedCount;
  return CKR_OK;
}

bool CObjectHandle::Match(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || !count) return true;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE q{tmpl[i].type, nullptr, 0};
    // The first call asks for the length and the second reads the value into a buffer of that
    // size. An attribute the object cannot answer means no match.
    if (GetAttributeValue(&q, 1) != CKR_OK) return false;
    std::vector<unsigned char> buf(q.ulValueLen);
    if (q.ulValueLen) {
      q.pValue = buf.data();
      if (GetAttributeValue(&q, 1) != CKR_OK) return false;
    }
    if (q.ulValueLen == 0) continue;  // an empty value matches anything
    const auto* want = static_cast<const unsigned char*>(tmpl[i].pValue);
    const CK_ULONG wantLen = want ? tmpl[i].ulValueLen : 0;
    if (tmpl[i].type == CKA_SERIAL_NUMBER) {
      if (!SameInteger(buf.data(), q.ulValueLen, want, wantLen)) return false;
      continue;
    }
    // The stored length is above zero here, so a null search value, counted as length 0, fails the
    // length test before memcmp sees it.
    if (wantLen != q.ulValueLen || std::memcmp(buf.data(), want, wantLen) != 0) return false;
  }
  return true;
}

extern "C" const SymKeyTypeRow g_SymKeyType2CKK[15] = {
    {SymKey_Generic, CKK_GENERIC_SECRET},
    {SymKey_DES3, CKK_DES3},
    {SymKey_DES2, CKK_DES2},
    {SymKey_DES, CKK_DES},
    {SymKey_RC2, CKK_RC2},
    {SymKey_RC4, CKK_RC4},
    {SymKey_RC5, CKK_RC5},
    {SymKey_AES, CKK_AES},
    {SymKey_CAST, CKK_CAST},
    {SymKey_CAST128, CKK_CAST128},
    {SymKey_IDEA, CKK_IDEA},
    {SymKey_CDMF, CKK_CDMF},
    {SymKey_SKIPJACK, CKK_SKIPJACK},
    {SymKey_BATON, CKK_BATON},
    {SymKey_JUNIPER, CKK_JUNIPER},
};
extern "C" const unsigned long SIZEOF_g_SymKeyType2CKK = 15;

CK_KEY_TYPE SymKeyType2CKK(unsigned char type) {
  // Bit 7 is ignored on both sides: 0x8A and 0x0A both give CKK_AES. A code without a row falls
  // back to a generic secret.
  for (const auto& row : g_SymKeyType2CKK)
    if ((row.code & 0x7F) == (type & 0x7F)) return row.keyType;
  return CKK_GENERIC_SECRET;
}

unsigned char CKK2SymKeyType(CK_KEY_TYPE keyType) {
  // The first row with this key type wins, and its code must have bit 7 clear. The fallback 0 is
  // also the code of SymKey_Generic.
  for (const auto& row : g_SymKeyType2CKK)
    if (row.keyType == keyType && !(row.code & 0x80)) return row.code;
  return 0;
}

// The result is signed so that -1 can stand for a class without a code; 0 is already taken by
// public keys.
std::int8_t ObjectClass2ObjectType(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_PUBLIC_KEY: return 0;
    case CKO_PRIVATE_KEY: return 1;
    case CKO_CERTIFICATE: return 2;
    case CKO_SECRET_KEY: return 3;
    case CKO_DATA: return 4;
    default: return -1;
  }
}

int CKAttr2AttrType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_LABEL: return 1;
    case CKA_ID: return 2;
    case CKA_SUBJECT: return 3;
    case CKA_ISSUER: return 4;
    case CKA_SERIAL_NUMBER: return 5;
    case CKA_MODULUS: return 6;
    case CKA_PUBLIC_EXPONENT: return 7;
    case CKA_VALUE: return 8;
    case CKA_APPLICATION: return 9;
    default: return 0;
  }
}

CK_RV DeliverAttributeValue(CK_ATTRIBUTE& entry, const void* value, CK_ULONG length) {
  return Deliver(entry, value, length);
}

bool SameUnsignedInteger(const unsigned char* a, CK_ULONG aLen, const unsigned char* b,
                         CK_ULONG bLen) {
  return SameInteger(a, aLen, b, bLen);
}
