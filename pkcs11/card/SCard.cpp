/*
 * Talks to one card through a PC/SC transport: selects files, reads and writes them in pieces, and
 * tracks the selected paths and the verified PIN. Card commands go through Transmit, which checks
 * the card first, retries some failures and keeps the last command for a GET RESPONSE. When
 * CheckAlive, Transmit, GetATR or CTransact sees a reset, OnCardReset connects again and drops the
 * paths, PIN state and file cache, which describe a state the card has lost. CTransact holds a
 * transaction and a card reference, and the outermost one clears a touched security status as it
 * ends.
 */
#include "SCard.h"

#include "CKEncoding.h"
#include "CardBytes.h"
#include "Pause.h"

#include <SymmetricCore.h>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using oqp11::card::StatusWord;
using oqp11::card::WipedBytes;

// Matches the five bytes 00 C0 00 00 Le. Transmit does not remember such a command, so lastCommand
// still holds the one whose answer is being fetched.
bool IsGetResponse(const unsigned char* cmd, unsigned int len) {
  return len == 5 && cmd[0] == 0x00 && cmd[1] == 0xC0 && cmd[2] == 0x00 && cmd[3] == 0x00;
}

// A command that presents a PIN or PUK (VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER with data): a card may have counted the try before it
// answered wrongly, so it is never sent a second time.
bool PresentsSecret(const unsigned char* cmd, unsigned int len) {
  // Five bytes are only a header and a length, so a VERIFY without data, which presents nothing,
  // does not count.
  return len > 5 && (cmd[1] == 0x20 || cmd[1] == 0x24 || cmd[1] == 0x2C);
}

// A command after which the card may hold a PIN or key as verified: a
// secret presented, or EXTERNAL AUTHENTICATE of a key.
bool MayVerify(const unsigned char* cmd, unsigned int len) {
  return PresentsSecret(cmd, len) || (len > 5 && cmd[1] == 0x82);
}

bool IsResetSecurityStatus(const unsigned char* cmd, unsigned int len) {
  // Any class byte with the top bit set matches, so 80 EA and 84 EA do and 00 EA does not.
  return len >= 2 && (cmd[0] & 0x80) && cmd[1] == 0xEA;
}

}  // namespace

// Does not connect yet; Create or Attach supplies the handle. The count starts at 1 for the
// creator, who gives that reference back with Release.
CSCard::CSCard(SCARDCONTEXT context, const char* name, oqp11::IPcscTransport* t)
    : activeProtocol(0),
      readerName(name ? name : ""),
      cardHandle(0),
      contextHandle(context),
      lastCommand{},
      lastCommandLength(0),
      dfPath(),
      filePath(),
      fileCache(),
      verifiedPinRef(0),
      refCount(1),
      transport(t ? t : &oqp11::SystemPcsc()) {}

CSCard::~CSCard() {
  DisconnectClearing();
  WipeLastCommand();
}

void CSCard::DisconnectClearing() {
  if (!cardHandle) return;
  // Our transactions clear what they verified; for good measure a card we
  // ever presented a secret to is cleared once more as we let it go, and
  // reset when it does not confirm that.
  DWORD disposition = SCARD_LEAVE_CARD;
  if (everPresented) {
    const LONG begun = transport->BeginTransaction(cardHandle);
    // ResetSecurityStatus sends through Transmit and so needs cardHandle, which is why the handle
    // is zeroed only after the disconnect. The transaction keeps other programs out while the
    // status is being cleared.
    const bool cleared = begun == SCARD_S_SUCCESS && ResetSecurityStatus() == 0;
    if (begun == SCARD_S_SUCCESS) transport->EndTransaction(cardHandle, SCARD_LEAVE_CARD);
    if (!cleared) disposition = SCARD_RESET_CARD;
  }
  transport->Disconnect(cardHandle, disposition);
  cardHandle = 0;
  everPresented = false;
  securityTouched = false;
}

// Wipes the whole buffer and not just the used part. A length of 0 means that no command is
// remembered.
void CSCard::WipeLastCommand() {
  orvo::core::wipe(lastCommand.data(), lastCommand.size());
  lastCommandLength = 0;
}

