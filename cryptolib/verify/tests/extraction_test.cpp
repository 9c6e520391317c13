// Extracted content: whole or nothing, the input's mode, never the input,
// judged by cmp and stat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ContentExtraction.h"
#include "testsupport.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::writeFile;

// Permission bits only, and 0 when the file cannot be examined. stat follows links, so a link
// reports its target's mode.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0;
}

TEST(ContentExtraction, WholeFileWithTheInputsModeNeverOntoTheInput) {
  const std::string dir = orvo::testing::makePrivateTempDir("extract");
  const std::string input = dir + "/signed.p7m";
  writeFile(input, "envelope bytes");
  // Set with chmod because the mode given at creation depends on the umask.
  ASSERT_EQ(::chmod(input.c_str(), 0640), 0);
  std::string content(70000, 'x');
  // A period of 253 does not divide the usual block sizes, so a lost or repeated block shows in
  // cmp.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  writeFile(dir + "/expected", content);
  const auto* p = reinterpret_cast<const uint8_t*>(content.data());
  const uint32_t n = static_cast<uint32_t>(content.size());

  const std::string out = dir + "/content.bin";
  writeFile(out, "old content, longer than nothing");
  ASSERT_EQ(verify::extractToFile(out, p, n, input), 255);
  EXPECT_EQ(run("cmp -s " + shellQuote(out) + " " + shellQuote(dir + "/expected")), 0);
  EXPECT_EQ(modeOf(out), 0640u);

  EXPECT_EQ(verify::layerFileName(dir + "/x", 2), dir + "/x.sig2");
  // An empty input name means there is no file to protect or to copy the mode from, so only the
  // owner's access is checked. Zero bytes still make a file.
  ASSERT_EQ(verify::extractToFile(verify::layerFileName(dir + "/x", 1), p, 0, ""), 255);
  EXPECT_EQ(readFile(dir + "/x.sig1"), "");
  EXPECT_EQ(modeOf(dir + "/x.sig1") & 0600u, 0600u);

  // Onto the input, also through another name: refused, input unchanged.
  ASSERT_EQ(::symlink(input.c_str(), (dir + "/alias").c_str()), 0);
  EXPECT_EQ(verify::extractToFile(input, p, n, input), 0);
  // The link and the "/./" path differ from the input's name as text, so comparing strings would
  // not be enough to refuse them.
  EXPECT_EQ(verify::extractToFile(dir + "/alias", p, n, input), 0);
  EXPECT_EQ(verify::extractToFile(dir + "/./signed.p7m", p, n, input), 0);
  EXPECT_EQ(readFile(input), "envelope bytes");

  // No folder, or a missing input: nothing written.
  EXPECT_EQ(verify::extractToFile(dir + "/none/out", p, n, input), 0);
  EXPECT_EQ(verify::extractToFile(dir + "/other", p, n, dir + "/missing"), 0);
  EXPECT_NE(run("ls " + shellQuote(dir + "/other") + " 2>/dev/null"), 0);
  // grep exits with 1 when nothing matches.
  EXPECT_EQ(run("ls -a " + shellQuote(dir) + " | grep -c tmp >/dev/null"), 1) << "no temporary left";
}

}  // namespace
