// Certificate field getters over the test PKI and over certificates built
// here for cases the PKI does not hold (given dates, malformed extensions,
// special name encodings).
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "VerifyClock.h"
#include "testsupport.h"
#include "vtCrypto.h"
#include "vtErrors.h"

namespace {

// The check is EXPECT and not ASSERT because gtest's ASSERT macros need a void function. A file
// that cannot be opened is reported with its path, and the caller goes on with an empty string.
// Binary mode keeps DER bytes untranslated.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pkiFile(const char* name) {
  return readFile(std::string(orvo::testing::testPki().path(name)));
}

// The pointer borrows the string's storage, so the string must outlive the call and stay
// unmodified. Passing a temporary works only within the same full expression.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// The getters take a signed length, which is also what lets a test hand them -1.
long len(const std::string& s) { return static_cast<long>(s.size()); }

// Returns what the command wrote to standard output, with trailing line ends removed so it can be
// compared directly. If the pipe cannot be opened the result is empty, and the caller's comparison
// then fails.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---- certificates built for single cases ----------------------------------

using Customize = std::function<void(X509*)>;

// Created on the first call and shared by every certificate built here. It serves both as subject
// key and as signing key, which is what makes the certificates self-signed. makeCert must not free
// it.
EVP_PKEY* testKey() {
  static EVP_PKEY* key = orvo::testing::seededPrivateKey("certfields", "ec:P-256");
  return key;
}

// The value goes in with an explicit length, so embedded NULs survive. With the default type
// OpenSSL converts from UTF-8 and picks a string type; a V_ASN1_ type stores the bytes as they
// are. The final -1, 0 appends the entry as an RDN of its own. A failed ASSERT leaves this helper,
// not the calling test.
void addName(X509_NAME* name, int nid, const std::string& value, int type = MBSTRING_UTF8) {
  ASSERT_EQ(1, X509_NAME_add_entry_by_NID(name, nid, type, bytes(value),
                                          static_cast<int>(value.size()), -1, 0));
}

