// Certificates and data objects on the token: creation, value lookups in
// the object tables, and the data values kept in the device's table.
#include <cstring>
#include <string>

#include "CryptoDevice.h"

namespace {

constexpr const char* kCertificateLabel = "X.509 Certificate";
constexpr const char* kDataLabel = "Generic Data";

// Copies by explicit length, so zero bytes inside an ID or value survive. Null or a zero count
// gives an empty string.
std::string bytesText(const uint8_t* bytes, size_t n) {
  return bytes && n ? std::string(reinterpret_cast<const char*>(bytes), n) : std::string();
}

// The returned buffer comes from new[] and belongs to the caller, who must release it with
// delete[]. An empty value still yields a non-null pointer with length 0, so the getters can keep
// nullptr for "no such object". When a getter finds nothing this is not reached, and *length keeps
// whatever it held before.
uint8_t* copyOut(const std::string& value, size_t* length) {
  auto* out = new uint8_t[value.empty() ? 1 : value.size()];
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  if (length) *length = value.size();
  return out;
}

}  // namespace

// The size is compared first, so memcmp runs only over equal lengths. With n 0 an empty stored
// value matches even if bytes is null; with n above 0 a null pointer never matches.
bool CryptoDevice::sameBytes(const std::string& have, const uint8_t* bytes, size_t n) {
  return have.size() == n && (n == 0 || (bytes && std::memcmp(have.data(), bytes, n) == 0));
}

// Gate for the methods that read the tables: it returns 255 when they are present and otherwise
// records the error and returns 0. It does not load them itself.
int CryptoDevice::requireObjectTables() {
  if (tablesPresent) return 255;
  record(CKR_USER_NOT_LOGGED_IN);
  return 0;
}

// ------------------------------------------------------------ certificates

CK_OBJECT_HANDLE CryptoDevice::createCertificateObject(const uint8_t* id, unsigned idLength,
                                                       const char* label, const uint8_t* der,
                                                       size_t derLength, const uint8_t* subject,
                                                       size_t subjectLength, bool token) {
  if (!requireObjectTables()) return 0;
  // An ID may be left out (null with length 0), but a null pointer with a length is refused, as
  // are an empty certificate or subject.
  if (!der || derLength == 0 || !subject || subjectLength == 0 || (!id && idLength)) {
    record(CKR_ATTRIBUTE_VALUE_INVALID);
    return 0;
  }
  for (const auto& e : certificates) {
    // IDs must be unique among the X.509 entries, and an absent ID counts as a value: if an entry
    // with an empty ID is already in the table, a second certificate without an ID is refused.
    if (e.certificateType == CKC_X_509 && sameBytes(e.id, id, idLength)) {
      record(CKR_USER_NOT_LOGGED_IN);
      return 0;
    }
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
  // Only a null label gets the default; an empty string is passed on as an empty label.
  std::string labelText = label ? label : kCertificateLabel;
  std::string idText = bytesText(id, idLength);
  // The template holds bare pointers, so the locals and the caller's buffers must stay alive until
  // C_CreateObject returns. The strings are local copies because CK_ATTRIBUTE wants non-const
  // pointers.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_ID, idText.data(), idText.size()},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_SUBJECT, const_cast<uint8_t*>(subject), subjectLength},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_VALUE, const_cast<uint8_t*>(der), derLength},
  };
  CK_OBJECT_HANDLE handle = 0;
  if (record(module->C_CreateObject(session, tmpl, std::size(tmpl), &handle)) != CKR_OK) return 0;
  // The reload brings the new certificate into the table that the ID check and the lookups read.
  // CKR_OK is recorded after it, so a successful creation ends with that result whatever the
  // reload recorded.
  loadObjectTables();
  record(CKR_OK);
  return handle;
}

// Shared search behind the three certificate getters; by selects which of the other arguments
// counts. The first match wins, which matters for labels, as nothing here keeps them unique. The
// result points into the table, so use it before the table is loaded again. A plain miss returns
// nullptr without recording an error.
const CryptoDevice::CertificateEntry* CryptoDevice::certificateWith(
    const uint8_t* id, size_t idLength, const char* label, CK_OBJECT_HANDLE handle, int by) {
  if (!requireObjectTables()) return nullptr;
  for (const auto& e : certificates) {
    if (by == kByHandle) {
      // A handle matches whatever the certificate type; the searches by ID and label below skip
      // everything but X.509.
      if (e.handle == handle) return &e;
      continue;
    }
    if (e.certificateType != CKC_X_509) continue;
    if (by == kById ? sameBytes(e.id, id, idLength) : (label && e.label == label)) return &e;
  }
  return nullptr;
}

uint8_t* CryptoDevice::getCertificateValueById(const uint8_t* id, unsigned idLength,
                                               size_t* length) {
  const CertificateEntry* e = certificateWith(id, idLength, nullptr, 0, kById);
  return e ? copyOut(e->value, length) : nullptr;
}

uint8_t* CryptoDevice::getCertificateValueByLabel(const char* label, size_t* length) {
  const CertificateEntry* e = certificateWith(nullptr, 0, label, 0, kByLabel);
  return e ? copyOut(e->value, length) : nullptr;
}

uint8_t* CryptoDevice::getCertificateValueByHandle(CK_OBJECT_HANDLE handle, size_t* length) {
  const CertificateEntry* e = certificateWith(nullptr, 0, nullptr, handle, kByHandle);
  return e ? copyOut(e->value, length) : nullptr;
}

// ------------------------------------------------------------ data objects

