// Outside PKCS#11 callers over testing/softtoken-p11: pkcs11-tool, GnuTLS's
// p11tool, NSS's modutil and OpenSSL's pkcs11 engine.
#include "SoftTokenModule.h"
#include "SoftTokenTestSupport.h"

using namespace softtoken_test;

namespace {

// Runs a caller over the module: an ASan build preloads the runtime the
// module needs, and leaks of the callers themselves are not ours.
int caller(const std::string& cmd, std::string* out, const std::string& env = "") {
  std::string preload;
#if defined(__SANITIZE_ADDRESS__)
  // gcc prints the path with a newline at its end, and the erase cuts after the last other
  // character. If gcc printed nothing, find_last_not_of gives npos, npos + 1 wraps to 0 and the
  // string stays empty, which means no preload.
  ot::run("gcc -print-file-name=libasan.so", &preload);
  preload.erase(preload.find_last_not_of("\n") + 1);
#endif
  // The pieces become one shell line, so cmd and env must arrive already quoted by whoever builds
  // them. Input from /dev/null makes a tool that prompts for a PIN see end of file instead of
  // waiting, and 2>&1 puts error names such as CKR_PIN_LOCKED into out, where the tests look for
  // them. env adds variables but clears none, so callers also inherit the test process's own
  // environment.
  return ot::run("env " + (preload.empty() ? "" : "LD_PRELOAD=" + ot::shellQuote(preload)) +
                     " ASAN_OPTIONS=detect_leaks=0 " + env + " " + cmd + " </dev/null 2>&1",
                 out);
}

const std::string kModule = SOFTTOKEN_P11_PATH;

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(SoftTokenCallers, Pkcs11ToolListsWhatTheListHolds) {
  std::string out;
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " -I -L -T -M", &out), 0)
      << out;
  for (const char* want :
       {"Cryptoki version 2.0", "Manufacturer     Brindle S.p.A.",
        "Library          PKCS #11 PKCS11CryptoKi (ver 2.0)",
        "Slot 0 (0x0): Crypto Software Module", "token label        : Not Persistent Token",
        "token model        : Virtual Token", "token flags        : rng, token initialized",
        "serial num         : 0000000000000000", "pin min/max        : 5/8",
        "SHA256-RSA-PKCS, keySize={512,2048}, sign, verify",
        "RSA-9796, keySize={512,2048}, sign, sign_recover, verify, verify_recover",
        "DES3-CBC-PAD, keySize={16,24}, encrypt, decrypt, wrap, unwrap"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Only slot 0 exists while PKCS11SLOT is unset. The caller inherits this process's environment,
  // so the check also needs the in-process tests to remove that variable once they have used it.
  EXPECT_EQ(out.find("Slot 1"), std::string::npos);
  EXPECT_EQ(out.find("SHA224"), std::string::npos);
  // Forty mechanisms, each listed once per -M.
  const size_t start = out.find("Supported mechanisms:");
  // substr below throws when start is npos, so a missing heading has to end the test here.
  ASSERT_NE(start, std::string::npos);
  // Cutting at the heading leaves out the indented slot and token lines printed before it. A
  // mechanism line begins with a newline and two spaces, so counting that sequence counts
  // mechanisms.
  EXPECT_EQ(count(out.substr(start), "\n  "), 40u);

  // With PKCS11SLOT the four disk slots are listed; their files are missing.
  const std::string dir = ot::makePrivateTempDir("slots");
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " -L", &out,
                   "PKCS11SLOT=" + ot::shellQuote(dir + "/token")),
            0)
      << out;
  // Slot 0 plus the four disk slots gives five descriptions, while only the four disk slots lack a
  // token. The folder is new, so no token file can be there.
  EXPECT_EQ(count(out, "Crypto Software Module"), 5u) << out;
  EXPECT_EQ(count(out, "CKR_TOKEN_NOT_PRESENT"), 4u) << out;
}

