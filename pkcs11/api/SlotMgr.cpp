/*
 * Turns the PC/SC reader list into numbered slots and answers the slot-level calls. Create gets a
 * context, reads the reader names and makes one CSCReader per name; a slot's id is its position in
 * m_slots plus 1. The query methods check the id and pass the call to that slot. WaitForSlotEvent
 * polls the slots under the global lock, and CancelWait makes it leave before Destroy or the
 * destructor drops them.
 */
#include "SlotMgr.h"

#include "Pause.h"
#include "Reader.h"
#include "SysMarnCriticalSection.h"

#include <unistd.h>

#include <cstring>

namespace oqp11 {
namespace {
IPcscTransport* g_moduleTransport = nullptr;
}
// Only the pointer is kept, so the transport must outlive its users. A CSlotMgr picks its
// transport when constructed; a later change does not reach it.
void SetModuleTransport(IPcscTransport* transport) { g_moduleTransport = transport; }
IPcscTransport* ModuleTransport() { return g_moduleTransport ? g_moduleTransport : &SystemPcsc(); }
}  // namespace oqp11

CK_RV CSlot::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (!HasToken() || !m_token) return NoTokenReason();
  return m_token->GetInfo(info);
}

// m_invalid starts true, so GetList, GetSlotInfo and GetTokenInfo fail until Create has run.
CSlotMgr::CSlotMgr(oqp11::IPcscTransport* transport)
    : m_transport(transport ? transport : oqp11::ModuleTransport()),
      m_context(0),
      m_invalid(true),
      m_readerNames(),
      m_slots(),
      m_cancel(false),
      m_waiters(0) {}

CSlotMgr::~CSlotMgr() {
  CancelWait();
  m_slots.clear();
  m_readerNames.clear();
  ReleaseContext();
}

void CSlotMgr::ReleaseContext() {
  if (m_context) m_transport->ReleaseContext(m_context);
  m_context = 0;
}

// Can be called again: it drops the old slots before the context they were given, and lowers
// m_cancel so that waits work again.
bool CSlotMgr::Create() {
  m_invalid = false;
  m_cancel = false;
  m_slots.clear();
  m_readerNames.clear();
  ReleaseContext();

  SCARDCONTEXT context = 0;
  if (m_transport->EstablishContext(SCARD_SCOPE_USER, &context) != SCARD_S_SUCCESS) {
    m_invalid = true;
    return false;
  }
  m_context = context;
  DWORD length = 0;
  LONG rv = m_transport->ListReaders(m_context, nullptr, &length);
  // Having no readers is no error: the manager is then valid with zero slots.
  m_invalid = rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE;
  if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && length == 0)) return true;
  if (rv != SCARD_S_SUCCESS) return false;
  // The list may grow between the two calls: retry a few times.
  for (int attempt = 0;; ++attempt) {
    m_readerNames.assign(length + 1, 0);
    DWORD got = length;
    rv = m_transport->ListReaders(m_context, m_readerNames.data(), &got);
    // Attempts 0 to 2 may ask for the new length and retry; a fourth short buffer falls through to
    // the failure exit.
    if (rv == SCARD_E_INSUFFICIENT_BUFFER && attempt < 3) {
      length = 0;
      if (m_transport->ListReaders(m_context, nullptr, &length) != SCARD_S_SUCCESS) break;
      continue;
    }
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
      m_readerNames.clear();
      return true;
    }
    if (rv != SCARD_S_SUCCESS || got > length) break;
    m_readerNames.resize(got);
    m_readerNames.push_back(0);
    m_readerNames.push_back(0);  // ends even a list that lacks its empty name
    const char* p = m_readerNames.data();
    const char* end = m_readerNames.data() + got;
    // Each name ends in a zero and an empty name ends the list. For "A\0B\0\0" p stops at offsets
    // 0 and 2, then finds the empty name at 4. The zeros added above keep strlen inside the
    // buffer.
    while (p < end && *p) {
      if (m_slots.size() < kMaxSlots) {
        auto reader = std::make_unique<CSCReader>(p, m_transport);
        reader->SetSCContext(m_context);
        m_slots.push_back(std::move(reader));
      }
      p += std::strlen(p) + 1;
    }
    return true;
  }
  m_readerNames.clear();
  m_invalid = true;
  return false;
}

bool CSlotMgr::Destroy() {
  // Must come before the guard: a waiter takes the same lock on each pass, so waiting for it with
  // the lock held could never finish.
  CancelWait();
  CSysMarnAutoGlobalCriticalSection guard;
  m_slots.clear();
  return true;
}

