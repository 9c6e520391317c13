// Envelope encryption and decryption on the SoftHSM test token, judged by
// openssl cms both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SignUtilities.h"
#include "OnceSecret.h"
#include "testsupport.h"
#include "vtCrypto.h"
#include "vtEnvelope.h"
#include "vtErrors.h"

namespace {

using orvo::testing::secret;

using orvo::testing::pathExists;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;
using orvo::testing::writeFile;

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// A key-encipherment certificate ENC2 (with its key) added to this
// process's copy of the test token, made once.
const std::string& secondEncipherment() {
  static const std::string dir = [] {
    const auto& hsm = testSoftHsm();
    const std::string d = orvo::testing::makePrivateTempDir("enc2");
    const std::string pki = testPki().dir;
    orvo::testing::seededKey(d, "enc2", "rsa:2048");
    const std::string cmd =
        "cd " + shellQuote(d) +
        " && openssl req -new -key enc2.key -subj '/C=IT/O=Orvo Test/CN=ROSSI MARIO enc2' -out "
        "enc2.csr"
        " && printf 'keyUsage=critical,keyEncipherment\\n' > ext.cnf"
        " && openssl x509 -req -in enc2.csr -CA " +
        shellQuote(pki + "/root.pem") + " -CAkey " + shellQuote(pki + "/root.key") +
        " -set_serial 4242 -days 30 -extfile ext.cnf -out enc2.pem 2>/dev/null"
        " && openssl x509 -in enc2.pem -outform DER -out enc2.der"
        " && softhsm2-util --import enc2.key --token 'Orvo Test' --label ENC2 --id 454e4332"
        " --pin " +
        hsm.userPin + " >/dev/null && pkcs11-tool --module " + hsm.module +
        " --token-label 'Orvo Test' --login --pin " + hsm.userPin +
        " --write-object enc2.der --type cert --id 454e4332 --label ENC2 >/dev/null 2>&1";
    if (run(cmd) != 0) return std::string();
    return d;
  }();
  return dir;
}

// A logged-in session on the SoftHSM test token.
class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& hsm = testSoftHsm();
    ASSERT_FALSE(secondEncipherment().empty());
    dir_ = orvo::testing::makePrivateTempDir("p7e");
    ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
  }
  void TearDown() override { vtFinalize(); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // openssl cms -decrypt with the ENC key; the exit status.
  int opensslDecrypt(const std::string& p7e, const std::string& out,
                     const std::string& name = "enc") {
    const std::string cert =
        name == "enc2" ? secondEncipherment() + "/enc2.pem" : testPki().path(name + ".pem");
    const std::string key =
        name == "enc2" ? secondEncipherment() + "/enc2.key" : testPki().path(name + ".key");
    return run("openssl cms -decrypt -binary -inform DER -in " + shellQuote(p7e) + " -recip " +
               shellQuote(cert) + " -inkey " + shellQuote(key) + " -out " + shellQuote(out) +
               " 2>&1");
  }
  // openssl cms -encrypt for the recipients' certificates.
  int opensslEncrypt(const std::string& in, const std::string& p7e, const std::string& options,
                     const std::string& recipients) {
    return run("openssl cms -encrypt -binary -outform DER " + options + " -in " + shellQuote(in) +
               " -out " + shellQuote(p7e) + " " + recipients + " 2>&1");
  }
  std::string pki(const std::string& name) const { return shellQuote(testPki().path(name)); }

  // The content of a signed file as the decoder reads it on purpose
  // (vtDataDecodeSC), written to out once all of it read: 0, or 1.
  int decodeSigned(const std::string& path, const std::string& out) {
    const std::string signedFile = readFile(path);
    vt::env::MemorySource source(signedFile);
    auto stream = vtDataDecodeSC(source, signedFile.size(), nullptr, nullptr, "", path);
    if (!stream) return 1;
    std::string got;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = stream->read(buf.data(), buf.size())) > 0) got.append(buf.data(), n);
    if (n < 0) return 1;
    writeFile(out, got);
    return 0;
  }

  std::string dir_;
};

TEST_F(Envelope, TheEncipherKeyIsTheLastKeyEnciphermentCertificateFound) {
  std::vector<vtCertRecord> records;
  ASSERT_TRUE(vtListCertificates(records));
  std::string expected;
  for (const auto& r : records) {
    unsigned char mode = 0;
    if (vtGetUsageMode(reinterpret_cast<const unsigned char*>(r.value.data()),
                       static_cast<long>(r.value.size()), &mode) == 0 &&
        (mode & 0x20))
      expected = r.id;
  }
  ASSERT_TRUE(expected == "ENC" || expected == "ENC2") << expected;
  std::string id = "unchanged";
  ASSERT_EQ(FindEncipherCKAID(id), 0);
  EXPECT_EQ(id, expected);
}

