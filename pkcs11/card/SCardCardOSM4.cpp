// CardOS M4 command set: the object, transmission, selection, file access,
// records and directory listing.
#include "SCardCardOSM4.h"

#include "CKEncoding.h"
#include "CKTrace.h"
#include "Pause.h"
#include "CardBytes.h"

#include <SymmetricCore.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using oqp11::card::StatusWord;

constexpr unsigned kRoom = CSCard::kReplyRoom;  // 256 data bytes + SW

}  // namespace

// Both selection flags start false, so the first command that depends on a current DF or EF
// selects it on the card before it runs. With smMode 0, SmRoutes answers false for every command
// and all traffic goes plain.
CSCardCardOSM4::CSCardCardOSM4(SCARDCONTEXT context, const char* readerName,
                               oqp11::IPcscTransport* transport)
    : CSCard(context, readerName, transport),
      savedLifeCycle(0),
      dfSelectedOnCard(false),
      efSelectedOnCard(false),
      smMode(0),
      smKey1{},
      smKey2{},
      smInsList(nullptr),
      smInsCount(0) {}

// The key buffers are overwritten before the object's memory is released. Virtual dispatch inside
// a destructor stops at this class, so the Destroy that runs is the one below, even for a derived
// object. The instruction list is owned by the object as a new[] array; deleting it is harmless
// when it was never set.
CSCardCardOSM4::~CSCardCardOSM4() {
  orvo::core::wipe(smKey1, sizeof smKey1);
  orvo::core::wipe(smKey2, sizeof smKey2);
  if (cardHandle) Destroy();
  delete[] smInsList;
  smInsList = nullptr;
}

const char* CSCardCardOSM4::GetModelName() { return "M4"; }

// Records and flags are cleared together: a flag left true would claim that the card still holds a
// selection which the records no longer describe.
void CSCardCardOSM4::ResetPaths() {
  dfPath = DFEF_Path();
  filePath = dfPath;
  dfSelectedOnCard = false;
  efSelectedOnCard = false;
}

bool CSCardCardOSM4::Create() {
  ResetPaths();
  return CSCard::Create();
}

// Reconnects on the existing handle and cuts the card's power on the way, so whatever was selected
// or verified is gone. The records and PIN state are therefore dropped even when the reconnect
// fails; activeProtocol changes only on success.
bool CSCardCardOSM4::ReCreate() {
  DWORD proto = 0;
  LONG rv = transport->Reconnect(cardHandle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                 SCARD_UNPOWER_CARD, &proto);
  if (rv == SCARD_S_SUCCESS) activeProtocol = proto;
  ResetPaths();
  ForgetPins();  // the card was powered down: no PIN holds
  return rv == SCARD_S_SUCCESS && cardHandle != 0;
}

bool CSCardCardOSM4::Destroy() {
  // Sampled before the disconnect, because the return value tells whether there was a connection
  // to end, not how the disconnect itself went.
  const bool connected = cardHandle != 0;
  DisconnectClearing();
  const LONG rv = connected ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  ResetPaths();
  // Another card may be in the reader at the next connection, so bytes and select results cached
  // from this one must not outlive it.
  InvalidateCache();
  return rv == SCARD_S_SUCCESS;
}

// ---- transmission ---------------------------------------------------------------

bool CSCardCardOSM4::SmRoutes(const unsigned char* apdu, unsigned int len) const {
  // A command shorter than its four header bytes has no complete CLA, INS, P1, P2 to protect and
  // goes plain.
  if (!smMode || len < 4) return false;
  const unsigned char ins = apdu[1];
  // The exchanges of secure messaging itself always go plain.
  if (ins == 0x84 || ins == 0x86) return false;
  // An empty instruction list means that secure messaging covers every instruction except the two
  // excluded above; a non-empty list limits it to the instructions named.
  if (smInsCount == 0) return true;
  for (unsigned long i = 0; i < smInsCount; ++i)
    if (smInsList[i] == ins) return true;
  return false;
}

