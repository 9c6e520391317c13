/*
 * Presents up to two card tokens as one PKCS#11 token. Searches and creations hand out the
 * multiplexer's own handles, each mapped to a member and that member's handle, and later calls on
 * a handle are routed through this map. The template holds the general routing. CCns_Ffs_Token_tc
 * replaces creation, login, PIN and initialisation: it places a new object by a configured letter
 * sequence and a counter kept through the second member, or else by the profile rules.
 * CreateInstance probes the card and builds the pair from the members that answer and are valid.
 */
#include "TokenMultiplexer.h"

#include "CardStatus.h"

#include "CKProfile.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "SCard.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Search state kept in a session's cookie: position, count, then entries
// {member index (0 first, 1 second), member handle}.
struct SearchEntry {
  std::uint64_t member;
  std::uint64_t handle;
};

// The block is a 16-byte header plus 16 bytes per entry, so two entries make 48 bytes. An empty
// result still stores the header, which keeps the cookie set and stops the next GetObjs from
// searching again.
void StoreState(CGenericCookie& cookie, std::uint64_t position,
                const std::vector<SearchEntry>& entries) {
  std::vector<unsigned char> raw(16 + entries.size() * sizeof(SearchEntry));
  const std::uint64_t count = entries.size();
  std::memcpy(raw.data(), &position, 8);
  std::memcpy(raw.data() + 8, &count, 8);
  if (!entries.empty())
    std::memcpy(raw.data() + 16, entries.data(), entries.size() * sizeof(SearchEntry));
  cookie.SetCookie(raw.data(), static_cast<unsigned long>(raw.size()));
}

// Returns false for a missing or inconsistent block; position may already be overwritten by then.
bool LoadState(const CGenericCookie& cookie, std::uint64_t& position,
               std::vector<SearchEntry>& entries) {
  unsigned long size = 0;
  if (!cookie.GetCookie(nullptr, &size) || size < 16) return false;
  std::vector<unsigned char> raw(size);
  if (!cookie.GetCookie(raw.data(), &size)) return false;
  std::uint64_t count = 0;
  std::memcpy(&position, raw.data(), 8);
  std::memcpy(&count, raw.data() + 8, 8);
  // Dividing the space, instead of multiplying count, avoids an overflow with a huge count: 48
  // bytes allow (48 - 16) / 16 = 2 entries. Position may equal count, which means all was
  // delivered, but must not exceed it, or the subtraction in GetObjs would wrap.
  if (count > (size - 16) / sizeof(SearchEntry) || position > count) return false;
  entries.resize(count);
  if (count) std::memcpy(entries.data(), raw.data() + 16, count * sizeof(SearchEntry));
  return true;
}

// A template with one value-less vendor attribute appended.
std::vector<CK_ATTRIBUTE> WithMarker(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                     CK_ATTRIBUTE_TYPE marker) {
  // The copy is shallow: each pValue still points to the caller's data, which must outlive the
  // result. A null template yields the marker alone.
  std::vector<CK_ATTRIBUTE> t;
  if (tmpl) t.assign(tmpl, tmpl + count);
  t.push_back({marker, nullptr, 0});
  return t;
}

bool ReadClass(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS& cls) {
  long pos = GetAttributePos(CKA_CLASS, tmpl, count);
  // A class attribute of the wrong size counts as absent, which keeps the copy below within both
  // objects.
  if (pos < 0 || !tmpl[pos].pValue || tmpl[pos].ulValueLen != sizeof(CK_OBJECT_CLASS)) return false;
  std::memcpy(&cls, tmpl[pos].pValue, sizeof cls);
  return true;
}

}  // namespace

// ---- CTokenMultiplexer ------------------------------------------------------------

template <class F, class S>
CTokenMultiplexer<F, S>::CTokenMultiplexer(const char* readerName, std::unique_ptr<F> first,
                                           std::unique_ptr<S> second)
    : CToken(readerName), m_first(std::move(first)), m_second(std::move(second)), m_nextHandle(1) {
  m_mechanisms.reserve(14);
  // RSA sizes are in bits, DES sizes in bytes. The flags combine CKF bits: 0xA01 is hardware,
  // decrypt and sign (0x1 + 0x200 + 0x800), 0x300 is encrypt and decrypt, 0x8000 generates a key,
  // and 0x10001 generates a key pair in hardware.
  AppendMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001);
  AppendMechanism(CKM_RSA_PKCS, 1024, 2048, 0xA01);
  AppendMechanism(CKM_SHA1_RSA_PKCS, 1024, 2048, 0x801);
  AppendMechanism(CKM_RSA_X_509, 1024, 2048, 0xA01);
  AppendMechanism(CKM_MD5_RSA_PKCS, 1024, 2048, 0x801);
  AppendMechanism(CKM_DES_KEY_GEN, 8, 8, 0x8000);
  AppendMechanism(CKM_DES_CBC, 8, 8, 0x300);
  AppendMechanism(CKM_DES_ECB, 8, 8, 0x300);
  AppendMechanism(CKM_DES2_KEY_GEN, 16, 16, 0x8000);
  AppendMechanism(CKM_DES3_KEY_GEN, 24, 24, 0x8000);
  AppendMechanism(CKM_DES3_CBC, 24, 24, 0x300);
  AppendMechanism(CKM_DES3_ECB, 24, 24, 0x300);
  AppendMechanism(CKM_DES_MAC, 8, 8, 0x800);
  AppendMechanism(CKM_DES3_MAC, 24, 24, 0x800);
}

