// The MAC-guarded configuration file, with MAC lines made by the openssl
// script conf_mac.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "Configuration.h"
#include "KelpieTestEnv.h"
#include "testsupport.h"

using kelpie::Configuration;
using namespace kelpietest;

namespace {

const char* kKey = "8d3e5b17c9a2f0646b0e2dc78159af33d4726c0b9e15a4f2";
const char* kDefaultTokens =
    "vid_072f&pid_100d=Quorix Torvel,vid_3c5e&pid_2311=Quorix Torvel,vid_3c5e&pid_2511=Quorix "
    "Torvel,"
    "vid_3c5e&pid_2611=Quorix Torvel,vid_3c5e&pid_2211=Quorix Pello,vid_2021&pid_0102=Rellis HKey,"
    "vid_2021&pid_0012=Rellis HKey,vid_2021&pid_0002=Rellis HKey";

// MAC line of body (its lines, line ends as given) by the openssl script.
std::string ScriptMac(const std::string& body) {
  // One scratch file serves each call. The temporary stream is closed at the end of its statement,
  // so the body is on disk before the script reads it.
  const std::string f = privateDir() + "/conf-body";
  std::ofstream(f, std::ios::binary) << body;
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(orvo::testing::run(TestDir() + "/conf_mac.sh " + f + " " + kKey, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The chmod is needed even for a name used before: truncating keeps the old mode, and the umask
// could clear the write bits that some cases ask for.
std::string WriteConf(const std::string& name, const std::string& content, mode_t mode = 0600) {
  const std::string path = privateDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
  return path;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters, as tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Configuration, FileWithTheScriptsMacIsRead) {
  const std::string body =
      "; comment\nDEBUG_LEVEL=5\nname_prefix=Office\n_hidden=1\n#x=2\n=novalue\ntokndriver=" +
      std::string(kDefaultTokens) + "\n";
  // 11 characters of name and equals sign plus 248 of value. The value has equals signs of its
  // own, so the entry must split at the first one only.
  ASSERT_EQ(("tokndriver=" + std::string(kDefaultTokens)).size(), 259u);
  const std::string mac = ScriptMac(body);
  ASSERT_EQ(mac.size(), 16u);
  Configuration c(WriteConf("good.conf", body + mac + "\n"));
  ASSERT_TRUE(c.accepted());
  ASSERT_NE(c.getValue("debug_level"), nullptr);
  EXPECT_STREQ(c.getValue("debug_level"), "5");
  EXPECT_STREQ(c.getValue("NAME_PREFIX"), "Office");
  // The long line is one entry, not a cut value and a stray entry.
  EXPECT_STREQ(c.getValue("tokndriver"), kDefaultTokens);
  EXPECT_EQ(c.getValue("vid_2021&pid_0002"), nullptr);
  EXPECT_EQ(c.getValue("_hidden"), nullptr);
  EXPECT_EQ(c.getValue("#x"), nullptr);
  // The MAC line itself is an entry with an empty value.
  ASSERT_NE(c.getValue(mac.c_str()), nullptr);
  EXPECT_STREQ(c.getValue(mac.c_str()), "");
  // Counts debug_level, name_prefix, tokndriver and the MAC line; the comment, the names starting
  // with _ or #, and the line without a name are dropped.
  EXPECT_EQ(c.size(), 4u);
}

TEST(Configuration, CrLfLinesAndAMacLineWithoutLineEndWork) {
  const std::string body = "debug_level=3\r\nname_prefix=A B\r\n";
  const std::string mac = ScriptMac(body);
  // The MAC line may end in CR LF or with the file itself; in both forms the values come back
  // without the CR.
  for (const std::string& tail : {mac + "\r\n", mac}) {
    Configuration c(WriteConf("crlf.conf", body + tail));
    ASSERT_TRUE(c.accepted());
    EXPECT_STREQ(c.getValue("name_prefix"), "A B");
    EXPECT_STREQ(c.getValue("DEBUG_LEVEL"), "3");
  }
}

TEST(Configuration, AnyFlawGivesTheDefaults) {
  const std::string body = "debug_level=4\nname_prefix=Office\n";
  const std::string mac = ScriptMac(body);
  std::string changed = body;
  // Index 12 is the digit right after "debug_level=", so the file stays well formed and only its
  // MAC no longer fits.
  changed[12] = '5';
  // The two writable cases carry the correct body and MAC, so only the mode can refuse them. The
  // NUL case passes its length, 15, because a plain C string would end at the NUL.
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"lower-case MAC", body + Lower(mac) + "\n", 0600},
      {"one changed byte", changed + mac + "\n", 0600},
      {"MAC line alone", mac + "\n", 0600},
      {"empty file", "", 0600},
      {"writable by others", body + mac + "\n", 0602},
      {"writable by the group", body + mac + "\n", 0620},
      {"MAC with a blank", body + mac + " \n", 0600},
      {"a NUL byte", std::string("debug_level=4\0\n", 15) + "x\n", 0600},
      {"a line beyond 1022", std::string(1023, 'a') + "\n" + mac + "\n", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configuration conf(WriteConf("bad.conf", c.content, c.mode));
    EXPECT_FALSE(conf.accepted());
    EXPECT_EQ(conf.getValue("debug_level"), nullptr);
    EXPECT_EQ(conf.size(), 0u);
  }
  EXPECT_FALSE(Configuration(privateDir() + "/missing.conf").accepted());
  // Only root can give a file away, so other users skip this part. Root can still read the 0600
  // file, which leaves the owner as the reason for refusal.
  if (geteuid() == 0) {
    // Owned by someone else than root or us.
    const std::string path = WriteConf("foreign.conf", body + mac + "\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Configuration(path).accepted());
  }
  // The right file, as a control.
  EXPECT_TRUE(Configuration(WriteConf("ok.conf", body + mac + "\n")).accepted());
}

// The first 50 entries win: k0 to k49 stay and k50 to k59 are dropped. The MAC line comes after
// all 60 and is still checked, so reaching the limit does not end the verification.
TEST(Configuration, AtMostFiftyEntriesAreKept) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  const std::string mac = ScriptMac(body);
  Configuration c = Configuration::FromText((body + mac).data(), body.size() + mac.size());
  ASSERT_TRUE(c.accepted());
  EXPECT_EQ(c.size(), 50u);
  EXPECT_STREQ(c.getValue("k49"), "49");
  EXPECT_EQ(c.getValue("k50"), nullptr);
}

TEST(Configuration, TheInstanceIsTheProgramPathPlusConf) {
  const std::string body = "name_prefix=Prog\n";
  const std::string prog = privateDir() + "/prog";
  WriteConf("prog.conf", body + ScriptMac(body) + "\n");
  // The instance is kept between calls, so one left by an earlier test has to go before the path
  // can take effect.
  Configuration::ResetInstance();
  Configuration& c = Configuration::GetInstance(prog.c_str());
  EXPECT_STREQ(c.getValue("name_prefix"), "Prog");
  // Once an instance exists, a null path returns that same object.
  EXPECT_EQ(&Configuration::GetInstance(nullptr), &c);
  Configuration::ResetInstance();
  // With no instance yet, a null path gives an empty configuration instead of failing.
  EXPECT_EQ(Configuration::GetInstance(nullptr).size(), 0u);
  Configuration::ResetInstance();
  EXPECT_EQ(Configuration::GetInstance("").size(), 0u) << "no .conf of the current folder";
  // Leaves no instance behind for tests that run later in the same process.
  Configuration::ResetInstance();
}
