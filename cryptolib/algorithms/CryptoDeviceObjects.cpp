// The device's object tables: loading, lookups, selection, removal and the
// console routines.
#include <cstdio>
#include <cstring>
#include <memory>

#include "CryptoDevice.h"
#include "Pkcs11Caller.h"
#include "TimeValue.h"

namespace {

// Longest attribute value the tables keep.
constexpr CK_ULONG kMaxTableAttribute = 256 * 1024;

// Seconds of a CK_DATE at 00:00 GMT; none when it is absent (empty, or the
// eight zero bytes, blanks or '0' digits tokens write for no date) or, with
// *unreadable set, not a date.
std::optional<int64_t> dateSeconds(const std::string& value, bool* unreadable) {
  // Tokens without the attribute land here, because readAttribute turns absence into an empty
  // string.
  if (value.empty()) return std::nullopt;
  for (char fill : {'\0', ' ', '0'})
    if (value == std::string(8, fill)) return std::nullopt;
  TimeValue t;
  // The flag is set here but not cleared, so one flag can serve both dates of a key and remembers
  // a failure of either.
  if (!t.parseCkDate(value.data(), value.size())) {
    *unreadable = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(t.getSeconds());
}

}  // namespace

// Reads one attribute from the token, with kMaxTableAttribute as the size limit. The code is
// returned without being recorded, which lets each caller decide whether a failure belongs in
// lastError.
CK_RV CryptoDevice::readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                  std::string& value) {
  CK_RV rv = p11::readAttribute(module, session, object, type, value, kMaxTableAttribute);
  if (p11::attributeAbsent(rv)) return CKR_OK;  // absent: kept empty
  return rv;
}

// A value whose size is not that of CK_ULONG, an absent one included, leaves the caller's variable
// as it was and still counts as success. Initialise the variable before the call.
bool CryptoDevice::readUlong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
  std::string bytes;
  if (record(readAttribute(object, type, bytes)) != CKR_OK) return false;
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return true;
}

namespace {

// Collects the handles of all objects of one class. The template points at the parameter cls,
// which lives for the whole search.
template <typename Functions>
CK_RV findClass(Functions* module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                std::vector<CK_OBJECT_HANDLE>& found) {
  CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
  p11::FindStep step;
  return p11::findAllObjects(module, session, &templ, 1, found, step);
}

}  // namespace

// Fills one key table from the token and returns 255, or 0 on failure. The old content survives a
// failed search, but once the table is cleared, a failed attribute read leaves it holding just the
// entries read so far. Pointers to earlier entries are invalid afterwards.
int CryptoDevice::loadKeys(CK_OBJECT_CLASS cls, std::vector<KeyEntry>& table) {
  std::vector<CK_OBJECT_HANDLE> found;
  if (record(findClass(module, session, cls, found)) != CKR_OK) return 0;
  table.clear();
  for (CK_OBJECT_HANDLE h : found) {
    KeyEntry e;
    e.handle = h;
    std::string modulus;
    if (record(readAttribute(h, CKA_ID, e.id)) != CKR_OK ||
        record(readAttribute(h, CKA_LABEL, e.label)) != CKR_OK)
      return 0;
    if (!readUlong(h, CKA_KEY_TYPE, e.keyType)) return 0;
    if (cls != CKO_SECRET_KEY) {
      if (record(readAttribute(h, CKA_MODULUS, modulus)) != CKR_OK) return 0;
      // Counted from whole bytes: a modulus of 256 bytes gives 2048. A key without a modulus gets
      // 0.
      e.modulusBits = static_cast<uint32_t>(8 * modulus.size());
    }
    table.push_back(std::move(e));
  }
  if (cls == CKO_PRIVATE_KEY) {
    for (auto& e : table) {
      std::string start, end;
      // Dates are optional extras: a failed read is not recorded, skips this key's dates and does
      // not fail the load.
      if (readAttribute(e.handle, CKA_START_DATE, start) != CKR_OK ||
          readAttribute(e.handle, CKA_END_DATE, end) != CKR_OK)
        continue;
      e.startSeconds = dateSeconds(start, &e.datesUnreadable);
      e.endSeconds = dateSeconds(end, &e.datesUnreadable);
    }
  }
  return 255;
}

