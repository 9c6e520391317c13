// What the verifier's plain functions say of envelopes that others write:
// a SignedData whose version disagrees with its signers, signers of every
// SHA-2 digest, signers of algorithms the verifier does not take, and
// signer certificates without a common name. Files come from openssl cms
// over the test PKI and der.py; each is judged through the whole road
// (input kind, frame, signer walk) and told in the lines orvo-cli prints,
// with openssl cms -verify beside us where the signature is good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResultDocument.h"
#include "VerificationFacade.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;

const orvo::testing::Pki& pki() { return orvo::testing::testPki(); }
std::string derPy() { return orvo::testing::sourceDir() + "/testing/cms/der.py"; }

class RefusalWords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvo::testing::makePrivateTempDir("words");
    ASSERT_EQ(verify::initLibrary(dir_.c_str(), nullptr, (dir_ + "/log.txt").c_str(), 2), 1);
    const std::string cas = dir_ + "/cas.der";
    ASSERT_EQ(run("openssl x509 -in " + shellQuote(pki().path("root.pem")) + " -outform DER > " + shellQuote(cas)), 0);
    ASSERT_TRUE(verify::loadCaList(cas));
    verify::setCrlCheckPkcs7(0);
    verify::setCrlCheckTimeStamp(0);
    verify::setCaCrlCheck(0);
    verify::setResultDiscarded();
    doc_ = dir_ + "/doc.txt";
    orvo::testing::writeFile(doc_, "Documento firmato da altri.\n");
  }
  void TearDown() override { verify::discardResult(); }

  // openssl cms -sign over the document with these options: the file.
  std::string sign(const std::string& name, const std::string& options) {
    const std::string out = dir_ + "/" + name;
    EXPECT_EQ(run("openssl cms -sign -binary -in " + shellQuote(doc_) + " " + options + " -outform DER -out " +
                  shellQuote(out) + " 2>&1"),
              0)
        << name;
    return out;
  }
  std::string byDs0(const std::string& name, const std::string& options) {
    return sign(name, "-signer " + shellQuote(pki().path("ds0.pem")) + " -inkey " + shellQuote(pki().path("ds0.key")) +
                          " " + options);
  }
  // A copy of in changed by der.py's tamper case.
  std::string tampered(const std::string& in, const std::string& kase, const std::string& arg = "") {
    const std::string out = in + "." + kase + (arg.size() < 4 ? arg : "");
    EXPECT_EQ(run("python3 " + shellQuote(derPy()) + " tamper " + shellQuote(in) + " " + kase + " " +
                  shellQuote(out) + " " + shellQuote(arg) + " 2>&1"),
              0);
    return out;
  }
  // A self-signed certificate of a seeded key of this kind, with these
  // extensions added.
  std::string selfSigned(const std::string& name, const std::string& kind, const std::string& subject,
                         const std::string& extensions, std::string* key) {
    *key = orvo::testing::seededKey(dir_, "words-" + name, kind);
    const std::string pem = dir_ + "/" + name + ".pem";
    EXPECT_EQ(run("openssl req -new -x509 -key " + shellQuote(*key) + " -days 30 -subj " + shellQuote(subject) +
                  " -addext keyUsage=critical,nonRepudiation " + extensions + " -out " + shellQuote(pem) + " 2>&1"),
              0);
    return pem;
  }
  // A certificate of ds0's key issued by the test root with this subject.
  std::string issuedWith(const std::string& name, const std::string& subject) {
    const std::string csr = dir_ + "/" + name + ".csr", pem = dir_ + "/" + name + ".pem";
    const std::string ext = dir_ + "/ext.cnf";
    orvo::testing::writeFile(ext, "keyUsage=critical,nonRepudiation\n");
    EXPECT_EQ(run("openssl req -new -key " + shellQuote(pki().path("ds0.key")) + " -subj " + shellQuote(subject) +
                  " -multivalue-rdn -out " + shellQuote(csr) + " 2>&1 && openssl x509 -req -in " + shellQuote(csr) +
                  " -CA " + shellQuote(pki().path("root.pem")) + " -CAkey " + shellQuote(pki().path("root.key")) +
                  " -set_serial 0x5157 -days 30 -extfile " + shellQuote(ext) + " -out " + shellQuote(pem) + " 2>&1"),
              0);
    return pem;
  }

  struct Row {
    std::string what, file, content;
    uint8_t sha1Mode;
    std::vector<std::string> lines;  // the signer lines and the verdict
  };
  void judge(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      verify::setSha1Jul2011Mode(r.sha1Mode);
      verify::verifyAndReport(r.file, r.content, false);
      std::vector<std::string> lines;
      verify::resultSummary(&lines);
      ASSERT_FALSE(lines.empty());
      lines.erase(lines.begin());  // the file's line
      EXPECT_EQ(lines, r.lines);
    }
  }

  std::string dir_, doc_;
};

