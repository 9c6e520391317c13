/*
 * Answers smart-card requests that local clients send over a socket. A connection's bytes gather
 * in incoming_ until its request is complete; serveReady then picks one and dispatch either
 * answers at once or posts a Job to the reader's Worker thread. The thread fills in the reply and
 * hands the job back through jobDone, and finishJobs, on the loop, runs its then step, sends the
 * reply and closes the socket. The records of contexts, cards and readers belong to the loop: work
 * steps carry copies, and then steps look records up again because these may have gone meanwhile.
 * The connection that established a context stays open as the sign that its client lives, and that
 * of a waiting BEGIN_TRANSACTION stays open until it is answered.
 */
#include "Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Context.h"
#include "Log.h"
#include "SymmetricCore.h"
#include "Wire.h"

namespace kelpie {

using namespace wire;

namespace {

// Selects what countForUid counts; a value other than the first two counts waiters.
enum { kCountContexts, kCountCards, kCountWaiters };

// Polls without waiting. A hang-up or error counts as readable too, and poll reports those two
// without being asked. On a context's or a waiter's connection no further request is expected, so
// true is taken there as the client having gone.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Sends the whole reply; waits for room only up to the send time-out.
void sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  l_log_line(5, "sending response to socket: %d, len=%zu", fd, n);
  // One deadline covers the whole reply, so a client that takes a few bytes at a time cannot
  // stretch the wait beyond kSendTimeoutMs.
  const std::uint64_t deadline = clock().elapsedMs() + Daemon::kSendTimeoutMs;
  std::size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
    // process.
    const ssize_t s = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s > 0) {
      sent += static_cast<std::size_t>(s);
      continue;
    }
    if (s < 0 && errno == EINTR) continue;
    const std::uint64_t now = clock().elapsedMs();
    // The socket's buffer is full: wait for room for what is left of the deadline. Since now is
    // below deadline here, the difference is positive and cannot become poll's endless negative
    // time-out.
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(deadline - now)) > 0) continue;
    }
    break;
  }
  // A reply cut short is logged and not reported to the caller, which closes the socket either
  // way.
  if (sent != n) l_log_line(1, "short reply on socket %d: %zu of %zu", fd, sent, n);
}

// A name field: NUL within the field and shorter than 128 bytes.
ScardResult checkName(const std::uint8_t* field) {
  const void* nul = std::memchr(field, 0, kNameField);
  // Later code reads the field as a C string, so a field without a NUL in its 1024 bytes has to be
  // refused here.
  if (!nul) return SCARD_E_INVALID_PARAMETER;
  // The distance to the NUL is the name's length: 127 passes, 128 is answered as an unknown
  // reader.
  if (static_cast<const std::uint8_t*>(nul) - field > static_cast<std::ptrdiff_t>(kMaxNameLength))
    return SCARD_E_UNKNOWN_READER;
  return SCARD_S_SUCCESS;
}

// The share mode must equal one of the three values; a combination of them is refused.
bool validShare(DWORD share) {
  return share == SCARD_SHARE_EXCLUSIVE || share == SCARD_SHARE_SHARED ||
         share == SCARD_SHARE_DIRECT;
}
bool validDisposition(DWORD d) {
  return d == SCARD_LEAVE_CARD || d == SCARD_RESET_CARD || d == SCARD_UNPOWER_CARD ||
         d == SCARD_EJECT_CARD;
}

// A negative descriptor means there is no socket and is ignored.
void closeSocket(int fd) {
  if (fd < 0) return;
  l_log_line(5, "closing socket: %d", fd);
  ::close(fd);
}

}  // namespace

Daemon::Daemon(int graceSeconds) : grace_(graceSeconds) {}

// Covers requests that are dropped or expire half read. A request that is served has been moved
// out by then, and serveReady wipes it itself.
Daemon::Incoming::~Incoming() { orvo::core::wipe(request.data(), request.size()); }

// The order matters: ending a Worker joins its thread after its queue has run dry, which leaves
// the finished jobs in done_. finishJobs can then send their replies while the records their then
// steps look up still exist, and clearAll drops those afterwards.
Daemon::~Daemon() {
  // The reader threads end first (each after the work it is doing).
  workers_.clear();
  retired_.clear();
  finishJobs();
  clearAll();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Replaces the context that the daemon's own SCard calls use. 0 stands for no context, and
// readersChanged checks for it before it lists readers.
void Daemon::establishGlobal() {
  if (global_) SCardReleaseContext(global_);
  global_ = 0;
  const ScardResult rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &global_);
  l_log_line(5, "readersChanged(): SCardEstablishContext(): res=0x%08X s_global_context=0x%08X", rv,
             global_);
  if (rv != SCARD_S_SUCCESS) global_ = 0;
}

void Daemon::start() {
  const ScardResult rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &global_);
  l_log_line(5, "SCardEstablishContext(): res=0x%08X s_global_context=0x%08X", rv, global_);
  // A failure here is not final: readersChanged finds global_ at 0, calls establishGlobal and
  // lists the readers once more.
  if (rv != SCARD_S_SUCCESS) global_ = 0;
  readersChanged(true);
  update_reader_status();
}

// Counts from the live records on each call, so there is no separate counter to keep in step when
// a context, card or waiter goes. Cards include those whose CONNECT is still at the reader, since
// they are recorded before the job is posted.
std::size_t Daemon::countForUid(uid_t uid, int what) const {
  std::size_t n = 0;
  if (what == kCountContexts) {
    for (const auto& [h, c] : contexts_) n += c.uid == uid;
  } else if (what == kCountCards) {
    for (const auto& [h, c] : contexts_)
      if (c.uid == uid) n += c.cards.size();
  } else {
    for (const auto& r : readers_)
      for (const auto& p : r.queue) n += p.uid == uid;
  }
  return n;
}

// Finds a context for the very process that established it: uid and pid must both match, so a
// forked child gets nullptr for its parent's handle. The callers answer each kind of mismatch with
// the same invalid handle error. The pointer is into contexts_ and is dead once the entry is
// erased.
Daemon::ClientContext* Daemon::contextFor(std::uint32_t hContext, uid_t uid, pid_t pid) {
  auto it = contexts_.find(hContext);
  if (it == contexts_.end() || it->second.uid != uid || it->second.pid != pid) return nullptr;
  // A process that went may have left its pid to another: its context's
  // connection tells (the loop then drops the context).
  if (readable(it->second.sock)) return nullptr;
  return &it->second;
}

// A card handle is as good as its context: it is found when the context it was opened under
// belongs to the caller and still has its connection.
Daemon::CardRecord* Daemon::cardFor(std::uint32_t hCard, uid_t uid, pid_t pid) {
  auto it = cards_.find(hCard);
  if (it == cards_.end() || !contextFor(it->second.hContext, uid, pid)) return nullptr;
  return &it->second;
}

// Draws random handles until one is free. Contexts and cards share one range of numbers, so a
// value cannot name both. 0 is kept to mean no handle and is also the result when the random
// source fails; callers answer that with SCARD_E_NO_MEMORY.
std::uint32_t Daemon::newHandle() const {
  for (;;) {
    std::uint8_t b[4];
    if (RAND_bytes(b, sizeof b) != 1) return 0;
    const std::uint32_t h = GetU32(b);
    if (h && !contexts_.count(h) && !cards_.count(h)) return h;
  }
}

// Restarts the idle time that handle_dead_clients measures for the context; an unknown handle is
// ignored.
void Daemon::stamp(std::uint32_t hContext) {
  auto it = contexts_.find(hContext);
  if (it != contexts_.end()) it->second.lastActivity = clock().elapsedMs();
}

// The pointer is into readers_ and must not be kept across update_reader_status, which replaces
// that table.
Daemon::ReaderStatus* Daemon::readerStatus(const std::string& name) {
  for (auto& r : readers_)
    if (r.name == name) return &r;
  return nullptr;
}

// Translates the SCard layer's handle, which is how a transaction's holder is stored, into the
// client context that owns it. 0 means no card record has that handle, and no context is numbered
// 0.
std::uint32_t Daemon::holderContext(SCARDHANDLE layer) const {
  for (const auto& [h, c] : cards_)
    if (c.layer == layer) return c.hContext;
  return 0;
}

// True when a transaction on the card's reader belongs to another context. The holding handle
// passes, and so does another handle of the same context; a reader missing from the table gives no
// violation.
bool Daemon::sharingViolation(const CardRecord& card) {
  const ReaderStatus* r = readerStatus(card.reader);
  return r && r->active && r->holder != card.layer && holderContext(r->holder) != card.hContext;
}

