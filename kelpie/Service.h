// Process-wide state of the PC/SC-style layer: the reader and card lists
// under s_critSect, the reader-name prefix and the driver configuration.
#pragma once

#include <string>

#include "Context.h"
#include "Locks.h"

namespace kelpie {

extern CCriticalSection s_critSect;
// The contexts of the PC/SC-style layer, in creation order.
extern std::vector<std::shared_ptr<CSCardContext>> s_contexts;
extern ReaderList s_readers;
extern CardList s_cards;
extern std::string szReaderPrefix;

extern const char* const kDefaultTokenDrivers;
extern const char* const kDefaultNfcDrivers;

// "tokndriver" and "nfctokndriver" from the configuration, else the
// built-in lists.
DriverConfig GetDriverCfg();

// Once per process: the configuration beside the program, debug_level
// (a leading digit; default 1), name_prefix, and the HID library. False
// (and tried again on the next call) when the HID library fails.
bool init();
// Forgets the state above (tests): drops contexts, readers, cards and the
// flag.
void resetServiceState();

}  // namespace kelpie