template <class F, class S>
CTokenMultiplexer<F, S>::~CTokenMultiplexer() = default;

// The same member and member handle give the same outer handle each time, so repeated searches do
// not yield new handles for one object. Numbers start at 1 and count up, which leaves 0, the
// invalid handle of PKCS#11, unused.
template <class F, class S>
CK_OBJECT_HANDLE CTokenMultiplexer<F, S>::MplexAddItem(const hObjectMultiplexerItem& item) {
  auto key = std::make_pair(item.member, item.memberHandle);
  auto it = m_itemIndex.find(key);
  if (it != m_itemIndex.end()) return it->second;
  const CK_OBJECT_HANDLE h = m_nextHandle++;
  m_items[h] = item;
  m_itemIndex[key] = h;
  return h;
}

// Gives null for a handle that was not handed out here. The pointer leads into the map itself, so
// the caller uses it at once and does not own it.
template <class F, class S>
const hObjectMultiplexerItem* CTokenMultiplexer<F, S>::MplexGetItem(CK_OBJECT_HANDLE handle) const {
  auto it = m_items.find(handle);
  return it == m_items.end() ? nullptr : &it->second;
}

// With a first member, its answer alone decides; the second is also asked when the first is valid,
// but does not change the result. The second decides only when there is no first.
template <class F, class S>
bool CTokenMultiplexer<F, S>::isValid() {
  if (m_first) {
    const bool v = m_first->isValid();
    if (v && m_second) m_second->isValid();
    return v;
  }
  return m_second && m_second->isValid();
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GetInfo(CK_TOKEN_INFO* info) {
  if (m_first) return m_first->GetInfo(info);
  if (m_second) return m_second->GetInfo(info);
  return CKR_FUNCTION_FAILED;
}

template <class F, class S>
void CTokenMultiplexer<F, S>::FindInit() {
  CToken::FindInit();
  if (m_first) m_first->FindInit();
  if (m_second) m_second->FindInit();
}

// The first call collects the matches of both members into the cookie, and later calls only page
// through that list, so objects created in between do not appear. With 3 matches in the first
// member and 2 in the second, calls asking for 2 deliver 2, 2, 1 and then 0.
template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                       CK_OBJECT_HANDLE* handles, CK_ULONG* inOutCount,
                                       CGenericCookie& cookie) {
  if (!inOutCount || (!handles && *inOutCount)) return CKR_ARGUMENTS_BAD;
  std::uint64_t position = 0;
  std::vector<SearchEntry> entries;
  CK_RV result = CKR_OK;
  if (!(cookie.isSet() && LoadState(cookie, position, entries))) {
    // LoadState may have set position before it refused the block, so both are reset.
    position = 0;
    entries.clear();
    CToken* members[2] = {m_first.get(), m_second.get()};
    for (std::uint64_t index = 0; index < 2; ++index) {
      CToken* m = members[index];
      if (!m) continue;
      // Each member pages with a cookie of its own; the caller's cookie is kept for the merged
      // list.
      CGenericCookie scratch;
      m->FindInit();
      constexpr CK_ULONG kBatch = 256;
      CK_OBJECT_HANDLE batch[kBatch];
      // Bounded: a member that keeps answering stops at the limit.
      while (entries.size() < kMaxSearchEntries) {
        CK_ULONG n = kBatch;
        result = m->GetObjs(tmpl, count, batch, &n, scratch);
        if (result != CKR_OK || n == 0) break;
        // The count comes from the member, so it is capped at the array size before batch is read.
        if (n > kBatch) n = kBatch;
        for (CK_ULONG i = 0; i < n && entries.size() < kMaxSearchEntries; ++i)
          entries.push_back({index, batch[i]});
        // A short batch means the member has no more: 300 matches come as 256 and then 44, without
        // a third call.
        if (n < kBatch) break;
      }
      if (entries.size() >= kMaxSearchEntries)
        CK_TraceStdErr("GetObjs: search stopped after %zu objects\n", entries.size());
    }
  }
  CK_ULONG delivered = 0;
  const std::uint64_t left = entries.size() - position;
  const CK_ULONG want = *inOutCount < left ? *inOutCount : static_cast<CK_ULONG>(left);
  CToken* members[2] = {m_first.get(), m_second.get()};
  for (; delivered < want; ++delivered) {
    const SearchEntry& e = entries[position++];
    // Outer handles are made only for the entries delivered in this call.
    handles[delivered] = MplexAddItem({members[e.member], e.handle});
  }
  // The moved position has to go back into the cookie, or the next call would deliver the same
  // entries again.
  StoreState(cookie, position, entries);
  *inOutCount = delivered;
  return delivered ? result : CKR_OK;
}

