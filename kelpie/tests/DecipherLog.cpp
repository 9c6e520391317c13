/*
 * Skips the first 16 bytes of the file, as tail -c +17 starts at byte 17, and pipes the rest
 * through openssl, throwing on a non-zero exit status.
 */
#include "DecipherLog.h"

#include <stdexcept>

#include "testsupport.h"

namespace kelpietest {

std::string DecipherLog(const std::string& path) {
  std::string out;
  int rc = orvo::testing::run(
      "tail -c +17 " + orvo::testing::shellQuote(path) +
          " | openssl enc -d -des-ede3-cfb -K 5a1c93e07bd2466fc4087e2b91fa3d551e6fb7d04a2c98e3"
          " -iv 73a9d1c25e0b8f46",
      &out);
  if (rc != 0) throw std::runtime_error("openssl could not decipher " + path);
  return out;
}

}  // namespace kelpietest
