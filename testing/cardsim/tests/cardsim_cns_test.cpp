// The CNS/DS card profiles and the simulator's key and PIN options, against
// the card model (no pcscd): what the files hold, which PINs open which
// keys, and the refusals of options that cannot make a working card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profile.h"
#include "simulator.h"
#include "security_test_support.h"

namespace {

using namespace cardsim;
using simsec::apdu;
using simsec::H;
using simsec::hx;

// The test PKI of the card (testing/cardsim/make-card-pki.sh) once per
// program, plus a second 1024-bit CNS key pair made here.
class Pki {
 public:
  static const Pki& get() {
    static Pki p;
    return p;
  }
  std::string dir;
  std::string file(const std::string& name) const { return dir + "/" + name; }
  ProfileVars vars() const { return {{"CARDSIM_PKI", dir}}; }

 private:
  Pki() {
    char tmpl[] = "/tmp/cardsim-cns-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    const std::string cmd =
        std::string(CARDSIM_SOURCE_DIR "/make-card-pki.sh ") + dir + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-card-pki.sh failed");
    orvo::testing::seededKey(dir, "other", "rsa:1024");
    const std::string other = "openssl req -x509 -key " + file("other.key") +
                              " -set_serial 0x0C51 -subj /CN=OTHER-CNS -days 2 -out " +
                              file("other.pem") + " 2>/dev/null";
    if (std::system(other.c_str()) != 0) throw std::runtime_error("openssl req failed");
    const std::string encrypted =
        "openssl pkey -in " + orvo::testing::seededKey(dir, "plain", "rsa:1024") +
        " -aes128 -passout pass:x -out " + file("encrypted.key") + " 2>/dev/null";
    if (std::system(encrypted.c_str()) != 0) throw std::runtime_error("openssl pkey failed");
  }
  ~Pki() { std::filesystem::remove_all(dir); }
};

std::string profilePath(const std::string& name) {
  return CARDSIM_PROFILE_DIR "/" + name + ".json";
}

Profile load(const std::string& name, const CnsCardOptions& options = {}) {
  return loadProfile(profilePath(name), Pki::get().vars(), options);
}

Bytes certDer(const std::string& pem) {
  BIO* bio = BIO_new_file(pem.c_str(), "r");
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!x) throw std::runtime_error("no certificate in " + pem);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

struct Answer {
  Bytes data;
  uint16_t sw = 0;
};

Answer send(Card& card, const Bytes& cmd) {
  Bytes r = card.process(cmd);
  Answer a;
  if (r.size() >= 2) {
    a.sw = static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back());
    a.data.assign(r.begin(), r.end() - 2);
  }
  return a;
}
Answer send(Card& card, const std::string& cmd) { return send(card, hx(cmd)); }

// SELECT by path from the MF, then READ BINARY of n bytes at 0.
Answer readFile(Card& card, const std::string& path, size_t n) {
  const Bytes p = hx(path);
  Answer s = send(card, apdu("00A4080C", p));
  if (s.sw != 0x9000) return s;
  return send(card, apdu("00B00000", {}, static_cast<int>(n & 0xFF)));
}

Bytes pinBytes(const std::string& pin) {
  Bytes v(pin.begin(), pin.end());
  v.resize(8, 0xFF);
  return v;
}

// Status bytes of DS slot n in the main file (3 bytes from offset 3 + 3n).
Bytes slotStatus(const Bytes& main, int n) {
  return Bytes(main.begin() + 3 + 3 * n, main.begin() + 6 + 3 * n);
}

// ---- the profiles --------------------------------------------------------------

struct VariantCase {
  const char* profile;
  bool aid, dsUnderMf, sm, pdata;
  uint8_t version;
};

