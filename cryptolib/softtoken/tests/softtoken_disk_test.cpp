// Disk tokens of the software token provider: the token file, its
// initialisation, PINs and their counters, judged byte by byte and by
// openssl. Each test makes its own provider over a private folder.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AlgorithmParameter.h"
#include "Hex.h"
#include "Key.h"
#include "MessageDigest.h"
#include "ObjectRecords.h"
#include "PasswordKeyDerivation.h"
#include "ProcessMemory.h"
#include "SoftTokenModule.h"
#include "TokenFile.h"
#include "testsupport.h"

namespace {

namespace ot = orvo::testing;
using softtoken::SoftTokenModule;
using Bytes = std::vector<unsigned char>;
using ot::FromHex;
using ot::ToHex;

// Several calls below pass the lengths 8 and 5 as plain numbers beside these PINs, so a PIN of
// another length needs those calls changed with it.
const std::string kSoPin = "87654321";
const std::string kUserPin = "12345";

// PKCS#11 takes PINs and labels through pointers to non-const bytes, hence the casts. Nothing is
// copied, so the pointer is good only while the string lives. A literal passed here makes a
// temporary string, which lasts through the provider call it stands in and no longer.
CK_UTF8CHAR_PTR pin(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// Reads n bytes, highest first, as one number: flag bytes ending in 04 05 give 0x405. at() throws
// past the end, so a file that is too short ends the test instead of giving a false number. With n
// above 8 the high bytes would be shifted out.
uint64_t be(const Bytes& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

Bytes readBytes(const std::string& path) {
  const std::string s = ot::readFile(path);
  return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& b) {
  ot::writeFile(path, std::string(b.begin(), b.end()));
}

// Redoes the record's SHA-1 after an edit.
void resealRecord(Bytes* file) {
  // openssl takes the digest over the first 168 bytes, and its 20 bytes go right after them. An
  // edited record must pass through here: with a digest that no longer fits, the provider answers
  // CKR_DEVICE_ERROR for the whole token, as the case of the changed label byte expects.
  const std::string dir = ot::makePrivateTempDir("softtoken-seal");
  writeBytes(dir + "/r", Bytes(file->begin(), file->begin() + 168));
  std::string out;
  ASSERT_EQ(ot::run("openssl dgst -sha1 -binary " + ot::shellQuote(dir + "/r") + " | xxd -p", &out),
            0);
  const Bytes digest = FromHex(out.substr(0, 40));
  std::copy(digest.begin(), digest.end(), file->begin() + 168);
}

// A provider over a fresh folder: slot 1's file is dir/tok01.
struct Disk {
  // The members are initialised in this order: prefix is built from dir, and the constructor then
  // makes the provider from prefix. A test that assigns another prefix must call reopen() before
  // the provider follows it, while file() follows at once.
  std::string dir = ot::makePrivateTempDir("softtoken-disk");
  std::string prefix = dir + "/tok";
  std::unique_ptr<SoftTokenModule> m;
  Disk() { reopen(); }
  // Stands for a new process: the old provider is destroyed first, so the new one has to learn the
  // token's state from the file. The variable is set only around the constructor, which is where
  // the provider takes its prefix.
  void reopen() {
    m.reset();
    setenv("PKCS11SLOT", prefix.c_str(), 1);
    m.reset(new SoftTokenModule());
    unsetenv("PKCS11SLOT");
  }
  std::string file(int slot = 1) const {
    return prefix + (slot < 10 ? "0" : "") + std::to_string(slot);
  }
  // C_InitToken gets no length for the label, so the closing zero is put into the string itself.
  // On a token that already exists, so must be the SO PIN in force, or the call is counted as a
  // wrong try.
  CK_RV init(int slot = 1, const std::string& so = kSoPin, const char* label = "Firma") {
    return m->C_InitToken(slot, pin(so), so.size(), pin(std::string(label) + '\0'));
  }
  // A failed opening is reported by EXPECT_EQ and gives handle 0, with which the caller runs on.
  // Storing objects and setting PINs need the read-write flag; a login and its counting also work
  // from a read-only session.
  CK_SESSION_HANDLE open(int slot = 1, bool rw = true) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                               nullptr, &h),
              CKR_OK);
    return h;
  }
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const std::string& p) {
    return m->C_Login(h, who, pin(p), p.size());
  }
  // Initialised token with a user PIN; no session left open.
  void ready(int slot = 1) {
    // ASSERT_EQ returns from this helper alone, not from the calling test. The steps build on each
    // other: C_InitPIN needs the SO logged in on a read-write session, and closing the token's
    // last session ends that login, so the test starts with nobody logged in.
    ASSERT_EQ(init(slot), CKR_OK);
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(login(h, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m->C_InitPIN(h, pin(kUserPin), kUserPin.size()), CKR_OK);
    ASSERT_EQ(m->C_CloseSession(h), CKR_OK);
  }
  // ti starts zeroed and the result code is not looked at, so a token that cannot be read gives 0.
  // The tests use that as the sign that no information came out; a good token has at least 0x405
  // set.
  CK_FLAGS flags(int slot = 1) {
    CK_TOKEN_INFO ti{};
    m->C_GetTokenInfo(slot, &ti);
    return ti.flags;
  }
};

// Key and IV of the PIN material, from the library's PBES1 chain.
void pinKey(const std::string& p, const Bytes& salt, std::string* keyHex, std::string* ivHex) {
  PBEParameter parameter;
  parameter.setSalt(salt.data());
  // The count 3 and SHA-1 must agree with what the provider uses for its PIN blocks, or openssl
  // could open none of them. One derivation gives both the eight key bytes and the eight IV bytes.
  parameter.setIterationCount(3);
  PasswordKeyDerivation pbe;
  SHA1 sha1;
  std::unique_ptr<DESKey> key(pbe.setParametersAndDeriveDesKey(
      reinterpret_cast<const uint8_t*>(p.data()), p.size(), &parameter, &sha1));
  ASSERT_TRUE(key);
  std::unique_ptr<uint8_t[]> k(key->getKeyBytes()), iv(key->getIv());
  *keyHex = ToHex(k.get(), 8);
  *ivHex = ToHex(iv.get(), 8);
}

// openssl checks and strips the padding, so a wrong key normally gives a non-zero code and an
// empty result, which the callers' comparisons reject. With the right key the 24-byte SO block
// gives 16 bytes and the 32-byte user block gives 24. The files c and p stay behind in dir, which
// is why the folder check after initialisation leaves these two names out.
Bytes opensslDecrypt(const std::string& dir, const Bytes& data, const std::string& keyHex,
                     const std::string& ivHex) {
  writeBytes(dir + "/c", data);
  const int rc = ot::run("openssl enc -d -des-cbc -provider legacy -provider default -K " + keyHex +
                         " -iv " + ivHex + " -in " + ot::shellQuote(dir + "/c") + " -out " +
                         ot::shellQuote(dir + "/p") + " 2>/dev/null");
  return rc == 0 ? readBytes(dir + "/p") : Bytes();
}

// The salt is the first eight bytes of the serial number, each raised by its index. The serial is
// four digits and then spaces, so the last four salt bytes are fixed: 0x20 + 4 = 0x24 up to 0x20 +
// 7 = 0x27.
Bytes saltOf(const Bytes& f) {
  Bytes salt(8);
  for (size_t i = 0; i < 8; ++i) salt[i] = static_cast<unsigned char>(f[80 + i] + i);
  return salt;
}

// The token key of a file, opened by openssl under the user PIN.
Bytes openTokenKey(const std::string& dir, const Bytes& f, const std::string& userPin) {
  std::string k, iv;
  pinKey(userPin, saltOf(f), &k, &iv);
  return opensslDecrypt(dir, Bytes(f.begin() + 130, f.begin() + 162), k, iv);
}

// Pins the 4096-byte header: label at 0, manufacturer at 32, model at 64, serial at 80, flags at
// 96, SO counter at 104, user counter at 105, SO block at 106, user block at 130, the record's
// SHA-1 at 168, forty directory entries of 40 bytes from 188, their SHA-1 at 1788 and zeros from
// 1808. The later tests address these places by plain numbers, so a moved field has to be followed
// there too.
TEST(DiskToken, InitialisationWritesTheHeaderByteForByte) {
  // Under mask 022 a file created with 0666 would come out as 0644, under 077 as 0600. Running
  // both shows that the mode 0600 does not depend on the caller's mask.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    Disk d;
    const mode_t old = umask(mask);
    ASSERT_EQ(d.init(), CKR_OK);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(d.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes f = readBytes(d.file());
    ASSERT_EQ(f.size(), 4096u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 32), "Firma" + std::string(27, ' '));
    EXPECT_EQ(std::string(f.begin() + 32, f.begin() + 64), "Brindle S.p.A." + std::string(18, ' '));
    EXPECT_EQ(std::string(f.begin() + 64, f.begin() + 80), "Disk Token      ");
    const std::string serial(f.begin() + 80, f.begin() + 96);
    EXPECT_EQ(serial.find_first_not_of("0123456789"), 4u) << serial;
    EXPECT_EQ(serial.substr(4), std::string(12, ' '));
    // 0x405 is CKF_TOKEN_INITIALIZED (0x400), CKF_LOGIN_REQUIRED (0x4) and CKF_RNG (0x1).
    // CKF_USER_PIN_INITIALIZED (0x8) joins them with C_InitPIN, after which the tests expect
    // 0x40D.
    EXPECT_EQ(be(f, 96, 8), 0x405u);
    EXPECT_EQ(f[104], 0);
    EXPECT_EQ(f[105], 0);
    // Before a user PIN exists there is no token key block: its 32 bytes and the six after them
    // are spaces, and the record's digest covers them like the rest.
    EXPECT_EQ(std::string(f.begin() + 130, f.begin() + 168), std::string(38, ' '));
    // The record's SHA-1, as openssl computes it.
    std::string out;
    ASSERT_EQ(ot::run("head -c 168 " + ot::shellQuote(d.file()) + " | openssl dgst -sha1 -r", &out),
              0);
    EXPECT_EQ(FromHex(out.substr(0, 40)), Bytes(f.begin() + 168, f.begin() + 188));
    // Directory: entry 0 holds the count 40 and nothing else; the others are free.
    for (size_t i = 0; i < 40; ++i)
      for (size_t j = 0; j < 40; ++j)
        EXPECT_EQ(f[188 + 40 * i + j], (i == 0 && j == 33) ? 40 : 0) << i << "," << j;
    ASSERT_EQ(ot::run("head -c 1788 " + ot::shellQuote(d.file()) +
                          " | tail -c 1600 | openssl dgst -sha1 -r",
                      &out),
              0);
    EXPECT_EQ(FromHex(out.substr(0, 40)), Bytes(f.begin() + 1788, f.begin() + 1808));
    for (size_t i = 1808; i < 4096; ++i) ASSERT_EQ(f[i], 0) << i;
    // The SO block opens under the SO PIN to the manufacturer's first 16 bytes.
    const Bytes salt = saltOf(f);
    EXPECT_EQ(salt[4], 0x24);
    EXPECT_EQ(salt[7], 0x27);
    std::string k, iv;
    pinKey(kSoPin, salt, &k, &iv);
    EXPECT_EQ(opensslDecrypt(d.dir, Bytes(f.begin() + 106, f.begin() + 130), k, iv),
              Bytes(f.begin() + 32, f.begin() + 48));
    // Information follows the file.
    CK_TOKEN_INFO ti{};
    ASSERT_EQ(d.m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 5), "Firma");
    EXPECT_EQ(ti.flags, 0x405u);
    EXPECT_EQ(access((d.file() + ".lock").c_str(), F_OK), 0);
    // Nothing else was left in the folder but the token and its lock.
    ASSERT_EQ(ot::run("test $(ls -A " + ot::shellQuote(d.dir) +
                      " | grep -v -e '^tok01$' -e '^tok01.lock$' -e '^[cp]$' | wc -l) = 0"),
              0);
  }
}

