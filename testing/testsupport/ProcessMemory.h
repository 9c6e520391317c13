// Searching the writable memory of a live process (through /proc/<pid>/mem,
// same user), for tests that a PIN or key left no copy behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::testing {

// Mappings larger than this are sanitizer shadow memory, not program data.
constexpr std::uint64_t kMaxSearchedMapping = 64ull << 20;

// Whether the bytes occur in the writable mappings of pid (0: this process).
// With inverted, needle holds the complement of the bytes sought, so that a
// test searching its own memory does not hold them itself. Throws when the
// memory cannot be read.
inline bool InProcessMemory(pid_t pid, const std::vector<unsigned char>& needle,
                            bool inverted = false) {
  const std::string base = "/proc/" + (pid ? std::to_string(pid) : std::string("self"));
  std::ifstream maps(base + "/maps");
  // Read with pread straight into the block: a stream's own buffer would
  // keep a copy of what it passed on, found by the next search.
  const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    throw std::runtime_error("cannot read the memory of " + base);
  }
  auto same = [inverted](unsigned char hay, unsigned char want) {
    return hay == (inverted ? static_cast<unsigned char>(~want) : want);
  };
  std::string line;
  std::vector<unsigned char> block;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (to - from > kMaxSearchedMapping) continue;
    block.assign(static_cast<std::size_t>(to - from), 0);
    std::size_t got = 0;
    while (got < block.size()) {
      const ssize_t r = ::pread(mem, block.data() + got, block.size() - got,
                                static_cast<off_t>(from + got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    const auto end = block.begin() + static_cast<std::ptrdiff_t>(got);
    const bool found = std::search(block.begin(), end, needle.begin(), needle.end(), same) != end;
    std::fill(block.begin(), block.end(), 0);
    if (found) {
      ::close(mem);
      return true;
    }
  }
  ::close(mem);
  return false;
}

}  // namespace orvo::testing