// Decides per command between plain, short and extended secure messaging. A result of 0 means only
// that an answer arrived: callers still have to read the status word from the end of the reply,
// which Command does for them.
long CSCardCardOSM4::Transmit(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                              unsigned int* replyLen) {
  if (!apdu || !reply || !replyLen) return kCardNotAlive;
  if (!SmRoutes(apdu, len)) return Transmit2(apdu, len, reply, replyLen);
  // An extended APDU has 00 as its fifth byte followed by two length bytes, hence at least 7
  // bytes. The length test matters: the five-byte listing command 80 16 P1 P2 00 also has 00
  // there, but that is a short Le and takes the short form.
  if (len >= 7 && apdu[4] == 0x00)
    return Transmit_Ext_SMxC(smKey1, smKey2, apdu, len, reply, replyLen);
  // The short form takes an unsigned long length, which can be wider than the caller's unsigned
  // int, so a local carries the value in and out instead of a cast pointer.
  unsigned long n = *replyLen;
  long r = Transmit_SMxC(smKey1, smKey2, apdu, len, reply, &n);
  *replyLen = static_cast<unsigned int>(n);
  return r;
}

long CSCardCardOSM4::Transmit2(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                               unsigned int* replyLen) {
  if (!apdu || !reply || !replyLen) return kCardNotAlive;
  if (!isValid()) return kCardNotAlive;
  // Each exchange overwrites *replyLen with the length received, so the original room is kept and
  // restored before every attempt; otherwise a retry would offer the card an empty buffer.
  const unsigned int room = *replyLen;
  long r = 0;
  // Makes at most 10 attempts with 50 ms between them, so up to 9 pauses or 450 ms are added to
  // whatever the base class spends on its own retries.
  for (int attempt = 0; attempt < kTransmitAttempts; ++attempt) {
    *replyLen = room;
    r = CSCard::Transmit(apdu, len, reply, replyLen);
    // Success needs at least the two status bytes. A one-byte answer with result 0 is not retried:
    // it leaves the loop and becomes kBadLength below.
    if (r == 0 && *replyLen >= 2) return 0;
    CK_TraceStdErr("Transmit error: 0x%08lX\n", static_cast<unsigned long>(r) & 0xFFFFFFFFUL);
    const bool again = *replyLen == 0 || r == static_cast<long>(SCARD_E_NOT_READY) ||
                       r == static_cast<long>(SCARD_F_COMM_ERROR) ||
                       r == static_cast<long>(SCARD_F_UNKNOWN_ERROR) ||
                       r == static_cast<long>(SCARD_E_NOT_TRANSACTED);
    // A reset card has lost its selections and PIN state, so sending the same command again could
    // act on the wrong file. The result goes back to the caller instead, and a dead connection
    // ends the loop even when the reply is empty.
    if (!again || r == static_cast<long>(SCARD_W_RESET_CARD) || r == kCardNotAlive) break;
    if (attempt + 1 < kTransmitAttempts) oqp11::PauseMicros(kTransmitPauseMicros);
  }
  if (r == 0) r = kBadLength;  // never an answer without a status word
  return r;
}

// Folds transport result and status word into one value, so callers need a single test against 0.
// On 0 the reply is known to hold at least two bytes, which is why callers may compute *replyLen -
// 2 without a check of their own.
long CSCardCardOSM4::Command(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                             unsigned int* replyLen) {
  unsigned char local[kRoom];
  unsigned int localLen = sizeof local;
  // If either pointer is missing, both are replaced by the local pair, so the answer is dropped
  // and only the result survives. The local copy is wiped afterwards; a buffer supplied by the
  // caller is the caller's to wipe.
  if (!reply || !replyLen) {
    reply = local;
    replyLen = &localLen;
  }
  long r = Transmit(apdu, len, reply, replyLen);
  long result = r;
  if (r == 0) {
    if (*replyLen < 2) {
      result = kBadLength;
    } else {
      long sw = StatusWord(reply, *replyLen);
      result = sw == 0x9000 ? 0 : sw;
    }
  }
  orvo::core::wipe(local, sizeof local);
  return result;
}

// ---- re-selection -----------------------------------------------------------------

long CSCardCardOSM4::ReselectDf() {
  if (dfSelectedOnCard) return 0;
  DFEF_Path df = dfPath;
  return PathSelectWORD2(df.fid, static_cast<unsigned long>(df.count), 1, 1);
}