TEST(CnsCard, ProfilesLayTheCardOut) {
  const VariantCase cases[] = {
      {"cns", true, false, false, true, 0x20},
      {"default", true, false, false, true, 0x20},
      {"cns-ds-under-mf", true, true, false, true, 0x20},
      {"cns-v00", true, false, false, true, 0x00},
      {"cns-v11", true, false, false, true, 0x11},
      {"cns-sm", true, false, true, true, 0x20},
      {"cns-sm-keys", true, false, true, true, 0x20},
      {"cns-maker", false, false, false, true, 0x20},
      {"cns-empty-pdata", true, false, false, false, 0x20},
  };
  const Pki& pki = Pki::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Card card(load(c.profile));
    // The recognition: the application AID, else GET DATA 01 80.
    EXPECT_EQ(send(card, "00A404000CA00000009501004D00000001").sw, c.aid ? 0x9000 : 0x6A82);
    Answer gd = send(card, "00CA018000");
    EXPECT_EQ(gd.sw, c.aid ? 0x6A88 : 0x9000);
    EXPECT_EQ(H(readFile(card, "EECF", 4).data), "0000E000");
    // Serial number: 1000/1003 and the BCD copy in 2F02.
    EXPECT_EQ(readFile(card, "10001003", 16).data, Bytes({'1', '2', '3', '4', '5', '6', '7', '8',
                                                          '9', '0', 'A', 'B', 'C', 'D', 'E', 'F'}));
    Answer iccsn = readFile(card, "2F02", 26);
    ASSERT_EQ(iccsn.data.size(), 26u);
    EXPECT_EQ(H(Bytes(iccsn.data.begin() + 18, iccsn.data.end())), "1234567890ABCDEF");
    // The DS root: 1400, or the MF itself.
    const std::string root = c.dsUnderMf ? "" : "1400";
    EXPECT_EQ(send(card, apdu("00A4080C", hx("1400"))).sw, c.dsUnderMf ? 0x6A82 : 0x9000);
    Answer main = readFile(card, root + "8100", 41);
    ASSERT_EQ(main.sw, 0x9000);
    ASSERT_EQ(main.data.size(), 41u);
    EXPECT_EQ(main.data[0], c.version);
    EXPECT_EQ(main.data[1], c.sm ? 0x01 : 0x00);  // status word, least significant byte first
    EXPECT_EQ(main.data[2], 0x00);
    EXPECT_EQ(H(slotStatus(main.data, 0)), "010101");
    // A free slot of the version reads 00 00 00.
    EXPECT_EQ(H(slotStatus(main.data, 1)), "000000");
    EXPECT_EQ(H(slotStatus(main.data, 3)), "010101");
    EXPECT_EQ(readFile(card, root + "80FF", 1).sw, 0x9000);
    // DS certificates (DS0 the 1024-bit signer, DS3 the 2048-bit one).
    const Bytes ds0 = certDer(pki.file("rsa1024.pem"));
    EXPECT_EQ(readFile(card, root + "9010", 4).data, Bytes(ds0.begin(), ds0.begin() + 4));
    EXPECT_EQ(send(card, apdu("00A4080C", hx(root + "8110" + "8010"))).sw, 0x9000);
    EXPECT_EQ(send(card, apdu("00A4080C", hx(root + "8110" + "8013"))).sw, 0x9000);
    // CNS: certificate and PDATA.
    const Bytes cnsDer = certDer(pki.file("cns1024.pem"));
    EXPECT_EQ(readFile(card, "11001101", 4).data, Bytes(cnsDer.begin(), cnsDer.begin() + 4));
    Answer pdata = readFile(card, "11001102", 6);
    EXPECT_EQ(pdata.data, c.pdata ? Bytes({'P', 'D', 'A', 'T', 'A', ':'}) : Bytes(6, 0x00));
    // The PINs: CNS 10/11 in the MF, DS 1A/1B in the DS root; the SM key 1C.
    EXPECT_EQ(send(card, "00A4000C023F00").sw, 0x9000);
    EXPECT_EQ(send(card, apdu("00200010", pinBytes("12345678"))).sw, 0x9000);
    if (!c.dsUnderMf) {
      EXPECT_EQ(send(card, apdu("00A4080C", hx("1400"))).sw, 0x9000);
    }
    // The DS PINs are local (bit 0x80 of the reference): a global reference
    // finds them only where the DS root is the MF.
    EXPECT_EQ(send(card, apdu("0020001A", pinBytes("12345678"))).sw == 0x6A88, !c.dsUnderMf);
    // With secure messaging required the DS PINs take only protected commands.
    const int dsPinSw = c.sm ? 0x6982 : 0x9000;
    EXPECT_EQ(send(card, apdu("0020009A", pinBytes("12345678"))).sw, dsPinSw);
    EXPECT_EQ(send(card, apdu("0020009B", pinBytes("87654321"))).sw, dsPinSw);
    // Secure messaging: the issuer's one default key, or two keys of its own.
    const cardsim::SmKeys& sm = card.smKeys();
    EXPECT_EQ(sm.encKey == sm.macKey, std::string(c.profile) != "cns-sm-keys");
    EXPECT_EQ(sm.encKey.size(), 24u);
  }
}

