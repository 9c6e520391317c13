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
    ++t.caGeneration;
  }
  MutexGuard table(t.crlCacheLock);
  for (size_t i = 0; i < t.crlCount; ++i) {
    SemaphoreGuard slot(&t.crlSlots[i].lock);
    t.crlSlots[i].clear();
  }
  t.crlCount = 0;
}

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

namespace {
TimeValue* copyOf(const std::unique_ptr<TimeValue>& t) { return t ? t->clone() : nullptr; }
}  // namespace

TimeValue* CertificateStore::getCrlThisUpdate() const { return copyOf(crlThisUpdate_); }
TimeValue* CertificateStore::getCrlNextUpdate() const { return copyOf(crlNextUpdate_); }
TimeValue* CertificateStore::getRevocationDate() const { return copyOf(revocationDate_); }
TimeValue* CertificateStore::getInvalidityDate() const { return copyOf(invalidityDate_); }
TimeValue* CertificateStore::getExpiredCertsOnCrlSince() const {
  return copyOf(expiredCertsOnCrlSince_);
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
