// Helpers of the crypto device tests: the device over SoftHSM2, over a
// fakep11 script and over p11shim, pkcs11-tool on the test token, texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>
#include <string>

#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Buffer.h"
#include "PKCS11Module.h"
#include "SubjectPublicKeyInfo.h"
#include "fakep11.h"
#include "testsupport.h"

namespace devicetest {

using orvo::testing::fakeP11Path;
using orvo::testing::makePrivateTempDir;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;

inline std::string text(char* owned) {
  std::unique_ptr<char[]> hold(owned);
  return owned ? std::string(owned) : std::string("<null>");
}

inline std::string hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// pkcs11-tool on the test token, with the SoftHSM2 configuration of this process.
inline std::string pkcs11Tool(const std::string& args, int* status = nullptr) {
  const auto& hsm = testSoftHsm();
  std::string out;
  int rc = run("env -u LD_PRELOAD SOFTHSM2_CONF=" + shellQuote(hsm.conf) +
                   " pkcs11-tool --module " + shellQuote(hsm.module) + " " + args + " 2>&1",
               &out);
  if (status) *status = rc;
  return out;
}

struct SoftHsmDevice {
  PKCS11Module module{testSoftHsm().module.c_str()};
  std::unique_ptr<CryptoDevice> device;
  SoftHsmDevice() {
    EXPECT_EQ(module.C_Initialize(), CKR_OK);
    device = std::make_unique<CryptoDevice>(&module);
  }
};

// Index of the slot whose token has this label, -1 when none.
inline int slotOf(CryptoDevice& d, const std::string& label) {
  for (uint32_t i = 0; i < d.getSlotCount(); ++i) {
    std::unique_ptr<CK_TOKEN_INFO> info(d.getTokenInfo(static_cast<int>(i)));
    if (!info) continue;
    std::string have(reinterpret_cast<const char*>(info->label), sizeof info->label);
    have.erase(have.find_last_not_of(' ') + 1);
    if (have == label) return static_cast<int>(i);
  }
  return -1;
}

inline std::string bytesOf(const BitString* b) {
  return b ? std::string(reinterpret_cast<const char*>(b->getBytesRef()), b->getLength())
           : "<null>";
}

// A device whose signatures come back without any bytes, as a broken token
// or driver may answer; everything else is the module's.
class EmptySignatureDevice : public CryptoDevice {
 public:
  using CryptoDevice::CryptoDevice;
  BitString* sign(const uint8_t*, size_t) override { return new BitString(); }
  BitString* signPrehashed(const uint8_t*, size_t) override { return new BitString(); }
  BitString* signFinal() override {
    delete CryptoDevice::signFinal();
    return new BitString();
  }
};

// An EmptySignatureDevice on the test token with DS0 selected. The token's
// own device logs out first: one login per token and process.
inline std::unique_ptr<EmptySignatureDevice> emptySignerFor(SoftHsmDevice& hsm) {
  hsm.device->closeSession();
  auto d = std::make_unique<EmptySignatureDevice>(&hsm.module);
  EXPECT_EQ(d->openSession(slotOf(*d, "Orvo Test"), "12345678", 8), 255);
  EXPECT_EQ(d->selectPrivateKeyByLabel("DS0"), 255);
  return d;
}

// A fakep11 script in a private folder; the module reads it at C_Initialize.
struct FakeDevice {
  std::string dir = makePrivateTempDir("fakedevice");
  std::string log = dir + "/log";
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  explicit FakeDevice(const std::string& script) {
    std::ofstream(dir + "/script") << script;
    setenv(ORVO_FAKEP11_SCRIPT_ENV, (dir + "/script").c_str(), 1);
    setenv(ORVO_FAKEP11_LOG_ENV, log.c_str(), 1);
    module = std::make_unique<PKCS11Module>(fakeP11Path().c_str());
    EXPECT_EQ(module->C_Initialize(), CKR_OK);
    device = std::make_unique<CryptoDevice>(module.get());
  }
  ~FakeDevice() {
    device.reset();
    module.reset();
    unsetenv(ORVO_FAKEP11_SCRIPT_ENV);
    unsetenv(ORVO_FAKEP11_LOG_ENV);
  }
  std::string calls() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// p11shim over SoftHSM2: the same token as other device kinds.
struct ShimDevice {
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  ShimDevice(const char* maker, bool pinPad) {
    setenv("ORVO_P11SHIM_MODULE", testSoftHsm().module.c_str(), 1);
    setenv("ORVO_P11SHIM_MANUFACTURER", maker, 1);
    if (pinPad) setenv("ORVO_P11SHIM_PINPAD_PIN", "12345678", 1);
    module = std::make_unique<PKCS11Module>(P11SHIM_PATH);
    EXPECT_EQ(module->C_Initialize(), CKR_OK);
    device = std::make_unique<CryptoDevice>(module.get());
  }
  ~ShimDevice() {
    device.reset();
    module.reset();
    unsetenv("ORVO_P11SHIM_MANUFACTURER");
    unsetenv("ORVO_P11SHIM_PINPAD_PIN");
  }
};

// One object of a listing: class word, label, ID in hex.
using Listed = std::tuple<std::string, std::string, std::string>;

// Text after "prefix" when `line` starts with it, blanks dropped.
inline bool field(const std::string& line, const std::string& prefix, std::string& value) {
  if (line.rfind(prefix, 0) != 0) return false;
  size_t start = line.find_first_not_of(' ', prefix.size());
  value = start == std::string::npos ? "" : line.substr(start);
  return true;
}

// The objects of a `pkcs11-tool -O` listing.
inline std::multiset<Listed> parseListing(const std::string& out) {
  std::multiset<Listed> objects;
  std::istringstream lines(out);
  std::string cls, label, id;
  bool open = false;
  auto flush = [&] {
    if (open) objects.insert({cls, label, id});
    open = false;
    label.clear();
    id.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    bool head = false;
    for (const char* kind : {"Private Key", "Public Key", "Certificate", "Data", "Secret Key"}) {
      if (line.rfind(std::string(kind) + " Object", 0) != 0 &&
          line.rfind(std::string(kind) + " object", 0) != 0)
        continue;
      flush();
      cls = kind;
      open = head = true;
    }
    if (head || !open) continue;
    std::string value;
    if (field(line, "  label:", value)) {
      // Data object labels are written in single quotes.
      if (cls == "Data" && value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      label = value;
    }
    if (field(line, "  ID:", value)) id = value;
  }
  flush();
  return objects;
}

// The objects of the device's tables, as parseListing gives them.
inline std::multiset<Listed> listedByDevice(const CryptoDevice& d) {
  std::multiset<Listed> objects;
  for (const auto& e : *d.privateKeyTable()) objects.insert({"Private Key", e.label, hex(e.id)});
  for (const auto& e : *d.publicKeyTable()) objects.insert({"Public Key", e.label, hex(e.id)});
  for (const auto& e : *d.secretKeyTable()) objects.insert({"Secret Key", e.label, hex(e.id)});
  for (const auto& e : *d.certificateTable()) objects.insert({"Certificate", e.label, hex(e.id)});
  for (const auto& e : *d.dataTable()) objects.insert({"Data", e.label, ""});
  return objects;
}

// A result array (taken over) and its length, read once the call has set it.
inline std::string taken(uint8_t* owned, const size_t* n) {
  std::unique_ptr<uint8_t[]> hold(owned);
  return owned ? std::string(reinterpret_cast<const char*>(owned), *n) : "<null>";
}

// The DER of a record (anything with getEncodedSize and encode).
template <typename Record>
std::string derOf(const Record& record) {
  Buffer b(4096);
  record.encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// RSA signature algorithms by OID, with the name of their digest in openssl.
struct SignatureAlgorithm {
  const char* oid;
  const char* md;
};
inline constexpr SignatureAlgorithm kSignatureAlgorithms[] = {{"1.2.840.113549.1.1.4", "md5"},
                                                              {"1.2.840.113549.1.1.5", "sha1"},
                                                              {"1.2.840.113549.1.1.11", "sha256"},
                                                              {"1.2.840.113549.1.1.12", "sha384"},
                                                              {"1.2.840.113549.1.1.13", "sha512"},
                                                              {"1.3.14.3.2.3", "md5"},
                                                              {"1.3.14.3.2.29", "sha1"}};

// The SubjectPublicKeyInfo of a certificate of the test PKI, as
// `openssl x509 -pubkey` gives it.
inline std::string spkiDerOf(const std::string& certificate) {
  std::string der;
  run("openssl x509 -noout -pubkey -in " + shellQuote(testPki().path(certificate)) +
          " | openssl pkey -pubin -outform DER",
      &der);
  return der;
}

inline std::unique_ptr<SubjectPublicKeyInfo> decodeSpki(const std::string& der) {
  Buffer b;
  b.setData(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
  auto spki = std::make_unique<SubjectPublicKeyInfo>();
  if (!spki->decode(&b)) return nullptr;
  return spki;
}

inline std::unique_ptr<SubjectPublicKeyInfo> spkiOf(const std::string& certificate) {
  return decodeSpki(spkiDerOf(certificate));
}

// Occurrences of a text in another.
inline size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

}  // namespace devicetest
