#include "Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Log.h"
#include "SymmetricCore.h"
#include "Wire.h"

namespace kelpie {

using namespace wire;

namespace {

enum { kCountContexts, kCountCards, kCountWaiters };

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Sends the whole reply; waits for room only up to the send time-out.
void sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  l_log_line(5, "sending response to socket: %d, len=%zu", fd, n);
  const std::uint64_t deadline = clock().elapsedMs() + Daemon::kSendTimeoutMs;
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t s = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s > 0) {
      sent += static_cast<std::size_t>(s);
      continue;
    }
    if (s < 0 && errno == EINTR) continue;
    const std::uint64_t now = clock().elapsedMs();
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(deadline - now)) > 0) continue;
    }
    break;
  }
  if (sent != n) l_log_line(1, "short reply on socket %d: %zu of %zu", fd, sent, n);
}

// A name field: NUL within the field and shorter than 128 bytes.
ScardResult checkName(const std::uint8_t* field) {
  const void* nul = std::memchr(field, 0, kNameField);
  if (!nul) return SCARD_E_INVALID_PARAMETER;
  if (static_cast<const std::uint8_t*>(nul) - field > static_cast<std::ptrdiff_t>(kMaxNameLength))
    return SCARD_E_UNKNOWN_READER;
  return SCARD_S_SUCCESS;
}

void closeSocket(int fd) {
  if (fd < 0) return;
  l_log_line(5, "closing socket: %d", fd);
  ::close(fd);
}

}  // namespace

Daemon::Daemon(int graceSeconds) : grace_(graceSeconds) {}

Daemon::Incoming::~Incoming() { orvo::core::wipe(request.data(), request.size()); }

Daemon::~Daemon() { clearAll(); }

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
  if (rv != SCARD_S_SUCCESS) global_ = 0;
  readersChanged(true);
  update_reader_status();
}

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

Daemon::ClientContext* Daemon::contextFor(std::uint32_t hContext, uid_t uid) {
  auto it = contexts_.find(hContext);
  if (it == contexts_.end() || it->second.uid != uid) return nullptr;
  return &it->second;
}

Daemon::CardRecord* Daemon::cardFor(std::uint32_t hCard, uid_t uid) {
  auto it = cards_.find(hCard);
  if (it == cards_.end() || !contextFor(it->second.hContext, uid)) return nullptr;
  return &it->second;
}

void Daemon::stamp(std::uint32_t hContext) {
  auto it = contexts_.find(hContext);
  if (it != contexts_.end()) it->second.lastActivity = clock().wallTime();
}

Daemon::ReaderStatus* Daemon::readerStatus(const std::string& name) {
  for (auto& r : readers_)
    if (r.name == name) return &r;
  return nullptr;
}

std::uint32_t Daemon::holderContext(SCARDHANDLE layer) const {
  for (const auto& [h, c] : cards_)
    if (c.layer == layer) return c.hContext;
  return 0;
}

bool Daemon::sharingViolation(const CardRecord& card) {
  const ReaderStatus* r = readerStatus(card.reader);
  return r && r->active && r->holder != card.layer && holderContext(r->holder) != card.hContext;
}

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
  for (std::size_t i = 0; i < kMaxAcceptsPerCall; ++i) {
    const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    l_log_line(5, "accept result: %d!", fd);
    if (fd >= 0) {
      addConnection(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      l_log_line(1, "accept: out of descriptors (%s); accepting again in %u ms",
                 std::strerror(errno), kAcceptHoldMs);
      acceptHold_ = clock().elapsedMs() + kAcceptHoldMs;
    }
    return;
  }
}

bool Daemon::accepting() { return clock().elapsedMs() >= acceptHold_; }

void Daemon::addConnection(int fd) {
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || credLen != sizeof cred) {
    l_log_line(1, "no peer credentials on socket %d", fd);
    closeSocket(fd);
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    closeSocket(fd);
    return;
  }
  if (!roomFor(cred.uid)) {
    l_log_line(1, "too many connections of uid %u are waiting: closing socket %d",
               static_cast<unsigned>(cred.uid), fd);
    closeSocket(fd);
    return;
  }
  Incoming& in = incoming_[fd];
  in.uid = cred.uid;
  in.deadline = clock().elapsedMs() + kReceiveTimeoutMs;
  in.order = nextOrder_++;
  readIncoming(fd, in);
}

