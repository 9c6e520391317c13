// Signing and encrypting with PKCS#12 files made by openssl (default,
// -legacy, -nokeys) and by a small helper (a CA certificate first), judged
// by openssl cms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "testsupport.h"
#include "vtErrors.h"
#include "vtCrypto.h"
#include "vtP12.h"

namespace {

using orvo::testing::pathExists;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::writeFile;

// Gives back an object the caller must free with its own type's function. The memory BIO reads
// straight from the string's bytes without copying them, so `pem` has to outlive `bio`. Text that
// does not parse yields null, which caFirst checks for all three objects in one place.
template <typename T>
T* readPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  const std::string pem = readFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* out = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return out;
}

// A PKCS#12 whose first certificate is the root CA's (no localKeyID), then
// DS0's with the key's localKeyID, then the key; MAC over "segreto".
bool caFirst(const std::string& path) {
  X509* root = readPem<X509>(testPki().path("root.pem"), PEM_read_bio_X509);
  X509* ds0 = readPem<X509>(testPki().path("ds0.pem"), PEM_read_bio_X509);
  EVP_PKEY* key = readPem<EVP_PKEY>(testPki().path("ds0.key"), PEM_read_bio_PrivateKey);
  STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  const unsigned char id[] = {1, 2, 3, 4};
  // PKCS12_add_cert creates the stack on the first call and appends after that, so the root lands
  // ahead of DS0. Code that took the first certificate would therefore pick the CA's. Null from
  // any step stops the later ones, and control still reaches the cleanup.
  bool ok = root && ds0 && key && PKCS12_add_cert(&certs, root);
  PKCS12_SAFEBAG* mine = ok ? PKCS12_add_cert(&certs, ds0) : nullptr;
  PKCS12_SAFEBAG* keyBag =
      mine ? PKCS12_add_key(&keys, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, "segreto")
           : nullptr;
  // The same four bytes on the certificate bag and the key bag are what ties the two together. The
  // -1 in PKCS12_add_safe packs each safe without encryption; the key keeps its own, because its
  // bag was already encrypted with the password above.
  ok = keyBag && PKCS12_add_localkeyid(mine, const_cast<unsigned char*>(id), 4) &&
       PKCS12_add_localkeyid(keyBag, const_cast<unsigned char*>(id), 4) &&
       PKCS12_add_safe(&safes, certs, -1, 0, "segreto") &&
       PKCS12_add_safe(&safes, keys, -1, 0, "segreto");
  PKCS12* p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
  ok = p12 && PKCS12_set_mac(p12, "segreto", -1, nullptr, 0, 0, nullptr);
  unsigned char* der = nullptr;
  // With `der` null, i2d_PKCS12 allocates the buffer itself, which is why it is released with
  // OPENSSL_free. A count of zero or less means failure: no file is written and the function
  // returns false.
  const int n = ok ? i2d_PKCS12(p12, &der) : 0;
  if (n > 0) writeFile(path, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  PKCS12_free(p12);
  // The packing calls encode the stacks rather than take them over, so all three still belong to
  // this function. The free functions accept null, which lets a run that stopped halfway share
  // this path.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
  X509_free(root);
  X509_free(ds0);
  EVP_PKEY_free(key);
  return n > 0;
}

// The PKCS#12 files are made once for the whole suite and shared through the static `dir_`. Tests
// add their outputs to the same folder, so a new test should pick names that no other test checks
// for absence.
class P12 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = orvo::testing::makePrivateTempDir("p12");
    const std::string export_ = "openssl pkcs12 -export -passout pass:segreto -in " +
                                pki("ds0.pem") + " -inkey " + pki("ds0.key") + " -certfile " +
                                pki("root.pem");
    ASSERT_EQ(run(export_ + " -out " + file("default.p12")), 0);
    ASSERT_EQ(run(export_ + " -legacy -out " + file("legacy.p12") + " 2>&1"), 0);
    ASSERT_EQ(run("openssl pkcs12 -export -nokeys -passout pass:segreto -in " + pki("enc.pem") +
                  " -out " + file("nokeys.p12")),
              0);
    ASSERT_TRUE(caFirst(file("cafirst.p12")));
    writeFile(file("doc.txt"), "contenuto firmato con il file PKCS#12\n");
  }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  // The result is already quoted for the shell and fits only into a command line. Code that opens
  // the file itself needs testPki().path() instead.
  static std::string pki(const std::string& name) { return shellQuote(testPki().path(name)); }

  static std::string dir_;
};
std::string P12::dir_;

