/*
 * Serves smart-card API calls from three shared lists, s_contexts, s_cards and s_readers, guarded
 * by s_critSect. A call turns its numeric handle into shared pointers under that lock, lets the
 * lock go, then works on the device under the reader's own lock; s_critSect is taken again briefly
 * inside it for list changes. A context comes first, then a connect that puts a card handle in
 * s_cards, then status, transmit or control calls, then disconnect. The reader counts resets and
 * each handle remembers the count it last saw, which is how one handle learns that another
 * disturbed the card.
 */
#include "WinScard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "Context.h"
#include "Log.h"
#include "Service.h"

namespace kelpie {

// SCardTransmit ignores both of its PCI arguments and sends with the protocol stored in the
// handle, so passing one of these does not choose the protocol. cbPciLength is 8, two 32-bit
// fields.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {0x4, sizeof(SCARD_IO_REQUEST)};

namespace {

// Pause between two passes of SCardGetStatusChange. It is also the step in which the timeout is
// counted down and the longest sleep before a cancel is noticed.
constexpr std::uint32_t kPassPauseMs = 100;

// Kept for the life of the layer, never waited on.
NamedMutex& keepAlive() {
  static NamedMutex m("Global\\_ANOTHER_ONE_BITES_THE_DUST_");
  return m;
}

// Returns a counted reference, so a context released on another thread stays usable until the
// caller lets go. An unknown id and a context that is no longer valid both give null.
std::shared_ptr<CSCardContext> holdContext(SCARDCONTEXT h) {
  RAIICriticalSection g(s_critSect);
  for (auto& c : s_contexts)
    if (c->getId() == h && c->isValid()) return c;
  return nullptr;
}

// The reference from holdContext ends with this statement, so the bare pointer is good only as
// long as s_contexts still lists the context. Calls that wait or work on a device use holdContext
// instead.
CSCardContext* findContext(SCARDCONTEXT h) { return holdContext(h).get(); }

// Success is 0, which lets callers write "if (LONG rv = checkContext(...)) return rv;". On failure
// *ctx is null.
LONG checkContext(SCARDCONTEXT h, CSCardContext** ctx) {
  *ctx = findContext(h);
  if (*ctx) return SCARD_S_SUCCESS;
  hid_EncTrace(3, "INVALID hContext:0x%08X", h);
  return SCARD_E_INVALID_HANDLE;
}

// A card handle and its reader, both kept alive for one call (the reader
// list may drop them meanwhile on another thread). No card, or a card whose
// reader is no longer listed: both null.
struct Held {
  std::shared_ptr<CSCardCard> card;
  std::shared_ptr<CSCardReader> reader;
};

// Both searches run under one hold of the lock, so the card and the reader belong to the same
// moment. Since a card without a listed reader comes back as null, callers need to test only the
// card.
Held holdCard(SCARDHANDLE h) {
  RAIICriticalSection g(s_critSect);
  Held out;
  for (auto& c : s_cards)
    if (c->getId() == h) {
      out.card = c;
      break;
    }
  if (!out.card) return out;
  // The card knows its reader by bare pointer. It is only compared here, and the reference handed
  // out is the list's own.
  for (auto& r : s_readers)
    if (r.get() == out.card->getReader()) {
      out.reader = r;
      break;
    }
  // A reader whose device stayed silent is gone with its handles until the
  // list makes it anew.
  if (!out.reader || out.reader->isDropped()) out = Held{};
  return out;
}

// Ends the handle's transaction before dropping it, so no transaction outlives its handle. A card
// that another thread has already removed is left alone. Callers still hold a reference, so the
// object itself survives the erase.
void eraseCard(CSCardCard* card) {
  RAIICriticalSection g(s_critSect);
  auto it =
      std::find_if(s_cards.begin(), s_cards.end(), [&](const auto& c) { return c.get() == card; });
  if (it == s_cards.end()) return;
  (*it)->releaseReader();
  s_cards.erase(it);
}

// Compares addresses without touching the reader, so a null or departed one simply gives false.
// The lock is gone on return, so a true answer describes only that moment.
bool readerAlive(const CSCardReader* reader) {
  RAIICriticalSection g(s_critSect);
  return reader && std::any_of(s_readers.begin(), s_readers.end(),
                               [&](const auto& r) { return r.get() == reader; });
}

// The handle has seen the card as it is now (after connecting or resetting
// it through this handle).
void seeResets(CSCardCard* card) {
  // Call this after the power or protocol step, not before. If the count is 5 once the step is
  // done, storing 5 keeps this handle usable, while a handle that last saw 4 is told of the reset
  // by isValidCard.
  if (card->getReader()) card->resetsSeen = card->getReader()->resetCount();
  card->resetElsewhere = false;
}

// Finds a usable card, held in *held. A card reset through another handle
// (powered on or off, or its protocol negotiated, since this handle last
// saw it) is reported as not found with bValid set, unless allowReset
// (reconnect, disconnect and end of a transaction still reach it). A
// direct handle has no card to reset. Runs under the reader's lock.
bool isValidCard(SCARDHANDLE hCard, Held* held, bool& bValid, bool force,
                 bool allowReset = false) {
  // An unknown handle leaves here with bValid false, which notFound turns into
  // SCARD_E_INVALID_HANDLE.
  bValid = false;
  *held = holdCard(hCard);
  CSCardCard* card = held->card.get();
  if (!card) return false;
  CSCardReaderLocker rl(held->reader.get());
  // The mark stays set until seeResets clears it, so the handle keeps reporting the reset on later
  // calls and not just on the first. With 2 resets seen and a reader count of 3, it is set here.
  if (!card->hasEmptyAtr() && card->resetsSeen != held->reader->resetCount())
    card->resetElsewhere = true;
  // A handle with this mark skips the checks further down: a caller that allows resets gets true
  // without the card being asked whether it is valid.
  if (card->resetElsewhere) {
    if (!allowReset) {
      bValid = true;
      return false;
    }
    return true;
  }
  // A failed check is repeated with force set, so a handle is never given up on an unforced answer
  // alone.
  bool ok = card->isValid(bValid, force);
  if (!ok) ok = card->isValid(bValid, true);
  if (!ok) {
    // With bValid false the handle is removed and later calls no longer find it. With bValid true
    // it stays listed and the caller answers SCARD_W_RESET_CARD, leaving it open to a reconnect.
    if (!bValid) {
      hid_EncTrace(3, "FOUND INVALID hCard:0x%08X (%p), bForce=%d, bValid=%d", hCard,
                   static_cast<void*>(card), force ? 1 : 0, bValid ? 1 : 0);
      eraseCard(card);
    }
    return false;
  }
  return true;
}

// Has a meaning only after isValidCard returned false, as that call sets the flag.
LONG notFound(bool bValid) { return bValid ? SCARD_W_RESET_CARD : SCARD_E_INVALID_HANDLE; }

// Marks the handles on one reader but leaves them in s_cards; removing them is left to
// isValidCard, disconnect or the release of their context. SCardGetStatusChange calls it, under
// the reader's lock, when the slot is reported empty.
void invalidateCard(const CSCardReader* reader) {
  RAIICriticalSection g(s_critSect);
  for (auto& c : s_cards)
    if (c->getReader() == reader) c->invalidate();
}

// A block for the caller, recorded in the context; null when that fails.
void* handOut(SCARDCONTEXT h, const void* data, std::size_t size) {
  CSCardContext* ctx = findContext(h);
  if (!ctx) return nullptr;
  // malloc(0) may return null, which would look like a lack of memory, so an empty answer still
  // gets a block of one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  if (size) std::memcpy(p, data, size);
  RAIICriticalSection g(s_critSect);
  // SCardFreeMemory looks blocks up by address in this list, so a block that is not recorded here
  // could not be found again.
  ctx->memory.push_back(std::make_unique<CScardMemory>(p, size));
  return p;
}

// Copies an answer into a caller's buffer with the PC/SC length rules.
LONG giveBuffer(SCARDCONTEXT owner, const void* data, DWORD size, void* buffer, DWORD* pcb) {
  // No length pointer means the caller does not want this item, which counts as success. A null
  // buffer with a length pointer is a size query: only *pcb is written.
  if (!pcb) return SCARD_S_SUCCESS;
  LONG rv = SCARD_S_SUCCESS;
  if (buffer) {
    // In this mode the buffer argument is really the address of a pointer, and it receives the new
    // block. If allocation fails, *pcb keeps the auto-allocate value.
    if (*pcb == SCARD_AUTOALLOCATE) {
      void* p = handOut(owner, data, size);
      if (!p) return SCARD_E_NO_MEMORY;
      *static_cast<void**>(buffer) = p;
    } else if (*pcb < size) {
      // Nothing is copied, but the needed size is still reported below. For a 12-byte answer and
      // *pcb of 10, the buffer stays untouched, *pcb becomes 12 and the caller can retry.
      rv = SCARD_E_INSUFFICIENT_BUFFER;
    } else if (size) {
      std::memcpy(buffer, data, size);
    }
  }
  *pcb = size;
  return rv;
}

// T=0 when both sides allow it, else T=1; 0 when nothing in common.
DWORD chooseProtocol(DWORD preferred, DWORD supported) {
  // A preference of 0 means either protocol. If the caller allows both and the card supports only
  // T=1, the common part has no T=0 bit and T=1 is chosen.
  const DWORD want = preferred ? preferred : (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  if (!(want & supported)) return 0;
  return (want & supported & SCARD_PROTOCOL_T0) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

// Chooses and negotiates the protocol of the reader's card.
LONG negotiate(CSCardReader* reader, DWORD preferred, CSCardCard** readerCard, DWORD* protocol) {
  // Callers hold the reader's lock, since the reader's own card object is read and changed here.
  // The two out parameters are written only on success.
  CSCardCard* card = reader->getCard();
  if (!card || !card->present) return SCARD_E_NO_SMARTCARD;
  if (card->getAtrLen() == 0) {
    // A mute card (its last power-on gave no ATR) is powered on again.
    hid_EncTrace(3, "negotiate(): mute card, powering it on again");
    reader->resetCard();
    // The card is fetched and checked again because the pointer from before the power-on is not
    // relied on afterwards. A second empty ATR ends the attempt, so there is one retry and no
    // loop.
    card = reader->getCard();
    if (!card || !card->present) return SCARD_E_NO_SMARTCARD;
    if (card->getAtrLen() == 0) return SCARD_W_UNRESPONSIVE_CARD;
  }
  const DWORD chosen = chooseProtocol(preferred, card->getSupportedProtocols());
  if (!chosen) return SCARD_E_PROTO_MISMATCH;
  const std::uint32_t previous = card->protocol;
  // An earlier negotiation says nothing about a different protocol, so its flag is cleared.
  // connectResets reads the same flag to tell whether a connect would need a PPS.
  if (card->protocol != chosen) card->negotiated = false;
  card->protocol = chosen;
  if (!reader->negotiateCard()) {
    // Puts the old number back, so the card does not appear to run a protocol it failed to agree
    // on.
    card->protocol = previous;
    return SCARD_E_UNEXPECTED;
  }
  *readerCard = card;
  *protocol = chosen;
  return SCARD_S_SUCCESS;
}

// Whether a handle other than except holds the reader's transaction.
bool holdsReaderLock(const CSCardReader* reader, const CSCardCard* except = nullptr) {
  // Sees only the handles in this process's list. With except left null no handle is skipped,
  // since the list holds no null entries.
  RAIICriticalSection g(s_critSect);
  return std::any_of(s_cards.begin(), s_cards.end(), [&](const auto& c) {
    return c.get() != except && c->getReader() == reader && c->isReaderAcquired();
  });
}

// Whether connecting to the reader would power its card or negotiate its
// protocol anew (a PPS): either resets the card under every handle on it.
bool connectResets(const CSCardReader* reader, DWORD share, DWORD preferred) {
  // Reads the reader's stored card state and sends nothing to the device. The protocol is picked
  // just as negotiate picks it, so the two have to change together.
  if (share == SCARD_SHARE_DIRECT) return false;
  const CSCardCard* card = reader->getCard();
  if (!card || !card->present || !card->powered) return true;
  const DWORD chosen = chooseProtocol(preferred, card->getSupportedProtocols());
  // With no common protocol the answer is false, as negotiate refuses before it changes anything.
  // For a powered card negotiated on T=0 that supports both, a preference for both gives false and
  // a preference for T=1 alone gives true.
  return chosen && (chosen != card->protocol || !card->negotiated);
}

// Checks no context or handle, so these entries give the same answer whatever state the service is
// in.
LONG fixed(const char* name, LONG rv) {
  hid_EncTrace(3, "%s(): entry", name);
  return rv;
}

}  // namespace

LONG SCardEstablishContext(DWORD scope, const void*, const void*, SCARDCONTEXT* phContext) {
  RAIICriticalSection lock;  // the global lock
  hid_EncTrace(3, "SCardEstablishContext(): entry, scope=%u", scope);
  (void)keepAlive();
  if (!phContext) return SCARD_E_INVALID_PARAMETER;
  if (!init()) return SCARD_E_NO_MEMORY;
  auto ctx = std::make_unique<CSCardContext>();
  // The reader list is refreshed before the context is published, so no other call can find the
  // context by its id during the refresh.
  ctx->updateListReaders(GetDriverCfg());
  *phContext = ctx->getId();
  {
    RAIICriticalSection g(s_critSect);
    // The move leaves ctx empty, which is why the id is read out before it.
    s_contexts.push_back(std::move(ctx));
  }
  hid_EncTrace(3, "  hContext returned (0x%08X):", *phContext);
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT h) {
  RAIICriticalSection lock;  // the global lock
  hid_EncTrace(3, "SCardReleaseContext(): entry");
  CSCardContext* ctx = nullptr;
  if (LONG rv = checkContext(h, &ctx)) return rv;
  // Held to the end, so no connect can add a card for this context between the sweep of its cards
  // and its own removal.
  RAIICriticalSection g(s_critSect);
  // The context's cards go with it.
  for (auto it = s_cards.begin(); it != s_cards.end();) {
    if ((*it)->context == h) {
      (*it)->releaseReader();
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = s_cards.erase(it);
    } else {
      ++it;
    }
  }
  auto it = std::find_if(s_contexts.begin(), s_contexts.end(),
                         [&](const auto& c) { return c.get() == ctx; });
  if (it == s_contexts.end()) {
    hid_EncTrace(1, "Didn't find pCtx in s_contexts. Unable to free resources");
    return SCARD_S_SUCCESS;
  }
  // Tested before the erase, while this context still counts: a size of 1 means it is the last.
  // flushReaders is a method of the context, so it has to run while the list still owns it.
  if (s_contexts.size() == 1) {
    hid_EncTrace(3, "Releasing readers because we're releasing last context");
    ctx->flushReaders(&s_readers, &s_cards);
  }
  s_contexts.erase(it);
  return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT h) {
  hid_EncTrace(3, "SCardIsValidContext(): entry");
  CSCardContext* ctx = nullptr;
  return checkContext(h, &ctx);
}

// A valid context gets SCARD_E_UNEXPECTED, as groups are not offered, while a bad one is still
// told apart by SCARD_E_INVALID_HANDLE.
LONG SCardListReaderGroups(SCARDCONTEXT h, char*, DWORD*) {
  RAIICriticalSection lock;  // the global lock
  hid_EncTrace(3, "SCardListReaderGroups(): entry");
  CSCardContext* ctx = nullptr;
  if (LONG rv = checkContext(h, &ctx)) return rv;
  return SCARD_E_UNEXPECTED;
}

LONG SCardListReaders(SCARDCONTEXT h, const char*, char* msz, DWORD* pcch) {
  RAIICriticalSection lock;  // the global lock
  hid_EncTrace(3, "SCardListReadersA(): entry");
  CSCardContext* ctx = nullptr;
  if (LONG rv = checkContext(h, &ctx)) return rv;
  if (!pcch) return SCARD_E_INVALID_PARAMETER;
  CSCardContextLocker locker(ctx);
  // Refreshes the list on each call, so the names reflect the readers found now and not those
  // present when the context was made.
  ctx->updateListReaders(GetDriverCfg());
  std::vector<std::string> names;
  {
    RAIICriticalSection g(s_critSect);
    // Names are copied out so that sorting and building the answer need no hold on the list.
    for (auto& r : s_readers) names.push_back(r->TranslateName());
  }
  std::sort(names.begin(), names.end());
  std::string multi;
  // Builds a multi-string: each name ends in a zero byte and one more zero closes the list.
  // Readers "A" and "B" give A, 0, B, 0, 0, which is 5 bytes.
  for (const auto& n : names) {
    multi += n;
    multi.push_back('\0');
  }
  multi.push_back('\0');
  // A size of 1 is the closing zero alone, so no reader was listed.
  if (multi.size() == 1) return SCARD_E_NO_READERS_AVAILABLE;
  return giveBuffer(h, multi.data(), static_cast<DWORD>(multi.size()), msz, pcch);
}

// The calls below take no process-wide lock while a device works: each
// holds its reader (and card) alive and works under the reader's own lock,
// so calls on other readers go on meanwhile.
LONG SCardGetStatusChange(SCARDCONTEXT h, DWORD timeout, SCARD_READERSTATE_A* states, DWORD n) {
  hid_EncTrace(3, "SCardGetStatusChangeA(): entry, timeout=%u, n=%u", timeout, n);
  // Comes before the other checks, so an empty request succeeds even with a null array or an
  // unknown context.
  if (n == 0) return SCARD_S_SUCCESS;
  if (!states) return SCARD_E_INVALID_PARAMETER;
  std::shared_ptr<CSCardContext> ctx = holdContext(h);
  if (!ctx) {
    hid_EncTrace(3, "INVALID hContext:0x%08X", h);
    return SCARD_E_INVALID_HANDLE;
  }
  bool changed = false;
  bool cancelled = false;
  for (;;) {
    // Looked at before the readers on each pass, so a cancel that arrives before the wait begins
    // ends it at once. Clearing the flag keeps it from ending the next wait too.
    if (ctx->isCancelled()) {
      cancelled = true;
      ctx->resetCancelStatus();
      break;
    }
    for (DWORD i = 0; i < n; ++i) {
      SCARD_READERSTATE_A& rs = states[i];
      if (!rs.szReader) return SCARD_E_INVALID_PARAMETER;
      // Looked up again on each pass, and both reference and lock end with the iteration. Nothing
      // of the reader is therefore held during the pause, and other calls on it can proceed.
      std::shared_ptr<CSCardReader> reader = ctx->holdReader(rs.szReader);
      if (!reader) {
        hid_EncTrace(1, "Unexpected reader found: (%s)", rs.szReader);
        return SCARD_E_UNEXPECTED;
      }
      CSCardReaderLocker rl(reader.get());
      // One change does not stop the pass: the remaining readers are still asked, so the caller
      // gets a state for each entry.
      if (reader->getStatus(&rs)) changed = true;
      if (changed && (rs.dwEventState & SCARD_STATE_EMPTY)) invalidateCard(reader.get());
    }
    if (changed) break;
    clock().sleepMs(kPassPauseMs);
    // The minimum keeps the unsigned value from wrapping below zero. A timeout of 250 goes to 150,
    // 50 and 0, giving three passes and 300 ms of pauses. A timeout of 0 still makes one pass and
    // one pause.
    timeout -= std::min<DWORD>(timeout, kPassPauseMs);
    if (timeout == 0) break;
  }
  if (cancelled) return SCARD_E_CANCELLED;
  if (!changed) return SCARD_E_TIMEOUT;
  for (DWORD i = 0; i < n; ++i)
    hid_EncTraceMem(5, "SCardGetStatusChangeA(): state", &states[i], sizeof states[i]);
  return SCARD_S_SUCCESS;
}

// Takes neither the global lock nor a reader's lock, so it gets through while another thread waits
// in SCardGetStatusChange on the same context.
LONG SCardCancel(SCARDCONTEXT h) {
  hid_EncTrace(3, "SCardCancel(): entry");
  std::shared_ptr<CSCardContext> ctx = holdContext(h);
  if (!ctx) return SCARD_E_INVALID_HANDLE;
  ctx->cancel();
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT h, const char* readerName, DWORD share, DWORD preferred,
                  SCARDHANDLE* phCard, DWORD* pdwActive) {
  hid_EncTrace(3, "SCardConnectA(): entry");
  std::shared_ptr<CSCardContext> ctx = holdContext(h);
  if (!ctx) return SCARD_E_INVALID_HANDLE;
  if (!phCard || !pdwActive) return SCARD_E_INVALID_PARAMETER;
  if (!readerName) {
    hid_EncTrace(1, "SCardConnectA(): invalid reader...");
    return SCARD_E_INVALID_PARAMETER;
  }
  std::shared_ptr<CSCardReader> reader = ctx->holdReader(readerName);
  if (!reader) {
    hid_EncTrace(1, "SCardConnectA(): unknown reader...");
    return SCARD_E_UNKNOWN_READER;
  }
  {
    CSCardReaderLocker rl(reader.get());
    // Checked before the wait below, so a connect that would disturb a card in use fails at once
    // instead of queueing.
    if (holdsReaderLock(reader.get()) && connectResets(reader.get(), share, preferred)) {
      hid_EncTrace(1, "SCardConnectA(): the card is held in a transaction: no power-up or PPS");
      return SCARD_E_SHARING_VIOLATION;
    }
  }
  // A transaction of this process on the reader holds the same lock file.
  if (!holdsReaderLock(reader.get())) {
    hid_EncTrace(5, "SCardConnectA(): waiting transaction end...");
    // Taking the transaction and giving it straight back serves only to wait for its present
    // holder. The reader's lock was let go above, so the wait does not block other calls on this
    // reader.
    reader->beginTransaction();
    reader->endTransaction();
  }
  CSCardReaderLocker rl(reader.get());
  if (!reader->getStatus(nullptr)) return SCARD_E_READER_UNAVAILABLE;
  std::unique_ptr<CSCardCard> handle;
  DWORD protocol = 0;
  if (share == SCARD_SHARE_DIRECT) {
    // A direct handle has no ATR and protocol 0. The empty ATR is what hasEmptyAtr detects later:
    // such a handle is exempt from reset tracking and SCardTransmit refuses it.
    handle = std::make_unique<CSCardCard>(reader.get(), nullptr, 0);
  } else {
    CSCardCard* card = nullptr;
    if (LONG rv = negotiate(reader.get(), preferred, &card, &protocol)) return rv;
    // The handle gets its own copy of the card, with its own record of resets seen, while the
    // reader keeps the original.
    handle = card->dupCard();
  }
  handle->context = h;
  // Done after negotiation, so that a PPS made for this handle is not later taken for a reset from
  // elsewhere.
  seeResets(handle.get());
  *phCard = handle->getId();
  *pdwActive = protocol;
  {
    // The test and the insertion share one hold of the lock, so the reader cannot leave the list
    // between them and strand a handle without a reader.
    RAIICriticalSection g(s_critSect);
    // The reader may have left the list meanwhile: its handles went with it.
    if (!std::any_of(s_readers.begin(), s_readers.end(),
                     [&](const auto& r) { return r == reader; }))
      return SCARD_E_READER_UNAVAILABLE;
    s_cards.push_back(std::move(handle));
  }
  hid_EncTrace(3, "  hCard returned (0x%08X) in hContext (0x%08X):", *phCard, h);
  return SCARD_S_SUCCESS;
}

LONG SCardConnectResetsCard(SCARDCONTEXT h, const char* readerName, DWORD share, DWORD preferred,
                            bool* resets) {
  hid_EncTrace(3, "SCardConnectResetsCard(): entry");
  std::shared_ptr<CSCardContext> ctx = holdContext(h);
  if (!ctx) return SCARD_E_INVALID_HANDLE;
  if (!readerName || !resets) return SCARD_E_INVALID_PARAMETER;
  std::shared_ptr<CSCardReader> reader = ctx->holdReader(readerName);
  if (!reader) return SCARD_E_UNKNOWN_READER;
  // The lock ends on return, so the answer can go stale. A caller that acts on it has to keep
  // other connects away itself in the meantime.
  CSCardReaderLocker rl(reader.get());
  *resets = connectResets(reader.get(), share, preferred);
  return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD preferred, DWORD initialization,
                    DWORD* pdwActive) {
  hid_EncTrace(3, "SCardReconnect(): entry");
  // Declared before the reader's locker, because locals are destroyed in reverse order: the lock
  // is released while the reader is still sure to exist. The other card calls keep the same order.
  Held held;
  bool bValid = false;
  // Resets are allowed here because reconnecting is how a handle recovers from SCARD_W_RESET_CARD.
  if (!isValidCard(hCard, &held, bValid, true, true)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  CSCardReader* reader = held.reader.get();
  if (!readerAlive(reader)) return SCARD_E_READER_UNAVAILABLE;
  CSCardReaderLocker rl(reader);
  // The power step goes first, so that the status query and the negotiation see the card as it is
  // afterwards. Other values of initialization skip it.
  if (initialization == SCARD_UNPOWER_CARD || initialization == SCARD_RESET_CARD) {
    const bool ok =
        initialization == SCARD_UNPOWER_CARD ? reader->unpowerCard() : reader->resetCard();
    if (!ok) return SCARD_W_UNRESPONSIVE_CARD;
  }
  if (!reader->getStatus(nullptr)) return SCARD_E_READER_UNAVAILABLE;
  DWORD protocol = 0;
  // A direct handle has nothing to negotiate and stays direct, reporting protocol 0. Other handles
  // refresh their private copy from the reader's card, whose ATR may differ by now.
  if (!card->hasEmptyAtr()) {
    CSCardCard* live = nullptr;
    if (LONG rv = negotiate(reader, preferred, &live, &protocol)) return rv;
    card->updateAtr(live->getAtr(), live->getAtrLen());
    card->protocol = protocol;
    card->present = live->present;
    card->powered = live->powered;
  }
  // Reached only when the steps above succeeded. After an early return the old count remains, so a
  // handle that missed a reset goes on answering SCARD_W_RESET_CARD.
  seeResets(card);
  if (pdwActive) *pdwActive = protocol;
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD disposition) {
  hid_EncTrace(3, "SCardDisconnect(): entry, disposition=%u", disposition);
  Held held;
  if (disposition == SCARD_LEAVE_CARD) {
    // Leaving the card asks nothing of the device.
    held = holdCard(hCard);
    if (!held.card) return SCARD_E_INVALID_HANDLE;
    // Waits for a call in progress on this reader to finish before the handle is taken away.
    CSCardReaderLocker rl(held.reader.get());
    eraseCard(held.card.get());
    return SCARD_S_SUCCESS;
  }
  bool bValid = false;
  if (!isValidCard(hCard, &held, bValid, true, true)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  CSCardReader* reader = held.reader.get();
  CSCardReaderLocker rl(reader);
  LONG rv = SCARD_S_SUCCESS;
  // SCARD_EJECT_CARD counts as neither, so it goes through the validity check but leaves the power
  // alone.
  const bool resets = disposition == SCARD_UNPOWER_CARD || disposition == SCARD_RESET_CARD;
  if (!readerAlive(reader)) {
    rv = SCARD_E_READER_UNAVAILABLE;
  } else if (resets && holdsReaderLock(reader, card)) {
    // Another handle's transaction: only this handle goes.
    hid_EncTrace(3, "SCardDisconnect(): reader held by another handle, card left as it is");
  } else if (resets) {
    const bool ok = disposition == SCARD_UNPOWER_CARD ? reader->unpowerCard() : reader->resetCard();
    rv = ok ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
  }
  // The handle goes even when the reader has left or the power step failed, so an error from this
  // point on does not call for a second disconnect.
  eraseCard(card);
  return rv;
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  hid_EncTrace(3, "SCardBeginTransaction(): entry");
  Held held;
  bool bValid = false;
  if (!isValidCard(hCard, &held, bValid, true)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  {
    CSCardReaderLocker rl(held.reader.get());
    CSCardCard* live = readerAlive(held.reader.get()) ? held.reader->getCard() : nullptr;
    // A direct handle may begin a transaction with no card in the reader; any other handle needs a
    // card that is present now.
    if (!card->hasEmptyAtr() && (!live || !live->present)) return SCARD_W_REMOVED_CARD;
  }
  // Called with the reader's lock released. If this has to wait for another handle's transaction,
  // that handle needs the lock to finish, as SCardEndTransaction takes it in isValidCard.
  return card->acquireReader(nullptr) ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD disposition) {
  hid_EncTrace(3, "SCardEndTransaction(): entry, disposition=%u", disposition);
  Held held;
  bool bValid = false;
  // Resets are allowed, so a handle whose card was reset elsewhere can still give its transaction
  // back.
  if (!isValidCard(hCard, &held, bValid, false, true)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  CSCardReader* reader = held.reader.get();
  // The reset comes before the release, while the transaction still keeps others out. Otherwise
  // another handle could start its own and have the card reset under it.
  if ((disposition == SCARD_UNPOWER_CARD || disposition == SCARD_RESET_CARD) &&
      readerAlive(reader)) {
    CSCardReaderLocker rl(reader);
    if (disposition == SCARD_UNPOWER_CARD)
      reader->unpowerCard();
    else
      reader->resetCard();
    seeResets(card);
  }
  return card->releaseReader() ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
}

LONG SCardCancelTransaction(SCARDHANDLE hCard) {
  hid_EncTrace(3, "SCardCancelTransaction(): entry");
  // Uses holdCard alone, so the device is not asked and a handle marked as reset can still let go.
  Held held = holdCard(hCard);
  if (!held.card) return SCARD_E_INVALID_HANDLE;
  return held.card->releaseReader() ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
}

LONG SCardStatus(SCARDHANDLE hCard, char* name, DWORD* pcchName, DWORD* pdwState,
                 DWORD* pdwProtocol, std::uint8_t* atr, DWORD* pcbAtr) {
  hid_EncTrace(3, "SCardStatusA(): entry");
  Held held;
  bool bValid = false;
  if (!isValidCard(hCard, &held, bValid, true)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  CSCardReader* reader = held.reader.get();
  if (!readerAlive(reader)) return SCARD_E_READER_UNAVAILABLE;
  bool present = false, powered = false;
  CSCardReaderLocker rl(reader);
  {
    // A device that no longer answers is not a reader any more.
    std::uint32_t state = 0;
    if (!reader->getCurrentStatus(state, false)) return SCARD_E_READER_UNAVAILABLE;
    const CSCardCard* live = reader->getCard();
    // Both the reader's record and the state just read must show a card, so a card pulled out
    // since the last update is not reported as present.
    present = live && live->present && (state & SCARD_STATE_PRESENT);
    powered = present && live->powered;
  }
  if (!card->present || !present) return SCARD_W_REMOVED_CARD;
  const std::string readerName = reader->TranslateName();
  // The extra 1 counts the closing zero of the name.
  LONG rvName = giveBuffer(card->context, readerName.c_str(),
                           static_cast<DWORD>(readerName.size() + 1), name, pcchName);
  // Only a lack of memory stops here. If the name buffer is too short, the ATR is still delivered,
  // so one call reports both needed lengths; the final return then puts the name's error first.
  if (rvName == SCARD_E_NO_MEMORY) return rvName;
  LONG rvAtr =
      giveBuffer(card->context, card->getAtr(), static_cast<DWORD>(card->getAtrLen()), atr, pcbAtr);
  if (rvAtr == SCARD_E_NO_MEMORY) return rvAtr;
  // A present and powered card gives 0x0004 | 0x0010 = 0x0014.
  if (pdwState)
    *pdwState = (present ? SCARD_PRESENT : SCARD_ABSENT) | (powered ? SCARD_POWERED : 0);
  if (pdwProtocol) *pdwProtocol = card->protocol;
  return rvName ? rvName : rvAtr;
}

LONG SCardState(SCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, std::uint8_t* atr,
                DWORD* pcbAtr) {
  char* name = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  LONG rv =
      SCardStatus(hCard, reinterpret_cast<char*>(&name), &len, pdwState, pdwProtocol, atr, pcbAtr);
  // The name is requested only to share SCardStatus and is dropped here. The context is not known
  // at this point, so 0 is passed, which searches them all; name is still null if the call failed
  // early.
  if (name) SCardFreeMemory(0, name);
  return rv;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, const std::uint8_t* send,
                   DWORD sendLength, SCARD_IO_REQUEST*, std::uint8_t* recv, DWORD* pcbRecv) {
  hid_EncTrace(3, "Transmitting %ld bytes to hCard 0x%08X", static_cast<long>(sendLength), hCard);
  if (!send || !sendLength || !pcbRecv) return SCARD_E_INVALID_PARAMETER;
  hid_EncTraceApdu(3, "CMD APDU (hex dump follows...)", send, sendLength);
  Held held;
  bool bValid = false;
  if (!isValidCard(hCard, &held, bValid, false)) return notFound(bValid);
  CSCardCard* card = held.card.get();
  CSCardReader* reader = held.reader.get();
  if (!readerAlive(reader)) return SCARD_E_READER_UNAVAILABLE;
  // Goes in as the room available and comes back as the length of the answer. Without a buffer the
  // room is 0, whatever *pcbRecv says.
  std::size_t recvLen = recv ? *pcbRecv : 0;
  LONG rv;
  {
    CSCardReaderLocker rl(reader);
    const CSCardCard* live = reader->getCard();
    if (card->hasEmptyAtr() || !live || !live->present) return SCARD_W_REMOVED_CARD;
    rv = reader->transmitCard(card->protocol, send, sendLength, recv, recvLen, 0xFFFF);
    hid_EncTrace(3, "Transmission result: 0x%08X", rv);
    // This result invalidates only the handle in use, while invalidateCard covers all those on the
    // reader.
    if (rv == 0xFFFFFFFF) card->invalidate();
  }
  if (rv != SCARD_S_SUCCESS) {
    // Passes on the length set by the reader. Other failures leave *pcbRecv as the caller gave it.
    if (rv == SCARD_E_INSUFFICIENT_BUFFER) *pcbRecv = static_cast<DWORD>(recvLen);
    return rv;
  }
  // The shortest acceptable answer is the two status bytes alone, such as 90 00. The single byte
  // that may have arrived is cleared so it cannot be taken for data.
  if (recvLen < 2) {
    // ISO/IEC 7816-4: every answer ends with SW1-SW2.
    hid_EncTrace(1, "Answer of %ld bytes has no status word", static_cast<long>(recvLen));
    if (recv && recvLen) std::memset(recv, 0, recvLen);
    return SCARD_F_COMM_ERROR;
  }
  hid_EncTrace(3, "Received %ld bytes of response", static_cast<long>(recvLen));
  hid_EncTraceAnswer(3, "RESP APDU (hex dump follows...)", send, sendLength, recv, recvLen);
  *pcbRecv = static_cast<DWORD>(recvLen);
  return SCARD_S_SUCCESS;
}

LONG SCardControl132(SCARDHANDLE hCard, DWORD code, const void* in, DWORD inLength, void* out,
                     DWORD outSize, DWORD* pReturned) {
  hid_EncTrace(3, "SCardControl132(): entry, code=0x%08X", code);
  Held held;
  bool bValid = false;
  if (!isValidCard(hCard, &held, bValid, true)) return notFound(bValid);
  CSCardReader* reader = held.reader.get();
  if (!readerAlive(reader)) return SCARD_E_READER_UNAVAILABLE;
  // A null buffer counts as length 0 whatever size came with it, and the same goes for the input
  // below. No card needs to be present here, so a direct handle can send reader commands.
  std::size_t len = out ? outSize : 0;
  LONG rv;
  {
    CSCardReaderLocker rl(reader);
    rv = reader->scardControl(code, static_cast<const std::uint8_t*>(in), in ? inLength : 0,
                              static_cast<std::uint8_t*>(out), len);
  }
  if (rv != SCARD_S_SUCCESS) return rv;
  if (pReturned) *pReturned = static_cast<DWORD>(len);
  return SCARD_S_SUCCESS;
}

LONG SCardFreeMemory(SCARDCONTEXT h, const void* block) {
  hid_EncTrace(3, "SCardFreeMemory(): entry");
  // findContext takes this same lock again below, so the lock has to allow nested entry by one
  // thread.
  RAIICriticalSection g(s_critSect);
  if (h == 0)
    hid_EncTrace(3, "Freeing memory on hContext = 0");
  else if (!findContext(h)) {
    hid_EncTrace(3, "INVALID hContext:0x%08X", h);
    return SCARD_E_INVALID_HANDLE;
  }
  // A context of 0 searches them all; otherwise only the named one is looked at, and a block owned
  // by another is not freed. A block that is not found still gives success.
  for (auto& ctx : s_contexts) {
    if (h != 0 && ctx->getId() != h) continue;
    auto& mem = ctx->memory;
    auto it =
        std::find_if(mem.begin(), mem.end(), [&](const auto& m) { return m->block == block; });
    if (it != mem.end()) {
      mem.erase(it);
      break;
    }
  }
  return SCARD_S_SUCCESS;
}

// Strings are ANSI in both forms, so the names ending in A pass their arguments on unchanged.
LONG SCardListReadersA(SCARDCONTEXT h, const char* g, char* msz, DWORD* pcch) {
  return SCardListReaders(h, g, msz, pcch);
}
LONG SCardGetStatusChangeA(SCARDCONTEXT h, DWORD t, SCARD_READERSTATE_A* s, DWORD n) {
  return SCardGetStatusChange(h, t, s, n);
}
LONG SCardConnectA(SCARDCONTEXT h, const char* r, DWORD s, DWORD p, SCARDHANDLE* c, DWORD* a) {
  return SCardConnect(h, r, s, p, c, a);
}
LONG SCardStatusA(SCARDHANDLE h, char* n, DWORD* pn, DWORD* s, DWORD* p, std::uint8_t* a,
                  DWORD* pa) {
  return SCardStatus(h, n, pn, s, p, a, pa);
}

LONG SCardListCards() { return fixed("SCardListCards", SCARD_E_UNEXPECTED); }
LONG SCardListInterfaces() { return fixed("SCardListInterfaces", SCARD_E_UNEXPECTED); }
LONG SCardGetProviderId() { return fixed("SCardGetProviderId", SCARD_E_UNEXPECTED); }
LONG SCardGetCardTypeProviderName() {
  return fixed("SCardGetCardTypeProviderName", SCARD_E_UNEXPECTED);
}
LONG SCardLocateCards() { return fixed("SCardLocateCards", SCARD_E_UNEXPECTED); }
LONG SCardLocateCardsByATR() { return fixed("SCardLocateCardsByATR", SCARD_E_UNEXPECTED); }
LONG SCardGetTransmitCount() { return fixed("SCardGetTransmitCount", SCARD_E_UNEXPECTED); }
LONG SCardGetAttrib() { return fixed("SCardGetAttrib", SCARD_E_UNEXPECTED); }
LONG SCardSetAttrib() { return fixed("SCardSetAttrib", SCARD_E_UNEXPECTED); }
LONG SCardUIDlgSelectCard() { return fixed("SCardUIDlgSelectCard", SCARD_E_UNEXPECTED); }
LONG GetOpenCardNameA() { return fixed("GetOpenCardNameA", SCARD_E_UNEXPECTED); }
LONG SCardDlgExtendedError() { return fixed("SCardDlgExtendedError", SCARD_E_UNEXPECTED); }
// A cache read always misses, which agrees with SCardWriteCache: that one reports success but
// stores nothing.
LONG SCardReadCache() { return fixed("SCardReadCache", SCARD_W_CACHE_ITEM_NOT_FOUND); }
// This entry and the other reader and group entries after it report success without changing
// s_readers, so SCardListReaders shows no effect of them.
LONG SCardIntroduceReaderGroup() { return fixed("SCardIntroduceReaderGroup", SCARD_S_SUCCESS); }
LONG SCardForgetReaderGroup() { return fixed("SCardForgetReaderGroup", SCARD_S_SUCCESS); }
LONG SCardIntroduceReader() { return fixed("SCardIntroduceReader", SCARD_S_SUCCESS); }
LONG SCardForgetReader() { return fixed("SCardForgetReader", SCARD_S_SUCCESS); }
LONG SCardAddReaderToGroup() { return fixed("SCardAddReaderToGroup", SCARD_S_SUCCESS); }
LONG SCardRemoveReaderFromGroup() { return fixed("SCardRemoveReaderFromGroup", SCARD_S_SUCCESS); }
LONG SCardIntroduceCardType() { return fixed("SCardIntroduceCardType", SCARD_S_SUCCESS); }
LONG SCardSetCardTypeProviderName() {
  return fixed("SCardSetCardTypeProviderName", SCARD_S_SUCCESS);
}
LONG SCardForgetCardType() { return fixed("SCardForgetCardType", SCARD_S_SUCCESS); }
LONG SCardWriteCache() { return fixed("SCardWriteCache", SCARD_S_SUCCESS); }
LONG SCardAccessStartedEvent() { return fixed("SCardAccessStartedEvent", SCARD_S_SUCCESS); }
LONG SCardReleaseStartedEvent() { return fixed("SCardReleaseStartedEvent", SCARD_S_SUCCESS); }

}  // namespace kelpie