bool Daemon::roomFor(uid_t uid) {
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

void Daemon::dropIncoming(int fd) {
  incoming_.erase(fd);
  closeSocket(fd);
}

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
    const ssize_t r = ::recv(fd, at, want, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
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

void Daemon::appendIncoming(std::vector<pollfd>* fds) const {
  for (const auto& [fd, in] : incoming_)
    if (!in.complete) fds->push_back({fd, POLLIN, 0});
}

void Daemon::onIncoming(int fd) {
  auto it = incoming_.find(fd);
  if (it != incoming_.end()) readIncoming(fd, it->second);
}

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
    it = incoming_.erase(it);
  }
}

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

bool Daemon::serveReady() {
  // The uid served longest ago first, then the oldest request.
  auto pick = incoming_.end();
  std::uint64_t pickServed = 0;
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (!it->second.complete) continue;
    const auto last = lastServed_.find(it->second.uid);
    const std::uint64_t served = last == lastServed_.end() ? 0 : last->second;
    if (pick == incoming_.end() || served < pickServed ||
        (served == pickServed && it->second.order < pick->second.order)) {
      pick = it;
      pickServed = served;
    }
  }
  if (pick == incoming_.end()) return false;
  const int fd = pick->first;
  const uid_t uid = pick->second.uid;
  std::vector<std::uint8_t> request = std::move(pick->second.request);
  incoming_.erase(pick);
  lastServed_[uid] = ++serveCount_;

  static std::uint8_t reply[1 + kMaxPayload];
  const std::uint8_t id = request[0];
  std::memset(reply, 0, 1 + kReplySize[id]);
  reply[0] = id;
  const After after = dispatch(fd, uid, id, request.data() + 1, reply + 1);
  if (after == After::Close) {
    sendAll(fd, reply, 1 + kReplySize[id]);
    closeSocket(fd);
  } else {
    l_log_line(5, "*** socket left open: %d", fd);
  }
  // The request may hold a PIN, the reply a deciphered key.
  orvo::core::wipe(request.data(), request.size());
  orvo::core::wipe(reply, 1 + kReplySize[id]);
  return true;
}

void Daemon::serveConnection(int fd) {
  addConnection(fd);
  while (serveReady()) {
  }
}