// When the DF is in doubt too, the whole path goes out in one SELECT. Going through ReselectDf
// first would overwrite filePath with the DF and lose the file wanted here, which is also why a
// copy is taken.
long CSCardCardOSM4::ReselectEf() {
  if (efSelectedOnCard) return 0;
  if (filePath.isDF) return ReselectDf();  // no EF is current: the DF is
  DFEF_Path f = filePath;
  if (!dfSelectedOnCard) return PathSelectWORD2(f.fid, static_cast<unsigned long>(f.count), 0, 1);
  if (f.count == 0) return kBadLength;
  return SelectEx2(f.fid[f.count - 1], nullptr, 2, 1);
}

// ---- selection ------------------------------------------------------------------------

long CSCardCardOSM4::SelectEx(unsigned short fid, unsigned int* size, int mode) {
  return SelectEx2(fid, size, mode, 0);
}

long CSCardCardOSM4::PathSelect(const unsigned char* path, unsigned long count,
                                unsigned char isDF) {
  return PathSelect2(path, count, isDF, 0);
}

long CSCardCardOSM4::PathSelectWORD(const unsigned short* fids, unsigned long count,
                                    unsigned char isDF) {
  return PathSelectWORD2(fids, count, isDF, 0);
}

// Selects one identifier under the current DF, or the MF from anywhere. On a cache hit nothing is
// sent: only the path records move and the selection flags become false, so the next command that
// needs the file selects it through ReselectDf or ReselectEf.
long CSCardCardOSM4::SelectEx2(unsigned short fid, unsigned int* size, int mode,
                               unsigned char bypassCache) {
  if (!isValid()) return kCardNotAlive;
  if (mode != 1 && mode != 2) return kBadLength;
  // The size is taken from the card's answer, so asking for it forces a real SELECT.
  if (size) bypassCache = 1;
  const bool mf = fid == 0x3F00;

  DFEF_Path candidate = mf ? DFEF_Path() : dfPath;
  if (!candidate.AddFid(fid)) return kBadLength;
  candidate.isDF = static_cast<std::uint8_t>(mf || mode == 1);

  long result = 0;
  bool sent = false;
  const DFEF_Path* cached = bypassCache ? nullptr : fileCache.GetSelect(candidate);
  if (cached) {
    if (!cached->exists) return kNotFound;  // the card's current file is unchanged
  } else {
    // The card resolves the identifier relative to its own current DF, so that must match dfPath
    // first. The MF is exempt, which also ends the recursion: ReselectDf with an empty path comes
    // back here with 3F00.
    if (!mf && !dfSelectedOnCard) {
      long r = ReselectDf();
      if (r != 0) return r;
    }
    // For EF 4401 without a size request the command is 00 A4 09 0C 02 44 01 FF. P2 is 00 when the
    // size is wanted, so that the card returns control information, and 0C when no data is needed.
    const unsigned char cmd[8] = {0x00,
                                  0xA4,
                                  static_cast<unsigned char>(mf ? 0x00 : 0x09),
                                  static_cast<unsigned char>(size ? 0x00 : 0x0C),
                                  0x02,
                                  static_cast<unsigned char>(fid >> 8),
                                  static_cast<unsigned char>(fid & 0xFF),
                                  0xFF};
    unsigned char reply[kRoom];
    unsigned int len = sizeof reply;
    long r = Transmit(cmd, sizeof cmd, reply, &len);
    if (r != 0) return r;
    long sw = StatusWord(reply, len);
    if (sw != 0x9000) {
      // A missing file is remembered too, so the next cached lookup answers kNotFound without
      // asking the card. Other status words are not stored, as they do not say that the file is
      // absent.
      if (sw == kNotFound) {
        DFEF_Path missing = candidate;
        missing.exists = 0;
        fileCache.PutSelect(missing);
      }
      return sw;
    }
    sent = true;
    if (size) {
      const unsigned char* fci = nullptr;
      const unsigned char* v = nullptr;
      CK_ULONG fciLen = 0, vLen = 0;
      const CK_ULONG body = len - 2;
      // The SELECT itself has succeeded by now, so a reply without a usable 6F template still
      // updates the path records below and only then returns kNoFci. Within the template, 81 02 01
      // 00 gives a size of 256; without a two-byte 81 object *size keeps the caller's value.
      if (!TLV_Validate(reply, body) || !TLV_Get(0x6F, reply, body, &fci, &fciLen)) {
        result = kNoFci;
      } else if (TLV_Validate(fci, fciLen) && TLV_Get(0x81, fci, fciLen, &v, &vLen) && vLen == 2) {
        *size = (static_cast<unsigned int>(v[0]) << 8) | v[1];
      }
    }
  }

  // Path records.
  const bool df = mf || mode == 1;
  if (mf) dfPath = DFEF_Path();  // the MF starts the path anew
  if (!RecordUnderDf(fid, df, sent)) return kBadLength;
  // Selecting a DF leaves no EF current, so the EF flag drops even when the SELECT was really
  // sent. Selecting an EF leaves the DF flag as it was, since the DF does not change.
  if (df) {
    dfSelectedOnCard = sent;
    efSelectedOnCard = false;
  } else {
    efSelectedOnCard = sent;
  }
  return result;
}

