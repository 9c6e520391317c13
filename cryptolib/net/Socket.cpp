/*
 * Carries stream and datagram traffic for a Socket, which can hold a connection, a listener and a
 * datagram descriptor, either directly or through one SOCKS 5 server set for the whole process.
 * connect and the general datagram sends ask goesDirect and then take the direct or the relayed
 * path. Time-outs in seconds become absolute deadlines, so retries and partial transfers share one
 * limit. Waits on a connection go through waitFor, which also watches the thread's Interrupt. A
 * process-wide registry maps descriptors to their owners, which lets pollListening name the Socket
 * whose listener is ready.
 */
#include "Socket.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <optional>
#include <string>
#include <bitset>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Buffer.h"
#include "HeapCopy.h"
#include "NetInterrupt.h"

namespace {

// How long a busy local address is waited for, and how often it is tried
// when the time-out is -1 (no limit would spin forever).
constexpr int kBusyRetryMs = 500;
// Twenty attempts have nineteen pauses of 500 ms between them, so a busy address is given up after
// about 9.5 seconds.
constexpr int kBusyTriesWithoutTimeout = 20;

// Absolute end of an operation, -1 without a time-out.
long long deadlineFor(int timeout) {
  // Widened before the multiplication, so a large number of seconds does not overflow int. A
  // time-out of 60 gives the present monotonic time plus 60000.
  return timeout < 0 ? -1 : Socket::monotonicMs() + static_cast<long long>(timeout) * 1000;
}

// Milliseconds left for poll (-1 without limit, 0 once passed).
int msLeft(long long deadline) {
  if (deadline < 0) return -1;
  long long left = deadline - Socket::monotonicMs();
  if (left <= 0) return 0;
  // poll takes an int; without the cap a larger value could turn negative and be taken as no
  // limit.
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// An IPv4 descriptor of that type bound to port on all addresses; 0, 9 or
// errno (nothing left open).
int boundDescriptor(int type, uint16_t port, int reuse, int* out) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The registry is an array indexed by descriptor, so a number beyond its end cannot be used and
  // is given up here.
  if (fd >= Socket::kMaxDescriptor) {
    ::close(fd);
    return 9;
  }
  // Must come before bind, which is the call that takes this option into account.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e;
  }
  *out = fd;
  return 0;
}

struct SocksSettings {
  std::string host, user, password;
  int port = 0;
  struct Network {
    // Both stay in network order, so an address from the system can be masked and compared without
    // swapping bytes.
    uint32_t mask, network;  // network order
    bool local;              // from the interfaces
  };
  std::vector<Network> direct;
};

SocksSettings& socks() {
  static SocksSettings s;
  return s;
}

