/*
 * Brings up a single-instance daemon on a Unix socket, runs its poll loop and takes it down again.
 * RunDaemon() checks the path and its folder, probes for a live service, detaches, binds the
 * socket, takes the lock and then starts the Daemon object, whose work the loop drives round by
 * round. The order matters: record locks and threads do not pass through the fork in daemon(), so
 * both come after it. A Listener remembers which file its socket was bound to, so that the stop
 * removes that file and not a successor's. The signal handler shares just a flag and a pipe end
 * with the loop.
 */
#include "Startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "Daemon.h"
#include "Log.h"
#include "Reader.h"

namespace kelpie {

namespace {

constexpr int kDefaultGrace = 120;
constexpr int kMinGrace = 5;
constexpr int kLoopMs = 500;
constexpr std::uint32_t kStopGuardMs = 5000;  // the readers' last work at the stop

volatile std::sig_atomic_t g_signal = 0;
int g_wakeWrite = -1;

// Keeps to async-signal-safe calls. The flag is stored before the byte is written, so a loop woken
// by the pipe already finds it set.
void onSignal(int sig) {
  g_signal = sig;
  if (g_wakeWrite >= 0) {
    const int saved = errno;
    const char c = 1;
    (void)!::write(g_wakeWrite, &c, 1);
    errno = saved;
  }
}

void usage(const char* program) {
  std::printf("Usage:");
  std::printf("%s -d", program);
  std::printf(" [-h] [-p socket path]\n");
}

// Must run before the daemon opens anything of its own, as descriptors from 3 up are closed
// whoever opened them. The numbers are gathered first, so the listing does not change while it is
// read.
void closeInheritedDescriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd >= 3 && fd != self) fds.push_back(fd);
    }
    ::closedir(d);
  } else {
    for (long fd = 3; fd < ::sysconf(_SC_OPEN_MAX) && fd < 65536; ++fd)
      fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds)
    if (::close(fd) == 0) std::fprintf(stderr, "STARTUP: Closed open FD %d\n", fd);
}

// The folder of the socket: made 0755 when missing (*made then names it);
// else it must be a real folder of ours that others cannot write.
bool checkFolder(const std::string& socketPath, std::string* made) {
  const std::size_t slash = socketPath.find_last_of('/');
  // /run/pcsch/x gives /run/pcsch, while /x has its slash at 0 and gives the root instead of an
  // empty name.
  const std::string folder = slash == 0 ? "/" : socketPath.substr(0, slash);
  int makeError = 0;
  // Making comes before checking, which leaves no gap between a test for the folder and its
  // creation. The umask can trim the mode given to mkdir(), for example 077 leaves 0700, hence the
  // chmod().
  if (::mkdir(folder.c_str(), 0755) == 0) {
    ::chmod(folder.c_str(), 0755);
    *made = folder;
  } else {
    // Kept because lstat() overwrites errno: a refused mkdir() would otherwise be reported as a
    // missing folder.
    makeError = errno;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // The making's own reason (a user may not write /run), and a user's way.
    const int e = makeError && makeError != EEXIST ? makeError : errno;
    const bool denied = e == EACCES || e == EPERM || e == EROFS;
    l_log_line(1, "STARTUP: socket folder '%s' cannot be made: %s%s", folder.c_str(), std::strerror(e),
               denied && ::geteuid() != 0 ? " (it needs root; a user gives -p PATH in a folder of his own)" : "");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    l_log_line(1, "STARTUP: socket folder '%s' is not a folder", folder.c_str());
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    l_log_line(1, "STARTUP: socket folder '%s' belongs to uid %u, not to us", folder.c_str(),
               static_cast<unsigned>(st.st_uid));
    return false;
  }
  if (st.st_mode & 022) {
    l_log_line(1, "STARTUP: socket folder '%s' can be written by others (mode %03o)",
               folder.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return false;
  }
  return true;
}

struct Listener {
  int fd = -1;
  ino_t inode = 0;
  dev_t device = 0;
};

// Closes the listening socket and removes its file, when the path still
// names our socket (a newer daemon may have bound it meanwhile).
void closeListener(Listener& l, const std::string& path) {
  if (l.fd < 0) return;
  ::close(l.fd);
  l.fd = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_ino == l.inode && st.st_dev == l.device)
    ::unlink(path.c_str());
}