// Declares item in the calling method and returns from that method on an unknown handle. It
// therefore fits only methods that return CK_RV, once per scope, and as a statement of its own,
// not as the body of an unbraced if.
#define MPLEX_LOOKUP(handle)                                 \
  const hObjectMultiplexerItem* item = MplexGetItem(handle); \
  if (!item || !item->member) return CKR_OBJECT_HANDLE_INVALID;

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
  MPLEX_LOOKUP(object);
  return item->member->GetObjectSize(item->memberHandle, size);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::DestroyObject(CK_OBJECT_HANDLE object) {
  MPLEX_LOOKUP(object);
  return item->member->DestroyObject(item->memberHandle);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                                 CK_ULONG count) {
  MPLEX_LOOKUP(object);
  return item->member->GetAttributeValue(item->memberHandle, tmpl, count);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                                 CK_ULONG count) {
  MPLEX_LOOKUP(object);
  return item->member->SetAttributeValue(item->memberHandle, tmpl, count);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) {
  MPLEX_LOOKUP(key);
  return item->member->CheckKeyCapability(item->memberHandle, request);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                                    CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  MPLEX_LOOKUP(key);
  return KeyResult(item->member,
                   item->member->Sign(mechanism, item->memberHandle, data, len, out, outLen));
}

// Keeps the login state of the two members in step. If the member that ran the key operation
// reports a missing login and confirms it, while isLoggedin still says yes because it asks the
// first member, the whole token is logged out. Logout is virtual, so the derived version runs. The
// member's error is returned unchanged.
template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::KeyResult(CToken* member, CK_RV rv) {
  if (rv == CKR_USER_NOT_LOGGED_IN && isLoggedin(CKU_USER) && !member->isLoggedin(CKU_USER))
    Logout();
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                                       CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  MPLEX_LOOKUP(key);
  return KeyResult(item->member,
                   item->member->Decrypt(mechanism, item->memberHandle, data, len, out, outLen));
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::Encrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                                       CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  MPLEX_LOOKUP(key);
  // Goes without KeyResult, so a missing login reported here leaves the login state as it is.
  return item->member->Encrypt(mechanism, item->memberHandle, data, len, out, outLen);
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl,
                                           CK_ULONG count, CK_OBJECT_HANDLE* key) {
  // Secret keys are generated on the first member only; a token that has just the second refuses.
  if (!m_first) return CKR_FUNCTION_FAILED;
  if (!key) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = m_first->GenerateKey(mechanism, tmpl, count, &h);
  if (rv == CKR_OK) *key = MplexAddItem({m_first.get(), h});
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                            CK_OBJECT_HANDLE* object) {
  if (!m_first) return CKR_FUNCTION_FAILED;
  if (!object) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = m_first->CreateObject(tmpl, count, &h);
  if (rv == CKR_OK) *object = MplexAddItem({m_first.get(), h});
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                               CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                                               CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                                               CK_OBJECT_HANDLE* privKey) {
  if (!m_first) return CKR_FUNCTION_FAILED;
  if (!pubKey || !privKey) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  CK_RV rv =
      m_first->GenerateKeyPair(mechanism, pubTmpl, pubCount, privTmpl, privCount, &hPub, &hPriv);
  if (rv == CKR_OK) {
    *pubKey = MplexAddItem({m_first.get(), hPub});
    *privKey = MplexAddItem({m_first.get(), hPriv});
  }
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  // Stays the answer when there is no member, so an empty multiplexer does not become logged in
  // here.
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (m_first) {
    rv = m_first->Login(userType, pin, len);
    if (rv != CKR_OK) return rv;
  }
  if (m_second) {
    rv = m_second->Login(userType, pin, len);
    if (rv != CKR_OK) return rv;
  }
  if (rv == CKR_OK) {
    m_loggedIn = 1;
    m_userType = userType;
  }
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin,
                                         CK_ULONG newLen) {
  if (!m_first) return CKR_FUNCTION_FAILED;
  CK_RV rv = m_first->ChangePIN(oldPin, oldLen, newPin, newLen);
  if (rv != CKR_OK) return rv;
  // The second member is tried only after the first has accepted the change.
  if (m_second) rv = m_second->ChangePIN(oldPin, oldLen, newPin, newLen);
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::Logout() {
  // Both members are asked even if the first one fails, and the result is that of the last one
  // asked. The own flag is cleared in either case.
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (m_first) rv = m_first->Logout();
  if (m_second) rv = m_second->Logout();
  m_loggedIn = 0;
  return rv;
}

template <class F, class S>
CK_RV CTokenMultiplexer<F, S>::SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin,
                                           CK_ULONG len) {
  // Only the members' state is set; the own m_loggedIn stays as it is, since isLoggedin asks the
  // members first.
  if (!m_first) return CKR_FUNCTION_FAILED;
  CK_RV rv = m_first->SetLoggedIn(loggedIn, userType, pin, len);
  if (rv == CKR_OK && m_second) rv = m_second->SetLoggedIn(loggedIn, userType, pin, len);
  return rv;
}

