/*
 * Builds and searches CK_ATTRIBUTE arrays whose values are separate heap blocks. Copy and merge
 * make arrays that own their values, and CK_TemplateFree releases them through the same ownership
 * test used when a merge replaces an entry. The look-ups all rest on GetAttributePos, so the first
 * entry of a type wins. GetAttribute and GetAttribute3 hand out pointers into the template, which
 * stay valid only as long as its values do, while GetAttribute2 copies into the caller's buffer.
 */
#include "CKTemplate.h"

#include <cstring>

namespace {

unsigned char* CopyBytes(const void* src, CK_ULONG len) {
  auto* p = new unsigned char[len];
  std::memcpy(p, src, len);
  return p;
}

void FreeValue(CK_ATTRIBUTE& a) {
  // A block is released only when its length is nonzero, so ulValueLen must not be set to 0 while
  // pValue still owns memory.
  if (a.pValue && a.ulValueLen) delete[] static_cast<unsigned char*>(a.pValue);
  a.pValue = nullptr;
  a.ulValueLen = 0;
}

// Deep copy of one entry into dst (whose value is already released).
void CopyEntry(CK_ATTRIBUTE& dst, const CK_ATTRIBUTE& src) {
  dst.type = src.type;
  if (src.pValue && src.ulValueLen) {
    dst.pValue = CopyBytes(src.pValue, src.ulValueLen);
    dst.ulValueLen = src.ulValueLen;
  } else if (src.pValue) {
    // A present but empty value becomes null with length 0, which leaves no zero-length block that
    // FreeValue would skip.
    dst.pValue = nullptr;
    dst.ulValueLen = 0;
  } else {
    dst.pValue = nullptr;
    dst.ulValueLen = src.ulValueLen;  // a length query stays a length query
  }
}

}  // namespace

extern "C" {

// ---- Templates --------------------------------------------------------------

CK_BBOOL CK_TemplateCopy(const CK_ATTRIBUTE* src, CK_ULONG count, CK_ATTRIBUTE** out) {
  if (!src || count == 0 || !out) return CK_FALSE;
  // The parentheses zero every entry, so each starts with a null pValue and no length.
  auto* t = new CK_ATTRIBUTE[count]();
  for (CK_ULONG i = 0; i < count; ++i) CopyEntry(t[i], src[i]);
  *out = t;
  return CK_TRUE;
}

// Entries of a win over entries of b with the same type. With a = {X} and b = {X, Y}, three slots
// are allocated, b fills two, a's X replaces slot 0 and *outCount is 2.
CK_BBOOL CK_TemplateMerge(const CK_ATTRIBUTE* a, CK_ULONG countA, const CK_ATTRIBUTE* b,
                          CK_ULONG countB, CK_ATTRIBUTE** out, CK_ULONG* outCount) {
  if ((countA == 0 && countB == 0) || !out || !outCount) return CK_FALSE;
  if (countA == 0 || !a) {
    if (!CK_TemplateCopy(b, countB, out)) return CK_FALSE;
    *outCount = countB;
    return CK_TRUE;
  }
  if (countB == 0 || !b) {
    if (!CK_TemplateCopy(a, countA, out)) return CK_FALSE;
    *outCount = countA;
    return CK_TRUE;
  }
  auto* t = new CK_ATTRIBUTE[countA + countB]();
  for (CK_ULONG i = 0; i < countB; ++i) {
    t[i].type = b[i].type;
    t[i].ulValueLen = b[i].ulValueLen;
    t[i].pValue =
        (b[i].pValue && b[i].ulValueLen) ? CopyBytes(b[i].pValue, b[i].ulValueLen) : nullptr;
    // Same rule as CopyEntry: a pointer with length 0 ends as null and 0, while a null pointer
    // keeps its length.
    if (b[i].pValue && !b[i].ulValueLen) t[i].ulValueLen = 0;
  }
  CK_ULONG n = countB;
  for (CK_ULONG i = 0; i < countA; ++i) {
    // The search covers the n entries filled so far, including those already added from a, so a
    // type repeated in a keeps its last value.
    long pos = GetAttributePos(a[i].type, t, n);
    CK_ATTRIBUTE* dst;
    if (pos >= 0) {
      dst = &t[pos];
      FreeValue(*dst);
    } else {
      dst = &t[n++];
    }
    CopyEntry(*dst, a[i]);
  }
  *out = t;
  *outCount = n;
  return CK_TRUE;
}

long GetAttributePos(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl) return -1;
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].type == type) return static_cast<long>(i);
  return -1;
}

// With keepArray the values go but the array and its types stay, for an array the caller allocated
// itself.
CK_BBOOL CK_TemplateFree(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_BBOOL keepArray) {
  if (!tmpl || count == 0) return CK_FALSE;
  for (CK_ULONG i = 0; i < count; ++i) FreeValue(tmpl[i]);
  if (!keepArray) delete[] tmpl;
  return CK_TRUE;
}

// Uses each ulValueLen as the size of a new zeroed block. The old pValue is overwritten without
// being released, so it must not own anything.
CK_BBOOL CK_TemplateAlloc(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || count == 0) return CK_FALSE;
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].ulValueLen) tmpl[i].pValue = new unsigned char[tmpl[i].ulValueLen]();
  return CK_TRUE;
}

// Null means either that the type is absent or that its value is null; outLen and outIndex are
// written only when it is found.
void* GetAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                   CK_ULONG* outLen, CK_ULONG* outIndex) {
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) return nullptr;
  if (outLen) *outLen = tmpl[pos].ulValueLen;
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  return tmpl[pos].pValue;
}

// A null buffer asks for the length alone. Otherwise *inOutLen is the capacity on entry: 4 for a
// 16-byte value returns CK_FALSE with *inOutLen set to 16.
CK_BBOOL GetAttribute2(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void* buffer, CK_ULONG* inOutLen, CK_ULONG* outIndex) {
  if (!tmpl || !inOutLen) return CK_FALSE;
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) return CK_FALSE;
  const CK_ATTRIBUTE& a = tmpl[pos];
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  if (buffer) {
    if (*inOutLen < a.ulValueLen) {
      // Nothing was copied: the caller must not take the buffer as filled.
      *inOutLen = a.ulValueLen;
      return CK_FALSE;
    }
    if (a.ulValueLen && a.pValue) std::memcpy(buffer, a.pValue, a.ulValueLen);
  }
  *inOutLen = a.ulValueLen;
  return CK_TRUE;
}

CK_BBOOL GetAttribute3(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void** outValue, CK_ULONG* outLen, CK_ULONG* outIndex) {
  if (!outValue || !tmpl || !outLen) return CK_FALSE;
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) {
    *outValue = nullptr;
    return CK_FALSE;
  }
  *outValue = tmpl[pos].pValue;
  *outLen = tmpl[pos].ulValueLen;
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  return CK_TRUE;
}

// 0 stands both for an absent type and for an empty value.
CK_ULONG GetAttributeLen(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  long pos = GetAttributePos(type, tmpl, count);
  return pos < 0 ? 0 : tmpl[pos].ulValueLen;
}

}  // extern "C"