// Exclusive use clashes in both directions: an exclusive request with whatever handle is on the
// reader, and a shared request with an exclusive handle. RECONNECT passes its own handle as except
// so as not to clash with itself; CONNECT passes 0, which matches no handle.
bool Daemon::exclusiveConflict(const std::string& reader, DWORD share, std::uint32_t except) const {
  for (const auto& [h, c] : cards_) {
    if (h == except || c.reader != reader) continue;
    if (share == SCARD_SHARE_EXCLUSIVE || c.share == SCARD_SHARE_EXCLUSIVE) return true;
  }
  return false;
}

// Asks the layer for the reader's name; on failure *name keeps its former content.
ScardResult Daemon::name_from_handle(SCARDHANDLE layer, std::string* name) {
  char buf[kNameField] = {};
  DWORD len = sizeof buf;
  std::uint8_t atr[kAtrField];
  DWORD atrLen = sizeof atr;
  DWORD state = 0, protocol = 0;
  const ScardResult rv = SCardStatus(layer, buf, &len, &state, &protocol, atr, &atrLen);
  if (rv == SCARD_S_SUCCESS) name->assign(buf, strnlen(buf, sizeof buf));
  return rv;
}

void Daemon::acceptConnections(int listenSocket) {
  // The bound lets the loop get back to its other work while connections keep arriving; those left
  // over stay in the listen queue for the next call.
  for (std::size_t i = 0; i < kMaxAcceptsPerCall; ++i) {
    const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    l_log_line(5, "accept result: %d!", fd);
    if (fd >= 0) {
      addConnection(fd);
      continue;
    }
    // The call was interrupted, or the client left before it was accepted: go on with the next
    // one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      l_log_line(1, "accept: out of descriptors (%s); accepting again in %u ms",
                 std::strerror(errno), kAcceptHoldMs);
      // The refused connection stays in the listen queue and keeps the listening socket readable,
      // so polling it at once would spin. accepting() stays false until the hold has passed.
      acceptHold_ = clock().elapsedMs() + kAcceptHoldMs;
    }
    return;
  }
}

// False during the hold after a lack of descriptors. pollTimeoutMs shortens its wait to the end of
// the hold, so accepting resumes on time.
bool Daemon::accepting() { return clock().elapsedMs() >= acceptHold_; }

// Takes ownership of fd and closes it on each failure. The kernel supplies the peer's uid and pid,
// and the limits and handle checks rest on these and not on anything the client says.
void Daemon::addConnection(int fd) {
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || credLen != sizeof cred) {
    l_log_line(1, "no peer credentials on socket %d", fd);
    closeSocket(fd);
    return;
  }
  // acceptConnections hands over non-blocking sockets already; a socket that comes through
  // serveConnection may still need the flag.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    closeSocket(fd);
    return;
  }
  // Must come before the new entry is made, as it may drop older connections and counts without
  // the new one.
  if (!roomFor(cred.uid)) {
    l_log_line(1, "too many connections of uid %u are waiting: closing socket %d",
               static_cast<unsigned>(cred.uid), fd);
    closeSocket(fd);
    return;
  }
  Incoming& in = incoming_[fd];
  in.uid = cred.uid;
  in.pid = cred.pid;
  // Set once on arrival and not moved by later bytes, so a request that trickles in has to be
  // complete by then.
  in.deadline = clock().elapsedMs() + kReceiveTimeoutMs;
  in.order = nextOrder_++;
  // Often the request is there already, so it is read without waiting for a poll. The call may
  // drop the connection, after which in refers to nothing.
  readIncoming(fd, in);
}

// Makes room for one more connection of uid by dropping the oldest incomplete one. At its own
// limit a uid loses one of its own; otherwise, when the table is full, the oldest of whichever uid
// goes. Complete requests count towards the limits but are not dropped, so the result is false
// when there is nothing else to drop.
bool Daemon::roomFor(uid_t uid) {
  // The second round checks again after the first drop. A uid at its limit loses one connection in
  // round 0, and round 1 then finds it one below and looks at the size of the whole table.
  for (int round = 0; round < 2; ++round) {
    std::size_t mine = 0;
    auto oldestMine = incoming_.end(), oldest = incoming_.end();
    for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
      if (it->second.uid == uid) ++mine;
      if (it->second.complete) continue;
      if (oldest == incoming_.end() || it->second.order < oldest->second.order) oldest = it;
      if (it->second.uid == uid &&
          (oldestMine == incoming_.end() || it->second.order < oldestMine->second.order))
        oldestMine = it;
    }
    auto victim = incoming_.end();
    if (mine >= kMaxIncomingPerUid)
      victim = oldestMine;
    else if (incoming_.size() >= kMaxIncoming)
      victim = oldest;
    else
      return true;
    if (victim == incoming_.end()) return false;
    l_log_line(3, "dropping the oldest waiting connection: socket %d", victim->first);
    dropIncoming(victim->first);
  }
  return incoming_.size() < kMaxIncoming;
}

// fd is passed by value because callers hand in the key of the very entry that is erased here.
void Daemon::dropIncoming(int fd) {
  incoming_.erase(fd);
  closeSocket(fd);
}

// Reads as much as the socket has. The first byte, the id, fixes the size of the rest, so it is
// read alone; after that request has its full size and got counts what has arrived, id included.
// RELEASE_CONTEXT, with 4 bytes of payload, is complete at got 5. False means the connection was
// dropped and in no longer exists.
bool Daemon::readIncoming(int fd, Incoming& in) {
  while (!in.complete) {
    std::uint8_t* at;
    std::size_t want;
    std::uint8_t id = 0;
    if (in.got == 0) {
      at = &id;
      want = 1;
    } else {
      at = in.request.data() + in.got;
      want = in.request.size() - in.got;
    }
    // want stops at the end of this request, so bytes sent beyond it are left in the socket.
    const ssize_t r = ::recv(fd, at, want, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The peer closed or failed before its request was complete; there is nothing to answer. A
    // complete request does not come here, so a client may shut down its sending side after it.
    if (r <= 0) {
      l_log_line(1, "recv error? %d", static_cast<int>(r));
      if (in.got == 0)
        l_log_line(1, "invalid msg (0) size: got 0 expected 1!");
      else
        l_log_line(1, "invalid msg (%d) size: got %zu expected %zu!", in.request[0], in.got,
                   in.request.size());
      dropIncoming(fd);
      return false;
    }
    if (in.got == 0) {
      // The id indexes the size tables, so it must be from 1 to 12. A 13 drops the connection
      // without a reply, as there is no reply size for it.
      if (id == 0 || id > kMaxMsgId) {
        l_log_line(1, "invalid msg id: %d!", id);
        dropIncoming(fd);
        return false;
      }
      // Every field a request leaves out is 0.
      in.request.assign(1 + kRequestSize[id], 0);
      in.request[0] = id;
      in.got = 1;
    } else {
      in.got += static_cast<std::size_t>(r);
    }
    in.complete = in.got == in.request.size();
  }
  return true;
}

// Complete requests need no more bytes and wait for serveReady, so their sockets are left out.
void Daemon::appendIncoming(std::vector<pollfd>* fds) const {
  for (const auto& [fd, in] : incoming_)
    if (!in.complete) fds->push_back({fd, POLLIN, 0});
}

void Daemon::onIncoming(int fd) {
  // The connection may have been dropped since poll reported it, for instance by roomFor, hence
  // the lookup.
  auto it = incoming_.find(fd);
  if (it != incoming_.end()) readIncoming(fd, it->second);
}

// Drops requests still incomplete at their deadline. A complete one does not expire, however long
// it waits for its turn.
void Daemon::expireIncoming() {
  const std::uint64_t now = clock().elapsedMs();
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    const Incoming& in = it->second;
    if (in.complete || now < in.deadline) {
      ++it;
      continue;
    }
    if (in.got == 0)
      l_log_line(1, "invalid msg (0) size: got 0 expected 1!");
    else
      l_log_line(1, "invalid msg (%d) size: got %zu expected %zu!", in.request[0], in.got,
                 in.request.size());
    closeSocket(it->first);
    // erase returns the next entry, which keeps the loop valid; dropIncoming would leave the
    // iterator dangling.
    it = incoming_.erase(it);
  }
}

// How long the loop may sleep: the shortest of the limit, the next receive deadline and the end of
// the accept hold. With a limit of 1000, a deadline in 300 ms and a hold ending in 200 ms the
// result is 200. A complete request gives 0, and a negative limit counts as 0, not as an endless
// wait.
int Daemon::pollTimeoutMs(int limitMs) {
  const std::uint64_t now = clock().elapsedMs();
  std::uint64_t wait = static_cast<std::uint64_t>(std::max(limitMs, 0));
  for (const auto& [fd, in] : incoming_) {
    if (in.complete) return 0;
    wait = std::min<std::uint64_t>(wait, in.deadline > now ? in.deadline - now : 0);
  }
  if (acceptHold_ > now) wait = std::min<std::uint64_t>(wait, acceptHold_ - now);
  return static_cast<int>(wait);
}

