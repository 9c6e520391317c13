// The network clients' socket object. Results are small integers:
//   0  success
//   1  not possible in the current state (no descriptor, already connected
//      or listening), refused, or the peer closed the connection
//   9  a descriptor of kMaxDescriptor or more (closed at once)
//   60 receive time-out
//   any other value: the errno of the failing call.
// Nothing throws and nothing is logged here. Each Socket is used by one
// thread at a time. Writes never raise SIGPIPE: a closed peer gives EPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Socket {
public:
    static constexpr int kMaxDescriptor = 1024;
    static constexpr int kDefaultTimeout = 120;  // seconds
    static constexpr int kDefaultBacklog = 20;
    static constexpr uint32_t kChunk = 1024;
    static constexpr int kTimedOut = 60;

    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int getDescriptor() const { return descriptor_; }
    uint8_t isConnected() const { return descriptor_ >= 0 ? 255 : 0; }
    uint8_t isListening() const { return listener_ >= 0 ? 255 : 0; }
    // Seconds every wait may take; -1 waits without limit.
    int getTimeout() const { return timeout_; }
    void setTimeout(int seconds) { timeout_ = seconds; }
    // New copy of the peer text ("unixSocket" for Unix-domain peers), null
    // when empty (delete[]).
    char* getPeerText() const;

    // Unix-domain stream connection to path.
    int connectLocal(const char* path);
    // Unix-domain listener on path (mode 0700).
    int listenLocal(const char* path) { return listenLocalBacklog(path, kDefaultBacklog); }
    int listenLocalBacklog(const char* path, int backlog);
    // Takes the listener's next connection as this socket's connection.
    int accept();
    void close();
    void closeListener();

    // Writes all n bytes (in 1024-byte chunks); 0, 1 without a connection,
    // else errno.
    int sendBytes(const void* bytes, size_t n);
    // Reads exactly n bytes, waiting at most the time-out before each read;
    // 0, 60 on time-out, 1 when the peer closed (or no connection), else
    // errno. *received (when given) counts the bytes that did arrive.
    int receiveBytes(void* memory, size_t n, size_t* received = nullptr);

private:
    int adopt(int fd, int* slot);
    int waitReadable();

    int descriptor_ = -1;
    int listener_ = -1;
    int timeout_ = kDefaultTimeout;
    std::string peer_;
};
