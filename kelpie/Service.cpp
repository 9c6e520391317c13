/*
 * Holds the process-wide lists and settings and brings them up once under s_critSect.
 * Configuration values override the built-in driver lists, and a reset returns to the state in
 * which init does its work again.
 */
#include "Service.h"

#include <cerrno>

#include "Configuration.h"
#include "Hid.h"
#include "Log.h"

namespace kelpie {

CCriticalSection s_critSect;
std::vector<std::shared_ptr<CSCardContext>> s_contexts;
ReaderList s_readers;
CardList s_cards;
std::string szReaderPrefix;

const char* const kDefaultTokenDrivers =
    "vid_072f&pid_100d=Quorix Torvel,vid_3c5e&pid_2311=Quorix Torvel,vid_3c5e&pid_2511=Quorix "
    "Torvel,"
    "vid_3c5e&pid_2611=Quorix Torvel,vid_3c5e&pid_2211=Quorix Pello,vid_2021&pid_0102=Rellis HKey,"
    "vid_2021&pid_0012=Rellis HKey,vid_2021&pid_0002=Rellis HKey";
const char* const kDefaultNfcDrivers = "vid_3c5e&pid_2411=Quorix NFC Torvel";

namespace {
bool g_initialized = false;

Configuration& cfg() {
  // Static, so the path is looked up once and the pointer passed below stays valid.
  static const std::string program = l_GetCurrentProcessPath();
  return Configuration::GetInstance(program.c_str());
}
}  // namespace

DriverConfig GetDriverCfg() {
  DriverConfig m;
  const char* t = cfg().getValue("tokndriver");
  const char* n = cfg().getValue("nfctokndriver");
  m["tokndriver"] = t ? t : kDefaultTokenDrivers;
  m["nfctokndriver"] = n ? n : kDefaultNfcDrivers;
  return m;
}

bool init() {
  RAIICriticalSection g(s_critSect);
  if (g_initialized) return true;
  const char* level = cfg().getValue("debug_level");
  // Only the first character counts: "3" gives 3, "12" gives 1, and a missing or non-digit value
  // gives 1.
  currentLogLevel = (level && *level >= '0' && *level <= '9') ? *level - '0' : 1;
  const char* prefix = cfg().getValue("name_prefix");
  szReaderPrefix = prefix ? std::string(prefix) + " " : std::string();
  const int rc = hidBackend().init();
  if (rc != 0) {
    hid_EncTrace(1, "Error initializing HID library: (%d) - GetLastError: (0x%08X)", rc,
                 static_cast<unsigned>(errno));
    return false;
  }
  // Set only after the HID library is up; a failed call leaves it false, so the next one reads the
  // settings again too.
  g_initialized = true;
  return true;
}

void resetServiceState() {
  RAIICriticalSection g(s_critSect);
  s_cards.clear();
  // Readers keep a plain pointer to their context, so they are cleared before the contexts.
  s_readers.clear();
  s_contexts.clear();
  szReaderPrefix.clear();
  g_initialized = false;
}

}  // namespace kelpie