// Works on a copy, so a full path leaves both records untouched. For a DF both records become the
// same path, and its isDF mark is how ReselectEf sees that no EF is current.
bool CSCardCardOSM4::RecordUnderDf(unsigned short fid, bool isDF, bool putSelect) {
  DFEF_Path p = dfPath;
  if (!p.AddFid(fid)) return false;
  p.isDF = isDF ? 1 : 0;
  p.exists = 1;
  if (isDF) dfPath = p;
  filePath = p;
  if (putSelect) fileCache.PutSelect(p);
  return true;
}

long CSCardCardOSM4::PathSelectWORD2(const unsigned short* fids, unsigned long count,
                                     unsigned char isDF, unsigned char bypassCache) {
  // The bound is checked before the identifiers are converted to bytes; a null array is accepted
  // only together with a count of 0, which selects the MF.
  if (count > DFEF_Path::kMaxFids || (count && !fids)) return kBadLength;
  const std::vector<unsigned char> bytes = oqp11::card::FidBytes(fids, count);
  return PathSelect2(count ? bytes.data() : nullptr, count, isDF, bypassCache);
}

// Selects by absolute path. Here count is the number of identifiers, not bytes: 3F00 5015 4401 as
// an EF has count 3, loses its 3F00 and goes out as 00 A4 08 0C 04 50 15 44 01.
long CSCardCardOSM4::PathSelect2(const unsigned char* path, unsigned long count, unsigned char isDF,
                                 unsigned char bypassCache) {
  if (!isValid()) return kCardNotAlive;
  if (count && !path) return kBadLength;
  // Below the MF: a leading 3F00 of a longer path is not sent.
  if (count >= 2 && path[0] == 0x3F && path[1] == 0x00) {
    path += 2;
    --count;
  }
  if (count == 0 || (count == 1 && path[0] == 0x3F && path[1] == 0x00))
    return SelectEx2(0x3F00, nullptr, 1, bypassCache);
  // At most 125 identifiers make 250 data bytes, which still fit the one-byte length field.
  if (count > kMaxPathFids) return kBadLength;

  // The records keep whole paths from the MF.
  DFEF_Path candidate;
  candidate.AddFid(0x3F00);
  for (unsigned long i = 0; i < count; ++i)
    candidate.AddFid(static_cast<unsigned short>((path[2 * i] << 8) | path[2 * i + 1]));
  candidate.isDF = isDF ? 1 : 0;
  candidate.exists = 1;

  long result = 0;
  bool sent = false;
  const DFEF_Path* cached = bypassCache ? nullptr : fileCache.GetSelect(candidate);
  if (cached) {
    // A hit may be a negative entry; it ends the call before the path records change, just as a
    // refusal by the card does further down.
    result = cached->exists ? 0 : kNotFound;
    if (result != 0) return result;
  } else {
    std::vector<unsigned char> cmd = {0x00, 0xA4, 0x08, 0x0C,
                                      static_cast<unsigned char>(2 * count)};
    cmd.insert(cmd.end(), path, path + 2 * count);
    unsigned char reply[kRoom];
    unsigned int len = sizeof reply;
    long r = Transmit(cmd.data(), static_cast<unsigned int>(cmd.size()), reply, &len);
    if (r != 0) return r;
    long sw = StatusWord(reply, len);
    if (sw != 0x9000) return sw;
    sent = true;
    fileCache.PutSelect(candidate);
  }

  // For an EF the containing DF is the same path less its last identifier: 3F00 5015 4401 leaves
  // dfPath at 3F00 5015. A SELECT that was sent settles both levels on the card, whereas a cache
  // hit settles neither, so both flags take the same value.
  if (!isDF) {
    filePath = candidate;
    filePath.isDF = 0;
    dfPath = candidate;
    --dfPath.count;
    dfPath.fid[dfPath.count] = 0;
    dfPath.isDF = 1;
    dfSelectedOnCard = sent;
    efSelectedOnCard = sent;
  } else {
    dfPath = candidate;
    dfPath.isDF = 1;
    filePath = dfPath;
    dfSelectedOnCard = sent;
    efSelectedOnCard = false;
  }
  return 0;
}

