// Opening a file in a folder other local users may write (a shared or
// sticky folder): what another user put at the name is never followed,
// waited on or taken for ours.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace foundation {

// Opens path with flags (and mode, for O_CREAT) plus O_NONBLOCK, O_NOCTTY
// and O_CLOEXEC, so that a FIFO or a device at the name (or where a link
// there points) does not hold the open, then keeps the descriptor only when
// the open file is a regular file; O_NONBLOCK is then taken off again. The
// opener of every file named by a user or found in a folder: an input in a
// folder others may write is refused, never waited on. Fills *st when
// given. Else -1 with errno: EISDIR for a folder, EINVAL for anything else
// but a regular file, or the open's own errno.
int openRegularFile(const char* path, int flags, mode_t mode = 0, struct stat* st = nullptr);

// Opens path with flags (and mode, for O_CREAT) plus O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC, so that a symbolic link at the name is not
// followed and a FIFO or device does not hold the open, then keeps the
// descriptor only when the open file is a regular file owned by the
// effective user (or by root, with rootMayOwn); O_NONBLOCK is then taken off
// again. Fills *st when given. Else -1 with errno: ELOOP for a symbolic
// link, EINVAL for anything but a regular file, EPERM for another owner,
// or the open's own errno (ENOENT for no file).
int openOwnedFile(const char* path, int flags, mode_t mode = 0, bool rootMayOwn = false,
                  struct stat* st = nullptr);

}  // namespace foundation
