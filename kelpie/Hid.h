// The one seam through which the service reaches USB HID devices.
// Production goes through hidapi (HidApi.cpp); tests install simulated
// devices (testing/hidsim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelpie {

constexpr std::size_t kHidReportSize = 64;

struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;  // UTF-8
};

// An open device; closed when destroyed.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // data[0] is the report id, then at most 64 bytes. Bytes written or -1.
  virtual int write(const std::uint8_t* data, std::size_t length) = 0;
  // One input report into buf (room for 64). Bytes read, 0 on time-out, -1
  // on error. timeoutMs -1 blocks.
  virtual int read(std::uint8_t* buf, std::size_t length, int timeoutMs) = 0;
  virtual std::string error() = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual int init() = 0;  // 0 on success
  // Every device on the bus (empty when none or when enumeration failed).
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  // Null when the device cannot be opened.
  virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// The backend in use; setHidBackend(nullptr) restores hidapi. The installed
// backend must outlive its use.
HidBackend& hidBackend();
void setHidBackend(HidBackend* b);
// The hidapi backend itself.
HidBackend& hidApiBackend();

}  // namespace kelpie
