/*
 * Passes smart-card calls to the PC/SC library while keeping a card that never answers from
 * blocking the caller. BoundedTransport runs each Transmit on a helper thread and waits a limited
 * time for it. A command that exceeds the limit is abandoned and counted in the shared state, and
 * until it returns every call through the transport fails at once with SCARD_E_TIMEOUT. Caller and
 * helper share only reference-counted objects, so either side may finish first.
 */
#include "PcscTransport.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace oqp11 {
namespace {

class SystemTransport final : public IPcscTransport {
 public:
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override {
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
  }
  LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override {
    return SCardReconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    return SCardDisconnect(card, disposition);
  }
  LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLen, DWORD* state, DWORD* protocol,
              unsigned char* atr, DWORD* atrLen) override {
    // Callers may leave out the length; the library call then gets this local one.
    DWORD dummyLen = 0;
    return SCardStatus(card, readerName, readerLen ? readerLen : &dummyLen, state, protocol, atr,
                       atrLen);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                DWORD cmdLen, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                DWORD* replyLen) override {
    return SCardTransmit(card, sendPci, cmd, cmdLen, recvPci, reply, replyLen);
  }
  LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
    return SCardEndTransaction(card, disposition);
  }
  LONG ListReaders(SCARDCONTEXT context, char* readers, DWORD* len) override {
    // The null group list asks for readers of all groups.
    return SCardListReaders(context, nullptr, readers, len);
  }
};

}  // namespace

IPcscTransport& SystemPcsc() {
  // The system transport has no state: a command left outstanding that
  // returns after these are gone touches only its own job.
  static SystemTransport system;
  // Built after system, because it keeps a reference to it.
  static BoundedTransport bounded(system, kCardAnswerBoundMillis);
  return bounded;
}

// ---- BoundedTransport ----------------------------------------------------------------