// The members hold the state that counts; the own flags answer only when there is no member.
template <class F, class S>
bool CTokenMultiplexer<F, S>::isLoggedin(CK_USER_TYPE userType) {
  if (m_first) return m_first->isLoggedin(userType);
  if (m_second) return m_second->isLoggedin(userType);
  return CToken::isLoggedin(userType);
}

template <class F, class S>
void CTokenMultiplexer<F, S>::GetCredentials(unsigned char& loggedIn, unsigned long& userType,
                                             unsigned char*& pin, unsigned long& pinLen) {
  if (m_first) return m_first->GetCredentials(loggedIn, userType, pin, pinLen);
  if (m_second) return m_second->GetCredentials(loggedIn, userType, pin, pinLen);
  loggedIn = 0, userType = 0, pin = nullptr, pinLen = 0;
}

template <class F, class S>
void CTokenMultiplexer<F, S>::InvalidateCache() {
  if (m_first) m_first->InvalidateCache();
  if (m_second) m_second->InvalidateCache();
}

// The template bodies are in this source file, so a pair of member types links only if it is
// instantiated here.
template class CTokenMultiplexer<IObjectFsToken, ICnsToken>;

// ---- CCns_Ffs_Token_tc ------------------------------------------------------------

CCns_Ffs_Token_tc::CCns_Ffs_Token_tc(const char* readerName, std::unique_ptr<IObjectFsToken> first,
                                     std::unique_ptr<ICnsToken> second)
    : CTokenMultiplexer(readerName, std::move(first), std::move(second)),
      m_hasSequence(false),
      m_walkPosition(0),
      m_pinLength(0),
      m_pin{} {
  // The sequence is read at construction, so a later change of the profile has no effect until
  // ReadConfig runs again.
  ReadConfig();
}

CCns_Ffs_Token_tc::~CCns_Ffs_Token_tc() { WipePin(); }

// OPENSSL_cleanse is not optimised away, as a plain memset of an object about to die may be. This
// matters because the destructor ends here too.
void CCns_Ffs_Token_tc::WipePin() {
  OPENSSL_cleanse(m_pin, sizeof m_pin);
  m_pinLength = 0;
}

// Keeps the letters A, D, F and R in either case and skips all other characters, so "A, D-F"
// becomes ADF. Without a profile, the setting or a usable letter it returns false, and creation
// then goes by the profile rules.
bool CCns_Ffs_Token_tc::ReadConfig() {
  m_sequence.clear();
  m_hasSequence = false;
  CCKProfile profile;
  if (!profile.ReadProfile()) return false;
  char* value = profile.GetSetting("CreationSequence");
  if (!value) return false;
  for (const char* p = value; *p; ++p) {
    if (std::strchr("AaDdFfRr", *p) == nullptr) continue;
    if (m_sequence.size() >= kMaxSequence) {
      CK_TraceStdErr("CreationSequence: letters after the %zuth are ignored\n", kMaxSequence);
      // Leaves the loop, not the method, because value still has to be freed below.
      break;
    }
    m_sequence += *p;
  }
  CCKProfile::FreeSetting(value);
  m_hasSequence = !m_sequence.empty();
  return m_hasSequence;
}

// Picks the target from the letter at the counter and reports the position used, which
// AdvanceCounter needs. With the sequence ADR and counter 2, R restarts at 0 and A decides, so
// position becomes 0 and the counter is next written as 1. Needs m_second, which the callers
// check.
CCns_Ffs_Token_tc::Target CCns_Ffs_Token_tc::SequenceTarget(std::size_t& position) {
  unsigned char counter = 0;
  if (m_second->ReadPersonalizationCounter(counter) != 0) return Target::Profile;
  // The empty test comes first because size() - 1 would wrap for an empty sequence. A counter past
  // the end, such as 3 with three letters, hands over to the profile rules.
  if (m_sequence.empty() || counter > m_sequence.size() - 1) return Target::Profile;
  position = counter;
  bool restarted = false;
  for (;;) {
    switch (m_sequence[position]) {
      case 'A':
      // A letter whose application is not on the card falls back to the first member, and the
      // letter still counts as used.
      case 'a': return m_second->GetCNSAppPresent() ? Target::CnsSet : Target::First;
      case 'D':
      case 'd': return m_second->GetDSApp() != DSApp_None ? Target::DsSet : Target::First;
      case 'R':
      case 'r':
        // Back to the first letter; a walk that would restart twice (the
        // first letter is R) ends in the profile rules.
        if (restarted) return Target::Profile;
        restarted = true;
        position = 0;
        continue;
      default: return Target::First;
    }
  }
}

