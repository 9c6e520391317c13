// SecureBuffer over SoftHSM2: digests and signatures of byte ranges against
// openssl, the device calls they make, and saving through a transformation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestUtil.h"
#include "SecureBuffer.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// Records the digest and signature calls a buffer makes, as
// "name offset+length" with offsets from the start of `base`, and passes them
// on to the token; update number failUpdateAt fails without reaching it.
class CountingDevice : public CryptoDevice {
 public:
  using CryptoDevice::CryptoDevice;
  // Must point at the buffer's current data before a call is recorded, since span() subtracts it.
  const uint8_t* base = nullptr;
  std::vector<std::string> calls;
  // Counts from 1 over digest and sign updates together; 0 disables it, because updates_ is
  // already 1 at the first comparison.
  int failUpdateAt = 0;

  DigestInfo* digest(const uint8_t* p, size_t n) override {
    calls.push_back("digest " + span(p, n));
    return CryptoDevice::digest(p, n);
  }
  CK_RV digestInit() override {
    calls.push_back("init");
    return CryptoDevice::digestInit();
  }
  CK_RV digestUpdate(const uint8_t* p, size_t n) override {
    calls.push_back("update " + span(p, n));
    // The call is recorded before it fails, so the log shows the failing update too. The token
    // never sees it and its operation stays open until the final call.
    if (++updates_ == failUpdateAt) return CKR_DEVICE_ERROR;
    return CryptoDevice::digestUpdate(p, n);
  }
  DigestInfo* digestFinal() override {
    calls.push_back("final");
    return CryptoDevice::digestFinal();
  }
  BitString* sign(const uint8_t* p, size_t n) override {
    calls.push_back("sign " + span(p, n));
    return CryptoDevice::sign(p, n);
  }
  CK_RV signInit() override {
    calls.push_back("signInit");
    return CryptoDevice::signInit();
  }
  CK_RV signUpdate(const uint8_t* p, size_t n) override {
    calls.push_back("signUpdate " + span(p, n));
    if (++updates_ == failUpdateAt) return CKR_DEVICE_ERROR;
    return CryptoDevice::signUpdate(p, n);
  }
  BitString* signFinal() override {
    calls.push_back("signFinal");
    return CryptoDevice::signFinal();
  }
  // Also clears failUpdateAt, so a failure has to be set after the reset.
  void reset() {
    calls.clear();
    updates_ = 0;
    failUpdateAt = 0;
  }

 private:
  // Both numbers are hexadecimal: 5 bytes at offset 0x23 give "23+5".
  std::string span(const uint8_t* p, size_t n) const {
    char text[64];
    std::snprintf(text, sizeof text, "%zx+%zx", static_cast<size_t>(p - base), n);
    return text;
  }
  int updates_ = 0;
};