// Serves one request and returns false when no complete one is waiting.
bool Daemon::serveReady() {
  // The uid served longest ago first, then the oldest request.
  auto pick = incoming_.end();
  std::uint64_t pickServed = 0;
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (!it->second.complete) continue;
    const auto last = lastServed_.find(it->second.uid);
    const std::uint64_t served = last == lastServed_.end() ? 0 : last->second;
    // With uid A last served as number 7 and uid B as number 4, B goes first even if A's request
    // is older. A uid not served yet counts as 0 and comes before both. Within one uid the lower
    // order, the earlier arrival, wins.
    if (pick == incoming_.end() || served < pickServed ||
        (served == pickServed && it->second.order < pick->second.order)) {
      pick = it;
      pickServed = served;
    }
  }
  if (pick == incoming_.end()) return false;
  const int fd = pick->first;
  const uid_t uid = pick->second.uid;
  const pid_t pid = pick->second.pid;
  // The request is moved out so that the entry can go. From here the descriptor is no longer in
  // incoming_, and the value dispatch returns says who closes it.
  std::vector<std::uint8_t> request = std::move(pick->second.request);
  incoming_.erase(pick);
  lastServed_[uid] = ++serveCount_;

  // Static because of its 34313 bytes. The loop alone uses it, and a job copies what it needs
  // before dispatch returns.
  static std::uint8_t reply[1 + kMaxPayload];
  const std::uint8_t id = request[0];
  // Clears just the part this id's reply sends; fields that dispatch leaves alone therefore go out
  // as 0 and not as bytes of an earlier reply.
  std::memset(reply, 0, 1 + kReplySize[id]);
  reply[0] = id;
  const After after = dispatch(fd, uid, pid, id, request.data() + 1, reply + 1);
  // Close means the reply is ready and goes out here. With Pending the socket belongs to the job
  // and finishJob deals with it; with KeepOpen a context has taken the socket over.
  if (after == After::Close) {
    sendAll(fd, reply, 1 + kReplySize[id]);
    closeSocket(fd);
  } else if (after == After::Pending) {
    l_log_line(5, "*** request on socket %d goes to its reader", fd);
  } else {
    l_log_line(5, "*** socket left open: %d", fd);
  }
  // The request may hold a PIN, the reply a deciphered key.
  orvo::core::wipe(request.data(), request.size());
  orvo::core::wipe(reply, 1 + kReplySize[id]);
  return true;
}

// Serves complete requests until none is left, which may include those of other connections. If
// this one's request has not arrived in full, it stays in incoming_ for the loop.
void Daemon::serveConnection(int fd) {
  addConnection(fd);
  while (serveReady()) {
  }
}

// A job carries its own copies of request and reply, so they are wiped apart from serveReady's
// buffers.
Daemon::Job::~Job() {
  orvo::core::wipe(request.data(), request.size());
  orvo::core::wipe(reply.data(), reply.size());
}

// One thread per reader: its device work, in order.
class Daemon::Worker {
 public:
  // The thread starts in the constructor's body, when the mutex, the queue and the flags it uses
  // have been constructed.
  explicit Worker(Daemon* daemon) : daemon_(daemon) { thread_ = std::thread([this] { run(); }); }
  // Blocks until the thread ends, and that is after the jobs already queued have run, because run
  // looks at the queue before it gives up.
  ~Worker() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void push(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // busy_ is cleared just before the job is handed to jobDone, so the thread may still be in that
  // call when this returns true. Destroying the worker then is fine, since the destructor joins.
  bool idle() {
    std::lock_guard<std::mutex> g(m_);
    return queue_.empty() && !busy_;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
        // Woken with an empty queue means stop was asked for. Testing the queue and not stop_ is
        // what lets the remaining jobs run first.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      // Runs without the lock, so the loop can push further jobs while a device is slow. The work
      // gets the request's payload and the reply's payload, which starts after the id byte.
      job->work(job->request.data(), job->reply.data() + 1);
      {
        std::lock_guard<std::mutex> g(m_);
        busy_ = false;
      }
      // The worker gives up its reference, so the job and its then step live and end on the loop's
      // side.
      daemon_->jobDone(std::move(job));
    }
  }

