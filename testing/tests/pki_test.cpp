// The test PKI has the properties other tests rely on.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvo::testing::readFile;
using orvo::testing::testPki;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Cert loadCert(const std::string& name) {
  FILE* f = std::fopen(testPki().path(name).c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

Pkey loadKey(const std::string& name) {
  FILE* f = std::fopen(testPki().path(name).c_str(), "r");
  if (f == nullptr) return nullptr;
  Pkey k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

std::string nameEntry(X509_NAME* name, int nid, int* type = nullptr) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "<missing>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  if (type) *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

int yearOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return tm.tm_year + 1900;
}

enum Issuer { kRoot, kInter };
const long kNoKeyUsage = -1;

struct LeafCase {
  const char* name;
  int bits;
  long keyUsage;  // KU_* bits, kNoKeyUsage when the extension must be absent
  Issuer issuer;
  bool expired;
  bool generalizedNotAfter;
};

const LeafCase kLeaves[] = {
    {"ds0", 2048, KU_NON_REPUDIATION, kRoot, false, false},
    {"cns0", 2048, KU_DIGITAL_SIGNATURE, kRoot, false, false},
    {"enc", 2048, KU_KEY_ENCIPHERMENT, kRoot, false, false},
    {"expired", 2048, KU_NON_REPUDIATION, kRoot, true, false},
    {"far", 2048, KU_NON_REPUDIATION, kRoot, false, true},
    {"serial16", 2048, KU_NON_REPUDIATION, kRoot, false, false},
    {"nokeyusage", 2048, kNoKeyUsage, kRoot, false, false},
    {"rsa1024", 1024, KU_NON_REPUDIATION, kRoot, false, false},
    {"rsa3072", 3072, KU_NON_REPUDIATION, kRoot, false, false},
    {"ds1", 2048, KU_NON_REPUDIATION, kInter, false, false},
};

// Verifies NAME against the root (trusted) and the intermediate (untrusted).
int verify(const std::string& name) {
  Cert root = loadCert("root.pem"), inter = loadCert("inter.pem"), leaf = loadCert(name + ".pem");
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return err;
}

TEST(Pki, LeavesHaveTheirSizesUsagesIssuersAndDates) {
  Cert root = loadCert("root.pem"), inter = loadCert("inter.pem");
  ASSERT_TRUE(root && inter);
  const time_t now = std::time(nullptr);
  for (const auto& c : kLeaves) {
    SCOPED_TRACE(c.name);
    Cert cert = loadCert(std::string(c.name) + ".pem");
    ASSERT_TRUE(cert);
    Pkey key = loadKey(std::string(c.name) + ".key");
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(readFile(testPki().path(std::string(c.name) + ".key"))
                  .rfind("-----BEGIN PRIVATE KEY-----", 0),
              0u)
        << "keys are unencrypted PKCS#8";

    X509* issuer = c.issuer == kRoot ? root.get() : inter.get();
    EXPECT_EQ(X509_check_issued(issuer, cert.get()), X509_V_OK);

    int crit = 0;
    void* ku = X509_get_ext_d2i(cert.get(), NID_key_usage, &crit, nullptr);
    if (c.keyUsage == kNoKeyUsage) {
      EXPECT_EQ(ku, nullptr);
      EXPECT_EQ(crit, -1) << "no keyUsage extension at all";
    } else {
      ASSERT_NE(ku, nullptr);
      EXPECT_EQ(crit, 1) << "keyUsage is critical";
      EXPECT_EQ(static_cast<long>(X509_get_key_usage(cert.get())), c.keyUsage);
    }
    ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(ku));

    const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
    const ASN1_TIME* na = X509_get0_notAfter(cert.get());
    EXPECT_LT(X509_cmp_time(nb, nullptr), 0) << "already valid";
    if (!c.expired) {
      time_t threeDaysAgo = now - 3 * 86400;
      EXPECT_GT(X509_cmp_time(nb, &threeDaysAgo), 0) << "valid from yesterday";
    }
    EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
    if (c.expired) {
      EXPECT_LT(X509_cmp_time(na, nullptr), 0);
      EXPECT_EQ(verify(c.name), X509_V_ERR_CERT_HAS_EXPIRED);
    } else {
      time_t yearsAhead = now + 5L * 365 * 86400;
      EXPECT_GT(X509_cmp_time(na, &yearsAhead), 0) << "valid for years";
      EXPECT_EQ(verify(c.name), X509_V_OK);
    }
    if (c.generalizedNotAfter) {
      EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
      EXPECT_GT(yearOf(na), 2050);
    } else {
      EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_UTCTIME);
    }
  }
}