// The same bytes on every run, from a linear congruential generator modulo 2^32. The top byte of x
// is taken because the low byte of such a sequence repeats after 256 steps.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A device over the test token, logged in, DS0 selected, SHA-256 with RSA.
template <typename Device>
struct OnToken {
  // Declared before device, which is given its address: members are destroyed in reverse order, so
  // the module outlives the device.
  PKCS11Module module{testSoftHsm().module.c_str()};
  std::unique_ptr<Device> device;
  OnToken() {
    EXPECT_EQ(module.C_Initialize(), CKR_OK);
    device = std::make_unique<Device>(&module);
    // The device's calls don't share one success code: opening the session and selecting the key
    // give 255, setting the algorithm gives 0.
    EXPECT_EQ(device->openSession(slotOf(*device, "Orvo Test"), "12345678", 8), 255);
    EXPECT_EQ(device->selectPrivateKeyByLabel("DS0"), 255);
    EXPECT_EQ(device->setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  }
};

// Checks which calls reach the device, not the digest values. The limit is 0x80000 bytes: below it
// the data goes in one call, from it on in updates of at most 0x80000.
TEST(SecureBuffer, PiecesAndOneCallsFollowTheSizeEachOperationCompares) {
  OnToken<CountingDevice> t;
  CountingDevice& d = *t.device;
  // Two full pieces and one byte more, so the longest case ends in an update of length 1.
  const std::string bytes = patterned(0x100001);
  SecureBuffer b(&d, 4096);
  using Calls = std::vector<std::string>;
  // base is taken after setData, which may move the content, and reset comes last so that each
  // case starts with an empty log.
  auto load = [&](uint32_t n) {
    b.setData(u8(bytes.data()), n);
    d.base = b.getData();
    d.reset();
  };
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t position;
    std::function<bool()> run;
    Calls calls;
  };
  // What is compared with 0x80000 differs. For a length of 0x90000, digestFrom(0x20000) goes in
  // pieces although 0x70000 bytes remain, while signFrom(0x20000) compares those 0x70000 and signs
  // in one call. digestToPosition likewise uses an update for 0x10 bytes because the whole content
  // is long. digestRange never splits, and digestRangeInPieces splits by its own last argument: 3
  // to 0x28 is 0x25 bytes, or 0x10, 0x10 and 5. An empty range gives one update of length 0 there,
  // but none in digestFrom.
  const Case cases[] = {
      {"digest 7FFFF",
       0x7FFFF,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digest()) != nullptr; },
       {"digest 0+7ffff"}},
      {"digest 80000",
       0x80000,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digest()) != nullptr; },
       {"init", "update 0+80000", "final"}},
      {"digest 100001",
       0x100001,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digest()) != nullptr; },
       {"init", "update 0+80000", "update 80000+80000", "update 100000+1", "final"}},
      {"digestFrom compares the whole length",
       0x90000,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digestFrom(0x20000)) != nullptr; },
       {"init", "update 20000+70000", "final"}},
      {"signFrom compares what it signs",
       0x90000,
       0,
       [&] { return std::unique_ptr<BitString>(b.signFrom(0x20000)) != nullptr; },
       {"sign 20000+70000"}},
      {"sign 80000",
       0x80000,
       0,
       [&] { return std::unique_ptr<BitString>(b.sign()) != nullptr; },
       {"signInit", "signUpdate 0+80000", "signFinal"}},
      {"digestToPosition",
       0x90000,
       0x10,
       [&] { return std::unique_ptr<DigestInfo>(b.digestToPosition()) != nullptr; },
       {"init", "update 0+10", "final"}},
      {"digestFromToPosition",
       0x7FFFF,
       0x30,
       [&] { return std::unique_ptr<DigestInfo>(b.digestFromToPosition(0x10)) != nullptr; },
       {"digest 10+20"}},
      {"digestFrom the end",
       0x90000,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digestFrom(0x90000)) != nullptr; },
       {"init", "final"}},
      {"digestRange is one call",
       0x100001,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digestRange(0, 0x100001)) != nullptr; },
       {"digest 0+100001"}},
      {"digestRangeInPieces",
       0x100,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digestRangeInPieces(3, 0x28, 0x10)) != nullptr; },
       {"init", "update 3+10", "update 13+10", "update 23+5", "final"}},
      {"digestRangeInPieces of nothing",
       0x100,
       0,
       [&] { return std::unique_ptr<DigestInfo>(b.digestRangeInPieces(4, 4, 0x10)) != nullptr; },
       {"init", "update 4+0", "final"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.length);
    b.setPosition(c.position);
    EXPECT_TRUE(c.run()) << text(d.getLastErrorText());
    EXPECT_EQ(d.calls, c.calls);
  }

  // A failed update stops the updates and gives no result.
  load(0x100001);
  // Set after load, whose reset would clear it. The second of three updates fails, so the third is
  // never sent, yet final still is: it ends the operation on the token.
  d.failUpdateAt = 2;
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digest()), nullptr);
  EXPECT_EQ(d.calls, (Calls{"init", "update 0+80000", "update 80000+80000", "final"}));
  load(0x100001);
  d.failUpdateAt = 1;
  EXPECT_EQ(std::unique_ptr<BitString>(b.sign()), nullptr);
  EXPECT_EQ(d.calls, (Calls{"signInit", "signUpdate 0+80000", "signFinal"}));
  // The token is free again afterwards.
  load(0x100001);
  // Had the failed signature left its operation open, the token would refuse to start this one.
  std::unique_ptr<BitString> whole(b.sign());
  EXPECT_NE(whole, nullptr) << text(d.getLastErrorText());

  // Ranges outside the content reach no device.
  load(0x100);
  // The content is 0x100 bytes and the position 0x10, so most starts and ends below lie one past
  // what is allowed; a start equal to the length is still valid, as "digestFrom the end" shows. A
  // range that ends before it starts and a piece size of 0, which would never advance, are refused
  // as well.
  b.setPosition(0x10);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestFrom(0x101)), nullptr);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestFromToPosition(0x11)), nullptr);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestRange(5, 4)), nullptr);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestRange(0, 0x101)), nullptr);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestRangeInPieces(0, 0x101, 0x10)), nullptr);
  EXPECT_EQ(std::unique_ptr<DigestInfo>(b.digestRangeInPieces(0, 0x10, 0)), nullptr);
  EXPECT_EQ(std::unique_ptr<BitString>(b.signFrom(0x101)), nullptr);
  EXPECT_EQ(d.calls, Calls{});
}