// Rebuilds the certificate table and marks the private keys that have a certificate. The private
// keys must already be loaded, or the marks would go to entries that are about to be replaced.
int CryptoDevice::loadCertificates() {
  std::vector<CK_OBJECT_HANDLE> found;
  if (record(findClass(module, session, CKO_CERTIFICATE, found)) != CKR_OK) return 0;
  certificates.clear();
  for (CK_OBJECT_HANDLE h : found) {
    CertificateEntry e;
    e.handle = h;
    if (record(readAttribute(h, CKA_VALUE, e.value)) != CKR_OK ||
        record(readAttribute(h, CKA_ID, e.id)) != CKR_OK ||
        record(readAttribute(h, CKA_LABEL, e.label)) != CKR_OK ||
        !readUlong(h, CKA_CERTIFICATE_TYPE, e.certificateType) ||
        record(readAttribute(h, CKA_SUBJECT, e.subject)) != CKR_OK)
      return 0;
    for (auto& key : privateKeys) {
      // Only the first private key with the certificate's id is marked.
      if (key.id != e.id) continue;
      key.hasCertificate = true;
      break;
    }
    certificates.push_back(std::move(e));
  }
  return 255;
}

int CryptoDevice::loadDataObjects() {
  std::vector<CK_OBJECT_HANDLE> found;
  if (record(findClass(module, session, CKO_DATA, found)) != CKR_OK) return 0;
  dataObjects.clear();
  for (CK_OBJECT_HANDLE h : found) {
    DataEntry e;
    e.handle = h;
    if (record(readAttribute(h, CKA_LABEL, e.label)) != CKR_OK ||
        record(readAttribute(h, CKA_VALUE, e.value)) != CKR_OK)
      return 0;
    // The object id is read on request; otherwise it stays empty.
    if (readDataObjectIds && record(readAttribute(h, CKA_OBJECT_ID, e.objectId)) != CKR_OK)
      return 0;
    dataObjects.push_back(std::move(e));
  }
  return 255;
}

// Rebuilds all tables and returns 255, or 0 at the first failure. Entry pointers held from before
// become invalid. Success records CKR_OK over any earlier code, so a caller that must report its
// own result records it again afterwards.
int CryptoDevice::loadObjectTables() {
  if (!module || session == 0) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  // Set before loading, so after a failure the lookups still run, on whatever the tables then
  // hold.
  tablesPresent = true;
  // Private keys come before certificates because loadCertificates sets hasCertificate in their
  // entries.
  if (!loadKeys(CKO_PRIVATE_KEY, privateKeys) || !loadKeys(CKO_PUBLIC_KEY, publicKeys) ||
      !loadCertificates() || !loadKeys(CKO_SECRET_KEY, secretKeys) || !loadDataObjects())
    return 0;
  record(CKR_OK);
  return 255;
}

// Derives the secret-key type from the current generation mechanism, so secret-key lookups find
// keys of that type alone: with CKM_DES3_KEY_GEN set, a DES key with a matching id is passed over.
bool CryptoDevice::secretKeyType(CK_KEY_TYPE& type) {
  switch (keyGenMechanism.mechanism) {
    case CKM_DES_KEY_GEN: type = CKK_DES; return true;
    case CKM_DES3_KEY_GEN: type = CKK_DES3; return true;
    case CKM_DES2_KEY_GEN: type = CKK_DES2; return true;
    default: record(CKR_ARGUMENTS_BAD); return false;
  }
}

