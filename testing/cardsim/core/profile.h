// Card profiles: JSON files describing the ATR, the GET DATA answers and the
// file system (with PIN and key objects). Certificates and keys are
// referenced by file path (absolute, relative to the profile's folder, or
// with ${VARIABLE} parts taken from the environment).
#pragma once

#include <stdexcept>
#include <string>

#include "card.h"

namespace cardsim {

struct ProfileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Profile loadProfile(const std::string& path);
Profile parseProfile(const std::string& jsonText, const std::string& baseDir);

}  // namespace cardsim
