/*
 * Carries out an application's session on a token: object handles, searches, login, and the
 * encrypt, decrypt, sign and digest operations. The token is held weakly, so its use is guarded by
 * CheckToken or by a null test on GetTokenPtr. A token object has two handles, the token's own and
 * the module handle that callers see; TrackTokenObject ties them together. The Init calls for keys
 * store mechanism, parameter and token key handle in a KeyOperation for the calls that follow. A
 * PIN meant for one key operation is kept here and lent to the token by WithContextPin during that
 * call.
 */
#include "Session.h"

#include "CKProfile.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "Reader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

// SignFinal puts these bytes before the digest and has the token sign both together: 18 + 16 = 34
// bytes for MD5, and 15 + 20 = 35 for SHA-1 below.
const unsigned char MD5_OID[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char SHA1_OID[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// A one-byte boolean of the template; present only with exactly one byte.
bool ReadBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool& value) {
  // When the result is false, value is left as it was, so callers preset it to the default they
  // want for a missing or malformed attribute.
  if (!tmpl) return false;
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0 || !tmpl[pos].pValue || tmpl[pos].ulValueLen != sizeof(CK_BBOOL)) return false;
  value = *static_cast<const CK_BBOOL*>(tmpl[pos].pValue) != CK_FALSE;
  return true;
}

bool IsHashingSign(CK_MECHANISM_TYPE t) { return t == CKM_MD5_RSA_PKCS || t == CKM_SHA1_RSA_PKCS; }

}  // namespace

CSession::CSession()
    : m_handle(CObjectHandle::NextHandleValue()),
      m_digestMechanism(0),
      m_searchTemplate(nullptr),
      m_searchCount(0),
      m_searchActive(false),
      m_searchPosition(0),
      m_sessionObjectsDone(false),
      m_searchSessionObjects(false),
      m_searchTokenObjects(false),
      m_flags(0),
      m_tokenDropped(false),
      m_slotID(0),
      m_tokenId(static_cast<std::uint64_t>(-1)) {}

CSession::~CSession() {
  // The PIN and the collected sign data are wiped before their memory is given back. Session
  // objects end with the session, while handles of token objects stay in the token's list.
  DropContextPin();
  DropSignData();
  ClearSearch();
  ClearSessionObjects();
}

bool CSession::Create(CK_SLOT_ID slotID, const std::shared_ptr<CToken>& token, CK_FLAGS flags) {
  m_slotID = slotID;
  m_token = token;
  // A null token marks the session as dropped from the start, so CheckToken fails without looking
  // further.
  m_tokenDropped = !token;
  m_flags = flags;
  ResetOperations();
  ClearSearch();
  m_tokenId = token ? token->GetUniqueId() : static_cast<std::uint64_t>(-1);
  return true;
}

void CSession::ResetOperations() {
  DropContextPin();
  DropSignData();
  m_sign = KeyOperation();
  m_encrypt = KeyOperation();
  m_decrypt = KeyOperation();
  m_signDigest.Stop();
  m_digest.Stop();
  m_digestMechanism = 0;
}

std::shared_ptr<CToken> CSession::GetTokenPtr() const {
  return m_tokenDropped ? nullptr : m_token.lock();
}

void CSession::InvalidateTokenPtr() {
  m_token.reset();
  m_tokenDropped = true;
}

bool CSession::CheckToken() {
  if (m_tokenDropped) return false;
  std::shared_ptr<CToken> t = m_token.lock();
  // There are two signs of the end: the weak pointer has expired, or the reader has listed the id
  // as retired while someone still holds the object. A token that is merely invalid gives false
  // below but is not dropped, so it is asked again next time. After a true result, callers use
  // GetTokenPtr() without a null test.
  if (!t || IsTokenOut(m_tokenId)) {
    // The token is gone for good: it is never called again.
    InvalidateTokenPtr();
    return false;
  }
  return t->isValid();
}

