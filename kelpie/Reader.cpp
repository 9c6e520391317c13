/*
 * Carries one command and its answer over USB HID, and holds the naming and set-up common to
 * readers. The constructor proves that the device opens, then closes it; sendRawCommand opens it
 * anew for each command, under a lock named after the device path. Its local report and answer
 * buffers are wiped on whichever return is taken, except that a successful answer is swapped into
 * the caller's vector.
 */
#include "Reader.h"

#include <algorithm>
#include <cstdio>

#include "Clock.h"
#include "Log.h"
#include "SymmetricCore.h"

namespace kelpie {

// The vector is looked at only now, so one that has grown or been swapped since construction has
// its present contents wiped.
ScopedWipe::~ScopedWipe() {
  if (vector_)
    orvo::core::wipe(vector_->data(), vector_->size());
  else if (data_)
    orvo::core::wipe(data_, length_);
}

namespace {
// Appends to an answer that may hold secrets: a block that grows is wiped
// before it is given back.
void AppendWiping(std::vector<std::uint8_t>& v, const std::uint8_t* p, std::size_t n) {
  // Growth by the vector itself would free the old block with its bytes still in it. With 64 bytes
  // at capacity 64 and 64 more to add, 128 are reserved, and the old block is wiped before the
  // swap.
  if (v.size() + n > v.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(v.capacity() * 2, v.size() + n));
    bigger.assign(v.begin(), v.end());
    orvo::core::wipe(v.data(), v.size());
    v.swap(bigger);
  }
  v.insert(v.end(), p, p + n);
}
}  // namespace

CSCardReader::CSCardReader(CSCardContext* context, const HidDeviceInfo& device, int index,
                           const std::string& prefix, const std::string& model)
    : context_(context),
      path_(device.path),
      prefix_(prefix),
      model_(model),
      index_(index),
      hidMutex_("QXHSCR_" + device.path + "_MTX"),
      readerMutex_("QXHSCR_" + device.path + "_MTX_RDR") {
  {
    // Only a probe: the handle closes with this block, so the device is not held open between
    // commands.
    std::unique_ptr<HidDevice> d = hidBackend().open(path_);
    if (!d) {
      hid_EncTrace(1, "CSCardReader::CSCardReader() hdi->path='%s', unable to open!",
                   path_.c_str());
      throw ReaderCreateError{1};
    }
  }
  hid_EncTrace(3, "Creating named mutex (%s) for reader (%s)", hidMutex_.path().c_str(),
               path_.c_str());
  hid_EncTrace(3, "Named mutex created");
}

CSCardReader::~CSCardReader() = default;

namespace {
std::atomic<bool> g_startupDeferred{false};
}
void CSCardReader::setStartupDeferred(bool deferred) { g_startupDeferred = deferred; }
bool CSCardReader::startupDeferred() { return g_startupDeferred; }

std::string CSCardReader::nameFor(const std::string& prefix, const std::string& model,
                                  int index) {
  char idx[16];
  std::snprintf(idx, sizeof idx, "%02d", index);
  return prefix + model + " " + idx;
}

std::string CSCardReader::TranslateName() const { return nameFor(prefix_, model_, index_); }