TEST(SecureBuffer, RangesOfAThreeMebibyteFileEqualOpenssl) {
  OnToken<CryptoDevice> t;
  CryptoDevice& d = *t.device;
  std::string dir = makePrivateTempDir("securebuffer");
  const std::string file = dir + "/big";
  writeFile(file, patterned(3 << 20));
  // The public half of DS0, taken from its certificate, lets openssl check the token's signatures.
  ASSERT_EQ(run("openssl x509 -noout -pubkey -in " + shellQuote(testPki().path("ds0.pem")) + " > " +
                shellQuote(dir + "/pub.pem")),
            0);
  // The digest of bytes [from, to) of the first `length` bytes of the file.
  auto opensslDigest = [&](uint32_t from, uint32_t to) {
    // tail counts bytes from 1, hence from + 1, and head then keeps to - from bytes. The -r format
    // puts the hash first, so the text up to the first space is the digest.
    std::string out;
    run("tail -c +" + std::to_string(from + 1) + " " + shellQuote(file) + " | head -c " +
            std::to_string(to - from) + " | openssl dgst -sha256 -r",
        &out);
    return out.substr(0, out.find(' '));
  };
  // A missing digest becomes "<null>", which fails the comparison instead of crashing the run.
  auto hexOf = [](const DigestInfo* digest) {
    return digest ? hex(std::string(reinterpret_cast<const char*>(digest->getDigestRef()),
                                    digest->getDigestLength()))
                  : "<null>";
  };
  struct Case {
    uint32_t length, from, position;
  };
  // Every row keeps from <= position <= length. The lengths lie just below, at and above 0x80000
  // and its multiples, and the ranges start and end on either side of them.
  const Case cases[] = {
      {0x7FFFF, 0, 0x7FFFF},        {0x80000, 1, 0x7FFFF},        {0x100001, 0x7FFFF, 0x100001},
      {3 << 20, 0x7FFF0, 0x180010}, {3 << 20, 0x80000, 0x2FFFFF}, {3 << 20, 0x100001, 3 << 20},
  };
  SecureBuffer b(&d, 4096);
  ASSERT_EQ(b.load(file.c_str(), 0), 0);  // this device has no storage transformation
  ASSERT_EQ(b.getLength(), 3U << 20);     // the raw file bytes stay
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.from) + " " +
                 std::to_string(c.position));
    // Reloaded for each row, because setLength has cut the content to the length of the row
    // before.
    ASSERT_TRUE(b.loadFile(file.c_str()));
    b.setLength(c.length);
    b.setPosition(c.position);
    // The piece size 0x30001 is one more than a multiple of SHA-256's 64-byte block, so the
    // updates split blocks, which must not change the digest.
    const std::pair<std::unique_ptr<DigestInfo>, std::string> digests[] = {
        {std::unique_ptr<DigestInfo>(b.digest()), opensslDigest(0, c.length)},
        {std::unique_ptr<DigestInfo>(b.digestFrom(c.from)), opensslDigest(c.from, c.length)},
        {std::unique_ptr<DigestInfo>(b.digestToPosition()), opensslDigest(0, c.position)},
        {std::unique_ptr<DigestInfo>(b.digestFromToPosition(c.from)),
         opensslDigest(c.from, c.position)},
        {std::unique_ptr<DigestInfo>(b.digestRange(c.from, c.position)),
         opensslDigest(c.from, c.position)},
        {std::unique_ptr<DigestInfo>(b.digestRangeInPieces(c.from, c.position, 0x30001)),
         opensslDigest(c.from, c.position)},
    };
    for (size_t i = 0; i < std::size(digests); ++i)
      EXPECT_EQ(hexOf(digests[i].first.get()), digests[i].second) << "operation " << i;
    std::unique_ptr<BitString> signature(b.signFrom(c.from));
    ASSERT_TRUE(signature) << text(d.getLastErrorText());
    writeFile(dir + "/sig", bytesOf(signature.get()));
    // The pipeline's status is that of openssl, the last command, which is 0 when the signature
    // matches the same bytes of the file.
    EXPECT_EQ(run("tail -c +" + std::to_string(c.from + 1) + " " + shellQuote(file) +
                  " | head -c " + std::to_string(c.length - c.from) +
                  " | openssl dgst -sha256 -verify " + shellQuote(dir + "/pub.pem") +
                  " -signature " + shellQuote(dir + "/sig") + " > /dev/null"),
              0);
  }
}