TEST(Pki, Ds0SubjectHoldsNonLatin1Utf8) {
  Cert cert = loadCert("ds0.pem");
  ASSERT_TRUE(cert);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int type = 0;
  EXPECT_EQ(nameEntry(subject, NID_countryName), "IT");
  EXPECT_EQ(nameEntry(subject, NID_organizationName), "Orvo Test");
  EXPECT_EQ(nameEntry(subject, NID_commonName), "ROSSI MARIO");
  EXPECT_EQ(nameEntry(subject, NID_serialNumber), "TINIT-RSSMRA80A01H501U");
  EXPECT_EQ(nameEntry(subject, NID_givenName, &type), "MARIO ZO\xC3\x8B");  // U+00CB
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(nameEntry(subject, NID_surname, &type), "ROSSI DVO\xC5\x98\xC3\x81K");  // U+0158 U+00C1
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  // Attribute order as written: C, O, CN, serialNumber, GN, SN.
  const int order[] = {NID_countryName,  NID_organizationName, NID_commonName,
                       NID_serialNumber, NID_givenName,        NID_surname};
  ASSERT_EQ(X509_NAME_entry_count(subject), 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i))), order[i]);

  Cert cns = loadCert("cns0.pem");
  ASSERT_TRUE(cns);
  EXPECT_EQ(nameEntry(X509_get_subject_name(cns.get()), NID_commonName), "ROSSI MARIO auth");
}

TEST(Pki, SerialsAndDerForm) {
  Cert s16 = loadCert("serial16.pem");
  ASSERT_TRUE(s16);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(s16.get());
  EXPECT_EQ(ASN1_STRING_length(serial), 16);
  int derLen = i2d_ASN1_INTEGER(serial, nullptr);
  EXPECT_EQ(derLen, 18) << "16 content bytes, no sign padding";

  Cert ds0 = loadCert("ds0.pem");
  ASSERT_TRUE(ds0);
  std::string der = readFile(testPki().path("ds0.der"));
  unsigned char* out = nullptr;
  int len = i2d_X509(ds0.get(), &out);
  ASSERT_GT(len, 0);
  EXPECT_EQ(der, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)));
  OPENSSL_free(out);
}

TEST(Pki, CaCertificatesAndChain) {
  Cert root = loadCert("root.pem"), inter = loadCert("inter.pem");
  ASSERT_TRUE(root && inter);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(X509_check_ca(inter.get()), 1);
  EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK);
  EXPECT_EQ(X509_check_issued(root.get(), inter.get()), X509_V_OK);

  // chain.pem: intermediate, then root.
  FILE* f = std::fopen(testPki().path("chain.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  Cert first(PEM_read_X509(f, nullptr, nullptr, nullptr));
  Cert second(PEM_read_X509(f, nullptr, nullptr, nullptr));
  Cert third(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(third);
  EXPECT_EQ(X509_cmp(first.get(), inter.get()), 0);
  EXPECT_EQ(X509_cmp(second.get(), root.get()), 0);
}

TEST(Pki, ScriptIsIdempotentAndChecksItsArguments) {
  const std::string script = orvo::testing::sourceDir() + "/testing/pki/make-pki.sh";
  const std::string before = readFile(testPki().path("ds0.pem"));
  EXPECT_EQ(orvo::testing::run(orvo::testing::shellQuote(script) + " " +
                               orvo::testing::shellQuote(testPki().dir)),
            0);
  EXPECT_EQ(readFile(testPki().path("ds0.pem")), before);
  EXPECT_EQ(orvo::testing::run(orvo::testing::shellQuote(script) + " 2>/dev/null"), 2);
}

// Test contents follow the seed and the name: the C++ tests and the
// scripts get the same bytes, and two names get unrelated ones.
TEST(Pki, SeededBytesAreTheScriptsAndDifferByName) {
  namespace ot = orvo::testing;
  const std::string dir = ot::makePrivateTempDir("seeded-bytes");
  for (const auto& [name, count] : std::vector<std::pair<std::string, size_t>>{
           {"a", 0}, {"a", 1}, {"content.bin", 5000}, {"big", (1u << 20) + 17}}) {
    const std::string file = dir + "/out";
    ASSERT_EQ(ot::run("bash -c " + ot::shellQuote(". " + ot::shellQuote(ot::sourceDir() + "/testing/pki/seed.sh") +
                                                  " && seeded_bytes " + ot::shellQuote(name) + " " +
                                                  std::to_string(count) + " " + ot::shellQuote(file))),
              0);
    const std::string bytes = ot::seededBytes(name, count);
    EXPECT_EQ(bytes.size(), count) << name;
    EXPECT_TRUE(bytes == readFile(file)) << name << " " << count;
    EXPECT_EQ(ot::seededBytes(name, count), bytes) << name;
  }
  EXPECT_EQ(ot::seededBytes("content.bin", 100), ot::seededBytes("content.bin", 5000).substr(0, 100));
  EXPECT_NE(ot::seededBytes("one", 32), ot::seededBytes("two", 32));
}

}  // namespace
