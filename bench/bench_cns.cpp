// Signatures through liboqPKCS11.so on the simulated CNS card (pcscd + vpcd +
// the card simulator), counting the APDUs the card sees and the time:
//
//   warm: a session open and logged in; C_SignInit + C_Sign (length, then
//         the signature), as the signing layer signs one DigestInfo;
//   cold: what the signing layer does for one signature: load the module,
//         C_Initialize, open a session, log in, find the certificate and read
//         its value, find the private key, sign, log out, C_Finalize, unload.
//
//   bench_cns [--rounds N] [--key-id ID] [--module PATH] [--use-running] [--pin PIN] [--log]
//
// Without --use-running it brings the CNS card up with `testing/card-env up
// cns` (keys from the test PKI, PIN 12345678) and takes it down at the end;
// with it, CARDSIM_CONTROL must name the control socket of a simulator that
// is up. Run it under flock /tmp/orvo-vpcd.lock. --log prints the APDUs of
// the last warm and cold round.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "P11Module.h"
#include "cardsim_control.h"

#ifndef BENCH_CNS_MODULE
#define BENCH_CNS_MODULE ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 10;
  std::string keyId = "DS0";
  std::string module = BENCH_CNS_MODULE;
  std::string pin = "12345678";
  bool useRunning = false;
  bool log = false;
};

// A SHA-256 DigestInfo (of 32 bytes 0x5A), what the signing layer signs.
std::vector<CK_BYTE> digestInfo() {
  static const CK_BYTE prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<CK_BYTE> di(prefix, prefix + sizeof prefix);
  di.resize(di.size() + 32, 0x5A);
  return di;
}