CK_RV CSession::GetInfo(CK_SESSION_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  std::shared_ptr<CToken> t = GetTokenPtr();
  info->slotID = m_slotID;
  if (m_flags & CKF_RW_SESSION) {
    if (t->isLoggedin(CKU_USER))
      info->state = CKS_RW_USER_FUNCTIONS;
    else if (t->isLoggedin(CKU_SO))
      info->state = CKS_RW_SO_FUNCTIONS;
    else
      info->state = CKS_RW_PUBLIC_SESSION;
  } else {
    // A read-only session has no state for the security officer, so an officer's login shows as a
    // public session here.
    info->state = t->isLoggedin(CKU_USER) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  info->flags = m_flags;
  info->ulDeviceError = 0;
  return CKR_OK;
}

// ---- object handles ----------------------------------------------------------------

CK_OBJECT_HANDLE CSession::AddHandle(std::unique_ptr<CObjectHandle> h) {
  // A module handle already in use is refused, because FindHandle returns the first match. Session
  // objects go into the session's own list; the others go into the token's list, which is shared
  // by the sessions on that token.
  if (!h || CheckObjectHandle(h->ModuleHandle())) return CK_INVALID_HANDLE;
  const CK_OBJECT_HANDLE value = h->ModuleHandle();
  if (h->IsSessionObject()) {
    m_objects.push_front(std::move(h));
    return value;
  }
  if (!CheckToken()) return CK_INVALID_HANDLE;
  GetTokenPtr()->Handles().push_front(std::move(h));
  return value;
}

CObjectHandle* CSession::FindHandle(CK_OBJECT_HANDLE handle) {
  // The returned pointer stays owned by its list: it ends with RemoveHandle, or when a logout
  // removes the private handles.
  for (const auto& h : m_objects)
    if (h->ModuleHandle() == handle) return h.get();
  if (CheckToken()) {
    for (const auto& h : GetTokenPtr()->Handles())
      if (h->ModuleHandle() == handle) return h.get();
  }
  return nullptr;
}

bool CSession::CheckObjectHandle(CK_OBJECT_HANDLE handle) {
  return handle != 0 && FindHandle(handle) != nullptr;
}

// Looks up the other way round, from the token's handle to the tracked entry, so that FindObjects
// can give out the same module handle again.
CObjectHandle* CSession::GetObjectHandle(CK_OBJECT_HANDLE tokenHandle) {
  for (const auto& h : m_objects)
    if (h->TokenHandle() == tokenHandle) return h.get();
  if (CheckToken()) {
    for (const auto& h : GetTokenPtr()->Handles())
      if (h->TokenHandle() == tokenHandle) return h.get();
  }
  return nullptr;
}

// After this call h points to a deleted object, so callers must have read what they need from it
// beforehand.
void CSession::RemoveHandle(CObjectHandle* h) {
  if (!h) return;
  auto same = [h](const std::unique_ptr<CObjectHandle>& p) { return p.get() == h; };
  if (h->IsSessionObject()) {
    m_objects.remove_if(same);
    return;
  }
  if (!CheckToken()) return;
  GetTokenPtr()->Handles().remove_if(same);
}

void CSession::RemoveAllPrivateHandles() {
  m_objects.remove_if([](const std::unique_ptr<CObjectHandle>& h) {
    CK_BBOOL priv = CK_FALSE;
    CK_ATTRIBUTE a{CKA_PRIVATE, &priv, 1};
    return h->GetAttributeValue(&a, 1) == CKR_OK && priv;
  });
  if (!CheckToken()) return;
  std::shared_ptr<CToken> t = GetTokenPtr();
  t->Handles().remove_if([&t](const std::unique_ptr<CObjectHandle>& h) {
    CK_BBOOL priv = CK_FALSE;
    CK_ATTRIBUTE a{CKA_PRIVATE, &priv, 1};
    // Session objects answer for themselves, but token objects must be asked about on the token.
    // An invalid handle also removes the entry, since nothing on the token stands behind it; after
    // another error the entry stays.
    CK_RV rv = t->GetAttributeValue(h->TokenHandle(), &a, 1);
    return (rv == CKR_OK && priv) || rv == CKR_OBJECT_HANDLE_INVALID;
  });
}

void CSession::ClearSessionObjects() { m_objects.clear(); }

CK_OBJECT_HANDLE CSession::TrackTokenObject(CK_OBJECT_HANDLE tokenHandle) {
  // The false marks the entry as a token object. If the token has gone meanwhile, AddHandle
  // returns CK_INVALID_HANDLE, which callers report as CKR_DEVICE_REMOVED.
  auto h = std::make_unique<CObjectHandle>(false);
  h->SetTokenHandle(tokenHandle);
  return AddHandle(std::move(h));
}

// ---- search -----------------------------------------------------------------------

void CSession::ClearSearch() {
  m_cookie.ResetCookie();
  // The copy is freed with the count it was made with. Pointer and count are then reset together,
  // so a second call finds nothing to free.
  if (m_searchTemplate && m_searchCount) CK_TemplateFree(m_searchTemplate, m_searchCount, CK_FALSE);
  m_searchTemplate = nullptr;
  m_searchCount = 0;
  m_searchActive = false;
  m_searchPosition = 0;
  m_sessionObjectsDone = false;
}

CK_RV CSession::FindObjectsInit(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (m_searchActive) FindObjectsFinal();
  ClearSearch();
  bool onToken = true;
  const bool tokenGiven = ReadBool(tmpl, count, CKA_TOKEN, onToken);
  // CKA_TOKEN true searches the token alone, false searches the session objects alone, and a
  // missing attribute searches both.
  m_searchSessionObjects = !(tokenGiven && onToken);
  m_searchTokenObjects = !(tokenGiven && !onToken);
  m_searchPosition = 0;
  m_sessionObjectsDone = false;
  if (count && tmpl) {
    if (!CK_TemplateCopy(tmpl, count, &m_searchTemplate)) return CKR_HOST_MEMORY;
    m_searchCount = count;
  }
  GetTokenPtr()->FindInit();
  // Set last, so that a failed template copy leaves no active search and FindObjects answers
  // CKR_OPERATION_NOT_INITIALIZED.
  m_searchActive = true;
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!m_searchActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (!objects || !count) return CKR_ARGUMENTS_BAD;
  *count = 0;
  // Room for no handle: nothing is returned and the search stays where it was.
  if (maxCount == 0) return CKR_OK;
  // Session objects come first, and a batch that holds some is returned without token objects even
  // if room is left. With three matches and room for two, the calls give 2, then 1, then the
  // token's objects. If no session object matches, the same call goes on to the token.
  if (m_searchSessionObjects && !m_sessionObjectsDone) {
    CK_ULONG stored = 0;
    if (m_searchPosition < m_objects.size()) {
      auto it = m_objects.begin();
      std::advance(it, static_cast<long>(m_searchPosition));
      for (; it != m_objects.end() && stored < maxCount; ++it) {
        // The position counts entries examined, not matches, so the next call resumes behind the
        // last entry tested.
        ++m_searchPosition;
        if ((*it)->Match(m_searchTemplate, m_searchCount))
          objects[stored++] = (*it)->ModuleHandle();
      }
      if (m_searchPosition >= m_objects.size()) m_sessionObjectsDone = true;
      if (stored) {
        *count = stored;
        return CKR_OK;
      }
    } else {
      m_sessionObjectsDone = true;
    }
  }
  if (m_searchTokenObjects) {
    std::shared_ptr<CToken> t = GetTokenPtr();
    CK_ULONG n = maxCount;
    CK_RV rv = t->GetObjs(m_searchTemplate, m_searchCount, objects, &n, m_cookie);
    if (rv != CKR_OK) return rv;
    if (n > maxCount) n = maxCount;
    // GetObjs filled the array with the token's handles; they are replaced in place by module
    // handles. An object already tracked keeps its earlier handle, and a new one is tracked now.
    for (CK_ULONG i = 0; i < n; ++i) {
      CObjectHandle* h = GetObjectHandle(objects[i]);
      CK_OBJECT_HANDLE value =
          h && !h->IsSessionObject() ? h->ModuleHandle() : TrackTokenObject(objects[i]);
      if (value == CK_INVALID_HANDLE)
        return CKR_DEVICE_REMOVED;  // *count stays 0: no untracked handle
      objects[i] = value;
    }
    *count = n;
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  CK_RV rv = CKR_OK;
  const bool valid = CheckToken();
  if (!valid)
    rv = CKR_DEVICE_REMOVED;
  else if (!m_searchActive)
    rv = CKR_OPERATION_NOT_INITIALIZED;
  // The search state is cleared whatever the result, so a search also ends when the token is gone.
  ClearSearch();
  if (valid) GetTokenPtr()->FindInit();
  return rv;
}

// ---- objects ------------------------------------------------------------------------

CK_RV CSession::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!tmpl || !object) return CKR_ARGUMENTS_BAD;
  // The preset decides for a template without a usable CKA_TOKEN: the object is created on the
  // token.
  bool onToken = true;
  ReadBool(tmpl, count, CKA_TOKEN, onToken);
  if (onToken) {
    if (!(m_flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    CK_OBJECT_HANDLE th = 0;
    CK_RV rv = GetTokenPtr()->CreateObject(tmpl, count, &th);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE value = TrackTokenObject(th);
    if (value == CK_INVALID_HANDLE) return CKR_DEVICE_REMOVED;
    *object = value;
    return CKR_OK;
  }
  long pos = GetAttributePos(CKA_CLASS, tmpl, count);
  if (pos < 0 || !tmpl[pos].pValue || tmpl[pos].ulValueLen != sizeof(CK_OBJECT_CLASS))
    return CKR_TEMPLATE_INCOMPLETE;
  CK_OBJECT_CLASS cls = 0;
  // The value is copied bytewise because the caller's pointer need not be aligned for a
  // CK_OBJECT_CLASS.
  std::memcpy(&cls, tmpl[pos].pValue, sizeof cls);
  // Session objects can be of class CKO_DATA only. They need no read-write session, since that
  // test is made in the token branch above.
  if (cls != CKO_DATA) return CKR_ATTRIBUTE_VALUE_INVALID;
  auto h = std::make_unique<CObjectHandle>(true);
  CK_RV rv = h->SetAttributeValue(tmpl, count);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE value = AddHandle(std::move(h));
  if (value == CK_INVALID_HANDLE) return CKR_GENERAL_ERROR;
  *object = value;
  return CKR_OK;
}

CK_RV CSession::DestroyObject(CK_OBJECT_HANDLE object) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  CObjectHandle* h = FindHandle(object);
  if (!h || object == 0) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (!h->IsSessionObject()) {
    if (!(m_flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    rv = GetTokenPtr()->DestroyObject(h->TokenHandle());
  }
  // The entry goes only after the token has destroyed the object, so on an error the handle stays
  // usable. For a session object rv is still CKR_OK, and removing the entry destroys the object
  // itself.
  if (rv == CKR_OK) RemoveHandle(h);
  return rv;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!tmpl) return CKR_ARGUMENTS_BAD;
  CObjectHandle* h = FindHandle(object);
  if (!h) return CKR_OBJECT_HANDLE_INVALID;
  if (!h->IsSessionObject()) return GetTokenPtr()->GetAttributeValue(h->TokenHandle(), tmpl, count);
  return h->GetAttributeValue(tmpl, count);
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!tmpl) return CKR_ARGUMENTS_BAD;
  CObjectHandle* h = FindHandle(object);
  if (!h) return CKR_OBJECT_HANDLE_INVALID;
  // This branch stands before the read-write test, so a read-only session may change its session
  // objects.
  if (h->IsSessionObject()) return h->SetAttributeValue(tmpl, count);
  if (!(m_flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  return GetTokenPtr()->SetAttributeValue(h->TokenHandle(), tmpl, count);
}

CK_RV CSession::GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!size) return CKR_ARGUMENTS_BAD;
  CObjectHandle* h = FindHandle(object);
  if (!h) return CKR_OBJECT_HANDLE_INVALID;
  if (h->IsSessionObject()) {
    *size = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
  }
  return GetTokenPtr()->GetObjectSize(h->TokenHandle(), size);
}

CK_RV CSession::GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                            CK_OBJECT_HANDLE* key) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!tmpl || !key) return CKR_ARGUMENTS_BAD;
  bool onToken = true;
  // Only an explicit false is refused. A missing CKA_TOKEN passes, and the key is made on the
  // token.
  if (ReadBool(tmpl, count, CKA_TOKEN, onToken) && !onToken) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!(m_flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  CK_OBJECT_HANDLE th = 0;
  CK_RV rv = GetTokenPtr()->GenerateKey(mechanism, tmpl, count, &th);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE value = TrackTokenObject(th);
  if (value == CK_INVALID_HANDLE) return CKR_DEVICE_REMOVED;
  *key = value;
  return CKR_OK;
}

