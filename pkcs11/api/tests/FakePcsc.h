// An in-process PC/SC service: readers that hold small cards (the maker's
// recognition answers, EF EECF and a few directories), insertion and
// removal, reader states with event counters, and a log of every command.
#pragma once

#include "FrontendDoubles.h"
#include "PcscTransport.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fetest {

// Stands in for the PC/SC service so that reader and card code can run in a test without hardware.
// A test adds readers, inserts card images and hands the transport to the code under test. Connect
// ties a handle to a reader and its current insertion; Transmit checks that tie, logs the command
// and lets Process answer it from the card image. Insert, Remove and the calls that work on a
// handle or a reader's state share one mutex, while Add, Count and ListReaders run without it.
struct FakeCardImage {
  bool selectAidOk = true;              // the application SELECT answers 90 00
  Bytes getData;                        // GET DATA 01 80 answer (empty: 6A 88)
  std::map<unsigned short, Bytes> efs;  // transparent files by identifier
  std::set<unsigned short> dfs = {0x3F00};
  static FakeCardImage Maker(int eecfThird) {
    FakeCardImage c;
    // The argument lands at offset 2 of a four-byte file, so 5 gives 00 00 05 00.
    c.efs[0xEECF] = B({0x00, 0x00, eecfThird, 0x00});
    return c;
  }
};

class FakePcsc : public oqp11::IPcscTransport {
 public:
  struct Reader {
    std::string name;
    bool present = false;
    FakeCardImage card;
    unsigned events = 0;      // pcsc-lite keeps an event counter in the upper 16 bits
    // Tells a swapped card from the one a handle was opened on.
    unsigned generation = 0;  // insertion number
  };

  std::vector<Reader> readers;
  std::vector<Bytes> log;
  bool failEstablish = false;
  std::atomic<int> statusCalls{0};

  // The returned reference lasts only until the next Add, which may move the vector's elements.
  Reader& Add(const std::string& name) {
    Reader r;
    r.name = name;
    readers.push_back(r);
    return readers.back();
  }
  // Inserting over a present card also raises the generation, so handles to the previous card die
  // without a Remove.
  void Insert(std::size_t i, FakeCardImage c) {
    std::lock_guard<std::mutex> l(m_);
    readers[i].card = std::move(c);
    readers[i].present = true;
    ++readers[i].events;
    ++readers[i].generation;
  }
  void Remove(std::size_t i) {
    std::lock_guard<std::mutex> l(m_);
    readers[i].present = false;
    ++readers[i].events;
  }
  // Counts logged commands by their second byte, INS, whatever answer they got.
  std::size_t Count(unsigned char ins) const {
    std::size_t n = 0;
    for (const auto& c : log) n += c.size() > 1 && c[1] == ins;
    return n;
  }