// C_Initialize, the first slot with a token, a session, logged in.
struct LoggedIn {
  CK_FUNCTION_LIST_PTR f;
  CK_SESSION_HANDLE s = 0;
  LoggedIn(CK_FUNCTION_LIST_PTR fl, const std::string& pin) : f(fl) {
    check(f->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG n = 0;
    check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    if (n == 0) throw std::runtime_error("no token");
    std::vector<CK_SLOT_ID> slots(n);
    check(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    CK_TOKEN_INFO ti;
    check(f->C_GetTokenInfo(slots[0], &ti), "C_GetTokenInfo");
    check(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    std::vector<CK_UTF8CHAR> p(pin.begin(), pin.end());
    check(f->C_Login(s, CKU_USER, p.data(), p.size()), "C_Login");
  }
  ~LoggedIn() {
    f->C_Logout(s);
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
  }
  LoggedIn(const LoggedIn&) = delete;
  LoggedIn& operator=(const LoggedIn&) = delete;

  CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    check(f->C_FindObjectsInit(s, t, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    CK_RV rv = f->C_FindObjects(s, &h, 1, &n);
    f->C_FindObjectsFinal(s);
    check(rv, "C_FindObjects");
    if (n != 1) throw std::runtime_error("no object with CKA_ID " + id);
    return h;
  }

  std::vector<CK_BYTE> value(CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    check(f->C_GetAttributeValue(s, h, &a, 1), "C_GetAttributeValue");
    std::vector<CK_BYTE> v(a.ulValueLen);
    a.pValue = v.data();
    check(f->C_GetAttributeValue(s, h, &a, 1), "C_GetAttributeValue");
    return v;
  }

  std::size_t sign(CK_OBJECT_HANDLE key) {
    std::vector<CK_BYTE> di = digestInfo();
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    check(f->C_SignInit(s, &m, key), "C_SignInit");
    CK_ULONG len = 0;
    check(f->C_Sign(s, di.data(), di.size(), nullptr, &len), "C_Sign (length)");
    std::vector<CK_BYTE> sig(len);
    check(f->C_Sign(s, di.data(), di.size(), sig.data(), &len), "C_Sign");
    return len;
  }
};

// APDUs by instruction, and READ BINARY per file (the last EF selected).
struct Count {
  std::size_t total = 0;
  std::map<std::string, std::size_t> byIns;
  std::map<std::string, std::size_t> readsByFile;

  static const char* name(unsigned ins) {
    switch (ins) {
      case 0xA4: return "SELECT";
      case 0xB0: return "READ BINARY";
      case 0xB2: return "READ RECORD";
      case 0x20: return "VERIFY";
      case 0x22: return "MSE";
      case 0x2A: return "PSO";
      case 0x84: return "GET CHALLENGE";
      case 0xCA: return "GET DATA";
      case 0x88: return "INTERNAL AUTH";
      case 0x82: return "EXTERNAL AUTH";
      case 0xEA: return "RESET SECURITY STATUS";
      default: return nullptr;
    }
  }

  explicit Count(const std::vector<std::string>& commands) {
    std::string ef = "?";
    for (const std::string& c : commands) {
      if (c.size() < 8) continue;
      ++total;
      const unsigned ins = static_cast<unsigned>(std::stoul(c.substr(2, 2), nullptr, 16));
      const char* n = name(ins);
      byIns[n ? n : "INS " + c.substr(2, 2)]++;
      if (ins == 0xA4 && c.size() >= 10) {
        // The last FID of the path (the data after Lc).
        const std::size_t lc = std::stoul(c.substr(8, 2), nullptr, 16);
        if (lc >= 2 && c.size() >= 10 + 2 * lc) ef = c.substr(10 + 2 * lc - 4, 4);
      }
      if (ins == 0xB0) readsByFile[ef]++;
    }
  }

  std::size_t of(const char* ins) const {
    auto it = byIns.find(ins);
    return it == byIns.end() ? 0 : it->second;
  }

  std::string text(double rounds) const {
    std::string s;
    char buf[64];
    for (const auto& [ins, n] : byIns) {
      std::snprintf(buf, sizeof buf, "%s%s %.1f", s.empty() ? "" : ", ", ins.c_str(), n / rounds);
      s += buf;
    }
    return s;
  }
};

void printLog(const char* what, const std::vector<std::string>& commands) {
  std::printf("  APDUs of the last %s round:\n", what);
  for (const std::string& c : commands) std::printf("    %s\n", c.substr(0, 60).c_str());
}

int run(const Options& o) {
  std::unique_ptr<cardsim::Env> env;
  std::string controlPath;
  if (o.useRunning) {
    const char* c = std::getenv("CARDSIM_CONTROL");
    if (!c || !*c) throw std::runtime_error("--use-running needs CARDSIM_CONTROL");
    controlPath = c;
  } else {
    env = std::make_unique<cardsim::Env>("cns");
    controlPath = env->controlPath();
    if (!env->waitCard(true)) throw std::runtime_error("the card did not show up");
  }
  cardsim::Control control(controlPath);
  if (o.module.empty()) throw std::runtime_error("no module given (--module PATH)");
  std::printf("module %s, key %s, %d rounds\n", o.module.c_str(), o.keyId.c_str(), o.rounds);

  // ---- warm -------------------------------------------------------------------
  double warmMs = 0;
  std::size_t sigLen = 0;
  Count warm({});
  {
    Module m(o.module);
    LoggedIn li(m.f, o.pin);
    const CK_OBJECT_HANDLE key = li.find(CKO_PRIVATE_KEY, o.keyId);
    li.sign(key);  // the first signature may still read the key's files
    control.resetLog();
    std::vector<std::string> last;
    for (int i = 0; i < o.rounds; ++i) {
      const std::size_t before = control.commandsSent().size();
      const auto t0 = Clock::now();
      sigLen = li.sign(key);
      warmMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (o.log && i == o.rounds - 1) {
        std::vector<std::string> all = control.commandsSent();
        last.assign(all.begin() + static_cast<long>(before), all.end());
      }
    }
    warm = Count(control.commandsSent());
    if (o.log) printLog("warm", last);
  }
  std::printf("warm: %.2f ms per signature (%zu bytes), %.1f APDUs: %s\n", warmMs / o.rounds,
              sigLen, warm.total / static_cast<double>(o.rounds), warm.text(o.rounds).c_str());

  // ---- cold -------------------------------------------------------------------
  double coldMs = 0;
  std::size_t certLen = 0;
  control.resetLog();
  std::vector<std::string> last;
  for (int i = 0; i < o.rounds; ++i) {
    const std::size_t before = control.commandsSent().size();
    const auto t0 = Clock::now();
    {
      Module m(o.module);
      LoggedIn li(m.f, o.pin);
      certLen = li.value(li.find(CKO_CERTIFICATE, o.keyId)).size();
      sigLen = li.sign(li.find(CKO_PRIVATE_KEY, o.keyId));
    }
    coldMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (o.log && i == o.rounds - 1) {
      std::vector<std::string> all = control.commandsSent();
      last.assign(all.begin() + static_cast<long>(before), all.end());
    }
  }
  const Count cold(control.commandsSent());
  if (o.log) printLog("cold", last);
  std::printf("cold: %.2f ms per signature, %.1f APDUs: %s\n", coldMs / o.rounds,
              cold.total / static_cast<double>(o.rounds), cold.text(o.rounds).c_str());
  std::string files;
  for (const auto& [ef, n] : cold.readsByFile) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%s %.1f", files.empty() ? "" : ", ", ef.c_str(),
                  n / static_cast<double>(o.rounds));
    files += buf;
  }
  std::printf("cold: READ BINARY per file: %s (certificate %zu bytes)\n", files.c_str(), certLen);

  // What the cold road costs beyond the warm signature, and how much of it
  // is the one certificate (its SELECT and READ BINARY commands).
  std::size_t certReads = 0;
  for (const auto& [ef, n] : cold.readsByFile)
    if (ef.size() == 4 && ef.compare(0, 2, "90") == 0) certReads += n;
  const double perRound = static_cast<double>(o.rounds);
  std::printf("cold beyond warm: %.1f APDUs, of which %.1f read the certificate (+1 SELECT)\n",
              (cold.total - warm.total) / perRound, certReads / perRound);

  // Targets: warm = one SELECT of the key's folder (another program may
  // have selected another since the module's last transaction), MSE + PSO,
  // the PIN's VERIFY (after the VERIFY without data that reads its tries)
  // and the RESET SECURITY STATUS that ends what it verified, nothing else.
  const std::size_t selects =
      std::min(warm.of("SELECT"), static_cast<std::size_t>(o.rounds));
  const std::size_t warmOther = warm.total - selects - warm.of("MSE") - warm.of("PSO") -
                                warm.of("VERIFY") - warm.of("RESET SECURITY STATUS");
  std::printf("warm target (a SELECT, MSE + PSO + VERIFY + RESET SECURITY STATUS only): %s\n",
              warmOther == 0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--rounds") {
        o.rounds = std::atoi(value().c_str());
        if (o.rounds < 1) throw std::runtime_error("--rounds must be at least 1");
      } else if (a == "--key-id") {
        o.keyId = value();
      } else if (a == "--module") {
        o.module = value();
      } else if (a == "--pin") {
        o.pin = value();
      } else if (a == "--use-running") {
        o.useRunning = true;
      } else if (a == "--log") {
        o.log = true;
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_cns: %s\n", e.what());
      return 2;
    }
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cns: %s\n", e.what());
    return 1;
  }
}
