/*
 * Matches the devices on the HID bus against the configured vendor and product numbers and keeps
 * the shared reader list in step with them. updateListReaders collects the candidates, takes over
 * the readers already served, makes the missing ones and then swaps the list in. The lists
 * s_readers and s_cards are touched only under s_critSect, which is not held while new readers are
 * made. Lookups hand out either a shared reference or a raw pointer, and only the shared one keeps
 * a reader alive.
 */
#include "Context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "HKeyReader.h"
#include "NFCReader.h"
#include "Log.h"
#include "Service.h"
#include "Wire.h"

namespace kelpie {

namespace {
std::atomic<std::uint32_t> g_nextContextId{1};

// Gives null for an unknown driver name; errors in creating the reader reach the caller as
// exceptions.
std::unique_ptr<CSCardReader> makeReader(const std::string& driver, CSCardContext* ctx,
                                         const HidDeviceInfo& dev, const std::string& model,
                                         int index) {
  if (driver == "tokndriver")
    return std::make_unique<HKeyReader>(ctx, dev, index, szReaderPrefix, model);
  if (driver == "nfctokndriver")
    return std::make_unique<NFCReader>(ctx, dev, index, szReaderPrefix, model);
  return nullptr;
}

std::vector<std::string> splitEntries(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "<=" lets the piece after a final comma count: "a," gives "a" and an empty entry, and an empty
  // value gives one empty entry.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    out.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}
}  // namespace

CSCardContext::CSCardContext() : id_(g_nextContextId++) {}
CSCardContext::~CSCardContext() = default;

// The shared pointer is copied under the lock, so the reader survives for the caller even if
// another thread drops it from the list right afterwards.
std::shared_ptr<CSCardReader> CSCardContext::holdReader(const std::string& name) {
  RAIICriticalSection g(s_critSect);
  for (auto& r : s_readers)
    if (r->TranslateName() == name) return r->isDropped() ? nullptr : r;
  return nullptr;
}

CSCardReader* CSCardContext::getFirstReader() {
  cursor_ = 0;
  return getNextReader();
}

// cursor_ is a position in the shared list, so a list rebuilt between two calls can make the walk
// skip or repeat readers. The raw pointer does not keep its reader alive once the lock is
// released.
CSCardReader* CSCardContext::getNextReader() {
  RAIICriticalSection g(s_critSect);
  if (cursor_ >= s_readers.size()) return nullptr;
  return s_readers[cursor_++].get();
}

// Cards are matched to a reader by pointer and leave the list before the readers do. Clearing
// releases only this list's references; a reader or card that a running call still holds lives
// until that call lets go. Both callers hold s_critSect, because cards is the shared list.
void CSCardContext::flushReaders(ReaderList* readers, CardList* cards) {
  for (auto& r : *readers) {
    if (cards) {
      auto keep =
          std::remove_if(cards->begin(), cards->end(), [&](const std::shared_ptr<CSCardCard>& c) {
            if (c->getReader() != r.get()) return false;
            hid_EncTrace(3, "Invalidating card in reader %s", r->TranslateName().c_str());
            return true;
          });
      cards->erase(keep, cards->end());
    }
  }
  readers->clear();
}

// Works in three steps: it gathers candidates without the lock, matches them with the served
// readers under it, and takes it again for the swap after new readers are made. An empty
// driverConfig reuses the one from the last call. With no device on the bus there are no
// candidates, so the list ends up empty.
int CSCardContext::updateListReaders(const DriverConfig& driverConfig) {
  hid_EncTrace(3, "CSCardContext::updateListReaders()");
  if (!driverConfig.empty()) driverConfig_ = driverConfig;
  const std::vector<HidDeviceInfo> devs = hidBackend().enumerate();
  if (devs.empty()) hid_EncTrace(3, "CSCardContext::updateListReaders(): hidDevs==NULL");

  // The devices to serve, in configuration order, each once.
  struct Candidate {
    const char* driver;
    HidDeviceInfo dev;
    std::string model;
    std::shared_ptr<CSCardReader> reader;
  };
  std::vector<Candidate> candidates;
  for (const char* driver : {"tokndriver", "nfctokndriver"}) {
    if (devs.empty()) break;
    auto it = driverConfig_.find(driver);
    const std::string value = it == driverConfig_.end() ? std::string() : it->second;
    hid_EncTrace(3, "CSCardContext::updateListReaders(): enabled_devices='%s'", value.c_str());
    if (value.empty()) continue;
    for (const std::string& entry : splitEntries(value)) {
      unsigned short vid = 0, pid = 0;
      if (std::sscanf(entry.c_str(), "vid_%04hx&pid_%04hx", &vid, &pid) < 2)
        hid_EncTrace(
            1, "CSCardContext::updateListReaders(): WARNING: config file may be corrupt: %s='%s'",
            driver, value.c_str());
      // "vid_1234&pid_5678" is 17 characters long, so a "=" can only stand at index 17 and the
      // model starts at 18.
      const std::string model =
          entry.size() > 17 && entry[17] == '=' ? entry.substr(18) : std::string();
      hid_EncTrace(3,
                   "CSCardContext::updateListReaders(): Selecting all hid devices with vid=%04X, "
                   "pid=%04X, with driver %s",
                   vid, pid, driver);
      for (const HidDeviceInfo& dev : devs) {
        if (dev.vendorId != vid || dev.productId != pid) {
          hid_EncTrace(5, "CSCardContext::updateListReaders(): discarding (%s) -> (%s)",
                       dev.product.c_str(), dev.path.c_str());
          continue;
        }
        // A device named by two entries is served once.
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return c.dev.path == dev.path; }))
          continue;
        candidates.push_back({driver, dev, model, nullptr});
      }
    }
  }

  // Readers already served keep their place (and index); one whose device
  // stopped answering is dropped (with its cards) and made anew. Any other
  // reader stays in the served list until it changes in one step at the
  // end, so that calls of other threads on its handles meanwhile find it.
  std::set<int> freeIndexes;
  // The set is ordered, so begin() is the lowest free index: with 0 and 2 in use, the next new
  // reader gets 1.
  for (int i = 0; i < kMaxReaders; ++i) freeIndexes.insert(i);
  std::size_t served = 0;
  // The names of the readers served, each NUL-terminated, and the list's
  // final NUL: a reader is served only while they fit one reader list.
  std::size_t listBytes = 1;
  {
    // This scope ends before any reader is made, so other threads are not kept waiting on the lock
    // meanwhile.
    RAIICriticalSection g(s_critSect);
    ReaderList dropped;
    for (Candidate& c : candidates) {
      auto it = std::find_if(s_readers.begin(), s_readers.end(),
                             [&](const auto& r) { return r->UnTranslateName() == c.dev.path; });
      if (it == s_readers.end()) continue;
      if ((*it)->isDropped()) {
        hid_EncTrace(1, "CSCardContext::updateListReaders(): %s stopped answering: made anew",
                     (*it)->TranslateName().c_str());
        // The candidate's reader stays null and the old index stays free, so the loop below makes
        // this device a new reader.
        dropped.push_back(std::move(*it));
        s_readers.erase(it);
        continue;
      }
      c.reader = *it;
      freeIndexes.erase(c.reader->getIndex());
      ++served;
      // Two names of 10 characters give 1 + 11 + 11 = 23 bytes.
      listBytes += c.reader->TranslateName().size() + 1;
    }
    flushReaders(&dropped, &s_cards);
  }

  // New readers while there is room: past kMaxReaders, or once the reader
  // list could not name one more, a device is ignored.
  std::size_t ignored = 0;
  const char* firstIgnored = nullptr;
  for (Candidate& c : candidates) {
    if (c.reader) continue;
    // The name depends on the index the reader would get. The empty case must be caught first,
    // since begin() of an empty set cannot be dereferenced.
    const std::size_t nameBytes =
        freeIndexes.empty()
            ? 0
            : CSCardReader::nameFor(szReaderPrefix, c.model, *freeIndexes.begin()).size() + 1;
    // A list that fills wire::kNameField exactly still fits. A device with a shorter name may be
    // accepted after one that was too long, so the loop continues.
    if (served >= static_cast<std::size_t>(kMaxReaders) || freeIndexes.empty() ||
        listBytes + nameBytes > wire::kNameField) {
      // The pointer stays good for the log line below because candidates no longer grows and its
      // paths are not changed.
      if (!ignored++) firstIgnored = c.dev.path.c_str();
      continue;
    }
    hid_EncTrace(3, "CSCardContext::updateListReaders(): Selecting device: (%s) -> (%s)",
                 c.dev.product.c_str(), c.dev.path.c_str());
    const int index = *freeIndexes.begin();
    // One device that fails must not stop the others: its reader stays null, and the index is
    // taken only after success, so the next device can use it.
    try {
      c.reader = makeReader(c.driver, this, c.dev, c.model, index);
    } catch (const ReaderCreateError& e) {
      if (e.code == 1)
        hid_EncTrace(1,
                     "CSCardContext::updateListReaders(): Unable to create object. Maybe the "
                     "resource is busy");
      else
        hid_EncTrace(1, "CSCardContext::updateListReaders(): Unable to create object. Exception %d",
                     e.code);
    } catch (...) {
      hid_EncTrace(1,
                   "CSCardContext::updateListReaders(): Unable to create object. We had a "
                   "general exception.");
      hid_EncTrace(1, "    on curDev->path = %s", c.dev.path.c_str());
      hid_EncTrace(1, "Continue to next device");
    }
    if (!c.reader) continue;
    freeIndexes.erase(index);
    ++served;
    listBytes += nameBytes;
    hid_EncTrace(3, "Adding reader %s", c.reader->TranslateName().c_str());
  }
  // Told once for as long as the same devices are left out, not at each list.
  static std::atomic<std::size_t> toldIgnored{0};
  // Only the number of ignored devices is compared, across all contexts; a list that ignores none
  // resets it, so the next case is logged again.
  if (ignored && toldIgnored.exchange(ignored) != ignored)
    hid_EncTrace(1,
                 "CSCardContext::updateListReaders(): %zu readers are served (at most %d, and "
                 "as many as one reader list of %zu bytes names): %zu more devices ignored "
                 "(the first: %s)",
                 served, kMaxReaders, wire::kNameField, ignored, firstIgnored);
  if (!ignored) toldIgnored = 0;
  // Follows candidate order, so the list is in configuration order and not in order of index.
  ReaderList newReaders;
  for (Candidate& c : candidates)
    if (c.reader) newReaders.push_back(std::move(c.reader));

  RAIICriticalSection g(s_critSect);
  // The readers whose device left go with their cards.
  ReaderList gone;
  // Readers carried over are the same shared pointers, so find recognises them. Moving from
  // s_readers leaves null slots, which no one sees because the lock is held until the whole list
  // is replaced.
  for (auto& r : s_readers)
    if (std::find(newReaders.begin(), newReaders.end(), r) == newReaders.end())
      gone.push_back(std::move(r));
  flushReaders(&gone, &s_cards);
  s_readers = std::move(newReaders);
  hid_EncTrace(3, "CSCardContext::updateListReaders(): iRes=%d",
               static_cast<int>(s_readers.size()));
  return static_cast<int>(s_readers.size());
}

}  // namespace kelpie