TEST(SoftTokenCallers, Pkcs11ToolTestsDigestsAndRandomOnSlotZero) {
  std::string out;
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " --slot 0 --test", &out), 0)
      << out;
  for (const char* want : {"C_GenerateRandom", "seems to be OK", "MD5: OK", "SHA-1: OK",
                           "RIPEMD160: OK", "SHA256: OK", "No errors"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Listing objects searches with an empty template; hashing a file.
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " -O", &out), 0) << out;
  const std::string dir = ot::makePrivateTempDir("hash");
  const Bytes data = pattern(100000, 3);
  ot::writeFile(dir + "/in", std::string(data.begin(), data.end()));
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " --hash -m SHA512 -i " +
                       ot::shellQuote(dir + "/in") + " -o " + ot::shellQuote(dir + "/out"),
                   &out),
            0)
      << out;
  EXPECT_EQ(toBytes(ot::readFile(dir + "/out")), openssl("dgst -sha512 -binary -out OUT IN", data));
}

TEST(SoftTokenCallers, P11ToolShowsTheTokenAndItsMechanisms) {
  std::string out;
  ASSERT_EQ(caller("p11tool --provider " + ot::shellQuote(kModule) + " --list-tokens", &out), 0)
      << out;
  EXPECT_NE(out.find("Label: Not Persistent Token"), std::string::npos) << out;
  EXPECT_NE(out.find("Manufacturer: Brindle S.p.A."), std::string::npos) << out;
  ASSERT_EQ(caller("p11tool --provider " + ot::shellQuote(kModule) +
                       " --list-mechanisms 'pkcs11:token=Not%20Persistent%20Token'",
                   &out),
            0)
      << out;
  EXPECT_EQ(count(out, "CKM_"), 40u) << out;
  EXPECT_NE(out.find("CKM_SHA512_RSA_PKCS"), std::string::npos) << out;
}

TEST(SoftTokenCallers, NssAddsTheModuleAndListsItsSlot) {
  const std::string db = "sql:" + ot::makePrivateTempDir("nssdb");
  std::string out;
  // The database must exist before a module can be added to it. -force drops modutil's
  // confirmation prompt, which could get no answer from /dev/null.
  ASSERT_EQ(caller("modutil -force -create -dbdir " + ot::shellQuote(db), &out), 0) << out;
  ASSERT_EQ(caller("modutil -force -add SoftToken -libfile " + ot::shellQuote(kModule) +
                       " -dbdir " + ot::shellQuote(db),
                   &out),
            0)
      << out;
  ASSERT_EQ(caller("modutil -list -dbdir " + ot::shellQuote(db), &out), 0) << out;
  EXPECT_NE(out.find("slot: Crypto Software Module"), std::string::npos) << out;
  EXPECT_NE(out.find("token: Not Persistent Token"), std::string::npos) << out;
  EXPECT_NE(out.find("library-manufacturer=Brindle%20S.p.A."), std::string::npos) << out;
}

TEST(SoftTokenCallers, OpensslEngineLoadsTheModuleAndSearchesTheToken) {
  const std::string dir = ot::makePrivateTempDir("engine");
  // Each name leads to the next section: openssl_conf to conf, engines to eng, pkcs11 to p11,
  // where MODULE_PATH names the library. openssl reads this file itself, so the path goes in
  // without shell quotes. init = 0 leaves the engine uninitialised while the configuration is
  // loaded.
  ot::writeFile(dir + "/openssl.cnf",
                "openssl_conf = conf\n[conf]\nengines = eng\n[eng]\npkcs11 = p11\n"
                "[p11]\nengine_id = pkcs11\nMODULE_PATH = " +
                    kModule + "\ninit = 0\n");
  std::string out;
  // The exit status is not looked at: the object does not exist, so the command cannot succeed and
  // only its text shows how far it came.
  caller(
      "openssl pkey -engine pkcs11 -inform ENGINE -pubout -in "
      "'pkcs11:token=Not%20Persistent%20Token;object=none'",
      &out, "OPENSSL_CONF=" + ot::shellQuote(dir + "/openssl.cnf"));
  // The module loads and the token is searched: the key is simply not there.
  EXPECT_NE(out.find("Engine \"pkcs11\" set."), std::string::npos) << out;
  EXPECT_NE(out.find("object not found"), std::string::npos) << out;
}

}  // namespace