// Ours -> openssl, for sizes around the block and a large file.
TEST_F(Envelope, OpensslDecryptsWhatWeEncrypt) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{3u << 20}}) {
    SCOPED_TRACE(n);
    const std::string doc = bytes(n, static_cast<unsigned>(n));
    writeFile(file("doc"), doc);
    ASSERT_EQ(vtEncodeSC(file("doc").c_str(), file("doc.p7e").c_str(), "ENC"), 0) << vtErrorText();
    ASSERT_EQ(opensslDecrypt(file("doc.p7e"), file("back")), 0);
    EXPECT_EQ(readFile(file("back")), doc);
  }
}

TEST_F(Envelope, OneRecipientByIssuerAndSerialWithTripleDes) {
  writeFile(file("empty"), "");
  ASSERT_EQ(vtEncodeSC(file("empty").c_str(), file("a.p7e").c_str(), "ENC"), 0) << vtErrorText();
  ASSERT_EQ(vtEncodeSC(file("empty").c_str(), file("b.p7e").c_str(), "ENC"), 0) << vtErrorText();
  EXPECT_NE(readFile(file("a.p7e")), readFile(file("b.p7e")));  // fresh key and IV

  std::string printed;
  ASSERT_EQ(
      run("openssl cms -cmsout -print -inform DER -in " + shellQuote(file("a.p7e")), &printed), 0);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = printed.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("d.ktri:"), 1u);
  EXPECT_NE(printed.find("d.ktri: \n        version: 0\n        d.issuerAndSerialNumber:"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("algorithm: rsaEncryption"), std::string::npos);
  EXPECT_NE(printed.find("algorithm: des-ede3-cbc (1.2.840.113549.3.7)\n        parameter: "
                         "OCTET STRING:\n          0000 - "),
            std::string::npos);
  // One 8-byte IV and, for an empty file, one 8-byte padding block.
  std::string parsed;
  ASSERT_EQ(run("openssl asn1parse -inform DER -in " + shellQuote(file("a.p7e")), &parsed), 0);
  EXPECT_NE(parsed.find(":des-ede3-cbc\n"), std::string::npos);
  EXPECT_NE(parsed.find("prim: OCTET STRING      [HEX DUMP]:"), std::string::npos);
  EXPECT_NE(parsed.find("hl=2 l=   8 prim: cont [ 0 ]"), std::string::npos) << parsed;
  EXPECT_EQ(opensslDecrypt(file("a.p7e"), file("back")), 0);
  EXPECT_EQ(readFile(file("back")), "");
}

// Openssl -> ours, for each content cipher openssl offers that we read, in
// BER with indefinite lengths and the content in pieces (-stream), and with
// the recipient named by its subject key identifier (-keyid).
TEST_F(Envelope, WeDecryptWhatOpensslEncrypts) {
  for (const char* options : {"-des3", "-aes128", "-aes256", "-des3 -stream", "-aes192 -stream",
                              "-des3 -keyid", "-aes128 -keyid -stream"}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{100000}}) {
      SCOPED_TRACE(std::string(options) + " " + std::to_string(n));
      const std::string doc = bytes(n, 3);
      writeFile(file("doc"), doc);
      ASSERT_EQ(opensslEncrypt(file("doc"), file("o.p7e"), options, pki("enc.pem")), 0);
      ASSERT_EQ(vtDecodeSC(file("o.p7e").c_str(), file("plain").c_str(), nullptr, "ENC"), 0)
          << vtErrorText() << " " << vtErrorDetail();
      EXPECT_EQ(readFile(file("plain")), doc);
    }
  }
}

// BER content cut in constructed OCTET STRING pieces nested in each other
// (testing/cms/der.py nest-content over openssl's -stream output): openssl
// cms -decrypt opens those up to its own limit of five levels, and we give the
// same content; sixteen levels are read, seventeen refused.
TEST_F(Envelope, NestedContentPiecesDecryptAsOpensslDecryptsThem) {
  const std::string doc = bytes(70000, 5);
  writeFile(file("doc"), doc);
  ASSERT_EQ(opensslEncrypt(file("doc"), file("s.p7e"), "-des3 -stream", pki("enc.pem")), 0);
  const std::string derPy = orvo::testing::python() + " " + shellQuote(orvo::testing::sourceDir() + "/testing/cms/der.py");
  struct Case {
    int depth;
    bool opensslToo;
    bool ok;
  };
  const Case cases[] = {{0, true, true}, {1, true, true},   {2, true, true},
                        {5, true, true}, {16, false, true}, {17, false, false}};
  auto nestedFile = [&](int depth) { return file("n" + std::to_string(depth) + ".p7e"); };
  std::string outputs;
  for (const Case& c : cases)
    outputs += " " + shellQuote(std::to_string(c.depth) + ":" + nestedFile(c.depth));
  ASSERT_EQ(run(derPy + " nest-content " + shellQuote(file("s.p7e")) + outputs), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string nested = nestedFile(c.depth);
    if (c.opensslToo) {
      ASSERT_EQ(opensslDecrypt(nested, file("theirs")), 0);
      EXPECT_EQ(readFile(file("theirs")), doc);
    }
    ::unlink(file("plain").c_str());
    EXPECT_EQ(vtDecodeSC(nested.c_str(), file("plain").c_str(), nullptr, "ENC"), c.ok ? 0 : 1)
        << vtErrorText() << " " << vtErrorDetail();
    if (c.ok) {
      EXPECT_EQ(readFile(file("plain")), doc);
    } else {
      EXPECT_EQ(vtGetLastError(), vt::err::kCmsLoad);
      EXPECT_FALSE(pathExists(file("plain")));
    }
  }
}