CK_RV CSession::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                                CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!pubTmpl || !privTmpl || !pubKey || !privKey) return CKR_ARGUMENTS_BAD;
  bool onToken = true;
  if (ReadBool(privTmpl, privCount, CKA_TOKEN, onToken) && !onToken)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!(m_flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  CK_OBJECT_HANDLE tPub = 0, tPriv = 0;
  CK_RV rv = GetTokenPtr()->GenerateKeyPair(mechanism, pubTmpl, pubCount, privTmpl, privCount,
                                            &tPub, &tPriv);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE pub = TrackTokenObject(tPub);
  // The private key is tracked only once the public one has a handle. The caller's two outputs are
  // written only when both handles are good.
  CK_OBJECT_HANDLE priv = pub == CK_INVALID_HANDLE ? CK_INVALID_HANDLE : TrackTokenObject(tPriv);
  if (priv == CK_INVALID_HANDLE) return CKR_DEVICE_REMOVED;
  *pubKey = pub;
  *privKey = priv;
  return CKR_OK;
}

// ---- login ---------------------------------------------------------------------------

bool CSession::isLoggedin() {
  std::shared_ptr<CToken> t = GetTokenPtr();
  return t && t->isLoggedin(CKU_USER);
}

bool CSession::isAnyoneLoggedIn() {
  std::shared_ptr<CToken> t = GetTokenPtr();
  return t && (t->isLoggedin(CKU_USER) || t->isLoggedin(CKU_SO));
}