namespace {

// A disk token made by C_InitToken in this process; pkcs11-tool then sets
// and changes the user PIN and counts wrong ones through the module.
TEST(SoftTokenCallers, Pkcs11ToolSetsAndChangesPinsOnADiskToken) {
  const std::string dir = ot::makePrivateTempDir("disk-callers");
  // Each pkcs11-tool run is a process of its own and finds the disk token only through this
  // assignment, so leaving env out of a call would take slot 1 away.
  const std::string env = "PKCS11SLOT=" + ot::shellQuote(dir + "/tok");
  {
    // The variable is set only while the module is constructed, so the path has to be picked up
    // there. Unsetting it keeps later callers, which inherit this environment, from seeing disk
    // slots they do not expect. The braces end the module's life before another process opens the
    // same token.
    setenv("PKCS11SLOT", (dir + "/tok").c_str(), 1);
    softtoken::SoftTokenModule m;
    unsetenv("PKCS11SLOT");
    ASSERT_EQ(m.C_InitToken(1, (CK_UTF8CHAR_PTR) "87654321", 8, (CK_UTF8CHAR_PTR) "Disco\0"),
              CKR_OK);
  }
  const std::string tool = "pkcs11-tool --module " + ot::shellQuote(kModule) + " --slot 1 ";
  std::string out;
  ASSERT_EQ(caller(tool + "--init-pin --login --so-pin 87654321 --pin 12345", &out, env), 0) << out;
  // From here on 54321 is the right PIN and 12345 a wrong one, which the failed login further down
  // relies on.
  ASSERT_EQ(caller(tool + "--change-pin --login --pin 12345 --new-pin 54321", &out, env), 0) << out;
  EXPECT_NE(out.find("PIN successfully changed"), std::string::npos) << out;
  ASSERT_EQ(caller(tool + "--login --pin 54321 -O", &out, env), 0) << out;
  // A key pair made on the token signs; openssl checks with its public key.
  ASSERT_EQ(
      caller(tool + "--login --pin 54321 --keypairgen --key-type rsa:2048 --id 02 --label Gen",
             &out, env),
      0)
      << out;
  ot::writeFile(dir + "/data", "coppia generata\n");
  ASSERT_EQ(caller(tool + "--login --pin 54321 --sign -m SHA256-RSA-PKCS --id 02 -i " +
                       ot::shellQuote(dir + "/data") + " -o " + ot::shellQuote(dir + "/sig"),
                   &out, env),
            0)
      << out;
  ASSERT_EQ(caller(tool + "--login --pin 54321 --read-object --type pubkey --id 02 -o " +
                       ot::shellQuote(dir + "/pub.der"),
                   &out, env),
            0)
      << out;
  // The DER key is turned into PEM for dgst -verify. The && makes a failed conversion count as a
  // failure too, and the module has no part in the verdict.
  EXPECT_EQ(
      ot::run("openssl pkey -pubin -inform DER -in " + ot::shellQuote(dir + "/pub.der") + " -out " +
              ot::shellQuote(dir + "/pub.pem") + " && openssl dgst -sha256 -verify " +
              ot::shellQuote(dir + "/pub.pem") + " -signature " + ot::shellQuote(dir + "/sig") +
              " " + ot::shellQuote(dir + "/data")),
      0);
  // The old PIN is the first wrong try. It has to be counted in the token itself, since the -T run
  // after it is a new process and already reports the count as low.
  EXPECT_NE(caller(tool + "--login --pin 12345 -O", &out, env), 0);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
  ASSERT_EQ(caller("pkcs11-tool --module " + ot::shellQuote(kModule) + " -T", &out, env), 0);
  EXPECT_NE(out.find("token label        : Disco"), std::string::npos) << out;
  EXPECT_NE(out.find("token model        : Disk Token"), std::string::npos) << out;
  EXPECT_NE(out.find("user PIN count low, PIN initialized"), std::string::npos) << out;
  // Two more wrong tries make three in a row, with no right one between them to clear the count:
  // 12345, 11111, 11111. The right PIN is then refused too, with CKR_PIN_LOCKED.
  for (int i = 0; i < 2; ++i) caller(tool + "--login --pin 11111 -O", &out, env);
  EXPECT_NE(caller(tool + "--login --pin 54321 -O", &out, env), 0);
  EXPECT_NE(out.find("CKR_PIN_LOCKED"), std::string::npos) << out;
}

}  // namespace

