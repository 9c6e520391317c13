#include "Socket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "HeapCopy.h"

namespace {

// SIGCHLD handlers must restart interrupted calls.
void restartOnSigchld() {
    struct sigaction sa {};
    if (sigaction(SIGCHLD, nullptr, &sa) != 0) return;
    if (sa.sa_flags & SA_RESTART) return;
    sa.sa_flags |= SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

bool localAddress(const char* path, sockaddr_un* sa) {
    if (!path) return false;
    size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof sa->sun_path) return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, path, n + 1);
    return true;
}

// A Unix-domain stream socket and the address of path; 0 or the result code.
int newLocalSocket(const char* path, sockaddr_un* sa, int* fd) {
    if (!localAddress(path, sa)) return EINVAL;
    *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) return errno;
    if (*fd >= Socket::kMaxDescriptor) {
        ::close(*fd);
        *fd = -1;
        return 9;
    }
    return 0;
}

void shutAndClose(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

Socket::Socket() = default;

Socket::~Socket() {
    close();
    closeListener();
}

char* Socket::getPeerText() const { return peer_.empty() ? nullptr : foundation::copyText(peer_); }

int Socket::adopt(int fd, int* slot) {
    if (fd >= kMaxDescriptor) {
        ::close(fd);
        return 9;
    }
    *slot = fd;
    return 0;
}

int Socket::connectLocal(const char* path) {
    if (descriptor_ >= 0 || listener_ >= 0) return 1;
    sockaddr_un sa;
    int fd = -1;
    if (int r = newLocalSocket(path, &sa, &fd)) return r;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        ::close(fd);
        peer_.clear();
        return e;
    }
    descriptor_ = fd;
    peer_ = "unixSocket";
    return 0;
}

int Socket::listenLocalBacklog(const char* path, int backlog) {
    if (listener_ >= 0) return 1;
    sockaddr_un sa;
    int fd = -1;
    if (int r = newLocalSocket(path, &sa, &fd)) return r;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || chmod(path, 0700) != 0 ||
        ::listen(fd, backlog) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    listener_ = fd;
    return 0;
}

int Socket::accept() {
    if (listener_ < 0 || descriptor_ >= 0) return 1;
    int fd;
    do {
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int r = adopt(fd, &descriptor_);
    if (r == 0) peer_ = "unixSocket";
    return r;
}

void Socket::close() {
    if (descriptor_ >= 0) shutAndClose(descriptor_);
    descriptor_ = -1;
    peer_.clear();
}

void Socket::closeListener() {
    if (listener_ >= 0) shutAndClose(listener_);
    listener_ = -1;
}

int Socket::sendBytes(const void* bytes, size_t n) {
    restartOnSigchld();
    if (descriptor_ < 0) return 1;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < kChunk ? n - done : kChunk;
        ssize_t w = ::send(descriptor_, p + done, chunk, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EPIPE;
        done += static_cast<size_t>(w);  // a short write goes on from where it stopped
    }
    return 0;
}

int Socket::waitReadable() {
    pollfd p{descriptor_, POLLIN, 0};
    const int ms = timeout_ < 0 ? -1 : timeout_ * 1000;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r = ::poll(&p, 1, ms);
        if (r > 0) return 0;
        if (r == 0) return kTimedOut;
        if (errno != EINTR) return errno;
    }
    return EINTR;
}

int Socket::receiveBytes(void* memory, size_t n, size_t* received) {
    restartOnSigchld();
    if (received) *received = 0;
    if (descriptor_ < 0) return 1;
    auto* p = static_cast<uint8_t*>(memory);
    size_t done = 0;
    while (done < n) {
        int w = waitReadable();
        if (w != 0) return w;
        size_t want = n - done < kChunk ? n - done : kChunk;
        ssize_t r = ::recv(descriptor_, p + done, want, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return 1;
        done += static_cast<size_t>(r);
        if (received) *received = done;
    }
    return 0;
}
