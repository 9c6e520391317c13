// Start-up and main loop of the daemon: options (-h, -d, -p <socket>),
// PCSCH_DEBUG and PCSCH_GRACE_TIME, the single-instance rule, the service
// socket and its pid/lock file, the 500 ms loop with its housekeeping, and
// the exit on SIGINT/SIGTERM or when unused.
//
// The socket's folder (by default /run/pcsch on Linux) is made 0755 when
// missing and used only when it is a real folder owned by the daemon's user
// that others cannot write. The socket is 0666 (clients of every uid
// connect), the pid file 0644. A start-up that fails after binding removes
// the socket, and the folder when it made it and nothing else is in it.
// The lock is a POSIX record lock, so a stale holder is found through
// F_GETLK and stopped with kill(2) (TERM, then KILL after 1 s); the pid
// written in the file is never trusted. Signals only set a flag; the loop
// exits.
#pragma once

#include <functional>
#include <string>
#include <sys/un.h>
#include <vector>

#include "Wire.h"

namespace kelpie {

using wire::kDefaultSocketPath;
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Extra descriptors for a build of the daemon with test devices (none in
// the shipped program): opened once start-up is done, served by the loop.
struct DaemonHooks {
  std::function<std::vector<int>()> open;
  std::function<void(int fd)> onReadable;
};

// Runs the daemon; the process's exit status.
int RunDaemon(int argc, char** argv, const DaemonHooks& hooks = {});

// A connection to a Unix socket path, or -1.
int connectSocket(const std::string& path);

}  // namespace kelpie
