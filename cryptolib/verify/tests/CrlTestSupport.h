// CRLs of the path PKI's CAs made at test time with `openssl ca -gencrl`
// (revocations through `openssl ca -revoke`), served by
// testing/netfix/httpfix.py from a private folder, and leaves issued at
// test time.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "Crl.h"
#include "GeneralName.h"
#include "VerifyTestSupport.h"

namespace verifytest {

using orvo::testing::readFile;

// The UTC time t in strftime's format.
inline std::string utcText(time_t t, const char* format) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// openssl time text "YYYYMMDDHHMMSSZ" at now + seconds.
inline std::string opensslTime(long seconds) { return utcText(std::time(nullptr) + seconds, "%Y%m%d%H%M%SZ"); }

constexpr long kDay = 86400;

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// How far the process's resident memory rose above its level at the start
// while fn ran, in kB (the peak is reset first); -1 when it cannot be
// measured.
inline long peakGrowthKb(const std::function<void()>& fn) {
  const long before = statusKb("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset || before < 0 || statusKb("VmHWM") > statusKb("VmRSS") + 64) return -1;
  }
  fn();
  const long peak = statusKb("VmHWM");
  return peak < 0 ? -1 : peak - before;
}

class CrlWorld {
 public:
  CrlWorld() : dir_(orvo::testing::makePrivateTempDir("crl-world")) {
    www_ = dir_ + "/www";
    log_ = dir_ + "/requests.log";
    orvo::testing::run("mkdir -p " + q(www_));
    server_ = std::make_unique<orvo::testing::FixtureProcess>(
        orvo::testing::sourceDir() + "/testing/netfix/httpfix.py",
        std::vector<std::string>{"--root", www_, "--log", log_}, "HTTP_URL");
    base_ = server_->url();
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  const std::string& dir() const { return dir_; }
  // Stops the server: its URLs then refuse connections.
  void stopServer() { server_.reset(); }
  std::string url(const std::string& file) const { return base_ + "/files/" + file; }
  // The URL of a path of the server's other routes ("/slowbody", ...).
  std::string at(const std::string& path) const { return base_ + path; }
  // How many connections of that target the server saw the client close
  // while it was still sending.
  int closed(const std::string& target) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("\"CLOSED\"") != std::string::npos && line.find("\"" + target + "\"") != std::string::npos) ++n;
    return n;
  }
  // Any request (an OCSP POST too) answered with the file as an OCSP
  // response; 404 while there is none.
  std::string replyUrl(const std::string& file) const { return base_ + "/reply/" + file; }
  std::string www(const std::string& file) const { return www_ + "/" + file; }

  // A leaf of the CA with that serial (hex), extension lines and key;
  // PEM at dir/name.pem, DER at dir/name.der. A CA is a path PKI name, or
  // the path of one made here (ca.pem and ca.key beside each other).
  std::string leaf(const std::string& name, const std::string& ca, const std::string& serialHex,
                   const std::string& extensions = "keyUsage = critical,nonRepudiation\n",
                   const std::string& key = pki("leaf-inter.key")) {
    const std::string ext = dir_ + "/" + name + ".ext";
    orvo::testing::writeFile(ext, "[x]\n" + extensions);
    const std::string p = dir_ + "/" + name;
    if (orvo::testing::run("openssl req -new -key " + q(key) + " -subj " +
                           q("/CN=" + name) + " -out " + q(p + ".csr") +
                           " 2>/dev/null && openssl x509 -req -in " + q(p + ".csr") + " -CA " +
                           q(caFile(ca, ".pem")) + " -CAkey " + q(caFile(ca, ".key")) +
                           " -set_serial 0x" + serialHex + " -days 3650 -sha256 -extfile " +
                           q(ext) + " -extensions x -out " + q(p + ".pem") +
                           " 2>/dev/null && openssl x509 -in " + q(p + ".pem") +
                           " -outform DER -out " + q(p + ".der")) != 0)
      ADD_FAILURE() << "leaf " << name;
    return p;
  }