// A SignedData's version is covered by no signature: whatever number it
// carries beside its signers, the signature is judged as openssl judges it,
// or the number is named when this verifier does not read it.
TEST_F(RefusalWords, SignedDataVersionBesideItsSigners) {
  const std::string keyid = byDs0("keyid.p7m", "-nodetach -cades -md sha256 -keyid");
  const std::string keyidDetached = byDs0("keyid.p7s", "-cades -md sha256 -keyid");
  const std::string bySerial = byDs0("serial.p7m", "-nodetach -cades -md sha256");
  const std::string keyid1 = tampered(keyid, "signed-data-version", "1");
  const std::string detached1 = tampered(keyidDetached, "signed-data-version", "1");
  // openssl reads the version-1 SKI envelope as it reads the version-3 one.
  for (const std::string& file : {keyid, keyid1}) {
    EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(file) + " -CAfile " +
                  shellQuote(pki().path("root.pem")) + " -purpose any -out /dev/null 2>/dev/null"),
              0)
        << file;
  }
  const std::vector<std::string> valid = {"signer \"ROSSI MARIO\": OK", "valid (revocation not checked)"};
  judge({
      {"subjectKeyIdentifier signer, version 3", keyid, "", 2, valid},
      {"subjectKeyIdentifier signer, version 1", keyid1, "", 2, valid},
      {"subjectKeyIdentifier signer, version 1, detached", detached1, doc_, 2, valid},
      {"issuer and serial signer, version 3", tampered(bySerial, "signed-data-version", "3"), "", 2, valid},
      {"issuer and serial signer, version 4", tampered(bySerial, "signed-data-version", "4"), "", 2, valid},
      {"subjectKeyIdentifier signer, version 1, signature changed", tampered(keyid1, "signature-byte"), "", 2,
       {"signer \"ROSSI MARIO\": KO - Firma non verificata", "not valid"}},
      {"subjectKeyIdentifier signer, version 1, content changed", tampered(keyid1, "content-byte"), "", 2,
       {"signer \"ROSSI MARIO\": KO - Digest in authenticatedAttrs non corretto", "not valid"}},
      {"subjectKeyIdentifier signer, version 1, detached, another document", detached1, derPy(), 2,
       {"signer \"ROSSI MARIO\": KO - Digest in authenticatedAttrs non corretto", "not valid"}},
  });
  for (const char* version : {"0", "2", "5"}) {
    SCOPED_TRACE(version);
    verify::setSha1Jul2011Mode(2);
    verify::verifyAndReport(tampered(keyid, "signed-data-version", version), "", false);
    std::vector<std::string> lines;
    EXPECT_EQ(verify::resultSummary(&lines), verify::kVerdictNotValid);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2),
              std::string("KO - Versione del SignedData non supportata: ") + version);
  }
}

