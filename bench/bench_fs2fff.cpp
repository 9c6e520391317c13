// Searches and attribute reads through liboqPKCS11.so on the simulated
// object file-system card `fs2fff --objects 32` (pcscd + vpcd + the card
// simulator), counting the APDUs the card sees and the time:
//
//   search: C_FindObjects with a CKA_LABEL template naming one of the 32
//           objects (public ones only: no login);
//   read:   every public object found, then C_GetAttributeValue of its
//           class, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_MODIFIABLE and
//           CKA_VALUE (lengths, then values);
//   cold:   each round in a fresh C_Initialize (nothing cached);
//   warm:   again in the same session.
//
// The same work through the outside tool: the APDUs of the last cold round
// sent again, as they were, straight through pcsc-lite's SCardTransmit; the
// ratio module / raw shows what the module adds to the card traffic. The
// targets: per object one 32-byte main-file read (READ BINARY Le 20) and one
// 5-byte header per compared attribute (Le 05); one value read (the match);
// a repeated search sends no READ BINARY for a public object.
//
//   bench_fs2fff [--rounds N] [--module PATH] [--use-running] [--log]
//
// Without --use-running it brings the card up with `testing/card-env up
// fs2fff -- --objects 32` and takes it down at the end; with it,
// CARDSIM_CONTROL must name the control socket of a simulator that is up
// with that card. Run it under flock /tmp/orvo-vpcd.lock. --log prints the
// APDUs of the last cold search.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "P11Module.h"
#include "cardsim_control.h"
#include "cardsim_pcsc.h"

#ifndef BENCH_FS2FFF_MODULE
#define BENCH_FS2FFF_MODULE ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kObjects = 32;
constexpr const char* kLabel = "Oggetto 17";  // one of the filling objects