// The first matching rule wins: a Pdata object, then a CNS slot, then a DS slot, and otherwise the
// first member. A slot of -1 means no match. Key pairs pass withPdata as false and so skip the
// first rule.
CCns_Ffs_Token_tc::Target CCns_Ffs_Token_tc::ProfileTarget(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                                           bool withPdata) {
  if (!m_second) return Target::First;
  CCNSProfile profile;
  profile.ReadProfile();
  const bool cns = m_second->GetCNSAppPresent() != 0;
  if (cns && withPdata && profile.IsPdataObject(tmpl, count)) return Target::Second;
  if (cns && profile.GetCNSObjectSlot(tmpl, count, 1) != -1) return Target::Second;
  _CNS_MainFile mainFile{};
  // A failed read may have filled part of the struct. Zeroing it gives a defined limit, since
  // GetObjectsMaxCount returns 3 for a first byte of 0.
  if (m_second->ReadDSMainFile(&mainFile, 0) != 0) std::memset(&mainFile, 0, sizeof mainFile);
  if (m_second->GetDSApp() != DSApp_None &&
      profile.GetDSObjectSlot(tmpl, count, mainFile.GetObjectsMaxCount()) != -1)
    return Target::Second;
  return Target::First;
}

// Undoes a creation whose counter step failed. An error here is only traced and the loop goes on
// to the remaining handles, so the caller still returns the counter's error.
void CCns_Ffs_Token_tc::Withdraw(CToken& member, std::initializer_list<CK_OBJECT_HANDLE> handles) {
  for (CK_OBJECT_HANDLE h : handles) {
    const CK_RV rv = member.DestroyObject(h);
    if (rv != CKR_OK)
      CK_TraceStdErr("*** CRITICAL ERROR *** unable to remove the object just created: 0x%08lX\n",
                     static_cast<unsigned long>(rv));
  }
}

// The counter holds the index of the next letter, hence position + 1. Both 0 and 0x9000 count as
// written, and m_walkPosition moves only after that.
CK_RV CCns_Ffs_Token_tc::AdvanceCounter(std::size_t position) {
  long status = m_second->WritePersonalizationCounter(static_cast<unsigned char>(position + 1));
  if (status != 0 && status != 0x9000) {
    CK_TraceStdErr("*** CRITICAL ERROR *** unable to write the personalisation counter: 0x%08lX\n",
                   static_cast<unsigned long>(status));
    return MapCardStatus(status);
  }
  m_walkPosition = position + 1;
  return CKR_OK;
}

// The place is chosen first, then the member creates the object, and only then the counter moves,
// so a failed creation does not use up a letter. The handle is written only when all steps
// succeeded.
CK_RV CCns_Ffs_Token_tc::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                      CK_OBJECT_HANDLE* object) {
  if (!object) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS cls = 0;
  if (!ReadClass(tmpl, count, cls)) return CKR_TEMPLATE_INCOMPLETE;

  std::size_t position = 0;
  Target target = Target::Profile;
  // Only these classes follow the sequence; a data object goes by the profile rules and leaves the
  // counter alone.
  const bool keyOrCert = cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
  if (m_hasSequence && m_second && keyOrCert) target = SequenceTarget(position);
  // Kept apart because target is overwritten next, and only a choice made by the sequence may
  // advance the counter.
  const bool bySequence = target != Target::Profile;
  if (!bySequence) target = ProfileTarget(tmpl, count, true);

  CToken* member = nullptr;
  std::vector<CK_ATTRIBUTE> extended;
  CK_ATTRIBUTE* useTmpl = tmpl;
  CK_ULONG useCount = count;
  switch (target) {
    case Target::CnsSet:
      member = m_second.get();
      // The vendor attribute carries the choice to the second member, which would otherwise get
      // the same template for either of its sets.
      extended = WithMarker(tmpl, count, CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS);
      break;
    case Target::DsSet:
      member = m_second.get();
      extended = WithMarker(tmpl, count, CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS);
      break;
    case Target::Second: member = m_second.get(); break;
    default: member = m_first.get(); break;
  }
  if (!member) return CKR_FUNCTION_FAILED;
  // Extended is filled only for the two marked sets; in the other cases the caller's template goes
  // through as it is.
  if (!extended.empty()) {
    useTmpl = extended.data();
    useCount = static_cast<CK_ULONG>(extended.size());
  }
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = member->CreateObject(useTmpl, useCount, &h);
  if (rv != CKR_OK) return rv;
  if (bySequence && (rv = AdvanceCounter(position)) != CKR_OK) {
    Withdraw(*member, {h});  // never an error with the object left on the card
    return rv;
  }
  *object = MplexAddItem({member, h});
  return CKR_OK;
}

