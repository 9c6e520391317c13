// The service's settings file, "<program path>.conf", used only when its
// last line is the right MAC of the other lines (ISO/IEC 9797-1 MAC
// algorithm 3, padding method 1, under the built-in key; 16 upper-case hex
// digits over the lines joined without their line ends). A file that fails
// any check leaves the configuration empty, so callers use their defaults.
//
// Checks: a regular file owned by root or by us that group and others
// cannot write, at most kMaxFileBytes, no NUL byte, every line at most
// kMaxLine characters, at least two lines. Parsing then takes exactly the
// verified lines: "name=value" (a line without "=" is a name with an empty
// value, so the MAC line becomes such an entry); lines starting with ";",
// "_" or "#" and lines without a name are skipped; at most kMaxEntries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpie {

class Configuration {
 public:
  static constexpr std::size_t kMaxEntries = 50;
  static constexpr std::size_t kMaxLine = 1022;
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;
  static constexpr std::size_t kMaxPath = 260;

  // The process-wide configuration read from programPath + ".conf" on the
  // first call; later calls return it whatever they pass. A null or
  // relative path on the first call gives an empty configuration.
  static Configuration& GetInstance(const char* programPath);
  // Drops the process-wide configuration (tests).
  static void ResetInstance();
  // Tests: the process-wide configuration read from confPath (a file of the
  // test's own) instead of the file beside the program.
  static void LoadInstanceForTests(const std::string& confPath);

  Configuration() = default;
  // Reads and checks the file at confPath.
  explicit Configuration(const std::string& confPath);
  // Checks and parses file content (no file-system checks).
  static Configuration FromText(const char* data, std::size_t length);

  // Value of the first entry named so, ignoring case; null when none.
  const char* getValue(const char* name) const;
  bool accepted() const { return accepted_; }
  std::size_t size() const { return entries_.size(); }

 private:
  void load(const char* data, std::size_t length);
  bool accepted_ = false;
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace kelpie