TEST_F(Envelope, TheMatchingRecipientIsUsedWhereverItStands) {
  writeFile(file("doc"), "riservato");
  const std::pair<const char*, const char*> orders[] = {{"ds0.pem", "enc.pem"},
                                                        {"enc.pem", "ds0.pem"}};
  for (const auto& [first, second] : orders) {
    SCOPED_TRACE(first);
    const std::string recipients = pki(first) + " " + pki(second);
    ASSERT_EQ(opensslEncrypt(file("doc"), file("two.p7e"), "-des3", recipients), 0);
    ASSERT_EQ(vtDecodeSC(file("two.p7e").c_str(), file("plain").c_str(), nullptr, "ENC"), 0)
        << vtErrorText();
    EXPECT_EQ(readFile(file("plain")), "riservato");
  }
}

TEST_F(Envelope, ASecondEnciphermentCertificateDecryptsItsOwnEnvelopes) {
  writeFile(file("doc"), "per ENC2");
  ASSERT_EQ(vtEncodeSC(file("doc").c_str(), file("d.p7e").c_str(), "ENC2"), 0) << vtErrorText();
  ASSERT_EQ(opensslDecrypt(file("d.p7e"), file("back"), "enc2"), 0);
  EXPECT_EQ(readFile(file("back")), "per ENC2");
  // ENC's key cannot open it.
  EXPECT_EQ(vtDecodeSC(file("d.p7e").c_str(), file("plain").c_str(), nullptr, "ENC"), 1);
  EXPECT_EQ(vtGetLastError(), vt::err::kDecrypt);
  ASSERT_EQ(vtDecodeSC(file("d.p7e").c_str(), file("plain").c_str(), nullptr, "ENC2"), 0);
  EXPECT_EQ(readFile(file("plain")), "per ENC2");
}

