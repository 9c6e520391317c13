// Object operations over the provider's object table.
#include "SoftTokenModule.h"

#include <cstring>

namespace softtoken {

namespace {

// The last usable entry wins, because the loop does not stop at a match. An entry with a null
// value or a wrong length is skipped: CKA_TOKEN given with length 4 leaves def in force.
bool findBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool def) {
  bool value = def;
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].type == type && tmpl[i].pValue && tmpl[i].ulValueLen == sizeof(CK_BBOOL))
      value = *static_cast<const CK_BBOOL*>(tmpl[i].pValue) == CK_TRUE;
  return value;
}

}  // namespace

// Handles are indexes into objects_ counted from 1, and 0 means no object. The pointer refers to
// the table entry itself, so destroyEntry on the same handle empties what it points to.
ObjectEntry* SoftTokenModule::entry(CK_OBJECT_HANDLE h) {
  if (h == 0 || h > kMaxObjects || !objects_[h].object) return nullptr;
  return &objects_[h];
}

// Returns the lowest free handle greater than above, or 0 when none is left. With handles 1 and 2
// taken, freeEntry(0) gives 3. Nothing is reserved by the call.
CK_OBJECT_HANDLE SoftTokenModule::freeEntry(CK_OBJECT_HANDLE above) const {
  for (CK_OBJECT_HANDLE h = above + 1; h <= kMaxObjects; ++h)
    if (!objects_[h].object) return h;
  return 0;
}

CK_ULONG SoftTokenModule::objectCount() const {
  CK_ULONG n = 0;
  for (CK_OBJECT_HANDLE h = 1; h <= kMaxObjects; ++h) n += objects_[h].object ? 1 : 0;
  return n;
}

// h is used as an index unchecked, so it must already be resolved. Only the entry in memory goes;
// eraseObject removes the record in the token file.
void SoftTokenModule::destroyEntry(CK_OBJECT_HANDLE h) {
  objects_[h] = ObjectEntry();
  // An operation never goes on with another object under the same handle.
  for (CK_SESSION_HANDLE sh = 1; sh <= kMaxSessions; ++sh)
    if (sessions_[sh].open && sessions_[sh].op.key == h) endOperation(sessions_[sh]);
}

CK_RV SoftTokenModule::placeObject(const Session& s, CK_SESSION_HANDLE owner, CK_OBJECT_HANDLE free,
                                   std::unique_ptr<PKCS11Object> made, bool isToken, bool isPrivate,
                                   bool modifiable, CK_OBJECT_HANDLE* out) {
  // Index 0 means no record in the token file. Session objects keep it, and C_DestroyObject,
  // C_SetAttributeValue and closeSession test it to tell the two kinds apart.
  uint16_t index = 0;
  RecordStamp stamp;
  if (isToken) {
    if (s.slot == 0) return CKR_TOKEN_WRITE_PROTECTED;
    // The file is written before the table is touched. If storeObject fails, the entry stays free,
    // *out is not set and made is freed on return.
    CK_RV rv = storeObject(s.slot, *made, isPrivate, modifiable, &index, &stamp);
    if (rv != CKR_OK) return rv;
  }
  ObjectEntry& e = objects_[free];
  e.object = std::move(made);
  e.owner = owner;
  e.slot = s.slot;
  e.isPrivate = isPrivate;
  e.modifiable = modifiable;
  e.directoryIndex = index;
  e.stamp = stamp;
  *out = free;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!phObject || (ulCount && !pTemplate)) return CKR_ARGUMENTS_BAD;
  bool hasClass = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    switch (pTemplate[i].type) {
      case CKA_LOCAL:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_AUTH_PIN_FLAGS: return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_MODULUS_BITS:
      case CKA_VALUE_LEN: return CKR_TEMPLATE_INCONSISTENT;
      case CKA_CLASS: hasClass = true; break;
      default: break;
    }
  }
  if (!hasClass) return CKR_TEMPLATE_INCOMPLETE;
  const bool isToken = findBool(pTemplate, ulCount, CKA_TOKEN, false);
  const bool isPrivate = findBool(pTemplate, ulCount, CKA_PRIVATE, false);
  rv = access(*s, isPrivate, isToken);
  if (rv != CKR_OK) return rv;
  // A free handle is found before anything is stored, so a full table cannot leave a record in the
  // token file that has no handle.
  CK_OBJECT_HANDLE free = 0;
  for (CK_OBJECT_HANDLE h = 1; h <= kMaxObjects && !free; ++h)
    if (!objects_[h].object) free = h;
  if (!free) return CKR_DEVICE_MEMORY;
  std::unique_ptr<PKCS11Object> blank, made;
  rv = PKCS11Object::make(pTemplate, ulCount, &blank);
  if (rv != CKR_OK) return rv;
  rv = blank->applied(pTemplate, ulCount, ApplyMode::kCreate, &made);
  if (rv != CKR_OK) return rv;
  // Starts as true, so an object for which boolValue writes nothing counts as modifiable.
  bool modifiable = true;
  made->boolValue(CKA_MODIFIABLE, &modifiable);
  return placeObject(*s, hSession, free, std::move(made), isToken, isPrivate, modifiable, phObject);
}

