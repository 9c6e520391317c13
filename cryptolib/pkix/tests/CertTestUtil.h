// Helpers of the certificate tests: the corpus of testing/pki, the
// certificates of the ca-certificates package read with libcrypto, decoding
// into our records, and `openssl asn1parse` listings.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "TestUtil.h"
#include "testsupport.h"

namespace certtest {

using testutil::Bytes;

inline std::string corpus(const std::string& name) {
  return orvo::testing::testCertCorpus().path(name);
}

inline Bytes corpusDer(const std::string& name) { return testutil::readFile(corpus(name)); }

// A certificate decoded from DER; null when the decode fails.
inline std::unique_ptr<Certificate> decodeCertificate(const Bytes& der) {
  // Bytes left over after the certificate do not make this fail.
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto c = std::make_unique<Certificate>();
  if (!c->decode(&b)) return nullptr;
  return c;
}

inline Bytes encodeCertificate(const Certificate& c) {
  Buffer out;
  c.encode(&out);
  return testutil::content(out);
}

// One certificate of the ca-certificates package, as libcrypto reads it.
struct SystemCertificate {
  std::string path;
  Bytes der;
  bool rsa = false;
};

// Built on the first call and shared by later ones. Files that cannot be opened or parsed as PEM
// are skipped, so the list can be shorter than the package's, or empty.
inline const std::vector<SystemCertificate>& systemCertificates() {
  static const std::vector<SystemCertificate> all = [] {
    std::vector<SystemCertificate> out;
    std::string list;
    testutil::run("dpkg -L ca-certificates | grep '\\.crt$'", &list);
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      // The last line may lack a newline; it then ends with the text.
      if (end == std::string::npos) end = list.size();
      const std::string path = list.substr(start, end - start);
      start = end + 1;
      if (path.empty()) continue;
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) continue;
      X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      if (!x) continue;
      SystemCertificate c;
      c.path = path;
      // With a null pointer, i2d_X509() allocates the buffer itself, and OPENSSL_free() must
      // release it. A failed encoding leaves c.der empty.
      unsigned char* der = nullptr;
      const int n = i2d_X509(x, &der);
      if (n > 0) c.der.assign(der, der + n);
      OPENSSL_free(der);
      // X509_get0_pubkey() returns a borrowed key, so the type is read before X509_free().
      c.rsa = EVP_PKEY_get_base_id(X509_get0_pubkey(x)) == EVP_PKEY_RSA;
      X509_free(x);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return all;
}

// One line of `openssl asn1parse`.
struct Asn1Line {
  size_t offset = 0;
  int depth = 0;
  size_t headerLength = 0;
  // Content octets alone, without the header.
  size_t length = 0;
  std::string what;  // "SEQUENCE", "cont [ 0 ]", "OCTET STRING", ...
};

inline std::vector<Asn1Line> asn1parse(const std::string& derPath) {
  std::string text;
  testutil::run("openssl asn1parse -inform DER -in '" + derPath + "'", &text);
  std::vector<Asn1Line> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    Asn1Line l;
    int n = 0;
    char kind[8];
    // "4:d=1 hl=2 l=3 prim: INTEGER :02" gives offset 4, depth 1, header 2 and length 3. %n stores
    // where the description starts and is not counted in the result, so 5 means a full match;
    // other lines are skipped.
    if (std::sscanf(line.c_str(), " %zu:d=%d hl=%zu l=%zu %7[a-z]: %n", &l.offset, &l.depth,
                    &l.headerLength, &l.length, kind, &n) < 5)
      continue;
    // For primitive types whose value openssl prints, that value stays in the text after the type
    // name.
    l.what = line.substr(static_cast<size_t>(n));
    while (!l.what.empty() && l.what.back() == ' ') l.what.pop_back();
    out.push_back(l);
  }
  return out;
}

// Header and content together: offset 4, header 2 and length 3 give bytes 4 to 8. The line must
// come from a listing of the same DER.
inline Bytes slice(const Bytes& der, const Asn1Line& l) {
  return Bytes(der.begin() + static_cast<long>(l.offset),
               der.begin() + static_cast<long>(l.offset + l.headerLength + l.length));
}

// Output of a shell command ("" when it fails).
inline std::string sh(const std::string& cmd) {
  std::string out;
  // A nonzero status discards whatever the command had printed.
  if (testutil::run(cmd, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace certtest
