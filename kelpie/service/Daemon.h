// The daemon's side of the socket protocol: client contexts and card
// handles of its own (random values, never 0, mapped onto the layer's
// handles of its one global context), reader transactions as a queue per
// reader, and the housekeeping of the main loop.
//
// Every client is known by the uid and process of its connection
// (SO_PEERCRED): a request naming a context or card handle made by another
// process, or whose process has gone, gets SCARD_E_INVALID_HANDLE.
// Accepted connections wait in a set that the main
// loop polls beside the listening socket; their bytes are read as they come
// and nothing waits on one of them, so silent connections never hold up
// the others. With useWorkers (the program), nothing waits on a device
// either: a request that reaches a device runs on its reader's own thread
// and its reply goes when that work is done, so a silent device holds up
// only the clients of its reader (in-flight requests are bounded per uid). Each request must arrive whole within kReceiveTimeoutMs of
// its accept, else the connection is closed; a wrong id or a short request
// closes it without a reply. Waiting connections are bounded per uid and in
// all (the oldest unfinished one goes first); complete requests are served
// one per call, the uid served longest ago first. Contexts, card handles and queued
// transactions are bounded per uid (SCARD_E_NO_MEMORY past the bound).
// A transaction is ended only by its holder; while it is held, TRANSMIT,
// CONTROL and RECONNECT from other contexts get SCARD_E_SHARING_VIOLATION,
// so does a CONNECT that would power the card or give it another protocol,
// and a DISCONNECT of another handle that would reset the card.
// A CONNECT or RECONNECT with SCARD_SHARE_EXCLUSIVE is refused with
// SCARD_E_SHARING_VIOLATION while another handle (of any client) is on the
// reader, and every other CONNECT while an exclusive handle is there; share
// modes and dispositions outside the PC/SC values get SCARD_E_INVALID_VALUE.
// An END hands the reader to the first waiter at once. Waiters dropped
// when the reader table is rebuilt get 0A and SCARD_E_READER_UNAVAILABLE
// (their reader left) or SCARD_W_RESET_CARD, never a silent close.
//
// What a client leaves is reset. A disposition of RESET, UNPOWER or EJECT
// (a token cannot eject: it is reset) at END or DISCONNECT resets the card,
// or the request fails with the layer's error. A client that releases its
// context, drops its connection or dies has its transaction and exclusive
// handles reset, and so is the card whose last handle goes with it. A card
// no handle has been on for kIdlePowerDownMs is powered down, and at the
// stop (powerDownAll) every card a client may have left something on. Its
// time-outs run on the monotonic clock. A reader one
// uid has handles on is refused to every other uid (SCARD_E_SHARING_VIOLATION);
// the first CONNECT of another uid resets a card left powered by the last.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "WinScard.h"

namespace kelpie {

class Daemon {
 public:
  static constexpr std::uint32_t kReceiveTimeoutMs = 500;
  static constexpr std::uint32_t kSendTimeoutMs = 500;
  static constexpr std::uint32_t kRequestPauseMs = 10;
  static constexpr std::uint32_t kEndPauseMs = 50;
  static constexpr std::uint64_t kReaderCacheMs = 2000;
  static constexpr std::size_t kMaxContextsPerUid = 64;
  static constexpr std::size_t kMaxCardsPerUid = 256;
  static constexpr std::size_t kMaxWaitersPerUid = 64;
  static constexpr std::size_t kMaxIncomingPerUid = 64;
  static constexpr std::size_t kMaxIncoming = 512;
  static constexpr std::size_t kMaxAcceptsPerCall = 64;
  static constexpr std::uint32_t kAcceptHoldMs = 100;  // after running out of descriptors
  static constexpr std::size_t kMaxJobsPerUid = 64;      // requests at their readers
  static constexpr std::uint64_t kIdlePowerDownMs = 2000;  // a card without handles

