#include "ModulePath.h"

#include <dlfcn.h>

#include <cstring>

namespace {
// An address with internal linkage: never interposed by another image that
// links the same code.
char g_anchor;

std::string ImagePath(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
  return info.dli_fname;
}
}  // namespace

extern "C" std::size_t GetModuleNameFromAddress(const void* address, char* out, std::size_t size) {
  std::string path = ImagePath(address);
  if (path.empty()) return 0;
  if (out && path.size() + 1 <= size) std::memcpy(out, path.c_str(), path.size() + 1);
  return path.size();
}

extern "C" std::size_t GetCurrentModuleName(char* out, std::size_t size) {
  return GetModuleNameFromAddress(&g_anchor, out, size);
}

namespace oqp11 {
std::string CurrentModulePath() { return ImagePath(&g_anchor); }
}  // namespace oqp11
