/*
 * Compares the attributes GetX509Attr takes from a DER certificate with what the openssl command
 * line says about the same file. The fixture makes a key and a self-signed certificate for each
 * test and keeps the DER bytes in cert. The tests then use the usual two calls, a null buffer for
 * the length and a real one for the bytes.
 */
#include "CKX509Attr.h"
#include "Hex.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns an empty string when the command cannot be started. Standard error is not collected.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A certificate made by the openssl command line; values checked against
// what the same tool prints.
class X509Attr : public ::testing::Test {
 protected:
  void SetUp() override {
    key = dir.file("k.pem");
    crt = dir.file("c.der");
    std::filesystem::rename(orvo::testing::seededKey(dir.path().string(), "x509-attr", "rsa:1024"), key);
    std::string cmd = "openssl req -x509 -key " + key + " -outform DER -out " + crt +
                      " -subj '/CN=Mario Rossi/O=Test' -days 2 -set_serial 0x00A1B2C3 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string der = p11test::ReadFile(crt);
    cert.assign(der.begin(), der.end());
    ASSERT_FALSE(cert.empty());
  }
  p11test::TempDir dir;
  std::string key, crt;
  Bytes cert;
};

TEST_F(X509Attr, ModulusExponentSerialAndNames) {
  CK_ULONG len = 0;
  ASSERT_TRUE(GetX509Attr(CKA_MODULUS, cert.data(), cert.size(), nullptr, &len));
  // A 1024-bit modulus takes 1024 / 8 = 128 bytes.
  EXPECT_EQ(len, 128u);
  Bytes mod(len);
  ASSERT_TRUE(GetX509Attr(CKA_MODULUS, cert.data(), cert.size(), mod.data(), &len));
  std::string expected =
      Trim(RunCommand("openssl x509 -inform DER -in " + crt + " -noout -modulus"));
  EXPECT_EQ("Modulus=" + orvo::testing::ToHex(mod.data(), len), expected);

  // A buffer that is too small fails the call, yet len comes back as the size needed.
  Bytes small(10);
  len = small.size();
  EXPECT_FALSE(GetX509Attr(CKA_MODULUS, cert.data(), cert.size(), small.data(), &len));
  EXPECT_EQ(len, 128u);

  Bytes e(8);
  len = e.size();
  ASSERT_TRUE(GetX509Attr(CKA_PUBLIC_EXPONENT, cert.data(), cert.size(), e.data(), &len));
  EXPECT_EQ(orvo::testing::ToHex(e.data(), len), "010001");

  Bytes serial(16);
  len = serial.size();
  ASSERT_TRUE(GetX509Attr(CKA_SERIAL_NUMBER, cert.data(), cert.size(), serial.data(), &len));
  EXPECT_EQ(orvo::testing::ToHex(serial.data(), len),
            "00A1B2C3");  // content octets: leading zero keeps it positive

  len = 0;
  ASSERT_TRUE(GetX509Attr(CKA_SUBJECT, cert.data(), cert.size(), nullptr, &len));
  Bytes subject(len);
  ASSERT_TRUE(GetX509Attr(CKA_SUBJECT, cert.data(), cert.size(), subject.data(), &len));
  std::string subjText =
      Trim(RunCommand("openssl x509 -inform DER -in " + crt + " -noout -subject -nameopt RFC2253"));
  // RFC2253 prints the parts in reverse, so the CN given first in -subj comes last here.
  EXPECT_EQ(subjText, "subject=O=Test,CN=Mario Rossi");
  // The DER name is the SEQUENCE found inside the certificate.
  EXPECT_NE(std::search(cert.begin(), cert.end(), subject.begin(), subject.end()), cert.end());
  EXPECT_EQ(subject[0], 0x30);

  Bytes tiny(3);
  len = tiny.size();
  EXPECT_FALSE(GetX509Attr(CKA_ISSUER, cert.data(), cert.size(), tiny.data(), &len));
  EXPECT_EQ(len, 3u);  // unchanged for names

  EXPECT_FALSE(GetX509Attr(CKA_LABEL, cert.data(), cert.size(), nullptr, &len));
}

TEST_F(X509Attr, BrokenCertificateIsRefused) {
  CK_ULONG len = 0;
  Bytes cut(cert.begin(), cert.begin() + cert.size() / 2);
  EXPECT_FALSE(GetX509Attr(CKA_MODULUS, cut.data(), cut.size(), nullptr, &len));
  // Each 0x30 reads as a SEQUENCE tag or as a length of 48. The outer value covers offsets 2 to
  // 49, but the one nested in it would need offsets 4 to 51, so parsing must fail.
  Bytes junk(64, 0x30);
  EXPECT_FALSE(GetX509Attr(CKA_SUBJECT, junk.data(), junk.size(), nullptr, &len));
  EXPECT_FALSE(GetX509Attr(CKA_SUBJECT, nullptr, 10, nullptr, &len));
}

}  // namespace