  // Revokes a leaf in the CA's database: "-crl_reason keyCompromise",
  // "-crl_hold 1.2.840.10040.2.2", ...
  void revoke(const std::string& ca, const std::string& leafPem, const std::string& how) {
    const std::string cnf = database(ca);
    if (orvo::testing::run("openssl ca -batch -config " + q(cnf) + " -cert " + q(caFile(ca, ".pem")) +
                           " -keyfile " + q(caFile(ca, ".key")) + " -revoke " + q(leafPem + ".pem") +
                           " " + how + " >/dev/null 2>&1") != 0)
      ADD_FAILURE() << "revoke " << leafPem;
  }

  // Moves the revocation date of the leaf of that serial in the CA's
  // database (a revocation made by revoke).
  void revokedAt(const std::string& ca, const std::string& serialHex, time_t when) {
    const std::string path = index(ca);
    std::string text = readFile(path), out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (line[0] == 'R' && line.find("\t" + serialHex + "\t") != std::string::npos) {
        const size_t a = line.find('\t', 2) + 1;
        const size_t b = line.find_first_of(",\t", a);
        line.replace(a, b - a, utcText(when, "%y%m%d%H%M%SZ"));
      }
      out += line + "\n";
    }
    orvo::testing::writeFile(path, out);
  }

  // A leaf as above valid from notBefore to notAfter, issued by
  // `openssl ca` into the CA's database.
  std::string leafBetween(const std::string& name, const std::string& ca, const std::string& serialHex,
                          const std::string& extensions, time_t notBefore, time_t notAfter,
                          const std::string& key = pki("leaf-inter.key")) {
    const std::string p = dir_ + "/" + name;
    orvo::testing::writeFile(p + ".ext", "[x]\n" + extensions);
    orvo::testing::writeFile(p + ".serial", serialHex + "\n");
    orvo::testing::writeFile(p + ".cnf", readFile(database(ca)) + "new_certs_dir = " + dir_ + "\nserial = " +
                                             p + ".serial\npolicy = p\n[p]\ncommonName = supplied\n");
    if (orvo::testing::run("openssl req -new -key " + q(key) + " -subj " + q("/CN=" + name) + " -out " +
                           q(p + ".csr") + " 2>/dev/null && openssl ca -batch -notext -config " +
                           q(p + ".cnf") + " -cert " + q(caFile(ca, ".pem")) + " -keyfile " +
                           q(caFile(ca, ".key")) + " -startdate " + utcText(notBefore, "%Y%m%d%H%M%SZ") +
                           " -enddate " + utcText(notAfter, "%Y%m%d%H%M%SZ") + " -extfile " +
                           q(p + ".ext") + " -extensions x -in " + q(p + ".csr") + " -out " +
                           q(p + ".pem") + " >/dev/null 2>&1 && openssl x509 -in " + q(p + ".pem") +
                           " -outform DER -out " + q(p + ".der")) != 0)
      ADD_FAILURE() << "leaf " << name;
    return p;
  }

  // A time-stamping leaf of the CA (key leaf-inter.key) whose CRL
  // distribution point is the served file crlName; valid from notBefore
  // to notAfter when given, else from two days ago for ten years.
  std::string tsaLeaf(const std::string& name, const std::string& ca, const std::string& serialHex,
                      const std::string& crlName, std::optional<std::pair<time_t, time_t>> validity = {}) {
    const std::string extensions =
        "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        "crlDistributionPoints = URI:" + url(crlName) + "\n";
    const time_t now = std::time(nullptr);
    const std::pair<time_t, time_t> v = validity ? *validity : std::make_pair(now - 2 * kDay, now + 3650 * kDay);
    return leafBetween(name, ca, serialHex, extensions, v.first, v.second);
  }

  // A token of the leaf dated genTime, its imprint the SHA-256 digest
  // given (a document of 'a' bytes' stand-in by default), signed by
  // `openssl cms`: its path (leaf-genTime.tst, leaf-genTime-tsaN.tst with
  // a tsa field). tsa: none, "dns:NAME" (a dNSName) or "dir:CN" (a
  // directoryName of that common name). accuracy: none, or the lines of
  // its SEQUENCE ("secs=INTEGER:3600", "millis=IMPLICIT:0,INTEGER:500").
  // genTimeField: the genTime as `openssl asn1parse -genconf` writes it
  // ("IMPLICIT:24U,FORMAT:ASCII,OCTETSTRING:..." for any text); empty: the
  // GeneralizedTime of genTime.
  std::string tokenAt(const std::string& leafPath, time_t genTime,
                      const std::string& sha256Hex = std::string(64, 'a'), const std::string& tsa = "",
                      const std::string& accuracy = "", const std::string& genTimeField = "") {
    std::string tsaField, tsaSections;
    if (tsa.rfind("dns:", 0) == 0) {
      tsaField = "tsa=EXPLICIT:0,IMPLICIT:2,IA5:" + tsa.substr(4) + "\n";
    } else if (tsa.rfind("dir:", 0) == 0) {
      tsaField = "tsa=EXPLICIT:0,EXPLICIT:4,SEQUENCE:tsaname\n";
      tsaSections = "[tsaname]\nrdn=SET:tsardn\n[tsardn]\natv=SEQUENCE:tsaatv\n[tsaatv]\n"
                    "type=OID:commonName\nvalue=UTF8:" + tsa.substr(4) + "\n";
    }
    const std::string base = leafPath + "-" + std::to_string(genTime) +
                             (tsa.empty() && accuracy.empty() && genTimeField.empty()
                                  ? ""
                                  : "-tsa" + std::to_string(++tsaTokens_));
    orvo::testing::writeFile(base + ".cnf",
                             "asn1=SEQUENCE:tst\n[tst]\nversion=INTEGER:1\npolicy=OID:1.2.3.4\n"
                             "imprint=SEQUENCE:imprint\nserial=INTEGER:7\ngenTime=" +
                                 (genTimeField.empty() ? "GENTIME:" + utcText(genTime, "%Y%m%d%H%M%SZ")
                                                       : genTimeField) +
                                 "\n" +
                                 (accuracy.empty() ? "" : "accuracy=SEQUENCE:acc\n") + tsaField +
                                 "[imprint]\nalg=SEQUENCE:alg\nhash=FORMAT:HEX,OCTETSTRING:" + sha256Hex +
                                 "\n[alg]\noid=OID:sha256\n" + tsaSections +
                                 (accuracy.empty() ? "" : "[acc]\n" + accuracy + "\n"));
    if (orvo::testing::run("openssl asn1parse -genconf " + q(base + ".cnf") + " -noout -out " +
                           q(base + ".tstinfo") +
                           " >/dev/null && openssl cms -sign -binary -nodetach -cades -md sha256 -econtent_type "
                           "id-smime-ct-TSTInfo -nosmimecap -signer " + q(leafPath + ".pem") + " -inkey " +
                           q(pki("leaf-inter.key")) + " -in " + q(base + ".tstinfo") + " -outform DER -out " +
                           q(base + ".tst")) != 0)
      ADD_FAILURE() << "token of " << leafPath;
    // Signed, as an authority signs, at its genTime (signingTime).
    if (orvo::testing::run(orvo::testing::python() + " -c " +
                           q("import sys\nsys.path.insert(0, sys.argv[1])\nimport der\n"
                             "ci = der.parse(der.read(sys.argv[2]))\n"
                             "signer = der.signer_infos(ci).children[0]\n"
                             "t = der.attribute_value(signer, der.SIGNING_TIME)\n"
                             "t.tag, t.content = 0x17, sys.argv[4].encode()\n"
                             "der.resign(signer, sys.argv[3])\n"
                             "der.write(sys.argv[2], ci.encode())\n") +
                           " " + q(orvo::testing::sourceDir() + "/testing/cms") + " " + q(base + ".tst") + " " +
                           q(pki("leaf-inter.key")) + " " + utcText(genTime, "%y%m%d%H%M%SZ")) != 0)
      ADD_FAILURE() << "token of " << leafPath << " signed at its genTime";
    return base + ".tst";
  }

  // A CRL of the database of `ca`, signed by `signer` (usually ca itself),
  // thisUpdate and nextUpdate at now + those seconds, with extension lines
  // besides the AKI (none when aki is false; a non-critical 1.2.3.9 keeps
  // the section from being empty). DER at www/name (served), PEM at dir/name.pem.
  std::string crl(const std::string& name, const std::string& ca, long last, long next,
                  const std::string& extensions = "", const std::string& signer = "",
                  bool aki = true) {
    const std::string cnf = database(ca);
    const std::string s = signer.empty() ? ca : signer;
    const std::string withExt = dir_ + "/" + name + ".cnf";
    orvo::testing::writeFile(withExt, readFile(cnf) + "[e]\n" +
                                          (aki ? "authorityKeyIdentifier = keyid:always\n" : "") +
                                          "1.2.3.9 = ASN1:NULL\n" + extensions);
    const std::string pem = dir_ + "/" + name + ".pem";
    if (orvo::testing::run("openssl ca -batch -gencrl -config " + q(withExt) + " -cert " +
                           q(caFile(s, ".pem")) + " -keyfile " + q(caFile(s, ".key")) +
                           " -crl_lastupdate " + opensslTime(last) + " -crl_nextupdate " +
                           opensslTime(next) + " -crlexts e -out " +
                           q(pem) + " >/dev/null 2>&1 && openssl crl -in " + q(pem) +
                           " -outform DER -out " + q(www(name))) != 0)
      ADD_FAILURE() << "crl " << name;
    return pem;
  }

  // The CA database's index (for `openssl ocsp -index`), with a valid entry
  // added for a leaf.
  std::string index(const std::string& ca) {
    const std::string cnf = database(ca);
    return cnf.substr(0, cnf.size() - 6) + "index.txt";
  }
  void registerValid(const std::string& ca, const std::string& serialHex, const std::string& name) {
    const std::string path = index(ca);
    orvo::testing::writeFile(path, readFile(path) + "V\t361231235959Z\t\t" + serialHex +
                                       "\tunknown\t/CN=" + name + "\n");
  }

  // Requests whose target ends with the file's name, of /files/ or another
  // route ("reply").
  int requests(const std::string& file, const std::string& route = "files") const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("/" + route + "/" + file + "\"") != std::string::npos) ++n;
    return n;
  }

 private:
  static std::string caFile(const std::string& ca, const std::string& suffix) {
    return ca.find('/') == std::string::npos ? pki(ca + suffix) : ca + suffix;
  }

  // The `openssl ca` configuration over a private database of the CA.
  std::string database(const std::string& ca) {
    const std::string d = dir_ + "/db-" + ca.substr(ca.rfind('/') + 1);
    const std::string cnf = d + "/ca.cnf";
    if (orvo::testing::run("test -d " + q(d)) != 0) {
      orvo::testing::run("mkdir -p " + q(d) + " && : > " + q(d + "/index.txt") + " && echo 1000 > " +
                         q(d + "/crlnumber"));
      orvo::testing::writeFile(cnf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d +
                                        "/index.txt\ncrlnumber = " + d +
                                        "/crlnumber\ndefault_md = sha256\nunique_subject = no\n");
    }
    return cnf;
  }

  std::string dir_, www_, log_, base_;
  int tsaTokens_ = 0;
  std::unique_ptr<orvo::testing::FixtureProcess> server_;
};

// A distribution point whose full name is those URIs.
inline std::unique_ptr<DistributionPoint> pointOf(const std::vector<std::string>& uris,
                                                  uint32_t reasons = DistributionPoint::kNoReasons) {
  GeneralNames names;
  for (const std::string& u : uris) {
    // As a certificate carries it: the text unchanged (setURI would escape).
    Buffer b;
    b.writeHeader(0x86, static_cast<uint32_t>(u.size()));
    b.append(reinterpret_cast<const uint8_t*>(u.data()), static_cast<uint32_t>(u.size()));
    b.setPosition(0);
    GeneralName n;
    if (!n.decode(&b)) ADD_FAILURE() << u;
    names.append(&n);
  }
  DistributionPointName dpn;
  dpn.setFullName(&names);
  auto dp = std::make_unique<DistributionPoint>();
  dp->setDistributionPoint(&dpn);
  if (reasons != DistributionPoint::kNoReasons) dp->setReasons(reasons);
  return dp;
}

}  // namespace verifytest
