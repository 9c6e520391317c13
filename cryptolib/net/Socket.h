// The network clients' socket object. Results are small integers:
//   0  success
//   1  not possible in the current state (no descriptor, already connected
//      or listening), refused, or the peer closed the connection
//   9  a descriptor of kMaxDescriptor or more (closed at once)
//   60 receive time-out
//   ECANCELED the calling thread's work was interrupted (NetInterrupt.h)
//   any other value: the errno of the failing call.
// Nothing throws and nothing is logged here. Each Socket is used by one
// thread at a time. Writes never raise SIGPIPE: a closed peer gives EPIPE;
// signal actions are left as the application set them.
//
// The time-out bounds a whole operation (a connect, a receive of n bytes),
// not each wait inside it: a peer sending a byte now and then cannot hold a
// caller longer than the time-out.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class Buffer;

class Socket {
 public:
  static constexpr int kMaxDescriptor = 1024;
  static constexpr int kDefaultTimeout = 120;  // seconds
  static constexpr int kDefaultBacklog = 20;
  static constexpr uint32_t kChunk = 1024;
  static constexpr int kTimedOut = 60;

  // Milliseconds on the monotonic clock: every deadline of the network
  // clients is measured on it.
  static long long monotonicMs();

  Socket();
  ~Socket();
  // Take-over form: this Socket takes other's connection, datagram
  // descriptor and peer text; other is left without them.
  explicit Socket(Socket& other);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int getDescriptor() const { return descriptor_; }
  uint8_t isConnected() const { return descriptor_ >= 0 ? 255 : 0; }
  uint8_t isListening() const { return listener_ >= 0 ? 255 : 0; }
  void setReuseAddress(int on) { reuse_ = on ? 1 : 0; }
  uint8_t getReuseAddress() const { return reuse_ == 1 ? 255 : 0; }
  // Seconds every operation may take; -1 waits without limit.
  int getTimeout() const { return timeout_; }
  void setTimeout(int seconds) { timeout_ = seconds; }
  // New copy of the peer text ("unixSocket" for Unix-domain peers), null
  // when empty (delete[]).
  char* getPeerText() const;

  // IPv4 TCP connection to host (dotted address or name) and port. 0; 1
  // when already connected or listening, the name does not resolve, every
  // address refuses, or the time-out passes; 9; else errno.
  int connect(const char* host, uint16_t port);
  int connectDirect(const char* host, uint16_t port);
  // Through the SOCKS5 server (RFC 1928, user/password of RFC 1929): 0; 1
  // when the server cannot be reached, refuses the method or login, or
  // answers out of form; else its reply code. Nothing stays open after a
  // failure.
  int connectSocks(const char* host, uint16_t port);

  // UDP descriptor bound to port on all local addresses (0: any port).
  int bindDatagram(uint16_t port);
  uint16_t getDatagramPort() const;

  // One datagram of n bytes (at most kMaxDatagram, with the relay header
  // when relayed) to host and port: directly when no SOCKS server is set
  // or the destination lies in a direct network, else through the SOCKS
  // server's UDP relay. The Buffer forms send the bytes from the read
  // position to the end, advancing it. The FromPort forms bind the UDP
  // descriptor to localPort (when it is not open yet) and name that port
  // in the relay's UDP ASSOCIATE, which each Socket runs once and keeps
  // for its life. 0; 1 (name not resolved, over 255 bytes, SOCKS refusal
  // or bad relay answer); 9; a SOCKS reply code; else errno.
  static constexpr size_t kMaxDatagram = 65507;
  int sendDatagram(const char* host, uint16_t port, Buffer* buffer);
  int sendDatagramBytes(const char* host, uint16_t port, const void* bytes, size_t n);
  int sendDatagramFromPort(const char* host, uint16_t port, uint16_t localPort, Buffer* buffer);
  int sendDatagramBytesFromPort(const char* host, uint16_t port, uint16_t localPort,
                                const void* bytes, size_t n);
  // The two routes (the direct ones bind the UDP descriptor to any port
  // first when none is open).
  int sendToDirect(const char* host, uint16_t port, Buffer* buffer);
  int sendBytesToDirect(const char* host, uint16_t port, const void* bytes, size_t n);
  int sendToSocks(const char* host, uint16_t port, uint16_t localPort, Buffer* buffer);
  int sendBytesToSocks(const char* host, uint16_t port, uint16_t localPort, const void* bytes,
                       size_t n);
  // SOCKS5 UDP ASSOCIATE for localPort (once per Socket; 0 when done
  // before). Results as the senders.
  int socksUdpAssociate(uint16_t localPort);

  // One datagram into memory, at most capacity bytes (a longer one is
  // cut to capacity and *received says so). seconds 0 reads at once, -1
  // waits without limit. Once this Socket has a relay association, only
  // the relay's datagrams count: their header (RSV 0, FRAG 0, ATYP 01/03/
  // 04, long enough) is checked and removed, anything else is dropped.
  // 0; 1 without a UDP descriptor; 60; else errno.
  int receiveDatagramBytes(void* memory, size_t capacity, int seconds, size_t* received);
  // Appends the datagram to the Buffer (grown to fit).
  int receiveDatagram(Buffer* buffer, int seconds);
  // The same, binding the UDP descriptor to port first when none is open.
  int receiveDatagramBytesOnPort(uint16_t port, void* memory, size_t capacity, int seconds,
                                 size_t* received);
  int receiveDatagramOnPort(uint16_t port, Buffer* buffer, int seconds);