// SHA-256, SHA-384 and SHA-512 are computed and judged by one rule (the
// envelope rule asks for SHA-256 in CAdES); SHA-224, which the digest core
// does not compute, is refused naming it wherever the signer uses it.
TEST_F(RefusalWords, OneRuleForTheSha2Family) {
  const std::string envelope = "Busta crittografica non conforme alla normativa vigente";
  const std::string sha224 = "Algoritmo di digest non implementato: SHA-224";
  std::vector<Row> rows;
  for (const char* md : {"sha256", "sha384", "sha512"}) {
    const std::string cades = byDs0(std::string(md) + ".p7m", std::string("-nodetach -cades -md ") + md);
    const bool sha256 = std::string(md) == "sha256";
    rows.push_back({std::string(md) + ", envelope rule", cades, "", 2,
                    {sha256 ? "signer \"ROSSI MARIO\": OK" : "signer \"ROSSI MARIO\": KO - " + envelope,
                     sha256 ? "valid (revocation not checked)" : "not valid"}});
    rows.push_back({std::string(md) + ", rule off", cades, "", 0,
                    {"signer \"ROSSI MARIO\": OK", "valid (revocation not checked)"}});
  }
  const std::string cades224 = byDs0("sha224.p7m", "-nodetach -cades -md sha224");
  // A SHA-256 signer whose signingCertificateV2 hashes with SHA-224.
  const std::string ess224 = tampered(byDs0("ess224.p7m", "-nodetach -cades -md sha256"), "scv2-sha224",
                                      pki().path("ds0.key") + ":" + pki().path("ds0.pem"));
  rows.push_back({"sha256 signer, signingCertificateV2 by SHA-224", ess224, "", 0,
                  {"signer \"ROSSI MARIO\": KO - " + sha224, "not valid"}});
  const std::string plain224 = byDs0("sha224-plain.p7m", "-nodetach -md sha224");
  for (uint8_t mode : {0, 2}) {
    rows.push_back({"sha224 CAdES, mode " + std::to_string(mode), cades224, "", mode,
                    {"signer \"ROSSI MARIO\": KO - " + sha224, "not valid"}});
    rows.push_back({"sha224 without signingCertificateV2, mode " + std::to_string(mode), plain224, "", mode,
                    {"signer \"ROSSI MARIO\": KO - " + sha224, "not valid"}});
  }
  judge(rows);
}