// Follows the same steps as CreateObject. Under the profile rules the private template alone
// decides, and the pair takes one step of the counter, not one per key.
CK_RV CCns_Ffs_Token_tc::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                         CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                                         CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                                         CK_OBJECT_HANDLE* privKey) {
  if (!pubKey || !privKey) return CKR_ARGUMENTS_BAD;
  std::size_t position = 0;
  Target target = Target::Profile;
  if (m_hasSequence && m_second) target = SequenceTarget(position);
  const bool bySequence = target != Target::Profile;
  if (!bySequence) target = ProfileTarget(privTmpl, privCount, false);

  CToken* member = nullptr;
  std::vector<CK_ATTRIBUTE> pubExt, privExt;
  CK_ATTRIBUTE_TYPE marker = 0;
  switch (target) {
    case Target::CnsSet:
      member = m_second.get();
      marker = CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS;
      break;
    case Target::DsSet:
      member = m_second.get();
      marker = CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS;
      break;
    case Target::Second: member = m_second.get(); break;
    default: member = m_first.get(); break;
  }
  if (!member) return CKR_FUNCTION_FAILED;
  CK_ATTRIBUTE* pubUse = pubTmpl;
  CK_ATTRIBUTE* privUse = privTmpl;
  CK_ULONG pubN = pubCount, privN = privCount;
  // Both templates get the marker, so the two halves carry the same choice. The vectors are
  // declared outside this block because pubUse and privUse point into them during the call.
  if (marker) {
    pubExt = WithMarker(pubTmpl, pubCount, marker);
    privExt = WithMarker(privTmpl, privCount, marker);
    pubUse = pubExt.data(), pubN = static_cast<CK_ULONG>(pubExt.size());
    privUse = privExt.data(), privN = static_cast<CK_ULONG>(privExt.size());
  }
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  CK_RV rv = member->GenerateKeyPair(mechanism, pubUse, pubN, privUse, privN, &hPub, &hPriv);
  if (rv != CKR_OK) return rv;
  if (bySequence && (rv = AdvanceCounter(position)) != CKR_OK) {
    // The pair is withdrawn as a whole, so no single half is left behind on purpose.
    Withdraw(*member, {hPriv, hPub});
    return rv;
  }
  *pubKey = MplexAddItem({member, hPub});
  *privKey = MplexAddItem({member, hPriv});
  return CKR_OK;
}

// A CKU_CONTEXT_SPECIFIC login is passed to the second member only and leaves m_loggedIn,
// m_userType and the kept PIN as they are. Other logins update all three, but only after the
// member that checks the PIN has accepted it.
CK_RV CCns_Ffs_Token_tc::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  // An overlong PIN is refused before any member sees it and before the copy into m_pin.
  if (len > kMaxPin) return CKR_PIN_LEN_RANGE;
  // A signature key's own PIN belongs to the CNS side.
  if (userType == CKU_CONTEXT_SPECIFIC)
    return m_second ? m_second->Login(userType, pin, len) : CKR_USER_TYPE_INVALID;
  CK_RV rv;
  if (m_first) {
    rv = m_first->Login(userType, pin, len);
    if (rv != CKR_OK) return rv;
    if (m_second) {
      unsigned char loggedIn = 0;
      unsigned long type = 0, pinLen = 0;
      unsigned char* pinCopy = nullptr;
      // The second member takes over the login the first has just made, with the credentials the
      // first reports, instead of running a Login of its own.
      m_first->GetCredentials(loggedIn, type, pinCopy, pinLen);
      m_second->SetLoggedIn(1, userType, pinCopy, pinLen);
    }
  } else if (m_second) {
    rv = m_second->Login(userType, pin, len);
    if (rv != CKR_OK) return rv;
  } else {
    return CKR_FUNCTION_FAILED;
  }
  m_loggedIn = 1;
  m_userType = userType;
  // Wiping first matters when the new PIN is shorter: 5 bytes copied over an old 8 would leave the
  // last 3 in place.
  WipePin();
  if (len) std::memcpy(m_pin, pin, len);
  m_pinLength = static_cast<unsigned char>(len);
  // Comes after the login steps, so it is not reached with a refused PIN.
  if (m_second) m_second->ApplySecurityPatch();
  return CKR_OK;
}

// The roles are the reverse of Login: the second member changes the PIN, and the first is then
// given its credentials. The first changes the PIN itself only when it is alone.
CK_RV CCns_Ffs_Token_tc::ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin,
                                   CK_ULONG newLen) {
  if (m_second) {
    CK_RV rv = m_second->ChangePIN(oldPin, oldLen, newPin, newLen);
    if (rv != CKR_OK) return rv;
    if (m_first) {
      unsigned char loggedIn = 0;
      unsigned long type = 0, pinLen = 0;
      unsigned char* pinCopy = nullptr;
      // The login flag is passed on as the second member reports it, not as a fixed 1 as in Login,
      // so a PIN change without a login does not mark the first member as logged in.
      m_second->GetCredentials(loggedIn, type, pinCopy, pinLen);
      m_first->SetLoggedIn(loggedIn, type, pinCopy, pinLen);
    }
    return CKR_OK;
  }
  if (m_first) return m_first->ChangePIN(oldPin, oldLen, newPin, newLen);
  return CKR_FUNCTION_FAILED;
}