TEST_F(P12, SignedFilesVerifyWithTheKeysOwnCertificate) {
  for (const char* p12 : {"default.p12", "legacy.p12", "cafirst.p12"}) {
    SCOPED_TRACE(p12);
    const std::string out = file(std::string(p12) + ".p7m");
    ASSERT_EQ(vtSignp12(file(p12).c_str(), "segreto", file("doc.txt").c_str(), out.c_str()), 0)
        << vtErrorText() << " " << vtErrorDetail();
    std::string log;
    // `-signer` makes openssl write out the certificate it matched to the signature. For
    // cafirst.p12 this shows that the key's certificate was used and not the root that comes
    // first.
    ASSERT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(out) + " -CAfile " +
                      pki("root.pem") + " -out " + shellQuote(file("content")) + " -signer " +
                      shellQuote(file("signer.pem")) + " 2>&1",
                  &log),
              0)
        << log;
    EXPECT_EQ(readFile(file("content")), readFile(file("doc.txt")));
    std::string signer, ds0;
    // Fingerprints compare the certificates themselves, whatever text surrounds them in the PEM
    // files.
    run("openssl x509 -in " + shellQuote(file("signer.pem")) + " -noout -fingerprint", &signer);
    run("openssl x509 -in " + pki("ds0.pem") + " -noout -fingerprint", &ds0);
    EXPECT_EQ(signer, ds0);
    std::string printed;
    ASSERT_EQ(run("openssl cms -cmsout -print -inform DER -in " + shellQuote(out), &printed), 0);
    // These strings follow openssl's printed layout, spaces and line breaks included. Together
    // they fix the signer info's form: SHA-1, no signed attributes, so the signature covers the
    // content directly, and version 1, which CMS uses when the signer is named by issuer and
    // serial number.
    EXPECT_NE(printed.find("digestAlgorithm: \n          algorithm: sha1"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("signedAttrs:\n          <ABSENT>"), std::string::npos);
    EXPECT_NE(printed.find("signatureAlgorithm: \n          algorithm: rsaEncryption"),
              std::string::npos);
    EXPECT_NE(printed.find("signerInfos:\n        version: 1"), std::string::npos);
  }
}