// Returns the first entry of the given type whose label or id matches; byLabel decides which of
// the two is used. The pointer goes into the table and is valid until the next reload. Unusable
// arguments and a plain miss both record CKR_ARGUMENTS_BAD.
const CryptoDevice::KeyEntry* CryptoDevice::findKey(const std::vector<KeyEntry>& table,
                                                    CK_KEY_TYPE type, const char* label,
                                                    const uint8_t* id, size_t idLength,
                                                    bool byLabel) {
  if (!tablesPresent) {
    record(CKR_USER_NOT_LOGGED_IN);
    return nullptr;
  }
  if (byLabel ? label != nullptr : (id != nullptr || idLength == 0)) {
    for (const auto& e : table) {
      if (e.keyType != type) continue;
      // A key without an id cannot be found by id, even with an empty one.
      if (byLabel ? e.label == label : (!e.id.empty() && sameBytes(e.id, id, idLength))) return &e;
    }
  }
  record(CKR_ARGUMENTS_BAD);
  return nullptr;
}

int CryptoDevice::selectPublicKeyByLabel(const char* label) {
  const KeyEntry* e = findKey(publicKeys, CKK_RSA, label, nullptr, 0, true);
  if (!e) return 0;
  publicKeyHandle = e->handle;
  return 255;
}

// With the cache off the token is asked first, and the table is tried if that yields no single
// object. The old selection is cleared in between, so a failure leaves no key selected; with the
// cache on, a failure keeps the previous one.
int CryptoDevice::selectPublicKeyById(const uint8_t* id, size_t n) {
  if (!objectCacheEnabled) {
    if (CK_OBJECT_HANDLE h = findObjectById(id, n, CKO_PUBLIC_KEY)) {
      publicKeyHandle = h;
      return 255;
    }
    publicKeyHandle = 0;
  }
  const KeyEntry* e = findKey(publicKeys, CKK_RSA, nullptr, id, n, false);
  if (!e) return 0;
  publicKeyHandle = e->handle;
  return 255;
}

// Accepts a handle only if the table lists it as an RSA private key; otherwise the selection is
// unchanged.
int CryptoDevice::selectPrivateKeyByHandle(CK_OBJECT_HANDLE handle) {
  if (!tablesPresent) {
    record(CKR_USER_NOT_LOGGED_IN);
    return 0;
  }
  for (const auto& e : privateKeys) {
    if (e.keyType == CKK_RSA && e.handle == handle) {
      privateKeyHandle = handle;
      return 255;
    }
  }
  record(CKR_ARGUMENTS_BAD);
  return 0;
}

int CryptoDevice::selectPrivateKeyByLabel(const char* label) {
  const KeyEntry* e = findKey(privateKeys, CKK_RSA, label, nullptr, 0, true);
  if (!e) return 0;
  privateKeyHandle = e->handle;
  return 255;
}

// Follows the same two routes as selectPublicKeyById, with the same effect on the selection when
// nothing is found.
int CryptoDevice::selectPrivateKeyById(const uint8_t* id, size_t n) {
  if (!objectCacheEnabled) {
    if (CK_OBJECT_HANDLE h = findObjectById(id, n, CKO_PRIVATE_KEY)) {
      privateKeyHandle = h;
      return 255;
    }
    privateKeyHandle = 0;
  }
  const KeyEntry* e = findKey(privateKeys, CKK_RSA, nullptr, id, n, false);
  if (!e) return 0;
  privateKeyHandle = e->handle;
  return 255;
}

// The mechanism in keyGenMechanism must name a DES key type before the id is looked at. A failure
// keeps the current selection.
int CryptoDevice::selectSecretKeyById(const uint8_t* id, size_t n) {
  CK_KEY_TYPE type;
  if (!secretKeyType(type)) return 0;
  const KeyEntry* e = findKey(secretKeys, type, nullptr, id, n, false);
  if (!e) return 0;
  secretKeyHandle = e->handle;
  return 255;
}

int CryptoDevice::selectSecretKeyByLabel(const char* label) {
  CK_KEY_TYPE type;
  if (!secretKeyType(type)) return 0;
  const KeyEntry* e = findKey(secretKeys, type, label, nullptr, 0, true);
  if (!e) return 0;
  secretKeyHandle = e->handle;
  return 255;
}