long CSCardCardOSM4::ForceSelectCurrentEF() {
  DFEF_Path p = filePath.isDF ? dfPath : filePath;
  return PathSelectWORD2(p.fid, static_cast<unsigned long>(p.count), 1, 1);
}

// ---- binary files -------------------------------------------------------------------

long CSCardCardOSM4::ReadBinary(unsigned short offset, unsigned short length, unsigned char* out) {
  if (!isValid()) return kCardNotAlive;
  // A read of nothing succeeds before the output pointer is looked at, so out may be null here.
  if (length == 0) return 0;
  if (!out) return kCardNotAlive;
  // The cache is tried before any re-selection, so a full hit costs no exchange with the card.
  if (ReadFromCache(offset, length, out)) return 0;

  if (long r = ReselectEf(); r != 0) return r;  // never another file's bytes
  // Pieces are gathered here and copied to out only when all have arrived, so a read that fails
  // halfway leaves the caller's buffer untouched and puts nothing in the cache.
  std::vector<unsigned char> buffer(length);
  unsigned int position = 0, current = offset, remaining = length;
  long result = 0;
  while (remaining > 0) {
    if (current > 0x7FFF) {  // P1 bit 8 would name a short file identifier
      result = kBadLength;
      break;
    }
    // A read of 150 bytes asks for 64, 64 and 22. A card may answer with fewer bytes than asked;
    // the next piece then starts where the answer stopped, because position, current and remaining
    // all move by the count received.
    const unsigned int le = remaining > kPieceSize ? kPieceSize : remaining;
    const auto cmd = oqp11::card::ReadBinaryCommand(current, le);
    unsigned char reply[kRoom];
    unsigned int len = sizeof reply;
    long r = Transmit(cmd.data(), static_cast<unsigned int>(cmd.size()), reply, &len);
    if (r == 0) {
      long sw = StatusWord(reply, len);
      if (sw != 0x9000) r = sw;
    }
    if (r != 0) {
      orvo::core::wipe(reply, sizeof reply);
      result = r;
      break;
    }
    unsigned int n = len - 2;
    if (n == 0) {  // no progress: the read cannot end
      result = kBadLength;
      break;
    }
    // Without this clip a longer answer would run past the end of the buffer and make remaining
    // wrap around.
    if (n > le) n = le;  // bytes beyond what was asked for are not taken
    std::memcpy(buffer.data() + position, reply, n);
    orvo::core::wipe(reply, sizeof reply);
    position += n;
    current += n;
    remaining -= n;
  }
  if (result == 0) {
    std::memcpy(out, buffer.data(), length);
    if (filePath.count >= 1) fileCache.Put(CacheView(filePath), offset, length, out, 0);
  }
  orvo::core::wipe(buffer.data(), buffer.size());
  return result;
}

long CSCardCardOSM4::UpdateBinary(const unsigned char* data, unsigned long length,
                                  unsigned long offset) {
  if (!isValid()) return kCardNotAlive;
  if (!data || length == 0) return kBadLength;
  // Each value is bounded before the sum is formed, so the addition cannot wrap. The last byte
  // that can be written is at 7FFF: offset 7FF0 allows 16 bytes, not 17.
  if (offset > 0x7FFF || length > 0x8000 || offset + length > 0x8000) return kBadLength;
  long r = ReselectEf();
  if (r != 0) return r;  // never write into another file
  std::vector<unsigned char> cmd(5 + kPieceSize);
  unsigned long done = 0;
  long result = 0;
  while (done < length) {
    // One buffer serves all pieces; only 5 + n bytes of it are sent, so a shorter last piece does
    // not carry leftovers of the one before.
    const unsigned long n = length - done > kPieceSize ? kPieceSize : length - done;
    oqp11::card::FillUpdateBinary(cmd, offset + done, data + done, n);
    result = Command(cmd.data(), static_cast<unsigned int>(5 + n));
    if (result != 0) break;
    done += n;
  }
  orvo::core::wipe(cmd.data(), cmd.size());
  if (result == 0 && filePath.count >= 1)
    fileCache.Put(CacheView(filePath), static_cast<long>(offset), static_cast<long>(length), data,
                  0);
  return result;
}