CK_RV SoftTokenModule::C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                    CK_OBJECT_HANDLE_PTR phNewObject) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* src = entryFor(*s, hObject);
  if (!src) return CKR_OBJECT_HANDLE_INVALID;
  if (!phNewObject || (ulCount && !pTemplate)) return CKR_ARGUMENTS_BAD;
  // Reading the source needs only the right to see it. isToken is passed as false, so a read-only
  // session can copy a token object into a session object.
  rv = access(*s, src->isPrivate, false);
  if (rv != CKR_OK) return rv;
  std::unique_ptr<PKCS11Object> made;
  rv = src->object->applied(pTemplate, ulCount, ApplyMode::kCopy, &made);
  if (rv != CKR_OK) return rv;
  // Read from the finished copy and not from the template, which may leave these attributes to the
  // source object.
  bool isToken = false, isPrivate = false, modifiable = true;
  made->boolValue(CKA_TOKEN, &isToken);
  made->boolValue(CKA_PRIVATE, &isPrivate);
  made->boolValue(CKA_MODIFIABLE, &modifiable);
  // The second check is on the result: a copy that becomes private needs a user login, and one
  // that becomes a token object needs a read/write session.
  rv = access(*s, isPrivate, isToken);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE free = 0;
  for (CK_OBJECT_HANDLE h = 1; h <= kMaxObjects && !free; ++h)
    if (!objects_[h].object) free = h;
  if (!free) return CKR_DEVICE_MEMORY;
  return placeObject(*s, hSession, free, std::move(made), isToken, isPrivate, modifiable,
                     phNewObject);
}

