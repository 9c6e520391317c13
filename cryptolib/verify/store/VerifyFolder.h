// The folder of the verifier's trust: "caCertsList" (the CA list) and
// "crlCache" (the CRL cache), shared by `orvo-cli verify`, the time-stamp
// client and the application.
#pragma once

#include <string>

namespace verify {

// $ORVO_VERIFY_DIR when set and not empty; else $XDG_DATA_HOME/orvo/verify
// when XDG_DATA_HOME is an absolute path; else ~/.local/share/orvo/verify
// ($HOME, else the password database). Empty when no home is known.
std::string verifyFolder();

// verifyFolder(), made (with its missing parents) mode 0700 when missing.
// False with *error set when it cannot be made or is not a folder.
bool ensureVerifyFolder(std::string* folder, std::string* error);

}  // namespace verify