Daemon::After Daemon::dispatch(int fd, uid_t uid, std::uint8_t id, const std::uint8_t* req,
                               std::uint8_t* rep) {
  const std::uint32_t handle = GetU32(req);
  auto rv = [&](ScardResult r) {
    PutU32(rep, r);
    return After::Close;
  };
  switch (id) {
    case MSG_SCARD_ESTABLISH_CONTEXT: {
      if (countForUid(uid, kCountContexts) >= kMaxContextsPerUid) return rv(SCARD_E_NO_MEMORY);
      const std::uint32_t h = nextContext_++;
      ClientContext c;
      c.sock = fd;
      c.uid = uid;
      c.channel = handle;
      c.lastActivity = clock().wallTime();
      contexts_[h] = c;
      PutU32(rep, SCARD_S_SUCCESS);
      PutU32(rep + 4, h);
      sendAll(fd, rep - 1, 1 + kReplySize[id]);
      return After::KeepOpen;
    }
    case MSG_SCARD_RELEASE_CONTEXT: {
      ClientContext* c = contextFor(handle, uid);
      if (!c) return rv(SCARD_E_INVALID_HANDLE);
      close_all_context_handles(*c);
      closeSocket(c->sock);
      PutU32(rep + 4, c->channel);
      contexts_.erase(handle);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_LIST_READERS: {
      if (!contextFor(handle, uid)) return rv(SCARD_E_INVALID_HANDLE);
      stamp(handle);
      if (readersChanged(true)) update_reader_status(true);
      const std::size_t n = std::min(kNameField, cachedList_.size());
      std::memcpy(rep + 4, cachedList_.data(), n);
      PutU32(rep + 4 + kNameField, static_cast<std::uint32_t>(n));
      return rv(n ? SCARD_S_SUCCESS : SCARD_E_NO_READERS_AVAILABLE);
    }
    case MSG_SCARD_GET_STATUS_CHANGE: {
      if (!contextFor(handle, uid)) return rv(SCARD_E_INVALID_HANDLE);
      stamp(handle);
      const std::uint32_t count = GetU32(req + gsc::kCount);
      if (count > kMaxReaderStates) return rv(SCARD_E_INVALID_PARAMETER);
      PutU32(rep + gsc::kCount, count);
      SCARD_READERSTATE_A states[kMaxReaderStates] = {};
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = req + gsc::kRecords + i * kStateRecord;
        if (ScardResult bad = checkName(r + gsc::kName)) return rv(bad);
        if (GetU32(r + gsc::kAtrLen) > kAtrField) return rv(SCARD_E_INVALID_PARAMETER);
        states[i].szReader = reinterpret_cast<const char*>(r + gsc::kName);
        states[i].dwCurrentState = GetU32(r + gsc::kCurrentState);
        states[i].dwEventState = GetU32(r + gsc::kEventState);
        states[i].cbAtr = std::min<std::uint32_t>(GetU32(r + gsc::kAtrLen), kMaxAtrSize);
        std::uint8_t* out = rep + gsc::kRecords + i * kStateRecord;
        std::memcpy(out + gsc::kName, r + gsc::kName, kNameField);
        PutU32(out + gsc::kCurrentState, states[i].dwCurrentState);
      }
      const ScardResult r = SCardGetStatusChange(global_, 0, states, count);
      if (r == SCARD_S_SUCCESS) {
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint8_t* out = rep + gsc::kRecords + i * kStateRecord;
          const std::uint32_t atrLen = std::min<std::uint32_t>(states[i].cbAtr, kMaxAtrSize);
          PutU32(out + gsc::kEventState, states[i].dwEventState);
          PutU32(out + gsc::kAtrLen, atrLen);
          std::memcpy(out + gsc::kAtr, states[i].rgbAtr, atrLen);
        }
      }
      return rv(r);
    }
    case MSG_SCARD_CONNECT: {
      if (!contextFor(handle, uid)) return rv(SCARD_E_INVALID_HANDLE);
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
      // Under a held transaction the card is neither powered nor given
      // another protocol: either would reset it under its holder.
      if (const ReaderStatus* held = readerStatus(card.reader); held && held->active) {
        bool resets = false;
        if (SCardConnectResetsCard(global_, name, card.share, card.preferred, &resets) ==
                SCARD_S_SUCCESS &&
            resets) {
          l_log_line(3, "MSG_SCARD_CONNECT: '%s' is held in a transaction, refused", name);
          return rv(SCARD_E_SHARING_VIOLATION);
        }
      }
      const ScardResult r =
          SCardConnect(global_, name, card.share, card.preferred, &card.layer, &card.active);
      if (r != SCARD_S_SUCCESS) return rv(r);
      const std::uint32_t h = nextCard_++;
      cards_[h] = card;
      contexts_[handle].cards.insert(h);
      PutU32(rep + 4, h);
      PutU32(rep + 8, card.active);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_DISCONNECT: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      DWORD disposition = GetU32(req + 4);
      if (ReaderStatus* r = readerStatus(card->reader); r && r->active) {
        if (r->holder == card->layer) {
          r->active = false;
          r->holder = 0;
        } else if (disposition != SCARD_LEAVE_CARD) {
          // Another handle's transaction: only this handle goes.
          l_log_line(3, "MSG_SCARD_DISCONNECT: hCard=0x%08X, reader held by another handle, "
                        "disposition %u not applied", handle, disposition);
          disposition = SCARD_LEAVE_CARD;
        }
      }
      const ScardResult r = SCardDisconnect(card->layer, disposition);
      const std::uint32_t owner = card->hContext;
      cards_.erase(handle);
      stamp(owner);
      contexts_[owner].cards.erase(handle);
      return rv(r);
    }
    case MSG_SCARD_STATUS: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      stamp(card->hContext);
      char name[kNameField] = {};
      DWORD nameLen = sizeof name;
      std::uint8_t atr[kAtrField] = {};
      DWORD atrLen = sizeof atr;
      DWORD state = 0, protocol = 0;
      const ScardResult r =
          SCardStatus(card->layer, name, &nameLen, &state, &protocol, atr, &atrLen);
      if (r == SCARD_S_SUCCESS) {
        std::memcpy(rep + status::kName, name, std::min<std::size_t>(nameLen, kNameField));
        PutU32(rep + status::kNameLen, nameLen);
        PutU32(rep + status::kState, state);
        PutU32(rep + status::kProtocol, protocol);
        std::memcpy(rep + status::kAtr, atr, std::min<std::size_t>(atrLen, kAtrField));
        PutU32(rep + status::kAtrLen, atrLen);
      }
      return rv(r);
    }
    case MSG_SCARD_TRANSMIT: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      const std::uint32_t length = GetU32(req + transmit::kLength);
      if (length > kBufferField) return rv(SCARD_E_INVALID_PARAMETER);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      DWORD recvLen = kBufferField;
      const ScardResult r = SCardTransmit(
          card->layer, card->active == SCARD_PROTOCOL_T0 ? &g_rgSCardT0Pci : &g_rgSCardT1Pci,
          req + transmit::kData, length, nullptr, rep + transmit::kData, &recvLen);
      if (r != SCARD_S_SUCCESS) {
        std::memset(rep + transmit::kData, 0, kBufferField);
        return rv(r);
      }
      l_log_line(1, "MSG_SCARD_TRANSMIT: cbRecvLength=0x%08X", recvLen);
      PutU32(rep + transmit::kLength, recvLen);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_BEGIN_TRANSACTION: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      std::string name;
      const ScardResult r = name_from_handle(card->layer, &name);
      stamp(card->hContext);
      if (r != SCARD_S_SUCCESS) return rv(r);
      ReaderStatus* reader = readerStatus(name);
      if (!reader) {
        l_log_line(1, "MSG_SCARD_BEGIN_TRANSACTION: hCard=0x%08X, UNABLE to find reader '%s'",
                   handle, name.c_str());
        return rv(SCARD_E_UNEXPECTED);
      }
      if (reader->active && reader->holder == card->layer) return rv(SCARD_S_SUCCESS);
      if (reader->active) {
        if (countForUid(uid, kCountWaiters) >= kMaxWaitersPerUid) return rv(SCARD_E_NO_MEMORY);
        reader->queue.push_back(Pending{fd, name, card->layer, uid});
        return After::KeepOpen;
      }
      reader->active = true;
      reader->holder = card->layer;
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_END_TRANSACTION: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      std::string name;
      const ScardResult r = name_from_handle(card->layer, &name);
      stamp(card->hContext);
      if (r != SCARD_S_SUCCESS) return rv(r);
      ReaderStatus* reader = readerStatus(name);
      if (!reader) return rv(SCARD_E_UNEXPECTED);
      if (!reader->active) return rv(SCARD_E_NOT_TRANSACTED);
      if (reader->holder != card->layer) return rv(SCARD_E_SHARING_VIOLATION);
      if (const std::uint32_t d = GetU32(req + 4))
        l_log_line(3, "MSG_SCARD_END_TRANSACTION: unsupported disposition=%u", d);
      reader->active = false;
      reader->holder = 0;
      // The next waiter gets the reader now, not after the pauses.
      serveWaiters(*reader);
      l_flush_logs();
      clock().sleepMs(kEndPauseMs);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_RECONNECT: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      const DWORD share = GetU32(req + reconnect::kShare);
      const DWORD preferred = GetU32(req + reconnect::kPreferred);
      DWORD active = 0;
      const ScardResult r = SCardReconnect(card->layer, share, preferred,
                                           GetU32(req + reconnect::kInitialization), &active);
      if (r != SCARD_S_SUCCESS) return rv(r);
      card->share = share;
      card->preferred = preferred;
      card->active = active;
      PutU32(rep + 4, active);
      return rv(SCARD_S_SUCCESS);
    }
    case MSG_SCARD_CONTROL: {
      CardRecord* card = cardFor(handle, uid);
      if (!card) return rv(SCARD_E_INVALID_HANDLE);
      const std::uint32_t length = GetU32(req + control::kLength);
      if (length > kBufferField) return rv(SCARD_E_INVALID_PARAMETER);
      if (sharingViolation(*card)) return rv(SCARD_E_SHARING_VIOLATION);
      stamp(card->hContext);
      DWORD returned = 0;
      const ScardResult r =
          SCardControl132(card->layer, GetU32(req + control::kCode), req + control::kData, length,
                          rep + control::kReplyData, kBufferField, &returned);
      if (r != SCARD_S_SUCCESS) {
        std::memset(rep + control::kReplyData, 0, kBufferField);
        return rv(r);
      }
      PutU32(rep + control::kReplyLength, std::min<DWORD>(returned, kBufferField));
      return rv(SCARD_S_SUCCESS);
    }
    default: return rv(SCARD_E_UNEXPECTED);
  }
}