  Daemon* daemon_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The pipe must exist before a worker does, as jobDone writes to it. It is made once, and both
// ends are non-blocking: a full pipe must not stall a worker, nor an empty one the loop.
void Daemon::useWorkers(bool on) {
  if (on && wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    l_log_line(1, "no pipe for the reader threads: device work stays on the loop");
    return;
  }
  workersOn_ = on;
}

// Hands a job to its reader's thread. Without workers the job runs here, its then step included,
// so the records may have changed and the reply may have been sent when post returns.
void Daemon::post(const std::string& reader, std::shared_ptr<Job> job) {
  // Jobs with a client waiting count towards that uid's limit; housekeeping counts in
  // jobsInFlight_ alone.
  if (job->fd >= 0) ++jobsPerUid_[job->uid];
  ++jobsInFlight_;
  if (!workersOn_) {
    job->work(job->request.data(), job->reply.data() + 1);
    finishJob(*job);
    return;
  }
  // A thread per reader of the table; work naming no such reader (it fails
  // without a device, or asks listed readers under their locks) shares one.
  std::unique_ptr<Worker>& w = workers_[readerStatus(reader) ? reader : std::string()];
  if (!w) w = std::make_unique<Worker>(this);
  w->push(std::move(job));
}

// Runs on the worker's thread. The job goes into done_ before the byte is written, so a loop woken
// by the byte finds it. A write that fails on a full pipe loses nothing, because the unread bytes
// already wake the loop.
void Daemon::jobDone(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> g(doneMutex_);
    done_.push_back(std::move(job));
  }
  const std::uint8_t b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void Daemon::finishJobs() {
  // The pipe is emptied before done_ is taken. The other way round, a job arriving in between
  // would have its wake-up byte thrown away and would lie in done_ until something else woke the
  // loop.
  if (wake_[0] >= 0) {
    std::uint8_t drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  // Taken out in one swap, so the then steps run without doneMutex_; they may post further jobs
  // and must not hold up workers that are finishing.
  std::deque<std::shared_ptr<Job>> done;
  {
    std::lock_guard<std::mutex> g(doneMutex_);
    done.swap(done_);
  }
  for (auto& job : done) finishJob(*job);
  // The thread of a reader that left ends once it has nothing to do.
  std::erase_if(retired_, [](const std::unique_ptr<Worker>& w) { return w->idle(); });
}

// Finishes jobs until none is in flight or guardMs has passed. False means some are still with
// their threads; they are not cancelled. Jobs that a then step posts are waited for as well.
bool Daemon::waitJobs(std::uint32_t guardMs) {
  const std::uint64_t end = clock().elapsedMs() + guardMs;
  while (jobsInFlight_ > 0) {
    finishJobs();
    if (jobsInFlight_ == 0) break;
    if (clock().elapsedMs() >= end) return false;
    pollfd p{wake_[0], POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return true;
}

void Daemon::finishJob(Job& job) {
  // The entry is erased at 0, so the map holds just the uids that have jobs running.
  if (job.fd >= 0 && --jobsPerUid_[job.uid] == 0) jobsPerUid_.erase(job.uid);
  --jobsInFlight_;
  // The then step may change records and rewrite the reply, so it must come before the send.
  // Without one the reply goes out as the work left it.
  const After after = job.then ? job.then(job.reply.data() + 1) : After::Close;
  if (job.fd < 0) return;  // housekeeping: nobody waits for a reply
  if (after == After::Close) {
    // sendSize is the size on the wire; reply may be longer by the note that work leaves for then,
    // and that stays here.
    sendAll(job.fd, job.reply.data(), job.sendSize);
    closeSocket(job.fd);
  }
}

std::size_t Daemon::jobsOf(uid_t uid) const {
  auto it = jobsPerUid_.find(uid);
  return it == jobsPerUid_.end() ? 0 : it->second;
}

// Disconnects a layer handle whose record is gone or going, with no client waiting for the result.
// If the card was to be reset or powered down and that succeeded, it holds nothing of its last
// user and dirty is cleared; a failure leaves it set.
void Daemon::disconnectLater(const std::string& reader, SCARDHANDLE layer, DWORD disposition) {
  auto job = std::make_shared<Job>();
  job->reply.assign(1 + 4, 0);
  job->work = [layer, disposition](const std::uint8_t*, std::uint8_t* p) {
    PutU32(p, SCardDisconnect(layer, disposition));
  };
  if (disposition != SCARD_LEAVE_CARD) {
    job->then = [this, reader](std::uint8_t* p) {
      // The reader may have left the table while the job ran, taking its cardUse_ entry along, so
      // it is looked up now and not captured.
      auto use = cardUse_.find(reader);
      if (use != cardUse_.end() && GetU32(p) == SCARD_S_SUCCESS) use->second.dirty = false;
      return After::Close;
    };
  }
  post(reader, std::move(job));
}

// The second half of BEGIN_TRANSACTION, on the loop once the card's status r and reader name are
// known. It takes a free reader for the card, or queues the connection when another handle holds
// it.
Daemon::After Daemon::beginTransaction(int fd, uid_t uid, pid_t pid, std::uint32_t hCard,
                                       ScardResult r, const std::string& name, std::uint8_t* rep) {
  auto rv = [&](ScardResult v) {
    PutU32(rep, v);
    return After::Close;
  };
  // Looked up again, as the client or its handle may have gone while the job was at the reader.
  CardRecord* card = cardFor(hCard, uid, pid);
  if (!card) return rv(SCARD_E_INVALID_HANDLE);
  if (r != SCARD_S_SUCCESS) return rv(r);
  ReaderStatus* reader = readerStatus(name);
  if (!reader) {
    l_log_line(1, "MSG_SCARD_BEGIN_TRANSACTION: hCard=0x%08X, UNABLE to find reader '%s'", hCard,
               name.c_str());
    return rv(SCARD_E_UNEXPECTED);
  }
  // The holder may begin again and is told success, but this is not counted: a single END gives
  // the reader back.
  if (reader->active && reader->holder == card->layer) return rv(SCARD_S_SUCCESS);
  if (reader->active) {
    if (countForUid(uid, kCountWaiters) >= kMaxWaitersPerUid) return rv(SCARD_E_NO_MEMORY);
    // The socket now belongs to the queue. KeepOpen stops finishJob from replying, and the 5-byte
    // answer comes from serveWaiters or from the code that finds the holder gone.
    reader->queue.push_back(Pending{fd, name, card->layer, uid});
    return After::KeepOpen;
  }
  reader->active = true;
  reader->holder = card->layer;
  return rv(SCARD_S_SUCCESS);
}

// The second half of END_TRANSACTION: gives the reader back if this very handle holds it. Another
// handle of the same context is refused too, unlike in sharingViolation, which lets it use the
// card.
Daemon::After Daemon::endTransaction(uid_t uid, pid_t pid, std::uint32_t hCard, ScardResult r,
                                     const std::string& name, std::uint8_t* rep) {
  auto rv = [&](ScardResult v) {
    PutU32(rep, v);
    return After::Close;
  };
  CardRecord* card = cardFor(hCard, uid, pid);
  if (!card) return rv(SCARD_E_INVALID_HANDLE);
  if (r != SCARD_S_SUCCESS) return rv(r);
  ReaderStatus* reader = readerStatus(name);
  if (!reader) return rv(SCARD_E_UNEXPECTED);
  if (!reader->active) return rv(SCARD_E_NOT_TRANSACTED);
  if (reader->holder != card->layer) return rv(SCARD_E_SHARING_VIOLATION);
  reader->active = false;
  reader->holder = 0;
  // The next waiter gets the reader now, not after the pauses.
  serveWaiters(*reader);
  l_flush_logs();
  clock().sleepMs(kEndPauseMs);
  return rv(SCARD_S_SUCCESS);
}

// Checks a request and carries it out, or posts its device part. req and rep point past the id
// byte, so rep - 1 is the start of the reply. The returned After tells serveReady who deals with
// the socket from here.
Daemon::After Daemon::dispatch(int fd, uid_t uid, pid_t pid, std::uint8_t id,
                               const std::uint8_t* req, std::uint8_t* rep) {
  // Each request has at least 4 bytes of payload. They hold a context or card handle, except in
  // ESTABLISH_CONTEXT, where they are the channel that RELEASE_CONTEXT gives back.
  const std::uint32_t handle = GetU32(req);
  auto rv = [&](ScardResult r) {
    PutU32(rep, r);
    return After::Close;
  };
  // Work that reaches a device: on the reader's thread, its reply sent
  // when done (then, on the loop, may change the records first).
  auto later = [&](const std::string& reader, Work work, Then then = nullptr,
                   std::size_t note = 0) {
    if (jobsOf(uid) >= kMaxJobsPerUid) return rv(SCARD_E_NO_MEMORY);
    auto job = std::make_shared<Job>();
    job->fd = fd;
    job->uid = uid;
    // Copied, because serveReady wipes its own buffer as soon as dispatch returns.
    job->request.assign(req, req + kRequestSize[id]);
    job->reply.assign(1 + kReplySize[id] + note, 0);
    // Takes over the id byte and whatever the case has already put into the payload, such as the
    // names of GET_STATUS_CHANGE.
    std::memcpy(job->reply.data(), rep - 1, 1 + kReplySize[id]);
    job->sendSize = 1 + kReplySize[id];
    job->work = std::move(work);
    job->then = std::move(then);
    post(reader, std::move(job));
    // Also the answer when post ran the job on the spot; the reply has then gone out and fd must
    // not be touched again.
    return After::Pending;
  };
  switch (id) {
    case MSG_SCARD_ESTABLISH_CONTEXT: {
      if (countForUid(uid, kCountContexts) >= kMaxContextsPerUid) return rv(SCARD_E_NO_MEMORY);
      const std::uint32_t h = newHandle();
      if (!h) return rv(SCARD_E_NO_MEMORY);
      ClientContext c;
      c.sock = fd;
      c.uid = uid;
      c.pid = pid;
      c.channel = handle;
      c.lastActivity = clock().elapsedMs();
      contexts_[h] = c;
      PutU32(rep, SCARD_S_SUCCESS);
      PutU32(rep + 4, h);
      // Sent from here, because returning Close would also close the connection, and this one must
      // stay open for as long as the context lives.
      sendAll(fd, rep - 1, 1 + kReplySize[id]);
      return After::KeepOpen;
    }
    case MSG_SCARD_RELEASE_CONTEXT: {
      ClientContext* c = contextFor(handle, uid, pid);
      if (!c) return rv(SCARD_E_INVALID_HANDLE);
      // Cards go first and the context last: c points into contexts_, and its socket and channel
      // are read before the erase.
      close_all_context_handles(*c);
      closeSocket(c->sock);
      PutU32(rep + 4, c->channel);
      contexts_.erase(handle);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_LIST_READERS: {
      if (!contextFor(handle, uid, pid)) return rv(SCARD_E_INVALID_HANDLE);
      stamp(handle);
      // The read is forced past the cache. When the list has changed, the table follows it before
      // the reply, and readers that are still there keep their transactions.
      if (readersChanged(true)) update_reader_status(true);
      const std::size_t n = cachedList_.size();
      if (n == 0) return rv(SCARD_E_NO_READERS_AVAILABLE);
      // A list longer than the field is not cut: the client learns its size.
      PutU32(rep + 4 + kNameField, static_cast<std::uint32_t>(n));
      if (n > kNameField) {
        l_log_line(1, "MSG_SCARD_LIST_READERS: %zu bytes of names do not fit %zu", n, kNameField);
        return rv(SCARD_E_INSUFFICIENT_BUFFER);
      }
      std::memcpy(rep + 4, cachedList_.data(), n);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_GET_STATUS_CHANGE: {
      if (!contextFor(handle, uid, pid)) return rv(SCARD_E_INVALID_HANDLE);
      stamp(handle);
      const std::uint32_t count = GetU32(req + gsc::kCount);
      // 32 records of 1072 bytes after the first 4 end at 34308, just where the count itself is
      // stored; a larger count would reach beyond the request.
      if (count > kMaxReaderStates) return rv(SCARD_E_INVALID_PARAMETER);
      PutU32(rep + gsc::kCount, count);
      // The records are checked and echoed before anything is posted, so the work can use names
      // and lengths without checking them again.
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = req + gsc::kRecords + i * kStateRecord;
        if (ScardResult bad = checkName(r + gsc::kName)) return rv(bad);
        if (GetU32(r + gsc::kAtrLen) > kAtrField) return rv(SCARD_E_INVALID_PARAMETER);
        std::uint8_t* out = rep + gsc::kRecords + i * kStateRecord;
        std::memcpy(out + gsc::kName, r + gsc::kName, kNameField);
        PutU32(out + gsc::kCurrentState, GetU32(r + gsc::kCurrentState));
      }
      // On the thread of the first reader named that the table holds (the
      // others are asked under their own locks).
      std::string first;
      for (std::uint32_t i = 0; i < count && first.empty(); ++i) {
        const char* n = reinterpret_cast<const char*>(req + gsc::kRecords + i * kStateRecord);
        if (readerStatus(n)) first = n;
      }
      const SCARDCONTEXT global = global_;
      return later(first, [global, count](const std::uint8_t* q, std::uint8_t* p) {
        SCARD_READERSTATE_A states[kMaxReaderStates] = {};
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint8_t* r = q + gsc::kRecords + i * kStateRecord;
          // Points into the job's copy of the request, which outlives this call.
          states[i].szReader = reinterpret_cast<const char*>(r + gsc::kName);
          states[i].dwCurrentState = GetU32(r + gsc::kCurrentState);
          states[i].dwEventState = GetU32(r + gsc::kEventState);
          states[i].cbAtr = std::min<std::uint32_t>(GetU32(r + gsc::kAtrLen), kMaxAtrSize);
        }
        // A time-out of 0 asks for the present state and does not keep the reader's thread waiting
        // for a change. On an error the event fields go out as 0.
        const ScardResult r = SCardGetStatusChange(global, 0, states, count);
        if (r == SCARD_S_SUCCESS) {
          for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* out = p + gsc::kRecords + i * kStateRecord;
            const std::uint32_t atrLen = std::min<std::uint32_t>(states[i].cbAtr, kMaxAtrSize);
            PutU32(out + gsc::kEventState, states[i].dwEventState);
            PutU32(out + gsc::kAtrLen, atrLen);
            std::memcpy(out + gsc::kAtr, states[i].rgbAtr, atrLen);
          }
        }
        PutU32(p, r);
      });
    }
    case MSG_SCARD_CONNECT: {
      if (!contextFor(handle, uid, pid)) return rv(SCARD_E_INVALID_HANDLE);
      if (ScardResult bad = checkName(req + connect::kName)) return rv(bad);
      if (countForUid(uid, kCountCards) >= kMaxCardsPerUid) return rv(SCARD_E_NO_MEMORY);
      stamp(handle);
      if (readersChanged(true)) update_reader_status(true);
      const char* name = reinterpret_cast<const char*>(req + connect::kName);
      CardRecord card;
      card.reader = name;
      card.share = GetU32(req + connect::kShare);
      card.preferred = GetU32(req + connect::kPreferred);
      card.hContext = handle;
      card.pending = true;
      if (!validShare(card.share)) return rv(SCARD_E_INVALID_VALUE);
      // An exclusive handle is the reader's only one, of any client.
      if (exclusiveConflict(card.reader, card.share, 0)) {
        l_log_line(3, "MSG_SCARD_CONNECT: '%s' is used exclusively, refused", name);
        return rv(SCARD_E_SHARING_VIOLATION);
      }
      // A reader another uid has handles on is not ours to share; a card
      // another uid left is reset before it is ours.
      for (const auto& [h, c] : cards_) {
        auto owner = contexts_.find(c.hContext);
        if (c.reader == card.reader && owner != contexts_.end() && owner->second.uid != uid) {
          l_log_line(3, "MSG_SCARD_CONNECT: '%s' is used by another user, refused", name);
          return rv(SCARD_E_SHARING_VIOLATION);
        }
      }
      auto use = cardUse_.find(card.reader);
      // Dirty means a uid has been given this card and no reset or power-down has succeeded since.
      // The same uid may carry on with it as it is.
      const bool resetFirst = use != cardUse_.end() && use->second.dirty && use->second.uid != uid;
      // Under a held transaction the card is neither powered nor given
      // another protocol: either would reset it under its holder.
      const ReaderStatus* held = readerStatus(card.reader);
      // Judged here because the work runs off the loop and must not look at readers_.
      const bool underTransaction = held && held->active;
      const SCARDCONTEXT global = global_;
      // The handle is recorded now, so that exclusive use is judged against
      // connections still on their way.
      const std::uint32_t h = newHandle();
      if (!h) return rv(SCARD_E_NO_MEMORY);
      // Until the reader answers, the record has layer 0, which tells forgetCard's callers that
      // there is nothing to disconnect yet.
      cards_[h] = card;
      contexts_[handle].cards.insert(h);
      const After a = later(
          card.reader,
          [global, underTransaction, resetFirst](const std::uint8_t* q, std::uint8_t* p) {
            const char* n = reinterpret_cast<const char*>(q + connect::kName);
            const DWORD share = GetU32(q + connect::kShare);
            const DWORD preferred = GetU32(q + connect::kPreferred);
            bool resets = false;
            if (underTransaction &&
                SCardConnectResetsCard(global, n, share, preferred, &resets) == SCARD_S_SUCCESS &&
                resets) {
              l_log_line(3, "MSG_SCARD_CONNECT: '%s' is held in a transaction, refused", n);
              PutU32(p, SCARD_E_SHARING_VIOLATION);
              return;
            }
            SCARDHANDLE layer = 0;
            DWORD active = 0;
            ScardResult r = SCardConnect(global, n, share, preferred, &layer, &active);
            // If the reset fails, the new handle is closed and CONNECT fails. The then step leaves
            // cardUse_ alone in that case, so the card still counts as the former user's and the
            // next attempt resets it again.
            if (r == SCARD_S_SUCCESS && resetFirst) {
              l_log_line(3, "MSG_SCARD_CONNECT: '%s' was left by another user: reset", n);
              r = SCardReconnect(layer, share, preferred, SCARD_RESET_CARD, &active);
              if (r != SCARD_S_SUCCESS) SCardDisconnect(layer, SCARD_LEAVE_CARD);
            }
            PutU32(p, r);
            if (r != SCARD_S_SUCCESS) return;
            PutU32(p + 4, layer);  // replaced by the daemon's handle below
            PutU32(p + 8, active);
          },
          [this, h, uid](std::uint8_t* p) {
            // The context may have been released or found dead meanwhile, and the record is then
            // gone. A connection that failed has its record removed below.
            auto it = cards_.find(h);
            const bool kept = it != cards_.end() && contexts_.count(it->second.hContext);
            if (GetU32(p) == SCARD_S_SUCCESS && it != cards_.end() &&
                readerStatus(it->second.reader)) {
              // The card is this uid's now, with whatever it is given.
              CardUse& use = cardUse_[it->second.reader];
              use.uid = uid;
              use.dirty = true;
              use.idleSince = 0;
            }
            if (GetU32(p) != SCARD_S_SUCCESS || !kept) {
              const SCARDHANDLE layer = GetU32(p) == SCARD_S_SUCCESS ? GetU32(p + 4) : 0;
              // Its context went meanwhile: the new handle goes too, and
              // with it the card's state when no other handle is there.
              if (layer) {
                const std::string reader = it != cards_.end() ? it->second.reader : std::string();
                bool others = false;
                for (const auto& [o, c] : cards_) others |= o != h && c.reader == reader;
                disconnectLater(reader, layer, others ? SCARD_LEAVE_CARD : SCARD_RESET_CARD);
              }
              if (it != cards_.end()) {
                if (contexts_.count(it->second.hContext))
                  contexts_[it->second.hContext].cards.erase(h);
                cards_.erase(it);
              }
              // The layer's handle and the protocol must not reach the client in a failed reply.
              std::memset(p + 4, 0, 8);
              if (GetU32(p) == SCARD_S_SUCCESS) PutU32(p, SCARD_E_INVALID_HANDLE);
              return After::Close;
            }
            it->second.layer = GetU32(p + 4);
            it->second.active = GetU32(p + 8);
            it->second.pending = false;
            // The client is given the daemon's random handle; the layer's own stays in the record.
            PutU32(p + 4, h);
            return After::Close;
          });
      // later refused because of the job limit, so no then step will come to clear the record made
      // above.
      if (a != After::Pending) {
        // Refused before it left: no handle.
        contexts_[handle].cards.erase(h);
        cards_.erase(h);
      }
      return a;
    }
    case MSG_SCARD_DISCONNECT: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      DWORD disposition = GetU32(req + 4);
      if (!validDisposition(disposition)) return rv(SCARD_E_INVALID_VALUE);
      if (disposition == SCARD_EJECT_CARD) disposition = SCARD_RESET_CARD;  // a token cannot eject
      if (ReaderStatus* r = readerStatus(card->reader);
          r && r->active && r->holder != card->layer && disposition != SCARD_LEAVE_CARD) {
        // Another handle's transaction: the card is not reset under it.
        l_log_line(3,
                   "MSG_SCARD_DISCONNECT: hCard=0x%08X, reader held by another handle, "
                   "disposition %u refused",
                   handle, disposition);
        return rv(SCARD_E_SHARING_VIOLATION);
      }
      // Copied before forgetCard erases the record that card points to.
      const SCARDHANDLE layer = card->layer;
      const std::string reader = card->reader;
      stamp(card->hContext);
      // The handle is void from now on, before the reader has answered, so a second DISCONNECT
      // gets an invalid handle error. A transaction it held ends here too.
      forgetCard(handle, false);
      // The reply is the layer's: a reset that failed is not reported done.
      return later(
          reader,
          [layer, disposition](const std::uint8_t*, std::uint8_t* p) {
            PutU32(p, SCardDisconnect(layer, disposition));
          },
          [this, reader, disposition](std::uint8_t* p) {
            auto use = cardUse_.find(reader);
            if (use != cardUse_.end() && disposition != SCARD_LEAVE_CARD &&
                GetU32(p) == SCARD_S_SUCCESS)
              use->second.dirty = false;
            return After::Close;
          });
    }
    case MSG_SCARD_STATUS: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      stamp(card->hContext);
      // The work gets the handle's value and not the record, which may go while the job waits.
      // There is no sharing check: status may be asked while another client holds the reader.
      const SCARDHANDLE layer = card->layer;
      return later(card->reader, [layer](const std::uint8_t*, std::uint8_t* p) {
        char name[kNameField] = {};
        DWORD nameLen = sizeof name;
        std::uint8_t atr[kAtrField] = {};
        DWORD atrLen = sizeof atr;
        DWORD state = 0, protocol = 0;
        const ScardResult r = SCardStatus(layer, name, &nameLen, &state, &protocol, atr, &atrLen);
        if (r == SCARD_S_SUCCESS) {
          std::memcpy(p + status::kName, name, std::min<std::size_t>(nameLen, kNameField));
          PutU32(p + status::kNameLen, nameLen);
          PutU32(p + status::kState, state);
          PutU32(p + status::kProtocol, protocol);
          std::memcpy(p + status::kAtr, atr, std::min<std::size_t>(atrLen, kAtrField));
          PutU32(p + status::kAtrLen, atrLen);
        }
        PutU32(p, r);
      });
    }
    case MSG_SCARD_TRANSMIT: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      const std::uint32_t length = GetU32(req + transmit::kLength);
      // The length is the client's word. Beyond 1024 the layer would read past the data field.
      if (length > kBufferField) return rv(SCARD_E_INVALID_PARAMETER);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      const SCARDHANDLE layer = card->layer;
      const DWORD active = card->active;
      return later(card->reader, [layer, active, length](const std::uint8_t* q, std::uint8_t* p) {
        // The reply's data field has as much room as the request's, 1024 bytes, and the layer is
        // told so.
        DWORD recvLen = kBufferField;
        const ScardResult r = SCardTransmit(
            layer, active == SCARD_PROTOCOL_T0 ? &g_rgSCardT0Pci : &g_rgSCardT1Pci,
            q + transmit::kData, length, nullptr, p + transmit::kData, &recvLen);
        PutU32(p, r);
        if (r != SCARD_S_SUCCESS) {
          // A failed exchange may have left part of an answer in the field; it is cleared and the
          // length stays 0.
          std::memset(p + transmit::kData, 0, kBufferField);
          return;
        }
        l_log_line(1, "MSG_SCARD_TRANSMIT: cbRecvLength=0x%08X", recvLen);
        PutU32(p + transmit::kLength, recvLen);
      });
    }
    case MSG_SCARD_BEGIN_TRANSACTION:
    case MSG_SCARD_END_TRANSACTION: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      stamp(card->hContext);
      DWORD resets = SCARD_LEAVE_CARD;  // END's disposition, when it resets
      if (id == MSG_SCARD_END_TRANSACTION) {
        const std::uint32_t d = GetU32(req + 4);
        if (!validDisposition(d)) return rv(SCARD_E_INVALID_VALUE);
        if (d != SCARD_LEAVE_CARD) {
          // Only the holder resets the card; others get what END gives them.
          const ReaderStatus* r = readerStatus(card->reader);
          // Checked before anything is posted, because the reset itself happens in the work step,
          // ahead of endTransaction's own checks.
          if (!r || !r->active) return rv(SCARD_E_NOT_TRANSACTED);
          if (r->holder != card->layer) return rv(SCARD_E_SHARING_VIOLATION);
          // SCARD_EJECT_CARD becomes a reset, as in DISCONNECT.
          resets = d == SCARD_UNPOWER_CARD ? SCARD_UNPOWER_CARD : SCARD_RESET_CARD;
        }
      }
      const SCARDHANDLE layer = card->layer;
      const DWORD share = card->share, protocol = card->active;
      // The card is asked first (on its reader's thread); the reader's
      // transaction is then taken or given back here. The reader's name
      // goes between the two steps after the reply's payload (not sent).
      const std::size_t note = kReplySize[id];
      // The reply payload is 4 bytes, so the name starts at p + 4 and the buffer has 1 + 4 + 128 =
      // 133 bytes, of which 5 are sent.
      return later(
          card->reader,
          [layer, note, resets, share, protocol](const std::uint8_t*, std::uint8_t* p) {
            if (resets != SCARD_LEAVE_CARD) {
              DWORD active = 0;
              // The reset happens while the transaction is still held, so the next waiter gets the
              // card after it and not before.
              const ScardResult r = SCardReconnect(layer, share, protocol, resets, &active);
              if (r != SCARD_S_SUCCESS) {
                PutU32(p, r);
                return;
              }
            }
            char buf[kNameField] = {};
            DWORD len = sizeof buf;
            std::uint8_t atr[kAtrField];
            DWORD atrLen = sizeof atr;
            DWORD state = 0, protocol = 0;
            const ScardResult r = SCardStatus(layer, buf, &len, &state, &protocol, atr, &atrLen);
            PutU32(p, r);
            if (r == SCARD_S_SUCCESS)
              std::memcpy(p + note, buf, std::min<std::size_t>(strnlen(buf, sizeof buf), kMaxNameLength));
          },
          [this, fd, uid, pid, id, handle, note, resets](std::uint8_t* p) {
            const char* at = reinterpret_cast<const char*>(p + note);
            const std::string name(at, strnlen(at, kMaxNameLength));
            // Saved before the field is set back to success; beginTransaction and endTransaction
            // write the final result there.
            const ScardResult r = GetU32(p);
            PutU32(p, SCARD_S_SUCCESS);
            if (resets != SCARD_LEAVE_CARD) {
              auto use = cardUse_.find(name);
              if (r == SCARD_S_SUCCESS && use != cardUse_.end()) use->second.dirty = false;
              if (r != SCARD_S_SUCCESS) {
                // The reset failed: the failure is the answer, and the
                // transaction stays with its holder (no one else gets a card
                // that may hold its state; a card that left ends it).
                PutU32(p, r);
                return After::Close;
              }
            }
            return id == MSG_SCARD_BEGIN_TRANSACTION
                       ? beginTransaction(fd, uid, pid, handle, r, name, p)
                       : endTransaction(uid, pid, handle, r, name, p);
          },
          kMaxNameLength + 1);
    }
    case MSG_SCARD_RECONNECT: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      const DWORD share = GetU32(req + reconnect::kShare);
      const DWORD preferred = GetU32(req + reconnect::kPreferred);
      const DWORD initialization = GetU32(req + reconnect::kInitialization);
      if (!validShare(share) || !validDisposition(initialization)) return rv(SCARD_E_INVALID_VALUE);
      // Its own handle is left out of the comparison, so a sole user can switch to exclusive; with
      // another handle on the reader that is refused.
      if (exclusiveConflict(card->reader, share, handle)) return rv(SCARD_E_SHARING_VIOLATION);
      const SCARDHANDLE layer = card->layer;
      return later(
          card->reader,
          [layer, share, preferred, initialization](const std::uint8_t*, std::uint8_t* p) {
            DWORD active = 0;
            const ScardResult r = SCardReconnect(layer, share, preferred, initialization, &active);
            PutU32(p, r);
            if (r == SCARD_S_SUCCESS) PutU32(p + 4, active);
          },
          [this, handle, share, preferred](std::uint8_t* p) {
            if (GetU32(p) != SCARD_S_SUCCESS) return After::Close;
            // The record follows the new mode once the layer has agreed; after a failure the old
            // share mode and protocol stay in force. The client may have gone meanwhile, and then
            // there is nothing to update.
            auto it = cards_.find(handle);
            if (it != cards_.end()) {
              it->second.share = share;
              it->second.preferred = preferred;
              it->second.active = GetU32(p + 4);
            }
            return After::Close;
          });
    }
    case MSG_SCARD_CONTROL: {
      CardRecord* card = cardFor(handle, uid, pid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      const std::uint32_t length = GetU32(req + control::kLength);
      if (length > kBufferField) return rv(SCARD_E_INVALID_PARAMETER);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      const SCARDHANDLE layer = card->layer;
      return later(card->reader, [layer, length](const std::uint8_t* q, std::uint8_t* p) {
        DWORD returned = 0;
        const ScardResult r =
            SCardControl132(layer, GetU32(q + control::kCode), q + control::kData, length,
                            p + control::kReplyData, kBufferField, &returned);
        PutU32(p, r);
        if (r != SCARD_S_SUCCESS) {
          std::memset(p + control::kReplyData, 0, kBufferField);
          return;
        }
        // The reply's data starts at 4 and its length stands at 1028; the length is capped at the
        // 1024 bytes there are.
        PutU32(p + control::kReplyLength, std::min<DWORD>(returned, kBufferField));
      });
    }
    default: return rv(SCARD_E_UNEXPECTED);
  }
}