struct Options {
  int rounds = 10;
  std::string module = BENCH_FS2FFF_MODULE;
  bool useRunning = false;
  bool log = false;
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// C_Initialize and a session on the first slot with a token; C_Finalize.
struct Session {
  CK_FUNCTION_LIST_PTR f;
  CK_SESSION_HANDLE s = 0;
  explicit Session(CK_FUNCTION_LIST_PTR fl) : f(fl) {
    check(f->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG n = 0;
    check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    if (n == 0) throw std::runtime_error("no token");
    std::vector<CK_SLOT_ID> slots(n);
    check(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    check(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  }
  ~Session() {
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::vector<CK_OBJECT_HANDLE> find(CK_ATTRIBUTE* t, CK_ULONG n) {
    check(f->C_FindObjectsInit(s, t, n), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG got = 0;
    CK_RV rv;
    while ((rv = f->C_FindObjects(s, batch, 16, &got)) == CKR_OK && got)
      all.insert(all.end(), batch, batch + got);
    f->C_FindObjectsFinal(s);
    check(rv, "C_FindObjects");
    return all;
  }

  std::size_t searchLabel() {
    CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(kLabel), std::strlen(kLabel)};
    const std::size_t n = find(&t, 1).size();
    if (n != 1) throw std::runtime_error("the label search found " + std::to_string(n));
    return n;
  }

  // Every attribute of the list for every public object; the bytes read.
  std::size_t readAll() {
    std::size_t bytes = 0;
    for (CK_OBJECT_HANDLE h : find(nullptr, 0)) {
      CK_OBJECT_CLASS cls = 0;
      CK_BBOOL priv = 0, modifiable = 0;
      CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_LABEL, nullptr, 0},
                          {CKA_ID, nullptr, 0},
                          {CKA_PRIVATE, &priv, sizeof priv},
                          {CKA_MODIFIABLE, &modifiable, sizeof modifiable},
                          {CKA_VALUE, nullptr, 0}};
      const CK_ULONG n = sizeof a / sizeof a[0];
      // Lengths first; an attribute the class lacks answers CK_UNAVAILABLE.
      (void)f->C_GetAttributeValue(s, h, a, n);
      std::vector<std::vector<CK_BYTE>> room(n);
      for (CK_ULONG i = 1; i < n; ++i) {
        if (i == 3 || i == 4) continue;
        if (a[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
          a[i].ulValueLen = 0;
          continue;
        }
        room[i].resize(a[i].ulValueLen);
        a[i].pValue = room[i].data();
      }
      const CK_RV rv = f->C_GetAttributeValue(s, h, a, n);
      if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) check(rv, "C_GetAttributeValue");
      for (CK_ULONG i = 0; i < n; ++i)
        if (a[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) bytes += a[i].ulValueLen;
    }
    return bytes;
  }
};

// APDUs by kind; READ BINARY by its Le (32: main file, 5: attribute header).
struct Count {
  std::size_t total = 0, selects = 0, mainReads = 0, headerReads = 0, otherReads = 0, other = 0;
  explicit Count(const std::vector<std::string>& commands) {
    for (const std::string& c : commands) {
      if (c.size() < 8) continue;
      ++total;
      const std::string ins = c.substr(2, 2);
      if (ins == "A4") {
        ++selects;
      } else if (ins == "B0") {
        const std::string le = c.size() >= 10 ? c.substr(8, 2) : "";
        if (le == "20")
          ++mainReads;
        else if (le == "05")
          ++headerReads;
        else
          ++otherReads;
      } else {
        ++other;
      }
    }
  }
  std::string text(double rounds) const {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%.1f APDUs: SELECT %.1f, READ BINARY Le 20 (main file) %.1f, Le 05 "
                  "(attribute header) %.1f, other Le %.1f, other APDUs %.1f",
                  total / rounds, selects / rounds, mainReads / rounds, headerReads / rounds,
                  otherReads / rounds, other / rounds);
    return buf;
  }
};

// READ BINARY by object (the first byte of the last FID selected) and Le.
struct Reads {
  std::vector<std::pair<std::string, std::string>> reads;
  explicit Reads(const std::vector<std::string>& commands) {
    std::string object = "?";
    for (const std::string& c : commands) {
      if (c.size() < 10) continue;
      const std::string ins = c.substr(2, 2);
      if (ins == "A4") {
        const std::size_t lc = std::stoul(c.substr(8, 2), nullptr, 16);
        if (lc >= 2 && c.size() >= 10 + 2 * lc) object = c.substr(10 + 2 * lc - 4, 2);
      } else if (ins == "B0") {
        reads.emplace_back(object, c.substr(8, 2));
      }
    }
  }
};

std::vector<std::string> since(cardsim::Control& c, std::size_t before) {
  std::vector<std::string> all = c.commandsSent();
  return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
}

// The APDUs straight through SCardTransmit; milliseconds.
double replay(const std::vector<std::string>& commands) {
  cardsim::PcscCard card;
  if (card.connect() != SCARD_S_SUCCESS) throw std::runtime_error("replay: no card");
  std::vector<cardsim::Bytes> apdus;
  for (const std::string& c : commands) {
    auto b = cardsim::fromHex(c);
    if (!b) throw std::runtime_error("replay: bad APDU " + c);
    apdus.push_back(*b);
  }
  cardsim::Bytes r;
  const auto t0 = Clock::now();
  for (const auto& a : apdus)
    if (card.transmitRaw(a, r) != SCARD_S_SUCCESS) throw std::runtime_error("replay: transmit");
  return msSince(t0);
}

struct Result {
  double coldMs = 0, warmMs = 0, rawMs = 0;
  Count cold{{}}, warm{{}};
  std::vector<std::string> lastCold, lastWarm;
};

template <typename Work>
Result measure(const Options& o, cardsim::Control& control, Work work) {
  Result r;
  control.resetLog();
  for (int i = 0; i < o.rounds; ++i) {
    Module m(o.module);
    Session s(m.f);
    const std::size_t before = control.commandsSent().size();
    const auto t0 = Clock::now();
    work(s);
    r.coldMs += msSince(t0);
    r.lastCold = since(control, before);
  }
  r.cold = Count(control.commandsSent());
  {
    Module m(o.module);
    Session s(m.f);
    work(s);
    control.resetLog();
    const auto t0 = Clock::now();
    for (int i = 0; i < o.rounds; ++i) work(s);
    r.warmMs = msSince(t0);
    r.warm = Count(control.commandsSent());
    const std::size_t before = control.commandsSent().size();
    work(s);
    r.lastWarm = since(control, before);
  }
  // Best of three replays of the last cold round.
  for (int i = 0; i < 3; ++i) {
    const double t = replay(r.lastCold);
    r.rawMs = i == 0 ? t : std::min(r.rawMs, t);
  }
  return r;
}

void report(const char* what, const Result& r, int rounds) {
  const double n = rounds;
  std::printf("%s cold: %8.2f ms, %s\n", what, r.coldMs / n, r.cold.text(n).c_str());
  std::printf("%s warm: %8.2f ms, %s\n", what, r.warmMs / n, r.warm.text(n).c_str());
  std::printf("%s raw:  %8.2f ms for the %zu APDUs of a cold round through SCardTransmit\n", what,
              r.rawMs, r.lastCold.size());
  std::printf("%s ratio module cold / raw APDUs: %.2f\n", what, r.coldMs / n / r.rawMs);
}

int run(const Options& o) {
  std::unique_ptr<cardsim::Env> env;
  std::string controlPath;
  if (o.useRunning) {
    const char* c = std::getenv("CARDSIM_CONTROL");
    if (!c || !*c) throw std::runtime_error("--use-running needs CARDSIM_CONTROL");
    controlPath = c;
  } else {
    env = std::make_unique<cardsim::Env>(
        "fs2fff", std::vector<std::string>{"--objects", std::to_string(kObjects)});
    controlPath = env->controlPath();
    if (!env->waitCard(true)) throw std::runtime_error("the card did not show up");
  }
  cardsim::Control control(controlPath);
  if (o.module.empty()) throw std::runtime_error("no module given (--module PATH)");
  std::printf("module %s, %d objects, %d rounds\n", o.module.c_str(), kObjects, o.rounds);

  const Result search = measure(o, control, [](Session& s) { s.searchLabel(); });
  auto log = [&](const char* what, const std::vector<std::string>& apdus) {
    if (!o.log) return;
    std::printf("  APDUs of %s:\n", what);
    for (const std::string& c : apdus) std::printf("    %s\n", c.substr(0, 60).c_str());
  };
  log("a cold search", search.lastCold);
  log("a warm search", search.lastWarm);
  report("search", search, o.rounds);
  std::size_t bytes = 0;
  const Result read = measure(o, control, [&](Session& s) { bytes = s.readAll(); });
  log("a warm read", read.lastWarm);
  report("read  ", read, o.rounds);
  std::printf("read: %zu attribute bytes per round\n", bytes);

  // Targets of the search, judged on the last cold and warm rounds.
  const Reads cold(search.lastCold), warm(search.lastWarm);
  std::size_t main = 0, headers = 0, values = 0, warmPublic = 0;
  std::set<std::string> mainObjects, headerObjects;
  for (const auto& [object, le] : cold.reads) {
    if (le == "20") ++main, mainObjects.insert(object);
    if (le == "05") ++headers, headerObjects.insert(object);
    if (le != "20" && le != "05" && le != "02" && le != "40") ++values;
  }
  for (const auto& [object, le] : warm.reads) warmPublic += mainObjects.count(object);
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("target: one 32-byte main-file read per object: %zu reads, %zu objects (%s)\n", main,
              mainObjects.size(), verdict(main == mainObjects.size()));
  std::printf("target: one 5-byte header per compared attribute: %zu reads, %zu objects (%s)\n",
              headers, headerObjects.size(), verdict(headers == headerObjects.size()));
  std::printf("target: a value read only on a length and CRC match: %zu (%s)\n", values,
              verdict(values == 1));
  std::printf("target: a repeated search reads no public object: %zu READ BINARY (%s)\n",
              warmPublic, verdict(warmPublic == 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool valued = i + 1 < argc;
    if (a == "--rounds" && valued && (o.rounds = std::atoi(argv[++i])) >= 1) continue;
    if (a == "--module" && valued) {
      o.module = argv[++i];
    } else if (a == "--use-running" || a == "--log") {
      (a == "--log" ? o.log : o.useRunning) = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_fs2fff [--rounds N (1 or more)] [--module PATH] "
                   "[--use-running] [--log]\n");
      return 2;
    }
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fs2fff: %s\n", e.what());
    return 1;
  }
}
