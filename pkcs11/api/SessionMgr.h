// Every open session of the module: handles, open and close (one, per slot,
// all), the logout when the last session of a slot closes, the optional
// card-cache clearing, and the handle check before each per-session call.
//
// Session handles are values of the module-wide handle counter: never 0,
// never reused in the process, valid exactly while the session is listed.
#pragma once

#include "CKProfile.h"
#include "Session.h"

#include <list>
#include <memory>

class CSlotMgr;

class CSessionMgr {
 public:
  CSessionMgr();
  virtual ~CSessionMgr();
  CSessionMgr(const CSessionMgr&) = delete;
  CSessionMgr& operator=(const CSessionMgr&) = delete;

  bool Create(CSlotMgr* slotMgr);
  void Destroy();
  CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session);
  // Takes the session over; false (the session is gone) when its handle is
  // already listed.
  bool AddSession(std::unique_ptr<CSession> session);
  bool CheckSession(CK_SESSION_HANDLE handle) const { return Find(handle) != nullptr; }
  CK_RV CloseSession(CK_SESSION_HANDLE handle);
  bool DeleteSession(CK_SESSION_HANDLE handle);
  CK_RV CloseAllSessions(CK_SLOT_ID slotID);
  CK_ULONG GetSessionCount(CK_SLOT_ID slotID) const;
  // The listed session with this handle, or null.
  CSession* Find(CK_SESSION_HANDLE handle) const;

 private:
  CCKProfile m_profile;
  std::list<std::unique_ptr<CSession>> m_sessions;  // newest first
  CSlotMgr* m_slotMgr;
};
