/*
 * Keeps the identification text in the built image and offers small C-callable shims, among them a
 * check of a smart card context and a pointer store under one file-wide lock.
 */
#include "CKPortable.h"

#include "PcscTransport.h"
#include "SysMarnCriticalSection.h"

#include <cstddef>

extern "C" const char BuildID[53] = "Vornic Microdevices Vornic CryptoKi ver 2.0.0 RETAIL";

namespace {

static_assert(sizeof(BuildID) == 53, "identification text is 52 characters and its terminator");

// Keeps the identification text referenced so that it stays in the image.
struct BuildIdKeeper {
  BuildIdKeeper() {
    // Writes to a volatile are observable, so the compiler may not discard the loop as dead code.
    volatile unsigned sum = 0;
    for (std::size_t i = 0; i < sizeof(BuildID); ++i)
      sum = sum + static_cast<unsigned char>(BuildID[i]);
    (void)sum;
  }
} _dummy_use_BuildID;

CSysMarnCriticalSection g_exchangeLock(true);

}  // namespace

extern "C" {

long SCardIsValidContextEX(SCARDCONTEXT context) {
  DWORD len = 0;
  LONG rv = oqp11::SystemPcsc().ListReaders(context, nullptr, &len);
  // Other errors, such as having no reader, still mean a valid context.
  return rv == SCARD_E_INVALID_HANDLE ? static_cast<long>(SCARD_E_INVALID_HANDLE) : 0;
}

CK_BBOOL GetForceUseSecondDF(void) { return CK_FALSE; }

void* InterlockedExchangePointer_portable(void** target, void* value) {
  if (!target) return nullptr;
  g_exchangeLock.Lock();
  *target = value;
  void* now = *target;
  g_exchangeLock.Unlock();
  return now;
}

}  // extern "C"
