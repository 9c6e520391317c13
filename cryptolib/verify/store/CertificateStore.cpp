/*
 * Makes the process-wide store tables and changes or reads the settings and counts in them, beside
 * the results of a revocation search, which belong to one store object. The constructor makes the
 * tables before a method of the object can use them; clearAll and the settings act on what all
 * store objects share, so they reach other objects' searches too.
 */
#include "CertificateStore.h"

#include "StoreLocks.h"
#include "StoreTables.h"
#include "TimeValue.h"

CertificateStore::CertificateStore(CryptoDevice* device, Semaphore* deviceLock)
    : device_(device), deviceLock_(deviceLock) {
  initStoreTables();
}

CertificateStore::CertificateStore(CryptoDevice* device) : CertificateStore(device, nullptr) {}

CertificateStore::~CertificateStore() = default;

void CertificateStore::initStoreTables() { (void)storeTables(); }

void CertificateStore::clearAll() {
  StoreTables& t = storeTables();
  {
    MutexGuard guard(t.caListLock);
    t.caList.clear();
    t.caListUnreadPath.clear();
    t.caListUnreadCause.clear();
    // Raised under the lock that guards the list, so a thread holding it sees the emptied list and
    // the new generation together.
    ++t.caGeneration;
  }
  MutexGuard table(t.crlCacheLock);
  for (size_t i = 0; i < t.crlCount; ++i) {
    // A slot is cleared only under its own lock, taken inside the table lock; code taking the two
    // in the opposite order could deadlock with this loop.
    SemaphoreGuard slot(&t.crlSlots[i].lock);
    t.crlSlots[i].clear();
  }
  t.crlCount = 0;
}

// The getters copy these members, so without this reset an answer with no revocation date would
// show the one left by an earlier search.
void CertificateStore::clearResults() {
  answer_ = RevocationAnswer::kNone;
  crlExpired_ = false;
  crlNotConforming_ = false;
  revocationReason_ = -1;
  crlThisUpdate_.reset();
  crlNextUpdate_.reset();
  expiredCertsOnCrlSince_.reset();
  revocationDate_.reset();
  invalidityDate_.reset();
}

TimeValue* CertificateStore::getCrlThisUpdate() const { return TimeValue::copyOf(crlThisUpdate_.get()); }
TimeValue* CertificateStore::getCrlNextUpdate() const { return TimeValue::copyOf(crlNextUpdate_.get()); }
TimeValue* CertificateStore::getRevocationDate() const { return TimeValue::copyOf(revocationDate_.get()); }
TimeValue* CertificateStore::getInvalidityDate() const { return TimeValue::copyOf(invalidityDate_.get()); }
TimeValue* CertificateStore::getExpiredCertsOnCrlSince() const {
  return TimeValue::copyOf(expiredCertsOnCrlSince_.get());
}

int32_t CertificateStore::getCrlCount() {
  StoreTables& t = storeTables();
  MutexGuard guard(t.crlCacheLock);
  return static_cast<int32_t>(t.crlCount);
}

void CertificateStore::setCrlDownloadMode(int mode) { storeTables().crlDownloadMode = mode; }
void CertificateStore::setCrlTimestampCheck(bool on) { storeTables().crlTimestampCheck = on; }
void CertificateStore::setNetworkTimeout(int seconds) {
  storeTables().networkTimeout = seconds;
  useHttpTimeout(seconds);
}
void CertificateStore::setCrlFetchDeadline(long long milliseconds) {
  storeTables().crlFetchDeadlineMs = milliseconds > 0 ? milliseconds : defaultCrlFetchDeadlineMs();
}
bool CertificateStore::isCacheChanged() { return storeTables().cacheChanged; }
void CertificateStore::clearCacheChanged() { storeTables().cacheChanged = false; }
