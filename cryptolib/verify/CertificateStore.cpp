/*
 * Creates a certificate store, records and logs its errors, and passes its settings through to the
 * tables that storeTables() returns. The error code and the logger belong to the object, while the
 * CA list, CRL modes, timeout and cache flag belong to those tables. Construction touches the
 * tables first, so they exist before other methods use them. Logging does nothing until
 * setLogLevel creates the logger, and stops again after dropLogger.
 */
#include "CertificateStore.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logger.h"
#include "MessageTable.h"
#include "StoreLocks.h"
#include "StoreTables.h"

CertificateStore::CertificateStore(CryptoDevice* device, Semaphore* deviceLock)
    : device_(device), deviceLock_(deviceLock) {
  initStoreTables();
}

CertificateStore::CertificateStore(CryptoDevice* device) : CertificateStore(device, nullptr) {}

CertificateStore::~CertificateStore() = default;

void CertificateStore::setLogLevel(uint8_t level) {
  if (!logger_) logger_ = std::make_unique<Logger>();
  logger_->setLevel(level);
}

void CertificateStore::dropLogger() { logger_.reset(); }

void CertificateStore::initStoreTables() { (void)storeTables(); }

// The generation rises under the same lock as the clearing, so a reader holding caListLock never
// sees an emptied list with the old number.
void CertificateStore::clearAll() {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  t.caList.clear();
  ++t.caGeneration;
}

void CertificateStore::logCode(int level, uint32_t code, const char* format, ...) {
  if (!logger_) return;
  va_list ap;
  va_start(ap, format);
  char stackText[512];
  va_list copy;
  va_copy(copy, ap);
  // This pass consumes the copy, leaving ap intact for the second pass when the text has 512
  // characters or more.
  const int n = std::vsnprintf(stackText, sizeof stackText, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackText) {
    text = stackText;
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  // Passing the finished text through "%s" keeps percent signs in it from being read as
  // conversions.
  logger_->logCode(level, code, "%s", text.c_str());
}

// The constant 0 lets a caller record, log and refuse in one statement, as verifyCrl does.
uint8_t CertificateStore::fail(uint32_t code) {
  errorCode_ = static_cast<int32_t>(code);
  logCode(3, code, "%s", messageText(code));
  return 0;
}

void CertificateStore::setCrlDownloadMode(int mode) { storeTables().crlDownloadMode = mode; }
void CertificateStore::setCrlTimestampCheck(bool on) { storeTables().crlTimestampCheck = on; }
void CertificateStore::setNetworkTimeout(int seconds) { storeTables().networkTimeout = seconds; }
bool CertificateStore::isCacheChanged() { return storeTables().cacheChanged; }
void CertificateStore::clearCacheChanged() { storeTables().cacheChanged = false; }
