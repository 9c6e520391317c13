// A context: the readers found on the HID bus, the memory handed to its
// caller, and its cancel flag. The readers of all contexts live in
// s_readers (Service.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Card.h"
#include "Locks.h"
#include "Reader.h"

namespace kelpie {

// Driver name ("tokndriver", "nfctokndriver") -> "vid_XXXX&pid_XXXX=Model,..."
using DriverConfig = std::map<std::string, std::string>;

// Shared: a call at work on a reader or card keeps it alive while the
// reader list drops it.
using ReaderList = std::vector<std::shared_ptr<CSCardReader>>;
using CardList = std::vector<std::shared_ptr<CSCardCard>>;

class CSCardContext {
 public:
  // Readers served; devices past these are ignored (and logged).
  static constexpr int kMaxReaders = 64;

  CSCardContext();
  virtual ~CSCardContext();
  CSCardContext(const CSCardContext&) = delete;
  CSCardContext& operator=(const CSCardContext&) = delete;

  virtual void Enter() { lock_.Enter(); }
  virtual void Leave() { lock_.Leave(); }

  // Matches the bus against the driver configuration and rebuilds
  // s_readers; returns the number of readers.
  int updateListReaders(const DriverConfig& driverConfig);
  CSCardReader* getReader(const std::string& name) { return holdReader(name).get(); }
  // The reader of that name, kept alive for the caller; null when none or
  // when its device stayed silent (the next list makes it anew).
  std::shared_ptr<CSCardReader> holdReader(const std::string& name);
  CSCardReader* getFirstReader();
  CSCardReader* getNextReader();
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  void resetCancelStatus() { cancelled_ = false; }
  std::uint32_t getId() const { return id_; }
  bool isValid() const { return valid_; }
  void invalidate() { valid_ = false; }

  // Deletes the readers of readers, with their cards in cards.
  void flushReaders(ReaderList* readers, CardList* cards);

  std::vector<std::unique_ptr<CScardMemory>> memory;

 private:
  std::uint32_t id_;
  bool valid_ = true;
  std::atomic<bool> cancelled_{false};
  CCriticalSection lock_;
  DriverConfig driverConfig_;
  std::size_t cursor_ = 0;
};

class CSCardContextLocker {
 public:
  explicit CSCardContextLocker(CSCardContext* c) : c_(c) { c_->Enter(); }
  ~CSCardContextLocker() { c_->Leave(); }
  CSCardContextLocker(const CSCardContextLocker&) = delete;
  CSCardContextLocker& operator=(const CSCardContextLocker&) = delete;

 private:
  CSCardContext* c_;
};

}  // namespace kelpie
