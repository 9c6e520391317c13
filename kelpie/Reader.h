// Readers on the USB HID bus and the report framing every driver uses.
//
// sendRawCommand: the command goes out in 65-byte output reports (report id
// 0 + 64 bytes) while 64 or more bytes remain, then one report holding the
// rest (possibly only the report id). The answer is read in 64-byte input
// reports: header byte 0 01, byte 1 status (0 = success), bytes 2-3 the data length
// (big-endian), data from byte 4. The answer is complete only when 4 +
// length bytes have come; a silent device, a short or failed read, an
// answer not whole kAnswerTimeoutMs after its first report, or an error
// status fail the command; a device silent through the first read's
// time-out is marked dropped. The device is opened (up to 11 tries,
// 200 ms apart) and closed around every command, under a lock file shared
// with other processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Card.h"
#include "Hid.h"
#include "Locks.h"
#include "PcscDefs.h"

namespace kelpie {

class CSCardContext;

// Wipes, when the scope ends, a buffer that may hold a PIN, key data or a
// deciphered answer (a vector as it stands then).
class ScopedWipe {
 public:
  ScopedWipe(void* data, std::size_t length) : data_(data), length_(length) {}
  explicit ScopedWipe(std::vector<std::uint8_t>& v) : vector_(&v) {}
  ~ScopedWipe();
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  void* data_ = nullptr;
  std::size_t length_ = 0;
  std::vector<std::uint8_t>* vector_ = nullptr;
};

// Thrown by a reader constructor that cannot use its device (code 1: the
// device could not be opened).
struct ReaderCreateError {
  int code;
};

class CSCardReader {
 public:
  static constexpr int kOpenTries = 11;
  static constexpr std::uint8_t kAnswerMark = 0x01;  // byte 0 of every answer
  static constexpr std::uint32_t kOpenPauseMs = 200;
  // The first report may take as long as the card's slowest command (an
  // RSA-2048 signature on a slow chip); the following ones come at once,
  // each within kNextReadTimeoutMs and all of them within kAnswerTimeoutMs
  // of the first (a 64 KiB answer is about 1,000 reports).
  static constexpr int kFirstReadTimeoutMs = 30000;
  static constexpr int kNextReadTimeoutMs = 1000;
  static constexpr int kAnswerTimeoutMs = 3000;

  CSCardReader(CSCardContext* context, const HidDeviceInfo& device, int index,
               const std::string& prefix, const std::string& model);
  virtual ~CSCardReader();
  CSCardReader(const CSCardReader&) = delete;
  CSCardReader& operator=(const CSCardReader&) = delete;

  void LockReader() { lock_.Enter(); }
  void UnLockReader() { lock_.Leave(); }
  // Sends one command; with readResponse, *response (when given) gets all
  // reports read, 64 bytes each. False on any failure.
  virtual bool sendRawCommand(const std::uint8_t* command, std::size_t length,
                              std::vector<std::uint8_t>* response, bool readResponse);
  // prefix + model + " " + index as two digits.
  std::string TranslateName() const;
  static std::string nameFor(const std::string& prefix, const std::string& model, int index);
  const std::string& UnTranslateName() const { return path_; }
  int getIndex() const { return index_; }
  void setIndex(int i) { index_ = i; }
  CSCardCard* getCard() const { return card_.get(); }
  bool beginTransaction() { return readerMutex_.Wait(); }
  bool endTransaction() { return readerMutex_.Signal(); }
  const std::string& model() const { return model_; }
  std::uint16_t eventCounter() const { return events_; }
  // Counts the card's power-ons, power-offs and protocol negotiations: a
  // handle that last saw another count finds its card reset.
  std::uint32_t resetCount() const { return resets_; }

  // With deferred start-up (the daemon), constructors do not talk to the
  // device: a reader starts on its first status query, on the thread that
  // serves it, so listing the bus never waits on a device.
  static void setStartupDeferred(bool deferred);
  static bool startupDeferred();

  virtual bool startup() = 0;
  virtual bool shutdown() = 0;
  virtual bool getCurrentStatus(std::uint32_t& state, bool force) = 0;
  // Fills dwEventState, cbAtr and rgbAtr; true when the state changed.
  virtual bool getStatus(SCARD_READERSTATE_A* state) = 0;
  virtual bool powerCard() = 0;
  virtual bool unpowerCard() = 0;
  virtual bool resetCard() = 0;
  virtual bool negotiateCard() = 0;
  virtual ScardResult transmitCard(std::uint32_t protocol, const std::uint8_t* send,
                                   std::size_t sendLen, std::uint8_t* recv, std::size_t& recvLen,
                                   std::uint32_t timeout) = 0;
  virtual ScardResult scardControl(std::uint32_t code, const std::uint8_t* in, std::size_t inLen,
                                   std::uint8_t* out, std::size_t& outLen) = 0;
  virtual bool verifyTagPresent() = 0;
  virtual bool isValidHandle() { return true; }
  // The device stayed silent through a first read's time-out: the list
  // drops this reader and makes it anew (its handles go with it).
  bool isDropped() const { return dropped_.load(); }

 protected:
  CSCardContext* context_;
  std::unique_ptr<CSCardCard> card_;
  std::uint16_t events_ = 0;
  std::uint32_t resets_ = 0;
  void noteReset() { ++resets_; }
  bool started_ = false;
  std::uint64_t lastStatusTime_ = 0;

 private:
  std::string path_;
  std::string prefix_;
  std::string model_;
  int index_;
  std::atomic<bool> dropped_{false};
  CCriticalSection lock_;
  NamedMutex hidMutex_;
  NamedMutex readerMutex_;
};

class CSCardReaderLocker {
 public:
  explicit CSCardReaderLocker(CSCardReader* r) : r_(r) {
    if (r_) r_->LockReader();
  }
  ~CSCardReaderLocker() {
    if (r_) r_->UnLockReader();
  }
  CSCardReaderLocker(const CSCardReaderLocker&) = delete;
  CSCardReaderLocker& operator=(const CSCardReaderLocker&) = delete;

 private:
  CSCardReader* r_;
};

inline std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace kelpie