// Searches the token directly and returns a handle only for a unique match. No match and several
// matches both give 0 with CKR_OK recorded, so lastError does not tell them from success.
CK_OBJECT_HANDLE CryptoDevice::findObjectById(const uint8_t* id, size_t n,
                                              CK_OBJECT_CLASS objectClass) {
  if (!module || (!id && n)) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                          {CKA_ID, const_cast<uint8_t*>(id), n}};
  if (record(module->C_FindObjectsInit(session, templ, 2)) != CKR_OK) return 0;
  // Room for two handles is enough to notice an ambiguous id: two matches give a count of 2 and so
  // the result 0.
  CK_OBJECT_HANDLE found[2] = {0, 0};
  CK_ULONG count = 0;
  CK_RV rv = module->C_FindObjects(session, found, 2, &count);
  // The search is closed even when it failed, because a session allows one active search and the
  // next one could not start. An error of the search itself takes precedence over one from
  // closing.
  CK_RV fin = module->C_FindObjectsFinal(session);
  record(rv != CKR_OK ? rv : fin);
  return rv == CKR_OK && fin == CKR_OK && count == 1 ? found[0] : 0;
}

// Answers from the table whether or not the object cache is enabled.
CK_OBJECT_HANDLE CryptoDevice::findPrivateKeyById(const uint8_t* id, size_t n) {
  if (!tablesPresent) {
    record(CKR_ARGUMENTS_BAD);
    return 0;
  }
  const KeyEntry* e = findKey(privateKeys, CKK_RSA, nullptr, id, n, false);
  return e ? e->handle : 0;
}

CK_RV CryptoDevice::destroyObject(CK_OBJECT_HANDLE handle) {
  if (!module) return record(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = module->C_DestroyObject(session, handle);
  // The reload records codes of its own, so the result of the deletion is kept in rv and recorded
  // last. Entry pointers are invalid after this.
  if (tablesPresent && objectCacheEnabled) loadObjectTables();
  return record(rv);
}

// Each use in the .def file becomes a method that forwards to the module function of the same
// name. params and args bring their own parentheses.
#define P11_SESSION(name, params, args)                       \
  CK_RV CryptoDevice::name params {                           \
    if (!module) return record(CKR_CRYPTOKI_NOT_INITIALIZED); \
    return record(module->name args);                         \
  }
// As above, but followed by a table reload, also when the call failed. The call's own code is
// recorded last so that the reload does not hide it.
#define P11_SESSION_RELOAD(name, params, args)                   \
  CK_RV CryptoDevice::name params {                              \
    if (!module) return record(CKR_CRYPTOKI_NOT_INITIALIZED);    \
    CK_RV rv = module->name args;                                \
    if (tablesPresent && objectCacheEnabled) loadObjectTables(); \
    return record(rv);                                           \
  }
#include "CryptoDevicePassThroughs.def"
#undef P11_SESSION
#undef P11_SESSION_RELOAD

// Takes the result of findKey directly; for null the reason has already been recorded there.
int CryptoDevice::removeKey(const KeyEntry* entry) {
  if (!entry) return 0;
  CK_OBJECT_HANDLE handle = entry->handle;  // the entry goes with the reload
  // The selections are dropped before the deletion and stay dropped even if the token refuses it.
  if (publicKeyHandle == handle) publicKeyHandle = 0;
  if (privateKeyHandle == handle) privateKeyHandle = 0;
  if (secretKeyHandle == handle) secretKeyHandle = 0;
  return destroyObject(handle) == CKR_OK ? 255 : 0;
}

int CryptoDevice::removePublicKeyById(const uint8_t* id, size_t n) {
  return removeKey(findKey(publicKeys, CKK_RSA, nullptr, id, n, false));
}

int CryptoDevice::removePublicKeyByLabel(const char* label) {
  return removeKey(findKey(publicKeys, CKK_RSA, label, nullptr, 0, true));
}

// Removes the private key together with the public key of the same id. The public key goes first
// and its result is ignored, so a private key without a public one can still be removed; the
// return value speaks for the private key.
int CryptoDevice::removePrivateKey(const KeyEntry* entry) {
  if (!entry) return 0;
  const KeyEntry key = *entry;  // the tables are reloaded below
  // Without an id there is nothing to pair the two halves by, so no public key is touched.
  if (!key.id.empty())
    removePublicKeyById(reinterpret_cast<const uint8_t*>(key.id.data()), key.id.size());
  if (privateKeyHandle == key.handle) privateKeyHandle = 0;
  return destroyObject(key.handle) == CKR_OK ? 255 : 0;
}

int CryptoDevice::removePrivateKeyById(const uint8_t* id, size_t n) {
  return removePrivateKey(findKey(privateKeys, CKK_RSA, nullptr, id, n, false));
}

int CryptoDevice::removePrivateKeyByLabel(const char* label) {
  return removePrivateKey(findKey(privateKeys, CKK_RSA, label, nullptr, 0, true));
}

int CryptoDevice::removeSecretKeyById(const uint8_t* id, size_t n) {
  CK_KEY_TYPE type;
  if (!secretKeyType(type)) return 0;
  return removeKey(findKey(secretKeys, type, nullptr, id, n, false));
}

int CryptoDevice::removeSecretKeyByLabel(const char* label) {
  CK_KEY_TYPE type;
  if (!secretKeyType(type)) return 0;
  return removeKey(findKey(secretKeys, type, label, nullptr, 0, true));
}

// Removes token objects of the four listed classes. Session objects stay because of CKA_TOKEN, and
// data objects stay because their class is not in the list.
void CryptoDevice::destroyAllKeysAndCertificates() {
  if (!module) return;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_SECRET_KEY}) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    std::vector<CK_OBJECT_HANDLE> found;
    p11::FindStep step;
    // All handles are gathered before the first deletion, so no object disappears during a running
    // search. A failed search ends the whole run.
    if (record(p11::findAllObjects(module, session, templ, 2, found, step)) != CKR_OK) return;
    // Results are ignored so that one object the token will not delete does not keep the others.
    for (CK_OBJECT_HANDLE h : found) module->C_DestroyObject(session, h);
  }
}

