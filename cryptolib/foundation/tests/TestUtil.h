// Helpers shared by the foundation and algorithms tests: a private temp
// folder, running the openssl command line, reading files as bytes, hex,
// Buffer contents.
#pragma once

#include "Buffer.h"
#include "testsupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

// One private folder for the process (testsupport.h: removed at exit).
inline const std::string& tempDir() {
  static const std::string dir = orvo::testing::makePrivateTempDir("foundation");
  return dir;
}

inline std::string path(const std::string& name) { return tempDir() + "/" + name; }

// Runs a shell command with its standard error discarded; returns its exit
// status (orvo::testing::run's) and stdout.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  std::string s;
  const int rc = orvo::testing::run(cmd + " 2>/dev/null", &s);
  if (out) *out = s;
  return rc;
}

inline Bytes readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void writeText(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// The bytes as a text.
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes unhex(const std::string& s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Owns a new[] text a getter returned; str() gives "(null)" for null.
struct HeapText {
  char* p;
  explicit HeapText(char* s) : p(s) {}
  ~HeapText() { delete[] p; }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  std::string str() const { return p ? p : "(null)"; }
};

// The bytes a Buffer holds.
inline Bytes content(const Buffer& b) { return Bytes(b.getData(), b.getData() + b.getLength()); }

// Makes the Buffer hold the bytes of a hex text.
inline void fill(Buffer& b, const std::string& h) {
  Bytes v = unhex(h);
  b.setData(v.data(), static_cast<uint32_t>(v.size()));
}

// Makes a self-signed certificate, a CRL with 'revoked' entries and a CMS
// signed envelope (streamed BER when 'stream') in dir; returns false on failure.
// The key and the content come from the seed of the generated test data.
inline bool makeOpensslObjects(const std::string& dir, int revoked, bool stream = true) {
  std::string d = "'" + dir + "'";
  orvo::testing::seededKey(dir, "ca", "rsa:2048");
  orvo::testing::writeFile(dir + "/content.bin", orvo::testing::seededBytes("content.bin", 5000));
  std::string script =
      "set -e; cd " + d +
      ";"
      "openssl req -x509 -key ca.key -set_serial 0x0CA1 -out ca.pem -days 30 -subj "
      "'/C=IT/O=Orvo Test/CN=Test CA \xC3\xA8' -utf8 -addext "
      "'keyUsage=critical,keyCertSign,cRLSign' >/dev/null 2>&1;"
      "openssl x509 -in ca.pem -outform DER -out ca.der;"
      "mkdir -p ca/newcerts; : > ca/index.txt; echo 1000 > ca/crlnumber;"
      "printf "
      "'[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index.txt\\ncrlnumber=ca/"
      "crlnumber\\ndefault_md=sha256\\n"
      "default_crl_days=7\\n' > ca.cnf;" +
      orvo::testing::python() + " -c \"\nimport sys\nn=" +
      std::to_string(revoked) +
      "\nwith open('ca/index.txt','w') as f:\n"
      "  for i in range(n):\n    "
      "f.write('R\\t301231000000Z\\t240101000000Z,keyCompromise\\t%X\\tunknown\\t/CN=x%d\\n' % "
      "(0x1000+i, i))\n\";"
      "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem -batch "
      ">/dev/null 2>&1;"
      "openssl crl -in crl.pem -outform DER -out crl.der;"
      "openssl cms -sign -in content.bin -signer ca.pem -inkey ca.key -outform DER -out cms.der "
      "-nodetach -binary " +
      std::string(stream ? "-stream" : "") + " >/dev/null 2>&1;";
  writeText(dir + "/make.sh", script);
  return run("bash '" + dir + "/make.sh'") == 0;
}

}  // namespace testutil