CK_RV CSession::TranslateLoginError(CK_RV rv) {
  // Other codes pass through without the profile being read. The setting turns a repeated login
  // into a success.
  if (rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
  CCKProfile profile;
  if (profile.ReadProfile() && profile.IsSettingTrue("DisableAlreadyLoggedInError")) return CKR_OK;
  return rv;
}

CK_RV CSession::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  std::shared_ptr<CToken> t = GetTokenPtr();
  if (userType == CKU_CONTEXT_SPECIFIC) {
    // The PIN of the key operation just initialised (a signature key's own
    // PIN): this session keeps it for that operation, and the token has it
    // only during the operation's call. The token judges it as it would
    // take it, and forgets it at once.
    if (!m_sign.active && !m_decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!t->isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
    if (!pin && len) return CKR_ARGUMENTS_BAD;
    if (len > kMaxContextPin) return CKR_PIN_LEN_RANGE;
    // The earlier PIN goes before the new one is judged, so a refused PIN leaves none behind.
    DropContextPin();
    const CK_RV rv = t->Login(userType, pin, len);
    t->ForgetContextPin();
    if (rv != CKR_OK) return rv;
    if (len) std::memcpy(m_contextPin, pin, len);
    m_contextPinLength = len;
    // The count ties the PIN to the present login. With a PIN kept at count 4, a logout and a new
    // login bring the count to 6, and WithContextPin then refuses the PIN.
    m_contextPinLogin = t->LoginCount();
    return CKR_OK;
  }
  // Only a login of the other kind is refused here. A repeated login of the same kind goes to the
  // token, and TranslateLoginError may turn its error into success.
  if ((t->isLoggedin(CKU_SO) && userType != CKU_SO) ||
      (t->isLoggedin(CKU_USER) && userType != CKU_USER))
    return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  const CK_RV rv = t->Login(userType, pin, len);
  if (rv == CKR_OK) ++t->LoginCount();
  return TranslateLoginError(rv);
}

CK_RV CSession::Logout() {
  DropContextPin();
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  // Raised before the token's own logout, so context PINs held by other sessions on this token
  // lapse even if that call fails.
  ++GetTokenPtr()->LoginCount();
  CK_RV rv = GetTokenPtr()->Logout();
  if (rv != CKR_OK) return rv;
  RemoveAllPrivateHandles();
  return CKR_OK;
}

CK_RV CSession::SetPIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  std::shared_ptr<CToken> t = GetTokenPtr();
  // With nobody logged in, the old PIN must first pass a user login. This method does not end that
  // login afterwards.
  if (!t->isLoggedin(CKU_USER) && !t->isLoggedin(CKU_SO)) {
    CK_RV rv = Login(CKU_USER, oldPin, oldLen);
    if (rv != CKR_OK) return rv;
  }
  return t->ChangePIN(oldPin, oldLen, newPin, newLen);
}

