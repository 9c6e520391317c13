// A private folder for a fuzz target's files, removed with everything in it
// when the process ends, however it ends: a clean exit, an abort on a broken
// property, a sanitizer report, a time-out or a kill. A small watcher
// process, out of the target's process group and deaf to its signals, waits
// on a pipe whose only writer is the target; the pipe closes when the
// target is gone, and the watcher removes the folder.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzscratch {

// Made under /dev/shm when it can be written (a file per input costs no
// disk), else under /tmp; prefix names the target. Aborts when no folder
// can be made.
inline std::string makeFolder(const char* prefix) {
  std::string dir = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + prefix + ".XXXXXX";
  int pipeFds[2];
  if (::mkdtemp(dir.data()) == nullptr || ::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  const pid_t watcher = ::fork();
  if (watcher < 0) std::abort();
  if (watcher == 0) {
    ::setsid();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    // Nothing of the target's stays open here but the pipe's reading end:
    // whoever waits for the target's output is not kept waiting.
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < (most > 0 ? most : 1024); ++fd)
      if (fd != pipeFds[0]) ::close(fd);
    char c;
    while (::read(pipeFds[0], &c, 1) != 0) {
    }
    auto removeOne = [](const char* path, const struct stat*, int, struct FTW*) {
      ::remove(path);
      return 0;
    };
    ::nftw(dir.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    ::_exit(0);
  }
  // The writing end stays open, unused, for the target's life; a target
  // that starts other programs does not hand it on (close-on-exec).
  ::close(pipeFds[0]);
  return dir;
}

}  // namespace fuzzscratch
