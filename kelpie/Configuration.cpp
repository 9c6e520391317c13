/*
 * Loads name and value settings from a text whose last line authenticates the lines before it, and
 * answers lookups by name. The file constructor checks and reads the file, then hands the text to
 * load, as FromText does for text in memory. load adds entries only after the MAC matches, so a
 * refusal at any step leaves the object empty. One shared instance sits in a function-local slot
 * and is filled on first use.
 */
#include "Configuration.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Des.h"

namespace kelpie {

namespace {

// Changing these bytes makes load refuse every file whose MAC was made with the old ones.
constexpr std::uint8_t kConfKey[24] = {0x8d, 0x3e, 0x5b, 0x17, 0xc9, 0xa2, 0xf0, 0x64,
                                       0x6b, 0x0e, 0x2d, 0xc7, 0x81, 0x59, 0xaf, 0x33,
                                       0xd4, 0x72, 0x6c, 0x0b, 0x9e, 0x15, 0xa4, 0xf2};

std::unique_ptr<Configuration>& instanceSlot() {
  static std::unique_ptr<Configuration> p;
  return p;
}

// Splits at LF, dropping one CR before it; a final line without LF counts.
bool splitLines(const char* data, std::size_t length, std::vector<std::string>* lines) {
  std::size_t start = 0;
  while (start < length) {
    const void* nl = std::memchr(data + start, '\n', length - start);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : length;
    std::size_t stop = end;
    if (nl && stop > start && data[stop - 1] == '\r') --stop;
    if (stop - start > Configuration::kMaxLine) return false;
    lines->emplace_back(data + start, stop - start);
    start = end + 1;
  }
  return true;
}

}  // namespace

// The 5 is the length of ".conf", so a program path of up to 254 characters is accepted. The
// reference is dead once ResetInstance or LoadInstanceForTests replaces the slot.
Configuration& Configuration::GetInstance(const char* programPath) {
  auto& slot = instanceSlot();
  if (!slot) {
    // Only an absolute program path: never a ".conf" of the current folder.
    if (programPath && programPath[0] == '/' && std::strlen(programPath) + 5 < kMaxPath)
      slot = std::make_unique<Configuration>(std::string(programPath) + ".conf");
    else
      slot = std::make_unique<Configuration>();
  }
  return *slot;
}

void Configuration::ResetInstance() { instanceSlot().reset(); }

void Configuration::LoadInstanceForTests(const std::string& confPath) {
  instanceSlot() = std::make_unique<Configuration>(confPath);
}

Configuration::Configuration(const std::string& confPath) {
  int fd = ::open(confPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // below. 022 is the write permission of group and others.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & 022) != 0 || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again to the bytes actually read.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  load(text.data(), text.size());
}

Configuration Configuration::FromText(const char* data, std::size_t length) {
  Configuration c;
  if (data && length <= kMaxFileBytes) c.load(data, length);
  return c;
}

void Configuration::load(const char* data, std::size_t length) {
  if (std::memchr(data, '\0', length)) return;
  std::vector<std::string> lines;
  if (!splitLines(data, length, &lines) || lines.size() < 2) return;
  std::string joined;
  // Stops before the last line, which holds the MAC and is not part of its own input.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) joined += lines[i];
  if (joined.empty()) return;
  std::uint8_t mac[8];
  if (!l_MAC3_ISO9797_mac_padded(kConfKey, reinterpret_cast<const std::uint8_t*>(joined.data()),
                                 joined.size(), mac))
    return;
  char hex[17];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", mac[i]);
  if (lines.back() != hex) return;
  accepted_ = true;
  for (const std::string& line : lines) {
    if (entries_.size() >= kMaxEntries) break;
    const std::size_t eq = line.find('=');
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c"; without "=",
    // substr takes the whole line.
    std::string name = line.substr(0, eq);
    if (name.empty() || name[0] == ';' || name[0] == '_' || name[0] == '#') continue;
    entries_.emplace_back(std::move(name),
                          eq == std::string::npos ? std::string() : line.substr(eq + 1));
  }
}

// The pointer refers to the stored string and lasts only as long as this object and its entries.
const char* Configuration::getValue(const char* name) const {
  if (!name) return nullptr;
  for (const auto& e : entries_)
    if (strcasecmp(e.first.c_str(), name) == 0) return e.second.c_str();
  return nullptr;
}

}  // namespace kelpie