// Re-reads the layer's reader list into cachedList_ and tells whether it differs, in which case
// the caller updates the table. Unless forced, a read less than kReaderCacheMs old is good enough
// and the result is false.
bool Daemon::readersChanged(bool force) {
  const std::uint64_t now = clock().elapsedMs();
  if (!force && cacheRead_ && now - cacheTime_ < kReaderCacheMs) {
    l_log_line(5, "readersChanged(): using cached readers list");
    return false;
  }
  // Set before the read, so a failed read also counts and unforced calls do not hammer a failing
  // layer.
  cacheTime_ = now;
  cacheRead_ = true;
  // The whole list, however long: what fits the wire is decided when it is
  // sent.
  std::vector<char> buf(static_cast<std::size_t>(CSCardContext::kMaxReaders) *
                            (kMaxNameLength + 1) + 1);
  DWORD len = 0;
  auto list = [&] {
    // If the buffer is too small, len comes back with the size needed and the second try uses it.
    // A list that grows again in between ends as insufficient buffer.
    for (int tries = 0; tries < 2; ++tries) {
      len = static_cast<DWORD>(buf.size());
      if (!global_) return SCARD_E_INVALID_HANDLE;
      const ScardResult r = SCardListReaders(global_, nullptr, buf.data(), &len);
      if (r != SCARD_E_INSUFFICIENT_BUFFER || len <= buf.size()) return r;
      buf.resize(len);
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
  };
  ScardResult rv = list();
  // Other errors are taken as a broken context: make a new one and read once more. A list that
  // does not fit or is empty is no reason for that.
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE &&
      rv != SCARD_E_INSUFFICIENT_BUFFER) {
    establishGlobal();
    rv = list();
  }
  // A list shorter than 2 bytes has no name in it, just terminators.
  if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && len < 2)) {
    const bool was = !cachedList_.empty();
    cachedList_.clear();
    if (was) l_log_line(3, "readersChanged(): reader list changed, now EMPTY");
    return was;
  }
  // Moved on by each read that does not come back empty. With grace_ 60 it lies (60 * 10 + 20) *
  // 1000 = 620000 ms ahead.
  nextExitTimeout_ = clock().elapsedMs() + (static_cast<std::uint64_t>(grace_) * 10 + 20) * 1000;
  if (rv != SCARD_S_SUCCESS) {
    // The cache is emptied but no change is reported, so a passing error does not end the
    // transactions in readers_. The next read that finds readers differs from the empty cache and
    // reports a change.
    cachedList_.clear();
    l_log_line(1, "readersChanged(): SCardListReaders() error: 0x%08X", rv);
    return false;
  }
  const std::string names(buf.data(), std::min<std::size_t>(len, buf.size()));
  if (names == cachedList_) return false;
  cachedList_ = names;
  l_log_line(3, "readersChanged(): reader list changed");
  return true;
}