namespace {

// Finishes an entry whose opening quote the caller has printed: label, closing quote, then the id
// in hex, so the bytes 01 AB appear as 01AB. The label goes out by character because it may
// contain zero bytes.
void printBytes(const std::string& label, const std::string& id) {
  for (char c : label) std::putchar(static_cast<unsigned char>(c));
  std::printf("\"\n\t");
  for (unsigned char c : id) std::printf("%.2X", c);
  std::putchar('\n');
}

// The type name arrives as an array that the unique_ptr releases. The bit count is left out for
// secret keys, for which loadKeys reads no modulus.
void printKey(const CryptoDevice::KeyEntry& e, int number, bool withBits, bool secret) {
  std::unique_ptr<char[]> type(PKCS11Module::keyTypeName(e.keyType));
  const char* what = e.hasCertificate ? "Certified Key" : "Key";
  if (withBits && !secret)
    std::printf("%d:\t%s %s %d bits\n\t\"", number, type.get(), what,
                static_cast<int>(e.modulusBits));
  else
    std::printf("%d:\t%s %s\n\t\"", number, type.get(), what);
  printBytes(e.label, e.id);
}

void printCertificate(const CryptoDevice::CertificateEntry& e, int number) {
  std::unique_ptr<char[]> type(PKCS11Module::certificateTypeName(e.certificateType));
  std::printf("%d:\t%s Certificate\n\t\"", number, type.get());
  printBytes(e.label, e.id);
}

// The hex line shows the object id, which is empty unless readDataObjectIds was set during
// loading.
void printData(const CryptoDevice::DataEntry& e, int number) {
  std::printf("%d:\t\"", number);
  printBytes(e.label, e.objectId);
}

}  // namespace