CK_RV SoftTokenModule::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* e = entryFor(*s, hObject);
  if (!e) return CKR_OBJECT_HANDLE_INVALID;
  rv = access(*s, e->isPrivate, e->directoryIndex != 0);
  if (rv != CKR_OK) return rv;
  // The file record goes first. If erasing fails, the entry and its handle stay, except for a
  // stale handle, which is dropped while the caller still gets CKR_OBJECT_HANDLE_INVALID.
  if (e->directoryIndex) {
    rv = eraseObject(e->slot, e->directoryIndex, e->stamp);
    if (rv == CKR_OBJECT_HANDLE_INVALID) destroyEntry(hObject);  // the handle is stale
    if (rv != CKR_OK) return rv;
  }
  destroyEntry(hObject);
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ULONG_PTR pulSize) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* e = entryFor(*s, hObject);
  if (!e) return CKR_OBJECT_HANDLE_INVALID;
  if (!pulSize) return CKR_ARGUMENTS_BAD;
  if (e->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  *pulSize = e->object->recordSize();
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* e = entryFor(*s, hObject);
  if (!e) return CKR_OBJECT_HANDLE_INVALID;
  if (!pTemplate || ulCount == 0) return CKR_ARGUMENTS_BAD;
  if (e->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  return e->object->GetAttributeValue(pTemplate, ulCount);
}

CK_RV SoftTokenModule::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* e = entryFor(*s, hObject);
  if (!e) return CKR_OBJECT_HANDLE_INVALID;
  if (ulCount && !pTemplate) return CKR_ARGUMENTS_BAD;
  if (!e->modifiable) return CKR_ATTRIBUTE_READ_ONLY;
  rv = access(*s, e->isPrivate, e->directoryIndex != 0);
  if (rv != CKR_OK) return rv;
  // The change is built as a separate object, so a rejected template leaves the old one in place.
  std::unique_ptr<PKCS11Object> changed;
  rv = e->object->applied(pTemplate, ulCount, ApplyMode::kSet, &changed);
  if (rv != CKR_OK) return rv;
  if (e->directoryIndex) {
    uint16_t index = e->directoryIndex;
    RecordStamp stamp = e->stamp;
    // The file is updated before the object in memory, so a failed write does not leave the
    // session showing values that were never stored.
    rv = storeObject(e->slot, *changed, e->isPrivate, e->modifiable, &index, &stamp);
    if (rv == CKR_OBJECT_HANDLE_INVALID) destroyEntry(hObject);  // the handle is stale
    if (rv != CKR_OK) return rv;
    // Not reached after destroyEntry, since rv is then an error. The new stamp is kept because the
    // next store or erase passes it on.
    e->stamp = stamp;
  }
  e->object = std::move(changed);
  return CKR_OK;
}

CK_RV SoftTokenModule::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                         CK_ULONG ulCount) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (ulCount && !pTemplate) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (pTemplate[i].ulValueLen && !pTemplate[i].pValue) return CKR_ARGUMENTS_BAD;
  // The search outlives this call, so the template and its values are copied and the caller may
  // reuse its buffers.
  std::vector<CK_ATTRIBUTE> tmpl(pTemplate, pTemplate + ulCount);
  std::vector<WipedBytes> values(ulCount);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(pTemplate[i].pValue);
    values[i].assign(p, p ? pTemplate[i].ulValueLen : 0);
    // Each pointer is redirected to the copied bytes. values has its full size from the start and
    // is later moved as a whole, so the inner buffers do not move and the pointers remain good.
    tmpl[i].pValue = const_cast<uint8_t*>(values[i].data());
  }
  s->findTemplate = std::move(tmpl);
  s->findValues = std::move(values);
  s->finding = true;
  s->cursor = 1;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!phObject || !pulObjectCount || ulMaxObjectCount == 0) return CKR_ARGUMENTS_BAD;
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  CK_ULONG found = 0;
  const bool seesPrivate = userState(s->state);
  // The cursor lives in the session and carries the search across calls. With matches at 2, 5 and
  // 9 and room for two, the first call returns 2 and 5 and leaves the cursor at 6; the next
  // returns 9, and later calls report 0.
  for (; s->cursor <= kMaxObjects && found < ulMaxObjectCount; ++s->cursor) {
    const ObjectEntry& e = objects_[s->cursor];
    // Private objects are passed over without an error. The login state is read afresh in each
    // call, so a logout between two calls hides the remaining ones.
    if (!e.object || e.slot != s->slot || (e.isPrivate && !seesPrivate)) continue;
    if (!e.object->matches(s->findTemplate.data(), s->findTemplate.size())) continue;
    phObject[found++] = s->cursor;
  }
  *pulObjectCount = found;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // The template is cleared first because its entries point into findValues.
  s->findTemplate.clear();
  s->findValues.clear();
  s->finding = false;
  s->cursor = 0;
  return CKR_OK;
}

}  // namespace softtoken