bool Daemon::readersChanged(bool force) {
  const std::uint64_t now = clock().elapsedMs();
  if (!force && cacheRead_ && now - cacheTime_ < kReaderCacheMs) {
    l_log_line(5, "readersChanged(): using cached readers list");
    return false;
  }
  cacheTime_ = now;
  cacheRead_ = true;
  char buf[kNameField];
  DWORD len = sizeof buf;
  ScardResult rv = global_ ? SCardListReaders(global_, nullptr, buf, &len) : SCARD_E_INVALID_HANDLE;
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE) {
    establishGlobal();
    len = sizeof buf;
    rv = global_ ? SCardListReaders(global_, nullptr, buf, &len) : SCARD_E_INVALID_HANDLE;
  }
  if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && len < 2)) {
    const bool was = !cachedList_.empty();
    cachedList_.clear();
    if (was) l_log_line(3, "readersChanged(): reader list changed, now EMPTY");
    return was;
  }
  nextExitTimeout_ = clock().wallTime() + static_cast<std::time_t>(grace_) * 10 + 20;
  if (rv != SCARD_S_SUCCESS) {
    cachedList_.clear();
    l_log_line(1, "readersChanged(): SCardListReaders() error: 0x%08X", rv);
    return false;
  }
  const std::string list(buf, std::min<std::size_t>(len, sizeof buf));
  if (list == cachedList_) return false;
  cachedList_ = list;
  l_log_line(3, "readersChanged(): reader list changed");
  return true;
}

