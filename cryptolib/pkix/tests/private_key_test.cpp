// PKCS#8 PrivateKeyInfo and EncryptedPrivateKeyInfo against openssl's
// encodings of the test PKI's keys, their PEM files, and hostile containers
// made with `openssl asn1parse -genconf`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Attributes.h"
#include "Buffer.h"
#include "Key.h"
#include "PrivateKeyInfo.h"
#include "TestUtil.h"
#include "testsupport.h"

using testutil::Bytes;
using testutil::HeapText;
using testutil::hex;

namespace {

const std::string& dir() {
  static const std::string d = orvo::testing::makePrivateTempDir("pkcs8");
  return d;
}

std::string at(const std::string& name) { return dir() + "/" + name; }

std::string q(const std::string& s) { return orvo::testing::shellQuote(s); }

const char* kLegacy = " -provider legacy -provider default";

// Runs an openssl command line (prefix "openssl " added) that must succeed.
void openssl(const std::string& args) {
  ASSERT_EQ(orvo::testing::run("openssl " + args + " 2>/dev/null"), 0) << args;
}

Bytes fileBytes(const std::string& path) { return testutil::readFile(path); }

// DER made by `openssl asn1parse -genconf` from a configuration text.
Bytes generated(const std::string& name, const std::string& conf) {
  testutil::writeText(at(name + ".cnf"), conf);
  EXPECT_EQ(orvo::testing::run("openssl asn1parse -genconf " + q(at(name + ".cnf")) + " -out " +
                               q(at(name + ".der")) + " -noout >/dev/null 2>&1"),
            0)
      << conf;
  return fileBytes(at(name + ".der"));
}

std::string hexRun(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes encoded(const PrivateKeyInfo& info) {
  Buffer b;
  info.encode(&b);
  EXPECT_EQ(info.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

Bytes encoded(const EncryptedPrivateKeyInfo& info) {
  Buffer b;
  info.encode(&b);
  EXPECT_EQ(info.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

Bytes keyEncoding(const Key& key) {
  Buffer b;
  key.encode(&b);
  return testutil::content(b);
}

// A decoded PrivateKeyInfo with the key it made (freed with it).
struct Decoded {
  std::unique_ptr<PrivateKeyInfo> info = std::make_unique<PrivateKeyInfo>();
  std::unique_ptr<Key> key;
  bool ok = false;
};

Decoded decodeInfo(const Bytes& der) {
  Decoded d;
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  d.ok = d.info->decode(&b) != 0;
  if (d.ok) {
    EXPECT_EQ(b.getPosition(), b.getLength());
    d.key.reset(d.info->getPrivateKey());
  } else {
    EXPECT_EQ(d.info->getPrivateKey(), nullptr) << "a failed decode keeps no key";
  }
  return d;
}

bool decodesEncrypted(const Bytes& der, EncryptedPrivateKeyInfo* out = nullptr) {
  EncryptedPrivateKeyInfo local;
  EncryptedPrivateKeyInfo* info = out ? out : &local;
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  return info->decode(&b) != 0 && b.getPosition() == b.getLength();
}

// The test PKI's keys as openssl writes them.
struct OpensslKey {
  std::string name;
  Bytes pkcs8;  // pkcs8 -topk8 -nocrypt -outform DER
  Bytes pkcs1;  // rsa -traditional -outform DER
};

const std::vector<OpensslKey>& opensslKeys() {
  static const std::vector<OpensslKey> keys = [] {
    std::vector<OpensslKey> v;
    const auto& pki = orvo::testing::testPki();
    for (const char* name : {"ds0", "rsa1024", "rsa3072"}) {
      const std::string key = pki.path(std::string(name) + ".key");
      const std::string p8 = at(std::string(name) + ".p8"), p1 = at(std::string(name) + ".p1");
      openssl("pkcs8 -topk8 -nocrypt -in " + q(key) + " -outform DER -out " + q(p8));
      openssl("rsa -traditional -in " + q(key) + " -outform DER -out " + q(p1));
      v.push_back({name, fileBytes(p8), fileBytes(p1)});
    }
    return v;
  }();
  return keys;
}

// ------------------------------------------------------------- PrivateKeyInfo

TEST(PrivateKeyInfo, OpensslKeysDecodeToTheirValuesAndEncodeBackByteForByte) {
  for (const auto& k : opensslKeys()) {
    SCOPED_TRACE(k.name);
    Decoded d = decodeInfo(k.pkcs8);
    ASSERT_TRUE(d.ok);
    ASSERT_NE(d.key, nullptr);
    EXPECT_EQ(d.key->getKeyKind(), kKeyRsaPrivate);
    EXPECT_EQ(HeapText(d.info->getPrivateKeyAlgorithm()).str(), "1.2.840.113549.1.1.1");
    // All nine values, as openssl's PKCS#1 form holds them.
    EXPECT_EQ(hex(keyEncoding(*d.key)), hex(k.pkcs1));
    EXPECT_EQ(hex(encoded(*d.info)), hex(k.pkcs8));

    // A container built from the key writes openssl's bytes too.
    PrivateKeyInfo built;
    built.setPrivateKeyAlgorithm("1.2.840.113549.1.1.1");
    built.setPrivateKey(d.key.get());
    EXPECT_EQ(hex(encoded(built)), hex(k.pkcs8));
  }
}

TEST(PrivateKeyInfo, ModulusMatchesOpensslsText) {
  const auto& k = opensslKeys().front();
  std::string out;
  ASSERT_EQ(
      orvo::testing::run(
          "openssl rsa -noout -modulus -in " + q(orvo::testing::testPki().path("ds0.key")), &out),
      0);
  Decoded d = decodeInfo(k.pkcs8);
  ASSERT_TRUE(d.ok);
  auto* rsa = static_cast<RSAPrivateKey*>(d.key.get());
  std::unique_ptr<BigInteger> n(rsa->getModulus());
  uint32_t len = rsa->getModulusLength();
  std::vector<uint8_t> bytes(len);
  Buffer b;
  n->encode(&b);
  Bytes der = testutil::content(b);
  // INTEGER header, then a leading zero for a high first bit.
  size_t skip = der.size() - len;
  EXPECT_EQ("Modulus=" + hexRun(Bytes(der.begin() + static_cast<long>(skip), der.end())) + "\n",
            out);
}

TEST(PrivateKeyInfo, AttributesComeBackByteForByte) {
  const auto& k = opensslKeys().front();
  const std::string keyHex = hexRun(k.pkcs1);
  const Bytes der = generated("attrs",
                              "asn1=SEQUENCE:pki\n[pki]\nv=INTEGER:0\nalg=SEQUENCE:alg\n"
                              "key=FORMAT:HEX,OCTETSTRING:" +
                                  keyHex +
                                  "\nattrs=IMPLICIT:0,SET:attrs\n"
                                  "[alg]\noid=OID:rsaEncryption\nnull=NULL\n"
                                  "[attrs]\na=SEQUENCE:attr\n"
                                  "[attr]\ntype=OID:1.2.840.113549.1.9.20\nvalues=SET:vals\n"
                                  "[vals]\nv=BMPSTRING:Firma\n");
  ASSERT_FALSE(der.empty());
  Decoded d = decodeInfo(der);
  ASSERT_TRUE(d.ok);
  std::unique_ptr<AttributeSet> attrs(d.info->getAttributes());
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(attrs->getCount(), 1);
  EXPECT_EQ(hex(encoded(*d.info)), hex(der));
  std::unique_ptr<PrivateKeyInfo> copy(d.info->clone());
  EXPECT_EQ(copy->getPrivateKey(), nullptr) << "RSA private keys are never copied";
  std::unique_ptr<AttributeSet> copied(copy->getAttributes());
  ASSERT_NE(copied, nullptr);

  // The same container then reads a key without attributes: it has none,
  // and writes back that key's bytes.
  Buffer plain;
  plain.setData(k.pkcs8.data(), static_cast<uint32_t>(k.pkcs8.size()));
  ASSERT_TRUE(d.info->decode(&plain));
  std::unique_ptr<Key> second(d.info->getPrivateKey());
  std::unique_ptr<AttributeSet> left(d.info->getAttributes());
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(hex(encoded(*d.info)), hex(k.pkcs8));
}

TEST(PrivateKeyInfo, DesKeysTravelInTheirOwnEncoding) {
  const uint8_t key24[24] = {1,  2,  4,  7,  8,  11, 13, 14, 16, 19, 21, 22,
                             25, 26, 28, 31, 32, 35, 37, 38, 41, 42, 44, 47};
  const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  DES3Key des3(key24, iv);
  PrivateKeyInfo info;
  info.setPrivateKeyAlgorithm("1.2.840.113549.3.7");
  info.setPrivateKey(&des3);
  const Bytes der = encoded(info);
  Decoded d = decodeInfo(der);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.key->getKeyKind(), kKeyDes3);
  EXPECT_EQ(hex(keyEncoding(*d.key)), hex(keyEncoding(des3)));
  std::unique_ptr<PrivateKeyInfo> copy(d.info->clone());
  std::unique_ptr<Key> copiedKey(copy->getPrivateKey());
  ASSERT_NE(copiedKey, nullptr);
  EXPECT_EQ(hex(encoded(*copy)), hex(der));
}

// Hostile PKCS#8 PrivateKeyInfo records: which decode and which are refused.
TEST(PrivateKeyInfo, HostileContainersAreRefusedWithoutLeaks) {
  const auto& k = opensslKeys()[1];
  const std::string keyHex = hexRun(k.pkcs1);
  const std::string rsaAlg = "[alg]\noid=OID:rsaEncryption\nnull=NULL\n";
  auto pki = [&](const std::string& version, const std::string& alg, const std::string& key,
                 const std::string& extra, const std::string& sections) {
    return "asn1=SEQUENCE:pki\n[pki]\nv=INTEGER:" + version + "\nalg=SEQUENCE:alg\nkey=" + key +
           "\n" + extra + alg + sections;
  };
  const std::string octets = "FORMAT:HEX,OCTETSTRING:" + keyHex;
  struct Case {
    const char* name;
    std::string conf;
    bool decodes;
  } cases[] = {
      {"plain", pki("0", rsaAlg, octets, "", ""), true},
      {"dsa", pki("0", "[alg]\noid=OID:1.2.840.10040.4.1\nnull=NULL\n", octets, "", ""), false},
      {"ec", pki("0", "[alg]\noid=OID:id-ecPublicKey\ncurve=OID:prime256v1\n", octets, "", ""),
       false},
      {"octets one longer", pki("0", rsaAlg, "FORMAT:HEX,OCTETSTRING:" + keyHex + "00", "", ""),
       false},
      {"octets one shorter",
       pki("0", rsaAlg, "FORMAT:HEX,OCTETSTRING:" + keyHex.substr(0, keyHex.size() - 2), "", ""),
       false},
      {"element after the data", pki("0", rsaAlg, octets, "after=INTEGER:5\n", ""), false},
      {"public key of version 2",
       pki("1", rsaAlg, octets, "pub=IMPLICIT:1,FORMAT:HEX,BITSTRING:0011\n", ""), true},
      {"public key of version 1",
       pki("0", rsaAlg, octets, "pub=IMPLICIT:1,FORMAT:HEX,BITSTRING:0011\n", ""), false},
      {"version 2", pki("2", rsaAlg, octets, "", ""), false},
      {"version -1", pki("-1", rsaAlg, octets, "", ""), false},
      {"bit string key", pki("0", rsaAlg, "FORMAT:HEX,BITSTRING:" + keyHex, "", ""), false},
      {"empty key", pki("0", rsaAlg, "OCTETSTRING:", "", ""), false},
      {"attributes then junk",
       pki("0", rsaAlg, octets, "attrs=IMPLICIT:0,SET:attrs\nafter=NULL\n",
           "[attrs]\na=SEQUENCE:attr\n[attr]\nt=OID:1.2.3\nv=SET:vals\n[vals]\nx=NULL\n"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = generated("hostile", c.conf);
    ASSERT_FALSE(der.empty());
    Decoded d = decodeInfo(der);
    EXPECT_EQ(d.ok, c.decodes);
  }
  // Cut anywhere, the record is refused.
  const Bytes& good = k.pkcs8;
  for (size_t n : {size_t{0}, size_t{1}, size_t{10}, good.size() / 2, good.size() - 1}) {
    Decoded d = decodeInfo(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    EXPECT_FALSE(d.ok) << n;
  }
}

TEST(PrivateKeyInfo, DestroyingTheContainerLeavesTheKey) {
  Decoded d = decodeInfo(opensslKeys().front().pkcs8);
  ASSERT_TRUE(d.ok);
  d.info.reset();
  EXPECT_EQ(keyEncoding(*d.key), opensslKeys().front().pkcs1);
}

// --------------------------------------------------------------------- PEM

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(PrivateKeyInfoPem, SavedFilePassesOpensslAndHoldsThePkcs1Key) {
  const auto& k = opensslKeys().front();
  Decoded d = decodeInfo(k.pkcs8);
  ASSERT_TRUE(d.ok);
  d.info->setVersion(1);  // a version-1 container still writes a two-prime key
  const std::string path = at("saved.pem");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Buffer scratch;
  EXPECT_EQ(d.info->savePem(fd, &scratch), 255);
  ::close(fd);
  EXPECT_EQ(scratch.getLength(), 0u) << "the scratch buffer is wiped";
  const std::string text = orvo::testing::readFile(path);
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u) << text;
  std::string out;
  EXPECT_EQ(orvo::testing::run("openssl rsa -check -noout -in " + q(path), &out), 0);
  EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
  openssl("rsa -in " + q(path) + " -traditional -outform DER -out " + q(at("saved.der")));
  EXPECT_EQ(hex(fileBytes(at("saved.der"))), hex(k.pkcs1));

  // And it reads back as an RSA key with the rsaEncryption algorithm.
  PrivateKeyInfo loaded;
  fd = openRead(path);
  EXPECT_EQ(loaded.loadPem(fd, &scratch), 255);
  ::close(fd);
  std::unique_ptr<Key> key(loaded.getPrivateKey());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(hex(keyEncoding(*key)), hex(k.pkcs1));
  EXPECT_EQ(HeapText(loaded.getPrivateKeyAlgorithm()).str(), "1.2.840.113549.1.1.1");
}

TEST(PrivateKeyInfoPem, ReadsOpensslsTraditionalFileAndRefusesBrokenOnes) {
  const auto& k = opensslKeys().front();
  const std::string key = orvo::testing::testPki().path("ds0.key");
  openssl("rsa -traditional -in " + q(key) + " -out " + q(at("trad.pem")));
  openssl("rsa -traditional -aes128 -passout pass:segreto -in " + q(key) + " -out " +
          q(at("enc.pem")));
  const std::string trad = orvo::testing::readFile(at("trad.pem"));
  orvo::testing::writeFile(at("noend.pem"), trad.substr(0, trad.find("-----END")));
  std::string relabelled = trad;
  for (std::string from : {"BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY"}) {
    const size_t pos = relabelled.find(from);
    relabelled.replace(pos, from.size(),
                       from.substr(0, 4) == "BEGI" ? "BEGIN PRIVATE KEY" : "END PRIVATE KEY");
  }
  orvo::testing::writeFile(at("relabelled.pem"), relabelled);

  struct Case {
    const char* file;
    bool loads;
  } cases[] = {
      {"trad.pem", true}, {"enc.pem", false}, {"noend.pem", false}, {"relabelled.pem", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PrivateKeyInfo info;
    Buffer scratch;
    int fd = openRead(at(c.file));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.loadPem(fd, &scratch) != 0, c.loads);
    ::close(fd);
    EXPECT_EQ(scratch.getLength(), 0u);
    std::unique_ptr<Key> loaded(info.getPrivateKey());
    EXPECT_EQ(loaded != nullptr, c.loads);
    if (loaded) {
      EXPECT_EQ(hex(keyEncoding(*loaded)), hex(k.pkcs1));
    }
  }

  // Without "RSA" in the label, the key already in the container reads it.
  RSAPrivateKey mine;
  PrivateKeyInfo info;
  info.setPrivateKey(&mine);
  Buffer scratch;
  int fd = openRead(at("relabelled.pem"));
  EXPECT_EQ(info.loadPem(fd, &scratch), 255);
  ::close(fd);
  EXPECT_EQ(info.getPrivateKey(), &mine);
  EXPECT_EQ(hex(keyEncoding(mine)), hex(k.pkcs1));
}

// --------------------------------------------------- EncryptedPrivateKeyInfo

const char* const kV1Forms[] = {"PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-SHA1-RC2-40",
                                "PBE-SHA1-RC2-128", "PBE-MD5-DES"};

TEST(EncryptedPrivateKeyInfo, OpensslsV1FormsDecodeAndEncodeBackByteForByte) {
  const std::string key = orvo::testing::testPki().path("rsa1024.key");
  for (const char* form : kV1Forms) {
    SCOPED_TRACE(form);
    const std::string out = at(std::string(form) + ".der");
    openssl(std::string("pkcs8 -topk8 -v1 ") + form + " -iter 2048 -passout pass:segreto -in " +
            q(key) + " -outform DER -out " + q(out) + kLegacy);
    const Bytes der = fileBytes(out);
    EncryptedPrivateKeyInfo info;
    ASSERT_TRUE(decodesEncrypted(der, &info));
    EXPECT_EQ(hex(encoded(info)), hex(der));
    std::unique_ptr<EncryptedPrivateKeyInfo> copy(info.clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(der));
    std::unique_ptr<AlgorithmParameter> params(info.getEncryptionParameters());
    auto* pbe = dynamic_cast<PBEParameter*>(params.get());
    ASSERT_NE(pbe, nullptr);
    EXPECT_EQ(pbe->getIterationCount(), 2048u);
    EXPECT_EQ(pbe->getSaltLength(), 8u);
    EXPECT_GT(info.getEncryptedDataLength(), 600u);
  }
}

TEST(EncryptedPrivateKeyInfo, HostileContainers) {
  auto epki = [](const std::string& oid, const std::string& salt, const std::string& count,
                 const std::string& data) {
    return "asn1=SEQUENCE:epki\n[epki]\nalg=SEQUENCE:alg\ndata=" + data +
           "\n[alg]\noid=OID:" + oid + "\nparams=SEQUENCE:params\n[params]\nsalt=" +
           (salt.empty() ? "OCTETSTRING:" : "FORMAT:HEX,OCTETSTRING:" + salt) +
           "\ncount=INTEGER:" + count + "\n";
  };
  const std::string oid = "1.2.840.113549.1.12.1.3", salt = "0102030405060708";
  const std::string data = "FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF";
  const std::string salt1000(2000, 'A');
  struct Case {
    const char* name;
    std::string conf;
    bool decodes;
  } cases[] = {
      {"octet string", epki(oid, salt, "2048", data), true},
      {"bit string, 0 unused bits",
       epki(oid, salt, "2048", "FORMAT:HEX,BITSTRING:00112233445566778899AABBCCDDEEFF"), true},
      {"bit string, 3 unused bits", epki(oid, salt, "2048", "FORMAT:BITLIST,BITSTRING:0,1,2,3,4"),
       false},
      {"empty data", epki(oid, salt, "2048", "OCTETSTRING:"), true},
      {"count 0", epki(oid, salt, "0", data), true},
      {"count -1", epki(oid, salt, "-1", data), false},
      {"count 2^31-1", epki(oid, salt, "2147483647", data), true},
      {"salt of 0 bytes", epki(oid, "", "2048", data), true},
      {"salt of 1000 bytes", epki(oid, salt1000, "2048", data), true},
      {"pbeWithSHA1AndDES-CBC", epki("1.2.840.113549.1.5.10", salt, "2048", data), false},
      {"integer data", epki(oid, salt, "2048", "INTEGER:5"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = generated("epki", c.conf);
    ASSERT_FALSE(der.empty());
    EncryptedPrivateKeyInfo info;
    const bool ok = decodesEncrypted(der, &info);
    EXPECT_EQ(ok, c.decodes);
    if (ok && std::string(c.name) == "empty data") {
      EXPECT_EQ(info.getEncryptedData(), nullptr);
      EXPECT_EQ(info.getEncryptedDataLength(), 0u);
    }
  }

  // An element after the data inside the SEQUENCE, and bytes after it.
  Bytes good = generated("epki", epki(oid, salt, "2048", data));
  Bytes inner = good;
  inner.push_back(0x05);
  inner.push_back(0x00);
  inner[1] = static_cast<uint8_t>(inner[1] + 2);
  EXPECT_FALSE(decodesEncrypted(inner));
  Bytes trailing = good;
  trailing.push_back(0x00);
  EXPECT_FALSE(decodesEncrypted(trailing));

  // openssl's default form (PBES2) has no parameter class here.
  openssl("pkcs8 -topk8 -passout pass:segreto -in " +
          q(orvo::testing::testPki().path("rsa1024.key")) + " -outform DER -out " +
          q(at("pbes2.der")));
  EXPECT_FALSE(decodesEncrypted(fileBytes(at("pbes2.der"))));
}

TEST(EncryptedPrivateKeyInfo, PemRoundTripIgnoresTheLabel) {
  const std::string out = at("pem-src.der");
  openssl("pkcs8 -topk8 -v1 PBE-SHA1-3DES -passout pass:segreto -in " +
          q(orvo::testing::testPki().path("rsa1024.key")) + " -outform DER -out " + q(out) +
          kLegacy);
  EncryptedPrivateKeyInfo info;
  ASSERT_TRUE(decodesEncrypted(fileBytes(out), &info));
  const std::string path = at("epki.pem");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Buffer scratch;
  EXPECT_EQ(info.savePem(fd, &scratch), 255);
  ::close(fd);
  const std::string text = orvo::testing::readFile(path);
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u);
  EncryptedPrivateKeyInfo loaded;
  fd = openRead(path);
  EXPECT_EQ(loaded.loadPem(fd, &scratch), 255);
  ::close(fd);
  EXPECT_EQ(hex(encoded(loaded)), hex(fileBytes(out)));

  // openssl's own PEM of the same container ("ENCRYPTED PRIVATE KEY").
  openssl("pkcs8 -topk8 -v1 PBE-SHA1-3DES -passout pass:segreto -in " +
          q(orvo::testing::testPki().path("rsa1024.key")) + " -out " + q(at("osl.pem")) + kLegacy);
  fd = openRead(at("osl.pem"));
  EncryptedPrivateKeyInfo fromOpenssl;
  EXPECT_EQ(fromOpenssl.loadPem(fd, &scratch), 255);
  ::close(fd);
}

}  // namespace
