// Card profiles: JSON files describing the ATR, the GET DATA answers and the
// file system (with PIN and key objects). Certificates and keys are
// referenced by file path (absolute, relative to the profile's folder, or
// with ${VARIABLE} parts taken from the environment).
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "card.h"
#include "cns_card.h"
#include "fs1111_card.h"
#include "fs2fff_card.h"

namespace cardsim {

struct ProfileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Values for ${NAME} in paths and PIN values, looked up before the
// environment (the simulator's --var NAME=VALUE options).
using ProfileVars = std::map<std::string, std::string>;

// A profile either describes the file system ("mf") or names a CNS/DS card
// ("cns_card", cns_card.h); the CNS options (keys, PIN, PUK) apply to the
// latter only. An "fs2fff_card" section (fs2fff_card.h) describes the object
// file-system card, alone or beside "cns_card"; the fs2fff options apply to
// it (and --pin too when it stands alone).
Profile loadProfile(const std::string& path, const ProfileVars& vars = {},
                    const CnsCardOptions& cns = {}, const Fs2fffCardOptions& fs2fff = {});
Profile parseProfile(const std::string& jsonText, const std::string& baseDir,
                     const ProfileVars& vars = {}, const CnsCardOptions& cns = {},
                     const Fs2fffCardOptions& fs2fff = {});

}  // namespace cardsim