// ---- records ---------------------------------------------------------------------------

long CSCardCardOSM4::ReadRecord(unsigned char p2, unsigned char p1, unsigned char* buf,
                                unsigned char* len) {
  if (!buf || !len || *len == 0) return kCardNotAlive;
  if (!isValid()) return kCardNotAlive;
  if (long r = ReselectEf(); r != 0) return r;
  const unsigned char cmd[5] = {0x00, 0xB2, p1, p2, *len};
  unsigned char reply[kRoom];
  unsigned int rlen = sizeof reply;
  long r = Command(cmd, sizeof cmd, reply, &rlen);
  if (r == 0) {
    const unsigned int n = rlen - 2;
    if (n < *len) *len = static_cast<unsigned char>(n);
    std::memcpy(buf, reply, *len);
  }
  orvo::core::wipe(reply, sizeof reply);
  return r;
}

long CSCardCardOSM4::ReadRecordTLV(unsigned char id, unsigned char* buf, unsigned char* len) {
  return ReadRecord(0x02, id, buf, len);
}

long CSCardCardOSM4::ReadRecordAbsolute(unsigned char number, unsigned char* buf,
                                        unsigned char* len) {
  return ReadRecord(0x04, number, buf, len);
}

// Asks for two bytes more than the caller's room, because the record starts with a one-byte tag
// and a one-byte length that are then dropped. With *len 10 the card is asked for 12 and up to 10
// are handed over. From *len 254 on the larger request no longer fits a byte, so the room itself
// is asked for and at most *len - 2 bytes come back.
long CSCardCardOSM4::ReadRecordTLVStrip(unsigned char id, unsigned char* buf, unsigned char* len) {
  if (!len) return kBadLength;
  if (!buf || *len == 0) return kCardNotAlive;
  const unsigned int room = *len + 2u < 256 ? *len + 2u : *len;
  std::vector<unsigned char> work(room);
  unsigned char n = static_cast<unsigned char>(room);
  long r = ReadRecordTLV(id, work.data(), &n);
  if (r == 0) {
    if (n < 2) {
      r = kBadLength;  // not even a tag and a length
    } else {
      const unsigned char stripped = static_cast<unsigned char>(n - 2);
      if (stripped > *len) {
        r = kBadLength;
      } else {
        std::memcpy(buf, work.data() + 2, stripped);
        *len = stripped;
      }
    }
  }
  orvo::core::wipe(work.data(), work.size());
  return r;
}

long CSCardCardOSM4::UpdateRecord(unsigned char p2, unsigned char p1, const unsigned char* data,
                                  unsigned char len) {
  if (!data || len == 0) return kCardNotAlive;
  if (!isValid()) return kCardNotAlive;
  long r = ReselectEf();
  if (r != 0) return r;
  std::vector<unsigned char> cmd = {0x00, 0xDC, p1, p2, len};
  cmd.insert(cmd.end(), data, data + len);
  r = Command(cmd.data(), static_cast<unsigned int>(cmd.size()));
  // The command holds a copy of the record's contents, so it is wiped whether or not the card
  // accepted it.
  orvo::core::wipe(cmd.data(), cmd.size());
  return r;
}

long CSCardCardOSM4::AppendRecord(const unsigned char* data, unsigned char len) {
  if (!data || len == 0) return kCardNotAlive;
  if (!isValid()) return kCardNotAlive;
  long r = ReselectEf();
  if (r != 0) return r;
  std::vector<unsigned char> cmd = {0x00, 0xE2, 0x00, 0x00, len};
  cmd.insert(cmd.end(), data, data + len);
  r = Command(cmd.data(), static_cast<unsigned int>(cmd.size()));
  orvo::core::wipe(cmd.data(), cmd.size());
  return r;
}

// ---- directory listing, file information, version ---------------------------------------