// The files are read by anyone and written only after the CNS PIN; the
// card's identity is never written.
TEST(CnsCard, WritesNeedTheCnsPin) {
  Card card(load("cns"));
  struct Case {
    const char* path;
    bool writable;
  };
  const Case cases[] = {{"14008100", true},  {"140080FF", true}, {"14009010", true},
                        {"11001102", true},  {"11001101", true}, {"2F02", false},
                        {"10001003", false}, {"EECF", false}};
  for (bool verified : {false, true}) {
    if (verified) {
      ASSERT_EQ(send(card, "00A4000C023F00").sw, 0x9000);
      ASSERT_EQ(send(card, apdu("00200090", pinBytes("12345678"))).sw, 0x9000);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (verified ? ", CNS PIN verified" : ""));
      ASSERT_EQ(send(card, apdu("00A4080C", hx(c.path))).sw, 0x9000);
      EXPECT_EQ(send(card, "00B0000001").sw, 0x9000);
      EXPECT_EQ(send(card, "00D6000001 00").sw, verified && c.writable ? 0x9000 : 0x6982);
    }
  }
}

// ---- the options -----------------------------------------------------------------

// DS key n signs after the DS PIN: MSE SET for key 0x10 + n, PSO COMPUTE
// DIGITAL SIGNATURE of a SHA-256 DigestInfo, checked against the certificate.
bool dsKeySigns(Card& card, int slot, const std::string& pin, const std::string& certPem,
                bool dsUnderMf = false) {
  if (send(card, "00A4000C023F00").sw != 0x9000) return false;
  if (!dsUnderMf && send(card, apdu("00A4080C", hx("1400"))).sw != 0x9000) return false;
  if (send(card, apdu("0020009A", pinBytes(pin))).sw != 0x9000) return false;
  if (send(card, apdu("00A4080C", hx(dsUnderMf ? "8110" : "14008110"))).sw != 0x9000) return false;
  if (send(card, apdu("002241B6", {0x84, 0x01, static_cast<uint8_t>(0x10 + slot)})).sw != 0x9000)
    return false;
  const Bytes di = simsec::cat(hx("3031300D060960864801650304020105000420"), Bytes(32, 0x5A));
  Answer sig = send(card, apdu("002A9E9A", di, 0));
  if (sig.sw != 0x9000) return false;
  BIO* bio = BIO_new_file(certPem.c_str(), "r");
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!x) return false;
  simsec::Pkey key(X509_get_pubkey(x));
  X509_free(x);
  return simsec::verifyPkcs1(key.get(), di, sig.data);
}

// A DS key signs and does nothing else: PSO DECIPHER with it is refused
// even with the DS PIN verified.
TEST(CnsCard, DsKeysOnlySign) {
  Card card(load("cns"));
  ASSERT_TRUE(dsKeySigns(card, 0, "12345678", Pki::get().file("rsa1024.pem")));
  ASSERT_EQ(send(card, apdu("002241B8", {0x84, 0x01, 0x10})).sw, 0x9000);
  Bytes block(129, 0x00);
  block[2] = 0x01;
  EXPECT_EQ(send(card, apdu("002A8086", block, 0)).sw, 0x6985);
}