// When both members exist, only the first runs a Logout; the second just has its state cleared, as
// the counterpart to Login. The flag and the kept PIN go even if the member reports an error.
CK_RV CCns_Ffs_Token_tc::Logout() {
  CK_RV rv;
  if (m_first) {
    rv = m_first->Logout();
    if (m_second) m_second->SetLoggedIn(0, 0, nullptr, 0);
  } else if (m_second) {
    rv = m_second->Logout();
  } else {
    rv = CKR_FUNCTION_FAILED;
  }
  m_loggedIn = 0;
  WipePin();
  return rv;
}

CK_RV CCns_Ffs_Token_tc::InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) {
  if (!soPin || !label) return CKR_ARGUMENTS_BAD;
  if (len < 6 || len > 8) return CKR_PIN_LEN_RANGE;
  // Only a complete and valid pair takes this path, in which the descriptor of the first member
  // and the initialisation of the second belong together. Otherwise the call goes to one member,
  // the first if there is one.
  if (m_first && m_second && m_first->isValid() && m_second->isValid()) {
    _M4_MainFSFile desc{};
    // Read before the second member is initialised, so an unreadable descriptor or a cleared bit
    // 0x01 ends the call before anything is written.
    long status = m_first->ReadMainFSFile(desc, 0, 1);
    CK_RV rv = MapCardStatus(status);
    if (rv != CKR_OK) {
      CK_TraceStdErr("InitToken: unable to read P11 MainFSFile: 0x%08X\n",
                     static_cast<unsigned>(status));
      return rv;
    }
    if (!(desc.bytes[_M4_MainFSFile::kFlagsOffset] & 0x01)) return CKR_FUNCTION_FAILED;
    rv = m_second->InitToken(soPin, len, label);
    if (rv != CKR_OK) return rv;
    // Clearing the bit makes the next InitToken stop at the test above; a flags byte of 0x03
    // becomes 0x02. It reaches the card only with the write below, after the second member has
    // succeeded.
    desc.bytes[_M4_MainFSFile::kFlagsOffset] &= static_cast<unsigned char>(~0x01);
    // Clears 54 - 14 = 40 bytes; the label then fills bytes 14..45 and 46..53 stay zero. The
    // caller's label must hold 32 bytes, as PKCS#11 labels do: padded with blanks, without a
    // terminator.
    std::memset(desc.bytes + _M4_MainFSFile::kLabelOffset, 0,
                _M4_MainFSFile::kClearEnd - _M4_MainFSFile::kLabelOffset);
    std::memcpy(desc.bytes + _M4_MainFSFile::kLabelOffset, label, _M4_MainFSFile::kLabelLength);
    status = m_first->WriteMainFSFile(desc, 0, static_cast<unsigned long>(-1), 1);
    rv = MapCardStatus(status);
    if (rv != CKR_OK)
      CK_TraceStdErr(
          "*** CRITICAL ERROR *** InitToken: unable to write P11 MainFSFile: 0x%08X\nPlease report "
          "this error.\n",
          static_cast<unsigned>(status));
    return rv;
  }
  if (m_first) return m_first->InitToken(soPin, len, label);
  if (m_second) return m_second->InitToken(soPin, len, label);
  return CKR_FUNCTION_FAILED;
}

// The second member sets the PIN first, and only after its success is the first member's
// descriptor updated to match. A first member that is not valid is left out, and the call still
// succeeds.
CK_RV CCns_Ffs_Token_tc::InitPIN(CK_BYTE* pin, CK_ULONG len) {
  if (m_second) {
    CK_RV rv = m_second->InitPIN(pin, len);
    if (rv != CKR_OK) return rv;
    if (m_first && m_first->isValid()) {
      _M4_MainFSFile desc{};
      long status = m_first->ReadMainFSFile(desc, 0, 1);
      rv = MapCardStatus(status);
      if (rv != CKR_OK) {
        CK_TraceStdErr("InitPIN: unable to read P11 MainFSFile: 0x%08X\n",
                       static_cast<unsigned>(status));
        return rv;
      }
      // Only bit 0x02 changes, so 0x02 becomes 0x00; the rest of the descriptor is written back as
      // it was read.
      desc.bytes[_M4_MainFSFile::kFlagsOffset] &= static_cast<unsigned char>(~0x02);
      status = m_first->WriteMainFSFile(desc, 0, static_cast<unsigned long>(-1), 1);
      rv = MapCardStatus(status);
      if (rv != CKR_OK)
        CK_TraceStdErr(
            "*** CRITICAL ERROR *** InitPIN: unable to write P11 MainFSFile: 0x%08X\nPlease report "
            "this error.\n",
            static_cast<unsigned>(status));
      return rv;
    }
    return CKR_OK;
  }
  if (m_first) return m_first->InitPIN(pin, len);
  return CKR_FUNCTION_FAILED;
}

