// hidapi behind the device seam.
#include <hidapi/hidapi.h>

#include <atomic>
#include <cwchar>

#include "CharacterSets.h"
#include "Hid.h"

namespace kelpie {
namespace {

// hidapi's wide strings as UTF-8, through the crypto library's encoder.
std::string narrow(const wchar_t* w) {
  if (!w) return std::string();
  // The encoder's array belongs to the caller, and unique_ptr frees it once the string has its
  // copy.
  std::unique_ptr<char[]> utf8(UTF8::encodeUtf8(w));
  return utf8 ? std::string(utf8.get()) : std::string();
}

class HidApiDevice final : public HidDevice {
 public:
  // Takes over an open, non-null handle and closes it on destruction, so one handle must have only
  // one wrapper.
  explicit HidApiDevice(hid_device* d) : d_(d) {}
  ~HidApiDevice() override { hid_close(d_); }
  int write(const std::uint8_t* data, std::size_t length) override {
    return hid_write(d_, data, length);
  }
  int read(std::uint8_t* buf, std::size_t length, int timeoutMs) override {
    return hid_read_timeout(d_, buf, length, timeoutMs);
  }
  std::string error() override { return narrow(hid_error(d_)); }

 private:
  hid_device* d_;
};

class HidApi final : public HidBackend {
 public:
  int init() override { return hid_init(); }
  std::vector<HidDeviceInfo> enumerate() override {
    std::vector<HidDeviceInfo> out;
    // Zero for vendor and product matches every device. A null list skips the loop and gives an
    // empty result; strings are copied before the list is freed.
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next)
      out.push_back(
          {d->path ? d->path : "", d->vendor_id, d->product_id, narrow(d->product_string)});
    hid_free_enumeration(list);
    return out;
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    hid_device* d = hid_open_path(path.c_str());
    if (!d) return nullptr;
    return std::make_unique<HidApiDevice>(d);
  }
};

// Null stands for the hidapi backend. The pointer is not owned.
std::atomic<HidBackend*> g_backend{nullptr};

}  // namespace

HidBackend& hidApiBackend() {
  static HidApi api;
  return api;
}

HidBackend& hidBackend() {
  // Loaded once, so a concurrent setHidBackend(nullptr) cannot slip in between the test and the
  // dereference.
  HidBackend* b = g_backend.load();
  return b ? *b : hidApiBackend();
}

void setHidBackend(HidBackend* b) { g_backend.store(b); }

}  // namespace kelpie