TEST(CnsCard, DsKeyOptionsReplaceTheProfilesDsKeys) {
  const Pki& pki = Pki::get();
  struct Case {
    const char* what;
    std::vector<CnsCardOptions::Ds> ds;
    std::vector<int> present;
  } cases[] = {
      {"2048-bit key: slot 3", {{-1, pki.file("ds0.key"), pki.file("ds0.pem"), {}}}, {3}},
      {"1024-bit key: slot 0", {{-1, pki.file("rsa1024.key"), pki.file("rsa1024.pem"), {}}}, {0}},
      {"slot chosen", {{4, pki.file("ds0.key"), pki.file("ds0.pem"), {}}}, {4}},
      {"two keys",
       {{-1, pki.file("ds0.key"), pki.file("ds0.pem"), {}},
        {-1, pki.file("ds1.key"), pki.file("ds1.pem"), {}}},
       {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CnsCardOptions o;
    o.ds = c.ds;
    Card card(load("cns", o));
    Answer main = readFile(card, "14008100", 41);
    ASSERT_EQ(main.sw, 0x9000);
    for (int n = 0; n < 6; ++n) {
      const bool here = std::find(c.present.begin(), c.present.end(), n) != c.present.end();
      EXPECT_EQ(H(slotStatus(main.data, n)), here ? "010101" : "000000") << "slot " << n;
      EXPECT_EQ(send(card, apdu("00A4080C", hx("1400901" + std::to_string(n)))).sw,
                here ? 0x9000 : 0x6A82)
          << "certificate of slot " << n;
    }
    // The first given key's certificate is on the card and its key signs.
    const int slot = c.present.front();
    const Bytes der = certDer(c.ds.front().cert);
    Answer head = readFile(card, "1400901" + std::to_string(slot), 8);
    EXPECT_EQ(head.data, Bytes(der.begin(), der.begin() + 8));
    EXPECT_TRUE(dsKeySigns(card, slot, "12345678", c.ds.front().cert));
  }
}

TEST(CnsCard, CnsKeyAndPinOptions) {
  const Pki& pki = Pki::get();
  CnsCardOptions o;
  o.cnsKey = pki.file("other.key");
  o.cnsCert = pki.file("other.pem");
  o.pin = "2468";
  o.puk = "13579135";
  Card card(load("cns-ds-under-mf", o));
  const Bytes der = certDer(pki.file("other.pem"));
  Answer head = readFile(card, "11001101", 8);
  EXPECT_EQ(head.data, Bytes(der.begin(), der.begin() + 8));
  // The public key records of 3F01 carry the new modulus.
  ASSERT_EQ(send(card, apdu("00A4080C", hx("3F01"))).sw, 0x9000);
  Answer rec = send(card, "00B2010400");
  ASSERT_EQ(rec.sw, 0x9000);
  ASSERT_EQ(rec.data.size(), 4u + 128u);
  EXPECT_EQ(H(Bytes(rec.data.begin(), rec.data.begin() + 4)), "10828100");
  // The CNS and the DS PIN are the new one; the old one is wrong.
  EXPECT_EQ(send(card, "00A4000C023F00").sw, 0x9000);
  EXPECT_EQ(send(card, apdu("00200010", pinBytes("12345678"))).sw, 0x63C2);
  EXPECT_EQ(send(card, apdu("00200010", pinBytes("2468"))).sw, 0x9000);
  EXPECT_EQ(send(card, apdu("00200011", pinBytes("13579135"))).sw, 0x9000);
  EXPECT_TRUE(dsKeySigns(card, 0, "2468", pki.file("rsa1024.pem"), true));
}

TEST(CnsCard, OptionsThatCannotMakeAWorkingCardAreRefused) {
  const Pki& pki = Pki::get();
  struct Case {
    const char* what;
    CnsCardOptions options;
    const char* profile;
    const char* message;
  };
  auto ds = [](int slot, std::string key, std::string cert) {
    CnsCardOptions o;
    o.ds.push_back({slot, std::move(key), std::move(cert), {}});
    return o;
  };
  CnsCardOptions longPin;
  longPin.pin = "123456789";
  CnsCardOptions emptyPuk;
  emptyPuk.puk = "";
  CnsCardOptions cnsWithoutCert;
  cnsWithoutCert.cnsKey = pki.file("cns1024.key");
  CnsCardOptions cns2048;
  cns2048.cnsKey = pki.file("ds0.key");
  cns2048.cnsCert = pki.file("ds0.pem");
  CnsCardOptions twice = ds(0, pki.file("rsa1024.key"), pki.file("rsa1024.pem"));
  twice.ds.push_back({0, pki.file("rsa1024.key"), pki.file("rsa1024.pem"), {}});
  CnsCardOptions pinOnly;
  pinOnly.pin = "1234";
  const Case cases[] = {
      {"2048 bits in slot 0", ds(0, pki.file("ds0.key"), pki.file("ds0.pem")), "cns",
       "slot 0 takes a 1024-bit key"},
      {"1024 bits in slot 3", ds(3, pki.file("rsa1024.key"), pki.file("rsa1024.pem")), "cns",
       "slot 3 takes a 2048-bit key"},
      {"3072 bits", ds(-1, pki.file("rsa3072.key"), pki.file("rsa3072.pem")), "cns", "not 3072"},
      {"certificate of another key", ds(-1, pki.file("rsa1024.key"), pki.file("ds0.pem")), "cns",
       "is not the one"},
      {"key without certificate", ds(-1, pki.file("rsa1024.key"), ""), "cns", "go together"},
      {"no such key file", ds(-1, pki.file("none.key"), pki.file("ds0.pem")), "cns", "cannot read"},
      {"a certificate as key", ds(-1, pki.file("ds0.pem"), pki.file("ds0.pem")), "cns",
       "no PEM private key"},
      {"an encrypted key (no prompt)", ds(-1, pki.file("encrypted.key"), pki.file("rsa1024.pem")),
       "cns", "encrypted"},
      {"slot given twice", twice, "cns", "given twice"},
      {"PIN of 9 characters", longPin, "cns", "1 to 8 characters"},
      {"empty PUK", emptyPuk, "cns", "1 to 8 characters"},
      {"CNS key without certificate", cnsWithoutCert, "cns", "go together"},
      {"2048-bit CNS key", cns2048, "cns", "1024-bit"},
      {"options on a card without CNS layout", pinOnly, "basic", "need a CNS card profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      load(c.profile, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(CnsCard, ProfileSectionMistakesAreNamed) {
  const Pki& pki = Pki::get();
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"cns_card": {"versoin": "20"}})", "unknown key \"versoin\""},
      {R"({"cns_card": {"version": "2000"}})", "one byte"},
      {R"({"cns_card": {"sm_required": 1}})", "true or false"},
      {R"({"cns_card": {"ds": [{"slot": 6, "key": "a", "cert": "b"}]}})", "exceeds 5"},
      {R"({"cns_card": {"ds": [{"slot": 0, "key": "a"}]}})", "key and cert are needed"},
      {R"({"cns_card": {"serial": "12"}})", "16 hex digits"},
      {R"({"cns_card": {"pin": "${CARDSIM_TEST_NO_SUCH_VARIABLE}"}})",
       "CARDSIM_TEST_NO_SUCH_VARIABLE is not set"},
      {R"({"cns_card": {}, "mf": {}})", "unknown key \"mf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      parseProfile(c.json, pki.dir, pki.vars());
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Without keys the card still comes up: DS application without keys, no
  // CNS key pair, an empty CNS certificate file.
  Card card(parseProfile(R"({"cns_card": {"pin": "1111"}})", pki.dir));
  Answer main = readFile(card, "14008100", 41);
  EXPECT_EQ(H(slotStatus(main.data, 0)), "000000");
  EXPECT_EQ(H(slotStatus(main.data, 6)), "020202");  // past the version's six slots
  EXPECT_EQ(send(card, apdu("00A4080C", hx("3F01"))).sw, 0x6A82);
  EXPECT_EQ(readFile(card, "11001101", 2).data, Bytes(2, 0x00));
}

// "reload" brings the same card back, options included.
TEST(CnsCard, ReloadKeepsTheOptions) {
  const Pki& pki = Pki::get();
  CnsCardOptions o;
  o.pin = "5555";
  Simulator sim(load("cns", o));
  sim.setReloader([o] { return load("cns", o); });
  const Bytes on = {vpcd::kPowerOn};
  sim.onFrame(on);
  auto verify = [&](const std::string& pin) {
    Bytes cmd = apdu("00200010", pinBytes(pin));
    auto r = sim.onFrame(cmd);
    return r.reply ? H(*r.reply) : std::string();
  };
  EXPECT_EQ(verify("1234"), "63C2");
  EXPECT_EQ(sim.onControl("reload").rfind("OK", 0), 0u);
  EXPECT_EQ(verify("5555"), "9000");
  (void)pki;
}

}  // namespace

namespace {

// A record of the current EF by number.
Answer readRecord(Card& card, int number) {
  char cmd[16];
  std::snprintf(cmd, sizeof cmd, "00B2%02X04", number);
  return send(card, apdu(cmd, {}, 0));
}

}  // namespace

// The cards before personalisation: free DS slots with empty keys, an
// unpersonalised CNS key slot, and the certificate files the CNS PIN may
// create in the DS root.
TEST(CnsCard, FreeSlotsAndBlankCnsKeySlots) {
  Card blank(load("cns-blank-auth"));
  Answer main = readFile(blank, "14008100", 41);
  EXPECT_EQ(H(slotStatus(main.data, 1)), "000000");
  ASSERT_EQ(send(blank, apdu("00A4080C", hx("3F01"))).sw, 0x9000);
  Answer r1 = readRecord(blank, 1);
  ASSERT_EQ(r1.data.size(), 132u);
  EXPECT_EQ(H(Bytes(r1.data.begin(), r1.data.begin() + 6)), "1082FFFFFF00");
  EXPECT_EQ(H(readRecord(blank, 2).data), "11050400010001");
  EXPECT_EQ(readFile(blank, "11001101", 1).data, Bytes({0xFF}));
  // A free slot's key: generated after the DS PIN, into its public-key file.
  ASSERT_EQ(send(blank, apdu("00A4080C", hx("1400"))).sw, 0x9000);
  ASSERT_EQ(send(blank, apdu("0020009A", pinBytes("12345678"))).sw, 0x9000);
  ASSERT_EQ(send(blank, apdu("00A4000C", hx("8110"))).sw, 0x9000);
  EXPECT_EQ(send(blank, apdu("00460000", hx("2011801100000000"))).sw, 0x9000);
  ASSERT_EQ(send(blank, apdu("00A4020C", hx("8011"))).sw, 0x9000);
  EXPECT_EQ(readRecord(blank, 1).data.size(), 132u);
  // CREATE FILE in the DS root: only after the CNS PIN.
  Card card(load("cns"));
  ASSERT_EQ(send(card, apdu("00A4080C", hx("1400"))).sw, 0x9000);
  const Bytes fcp = hx("6217800200208202010183029012860900000000000000000000");
  EXPECT_EQ(send(card, apdu("00E00000", fcp)).sw, 0x6982);
  ASSERT_EQ(send(card, apdu("00200090", pinBytes("12345678"))).sw, 0x9000);
  EXPECT_EQ(send(card, apdu("00E00000", fcp)).sw, 0x9000);

  Simulator bigSim(load("cns-auth2048"));
  Card& big = bigSim.card();
  EXPECT_EQ(readFile(big, "811F", 1).sw, 0x9000);
  Answer file = readFile(big, "3F01", 0);
  EXPECT_EQ(file.data.size(), 256u);
  EXPECT_NE(bigSim.onControl("keys").find(":01:empty"), std::string::npos);
}

TEST(Fs1111Card, Layout) {
  const Pki& pki = Pki::get();
  Card card(loadProfile(profilePath("fs1111"), pki.vars()));
  EXPECT_EQ(H(card.atr()), "3BF29800FFC11031FE55C80412");
  EXPECT_EQ(send(card, apdu("00A4040C", hx("A00000009501004D00000001"))).sw, 0x6A82);
  EXPECT_EQ(send(card, "00CA01800A").sw, 0x6A88);
  EXPECT_EQ(readFile(card, "2F02", 26).data.size(), 26u);
  ASSERT_EQ(send(card, apdu("00A4080C", hx("000011115F02"))).sw, 0x9000);
  Answer dir = send(card, apdu("00B20102", {}, 0));
  ASSERT_EQ(dir.sw, 0x9000);
  ASSERT_GE(dir.data.size(), 4u);
  EXPECT_EQ(dir.data[0], 0x01);            // identifier
  EXPECT_EQ(dir.data[2], 0x01);            // entry type
  const size_t L = dir.data[3];            // ID length
  ASSERT_EQ(dir.data.size(), 2 + L + 17);  // up to the texts' FID at V[L+15]
  // The certificate file holds the DER, at its exact size.
  const Bytes der = certDer(pki.file("rsa1024.pem"));
  Answer cert = readFile(card, "000011114F01", 0);
  EXPECT_EQ(cert.data.size(), std::min<size_t>(der.size(), 256));
  // PIN 1 zero-padded; key 1 used only after it.
  ASSERT_EQ(send(card, apdu("00A4080C", hx("00001111"))).sw, 0x9000);
  EXPECT_EQ(send(card, apdu("00200081", hx("3132333435360000"))).sw >> 8, 0x63);
  ASSERT_EQ(send(card, apdu("00200081", hx("3132333435363738"))).sw, 0x9000);
  EXPECT_EQ(send(card, "002241B803830101").sw, 0x9000);
}