CK_RV CSession::InitPIN(CK_BYTE* pin, CK_ULONG len) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  return GetTokenPtr()->InitPIN(pin, len);
}

CK_RV CSession::SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  return GetTokenPtr()->SetLoggedIn(loggedIn, userType, pin, len);
}

void CSession::GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                              unsigned long& pinLen) {
  // With the token gone, only userType is written; the other outputs keep what the caller put in
  // them.
  if (!CheckToken()) {
    userType = 0;
    return;
  }
  GetTokenPtr()->GetCredentials(loggedIn, userType, pin, pinLen);
}

// ---- cryptographic operations -------------------------------------------------------

CSession::RunningDigest::RunningDigest() : m_ctx(EVP_MD_CTX_new()) {}

CSession::RunningDigest::~RunningDigest() { EVP_MD_CTX_free(m_ctx); }

bool CSession::RunningDigest::Start(CK_MECHANISM_TYPE type) {
  // Clearing first means that an unknown type, which leaves md null, ends with an inactive digest
  // and no prefix. A digest mechanism and its signing counterpart lead to the same hash; the
  // prefix matters only to SignFinal.
  Stop();
  const EVP_MD* md = nullptr;
  if (type == CKM_MD5 || type == CKM_MD5_RSA_PKCS) {
    md = EVP_md5();
    prefix = MD5_OID, prefixLen = sizeof MD5_OID;
  } else if (type == CKM_SHA_1 || type == CKM_SHA1_RSA_PKCS) {
    md = EVP_sha1();
    prefix = SHA1_OID, prefixLen = sizeof SHA1_OID;
  }
  if (!md || !m_ctx || !EVP_DigestInit_ex(m_ctx, md, nullptr)) {
    Stop();
    return false;
  }
  active = true;
  return true;
}

void CSession::RunningDigest::Stop() {
  if (m_ctx) EVP_MD_CTX_reset(m_ctx);
  active = false;
  prefix = nullptr;
  prefixLen = 0;
}

bool CSession::RunningDigest::Update(const unsigned char* part, CK_ULONG len) {
  // An empty part succeeds without reaching the hash, so a null pointer with length 0 is accepted.
  return len == 0 || EVP_DigestUpdate(m_ctx, part, len);
}

bool CSession::RunningDigest::Peek(unsigned char* out, unsigned int* len) const {
  // Finalising a copy leaves the running digest open, so a length query and the real call after it
  // see the same digest. The buffer must hold the full digest. EVP_MD_CTX_free accepts null, which
  // covers a failed allocation.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, m_ctx) && EVP_DigestFinal_ex(copy, out, len);
  EVP_MD_CTX_free(copy);
  return ok;
}

CK_ULONG CSession::RunningDigest::Size() const {
  return static_cast<CK_ULONG>(EVP_MD_CTX_get_size(m_ctx));
}