Listener open_service_socket(const std::string& path) {
  Listener l;
  // Non-blocking: the loop accepts until the backlog is empty.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  l_log_line(5, "service socket fd: %d", sock);
  if (sock < 0) return l;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::unlink(path.c_str());
    ::close(sock);
    l_log_line(1, "error binding socket to '%s'", path.c_str());
    return l;
  }
  ::chmod(path.c_str(), 0666);
  // The mode is widened first because connecting needs write permission on the file. From here on
  // the kernel completes connections into the backlog before anything accepts them, which the
  // second probe in RunDaemon() relies on.
  if (::listen(sock, 128) != 0) {
    ::close(sock);
    return l;
  }
  struct stat st {};
  // Asks by path, since fstat() on the descriptor would describe the kernel's socket object and
  // not the file that closeListener() compares.
  if (::stat(path.c_str(), &st) == 0) {
    l.inode = st.st_ino;
    l.device = st.st_dev;
  }
  l.fd = sock;
  return l;
}

// Takes the lock of the pid file; a holder that no longer answers is
// stopped first. -1 when the file cannot be used.
int takeLock(const std::string& pidPath) {
  const int fd = ::open(pidPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    l_log_line(1, "STARTUP: cannot open lock file '%s': %s", pidPath.c_str(), std::strerror(errno));
    return -1;
  }
  ::fchmod(fd, 0644);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lk) == 0) {
    std::printf("First instance...\n");
  } else if (errno == EACCES || errno == EAGAIN) {
    struct flock probe = lk;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
      const pid_t holder = probe.l_pid;
      std::printf("killing previous instance: %d\n", static_cast<int>(holder));
      std::fflush(stdout);
      ::kill(holder, SIGTERM);
      clock().sleepMs(1000);
      probe = lk;
      // Asked again after the wait, so that only the same pid still holding the lock is killed,
      // not an instance that took it meanwhile.
      if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid == holder)
        ::kill(holder, SIGKILL);
    }
    std::printf("locking lock file...\n");
    std::fflush(stdout);
    // The handlers are installed without SA_RESTART, so a signal can end this wait with EINTR; it
    // then starts over.
    while (::fcntl(fd, F_SETLKW, &lk) != 0 && errno == EINTR) {
    }
  } else {
    std::printf("flock error: %d\n", errno);
  }
  // Emptied first, or a shorter number would keep old digits: 678 written over 12345 would read
  // 67845.
  if (::ftruncate(fd, 0) == 0) {
    char pid[32];
    const int n = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
    (void)!::pwrite(fd, pid, static_cast<std::size_t>(n), 0);
  }
  // Must stay open for the whole run. No other descriptor of this file may be closed in this
  // process either, because POSIX drops a process's record locks on the file at any such close.
  return fd;
}

// Prints the processor time used since the previous print(), summed over all threads of the
// process; the label names the stretch that has just ended.
class Usage {
 public:
  explicit Usage(bool on) : on_(on) { sample(); }
  void print(const char* label) {
    if (!on_) return;
    const rusage before = last_;
    sample();
    const long user = diff(last_.ru_utime, before.ru_utime);
    const long sys = diff(last_.ru_stime, before.ru_stime);
    if (user > 200) std::printf("******** %s: TIME USAGE USER: %ld us ********\n", label, user);
    if (sys > 200) std::printf("******** %s: TIME USAGE KERNEL: %ld us ********\n", label, sys);
  }