// Rebuilds readers_ from cachedList_. With keepLive a reader still listed keeps its holder, its
// waiters and its probing flag; without it the table starts afresh and waiters are sent an error.
void Daemon::update_reader_status(bool keepLive) {
  std::vector<std::string> names;
  if (cachedList_.size() > 2) {
    // The list is names with a NUL after each and one more at the end: A, NUL, B, NUL, NUL gives A
    // and B, and the empty name stops the loop.
    for (std::size_t at = 0; at < cachedList_.size() && cachedList_[at];) {
      const std::size_t end = cachedList_.find('\0', at);
      names.push_back(cachedList_.substr(at, end - at));
      at = end == std::string::npos ? cachedList_.size() : end + 1;
    }
  }
  std::vector<ReaderStatus> next;
  for (const auto& n : names) {
    ReaderStatus r;
    r.name = n;
    if (keepLive) {
      // Moved and not copied: the queued sockets must have one owner, and the loop below would
      // otherwise send an error to waiters that stay.
      if (ReaderStatus* old = readerStatus(n)) r = std::move(*old);
    }
    next.push_back(std::move(r));
  }
  // A reader that left takes what was known of its card along.
  for (auto it = cardUse_.begin(); it != cardUse_.end();)
    it = std::find(names.begin(), names.end(), it->first) == names.end() ? cardUse_.erase(it)
                                                                         : std::next(it);
  // Waiters not carried over are told, as when their holder vanishes: the
  // reader is gone, or its cards were reset.
  for (auto& r : readers_) {
    const bool gone = std::find(names.begin(), names.end(), r.name) == names.end();
    std::uint8_t msg[5] = {MSG_SCARD_END_TRANSACTION};
    PutU32(msg + 1, gone ? SCARD_E_READER_UNAVAILABLE : SCARD_W_RESET_CARD);
    for (auto& p : r.queue) {
      (void)::send(p.sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      closeSocket(p.sock);
    }
    r.queue.clear();
  }
  readers_ = std::move(next);
  // A reader that left keeps no thread: names come and go for weeks.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->first.empty() || readerStatus(it->first)) {
      ++it;
      continue;
    }
    // Destroying the worker here would join its thread and hold up the loop until its device work
    // ends. finishJobs drops it once it is idle.
    retired_.push_back(std::move(it->second));
    it = workers_.erase(it);
  }
}

