// Drives the scriptable test module: writes its script, reads its call log.
#pragma once

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "testsupport.h"

// Prepares a run of the scriptable PKCS#11 module and lets a test check the calls it received. The
// constructor stores the script in a private folder and publishes the script and log paths through
// environment variables, so it must run before the module is initialised. These variables belong
// to the whole process, so two live instances would redirect each other.
class FakeModule {
 public:
  explicit FakeModule(const std::string& script) {
    dir_ = orvo::testing::makePrivateTempDir("fakep11");
    std::ofstream(dir_ + "/script") << script;
    setenv("ORVO_FAKEP11_SCRIPT", (dir_ + "/script").c_str(), 1);
    setenv("ORVO_FAKEP11_LOG", (dir_ + "/log").c_str(), 1);
  }
  ~FakeModule() {
    unsetenv("ORVO_FAKEP11_SCRIPT");
    unsetenv("ORVO_FAKEP11_LOG");
  }
  std::string path() const { return orvo::testing::fakeP11Path(); }
  // Reads the file anew on each use; without a log file the result is empty.
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A plain substring search: "C_Sign" is also found in a "C_SignInit" line.
  bool called(const std::string& what) const { return log().find(what) != std::string::npos; }
  // True when one logged call holds every part.
  bool hasLine(std::initializer_list<std::string> parts) const {
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // Script lines for one token object pair (certificate and private key).
  static std::string keyPair(int slot, int first, const std::string& pki, const std::string& name,
                             const std::string& idHex) {
    // Uses object numbers first and first + 1, so another pair in the slot can start at first + 2.
    // The shared id ties certificate and key together.
    std::ostringstream s;
    s << "slot." << slot << ".object." << first << ".class = cert\n"
      << "slot." << slot << ".object." << first << ".file = " << pki << "/" << name << ".pem\n"
      << "slot." << slot << ".object." << first << ".id = " << idHex << "\n"
      << "slot." << slot << ".object." << first + 1 << ".class = privkey\n"
      << "slot." << slot << ".object." << first + 1 << ".file = " << pki << "/" << name << ".key\n"
      << "slot." << slot << ".object." << first + 1 << ".id = " << idHex << "\n";
    return s.str();
  }

 private:
  std::string dir_;
};