// Lists the loaded tables without asking the token. Numbers start at 0 here, unlike the removal
// menu, so they cannot be carried over to it.
void CryptoDevice::printObjects() {
  if (!tablesPresent) return;
  if (!privateKeys.empty()) std::puts("\nPrivate Keys\n");
  for (size_t i = 0; i < privateKeys.size(); ++i)
    printKey(privateKeys[i], static_cast<int>(i), true, false);
  if (!publicKeys.empty()) std::puts("\nPublic Keys\n");
  for (size_t i = 0; i < publicKeys.size(); ++i)
    printKey(publicKeys[i], static_cast<int>(i), true, false);
  if (!secretKeys.empty()) std::puts("\nSecret Keys\n");
  for (size_t i = 0; i < secretKeys.size(); ++i)
    printKey(secretKeys[i], static_cast<int>(i), true, true);
  if (!certificates.empty()) std::puts("\nCertificates\n");
  for (size_t i = 0; i < certificates.size(); ++i)
    printCertificate(certificates[i], static_cast<int>(i));
  if (!dataObjects.empty()) std::puts("\nData\n");
  for (size_t i = 0; i < dataObjects.size(); ++i) printData(dataObjects[i], static_cast<int>(i));
  std::fflush(stdout);
}

// Shows one table, asks for a number and destroys that object, until the table is empty, the user
// enters 0 or input ends. which must be 0 to 4, as it also indexes kHeadings. The count is taken
// anew in each round because destroyObject may have reloaded the tables.
void CryptoDevice::removeInteractively(int which) {
  static const char* const kHeadings[] = {"\nRemoving Private Keys\n", "\nRemoving Public Keys\n",
                                          "\nRemoving Secret Keys\n", "\nRemoving Certificates\n",
                                          "\nRemoving Data Items\n"};
  while (tablesPresent) {
    size_t count = 0;
    switch (which) {
      case 0: count = privateKeys.size(); break;
      case 1: count = publicKeys.size(); break;
      case 2: count = secretKeys.size(); break;
      case 3: count = certificates.size(); break;
      default: count = dataObjects.size(); break;
    }
    if (count == 0) return;
    std::puts(kHeadings[which]);
    for (size_t i = 0; i < count; ++i) {
      // Numbering starts at 1 to keep 0 free for leaving.
      int number = static_cast<int>(i + 1);
      switch (which) {
        case 0: printKey(privateKeys[i], number, false, false); break;
        case 1: printKey(publicKeys[i], number, false, false); break;
        case 2: printKey(secretKeys[i], number, false, true); break;
        case 3: printCertificate(certificates[i], number); break;
        default: printData(dataObjects[i], number); break;
      }
    }
    int k = 0;
    for (;;) {
      std::printf("\nWhich one? ");
      std::fflush(stdout);
      int got = std::scanf("%d", &k);
      if (got == EOF) return;
      if (got != 1) {  // not a number: drop the rest of the line
        int c;
        // scanf leaves the rejected text in the input, so without this it would meet the same
        // characters again and loop forever.
        while ((c = std::getchar()) != '\n' && c != EOF) {
        }
        if (c == EOF) return;
        continue;
      }
      // With three entries, 0 to 3 are accepted; -1 or 4 brings the question again. This also
      // keeps the index k - 1 below within the table.
      if (k >= 0 && static_cast<size_t>(k) <= count) break;
    }
    if (k == 0) return;
    CK_OBJECT_HANDLE h = 0;
    switch (which) {
      case 0: h = privateKeys[k - 1].handle; break;
      case 1: h = publicKeys[k - 1].handle; break;
      case 2: h = secretKeys[k - 1].handle; break;
      case 3: h = certificates[k - 1].handle; break;
      default: h = dataObjects[k - 1].handle; break;
    }
    // The result is not looked at here; destroyObject records it and the menu carries on.
    destroyObject(h);
  }
}

// The numbers passed by these five methods must match the switch cases and the order of kHeadings
// in removeInteractively.
void CryptoDevice::removePrivateKeysInteractively() { removeInteractively(0); }
void CryptoDevice::removePublicKeysInteractively() { removeInteractively(1); }
void CryptoDevice::removeSecretKeysInteractively() { removeInteractively(2); }
void CryptoDevice::removeCertificatesInteractively() { removeInteractively(3); }
void CryptoDevice::removeDataObjectsInteractively() { removeInteractively(4); }
