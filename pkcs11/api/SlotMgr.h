// Readers of the platform PC/SC service as PKCS#11 slots: one PC/SC context
// for the module, the readers enumerated once per initialisation, one slot
// per reader (slot ids 1..100), slot and token queries, and the polling wait
// for slot events (every 5 ms, no thread of its own).
#pragma once

#include "PcscTransport.h"
#include "Token.h"

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CSCard;

class CSlot {
 public:
  using TokenFactory = std::function<std::shared_ptr<CToken>(SCARDCONTEXT, CSCard*, const char*)>;

  explicit CSlot(const char* readerName) : m_name(readerName ? readerName : ""), m_lastTokenId(0) {}
  virtual ~CSlot() = default;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // nameOut, when given, receives the reader name (at most 256 bytes with
  // its terminator).
  virtual CK_RV GetInfo(CK_SLOT_INFO* info, char* nameOut) = 0;
  virtual const std::vector<TokenFactory>* getTokenChoice() = 0;
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
  // The current token when a valid one is present (may create it).
  virtual std::shared_ptr<CToken> GetTokenPtr() { return HasToken() ? m_token : nullptr; }
  // The presence of a card changed since the last look.
  virtual bool EventOccurred() = 0;
  virtual bool HasToken() = 0;
  // Why there is no token: CKR_TOKEN_NOT_RECOGNIZED while a card is in the
  // reader (it answers, but not as a token of ours), else
  // CKR_TOKEN_NOT_PRESENT.
  virtual CK_RV NoTokenReason() { return CKR_TOKEN_NOT_PRESENT; }

  CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
  const std::string& Name() const { return m_name; }
  std::uint64_t LastTokenId() const { return m_lastTokenId; }
  // The token object the slot holds now, valid or not (no card access).
  std::shared_ptr<CToken> CurrentToken() const { return m_token; }

 protected:
  std::string m_name;
  std::shared_ptr<CToken> m_token;
  std::uint64_t m_lastTokenId;
};

class CSlotMgr {
 public:
  static constexpr CK_ULONG kMaxSlots = 100;
  static constexpr unsigned kPollMicros = 5000;

  // transport: null for the platform PC/SC service.
  explicit CSlotMgr(oqp11::IPcscTransport* transport = nullptr);
  virtual ~CSlotMgr();
  CSlotMgr(const CSlotMgr&) = delete;
  CSlotMgr& operator=(const CSlotMgr&) = delete;

  bool Create();
  bool Destroy();
  CK_RV CheckSlot(CK_SLOT_ID id) const;
  CK_RV GetList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count);
  CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info);
  std::shared_ptr<CToken> GetTokenPtr(CK_SLOT_ID id);
  CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info);
  // The slot's CSlot::NoTokenReason (CKR_TOKEN_NOT_PRESENT for an unknown slot).
  CK_RV NoTokenReason(CK_SLOT_ID id);
  CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // Called without the module-wide lock; takes it for each pass.
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
  // Makes every running and later wait return, and returns once no wait is
  // running any more.
  void CancelWait();

  CK_ULONG SlotCount() const { return static_cast<CK_ULONG>(m_slots.size()); }
  CSlot* Slot(CK_SLOT_ID id) { return CheckSlot(id) == CKR_OK ? m_slots[id - 1].get() : nullptr; }
  bool IsInvalid() const { return m_invalid; }
  oqp11::IPcscTransport& Transport() { return *m_transport; }

 private:
  void ReleaseContext();

  oqp11::IPcscTransport* m_transport;
  SCARDCONTEXT m_context;
  bool m_invalid;
  std::vector<char> m_readerNames;
  std::vector<std::unique_ptr<CSlot>> m_slots;
  std::atomic<bool> m_cancel;
  std::atomic<int> m_waiters;
};

namespace oqp11 {
// The PC/SC transport the module object gives its slot manager (the
// platform service unless a test set another one; null restores it).
void SetModuleTransport(IPcscTransport* transport);
IPcscTransport* ModuleTransport();
}  // namespace oqp11
