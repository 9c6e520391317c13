// Certificate signature verdicts through the crypto device over the built-in
// provider and over SoftHSM2: the same answer as `openssl verify` for every
// certificate of the corpus and issuer, and for altered bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CertTestUtil.h"
#include "Certificate.h"
#include "DeviceTestUtil.h"
#include "SoftToken.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

namespace {

using certtest::Bytes;
using certtest::corpus;
using certtest::corpusDer;
using certtest::decodeCertificate;

// Returns nullptr when the certificate does not decode. The key is in the caller's own pointer and
// is used after the certificate it came from is gone.
std::unique_ptr<SubjectPublicKeyInfo> subjectKeyOf(const std::string& name) {
  auto c = decodeCertificate(corpusDer(name));
  return c ? std::unique_ptr<SubjectPublicKeyInfo>(
                 c->getTBSCertificateRef()->getSubjectPublicKeyInfo())
           : nullptr;
}

// -check_ss_sig makes openssl check a self-signed root's signature, which it skips by default;
// -partial_chain lets an intermediate stand as the trusted end, and -no_check_time leaves the
// validity dates out. Only the exact answer, the path followed by ": OK", counts as valid.
bool opensslVerifies(const std::string& dir, const Bytes& der, const std::string& issuer) {
  testutil::writeFile(dir + "/c.der", der);
  return certtest::sh("openssl x509 -inform DER -in '" + dir + "/c.der' -out '" + dir +
                      "/c.pem' && openssl verify -check_ss_sig -no_check_time -partial_chain " +
                      "-CAfile '" + corpus(issuer) + "' '" + dir + "/c.pem'") == dir + "/c.pem: OK";
}

class CertificateOverProviders : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      installSoftToken();
      module = std::make_unique<PKCS11Module>();
    } else {
      module = std::make_unique<PKCS11Module>(devicetest::testSoftHsm().module.c_str());
    }
    ASSERT_EQ(module->C_Initialize(), CKR_OK);
    device = std::make_unique<CryptoDevice>(module.get());
    if (GetParam())
      ASSERT_EQ(device->openSession(0, nullptr, 0), 255);
    else
      ASSERT_EQ(device->openSession(devicetest::slotOf(*device, "Orvo Test"), "12345678", 8), 255);
  }
  // Declared before device, which is built from a raw pointer to it, so that device is destroyed
  // first.
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  std::string dir = orvo::testing::makePrivateTempDir("certs");
};

TEST_P(CertificateOverProviders, VerdictsEqualOpensslAndAlteredBytesFail) {
  const struct {
    const char* cert;
    const char* issuer;
  } cases[] = {{"root.der", "root"},   {"inter.der", "root"},      {"chain-leaf.der", "inter"},
               {"sha1.der", "root"},   {"sha384.der", "root"},     {"sha512.der", "root"},
               {"hb-v1.der", "root"},  {"chain-leaf.der", "root"}, {"sha256.der", "other"},
               {"hb-zero.der", "root"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " by " + c.issuer);
    const Bytes der = corpusDer(c.cert);
    // The table holds no verdicts; openssl gives them here, so a wrong issuer needs no mark.
    const bool valid = opensslVerifies(dir, der, std::string(c.issuer) + ".pem");
    auto key = subjectKeyOf(std::string(c.issuer) + ".der");
    ASSERT_NE(key, nullptr);
    auto cert = decodeCertificate(der);
    ASSERT_NE(cert, nullptr);
    // Both entry points must agree with openssl; != 0 turns their answer into a plain yes or no.
    EXPECT_EQ(cert->verifySignature(device.get(), key.get()) != 0, valid);
    EXPECT_EQ(cert->verifySignatureOverData(device.get(), key.get()) != 0, valid);
    if (!valid) continue;
    // For 900 bytes of DER these would be bytes 300 and 899. The last byte belongs to the
    // signature value, the final field of a certificate. An altered certificate that no longer
    // decodes is passed over, as it can give no verdict.
    for (size_t at : {der.size() / 3, der.size() - 1}) {
      Bytes changed = der;
      changed[at] ^= 0x01;
      auto altered = decodeCertificate(changed);
      if (altered) {
        EXPECT_EQ(altered->verifySignature(device.get(), key.get()), 0) << at;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, CertificateOverProviders, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("BuiltIn") : std::string("SoftHsm");
                         });

}  // namespace