// A signer of an algorithm the verifier does not take is told as such,
// naming the algorithm, under its certificate's name; a signer whose
// certificate has no common name is named by its whole subject.
TEST_F(RefusalWords, SignerLinesNameTheAlgorithmAndTheSigner) {
  const std::string notTaken = "KO - Algoritmo di firma non supportato: ";
  std::string key;
  std::vector<Row> rows;
  struct Kind {
    const char* kind;
    const char* name;
  };
  // openssl cms signs with no EdDSA key here: each certificate bears
  // ds0's subject key identifier and is the only one the envelope carries,
  // so that the signer ds0 made names it.
  std::string ski;
  ASSERT_EQ(run("openssl x509 -noout -ext subjectKeyIdentifier -in " + shellQuote(pki().path("ds0.pem")) +
                    " | tail -1 | tr -d ' :'",
                &ski),
            0);
  while (!ski.empty() && ski.back() == '\n') ski.pop_back();
  ASSERT_FALSE(ski.empty());
  for (const Kind& k : {Kind{"ed448", "Ed448"}, Kind{"ed25519", "Ed25519"}, Kind{"ec:P-256", "ECDSA"},
                        Kind{"rsa-pss:2048", "RSA-PSS"}}) {
    const std::string cn = std::string("FIRMATARIO ") + k.name;
    const std::string pem = selfSigned(k.name, k.kind, "/C=IT/O=Orvo Test/CN=" + cn,
                                       "-addext subjectKeyIdentifier=" + ski, &key);
    const std::string file = byDs0(std::string(k.name) + ".p7m",
                                   "-nodetach -cades -md sha256 -keyid -nocerts -certfile " + shellQuote(pem));
    rows.push_back({k.name, file, "", 0, {"signer \"" + cn + "\": " + notTaken + k.name, "not valid"}});
  }
  // RSA-PSS padding over ds0's RSA key, as openssl writes it (PSS
  // parameters in the signer's signatureAlgorithm): openssl verifies each,
  // this verifier names the padding it does not take; never "no envelope".
  const std::string pss = "-md sha256 -keyopt rsa_padding_mode:pss";
  const std::string pssAttached = byDs0("pss.p7m", "-nodetach -cades " + pss);
  const std::string pssDetached = byDs0("pss.p7s", "-cades " + pss);
  const std::string pssPkcs7 = byDs0("pss-pkcs7.p7m", "-nodetach " + pss);
  const std::string pssKeyid = byDs0("pss-keyid.p7m", "-nodetach -cades -keyid " + pss);
  for (const std::string& file : {pssAttached, pssPkcs7, pssKeyid})
    EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(file) + " -CAfile " +
                  shellQuote(pki().path("root.pem")) + " -purpose any -out /dev/null 2>/dev/null"),
              0)
        << file;
  const std::vector<std::string> pssLines = {"signer \"ROSSI MARIO\": " + notTaken + "RSA-PSS", "not valid"};
  rows.push_back({"RSA-PSS padding, attached", pssAttached, "", 0, pssLines});
  rows.push_back({"RSA-PSS padding, detached", pssDetached, doc_, 0, pssLines});
  rows.push_back({"RSA-PSS padding, no signed attributes' CAdES", pssPkcs7, "", 0, pssLines});
  rows.push_back({"RSA-PSS padding, subjectKeyIdentifier signer", pssKeyid, "", 0, pssLines});
  // The same envelope as a PDF's signature.
  const std::string pdfs = dir_ + "/pdfs";
  ASSERT_EQ(run("mkdir -p " + shellQuote(pdfs) + " && cd " + shellQuote(pdfs) + " && " + orvo::testing::python() +
                " " + shellQuote(orvo::testing::sourceDir() + "/testing/pdf/make-pdfs.py") + " . >/dev/null && " +
                orvo::testing::python() + " " +
                shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") +
                " --sign base.pdf pss.pdf " + shellQuote(pki().path("ds0.pem")) + " " +
                shellQuote(pki().path("ds0.key")) + " ETSI.CAdES.detached --pss >/dev/null 2>&1"),
            0);
  rows.push_back({"RSA-PSS padding in a PDF", pdfs + "/pss.pdf", "", 0, pssLines});
  // Parameters where an algorithm takes none (an OCTET STRING in place of
  // the signer's rsaEncryption NULL): kept unread, so never judged as if
  // absent.
  const std::string plain = byDs0("params.p7m", "-nodetach -cades -md sha256");
  const std::string params = dir_ + "/params-octets.p7m";
  ASSERT_EQ(run(orvo::testing::python() + " -c " +
                shellQuote("import sys\nd = open(sys.argv[1], 'rb').read()\n"
                           "a = bytes.fromhex('300d06092a864886f70d0101010500')\ni = d.rindex(a)\n"
                           "open(sys.argv[2], 'wb').write(d[:i + 13] + b'\\x04' + d[i + 14:])") +
                " " + shellQuote(plain) + " " + shellQuote(params)),
            0);
  rows.push_back({"parameters of an algorithm that takes none", params, "", 0,
                  {"signer \"ROSSI MARIO\": " + notTaken + "RSA con parametri non gestiti", "not valid"}});
  // An ECDSA signature of openssl's own.
  const std::string ecPem = selfSigned("ec-signer", "ec:P-256", "/C=IT/O=Orvo Test/CN=FIRMATARIO EC", "", &key);
  rows.push_back({"ECDSA signer", sign("ec-signer.p7m", "-nodetach -md sha256 -signer " + shellQuote(ecPem) +
                                                            " -inkey " + shellQuote(key)),
                  "", 0, {"signer \"FIRMATARIO EC\": " + notTaken + "ECDSA", "not valid"}});
  struct Name {
    const char* what;
    const char* subject;
    const char* shown;
  };
  for (const Name& n : {Name{"no common name", "/C=IT/O=Orvo Test/OU=Senza nome", "C=IT, O=Orvo Test, OU=Senza nome"},
                        Name{"an empty common name", "/C=IT/O=Orvo Test/CN=", "C=IT, O=Orvo Test"},
                        Name{"a blank common name", "/C=IT/O=Orvo Test/CN= ", "C=IT, O=Orvo Test"},
                        Name{"a common name beside another type", "/C=IT/O=Orvo Test+CN=Verdi Luca", "Verdi Luca"}}) {
    const std::string pem = issuedWith(n.what, n.subject);
    const std::string file = sign(std::string(n.what) + ".p7m",
                                  "-nodetach -cades -md sha256 -signer " + shellQuote(pem) + " -inkey " +
                                      shellQuote(pki().path("ds0.key")));
    rows.push_back({n.what, file, "", 2,
                    {std::string("signer \"") + n.shown + "\": OK", "valid (revocation not checked)"}});
  }
  judge(rows);
}

