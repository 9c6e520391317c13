// The configuration parser over any file content. Property: a file that
// is not accepted yields no value; an accepted one at most 50 entries.
#include <cstdlib>

#include "Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelpie::Configuration;
  Configuration c = Configuration::FromText(reinterpret_cast<const char*>(data), size);
  if (!c.accepted() && (c.size() != 0 || c.getValue("debug_level"))) std::abort();
  if (c.size() > Configuration::kMaxEntries) std::abort();
  for (const char* name : {"debug_level", "name_prefix", "tokndriver", "nfctokndriver"})
    (void)c.getValue(name);
  return 0;
}
