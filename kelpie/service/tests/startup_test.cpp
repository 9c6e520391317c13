// Start-up of the daemon program itself: options, its socket folder and
// pid file, the single-instance rule, the exits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "DaemonFixture.h"
#include "DecipherLog.h"
#include "Wire.h"
#include "testsupport.h"

using namespace kelpietest;

namespace {

using orvo::testing::readFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The daemon without devices, its logs in a private folder (the shipped
// program would write them to /sc-log).
Process StartKelpie(const std::string& socket, std::vector<std::string> env = {}) {
  const std::string own = SharedTempFolder();
  ::mkdir((own + "/sc-log").c_str(), 0700);
  env.push_back("TMPDIR=" + own);
  return Spawn(HidsimProgram(),
               {"--profile", "empty", "--log-folder", own + "/sc-log", "-d", "-p", socket}, env,
               own + "/kelpie.log");
}

// Waits until the daemon has taken its lock file and checked its socket
// again (the socket answers before that).
bool StartedUp(Process& p) {
  for (int i = 0; i < kPatienceMs / 20; ++i) {
    if (p.log().find("STARTUP: socket verified") != std::string::npos ||
        p.log().find("STARTUP: service socket RE-activated") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(KelpieStartup, OptionsAndTheirExitStatus) {
  const std::string longPath = SharedTempFolder() + "/" + std::string(120, 's');
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"-h"}, 0, "Usage:"},
      {{"-x"}, 1, "Usage:"},
      {{"-p", longPath}, 1, "longer than 107 bytes"},
  };
  const std::string logs = SharedTempFolder();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--profile", "empty", "--log-folder", logs};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p = Spawn(HidsimProgram(), args);
    EXPECT_EQ(p.wait(kPatienceMs), c.status) << c.args[0];
    EXPECT_NE(p.log().find(c.output), std::string::npos) << p.log();
  }
}

TEST(KelpieStartup, MakesItsFolderAndLocksThePidFile) {
  const std::string d = SharedTempFolder();
  const std::string socket = d + "/x/y";
  Process p = StartKelpie(socket);
  ASSERT_TRUE(WaitForSocket(socket, p, kPatienceMs)) << p.log();
  ASSERT_TRUE(StartedUp(p)) << p.log();
  EXPECT_EQ(modeOf(d + "/x"), 0755u);
  EXPECT_EQ(modeOf(socket) & 0777, 0666u);
  EXPECT_EQ(modeOf(socket + ".pid"), 0644u);
  EXPECT_EQ(readFile(socket + ".pid"), std::to_string(p.pid));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(kPatienceMs), 0) << p.log();
  EXPECT_EQ(::access(socket.c_str(), F_OK), -1) << "the socket goes with the daemon";
}

TEST(KelpieStartup, RefusesAFolderOthersCanWriteOrThatIsALink) {
  const std::string d = SharedTempFolder();
  ::mkdir((d + "/open").c_str(), 0777);
  ::chmod((d + "/open").c_str(), 0777);
  ::symlink(d.c_str(), (d + "/link").c_str());
  for (const std::string& folder : {d + "/open", d + "/link"}) {
    Process p = StartKelpie(folder + "/sock");
    EXPECT_EQ(p.wait(kPatienceMs), 1) << folder << "\n" << p.log();
    EXPECT_EQ(::access((folder + "/sock").c_str(), F_OK), -1);
  }
}

