// Shared set-up of the service tests: a private TMPDIR (lock files) and a
// private trace folder, so no test touches /tmp/kelpie-locks-* or /sc-log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DecipherLog.h"

namespace kelpietest {

using Bytes = std::vector<std::uint8_t>;

// The private folders of this test program (made on first call).
const std::string& privateDir();
std::string traceFolder();

// Hex helpers: "00 A4 04 00" <-> bytes.
Bytes H(const std::string& hex);
std::string Hex(const Bytes& b);
std::string Hex(const std::uint8_t* p, std::size_t n);

// Source folder of these tests.
std::string TestDir();

}  // namespace kelpietest