// Each bound of the envelope's reader is told as a bound, naming it, never
// as a file of unknown form, a certificate out of standard, a wrong digest,
// a token that is none or an algorithm not implemented: more signers than
// it reads (one envelope's signers repeated), more certificates in the bag
// (the signer's repeated), more countersignature values or signature
// time-stamps on one signer (unsigned, so the signer stands), more signed
// attributes, more digest algorithms declared, more envelopes one inside
// the other.
TEST_F(RefusalWords, EachBoundIsToldAsABound) {
  const std::string plain = byDs0("bounds.p7m", "-nodetach -cades -md sha256");
  std::string merge = "python3 " + shellQuote(derPy()) + " merge-signers " + shellQuote(dir_ + "/signers.p7m");
  for (int i = 0; i <= 256; ++i) merge += " " + shellQuote(plain);
  ASSERT_EQ(run(merge + " 2>&1"), 0);
  const std::string grow =
      "import sys\nsys.path.insert(0, sys.argv[1])\nfrom der import *\n"
      "ci = parse(read(sys.argv[2]))\nsd = ci.children[1].children[0]\n"
      "certs = next(c for c in sd.children if c.tag == 0xA0)\n"
      "signer = signer_infos(ci).children[0]\n"
      "def unsigned(dotted, n):\n"
      "    values = Node(0x31, children=[Node(0x30, children=[]) for _ in range(n)])\n"
      "    attribute = Node(0x30, children=[oid(dotted), values])\n"
      "    signer.children = [c for c in signer.children if c.tag != 0xA1] + [Node(0xA1, children=[attribute])]\n"
      "if sys.argv[4] == 'certificates':\n"
      "    certs.children = certs.children * 1025\n"
      "elif sys.argv[4] == 'countersignatures':\n"
      "    unsigned('1.2.840.113549.1.9.6', 65)\n"
      "elif sys.argv[4] == 'timestamps':\n"
      "    unsigned('1.2.840.113549.1.9.16.2.14', 9)\n"
      "elif sys.argv[4] == 'attributes':\n"
      "    signed_attrs(signer).children += [Node(0x30, children=[oid('1.3.6.1.4.1.99999.%d' % i),\n"
      "        Node(0x31, children=[Node(0x05, b'')])]) for i in range(65)]\n"
      "else:\n"
      "    sd.children[1].children = [Node(0x30, children=[oid('2.16.840.1.101.3.4.2.%d' % i), Node(0x05, b'')])\n"
      "                               for i in range(1, 10)]\n"
      "write(sys.argv[3], ci.encode())\n";
  for (const char* what : {"certificates", "countersignatures", "timestamps", "attributes", "algorithms"})
    ASSERT_EQ(run(orvo::testing::python() + " -c " + shellQuote(grow) + " " +
                  shellQuote(orvo::testing::sourceDir() + "/testing/cms") + " " + shellQuote(plain) + " " +
                  shellQuote(dir_ + "/" + what + ".p7m") + " " + what + " 2>&1"),
              0)
        << what;
  // Seventeen envelopes one inside the other.
  std::string nested = plain;
  for (int i = 2; i <= 17; ++i) {
    const std::string out = dir_ + "/nested-" + std::to_string(i) + ".p7m";
    ASSERT_EQ(run("openssl cms -sign -binary -nodetach -cades -md sha256 -inform DER -in " + shellQuote(nested) +
                  " -signer " + shellQuote(pki().path("ds0.pem")) + " -inkey " + shellQuote(pki().path("ds0.key")) +
                  " -outform DER -out " + shellQuote(out) + " 2>&1"),
              0);
    nested = out;
  }
  ASSERT_EQ(run("cp " + shellQuote(nested) + " " + shellQuote(dir_ + "/nested.p7m")), 0);
  const struct {
    const char* file;
    std::string told;
  } rows[] = {
      {"signers.p7m", "Troppe firme per la verifica: piu' di 256 firmatari"},
      {"certificates.p7m", "File troppo grande per la verifica: piu' di 1024 certificati"},
      {"countersignatures.p7m", "Troppe firme per la verifica: piu' di 64 controfirme"},
      {"timestamps.p7m", "Troppe firme per la verifica: piu' di 8 marche temporali"},
      {"attributes.p7m", "File troppo grande per la verifica: piu' di 64 attributi firmati"},
      {"algorithms.p7m", "File troppo grande per la verifica: piu' di 8 algoritmi di digest"},
      {"nested.p7m", "Troppe firme per la verifica: firme annidate oltre 16 livelli"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    verify::verifyAndReport(dir_ + "/" + r.file, "", false);
    std::vector<std::string> lines;
    verify::resultSummary(&lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "not valid");
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find(" - " + r.told + "\n"), std::string::npos) << all;
  }
  // The bound of a certification path, in the same words.
  EXPECT_EQ(std::string(verify::resultMessage(verify::kChainTooLong)),
            "Catena di certificazione troppo lunga per la verifica: piu' di " +
                std::to_string(verify::kMaxChainCas) + " CA");
}