namespace {

// A disk token made by C_InitToken in this process, with DS0's key,
// certificate and public key written by pkcs11-tool under the user PIN
// 12345; made once and only read by the tests that share it.
struct Ds0Token {
  std::string dir, env, tool;
};

const Ds0Token& ds0Token() {
  // A local static is built once, by the first test that asks, and the reference stays valid for
  // the tests after it. If the lambda throws, the static stays unbuilt, so the next test starts
  // again with a new folder.
  static const Ds0Token token = [] {
    Ds0Token t;
    t.dir = ot::makePrivateTempDir("disk-ds0");
    t.env = "PKCS11SLOT=" + ot::shellQuote(t.dir + "/tok");
    t.tool = "pkcs11-tool --module " + ot::shellQuote(kModule) + " --slot 1 ";
    {
      setenv("PKCS11SLOT", (t.dir + "/tok").c_str(), 1);
      softtoken::SoftTokenModule m;
      unsetenv("PKCS11SLOT");
      // gtest's ASSERT macros return without a value and do not fit a function that returns a
      // token, so failures here are thrown.
      if (m.C_InitToken(1, (CK_UTF8CHAR_PTR) "87654321", 8, (CK_UTF8CHAR_PTR) "DS0\0") != CKR_OK)
        throw std::runtime_error("C_InitToken");
    }
    const auto& pki = ot::testPki();
    // The public key comes from the certificate and not from the token, so later checks against it
    // also show that the stored private key belongs to that certificate. openssl uses the PEM form
    // and pkcs11-tool imports the DER form.
    ot::run("openssl x509 -in " + ot::shellQuote(pki.path("ds0.pem")) + " -pubkey -noout > " +
            ot::shellQuote(t.dir + "/pub.pem"));
    ot::run("openssl pkey -pubin -in " + ot::shellQuote(t.dir + "/pub.pem") +
            " -outform DER -out " + ot::shellQuote(t.dir + "/pub.der"));
    const std::string login = t.tool + "--login --pin 12345 ";
    // The order matters: the first step sets the user PIN that the other three log in with. Key,
    // certificate and public key share id 01 and label DS0, by which the tools find them and see
    // them as belonging together. The private key is marked for signing and decryption because the
    // tests that share it do both.
    for (const std::string& step :
         {t.tool + "--init-pin --login --so-pin 87654321 --pin 12345",
          login + "--write-object " + ot::shellQuote(pki.path("ds0.key")) +
              " --type privkey --id 01 --label DS0 --usage-sign --usage-decrypt",
          login + "--write-object " + ot::shellQuote(pki.path("ds0.der")) +
              " --type cert --id 01 --label DS0",
          login + "--write-object " + ot::shellQuote(t.dir + "/pub.der") +
              " --type pubkey --id 01 --label DS0"}) {
      std::string out;
      if (caller(step, &out, t.env) != 0) throw std::runtime_error(step + "\n" + out);
    }
    return t;
  }();
  return token;
}

// pkcs11-tool and p11tool use DS0 from the disk token in new processes;
// openssl judges.
TEST(SoftTokenCallers, Pkcs11ToolAndP11toolUseDs0FromADiskToken) {
  const Ds0Token& t = ds0Token();
  const std::string dir = ot::makePrivateTempDir("disk-ds0-use");
  std::string out;
  ot::writeFile(dir + "/data", "firma su disco\n");
  ASSERT_EQ(caller(t.tool + "--login --pin 12345 --sign -m SHA256-RSA-PKCS --id 01 -i " +
                       ot::shellQuote(dir + "/data") + " -o " + ot::shellQuote(dir + "/sig"),
                   &out, t.env),
            0)
      << out;
  ASSERT_EQ(
      ot::run("openssl dgst -sha256 -verify " + ot::shellQuote(t.dir + "/pub.pem") +
              " -signature " + ot::shellQuote(dir + "/sig") + " " + ot::shellQuote(dir + "/data")),
      0);
  // A message enciphered by openssl opens on the token.
  ot::writeFile(dir + "/secret", "chiave di sessione");
  ASSERT_EQ(
      ot::run("openssl pkeyutl -encrypt -pubin -inkey " + ot::shellQuote(t.dir + "/pub.pem") +
              " -in " + ot::shellQuote(dir + "/secret") + " -out " + ot::shellQuote(dir + "/enc")),
      0);
  ASSERT_EQ(caller(t.tool + "--login --pin 12345 --decrypt -m RSA-PKCS --id 01 -i " +
                       ot::shellQuote(dir + "/enc") + " -o " + ot::shellQuote(dir + "/dec"),
                   &out, t.env),
            0)
      << out;
  EXPECT_EQ(ot::readFile(dir + "/dec"), "chiave di sessione");
  ASSERT_EQ(
      caller("p11tool --provider " + ot::shellQuote(kModule) + " --list-all-certs pkcs11:token=DS0",
             &out, t.env),
      0)
      << out;
  EXPECT_NE(out.find("Label: DS0"), std::string::npos) << out;
  // The private key is listed after a login. With no terminal to ask, p11tool takes the PIN from
  // GNUTLS_PIN.
  ASSERT_EQ(caller("p11tool --provider " + ot::shellQuote(kModule) +
                       " --login --list-privkeys pkcs11:token=DS0",
                   &out, t.env + " GNUTLS_PIN=12345"),
            0)
      << out;
  EXPECT_NE(out.find("Type: Private key (RSA-2048)"), std::string::npos) << out;
  EXPECT_NE(out.find("Label: DS0"), std::string::npos) << out;
  ASSERT_EQ(caller("p11tool --provider " + ot::shellQuote(kModule) +
                       " --login --test-sign 'pkcs11:token=DS0;object=DS0'",
                   &out, t.env + " GNUTLS_PIN=12345"),
            0)
      << out;
  EXPECT_NE(out.find("Verifying against public key in the token... ok"), std::string::npos) << out;
}

// pkcs11-tool's own test after a login: random numbers, digests, the RSA
// verify lines and RSA decryption. Its signature test asks for hardware
// mechanisms (CKF_HW), which a software token does not claim.
TEST(SoftTokenCallers, Pkcs11ToolTestPassesOnADiskToken) {
  const Ds0Token& t = ds0Token();
  std::string out;
  ASSERT_EQ(caller(t.tool + "--test --login --pin 12345", &out, t.env), 0) << out;
  // The headings cut the output into parts, because a line such as "RSA-PKCS: OK" can appear under
  // both. Searching all of out would let a verify result pass for a decryption.
  const size_t verify = out.find("Verify (currently only for RSA)");
  const size_t decrypt = out.find("Decryption (currently only for RSA)");
  ASSERT_NE(verify, std::string::npos) << out;
  ASSERT_NE(decrypt, std::string::npos) << out;
  for (const char* want :
       {"seems to be OK", "MD5: OK", "SHA-1: OK", "RIPEMD160: OK", "SHA256: OK", "No errors"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // This needs the verify heading before the decryption one; the other way round, the unsigned
  // difference would wrap to a huge length and take in the rest of the output.
  const std::string verifying = out.substr(verify, decrypt - verify);
  for (const char* want :
       {"RSA-X-509: OK", "RSA-PKCS: OK", "SHA1-RSA-PKCS: OK", "MD5-RSA-PKCS: OK"})
    EXPECT_NE(verifying.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_NE(out.substr(decrypt).find("RSA-PKCS: OK"), std::string::npos) << out;
}

// NSS asks for the PIN through its password file and lists DS0's
// certificate and key.
TEST(SoftTokenCallers, NssListsDs0FromADiskTokenWithAPasswordFile) {
  const Ds0Token& t = ds0Token();
  const std::string dir = ot::makePrivateTempDir("disk-nss");
  const std::string db = "sql:" + dir;
  ot::writeFile(dir + "/pw", "12345\n");
  std::string out;
  ASSERT_EQ(caller("modutil -force -create -dbdir " + ot::shellQuote(db), &out), 0) << out;
  // The database stores the library's path but not PKCS11SLOT, so each NSS call that loads the
  // module gets t.env again.
  ASSERT_EQ(caller("modutil -force -add SoftToken -libfile " + ot::shellQuote(kModule) +
                       " -dbdir " + ot::shellQuote(db),
                   &out, t.env),
            0)
      << out;
  ASSERT_EQ(
      caller("certutil -L -d " + ot::shellQuote(db) + " -h DS0 -f " + ot::shellQuote(dir + "/pw"),
             &out, t.env),
      0)
      << out;
  EXPECT_NE(out.find("DS0:DS0"), std::string::npos) << out;
  ASSERT_EQ(
      caller("certutil -K -d " + ot::shellQuote(db) + " -h DS0 -f " + ot::shellQuote(dir + "/pw"),
             &out, t.env),
      0)
      << out;
  EXPECT_NE(out.find("rsa      01"), std::string::npos) << out;
  EXPECT_NE(out.find("DS0"), std::string::npos) << out;
  // A wrong password is refused and counted.
  ot::writeFile(dir + "/bad", "99999\n");
  EXPECT_NE(
      caller("certutil -K -d " + ot::shellQuote(db) + " -h DS0 -f " + ot::shellQuote(dir + "/bad"),
             &out, t.env),
      0);
  // The next right PIN clears the count again, so the shared token stays usable.
  ASSERT_EQ(caller(t.tool + "--login --pin 12345 -O", &out, t.env), 0) << out;
}

// OpenSSL's pkcs11 engine signs with DS0's key on the disk token; plain
// openssl verifies. The engine becomes the process's default, which the
// module's own RSA must not lean on.
TEST(SoftTokenCallers, OpensslEngineSignsWithDs0FromADiskToken) {
  const Ds0Token& t = ds0Token();
  const std::string dir = ot::makePrivateTempDir("disk-engine");
  ot::writeFile(dir + "/openssl.cnf",
                "openssl_conf = conf\n[conf]\nengines = eng\n[eng]\npkcs11 = p11\n"
                "[p11]\nengine_id = pkcs11\nMODULE_PATH = " +
                    kModule + "\ninit = 0\n");
  ot::writeFile(dir + "/data", "firmato dal motore\n");
  std::string out;
  // The first round signs the 19 bytes of the file as they are, well within the 245 that PKCS #1
  // v1.5 padding leaves in a 256-byte block. The second adds -rawin, so SHA-256 is applied first.
  // Verification must use the same switches, or it would compare different blocks.
  for (const std::string& digest : {std::string(), std::string(" -digest sha256")}) {
    // pin-value hands over the PIN inside the URI, since nothing can be typed. The single quotes
    // keep the ; and ? from the shell.
    ASSERT_EQ(caller("openssl pkeyutl -engine pkcs11 -keyform engine -inkey "
                     "'pkcs11:token=DS0;object=DS0;type=private?pin-value=12345' -sign" +
                         (digest.empty() ? "" : " -rawin" + digest) + " -in " +
                         ot::shellQuote(dir + "/data") + " -out " + ot::shellQuote(dir + "/sig"),
                     &out, t.env + " OPENSSL_CONF=" + ot::shellQuote(dir + "/openssl.cnf")),
              0)
        << out;
    EXPECT_EQ(
        ot::run("openssl pkeyutl -verify -pubin -inkey " + ot::shellQuote(t.dir + "/pub.pem") +
                (digest.empty() ? "" : " -rawin" + digest) + " -in " +
                ot::shellQuote(dir + "/data") + " -sigfile " + ot::shellQuote(dir + "/sig")),
        0)
        << digest;
  }
}

}  // namespace