TEST_F(P12, FailuresWriteNothing) {
  writeFile(file("kept"), "old");
  // A file far larger than any PKCS#12 (sparse: it takes no disk) is refused
  // by its size, not read.
  writeFile(file("huge.p12"), "");
  // The braces make the shifted value an off_t; a plain int could not be shifted by 41. The file's
  // apparent size becomes 2 TiB.
  ASSERT_EQ(::truncate(file("huge.p12").c_str(), off_t{1} << 41), 0);
  struct Case {
    std::string p12, password, input;
    int64_t code;
  };
  // Several causes share a code: a missing document, a missing PKCS#12 and an oversized one all
  // give kInputOpen. A file that exists but is no PKCS#12 gives kOutputFileOpen, whatever that
  // name suggests.
  const Case cases[] = {
      {"default.p12", "sbagliata", "doc.txt", vt::err::kPasswordRead},
      {"legacy.p12", "sbagliata", "doc.txt", vt::err::kPasswordRead},
      {"default.p12", "segreto", "missing.txt", vt::err::kInputOpen},
      {"missing.p12", "segreto", "doc.txt", vt::err::kInputOpen},
      {"doc.txt", "segreto", "doc.txt", vt::err::kOutputFileOpen},
      {"nokeys.p12", "segreto", "doc.txt", vt::err::kPrivateKeyMissing},
      {"huge.p12", "segreto", "doc.txt", vt::err::kInputOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p12 + " " + c.password + " " + c.input);
    EXPECT_EQ(vtSignp12(file(c.p12).c_str(), c.password.c_str(), file(c.input).c_str(),
                        file("fresh").c_str()),
              -1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    EXPECT_FALSE(pathExists(file("fresh")));
    // The same failure again, now onto an existing file, which must keep its old text. The error
    // code is checked before this call because a second failure sets it anew.
    EXPECT_EQ(vtSignp12(file(c.p12).c_str(), c.password.c_str(), file(c.input).c_str(),
                        file("kept").c_str()),
              -1);
    EXPECT_EQ(readFile(file("kept")), "old");
  }
}

TEST_F(P12, EncryptsForTheClientCertificate) {
  ASSERT_EQ(vtEncodeP12(file("doc.txt").c_str(), file("doc.p7e").c_str(),
                        file("default.p12").c_str(), "segreto"),
            0)
      << vtErrorText();
  // Decrypting with DS0's key proves that the recipient was taken from the PKCS#12, since
  // vtEncodeP12 is given no certificate of its own.
  ASSERT_EQ(run("openssl cms -decrypt -binary -inform DER -in " + shellQuote(file("doc.p7e")) +
                " -recip " + pki("ds0.pem") + " -inkey " + pki("ds0.key") + " -out " +
                shellQuote(file("back"))),
            0);
  EXPECT_EQ(readFile(file("back")), readFile(file("doc.txt")));
  // Without a localKeyID no certificate is a client one.
  EXPECT_EQ(vtEncodeP12(file("doc.txt").c_str(), file("none.p7e").c_str(),
                        file("nokeys.p12").c_str(), "segreto"),
            -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCertificateRead);
  EXPECT_FALSE(pathExists(file("none.p7e")));
  EXPECT_EQ(vtEncodeP12(file("doc.txt").c_str(), file("none.p7e").c_str(),
                        file("default.p12").c_str(), "sbagliata"),
            -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kPasswordRead);
}

TEST_F(P12, DumpNamesEachCertificate) {
  const std::string der = readFile(file("cafirst.p12"));
  // d2i_PKCS12 moves the pointer it is given past the bytes it has read, so it gets this separate
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p12, nullptr);
  struct Case {
    int flags;
    bool root, ds0, key;
  };
  // By the expected results, 0x1 drops the key and 0x2 the certificates. Adding 0x8 to 0x1 leaves
  // only DS0, which has a localKeyID, and adding 0x10 leaves only the root, which has none.
  const Case cases[] = {{0x0, true, true, true},
                        {0x1, true, true, false},
                        {0x2, false, false, true},
                        {0x9, false, true, false},
                        {0x11, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(vtP12DumpSafes(out, p12, "segreto", 7, c.flags, "segreto"), 1);
    char* text = nullptr;
    // `text` points into the BIO's own buffer, so the dump is copied into a string before the BIO
    // is freed.
    const long n = BIO_get_mem_data(out, &text);
    const std::string dump(text, static_cast<size_t>(n));
    BIO_free(out);
    EXPECT_EQ(dump.find("subject=/C=IT/O=Orvo Test/CN=Orvo Test Root CA\n") != std::string::npos,
              c.root);
    // The root issued both itself and DS0, so this issuer line is due when either is dumped; only
    // the subject line above tells them apart. The match also requires the PEM block to follow the
    // issuer directly.
    EXPECT_EQ(
        dump.find("issuer=/C=IT/O=Orvo Test/CN=Orvo Test Root CA\n-----BEGIN") != std::string::npos,
        c.root || c.ds0);
    EXPECT_EQ(dump.find("PRIVATE KEY-----") != std::string::npos, c.key);
  }
  PKCS12_free(p12);
}

}  // namespace
