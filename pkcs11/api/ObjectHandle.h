// Object handles of the module: what a CK_OBJECT_HANDLE given to a caller
// stands for. A token object's handle ties the caller's value to the
// token's own handle of the object; a session object's handle also holds
// the object's attributes.
//
// Handle values are taken from one module-wide counter: they are never
// reused within the process and are looked up in the live lists before use.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

class CObjectHandle {
 public:
  explicit CObjectHandle(bool sessionObject = false);
  virtual ~CObjectHandle();
  CObjectHandle(const CObjectHandle&) = delete;
  CObjectHandle& operator=(const CObjectHandle&) = delete;

  // Fills the caller's template from the stored attributes (PKCS#11 rules:
  // a null value asks for the length; a buffer that is too small gets
  // CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL).
  virtual CK_RV GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Merges the given attributes over the stored ones.
  virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // True when the object satisfies every attribute of the search template.
  virtual bool Match(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

  CK_OBJECT_HANDLE ModuleHandle() const { return m_moduleHandle; }
  CK_OBJECT_HANDLE TokenHandle() const { return m_tokenHandle; }
  void SetTokenHandle(CK_OBJECT_HANDLE h) { m_tokenHandle = h; }
  bool IsSessionObject() const { return m_sessionObject; }
  CK_ULONG AttributeCount() const { return m_count; }

  // The next value of the module-wide handle counter (shared by session
  // handles and object handles; starts at 1, never wraps in practice).
  static CK_ULONG NextHandleValue();

 private:
  CK_OBJECT_HANDLE m_moduleHandle;
  CK_OBJECT_HANDLE m_tokenHandle;
  CK_ATTRIBUTE* m_attributes;
  CK_ULONG m_count;
  bool m_sessionObject;
};

// Internal codes of the card-object layer.
enum _eSymKeyTypes : unsigned char {
  SymKey_Generic = 0,
  SymKey_DES3 = 2,
  SymKey_DES2 = 4,
  SymKey_DES = 6,
  SymKey_RC2 = 7,
  SymKey_RC4 = 8,
  SymKey_RC5 = 9,
  SymKey_AES = 10,
  SymKey_CAST = 11,
  SymKey_CAST128 = 12,
  SymKey_IDEA = 13,
  SymKey_CDMF = 14,
  SymKey_SKIPJACK = 15,
  SymKey_BATON = 16,
  SymKey_JUNIPER = 17,
};

struct SymKeyTypeRow {
  unsigned char code;
  CK_KEY_TYPE keyType;
};
extern "C" const SymKeyTypeRow g_SymKeyType2CKK[15];
extern "C" const unsigned long SIZEOF_g_SymKeyType2CKK;

CK_KEY_TYPE SymKeyType2CKK(unsigned char type);
unsigned char CKK2SymKeyType(CK_KEY_TYPE keyType);
std::int8_t ObjectClass2ObjectType(CK_OBJECT_CLASS objectClass);
int CKAttr2AttrType(CK_ATTRIBUTE_TYPE type);
// One value into a caller's template entry: a null pValue asks the length;
// a too-small buffer makes the entry unavailable (CKR_BUFFER_TOO_SMALL).
CK_RV DeliverAttributeValue(CK_ATTRIBUTE& entry, const void* value, CK_ULONG length);
// Unsigned big-endian integers compared by value (leading zeros ignored).
bool SameUnsignedInteger(const unsigned char* a, CK_ULONG aLen, const unsigned char* b,
                         CK_ULONG bLen);