// Looks only at the characters. Texts such as "1.2" or "" count as dotted and are then refused by
// inet_pton, so they never reach a name lookup.
bool isDotted(const char* host) {
  for (const char* p = host; *p; ++p)
    if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

bool localAddress(const char* path, sockaddr_un* sa) {
  if (!path) return false;
  size_t n = std::strlen(path);
  // The path must leave room for its terminating zero: with the 108 bytes of sun_path on Linux the
  // longest path has 107 characters. A longer one is refused, not cut.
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
  // Ends the connection for every duplicate of the descriptor too, such as the one openStream
  // makes; close alone would leave it open through them.
  shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Process-wide table of the Sockets that own each registered descriptor,
// and which of them listen (for pollListening).
struct Registry {
  // Guards both members below, which are always changed together.
  std::mutex lock;
  Socket* table[Socket::kMaxDescriptor] = {};
  std::bitset<Socket::kMaxDescriptor> listening;
};

// Never destroyed: Sockets of static storage may close after exit began.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

// The peer text of a connection: the dotted address of an IPv4 peer,
// "unixSocket" for any other (Unix-domain peers).
std::string peerTextOf(const sockaddr_storage& from) {
  if (from.ss_family != AF_INET) return "unixSocket";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
  return text;
}

// Replaces whatever owner the slot had. Numbers out of range, including the -1 of an unused
// descriptor, are ignored, so callers need not test first.
void registerDescriptor(int fd, Socket* owner, bool listening) {
  if (fd < 0 || fd >= Socket::kMaxDescriptor) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.table[fd] = owner;
  r.listening[static_cast<size_t>(fd)] = listening;
}

void unregisterDescriptor(int fd, const Socket* owner) {
  if (fd < 0 || fd >= Socket::kMaxDescriptor) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // The system reuses descriptor numbers. If the slot already belongs to another Socket, its entry
  // must stay.
  if (r.table[fd] != owner) return;
  r.table[fd] = nullptr;
  r.listening[static_cast<size_t>(fd)] = false;
}

// A name under the special-use domain "invalid" (RFC 6761 §6.4): never
// resolved, so no question about it leaves the machine.
bool isInvalidName(const char* host) {
  std::string name(host);
  // A final dot only marks the name as fully qualified, so "host.invalid." is treated like
  // "host.invalid".
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view kInvalid = "invalid";
  if (name.size() < kInvalid.size()) return false;
  const std::string tail = name.substr(name.size() - kInvalid.size());
  // The ending must be a whole label: "a.invalid" matches, while "notinvalid" does not, since a
  // "t" stands before the ending. The size test comes first, so the index before the ending is
  // used only when there is such a character.
  return strcasecmp(tail.c_str(), "invalid") == 0 &&
         (name.size() == kInvalid.size() || name[name.size() - kInvalid.size() - 1] == '.');
}

// getaddrinfo for IPv4 addresses of a name that is not dotted; a name
// under "invalid" fails as one that does not resolve.
int lookUp(const char* host, int socketType, addrinfo** list) {
  if (isInvalidName(host)) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  return getaddrinfo(host, nullptr, &hints, list);
}

// The IPv4 address of host: dotted text, else the first address of the
// name. False when it does not resolve.
bool resolve(const char* host, in_addr* out) {
  // Dotted text is decided here alone: "1.2.3" fails without being looked up as a name.
  if (isDotted(host)) return inet_pton(AF_INET, host, out) == 1;
  addrinfo* list = nullptr;
  if (lookUp(host, 0, &list) != 0 || !list) return false;
  *out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

// True when the destination goes without the SOCKS server: none is set,
// or the address (0.0.0.0 for a name that does not resolve) lies in a
// direct network.
bool goesDirect(const char* host) {
  const SocksSettings& s = socks();
  if (s.host.empty()) return true;
  in_addr a{};
  if (!resolve(host, &a)) a.s_addr = 0;
  for (const auto& n : s.direct)
    if ((a.s_addr & n.mask) == n.network) return true;
  return false;
}

}  // namespace

long long Socket::monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Based on the monotonic clock, so setting the system time neither shortens nor prolongs a
  // running deadline.
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

Socket::Socket() = default;

// Takes over instead of copying: other loses its connection, datagram descriptor and relay, so
// each descriptor has a single owner to close it. A listener stays with other.
Socket::Socket(Socket& other)
    : descriptor_(other.descriptor_),
      datagram_(other.datagram_),
      relayControl_(std::move(other.relayControl_)),
      relay_(other.relay_),
      peer_(std::move(other.peer_)) {
  other.descriptor_ = -1;
  other.datagram_ = -1;
  other.peer_.clear();
  for (int fd : {descriptor_, datagram_}) {
    // The old entry is removed under its old owner before the new one is made; otherwise the table
    // would keep pointing at other.
    unregisterDescriptor(fd, &other);
    registerDescriptor(fd, this, false);
  }
}

Socket::~Socket() {
  // The datagram descriptor is closed only here or when a failed association is undone; close()
  // leaves it alone. The relay's control connection ends with its own Socket.
  if (datagram_ >= 0) {
    unregisterDescriptor(datagram_, this);
    ::close(datagram_);
  }
  close();
  closeListener();
}

char* Socket::getPeerText() const { return peer_.empty() ? nullptr : foundation::copyText(peer_); }

// Takes charge of fd in both cases: it is stored in slot, or closed when its number is too high
// for the registry, with slot left unchanged.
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
  // Tried again when a signal interrupts it, so a signal is not reported as a failed connection.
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
  registerDescriptor(fd, this, false);
  peer_ = "unixSocket";
  return 0;
}

int Socket::listenLocalBacklog(const char* path, int backlog) {
  if (listener_ >= 0) return 1;
  sockaddr_un sa;
  int fd = -1;
  if (int r = newLocalSocket(path, &sa, &fd)) return r;
  // The permissions are narrowed to the owner before listen, and until listen no client can
  // connect, so none gets in under wider ones. An existing file at path makes bind fail, as it is
  // not removed here.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      chmod(path, 0700) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  listener_ = fd;
  registerDescriptor(fd, this, true);
  return 0;
}

int Socket::accept() {
  // Holds one connection at a time: the previous one must be closed before the next is accepted.
  // The listener stays open beside it.
  if (listener_ < 0 || descriptor_ >= 0) return 1;
  int fd;
  sockaddr_storage from{};
  socklen_t fromLength;
  do {
    // accept4 overwrites the length, so it is set afresh for each attempt.
    fromLength = sizeof from;
    fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int r = adopt(fd, &descriptor_);
  if (r != 0) return r;
  peer_ = peerTextOf(from);
  return 0;
}

int Socket::adoptConnection(int fd) {
  if (fd < 0 || descriptor_ >= 0 || listener_ >= 0) return 1;
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  // Tells whether fd is a connected socket and who the peer is. When it fails, fd still belongs to
  // the caller; from adopt on it belongs to this Socket or has been closed.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLength) != 0) return errno;
  if (int r = adopt(fd, &descriptor_)) return r;
  registerDescriptor(fd, this, false);
  peer_ = peerTextOf(from);
  return 0;
}

void Socket::close() {
  // Done while the number is still held: after the close the system may hand it to another Socket,
  // which would register it for itself.
  unregisterDescriptor(descriptor_, this);
  if (descriptor_ >= 0) shutAndClose(descriptor_);
  descriptor_ = -1;
  peer_.clear();
}

void Socket::closeListener() {
  // Removed from the table first, so pollListening no longer picks a listener that is about to
  // close.
  unregisterDescriptor(listener_, this);
  if (listener_ >= 0) shutAndClose(listener_);
  listener_ = -1;
}

int Socket::bindDatagram(uint16_t port) {
  if (datagram_ >= 0) return 1;
  int fd = -1;
  if (int r = boundDescriptor(SOCK_DGRAM, port, reuse_, &fd)) return r;
  datagram_ = fd;
  registerDescriptor(fd, this, false);
  return 0;
}

// Asks the system and not a stored value, because binding to port 0 lets the system choose the
// port. 0 means that there is none.
uint16_t Socket::getDatagramPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (datagram_ < 0 || getsockname(datagram_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

int Socket::sendTo(const sockaddr_in& to, const void* bytes, size_t n) {
  ssize_t w;
  do {
    w = ::sendto(datagram_, bytes, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return errno;
  // A datagram goes out whole or not at all, so a smaller count is reported as an error and the
  // rest is not sent separately.
  return static_cast<size_t>(w) == n ? 0 : EMSGSIZE;
}

int Socket::sendBytesToDirect(const char* host, uint16_t port, const void* bytes, size_t n) {
  // Null bytes are accepted when n is 0, which sends an empty datagram.
  if (!host || (n && !bytes)) return 1;
  if (n > kMaxDatagram) return EMSGSIZE;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!resolve(host, &to.sin_addr)) return 1;
  // The first send binds to a port chosen by the system. The descriptor then stays open, so later
  // sends leave from the same port and replies can be received on it.
  if (datagram_ < 0)
    if (int r = bindDatagram(0)) return r;
  return sendTo(to, bytes, n);
}

// Asks the SOCKS server for a datagram relay over a separate control connection and stores the
// relay's address. The control connection is kept open, since by RFC 1928 the association ends
// with it; a later call finds it and returns at once.
int Socket::socksUdpAssociate(uint16_t localPort) {
  if (relayControl_) return 0;
  auto control = std::make_unique<Socket>();
  control->setTimeout(timeout_);
  if (control->socksNegotiate() != 0) return 1;
  // Remembers whether this call opened the datagram descriptor, so a failure closes only that one
  // and not a descriptor the caller had bound before.
  const bool opened = datagram_ < 0;
  if (opened)
    if (int r = bindDatagram(localPort)) return r;
  auto undo = [&](int result) {
    if (opened) {
      unregisterDescriptor(datagram_, this);
      ::close(datagram_);
      datagram_ = -1;
    }
    return result;  // the control connection closes with its Socket
  };
  const uint16_t port = getDatagramPort();
  const uint8_t request[10] = {
      5, 3, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (int r = control->sendBytes(request, sizeof request)) return undo(r);
  // Five bytes suit both forms of reply: the fifth is the first byte of an IPv4 address or the
  // length of a name.
  uint8_t head[5];
  if (int r = control->receiveBytes(head, sizeof head)) return undo(r == kTimedOut ? 1 : r);
  if (head[0] != 5 || head[2] != 0) return undo(1);
  // The server's own refusal code becomes the result.
  if (head[1] != 0) return undo(head[1]);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  uint8_t rest[257];
  if (head[3] == 1) {
    // The three remaining address bytes and the two of the port; the first address byte is already
    // in head[4].
    if (int r = control->receiveBytes(rest, 5)) return undo(r == kTimedOut ? 1 : r);
    std::memcpy(&relay.sin_addr, &head[4], 1);
    std::memcpy(reinterpret_cast<uint8_t*>(&relay.sin_addr) + 1, rest, 3);
    relay.sin_port = htons(static_cast<uint16_t>(rest[3] << 8 | rest[4]));
  } else if (head[3] == 3) {
    const size_t n = head[4];
    // A name has at most 255 bytes, which with the two of the port fills rest exactly.
    if (int r = control->receiveBytes(rest, n + 2)) return undo(r == kTimedOut ? 1 : r);
    const std::string name(reinterpret_cast<const char*>(rest), n);
    // A zero inside the name would end it early in c_str(), and a different host would be
    // resolved.
    if (name.find('\0') != std::string::npos || !resolve(name.c_str(), &relay.sin_addr))
      return undo(1);
    relay.sin_port = htons(static_cast<uint16_t>(rest[n] << 8 | rest[n + 1]));
  } else {
    return undo(1);
  }
  // A relay named 0.0.0.0 is the SOCKS server's own address (RFC 1928).
  if (relay.sin_addr.s_addr == 0 && !resolve(socks().host.c_str(), &relay.sin_addr)) return undo(1);
  // Stored only after every check has passed, so a failed attempt leaves no half-made association
  // behind.
  relay_ = relay;
  relayControl_ = std::move(control);
  return 0;
}

int Socket::sendBytesToSocks(const char* host, uint16_t port, uint16_t localPort, const void* bytes,
                             size_t n) {
  if (!host || (n && !bytes)) return 1;
  const size_t nameLength = std::strlen(host);
  in_addr a{};
  const bool dotted = isDotted(host) && inet_pton(AF_INET, host, &a) == 1;
  if (!dotted && (nameLength == 0 || nameLength > 255)) return 1;
  // Two reserved bytes and fragment number 0. The explicit length is needed, since the text would
  // otherwise end at its first zero.
  std::string datagram("\0\0\0", 3);
  if (dotted) {
    datagram += '\x01';
    datagram.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  } else {
    datagram += '\x03';
    // The length was limited to 255 above, so it fits in one byte.
    datagram += static_cast<char>(nameLength);
    datagram += host;
  }
  datagram += static_cast<char>(port >> 8);
  datagram += static_cast<char>(port & 0xFF);
  // The header counts toward the limit: for an IPv4 target it takes 10 bytes, leaving kMaxDatagram
  // - 10 for the data. Tested before the association, so an oversized datagram opens no
  // connection.
  if (n > kMaxDatagram - datagram.size()) return EMSGSIZE;
  if (int r = socksUdpAssociate(localPort)) return r;
  datagram.append(static_cast<const char*>(bytes), n);
  return sendTo(relay_, datagram.data(), datagram.size());
}

int Socket::sendDatagramBytesFromPort(const char* host, uint16_t port, uint16_t localPort,
                                      const void* bytes, size_t n) {
  if (!host) return 1;
  if (goesDirect(host)) {
    // localPort matters only when no datagram descriptor is open; an open one keeps the port it
    // has.
    if (datagram_ < 0)
      if (int r = bindDatagram(localPort)) return r;
    return sendBytesToDirect(host, port, bytes, n);
  }
  return sendBytesToSocks(host, port, localPort, bytes, n);
}

int Socket::sendDatagramBytes(const char* host, uint16_t port, const void* bytes, size_t n) {
  return sendDatagramBytesFromPort(host, port, 0, bytes, n);
}

namespace {
// Sends the Buffer's bytes from the read position with send, advancing it
// on success.
template <class Send>
int sendBufferWith(Buffer* buffer, Send send) {
  if (!buffer) return 1;
  const uint32_t n = buffer->remaining();
  int r = send(buffer->getData() + buffer->getPosition(), n);
  // The position moves only after a successful send, so the same bytes can be sent again after a
  // failure.
  if (r == 0) buffer->setPosition(buffer->getPosition() + n);
  return r;
}
}  // namespace

int Socket::sendDatagram(const char* host, uint16_t port, Buffer* buffer) {
  return sendBufferWith(
      buffer, [&](const void* p, size_t n) { return sendDatagramBytes(host, port, p, n); });
}
int Socket::sendDatagramFromPort(const char* host, uint16_t port, uint16_t localPort,
                                 Buffer* buffer) {
  return sendBufferWith(buffer, [&](const void* p, size_t n) {
    return sendDatagramBytesFromPort(host, port, localPort, p, n);
  });
}
int Socket::sendToDirect(const char* host, uint16_t port, Buffer* buffer) {
  return sendBufferWith(
      buffer, [&](const void* p, size_t n) { return sendBytesToDirect(host, port, p, n); });
}
int Socket::sendToSocks(const char* host, uint16_t port, uint16_t localPort, Buffer* buffer) {
  return sendBufferWith(buffer, [&](const void* p, size_t n) {
    return sendBytesToSocks(host, port, localPort, p, n);
  });
}

// One datagram (at most capacity bytes) and its sender, waiting until the
// deadline of seconds.
int Socket::receiveFrom(uint8_t* work, size_t capacity, int seconds, size_t* got,
                        sockaddr_in* from) {
  pollfd p{datagram_, POLLIN, 0};
  const long long deadline = deadlineFor(seconds);
  for (;;) {
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r == 0) return kTimedOut;
    if (r < 0 && errno != EINTR) return errno;
    if (r < 0) continue;
    socklen_t len = sizeof *from;
    // Does not block even after poll reported data, because the system may still drop a datagram,
    // for example over a bad checksum. The loop then goes back to waiting within the same
    // deadline.
    ssize_t n = ::recvfrom(datagram_, work, capacity, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (msLeft(deadline) == 0) return kTimedOut;
      continue;
    }
    if (n < 0) return errno;
    *got = static_cast<size_t>(n);
    return 0;
  }
}

int Socket::receiveDatagramBytes(void* memory, size_t capacity, int seconds, size_t* received) {
  *received = 0;
  if (datagram_ < 0) return 1;
  if (!relayControl_) {
    size_t got = 0;
    sockaddr_in from{};
    int r = receiveFrom(static_cast<uint8_t*>(memory), capacity, seconds, &got, &from);
    if (r == 0) *received = got;
    return r;
  }
  // Through the relay: whole datagrams into a work area, headers checked.
  std::vector<uint8_t> work(65536);
  const long long deadline = deadlineFor(seconds);
  for (;;) {
    // Rounded up to whole seconds, so 300 ms left become 1 and not 0, which would give up early.
    // The deadline is fixed outside the loop, so dropped datagrams do not restart the time-out.
    const int left = deadline < 0 ? -1 : (msLeft(deadline) + 999) / 1000;
    size_t got = 0;
    sockaddr_in from{};
    if (int r = receiveFrom(work.data(), work.size(), left, &got, &from)) return r;
    // Only datagrams from the relay's address and port are taken; others could otherwise pass for
    // relayed replies.
    if (from.sin_addr.s_addr != relay_.sin_addr.s_addr || from.sin_port != relay_.sin_port)
      continue;
    size_t header = 0;
    // The first two bytes are reserved and the third is the fragment number; a fragment leaves
    // header at 0 and is dropped. The length is 4 bytes, the address and 2 for the port: 10 for
    // IPv4, 22 for IPv6, and 7 plus the name length for a name, whose length byte is counted too.
    if (got >= 4 && work[0] == 0 && work[1] == 0 && work[2] == 0) {
      if (work[3] == 1)
        header = 10;
      else if (work[3] == 3 && got >= 5)
        header = 7 + static_cast<size_t>(work[4]);
      else if (work[3] == 4)
        header = 22;
    }
    if (header == 0 || got < header) {
      if (deadline >= 0 && msLeft(deadline) == 0) return kTimedOut;
      continue;  // not a relay datagram of ours: dropped
    }
    // What does not fit in the caller's memory is lost, as with a plain datagram receive.
    const size_t n = std::min(got - header, capacity);
    std::memcpy(memory, work.data() + header, n);
    *received = n;
    return 0;
  }
}

int Socket::receiveDatagram(Buffer* buffer, int seconds) {
  if (!buffer) return 1;
  // Larger than any UDP payload over IPv4, so nothing is cut before it reaches the Buffer.
  std::vector<uint8_t> work(65536);
  size_t got = 0;
  int r = receiveDatagramBytes(work.data(), work.size(), seconds, &got);
  if (r == 0) buffer->append(work.data(), static_cast<uint32_t>(got));
  return r;
}

int Socket::receiveDatagramBytesOnPort(uint16_t port, void* memory, size_t capacity, int seconds,
                                       size_t* received) {
  *received = 0;
  // port is used only when no descriptor is open yet; otherwise the receive goes on with the port
  // already bound.
  if (datagram_ < 0)
    if (int r = bindDatagram(port)) return r;
  return receiveDatagramBytes(memory, capacity, seconds, received);
}

int Socket::receiveDatagramOnPort(uint16_t port, Buffer* buffer, int seconds) {
  if (datagram_ < 0)
    if (int r = bindDatagram(port)) return r;
  return receiveDatagram(buffer, seconds);
}

// Waits for a client on any listening Socket of the process and returns its owner without
// accepting. Null means no listener, a passed time limit or a failed poll.
Socket* Socket::pollListening(int seconds) {
  std::vector<pollfd> fds;
  {
    // The listeners are collected under the lock, but the poll runs without it, so other threads
    // can open and close Sockets meanwhile. A listener registered after this point is not part of
    // the wait.
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (int fd = 0; fd < kMaxDescriptor; ++fd)
      if (r.listening[static_cast<size_t>(fd)]) fds.push_back({fd, POLLIN, 0});
  }
  if (fds.empty()) return nullptr;
  // Here 0 means no limit, unlike deadlineFor, where only a negative time-out does.
  const long long deadline =
      seconds <= 0 ? -1 : Socket::monotonicMs() + static_cast<long long>(seconds) * 1000;
  for (;;) {
    int r = ::poll(fds.data(), fds.size(), msLeft(deadline));
    if (r == 0) return nullptr;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return nullptr;
    break;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Looked up again, since a listener may have closed during the wait. With several ready, the
  // lowest descriptor wins because the list was built in that order.
  for (const pollfd& p : fds)
    if ((p.revents & POLLIN) && r.listening[static_cast<size_t>(p.fd)]) return r.table[p.fd];
  return nullptr;
}

FILE* Socket::openStream() const {
  if (descriptor_ < 0) return nullptr;
  // A duplicate, so closing the stream leaves descriptor_ open. Once fdopen succeeds, the
  // duplicate belongs to the stream.
  int fd = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

int Socket::setNonBlocking() {
  if (descriptor_ < 0) return 1;
  int flags = fcntl(descriptor_, F_GETFL);
  // The flag belongs to the open connection and not to the number, so it also affects streams made
  // by openStream.
  if (flags < 0 || fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

int Socket::setBlocking() {
  if (descriptor_ < 0) return 1;
  int flags = fcntl(descriptor_, F_GETFL);
  if (flags < 0 || fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

namespace {
int getSize(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  // Linux doubles the size given to these options, so a value read back can be larger than the one
  // set.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return -1;
  return v;
}
int setSize(int fd, int option, int size) {
  if (fd < 0) return 1;
  return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0 ? 0 : errno;
}
}  // namespace

int Socket::getReceiveBufferSize() const { return getSize(descriptor_, SO_RCVBUF); }
int Socket::getSendBufferSize() const { return getSize(descriptor_, SO_SNDBUF); }
int Socket::setReceiveBufferSize(int size) { return setSize(descriptor_, SO_RCVBUF, size); }
int Socket::setSendBufferSize(int size) { return setSize(descriptor_, SO_SNDBUF, size); }

// Reads and discards what the peer still sends until it closes, an error occurs or the time-out
// passes. Closing TCP with unread data can send a reset, which may destroy replies the peer has
// not read yet.
void Socket::drainAndClose() {
  closeListener();
  if (descriptor_ >= 0) {
    // One deadline for the whole drain, so a peer that keeps sending cannot prolong it.
    const long long deadline = deadlineFor(timeout_);
    char sink[4096];
    for (;;) {
      if (waitFor(POLLIN, deadline) != 0) break;
      ssize_t r = ::recv(descriptor_, sink, sizeof sink, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
  }
  close();
}

int Socket::sendBytes(const void* bytes, size_t n) {
  if (descriptor_ < 0) return 1;
  const auto* p = static_cast<const uint8_t*>(bytes);
  const long long deadline = deadlineFor(timeout_);
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < kChunk ? n - done : kChunk;
    // Never blocks, whatever the descriptor's mode: the waiting is left to waitFor, where the
    // deadline and the interrupt apply. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a
    // signal that would end the process.
    ssize_t w = ::send(descriptor_, p + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int r = waitFor(POLLOUT, deadline)) return r;
      continue;
    }
    if (w < 0) return errno;
    if (w == 0) return EPIPE;
    done += static_cast<size_t>(w);  // a short write goes on from where it stopped
  }
  return 0;
}

int Socket::send(Buffer* buffer, uint32_t n) {
  // Asking for more than the Buffer has left sends nothing, not a part.
  if (descriptor_ < 0 || !buffer || buffer->remaining() < n) return 1;
  int r = sendBytes(buffer->getData() + buffer->getPosition(), n);
  if (r == 0) buffer->setPosition(buffer->getPosition() + n);
  return r;
}

// 0 when the descriptor is ready, 60 once the deadline passed, ECANCELED
// once the calling thread's work is interrupted, else errno.
int Socket::waitFor(short events, long long deadline) {
  net::Interrupt* stop = net::Interrupt::current();
  // A negative descriptor is ignored by poll, so the second entry does no harm without an
  // interrupt.
  pollfd p[2] = {{descriptor_, events, 0}, {stop ? stop->descriptor() : -1, POLLIN, 0}};
  const nfds_t n = stop && stop->descriptor() >= 0 ? 2 : 1;
  for (;;) {
    // Tested before each poll, so a trigger that came earlier ends the wait at once, and one
    // without an eventfd is still noticed when a wait begins or a signal breaks it.
    if (stop && stop->triggered()) {
      stop->noteStruck();
      return ECANCELED;
    }
    int r = ::poll(p, n, msLeft(deadline));
    // The interrupt comes before readiness: if both are reported, the wait still ends with
    // ECANCELED.
    if (n == 2 && r > 0 && p[1].revents != 0) {
      stop->noteStruck();
      return ECANCELED;
    }
    // poll also counts an error or a hang-up as ready; the send or receive that follows then
    // reports it.
    if (r > 0) return 0;
    if (r == 0) return kTimedOut;
    if (errno != EINTR) return errno;
  }
}

int Socket::receiveBytes(void* memory, size_t n, size_t* received) {
  return receiveUntil(memory, n, received, deadlineFor(timeout_));
}

// Succeeds only with exactly n bytes. received, when given, is updated after each piece, so after
// a failure it tells how many bytes in memory are good.
int Socket::receiveUntil(void* memory, size_t n, size_t* received, long long deadline) {
  if (received) *received = 0;
  if (descriptor_ < 0) return 1;
  auto* p = static_cast<uint8_t*>(memory);
  size_t done = 0;
  while (done < n) {
    if (int w = waitFor(POLLIN, deadline)) return w;
    size_t want = n - done < kChunk ? n - done : kChunk;
    ssize_t r = ::recv(descriptor_, p + done, want, MSG_DONTWAIT);
    // Readiness can vanish between poll and recv, so these cases go back to the wait and the same
    // deadline.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r < 0) return errno;
    // The peer closed before all n bytes came.
    if (r == 0) return 1;
    done += static_cast<size_t>(r);
    if (received) *received = done;
  }
  return 0;
}

int Socket::receiveSome(void* memory, size_t capacity, size_t* received) {
  *received = 0;
  if (descriptor_ < 0) return 1;
  // Without this, recv with a size of 0 would return 0 and look like a closed connection.
  if (capacity == 0) return 0;
  const long long deadline = deadlineFor(timeout_);
  for (;;) {
    if (int w = waitFor(POLLIN, deadline)) return w;
    ssize_t r = ::recv(descriptor_, memory, capacity, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r < 0) return errno;
    if (r == 0) return 1;
    *received = static_cast<size_t>(r);
    return 0;
  }
}

// Gives a caller one deadline to pass to several receiveBy calls, so that together they keep
// within a single time-out.
long long Socket::operationDeadline() const { return deadlineFor(timeout_); }

int Socket::receiveBy(Buffer* buffer, uint32_t n, long long deadline) {
  // The room for all n bytes is checked before anything is read, so a Buffer that is too small
  // costs no bytes from the connection.
  if (descriptor_ < 0 || !buffer || buffer->getCapacity() - buffer->getLength() < n) return 1;
  uint8_t chunk[kChunk];
  uint32_t done = 0;
  int result = 0;
  while (done < n && result == 0) {
    uint32_t want = n - done < kChunk ? n - done : kChunk;
    size_t got = 0;
    result = receiveUntil(chunk, want, &got, deadline);
    // Appended even when the receive failed, so the bytes that came before the failure are not
    // lost. The result ends the loop afterwards.
    buffer->append(chunk, static_cast<uint32_t>(got));
    done += static_cast<uint32_t>(got);
  }
  return result;
}

int Socket::connect(const char* host, uint16_t port) {
  if (descriptor_ >= 0 || listener_ >= 0 || !host) return 1;
  // Said while nothing more telling is.
  net::Interrupt* work = net::Interrupt::current();
  std::optional<net::Activity> waiting;
  // The optional keeps the Activity alive until connect returns, after which the empty text comes
  // back. A text set by an outer step is left as it is.
  if (work && work->activity().empty()) waiting.emplace(std::string(host) + ":" + std::to_string(port));
  return goesDirect(host) ? connectDirect(host, port) : connectSocks(host, port);
}

uint8_t Socket::setSocksServer(const char* host, int port, const char* user, const char* password) {
  SocksSettings& s = socks();
  s.host = host ? host : "";
  s.port = port;
  s.user.clear();
  // Wiped before clear(), which only sets the length to zero and leaves the characters in memory.
  if (!s.password.empty()) OPENSSL_cleanse(s.password.data(), s.password.size());
  s.password.clear();
  // Credentials count only as a pair; with either one null the server is used without a login.
  if (user && password) s.user = user, s.password = password;
  // Networks added by hand survive, while those taken from the interfaces are read anew, so a
  // repeated call does not pile up old ones.
  std::vector<SocksSettings::Network> kept;
  for (const auto& n : s.direct)
    if (!n.local) kept.push_back(n);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // The server set above stays in force even though 0 is returned; only the networks added by
    // hand remain direct.
    s.direct = kept;
    return 0;
  }
  std::vector<SocksSettings::Network> fresh;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if (fresh.size() + kept.size() < kMaxDirectNetworks) fresh.push_back({m, a & m, true});
  }
  freeifaddrs(list);
  fresh.insert(fresh.end(), kept.begin(), kept.end());
  s.direct = fresh;
  return 255;
}

uint8_t Socket::addDirectNetwork(const char* network, const char* netmask) {
  SocksSettings& s = socks();
  in_addr n{}, m{};
  if (!network || !netmask || inet_pton(AF_INET, network, &n) != 1 ||
      inet_pton(AF_INET, netmask, &m) != 1)
    return 0;
  if (s.direct.size() >= kMaxDirectNetworks) return 0;
  s.direct.push_back({m.s_addr, n.s_addr & m.s_addr, false});
  return 255;
}

// Closes the half-negotiated connection and passes the result on, so a failed handshake never
// leaves descriptor_ open.
int Socket::socksFail(int result) {
  close();
  return result;
}

// Connects to the SOCKS server and agrees on a method (and logs in): 0, or
// 1 with nothing left open.
int Socket::socksNegotiate() {
  const SocksSettings& s = socks();
  // User and password lengths are each sent in one byte, which limits them to 255.
  if (s.port < 1 || s.port > 65535 || s.user.size() > 255 || s.password.size() > 255) return 1;
  // Connects directly on purpose: going through connect could lead back to the SOCKS server
  // itself.
  if (connectDirect(s.host.c_str(), static_cast<uint16_t>(s.port)) != 0) return 1;
  const bool login = !s.user.empty();
  const uint8_t greeting[] = {5, 2, 0, 2};
  uint8_t reply[2];
  // With a user name it offers two methods, 0 (no login) and 2 (user and password); without one,
  // only method 0.
  if (login ? sendBytes(greeting, 4) : sendBytes("\x05\x01\x00", 3)) return socksFail(1);
  if (receiveBytes(reply, 2) != 0 || reply[0] != 5) return socksFail(1);
  if (reply[1] == 0) return 0;
  // Method 2 is accepted only if it was offered; other answers, including a refusal of all
  // methods, end the connection.
  if (reply[1] != 2 || !login) return socksFail(1);
  // Made in one piece and wiped once sent: the password leaves no copy.
  std::string auth;
  // Room for everything at once, so appending never moves the text and leaves an unwiped copy of
  // the password behind. The 3 are the version byte and the two length bytes.
  auth.reserve(3 + s.user.size() + s.password.size());
  auth += '\x01';
  auth += static_cast<char>(s.user.size());
  auth += s.user;
  auth += static_cast<char>(s.password.size());
  auth += s.password;
  const int sent = sendBytes(auth.data(), auth.size());
  // Done before the result is looked at, so the password is wiped after a failed send too.
  OPENSSL_cleanse(auth.data(), auth.size());
  if (sent != 0 || receiveBytes(reply, 2) != 0 || reply[0] != 1 || reply[1] != 0)
    return socksFail(1);
  return 0;
}

int Socket::connectSocks(const char* host, uint16_t port) {
  if (descriptor_ >= 0 || listener_ >= 0 || !host) return 1;
  const size_t nameLength = std::strlen(host);
  in_addr a{};
  // A host that is not an IPv4 address is sent as a name, and the SOCKS server resolves it.
  const bool dotted = isDotted(host) && inet_pton(AF_INET, host, &a) == 1;
  if (!dotted && (nameLength == 0 || nameLength > 255)) return 1;
  if (socksNegotiate() != 0) return 1;
  std::string request("\x05\x01\x00", 3);
  if (dotted) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  } else {
    request += '\x03';
    request += static_cast<char>(nameLength);
    request += host;
  }
  // High byte first: port 8500 (0x2134) is sent as 0x21, 0x34.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (int r = sendBytes(request.data(), request.size())) return socksFail(r);
  uint8_t head[5];
  // Once the SOCKS server is reached, a time-out while it connects is reported as 1, like an
  // unreachable host.
  if (int r = receiveBytes(head, 5)) return socksFail(r == 60 ? 1 : r);
  if (head[0] != 5 || head[2] != 0) return socksFail(1);
  // The server's reply code is returned as it is; in RFC 1928 a 5, for example, means connection
  // refused.
  if (head[1] != 0) return socksFail(head[1]);
  // The bound address: 01 four bytes, 03 a counted name; then the port.
  size_t rest;
  // One address byte is already in head[4], so three more and the port make 5. For a name head[4]
  // is its length, so a 9-byte name leaves 11.
  if (head[3] == 1)
    rest = 5;
  else if (head[3] == 3)
    rest = static_cast<size_t>(head[4]) + 2;
  else
    return socksFail(1);
  uint8_t tail[257];
  // The address is not used but must be read; otherwise its bytes would be taken for the start of
  // the target's data.
  if (int r = receiveBytes(tail, rest)) return socksFail(r == 60 ? 1 : r);
  return 0;
}

namespace {

// Why a connection was not made, in words (net::noteFailure); an
// interrupted wait notes nothing.
void noteConnectFailure(int e) {
  if (e == ECANCELED || e == 0) return;
  net::noteFailure(e == ECONNREFUSED ? "connessione rifiutata"
                   : e == ETIMEDOUT  ? "tempo scaduto"
                                     : std::strerror(e));
}

}  // namespace

// One non-blocking connect attempt to an IPv4 address, waiting for a busy
// local address and for the handshake until the deadline. 0 connected
// (descriptor_ open), 1 refused or timed out, 9, else errno.
int Socket::connectAddress(const void* address, long long deadline) {
  const auto* to = static_cast<const sockaddr_in*>(address);
  for (int tries = 0;; ++tries) {
    // Every attempt gets a new socket, since the previous one was closed after it found no free
    // local port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    if (fd >= kMaxDescriptor) {
      ::close(fd);
      return 9;
    }
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    int e = r == 0 ? 0 : errno;
    if (e == EADDRNOTAVAIL) {
      // No local port free yet: wait for one, within the time-out.
      ::close(fd);
      bool timeLeft = deadline < 0 ? tries + 1 < kBusyTriesWithoutTimeout : msLeft(deadline) > 0;
      if (!timeLeft) {
        net::noteFailure(std::strerror(EADDRNOTAVAIL));
        return 1;
      }
      // Never sleeps past the deadline: with 200 ms left it pauses 200 ms and not 500.
      int pause = deadline < 0 ? kBusyRetryMs : std::min(kBusyRetryMs, msLeft(deadline));
      timespec ts{pause / 1000, static_cast<long>(pause % 1000) * 1000000};
      // nanosleep writes the remaining time back into ts, so a signal does not lengthen the pause.
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      continue;
    }
    // After EINTR the handshake goes on in the background, just as with EINPROGRESS, so both wait
    // for its end instead of connecting again.
    if (e == EINPROGRESS || e == EINTR) {
      // Lent to the member because waitFor polls descriptor_. It is taken back at once, so a
      // failure leaves the Socket unconnected and the descriptor is closed only through fd.
      descriptor_ = fd;
      int w = waitFor(POLLOUT, deadline);
      descriptor_ = -1;
      // A failed handshake also makes the descriptor ready; only SO_ERROR tells whether the
      // connection was made.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (w != 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        ::close(fd);
        noteConnectFailure(w == kTimedOut ? ETIMEDOUT : w != 0 ? w : soError);
        return 1;
      }
    } else if (e != 0) {
      ::close(fd);
      noteConnectFailure(e);
      return e == ECONNREFUSED ? 1 : e;
    }
    int flags = fcntl(fd, F_GETFL);
    // Only the connecting needed the non-blocking mode; the connection is handed over in blocking
    // mode.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    descriptor_ = fd;
    registerDescriptor(fd, this, false);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to->sin_addr, text, sizeof text);
    peer_ = text;
    return 0;
  }
}

int Socket::connectDirect(const char* host, uint16_t port) {
  if (descriptor_ >= 0 || listener_ >= 0) return 1;
  if (!host) return 1;
  peer_.clear();
  // Taken before the name lookup and shared by all addresses tried, so a host with many addresses
  // does not multiply the time-out.
  const long long deadline = deadlineFor(timeout_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (isDotted(host)) {
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) return 1;
    return connectAddress(&to, deadline);
  }
  addrinfo* list = nullptr;
  if (lookUp(host, SOCK_STREAM, &list) != 0 || !list) {
    net::noteFailure("nome non risolto");
    return 1;
  }
  int result = 1;
  // Tries the addresses in the order given by the resolver and returns the result of the last
  // attempt when none connects.
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    to.sin_addr = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    result = connectAddress(&to, deadline);
    // A refusal tries the next address; a time-out has used the time.
    if (result == 0 || result == 9 || (deadline >= 0 && msLeft(deadline) == 0)) break;
  }
  freeaddrinfo(list);
  return result;
}

// Listens on all IPv4 addresses of the machine. It checks only for an existing listener, so an
// open connection does not prevent it.
int Socket::listenBacklog(uint16_t port, int backlog) {
  if (listener_ >= 0) return 1;
  int fd = -1;
  if (int r = boundDescriptor(SOCK_STREAM, port, reuse_, &fd)) return r;
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  listener_ = fd;
  registerDescriptor(fd, this, true);
  return 0;
}