void CSlotMgr::CancelWait() {
  // Stays raised until the next Create, so a wait begun in between returns at once.
  m_cancel = true;
  oqp11::PauseMicros(kPollMicros);
  // A wait in another thread leaves at its next pass.
  while (m_waiters.load() > 0) ::usleep(1000);
}

CK_RV CSlotMgr::CheckSlot(CK_SLOT_ID id) const {
  // Id 0 is refused because callers index m_slots with id - 1.
  return (id >= 1 && id <= m_slots.size() && id <= kMaxSlots) ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV CSlotMgr::GetList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  if (m_invalid) return CKR_FUNCTION_FAILED;
  if (!count) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = SlotCount();
  if (tokenPresent) {
    // Read before *count is overwritten with the full number found. With room for 1 and tokens in
    // slots 1 and 3, the list gets 1, *count becomes 2 and the answer is CKR_BUFFER_TOO_SMALL.
    const CK_ULONG capacity = *count;
    CK_ULONG found = 0;
    for (CK_ULONG id = 1; id <= n; ++id) {
      CK_SLOT_INFO info{};
      // A slot that cannot report is left out instead of failing the whole list.
      if (m_slots[id - 1]->GetInfo(&info, nullptr) != CKR_OK) continue;
      if (!(info.flags & CKF_TOKEN_PRESENT)) continue;
      if (list && found < capacity) list[found] = id;
      ++found;
    }
    *count = found;
    return (list && found > capacity) ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  }
  if (list) {
    const CK_ULONG room = *count;
    // Fills what fits: room 2 with 3 slots writes ids 1 and 2, and *count still becomes 3.
    const CK_ULONG written = room < n ? room : n;
    for (CK_ULONG i = 0; i < written; ++i) list[i] = i + 1;
    *count = n;
    return written < n ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  }
  *count = n;
  return CKR_OK;
}

CK_RV CSlotMgr::GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  if (m_invalid) return CKR_FUNCTION_FAILED;
  if (!info) return CKR_ARGUMENTS_BAD;
  if (CheckSlot(id) != CKR_OK) return CKR_SLOT_ID_INVALID;
  return m_slots[id - 1]->GetInfo(info, nullptr);
}

std::shared_ptr<CToken> CSlotMgr::GetTokenPtr(CK_SLOT_ID id) {
  if (CheckSlot(id) != CKR_OK) return nullptr;
  return m_slots[id - 1]->GetTokenPtr();
}

CK_RV CSlotMgr::NoTokenReason(CK_SLOT_ID id) {
  // A bad id also reads as an absent token here, so callers that need CKR_SLOT_ID_INVALID check
  // the id first.
  if (CheckSlot(id) != CKR_OK) return CKR_TOKEN_NOT_PRESENT;
  return m_slots[id - 1]->NoTokenReason();
}

CK_RV CSlotMgr::GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  if (m_invalid) return CKR_FUNCTION_FAILED;
  if (!info) return CKR_ARGUMENTS_BAD;
  if (CheckSlot(id) != CKR_OK) return CKR_SLOT_ID_INVALID;
  std::shared_ptr<CToken> token = GetTokenPtr(id);
  if (!token) return NoTokenReason(id);
  return token->GetInfo(info);
}

CK_RV CSlotMgr::GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (CheckSlot(id) != CKR_OK) return CKR_SLOT_ID_INVALID;
  return m_slots[id - 1]->GetMechanismList(list, count);
}

CK_RV CSlotMgr::GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (CheckSlot(id) != CKR_OK) return CKR_SLOT_ID_INVALID;
  return m_slots[id - 1]->GetMechanismInfo(type, info);
}

CK_RV CSlotMgr::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  (void)reserved;
  if (!slot) return CKR_ARGUMENTS_BAD;
  // Counts this call for CancelWait; the destructor takes it off on every return path.
  struct WaiterCount {
    std::atomic<int>& n;
    explicit WaiterCount(std::atomic<int>& c) : n(c) { ++n; }
    ~WaiterCount() { --n; }
  } counted(m_waiters);
  for (;;) {
    if (m_cancel) return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
      CSysMarnAutoGlobalCriticalSection guard;
      // The cancel may have come while this thread waited for the lock.
      if (m_cancel) return CKR_CRYPTOKI_NOT_INITIALIZED;
      for (std::size_t i = 0; i < m_slots.size(); ++i) {
        // The lowest slot with an event wins; later slots are not asked in this pass.
        if (m_slots[i]->EventOccurred()) {
          *slot = static_cast<CK_SLOT_ID>(i + 1);
          return CKR_OK;
        }
      }
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    // The guard's scope has ended, so other calls can take the lock between passes.
    oqp11::PauseMicros(kPollMicros);
  }
}