bool CSCard::Create() {
  activeProtocol = 0;
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  LONG rv = transport->Connect(contextHandle, readerName.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  // A zero handle counts as failure because 0 stands for "no card" throughout this class.
  if (rv != SCARD_S_SUCCESS || h == 0) return false;
  cardHandle = h;
  activeProtocol = proto;
  return true;
}

void CSCard::SetSCContext(SCARDCONTEXT context) { contextHandle = context; }

// Returns the PC/SC result of asking for the card's status. After a reset the result is that of
// the second question, so a card that could be connected again counts as alive, but with its paths
// and cache emptied.
long CSCard::CheckAlive() {
  if (!cardHandle) return SCARD_E_INVALID_HANDLE;
  DWORD state = 0, proto = 0;
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr;
  LONG rv = transport->Status(cardHandle, nullptr, nullptr, &state, &proto, atr, &atrLen);
  if (rv == SCARD_W_RESET_CARD) {
    // Another program reset the card: still the card, its security status
    // and our view of its state gone. Once connected again, it is asked anew.
    OnCardReset();
    // Status takes the buffer size in and writes the ATR length out, so it must be set again
    // before the second call.
    atrLen = sizeof atr;
    rv = transport->Status(cardHandle, nullptr, nullptr, &state, &proto, atr, &atrLen);
  }
  return rv;
}

bool CSCard::isValid() { return CheckAlive() == SCARD_S_SUCCESS; }

// Brings this object back in step with a card that lost its state. The records are dropped even
// when the reconnect fails, and everPresented stays set, so DisconnectClearing still clears the
// card at the end.
void CSCard::OnCardReset() {
  DWORD proto = activeProtocol;
  if (cardHandle &&
      transport->Reconnect(cardHandle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_LEAVE_CARD, &proto) == SCARD_S_SUCCESS)
    activeProtocol = proto;
  dfPath = DFEF_Path();
  filePath = DFEF_Path();
  verifiedPinRef = 0;
  securityTouched = false;  // a reset card holds nothing verified
  fileCache.Clear();
  WipeLastCommand();
}

// Records what the caller learned about the PIN and sends nothing to the card. Bit 0x80 is added
// so that a reference of 0 becomes 0x80 and differs from 0, which means no PIN; 0x01 and 0x81 both
// become 0x81. Losing the PIN also drops the chunks cached under it.
void CSCard::SetPinState(bool verified, unsigned char ref) {
  for (DFEF_Path* p : {&dfPath, &filePath}) {
    p->pinVerified = verified ? 1 : 0;
    p->pinRef = verified ? static_cast<std::uint8_t>(ref | 0x80) : 0;
  }
  if (verified) {
    verifiedPinRef = static_cast<std::uint8_t>(ref | 0x80);
  } else {
    verifiedPinRef = 0;
    fileCache.DropRestricted();
  }
}

// Returns 0 only when the card answers 90 00, otherwise the transport error or the status word,
// such as 0x6D00. Transmit has forgotten the PINs by then in any case, but securityTouched stays
// set until the card confirms, so that CTransact::End can act on it.
long CSCard::ResetSecurityStatus() {
  static const unsigned char kReset[4] = {0x80, 0xEA, 0x00, 0x00};
  unsigned char reply[kReplyRoom];
  unsigned int len = sizeof reply;
  long r = Transmit(kReset, sizeof kReset, reply, &len);
  if (r == 0) r = StatusWord(reply, len) == 0x9000 ? 0 : StatusWord(reply, len);
  if (r == 0) securityTouched = false;
  return r;
}

namespace {
// Makes {3F00, DF01} and {DF01} the same key, and likewise {3F00} and the empty path.
CSCard::PinDf BelowMf(const CSCard::PinDf& df) {
  if (!df.empty() && df.front() == 0x3F00) return CSCard::PinDf(df.begin() + 1, df.end());
  return df;
}
}  // namespace

// Bit 0x80 of the reference is ignored, so 0x81 finds what was kept for 0x01. The result is -1
// both when nothing was kept and when the count was kept as unknown.
int CSCard::KeptPinTries(const PinDf& df, unsigned char ref) const {
  const PinDf key = BelowMf(df);
  for (const KeptTries& k : keptPinTries)
    if (k.ref == (ref & 0x7F) && k.df == key) return k.tries;
  return -1;
}

void CSCard::SetKeptPinTries(const PinDf& df, unsigned char ref, int tries) {
  const PinDf key = BelowMf(df);
  // Counts outside 0 to 15 are stored as -1, unknown.
  const signed char value = static_cast<signed char>(tries < 0 || tries > 15 ? -1 : tries);
  // An existing entry is changed in place, which keeps one entry per DF and reference; the lookup
  // stops at the first match.
  for (KeptTries& k : keptPinTries) {
    if (k.ref == (ref & 0x7F) && k.df == key) {
      k.tries = value;
      return;
    }
  }
  keptPinTries.push_back({key, static_cast<unsigned char>(ref & 0x7F), value});
}

void CSCard::ForgetKeptPinTries() { keptPinTries.clear(); }

// Has the effect of SetPinState(false, 0). It leaves securityTouched alone, because Transmit calls
// it before the card has answered.
void CSCard::ForgetPins() {
  dfPath.pinVerified = filePath.pinVerified = 0;
  dfPath.pinRef = filePath.pinRef = 0;
  verifiedPinRef = 0;
  fileCache.DropRestricted();
}

// Gives a copy of the path with the PIN that is verified now, whatever its own PIN fields say.
// Selections rebuild the path records and may lose those fields, while verifiedPinRef lasts until
// the PIN is forgotten or the card is reset.
DFEF_Path CSCard::CacheView(const DFEF_Path& path) const {
  DFEF_Path view = path;
  view.pinVerified = verifiedPinRef ? 1 : 0;
  view.pinRef = verifiedPinRef;
  return view;
}

long CSCard::_SCardTransmit(SCARDHANDLE handle, const SCARD_IO_REQUEST* sendPci,
                            const unsigned char* cmd, unsigned int cmdLength,
                            SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                            unsigned int* replyLength) {
  // DWORD may be wider than unsigned int, so the length passes through a local instead of a cast
  // pointer.
  DWORD len = *replyLength;
  LONG rv = transport->Transmit(handle, sendPci, cmd, cmdLength, recvPci, reply, &len);
  *replyLength = static_cast<unsigned int>(len);
  return rv;
}

// Returns 0 when the card answered at all, even with an error status, so callers must still check
// the status word. replyLength gives the room going in and the answer's length, status word
// included, coming out. On a return of 0 that length is at least 2, which lets callers subtract 2
// without wrapping.
long CSCard::Transmit(const unsigned char* cmd, unsigned int cmdLength, unsigned char* reply,
                      unsigned int* replyLength) {
  if (!cmd || !cmdLength || !reply || !replyLength) return kCardNotAlive;
  if (!isValid()) return kCardNotAlive;
  // Kept aside because each attempt overwrites *replyLength, and the next one needs the full room
  // again.
  const unsigned int room = *replyLength;
  if (room < 2) return kBadLength;
  const SCARD_IO_REQUEST* pci = activeProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const bool getResponse = IsGetResponse(cmd, cmdLength);
  // RESET SECURITY STATUS, from us or a caller's raw command: whatever its
  // answer, no PIN counts as verified any more.
  if (IsResetSecurityStatus(cmd, cmdLength)) ForgetPins();
  // Whatever its answer: a card may count a secret as verified and still
  // answer otherwise, or the answer may be lost.
  if (MayVerify(cmd, cmdLength)) securityTouched = everPresented = true;
  if (!getResponse) {
    // Wiped before copying so that nothing of a longer earlier command remains behind a shorter
    // one. A command too long for the buffer is not remembered, and a repeat below then uses cmd
    // itself.
    WipeLastCommand();
    if (cmdLength <= lastCommand.size()) {
      std::memcpy(lastCommand.data(), cmd, cmdLength);
      lastCommandLength = cmdLength;
    }
  }

  long r = 0;
  int wrongRounds = 0, busyTries = 0;
  for (;;) {
    *replyLength = room;
    r = _SCardTransmit(cardHandle, pci, cmd, cmdLength, nullptr, reply, replyLength);
    // The command is not sent again after a reset, since the selection or PIN it relied on is
    // gone. The caller sees the reset code and must rebuild that state.
    if (r == SCARD_W_RESET_CARD) {
      OnCardReset();
      *replyLength = 0;
      return r;
    }
    const bool busy = (r & 0xFF) == 0x79;
    const bool wrong = r == 0 && *replyLength >= 2 && reply[*replyLength - 2] == 0x6F &&
                       reply[*replyLength - 1] == 0x00;
    if (!busy && !wrong) break;
    // A 6F 00 answer to a secret is final. The same goes for a GET RESPONSE that follows one,
    // because the round below would send lastCommand, and with it the secret, again.
    if (wrong && (PresentsSecret(cmd, cmdLength) ||
                  (getResponse && PresentsSecret(lastCommand.data(),
                                                 static_cast<unsigned int>(lastCommandLength)))))
      break;  // the answer goes to the caller
    // A failed GET RESPONSE cannot simply be repeated, as the answer it fetches must first be
    // produced again by the command before it. The loop then sends cmd once more.
    if (wrong || getResponse) {
      if (++wrongRounds > kMaxWrongAnswerRounds) break;  // give the answer to the caller
      // Send the last command again; its answer is not kept.
      const unsigned char* again = lastCommandLength ? lastCommand.data() : cmd;
      unsigned int againLen =
          lastCommandLength ? static_cast<unsigned int>(lastCommandLength) : cmdLength;
      WipedBytes scratch(kReplyRoom);
      // Sends the command at most kMaxBusyRetries + 1 times, with a pause between attempts.
      // Whatever the last result, the outer loop goes on with cmd.
      for (int tries = 0;; ++tries) {
        unsigned int len = static_cast<unsigned int>(scratch.v.size());
        long rr = _SCardTransmit(cardHandle, pci, again, againLen, nullptr, scratch.v.data(), &len);
        if (rr == SCARD_W_RESET_CARD) {
          OnCardReset();
          *replyLength = 0;
          return rr;
        }
        if ((rr & 0xFF) != 0x79 || tries >= kMaxBusyRetries) break;
        oqp11::PauseMicros(kBusyPauseMicros);
      }
    } else {
      if (++busyTries > kMaxBusyRetries) break;
      oqp11::PauseMicros(kBusyPauseMicros);
    }
  }

  // Turning this case into an error also keeps the index *replyLength - 2 below from wrapping,
  // because that test looks at r first.
  if (r == 0 && *replyLength < 2) {
    // An answer without a status word.
    *replyLength = 0;
    r = kBadLength;
  }
  // The command is kept only while a GET RESPONSE may follow (61 xx): it may
  // hold a PIN or key data.
  if (r != 0 || reply[*replyLength - 2] != 0x61) WipeLastCommand();
  return r;
}

// Used by SelectEx in mode 0, where the caller does not say what it selects: the listed
// identifiers are recorded as DFs and others as EFs, so DF01 is a DF and DF02 is not.
bool CSCard::IsDfIdentifier(unsigned short fid) {
  switch (fid) {
    case 0x0000:
    case 0x1111:
    case 0x1112:
    case 0xDF01:
    case 0x1FFF:
    case 0x2FFF: return true;
    default: return false;
  }
}

// Selects one file and, once the card accepts it, updates the path records. Mode 1 records fid as
// a DF, mode 2 as an EF under the current DF, and mode 0 goes by IsDfIdentifier. A non-null size
// makes P2 ask for the file's description. Returns 0, a Transmit error or the card's status word.
long CSCard::SelectEx(unsigned short fid, unsigned int* size, int mode) {
  if (!isValid()) return kCardNotAlive;
  const unsigned char cmd[7] = {0x00,
                                0xA4,
                                0x00,
                                static_cast<unsigned char>(size ? 0x00 : 0x0C),
                                0x02,
                                static_cast<unsigned char>(fid >> 8),
                                static_cast<unsigned char>(fid & 0xFF)};
  unsigned char reply[kReplyRoom];
  unsigned int len = sizeof reply;
  long r = Transmit(cmd, sizeof cmd, reply, &len);
  if (r != 0) return r;
  long sw = StatusWord(reply, len);
  if (sw != 0x9000) return sw;

  if (size) {
    *size = 0;
    const unsigned char* fci = nullptr;
    const unsigned char* v = nullptr;
    CK_ULONG fciLen = 0, vLen = 0;
    const CK_ULONG body = len - 2;
    // The size stays 0 unless the answer is a well-formed 6F template with a two-byte 80 element;
    // bytes 01 00 there give 256.
    if (TLV_Validate(reply, body) && TLV_Get(0x6F, reply, body, &fci, &fciLen) &&
        TLV_Validate(fci, fciLen) && TLV_Get(0x80, fci, fciLen, &v, &vLen) && vLen == 2)
      *size = (static_cast<unsigned int>(v[0]) << 8) | v[1];
  }

  bool recorded = true;
  // The MF starts both paths afresh, whatever the mode.
  if (fid == 0x3F00) {
    dfPath = DFEF_Path();
    dfPath.AddFid(0x3F00);
    dfPath.isDF = 1;
    dfPath.pinVerified = 0;
    dfPath.pinRef = 0;
    filePath = dfPath;
  } else if (mode == 0) {
    if (IsDfIdentifier(fid)) {
      recorded = dfPath.AddFid(fid);
      dfPath.isDF = 1;
      filePath = dfPath;
    } else {
      recorded = filePath.AddFid(fid);
    }
  } else if (mode == 1) {
    recorded = dfPath.AddFid(fid);
    dfPath.isDF = 1;
    filePath = dfPath;
  } else if (mode == 2) {
    // Starting from dfPath replaces the EF selected before: with 3F00 DF01 0001 current, selecting
    // 0002 gives 3F00 DF01 0002.
    filePath = dfPath;
    filePath.isDF = 0;
    recorded = filePath.AddFid(fid);
  }
  if (!recorded) {
    // Deeper than a path can hold: the records no longer describe the card.
    dfPath = DFEF_Path();
    filePath = DFEF_Path();
    return kBadLength;
  }
  return 0;
}

// Takes count identifiers of two bytes each, high byte first, and selects them one by one; no path
// means the MF. If a step fails, its code is returned and the card stays where the earlier steps
// led.
long CSCard::PathSelect(const unsigned char* path, unsigned long count, unsigned char isDF) {
  if (!isValid()) return kCardNotAlive;
  static const unsigned char mf[2] = {0x3F, 0x00};
  if (!path || count == 0) {
    path = mf;
    count = 1;
    isDF = 1;
  }
  if (count > DFEF_Path::kMaxFids) return kBadLength;
  for (unsigned long i = 0; i < count; ++i) {
    unsigned short fid = static_cast<unsigned short>((path[2 * i] << 8) | path[2 * i + 1]);
    // For 3F00 DF01 0001 with isDF 0, the modes are 1, 1 and 2.
    int mode = (i + 1 == count && !isDF) ? 2 : 1;
    long r = SelectEx(fid, nullptr, mode);
    if (r != 0) return r;
  }
  return 0;
}

long CSCard::PathSelectWORD(const unsigned short* fids, unsigned long count, unsigned char isDF) {
  if (count > DFEF_Path::kMaxFids) return kBadLength;
  if (!fids || count == 0) return PathSelect(nullptr, 0, isDF);
  // The bytes built by FidBytes live until the end of this statement, so they outlast the call.
  return PathSelect(oqp11::card::FidBytes(fids, count).data(), count, isDF);
}

long CSCard::ForceSelectCurrentEF() {
  const DFEF_Path& p = filePath.isDF ? dfPath : filePath;
  DFEF_Path copy = p;  // the selection rewrites the records
  return PathSelectWORD(copy.fid, static_cast<unsigned long>(copy.count), 1);
}

bool CSCard::ReadFromCache(unsigned short offset, unsigned short length, unsigned char* out) {
  const DFEF_Path view = CacheView(filePath);
  // isCached must come before Get, which does not look at the age of a chunk.
  if (view.isDF || view.count < 1 || !fileCache.isCached(view, offset, length)) return false;
  long got = length;
  unsigned char* data = nullptr;
  unsigned char partial = 0;
  if (fileCache.Get(view, offset, got, data, partial) != 0 || partial != 0 || !data) return false;
  std::memcpy(out, data, length);
  return true;
}

// Checks the card before the cache, so that a reset noticed by isValid empties the cache before
// anything is served from it. The pieces gather in a buffer of their own, and out is written only
// once all of them have arrived.
long CSCard::ReadBinary(unsigned short offset, unsigned short length, unsigned char* out) {
  if (!isValid()) return kCardNotAlive;
  if (length == 0) return 0;
  if (!out) return kCardNotAlive;
  if (ReadFromCache(offset, length, out)) return 0;

  WipedBytes buffer(length);
  unsigned int position = 0;
  unsigned int current = offset;
  unsigned int remaining = length;
  while (remaining > 0) {
    if (current > 0x7FFF) return kBadLength;  // P1 bit 8 would name a short file identifier
    const unsigned int le = remaining > kPieceSize ? kPieceSize : remaining;
    const auto cmd = oqp11::card::ReadBinaryCommand(current, le);
    unsigned char reply[kReplyRoom];
    unsigned int len = sizeof reply;
    long r = Transmit(cmd.data(), static_cast<unsigned int>(cmd.size()), reply, &len);
    if (r != 0) return r;
    long sw = StatusWord(reply, len);
    if (sw != 0x9000) {
      orvo::core::wipe(reply, sizeof reply);
      return sw;
    }
    const unsigned int n = len - 2;
    if (n == 0 || n > le) {  // no progress, or more than asked for
      orvo::core::wipe(reply, sizeof reply);
      return kBadLength;
    }
    std::memcpy(buffer.v.data() + position, reply, n);
    orvo::core::wipe(reply, sizeof reply);
    // The card may return less than asked, so the next piece starts where this one really ended:
    // 100 bytes for a request of 200 moves on by 100.
    position += n;
    current += n;
    remaining -= n;
  }
  std::memcpy(out, buffer.v.data(), length);
  // Stored as a plain range and not as whole content, since the file may go on beyond it.
  if (filePath.count >= 1) fileCache.Put(CacheView(filePath), offset, length, out, 0);
  return 0;
}

// Sends nothing to the card and does not check that it is alive, so a reset goes unnoticed here.
// The PIN fields of the given path are replaced by the current PIN state.
long CSCard::ReadBinaryFromCacheOnly(DFEF_Path path, unsigned short offset, unsigned short length,
                                     unsigned char* out) {
  path = CacheView(path);
  if (!out || !fileCache.IsEnabled() || !fileCache.isCached(path, offset, length))
    return kNotInCache;
  long got = length;
  unsigned char* data = nullptr;
  unsigned char partial = 0;
  long r = fileCache.Get(path, offset, got, data, partial);
  if (r == 0 && partial == 0 && data) {
    std::memcpy(out, data, length);
    return 0;
  }
  if (r != 0) return r;
  return kNotInCache;
}

long CSCard::UpdateBinary(const unsigned char* data, unsigned long length, unsigned long offset) {
  if (!isValid()) return kCardNotAlive;
  if (!data || length == 0) return kNoData;
  // Offset and length are limited on their own first, so their sum cannot wrap. The last writable
  // byte is 0x7FFF: offset 0x7FFF with length 1 gives exactly 0x8000 and passes.
  if (offset > 0x7FFF || length > 0x8000 || offset + length > 0x8000) return kBadLength;
  WipedBytes cmd(5 + kPieceSize);
  unsigned long done = 0;
  while (done < length) {
    const unsigned long n = length - done > kPieceSize ? kPieceSize : length - done;
    oqp11::card::FillUpdateBinary(cmd.v, offset + done, data + done, n);
    unsigned char reply[kReplyRoom];
    unsigned int len = sizeof reply;
    long r = Transmit(cmd.v.data(), static_cast<unsigned int>(5 + n), reply, &len);
    if (r != 0) return r;
    long sw = StatusWord(reply, len);
    if (sw != 0x9000) return sw;
    done += n;
  }
  // Once the card has confirmed the pieces, the cache takes the new bytes, and a later read of
  // this range need not go to the card.
  if (filePath.count >= 1)
    fileCache.Put(CacheView(filePath), static_cast<long>(offset), static_cast<long>(length), data,
                  0);
  return 0;
}

long CSCard::GetATR(unsigned char* atr, unsigned int* atrLength) {
  if (!atrLength) return kCardNotAlive;
  unsigned char temp[MAX_ATR_SIZE + 31];
  // Without a buffer from the caller, the ATR goes to temp and only its length is reported.
  unsigned char* buf = atr ? atr : temp;
  DWORD len = atr ? *atrLength : sizeof temp;
  DWORD state = 0, proto = 0;
  LONG rv = transport->Status(cardHandle, nullptr, nullptr, &state, &proto, buf, &len);
  // The reset is handled but its code is still returned and atrLength left as it was, so the
  // caller has to ask again.
  if (rv == SCARD_W_RESET_CARD) OnCardReset();
  if (rv == SCARD_S_SUCCESS) *atrLength = static_cast<unsigned int>(len);
  return rv;
}

CFileCacheSystem* CSCard::GetFileCacheSystem() { return &fileCache; }

void CSCard::InvalidateCache() { fileCache.Clear(); }

const char* CSCard::GetModelName() { return ""; }

long CSCard::AddRef() { return ++refCount; }

// The count is copied first, because refCount is gone once the object has deleted itself.
long CSCard::Release() {
  long n = --refCount;
  if (n <= 0) delete this;
  return n;
}

// Takes over a handle that is already connected and returns the previous one, still connected, for
// the caller to deal with. If Status fails, the handle is taken all the same and the old protocol
// is kept.
SCARDHANDLE CSCard::Attach(SCARDHANDLE handle) {
  DWORD state = 0, proto = activeProtocol;
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr;
  if (transport->Status(handle, nullptr, nullptr, &state, &proto, atr, &atrLen) == SCARD_S_SUCCESS)
    activeProtocol = proto;
  SCARDHANDLE previous = cardHandle;
  cardHandle = handle;
  return previous;
}

// Hands the connection to the caller without disconnecting. With cardHandle at 0, the destructor
// has nothing left to disconnect.
SCARDHANDLE CSCard::Detach() {
  SCARDHANDLE h = cardHandle;
  cardHandle = 0;
  activeProtocol = 0;
  WipeLastCommand();
  return h;
}

// ---- CTransact ---------------------------------------------------------------

CTransact::CTransact() : handle(0), transport(nullptr), card(nullptr) {}

CTransact::~CTransact() { End(); }

// Ends a transaction this object still holds, then begins one on the given card, trying once more
// after a reset. On failure the object stays empty, and End does nothing.
long CTransact::Init(CSCard* card) {
  End();
  if (!card || !card->GetHandle()) return CSCard::kCardNotAlive;
  oqp11::IPcscTransport& t = card->Transport();
  LONG rv = t.BeginTransaction(card->GetHandle());
  if (rv == SCARD_W_RESET_CARD) {
    card->OnCardReset();
    rv = t.BeginTransaction(card->GetHandle());
  }
  if (rv == SCARD_S_SUCCESS) {
    handle = card->GetHandle();
    transport = &t;
    this->card = card;
    // Keeps the card object from being deleted before End has finished with it.
    card->AddRef();
    if (++card->TransactionDepth() == 1) card->OutsideTransactionsMayHaveSelected();
  }
  return rv;
}

void CTransact::End() {
  DWORD disposition = SCARD_LEAVE_CARD;
  // The depth goes down first, so just the outermost transaction clears the card. This runs before
  // EndTransaction, while other programs are still kept out and cannot use the verified status.
  if (card && --card->TransactionDepth() == 0 && card->SecurityStatusTouched() &&
      card->GetHandle() == handle && card->ResetSecurityStatus() != 0)
    disposition = SCARD_RESET_CARD;  // the card did not confirm: nothing it holds outlives us
  if (handle && transport) transport->EndTransaction(handle, disposition);
  // Released last, as this may delete the card object. The fields are then zeroed so that a second
  // End, such as the destructor's, does nothing.
  if (card) card->Release();
  handle = 0;
  transport = nullptr;
  card = nullptr;
}
