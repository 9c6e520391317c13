// What a writer killed on the way leaves is removed by the next run of the
// same user, and nothing else: the work folders of every word, the hidden
// names of a replacement, the temporaries of the verifier's files. A
// rewrite in place waits for the one before it and then reads its result.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Buffer.h"
#include "vtFileIO.h"

namespace {

namespace fs = std::filesystem;

std::string makeDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fileio-test.XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// A process id that ran and is gone.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string get(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Dir {
  std::string path = makeDir();
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(LeftBehind, WorkFoldersOfEveryWordGoWhenTheirProcessIsGone) {
  Dir d;
  const std::string dead = std::to_string(deadPid()), live = std::to_string(::getppid());
  for (const char* word : {"m7m", "pades", "cades", "app2"}) {
    ASSERT_EQ(::mkdir((d.path + "/orvo-" + word + "-" + dead + "-aB3xYz").c_str(), 0700), 0);
    put(d.path + "/orvo-" + word + "-" + dead + "-aB3xYz/signed.p7m", "x");
  }
  ASSERT_EQ(::mkdir((d.path + "/orvo-m7m-" + live + "-keepme").c_str(), 0700), 0);
  // A link of the folders' shape is never followed, nor removed.
  ASSERT_EQ(::mkdir((d.path + "/elsewhere").c_str(), 0700), 0);
  put(d.path + "/elsewhere/keep", "k");
  ASSERT_EQ(::symlink("elsewhere", (d.path + "/orvo-m7m-" + dead + "-linked").c_str()), 0);
  vt::io::removeStaleWorkFolders(d.path);
  for (const char* word : {"m7m", "pades", "cades", "app2"})
    EXPECT_FALSE(fs::exists(d.path + "/orvo-" + word + "-" + dead + "-aB3xYz")) << word;
  EXPECT_TRUE(fs::exists(d.path + "/orvo-m7m-" + live + "-keepme"));
  EXPECT_TRUE(fs::is_symlink(d.path + "/orvo-m7m-" + dead + "-linked"));
  EXPECT_EQ(get(d.path + "/elsewhere/keep"), "k");
}

TEST(LeftBehind, HiddenCopiesOfAKilledReplacementGoWithTheNextWrite) {
  Dir d;
  const std::string dead = std::to_string(deadPid()), live = std::to_string(::getppid());
  put(d.path + "/d.p7m", "old");
  const std::string left = d.path + "/.d.p7m.orvo-" + dead + "-0123456789ab";
  const std::string alive = d.path + "/.d.p7m.orvo-" + live + "-0123456789ab";
  const std::string other = d.path + "/.e.p7m.orvo-" + dead + "-ba9876543210";
  const std::string linked = d.path + "/.f.p7m.orvo-" + dead + "-aaaaaaaaaaaa";
  const std::string users = d.path + "/.g.p7m.orvo-" + dead + "-bbbbbbbbbbbb";
  const std::string mine = d.path + "/.d.p7m.0123456789ab";  // not of this shape: the user's
  for (const std::string& p : {left, alive, other, users, mine}) put(p, "stamped copy");
  put(d.path + "/target", "t");
  ASSERT_EQ(::symlink("target", linked.c_str()), 0);
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  }

  vt::io::Output out(d.path + "/d.p7m");
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(out.write("new"));
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(get(d.path + "/d.p7m"), "new");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(other));  // any file's, in the folder written
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(get(d.path + "/target"), "t");
  EXPECT_TRUE(fs::exists(mine));
  if (root) {
    EXPECT_TRUE(fs::exists(users));
  }
}

TEST(LeftBehind, TemporariesOfTheVerifiersFilesGoWithTheNextSave) {
  Dir d;
  const std::string dead = std::to_string(deadPid()), live = std::to_string(::getppid());
  const std::string list = d.path + "/caCertsList";
  const std::string left = list + ".tmp" + dead + "-0123456789abcdef";
  const std::string alive = list + ".tmp" + live + "-0123456789abcdef";
  const std::string cache = d.path + "/crlCache.tmp" + dead + "-0123456789abcdef";
  for (const std::string& p : {left, alive, cache}) put(p, "part");
  Buffer b;
  b.append(reinterpret_cast<const uint8_t*>("list"), 4);
  ASSERT_EQ(b.saveFile(list.c_str(), 0644), 255);
  EXPECT_EQ(get(list), "list");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(cache));  // another file's: its own next save
  // Replaced, the same: only the file's name stays.
  ASSERT_EQ(b.saveFile(list.c_str(), 0644), 255);
  size_t names = 0;
  for (const auto& e : fs::directory_iterator(d.path)) names += e.path() != alive && e.path() != cache;
  EXPECT_EQ(names, 1u);
}

// A second rewrite waits for the first, then locks and reads the file the
// first one put in place.
TEST(RewriteLock, TheSecondWaitsAndTakesTheNewFile) {
  Dir d;
  const std::string path = d.path + "/s.p7m";
  put(path, "one");
  auto first = std::make_unique<vt::io::RewriteLock>();
  ASSERT_TRUE(first->take(path));
  std::atomic<bool> taken{false};
  std::string seen;
  std::thread second([&] {
    vt::io::RewriteLock lock;
    ASSERT_TRUE(lock.take(path));
    taken = true;
    seen = get(path);
    EXPECT_TRUE(lock.covers(path));
  });
  // The first writer puts its file in place, still holding the lock.
  // The second either opened the old file and waits for its lock, or opens
  // the new one once it is in place: either way it reads only "two".
  ASSERT_TRUE(vt::io::writeFileAtomically(path, {"two"}));
  EXPECT_FALSE(first->covers(path));  // the lock is on the old file
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(seen, "two");
}

}  // namespace