// The token call sits in the argument and so runs before this body: isLoggedin sees the login as
// that call left it. CKR_OK passes unchanged.
CK_RV CSession::LoginKept(CK_RV rv) {
  // A token ends its login when its kept PIN lost tries to someone else's
  // wrong guess: the user is asked for the PIN again.
  return rv != CKR_OK && !isLoggedin() ? CKR_USER_NOT_LOGGED_IN : rv;
}

CK_RV CSession::KeyInit(KeyOperation& op, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                        CK_FLAGS usage) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  if (!isLoggedin()) return CKR_USER_NOT_LOGGED_IN;
  CObjectHandle* h = FindHandle(key);
  if (!h) return CKR_KEY_HANDLE_INVALID;
  if (h->IsSessionObject()) return CKR_KEY_TYPE_INCONSISTENT;
  if (!mechanism->pParameter && mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  MECHANISM request{mechanism->mechanism, 0, 0, usage};
  // The checks come before any change, so a refused key leaves the previous operation and its PIN
  // as they were.
  CK_RV rv = LoginKept(GetTokenPtr()->CheckKeyCapability(h->TokenHandle(), &request));
  if (rv != CKR_OK) return rv;
  // A new operation: a PIN given for the one before serves it no more.
  DropContextPin();
  // The address tells the sign operation from the other two; it alone has collected data and a
  // running digest to restart.
  if (&op == &m_sign) {
    DropSignData();
    if (IsHashingSign(mechanism->mechanism))
      m_signDigest.Start(mechanism->mechanism);
    else
      m_signDigest.Stop();
  }
  op.type = mechanism->mechanism;
  const auto* p = static_cast<const unsigned char*>(mechanism->pParameter);
  // The parameter is copied, so the caller's memory may go after the Init call. A null pointer
  // gives an empty range.
  op.parameter.assign(p, p + (p ? mechanism->ulParameterLen : 0));
  // The token's own handle is kept, so the later calls need no lookup in the handle lists.
  op.key = h->TokenHandle();
  op.active = true;
  return CKR_OK;
}

CK_RV CSession::EncryptInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return KeyInit(m_encrypt, mechanism, key, CKF_ENCRYPT);
}

CK_RV CSession::DecryptInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return KeyInit(m_decrypt, mechanism, key, CKF_DECRYPT);
}

CK_RV CSession::SignInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return KeyInit(m_sign, mechanism, key, CKF_SIGN);
}

CK_RV CSession::Encrypt(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!m_encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!isLoggedin()) return CKR_USER_NOT_LOGGED_IN;
  std::shared_ptr<CToken> t = GetTokenPtr();
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
  // The key's class decides: a public key is refused with CKR_FUNCTION_FAILED, while private and
  // secret keys go on to the token. A failed read or a value of another size counts as a bad key
  // handle.
  if (t->GetAttributeValue(m_encrypt.key, &a, 1) != CKR_OK || a.ulValueLen != sizeof cls)
    return CKR_KEY_HANDLE_INVALID;
  if (cls == CKO_PUBLIC_KEY) return CKR_FUNCTION_FAILED;
  if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return CKR_KEY_HANDLE_INVALID;
  CK_MECHANISM m = m_encrypt.Mechanism();
  // No PIN is lent here, since Login takes a context PIN only while a sign or decrypt operation is
  // active.
  return t->Encrypt(&m, m_encrypt.key, data, len, out, outLen);
}

CK_RV CSession::Decrypt(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!m_decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!isLoggedin()) return CKR_USER_NOT_LOGGED_IN;
  CK_MECHANISM m = m_decrypt.Mechanism();
  std::shared_ptr<CToken> t = GetTokenPtr();
  // The buffer arguments are passed again beside the call so that WithContextPin can recognise a
  // length query.
  return LoginKept(WithContextPin(
      [&] { return t->Decrypt(&m, m_decrypt.key, data, len, out, outLen); }, out, outLen));
}

void CSession::DropContextPin() {
  // The whole buffer is wiped, not just the part in use. OPENSSL_cleanse is used because a plain
  // memset may be dropped by the optimiser.
  OPENSSL_cleanse(m_contextPin, sizeof m_contextPin);
  m_contextPinLength = 0;
}