long CSCardCardOSM4::ListFiles(const unsigned short* path, unsigned long count, _DirFileInfo** out,
                               unsigned long* outCount, eListFileMode mode) {
  if (!out || !outCount) return kBadLength;
  *out = nullptr;
  *outCount = 0;
  if (!isValid()) return kCardNotAlive;
  if (count && !path) return kBadLength;
  ReselectDf();
  if (count >= 1 && path[0] == 0x3F00) {
    ++path;
    --count;
  }
  // The cache is bypassed because the listing command names no directory and acts on the one the
  // card has current. An empty path, or 3F00 alone, lists the MF.
  long r = PathSelectWORD2(path, count, 1, 1);
  if (r != 0) return r;

  std::vector<_DirFileInfo> entries;
  std::set<unsigned char> seen;  // continuation bytes already asked for
  unsigned char next = 0;
  long result = 0;
  for (unsigned round = 0;; ++round) {
    // Each continuation byte may be asked for once, so a card that keeps returning the same one is
    // stopped at its first repeat.
    if (round >= kMaxListRounds || !seen.insert(next).second) {
      result = kBadLength;  // a listing that does not end
      break;
    }
    const unsigned char cmd[5] = {0x80, 0x16, static_cast<unsigned char>(mode), next, 0x00};
    unsigned char reply[kRoom];
    unsigned int len = sizeof reply;
    result = Command(cmd, sizeof cmd, reply, &len);
    if (result != 0) break;
    const unsigned int body = len - 2;
    unsigned int pos = 0;
    unsigned char cont = 0;
    while (pos < body) {
      // The tests run in this order so that the length byte is read only when it lies inside the
      // body, and the template only when it ends there.
      if (reply[pos] != 0x6F || pos + 2 > body || pos + 2 + reply[pos + 1] > body) {
        result = kBadLength;  // not a template where one must be
        break;
      }
      const unsigned char* t = reply + pos + 2;
      const CK_ULONG tl = reply[pos + 1];
      const unsigned char* v82 = nullptr;
      const unsigned char* v86 = nullptr;
      const unsigned char* v8A = nullptr;
      CK_ULONG l82 = 0, l86 = 0, l8A = 0;
      const bool ok = TLV_Validate(t, tl);
      // A template without both a descriptor and a two-byte identifier is passed over and does not
      // fail the listing.
      if (ok && TLV_Get(0x82, t, tl, &v82, &l82) && TLV_Get(0x86, t, tl, &v86, &l86) && l82 >= 1 &&
          l86 >= 2) {
        if (entries.size() >= kMaxListEntries) {
          result = kBadLength;
          break;
        }
        _DirFileInfo e;
        e.type = v82[0];
        e.fid = static_cast<unsigned short>((v86[0] << 8) | v86[1]);
        entries.push_back(e);
      }
      // Overwritten by each template, so only an 8A object in the last template of the answer
      // continues the listing; without one the value is 0 and the listing ends.
      cont = (ok && TLV_Get(0x8A, t, tl, &v8A, &l8A) && l8A >= 1) ? v8A[0] : 0;
      pos += 2 + reply[pos + 1];
    }
    if (result != 0) break;
    next = cont;
    if (next == 0) break;
  }
  // The array is allocated only after a complete listing, so on failure the caller gets null and 0
  // and has nothing to delete.
  if (result == 0 && !entries.empty()) {
    *out = new _DirFileInfo[entries.size()];
    std::memcpy(static_cast<void*>(*out), entries.data(), entries.size() * sizeof(_DirFileInfo));
    *outCount = entries.size();
  }
  return result;
}