// Each bad envelope gives its code, writes nothing and leaves an existing
// output as it was.
TEST_F(Envelope, RefusedEnvelopesLeaveNoOutput) {
  const std::string doc = bytes(4000, 9);
  writeFile(file("doc"), doc);
  ASSERT_EQ(opensslEncrypt(file("doc"), file("good.p7e"), "-des3", pki("enc.pem")), 0);
  const std::string good = readFile(file("good.p7e"));
  // The last byte of the next-to-last cipher block flipped: bad padding.
  std::string tampered = good;
  tampered[tampered.size() - 9] = static_cast<char>(tampered[tampered.size() - 9] ^ 0x80);
  writeFile(file("tampered.p7e"), tampered);
  writeFile(file("trailing.p7e"), good + std::string(1, '\0'));
  writeFile(file("cut.p7e"), good.substr(0, good.size() - 3));
  writeFile(file("garbage.p7e"), "not an envelope at all");
  ASSERT_EQ(opensslEncrypt(file("doc"), file("other.p7e"), "-des3", pki("ds0.pem")), 0);
  ASSERT_EQ(opensslEncrypt(file("doc"), file("oaep.p7e"), "-des3",
                           "-recip " + pki("enc.pem") + " -keyopt rsa_padding_mode:oaep"),
            0);
  ASSERT_EQ(opensslEncrypt(file("doc"), file("gcm.p7e"), "-aes-256-gcm", pki("enc.pem")), 0);
  ASSERT_EQ(opensslEncrypt(file("doc"), file("camellia.p7e"), "-camellia128", pki("enc.pem")), 0);

  // Our recipient with an encrypted key one byte short of the modulus.
  {
    vt::env::MemorySource src(good);
    vt::env::Reader reader(src);
    vt::env::Head head;
    ASSERT_EQ(reader.head(head), vt::env::Fault::kNone);
    writeFile(file("shortkey.p7e"),
              vt::env::envelopePrefix(head.recipients[0].issuerAndSerial, std::string(255, 'k'),
                                      std::string(8, 'i'), 8) +
                  std::string(8, 'c'));
  }
  struct Case {
    const char* file;
    int64_t code;
  };
  const Case cases[] = {
      {"shortkey.p7e", vt::err::kDecrypt}, {"other.p7e", vt::err::kDecrypt},
      {"tampered.p7e", vt::err::kDecrypt}, {"oaep.p7e", vt::err::kDecrypt},
      {"gcm.p7e", vt::err::kCmsLoad},      {"camellia.p7e", vt::err::kUnknownCipher},
      {"trailing.p7e", vt::err::kCmsLoad}, {"cut.p7e", vt::err::kCmsLoad},
      {"garbage.p7e", vt::err::kCmsLoad},  {"missing.p7e", vt::err::kFileReadOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(vtDecodeSC(file(c.file).c_str(), file("fresh").c_str(), nullptr, "ENC"), 1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    EXPECT_FALSE(pathExists(file("fresh")));
    writeFile(file("kept"), "old content");
    EXPECT_EQ(vtDecodeSC(file(c.file).c_str(), file("kept").c_str(), nullptr, "ENC"), 1);
    EXPECT_EQ(readFile(file("kept")), "old content");
  }
  // The envelope itself is never the output.
  EXPECT_EQ(vtDecodeSC(file("good.p7e").c_str(), file("good.p7e").c_str(), nullptr, "ENC"), 1);
  EXPECT_EQ(readFile(file("good.p7e")), good);
}

// A content key that does not come back from the token gets one answer,
// whatever the cause: wrong PKCS#1 v1.5 padding, right padding over a key
// of the wrong length, a key of the right length that is not the content's,
// an encrypted key shorter than the modulus. The same code and the same
// text, nothing written; openssl cms refuses each, and takes the envelope
// with the right key, which we open too.
TEST_F(Envelope, EveryContentKeyThatDoesNotDecryptGetsOneAnswer) {
  const std::string right = "0123456789abcdef0123456789abcdef0123456789abcdef";  // 24 bytes
  const std::string other = "fedcba9876543210fedcba9876543210fedcba9876543210";
  const std::string iv = "0001020304050607";
  writeFile(file("doc"), "documento riservato, decifrato soltanto con la chiave giusta\n");
  ASSERT_EQ(run("openssl enc -des-ede3-cbc -K " + right + " -iv " + iv + " -in " +
                shellQuote(file("doc")) + " -out " + shellQuote(file("content"))),
            0);
  const std::string content = readFile(file("content"));
  // The recipient as our own envelopes name it.
  ASSERT_EQ(vtEncodeSC(file("doc").c_str(), file("ours.p7e").c_str(), "ENC"), 0);
  const std::string ours = readFile(file("ours.p7e"));
  vt::env::MemorySource src(ours);
  vt::env::Reader reader(src);
  vt::env::Head head;
  ASSERT_EQ(reader.head(head), vt::env::Fault::kNone);
  const size_t modulus = head.recipients[0].encryptedKey.size();
  auto fromHex = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  // An RSA block of the ENC key: PKCS#1 v1.5 over the hex bytes, or raw.
  auto wrapped = [&](const std::string& hex, bool raw) {
    const std::string in = file("key.in"), out = file("key.out");
    writeFile(in, fromHex(hex));
    EXPECT_EQ(run("openssl pkeyutl -encrypt -certin -inkey " + pki("enc.pem") +
                  (raw ? " -pkeyopt rsa_padding_mode:none" : "") + " -in " + shellQuote(in) +
                  " -out " + shellQuote(out)),
              0);
    return readFile(out);
  };
  // Block type 1 (a signature's) where type 2 belongs.
  std::string typeOne = "0001";
  for (size_t i = 0; i < modulus - 3 - 24; ++i) typeOne += "ff";
  typeOne += "00" + right;
  struct Case {
    const char* name;
    std::string encryptedKey;
  };
  const Case cases[] = {
      {"wrong padding", wrapped(typeOne, true)},
      {"wrong length", wrapped(right.substr(0, 32), false)},
      {"wrong key", wrapped(other, false)},
      {"short encrypted key", wrapped(other, false).substr(1)},
  };
  auto envelope = [&](const std::string& key) {
    writeFile(file("key.p7e"), vt::env::envelopePrefix(head.recipients[0].issuerAndSerial, key,
                                                       fromHex(iv), content.size()) +
                                   content);
  };
  envelope(wrapped(right, false));
  ASSERT_EQ(opensslDecrypt(file("key.p7e"), file("theirs")), 0);
  ASSERT_EQ(vtDecodeSC(file("key.p7e").c_str(), file("plain").c_str(), nullptr, "ENC"), 0)
      << vtErrorDetail();
  EXPECT_EQ(readFile(file("plain")), readFile(file("doc")));
  std::string answer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envelope(c.encryptedKey);
    // OpenSSL answers a key that does not decrypt with a random one, so its
    // content decryption fails or (about once in 256) gives other bytes.
    ::unlink(file("theirs").c_str());
    EXPECT_TRUE(opensslDecrypt(file("key.p7e"), file("theirs")) != 0 ||
                readFile(file("theirs")) != readFile(file("doc")));
    ::unlink(file("fresh").c_str());
    EXPECT_EQ(vtDecodeSC(file("key.p7e").c_str(), file("fresh").c_str(), nullptr, "ENC"), 1);
    EXPECT_EQ(vtGetLastError(), vt::err::kDecrypt);
    if (answer.empty()) answer = vtErrorDetail();
    EXPECT_EQ(vtErrorDetail(), answer);
    EXPECT_FALSE(pathExists(file("fresh")));
  }
}

TEST_F(Envelope, EncryptionFailuresLeaveNoOutput) {
  writeFile(file("doc"), "x");
  writeFile(file("kept"), "old");
  struct Case {
    std::string in, out, keyId;
    int64_t code;
  };
  const Case cases[] = {
      {file("doc"), file("kept"), "NOPE", vt::err::kCertificateRead},
      {file("missing"), file("kept"), "ENC", vt::err::kFileReadOpen},
      {file("doc"), file("doc"), "ENC", vt::err::kBadOutputName},
      {file("doc"), file("nofolder/x.p7e"), "ENC", vt::err::kFileWriteOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyId + " " + c.in + " " + c.out);
    EXPECT_EQ(vtEncodeSC(c.in.c_str(), c.out.c_str(), c.keyId), -1);
    EXPECT_EQ(vtGetLastError(), c.code);
  }
  EXPECT_EQ(readFile(file("kept")), "old");
  EXPECT_EQ(readFile(file("doc")), "x");
}

TEST_F(Envelope, OutputsAreNeverMoreReadableThanTheirInput) {
  writeFile(file("doc"), "privato");
  ASSERT_EQ(::chmod(file("doc").c_str(), 0600), 0);
  ASSERT_EQ(vtEncodeSC(file("doc").c_str(), file("doc.p7e").c_str(), "ENC"), 0);
  ASSERT_EQ(vtDecodeSC(file("doc.p7e").c_str(), file("plain").c_str(), nullptr, "ENC"), 0);
  for (const char* name : {"doc.p7e", "plain"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

TEST(EnvelopeWithoutLogin, EncryptionIsRefusedBeforeAnyFileIsOpened) {
  const auto& hsm = testSoftHsm();
  const std::string dir = orvo::testing::makePrivateTempDir("p7e-nologin");
  ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0);
  const std::string out = dir + "/out.p7e";
  EXPECT_EQ(vtEncodeSC((dir + "/missing").c_str(), out.c_str(), "ENC"), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotLoggedIn);
  EXPECT_EQ(vtDecodeSC((dir + "/missing").c_str(), out.c_str(), nullptr, "ENC"), 1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotLoggedIn);
  EXPECT_FALSE(pathExists(out));
  vtFinalize();
}

// Signed files made by openssl cms -sign -nodetach (and openssl smime, the
// PKCS#7 form) give their content, streamed, as openssl cms -verify does;
// the signature is checked on the way with the signer's certificate in the
// file, and a file whose content or signature was changed, or whose signer
// certificate is not in it, gives nothing.
TEST_F(Envelope, SignedFilesGiveTheirContentOnceTheSignatureHolds) {
  const std::string doc = bytes(200000, 11);
  writeFile(file("doc"), doc);
  const std::string signer = " -signer " + pki("ds0.pem") + " -inkey " + pki("ds0.key");
  const std::string second = " -signer " + pki("ds1.pem") + " -inkey " + pki("ds1.key");
  const std::string in = " -in " + shellQuote(file("doc")) + " -out ";
  struct Made {
    const char* name;
    std::string command;
  };
  const Made made[] = {
      {"der", "openssl cms -sign -nodetach -binary -outform DER" + signer},
      {"stream", "openssl cms -sign -nodetach -binary -stream -outform DER" + signer},
      {"sha512-keyid",
       "openssl cms -sign -nodetach -binary -md sha512 -keyid -outform DER" + signer},
      {"noattr", "openssl cms -sign -nodetach -binary -noattr -outform DER" + signer},
      {"pss", "openssl cms -sign -nodetach -binary -outform DER" + signer +
                  " -keyopt rsa_padding_mode:pss"},
      {"two", "openssl cms -sign -nodetach -binary -outform DER" + signer + second},
      {"pkcs7", "openssl smime -sign -nodetach -binary -outform DER" + signer},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    const std::string p7m = file(std::string(m.name) + ".p7m");
    ASSERT_EQ(run(m.command + in + shellQuote(p7m)), 0);
    ASSERT_EQ(run("openssl cms -verify -noverify -binary -inform DER -in " + shellQuote(p7m) +
                  " -out " + shellQuote(file("theirs")) + " 2>/dev/null"),
              0);
    ::unlink(file("plain").c_str());
    ASSERT_EQ(decodeSigned(p7m, file("plain")), 0) << vtErrorText() << " " << vtErrorDetail();
    EXPECT_TRUE(readFile(file("plain")) == doc);
    EXPECT_TRUE(readFile(file("theirs")) == doc);
  }

  // Changed files: openssl refuses each, and so do we.
  const std::string der = readFile(file("der.p7m"));
  const size_t at = der.find(doc.substr(1000, 32));
  ASSERT_NE(at, std::string::npos);
  std::string content = der;
  content[at] = static_cast<char>(content[at] ^ 1);
  writeFile(file("content.p7m"), content);
  std::string signature = der;
  signature[der.size() - 10] = static_cast<char>(signature[der.size() - 10] ^ 1);
  writeFile(file("signature.p7m"), signature);
  ASSERT_EQ(run("openssl cms -sign -nodetach -binary -nocerts -outform DER" + signer + in +
                shellQuote(file("nocerts.p7m"))),
            0);
  ASSERT_EQ(run("openssl cms -sign -binary -outform DER" + signer + in +
                shellQuote(file("detached.p7s"))),
            0);
  for (const char* name : {"content.p7m", "signature.p7m", "nocerts.p7m", "detached.p7s"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(run("openssl cms -verify -noverify -binary -inform DER -in " +
                  shellQuote(file(name)) + " -out /dev/null 2>/dev/null"),
              0);
    writeFile(file("kept"), "old content");
    EXPECT_EQ(decodeSigned(file(name), file("kept")), 1);
    EXPECT_EQ(vtGetLastError(), vt::err::kSignatureCheck) << vtErrorDetail();
    EXPECT_EQ(readFile(file("kept")), "old content");
  }

  // A detached signature with its document given apart.
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    const std::string p7s = readFile(file("detached.p7s"));
    vt::env::MemorySource source(p7s);
    const std::string given = right ? doc : doc.substr(1);
    vt::env::MemorySource data(given);
    auto stream = vtDataDecodeSC(source, p7s.size(), nullptr, &data, "", "detached.p7s");
    ASSERT_TRUE(stream) << vtErrorDetail();
    std::string got;
    std::vector<char> buf(100000);
    ssize_t n;
    while ((n = stream->read(buf.data(), buf.size())) > 0) got.append(buf.data(), n);
    EXPECT_EQ(n, right ? 0 : -1);
    if (right)
      EXPECT_TRUE(got == doc);
    else
      EXPECT_EQ(vtGetLastError(), vt::err::kSignatureCheck);
  }
}

// A file that holds nothing enciphered is not "deciphered": a signed p7m
// named .p7e is told for what it is, with the verifier's verdict on its
// signature (revocation aside) in the words the document window uses, and
// why it is not valid; another kind the verifier knows by its kind; nothing
// is written and the old output stays.
TEST_F(Envelope, AFileWithNothingEncipheredIsToldForWhatItIsAndNothingIsWritten) {
  orvo::testing::trustTestRoot();
  writeFile(file("doc"), "documento firmato, non cifrato\n");
  ASSERT_EQ(run("openssl cms -sign -cades -nodetach -binary -md sha256 -outform DER -signer " +
                pki("ds0.pem") + " -inkey " + pki("ds0.key") + " -in " +
                shellQuote(file("doc")) + " -out " + shellQuote(file("signed.p7e"))),
            0);
  std::string broken = readFile(file("signed.p7e"));
  broken[broken.size() - 10] = static_cast<char>(broken[broken.size() - 10] ^ 1);
  writeFile(file("broken.p7e"), broken);
  writeFile(file("doc.pdf.p7e"), "%PDF-1.4\n" + std::string(200, ' ') + "\n%%EOF\n");
  struct Case {
    const char* name;
    int64_t code;
    const char* said;     // in the detail
    const char* verdict;  // in the detail: the verifier's, for a signed file
  };
  const Case cases[] = {
      {"signed.p7e", vt::err::kDecrypt, "firmato (p7m), non cifrato",
       "(esito della verifica: Firma CAdES OK, revoca non verificata): nessun file scritto"},
      {"broken.p7e", vt::err::kDecrypt, "firmato (p7m), non cifrato",
       "(esito della verifica: Firma CAdES Non Valida, motivo: "},
      {"doc.pdf.p7e", vt::err::kCmsLoad, "un documento PDF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vtCheckEnvelope(file(c.name).c_str()), 1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    writeFile(file("kept"), "old content");
    ::unlink(file("fresh").c_str());
    EXPECT_EQ(vtDecodeSC(file(c.name).c_str(), file("kept").c_str(), nullptr, ""), 1);
    EXPECT_EQ(vtDecodeSC(file(c.name).c_str(), file("fresh").c_str(), nullptr, ""), 1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    const std::string detail = vtErrorDetail();
    EXPECT_NE(detail.find(c.said), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.verdict), std::string::npos) << detail;
    // Wholly in Italian: none of the command line's English words.
    for (const char* english : {"not valid", "revocation", "signer \"", ": KO"})
      EXPECT_EQ(detail.find(english), std::string::npos) << english << " in " << detail;
    EXPECT_EQ(readFile(file("kept")), "old content");
    EXPECT_FALSE(pathExists(file("fresh")));
  }
  // The verdict is the verifier's: "OK" only where it says so.
  vtCheckEnvelope(file("broken.p7e").c_str());
  EXPECT_EQ(std::string(vtErrorDetail()).find(" OK"), std::string::npos);
}

// Signed and enveloped data: no openssl command writes it, so
// testing/cms/sae.py builds it from parts openssl makes (the content key
// wrapped by openssl pkeyutl -encrypt, the content encrypted by openssl enc
// -des-ede3-cbc, the signer's signature made by openssl dgst -sign). The card
// key opens it and the content comes out once the signature holds.
TEST_F(Envelope, SignedAndEnvelopedDataOpensWithTheCardKeyAndItsSignatureHolds) {
  const std::string doc = bytes(100000, 13);
  writeFile(file("doc"), doc);
  const std::string sae = orvo::testing::python() + " " + shellQuote(orvo::testing::sourceDir() + "/testing/cms/sae.py");
  auto make = [&](const std::string& recipient, const std::string& outputs) {
    return run(sae + " " + shellQuote(file("doc")) + " " + recipient + " " +
               pki("ds0.pem") + " " + pki("ds0.key") + outputs);
  };
  const char* forms[] = {"der", "ber", "der-noattr", "ber-noattr"};
  std::string outputs;
  for (const char* form : forms) outputs += " " + shellQuote(std::string(form) + ":" + file(form));
  ASSERT_EQ(make(pki("enc.pem"), outputs), 0);
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    ::unlink(file("plain").c_str());
    ASSERT_EQ(vtDecodeSC(file(form).c_str(), file("plain").c_str(), nullptr, ""), 0)
        << vtErrorText() << " " << vtErrorDetail();
    EXPECT_TRUE(readFile(file("plain")) == doc);
  }
  ASSERT_EQ(vtDecodeSC(file("der").c_str(), file("plain").c_str(), nullptr, "ENC"), 0)
      << vtErrorText() << " " << vtErrorDetail();
  EXPECT_TRUE(readFile(file("plain")) == doc);
  // The signature changed; a file for a certificate the token has no
  // key-encipherment key for; the card key of another certificate asked for.
  std::string bad = readFile(file("der"));
  bad[bad.size() - 5] = static_cast<char>(bad[bad.size() - 5] ^ 1);
  writeFile(file("badsig.p7"), bad);
  ASSERT_EQ(make(pki("ds0.pem"), " der:" + shellQuote(file("ds0.p7"))), 0);
  struct Case {
    const char* name;
    const char* keyId;
    int64_t code;
  };
  for (const Case c :
       {Case{"badsig.p7", "", vt::err::kSignatureCheck}, Case{"ds0.p7", "", vt::err::kDecrypt},
        Case{"der", "ENC2", vt::err::kDecrypt}}) {
    SCOPED_TRACE(c.name);
    writeFile(file("kept"), "old content");
    EXPECT_EQ(vtDecodeSC(file(c.name).c_str(), file("kept").c_str(), nullptr, c.keyId), 1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    EXPECT_EQ(readFile(file("kept")), "old content");
  }
}

// Two key-encipherment certificates, ENC and ENC2, on the token seen through
// p11shim, in the module's object order and in the reverse one: decryption
// by the layer and by the facade always takes the key whose certificate the
// envelope names (issuer and serial, or subject key identifier), whichever
// certificate the token lists last. An envelope for no key-encipherment
// certificate of the token is "not a recipient".
TEST(EnvelopeFacade, DecryptionTakesTheKeyTheEnvelopeNamesInEitherObjectOrder) {
  const auto& hsm = testSoftHsm();
  ASSERT_FALSE(secondEncipherment().empty());
  const std::string dir = orvo::testing::makePrivateTempDir("p7e-order");
  const std::string enc2 = secondEncipherment() + "/enc2.pem";
  struct Envelope {
    std::string name, recipient, options;
  };
  const Envelope envelopes[] = {{"enc", testPki().path("enc.pem"), ""},
                                {"enc2", enc2, ""},
                                {"enc2-keyid", enc2, "-keyid"},
                                {"ds0", testPki().path("ds0.pem"), ""}};
  for (const auto& e : envelopes) {
    writeFile(dir + "/" + e.name, "per " + e.name);
    ASSERT_EQ(run("openssl cms -encrypt -binary -outform DER -des3 " + e.options + " -in " +
                  shellQuote(dir + "/" + e.name) + " -out " +
                  shellQuote(dir + "/" + e.name + ".p7e") + " " + shellQuote(e.recipient)),
              0);
  }
  setenv("ORVO_P11SHIM_MODULE", hsm.module.c_str(), 1);
  // The shim reads the order at each search: it changes within a session.
  auto order = [](int i) {
    if (i % 2)
      setenv("ORVO_P11SHIM_REVERSE_FIND", "1", 1);
    else
      unsetenv("ORVO_P11SHIM_REVERSE_FIND");
  };
  bool seen[2] = {false, false};  // ENC listed after ENC2, before it
  ASSERT_EQ(vtInitialize(nullptr, P11SHIM_PATH, 0), 0) << vtErrorText();
  ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    order(i);
    std::string last;
    ASSERT_EQ(FindEncipherCKAID(last), 0);
    ASSERT_TRUE(last == "ENC" || last == "ENC2") << last;
    seen[last == "ENC2"] = true;
    // ENC's envelope and one of ENC2's each run; the stranger's in the
    // first two.
    std::vector<std::string> names = {"enc", i % 4 < 2 ? "enc2" : "enc2-keyid"};
    if (i < 2) names.push_back("ds0");
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const std::string out = dir + "/" + name + ".out";
      ::unlink(out.c_str());
      const int r = vtDecodeSC((dir + "/" + name + ".p7e").c_str(), out.c_str(), nullptr, "");
      if (name == "ds0") {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(vtGetLastError(), vt::err::kDecrypt) << vtErrorDetail();
        EXPECT_FALSE(pathExists(out));
      } else {
        EXPECT_EQ(r, 0) << vtErrorText() << " " << vtErrorDetail();
        EXPECT_EQ(readFile(out), "per " + name);
      }
    }
  }
  vtFinalize();
  // The facade, in both orders, with either certificate's envelope.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    order(i);
    const std::string name = i < 2 ? "enc" : "enc2-keyid";
    const std::string out = dir + "/facade.out";
    ::unlink(out.c_str());
    EXPECT_EQ(SignUtilities::decryptDocument(dir + "/" + name + ".p7e", out, secret(hsm.userPin),
                                             P11SHIM_PATH),
              0);
    EXPECT_EQ(readFile(out), "per " + name);
  }
  unsetenv("ORVO_P11SHIM_REVERSE_FIND");
  unsetenv("ORVO_P11SHIM_MODULE");
  EXPECT_TRUE(seen[0] && seen[1]);  // both orders were met
}

// The reader on bytes in memory: lengths that lie are refused, never read
// past.
TEST(EnvelopeReader, RefusesLengthsThatDoNotFit) {
  const std::string key(256, 'k');
  const std::string prefix = vt::env::envelopePrefix(
      std::string("\x30\x06\x30\x00\x02\x02\x10\x02", 8), key, std::string(8, 'i'), 16);
  const std::string whole = prefix + std::string(16, 'c');
  struct Case {
    std::string bytes;
    bool ok;
  };
  std::string longer = whole;
  longer[prefix.size() - 1] = 17;  // content claims more than there is
  const Case cases[] = {{whole, true},   {whole.substr(0, whole.size() - 1), false},
                        {longer, false}, {whole + "x", false},
                        {"", false},     {std::string("\x30\x80", 2), false}};
  for (const auto& c : cases) {
    vt::env::MemorySource src(c.bytes);
    vt::env::Reader reader(src);
    vt::env::Head head;
    bool ok = reader.head(head) == vt::env::Fault::kNone;
    std::string content;
    char buf[5];
    ssize_t n = 0;
    while (ok && (n = reader.content(buf, sizeof buf)) > 0) content.append(buf, n);
    ok = ok && n == 0;
    EXPECT_EQ(ok, c.ok) << c.bytes.size();
    if (ok) {
      EXPECT_EQ(content, std::string(16, 'c'));
      ASSERT_EQ(head.recipients.size(), 1u);
      EXPECT_EQ(head.recipients[0].encryptedKey, key);
    }
  }
}

}  // namespace
