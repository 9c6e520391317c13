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

// A process in another PID namespace sharing the folder sees a live owner's
// id as gone: the folder stays while its owner holds it. (One nobody holds,
// of an id that is gone, goes: above.)
TEST(LeftBehind, AWorkFolderItsOwnerHoldsStaysWhateverItsIdSays) {
  Dir d;
  const std::string dead = std::to_string(deadPid());
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", d.path.c_str(), 1);
  {
    vt::io::PrivateFolder owner("word");
    ASSERT_FALSE(owner.path().empty());
    put(owner.path() + "/work", "w");
    // The owner's folder as that other process sees it: of an id it cannot find.
    const std::string seen = d.path + "/orvo-word-" + dead + "-aB3xYz";
    ASSERT_EQ(::rename(owner.path().c_str(), seen.c_str()), 0);
    vt::io::removeStaleWorkFolders(d.path);
    EXPECT_EQ(get(seen + "/work"), "w");
    ASSERT_EQ(::rename(seen.c_str(), owner.path().c_str()), 0);
  }
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(d.path));  // the owner's folder went with it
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

// Sets a file's or folder's times (not a link's target) two days back.
void age(const std::string& path) {
  const timespec old[2] = {{::time(nullptr) - 2 * 24 * 60 * 60, 0}, {::time(nullptr) - 2 * 24 * 60 * 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names older versions gave without a process id (work folders
// "orvo-XXXXXX" and "orvo-<word>-XXXXXX", hidden copies ".<name>.<12 hex>",
// the verifier's "<file>.tmp<16 hex>") go once more than a day old: a
// folder or regular file of this user, a hidden copy only beside the file
// it was made for; a link, a fresh one, another shape or another word stay.
TEST(LeftBehind, OlderNamesWithoutAProcessIdGoOnceADayOld) {
  Dir d;
  const bool root = ::getuid() == 0;
  struct Case {
    const char* name;
    enum { kFolder, kFile, kLink } kind;
    bool aged, gone;
  };
  // Work folders, swept in TMPDIR.
  const Case folders[] = {
      {"orvo-aB3xYz", Case::kFolder, true, true},      {"orvo-cades-Q1w2E3", Case::kFolder, true, true},
      {"orvo-pades-zzzzzz", Case::kFolder, true, true}, {"orvo-m7m-000000", Case::kFolder, true, true},
      {"orvo-app-Ab12Cd", Case::kFolder, true, true},   {"orvo-clean-Ab12Cd", Case::kFolder, true, true},
      {"orvo-cades-R4t5Y6", Case::kFolder, false, false},  // fresh: a run may still use it
      {"orvo-notes-Ab12Cd", Case::kFolder, true, false},   // not a word of ours
      {"orvo-aB3xYz7", Case::kFolder, true, false},        // seven letters
      {"orvo-cades-L1nk00", Case::kLink, true, false},     // a link, never followed
      {"orvo-Fi1e00", Case::kFile, true, false},           // not a folder
  };
  ASSERT_EQ(::mkdir((d.path + "/elsewhere").c_str(), 0700), 0);
  put(d.path + "/elsewhere/keep", "k");
  for (const Case& c : folders) {
    const std::string p = d.path + "/" + c.name;
    if (c.kind == Case::kFolder) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      put(p + "/signed.p7m", "x");
    } else if (c.kind == Case::kLink) {
      ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0);
    } else {
      put(p, "x");
    }
    if (c.aged) age(p);
  }
  vt::io::removeStaleWorkFolders(d.path);
  for (const Case& c : folders) {
    const bool present = fs::exists(fs::symlink_status(d.path + "/" + c.name));
    EXPECT_EQ(present, !c.gone) << c.name;
  }
  EXPECT_EQ(get(d.path + "/elsewhere/keep"), "k");

  // Hidden copies, swept in the folder written.
  Dir t;
  put(t.path + "/d.p7m", "old");
  put(t.path + "/target", "t");
  const Case hidden[] = {
      {".d.p7m.0123456789ab", Case::kFile, true, true},
      {".target.abcdefabcdef", Case::kFile, true, true},    // any file's beside it
      {".d.p7m.fedcba987654", Case::kFile, false, false},  // fresh
      {".x.p7m.0123456789ab", Case::kFile, true, false},   // its file is not there
      {".d.p7m.0123456789AB", Case::kFile, true, false},   // not of the shape
      {".d.p7m.aaaaaaaaaaaa", Case::kLink, true, false},   // a link, never followed
  };
  for (const Case& c : hidden) {
    const std::string p = t.path + "/" + c.name;
    if (c.kind == Case::kLink) {
      ASSERT_EQ(::symlink("target", p.c_str()), 0);
    } else {
      put(p, "stamped copy");
    }
    if (c.aged) age(p);
  }
  vt::io::Output out(t.path + "/d.p7m");
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(out.write("new"));
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(get(t.path + "/d.p7m"), "new");
  for (const Case& c : hidden) {
    const bool present = fs::exists(fs::symlink_status(t.path + "/" + c.name));
    EXPECT_EQ(present, !c.gone) << c.name;
  }
  EXPECT_EQ(get(t.path + "/target"), "t");

  // The verifier's temporaries, swept by the next save of their file.
  Dir v;
  const Case temporaries[] = {
      {"caCertsList.tmp0123456789abcdef", Case::kFile, true, true},
      {"caCertsList.tmpfedcba9876543210", Case::kFile, false, false},   // fresh
      {"caCertsList.tmp0123456789abcdeF", Case::kFile, true, false},    // not of the shape
      {"caCertsList.tmpaaaaaaaaaaaaaaaa", Case::kLink, true, false},    // a link
      {"crlCache.tmp0123456789abcdef", Case::kFile, true, false},       // another file's
  };
  put(v.path + "/target", "t");
  for (const Case& c : temporaries) {
    const std::string p = v.path + "/" + c.name;
    if (c.kind == Case::kLink) {
      ASSERT_EQ(::symlink("target", p.c_str()), 0);
    } else {
      put(p, "part");
    }
    if (c.aged) age(p);
  }
  Buffer b;
  b.append(reinterpret_cast<const uint8_t*>("list"), 4);
  ASSERT_EQ(b.saveFile((v.path + "/caCertsList").c_str(), 0644), 255);
  for (const Case& c : temporaries) {
    const bool present = fs::exists(fs::symlink_status(v.path + "/" + c.name));
    EXPECT_EQ(present, !c.gone) << c.name;
  }
  EXPECT_EQ(get(v.path + "/target"), "t");
  if (root) {
    // Another user's old names stay.
    const std::string users = d.path + "/orvo-pades-Us3r00";
    ASSERT_EQ(::mkdir(users.c_str(), 0700), 0);
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    age(users);
    vt::io::removeStaleWorkFolders(d.path);
    EXPECT_TRUE(fs::exists(users));
  }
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