// Sends its own SELECT with P2 00 to obtain the control information, then lets SelectEx bring the
// path records in line. Fields whose object is absent from the answer keep the values the caller
// put in info.
long CSCardCardOSM4::GetFileInfo(_M4_FileInfo_SM& info) {
  if (!isValid()) return kCardNotAlive;
  long r = ReselectDf();
  if (r != 0) return r;
  const unsigned short fid = info.fileId;
  const unsigned char cmd[8] = {0x00,
                                0xA4,
                                static_cast<unsigned char>(fid == 0x3F00 ? 0x00 : 0x09),
                                0x00,
                                0x02,
                                static_cast<unsigned char>(fid >> 8),
                                static_cast<unsigned char>(fid & 0xFF),
                                0xFF};
  unsigned char reply[kRoom];
  unsigned int len = sizeof reply;
  r = Command(cmd, sizeof cmd, reply, &len);
  if (r != 0) return r;
  const CK_ULONG body = len - 2;
  const unsigned char* fci = nullptr;
  CK_ULONG fciLen = 0;
  if (!(TLV_Validate(reply, body) && TLV_Get(0x6F, reply, body, &fci, &fciLen) &&
        TLV_Validate(fci, fciLen))) {
    // Not control information: nothing is taken from it. The file is
    // selected on the card, so the selection record follows it.
    SelectEx(fid, nullptr, 0);
    return kBadLength;
  }
  const unsigned char* v = nullptr;
  CK_ULONG vl = 0;
  if (TLV_Get(0x81, fci, fciLen, &v, &vl) && vl >= 2)
    info.fileSize = static_cast<std::uint16_t>((v[0] << 8) | v[1]);
  if (TLV_Get(0x82, fci, fciLen, &v, &vl) && vl >= 1) {
    info.fileDescriptor = v[0];
    // The bytes at index 3 and 4 are used only when the object has at least six. Descriptor 38,
    // which marks a DF, reads them as one 16-bit value; for other files only index 4 is kept.
    if (vl >= 6) {
      if (v[0] == 0x38)
        info.dfValue = static_cast<std::uint16_t>((v[3] << 8) | v[4]);
      else
        info.recordByte = v[4];
    }
  }
  if (TLV_Get(0x83, fci, fciLen, &v, &vl) && vl >= 2)
    info.fileId = static_cast<std::uint16_t>((v[0] << 8) | v[1]);
  // At most 9 access bytes are copied, the room taken in info.ac; a shorter object leaves the
  // remaining bytes unchanged.
  if (TLV_Get(0x86, fci, fciLen, &v, &vl)) std::memcpy(info.ac, v, vl < 9 ? vl : 9);
  SelectEx(info.fileId, nullptr, info.fileDescriptor == 0x38 ? 1 : 2);
  return 0;
}

// Returns 1 when either of the two data bytes before the status word is nonzero. A failed
// exchange, an answer with only a status word and two zero bytes all give 0, so 0 does not tell
// these cases apart.
long CSCardCardOSM4::GetVer() {
  const unsigned char cmd[5] = {0x00, 0xCA, 0x01, 0x82, 0x02};
  unsigned char reply[kRoom];
  unsigned int len = sizeof reply;
  if (Transmit(cmd, sizeof cmd, reply, &len) != 0) return 0;
  return len >= 4 && (reply[len - 4] || reply[len - 3]) ? 1 : 0;
}

// ---- length-prefixed data objects ---------------------------------------------------------

bool CSCardCardOSM4::CCMS_Read(unsigned char* obj, unsigned char objLen, unsigned char** data,
                               unsigned char* dataLen) {
  if (data) *data = nullptr;
  if (dataLen) *dataLen = 0;
  if (!obj || !data || !dataLen || objLen == 0 || obj[0] == 0) return false;
  const unsigned n = obj[0] - 1u;
  if (n + 2 > objLen) return false;
  *dataLen = static_cast<unsigned char>(n);
  *data = obj + 2;
  return true;
}

// Three bytes in a field of width 8 give 09 00, five zero bytes and then the value at index 7.
// With a null or too small field the call returns false and puts the size needed, here 10, in
// *fieldSize; the value must be valid even for that query.
bool CSCardCardOSM4::CCMS_Write(const unsigned char* value, unsigned char valueLen,
                                unsigned char* field, unsigned char* fieldSize,
                                unsigned char width) {
  if (!value || valueLen == 0 || !fieldSize) return false;
  if (valueLen > width || width > 254) return false;  // the value must fit its field
  if (!field || *fieldSize < width + 2u) {
    *fieldSize = static_cast<unsigned char>(width + 2);
    return false;
  }
  // Clears the whole size the caller gave, not just the width, so the padding before the value and
  // the bytes behind the field are both zero.
  std::memset(field, 0, *fieldSize);
  field[0] = static_cast<unsigned char>(width + 1);
  field[1] = 0x00;
  std::memcpy(field + 2 + (width - valueLen), value, valueLen);
  return true;
}