  LONG EstablishContext(DWORD, SCARDCONTEXT* ctx) override {
    if (failEstablish) return SCARD_E_NO_SERVICE;
    *ctx = 0x1234;
    return SCARD_S_SUCCESS;
  }
  LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT ctx, char* out, DWORD* len) override {
    if (ctx != 0x1234) return SCARD_E_INVALID_HANDLE;
    if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string multi;
    // Builds a multi-string: readers A and B give A 0 B 0 0, five bytes.
    for (auto& r : readers) multi += r.name + '\0';
    multi += '\0';
    if (!out) {
      *len = multi.size();
      return SCARD_S_SUCCESS;
    }
    if (*len < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, multi.data(), multi.size());
    *len = multi.size();
    return SCARD_S_SUCCESS;
  }
  // Never waits: the timeout argument is ignored, and unchanged readers give SCARD_E_TIMEOUT at
  // once.
  LONG GetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD n) override {
    std::lock_guard<std::mutex> l(m_);
    bool any = false;
    for (DWORD i = 0; i < n; ++i) {
      Reader* r = Find(states[i].szReader);
      if (!r) return SCARD_E_UNKNOWN_READER;
      // Three events with a card present give 0x00030020.
      const DWORD now = (static_cast<DWORD>(r->events) << 16) |
                        (r->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
      // The mask drops SCARD_STATE_CHANGED, so a caller can pass back the last event state:
      // 0x00030022 compares as 0x00030020. The counter also reveals a removal and reinsertion
      // between two polls.
      if (states[i].dwCurrentState == SCARD_STATE_UNAWARE ||
          (states[i].dwCurrentState & 0xFFFF0030) != now) {
        states[i].dwEventState = now | SCARD_STATE_CHANGED;
        any = true;
      } else {
        states[i].dwEventState = now;
      }
    }
    return any ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
  }
  LONG Connect(SCARDCONTEXT, const char* name, DWORD, DWORD, SCARDHANDLE* h,
               DWORD* proto) override {
    std::lock_guard<std::mutex> l(m_);
    Reader* r = Find(name);
    if (!r) return SCARD_E_UNKNOWN_READER;
    if (!r->present) return SCARD_E_NO_SMARTCARD;
    *h = ++nextHandle_;
    // Keeps an index, not a pointer, so the entry stays valid when Add moves the readers.
    handles_[*h] = {static_cast<std::size_t>(r - readers.data()), r->generation};
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE h, DWORD, DWORD, DWORD, DWORD* proto) override {
    std::lock_guard<std::mutex> l(m_);
    // Reconnect does not renew the generation; after a card change only a new Connect gives a live
    // handle.
    if (!Alive(h)) return SCARD_W_REMOVED_CARD;
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Disconnect(SCARDHANDLE h, DWORD) override {
    std::lock_guard<std::mutex> l(m_);
    handles_.erase(h);
    return SCARD_S_SUCCESS;
  }
  LONG Status(SCARDHANDLE h, char*, DWORD*, DWORD* state, DWORD* proto, unsigned char*,
              DWORD* atrLen) override {
    std::lock_guard<std::mutex> l(m_);
    // Counted before the checks, so failed calls are included.
    ++statusCalls;
    if (!handles_.count(h)) return SCARD_E_INVALID_HANDLE;
    if (!Alive(h)) return SCARD_W_REMOVED_CARD;
    if (state) *state = SCARD_SPECIFIC;
    if (proto) *proto = SCARD_PROTOCOL_T1;
    if (atrLen) *atrLen = 0;
    return SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE h) override {
    std::lock_guard<std::mutex> l(m_);
    return Alive(h) ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
  }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST*, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override {
    std::lock_guard<std::mutex> l(m_);
    if (!Alive(h)) return SCARD_W_REMOVED_CARD;
    Bytes c(cmd, cmd + len);
    // Commands on a dead handle returned above and are not logged.
    log.push_back(c);
    // Each handle has its own selected file, starting at 0 on first use.
    Bytes out = Process(readers[handles_[h].first].card, c, current_[h]);
    if (out.size() > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(reply, out.data(), out.size());
    *replyLen = out.size();
    return SCARD_S_SUCCESS;
  }

 private:
  Reader* Find(const char* name) {
    for (auto& r : readers)
      if (name && r.name == name) return &r;
    return nullptr;
  }
  // Callers already hold m_, which is not recursive, so no lock is taken here.
  bool Alive(SCARDHANDLE h) {
    auto it = handles_.find(h);
    if (it == handles_.end()) return false;
    const Reader& r = readers[it->second.first];
    return r.present && r.generation == it->second.second;
  }
  static Bytes Process(const FakeCardImage& card, const Bytes& c, unsigned short& current) {
    // Must precede the general A4 branch, which would read the first AID bytes as a file
    // identifier.
    if (c.size() >= 4 && c[1] == 0xA4 && c[2] == 0x04)
      return card.selectAidOk ? B({0x90, 0x00}) : B({0x6A, 0x82});
    if (c.size() >= 4 && c[1] == 0xCA) {
      if (card.getData.empty()) return B({0x6A, 0x88});
      Bytes out = card.getData;
      out.push_back(0x90), out.push_back(0x00);
      return out;
    }
    if (c.size() >= 7 && c[1] == 0xA4) {
      // 00 A4 00 00 02 EE CF selects 0xEECF; the length byte is not checked.
      const unsigned short fid = static_cast<unsigned short>((c[5] << 8) | c[6]);
      if (card.dfs.count(fid) || card.efs.count(fid)) {
        // A directory becomes current too, and reading it then answers 69 86.
        current = fid;
        return B({0x90, 0x00});
      }
      return B({0x6A, 0x82});
    }
    if (c.size() == 5 && c[1] == 0xB0) {
      auto it = card.efs.find(current);
      if (it == card.efs.end()) return B({0x69, 0x86});
      const std::size_t off = static_cast<std::size_t>((c[2] << 8) | c[3]);
      // An offset equal to the size is refused, so an empty file cannot be read even at 0.
      if (off >= it->second.size()) return B({0x6B, 0x00});
      // Le 0 means 256, cut to what remains: a four-byte file read at offset 2 yields two bytes
      // and 90 00.
      const std::size_t n = std::min<std::size_t>(c[4] ? c[4] : 256, it->second.size() - off);
      Bytes out(it->second.begin() + static_cast<long>(off),
                it->second.begin() + static_cast<long>(off + n));
      out.push_back(0x90), out.push_back(0x00);
      return out;
    }
    return B({0x6D, 0x00});
  }

  std::mutex m_;
  // Only grows, so a closed handle's leftover entry in current_ is never picked up by a new one.
  SCARDHANDLE nextHandle_ = 0x100;
  std::map<SCARDHANDLE, std::pair<std::size_t, unsigned>> handles_;
  std::map<SCARDHANDLE, unsigned short> current_;
};

}  // namespace fetest