// Both members are asked. The second one's data is preferred, with the label and two flags
// adjusted by the first, and one failing member does not fail the call while the other answers.
CK_RV CCns_Ffs_Token_tc::GetInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CK_TOKEN_INFO a{}, b{};
  CK_RV ra = CKR_FUNCTION_FAILED, rb = CKR_FUNCTION_FAILED;
  if (m_first) ra = m_first->GetInfo(&a);
  if (m_second) rb = m_second->GetInfo(&b);
  if (rb == CKR_OK) {
    *info = b;
    if (ra == CKR_OK) {
      std::memcpy(info->label, a.label, sizeof info->label);
      const CK_FLAGS both = CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
      // The two initialised bits survive only if both members report them. With 0x408 from the
      // second and 0x400 from the first, the user PIN bit 0x8 drops out and 0x400 remains.
      info->flags = (b.flags & ~both) | (a.flags & b.flags & both);
    }
    return CKR_OK;
  }
  if (ra == CKR_OK) {
    *info = a;
    return CKR_OK;
  }
  return m_second ? rb : ra;
}

// Returns null without a card, without a registered token kind, or when neither member passes its
// probe. Otherwise the token owns one or both members, and the methods above cope with either
// being absent.
std::shared_ptr<CToken> CCns_Ffs_Token_tc::CreateInstance(SCARDCONTEXT context, CSCard* card,
                                                          const char* readerName) {
  if (!card) return nullptr;
  const oqp11::TokenKinds& kinds = oqp11::RegisteredTokenKinds();
  // Paths of the object file-system and CNS settings.
  static const unsigned short kFfsProbe[2] = {0x2FFF, 0x0000};
  static const unsigned short kCnsInfo[1] = {0x1100};
  static const unsigned short kDsInCns[2] = {0x1400, 0x8110};
  static const unsigned short kDsUnderMf[2] = {0x3F00, 0x8110};

  std::unique_ptr<IObjectFsToken> first =
      kinds.newObjectFsToken ? kinds.newObjectFsToken(readerName) : nullptr;
  std::unique_ptr<ICnsToken> second = kinds.newCnsToken ? kinds.newCnsToken(readerName) : nullptr;
  if (!first && !second) return nullptr;  // no token kind built in: nothing to probe

  // Holds the card during probing and member creation. Each path from here runs down to the
  // Release at the end, so an early return in between would leave the reference behind.
  card->AddRef();
  if (first) {
    unsigned char head[2] = {0, 0};
    // The member counts as present only if its path can be selected and the first byte read is not
    // zero. The order matters, since the read applies to the file just selected.
    bool present = card->PathSelectWORD(kFfsProbe, 2, 0) == 0 &&
                   card->ReadBinary(0, 2, head) == 0 && head[0] != 0;
    if (present) {
      first->SetSCContext(context);
      if (!first->Create(card)) first.reset();
    } else {
      first.reset();
    }
  }
  if (second) {
    const unsigned char cnsPresent = card->PathSelectWORD(kCnsInfo, 1, 1) == 0 ? 1 : 0;
    eDSAppType ds = DSApp_None;
    const unsigned short* root = nullptr;
    // The path inside the CNS is tried first and wins; the one under 3F00 is selected only if that
    // fails.
    if (card->PathSelectWORD(kDsInCns, 2, 1) == 0) {
      ds = DSApp_InCNS, root = kDsInCns;
    } else if (card->PathSelectWORD(kDsUnderMf, 2, 1) == 0) {
      ds = DSApp_UnderMF, root = kDsUnderMf;
    }
    // Either application is enough. A card with the CNS one alone gives DSApp_None and a null root
    // with length 0, which leaves the stored path empty.
    if (cnsPresent || ds != DSApp_None) {
      second->SetSCContext(context);
      second->SetDSApp(ds);
      second->SetCNSAppPresent(cnsPresent);
      second->SetDS_DfRoot(root, root ? 2 : 0, 1);
      if (!second->Create(card)) second.reset();
    } else {
      second.reset();
    }
  }
  // A successful Create is not taken as proof of a usable member, so both are tested once more
  // before they are handed over.
  if (first && !first->isValid()) first.reset();
  if (second && !second->isValid()) second.reset();
  std::shared_ptr<CToken> token;
  if (first || second)
    token = std::make_shared<CCns_Ffs_Token_tc>(readerName, std::move(first), std::move(second));
  card->Release();
  return token;
}
