/*
 * Keeps the list of open sessions and ties their closing to the state of the slot. OpenSession
 * checks slot and token, builds a session and lists it through AddSession; CloseSession ends the
 * login where needed, then DeleteSession unlinks the session and may clear the card cache.
 * CloseAllSessions and Destroy go through CloseSession, so they follow the same steps. Create has
 * to supply the slot manager first: without it OpenSession answers CKR_SLOT_ID_INVALID.
 */
#include "SessionMgr.h"

#include "SlotMgr.h"
#include "TokenKinds.h"

CSessionMgr::CSessionMgr() : m_profile(), m_sessions(), m_slotMgr(nullptr) {}

CSessionMgr::~CSessionMgr() { m_sessions.clear(); }

bool CSessionMgr::Create(CSlotMgr* slotMgr) {
  if (!slotMgr) return false;
  m_slotMgr = slotMgr;
  return true;
}

void CSessionMgr::Destroy() {
  if (m_slotMgr) {
    // Slot ids run from 1 without gaps, so the first refused id ends the loop. m_slotMgr must
    // still be set here, as CloseAllSessions checks it.
    for (CK_SLOT_ID id = 1; m_slotMgr->CheckSlot(id) == CKR_OK; ++id) CloseAllSessions(id);
  }
  m_sessions.clear();
  m_slotMgr = nullptr;
}

CSession* CSessionMgr::Find(CK_SESSION_HANDLE handle) const {
  if (handle == CK_INVALID_HANDLE) return nullptr;
  for (const auto& s : m_sessions)
    if (s->GetHandle() == handle) return s.get();
  return nullptr;
}

CK_RV CSessionMgr::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* application,
                               CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
  (void)application, (void)notify;
  if (!m_slotMgr || m_slotMgr->CheckSlot(slotID) != CKR_OK) return CKR_SLOT_ID_INVALID;
  std::shared_ptr<CToken> token = m_slotMgr->GetTokenPtr(slotID);
  if (!token) return m_slotMgr->NoTokenReason(slotID);
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  auto s = std::make_unique<CSession>();
  if (!s->Create(slotID, token, flags)) return CKR_FUNCTION_FAILED;
  s->SetFlags(flags, false);
  // Read before the move below, which leaves s empty.
  const CK_SESSION_HANDLE handle = s->GetHandle();
  if (!AddSession(std::move(s))) return CKR_FUNCTION_FAILED;
  if (session) *session = handle;
  return CKR_OK;
}

bool CSessionMgr::AddSession(std::unique_ptr<CSession> session) {
  if (!session || Find(session->GetHandle())) return false;
  m_sessions.push_front(std::move(session));
  return true;
}

CK_RV CSessionMgr::CloseSession(CK_SESSION_HANDLE handle) {
  CK_RV result = CKR_SESSION_HANDLE_INVALID;
  if (CSession* s = Find(handle)) {
    const CK_SLOT_ID slot = s->GetSlotID();
    if (!s->isTokenValid()) {
      result = CKR_DEVICE_REMOVED;
    } else {
      // With two sessions on a slot, closing the first keeps the login and closing the second ends
      // it.
      bool others = false;
      for (const auto& o : m_sessions)
        if (o.get() != s && o->GetSlotID() == slot) others = true;
      // The last session of a slot ends any login on it (user or SO).
      if (!others && s->isAnyoneLoggedIn()) s->Logout();
      result = CKR_OK;
    }
  }
  DeleteSession(handle);
  CNS0_AlreadyPresent = false;
  return result;
}

bool CSessionMgr::DeleteSession(CK_SESSION_HANDLE handle) {
  auto it = m_sessions.begin();
  for (; it != m_sessions.end(); ++it)
    if ((*it)->GetHandle() == handle) break;
  if (it == m_sessions.end()) return false;
  // Taken out of the list but kept alive until return: its slot and token are still needed, and
  // the count below must not include it.
  std::unique_ptr<CSession> session = std::move(*it);
  m_sessions.erase(it);

  const CK_SLOT_ID slot = session->GetSlotID();
  std::shared_ptr<CToken> own = session->GetTokenPtr();
  // The token the slot holds now, without probing the card again.
  std::shared_ptr<CToken> current;
  if (m_slotMgr)
    if (CSlot* s = m_slotMgr->Slot(slot)) current = s->CurrentToken();
  if (!own || !current || current->GetUniqueId() != session->GetTokenId()) {
    // The card was changed: nothing of the new card is touched.
    session->InvalidateTokenPtr();
    return true;
  }
  bool others = false;
  for (const auto& o : m_sessions)
    if (o->GetSlotID() == slot) others = true;
  if (!others && m_profile.ReadProfile()) {
    char* value = m_profile.GetSetting("NoCacheClearOnLastSessionClose");
    // Only an exact "true" keeps the cache; "false" or "True" clears it, and a missing setting
    // leaves it alone.
    if (value && std::string(value) != "true") own->InvalidateCache();
    CCKProfile::FreeSetting(value);
  }
  return true;
}

CK_RV CSessionMgr::CloseAllSessions(CK_SLOT_ID slotID) {
  if (!m_slotMgr || m_slotMgr->CheckSlot(slotID) != CKR_OK) return CKR_SLOT_ID_INVALID;
  // CloseSession erases from m_sessions, so the search restarts from the front each time. It ends
  // because a listed handle is removed even when the close reports CKR_DEVICE_REMOVED, a result
  // dropped here.
  for (;;) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    for (const auto& s : m_sessions)
      if (s->GetSlotID() == slotID) {
        h = s->GetHandle();
        break;
      }
    if (h == CK_INVALID_HANDLE) break;
    CloseSession(h);
  }
  return CKR_OK;
}

CK_ULONG CSessionMgr::GetSessionCount(CK_SLOT_ID slotID) const {
  if (!m_slotMgr || m_slotMgr->CheckSlot(slotID) != CKR_OK) return 0;
  CK_ULONG n = 0;
  for (const auto& s : m_sessions)
    if (s->GetSlotID() == slotID) ++n;
  return n;
}