bool CSCardReader::sendRawCommand(const std::uint8_t* command, std::size_t length,
                                  std::vector<std::uint8_t>* response, bool readResponse) {
  if (!command && length) return false;
  RAIINamedMutex lock(hidMutex_);
  std::unique_ptr<HidDevice> dev = hidBackend().open(path_);
  // The open above is the first try, so at most 10 more follow, with 10 pauses of 200 ms: about 2
  // seconds before giving up.
  for (int tries = 1; !dev && tries < kOpenTries; ++tries) {
    // A busy device is tried again; one that left the bus is not waited for.
    const std::vector<HidDeviceInfo> bus = hidBackend().enumerate();
    if (std::none_of(bus.begin(), bus.end(),
                     [&](const HidDeviceInfo& d) { return d.path == path_; })) {
      hid_EncTrace(1, "Failed to open %s: no longer on the bus", path_.c_str());
      return false;
    }
    hid_EncTrace(3, "Failed to open %s (%d)", path_.c_str(), tries);
    clock().sleepMs(kOpenPauseMs);
    dev = hidBackend().open(path_);
  }
  if (!dev) {
    hid_EncTrace(1, "Failed to open %s (%d)", path_.c_str(), kOpenTries);
    return false;
  }
  std::uint8_t report[1 + kHidReportSize];
  ScopedWipe wipeReport(report, sizeof report);
  std::size_t done = 0;
  // A chunk shorter than 64 bytes ends the command: 100 bytes go out as 64 + 36, but 128 as 64 +
  // 64 + 0, the last report holding just the id byte.
  for (;;) {
    const std::size_t chunk = length - done >= kHidReportSize ? kHidReportSize : length - done;
    report[0] = 0;
    if (chunk) std::copy(command + done, command + done + chunk, report + 1);
    const int written = dev->write(report, chunk + 1);
    if (written != static_cast<int>(chunk + 1)) {
      hid_EncTrace(1, "hid_write error: bytesToWrite = %d, bytesWritten = %d",
                   static_cast<int>(chunk + 1), written);
      hid_EncTrace(1, "hid_error: %s", dev->error().c_str());
      return false;
    }
    done += chunk;
    if (chunk < kHidReportSize) break;
  }
  if (!readResponse) {
    hid_EncTrace(5, "CSCardReader::sendRawCommand: output shall not be read\n");
    return true;
  }
  std::vector<std::uint8_t> answer;
  ScopedWipe wipeAnswer(answer);
  std::uint8_t in[kHidReportSize];
  ScopedWipe wipeIn(in, sizeof in);
  std::size_t need = 4;
  std::size_t got = 0;
  bool first = true;
  std::uint64_t deadline = 0;  // for the whole answer, from its first report
  while (got < need) {
    int wait = kFirstReadTimeoutMs;
    if (!first) {
      const std::uint64_t now = clock().elapsedMs();
      if (now >= deadline) {
        hid_EncTrace(1, "hid_read_timeout: answer not whole within %d ms (%zu of %zu bytes)",
                     kAnswerTimeoutMs, got, need);
        return false;
      }
      // Near the deadline the wait shrinks to the time left: with 200 ms remaining, a read waits
      // 200 ms, not 1000.
      wait = static_cast<int>(std::min<std::uint64_t>(kNextReadTimeoutMs, deadline - now));
    }
    const int n = dev->read(in, sizeof in, wait);
    if (n < 0) {
      hid_EncTrace(1, "hid_read error: %s", dev->error().c_str());
      return false;
    }
    if (n == 0) {
      hid_EncTrace(1, "hid_read_timeout returned no more data (%zu of %zu bytes)", got, need);
      // Silent through the whole first wait: not a slow answer but no device.
      if (first) dropped_ = true;
      return false;
    }
    const std::size_t count =
        static_cast<std::size_t>(n) < sizeof in ? static_cast<std::size_t>(n) : sizeof in;
    AppendWiping(answer, in, count);
    got += count;
    if (first && got >= 4) {
      // Length bytes 00 50 make need 84, so a second full report is read and got ends at 128; the
      // bytes past need stay in the answer.
      need = 4 + Be16(answer.data() + 2);
      first = false;
      deadline = clock().elapsedMs() + kAnswerTimeoutMs;
    } else if (first) {
      hid_EncTrace(1, "hid_read: first report of %zu bytes", got);
      return false;
    }
  }
  if (answer[0] != kAnswerMark) {
    hid_EncTrace(1, "HID answer does not start with %02X: %02X", kAnswerMark, answer[0]);
    return false;
  }
  if (answer[1] != 0) {
    hid_EncTrace(1, "HID report delivers info about error condition: %02X", answer[1]);
    hid_EncTraceMem(1, "Report header", answer.data(), 4);
    return false;
  }
  const std::uint8_t zeros[kHidReportSize] = {};
  // Rounds up to whole 64-byte blocks when a report came short: 70 bytes gain 58 zeros, and the
  // outer modulo keeps 128 from gaining 64 more.
  AppendWiping(answer, zeros, (kHidReportSize - answer.size() % kHidReportSize) % kHidReportSize);
  // After the swap wipeAnswer clears what the caller's vector held before; wiping the answer is
  // now up to the caller. Without a response vector the answer itself is wiped here.
  if (response) response->swap(answer);
  return true;
}

}  // namespace kelpie