// Removes a card's record, its entry in the owner's set and a transaction it holds, and returns
// what should be done with the card. The record is erased before readerHasCards is asked, so the
// answer is about the other handles. Waiters are not served here; that comes with the next
// serveWaiters for the reader.
DWORD Daemon::forgetCard(std::uint32_t hCard, bool clientGone) {
  auto it = cards_.find(hCard);
  if (it == cards_.end()) {
    l_log_line(1, "forgetCard: WARNING: handle not found: 0x%08X", hCard);
    return SCARD_LEAVE_CARD;
  }
  // A copy, as the fields are needed after the erase.
  const CardRecord card = it->second;
  cards_.erase(it);
  if (auto owner = contexts_.find(card.hContext); owner != contexts_.end())
    owner->second.cards.erase(hCard);
  bool held = false;
  if (ReaderStatus* r = readerStatus(card.reader);
      r && r->active && card.layer && r->holder == card.layer) {
    r->active = false;
    r->holder = 0;
    held = true;
    l_log_line(3, "forgetCard: transaction held by this handle released");
  }
  // The client is still there and chose its own disposition, so the result matters just for
  // clients that went.
  if (!clientGone) return SCARD_LEAVE_CARD;
  // What a client that went held is reset, as is the card it leaves with
  // no handle on it: no one else can lose anything by that.
  return held || card.share == SCARD_SHARE_EXCLUSIVE || !readerHasCards(card.reader)
             ? SCARD_RESET_CARD
             : SCARD_LEAVE_CARD;
}

void Daemon::close_all_context_handles(ClientContext& ctx) {
  // A copy of the set, because forgetCard erases from ctx.cards while the loop runs.
  const std::set<std::uint32_t> cards = ctx.cards;
  for (std::uint32_t h : cards) {
    auto it = cards_.find(h);
    if (it == cards_.end()) continue;
    const std::string reader = it->second.reader;
    const SCARDHANDLE layer = it->second.layer;
    // Take a client with two shared handles on one reader and no transaction: the first goes with
    // SCARD_LEAVE_CARD because the second is still there, the second with SCARD_RESET_CARD.
    const DWORD disposition = forgetCard(h, true);
    // A CONNECT still at its reader is dropped when it comes back.
    if (layer) disconnectLater(reader, layer, disposition);
  }
  ctx.cards.clear();
}

// Resets the cards of all clients, while their contexts stay. A CONNECT still at its reader has no
// layer handle yet; its then step finds the record gone and disconnects what it got.
void Daemon::close_all_scard_handles() {
  for (auto& [h, c] : cards_)
    if (c.layer) disconnectLater(c.reader, c.layer, SCARD_RESET_CARD);
  cards_.clear();
  for (auto& [h, c] : contexts_) c.cards.clear();
}

bool Daemon::readerHasCards(const std::string& reader) const {
  for (const auto& [h, c] : cards_)
    if (c.reader == reader) return true;
  return false;
}

