// Reads the shared secure-messaging vectors (testing/vectors/sm-vectors.txt).
#pragma once

#include "Hex.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::testing {

using Vector = std::map<std::string, std::string>;

// Blank lines separate the records, and each other line is "name = value". A # line is skipped
// without ending a record, and a name repeated within one record keeps its last value.
inline std::vector<Vector> LoadSmVectors() {
  std::ifstream in(std::string(ORVO_VECTORS_DIR) + "/sm-vectors.txt");
  if (!in) throw std::runtime_error("sm-vectors.txt not found");
  std::vector<Vector> all;
  Vector cur;
  std::string line;
  auto flush = [&] {
    if (!cur.empty()) all.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      flush();
      continue;
    }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) throw std::runtime_error("bad line: " + line);
    cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // Stores the last record when no blank line follows it; after a blank line this adds nothing.
  flush();
  return all;
}

}  // namespace orvo::testing
