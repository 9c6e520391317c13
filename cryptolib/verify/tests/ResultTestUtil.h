// Helpers of the result-document tests: a document written out as the
// facade writes it, then read back by outside tools in one run of
// testing/verify/result-judge.py (xmllint against testing/verify/result.rng,
// Python's XML reader for the values), and certificates as DER bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "XmlDocument.h"
#include "testsupport.h"

namespace verify::testutil {

using orvo::testing::run;
using orvo::testing::shellQuote;

inline std::string grammarPath() { return orvo::testing::sourceDir() + "/testing/verify/result.rng"; }
inline std::string judgePath() {
  return orvo::testing::sourceDir() + "/testing/verify/result-judge.py";
}

// The document as the facade writes it: its dump and a newline.
inline std::string writeDocument(XmlDocument* doc, const std::string& path, bool unindented = false) {
  std::string text = doc->dump(unindented);
  text += '\n';
  orvo::testing::writeFile(path, text);
  return path;
}

// A document as the outside tools read it. Paths are absolute element
// paths with an index only past the first sibling of a name
// ("/aubade/signedData[2]/signer/status"), attributes as ".../@name".
struct ResultValues {
  int grammarStatus = -1;
  std::string grammarMessages;
  std::vector<std::pair<std::string, std::string>> entries;  // document order

  bool has(const std::string& path) const {
    for (const auto& e : entries)
      if (e.first == path) return true;
    return false;
  }
  // The text ("" when absent).
  std::string get(const std::string& path) const {
    for (const auto& e : entries)
      if (e.first == path) return e.second;
    return "";
  }
  // Texts, or element names, of the children of an element, in order.
  std::vector<std::string> childTexts(const std::string& parent) const { return children(parent, false); }
  std::vector<std::string> childNames(const std::string& parent) const { return children(parent, true); }
  // Elements whose last step is this name, anywhere.
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : entries) {
      const std::string& k = e.first;
      size_t slash = k.rfind('/');
      std::string last = k.substr(slash + 1);
      last = last.substr(0, last.find('['));
      if (last == name) ++n;
    }
    return n;
  }
  ::testing::AssertionResult passesGrammar() const {
    if (grammarStatus == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xmllint " << grammarStatus << ": " << grammarMessages;
  }

 private:
  std::vector<std::string> children(const std::string& parent, bool names) const {
    std::vector<std::string> out;
    const std::string prefix = parent + "/";
    for (const auto& e : entries) {
      const std::string& k = e.first;
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = k.substr(prefix.size());
      if (rest.find('/') != std::string::npos || rest[0] == '@') continue;
      out.push_back(names ? rest.substr(0, rest.find('[')) : e.second);
    }
    return out;
  }
};

// The documents read back in one run of the judge, in order.
inline std::vector<ResultValues> readBackAll(const std::vector<std::string>& paths) {
  std::vector<ResultValues> all;
  std::string cmd = orvo::testing::python() + " " + shellQuote(judgePath()) + " values " + shellQuote(grammarPath());
  for (const std::string& p : paths) cmd += " " + shellQuote(p);
  std::string out;
  if (run(cmd, &out) != 0) return std::vector<ResultValues>(paths.size());
  size_t start = 0;
  for (size_t z; (z = out.find('\0', start)) != std::string::npos; start = z + 1) {
    std::string item = out.substr(start, z - start);
    size_t sep = item.find('\x01');
    if (sep == std::string::npos) continue;
    std::string key = item.substr(0, sep), text = item.substr(sep + 1);
    if (key == "document") {
      all.emplace_back();
    } else if (all.empty()) {
      continue;
    } else if (key == "grammar") {
      all.back().grammarStatus = std::stoi(text);
      all.back().grammarMessages = text.substr(text.find(' ') + 1);
    } else {
      all.back().entries.emplace_back(key, text);
    }
  }
  all.resize(paths.size());
  return all;
}

inline ResultValues readBack(const std::string& path) { return readBackAll({path})[0]; }

// A certificate file as DER bytes: a .der file as it stands, PEM through
// openssl.
inline std::vector<uint8_t> derOf(const std::string& file) {
  std::string out;
  if (file.size() > 4 && file.substr(file.size() - 4) == ".der")
    out = orvo::testing::readFile(file);
  else if (run("openssl x509 -in " + shellQuote(file) + " -outform DER", &out) != 0)
    return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace verify::testutil
