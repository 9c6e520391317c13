// Helpers of the CMS record tests: the corpus of testing/cms/make-corpus.sh,
// DER elements cut and spliced by hand, and what openssl says about a file
// (`asn1parse -strparse`, `cms -cmsout -print`, `dgst -verify`).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CertTestUtil.h"
#include "TestUtil.h"
#include "testsupport.h"

#ifndef ORVO_CLI_PATH
#error "ORVO_CLI_PATH must be defined"
#endif

namespace cmstest {

using certtest::sh;
using testutil::Bytes;
using testutil::hex;

inline const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
inline std::string path(const std::string& name) { return corpus().path(name); }
inline Bytes bytes(const std::string& name) { return testutil::readFile(path(name)); }

// The DER of the OID of id-data, 1.2.840.113549.1.7.1.
inline const Bytes kDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

inline std::string text(char* owned) {
  std::unique_ptr<char[]> hold(owned);
  return owned ? std::string(owned) : std::string("(null)");
}

inline Bytes taken(uint8_t* owned, uint32_t n) {
  std::unique_ptr<uint8_t[]> hold(owned);
  return owned ? Bytes(owned, owned + n) : Bytes();
}

// One definite DER element at offset `at`: tag, header and content sizes.
struct Tlv {
  uint8_t tag = 0;
  size_t header = 0;
  size_t length = 0;
  size_t end(size_t at) const { return at + header + length; }
};

inline Tlv tlvAt(const Bytes& der, size_t at) {
  Tlv t;
  t.tag = der.at(at);
  const uint8_t first = der.at(at + 1);
  t.header = 2;
  if (first & 0x80) {
    for (int i = 0; i < (first & 0x7F); ++i) t.length = t.length << 8 | der.at(at + 2 + i);
    t.header += first & 0x7F;
  } else {
    t.length = first;
  }
  return t;
}

inline Bytes lengthOctets(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes b;
  for (size_t v = n; v; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
  b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
  return b;
}

// TAG, the DER length of the content, the content.
inline Bytes wrap(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes len = lengthOctets(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes contentOf(const Bytes& der) {
  Tlv t = tlvAt(der, 0);
  return Bytes(der.begin() + static_cast<long>(t.header),
               der.begin() + static_cast<long>(t.header + t.length));
}

// The whole elements directly inside a definite constructed element.
inline std::vector<Bytes> childrenOf(const Bytes& der) {
  std::vector<Bytes> out;
  const Bytes content = contentOf(der);
  for (size_t at = 0; at < content.size();) {
    const size_t end = tlvAt(content, at).end(at);
    out.emplace_back(content.begin() + static_cast<long>(at),
                     content.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

// The offset of the first content octet of the version INTEGER of a
// ContentInfo's content (SEQUENCE { OID, [0] { SEQUENCE { INTEGER ... } } }),
// read from the element's own headers, whatever their length forms.
inline size_t contentVersionAt(const Bytes& der) {
  const size_t oid = tlvAt(der, 0).header;
  const size_t explicitContent = tlvAt(der, oid).end(oid);
  const size_t content = explicitContent + tlvAt(der, explicitContent).header;
  const size_t version = content + tlvAt(der, content).header;
  return version + tlvAt(der, version).header;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  return concat(std::vector<Bytes>(parts));
}

// A scratch folder of the process.
inline const std::string& scratch() {
  static const std::string dir = orvo::testing::makePrivateTempDir("pkix-cms");
  return dir;
}

inline std::string scratchFile(const std::string& name, const Bytes& content) {
  const std::string p = scratch() + "/" + name;
  testutil::writeFile(p, content);
  return p;
}

// The element at `offset` of a DER file as `openssl asn1parse -strparse`
// writes it out.
inline Bytes strparse(const std::string& file, size_t offset) {
  const std::string out = scratch() + "/strparse.der";
  std::remove(out.c_str());
  sh("openssl asn1parse -inform DER -in '" + file + "' -strparse " + std::to_string(offset) +
     " -noout -out '" + out + "'");
  return testutil::readFile(out);
}

// The asn1parse lines of the signer infos of a ContentInfo { signedData }
// (the SEQUENCEs in the last SET at depth 3).
inline std::vector<certtest::Asn1Line> signerLines(const std::string& file) {
  const auto lines = certtest::asn1parse(file);
  size_t set = 0;
  for (const auto& l : lines)
    if (l.depth == 3 && l.what == "SET") set = l.offset;
  std::vector<certtest::Asn1Line> out;
  for (const auto& l : lines)
    if (l.depth == 4 && l.offset > set && l.what == "SEQUENCE") out.push_back(l);
  return out;
}

// The asn1parse line of the first element of depth `depth` and kind `what`
// at or after `from`.
inline certtest::Asn1Line lineAfter(const std::string& file, size_t from, int depth,
                                    const std::string& what) {
  for (const auto& l : certtest::asn1parse(file))
    if (l.offset >= from && l.depth == depth && l.what == what) return l;
  return {};
}

// `openssl dgst -MD -verify` with the key of a PEM certificate.
inline bool opensslVerifies(const std::string& md, const std::string& certificate,
                            const Bytes& data, const Bytes& signature) {
  const std::string dir = scratch();
  testutil::writeFile(dir + "/data.bin", data);
  testutil::writeFile(dir + "/sig.bin", signature);
  return sh("openssl x509 -in '" + certificate + "' -pubkey -noout > '" + dir +
            "/pub.pem' && openssl dgst -" + md + " -verify '" + dir + "/pub.pem' -signature '" +
            dir + "/sig.bin' '" + dir + "/data.bin'") == "Verified OK";
}

// A digest by the openssl command line, as bytes.
inline Bytes opensslDigest(const std::string& md, const Bytes& data) {
  testutil::writeFile(scratch() + "/digest-in.bin", data);
  return testutil::unhex(
      sh("openssl dgst -" + md + " -r '" + scratch() + "/digest-in.bin' | cut -d' ' -f1"));
}

inline Bytes certificateDer(const std::string& pem) {
  const std::string out = scratch() + "/cert.der";
  sh("openssl x509 -in '" + pem + "' -outform DER -out '" + out + "'");
  return testutil::readFile(out);
}

// One signer as `openssl cms -cmsout -print` shows it.
struct PrintedSigner {
  std::string version, issuer, serial, digestOid, signatureOid;
  Bytes keyId, signature;
  std::vector<std::string> signedOids, unsignedOids;
};

// The hex dump lines "0000 - f8 c0 0f ...-bb 4a   ascii" as bytes.
inline void appendDump(const std::string& line, Bytes& out) {
  size_t at = line.find(" - ");
  if (at == std::string::npos) return;
  std::string hexPart = line.substr(at + 3);
  hexPart = hexPart.substr(0, hexPart.find("  "));
  for (char& c : hexPart)
    if (c == '-') c = ' ';
  Bytes b = testutil::unhex(hexPart);
  out.insert(out.end(), b.begin(), b.end());
}

inline std::string afterColon(const std::string& line) {
  size_t at = line.find(": ");
  return at == std::string::npos ? "" : line.substr(at + 2);
}

// The OID in "name (1.2.3)".
inline std::string oidIn(const std::string& line) {
  size_t open = line.rfind('('), close = line.rfind(')');
  return open == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

inline std::vector<PrintedSigner> printedSigners(const std::string& file) {
  std::string out;
  testutil::run("openssl cms -cmsout -print -inform DER -in '" + file + "'", &out);
  std::vector<PrintedSigner> signers;
  std::string section;
  bool inSigners = false;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line == "    signerInfos:") {
      inSigners = true;
      continue;
    }
    if (!inSigners) continue;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == 8) {
      section = line.substr(8, line.find(':') - 8);
      if (section == "version") {
        signers.emplace_back();
        signers.back().version = afterColon(line);
      }
      continue;
    }
    if (signers.empty()) continue;
    PrintedSigner& s = signers.back();
    const std::string body = indent == std::string::npos ? "" : line.substr(indent);
    if (section == "d.issuerAndSerialNumber") {
      if (body.rfind("issuer: ", 0) == 0) s.issuer = afterColon(body);
      if (body.rfind("serialNumber: ", 0) == 0) s.serial = afterColon(body);
    } else if (section == "d.subjectKeyIdentifier") {
      appendDump(body, s.keyId);
    } else if (section == "digestAlgorithm" && body.rfind("algorithm: ", 0) == 0) {
      s.digestOid = oidIn(body);
    } else if (section == "signatureAlgorithm" && body.rfind("algorithm: ", 0) == 0) {
      s.signatureOid = oidIn(body);
    } else if (section == "signature") {
      appendDump(body, s.signature);
    } else if (indent == 12 && body.rfind("object: ", 0) == 0) {
      (section == "signedAttrs" ? s.signedOids : s.unsignedOids).push_back(oidIn(body));
    }
  }
  return signers;
}

}  // namespace cmstest