void Daemon::update_reader_status(bool keepLive) {
  std::vector<std::string> names;
  if (cachedList_.size() > 2) {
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
      if (ReaderStatus* old = readerStatus(n)) r = std::move(*old);
    }
    next.push_back(std::move(r));
  }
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
}

void Daemon::close_all_context_handles(ClientContext& ctx) {
  for (std::uint32_t h : ctx.cards) {
    auto it = cards_.find(h);
    if (it == cards_.end()) {
      l_log_line(1, "close_all_context_handles: WARNING: handle not found: 0x%08X", h);
      continue;
    }
    SCardDisconnect(it->second.layer, SCARD_LEAVE_CARD);
    if (ReaderStatus* r = readerStatus(it->second.reader);
        r && r->active && r->holder == it->second.layer) {
      r->active = false;
      r->holder = 0;
      l_log_line(3, "close_all_context_handles: transaction hold by this handle released");
    }
    cards_.erase(it);
  }
  ctx.cards.clear();
}

void Daemon::close_all_scard_handles() {
  for (auto& [h, c] : cards_) SCardDisconnect(c.layer, SCARD_RESET_CARD);
  cards_.clear();
  for (auto& [h, c] : contexts_) c.cards.clear();
}

void Daemon::handle_dead_clients() {
  const std::time_t now = clock().wallTime();
  for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
    ClientContext& c = it->second;
    const bool idle = now - c.lastActivity > static_cast<std::time_t>(grace_) * 1000;
    if (!idle && !readable(c.sock)) continue;
    l_log_line(3, "handle_dead_clients(): erasing client sock=%d, hCtx=0x%08X", c.sock, it->first);
    close_all_context_handles(c);
    closeSocket(c.sock);
    contexts_.erase(it);
    return;
  }
}

void Daemon::handle_blocked_transactions() {
  for (auto& r : readers_) {
    for (auto it = r.queue.begin(); it != r.queue.end(); ++it) {
      if (!readable(it->sock)) continue;
      l_log_line(3, "erasing transaction sock=%d", it->sock);
      closeSocket(it->sock);
      r.queue.erase(it);
      break;
    }
    if (r.active) {
      char name[128];
      DWORD nameLen = sizeof name;
      std::uint8_t atr[kAtrField];
      DWORD atrLen = sizeof atr;
      DWORD state = 0, protocol = 0;
      const ScardResult rv = SCardStatus(r.holder, name, &nameLen, &state, &protocol, atr, &atrLen);
      if (rv != SCARD_S_SUCCESS || atrLen == 0) {
        r.active = false;
        r.holder = 0;
        std::uint8_t msg[5] = {MSG_SCARD_END_TRANSACTION};
        PutU32(msg + 1, rv != SCARD_S_SUCCESS ? rv : SCARD_E_UNEXPECTED);
        for (auto& p : r.queue) {
          (void)::send(p.sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
          closeSocket(p.sock);
        }
        r.queue.clear();
      }
    }
    serveWaiters(r);
  }
}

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

void Daemon::clearAll() {
  for (auto& [h, c] : contexts_) closeSocket(c.sock);
  contexts_.clear();
  cards_.clear();
  for (auto& r : readers_)
    for (auto& p : r.queue) closeSocket(p.sock);
  readers_.clear();
}

}  // namespace kelpie