 private:
  void sample() { ::getrusage(RUSAGE_SELF, &last_); }
  // The seconds make up for a negative microsecond part: 2 s 100 us minus 1 s 999900 us is 1000000
  // - 999800 = 200 us, which print() still leaves out, as it wants more than 200.
  static long diff(const timeval& a, const timeval& b) {
    return (a.tv_sec - b.tv_sec) * 1000000L + (a.tv_usec - b.tv_usec);
  }
  bool on_;
  rusage last_{};
};

}  // namespace

// The caller owns and closes the descriptor. Success means that something listens on the path, not
// that it has accepted the connection or answered.
int connectSocket(const std::string& path) {
  if (path.size() > kMaxSocketPath) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    l_log_line(1, "connectSocket(): socket error: %d", errno);
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    l_log_line(1, "connectSocket(): connect socket error: %d", errno);
    ::close(fd);
    return -1;
  }
  l_log_line(5, "socket connected to '%s': %d", path.c_str(), fd);
  return fd;
}

int RunDaemon(int argc, char** argv, const DaemonHooks& hooks) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  closeInheritedDescriptors();

  if (std::getenv("PCSCH_DEBUG")) l_enable_debug_log(true);
  int grace = kDefaultGrace;
  // atoi() turns text that is no number into 0 and the floor lifts it: abc and 3 both give 5
  // seconds, 600 stays 600.
  if (const char* g = std::getenv("PCSCH_GRACE_TIME")) grace = std::atoi(g);
  if (grace < kMinGrace) grace = kMinGrace;
  // Time-outs run on the monotonic clock: the time of day may be set or
  // corrected by days while the daemon runs.
  std::uint64_t clientDeadline = clock().elapsedMs() + static_cast<std::uint64_t>(grace) * 1000;

  l_enable_console_log(true);
  l_enable_file_log(true);
  l_log_line(3, "STARTUP: arguments:");
  for (int i = 0; i < argc; ++i) l_log_line(3, "%d: '%s'", i, argv[i]);
  l_log_line(3, "STARTUP: grace time: %d", grace);

  std::string socketPath = kDefaultSocketPath;
  bool foreground = false;
  int opt;
  opterr = 0;
  while ((opt = ::getopt(argc, argv, "hdp:")) != -1) {
    switch (opt) {
      case 'd':
        foreground = true;
        l_enable_debug_log(true);
        break;
      case 'h': usage(argv[0]); return 0;
      case 'p': socketPath = optarg; break;
      default: usage(argv[0]); return 1;
    }
  }
  // Made absolute now, because daemon() changes the working directory to / and the path is used
  // again after that.
  if (!socketPath.empty() && socketPath[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) socketPath = std::string(cwd) + "/" + socketPath;
  }
  // A last slash would leave no file name. With the 108 bytes of sun_path on Linux the longest
  // path is 107.
  if (socketPath.empty() || socketPath.size() > kMaxSocketPath || socketPath.back() == '/') {
    std::fprintf(stderr, "%s: socket path '%s' is empty or longer than %zu bytes\n", argv[0],
                 socketPath.c_str(), kMaxSocketPath);
    return 1;
  }
  const std::string pidPath = socketPath + ".pid";
  std::string madeFolder;
  if (!checkFolder(socketPath, &madeFolder)) return 1;

  l_log_line(3, "Initial random sleep...\n");
  unsigned short jitter = 0;
  if (::getrandom(&jitter, sizeof jitter, 0) != sizeof jitter) jitter = 0;
  clock().sleepMs(jitter % 100);

  if (int probe = connectSocket(socketPath); probe >= 0) {
    ::close(probe);
    l_log_line(1, "STARTUP: a service is already running on '%s' ", socketPath.c_str());
    clock().sleepMs(1000);
    return 0;
  }
  l_log_line(1, "STARTUP: no service was running on '%s' ", socketPath.c_str());

  if (!foreground) {
    std::fprintf(stderr, "DAEMONIZING pid=%d...\n", static_cast<int>(::getpid()));
    const int r = ::daemon(0, 0);
    l_open_log("hid-svc");
    l_log_line(3, "DAEMONIZING result %d, pid=%d...\n", r, static_cast<int>(::getpid()));
    if (r != 0) {
      std::fprintf(stderr, "DAEMONIZING pid=%d error:%d\n", static_cast<int>(::getpid()), errno);
      std::perror("daemon");
    }
  }

  Listener listener = open_service_socket(socketPath);
  if (listener.fd >= 0)
    l_log_line(3, "STARTUP: service socket activated on: '%s'", socketPath.c_str());
  else
    l_log_line(1, "STARTUP: error activating service socket on: '%s'", socketPath.c_str());
  // A start-up that goes no further leaves nothing of its own behind.
  auto failStartup = [&]() {
    closeListener(listener, socketPath);
    if (!madeFolder.empty()) ::rmdir(madeFolder.c_str());
    return 1;
  };

  const int lockFd = takeLock(pidPath);
  if (lockFd < 0) return failStartup();
  std::fflush(stdout);

  // Taking the lock may have meant stopping an older instance, so the path is tested again. Our
  // own listener's backlog is enough for this connect to succeed, although the loop is not running
  // yet.
  if (int probe = connectSocket(socketPath); probe >= 0) {
    ::close(probe);
    l_log_line(3, "STARTUP: socket verified on '%s' ", socketPath.c_str());
  } else {
    l_log_line(1, "STARTUP: no service was running on '%s' ", socketPath.c_str());
    // Only the descriptor is closed, since open_service_socket() unlinks the path before it binds
    // anew. Should that fail, fd is -1 and closeListener() has nothing to do.
    if (listener.fd >= 0) ::close(listener.fd);
    listener = open_service_socket(socketPath);
    if (listener.fd < 0) {
      l_log_line(1, "STARTUP: error RE-activating service socket on: '%s'", socketPath.c_str());
      ::close(lockFd);
      return failStartup();
    }
    l_log_line(3, "STARTUP: service socket RE-activated on: '%s'", socketPath.c_str());
  }

  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), 10);
  // The pause after each request is exact: the default 50 us timer slack
  // would add to every client's APDU time.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(lockFd);
    return failStartup();
  }
  // A signal before this point has set the flag alone; the loop notices it after its first poll.
  g_wakeWrite = wake[1];

  // Readers start on their own threads, never while the bus is listed.
  CSCardReader::setStartupDeferred(true);
  // Lock files of this user that no one holds (a service that stopped
  // without its clean end left them) go now; those of this service go when
  // it stops, after its reader threads.
  NamedMutex::RemoveIdleFiles();
  struct LockSweep {
    ~LockSweep() { NamedMutex::RemoveIdleFiles(); }
  } lockSweep;
  // Declared after lockSweep and so destroyed before it, which is what puts the final sweep behind
  // the daemon's own end.
  Daemon daemon(grace);
  daemon.useWorkers(true);
  daemon.start();
  l_log_line(3, "STARTUP: start listening on socket: %d", listener.fd);
  std::vector<int> extra = hooks.open ? hooks.open() : std::vector<int>();

  Usage usage(foreground);
  int exitSignal = 0;
  // Trace lines reach their files whenever the loop pauses or waits.
  setDeferredLogWrites(true);
  for (unsigned round = 1; !exitSignal; ++round) {
    const bool listening = daemon.accepting();
    // Slots 0 to 2 are fixed and the code below goes by these numbers; hook descriptors start at
    // 3, incoming ones at firstIncoming. While the daemon accepts no one, slot 0 holds -1, which
    // poll() skips, and new connections wait in the backlog.
    std::vector<pollfd> fds = {{listening ? listener.fd : -1, POLLIN, 0}, {wake[0], POLLIN, 0},
                               {daemon.completionFd(), POLLIN, 0}};
    for (int fd : extra) fds.push_back({fd, POLLIN, 0});
    const std::size_t firstIncoming = fds.size();
    daemon.appendIncoming(&fds);
    usage.print("final code times");
    l_flush_logs();
    const int pr = ::poll(fds.data(), fds.size(), daemon.pollTimeoutMs(kLoopMs));
    usage.print("select times");
    // Tested before the result of poll(), which a signal can end with -1 and EINTR. The wake byte
    // is not read, since the loop is left here.
    if (g_signal) {
      exitSignal = g_signal;
      break;
    }
    bool served = false;
    std::uint64_t servedAt = 0;
    // After a failed poll() the revents say nothing, so no descriptor is served, but the
    // housekeeping still runs.
    if (pr < 0) {
      l_log_line(5, "no client: selectRes=%d errno=%d '%s'", pr, errno, std::strerror(errno));
    } else {
      // Replies of the readers' threads first.
      daemon.finishJobs();
      for (std::size_t i = 3; i < firstIncoming; ++i)
        if (fds[i].revents && hooks.onReadable) hooks.onReadable(fds[i].fd);
      for (std::size_t i = firstIncoming; i < fds.size(); ++i)
        if (fds[i].revents) daemon.onIncoming(fds[i].fd);
      if (fds[0].revents & POLLIN) {
        l_log_line(5, "new connection ready");
        daemon.acceptConnections(listener.fd);
      }
      daemon.expireIncoming();
      // One request per round; the pause after it also covers the
      // housekeeping below.
      served = daemon.serveReady();
      servedAt = clock().elapsedMs();
      if (served) usage.print("handle_msg times");
    }
    daemon.handle_dead_clients();
    usage.print("handle_dead_clients times");
    // Counts rounds, not time: with full waits of 500 ms it comes about every 10 s, and sooner
    // when requests shorten the rounds.
    if (round % 20 == 0 && daemon.readersChanged(false)) {
      l_log_line(3, "readersChanged() returned true");
      daemon.close_all_scard_handles();
      daemon.update_reader_status();
      usage.print("readersChanged times");
    }
    daemon.handle_blocked_transactions();
    daemon.powerDownIdleCards();
    usage.print("handle_blocked_transactions times");
    const std::uint64_t now = clock().elapsedMs();
    if (daemon.hasContexts()) {
      // Pushed forward in each round that finds a context, so the grace time runs from the last
      // such round: with 120 the exit is due after 120000 ms.
      clientDeadline = now + static_cast<std::uint64_t>(grace) * 1000;
    } else if (now > clientDeadline) {
      l_log_line(3, "no clients are connecting, quitting...");
      exitSignal = SIGTERM;
    }
    // The difference is taken signed, as the time-out may already be past and an unsigned result
    // would wrap round.
    if (round % 30 == 0)
      l_log_line(5, "s_next_exit_timeout scheduled in %lld seconds",
                 (static_cast<long long>(daemon.nextExitTimeout()) - static_cast<long long>(now)) / 1000);
    if (now > daemon.nextExitTimeout()) {
      l_log_line(3, "no readers are connected by too much time, quitting...");
      exitSignal = SIGTERM;
    }
    if (served) {
      // Flushed before the clock is read, so the writing counts as part of the pause and only the
      // rest is slept.
      l_flush_logs();
      const std::uint64_t done = clock().elapsedMs() - servedAt;
      if (done < Daemon::kRequestPauseMs)
        clock().sleepMs(static_cast<std::uint32_t>(Daemon::kRequestPauseMs - done));
    }
  }

  // No l_flush_logs() follows the loop, so deferring ends before the last lines are logged.
  setDeferredLogWrites(false);
  l_log_line(3, "** EXIT ** Interrupted by signal: %d", exitSignal);
  daemon.logTransactions();
  // No card stays powered with what a client left on it (a verified PIN).
  if (!daemon.powerDownAll(kStopGuardMs))
    l_log_line(1, "** EXIT ** a card could not be powered down");
  daemon.clearAll();
  l_log_line(3, "** EXIT ** existing contexts: %zu", daemon.contextCount());
  closeListener(listener, socketPath);
  g_wakeWrite = -1;
  return 0;
}

}  // namespace kelpie
