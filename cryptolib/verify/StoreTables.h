// The process-wide tables of the certificate store (the CA list; the CRL
// cache joins it) and the locks and settings around them. Internal to the
// store: every reader and writer takes the lock named beside the member.
//
// Lock order: caListLock, then crlCacheLock, then a CRL slot's lock, then
// the device lock; the file mutexes are taken alone. The tables are made on
// first use, once per process (initStoreTables only forces that).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base64.h"

class Certificate;
class Certificates;
class Name;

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
  // The subject itself: entries are matched with Name::equals on it.
  std::unique_ptr<Name> subjectName;
  std::unique_ptr<Certificates> certificates;
};
using CaTable = std::vector<CaListEntry>;

struct StoreTables {
  static constexpr size_t kMaxCaEntries = 512;

  Mutex caListLock;
  Mutex crlCacheLock;
  Mutex caFileLock;
  Mutex crlFileLock;

  CaTable caList;             // caListLock
  uint64_t caGeneration = 0;  // caListLock: changes with every change of caList

  std::atomic<int> networkTimeout{60};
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
// One-line text of a name with that table ("" for null).
std::string storeNameText(const Name* name);

// Adds a copy of the certificate to the table: to the entry with the same
// uri (case-insensitive, or both absent... see CaList.cpp) and an equal
// subject, else to a new entry. False when a new entry is needed and the
// table is full. *newEntry tells whether one was made.
bool caTableInsert(CaTable& table, const Certificate& cert, bool* newEntry);