namespace {

// Keeps the module mapped for good: a helper thread left waiting in the
// PC/SC library comes back into our code, maybe after the caller unloaded us.
void KeepModuleLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    // An object of this module, so dladdr on its address finds the module's own file.
    static const char anchor = 0;
    // RTLD_NOLOAD reaches the image already mapped instead of loading one, and RTLD_NODELETE pins
    // it; the handle is not needed afterwards.
    if (dladdr(&anchor, &info) && info.dli_fname)
      (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

// One Transmit handed to a helper thread: its own copies of the command and
// the answer (wiped when the last owner lets go).
struct Job {
  std::vector<unsigned char> cmd, reply;
  DWORD replyLen = 0;
  SCARD_IO_REQUEST sendPci{};
  bool hasSendPci = false;
  LONG rv = SCARD_E_TIMEOUT;
  // Set by whichever side comes first, under the shared mutex: the helper when the answer is in,
  // or the caller when it gives up. The helper reads it before setting it to learn whether it was
  // abandoned.
  bool done = false;
  ~Job() {
    // OPENSSL_cleanse is not optimised away, as a plain memset before the release could be.
    OPENSSL_cleanse(cmd.data(), cmd.size());
    OPENSSL_cleanse(reply.data(), reply.size());
  }
};

}  // namespace

// Held through shared_ptr by the transport and by each helper, so a late helper still finds the
// mutex and counter after the transport is gone.
struct BoundedTransport::Shared {
  std::mutex m;
  std::condition_variable cv;
  int outstanding = 0;  // commands that outlived their bound, still running
};

BoundedTransport::BoundedTransport(IPcscTransport& inner, unsigned boundMillis)
    : m_inner(inner), m_boundMillis(boundMillis), m_shared(std::make_shared<Shared>()) {}

// Takes the shared mutex, so it must not be called with that mutex already held.
bool BoundedTransport::Held() const {
  std::lock_guard<std::mutex> lock(m_shared->m);
  return m_shared->outstanding > 0;
}

LONG BoundedTransport::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci,
                                const unsigned char* cmd, DWORD cmdLen, SCARD_IO_REQUEST* recvPci,
                                unsigned char* reply, DWORD* replyLen) {
  if (!replyLen || (!cmd && cmdLen)) return SCARD_E_INVALID_PARAMETER;
  if (Held()) return SCARD_E_TIMEOUT;
  auto job = std::make_shared<Job>();
  // Copied because the caller's buffers may be gone by the time an abandoned helper uses them.
  job->cmd.assign(cmd, cmd + cmdLen);
  // *replyLen is the caller's capacity on entry, and the private answer buffer gets the same size.
  job->reply.assign(*replyLen, 0);
  job->replyLen = *replyLen;
  if (sendPci) job->sendPci = *sendPci, job->hasSendPci = true;
  std::shared_ptr<Shared> shared = m_shared;
  // Captured as a bare pointer: the inner transport has to stay usable until the last helper
  // returns.
  IPcscTransport* inner = &m_inner;
  std::thread helper([job, shared, inner, card] {
    DWORD n = job->replyLen;
    const LONG rv = inner->Transmit(card, job->hasSendPci ? &job->sendPci : nullptr,
                                    job->cmd.data(), static_cast<DWORD>(job->cmd.size()), nullptr,
                                    job->reply.data(), &n);
    // Locked only after the blocking call is over, so neither the timed wait nor Held is held up
    // by the card.
    std::lock_guard<std::mutex> lock(shared->m);
    job->rv = rv;
    job->replyLen = n;
    if (job->done) {
      --shared->outstanding;  // abandoned by its caller: the service is free again
    }
    job->done = true;
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m_shared->m);
  // The wait releases the mutex, and the predicate filters out wake-ups meant for other jobs on
  // the same condition variable. It is tested once more at the limit, so an answer that arrives
  // just then still counts.
  const bool answered = m_shared->cv.wait_for(lock, std::chrono::milliseconds(m_boundMillis),
                                              [&] { return job->done; });
  if (!answered) {
    // Left to finish on its own; the helper sees done set and gives the
    // service back when it returns.
    job->done = true;
    // Raised under the same lock that set done, so the helper's decrement cannot come first: the
    // count goes from 0 to 1 here and back to 0 when the helper returns.
    ++m_shared->outstanding;
    lock.unlock();
    KeepModuleLoaded();
    // Destroying a thread that is neither joined nor detached would end the process. The caller's
    // reply and *replyLen stay untouched on this path.
    helper.detach();
    return SCARD_E_TIMEOUT;
  }
  lock.unlock();
  // The helper has already set done, so only its last steps remain to be waited for.
  helper.join();
  if (job->rv == SCARD_S_SUCCESS) {
    // Checked before the copy, since a length above the capacity would read past job->reply and
    // write past the caller's buffer.
    if (job->replyLen > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
    if (reply && job->replyLen) std::memcpy(reply, job->reply.data(), job->replyLen);
  }
  *replyLen = job->replyLen;
  // The inner call was given no receive header, so the caller's is filled from the one it sent.
  if (recvPci && sendPci) *recvPci = *sendPci;
  return job->rv;
}

// Runs the call on the caller's own thread with no time limit; it only refuses while an abandoned
// Transmit is outstanding. The do/while makes the macro a single statement.
#define OQP11_BOUNDED(call)                 \
  do {                                      \
    if (Held()) return SCARD_E_TIMEOUT;     \
    return m_inner.call;                    \
  } while (0)

LONG BoundedTransport::Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                               DWORD preferredProtocols, SCARDHANDLE* card,
                               DWORD* activeProtocol) {
  OQP11_BOUNDED(Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol));
}
LONG BoundedTransport::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                 DWORD initialization, DWORD* activeProtocol) {
  OQP11_BOUNDED(Reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol));
}
// SCARD_E_TIMEOUT from here can mean that the request never reached the library and the card is
// still connected.
LONG BoundedTransport::Disconnect(SCARDHANDLE card, DWORD disposition) {
  OQP11_BOUNDED(Disconnect(card, disposition));
}
LONG BoundedTransport::Status(SCARDHANDLE card, char* readerName, DWORD* readerLen, DWORD* state,
                              DWORD* protocol, unsigned char* atr, DWORD* atrLen) {
  OQP11_BOUNDED(Status(card, readerName, readerLen, state, protocol, atr, atrLen));
}
LONG BoundedTransport::BeginTransaction(SCARDHANDLE card) {
  OQP11_BOUNDED(BeginTransaction(card));
}
// When refused, the transaction has not been ended.
LONG BoundedTransport::EndTransaction(SCARDHANDLE card, DWORD disposition) {
  OQP11_BOUNDED(EndTransaction(card, disposition));
}
LONG BoundedTransport::ListReaders(SCARDCONTEXT context, char* readers, DWORD* len) {
  OQP11_BOUNDED(ListReaders(context, readers, len));
}
LONG BoundedTransport::EstablishContext(DWORD scope, SCARDCONTEXT* context) {
  OQP11_BOUNDED(EstablishContext(scope, context));
}
LONG BoundedTransport::ReleaseContext(SCARDCONTEXT context) {
  OQP11_BOUNDED(ReleaseContext(context));
}
// The timeout is handed on to the inner call and is separate from m_boundMillis.
LONG BoundedTransport::GetStatusChange(SCARDCONTEXT context, DWORD timeout,
                                       SCARD_READERSTATE* states, DWORD count) {
  OQP11_BOUNDED(GetStatusChange(context, timeout, states, count));
}

#undef OQP11_BOUNDED

}  // namespace oqp11
