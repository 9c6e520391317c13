#include "Context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "HKeyReader.h"
#include "NFCReader.h"
#include "Log.h"
#include "Service.h"

namespace kelpie {

namespace {
std::atomic<std::uint32_t> g_nextContextId{1};

std::unique_ptr<CSCardReader> makeReader(const std::string& driver, CSCardContext* ctx,
                                         const HidDeviceInfo& dev, const std::string& model) {
  if (driver == "tokndriver")
    return std::make_unique<HKeyReader>(ctx, dev, -1, szReaderPrefix, model);
  if (driver == "nfctokndriver")
    return std::make_unique<NFCReader>(ctx, dev, -1, szReaderPrefix, model);
  return nullptr;
}

std::vector<std::string> splitEntries(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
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

CSCardReader* CSCardContext::getReader(const std::string& name) {
  RAIICriticalSection g(s_critSect);
  for (auto& r : s_readers)
    if (r->TranslateName() == name) return r.get();
  return nullptr;
}

CSCardReader* CSCardContext::getFirstReader() {
  cursor_ = 0;
  return getNextReader();
}

CSCardReader* CSCardContext::getNextReader() {
  RAIICriticalSection g(s_critSect);
  if (cursor_ >= s_readers.size()) return nullptr;
  return s_readers[cursor_++].get();
}

std::unique_ptr<CSCardReader> CSCardContext::popReader(ReaderList& list, const std::string& path,
                                                       int* index) {
  hid_EncTrace(5, "CSCardContext::popReader(): %s", path.c_str());
  std::unique_ptr<CSCardReader> found;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->UnTranslateName() == path) {
      found = std::move(*it);
      list.erase(it);
      break;
    }
  }
  if (index) *index = found ? found->getIndex() : readerCounter_++;
  hid_EncTrace(5, "CSCardContext::popReader(): reader=0x%p", static_cast<void*>(found.get()));
  return found;
}

void CSCardContext::flushReaders(ReaderList* readers, CardList* cards) {
  for (auto& r : *readers) {
    if (cards) {
      auto keep =
          std::remove_if(cards->begin(), cards->end(), [&](const std::unique_ptr<CSCardCard>& c) {
            if (c->getReader() != r.get()) return false;
            hid_EncTrace(3, "Invalidating card in reader %s", r->TranslateName().c_str());
            return true;
          });
      cards->erase(keep, cards->end());
    }
  }
  readers->clear();
}

int CSCardContext::updateListReaders(const DriverConfig& driverConfig) {
  hid_EncTrace(3, "CSCardContext::updateListReaders()");
  if (!driverConfig.empty()) driverConfig_ = driverConfig;
  const std::vector<HidDeviceInfo> devs = hidBackend().enumerate();
  if (devs.empty()) hid_EncTrace(3, "CSCardContext::updateListReaders(): hidDevs==NULL");

  std::set<int> freeIndexes;
  for (int i = 0; i < kMaxReaders; ++i) freeIndexes.insert(i);
  ReaderList newReaders;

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
        if (std::any_of(newReaders.begin(), newReaders.end(),
                        [&](const std::unique_ptr<CSCardReader>& r) {
                          return r->UnTranslateName() == dev.path;
                        }))
          continue;
        hid_EncTrace(3, "CSCardContext::updateListReaders(): Selecting device: (%s) -> (%s)",
                     dev.product.c_str(), dev.path.c_str());
        std::unique_ptr<CSCardReader> reader;
        int index = -1;
        {
          RAIICriticalSection g(s_critSect);
          reader = popReader(s_readers, dev.path, &index);
        }
        if (reader) {
          freeIndexes.erase(reader->getIndex());
        } else {
          try {
            reader = makeReader(driver, this, dev, model);
          } catch (const ReaderCreateError& e) {
            if (e.code == 1)
              hid_EncTrace(1,
                           "CSCardContext::updateListReaders(): Unable to create object. Maybe the "
                           "resource is busy");
            else
              hid_EncTrace(
                  1, "CSCardContext::updateListReaders(): Unable to create object. Exception %d",
                  e.code);
          } catch (...) {
            hid_EncTrace(1,
                         "CSCardContext::updateListReaders(): Unable to create object. We had a "
                         "general exception.");
            hid_EncTrace(1, "    while selecting vid_%04x&pid_%04x", vid, pid);
            hid_EncTrace(1, "    on curDev->path = %s", dev.path.c_str());
            hid_EncTrace(1, "Continue to next device");
          }
          if (!reader) continue;
        }
        hid_EncTrace(3, "Adding reader %s", reader->TranslateName().c_str());
        newReaders.push_back(std::move(reader));
      }
    }
  }

  for (auto& r : newReaders) {
    if (r->getIndex() >= 0 || freeIndexes.empty()) continue;
    r->setIndex(*freeIndexes.begin());
    freeIndexes.erase(freeIndexes.begin());
  }

  RAIICriticalSection g(s_critSect);
  flushReaders(&s_readers, &s_cards);
  for (auto& r : newReaders) s_readers.push_back(std::move(r));
  hid_EncTrace(3, "CSCardContext::updateListReaders(): iRes=%d",
               static_cast<int>(s_readers.size()));
  return static_cast<int>(s_readers.size());
}

}  // namespace kelpie
