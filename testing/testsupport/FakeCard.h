// An in-process card behind the PC/SC seam: a small file system with
// SELECT, READ/UPDATE BINARY, VERIFY and RESET SECURITY STATUS, a log of
// every command, and faults on demand.
#pragma once

#include "PcscTransport.h"

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvo::testing {

using Bytes = std::vector<unsigned char>;

// Transmit() logs each command and lets Process() answer it from the public maps, unless a planned
// fault or scripted answer takes over. Tests set the state fields directly and read the counters
// and log afterwards. Files form one flat set: SELECT finds an id whichever file is current.
class FakeCard : public oqp11::IPcscTransport {
 public:
  static constexpr SCARDHANDLE kHandle = 0x4711;
  static constexpr LONG kBusy = static_cast<LONG>(0x80100079);

  FakeCard() {
    dfs = {0x3F00, 0x2FFF, 0x1FFF, 0xDF01};
    Bytes f(300);
    // The bytes repeat after 255, so offset 256 holds 00 again. At 300 bytes the file needs more
    // than one READ BINARY.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>(i);
    efs[0x0020] = f;
    efs[0x0030] = Bytes(100, 0x5E);  // readable after VERIFY only
    pinProtected.insert(0x0030);
  }

  // ---- controls ----
  std::vector<Bytes> log;  // every command received
  std::map<unsigned short, Bytes> efs;
  std::set<unsigned short> dfs;
  std::set<unsigned short> pinProtected;
  // Compared whole, padding included: VERIFY must send all eight bytes.
  Bytes pin = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
  bool verified = false;
  bool present = true;
  // While set, Status(), Transmit() and BeginTransaction() fail with SCARD_W_RESET_CARD; a
  // Reconnect() with the card present clears it.
  bool resetPending = false;   // reset by another program, not yet seen by us
  int wrongAnswers = 0;        // next N commands answer 6F 00
  int busyResults = 0;         // next N transmissions fail with a 0x..79 result
  // Each entry must carry its own status word, since nothing is appended to it.
  std::deque<Bytes> scripted;  // next answers, as they stand
  int disconnects = 0, reconnects = 0, begins = 0, ends = 0;
  Bytes fci;  // FCI returned for SELECT with P2 = 00 (empty: built from the size)
  Bytes atr = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};

  // Verification and selection are lost at once, though the caller learns of it only at its next
  // call.
  void ResetByOther() {
    verified = false;
    current = 0x3F00;
    resetPending = true;
  }
  std::size_t Count(unsigned char ins) const {
    std::size_t n = 0;
    // The size test keeps a command too short to have an INS byte from being read past its end.
    for (const auto& c : log) n += c.size() > 1 && c[1] == ins;
    return n;
  }

  // ---- transport ----
  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card, DWORD* proto) override {
    if (!present) return SCARD_E_NO_SMARTCARD;
    *card = kHandle;
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD init, DWORD* proto) override {
    ++reconnects;
    if (!present) return SCARD_W_REMOVED_CARD;
    resetPending = false;
    // SCARD_LEAVE_CARD keeps the verified PIN and the selected file; any other initialization acts
    // as a card reset.
    if (init != SCARD_LEAVE_CARD) verified = false, current = 0x3F00;
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Disconnect(SCARDHANDLE, DWORD) override {
    ++disconnects;
    return SCARD_S_SUCCESS;
  }
  LONG Status(SCARDHANDLE h, char*, DWORD*, DWORD* state, DWORD* proto, unsigned char* a,
              DWORD* aLen) override {
    if (h != kHandle) return SCARD_E_INVALID_HANDLE;
    if (!present) return SCARD_W_REMOVED_CARD;
    if (resetPending) return SCARD_W_RESET_CARD;
    if (state) *state = SCARD_SPECIFIC;
    if (proto) *proto = SCARD_PROTOCOL_T1;
    // With a null buffer only the ATR length is reported.
    if (aLen) {
      if (a && *aLen < atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
      if (a) std::memcpy(a, atr.data(), atr.size());
      *aLen = atr.size();
    }
    return SCARD_S_SUCCESS;
  }
  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST*, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override {
    if (h != kHandle) return SCARD_E_INVALID_HANDLE;
    if (!present) return SCARD_W_REMOVED_CARD;
    if (resetPending) return SCARD_W_RESET_CARD;
    // A busy result comes before the log, so such a command is neither recorded nor run.
    if (busyResults > 0) {
      --busyResults;
      return kBusy;
    }
    log.emplace_back(cmd, cmd + len);
    Bytes out;
    // Scripted answers go first, and wrongAnswers is not used up while any remain. Neither kind
    // reaches Process(), so selection, PIN state and files stay as they were.
    if (!scripted.empty()) {
      out = scripted.front();
      scripted.pop_front();
    } else if (wrongAnswers > 0) {
      --wrongAnswers;
      out = {0x6F, 0x00};
    } else {
      out = Process(Bytes(cmd, cmd + len));
    }
    if (out.size() > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!out.empty()) std::memcpy(reply, out.data(), out.size());
    *replyLen = out.size();
    return SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE h) override {
    if (h != kHandle) return SCARD_E_INVALID_HANDLE;
    if (!present) return SCARD_W_REMOVED_CARD;
    if (resetPending) return SCARD_W_RESET_CARD;
    // Counts successful begins only, whereas ends counts every call.
    ++begins;
    return SCARD_S_SUCCESS;
  }
  LONG EndTransaction(SCARDHANDLE, DWORD) override {
    ++ends;
    return SCARD_S_SUCCESS;
  }
  LONG ListReaders(SCARDCONTEXT, char*, DWORD* len) override {
    *len = 0;
    return SCARD_E_NO_READERS_AVAILABLE;
  }

 private:
  unsigned short current = 0x3F00;

  // The status word follows the data, high byte first: 0x6A82 ends the reply with 6A 82.
  static Bytes Sw(unsigned sw, Bytes data = {}) {
    data.push_back(static_cast<unsigned char>(sw >> 8));
    data.push_back(static_cast<unsigned char>(sw & 0xFF));
    return data;
  }

  Bytes Process(const Bytes& c) {
    if (c.size() < 4) return Sw(0x6700);
    const unsigned char cla = c[0], ins = c[1];
    const unsigned offset = (static_cast<unsigned>(c[2]) << 8) | c[3];
    switch (ins) {
      case 0xA4: {
        if (c.size() < 7) return Sw(0x6700);
        unsigned short fid = static_cast<unsigned short>((c[5] << 8) | c[6]);
        // An unknown id leaves the earlier selection in place.
        if (!dfs.count(fid) && !efs.count(fid)) return Sw(0x6A82);
        current = fid;
        if (c[3] == 0x0C) return Sw(0x9000);
        if (!fci.empty()) return Sw(0x9000, fci);
        // A folder reports size 0. For the 300-byte file (0x012C) the reply is 6F 04 80 02 01 2C
        // 90 00.
        std::size_t size = efs.count(fid) ? efs[fid].size() : 0;
        return Sw(0x9000, {0x6F, 0x04, 0x80, 0x02, static_cast<unsigned char>(size >> 8),
                           static_cast<unsigned char>(size & 0xFF)});
      }
      case 0xB0: {
        if (!efs.count(current)) return Sw(0x6986);
        if (pinProtected.count(current) && !verified) return Sw(0x6982);
        const Bytes& f = efs[current];
        if (offset >= f.size()) return Sw(0x6B00);
        unsigned le = c.size() > 4 ? c[4] : 0;
        // Le 0 or absent means 256. At offset 256 of the 300-byte file, n is cut to the 44 bytes
        // left, still with 9000.
        if (le == 0) le = 256;
        unsigned n = std::min<unsigned>(le, static_cast<unsigned>(f.size() - offset));
        return Sw(0x9000, Bytes(f.begin() + offset, f.begin() + offset + n));
      }
      case 0xD6: {
        if (!efs.count(current)) return Sw(0x6986);
        if (pinProtected.count(current) && !verified) return Sw(0x6982);
        Bytes& f = efs[current];
        unsigned lc = c.size() > 4 ? c[4] : 0;
        if (c.size() != 5u + lc) return Sw(0x6700);
        // Writing past the end grows the file, filling any gap with zeros: 20 bytes at offset 290
        // turn 300 bytes into 310.
        if (offset + lc > f.size()) f.resize(offset + lc);
        std::memcpy(f.data() + offset, c.data() + 5, lc);
        return Sw(0x9000);
      }
      case 0x20: {
        if (c.size() < 5) return Sw(0x6700);
        Bytes given(c.begin() + 5, c.end());
        // A wrong PIN also drops an earlier verification. The answer is 63C2 however often it
        // fails, as no tries are counted.
        verified = given == pin;
        return Sw(verified ? 0x9000 : 0x63C2);
      }
      case 0xEA:
        // Only class 0x80 clears the PIN state; other classes get 6D00, like an unknown
        // instruction.
        if (cla == 0x80) {
          verified = false;
          return Sw(0x9000);
        }
        return Sw(0x6D00);
      default: return Sw(0x6D00);
    }
  }
};

}  // namespace orvo::testing