  explicit Daemon(int graceSeconds);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Accepts the connections waiting on the listening socket (at most
  // kMaxAcceptsPerCall) into the set of incoming connections.
  void acceptConnections(int listenSocket);
  // Takes over a connected socket into the incoming set and reads what has
  // arrived on it; closed at once when its peer is unknown.
  void addConnection(int fd);
  // The incoming connections still reading, to poll for POLLIN.
  void appendIncoming(std::vector<pollfd>* fds) const;
  // Reads what arrived on an incoming connection.
  void onIncoming(int fd);
  // Closes the incoming connections whose request is overdue.
  void expireIncoming();
  // Serves one complete request (its connection then closed, or kept as a
  // liveness channel or a waiting transaction); false when none is ready.
  bool serveReady();
  // Milliseconds the loop may wait: 0 when a request is ready, else up to
  // the next incoming deadline, at most limitMs.
  int pollTimeoutMs(int limitMs);
  // False while accepting is held back after running out of descriptors.
  bool accepting();
  std::size_t incomingCount() const { return incoming_.size(); }
  // A connection whose request is already there or follows: added, and
  // served when complete.
  void serveConnection(int fd);

  // The global context and the reader status table, at start.
  void start();
  bool readersChanged(bool force);
  // Rebuilds the reader table from the cached list. keepLive: readers
  // still listed keep their transaction and queue (a request saw a new
  // list); else every waiter is dropped.
  void update_reader_status(bool keepLive = false);
  void handle_blocked_transactions();
  void handle_dead_clients();
  void close_all_scard_handles();
  // Powers down each card no handle has been on for kIdlePowerDownMs.
  void powerDownIdleCards();
  // The stop: every card handle is dropped and every card a client may
  // have left its state on is powered down, waiting at most guardMs for
  // the readers' work; whether it was all done.
  bool powerDownAll(std::uint32_t guardMs);

  // Device work off the loop: each reader gets a thread of its own that
  // runs the requests reaching its device in order, so a silent or slow
  // device holds up only the clients of its reader; the reply goes when
  // the loop next calls finishJobs(). Off (the default), that work runs at
  // once inside serveReady().
  void useWorkers(bool on);
  // Readable when reader threads have finished work (for the loop's poll).
  int completionFd() const { return wake_[0]; }
  // Sends the replies of finished work and updates the records.
  void finishJobs();
  // Finishes work until none is left, at most guardMs; whether none is.
  bool waitJobs(std::uint32_t guardMs);
  std::size_t jobsInFlight() const { return jobsInFlight_; }

  bool hasContexts() const { return !contexts_.empty(); }
  // When, on the monotonic clock (ms), the daemon has been without a
  // reader too long.
  std::uint64_t nextExitTimeout() const { return nextExitTimeout_; }
  std::size_t cardCount() const { return cards_.size(); }
  std::size_t contextCount() const { return contexts_.size(); }
  // The exit steps: logs and drops every client record, closing sockets.
  void clearAll();
  void logTransactions() const;

 private:
  struct ClientContext {
    int sock = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    std::uint32_t channel = 0;
    std::set<std::uint32_t> cards;
    std::uint64_t lastActivity = 0;  // monotonic ms
  };
  struct CardRecord {
    std::string reader;
    DWORD share = 0, preferred = 0, active = 0;
    SCARDHANDLE layer = 0;
    std::uint32_t hContext = 0;
    bool pending = false;  // its CONNECT is still at the reader
  };
  struct Pending {
    int sock = -1;
    std::string reader;
    SCARDHANDLE layer = 0;
    uid_t uid = 0;
  };
  struct ReaderStatus {
    std::string name;
    bool active = false;
    SCARDHANDLE holder = 0;
    std::deque<Pending> queue;
    bool probing = false;  // the holder's card is being asked
  };
  // A reader's card as the last client left it, kept while the reader is
  // listed: whose it was, and whether it may still hold that client's
  // state (a verified PIN, a chosen key).
  struct CardUse {
    uid_t uid = 0;
    bool dirty = false;
    bool poweringDown = false;
    std::uint64_t idleSince = 0;  // elapsed ms when its last handle went; 0 while used
  };
  // Close: reply and close; KeepOpen: the connection waits (a context, a
  // queued transaction); Pending: the reply comes when the reader's work
  // is done.
  enum class After { Close, KeepOpen, Pending };
  using Work = std::function<void(const std::uint8_t* request, std::uint8_t* reply)>;
  using Then = std::function<After(std::uint8_t* reply)>;
  // A request at its reader: payload in, id and payload out (reply may
  // hold a note after what is sent). Both are wiped when it goes.
  struct Job {
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();
    int fd = -1;  // -1: housekeeping, no reply
    uid_t uid = 0;
    std::vector<std::uint8_t> request, reply;
    std::size_t sendSize = 0;
    Work work;
    Then then;
  };
  class Worker;
  // A request may carry a PIN or key data: its bytes are wiped when it goes.
  struct Incoming {
    Incoming() = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming();
    uid_t uid = 0;
    pid_t pid = 0;
    std::uint64_t deadline = 0;
    std::uint64_t order = 0;
    std::vector<std::uint8_t> request;  // id and payload, sized once the id came
    std::size_t got = 0;
    bool complete = false;
  };

  // Reads without waiting; false when the connection was closed.
  bool readIncoming(int fd, Incoming& in);
  void dropIncoming(int fd);
  // Makes room for one more connection of uid; false when there is none.
  bool roomFor(uid_t uid);

  After dispatch(int fd, uid_t uid, pid_t pid, std::uint8_t id, const std::uint8_t* req,
                 std::uint8_t* reply);
  // The record when the handle was made by this uid's process and that
  // process still holds its context's connection; else null.
  ClientContext* contextFor(std::uint32_t hContext, uid_t uid, pid_t pid);
  CardRecord* cardFor(std::uint32_t hCard, uid_t uid, pid_t pid);
  // A new handle value for a context or a card: random, never 0, unused;
  // 0 when no random bytes could be had.
  std::uint32_t newHandle() const;
  // Drops a card handle of the records, ending the transaction it holds;
  // the disposition to disconnect its layer handle with: LEAVE, unless
  // clientGone (its client released its context or went) and it held the
  // transaction, was exclusive or was the card's last handle: RESET.
  DWORD forgetCard(std::uint32_t hCard, bool clientGone);
  bool readerHasCards(const std::string& reader) const;
  void stamp(std::uint32_t hContext);
  ReaderStatus* readerStatus(const std::string& name);
  std::uint32_t holderContext(SCARDHANDLE layer) const;
  bool sharingViolation(const CardRecord& card);
  // Whether a handle other than except on reader is exclusive, or share
  // is exclusive and another handle is there.
  bool exclusiveConflict(const std::string& reader, DWORD share, std::uint32_t except) const;
  // Hands a free reader to the first waiter that can still be told.
  void serveWaiters(ReaderStatus& r);
  ScardResult name_from_handle(SCARDHANDLE layer, std::string* name);
  void close_all_context_handles(ClientContext& ctx);
  void establishGlobal();
  void post(const std::string& reader, std::shared_ptr<Job> job);
  void jobDone(std::shared_ptr<Job> job);  // on a reader's thread
  void finishJob(Job& job);
  std::size_t jobsOf(uid_t uid) const;
  // Drops a layer handle on its reader's thread, after the work before it.
  void disconnectLater(const std::string& reader, SCARDHANDLE layer, DWORD disposition);
  // Powers the reader's card down on its thread (the card's use then clean).
  void postPowerDown(const std::string& reader);
  After beginTransaction(int fd, uid_t uid, pid_t pid, std::uint32_t hCard, ScardResult r,
                         const std::string& name, std::uint8_t* rep);
  After endTransaction(uid_t uid, pid_t pid, std::uint32_t hCard, ScardResult r,
                       const std::string& name, std::uint8_t* rep);
  std::size_t countForUid(uid_t uid, int what) const;

  int grace_;
  SCARDCONTEXT global_ = 0;
  std::map<std::uint32_t, ClientContext> contexts_;
  std::map<std::uint32_t, CardRecord> cards_;
  std::vector<ReaderStatus> readers_;
  std::map<std::string, CardUse> cardUse_;  // by reader, while listed
  std::string cachedList_;
  std::uint64_t cacheTime_ = 0;
  bool cacheRead_ = false;
  std::uint64_t nextExitTimeout_ = UINT64_MAX;
  std::map<int, Incoming> incoming_;  // by socket
  std::uint64_t nextOrder_ = 1;
  std::uint64_t serveCount_ = 0;
  std::map<uid_t, std::uint64_t> lastServed_;  // by uid, the serve count at its last request
  std::uint64_t acceptHold_ = 0;
  bool workersOn_ = false;
  int wake_[2] = {-1, -1};
  std::mutex doneMutex_;
  std::deque<std::shared_ptr<Job>> done_;  // finished on reader threads
  std::size_t jobsInFlight_ = 0;
  std::map<uid_t, std::size_t> jobsPerUid_;
  // Last: the threads end before anything they use. The threads of
  // readers that left end once their work is done.
  std::map<std::string, std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace kelpie