// Takes the value in OpenSSL's configuration syntax, such as "critical,nonRepudiation", so it can
// only produce well-formed extensions. X509_add_ext appends a copy without looking for one of the
// same kind, so the local object is freed and a second call with the same nid makes a duplicate.
void addExtension(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  ASSERT_NE(nullptr, ext);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Puts the given bytes into the extension value without parsing them, which is how malformed
// contents get into a correctly signed certificate. The extension is not critical. Both OpenSSL
// calls copy their input, so both local objects are freed here.
void addRawExtension(X509* x, int nid, const std::string& der) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, bytes(der), static_cast<int>(der.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
  ASSERT_NE(nullptr, ext);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
}

// Expects each time in its exact DER spelling, because the OpenSSL setters used here reject text
// that is no valid time.
void setTimes(X509* x, const char* notBefore, const char* notAfter) {
  for (int i = 0; i < 2; ++i) {
    const char* text = i == 0 ? notBefore : notAfter;
    ASN1_TIME* t = ASN1_TIME_new();
    // Thirteen characters are YYMMDDHHMMSSZ, a UTCTime with a two-digit year. Other lengths are
    // taken as GeneralizedTime, as in the fifteen characters of "20600615083000Z".
    if (std::strlen(text) == 13)
      ASSERT_EQ(1, ASN1_UTCTIME_set_string(t, text));
    else
      ASSERT_EQ(1, ASN1_GENERALIZEDTIME_set_string(t, text));
    if (i == 0)
      X509_set1_notBefore(x, t);
    else
      X509_set1_notAfter(x, t);
    // The set1 calls stored a copy, so this object is still owned here.
    ASN1_TIME_free(t);
  }
}

// DER of a self-signed certificate "CN=Test Issuer" -> subject set by the
// customizer (default subject "CN=Test Subject"), valid 2020..2030.
std::string makeCert(const Customize& customize) {
  X509* x = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  addName(X509_get_issuer_name(x), NID_commonName, "Test Issuer");
  setTimes(x, "200101000000Z", "300101000000Z");
  X509_set_pubkey(x, testKey());
  // Runs after the defaults so that it can replace issuer, serial and validity, and before signing
  // so that its changes are covered by the signature.
  customize(x);
  // The default subject is added only to an empty name. Set before the customizer, it would stay
  // as an extra commonName next to the customizer's own entries.
  if (X509_NAME_entry_count(X509_get_subject_name(x)) == 0)
    addName(X509_get_subject_name(x), NID_commonName, "Test Subject");
  EXPECT_GT(X509_sign(x, testKey(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free once copied.
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Adds the nonRepudiation key usage after the customizer has run. A customizer passed here must
// not add a key usage of its own: the certificate would then hold two, and the getters refuse
// that, as UnreadableKeyUsageIsRefused shows.
std::string signingCert(const Customize& subject) {
  return makeCert([&](X509* x) {
    subject(x);
    addExtension(x, NID_key_usage, "critical,nonRepudiation");
  });
}

// ---- decoding ----------------------------------------------------------------

TEST(CertFields, PemIsAcceptedWhereDerFails) {
  const std::string der = pkiFile("ds0.der");
  const std::string pem = pkiFile("ds0.pem");
  // The same expectations run over both encodings, so any difference in how DER and PEM are
  // handled fails one of the two rounds.
  for (const std::string* cert : {&der, &pem}) {
    char cn[64];
    EXPECT_EQ(0, vtGetCommonName(bytes(*cert), len(*cert), cn, sizeof cn));
    EXPECT_STREQ("ROSSI MARIO", cn);
    // These two getters answer 1 for yes and 0 for no, and keep -1 for a certificate that cannot
    // be read, so their result is not a plain boolean.
    EXPECT_EQ(1, vtIsNewCertificate(bytes(*cert), len(*cert)));
    EXPECT_EQ(1, vtIsNonRepudiation(bytes(*cert), len(*cert)));
    char cf[64];
    EXPECT_EQ(0, vtGetCodFisc(bytes(*cert), len(*cert), cf, sizeof cf));
    EXPECT_STREQ("TINIT-RSSMRA80A01H501U", cf);
    int64_t serial = 0;
    EXPECT_EQ(0, vtX509GetSerial(bytes(*cert), len(*cert), &serial));
    EXPECT_EQ(0x1000, serial);
    // A successful call leaves the last error at 0.
    EXPECT_EQ(0, vtGetLastError());
  }
}

// Getters called one after another read the certificate they are given
// now, also when a caller's buffer was overwritten in place with another
// certificate, or with bytes that are none.
TEST(CertFields, EachCallReadsTheBytesItIsGiven) {
  const auto named = [](const char* cn) {
    return makeCert([cn](X509* x) { addName(X509_get_subject_name(x), NID_commonName, cn); });
  };
  const std::string first = named("ALFA");
  const std::string second = named("BETA");
  // One buffer at a fixed address serves the whole test. It has to be larger than each certificate
  // copied into it, as put does not check the size.
  std::vector<unsigned char> buffer(4096);
  long length = 0;
  // Bytes of a longer earlier certificate stay behind the new one; length alone says where the
  // input ends.
  const auto put = [&](const std::string& b) {
    std::memcpy(buffer.data(), b.data(), b.size());
    length = static_cast<long>(b.size());
  };
  // Folds result and error code into one string, so each step below is a single comparison: either
  // the name or "error " with the code.
  const auto commonName = [&] {
    char cn[64] = "";
    const int r = vtGetCommonName(buffer.data(), length, cn, sizeof cn);
    return r == 0 ? std::string(cn) : "error " + std::to_string(vtGetLastError());
  };
  const std::string refused = "error " + std::to_string(vt::err::kCertificateRead);
  put(first);
  EXPECT_EQ(commonName(), "ALFA");
  put(second);
  EXPECT_EQ(commonName(), "BETA");
  // Address and length stay those of the second certificate while the contents change. A getter
  // that remembered its last input by pointer and size would still answer "BETA" here.
  put(std::string(second.size(), 'x'));
  // The refusal is asked for twice with the error cleared in between, so the second call has to
  // set the code again and may not fall back to an earlier good certificate.
  for (int again = 0; again < 2; ++again) {
    vtSetLastError(0);
    EXPECT_EQ(commonName(), refused);
  }
  put(first);
  EXPECT_EQ(commonName(), "ALFA");
  // The same bytes that were just read, less the last one: the outer DER length now reaches past
  // the input, so decoding fails.
  --length;
  EXPECT_EQ(commonName(), refused);
}

TEST(CertFields, BytesThatAreNoCertificateAreRefusedByEveryGetter) {
  const std::string pem = pkiFile("ds0.pem");
  struct Input {
    const char* what;
    std::string data;
    // Points into the strings of the enclosing test, which outlive the vector. A pointer into data
    // would not survive the copying of the entry into the vector.
    const unsigned char* ptr;
    long length;
    int64_t code;
  };
  const std::string garbage = "not a certificate at all";
  const std::string cutPem = pem.substr(0, pem.size() / 2);
  const std::string der = pkiFile("ds0.der");
  const std::string cutDer = der.substr(0, der.size() - 10);
  // Unreadable, empty and negative-length inputs share one error code, while a null pointer has
  // its own. The empty and negative cases pass a valid pointer, so it is the length that gets them
  // refused.
  std::vector<Input> inputs = {
      {"garbage", garbage, bytes(garbage), len(garbage), vt::err::kCertificateRead},
      {"half a PEM", cutPem, bytes(cutPem), len(cutPem), vt::err::kCertificateRead},
      {"truncated DER", cutDer, bytes(cutDer), len(cutDer), vt::err::kCertificateRead},
      {"empty", "", bytes(garbage), 0, vt::err::kCertificateRead},
      {"negative length", "", bytes(pem), -1, vt::err::kCertificateRead},
      {"null bytes", "", nullptr, 100, vt::err::kNoMemoryStream},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    char out[256];
    // Preset to values no successful call is expected to leave, so the checks after the loop show
    // that refused calls did not write to them.
    unsigned char mode = 0x5A;
    int64_t serial = 77;
    char nb[15], na[15];
    // Each getter is wrapped in a call without arguments, so one loop can ask the same of getters
    // with different signatures. A new getter belongs in this list too.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"vtIsNewCertificate", [&] { return vtIsNewCertificate(in.ptr, in.length); }},
        {"vtIsNonRepudiation", [&] { return vtIsNonRepudiation(in.ptr, in.length); }},
        {"vtGetUsageMode", [&] { return vtGetUsageMode(in.ptr, in.length, &mode); }},
        {"vtGetFirstName", [&] { return vtGetFirstName(in.ptr, in.length, out, sizeof out); }},
        {"vtGetLastName", [&] { return vtGetLastName(in.ptr, in.length, out, sizeof out); }},
        {"vtGetPseudonym", [&] { return vtGetPseudonym(in.ptr, in.length, out, sizeof out); }},
        {"vtGetCodFisc", [&] { return vtGetCodFisc(in.ptr, in.length, out, sizeof out); }},
        {"vtGetCommonName", [&] { return vtGetCommonName(in.ptr, in.length, out, sizeof out); }},
        {"vtGetIssuerCommonName",
         [&] { return vtGetIssuerCommonName(in.ptr, in.length, out, sizeof out); }},
        {"vtGetSubjectText", [&] { return vtGetSubjectText(in.ptr, in.length, out, sizeof out); }},
        {"vtX509GetSerial", [&] { return vtX509GetSerial(in.ptr, in.length, &serial); }},
        {"vtGetCertDate", [&] { return vtGetCertDate(in.ptr, in.length, nb, 15, na, 15); }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      // Cleared before each call; otherwise a code left by the previous getter would pass for this
      // one's.
      vtSetLastError(0);
      EXPECT_EQ(-1, call());
      EXPECT_EQ(in.code, vtGetLastError());
    }
    EXPECT_EQ(0x5A, mode);
    EXPECT_EQ(77, serial);
  }
}

// ---- holder names --------------------------------------------------------------

TEST(CertFields, SigningCertificateNamesBecomeLatin1) {
  const std::string ds0 = pkiFile("ds0.pem");
  char out[128];
  ASSERT_EQ(0, vtGetFirstName(bytes(ds0), len(ds0), out, sizeof out));
  // The given name ends in E with diaeresis (U+00CB or U+00EB): one byte.
  ASSERT_EQ(9u, std::strlen(out)) << out;
  // Eight ASCII bytes, "MARIO ZO", and then the converted letter at index 8, which makes the nine
  // counted above.
  EXPECT_EQ(0, std::strncmp("MARIO ZO", out, 8));
  EXPECT_TRUE(out[8] == '\xCB' || out[8] == '\xEB') << out;
  EXPECT_EQ(0, vtGetLastError());
  ASSERT_EQ(0, vtGetLastName(bytes(ds0), len(ds0), out, sizeof out));
  EXPECT_STREQ("ROSSI DVO?\xC1K", out);  // U+0158 has no Latin-1 form
  // The fiscal code is given as stored.
  ASSERT_EQ(0, vtGetCodFisc(bytes(ds0), len(ds0), out, sizeof out));
  EXPECT_STREQ("TINIT-RSSMRA80A01H501U", out);
  // No pseudonym in the certificate.
  EXPECT_EQ(-1, vtGetPseudonym(bytes(ds0), len(ds0), out, sizeof out));
  // The result is -1 but the code is 0: an attribute that is not there is told apart from a
  // certificate that cannot be read. The buffer is emptied as well.
  EXPECT_EQ(0, vtGetLastError());
  EXPECT_STREQ("", out);
}

TEST(CertFields, GivenNameEndingInLowercaseEWithDiaeresis) {
  const std::string cert = signingCert([](X509* x) {
    X509_NAME* n = X509_get_subject_name(x);
    addName(n, NID_commonName, "ZOE");
    // The two UTF-8 bytes C3 AB encode U+00EB, which comes out as the single byte EB.
    addName(n, NID_givenName, "ZO\xC3\xAB");  // U+00EB
    addName(n, NID_surname, "NO\xC3\xABL");
  });
  char out[16];
  ASSERT_EQ(0, vtGetFirstName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("ZO\xEB", out);
  ASSERT_EQ(0, vtGetLastName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("NO\xEBL", out);
}

TEST(CertFields, AuthenticationCertificateGivesEmptyHolderData) {
  const std::string cns0 = pkiFile("cns0.pem");
  char out[64];
  // Filled with 'x' before each call, so that an empty string below proves the getter wrote the
  // terminator itself.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(0, vtGetFirstName(bytes(cns0), len(cns0), out, sizeof out));
  EXPECT_STREQ("", out);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(0, vtGetLastName(bytes(cns0), len(cns0), out, sizeof out));
  EXPECT_STREQ("", out);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(0, vtGetCodFisc(bytes(cns0), len(cns0), out, sizeof out));
  EXPECT_STREQ("", out);
  // Unlike the names and the fiscal code, which come back empty with result 0, the pseudonym gives
  // -1 here too.
  EXPECT_EQ(-1, vtGetPseudonym(bytes(cns0), len(cns0), out, sizeof out));
  EXPECT_EQ(0, vtIsNewCertificate(bytes(cns0), len(cns0)));
  EXPECT_EQ(0, vtIsNonRepudiation(bytes(cns0), len(cns0)));
  unsigned char mode = 0;
  EXPECT_EQ(0, vtGetUsageMode(bytes(cns0), len(cns0), &mode));
  // The mode is the first byte of the KeyUsage bit string, whose first bit is the highest:
  // digitalSignature is 0x80, nonRepudiation 0x40 and keyEncipherment 0x20.
  EXPECT_EQ(0x80, mode);
  EXPECT_EQ(0, vtGetCommonName(bytes(cns0), len(cns0), out, sizeof out));
  EXPECT_STREQ("ROSSI MARIO auth", out);
}

TEST(CertFields, KeyEnciphermentOnlyIsNoHolderCertificate) {
  const std::string enc = pkiFile("enc.pem");
  char out[64];
  // Preset to a nonzero value so that the 0 below shows the call resetting it. The certificate
  // decodes well, so its refusal as a holder certificate carries no error code.
  vtSetLastError(123);
  EXPECT_EQ(-1, vtGetCodFisc(bytes(enc), len(enc), out, sizeof out));
  EXPECT_EQ(0, vtGetLastError());
  EXPECT_STREQ("", out);
  unsigned char mode = 0;
  EXPECT_EQ(0, vtGetUsageMode(bytes(enc), len(enc), &mode));
  EXPECT_EQ(0x20, mode);
}

TEST(CertFields, CertificateWithoutKeyUsage) {
  const std::string nku = pkiFile("nokeyusage.pem");
  EXPECT_EQ(0, vtIsNonRepudiation(bytes(nku), len(nku)));
  EXPECT_EQ(0, vtIsNewCertificate(bytes(nku), len(nku)));
  // Without a KeyUsage the getter reports success and leaves mode alone. A caller has to preset it
  // to recognise this case.
  unsigned char mode = 0xA5;
  EXPECT_EQ(0, vtGetUsageMode(bytes(nku), len(nku), &mode));
  EXPECT_EQ(0xA5, mode);
  char out[64];
  EXPECT_EQ(0, vtGetCodFisc(bytes(nku), len(nku), out, sizeof out));
  EXPECT_STREQ("", out);
  // For holder data, no KeyUsage is treated like an authentication certificate: empty text and
  // result 0, not the -1 of an encipherment-only one.
  EXPECT_EQ(0, vtGetFirstName(bytes(nku), len(nku), out, sizeof out));
  EXPECT_STREQ("", out);
}

TEST(CertFields, EmptyKeyUsageCountsAsAbsent) {
  // BIT STRING with no bits: 03 01 00
  const std::string cert =
      makeCert([](X509* x) { addRawExtension(x, NID_key_usage, std::string("\x03\x01\x00", 3)); });
  // In those three bytes 03 is the BIT STRING tag, 01 the length and 00 the count of unused bits,
  // so no usage byte follows. The answers match those for a certificate with no KeyUsage at all.
  EXPECT_EQ(0, vtIsNonRepudiation(bytes(cert), len(cert)));
  unsigned char mode = 0xA5;
  EXPECT_EQ(0, vtGetUsageMode(bytes(cert), len(cert), &mode));
  EXPECT_EQ(0xA5, mode);
  char out[16];
  EXPECT_EQ(0, vtGetCodFisc(bytes(cert), len(cert), out, sizeof out));
}

TEST(CertFields, UnreadableKeyUsageIsRefused) {
  // The value is a well-formed OCTET STRING (tag 04) where KeyUsage requires a BIT STRING (tag
  // 03).
  const std::string junk = makeCert(
      [](X509* x) { addRawExtension(x, NID_key_usage, std::string("\x04\x02\x40\x00", 4)); });
  // Each extension is readable alone, but together they contradict each other, so the getters
  // refuse rather than go by the first one found.
  const std::string twice = makeCert([](X509* x) {
    addExtension(x, NID_key_usage, "digitalSignature");
    addExtension(x, NID_key_usage, "nonRepudiation");
  });
  for (const std::string* cert : {&junk, &twice}) {
    char out[64];
    // Must still be 0x11 after the refused vtGetUsageMode call.
    unsigned char mode = 0x11;
    EXPECT_EQ(-1, vtIsNewCertificate(bytes(*cert), len(*cert)));
    EXPECT_EQ(vt::err::kCertificateRead, vtGetLastError());
    EXPECT_EQ(-1, vtIsNonRepudiation(bytes(*cert), len(*cert)));
    EXPECT_EQ(-1, vtGetUsageMode(bytes(*cert), len(*cert), &mode));
    EXPECT_EQ(0x11, mode);
    EXPECT_EQ(-1, vtGetFirstName(bytes(*cert), len(*cert), out, sizeof out));
    EXPECT_EQ(-1, vtGetCodFisc(bytes(*cert), len(*cert), out, sizeof out));
    // The certificate itself still decodes: its name can be read.
    EXPECT_EQ(0, vtGetCommonName(bytes(*cert), len(*cert), out, sizeof out));
  }
}

TEST(CertFields, SigningCertificateWithoutGivenNameFails) {
  const std::string cert =
      signingCert([](X509* x) { addName(X509_get_subject_name(x), NID_commonName, "ONLY CN"); });
  char out[64];
  // A signing certificate has to name its holder, so an absent given name or surname is a failure
  // here, where an authentication certificate gives empty text and 0.
  EXPECT_EQ(-1, vtGetFirstName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_EQ(-1, vtGetLastName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("", out);
  // No serialNumber: an empty fiscal code, not a failure.
  EXPECT_EQ(0, vtGetCodFisc(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("", out);
}

TEST(CertFields, NameEncodingsOtherThanUtf8AreConverted) {
  // "ZOË" as BMPString (UTF-16BE) and as T61String holding Latin-1 bytes.
  const std::string cert = signingCert([](X509* x) {
    X509_NAME* n = X509_get_subject_name(x);
    addName(n, NID_commonName, "BMP TEST");
    // BMPString takes two bytes per character, high byte first: 00 5A, 00 4F, 00 CB. The length 6
    // is explicit because the text starts with a NUL.
    addName(n, NID_givenName, std::string("\0Z\0O\0\xCB", 6), V_ASN1_BMPSTRING);
    // The byte C9 is not valid UTF-8 in this position; the raw type stores it unchanged, and the
    // getter is expected to hand it back as Latin-1.
    addName(n, NID_surname, "D\xC9SIR\xC9", V_ASN1_T61STRING);
    // U+20AC lies above U+00FF, so its three UTF-8 bytes become one question mark.
    addName(n, NID_pseudonym, "PSEUDO \xE2\x82\xAC");  // euro sign
  });
  char out[64];
  ASSERT_EQ(0, vtGetFirstName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("ZO\xCB", out);
  ASSERT_EQ(0, vtGetLastName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("D\xC9SIR\xC9", out);
  ASSERT_EQ(0, vtGetPseudonym(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("PSEUDO ?", out);
}

TEST(CertFields, NameWithEmbeddedNulIsRefused) {
  // A C caller would see "ROSSI" only.
  const std::string cert = signingCert([](X509* x) {
    X509_NAME* n = X509_get_subject_name(x);
    // The length 10 counts five letters, the NUL and four more letters. Built from the bare
    // literal, the string would end at the NUL and the case would be lost.
    addName(n, NID_commonName, std::string("ROSSI\0EVIL", 10));
    // The explicit type avoids OpenSSL's own choice for serialNumber, a PrintableString, which
    // cannot hold a NUL.
    addName(n, NID_serialNumber, std::string("TINIT-A\0B", 9), V_ASN1_UTF8STRING);
    addName(n, NID_givenName, "MARIO");
  });
  char out[64];
  EXPECT_EQ(-1, vtGetCommonName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_EQ(-1, vtGetCodFisc(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("", out);
  // The refusal is per attribute: a bad commonName and serialNumber do not keep the given name
  // from being read.
  EXPECT_EQ(0, vtGetFirstName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("MARIO", out);
}

TEST(CertFields, OutputsThatDoNotFitAreRefusedNotCut) {
  const std::string ds0 = pkiFile("ds0.der");
  // The subject text as the openssl tool prints it with the same name flags.
  std::string subject = shell(
      "openssl x509 -noout -subject -nameopt "
      "esc_2253,esc_ctrl,use_quote,utf8,dump_nostr,dump_der,sep_comma_plus,sname,"
      "dump_unknown -in '" +
      std::string(orvo::testing::testPki().path("ds0.pem")) + "'");
  ASSERT_EQ(0u, subject.find("subject="));
  // Drops the eight characters of "subject=", whose presence was asserted just before.
  subject.erase(0, 8);
  EXPECT_EQ(
      0u,
      subject.find(
          "C=IT,O=Orvo Test,CN=ROSSI MARIO,serialNumber=TINIT-RSSMRA80A01H501U,GN=MARIO ZO\xC3"));
  struct Case {
    const char* name;
    std::function<int(char*, size_t)> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vtGetCommonName",
       [&](char* o, size_t c) { return vtGetCommonName(bytes(ds0), len(ds0), o, c); },
       "ROSSI MARIO"},
      {"vtGetLastName",
       [&](char* o, size_t c) { return vtGetLastName(bytes(ds0), len(ds0), o, c); },
       "ROSSI DVO?\xC1K"},
      {"vtGetCodFisc", [&](char* o, size_t c) { return vtGetCodFisc(bytes(ds0), len(ds0), o, c); },
       "TINIT-RSSMRA80A01H501U"},
      {"vtGetIssuerCommonName",
       [&](char* o, size_t c) { return vtGetIssuerCommonName(bytes(ds0), len(ds0), o, c); },
       "Orvo Test Root CA"},
      {"vtGetSubjectText",
       [&](char* o, size_t c) { return vtGetSubjectText(bytes(ds0), len(ds0), o, c); }, subject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight spare bytes of '#' behind the expected text show any write past the stated capacity.
    std::vector<char> buf(c.expected.size() + 8, '#');
    // Exactly the text without room for its NUL: refused, nothing written
    // beyond the capacity.
    EXPECT_EQ(-1, c.call(buf.data(), c.expected.size()));
    EXPECT_EQ(vt::err::kBufferOverflow, vtGetLastError());
    for (size_t i = c.expected.size(); i < buf.size(); ++i) EXPECT_EQ('#', buf[i]);
    // A capacity of zero and a null buffer with a nonzero capacity are refused as well.
    EXPECT_EQ(-1, c.call(buf.data(), 0));
    EXPECT_EQ(-1, c.call(nullptr, 100));
    // With room for the NUL: the whole text.
    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(0, c.call(buf.data(), c.expected.size() + 1));
    EXPECT_EQ(0, vtGetLastError());
    EXPECT_EQ(c.expected, std::string(buf.data()));
    // The text takes indexes 0 to size-1 and the NUL index size; the byte after it must be
    // untouched.
    EXPECT_EQ('#', buf[c.expected.size() + 1]);
  }
}

// ---- issuer, subject text, serial ----------------------------------------------

TEST(CertFields, IssuerCommonName) {
  char out[64];
  const std::string ds1 = pkiFile("ds1.pem");
  ASSERT_EQ(0, vtGetIssuerCommonName(bytes(ds1), len(ds1), out, sizeof out));
  EXPECT_STREQ("Orvo Test Intermediate CA", out);
  // An issuer without commonName: 0, the buffer as it was.
  const std::string cert = makeCert([](X509* x) {
    // A new name replaces the default issuer as a whole, since an entry added to the existing one
    // would leave "CN=Test Issuer" in place. X509_set_issuer_name copies it, hence the free.
    X509_NAME* issuer = X509_NAME_new();
    addName(issuer, NID_organizationName, "Only O");
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
  });
  // A known text in the buffer tells "left alone" from "emptied". The subject getter further down
  // does empty the same buffer, so the two getters differ both in result and in what they leave
  // behind.
  std::strcpy(out, "kept");
  EXPECT_EQ(0, vtGetIssuerCommonName(bytes(cert), len(cert), out, sizeof out));
  EXPECT_STREQ("kept", out);
  // A subject without commonName: -1 with no code.
  const std::string noCn =
      makeCert([](X509* x) { addName(X509_get_subject_name(x), NID_organizationName, "Only O"); });
  EXPECT_EQ(-1, vtGetCommonName(bytes(noCn), len(noCn), out, sizeof out));
  EXPECT_EQ(0, vtGetLastError());
  EXPECT_STREQ("", out);
}

TEST(CertFields, SubjectTextEscapesInForwardOrder) {
  const std::string cert = makeCert([](X509* x) {
    X509_NAME* n = X509_get_subject_name(x);
    addName(n, NID_countryName, "IT");
    addName(n, NID_commonName, "ROSSI, MARIO");
    // The value holds a plus sign, which otherwise joins values of one RDN, and a newline. The
    // text form quotes the value for the former and writes the latter as \0A.
    addName(n, NID_organizationName, "A+B\nC");
    // A second value in the same RDN as the organization.
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(n, NID_organizationalUnitName, MBSTRING_UTF8,
                                            bytes(std::string("Unit")), 4, -1, -1));
  });
  char out[2048];
  // OU precedes O although it was added later: a DER SET is sorted by its encoded bytes, and the
  // length byte decides here. The OU entry has 11 content bytes (0x0B) and the O entry 12 (0x0C).
  ASSERT_EQ(0, vtGetSubjectText(bytes(cert), len(cert), out, sizeof out));
  // Values of one RDN are kept in their DER (sorted) order.
  EXPECT_STREQ("C=IT,CN=\"ROSSI, MARIO\",OU=Unit+O=\"A+B\\0AC\"", out);
}

TEST(CertFields, SerialNumbers) {
  int64_t serial = 5;
  const std::string s16 = pkiFile("serial16.pem");
  // The certificate reads well but its serial is not delivered: result -1, the preset 99 cleared
  // to 0, and the output variable untouched.
  vtSetLastError(99);
  EXPECT_EQ(-1, vtX509GetSerial(bytes(s16), len(s16), &serial));
  EXPECT_EQ(0, vtGetLastError());
  EXPECT_EQ(5, serial);

  const std::string ds1 = pkiFile("ds1.pem");
  EXPECT_EQ(0, vtX509GetSerial(bytes(ds1), len(ds1), &serial));
  EXPECT_EQ(0x2000, serial);

  // Up to four bytes of magnitude: 0xFFFFFFFF still fits; 2^32 does not.
  const std::string four =
      makeCert([](X509* x) { ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 0xFFFFFFFFLL); });
  EXPECT_EQ(0, vtX509GetSerial(bytes(four), len(four), &serial));
  // The result must be positive: with its top bit set, this four-byte value would turn into -1 if
  // it passed through a signed 32-bit integer.
  EXPECT_EQ(0xFFFFFFFFLL, serial);
  const std::string five =
      makeCert([](X509* x) { ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 0x100000000LL); });
  // The call before this one stored its result here, so the sentinel has to be set again.
  serial = 5;
  EXPECT_EQ(-1, vtX509GetSerial(bytes(five), len(five), &serial));
  EXPECT_EQ(5, serial);
}

// ---- dates ----------------------------------------------------------------------

TEST(CertFields, ValidityDates) {
  struct Case {
    const char* notBefore;
    const char* notAfter;
    const char* wantBefore;
    const char* wantAfter;
  };
  const Case cases[] = {
      {"120301100000Z", "220301100000Z", "20120301100000", "20220301100000"},
      // UTCTime years from 50 are 19xx; GeneralizedTime beyond 2049.
      {"991231235959Z", "20600615083000Z", "19991231235959", "20600615083000"},
      {"19500101000000Z", "99991231235959Z", "19500101000000", "99991231235959"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notBefore);
    // setTimes picks the ASN.1 type from the length of the text, so the table mixes both types:
    // "991231235959Z" becomes a UTCTime and "20600615083000Z" a GeneralizedTime.
    const std::string cert = makeCert([&](X509* x) { setTimes(x, c.notBefore, c.notAfter); });
    // Fifteen bytes are fourteen digits, YYYYMMDDhhmmss, and the NUL.
    char nb[15], na[15];
    ASSERT_EQ(0, vtGetCertDate(bytes(cert), len(cert), nb, sizeof nb, na, sizeof na));
    EXPECT_STREQ(c.wantBefore, nb);
    EXPECT_STREQ(c.wantAfter, na);
  }
}

TEST(CertFields, ValidityDatesOfThePkiMatchTheOpensslTool) {
  for (const char* name : {"ds0.pem", "far.pem", "expired.pem"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(orvo::testing::testPki().path(name));
    const std::string cert = readFile(path);
    auto toolDate = [&](const char* which) {
      // "notBefore=2026-12-11 07:44:45Z" -> "20261211074445"
      std::string t = shell("openssl x509 -noout -" + std::string(which) +
                            " -dateopt iso_8601 -in '" + path + "'");
      std::string digits;
      // Keeping just the digits after the equals sign turns the ISO date into the getter's layout.
      // Without an equals sign, find gives npos and adding one wraps to 0, so the whole output is
      // scanned and the comparison decides.
      for (char ch : t.substr(t.find('=') + 1))
        if (ch >= '0' && ch <= '9') digits += ch;
      return digits;
    };
    char nb[15], na[15];
    ASSERT_EQ(0, vtGetCertDate(bytes(cert), len(cert), nb, sizeof nb, na, sizeof na));
    EXPECT_EQ(toolDate("startdate"), nb);
    EXPECT_EQ(toolDate("enddate"), na);
  }
  // Its end lies after 2049, the last year a UTCTime can express, so the four-digit year has to
  // come from a GeneralizedTime.
  const std::string far = pkiFile("far.pem");
  char nb[15], na[15];
  ASSERT_EQ(0, vtGetCertDate(bytes(far), len(far), nb, sizeof nb, na, sizeof na));
  EXPECT_STREQ("20601231235959", na);
}

// Validity times as the DER reader reads them (RFC 5280 4.1.2.5: Zulu,
// with seconds, no fraction), for the dates shown and for "valid now"
// alike: a time in another form is neither shown as a date nor valid now,
// even where OpenSSL would read it as some instant; a readable validity
// holds from notBefore to notAfter, both included, at the verifier's clock.
TEST(CertFields, ValidityTimesAreReadInTheirDerFormOnly) {
  // The clock: 2031-06-01 12:00:00 UTC.
  static const time_t kNow = 1938081600;
  // The clock source is shared state that outlasts this test, so it is reset with nullptr at the
  // end. With it fixed, the rows can sit one second either side of a limit.
  VerifyClock::setSource([] { return kNow; });
  // The first four rows are readable: clock one second inside both limits, both limits equal to
  // the clock, expired one second ago, starting one second from now. The others are unreadable: a
  // fraction, an offset in place of Z, no Z, no seconds, an offset in UTCTime, month 13 and 30
  // February.
  struct Row {
    int notBeforeTag;
    const char* notBefore;
    int notAfterTag;
    const char* notAfter;
    const char* shownBefore;  // null: not read
    const char* shownAfter;
    bool validNow;
  } rows[] = {
      {V_ASN1_UTCTIME, "310601115959Z", V_ASN1_UTCTIME, "310601120001Z", "20310601115959", "20310601120001",
       true},
      {V_ASN1_UTCTIME, "310601120000Z", V_ASN1_UTCTIME, "310601120000Z", "20310601120000", "20310601120000",
       true},
      {V_ASN1_UTCTIME, "200101000000Z", V_ASN1_UTCTIME, "310601115959Z", "20200101000000", "20310601115959",
       false},
      {V_ASN1_UTCTIME, "310601120001Z", V_ASN1_GENERALIZEDTIME, "20500101000000Z", "20310601120001",
       "20500101000000", false},
      {V_ASN1_UTCTIME, "200101000000Z", V_ASN1_GENERALIZEDTIME, "20501231235959.5Z", nullptr, nullptr, false},
      {V_ASN1_UTCTIME, "200101000000Z", V_ASN1_GENERALIZEDTIME, "20501231235959+0100", nullptr, nullptr, false},
      {V_ASN1_UTCTIME, "200101000000Z", V_ASN1_GENERALIZEDTIME, "20501231235959", nullptr, nullptr, false},
      {V_ASN1_UTCTIME, "2001010000Z", V_ASN1_UTCTIME, "491231235959Z", nullptr, nullptr, false},
      {V_ASN1_UTCTIME, "200101000000+0100", V_ASN1_UTCTIME, "491231235959Z", nullptr, nullptr, false},
      {V_ASN1_GENERALIZEDTIME, "20201301000000Z", V_ASN1_UTCTIME, "491231235959Z", nullptr, nullptr, false},
      {V_ASN1_GENERALIZEDTIME, "20200230000000Z", V_ASN1_UTCTIME, "491231235959Z", nullptr, nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.notBefore) + " " + r.notAfter);
    const std::string cert = makeCert([&](X509* x) {
      for (int i = 0; i < 2; ++i) {
        const char* text = i == 0 ? r.notBefore : r.notAfter;
        // Tag and text are stored without any check. setTimes cannot be used here, because its
        // setters would reject times such as month 13 before the certificate is built.
        ASN1_STRING* t = ASN1_STRING_type_new(i == 0 ? r.notBeforeTag : r.notAfterTag);
        ASSERT_EQ(1, ASN1_STRING_set(t, text, static_cast<int>(std::strlen(text))));
        if (i == 0)
          X509_set1_notBefore(x, t);
        else
          X509_set1_notAfter(x, t);
        ASN1_STRING_free(t);
      }
    });
    // Preset to "x" so that an empty string below shows the call clearing the buffer.
    char nb[15] = "x", na[15] = "x";
    // The two dates stand or fall together: one unreadable time gives -1 and empties both buffers,
    // even where the other is well formed.
    EXPECT_EQ(vtGetCertDate(bytes(cert), len(cert), nb, sizeof nb, na, sizeof na), r.shownBefore ? 0 : -1);
    EXPECT_STREQ(nb, r.shownBefore ? r.shownBefore : "");
    EXPECT_STREQ(na, r.shownAfter ? r.shownAfter : "");
    std::string pem;
    // The validity check takes PEM as a C string, while makeCert returns DER, hence the
    // conversion.
    ASSERT_EQ(0, ConvertFormat(bytes(cert), cert.size(), pem, "DER", "PEM"));
    // The result -1 covers both a time outside the validity and a validity that cannot be read.
    EXPECT_EQ(vtCheckCertificateValidity(pem.c_str()), r.validNow ? 0 : -1);
  }
  VerifyClock::setSource(nullptr);
}

TEST(CertFields, DateBuffersMustHoldFifteenBytes) {
  const std::string ds0 = pkiFile("ds0.der");
  // Fourteen bytes hold the digits of notAfter but not its NUL. The full-sized notBefore buffer
  // does not save the call.
  char nb[15], na[14];
  EXPECT_EQ(-1, vtGetCertDate(bytes(ds0), len(ds0), nb, sizeof nb, na, sizeof na));
  EXPECT_EQ(vt::err::kBufferOverflow, vtGetLastError());
  EXPECT_EQ(-1, vtGetCertDate(bytes(ds0), len(ds0), nullptr, 15, nb, 15));
}

// ---- conversions ---------------------------------------------------------------

TEST(CertFields, DerToPemInPlace) {
  const std::string der = pkiFile("ds0.der");
  const std::string pem = pkiFile("ds0.pem");
  std::string buf = der;
  unsigned char usage = 0;
  ASSERT_EQ(0, SCDERtoPEM(buf, &usage));
  // The PEM must equal the stored file byte for byte, including its line breaks and final newline.
  EXPECT_EQ(pem, buf);
  EXPECT_EQ(0x40, usage);

  // DER only: PEM input fails and stays as it was.
  buf = pem;
  usage = 0;
  EXPECT_EQ(-1, SCDERtoPEM(buf, &usage));
  EXPECT_EQ(pem, buf);
  EXPECT_EQ(0, usage);

  // Without KeyUsage the preset usage stays.
  const std::string nku = pkiFile("nokeyusage.pem");
  // SCDERtoPEM takes DER, so the PEM file is converted first. The last check of this test then
  // closes the round trip back to the original text.
  buf = nku;
  ASSERT_EQ(0, ConvertFormatInPlace(buf, "PEM", "DER"));
  usage = 0x33;
  ASSERT_EQ(0, SCDERtoPEM(buf, &usage));
  EXPECT_EQ(0x33, usage);
  EXPECT_EQ(nku, buf);
}

TEST(CertFields, ConvertFormatInPlace) {
  const std::string der = pkiFile("ds0.der");
  const std::string pem = pkiFile("ds0.pem");
  struct Case {
    std::string input;
    const char* from;
    const char* to;
    int result;
    std::string output;
  };
  // Lower-case format names work, and equal input and output formats return the same bytes. Unlike
  // the getters, the conversion does not try the other encoding: PEM data announced as DER fails.
  const Case cases[] = {
      {pem, "PEM", "DER", 0, der},
      {der, "DER", "PEM", 0, pem},
      {der, "der", "der", 0, der},
      {pem, "pem", "pem", 0, pem},
      {der, "PEM", "DER", -1, der},  // wrong input format
      {pem, "DER", "PEM", -1, pem},
      {der, "DER", "TEXT", -1, der},  // output format not supported
      {der, "NETSCAPE", "PEM", -1, der},
      {"garbage", "PEM", "DER", -1, "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    std::string buf = c.input;
    // The error must be back at 0 after failures too, so here the return value alone reports one.
    // A failed conversion leaves the buffer as it was.
    vtSetLastError(42);
    EXPECT_EQ(c.result, ConvertFormatInPlace(buf, c.from, c.to));
    EXPECT_EQ(0, vtGetLastError());
    EXPECT_EQ(c.output, buf);
  }
}

TEST(CertFields, Utf8ToLatin1) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Valid characters above U+00FF become one '?' each, however many bytes they took; an invalid
  // sequence ends the output, keeping what came before it. Literals are split where a letter such
  // as C or A follows a hex escape, since it would otherwise be read as part of that escape.
  const Case cases[] = {
      {"MARIO ZO\xC3\xAB", "MARIO ZO\xEB"},
      {"DVO\xC5\x98\xC3\x81K", "DVO?\xC1K"},
      {"\xF0\x9F\x98\x80!", "?!"},  // four-byte sequence
      {"\xED\xA0\x80x", "?x"},      // surrogate value, accepted
      {"AB\xC0\x80"
       "CD",
       "AB"},  // overlong: stops there
      {"AB\xEF\xBF\xBF"
       "CD",
       "AB"},            // U+FFFF
      {"AB\xC3", "AB"},  // truncated sequence
      {"\x80"
       "AB",
       ""},  // stray continuation byte
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Four guard bytes follow the text directly in place of a NUL, so the function has to rely on
    // the length it is given.
    std::string buf = c.in + std::string(4, '#');
    size_t length = c.in.size();
    vtUtf8ToLatin1(buf.data(), &length);
    EXPECT_EQ(c.out.size(), length);
    EXPECT_EQ(c.out, buf.substr(0, length));
    // A terminator is written only where the text got shorter: "MARIO ZO\xC3\xAB" shrinks from 10
    // bytes to 9 and gets its NUL at index 9. At equal length that position lies outside the text
    // and must stay '#'.
    if (length < c.in.size()) {
      EXPECT_EQ('\0', buf[length]);
    }
    EXPECT_EQ(std::string(4, '#'), buf.substr(c.in.size()));  // nothing beyond the text
  }
  // Plain ASCII comes out unchanged, keeping its own terminator.
  char text[] = "ROSSI";
  size_t length = 5;
  vtUtf8ToLatin1(text, &length);
  EXPECT_EQ(5u, length);
  EXPECT_STREQ("ROSSI", text);
}

}  // namespace