int CryptoDevice::createDataObject(const uint8_t* objectId, unsigned objectIdLength,
                                   const char* label, const uint8_t* value, size_t valueLength) {
  if (!requireObjectTables()) return 0;
  // Both the object ID and the value may be empty; only a null pointer paired with a nonzero
  // length is an error.
  if ((!objectId && objectIdLength) || (!value && valueLength)) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string labelText = label ? label : kDataLabel;
  std::string oid = bytesText(objectId, objectIdLength), bytes = bytesText(value, valueLength);
  // Unlike createDataObjectHandle, this sends CKA_OBJECT_ID even when it is empty and makes no
  // check for an existing object with the same ID.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},           {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_OBJECT_ID, oid.data(), oid.size()}, {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},         {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_VALUE, bytes.data(), bytes.size()},
  };
  CK_OBJECT_HANDLE handle = 0;
  // The tables are not reloaded: the object shows after the next load.
  return record(module->C_CreateObject(session, tmpl, std::size(tmpl), &handle)) == CKR_OK ? 255
                                                                                           : 0;
}

int CryptoDevice::createDataObject(const uint8_t* objectId, unsigned objectIdLength,
                                   const uint8_t* value, size_t valueLength) {
  return createDataObject(objectId, objectIdLength, kDataLabel, value, valueLength);
}

// Returns the new object's handle, or 0 on failure, and reloads the tables so that the object can
// be looked up at once. The label is fixed to the default.
CK_OBJECT_HANDLE CryptoDevice::createDataObjectHandle(const uint8_t* objectId,
                                                      unsigned objectIdLength, const uint8_t* value,
                                                      size_t valueLength, bool token) {
  if (!requireObjectTables()) return 0;
  if ((!objectId && objectIdLength) || (!value && valueLength)) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  // Without readDataObjectIds the caller's ID is neither compared nor sent to the token. A
  // non-null pointer with length 0 still counts as an ID here.
  const bool withId = objectId && readDataObjectIds;
  if (withId) {
    for (const auto& e : dataObjects) {
      // A duplicate needs both the same ID and the default label; an entry with that ID under
      // another label does not block the creation.
      if (sameBytes(e.objectId, objectId, objectIdLength) && e.label == kDataLabel) {
        record(CKR_USER_NOT_LOGGED_IN);
        return 0;
      }
    }
  }
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
  std::string labelText = kDataLabel;
  std::string oid = bytesText(objectId, objectIdLength), bytes = bytesText(value, valueLength);
  // CKA_OBJECT_ID has to stay last, because it is dropped by shortening the count: seven
  // attributes go out with an ID, six without.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},           {CKA_LABEL, labelText.data(), labelText.size()},
      {CKA_TOKEN, &onToken, sizeof onToken},   {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_MODIFIABLE, &yes, sizeof yes},      {CKA_VALUE, bytes.data(), bytes.size()},
      {CKA_OBJECT_ID, oid.data(), oid.size()},
  };
  CK_OBJECT_HANDLE handle = 0;
  const CK_ULONG count = withId ? std::size(tmpl) : std::size(tmpl) - 1;
  if (record(module->C_CreateObject(session, tmpl, count, &handle)) != CKR_OK) return 0;
  loadObjectTables();
  record(CKR_OK);
  return handle;
}

// Same scheme as certificateWith, but the entry is returned writable because the setters change it
// in place. A null objectId matches nothing here, even with length 0, whereas a certificate search
// accepts that as an empty ID.
CryptoDevice::DataEntry* CryptoDevice::dataWith(const uint8_t* objectId, size_t objectIdLength,
                                                const char* label, CK_OBJECT_HANDLE handle,
                                                int by) {
  if (!requireObjectTables()) return nullptr;
  for (auto& e : dataObjects) {
    const bool match = by == kByHandle ? e.handle == handle
                       : by == kById ? (objectId && sameBytes(e.objectId, objectId, objectIdLength))
                                     : (label && e.label == label);
    if (match) return &e;
  }
  return nullptr;
}

uint8_t* CryptoDevice::getDataValueByObjectId(const uint8_t* objectId, unsigned objectIdLength,
                                              size_t* length) {
  const DataEntry* e = dataWith(objectId, objectIdLength, nullptr, 0, kById);
  return e ? copyOut(e->value, length) : nullptr;
}

uint8_t* CryptoDevice::getDataValueByLabel(const char* label, size_t* length) {
  const DataEntry* e = dataWith(nullptr, 0, label, 0, kByLabel);
  return e ? copyOut(e->value, length) : nullptr;
}

uint8_t* CryptoDevice::getDataValueByHandle(CK_OBJECT_HANDLE handle, size_t* length) {
  const DataEntry* e = dataWith(nullptr, 0, nullptr, handle, kByHandle);
  return e ? copyOut(e->value, length) : nullptr;
}

// Overwrites the value in the first entry with this ID, and later getters return the new bytes.
// Nothing is sent to the token from here. Returns 255 on success and 0 otherwise.
int CryptoDevice::setDataValueByObjectId(const uint8_t* objectId, unsigned objectIdLength,
                                         const uint8_t* value, size_t valueLength) {
  DataEntry* e = dataWith(objectId, objectIdLength, nullptr, 0, kById);
  // A null value with length 0 is allowed and empties the entry. A null value with a length
  // returns 0 without recording an error.
  if (!e || (!value && valueLength)) return 0;
  e->value = bytesText(value, valueLength);
  return 255;
}

// Same in-place change as setDataValueByObjectId, with the entry picked by handle.
int CryptoDevice::setDataValueByHandle(CK_OBJECT_HANDLE handle, const uint8_t* value,
                                       size_t valueLength) {
  DataEntry* e = dataWith(nullptr, 0, nullptr, handle, kByHandle);
  if (!e || (!value && valueLength)) return 0;
  e->value = bytesText(value, valueLength);
  return 255;
}
