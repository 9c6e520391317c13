// Reads the shared secure-messaging vectors (testing/vectors/sm-vectors.txt).
#pragma once

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace p11test {

using Vector = std::map<std::string, std::string>;

inline std::vector<unsigned char> FromHex(const std::string& s) {
  std::vector<unsigned char> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("bad hex");
  };
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  if (t.size() % 2) throw std::runtime_error("odd hex");
  for (std::size_t i = 0; i < t.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nib(t[i]) * 16 + nib(t[i + 1])));
  return out;
}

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
  flush();
  return all;
}

}  // namespace p11test