CK_RV CSession::WithContextPin(const std::function<CK_RV()>& call, const CK_BYTE* out,
                               const CK_ULONG* outLen) {
  // Length 0 means that no context PIN is kept, and the call runs under the user login alone.
  if (!m_contextPinLength) return call();
  std::shared_ptr<CToken> t = GetTokenPtr();
  if (m_contextPinLogin != t->LoginCount()) {
    // Given in a login that has ended since: the operation ends with it.
    DropContextPin();
    m_sign = KeyOperation();
    m_decrypt = KeyOperation();
    DropSignData();
    return CKR_USER_NOT_LOGGED_IN;
  }
  // A refused PIN skips the call. The token is told to forget the PIN on both paths, so it is lent
  // for this call only.
  CK_RV rv = t->Login(CKU_CONTEXT_SPECIFIC, m_contextPin, m_contextPinLength);
  if (rv == CKR_OK) rv = call();
  t->ForgetContextPin();
  // Asked for the length only: the operation and its PIN go on.
  const bool lengthOnly = (rv == CKR_OK && !out) || rv == CKR_BUFFER_TOO_SMALL;
  // The PIN serves one finished operation. A call with a null out returns CKR_OK and keeps it; the
  // next call with a large enough buffer returns CKR_OK and drops it, as does a refused PIN.
  if (!lengthOnly || !outLen) DropContextPin();
  return rv;
}

CK_ULONG CSession::ModulusBytes(CToken& token, CK_OBJECT_HANDLE key) {
  CK_ULONG k = 0;
  CK_ATTRIBUTE modulus{CKA_MODULUS, nullptr, 0};
  // The first read has a null value and asks for the length alone; the second fetches the bytes.
  // The upper limit bounds the allocation, whatever length the token reports.
  if (token.GetAttributeValue(key, &modulus, 1) == CKR_OK &&
      modulus.ulValueLen != CK_UNAVAILABLE_INFORMATION && modulus.ulValueLen > 0 &&
      modulus.ulValueLen <= kMaxModulusBytes) {
    std::vector<unsigned char> value(modulus.ulValueLen);
    modulus.pValue = value.data();
    if (token.GetAttributeValue(key, &modulus, 1) == CKR_OK && modulus.ulValueLen <= value.size()) {
      std::size_t i = 0;
      while (i < modulus.ulValueLen && value[i] == 0) ++i;  // a leading zero is not part of k
      // A value of 129 bytes with one leading zero gives k = 128.
      k = modulus.ulValueLen - i;
    }
  }
  // Without a usable modulus the bit count serves, rounded up to bytes: 1024 and 1023 bits both
  // give 128. If that fails too, the result stays 0, which callers take as unknown.
  if (k == 0) {
    CK_ULONG bits = 0;
    CK_ATTRIBUTE a{CKA_MODULUS_BITS, &bits, sizeof bits};
    if (token.GetAttributeValue(key, &a, 1) == CKR_OK && a.ulValueLen == sizeof bits &&
        bits <= kMaxModulusBytes * 8)
      k = (bits + 7) / 8;
  }
  return k;
}

CK_RV CSession::CheckRsaPkcsLength(CToken& token, CK_OBJECT_HANDLE key, CK_ULONG dataLen) {
  const CK_ULONG k = ModulusBytes(token, key);
  if (k == 0) return CKR_OK;  // the token knows its key; it checks the length itself
  // PKCS #1 v1.5 padding takes at least 11 bytes: with k = 128, 117 bytes of data pass and 118 do
  // not. Testing k < 11 first keeps the unsigned subtraction from wrapping.
  return (k < 11 || dataLen > k - 11) ? CKR_DATA_LEN_RANGE : CKR_OK;
}

CK_RV CSession::Sign(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!isLoggedin()) return CKR_USER_NOT_LOGGED_IN;
  if (!m_sign.active) return CKR_OPERATION_NOT_INITIALIZED;
  std::shared_ptr<CToken> t = GetTokenPtr();
  // Only this mechanism gets a length test here; for the others the data go to the token as given.
  if (m_sign.type == CKM_RSA_PKCS) {
    CK_RV rv = CheckRsaPkcsLength(*t, m_sign.key, len);
    if (rv != CKR_OK) return rv;
  }
  CK_MECHANISM m = m_sign.Mechanism();
  return LoginKept(
      WithContextPin([&] { return t->Sign(&m, m_sign.key, data, len, out, outLen); }, out, outLen));
}

bool CSession::IsRawRsaSign(CK_MECHANISM_TYPE type) {
  return type == CKM_RSA_PKCS || type == CKM_RSA_X_509;
}

void CSession::DropSignData() {
  // Wiped before clear(), which sets the size to 0 but leaves the bytes in memory.
  OPENSSL_cleanse(m_signData.data(), m_signData.size());
  m_signData.clear();
}

