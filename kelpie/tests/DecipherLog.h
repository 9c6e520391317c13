// Reads an enciphered trace file of the service back, through the openssl
// command line (no code of the service's own).
#pragma once

#include <string>

namespace kelpietest {

// The plain text of the trace file at path; throws when openssl cannot
// decipher it.
std::string DecipherLog(const std::string& path);

}  // namespace kelpietest
