/*
 * Signs files and hashes with keys on a SoftHSM token or in a scripted PKCS#11 module, then judges
 * the results with the openssl command line, libcrypto and byte comparisons. In the token tests a
 * fixture opens and logs in a session, the test writes its input into a private folder, signs it
 * and verifies the output, and the session is closed again. The helper tests run without a
 * session, and the fake-module tests open and close their own. Error codes are read straight after
 * the call they belong to, since a later call may replace them. In address-sanitizer builds,
 * allocation hooks also record the largest block requested while an envelope is being extended.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fake_module.h"
#include "testsupport.h"
#include "vtCms.h"
#include "vtCrypto.h"

#if defined(__SANITIZE_ADDRESS__)
#include <atomic>

// From the sanitizer runtime (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*,
                                                                            size_t),
                                                         void (*onFree)(const volatile void*));

namespace {
// The largest block allocated while watching: a file held whole shows up as
// one block of its size.
std::atomic<bool> g_watching{false};
// Set back to zero before each watched call, so that one case cannot inherit the peak of another.
// Both variables are atomic because an allocation may come from any thread.
std::atomic<size_t> g_largest{0};
}  // namespace

// Runs inside the allocator, so it must not allocate or log: that would enter the hook again.
extern "C" void watchAllocation(const volatile void*, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into `seen`, and the size is then compared afresh.
  // With `seen` at 100 and a size of 300, another thread storing 500 makes the exchange fail; 300
  // is not above 500, so the loop ends and the larger value stays.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
// The hooks are installed as a pair, so the release side needs a function even though nothing is
// recorded there.
extern "C" void watchRelease(const volatile void*) {}
#endif

namespace {

using orvo::testing::pathExists;
using orvo::testing::readFile;
using orvo::testing::writeFile;

using orvo::testing::run;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;

// SHA-256 algorithm identifiers with explicit NULL parameters in a printed envelope.
int sha256WithNull(const std::string& printed) {
  int n = 0;
  const std::string sha256 = "algorithm: sha256 (2.16.840.1.101.3.4.2.1)\n";
  // Stepping one character past each match keeps the search from finding the same one for ever.
  for (size_t at = 0; (at = printed.find(sha256, at)) != std::string::npos; ++at) {
    // The indentation is skipped because it differs with the depth of the structure. The 15 is the
    // length of "parameter: NULL".
    size_t next = printed.find_first_not_of(' ', at + sha256.size());
    if (printed.compare(next, 15, "parameter: NULL") == 0) ++n;
  }
  return n;
}

// A logged-in session on the SoftHSM test token.
class SoftHsmSigning : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so a session
  // that was opened without a login is closed too.
  void SetUp() override {
    const auto& hsm = testSoftHsm();
    dir_ = orvo::testing::makePrivateTempDir("sign");
    ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
  }
  // Needed after every test: the library refuses a second vtInitialize while a session is open, so
  // a session left behind would fail the next SetUp.
  void TearDown() override { vtFinalize(); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // openssl cms -verify against the test root; returns the exit status.
  int verify(const std::string& p7m, const std::string& extra, std::string* out = nullptr,
             const char* cades = "-cades", const char* caFile = "root.pem") {
    // With `-cades` openssl also demands and checks the signing-certificate attribute, so
    // envelopes without one have to pass an empty string. `-binary` keeps openssl from converting
    // line ends, which would change the bytes that were signed.
    std::string cmd = std::string("openssl cms -verify ") + cades + " -binary -inform DER -in '" +
                      p7m + "' -CAfile '" + testPki().path(caFile) + "' " + extra + " 2>&1";
    std::string output;
    int rc = run(cmd, &output);
    if (out) *out = output;
    return rc;
  }

  // The exit status is dropped, so a failed command looks like a text with nothing in it. A check
  // that something is absent should stand beside one that something is present, as in the detached
  // test.
  std::string print(const std::string& p7m) {
    std::string out;
    run("openssl cms -cmsout -print -inform DER -in '" + p7m + "'", &out);
    return out;
  }

  std::string dir_;
};

TEST_F(SoftHsmSigning, AttachedEnvelopeVerifiesWithTheCadesAttributes) {
  std::string doc = "Contratto di prova\n";
  // Since 7 and 256 share no factor, 2000 steps run through all 256 byte values, zero and line
  // ends among them. Any text conversion on the way would change the content.
  for (int i = 0; i < 2000; ++i) doc += static_cast<char>(i * 7);  // binary bytes too
  writeFile(file("doc.bin"), doc);
  ASSERT_EQ(vtSignFile("DS0", file("doc.bin").c_str(), file("doc.bin.p7m").c_str()), 0)
      << vtErrorText();
  std::string log;
  ASSERT_EQ(verify(file("doc.bin.p7m"), "-out '" + file("content") + "'", &log), 0) << log;
  EXPECT_EQ(readFile(file("content")), doc);

  std::string printed = print(file("doc.bin.p7m"));
  for (const char* attr :
       {"messageDigest", "contentType", "signingTime", "id-smime-aa-signingCertificateV2"})
    EXPECT_NE(printed.find(attr), std::string::npos) << attr;
  // SHA-256 with explicit NULL parameters, one signer.
  // In digestAlgorithms and in the signer info.
  EXPECT_EQ(sha256WithNull(printed), 2);
}

TEST_F(SoftHsmSigning, SigningCertificateV2HashesTheSignerCertificate) {
  writeFile(file("a.txt"), "x");
  ASSERT_EQ(vtSignFile("DS0", file("a.txt").c_str(), file("a.p7m").c_str()), 0);
  // certHash = SHA-256 of the certificate DER; no hashAlgorithm field.
  std::string certDer = readFile(testPki().path("ds0.der"));
  unsigned char hash[32];
  unsigned int n = 0;
  EVP_Digest(certDer.data(), certDer.size(), hash, &n, EVP_sha256(), nullptr);
  // In DER, 0x04 is the OCTET STRING tag and 0x20 its length of 32. Looking for the header
  // together with the hash finds the encoded field and not just the bare digest.
  std::string essCertId =
      std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(hash), 32);
  std::string p7m = readFile(file("a.p7m"));
  auto at = p7m.find(essCertId);
  ASSERT_NE(at, std::string::npos);
  // ESSCertIDv2 opens with the hash: no hashAlgorithm before it.
  EXPECT_EQ(static_cast<unsigned char>(p7m[at - 2]), 0x30);
}

TEST_F(SoftHsmSigning, DetachedSignatureHasNoContentAndNoSigningTime) {
  writeFile(file("doc.pdf"), "%PDF-1.4 not really\n");
  ASSERT_EQ(vtSignFileDetached("DS0", file("doc.pdf").c_str(), file("doc.p7s").c_str()), 0);
  std::string log;
  // The envelope carries no content, so openssl has to be given the original file. The default
  // `-cades` still applies: a detached signature must have the signing-certificate attribute even
  // though it lacks a signing time.
  EXPECT_EQ(verify(file("doc.p7s"), "-content '" + file("doc.pdf") + "' -out /dev/null", &log), 0)
      << log;
  std::string printed = print(file("doc.p7s"));
  EXPECT_EQ(printed.find("signingTime"), std::string::npos);
  EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos);
  // The switch is back off for the next attached signature.
  ASSERT_EQ(vtSignFile("DS0", file("doc.pdf").c_str(), file("doc.p7m").c_str()), 0);
  EXPECT_NE(print(file("doc.p7m")).find("signingTime"), std::string::npos);
}

TEST_F(SoftHsmSigning, FixedSigningTimeText) {
  writeFile(file("t.txt"), "t");
  // Reads as year 12, month 03, day 01, 10:00:00 UTC. openssl prints the day in two columns, hence
  // the two spaces before the 1 in the expected text.
  vtSetSigningTimeText("120301100000Z");
  vtUseSigningTimeText(true);
  int r = vtSignFile("DS0", file("t.txt").c_str(), file("t.p7m").c_str());
  // Switched off before the result is asserted. The setting outlives the call, and a failing
  // ASSERT would leave the test with the fixed time still on for the ones after it.
  vtUseSigningTimeText(false);
  ASSERT_EQ(r, 0);
  EXPECT_NE(print(file("t.p7m")).find("UTCTIME:Mar  1 10:00:00 2012 GMT"), std::string::npos);
}

// A fixed signing time is written only when it reads as the UTCTime the
// verifier reads (RFC 5280 4.1.2.5.1: YYMMDDHHMMSSZ, a date that exists):
// any other text signs nothing, never a signature our own verifier would
// refuse for its signingTime.
TEST_F(SoftHsmSigning, FixedSigningTimeTextMustBeAUtcTime) {
  writeFile(file("t.txt"), "t");
  // In order: 30 February, month 13, hour 24, second 60, no seconds, a lower-case z, an offset in
  // place of Z, a four-digit year, and a valid time followed by a space.
  for (const char* text : {"120230100000Z", "121301100000Z", "120301240000Z", "120301100060Z", "1203011000Z",
                           "120301100000z", "120301100000+0100", "20120301100000Z", "120301100000Z "}) {
    SCOPED_TRACE(text);
    ::unlink(file("t.p7m").c_str());
    vtSetSigningTimeText(text);
    vtUseSigningTimeText(true);
    const int r = vtSignFile("DS0", file("t.txt").c_str(), file("t.p7m").c_str());
    vtUseSigningTimeText(false);
    EXPECT_NE(r, 0);
    // This proves something only because the output is unlinked at the start of each round.
    EXPECT_NE(::access(file("t.p7m").c_str(), F_OK), 0);
  }
}

TEST_F(SoftHsmSigning, RefusalsLeaveNoOutputAndKeepAnOldOne) {
  writeFile(file("in.txt"), "content");
  writeFile(file("out.p7m"), "old");
  struct Case {
    const char* keyId;
    const char* input;
    int64_t code;
  };
  const std::string missing = file("missing.txt");
  const Case cases[] = {
      {"EXP", "in.txt", 0x9000003B},   // expired signer, refused before signing
      {"NOPE", "in.txt", 0x90000062},  // no key with that id
      {"DS0", nullptr, 0x90000019},    // input cannot be read
  };
  for (const auto& c : cases) {
    // A null input in the table selects the path of a file that was never created.
    std::string in = c.input ? file(c.input) : missing;
    EXPECT_NE(vtSignFile(c.keyId, in.c_str(), file("out.p7m").c_str()), 0) << c.keyId;
    EXPECT_EQ(vtGetLastError(), c.code) << c.keyId;
    EXPECT_EQ(readFile(file("out.p7m")), "old");
  }
  // An output folder that does not exist: nothing written, the code says so.
  EXPECT_NE(vtSignFile("DS0", file("in.txt").c_str(), file("no/such/dir/out.p7m").c_str()), 0);
  EXPECT_EQ(vtGetLastError(), 0x9000006D);
  std::string listing;
  // `-a` is needed because the names searched for begin with a dot, which a plain listing hides.
  // The listing covers the folder in which the three refused calls above had their output.
  run("ls -a '" + dir_ + "'", &listing);
  EXPECT_EQ(listing.find(".out.p7m."), std::string::npos) << listing;
}

TEST_F(SoftHsmSigning, KeyLookupWalksAllKeysAndMatchesWholeIds) {
  // More than eight private keys on the token: every one is seen.
  for (const char* id : {"DS0", "CNS0", "R3072", "R1024", "FAR"}) {
    unsigned char hash[32] = {1, 2, 3};
    std::string sig;
    // Only a positive length is asked for, because the keys differ in size and the return value is
    // the length of the signature.
    EXPECT_GT(vtSignHash(id, hash, 32, sig, "SHA256"), 0) << id << " " << vtErrorText();
  }
  unsigned char hash[32] = {};
  std::string sig;
  // A prefix of a real id is not that id.
  EXPECT_EQ(vtSignHash("DS", hash, 32, sig, "SHA256"), -1);
  // vtSignHash reports an unknown key as 1000, while vtSignFile gives 0x90000062 for the same
  // cause. The two codes are not interchangeable.
  EXPECT_EQ(vtGetLastError(), 1000);
  EXPECT_EQ(vtSignHash("DS0X", hash, 32, sig, "SHA256"), -1);
  EXPECT_EQ(vtGetLastError(), 1000);
}

TEST_F(SoftHsmSigning, SignatureFitsTheKeyAndVerifies) {
  unsigned char hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<unsigned char>(i);
  std::string sig;
  // An RSA signature is as long as the modulus: 3072 / 8 = 384. A buffer sized for 2048-bit keys
  // would not hold it.
  ASSERT_EQ(vtSignHash("R3072", hash, 32, sig, "SHA256"), 384);  // beyond 256 bytes
  FILE* f = std::fopen(testPki().path("rsa3072.pem").c_str(), "r");
  ASSERT_TRUE(f);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // The key is borrowed from the certificate: it must not be freed here, and `x` has to live until
  // the verification is done.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Naming the digest makes the check expect a SHA-256 DigestInfo around the hash inside the
  // padding. A signature over the bare 32 bytes would fail.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            hash, 32),
            1);
  EVP_PKEY_CTX_free(ctx);
  X509_free(x);
}

TEST_F(SoftHsmSigning, NonRepudiationCertificatesAndReading) {
  // The starting text shows whether the call writes the id at all: it is among the values refused
  // below.
  std::string id = "untouched";
  ASSERT_EQ(ReadAllCerts(id), 0);
  // Several certificates carry nonRepudiation; one of them is taken.
  for (const char* notSigning : {"CNS0", "ENC", "NKU", "untouched"}) EXPECT_NE(id, notSigning);
  std::string der, pem;
  long n = vtReadCertificate("DER", "DS0", der);
  EXPECT_EQ(n, static_cast<long>(der.size()));
  EXPECT_EQ(der, readFile(testPki().path("ds0.der")));
  n = vtReadCertificate("PEM", "DS0", pem);
  EXPECT_EQ(n, static_cast<long>(pem.size()));
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(vtReadCertificate("DER", "NOPE", der), -1);
  EXPECT_EQ(vtGetLastError(), 0x9000004C);
}

TEST_F(SoftHsmSigning, AddSignerKeepsTheFirstSignerBytes) {
  writeFile(file("doc.txt"), "documento");
  ASSERT_EQ(vtSignFile("DS0", file("doc.txt").c_str(), file("doc.p7m").c_str()), 0);
  std::string before = readFile(file("doc.p7m"));
  // Without a separate content file the envelope is taken as attached, and the result replaces the
  // file that was read. That is why its earlier bytes were saved first.
  ASSERT_EQ(vtAddSigner("FAR", file("doc.p7m").c_str(), nullptr), 0) << vtErrorText();
  std::string after = readFile(file("doc.p7m"));
  std::string log;
  EXPECT_EQ(verify(file("doc.p7m"), "-out /dev/null", &log), 0) << log;
  EXPECT_NE(print(file("doc.p7m")).find("signerInfos:"), std::string::npos);
  // The first signer info is carried over byte for byte.
  std::string firstSignature = before.substr(before.size() - 256);
  // The searched piece is the last 256 bytes of the old envelope. The signature value closes a
  // signer info that has no unsigned attributes, and a 2048-bit key gives 2048 / 8 = 256 bytes.
  EXPECT_NE(after.find(firstSignature), std::string::npos);
  std::string printed = print(file("doc.p7m"));
  size_t signers = 0;
  for (size_t at = 0; (at = printed.find("signatureAlgorithm:", at)) != std::string::npos; ++at)
    ++signers;
  // Each signer info prints this label once, so the count is the number of signers.
  EXPECT_EQ(signers, 2u);
  // SHA-256 is listed once in digestAlgorithms, then once per signer.
  EXPECT_EQ(sha256WithNull(printed), 3);

  // A Base64 (PEM body) signed file is read through a decode and written back as DER.
  std::string b64;
  ASSERT_EQ(vtBufferToBase64(reinterpret_cast<const unsigned char*>(before.data()), before.size(),
                             b64, "e"),
            0);
  writeFile(file("b64.p7m"), b64);
  ASSERT_EQ(vtAddSigner("DS0", file("b64.p7m").c_str(), nullptr), 0) << vtErrorText();
  // 0x30 is the SEQUENCE tag that opens a DER envelope. Had the file stayed Base64, its first
  // character would be 'M', which is what a leading 0x30 encodes to.
  EXPECT_EQ(static_cast<unsigned char>(readFile(file("b64.p7m"))[0]), 0x30);
  EXPECT_EQ(verify(file("b64.p7m"), "-out /dev/null", &log), 0) << log;

  // A detached signature gets a further signer over the separate content.
  ASSERT_EQ(vtSignFileDetached("DS0", file("doc.txt").c_str(), file("doc.p7s").c_str()), 0);
  // A detached envelope holds nothing to digest, so the content file has to be passed for the new
  // signer.
  ASSERT_EQ(vtAddSigner("FAR", file("doc.p7s").c_str(), file("doc.txt").c_str()), 0);
  EXPECT_EQ(verify(file("doc.p7s"), "-content '" + file("doc.txt") + "' -out /dev/null", &log), 0)
      << log;

  // Not a signed file at all: refused, file untouched.
  writeFile(file("junk.p7m"), "not a signature");
  EXPECT_NE(vtAddSigner("DS0", file("junk.p7m").c_str(), nullptr), 0);
  EXPECT_EQ(readFile(file("junk.p7m")), "not a signature");
}

// A further signer and a counter-signature are added with the envelope
// copied in pieces: no block as large as the file is allocated, and the
// result still verifies with its content.
TEST_F(SoftHsmSigning, SignersAreAddedWithoutHoldingTheFileInMemory) {
  // The signature to counter-sign is judged by the verifier over the test CAs.
  orvo::testing::trustTestRoot();
#if defined(__SANITIZE_ADDRESS__)
  // Static, so the hooks are installed once per process even if the test is repeated. The
  // installer returns 0 when it cannot add them, and the test is then skipped.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(watchAllocation, watchRelease) != 0;
  if (!installed) GTEST_SKIP() << "allocation hooks not available";
  // 24 MiB, or 25,165,824 bytes. The limit checked below is a quarter of that, 6,291,456: ample
  // for working buffers, yet far below the size of the file.
  const size_t size = 24u << 20;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
  writeFile(file("big.txt"), content);
  content.clear();
  // clear() alone keeps the string's capacity; this asks for the memory to be given back.
  content.shrink_to_fit();
  std::string ds0;
  ASSERT_GT(vtReadCertificate("DER", "DS0", ds0), 0);
  const std::string far = readFile(testPki().path("far.pem"));
  const std::string p7m = file("big.p7m");
  struct Case {
    const char* what;
    std::function<int()> add;
  };
  const Case cases[] = {
      {"further signer", [&] { return vtAddSigner("DS0", p7m.c_str(), nullptr); }},
      {"counter-signature",
       [&] {
         // DS0 signs over the FAR signature that is already in the envelope. Input and output are
         // the same path, so the counter-signed envelope replaces the one read.
         return vtCounterSignFile(reinterpret_cast<const unsigned char*>(ds0.data()), ds0.size(),
                                  "DS0", p7m.c_str(), p7m.c_str(),
                                  reinterpret_cast<const unsigned char*>(far.data()), far.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts from a new envelope signed by FAR alone, so the counter-signature case
    // does not see the signer added in the round before.
    ASSERT_EQ(vtSignFile("FAR", file("big.txt").c_str(), p7m.c_str()), 0) << vtErrorText();
    g_largest = 0;
    // Only the call under test is watched. Verification and readFile come after the switch is off,
    // because readFile loads the whole content and would break the limit by itself.
    g_watching = true;
    const int r = c.add();
    g_watching = false;
    ASSERT_EQ(r, 0) << vtErrorText() << vtErrorDetail();
    EXPECT_LT(g_largest.load(), size / 4) << "a block near the size of the file was allocated";
    std::string log;
    EXPECT_EQ(verify(p7m, "-out '" + file("big.out") + "'", &log), 0) << log;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 24 MiB.
    EXPECT_TRUE(readFile(file("big.out")) == readFile(file("big.txt")));
  }
  // Looks at the envelope left by the last round, so the counter-signature has to remain the last
  // entry in the table.
  EXPECT_NE(print(p7m).find("countersignature"), std::string::npos);
#else
  GTEST_SKIP() << "allocations are watched in sanitizer builds";
#endif
}

TEST_F(SoftHsmSigning, AddSignerToAForeignStreamedEnvelope) {
  // openssl's streamed output uses indefinite lengths and a constructed
  // OCTET STRING; the existing signer must stay valid next to ours.
  writeFile(file("doc.txt"), std::string(3000, 'q'));
  const auto& pki = testPki();
  // `-nodetach` puts the content into the envelope, so vtAddSigner below needs no separate content
  // file.
  ASSERT_EQ(run("openssl cms -sign -stream -nodetach -binary -md sha256 -outform DER -in '" +
                file("doc.txt") + "' -signer '" + pki.path("ds1.pem") + "' -inkey '" +
                pki.path("ds1.key") + "' -out '" + file("foreign.p7m") + "'"),
            0);
  ASSERT_EQ(vtAddSigner("DS0", file("foreign.p7m").c_str(), nullptr), 0) << vtErrorText();
  std::string log;
  // The foreign signer has no signing-certificate attribute: plain CMS check.
  EXPECT_EQ(verify(file("foreign.p7m"), "-out '" + file("content") + "'", &log, "", "chain.pem"), 0)
      << log;
  EXPECT_EQ(readFile(file("content")), std::string(3000, 'q'));
}

TEST(SigningHelpers, SignerInfoFromAReadySignature) {
  FILE* f = std::fopen(testPki().path("ds0.pem").c_str(), "r");
  ASSERT_TRUE(f);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  // Four arbitrary bytes are enough, as the call stores the signature it is given without checking
  // it against the certificate.
  const unsigned char sig[4] = {1, 2, 3, 4};
  ASSERT_EQ(vtSetSignerInfo(si, x, EVP_ripemd160(), sig, sizeof sig), 1);
  // RIPEMD-160 is recorded with the combined digest-and-RSA identifier, whereas SHA-256 below gets
  // plain rsaEncryption. The choice depends on the digest passed in.
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_ripemd160WithRSA);
  // Filling the same object again must replace the earlier values. The signature length of 4
  // checked below would be 8 if the second one were appended.
  ASSERT_EQ(vtSetSignerInfo(si, x, EVP_sha256(), sig, sizeof sig), 1);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha256);
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
  EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
  EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(x)), 0);
  EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(x)), 0);
  EXPECT_EQ(ASN1_STRING_length(si->enc_digest), 4);
  PKCS7_SIGNER_INFO_free(si);
  X509_free(x);
}

TEST(SigningHelpers, DigestBase64AndFormats) {
  std::string dir = orvo::testing::makePrivateTempDir("helpers");
  writeFile(dir + "/empty", "");
  std::string out;
  ASSERT_EQ(vtDigest((dir + "/empty").c_str(), nullptr, 0, "SHA256", out, "HEX"), 0);
  // The well-known SHA-256 of no input at all: an empty file is a valid input and not an error.
  EXPECT_EQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(vtDigest(nullptr, reinterpret_cast<const unsigned char*>("abc"), 3, "SHA1", out, "BIN"),
            0);
  EXPECT_EQ(out.size(), 20u);
  ASSERT_EQ(
      vtDigest(nullptr, reinterpret_cast<const unsigned char*>("abc"), 3, "RIPEMD160", out, "HEX"),
      0);
  EXPECT_EQ(out, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  vtClearLastError();
  // Format names are case-sensitive. This refusal comes back as the return value and leaves the
  // last error at 0, while the unsupported digest below returns -1 and sets the last error, so
  // callers have to look at both.
  EXPECT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", out, "hex"), 0x90000021);
  EXPECT_EQ(vtGetLastError(), 0);
  EXPECT_EQ(vtDigest(nullptr, nullptr, 0, "MD5", out, "HEX"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000020);

  ASSERT_EQ(vtBufferToBase64(reinterpret_cast<const unsigned char*>("abc"), 3, out, "e"), 0);
  // Even a single short line ends with a line feed, and the decoder below has to accept it.
  EXPECT_EQ(out, "YWJj\n");
  std::string back;
  ASSERT_EQ(
      vtBufferToBase64(reinterpret_cast<const unsigned char*>(out.data()), out.size(), back, "D"),
      0);
  EXPECT_EQ(back, "abc");
  EXPECT_EQ(vtBufferToBase64(reinterpret_cast<const unsigned char*>("abc"), 3, out, "x"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000021);
  std::string big(100, 'z');
  ASSERT_EQ(
      vtBufferToBase64(reinterpret_cast<const unsigned char*>(big.data()), big.size(), out, "E"),
      0);
  // 100 bytes make 34 groups of four, or 136 characters, split into lines of 64, 64 and 8. The
  // first line feed therefore stands at index 64.
  EXPECT_EQ(out.find('\n'), 64u);  // 64-character lines

  ASSERT_EQ(vtBase64File((dir + "/empty").c_str(), (dir + "/e.b64").c_str(), "e"), 0);
  writeFile(dir + "/p", big);
  ASSERT_EQ(vtBase64File((dir + "/p").c_str(), (dir + "/p.b64").c_str(), "e"), 0);
  ASSERT_EQ(vtBase64File((dir + "/p.b64").c_str(), (dir + "/p.out").c_str(), "d"), 0);
  EXPECT_EQ(readFile(dir + "/p.out"), big);
  EXPECT_EQ(vtBase64File((dir + "/nope").c_str(), (dir + "/x").c_str(), "e"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000008);

  EXPECT_EQ(vtFormatCode("PKCS12"), 3);
  // "12" is not a short form of "PKCS12": the two have different codes. An unknown name gives 0.
  EXPECT_EQ(vtFormatCode("12"), 5);
  EXPECT_EQ(vtFormatCode("DER"), 1);
  EXPECT_EQ(vtFormatCode("x"), 0);
  EXPECT_EQ(FileSize((dir + "/p").c_str()), 100);
  // A missing file gives 0, just as an empty one would, so this result alone does not tell them
  // apart.
  EXPECT_EQ(FileSize((dir + "/nope").c_str()), 0);

  std::string pem = readFile(testPki().path("ds0.pem")), der;
  ASSERT_EQ(ConvertFormat(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), der,
                          "PEM", "DER"),
            0);
  EXPECT_EQ(der, readFile(testPki().path("ds0.der")));
  EXPECT_EQ(ConvertFormat(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), der,
                          "PEM", "NET"),
            -1);
}

TEST(SigningHelpers, CertificateValidityComparesWholeUtcTimes) {
  EXPECT_EQ(vtCheckCertificateValidity(readFile(testPki().path("ds0.pem")).c_str()), 0);
  EXPECT_EQ(vtCheckCertificateValidity(readFile(testPki().path("far.pem")).c_str()), 0);
  EXPECT_EQ(vtCheckCertificateValidity(readFile(testPki().path("expired.pem")).c_str()), -1);
  // Text that is no certificate returns -1 just as an expired one does; the error code says which
  // it was.
  EXPECT_EQ(vtCheckCertificateValidity("garbage"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000037);
}

TEST(SigningHelpers, DigestInfoForms) {
  unsigned char hash[32] = {};
  unsigned char out[128];
  size_t n = 0;
  ASSERT_TRUE(vtDigestInfo(hash, 32, out, sizeof out, n, "SHA256"));
  // The outer header takes 2 bytes, the algorithm 2 + 13 and the hash 2 + 32, which makes 51. The
  // 0x31 at index 1 is the 49 bytes after the outer header, and the 0x0D is the 13 of the
  // algorithm's identifier and NULL.
  EXPECT_EQ(n, 51u);
  EXPECT_EQ(out[0], 0x30);
  EXPECT_EQ(out[1], 0x31);
  EXPECT_EQ(out[2], 0x30);
  EXPECT_EQ(out[3], 0x0D);
  ASSERT_TRUE(vtDigestInfo(hash, 20, out, sizeof out, n, "SHA1"));
  EXPECT_EQ(n, 35u);
  // The last byte of SHA-1's identifier, which fills indexes 6 to 10. RIPEMD-160 gives the same
  // total of 35 bytes, so only the identifier, checked at 6 and 7 below, tells the two forms
  // apart.
  EXPECT_EQ(out[10], 0x1A);
  ASSERT_TRUE(vtDigestInfo(hash, 20, out, sizeof out, n, "RIPEMD160"));
  EXPECT_EQ(n, 35u);
  EXPECT_EQ(out[6], 0x2B);
  EXPECT_EQ(out[7], 0x24);
  EXPECT_FALSE(vtDigestInfo(hash, 32, out, 40, n, "SHA256"));  // no room
}

// Failures a real token cannot show, through the scriptable module.
TEST(SigningFake, FailuresAreReported) {
  const std::string pki = testPki().dir;
  struct Case {
    std::string extra;
    const char* keyId;
    int64_t code;
    bool signAsked;
  };
  // Ids in the script are the hexadecimal bytes of the name: 445330 is "DS0" and 455850 is "EXP".
  // In a pair starting at object 0 the private key is object 1, the one that the first case
  // forbids to sign.
  const Case cases[] = {
      // Key found but not allowed to sign.
      {FakeModule::keyPair(0, 0, pki, "ds0", "445330") + "slot.0.object.1.sign = no\n", "DS0",
       CKR_KEY_FUNCTION_NOT_PERMITTED, true},
      // A certificate without its private key.
      {"slot.0.object.0.class = cert\nslot.0.object.0.file = " + pki +
           "/ds0.pem\nslot.0.object.0.id = 445330\n",
       "DS0", 0x90000062, false},
      // The search itself fails.
      {FakeModule::keyPair(0, 0, pki, "ds0", "445330") + "fail.C_FindObjects = CKR_DEVICE_ERROR\n",
       "DS0", CKR_DEVICE_ERROR, false},
      // Expired signer: refused before the card is asked to sign.
      {FakeModule::keyPair(0, 0, pki, "expired", "455850"), "EXP", 0x9000003B, false},
  };
  std::string dir = orvo::testing::makePrivateTempDir("fake");
  writeFile(dir + "/in", "data");
  for (const auto& c : cases) {
    FakeModule fake("slot.0.id = 1\n" + c.extra);
    ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin("12345678"), 0);
    EXPECT_NE(vtSignFile(c.keyId, (dir + "/in").c_str(), (dir + "/out").c_str()), 0);
    EXPECT_EQ(vtGetLastError(), c.code) << c.extra;
    // Shows how far the call got. Only the key without permission reaches the signing request; the
    // other cases must be refused before it.
    EXPECT_EQ(fake.called("C_SignInit"), c.signAsked) << c.extra;
    EXPECT_FALSE(pathExists(dir + "/out"));
    // Closes the session while this round's module still exists, and lets the next round's
    // vtInitialize succeed.
    vtFinalize();
  }
}

TEST(SigningFake, NinthKeyIsFound) {
  const std::string pki = testPki().dir;
  std::string script = "slot.0.id = 1\n";
  const char* names[] = {"cns0",       "enc",     "far",     "serial16",
                         "nokeyusage", "rsa1024", "rsa3072", "ds1"};
  int m = 0;
  for (const char* n : names) {
    // Each object gets its index as a two-digit hexadecimal id, 00 to 07, so none of these eight
    // can match "DS0".
    script += "slot.0.object." + std::to_string(m) + ".class = privkey\nslot.0.object." +
              std::to_string(m) + ".file = " + pki + "/" + n + ".key\nslot.0.object." +
              std::to_string(m) + ".id = 0" + std::to_string(m) + "\n";
    ++m;
  }
  // `m` is 8 by now, so the wanted pair follows the eight other private keys. A search that
  // stopped after one batch of eight would miss it.
  script += FakeModule::keyPair(0, m, pki, "ds0", "445330");
  FakeModule fake(script);
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  ASSERT_EQ(vtLogin("12345678"), 0);
  unsigned char hash[32] = {};
  std::string sig;
  // 256 bytes is the length for a 2048-bit key, so the 1024-bit and 3072-bit keys in the list
  // cannot have made this signature.
  EXPECT_EQ(vtSignHash("DS0", hash, 32, sig, "SHA256"), 256) << vtErrorText();
  vtFinalize();
}

}  // namespace
