/*
 * Gives the test program one private temporary folder, made on the first call of privateDir(), and
 * points TMPDIR and the service's log folder into it. The gtest environment makes that call before
 * the first test runs.
 */
#include "KelpieTestEnv.h"

#include <sys/stat.h>

#include <cstdlib>

#include "Log.h"
#include "Hex.h"
#include "testsupport.h"

namespace kelpietest {

const std::string& privateDir() {
  static const std::string dir = [] {
    std::string d = orvo::testing::makePrivateTempDir("kelpie");
    setenv("TMPDIR", d.c_str(), 1);
    unsetenv("TMP");
    mkdir((d + "/sc-log").c_str(), 0700);
    kelpie::setLogFolder(d + "/sc-log");
    return d;
  }();
  return dir;
}

std::string traceFolder() { return privateDir() + "/sc-log"; }

Bytes H(const std::string& hex) { return orvo::testing::FromHex(hex); }

std::string Hex(const std::uint8_t* p, std::size_t n) { return kelpie::HexDump(p, n); }
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

std::string TestDir() { return KELPIE_TEST_DIR; }

namespace {
class Env : public ::testing::Environment {
 public:
  void SetUp() override { (void)privateDir(); }
};
// The initialiser registers the environment before main; gtest owns the object and deletes it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);
}  // namespace

}  // namespace kelpietest