// Started by a user who may not make its socket's folder, the daemon says
// why with the reason of that making (not of a look after it) and how a
// user runs it (-p PATH); exit 1. Root makes any folder: as root the
// daemon runs as another uid.
TEST(KelpieStartup, AUserWhoCannotMakeTheFolderIsToldWhyAndHow) {
  const std::string d = SharedTempFolder();
  const std::string logs = d + "/user-logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  std::vector<std::string> args = {"--profile", "empty", "--log-folder", logs, "-d", "-p", d + "/run/sock"};
  std::string program = HidsimProgram();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  } else {
    ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
  }
  Process p = Spawn(program, args, {"TMPDIR=" + logs}, logs + "/kelpie.log");
  EXPECT_EQ(p.wait(kPatienceMs), 1) << p.log();
  ::chmod(d.c_str(), 0755);
  EXPECT_NE(p.log().find("socket folder '" + d + "/run' cannot be made: " + std::strerror(EACCES)),
            std::string::npos)
      << p.log();
  EXPECT_NE(p.log().find("-p PATH"), std::string::npos) << p.log();
}

TEST(KelpieStartup, ASecondDaemonLeavesTheFirstAlone) {
  const std::string socket = SharedTempFolder() + "/sock";
  Process first = StartKelpie(socket);
  ASSERT_TRUE(WaitForSocket(socket, first, kPatienceMs)) << first.log();
  ASSERT_TRUE(StartedUp(first)) << first.log();
  struct stat before {};
  ::stat((socket + ".pid").c_str(), &before);
  Process second = StartKelpie(socket);
  EXPECT_EQ(second.wait(kPatienceMs), 0) << second.log();
  EXPECT_NE(second.log().find("a service is already running on '" + socket + "'"),
            std::string::npos)
      << second.log();
  EXPECT_NE(second.log().find("kelpie-hidsim: a pause of 1000 ms"), std::string::npos)
      << "after a 1 s pause\n"
      << second.log();
  EXPECT_EQ(second.log().find("First instance"), std::string::npos)
      << "the lock file is not opened";
  EXPECT_EQ(readFile(socket + ".pid"), std::to_string(first.pid));
  EXPECT_TRUE(first.running());
  first.stop();
}