// Called from time to time: powers down a card that nobody has a handle on, so that what its last
// user unlocked does not stay. A power-down that fails leaves dirty set, and a later pass tries
// again.
void Daemon::powerDownIdleCards() {
  const std::uint64_t now = clock().elapsedMs();
  for (auto& entry : cardUse_) {
    const std::string name = entry.first;  // the work below keeps its own copy
    CardUse& use = entry.second;
    const ReaderStatus* r = readerStatus(name);
    if (!use.dirty || use.poweringDown || !r || r->active || readerHasCards(name)) {
      // In use, held, already going down or with nothing to clear: the idle time starts over.
      use.idleSince = 0;
      continue;
    }
    // The time runs from the first pass that finds the card idle, not from the disconnect itself.
    // 0 means not idle, so a clock at 0 is stored as 1.
    if (use.idleSince == 0) use.idleSince = std::max<std::uint64_t>(now, 1);
    if (now - use.idleSince < kIdlePowerDownMs) continue;
    postPowerDown(name);
  }
}

// Closes the clients' handles and powers down their cards, waiting up to guardMs. True needs both:
// no job left in flight and no card still marked dirty.
bool Daemon::powerDownAll(std::uint32_t guardMs) {
  std::set<std::string> readers;
  for (const auto& [h, c] : cards_) {
    // The card is left as it is here because the power-down posted below follows on the same
    // reader's thread, after this job.
    if (c.layer) disconnectLater(c.reader, c.layer, SCARD_LEAVE_CARD);
    readers.insert(c.reader);
  }
  cards_.clear();
  for (auto& [h, c] : contexts_) c.cards.clear();
  for (const auto& [name, use] : cardUse_)
    if (use.dirty) readers.insert(name);
  for (const std::string& name : readers) {
    auto use = cardUse_.find(name);
    // Skipped for a reader that has left and for one whose power-down is already on its way;
    // waitJobs waits for the latter too.
    if (readerStatus(name) && (use == cardUse_.end() || !use->second.poweringDown))
      postPowerDown(name);
  }
  const bool done = waitJobs(guardMs);
  bool clean = true;
  for (const auto& [name, use] : cardUse_) clean &= !use.dirty;
  return done && clean;
}

// Powering down needs a handle, so the work connects in shared mode and disconnects with
// SCARD_UNPOWER_CARD. poweringDown keeps a second job from being posted until the then step clears
// it.
void Daemon::postPowerDown(const std::string& name) {
  CardUse& use = cardUse_[name];
  use.poweringDown = true;
  auto job = std::make_shared<Job>();
  job->reply.assign(1 + 4, 0);
  const SCARDCONTEXT global = global_;
  job->work = [global, name](const std::uint8_t*, std::uint8_t* p) {
    SCARDHANDLE layer = 0;
    DWORD active = 0;
    ScardResult r = SCardConnect(global, name.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &layer, &active);
    if (r == SCARD_S_SUCCESS) r = SCardDisconnect(layer, SCARD_UNPOWER_CARD);
    PutU32(p, r);
  };
  job->then = [this, name](std::uint8_t* p) {
    auto u = cardUse_.find(name);
    // The reader left meanwhile and its entry went with it.
    if (u == cardUse_.end()) return After::Close;
    u->second.poweringDown = false;
    // No card, or a card powered down: nothing of the last client is left.
    const ScardResult r = GetU32(p);
    if (r == SCARD_S_SUCCESS || r == SCARD_E_NO_SMARTCARD || r == SCARD_W_REMOVED_CARD) {
      u->second.dirty = false;
      l_log_line(3, "powerDownIdleCards: '%s' powered down", name.c_str());
    } else {
      l_log_line(1, "powerDownIdleCards: '%s' not powered down: 0x%08X", name.c_str(), r);
    }
    return After::Close;
  };
  post(name, std::move(job));
}

// Drops at most one client per call, since the erase ends the iterator; further ones wait for the
// next call.
void Daemon::handle_dead_clients() {
  const std::uint64_t now = clock().elapsedMs();
  for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
    ClientContext& c = it->second;
    // An open connection is not enough: with grace_ 60 a context goes after 60 * 1000 * 1000 ms,
    // nearly 17 hours, without a request that stamps it.
    const bool idle = now - c.lastActivity > static_cast<std::uint64_t>(grace_) * 1000 * 1000;
    if (!idle && !readable(c.sock)) continue;
    l_log_line(3, "handle_dead_clients(): erasing client sock=%d, hCtx=0x%08X", c.sock, it->first);
    close_all_context_handles(c);
    closeSocket(c.sock);
    contexts_.erase(it);
    return;
  }
}

// Called from time to time for what no request triggers: waiters whose client went, holders whose
// card went, and readers freed by forgetCard.
void Daemon::handle_blocked_transactions() {
  for (auto& r : readers_) {
    for (auto it = r.queue.begin(); it != r.queue.end(); ++it) {
      if (!readable(it->sock)) continue;
      l_log_line(3, "erasing transaction sock=%d", it->sock);
      closeSocket(it->sock);
      r.queue.erase(it);
      // One waiter per reader and call, as the erase ends the iterator.
      break;
    }
    // The holder's card is asked on its reader's thread, once at a time
    // and only when that thread has nothing else to do.
    if (r.active && !r.probing) {
      auto w = workers_.find(r.name);
      if (!workersOn_ || w == workers_.end() || w->second->idle()) {
        // Set before post, because without workers the then step has already cleared it when post
        // returns.
        r.probing = true;
        auto job = std::make_shared<Job>();
        job->reply.assign(1 + 8, 0);
        // The probe remembers whom it asked about. By the time it is back the reader may have
        // another holder, and the result must not end that one's transaction.
        const SCARDHANDLE holder = r.holder;
        job->work = [holder](const std::uint8_t*, std::uint8_t* p) {
          char name[kNameField];
          DWORD nameLen = sizeof name;
          std::uint8_t atr[kAtrField];
          DWORD atrLen = sizeof atr;
          DWORD state = 0, protocol = 0;
          PutU32(p, SCardStatus(holder, name, &nameLen, &state, &protocol, atr, &atrLen));
          PutU32(p + 4, atrLen);
        };
        const std::string name = r.name;
        job->then = [this, name, holder](std::uint8_t* p) {
          ReaderStatus* rs = readerStatus(name);
          if (!rs) return After::Close;
          rs->probing = false;
          const ScardResult rv = GetU32(p);
          // A card reset under its holder is still there: the holder
          // reconnects and keeps its transaction.
          const bool gone = rv == SCARD_S_SUCCESS ? GetU32(p + 4) == 0 : rv != SCARD_W_RESET_CARD;
          if (rs->active && rs->holder == holder && gone) {
            rs->active = false;
            rs->holder = 0;
            std::uint8_t msg[5] = {MSG_SCARD_END_TRANSACTION};
            // A status that succeeds with no ATR also means the card is gone, but its code is
            // success; the waiters are sent SCARD_E_UNEXPECTED instead, or they would take it for
            // no error.
            PutU32(msg + 1, rv != SCARD_S_SUCCESS ? rv : SCARD_E_UNEXPECTED);
            for (auto& q : rs->queue) {
              (void)::send(q.sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
              closeSocket(q.sock);
            }
            rs->queue.clear();
          }
          serveWaiters(*rs);
          return After::Close;
        };
        post(r.name, std::move(job));
      }
    }
    serveWaiters(r);
  }
}

// Gives a free reader to the waiter that came first. Sending the 5 bytes is the grant: if they do
// not all go out, that waiter is skipped and the next one tried, so a client that left does not
// block the queue. The socket is closed in both cases, as its one request is answered.
void Daemon::serveWaiters(ReaderStatus& r) {
  while (!r.active && !r.queue.empty()) {
    Pending p = r.queue.front();
    r.queue.pop_front();
    std::uint8_t msg[5] = {MSG_SCARD_BEGIN_TRANSACTION, 0, 0, 0, 0};
    const ssize_t sent = ::send(p.sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(sizeof msg)) {
      r.active = true;
      r.holder = p.layer;
      l_log_line(3, "handle_blocked_transactions(): transaction UNBLOCKED on socket %d", p.sock);
    } else {
      l_log_line(1,
                 "handle_blocked_transactions(): ERROR unblocking transaction on socket %d, "
                 "sentLen=%zd, errno=%d, '%s'",
                 p.sock, sent, errno, std::strerror(errno));
    }
    closeSocket(p.sock);
  }
}

void Daemon::logTransactions() const {
  l_log_line(3, "** EXIT ** existing scard handles: %zu", cards_.size());
  for (const auto& r : readers_)
    l_log_line(3, "** EXIT ** existing transactions for reader '%s': %zu", r.name.c_str(),
               r.queue.size() + (r.active ? 1 : 0));
}

// Closes the sockets of contexts and waiters without a word to them and drops the records. Layer
// handles are not disconnected here; powerDownAll and close_all_scard_handles do that while the
// records still exist.
void Daemon::clearAll() {
  for (auto& [h, c] : contexts_) closeSocket(c.sock);
  contexts_.clear();
  cards_.clear();
  for (auto& r : readers_)
    for (auto& p : r.queue) closeSocket(p.sock);
  readers_.clear();
}

}  // namespace kelpie