// A signer whose certificate the envelope does not carry is named by what
// its identifier says (the issuer and serial, or the subject key
// identifier), never by an empty name, and told that its certificate was
// not found.
TEST_F(RefusalWords, SignerWithoutItsCertificateIsNamedByItsIdentifier) {
  const std::string notFound = "KO - Certificato del Firmatario non trovato";
  std::string ski, serial;
  ASSERT_EQ(run("openssl x509 -noout -ext subjectKeyIdentifier -in " + shellQuote(pki().path("ds0.pem")) +
                    " | tail -1 | tr -d ' :\n'",
                &ski),
            0);
  ASSERT_EQ(run("openssl x509 -noout -serial -in " + shellQuote(pki().path("ds0.pem")) + " | cut -d= -f2 | tr -d '\n'",
                &serial),
            0);
  // The issuer as the verifier shows a name (its types' short names, in
  // the certificate's order).
  std::string issuer;
  ASSERT_EQ(run("openssl x509 -noout -issuer -nameopt sep_comma_plus_space,sname,utf8 -in " +
                    shellQuote(pki().path("ds0.pem")) + " | sed 's/^issuer=//' | tr -d '\n'",
                &issuer),
            0);
  ASSERT_FALSE(ski.empty());
  ASSERT_FALSE(serial.empty());
  ASSERT_FALSE(issuer.empty());
  while (serial.size() > 1 && serial[0] == '0') serial.erase(0, 1);
  const std::string bySerial = "signer \"serial " + serial + ", issuer " + issuer + "\": " + notFound;
  const std::string byKey = "signer \"subject key identifier " + ski + "\": " + notFound;
  judge({
      {"issuer and serial, no certificate", byDs0("nocert.p7m", "-nodetach -cades -md sha256 -nocerts"), "", 2,
       {bySerial, "not valid"}},
      {"issuer and serial, PKCS#7, no certificate", byDs0("nocert-pkcs7.p7m", "-nodetach -md sha256 -nocerts"), "",
       0, {bySerial, "not valid"}},
      {"subject key identifier, no certificate",
       byDs0("nocert-keyid.p7m", "-nodetach -cades -md sha256 -keyid -nocerts"), "", 2, {byKey, "not valid"}},
      {"subject key identifier, detached, no certificate",
       byDs0("nocert-keyid.p7s", "-cades -md sha256 -keyid -nocerts"), doc_, 2, {byKey, "not valid"}},
  });
}

}  // namespace