// Stores content XOR-ed with 0x5A, one byte longer (a trailing 0x5A).
class TransformDevice : public CryptoDevice {
 public:
  // Works without a module, since the two storage methods below never touch a token.
  TransformDevice() : CryptoDevice(nullptr) {}
  // n is the content length on entry and the stored length on return. It is raised after the copy,
  // because the loop and the index of the trailing byte need the old value.
  uint8_t* protectForStorage(const uint8_t* data, size_t* n, int option) override {
    if (option != 7) return nullptr;
    auto* out = new uint8_t[*n + 1];
    for (size_t i = 0; i < *n; ++i) out[i] = data[i] ^ 0x5A;
    out[*n] = 0x5A;
    *n += 1;
    return out;
  }
  uint8_t* unprotectFromStorage(const uint8_t* data, size_t* n, int option) override {
    // The length is checked before the last byte is read, so empty input is refused without
    // reading in front of the data.
    if (option != 7 || *n == 0 || data[*n - 1] != 0x5A) return nullptr;
    *n -= 1;
    // A stored single 0x5A is valid empty content: it still gives a non-null array, which sets it
    // apart from a refusal.
    auto* out = new uint8_t[*n ? *n : 1];
    for (size_t i = 0; i < *n; ++i) out[i] = data[i] ^ 0x5A;
    return out;
  }
};

// Skips names that begin with a dot, among them "." and "..". The order is that of readdir, and a
// directory that can't be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(SecureBuffer, SaveWritesAPrivateFileAndKeepsTheOldOneWhenAWriteFails) {
  TransformDevice d;
  std::string dir = makePrivateTempDir("sbsave");
  const std::string path = dir + "/store";
  const std::string content = "contenuto riservato";
  // At 1000 bytes it is longer than the 20 that get stored, so old bytes left behind the new ones
  // would show in the size check.
  writeFile(path, std::string(1000, 'o'));  // an older, longer file
  SecureBuffer b(&d, 16);
  b.setData(u8(content.data()), static_cast<uint32_t>(content.size()));

  EXPECT_EQ(b.save(path.c_str(), 1), 0);  // the device gives nothing for this option
  EXPECT_EQ(readFile(path), std::string(1000, 'o'));
  ASSERT_EQ(b.save(path.c_str(), 7), 255);
  EXPECT_EQ(b.getPosition(), content.size());
  std::string stored = readFile(path);
  // 19 bytes of content and the trailing 0x5A.
  ASSERT_EQ(stored.size(), content.size() + 1);
  for (size_t i = 0; i < content.size(); ++i)
    EXPECT_EQ(static_cast<char>(stored[i] ^ 0x5A), content[i]);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  SecureBuffer back(&d, 4);
  ASSERT_EQ(back.load(path.c_str(), 7), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getLength()), content);
  EXPECT_EQ(back.getPosition(), 0U);
  // Without the transformation the file bytes are the content.
  EXPECT_EQ(back.load(path.c_str(), 1), 0);
  EXPECT_EQ(back.getLength(), stored.size());
  EXPECT_EQ(back.load((dir + "/missing").c_str(), 7), 0);
  EXPECT_EQ(back.unprotectFromStorage(7, u8(stored.data()), stored.size()), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getLength()), content);

  // A write that fails (the file size limit) leaves the old file and nothing else.
  const std::string big = patterned(64 * 1024);
  b.setData(u8(big.data()), static_cast<uint32_t>(big.size()));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, the write returns
  // an error that save can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers just the soft limit, which an unprivileged process may raise again up to the hard one.
  // 4096 bytes are too few for the 64 KiB to be stored.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the handler are restored, so that the
  // test's own output isn't written under the limit.
  const int saved = b.save(path.c_str(), 7);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(readFile(path), stored);
  // Nothing but the old file may remain, so whatever the failed save had begun must be gone from
  // the listing.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"store"});

  // The plain device stores nothing.
  CryptoDevice plain(nullptr);
  SecureBuffer p(&plain, 16);
  p.setData(u8(content.data()), static_cast<uint32_t>(content.size()));
  EXPECT_EQ(p.save(path.c_str(), 7), 0);
  EXPECT_EQ(readFile(path), stored);
  // Starts at 99 to show that a refused protectForStorage sets the length to 0 and doesn't leave
  // it as it was.
  size_t n = 99;
  EXPECT_EQ(p.protectForStorage(7, &n), nullptr);
  EXPECT_EQ(n, 0U);
}

}  // namespace
