// The process-wide tables of the certificate store (the CA list; the CRL
// cache joins it) and the locks and settings around them. Internal to the
// store: every reader and writer takes the lock named beside the member.
//
// Lock order: crlCacheLock, then a CRL slot's lock, then caListLock, then
// the device lock; the file mutexes are taken alone. Nothing waits for
// crlCacheLock while holding a slot lock, and no download runs under
// crlCacheLock. The tables are made on
// first use, once per process (initStoreTables only forces that).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base64.h"
#include "CrlDownload.h"
#include "CrlSerialIndex.h"

class Certificate;
class Certificates;
class Name;
class TBSCertList;
class TimeValue;

struct CaListEntry {
  CaListEntry();
  ~CaListEntry();
  CaListEntry(CaListEntry&&) noexcept;
  CaListEntry& operator=(CaListEntry&&) noexcept;
  CaListEntry clone() const;

  // The first URI of the first certificate's subjectAltName, else of its
  // issuerAltName, URL-decoded; absent when it has neither.
  std::optional<std::string> uri;
  // One-line text of the subject (label table); the file and the log show it.
  std::string subject;
  // The subject itself, and its key of nameMatchKey (NameMatch.h): names
  // are matched against the entry by that key.
  std::unique_ptr<Name> subjectName;
  std::string subjectKey;
  std::unique_ptr<Certificates> certificates;
};
using CaTable = std::vector<CaListEntry>;

// The value form of a serial given as hexadecimal text; "" when it is not
// hexadecimal.
std::string normalSerialHex(const char* text);

struct CrlSlot {
  CrlSlot();
  ~CrlSlot();
  // Frees the CRL and its times (the URL stays).
  void dropCrl();
  // Empties the slot: the CRL as dropCrl does, the URL and its use.
  void clear();

  Semaphore lock{0, 1};
  // crlCacheLock: the distribution-point URL (kept as written: "+" is "+").
  std::string url;
  // crlCacheLock: when a lookup last reached the slot (StoreTables::crlUses).
  uint64_t lastUse = 0;
  // The slot lock guards the rest.
  // The CRL's members but its revoked list, decoded; the body itself and
  // its revoked list are in serials.
  std::unique_ptr<TBSCertList> crl;
  std::optional<std::string> issuer;
  uint32_t caIndex = 0;
  uint32_t caCertIndex = 0;
  std::unique_ptr<TimeValue> thisUpdate, nextUpdate, sourceTime, expiredCertsOnCrlSince;
  SerialIndex serials;
  // The CA-list generation the slot's issuer was last checked against;
  // kUnchecked after a load from the file.
  static constexpr uint64_t kUnchecked = ~uint64_t{0};
  uint64_t checkedGeneration = kUnchecked;
};

// The CRL slots of the table, each made the first time it is reached and
// kept for the process (a verification that reads no CRL makes none). A
// slot at or past crlCount is reached only under crlCacheLock, so no two
// threads make one at once.
template <size_t N>
class CrlSlotTable {
 public:
  CrlSlot& operator[](size_t i) const {
    if (!slots_[i]) slots_[i] = std::make_unique<CrlSlot>();
    return *slots_[i];
  }

 private:
  mutable std::unique_ptr<CrlSlot> slots_[N];
};

struct StoreTables {
  static constexpr size_t kMaxCaEntries = 512;
  static constexpr size_t kMaxCrlSlots = 512;

  Mutex caListLock;
  Mutex crlCacheLock;
  Mutex caFileLock;
  Mutex crlFileLock;

  CaTable caList;             // caListLock
  uint64_t caGeneration = 0;  // caListLock: changes with every change of caList
  // caListLock: the CA list file that could not be read and why, while the
  // list is what was left of it (set by loadCaList, cleared by a list read
  // or made whole); empty path: the list read.
  std::string caListUnreadPath, caListUnreadCause;

  CrlSlotTable<kMaxCrlSlots> crlSlots;
  size_t crlCount = 0;  // crlCacheLock: slots 0..crlCount-1 have a URL
  uint64_t crlUses = 0;  // crlCacheLock: the count of slot uses so far

  // Under crlCacheLock: marks slot i as used now.
  void touchCrlSlot(size_t i) { crlSlots[i].lastUse = ++crlUses; }
  // Under crlCacheLock: a slot for a URL the table does not hold, its URL
  // set and marked as used: the next free one, else, when the table is
  // full, the one used least recently that no thread holds (its lock is
  // tried, never waited for), emptied first. -1 when every slot is held.
  int32_t claimCrlSlot(const std::string& url);

  std::atomic<int> networkTimeout{60};
  // The bound of one CRL download (defaultCrlFetchDeadlineMs, CrlDownload.h).
  std::atomic<long long> crlFetchDeadlineMs{defaultCrlFetchDeadlineMs()};
  std::atomic<bool> crlTimestampCheck{true};
  std::atomic<int> crlDownloadMode{2};
  std::atomic<bool> cacheChanged{false};
};

StoreTables& storeTables();

// The label table of every name text of the store and the path check: 24
// (OID, label) rows, first match wins.
constexpr int kStoreLabelCount = 24;
extern const char* const kStoreLabelOids[kStoreLabelCount];
extern const char* const kStoreLabels[kStoreLabelCount];
// The HTTP client's time-out (a process-wide setting of its own), set only
// when it changes, so that transfers on other threads never see it written.
void useHttpTimeout(int seconds);

// One-line UTF-8 text of a name with that table ("" for null).
std::string storeNameText(const Name* name);

// Adds a copy of the certificate to the table: to the entry with the same
// uri (case-insensitive, or both absent... see CaList.cpp) and an equal
// subject, else to a new entry. False when a new entry is needed and the
// table is full. *newEntry tells whether one was made.
bool caTableInsert(CaTable& table, const Certificate& cert, bool* newEntry);