TEST(KelpieStartup, AStaleHolderIsStoppedAndAnInnocentPidSpared) {
  const std::string socket = SharedTempFolder() + "/sock";
  // The next daemon gives it a second after TERM before it KILLs: a check
  // for leaks at exit could take longer than that on a loaded machine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Process stale = StartKelpie(
      socket, {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") +
               "detect_leaks=0"});
  ASSERT_TRUE(WaitForSocket(socket, stale, kPatienceMs)) << stale.log();
  // Once start-up is done the daemon no longer looks at its socket.
  ASSERT_TRUE(StartedUp(stale)) << stale.log();
  const pid_t stalePid = stale.pid;
  ::unlink(socket.c_str());  // it no longer answers
  Process innocent = Spawn("/bin/sleep", {"3600"});
  {
    std::ofstream pidFile(socket + ".pid", std::ios::trunc);
    pidFile << innocent.pid;
  }
  Process next = StartKelpie(socket);
  ASSERT_TRUE(WaitForSocket(socket, next, kPatienceMs)) << next.log();
  // The socket answers before the lock is taken: wait for the pid file.
  for (int i = 0; i < kPatienceMs / 20 && readFile(socket + ".pid") != std::to_string(next.pid);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stale.wait(kPatienceMs), 0) << "stopped by TERM, exiting cleanly";
  EXPECT_TRUE(innocent.running()) << "the pid written in the file is not trusted";
  EXPECT_NE(next.log().find("killing previous instance: " + std::to_string(stalePid)),
            std::string::npos)
      << next.log();
  EXPECT_EQ(readFile(socket + ".pid"), std::to_string(next.pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(WaitForSocket(socket, next, kPatienceMs))
      << "the old daemon did not take the new socket with it";
  innocent.stop();
  next.stop();
}

// A daemon killed (KILL) leaves its socket file, its pid file and its lock
// files; none of them keeps the next one from starting on the same path,
// and that one's TERM or INT leaves no socket and an empty lock folder. A
// link at the socket's path is replaced, never followed: the file it names
// is left as it was.
TEST(KelpieStartup, WhatAKilledDaemonLeftDoesNotStopTheNext) {
  const std::string own = SharedTempFolder();
  const std::string socket = own + "/run/sock";
  const std::string locks = own + "/kelpie-locks-" + std::to_string(::geteuid());
  auto start = [&] {
    Process p = StartKelpie(socket);
    EXPECT_TRUE(WaitForSocket(socket, p, kPatienceMs)) << p.log();
    EXPECT_TRUE(StartedUp(p)) << p.log();
    return p;
  };
  auto lockFiles = [&] {
    std::size_t n = 0;
    if (DIR* d = ::opendir(locks.c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  Process first = start();
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(first.wait(kPatienceMs), 128 + SIGKILL);
  EXPECT_EQ(::access(socket.c_str(), F_OK), 0) << "the killed daemon's socket stays";
  for (int sig : {SIGTERM, SIGINT}) {
    Process next = start();
    kelpieclient::Client c(socket);
    std::uint32_t ctx = 0;
    EXPECT_EQ(c.establish(&ctx), 0u) << "the next daemon serves";
    ::kill(next.pid, sig);
    EXPECT_EQ(next.wait(kPatienceMs), 0) << next.log();
    EXPECT_EQ(::access(socket.c_str(), F_OK), -1) << "its socket goes with it";
    EXPECT_EQ(lockFiles(), 0u) << "its lock folder is empty";
  }
  const std::string target = own + "/precious";
  {
    std::ofstream f(target);
    f << "kept";
  }
  ASSERT_EQ(::symlink(target.c_str(), socket.c_str()), 0);
  Process linked = start();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the link was replaced by the socket";
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_EQ(linked.stop(), 0);
}

TEST(KelpieStartup, AnIdleDaemonEndsAfterTheGraceTime) {
  const std::string socket = SharedTempFolder() + "/sock";
  Process p = StartKelpie(socket, {"PCSCH_GRACE_TIME=1"});
  ASSERT_TRUE(WaitForSocket(socket, p, kPatienceMs)) << p.log();
  EXPECT_EQ(p.wait(kPatienceMs), 0) << p.log();
  EXPECT_NE(p.log().find("STARTUP: grace time: 5\n"), std::string::npos)
      << "the grace time is at least 5 s\n"
      << p.log();
  EXPECT_NE(p.log().find("no clients are connecting, quitting..."), std::string::npos);
}

// The reader-exit rule, on the daemon's clock run ahead: it ends 1,220 s
// (grace 120 s x 10 + 20) after it last saw a reader, even while a client
// holds a context; 1,200 s after, it still runs.
TEST(KelpieStartup, WithoutAReaderForTooLongTheDaemonEnds) {
  Kelpie k;
  kelpieclient::Client c = k.client();
  std::uint32_t ctx = 0;
  ASSERT_EQ(c.establish(&ctx), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(c.listReaders(ctx, &names), 0u);  // a reader seen now
  k.control("unplug hidsim:token:0");
  EXPECT_EQ(c.listReaders(ctx, &names), 0x8010002Eu);  // none: the time is not moved
  EXPECT_EQ(k.control("clock-advance 1200"), std::vector<std::string>{"OK"});
  k.control("ping");  // one more round on that clock
  EXPECT_EQ(k.process().wait(1000), -1) << "still running:\n" << k.process().log();
  k.control("clock-advance 25");  // the round that serves it ends the daemon
  EXPECT_EQ(k.process().wait(kPatienceMs), 0) << k.process().log();
  EXPECT_NE(k.process().log().find("no readers are connected by too much time, quitting..."),
            std::string::npos);
}

// The daemon's time-outs run on its monotonic clock: the time of day set
// forward by days (a clock corrected after a boot without one) or back
// neither ends the daemon nor drops a client as idle, and an idle daemon
// still ends one grace time after its last client, on that clock.
TEST(KelpieStartup, TheTimeOfDayJumpingChangesNoTimeOut) {
  Kelpie k;
  kelpieclient::Client c = k.client();
  std::uint32_t ctx = 0, card = 0;
  ASSERT_EQ(c.establish(&ctx), 0u);
  ASSERT_EQ(c.connect(ctx, kToken, kShared, kAny, &card), 0u);
  const kelpieclient::Bytes selectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  kelpieclient::Bytes answer;
  for (const char* jump : {"wall-jump 259200", "wall-jump -345600"}) {
    ASSERT_EQ(k.control(jump), std::vector<std::string>{"OK"});
    k.control("ping");  // a round of the loop on that time
    k.control("ping");
    ASSERT_TRUE(k.process().running()) << jump << ":\n" << k.process().log();
    EXPECT_EQ(c.transmit(card, selectMf, &answer), 0u) << jump << ": the client kept its handle";
  }
  EXPECT_EQ(c.release(ctx), 0u);
  k.control("ping");
  EXPECT_EQ(k.control("clock-advance 125"), std::vector<std::string>{"OK"});
  EXPECT_EQ(k.process().wait(kPatienceMs), 0) << k.process().log();
  EXPECT_NE(k.process().log().find("no clients are connecting, quitting..."), std::string::npos)
      << k.process().log();
}

namespace {

// Runs fn in a child process with a mount namespace of its own and an
// empty tmpfs on /run, so the daemon's default folder is private to it;
// what fn returns. Empty when the namespace cannot be had.
std::string WithPrivateRun(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string r;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
      try {
        r = fn();
      } catch (const std::exception& e) {
        r = std::string("exception: ") + e.what();
      }
    }
    (void)!::write(out[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string r;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return r;
}

// The daemon with its default socket path (no -p).
Process StartDefaultKelpie(const std::string& own) {
  ::mkdir((own + "/sc-log").c_str(), 0700);
  return Spawn(HidsimProgram(), {"--profile", "empty", "--log-folder", own + "/sc-log", "-d"},
               {"TMPDIR=" + own}, own + "/kelpie.log");
}

}  // namespace

// The default folder lives under /run, which only root may write; the root
// daemon makes it 0755 and the client finds it there by default. A folder
// of that name made by another user first is refused, as any foreign
// folder. Each case runs in a mount namespace with a /run of its own, so
// the machine's /run/pcsch is never touched.
TEST(KelpieStartup, TheDefaultFolderIsOneOnlyRootCanMake) {
  struct stat run {};
  ASSERT_EQ(::stat("/run", &run), 0);
  EXPECT_EQ(run.st_uid, 0u);
  EXPECT_EQ(run.st_mode & 022, 0u) << "no one but root makes a folder in /run";
  EXPECT_EQ(std::string(kelpie::wire::kDefaultSocketPath).rfind("/run/pcsch/", 0), 0u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace with a /run of its own";

  const std::string defaultRun = WithPrivateRun([] {
    const std::string socket = kelpie::wire::kDefaultSocketPath;
    Process p = StartDefaultKelpie(SharedTempFolder());
    std::ostringstream r;
    if (!WaitForSocket(socket, p, kPatienceMs)) return "no socket:\n" + p.log();
    struct stat st {};
    ::lstat("/run/pcsch", &st);
    r << "folder " << std::oct << (st.st_mode & 07777) << std::dec << " uid " << st.st_uid << "\n";
    kelpieclient::Client byDefault;
    std::uint32_t ctx = 0;
    r << "establish " << byDefault.establish(&ctx) << "\n";
    byDefault.release(ctx);
    r << "exit " << p.stop() << "\n";
    r << "socket left " << (::access(socket.c_str(), F_OK) == 0) << "\n";
    return r.str();
  });
  if (defaultRun.empty()) GTEST_SKIP() << "no mount namespace here (unshare refused)";
  EXPECT_EQ(defaultRun, "folder 755 uid 0\nestablish 0\nexit 0\nsocket left 0\n");

  const std::string foreign = WithPrivateRun([] {
    ::mkdir("/run/pcsch", 0755);
    if (::chown("/run/pcsch", 4242, 4242) != 0) return std::string("chown failed");
    Process p = StartDefaultKelpie(SharedTempFolder());
    std::ostringstream r;
    r << "exit " << p.wait(kPatienceMs) << "\n";
    r << "refused " << (p.log().find("'/run/pcsch' belongs to uid 4242") != std::string::npos)
      << "\n";
    r << "socket left " << (::access(kelpie::wire::kDefaultSocketPath, F_OK) == 0) << "\n";
    return r.str();
  });
  EXPECT_EQ(foreign, "exit 1\nrefused 1\nsocket left 0\n");
}

namespace {

// The figures of the "*[n] " prefixes of every trace file in folder, file
// by file.
std::vector<std::vector<unsigned long long>> TraceFigures(const std::string& folder) {
  std::vector<std::vector<unsigned long long>> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 8 || name.substr(name.size() - 8) != ".log.bin") continue;
    const std::string text = DecipherLog(folder + "/" + name);
    std::vector<unsigned long long> figures;
    for (std::size_t at = text.find("*["); at != std::string::npos; at = text.find("*[", at + 2))
      figures.push_back(std::strtoull(text.c_str() + at + 2, nullptr, 10));
    out.push_back(figures);
  }
  ::closedir(d);
  return out;
}

}  // namespace

// The trace prefix counts microseconds of a clock that goes on in the
// daemonized child (its processor time starts again at 0): in the
// foreground and daemonized alike, every figure lies within the run.
TEST(KelpieStartup, TracePrefixesCountTheRunInTheForegroundAndDaemonized) {
  // The daemonized process is reparented to us, so that it is ours to reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "-d" : "daemonized");
    const std::string own = SharedTempFolder();
    const std::string socket = own + "/sock";
    ::mkdir((own + "/sc-log").c_str(), 0700);
    std::vector<std::string> args = {"--profile", "empty", "--log-folder", own + "/sc-log", "-p",
                                     socket};
    if (foreground) args.push_back("-d");
    const auto start = std::chrono::steady_clock::now();
    Process p = Spawn(HidsimProgram(), args, {"TMPDIR=" + own}, own + "/kelpie.log");
    if (!foreground) {
      ASSERT_EQ(p.wait(kPatienceMs), 0) << "the parent returns once daemonized\n" << p.log();
      for (int i = 0; i < kPatienceMs / 20 && std::atoi(orvo::testing::readFile(socket + ".pid").c_str()) <= 0;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.pid = std::atoi(orvo::testing::readFile(socket + ".pid").c_str());
      ASSERT_GT(p.pid, 0);
    }
    ASSERT_TRUE(WaitForSocket(socket, p, kPatienceMs)) << p.log();
    EXPECT_EQ(p.stop(), 0) << p.log();
    const auto bound = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                              start)
            .count());
    const auto files = TraceFigures(own + "/sc-log");
    ASSERT_FALSE(files.empty());
    for (const auto& figures : files) {
      ASSERT_FALSE(figures.empty());
      for (std::size_t i = 0; i < figures.size(); ++i) {
        EXPECT_LE(figures[i], bound);
        if (i) {
          EXPECT_GE(figures[i], figures[i - 1]);
        }
      }
    }
  }
}

// Fails after binding: the lock file cannot be opened (a folder stands in
// its place). What start-up made goes with it.
TEST(KelpieStartup, ALockFileThatCannotBeOpenedLeavesNoSocket) {
  const std::string socket = SharedTempFolder() + "/sock";
  ASSERT_EQ(::mkdir((socket + ".pid").c_str(), 0700), 0);
  Process p = StartKelpie(socket);
  EXPECT_EQ(p.wait(kPatienceMs), 1) << p.log();
  EXPECT_NE(p.log().find("cannot open lock file"), std::string::npos) << p.log();
  EXPECT_EQ(::access(socket.c_str(), F_OK), -1) << "the socket it bound is gone";
}
