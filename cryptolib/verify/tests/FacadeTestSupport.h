// Helpers of the verifier's facade tests: the CMS corpus, result documents
// read back with xmllint (--xpath, and --relaxng against
// testing/verify/result.rng), and small DER builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport.h"

namespace facadetest {

using orvo::testing::readFile;
using orvo::testing::shellQuote;
using orvo::testing::writeFile;

inline const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
inline std::string corpusFile(const std::string& name) { return corpus().path(name); }

inline std::string grammarPath() { return orvo::testing::sourceDir() + "/testing/verify/result.rng"; }

// Standard output of a command, trailing newlines removed.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  int rc = orvo::testing::run(cmd, &out);
  if (status) *status = rc;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// xmllint --xpath over the file ("" when the expression selects nothing).
inline std::string xpath(const std::string& file, const std::string& expr) {
  // LD_PRELOAD is dropped so that a library preloaded into the test process is not loaded into
  // xmllint too. With stderr discarded, an xmllint error can look the same as an empty selection.
  return sh("env -u LD_PRELOAD xmllint --xpath " + shellQuote(expr) + " " + shellQuote(file) +
            " 2>/dev/null");
}

// Validates against the grammar and records a non-fatal test failure carrying xmllint's messages,
// so the calling test goes on and can still act on the result.
inline bool grammarOk(const std::string& file) {
  int rc = -1;
  std::string out = sh("env -u LD_PRELOAD xmllint --noout --relaxng " + shellQuote(grammarPath()) + " " +
                           shellQuote(file) + " 2>&1",
                       &rc);
  if (rc != 0) ADD_FAILURE() << file << ": " << out;
  return rc == 0;
}

// ---- DER
inline std::string derLength(size_t n, bool fourBytes = false) {
  std::string out;
  // Short form: 127 is the single byte 7F, while 128 needs the long form 81 80.
  if (!fourBytes && n < 0x80) return std::string(1, static_cast<char>(n));
  // Forces four big-endian length bytes however small n is: 5 becomes 84 00 00 00 05, which BER
  // allows but DER does not, as it is not the shortest form.
  if (fourBytes) {
    out.push_back(static_cast<char>(0x84));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out;
  }
  std::string bytes;
  // The low byte comes off first and goes in at the front: 300 (0x012C) gives 01 2C, prefixed with
  // 82. Zero never gets here, having taken the short form.
  for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  return out + bytes;
}
inline std::string der(uint8_t tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}
// Two digits make one byte; an odd last digit is dropped, and a pair such as "zz" makes std::stoi
// throw.
inline std::string hexBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// These constants are complete elements with tag and length, so they are concatenated as they
// stand and not wrapped in der() again.
inline const std::string kSignedDataOid = hexBytes("06092A864886F70D010702");
inline const std::string kDataOid = hexBytes("06092A864886F70D010701");
inline const std::string kTstInfoOid = hexBytes("060B2A864886F70D0109100104");
inline const std::string kSha256Alg = hexBytes("300D0609608648016503040201" "0500");

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms of
// `algorithms` entries, { eContentType, [0] OCTET "x" }, signerInfos {} } }.
inline std::string signedData(int version, const std::string& eContentType, int algorithms) {
  std::string algs;
  for (int i = 0; i < algorithms; ++i) algs += kSha256Alg;
  // The version is written as one content byte, so 0 to 127 read back unchanged, while 128 would
  // read as a negative INTEGER. Zero algorithms leave an empty SET, 31 00.
  std::string body = der(0x02, std::string(1, static_cast<char>(version))) + der(0x31, algs) +
                     der(0x30, eContentType + der(0xA0, der(0x04, "x"))) + der(0x31, "");
  return der(0x30, kSignedDataOid + der(0xA0, der(0x30, body)));
}

}  // namespace facadetest