TEST(DiskToken, InitialisationRefusesBadArgumentsAndAskForTheOldSoPin) {
  Disk d;
  CK_TOKEN_INFO ti{};
  EXPECT_EQ(d.m->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
  // The literal is in two pieces because an octal escape takes up to three digits: \0 followed
  // directly by 45 would be read as the one character \045. The explicit length 8 keeps the zero
  // byte inside the string. Such a PIN must be refused before a file is made.
  const std::string zero(
      "12\0"
      "45678",
      8);
  EXPECT_EQ(d.init(1, zero), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(d.m->C_InitToken(1, nullptr, 0, pin("x")), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(access(d.file().c_str(), F_OK), -1);
  // A label longer than 32 bytes is cut at 32, never read further.
  const std::string longLabel(40, 'L');
  ASSERT_EQ(d.m->C_InitToken(1, pin(kSoPin), kSoPin.size(), pin(longLabel + '\0')), CKR_OK);
  EXPECT_EQ(readBytes(d.file()).at(31), 'L');
  EXPECT_EQ(readBytes(d.file()).at(32), 'B');
  d.ready(2);
  const Bytes before = readBytes(d.file(2));
  // Re-initialising needs the SO PIN; a wrong one is counted.
  EXPECT_EQ(d.init(2, "00000000"), CKR_PIN_INCORRECT);
  // The refused attempt is written to the file: the SO counter goes to 1 and, of the two bits in
  // the mask 0x300000, only CKF_SO_PIN_COUNT_LOW (0x100000) is set, not yet CKF_SO_PIN_FINAL_TRY
  // (0x200000). The user's block has to come through unchanged, since it holds the token key.
  Bytes now = readBytes(d.file(2));
  EXPECT_EQ(now[104], 1);
  EXPECT_EQ(be(now, 96, 8) & 0x300000u, 0x100000u);
  EXPECT_EQ(Bytes(now.begin() + 130, now.begin() + 162),
            Bytes(before.begin() + 130, before.begin() + 162));
  // With a session open the token is not initialised.
  const CK_SESSION_HANDLE h = d.open(2, false);
  EXPECT_EQ(d.init(2), CKR_SESSION_EXISTS);
  d.m->C_CloseSession(h);
  ASSERT_EQ(d.init(2, kSoPin, "New"), CKR_OK);
  now = readBytes(d.file(2));
  EXPECT_EQ(now.size(), 4096u);
  // Initialising anew starts over: the bit 0x8 of the user PIN and the count-low bit left by the
  // wrong attempt are both gone.
  EXPECT_EQ(be(now, 96, 8), 0x405u);
  EXPECT_EQ(d.flags(2), 0x405u);
}

// Where one kind of PIN keeps its state: the file offset of its counter and its three flag bits.
struct CounterCase {
  CK_USER_TYPE who;
  size_t counterAt;
  CK_FLAGS low, finalTry, locked;
};

// Runs the same course for both PINs, each on a new token, and compares three views after every
// wrong try of the second series: the counter byte, the flags in the file and those of
// C_GetTokenInfo. They must not drift apart, because another process sees only the file.
TEST(DiskToken, WrongPinsCountInTheFileAndLockAtThree) {
  const CounterCase cases[] = {
      {CKU_USER, 105, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
      {CKU_SO, 104, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.who);
    Disk d;
    d.ready();
    const std::string right = c.who == CKU_SO ? kSoPin : kUserPin;
    const CK_FLAGS base = 0x40Du;
    const CK_SESSION_HANDLE h = d.open();
    // One wrong, then right: the counter clears, the flag stays.
    EXPECT_EQ(d.login(h, c.who, "99999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(readBytes(d.file())[c.counterAt], 1);
    ASSERT_EQ(d.login(h, c.who, right), CKR_OK);
    Bytes f = readBytes(d.file());
    EXPECT_EQ(f[c.counterAt], 0);
    EXPECT_EQ(be(f, 96, 8), base | c.low);
    ASSERT_EQ(d.m->C_Logout(h), CKR_OK);
    // The flags after the first, second and third wrong try. For the user PIN they are 0x1040D,
    // 0x3040D and 0x5040D: the final-try bit is set after the second only and gives way to the
    // locked bit. The third try still answers CKR_PIN_INCORRECT; CKR_PIN_LOCKED comes with the
    // next one, even for the right PIN.
    const CK_FLAGS expected[] = {base | c.low, base | c.low | c.finalTry, base | c.low | c.locked};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d.login(h, c.who, "99999"), CKR_PIN_INCORRECT);
      f = readBytes(d.file());
      EXPECT_EQ(f[c.counterAt], i + 1);
      EXPECT_EQ(be(f, 96, 8), expected[i]) << i;
      EXPECT_EQ(d.flags(), expected[i]);
    }
    const Bytes locked = readBytes(d.file());
    EXPECT_EQ(d.login(h, c.who, right), CKR_PIN_LOCKED);
    EXPECT_EQ(readBytes(d.file()), locked);
    // A new provider (a new process) reads the lock from the file.
    d.m->C_CloseSession(h);
    d.reopen();
    EXPECT_EQ(d.login(d.open(), c.who, right), CKR_PIN_LOCKED);
  }
}

// Only the counter is set to 3 while the flags keep 0x40D without the locked bit, so the refusal
// shows that the counter alone locks. The digest is redone first; otherwise the token would be
// refused as damaged before any PIN was looked at.
TEST(DiskToken, AnEditedCounterOfThreeLocksTheRightPin) {
  Disk d;
  d.ready();
  Bytes f = readBytes(d.file());
  f[105] = 3;
  resealRecord(&f);
  writeBytes(d.file(), f);
  d.reopen();
  EXPECT_EQ(d.login(d.open(), CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

// A PIN change enciphers the same 24-byte token key anew under a key from the new PIN. This keeps
// private objects readable afterwards, since they are enciphered under the token key and not under
// the PIN.
TEST(DiskToken, PinsChangeAndTheTokenKeyStays) {
  Disk d;
  d.ready();
  Bytes f = readBytes(d.file());
  EXPECT_EQ(be(f, 96, 8), 0x40Du);
  // The token key opens from the user PIN: 24 bytes.
  const Bytes tokenKey = openTokenKey(d.dir, f, kUserPin);
  ASSERT_EQ(tokenKey.size(), 24u);

  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  const std::string newPin = "24680135";
  // Both refusals, a wrong old PIN and a new one of only four characters, leave the session
  // usable, and the successful change after them leaves the user counter at 0.
  EXPECT_EQ(d.m->C_SetPIN(h, pin("00000"), 5, pin(newPin), newPin.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(d.m->C_SetPIN(h, pin(kUserPin), kUserPin.size(), pin("1234"), 4), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(d.m->C_SetPIN(h, pin(kUserPin), kUserPin.size(), pin(newPin), newPin.size()), CKR_OK);
  d.m->C_CloseSession(h);
  f = readBytes(d.file());
  EXPECT_EQ(f[105], 0);
  EXPECT_EQ(openTokenKey(d.dir, f, newPin), tokenKey);
  h = d.open();
  EXPECT_EQ(d.login(h, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(d.login(h, CKU_USER, newPin), CKR_OK);
  d.m->C_CloseSession(h);
  // The SO PIN changes the same way; C_SetPIN in a public session is refused.
  h = d.open();
  EXPECT_EQ(d.m->C_SetPIN(h, pin(kSoPin), 8, pin("11111111"), 8), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(d.login(h, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(d.m->C_SetPIN(h, pin(kSoPin), 8, pin("11111111"), 8), CKR_OK);
  d.m->C_CloseSession(h);
  EXPECT_EQ(d.login(d.open(), CKU_SO, "11111111"), CKR_OK);
}

// Slot 2 gets its own label, its own SO PIN and no user PIN. One wrong and one right login on slot
// 1 leave 0x1040D in its file, that is 0x40D with the count-low bit 0x10000, while slot 2 has to
// stay at 0x405.
TEST(DiskToken, SlotsKeepTheirOwnRecords) {
  Disk d;
  d.ready(1);
  ASSERT_EQ(d.init(2, "22222222", "Second"), CKR_OK);
  const CK_SESSION_HANDLE h1 = d.open(1), h2 = d.open(2, false);
  EXPECT_EQ(d.login(h2, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
  EXPECT_EQ(d.login(h1, CKU_USER, "99999"), CKR_PIN_INCORRECT);
  ASSERT_EQ(d.login(h1, CKU_USER, kUserPin), CKR_OK);
  const Bytes f1 = readBytes(d.file(1)), f2 = readBytes(d.file(2));
  EXPECT_EQ(std::string(f1.begin(), f1.begin() + 5), "Firma");
  EXPECT_EQ(std::string(f2.begin(), f2.begin() + 6), "Second");
  EXPECT_EQ(be(f1, 96, 8), 0x1040Du);
  EXPECT_EQ(be(f2, 96, 8), 0x405u);
  CK_TOKEN_INFO t1{}, t2{};
  d.m->C_GetTokenInfo(1, &t1);
  d.m->C_GetTokenInfo(2, &t2);
  EXPECT_NE(std::memcmp(t1.label, t2.label, 32), 0);
}

// The counter must be taken from the file at each try and not from a provider's memory: this
// provider last saw 0, the two children write 1 and 2, and its own wrong PIN has to make 3. A
// remembered count would write 1 over the 2 and give every process three tries of its own.
TEST(DiskToken, WrongPinsOfTwoProcessesAddUp) {
  Disk d;
  d.ready();
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      d.reopen();
      CK_SESSION_HANDLE h = 0;
      d.m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
      // _exit skips the exit handlers and the destructors of objects copied from the parent, so
      // the child hands back nothing but its code.
      _exit(d.m->C_Login(h, CKU_USER, pin("99999"), 5) == CKR_PIN_INCORRECT ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // This provider read the file before; its third wrong PIN locks.
  const CK_SESSION_HANDLE h = d.open();
  EXPECT_EQ(d.login(h, CKU_USER, "99999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(readBytes(d.file())[105], 3);
  EXPECT_EQ(d.login(h, CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

TEST(DiskToken, AFailedWriteChangesNeitherFileNorMemory) {
  Disk d;
  d.ready();
  // A right PIN with nothing counted leaves the file alone (every write
  // replaces it with a new file).
  struct stat st {};
  ASSERT_EQ(stat(d.file().c_str(), &st), 0);
  // As every write puts a new file at the name, an unchanged inode number is the sign that the
  // login wrote nothing.
  const ino_t inode = st.st_ino;
  // One wrong PIN counted: the right one then has a counter to clear.
  {
    const CK_SESSION_HANDLE h = d.open(1, false);
    ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(stat(d.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    ASSERT_EQ(d.m->C_Logout(h), CKR_OK);
    ASSERT_EQ(d.login(h, CKU_USER, "99999"), CKR_PIN_INCORRECT);
    ASSERT_EQ(d.m->C_CloseSession(h), CKR_OK);
  }
  const Bytes before = readBytes(d.file());
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // A limit of 1024 bytes stops the 4096-byte write partway. With SIGXFSZ ignored the write
    // returns an error instead of ending the process, so the provider's own handling can be seen.
    // The child keeps the provider it inherited, and with it the memory that must not change.
    struct rlimit limit = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    CK_SESSION_HANDLE h = 0;
    d.m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    // A wrong PIN that cannot be counted must not pass as merely incorrect, or tries would be free
    // whenever writing fails. The flags have to stay at 0x1040D from the one try counted before
    // the fork; memory that had run ahead would show 0x3040D. The right PIN is refused as well,
    // since its counter cannot be cleared in the file. Each exit code names the check that failed.
    if (d.m->C_Login(h, CKU_USER, pin("99999"), 5) != CKR_DEVICE_ERROR) _exit(1);
    CK_TOKEN_INFO ti{};
    if (d.m->C_GetTokenInfo(1, &ti) != CKR_OK || ti.flags != 0x1040D) _exit(2);
    if (d.m->C_Login(h, CKU_USER, pin(kUserPin), 5) != CKR_DEVICE_ERROR) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(readBytes(d.file()), before);
  ASSERT_EQ(ot::run("test $(ls -A " + ot::shellQuote(d.dir) + " | wc -l) = 2"), 0);
}

// Damaged and foreign files, each made from a good token.
struct HostileCase {
  const char* name;
  void (*edit)(Bytes*);
  // Expected from C_GetTokenInfo and parseTokenFile alike, and from C_OpenSession when the whole
  // file is refused. With CKR_OK the user must still be able to log in.
  CK_RV tokenInfo;
  size_t dropped;  // entries left out when the file loads
};

void putBE(Bytes* f, size_t at, size_t n, uint64_t v) {
  // Fills from the last byte backwards while v is shifted down, so the highest byte ends up first
  // and what does not fit in n bytes is cut off: 4097 in eight bytes ends in 10 01.
  for (size_t i = n; i-- > 0; v >>= 8) (*f)[at + i] = static_cast<unsigned char>(v);
}

// Entry 1 of a file with one 100-byte object slot after the header.
void withObject(Bytes* f) {
  // Entry 1 starts at 188 + 40 = 228, with the class at +0, the subtype at +8, the offset at +24
  // and the length at +32, hence 228, 236, 252 and 260. The slot is filled with 0xAB, which is no
  // valid record, so the good case judges the directory entry and not the object behind it.
  f->resize(8192, 0xAB);
  putBE(f, 228, 8, CKO_DATA);
  putBE(f, 236, 8, 0xFFFFFFFF);
  putBE(f, 252, 8, 4096);
  putBE(f, 260, 2, 100);
}

// A damaged record, a wrong entry count at 220 or an impossible file size refuses the whole token;
// a bad entry costs only that entry. The directory's SHA-1 is not redone after these edits, and
// the good object is expected to load all the same. Byte 300 is 188 + 2 * 40 + 32, the high length
// byte of entry 2, so its flip claims 0x5A00 bytes. Past 40 * 4096 bytes no entry could describe a
// slot.
const HostileCase kHostile[] = {
    {"187 bytes", [](Bytes* f) { f->resize(187); }, CKR_DEVICE_ERROR, 0},
    {"label byte", [](Bytes* f) { (*f)[3] ^= 1; }, CKR_DEVICE_ERROR, 0},
    {"directory byte", [](Bytes* f) { (*f)[300] ^= 0x5A; }, CKR_OK, 1},
    {"count 0", [](Bytes* f) { putBE(f, 220, 2, 0); }, CKR_DEVICE_ERROR, 0},
    {"count 41", [](Bytes* f) { putBE(f, 220, 2, 41); }, CKR_DEVICE_ERROR, 0},
    {"count 65535", [](Bytes* f) { putBE(f, 220, 2, 65535); }, CKR_DEVICE_ERROR, 0},
    {"short header", [](Bytes* f) { f->resize(4000); }, CKR_DEVICE_ERROR, 0},
    {"over 40 slots", [](Bytes* f) { f->resize(4096 * 40 + 1); }, CKR_DEVICE_ERROR, 0},
    {"good object", withObject, CKR_OK, 0},
    {"offset not 4096 x i",
     [](Bytes* f) {
       withObject(f);
       // Entry 1 has to point at 4096 * 1 exactly; one byte more is enough to drop it.
       putBE(f, 252, 8, 4097);
     },
     CKR_OK, 1},
    {"offset past the end",
     [](Bytes* f) {
       withObject(f);
       // This fills entry 2, whose proper offset is indeed 4096 * 2 = 8192. The file ends right
       // there, so a length of 1 already runs past it. Entry 1 stays good, hence one entry dropped
       // and not two.
       putBE(f, 252 + 40, 8, 8192);
       putBE(f, 260 + 40, 2, 1);
     },
     CKR_OK, 1},
    {"length 0x1001",
     [](Bytes* f) {
       withObject(f);
       // With 12288 bytes the file is long enough for 0x1001 = 4097 bytes from 4096, so the entry
       // fails on the slot size of 4096 alone and not on the end of the file.
       f->resize(12288);
       putBE(f, 260, 2, 0x1001);
     },
     CKR_OK, 1},
    {"length 0xFFFF",
     [](Bytes* f) {
       withObject(f);
       putBE(f, 260, 2, 0xFFFF);
     },
     CKR_OK, 1},
    {"class 9",
     [](Bytes* f) {
       withObject(f);
       putBE(f, 228, 8, 9);
     },
     CKR_OK, 1},
    {"truncated last slot",
     [](Bytes* f) {
       withObject(f);
       f->resize(4096 + 50);
     },
     CKR_OK, 1},
};

// A writer killed between naming its temporary and renaming it leaves the
// temporary behind; the next reading of the token while no writer is at
// work, or the next write, removes it, and only it.
TEST(DiskToken, TemporariesLeftByAKilledWriterGoAtTheNextReadOrWrite) {
  Disk d;
  d.ready();
  // A temporary is named after the token file, then .tmp and sixteen lower-case hex digits. Each
  // name to be kept misses that in one respect: four digits only, capital letters, another slot's
  // token, another suffix. A looser pattern would remove files that are not the token's own.
  const std::string stale = d.file() + ".tmp0123456789abcdef";
  const std::vector<std::string> kept = {d.file() + ".tmp0123", d.file() + ".tmp0123456789ABCDEF",
                                         d.file(2) + ".tmp0123456789abcdef", d.file() + ".bak"};
  for (const std::string& name : kept) ot::writeFile(name, "kept");
  struct stat st {};
  ot::writeFile(stale, "left");
  d.reopen();
  EXPECT_NE(d.flags(), 0u);  // the token is read
  EXPECT_NE(::stat(stale.c_str(), &st), 0);
  ot::writeFile(stale, "left");
  {
    // While a writer holds the lock, a reader leaves the temporary alone.
    softtoken::TokenLock writer(d.file());
    ASSERT_TRUE(writer.held());
    d.reopen();
    EXPECT_NE(d.flags(), 0u);
    EXPECT_EQ(::stat(stale.c_str(), &st), 0);
  }
  const CK_SESSION_HANDLE h = d.open();
  // Planted again, because opening the session may already have removed it; what is judged from
  // here on is the removal by a write.
  ot::writeFile(stale, "left");
  EXPECT_EQ(d.login(h, CKU_USER, "99999"), CKR_PIN_INCORRECT);  // counted: the file is written
  EXPECT_NE(::stat(stale.c_str(), &st), 0);
  for (const std::string& name : kept) EXPECT_EQ(ot::readFile(name), "kept") << name;
}

// Runs plant() in a child that is another user (nobody, 65534); true when
// it succeeded. Only root can be another user.
bool asAnotherUser(const std::function<bool()>& plant) {
  const pid_t child = fork();
  // The group goes first: after setuid the process is no longer root and could not change it. If
  // either call fails, nothing is planted and the result is false.
  if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && plant() ? 0 : 1);
  int status = 0;
  // A failed fork gives -1, and waitpid(-1) would wait for any child, so the check of child has to
  // come first.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// In a folder another user may write (sticky, 1777), the token and its
// lock file are opened without following a link or waiting on a FIFO, and
// used only when they are regular files of this user: whatever another user
// put at their names is refused at once, never followed, read or obeyed.
TEST(DiskToken, NamesPlantedByAnotherUserInASharedFolderAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root (run as "
                                   << geteuid() << ")";
  // What gets planted is a true copy of a good token, so its bytes give no reason for a refusal;
  // only the kind of file or its owner does.
  Disk good;
  good.ready();
  const Bytes token = readBytes(good.file());  // what the other user offers as the token
  struct Case {
    const char* what;
    const char* name;  // "" the token file, ".lock" its lock
    enum { kLink, kFifo, kFile } kind;
  } cases[] = {
      {"a link at the lock file", ".lock", Case::kLink},
      {"a FIFO at the lock file", ".lock", Case::kFifo},
      {"a lock file of another user", ".lock", Case::kFile},
      {"a link at the token file", "", Case::kLink},
      {"a FIFO at the token file", "", Case::kFifo},
      {"a token file of another user", "", Case::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk d;
    // 0711 lets the other user pass through to names it is told without listing the folder. The
    // umask cuts the mode given to mkdir, so the two folders inside get their exact modes by
    // chmod.
    ASSERT_EQ(::chmod(d.dir.c_str(), 0711), 0);
    const std::string shared = d.dir + "/shared", away = d.dir + "/away";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(away.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(away.c_str(), 0777), 0);
    d.prefix = shared + "/tok";
    const std::string planted = d.file() + c.name, target = away + "/target";
    ASSERT_TRUE(asAnotherUser([&] {
      switch (c.kind) {
        case Case::kLink:
          // A link at the token's name leads to a readable copy of the good token, so a provider
          // that followed it would succeed and be noticed. A link at the lock's name leads
          // nowhere: if opening the lock followed it and created a file, the target would appear,
          // which is looked for afterwards.
          if (*c.name == 0) {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::write(fd, token.data(), token.size()) != ssize_t(token.size()))
              return false;
            ::close(fd);
          }
          return ::symlink(target.c_str(), planted.c_str()) == 0;
        case Case::kFifo: return ::mkfifo(planted.c_str(), 0666) == 0;
        case Case::kFile: {
          const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          const bool ok = fd >= 0 && (*c.name != 0 || ::write(fd, token.data(), token.size()) ==
                                                         ssize_t(token.size()));
          if (fd >= 0) ::close(fd);
          return ok;
        }
      }
      return false;
    }));
    // A writer of the FIFO at the token's name, as the other user would
    // keep one: a reader that waited on it would be fed the planted token.
    std::thread feeder;
    // Opening a FIFO for writing blocks until somebody opens it for reading, hence a thread of its
    // own. It uses planted and token by reference and must be joined before they go.
    if (c.kind == Case::kFifo && *c.name == 0)
      feeder = std::thread([&] {
        const int fd = ::open(planted.c_str(), O_WRONLY);
        if (fd < 0) return;
        (void)!::write(fd, token.data(), token.size());
        ::close(fd);
      });
    d.reopen();
    CK_TOKEN_INFO ti{};
    if (*c.name == 0) {
      EXPECT_EQ(d.m->C_GetTokenInfo(1, &ti), CKR_DEVICE_ERROR);
      CK_SESSION_HANDLE h = 0;
      EXPECT_EQ(d.m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
    } else {
      // Initialising takes the lock first: refused, nothing made.
      EXPECT_EQ(d.init(), CKR_DEVICE_ERROR);
      EXPECT_NE(::access(d.file().c_str(), F_OK), 0);
    }
    if (*c.name != 0) {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link was followed";
    }
    if (feeder.joinable()) {
      // The feeder still waits for a reader: this one lets it end.
      const int fd = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
      // The descriptor stays open until the thread has ended, because writing to a FIFO without a
      // reader raises SIGPIPE, whose default action ends the process.
      feeder.join();
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(DiskToken, HostileFilesAreRefusedOrLeftOutNeverObeyed) {
  Disk good;
  good.ready();
  const Bytes base = readBytes(good.file());
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    Disk d;
    Bytes f = base;
    c.edit(&f);
    writeBytes(d.file(), f);
    d.reopen();
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(d.m->C_GetTokenInfo(1, &ti), c.tokenInfo);
    if (c.tokenInfo != CKR_OK) {
      EXPECT_EQ(d.flags(), 0u);
      CK_SESSION_HANDLE h = 0;
      EXPECT_EQ(d.m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), c.tokenInfo);
    } else {
      EXPECT_EQ(ti.flags, 0x40Du);
      const CK_SESSION_HANDLE h = d.open();
      EXPECT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
    }
    softtoken::TokenImage image;
    EXPECT_EQ(softtoken::parseTokenFile(f.data(), f.size(), &image), c.tokenInfo);
    if (c.tokenInfo == CKR_OK) {
      EXPECT_EQ(image.droppedEntries, c.dropped);
    }
    EXPECT_EQ(readBytes(d.file()).size(), f.size());  // a refused file is never rewritten
  }
}

TEST(DiskToken, ARelativePrefixIsTakenFromTheStartingFolder) {
  const std::string dir = ot::makePrivateTempDir("softtoken-rel");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("PKCS11SLOT", "rel", 1);
  // The provider is made while the private folder is the current one and used after going back.
  // The prefix must therefore be fixed to a folder in the constructor, or the token would appear
  // where the test was started.
  SoftTokenModule m;
  unsetenv("PKCS11SLOT");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(m.C_InitToken(1, pin(kSoPin), 8, pin(std::string("R") + '\0')), CKR_OK);
  EXPECT_EQ(access((dir + "/rel01").c_str(), F_OK), 0);
}

}  // namespace

namespace {

using softtoken::PKCS11Object;

// Works in two steps: make() gives a blank object for the template, and applied() gives a second
// one with the attributes set. A failure of either is reported here and comes back as null, which
// the caller has to check.
std::unique_ptr<PKCS11Object> made(std::vector<CK_ATTRIBUTE> tmpl) {
  std::unique_ptr<PKCS11Object> blank, object;
  EXPECT_EQ(PKCS11Object::make(tmpl.data(), tmpl.size(), &blank), CKR_OK);
  if (!blank) return nullptr;
  EXPECT_EQ(blank->applied(tmpl.data(), tmpl.size(), softtoken::ApplyMode::kCreate, &object),
            CKR_OK);
  return object;
}

// A record is a run of unnamed fields, so their order is the format. In the data case 00000002
// 6170 is the length and text of the application, 00000000 an empty field, 00000002 DEAD the
// value, then come three booleans, the first following CKA_TOKEN, and 00000001 4C is the label.
// Moving a field would make records already stored unreadable.
TEST(ObjectRecords, EachClassWritesItsPinnedBytesAndReadsThemBack) {
  CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE, secret = CKO_SECRET_KEY;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_KEY_TYPE des = CKK_DES;
  CK_BBOOL yes = CK_TRUE;
  unsigned char app[] = "ap", value[] = {0xDE, 0xAD}, label[] = "L",
                desKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    const char* hex;
  } cases[] = {
      {"data",
       {{CKA_CLASS, &data, sizeof data},
        {CKA_APPLICATION, app, 2},
        {CKA_VALUE, value, 2},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, label, 1}},
       CKO_DATA,
       0xFFFFFFFF,
       "000000026170"
       "00000000"
       "00000002DEAD"
       "010001"
       "000000014C"},
      {"certificate",
       {{CKA_CLASS, &cert, sizeof cert},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_VALUE, value, 2}},
       CKO_CERTIFICATE,
       CKC_X_509,
       "00000000"
       "00000000"
       "00000000"
       "00000000"
       "00000002DEAD"
       "0000000000000000"
       "000001"
       "00000000"},
      {"DES key",
       {{CKA_CLASS, &secret, sizeof secret},
        {CKA_KEY_TYPE, &des, sizeof des},
        {CKA_VALUE, desKey, 8}},
       CKO_SECRET_KEY,
       CKK_DES,
       "000000080102030405060708"
       "0000000000000008"
       "00"
       "01010101010101"
       "0000"
       "0000000000000013"
       "00000000"
       "00000000"
       "00000000"
       "00"
       "00"
       "000001"
       "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PKCS11Object> o = made(c.tmpl);
    ASSERT_TRUE(o);
    softtoken::WipedBytes record;
    // Encoding, decoding and encoding again has to give the same bytes, and matches() then asks
    // whether the template's attributes really came through, which equal bytes alone would not
    // prove.
    ASSERT_TRUE(softtoken::encodeRecord(*o, &record));
    EXPECT_EQ(ToHex(record.vec()), c.hex);
    std::unique_ptr<PKCS11Object> back;
    ASSERT_EQ(softtoken::decodeRecord(c.cls, c.subtype, record.data(), record.size(), &back),
              CKR_OK);
    softtoken::WipedBytes again;
    ASSERT_TRUE(softtoken::encodeRecord(*back, &again));
    EXPECT_EQ(again.vec(), record.vec());
    EXPECT_TRUE(back->matches(c.tmpl.data(), c.tmpl.size()));
    // Cut, grown or with a boolean of 2, the record is refused.
    Bytes r = record.vec();
    // The bytes are intact and only the length passed is one short, so the decoder has to go by
    // the size it is given. It must also use up the record exactly, as the extra byte afterwards
    // shows.
    EXPECT_EQ(softtoken::decodeRecord(c.cls, c.subtype, r.data(), r.size() - 1, &back),
              CKR_DEVICE_ERROR);
    r.push_back(0);
    EXPECT_EQ(softtoken::decodeRecord(c.cls, c.subtype, r.data(), r.size(), &back),
              CKR_DEVICE_ERROR);
    r.pop_back();
    r[r.size() - 7] = 2;  // CKA_TOKEN, before the three flags and the 1-byte label
    EXPECT_EQ(softtoken::decodeRecord(c.cls, c.subtype, r.data(), r.size(), &back),
              CKR_DEVICE_ERROR);
  }
  // An inner length past the record.
  const Bytes bad = FromHex("7FFFFFFF61");
  std::unique_ptr<PKCS11Object> back;
  EXPECT_EQ(softtoken::decodeRecord(CKO_DATA, 0xFFFFFFFF, bad.data(), bad.size(), &back),
            CKR_DEVICE_ERROR);
}

}  // namespace

namespace {

// Variables and not constants, since an attribute points to its value through a pointer without
// const. The templates of the tests below share them, so a test that changed one would change the
// others' objects.
CK_OBJECT_CLASS kData = CKO_DATA, kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kDes3 = CKK_DES3;
CK_BBOOL kTrue = CK_TRUE;

// Without CKA_PRIVATE the object is public: it can be stored and read before any login. The value
// goes by pointer and length and needs no closing zero. A refused store is reported and gives
// handle 0.
CK_OBJECT_HANDLE storeData(Disk& d, CK_SESSION_HANDLE h, const std::string& value) {
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kData, sizeof kData},
                                 {CKA_TOKEN, &kTrue, 1},
                                 {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(d.m->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
  return o;
}

// Takes 24 bytes from key24, the length of three DES keys. The object is private, so the user must
// be logged in, and its record is enciphered under the token key.
CK_OBJECT_HANDLE storeKey(Disk& d, CK_SESSION_HANDLE h, unsigned char* key24) {
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecret, sizeof kSecret},
                                 {CKA_KEY_TYPE, &kDes3, sizeof kDes3},
                                 {CKA_TOKEN, &kTrue, 1},
                                 {CKA_PRIVATE, &kTrue, 1},
                                 {CKA_VALUE, key24, 24}};
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(d.m->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
  return o;
}

// An empty template matches whatever the session may see, which leaves private objects out before
// a login. Forty places are enough for a disk token, whose directory has 39 entries besides its
// head. n starts at 0, so a refused search gives an empty list.
std::vector<CK_OBJECT_HANDLE> findAll(Disk& d, CK_SESSION_HANDLE h) {
  EXPECT_EQ(d.m->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[40];
  CK_ULONG n = 0;
  EXPECT_EQ(d.m->C_FindObjects(h, found, 40, &n), CKR_OK);
  d.m->C_FindObjectsFinal(h);
  return std::vector<CK_OBJECT_HANDLE>(found, found + n);
}

// Any refusal becomes a marker text, be it for a handle of another slot or for a value longer than
// the 512 bytes here, so a comparison with the expected value fails by itself.
std::string valueOf(Disk& d, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  char buf[512];
  CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
  if (d.m->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return "<none>";
  return std::string(buf, a.ulValueLen);
}

TEST(DiskObjects, StoredObjectsSurviveAndPrivateOnesAreEncipheredUnderTheTokenKey) {
  Disk d;
  d.ready();
  unsigned char key24[24];
  for (int i = 0; i < 24; ++i) key24[i] = static_cast<unsigned char>(0x10 + i);
  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  storeData(d, h, "public bytes");
  EXPECT_EQ(readBytes(d.file()).size(), 8192u);
  storeKey(d, h, key24);
  const Bytes f = readBytes(d.file());
  ASSERT_EQ(f.size(), 12288u);
  // The key is entry 2, at 188 + 2 * 40 = 268: class at +0, subtype at +8, modifiable at +16,
  // private at +17, offset at +24, here 4096 * 2, and length at +32. These fields are read
  // straight from the file, so they are not enciphered even for a private object.
  EXPECT_EQ(be(f, 188 + 80, 8), CKO_SECRET_KEY);
  EXPECT_EQ(be(f, 188 + 88, 8), CKK_DES3);
  EXPECT_EQ(f[188 + 96], 1);
  EXPECT_EQ(f[188 + 97], 1);
  EXPECT_EQ(be(f, 188 + 104, 8), 8192u);
  const size_t length = be(f, 188 + 112, 2);
  // Deciphered outside: the token key from the user PIN, then three
  // single-DES CFB-8 passes from the salt (-d K3, -e K2, -d K1).
  const Bytes salt = saltOf(f);
  const Bytes tokenKey = openTokenKey(d.dir, f, kUserPin);
  ASSERT_EQ(tokenKey.size(), 24u);
  Bytes rec(f.begin() + 8192, f.begin() + 8192 + length);
  const char* passes[] = {"-d", "-e", "-d"};
  // Undoes an encipherment with K1, a decipherment with K2 and an encipherment with K3, so the
  // keys are taken from the last to the first: 8 * (2 - p) gives the offsets 16, 8 and 0. CFB-8
  // keeps the length, so there is no padding, and every pass starts from the same salt as its IV.
  for (int p = 0; p < 3; ++p) {
    writeBytes(d.dir + "/c", rec);
    ASSERT_EQ(ot::run("openssl enc " + std::string(passes[p]) +
                      " -des-cfb8 -provider legacy -provider default -nopad -K " +
                      ToHex(tokenKey.data() + 8 * (2 - p), 8) + " -iv " + ToHex(salt) + " -in " +
                      ot::shellQuote(d.dir + "/c") + " -out " + ot::shellQuote(d.dir + "/p")),
              0);
    rec = readBytes(d.dir + "/p");
  }
  // A secret key's record starts with its value: the length 00000018, that is 24, and then the
  // key's 48 hex digits.
  EXPECT_EQ(ToHex(rec).substr(0, 8 + 48), "00000018" + ToHex(key24, 24));
  d.m->C_CloseSession(h);

  // A new process: the public object at once, the private one after login.
  d.reopen();
  h = d.open(1, false);
  std::vector<CK_OBJECT_HANDLE> seen = findAll(d, h);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(valueOf(d, h, seen[0]), "public bytes");
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  seen = findAll(d, h);
  ASSERT_EQ(seen.size(), 2u);
  CK_OBJECT_HANDLE key = 0;
  for (CK_OBJECT_HANDLE o : seen)
    if (valueOf(d, h, o) != "public bytes") key = o;
  EXPECT_EQ(valueOf(d, h, key), std::string(reinterpret_cast<char*>(key24), 24));
  // Logout drops it; the next login deciphers it again.
  ASSERT_EQ(d.m->C_Logout(h), CKR_OK);
  char buf[8];
  CK_ATTRIBUTE a = {CKA_VALUE_LEN, buf, sizeof buf};
  // The handle must end with the login; one that outlived the logout would reach the key without a
  // PIN.
  EXPECT_EQ(d.m->C_GetAttributeValue(h, key, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(findAll(d, h).size(), 1u);
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(findAll(d, h).size(), 2u);
  d.m->C_CloseSession(h);
  // The user PIN changes; the objects stay readable. A new token key would
  // lose them: C_InitPIN is refused.
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(d.m->C_SetPIN(h, pin(kUserPin), 5, pin("67890"), 5), CKR_OK);
  d.m->C_CloseSession(h);
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, "67890"), CKR_OK);
  EXPECT_EQ(findAll(d, h).size(), 2u);
  d.m->C_CloseSession(h);
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(d.m->C_InitPIN(h, pin(kUserPin), 5), CKR_ACTION_PROHIBITED);
  d.m->C_CloseSession(h);
  // Destroying erases the entry and the slot.
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, "67890"), CKR_OK);
  for (CK_OBJECT_HANDLE o : findAll(d, h)) EXPECT_EQ(d.m->C_DestroyObject(h, o), CKR_OK);
  const Bytes empty = readBytes(d.file());
  // Bytes 228 to 307 are entries 1 and 2. The slots are checked to the end of the file as well, so
  // the records themselves must be overwritten and not merely dropped from the directory.
  for (size_t i = 188 + 40; i < 188 + 120; ++i) EXPECT_EQ(empty[i], 0) << i;
  for (size_t i = 4096; i < empty.size(); ++i) ASSERT_EQ(empty[i], 0) << i;
}

TEST(DiskObjects, AFlippedPrivateRecordIsLeftOutAndTheRestWork) {
  Disk d;
  d.ready();
  unsigned char key24[24] = {};
  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  storeKey(d, h, key24);
  storeKey(d, h, key24);
  storeData(d, h, "kept");
  d.m->C_CloseSession(h);
  Bytes f = readBytes(d.file());
  // Byte 4096 is the first of entry 1's enciphered record and belongs to the length its value
  // starts with. The damage has to stay with that object: the login still succeeds and two of the
  // three are found.
  f[4096] ^= 0x01;
  writeBytes(d.file(), f);
  d.reopen();
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(findAll(d, h).size(), 2u);
}

TEST(DiskObjects, SlotsKeepTheirObjectsApart) {
  Disk d;
  d.ready(1);
  d.ready(2);
  CK_SESSION_HANDLE h1 = d.open(1), h2 = d.open(2, false), h0 = d.open(0, false);
  const CK_OBJECT_HANDLE o1 = storeData(d, h1, "one");
  EXPECT_EQ(findAll(d, h2).size(), 0u);
  EXPECT_EQ(findAll(d, h0).size(), 0u);
  // A handle counts only in sessions of its own slot. For slots 2 and 0 it is invalid, for reading
  // as for destroying, and not merely refused.
  EXPECT_EQ(valueOf(d, h2, o1), "<none>");
  char buf[8];
  CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
  EXPECT_EQ(d.m->C_GetAttributeValue(h2, o1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(d.m->C_DestroyObject(h0, o1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(readBytes(d.file(2)).size(), 4096u);
  // A session opened after the last close sees what another process stored.
  d.m->C_CloseSession(h1);
  const pid_t pid = fork();
  if (pid == 0) {
    d.reopen();
    CK_SESSION_HANDLE h = 0;
    d.m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    CK_OBJECT_HANDLE o = 0;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kTrue, 1}};
    _exit(d.m->C_CreateObject(h, t.data(), t.size(), &o) == CKR_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  h1 = d.open(1);
  EXPECT_EQ(findAll(d, h1).size(), 2u);
  // Both stores landed in the file.
  softtoken::TokenImage image;
  const Bytes f = readBytes(d.file(1));
  ASSERT_EQ(softtoken::parseTokenFile(f.data(), f.size(), &image), CKR_OK);
  // Entry 1 holds the parent's object and entry 2 the child's, so the child added to the directory
  // it found instead of writing over it.
  EXPECT_NE(image.directory[1].length, 0);
  EXPECT_NE(image.directory[2].length, 0);
}

TEST(DiskObjects, AKilledWriterLeavesTheOldOrTheNewValue) {
  Disk d;
  d.ready();
  CK_SESSION_HANDLE h = d.open();
  // The two values differ in letter and in length, so a file that joined the old length with the
  // new bytes, or the reverse, would match neither.
  const std::string a(300, 'a'), b(200, 'b');
  storeData(d, h, a);
  d.m->C_CloseSession(h);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      d.reopen();
      CK_SESSION_HANDLE s = 0;
      d.m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      std::vector<CK_OBJECT_HANDLE> all = findAll(d, s);
      for (int i = 0;; ++i) {
        const std::string& v = i % 2 ? a : b;
        CK_ATTRIBUTE t = {CKA_VALUE, const_cast<char*>(v.data()), v.size()};
        d.m->C_SetAttributeValue(s, all.at(0), &t, 1);
      }
    }
    // 20 ms in the first round and 55 ms in the last, so that the kill meets the endlessly writing
    // child at different points.
    usleep(20000 + 7000 * round);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const Bytes f = readBytes(d.file());
    softtoken::TokenImage image;
    // The file must parse after a kill at any moment. Renaming a finished temporary over the token
    // gives that: the name leads either to the old file or to the new one.
    ASSERT_EQ(softtoken::parseTokenFile(f.data(), f.size(), &image), CKR_OK) << round;
    d.reopen();
    h = d.open();
    std::vector<CK_OBJECT_HANDLE> all = findAll(d, h);
    ASSERT_EQ(all.size(), 1u);
    const std::string v = valueOf(d, h, all[0]);
    EXPECT_TRUE(v == a || v == b) << v.size();
    d.m->C_CloseSession(h);
    // The reopened provider has read the token with no writer at work, so a temporary of the
    // killed child is gone and only the token and its lock remain.
    ASSERT_EQ(ot::run("test $(ls -A " + ot::shellQuote(d.dir) + " | wc -l) = 2"), 0) << round;
  }
}

}  // namespace

namespace {

TEST(DiskObjects, AFailedStoreChangesNeitherFileNorMemory) {
  Disk d;
  d.ready();
  const Bytes before = readBytes(d.file());
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {6000, 6000};  // the header fits, an object slot does not
    setrlimit(RLIMIT_FSIZE, &limit);
    CK_SESSION_HANDLE h = 0;
    d.m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    // With no wrong PIN counted the login writes nothing and succeeds under the limit. The store
    // needs 4096 + 4096 = 8192 bytes, more than the 6000 allowed.
    if (d.m->C_Login(h, CKU_USER, pin(kUserPin), 5) != CKR_OK) _exit(1);
    const CK_ULONG objects = d.m->objectCount();
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kTrue, 1}};
    CK_OBJECT_HANDLE o = 0;
    if (d.m->C_CreateObject(h, t.data(), t.size(), &o) != CKR_DEVICE_ERROR) _exit(2);
    // The refused object must not linger in the provider either, or it would seem stored until the
    // next start.
    if (d.m->objectCount() != objects || !findAll(d, h).empty()) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(readBytes(d.file()), before);
  ASSERT_EQ(ot::run("test $(ls -A " + ot::shellQuote(d.dir) + " | wc -l) = 2"), 0);
}

}  // namespace

namespace {

// A private token key leaves no copy of its value behind: not from storing
// it, not from reading it back at login, once it is destroyed.
TEST(DiskObjects, APrivateKeyValueLeavesNoCopyBehind) {
  Disk d;
  d.ready();
  // The value is only ever held here inverted, but while it is handed over.
  std::vector<unsigned char> needle(600);
  // Byte 0 of the value is 0x0B and of the needle its complement 0xF4, so the needle's own buffer
  // is no copy of the value. The shifted term keeps the pattern from repeating every 256 bytes.
  for (size_t i = 0; i < needle.size(); ++i)
    needle[i] = static_cast<unsigned char>(~((i * 37 + 11) ^ (i >> 3)));
  std::vector<unsigned char> value(needle.size());
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(~needle[i]);
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecret, sizeof kSecret},
                                 {CKA_KEY_TYPE, &generic, sizeof generic},
                                 {CKA_TOKEN, &kTrue, 1},
                                 {CKA_PRIVATE, &kTrue, 1},
                                 {CKA_VALUE, value.data(), value.size()}};
  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(d.m->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
  // With the test's own copy wiped, by a call the compiler may not leave out, what the next search
  // finds belongs to the provider. That find is needed: it shows that the same search coming up
  // empty at the end means something.
  OPENSSL_cleanse(value.data(), value.size());
  // The search sees the key while the token holds it.
  EXPECT_TRUE(ot::InProcessMemory(0, needle, true));
  // Read back from the file at the next login, then destroyed.
  ASSERT_EQ(d.m->C_Logout(h), CKR_OK);
  // The second login brings the value in by another way, deciphered from the file, which may leave
  // copies that storing does not.
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(findAll(d, h).size(), 1u);
  ASSERT_EQ(d.m->C_DestroyObject(h, findAll(d, h)[0]), CKR_OK);
  ASSERT_EQ(d.m->C_CloseSession(h), CKR_OK);
  // The allocator writes its own words over the start of a block it takes
  // back: what is left after them is sought as well.
  EXPECT_FALSE(ot::InProcessMemory(0, needle, true));
  // Leaves out the first 64 bytes of the pattern, so a freed block whose start was overwritten
  // would still be found by its other 536.
  EXPECT_FALSE(
      ot::InProcessMemory(0, std::vector<unsigned char>(needle.begin() + 64, needle.end()), true));
}

}  // namespace

namespace {

// Keys the token draws: their lengths, flags and use, judged by openssl.
TEST(DiskKeys, GeneratedSecretKeysEncipherAsOpensslDoes) {
  Disk d;
  d.ready();
  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  struct Case {
    CK_MECHANISM_TYPE gen;
    CK_ULONG valueLen;  // 0: none in the template
    size_t length;
    CK_MECHANISM_TYPE ecb;
    // Null for the generic secret, whose round ends after its length and flags.
    const char* cipher;
  } cases[] = {
      {CKM_DES_KEY_GEN, 0, 8, CKM_DES_ECB, "des-ecb"},
      {CKM_DES2_KEY_GEN, 0, 16, CKM_DES3_ECB, "des-ede-ecb"},
      {CKM_DES3_KEY_GEN, 0, 24, CKM_DES3_ECB, "des-ede3-ecb"},
      {CKM_GENERIC_SECRET_KEY_GEN, 33, 33, 0, nullptr},
      {CKM_RC2_KEY_GEN, 16, 16, CKM_RC2_ECB, "rc2-ecb"},
  };
  CK_ULONG rc2Bits = 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gen);
    CK_MECHANISM m = {c.gen, nullptr, 0};
    CK_ULONG len = c.valueLen;
    std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &kTrue, 1}};
    if (len) t.push_back({CKA_VALUE_LEN, &len, sizeof len});
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(d.m->C_GenerateKey(h, &m, t.data(), t.size(), &k), CKR_OK);
    unsigned char value[64];
    // Both start as the opposite of the expected answer, so a call that left them unwritten would
    // be noticed. A secret key drawn by the token is marked local and is not modifiable by
    // default.
    CK_BBOOL local = 0, modifiable = 1;
    CK_ATTRIBUTE a[] = {
        {CKA_VALUE, value, sizeof value}, {CKA_LOCAL, &local, 1}, {CKA_MODIFIABLE, &modifiable, 1}};
    ASSERT_EQ(d.m->C_GetAttributeValue(h, k, a, 3), CKR_OK);
    EXPECT_EQ(a[0].ulValueLen, c.length);
    EXPECT_EQ(local, CK_TRUE);
    EXPECT_EQ(modifiable, CK_FALSE);
    if (!c.cipher) continue;
    const Bytes data = FromHex("00112233445566778899AABBCCDDEEFF");
    const bool rc2 = c.ecb == CKM_RC2_ECB;
    // RC2 takes its effective key bits as a parameter, 128 here to fit the 16-byte key and
    // openssl's rc2-ecb; the DES mechanisms take none.
    CK_MECHANISM ecb = {c.ecb, rc2 ? &rc2Bits : nullptr, rc2 ? sizeof rc2Bits : 0};
    ASSERT_EQ(d.m->C_EncryptInit(h, &ecb, k), CKR_OK);
    unsigned char out[16];
    CK_ULONG outLen = sizeof out;
    ASSERT_EQ(d.m->C_Encrypt(h, const_cast<unsigned char*>(data.data()), 16, out, &outLen), CKR_OK);
    writeBytes(d.dir + "/c", data);
    ASSERT_EQ(
        ot::run("openssl enc -" + std::string(c.cipher) +
                " -provider legacy -provider default -nopad -K " + ToHex(value, a[0].ulValueLen) +
                " -in " + ot::shellQuote(d.dir + "/c") + " -out " + ot::shellQuote(d.dir + "/p")),
        0);
    EXPECT_EQ(readBytes(d.dir + "/p"), Bytes(out, out + outLen));
  }
  // The token keys are in the file and come back in a new process.
  d.m->C_CloseSession(h);
  d.reopen();
  h = d.open();
  // One key from each of the five cases. Nobody has logged in to this session: the templates did
  // not ask for CKA_PRIVATE, so the keys are public objects.
  EXPECT_EQ(findAll(d, h).size(), 5u);
}

// Key pairs on a disk token: both halves are stored private and
// modifiable, read after a login in a new process, and sign and verify.
TEST(DiskKeys, KeyPairsAreStoredPrivateAndWorkInANewProcess) {
  Disk d;
  d.ready();
  CK_SESSION_HANDLE h = d.open();
  CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &kTrue, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kTrue, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  // The same generation is tried three times: without a login, in a read-only session, and in a
  // read-write session with the user logged in. Only the last may store, and the size of 3 * 4096
  // bytes, a header and two slots, shows that the others left nothing.
  EXPECT_EQ(d.m->C_GenerateKeyPair(h, &m, pub, 2, priv, 1, &hPub, &hPriv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  const CK_SESSION_HANDLE ro = d.open(1, false);
  EXPECT_EQ(d.m->C_GenerateKeyPair(ro, &m, pub, 2, priv, 1, &hPub, &hPriv), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(d.m->C_GenerateKeyPair(h, &m, pub, 2, priv, 1, &hPub, &hPriv), CKR_OK);
  const Bytes f = readBytes(d.file());
  ASSERT_EQ(f.size(), 3u * 4096);
  // The private half lands in entry 1 and the public half in entry 2; both have the modifiable
  // flag at +16 and the private flag at +17. That is why a search before the login finds neither
  // of them.
  for (size_t i : {1, 2}) {
    EXPECT_EQ(be(f, 188 + 40 * i, 8), i == 1 ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
    EXPECT_EQ(f[188 + 40 * i + 16], 1) << "modifiable " << i;
    EXPECT_EQ(f[188 + 40 * i + 17], 1) << "private " << i;
  }
  d.m->C_CloseSession(ro);
  d.m->C_CloseSession(h);
  d.reopen();
  h = d.open();
  EXPECT_EQ(findAll(d, h).size(), 0u);
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE found[2] = {};
  CK_ULONG n = 0;
  ASSERT_EQ(d.m->C_FindObjectsInit(h, &find, 1), CKR_OK);
  // Room for two handles where one is expected, so n == 1 also shows that no second key of the
  // class exists.
  ASSERT_EQ(d.m->C_FindObjects(h, found, 2, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  hPriv = found[0];
  cls = CKO_PUBLIC_KEY;
  ASSERT_EQ(d.m->C_FindObjectsInit(h, &find, 1), CKR_OK);
  ASSERT_EQ(d.m->C_FindObjects(h, found, 2, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  hPub = found[0];
  unsigned char data[] = "firmato da una coppia nuova";
  unsigned char sig[128];
  CK_ULONG sigLen = sizeof sig;
  CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(d.m->C_SignInit(h, &sha, hPriv), CKR_OK);
  ASSERT_EQ(d.m->C_Sign(h, data, sizeof data, sig, &sigLen), CKR_OK);
  ASSERT_EQ(d.m->C_VerifyInit(h, &sha, hPub), CKR_OK);
  EXPECT_EQ(d.m->C_Verify(h, data, sizeof data, sig, sigLen), CKR_OK);
}

// A PKCS#8 key that openssl enciphered is unwrapped into a private token
// object, and signs in a new process after a login.
TEST(DiskKeys, AnUnwrappedKeyIsStoredAndSignsInANewProcess) {
  Disk d;
  d.ready();
  CK_SESSION_HANDLE h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  const Bytes k24 = FromHex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
  const Bytes iv = FromHex("1122334455667788");
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY, priv = CKO_PRIVATE_KEY;
  CK_KEY_TYPE des3 = CKK_DES3, rsa = CKK_RSA;
  CK_ATTRIBUTE wrapT[] = {{CKA_CLASS, &secret, sizeof secret},
                          {CKA_KEY_TYPE, &des3, sizeof des3},
                          {CKA_VALUE, const_cast<unsigned char*>(k24.data()), k24.size()}};
  // This key has no CKA_TOKEN, so it is a session object and takes no slot. The file therefore
  // grows by one slot only, and after reopening the unwrapped key is the single object found.
  CK_OBJECT_HANDLE wrapping = 0;
  ASSERT_EQ(d.m->C_CreateObject(h, wrapT, 3, &wrapping), CKR_OK);
  const std::string key = ot::testPki().path("ds0.key"), q = ot::shellQuote(d.dir);
  // openssl pads to a full block by default, which is the padding CKM_DES3_CBC_PAD removes, and
  // the wrapped content is a bare PKCS#8 structure in DER. q is already quoted, so the file names
  // are appended outside the quotes.
  ASSERT_EQ(ot::run("openssl pkcs8 -topk8 -nocrypt -in " + ot::shellQuote(key) +
                    " -outform DER | openssl enc -des-ede3-cbc -K " + ToHex(k24) + " -iv " +
                    ToHex(iv) + " -out " + q + "/wrapped"),
            0);
  const Bytes wrapped = readBytes(d.dir + "/wrapped");
  CK_MECHANISM m = {CKM_DES3_CBC_PAD, const_cast<unsigned char*>(iv.data()), 8};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_PRIVATE, &kTrue, 1},
                      {CKA_SENSITIVE, &kTrue, 1}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(d.m->C_UnwrapKey(h, &m, wrapping, const_cast<unsigned char*>(wrapped.data()),
                             wrapped.size(), t, 5, &k),
            CKR_OK);
  const Bytes f = readBytes(d.file());
  ASSERT_EQ(f.size(), 2u * 4096);
  EXPECT_EQ(f[188 + 40 + 17], 1);  // private: enciphered under the token key
  d.m->C_CloseSession(h);
  d.reopen();
  h = d.open();
  ASSERT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = findAll(d, h);
  ASSERT_EQ(found.size(), 1u);
  unsigned char data[] = "firmato con una chiave importata";
  unsigned char sig[512];
  CK_ULONG sigLen = sizeof sig;
  CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(d.m->C_SignInit(h, &sha, found[0]), CKR_OK);
  ASSERT_EQ(d.m->C_Sign(h, data, sizeof data, sig, &sigLen), CKR_OK);
  // sizeof counts the closing zero, which was signed too and so has to be in the file. openssl
  // verifies with the public half of the source key, so success shows that the unwrapped key is
  // the same one.
  writeBytes(d.dir + "/data", Bytes(data, data + sizeof data));
  writeBytes(d.dir + "/sig", Bytes(sig, sig + sigLen));
  EXPECT_EQ(ot::run("openssl pkey -in " + ot::shellQuote(key) + " -pubout -out " + q +
                    "/pub && openssl dgst -sha256 -verify " + q + "/pub -signature " + q + "/sig " +
                    q + "/data"),
            0);
}

TEST(DiskKeys, GenerationRefusesWhatItsRowDoesNotAllow) {
  Disk d;
  d.ready();
  // Nobody is logged in, which is what the case with CKA_PRIVATE is refused for.
  const CK_SESSION_HANDLE h = d.open();
  CK_ULONG big = 2000, eight = 8, rc2 = CKK_RC2, des3 = CKK_DES3, pub = CKO_PUBLIC_KEY;
  unsigned char v[8] = {};
  struct Case {
    // The rows cover a generic secret too long or without a length, a length of 8 for a triple DES
    // key, templates that contradict the mechanism's key type or class or bring a value of their
    // own, a read-only attribute, and a mechanism that draws no keys.
    CK_MECHANISM_TYPE gen;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV want;
  } cases[] = {
      {CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &big, sizeof big}}, CKR_KEY_SIZE_RANGE},
      {CKM_GENERIC_SECRET_KEY_GEN, {}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES3_KEY_GEN, {{CKA_VALUE_LEN, &eight, sizeof eight}}, CKR_KEY_SIZE_RANGE},
      {CKM_DES_KEY_GEN, {{CKA_KEY_TYPE, &rc2, sizeof rc2}}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES_KEY_GEN, {{CKA_KEY_TYPE, &des3, sizeof des3}}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES_KEY_GEN, {{CKA_VALUE, v, 8}}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES_KEY_GEN, {{CKA_CLASS, &pub, sizeof pub}}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES_KEY_GEN, {{CKA_LOCAL, &kTrue, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {CKM_DES_KEY_GEN, {{CKA_PRIVATE, &kTrue, 1}}, CKR_USER_NOT_LOGGED_IN},
      {CKM_SHA_1, {}, CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    CK_MECHANISM m = {c.gen, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    EXPECT_EQ(
        d.m->C_GenerateKey(h, &m, const_cast<CK_ATTRIBUTE*>(c.tmpl.data()), c.tmpl.size(), &k),
        c.want)
        << c.gen;
  }
  // A refused generation leaves neither an object in memory nor a slot in the file.
  EXPECT_EQ(d.m->objectCount(), 0u);
  EXPECT_EQ(readBytes(d.file()).size(), 4096u);
}

}  // namespace

namespace {

// One process on a disk token, driven over pipes: the parent sends a
// command, the child runs it on a provider of its own (an open read-write
// session, the user logged in) and answers with the result.
class Peer {
 public:
  // The codes travel over the pipe as they are, both ends being the same program. kFirst fetches
  // the handle of the first object found, which is how a peer gets hold of something another
  // process stored.
  enum Op : int { kStore, kSet, kDestroy, kValue, kFirst, kQuit };

  // Each side closes the pipe ends it does not use; a child that kept the writing end of its own
  // input would never see the end of the stream. If a pipe cannot be made the members stay at -1,
  // and ask() then gives CKR_GENERAL_ERROR.
  Peer(Disk& d, bool isPrivate) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(d, isPrivate, down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    out_ = down[1];
    in_ = up[0];
  }
  ~Peer() {
    // The child is told to stop and not left to notice the closed pipe: a peer forked later
    // inherits copies of this one's ends, which could hold back the end of the stream. The wait
    // then collects the child.
    ask(kQuit);
    close(out_);
    close(in_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The answer's code, with a handle (kStore, kFirst) or a value (kValue).
  CK_RV ask(Op op, CK_OBJECT_HANDLE h = 0, const std::string& value = "",
            CK_OBJECT_HANDLE* handle = nullptr, std::string* text = nullptr) {
    // snprintf cuts the value to 31 characters and a zero. The message has a fixed size far below
    // what a pipe writes in one piece, so it does not arrive in parts.
    Message m{op, h, {}, 0};
    std::snprintf(m.value, sizeof m.value, "%s", value.c_str());
    if (write(out_, &m, sizeof m) != sizeof m) return CKR_GENERAL_ERROR;
    if (op == kQuit) return CKR_OK;
    Message a{};
    // Blocks until the child has carried out the command. This alone puts the steps of two peers
    // in a strict order, one after the other.
    if (read_(&a) != sizeof a) return CKR_GENERAL_ERROR;
    if (handle) *handle = a.handle;
    if (text) *text = a.value;
    return a.rv;
  }

 private:
  struct Message {
    Op op;
    CK_OBJECT_HANDLE handle;
    char value[32];
    CK_RV rv;
  };

  ssize_t read_(Message* m) { return read(in_, m, sizeof *m); }

  static void serve(Disk& d, bool isPrivate, int in, int out) {
    // The provider copied by the fork would carry the parent's view of the file, so the child
    // makes its own and keeps one session open to the end. A failed opening or login is not
    // reported here; it shows in the answers to the commands.
    d.reopen();
    CK_SESSION_HANDLE h = 0;
    d.m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    d.m->C_Login(h, CKU_USER, pin(kUserPin), kUserPin.size());
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    // Ends at kQuit, at the end of the stream and at a short read alike. The message serves as the
    // answer too: the handle, the value and rv are overwritten in place and all of it is sent
    // back.
    for (Message m{}; read(in, &m, sizeof m) == sizeof m && m.op != kQuit;) {
      CK_ATTRIBUTE value = {CKA_VALUE, m.value, std::strlen(m.value)};
      switch (m.op) {
        case kStore: {
          std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kData, sizeof kData},
                                         {CKA_TOKEN, &kTrue, 1},
                                         {CKA_PRIVATE, &priv, 1},
                                         value};
          m.rv = d.m->C_CreateObject(h, t.data(), t.size(), &m.handle);
          break;
        }
        case kSet: m.rv = d.m->C_SetAttributeValue(h, m.handle, &value, 1); break;
        case kDestroy: m.rv = d.m->C_DestroyObject(h, m.handle); break;
        case kValue: {
          char buf[sizeof m.value] = {};
          // One byte is held back, so the zeroed buffer still ends in a zero and the parent can
          // read the value as a C string.
          CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf - 1};
          m.rv = d.m->C_GetAttributeValue(h, m.handle, &a, 1);
          std::memcpy(m.value, buf, sizeof buf);
          break;
        }
        case kFirst: {
          CK_ULONG n = 0;
          m.rv = d.m->C_FindObjectsInit(h, nullptr, 0);
          if (m.rv == CKR_OK) m.rv = d.m->C_FindObjects(h, &m.handle, 1, &n);
          d.m->C_FindObjectsFinal(h);
          // PKCS#11 counts an empty search as a success; it is made an error here, so the caller
          // does not go on with a handle that was never found.
          if (m.rv == CKR_OK && n != 1) m.rv = CKR_OBJECT_HANDLE_INVALID;
          break;
        }
        default: break;
      }
      if (write(out, &m, sizeof m) != sizeof m) break;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

// The values of the token's data objects, as a new process reads them.
std::vector<std::string> storedValues(Disk& d) {
  // Replaces the provider of d, so sessions and handles taken from it earlier are no longer good.
  // Sorting makes the result independent of the order in which the search gives the objects.
  d.reopen();
  const CK_SESSION_HANDLE h = d.open();
  EXPECT_EQ(d.login(h, CKU_USER, kUserPin), CKR_OK);
  std::vector<std::string> values;
  for (CK_OBJECT_HANDLE o : findAll(d, h)) values.push_back(valueOf(d, h, o));
  std::sort(values.begin(), values.end());
  d.m->C_CloseSession(h);
  return values;
}

// Process A stores "x" and keeps its handle; process B, started after it,
// sees "x" too. Whatever B does to "x" (change it, erase it, put another
// object in its entry), a later write or erasure through A's handle finds
// another record there: it is refused, the handle dropped, and B's work
// stays as B left it. A write through a handle that is still current goes
// through, also after the same process wrote the entry before.
TEST(DiskObjects, AStaleHandleNeverTouchesWhatAnotherProcessWrote) {
  using Op = Peer::Op;
  constexpr CK_RV kStale = CKR_OBJECT_HANDLE_INVALID;
  struct Step {
    char who;          // 'A' or 'B'
    Op op;
    const char* name;  // the object, by the name the peer knows it under
    const char* value;
    CK_RV rv;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> left;  // the values in the file at the end
  };
  // x lies in the token's first entry with generation 1. When B erases it and stores y, y takes
  // that entry with generation 2, and in the double replacement w gets 3, while A's handle still
  // stands for 1. The place alone would not tell x from y, and A would overwrite or erase B's
  // object.
  const std::vector<Case> cases = {
      {"B erases, A writes",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'A', Op::kSet, "x", "a", kStale},
        {'A', Op::kValue, "x", "", kStale},
        {'A', Op::kDestroy, "x", "", kStale}},
       {}},
      {"B erases, A erases",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'A', Op::kDestroy, "x", "", kStale},
        {'A', Op::kSet, "x", "a", kStale}},
       {}},
      {"B replaces, A writes",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'B', Op::kStore, "y", "y", CKR_OK},
        {'A', Op::kSet, "x", "a", kStale},
        {'A', Op::kDestroy, "x", "", kStale}},
       {"y"}},
      {"B replaces, A erases",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'B', Op::kStore, "y", "y", CKR_OK},
        {'A', Op::kDestroy, "x", "", kStale},
        {'A', Op::kSet, "x", "a", kStale}},
       {"y"}},
      {"A writes between B's erasure and B's store",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'A', Op::kSet, "x", "a", kStale},
        {'B', Op::kStore, "y", "y", CKR_OK},
        {'A', Op::kDestroy, "x", "", kStale}},
       {"y"}},
      {"B replaces twice, A writes",
       {{'B', Op::kDestroy, "x", "", CKR_OK},
        {'B', Op::kStore, "y", "y", CKR_OK},
        {'B', Op::kDestroy, "y", "", CKR_OK},
        {'B', Op::kStore, "w", "w", CKR_OK},
        {'A', Op::kSet, "x", "a", kStale}},
       {"w"}},
      {"B changes, A writes",
       {{'B', Op::kSet, "x", "b", CKR_OK},
        {'A', Op::kSet, "x", "a", kStale},
        {'B', Op::kValue, "x", "b", CKR_OK}},
       {"b"}},
      {"B changes, A erases",
       {{'B', Op::kSet, "x", "b", CKR_OK}, {'A', Op::kDestroy, "x", "", kStale}},
       {"b"}},
      {"A changes twice, then B is the stale one",
       {{'A', Op::kSet, "x", "a", CKR_OK},
        {'A', Op::kSet, "x", "a2", CKR_OK},
        {'B', Op::kSet, "x", "b", kStale},
        {'B', Op::kDestroy, "x", "", kStale},
        {'A', Op::kValue, "x", "a2", CKR_OK}},
       {"a2"}},
      {"A changes and erases, B erases",
       {{'A', Op::kSet, "x", "a", CKR_OK},
        {'A', Op::kDestroy, "x", "", CKR_OK},
        {'B', Op::kDestroy, "x", "", kStale}},
       {}},
  };
  for (bool isPrivate : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (isPrivate ? ", private" : ", public"));
      Disk d;
      d.ready();
      // A handle means something only to the provider that gave it, so each peer has its own
      // table, and the name ties together what is one object.
      std::map<std::string, CK_OBJECT_HANDLE> handles[2];
      Peer a(d, isPrivate);
      ASSERT_EQ(a.ask(Op::kStore, 0, "x", &handles[0]["x"]), CKR_OK);
      // Started only after x is stored, so that its provider finds x in the file and both peers
      // begin with a current handle.
      Peer b(d, isPrivate);
      ASSERT_EQ(b.ask(Op::kFirst, 0, "", &handles[1]["x"]), CKR_OK);
      for (const Step& s : c.steps) {
        SCOPED_TRACE(std::string(1, s.who) + " " + std::to_string(s.op) + " " + s.name);
        Peer& p = s.who == 'A' ? a : b;
        std::map<std::string, CK_OBJECT_HANDLE>& known = handles[s.who == 'A' ? 0 : 1];
        std::string read;
        CK_OBJECT_HANDLE made = 0;
        // An unknown name gives handle 0 through the map. Only the kStore steps meet that, and
        // they send back a new handle without using the one sent.
        EXPECT_EQ(p.ask(s.op, known[s.name], s.value, &made, &read), s.rv);
        if (s.op == Op::kStore) known[s.name] = made;
        if (s.op == Op::kValue && s.rv == CKR_OK) {
          EXPECT_EQ(read, s.value);
        }
      }
      // Both peers still run with their sessions open; the values come from the file as a third
      // process would read them.
      EXPECT_EQ(storedValues(d), c.left);
    }
  }
}

// Each write of an entry gives it the token's next generation, in its last
// six bytes; the directory head keeps the last one given out. A file
// written before them holds zeros there: it loads, and its objects are
// changed and erased as before. An erased entry is all zeros.
TEST(DiskObjects, EntriesCountTheirWritesInBytesOlderFilesLeaveZero) {
  Disk d;
  d.ready();
  CK_SESSION_HANDLE h = d.open();
  storeData(d, h, "first");
  d.m->C_CloseSession(h);
  Bytes f = readBytes(d.file());
  // The head is entry 0. In it the two bytes at +32 hold the count 40, in an object's entry the
  // record's length; the six at +34 hold the generation in both.
  const size_t head = 188, entry = 188 + 40;
  EXPECT_NE(be(f, entry + 32, 2), 0u);
  EXPECT_EQ(be(f, entry + 34, 6), 1u);
  EXPECT_EQ(be(f, head + 32, 2), 40u);
  EXPECT_EQ(be(f, head + 34, 6), 1u);
  // As a file of before: no counts.
  putBE(&f, entry + 34, 6, 0);
  putBE(&f, head + 34, 6, 0);
  writeBytes(d.file(), f);
  d.reopen();
  h = d.open();
  std::vector<CK_OBJECT_HANDLE> all = findAll(d, h);
  ASSERT_EQ(all.size(), 1u);
  CK_ATTRIBUTE t = {CKA_VALUE, const_cast<char*>("second"), 6};
  // With the head at 0 the first of these writes takes generation 1 and the second 2. The value is
  // the same both times, so it is the write that counts and not the change.
  ASSERT_EQ(d.m->C_SetAttributeValue(h, all[0], &t, 1), CKR_OK);
  ASSERT_EQ(d.m->C_SetAttributeValue(h, all[0], &t, 1), CKR_OK);
  f = readBytes(d.file());
  EXPECT_EQ(be(f, entry + 34, 6), 2u);
  EXPECT_EQ(valueOf(d, h, all[0]), "second");
  ASSERT_EQ(d.m->C_DestroyObject(h, all[0]), CKR_OK);
  f = readBytes(d.file());
  EXPECT_EQ(ToHex(f.data() + entry, 40), std::string(80, '0'));
  // The head has to outlive the erased entry. If it started again from 0, the next object would
  // get a number that an old handle in another process may still carry, and that handle would seem
  // current.
  EXPECT_EQ(be(f, head + 34, 6), 2u);
  // The next object in that entry takes the next generation.
  storeData(d, h, "third");
  f = readBytes(d.file());
  EXPECT_EQ(be(f, entry + 34, 6), 3u);
  d.m->C_CloseSession(h);
}

}  // namespace