  // The Socket of the first registered listener with a pending
  // connection, waiting at most seconds (0: without limit); null on
  // time-out or error.
  static Socket* pollListening(int seconds);
  // A stdio stream for writing on a duplicate of the connection
  // descriptor (fclose it); null without a connection.
  FILE* openStream() const;
  // O_NONBLOCK on or off on the connection descriptor: 0, 1 without one,
  // else errno.
  int setNonBlocking();
  int setBlocking();
  // SO_RCVBUF / SO_SNDBUF of the connection descriptor; -1 when the query
  // fails. The setters do nothing without a descriptor (0, 1, or errno).
  int getReceiveBufferSize() const;
  int getSendBufferSize() const;
  int setReceiveBufferSize(int size);
  int setSendBufferSize(int size);

  // Process-wide SOCKS5 server (an empty or null host: none); user and
  // password are kept when both are given. The networks of the local
  // interfaces replace the direct networks added by an earlier call; the
  // table holds kMaxDirectNetworks. 255, 0 when the interfaces cannot be
  // listed.
  static uint8_t setSocksServer(const char* host, int port, const char* user, const char* password);
  // Destinations in network/netmask are reached without the SOCKS server;
  // 255, 0 when the table is full or a text is not a dotted address.
  static uint8_t addDirectNetwork(const char* network, const char* netmask);
  static constexpr int kMaxDirectNetworks = 20;
  // TCP listener on all local addresses.
  int listen(uint16_t port) { return listenBacklog(port, kDefaultBacklog); }
  int listenBacklog(uint16_t port, int backlog);
  // Unix-domain stream connection to path.
  int connectLocal(const char* path);
  // Unix-domain listener on path (mode 0700).
  int listenLocal(const char* path) { return listenLocalBacklog(path, kDefaultBacklog); }
  int listenLocalBacklog(const char* path, int backlog);
  // Takes the listener's next connection as this socket's connection.
  int accept();
  // Takes a connected stream descriptor made elsewhere (one end of a
  // socketpair, an inherited descriptor) as this socket's connection, which
  // this Socket then closes. 0; 1 when fd is negative or a connection or
  // listener is open (fd stays the caller's); 9 (fd closed).
  int adoptConnection(int fd);
  void close();
  void closeListener();
  // Closes the listener, reads and drops what the peer still sends until
  // it closes or the time-out passes, then closes the connection.
  void drainAndClose();

  // Writes all n bytes (in 1024-byte chunks); 0, 1 without a connection,
  // else errno.
  int sendBytes(const void* bytes, size_t n);
  // Reads exactly n bytes, waiting at most the time-out before each read;
  // 0, 60 on time-out, 1 when the peer closed (or no connection), else
  // errno. *received (when given) counts the bytes that did arrive.
  int receiveBytes(void* memory, size_t n, size_t* received = nullptr);
  // Waits at most the time-out for data and reads what is there, at
  // most capacity bytes (at least one on success); results as above.
  int receiveSome(void* memory, size_t capacity, size_t* received);
  // Writes n bytes from the Buffer's read position (1 when fewer than n
  // are held there), advancing it by what went out.
  int send(Buffer* buffer, uint32_t n);
  // Appends exactly n bytes to the Buffer (1 without room for them); the
  // bytes that arrive before a failure stay appended.
  int receive(Buffer* buffer, uint32_t n) { return receiveBy(buffer, n, operationDeadline()); }

  // Several reads as one operation: the deadline (monotonic milliseconds,
  // -1 without limit) of an operation that starts now, and the reads above
  // bounded by it.
  long long operationDeadline() const;
  int receiveBytesBy(void* memory, size_t n, size_t* received, long long deadline) {
    return receiveUntil(memory, n, received, deadline);
  }
  int receiveBy(Buffer* buffer, uint32_t n, long long deadline);

 private:
  int adopt(int fd, int* slot);
  int waitFor(short events, long long deadlineMs);
  int receiveUntil(void* memory, size_t n, size_t* received, long long deadlineMs);
  int connectAddress(const void* address, long long deadlineMs);
  int socksNegotiate();
  int socksFail(int result);
  int sendTo(const sockaddr_in& to, const void* bytes, size_t n);
  int receiveFrom(uint8_t* work, size_t capacity, int seconds, size_t* got, sockaddr_in* from);
  void setDescriptor(int* slot, int fd, int kind);

  int descriptor_ = -1;
  int datagram_ = -1;
  int listener_ = -1;
  // The UDP relay association: its TCP control connection and the relay.
  std::unique_ptr<Socket> relayControl_;
  sockaddr_in relay_{};
  int timeout_ = kDefaultTimeout;
  int reuse_ = 0;
  std::string peer_;
};
