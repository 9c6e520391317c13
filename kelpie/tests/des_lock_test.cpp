// DES, triple DES and the retail MAC against the openssl command line; the
// recursive section and the lock-file mutex across processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Des.h"
#include "KelpieTestEnv.h"
#include "Locks.h"
#include "SymmetricCore.h"
#include "testsupport.h"

using namespace kelpie;
using namespace kelpietest;
using orvo::testing::run;
using orvo::testing::shellQuote;

namespace {

std::string opensslBlock(const std::string& cipher, const std::string& keyHex,
                         const std::string& blockHex, bool decrypt) {
  std::string out;
  std::string cmd = "printf '%s' " + shellQuote(blockHex) +
                    " | xxd -r -p | openssl enc -provider legacy -provider default " +
                    (decrypt ? "-d " : "") + "-" + cipher + " -nopad -K " + keyHex + " | xxd -p -u";
  EXPECT_EQ(run(cmd, &out), 0) << cmd;
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

std::string NoSpace(std::string s) {
  std::string o;
  for (char c : s)
    if (c != ' ') o += c;
  return o;
}

}  // namespace

TEST(DesBlocks, EqualOpensslEncWithoutPadding) {
  struct Case {
    const char* cipher;
    const char* key;
    const char* block;
  } cases[] = {
      {"des-ecb", "133457799BBCDFF1", "0123456789ABCDEF"},
      {"des-ecb", "0E329232EA6D0D73", "8787878787878787"},
      {"des-ede", "0123456789ABCDEFFEDCBA9876543210", "0011223344556677"},
      {"des-ede3", "8d3e5b17c9a2f0646b0e2dc78159af33d4726c0b9e15a4f2", "FFFFFFFFFFFFFFFF"},
      {"des-ede3", "5a1c93e07bd2466fc4087e2b91fa3d551e6fb7d04a2c98e3", "73a9d1c25e0b8f46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.key);
    Bytes key = H(c.key), in = H(c.block);
    DesSchedule s;
    if (key.size() == 8)
      l_des_set_key(&s, key.data());
    else if (key.size() == 16)
      l_des3_set_2keys(&s, key.data(), key.data() + 8);
    else
      l_des3_set_3keys(&s, key.data(), key.data() + 8, key.data() + 16);
    std::uint8_t enc[8], dec[8];
    const bool single = key.size() == 8;
    ASSERT_TRUE(single ? l_des_encrypt(s, in.data(), enc) : l_des3_encrypt(s, in.data(), enc));
    EXPECT_EQ(NoSpace(Hex(enc, 8)), opensslBlock(c.cipher, c.key, c.block, false));
    ASSERT_TRUE(single ? l_des_decrypt(s, in.data(), dec) : l_des3_decrypt(s, in.data(), dec));
    EXPECT_EQ(NoSpace(Hex(dec, 8)), opensslBlock(c.cipher, c.key, c.block, true));
    // The wrong width of schedule is refused, not silently used.
    EXPECT_FALSE(single ? l_des3_encrypt(s, in.data(), enc) : l_des_encrypt(s, in.data(), enc));
  }
}

// The streaming triple-DES CFB of the enciphered logs: cut anywhere and
// resumed from the ciphertext, it gives openssl's des-ede3-cfb stream.
TEST(DesBlocks, Cfb64StreamResumesAnywhereAsOpensslEnc) {
  const std::string keyHex = "5a1c93e07bd2466fc4087e2b91fa3d551e6fb7d04a2c98e3";
  const std::string ivHex = "73a9d1c25e0b8f46";
  const Bytes key = H(keyHex), iv = H(ivHex);
  std::string plain;
  for (int i = 0; i < 70; ++i) plain += static_cast<char>('A' + i % 26);
  std::string expected;
  ASSERT_EQ(run("printf '%s' " + shellQuote(plain) + " | openssl enc -des-ede3-cfb -K " + keyHex +
                    " -iv " + ivHex + " | xxd -p -u | tr -d '\\n'",
                &expected),
            0);
  const auto* in = reinterpret_cast<const std::uint8_t*>(plain.data());
  for (std::size_t cut : {0u, 1u, 7u, 8u, 13u, 16u, 69u}) {
    SCOPED_TRACE(cut);
    Bytes out(plain.size());
    orvo::core::Des3Cfb64Stream first(key.data());
    ASSERT_TRUE(first.start(iv.data()));
    ASSERT_TRUE(first.update(in, out.data(), cut));
    // A second writer goes on from the ciphertext alone.
    const std::size_t full = cut / 8 * 8;
    orvo::core::Des3Cfb64Stream second(key.data());
    ASSERT_TRUE(
        second.resume(full ? out.data() + full - 8 : iv.data(), out.data() + full, cut - full));
    ASSERT_TRUE(second.update(in + cut, out.data() + cut, plain.size() - cut));
    EXPECT_EQ(NoSpace(Hex(out.data(), out.size())), expected);
  }
  orvo::core::Des3Cfb64Stream s(key.data());
  EXPECT_FALSE(s.resume(iv.data(), in, 8));
}

TEST(RetailMac, EqualsTheOpensslScriptAndPadsToWholeBlocks) {
  const std::string keyHex = "8d3e5b17c9a2f0646b0e2dc78159af33d4726c0b9e15a4f2";
  const Bytes key = H(keyHex);
  const std::string dir = privateDir();
  struct Case {
    std::string data;
    std::size_t blocks;
  } cases[] = {{"ABCDEFGH", 1}, {"ABCDEFGHI", 2}, {"x", 1}, {"0123456789abcdef", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::ofstream(dir + "/macdata", std::ios::binary) << c.data;
    std::string expect;
    ASSERT_EQ(run(TestDir() + "/conf_mac.sh " + dir + "/macdata " + keyHex, &expect), 0);
    while (!expect.empty() && expect.back() == '\n') expect.pop_back();
    std::uint8_t mac[8];
    ASSERT_TRUE(l_MAC3_ISO9797_mac_padded(
        key.data(), reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(), mac));
    EXPECT_EQ(NoSpace(Hex(mac, 8)), expect);
    // Zero padding: the data padded by hand to whole blocks gives the same MAC.
    Bytes padded(c.data.begin(), c.data.end());
    padded.resize(c.blocks * 8, 0);
    std::uint8_t mac2[8];
    ASSERT_TRUE(l_MAC3_ISO9797_mac_padded(key.data(), padded.data(), padded.size(), mac2));
    EXPECT_EQ(Hex(mac, 8), Hex(mac2, 8));
  }
  std::uint8_t mac[8];
  const std::uint8_t one = 1;
  EXPECT_FALSE(l_MAC3_ISO9797_mac_padded(key.data(), &one, 0, mac));
  EXPECT_FALSE(l_MAC3_ISO9797_mac_padded(nullptr, &one, 1, mac));
  EXPECT_FALSE(l_MAC3_ISO9797_mac_padded(key.data(), nullptr, 1, mac));
}

// The holder enters its section again (and the process-wide one twice)
// without waiting on itself; once it has left as often as it entered,
// another thread takes both at once, and not before. A wait on itself
// would hang (the test's time-out catches it).
TEST(Locks, CriticalSectionIsRecursive) {
  CCriticalSection cs;
  std::promise<void> nestedTaken, mayLeave;
  std::future<void> nested = nestedTaken.get_future();
  std::shared_future<void> leave = mayLeave.get_future().share();
  std::thread holder([&cs, &nestedTaken, leave] {
    cs.Enter();
    {
      RAIICriticalSection again(cs);
      RAIICriticalSection global;
      RAIICriticalSection globalAgain;
    }
    nestedTaken.set_value();
    leave.wait();
    cs.Leave();
  });
  nested.wait();
  // The process-wide section was left as often as it was entered.
  std::thread([] { RAIICriticalSection global; }).join();
  // Still held once by its holder: another thread sleeps on it until the
  // holder leaves, then takes it.
  std::atomic<long> contenderId{0};
  std::atomic<bool> entered{false};
  std::thread contender([&] {
    contenderId = orvo::testing::threadId();
    cs.Enter();
    entered = true;
    cs.Leave();
  });
  while (contenderId == 0) std::this_thread::yield();
  EXPECT_TRUE(orvo::testing::waitUntilThreadSleeps(contenderId, entered));
  EXPECT_FALSE(entered) << "still held once by its holder";
  mayLeave.set_value();
  contender.join();
  holder.join();
  EXPECT_TRUE(entered) << "released by its holder";
}

namespace {
// Exit status of a child that tries the lock file without waiting: 0 when
// it got the lock, 1 when another holder has it, 2 on an error.
int ChildTries(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) _exit(2);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) _exit(0);
    _exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(Locks, NamedMutexExcludesAForkedProcess) {
  NamedMutex m("QXHSCR_/dev/hidraw3_MTX");
  ASSERT_TRUE(m.isOpen());
  EXPECT_EQ(m.path(), privateDir() + "/kelpie-locks-" + std::to_string(geteuid()) +
                          "/QXHSCR_5F_2Fdev_2Fhidraw3_5FMTX");
  ASSERT_TRUE(m.Wait());
  EXPECT_EQ(ChildTries(m.path()), 1);
  ASSERT_TRUE(m.Signal());
  EXPECT_EQ(ChildTries(m.path()), 0);
  {
    RAIINamedMutex hold(m);
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(ChildTries(m.path()), 1);
  }
  EXPECT_EQ(ChildTries(m.path()), 0);
  // Not truncated: a second mutex on the name keeps what is in the file.
  { std::ofstream(m.path()) << "keep"; }
  NamedMutex again("QXHSCR_/dev/hidraw3_MTX");
  std::ifstream in(m.path());
  std::string s;
  in >> s;
  EXPECT_EQ(s, "keep");
}

TEST(Locks, LockFolderThatIsNotPrivateIsRefused) {
  const std::string base = privateDir() + "/lockbase";
  const std::string other = privateDir() + "/lockother";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const std::string open = base + "/kelpie-locks-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string savedTmpdir = getenv("TMPDIR");
  setenv("TMPDIR", base.c_str(), 1);
  setenv("TMP", other.c_str(), 1);
  NamedMutex m("x");
  setenv("TMPDIR", savedTmpdir.c_str(), 1);
  unsetenv("TMP");
  EXPECT_EQ(m.path(), other + "/kelpie-locks-" + std::to_string(geteuid()) + "/x");
  // A link planted where the lock file goes is not followed.
  const std::string linkDir = other + "/kelpie-locks-" + std::to_string(geteuid());
  ASSERT_EQ(symlink((privateDir() + "/target").c_str(), (linkDir + "/y").c_str()), 0);
  setenv("TMPDIR", other.c_str(), 1);
  NamedMutex y("y");
  setenv("TMPDIR", savedTmpdir.c_str(), 1);
  EXPECT_NE(y.path(), linkDir + "/y");
  struct stat st {};
  EXPECT_NE(lstat((privateDir() + "/target").c_str(), &st), 0);
}

TEST(Locks, SafeNamesKeepDistinctNamesApart) {
  EXPECT_EQ(NamedMutex::SafeName("x"), "x");
  EXPECT_NE(NamedMutex::SafeName("a/b"), NamedMutex::SafeName("a_b"));
  EXPECT_EQ(NamedMutex::SafeName("Global\\_ANOTHER"), "Global_5C_5FANOTHER");
  EXPECT_EQ(NamedMutex::SafeName(".."), "_..");
  EXPECT_LE(NamedMutex::SafeName(std::string(1000, '/')).size(), 255u);
}