CK_RV CSession::SignUpdate(CK_BYTE* part, CK_ULONG len) {
  if (!part) return CKR_ARGUMENTS_BAD;
  if (!m_sign.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (IsRawRsaSign(m_sign.type)) {
    // The parts are signed together at C_SignFinal; they may never add up
    // to more than one signature takes.
    std::shared_ptr<CToken> t = GetTokenPtr();
    if (!t) return CKR_DEVICE_REMOVED;
    CK_ULONG limit = ModulusBytes(*t, m_sign.key);
    // For a key of unknown size the general maximum still bounds what may be collected.
    if (limit == 0) limit = kMaxModulusBytes;
    if (m_sign.type == CKM_RSA_PKCS) limit = limit > 11 ? limit - 11 : 0;
    // Written as a subtraction so that the sum cannot overflow; the first test ensures that limit
    // - len does not wrap. With a limit of 117 and 100 bytes collected, 20 more fail because 100 >
    // 97. The collected data are then wiped and the sign operation is reset.
    if (len > limit || m_signData.size() > limit - len) {
      DropSignData();
      m_sign = KeyOperation();
      return CKR_DATA_LEN_RANGE;
    }
    m_signData.insert(m_signData.end(), part, part + len);
    return CKR_OK;
  }
  if (!IsHashingSign(m_sign.type)) {
    CK_TraceStdErr("SignUpdate(): unsupported mechanism: you should use C_Sign()\n");
    return CKR_FUNCTION_FAILED;
  }
  // KeyInit does not check whether the digest started, so a failed start shows up here.
  if (!m_signDigest.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!m_signDigest.Update(part, len)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CSession::SignFinal(CK_BYTE* out, CK_ULONG* outLen) {
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!isLoggedin()) return CKR_USER_NOT_LOGGED_IN;
  if (!m_sign.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (IsRawRsaSign(m_sign.type)) {
    // Everything given since C_SignInit, as one C_Sign would take it.
    if (m_signData.empty()) return CKR_DATA_LEN_RANGE;
    // Sign repeats the length test and lends the context PIN. The collected data stay in place, so
    // a length query can be followed by the real call.
    return Sign(m_signData.data(), static_cast<CK_ULONG>(m_signData.size()), out, outLen);
  }
  if (!IsHashingSign(m_sign.type)) {
    CK_TraceStdErr("SignFinal(): unsupported mechanism: you should use C_Sign()\n");
    return CKR_FUNCTION_FAILED;
  }
  if (!m_signDigest.active) return CKR_OPERATION_NOT_INITIALIZED;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // Peek leaves the digest running, so asking for the length first does not spoil the signature
  // made by the next call.
  if (!m_signDigest.Peek(digest, &digestLen)) return CKR_FUNCTION_FAILED;
  std::vector<unsigned char> info(m_signDigest.prefix,
                                  m_signDigest.prefix + m_signDigest.prefixLen);
  info.insert(info.end(), digest, digest + digestLen);
  // The hash is already computed here, so the token gets the plain CKM_RSA_PKCS mechanism with
  // prefix and digest as its data, not the hashing mechanism of SignInit.
  CK_MECHANISM m{CKM_RSA_PKCS, m_sign.parameter.empty() ? nullptr : m_sign.parameter.data(),
                 static_cast<CK_ULONG>(m_sign.parameter.size())};
  std::shared_ptr<CToken> t = GetTokenPtr();
  return LoginKept(WithContextPin(
      [&] {
        return t->Sign(&m, m_sign.key, info.data(), static_cast<CK_ULONG>(info.size()), out,
                       outLen);
      },
      out, outLen));
}

CK_RV CSession::DigestInit(CK_MECHANISM* mechanism) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  m_digestMechanism = mechanism->mechanism;
  // The explicit test is needed because Start would also take the two RSA signing mechanisms.
  if ((mechanism->mechanism != CKM_MD5 && mechanism->mechanism != CKM_SHA_1) ||
      !m_digest.Start(mechanism->mechanism)) {
    m_digest.Stop();
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

CK_RV CSession::Digest(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!CheckToken()) return CKR_DEVICE_REMOVED;
  if (!m_digest.active) return CKR_OPERATION_NOT_INITIALIZED;
  // The one-call form hashes the data directly and does not touch m_digest.
  if (m_digestMechanism == CKM_MD5) return CToken::ComputeMD5(data, len, out, outLen);
  if (m_digestMechanism == CKM_SHA_1) return CToken::ComputeSHA1(data, len, out, outLen);
  return CKR_MECHANISM_INVALID;
}

CK_RV CSession::DigestUpdate(CK_BYTE* part, CK_ULONG len) {
  // There is no token check: the hash runs in this process, so parts can be added even when the
  // card is out.
  if (!m_digest.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!part && len) return CKR_ARGUMENTS_BAD;
  if (!m_digest.Update(part, len)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CSession::DigestFinal(CK_BYTE* out, CK_ULONG* outLen) {
  if (!m_digest.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  const CK_ULONG size = m_digest.Size();
  if (!out) {
    *outLen = size;
    return CKR_OK;
  }
  // This test must come before Peek, which writes the full digest without knowing the room. SHA-1
  // with room for 16 bytes gives CKR_BUFFER_TOO_SMALL and sets the length to 20.
  if (*outLen < size) {
    *outLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned int written = 0;
  if (!m_digest.Peek(out, &written)) return CKR_FUNCTION_FAILED;
  *outLen = written;
  return CKR_OK;
}
