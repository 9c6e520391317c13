// The signing facade end to end: on the scriptable module (its call log
// shows the steps and the close) and on SoftHSM2, outputs judged by openssl,
// the local web time-stamp service as the service.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QSettings>
#include <QVariantMap>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CssmLayer.h"
#include "SignUtilities.h"
#include "VerifierCalls.h"
#include "fake_module.h"
#include "OnceSecret.h"
#include "testsupport.h"
#include "vtCrypto.h"
#include "vtErrors.h"

namespace {

using orvo::testing::secret;

using orvo::testing::pathExists;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::TsaServer;
using orvo::testing::writeFile;

std::string pki(const std::string& name) { return testPki().path(name); }

// DS0 alone, as certificate and key; `extra` adds script lines.
std::string ds0Script(const std::string& extra = "") {
  // The id is written in hex: 44 53 30 is "DS0". The pair takes object numbers 0 (certificate) and
  // 1 (private key), so `extra` can change the key through "slot.0.object.1".
  return "slot.0.token.label = Firma\n" + FakeModule::keyPair(0, 0, testPki().dir, "ds0", "445330") +
         extra;
}

// The layer's diagnostic lines, caught in a file while the object lives.
class Diagnostics {
 public:
  Diagnostics() : file_(std::tmpfile()) { vtSetDiagnosticOutput(file_); }
  ~Diagnostics() {
    // The layer is turned back to stderr before the file is closed, or its next line would go to a
    // closed stream.
    vtSetDiagnosticOutput(stderr);
    std::fclose(file_);
  }
  std::string text() const {
    // The flush brings the lines still buffered into the file. Reading then runs to the end of the
    // file, which leaves the stream where the layer can go on writing after it, so text() may be
    // called more than once.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

std::string lastLine(const std::string& log) {
  // The closing line ends go first, or the text after the last one would be empty: "a\nb\n" gives
  // "b". An empty log gives an empty string.
  std::string s = log;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// openssl's CAdES-T check: the envelope verifies, and its token verifies
// over the SHA-256 of the signature value.
int cadesT(const std::string& file, const std::string& content = "") {
  // The script exits with 1 when the envelope does not verify, 2 when it holds no token, 3 when
  // the token cannot be cut out, 4 when the token does not match. The signature value is the last
  // primitive OCTET STRING at depth 5; an attached content sits at the same depth before it, so
  // the last match is kept. tail counts from 1: with offset 100 and a header of 4 bytes the value
  // starts at byte 105.
  const std::string script = R"(f=$1; root=$2; content=$3; w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
c=(); [ -n "$content" ] && c=(-content "$content")
openssl cms -verify -cades -binary -inform DER -in "$f" "${c[@]}" -CAfile "$root" -out /dev/null 2>"$w/v" || { cat "$w/v" >&2; exit 1; }
off=$(openssl asn1parse -inform DER -in "$f" | awk -F: '!done && /timeStampToken/{getline; getline; print $1+0; done=1}')
[ -n "$off" ] || exit 2
openssl asn1parse -inform DER -in "$f" -offset "$off" -noout -out "$w/tok.der" || exit 3
read o h l < <(openssl asn1parse -inform DER -in "$f" | sed 's/^ *//' | awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}')
d=$( (tail -c +$((o + h + 1)) "$f" | head -c "$l") | openssl dgst -sha256 -r | cut -d' ' -f1)
openssl ts -verify -digest "$d" -in "$w/tok.der" -token_in -CAfile "$root" >"$w/t" 2>&1 || { cat "$w/t" >&2; exit 4; }
)";
  const std::string dir = orvo::testing::makePrivateTempDir("cadest");
  writeFile(dir + "/check.sh", script);
  // Called through bash by name, since the script uses arrays and process substitution, which a
  // plain sh may not have. Its output goes to stderr, so the reason of a failure shows in the
  // test's log.
  return run("bash " + shellQuote(dir + "/check.sh") + " " + shellQuote(file) + " " +
             shellQuote(pki("root.pem")) + " " + shellQuote(content) + " >&2");
}

TEST(SignFacade, SignFileGivesAnEnvelopeOpensslAccepts) {
  FakeModule fake(ds0Script());
  const std::string dir = orvo::testing::makePrivateTempDir("facade-sign");
  writeFile(dir + "/doc.txt", "contratto\n");
  Diagnostics diag;
  // A new secret is made for each call: the facade wipes the PIN it is given, so one object could
  // not serve two signatures.
  ASSERT_EQ(SignUtilities::signFile(dir + "/doc.txt", dir + "/doc.txt.p7m", secret("12345678"),
                                    fake.path(), true),
            0)
      << SignUtilities::lastErrDesc().value_or("");
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " +
                shellQuote(dir + "/doc.txt.p7m") + " -CAfile " + shellQuote(pki("root.pem")) +
                " -out " + shellQuote(dir + "/back") + " 2>/dev/null"),
            0);
  EXPECT_EQ(readFile(dir + "/back"), "contratto\n");
  EXPECT_NE(diag.text().find("INFILE: " + dir + "/doc.txt"), std::string::npos);
  EXPECT_NE(diag.text().find("OUTFILE: " + dir + "/doc.txt.p7m"), std::string::npos);
  // C_Finalize on the last line shows that the module was closed and that nothing called it
  // afterwards.
  EXPECT_NE(lastLine(fake.log()).find("C_Finalize"), std::string::npos);
  // Detached: the signature alone, checked against the file.
  ASSERT_EQ(SignUtilities::signFileDetached(dir + "/doc.txt", dir + "/doc.p7s", secret("12345678"),
                                            fake.path(), false),
            0);
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " +
                shellQuote(dir + "/doc.p7s") + " -content " + shellQuote(dir + "/doc.txt") +
                " -CAfile " + shellQuote(pki("root.pem")) + " -out /dev/null 2>/dev/null"),
            0);
}

TEST(SignFacade, TimeStampedRoadsPassOpensslTs) {
  FakeModule fake(ds0Script());
  // One service and one layer serve all the stamping calls below, so a reply left in `cssm` by one
  // call must not disturb the next.
  TsaServer tsa;
  CssmLayer cssm;
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  const std::string dir = orvo::testing::makePrivateTempDir("facade-cadest");
  writeFile(dir + "/doc.txt", "marcato\n");

  SCOPED_TRACE("attached and detached CAdES-T");
  ASSERT_EQ(SignUtilities::firmaMarcaturaTemporaleFile(
                dir + "/doc.txt", dir + "/doc.p7m", TsaServer::user(),
                secret(TsaServer::password()), secret("12345678"), fake.path(), cssm, false),
            0)
      << SignUtilities::lastErrDesc().value_or("");
  EXPECT_EQ(cadesT(dir + "/doc.p7m"), 0);
  ASSERT_EQ(SignUtilities::signFileCadesT(dir + "/doc.txt", dir + "/doc.p7s", TsaServer::user(),
                                          secret(TsaServer::password()), secret("12345678"),
                                          fake.path(), cssm, true),
            0);
  // The detached envelope does not hold the document, so the check is given it as content; the
  // attached one above needs none.
  EXPECT_EQ(cadesT(dir + "/doc.p7s", dir + "/doc.txt"), 0);
  // Nothing left in the private folder.
  EXPECT_FALSE(pathExists(SignUtilities::tempFilep7mFromFile(dir + "/doc.txt")));

  SCOPED_TRACE("a signed file stamped without the module");
  ASSERT_EQ(SignUtilities::signFile(dir + "/doc.txt", dir + "/plain.p7m", secret("12345678"),
                                    fake.path(), false),
            0);
  // The log grows with the calls made to the module, so an equal length before and after shows
  // that stamping did not touch the card.
  const size_t before = fake.log().size();
  ASSERT_EQ(
      SignUtilities::markFileCadesT(dir + "/plain.p7m", fake.path(), dir + "/plain-t.p7m",
                                    TsaServer::user(), secret(TsaServer::password()), true, cssm),
      0)
      << SignUtilities::lastErrDesc().value_or("");
  EXPECT_EQ(cadesT(dir + "/plain-t.p7m"), 0);
  EXPECT_EQ(fake.log().size(), before) << fake.log().substr(before);

  SCOPED_TRACE("a file not signed: no module, a Base64 reply");
  const size_t before2 = fake.log().size();
  ASSERT_EQ(
      SignUtilities::markFileNotSigned(dir + "/doc.txt", dir + "/doc.tsr.b64", TsaServer::user(),
                                       secret(TsaServer::password()), cssm),
      0);
  EXPECT_EQ(fake.log().size(), before2);
  // The output is the service's whole reply, so openssl reads it without -token_in, which cadesT()
  // needs for a bare token. The stamp here covers the document itself, not a signature value.
  EXPECT_EQ(run("openssl base64 -d -in " + shellQuote(dir + "/doc.tsr.b64") + " -out " +
                shellQuote(dir + "/doc.tsr") + " && openssl ts -verify -data " +
                shellQuote(dir + "/doc.txt") + " -in " + shellQuote(dir + "/doc.tsr") +
                " -CAfile " + shellQuote(pki("root.pem")) + " >/dev/null 2>&1"),
            0);
  // An output that cannot be written: -1, nothing there.
  EXPECT_EQ(
      SignUtilities::markFileNotSigned(dir + "/doc.txt", dir + "/no/such/x.tsr", TsaServer::user(),
                                       secret(TsaServer::password()), cssm),
      -1);
}

// One row of the failure table.
struct Failure {
  const char* name;
  std::string script;       // extra fakep11 lines
  std::string pin;          // PIN given
  std::string module;       // "" = the fake module
  std::string tsaMode;      // service road when set ("-" = the normal service)
  // -1 in a row stands for any result other than 0: the exact code is then not compared.
  int code;                 // expected result
  // Left empty in the service rows, where the test builds the text from the layer's own wording,
  // and in the row without a module, where it just has to be non-empty.
  std::string description;  // expected lastErrDesc
  std::string line;         // expected log line start
  // False when the fake module is not the one loaded: its log then has no closing call to look
  // for.
  bool moduleLogged;        // the fake module's log ends with C_Finalize
};

// Runs one signing per row and checks what a caller relies on after a failure: a result other than
// 0, a text, a diagnostic line, a closed module and an output file left as it was.
TEST(SignFacade, FailuresKeepTheirTextCloseTheSessionAndLeaveTheTarget) {
  TsaServer tsa;
  const std::string kFailing = "loading pkcs11 engine failed: ";
  // A wrong PIN gives the PKCS#11 code itself, CKR_PIN_INCORRECT (0xA0). Object 1 is the private
  // key of DS0, so "sign = no" lets the login pass and makes the signature fail, which shows in
  // the line: "vtSignFile failed" and not "login failed".
  const std::vector<Failure> rows = {
      {"wrong PIN", "", "00000000", "", "", 0xA0, "PIN errato", "login failed: PIN errato", true},
      {"key not activated", "slot.0.object.1.sign = no\n", "12345678", "", "", -1,
       "CKR_KEY_FUNCTION_NOT_PERMITTED", "vtSignFile failed: CKR_KEY_FUNCTION_NOT_PERMITTED", true},
      {"C_Sign failing after login", "fail.C_Sign = CKR_DEVICE_ERROR\n", "12345678", "", "", -1,
       "CKR_DEVICE_ERROR", "vtSignFile failed: CKR_DEVICE_ERROR", true},
      {"no module", "", "12345678", "/nonexistent/libnone.so", "", -1, "", kFailing, false},
      {"service ERRNO", "", "12345678", "", "errno", 24, "", "vtAskToMArk failed: ", true},
      {"service HTTP 500", "", "12345678", "", "http500", 24, "", "vtAskToMArk failed: ", true},
      {"service silent", "", "12345678", "", "silent", 24, "", "vtAskToMArk failed: ", true},
      {"service address not set", "", "12345678", "", "unset", 24, "", "vtAskToMArk failed: ",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new module for each row, so that the log read at the end holds the calls of this row
    // alone.
    FakeModule fake(ds0Script(row.script));
    const std::string dir = orvo::testing::makePrivateTempDir("facade-fail");
    writeFile(dir + "/doc.txt", "x");
    // The target exists beforehand: a failing call that emptied, replaced or removed it would be
    // caught by the last check of the loop.
    writeFile(dir + "/out.p7m", "old target");
    const std::string module = row.module.empty() ? fake.path() : row.module;
    Diagnostics diag;
    int r;
    CssmLayer cssm;
    if (!row.tsaMode.empty()) {
      // "unset" leaves the layer with an empty address, so the request fails for want of one; the
      // other modes choose how the test service behaves through the address it gives for them.
      cssm.setServiceUrl(row.tsaMode == "unset" ? QString()
                                                : QString::fromStdString(tsa.url(row.tsaMode)));
      r = SignUtilities::signFileCadesT(dir + "/doc.txt", dir + "/out.p7m", TsaServer::user(),
                                        secret(TsaServer::password()), secret(row.pin), module,
                                        cssm, false);
    } else if (row.module.empty()) {
      r = SignUtilities::signFile(dir + "/doc.txt", dir + "/out.p7m", secret(row.pin), module,
                                  false);
    } else {
      // The row without a module takes the detached method, so its failure path is covered too.
      r = SignUtilities::signFileDetached(dir + "/doc.txt", dir + "/out.p7m", secret(row.pin),
                                          module, false);
    }
    EXPECT_NE(r, 0);
    if (row.code != -1) {
      EXPECT_EQ(r, row.code);
    }
    ASSERT_TRUE(SignUtilities::lastErrDesc().has_value());
    std::string expected = row.description;
    if (!row.tsaMode.empty()) {
      // The service's own error, else the time-stamp error, as the layer words them.
      vtSetLastError(SignUtilities::serviceErrorCode(cssm));
      expected = vtErrorText();
      if (row.tsaMode == "unset")
        expected += ": indirizzo del servizio di marcatura temporale non impostato";
      // The "errno" reply carries an error number, which becomes a code of its own. The other
      // modes give no such number, and serviceErrorCode() falls back to the time-stamp error.
      if (row.tsaMode == "errno") {
        EXPECT_NE(SignUtilities::serviceErrorCode(cssm), vt::err::kTimeStamp);
      } else {
        EXPECT_EQ(SignUtilities::serviceErrorCode(cssm), vt::err::kTimeStamp);
      }
    }
    if (!expected.empty()) {
      EXPECT_EQ(*SignUtilities::lastErrDesc(), expected);
    }
    // For the row without a module this is the one check on the text, since `expected` is empty
    // there and the comparison above is skipped.
    EXPECT_FALSE(SignUtilities::lastErrDesc()->empty());
    EXPECT_NE(diag.text().find(row.line), std::string::npos) << diag.text();
    if (row.moduleLogged) {
      EXPECT_NE(lastLine(fake.log()).find("C_Finalize"), std::string::npos) << fake.log();
    }
    EXPECT_EQ(readFile(dir + "/out.p7m"), "old target");
  }
}

// A stand-in for the verifier's certificate check: trusted when a CA of the
// list issued the certificate and its signature verifies with that CA's key.
class CaList {
 public:
  explicit CaList(const std::vector<std::string>& pems) {
    // A file that cannot be opened or parsed is passed over, which leaves the list shorter:
    // certificates of that CA then count as not trusted.
    for (const auto& p : pems) {
      FILE* f = std::fopen(p.c_str(), "r");
      if (!f) continue;
      if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) cas_.push_back(x);
      std::fclose(f);
    }
  }
  ~CaList() {
    for (X509* x : cas_) X509_free(x);
  }
  bool trusts(const unsigned char* der, long length) const {
    // d2i_X509 moves the pointer it is given past what it read, so it works on a copy. Bytes that
    // are not a certificate give null, which counts as not trusted.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, length);
    if (!cert) return false;
    bool ok = false;
    // X509_check_issued compares names and extensions but not the signature, so a certificate that
    // merely copies the issuer's name could pass it; X509_verify with the CA's key decides. It may
    // answer 0 or a negative number on failure, hence the comparison with 1.
    for (X509* ca : cas_)
      ok = ok || (X509_check_issued(ca, cert) == X509_V_OK &&
                  X509_verify(cert, X509_get0_pubkey(ca)) == 1);
    X509_free(cert);
    return ok;
  }

 private:
  // Owned here and freed once in the destructor. The object is held through a unique_ptr and not
  // copied, since a copy would hold the same pointers.
  std::vector<X509*> cas_;
};

// Records the verifier's calls in order, as short texts the tests compare. The installed functions
// keep a pointer to this object, so it must stay alive, and in place, until setVerifierCalls()
// replaces them.
struct VerifierStandIn {
  int inits = 0;
  // Above 0 means ready, as initVerifier answers; a test sets 0 to play a failed initialisation.
  int initAnswer = 1;
  std::vector<std::string> calls;
  std::unique_ptr<CaList> list;
  void install() {
    VerifierCalls c;
    c.initVerifier = [this](const char* ca, const char* crl, const char* log, int mode) {
      // Counted before the answer is given, so failed attempts are included.
      ++inits;
      calls.push_back(std::string("init ") + ca + " " + crl + " " + log + " " +
                      std::to_string(mode));
      return initAnswer;
    };
    c.setVerifyOutputFile = [this](const char* p) { calls.push_back(std::string("out ") + p); };
    c.setCrlCheckPkcs7 = [this](bool b) { calls.push_back(b ? "p7 on" : "p7 off"); };
    c.setCrlCheckTimeStamp = [this](bool b) { calls.push_back(b ? "ts on" : "ts off"); };
    c.setCrlCheckCa = [this](bool b) { calls.push_back(b ? "ca on" : "ca off"); };
    c.verifyFile = [this](const char* f, const char*, int) {
      calls.push_back(std::string("verify ") + f);
      return static_cast<unsigned char>(1);
    };
    // Without a list nothing is trusted.
    c.showCertificates = [this](const unsigned char* d, long n) { return list && list->trusts(d, n); };
    setVerifierCalls(std::move(c));
  }
};

std::string derOf(const std::string& pem) {
  std::string der;
  run("openssl x509 -outform DER -in " + shellQuote(pem), &der);
  return der;
}

// Runs before any other test reaches the verifier: it counts the process's
// one initialisation.
TEST(SignFacade, VerifierInitialisedOncePerProcessWhateverTheSettingsSay) {
  VerifierStandIn verifier;
  verifier.install();
  QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
  // The stored value must not be taken as proof that this process has set up its verifier: the
  // initialisation is still expected below.
  s.setValue("isFirstLaunch", "NO");  // another instance ran before
  s.sync();
  const std::string dir = orvo::testing::makePrivateTempDir("facade-verify");
  writeFile(dir + "/a.p7m", "x");
  // Without its trust folder the verifier is not set up (nor pointed at the
  // working folder).
  const char* listed = std::getenv("ORVO_VERIFY_DIR");
  // Copied into a string before setenv changes the variable, since the pointer getenv returned may
  // no longer be valid after that.
  const std::string trust = listed ? listed : "";
  // a.p7m is a plain file, so no folder can exist below it and the trust folder is certain to be
  // missing.
  setenv("ORVO_VERIFY_DIR", (dir + "/a.p7m/verify").c_str(), 1);
  EXPECT_EQ(SignUtilities::verifyCryptedFile(dir + "/a.p7m", true), 0);
  setenv("ORVO_VERIFY_DIR", trust.c_str(), 1);
  EXPECT_EQ(verifier.inits, 0);
  // A failed initialisation is told and tried again next time.
  verifier.initAnswer = 0;
  EXPECT_EQ(SignUtilities::verifyCryptedFile(dir + "/a.p7m", true), 0);
  verifier.initAnswer = 1;
  EXPECT_EQ(SignUtilities::verifyCryptedFile(dir + "/a.p7m", true), 1);
  // The second successful call reuses the verifier. The count of 2 is the failed attempt plus the
  // good one; the call without a trust folder added none.
  EXPECT_EQ(SignUtilities::verifyCryptedFile(dir + "/a.p7m", false), 1);
  EXPECT_EQ(verifier.inits, 2);
  s.sync();
  EXPECT_EQ(s.value("isFirstLaunch").toString(), QStringLiteral("NO"));
  const std::string tmp = SignUtilities::tempFolder();
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp.back(), '/');
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The texts run in this order: calls[0] is the failed initialisation, calls[1] the good one,
  // calls[2] the result file, calls[3] the first revocation switch of the call with `crl` true.
  // The list ends with the call with `crl` false: "ca off", then its "verify". The size is checked
  // first because the lines below index into the list.
  ASSERT_GE(verifier.calls.size(), 6u);
  EXPECT_NE(verifier.calls[1].find(" " + tmp + "log.xml 2"), std::string::npos) << verifier.calls[1];
  EXPECT_EQ(verifier.calls[2], "out " + tmp + "output.xml");
  EXPECT_EQ(verifier.calls[3], "p7 on");
  EXPECT_EQ(verifier.calls.back(), "verify " + dir + "/a.p7m");
  EXPECT_EQ(verifier.calls[verifier.calls.size() - 2], "ca off");
  // The temporary p7m name keeps its double slash.
  EXPECT_EQ(SignUtilities::tempFilep7mFromFile("/x/doc.pdf"), tmp + "/orvoTempMarca.pdf.p7m");
  // The installed functions point to the local `verifier`, so they are replaced before it goes out
  // of scope.
  setVerifierCalls({});
}

TEST(SignFacade, CertificateListCarriesDerSubjectAndTrustMark) {
  VerifierStandIn verifier;
  verifier.install();
  const std::string dir = orvo::testing::makePrivateTempDir("facade-list");
  const std::string la = orvo::testing::lookAlikeCertificate(dir);
  ASSERT_FALSE(la.empty());
  // Each pair takes two object numbers, 0 and 1 for DS0, 2 and 3 for ENC, so the look-alike is
  // object 4. Its id 4c41 is "LA" in hex. It has no key beside it, yet it must appear in the
  // listing.
  FakeModule fake(FakeModule::keyPair(0, 0, testPki().dir, "ds0", "445330") +
                  FakeModule::keyPair(0, 2, testPki().dir, "enc", "454e43") +
                  "slot.0.object.4.class = cert\nslot.0.object.4.file = " + la +
                  ".pem\nslot.0.object.4.id = 4c41\n");
  struct Case {
    const char* name;
    std::vector<std::string> cas;
    const char* ds0;
  } cases[] = {{"root listed", {pki("root.pem")}, "trusted"},
               {"root not listed", {pki("tsa.pem")}, "not trusted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verifier.list = std::make_unique<CaList>(c.cas);
    const QVariantList list = SignUtilities::showAllCertificates(fake.path());
    ASSERT_EQ(list.size(), 3);
    const std::string ids[] = {"DS0", "ENC", "LA"};
    const std::string pems[] = {pki("ds0.pem"), pki("enc.pem"), la + ".pem"};
    for (int i = 0; i < 3; ++i) {
      const QVariantMap d = list[i].toMap();
      // Trimmed because listingKeyIds() keeps the line end after an id, as in "DS0\n".
      EXPECT_EQ(d.value("ckaid").toString().trimmed().toStdString(), ids[i]);
      EXPECT_EQ(d.value("certificate").toByteArray().toStdString(), derOf(pems[i]));
      // DS0 and ENC (0 and 1) follow the CA list of the case; LA (2) must stay untrusted even with
      // the root listed.
      const bool trusted = i < 2 && std::string(c.ds0) == "trusted";
      EXPECT_EQ(d.value("isTrusted").toString().toStdString(),
                trusted ? "trusted" : "not trusted");
      EXPECT_EQ(d.value("imgPath").toString().toStdString(),
                trusted ? "coccarda.png" : "certificate.png");
    }
    EXPECT_EQ(list[0].toMap().value("subject").toString().toStdString(), "ROSSI MARIO");
  }
  // A module that cannot be loaded: one error text.
  const QVariantList bad = SignUtilities::showAllCertificates("/nonexistent/lib.so");
  ASSERT_EQ(bad.size(), 1);
  EXPECT_TRUE(bad[0].toString().startsWith("Errore: "));
  setVerifierCalls({});
}

TEST(SignFacade, ListingCutsAndNames) {
  EXPECT_EQ(SignUtilities::refactorAttributeName("COGNOME"), "Cognome");
  EXPECT_EQ(SignUtilities::refactorAttributeName(""), "");
  // The first character takes two bytes in UTF-8 (C3 88): keeping only the first byte would break
  // it, so the cut must go by characters.
  EXPECT_EQ(SignUtilities::refactorAttributeName("ÈRA"), "Èra");
  // Covers an id with and without a blank after the colon, and a last id, LOST, with no Issuer
  // line after it, which is left out of the result.
  const std::string listing =
      "Label : a\nCKA_ID : DS0\nIssuer: X\nSubject: C=IT, CN=ROSSI MARIO\n"
      "Label : b\nCKA_ID :ENC\nIssuer: Y\nCKA_ID : LOST\n";
  const auto ids = SignUtilities::listingKeyIds(listing);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "DS0\n");
  EXPECT_EQ(ids[1], "ENC\n");
  EXPECT_EQ(SignUtilities::signatureCommonName(listing).value_or("(nil)"), "ROSSI MARIO");
  // The first text lacks an end after the name, the second has an id that does not start with
  // "DS": either way there is no name to give.
  EXPECT_FALSE(SignUtilities::signatureCommonName("CKA_ID : DS0\nSubject: CN=NOEND").has_value());
  EXPECT_FALSE(SignUtilities::signatureCommonName("CKA_ID : ENC\nSubject: CN=A\n").has_value());
}

TEST(SignFacadeSoftHsm, NineCertificatesCardInfoAndEnvelopes) {
  const auto& hsm = orvo::testing::testSoftHsm();
  const QVariantList list = SignUtilities::showAllCertificates(hsm.module);
  EXPECT_EQ(list.size(), 9);
  const auto info = SignUtilities::getCardInfo(hsm.module);
  ASSERT_TRUE(info.has_value());
  // Texts of the kind cardInfoValue() cuts between, a tag and the end that follows it; with one of
  // them missing it would give nullopt.
  for (const char* tag :
       {"Serial Number:", "> Flags", "Label:", "> Manufacturer Id", "Model:", "> Serial Number"})
    EXPECT_NE(info->find(tag), std::string::npos) << tag;
  EXPECT_NE(info->find("Orvo Test"), std::string::npos);
  EXPECT_FALSE(SignUtilities::getCardInfo("/nonexistent/lib.so").has_value());

  const std::string dir = orvo::testing::makePrivateTempDir("facade-p7e");
  writeFile(dir + "/doc", "facciata");
  ASSERT_EQ(SignUtilities::encryptDocument(dir + "/doc", dir + "/doc.p7e", secret(hsm.userPin),
                                           hsm.module),
            0);
  ASSERT_EQ(SignUtilities::decryptDocument(dir + "/doc.p7e", dir + "/back", secret(hsm.userPin),
                                           hsm.module),
            0);
  EXPECT_EQ(readFile(dir + "/back"), "facciata");
  // A failed decryption itself gives 1, its reason kept.
  writeFile(dir + "/bad.p7e", "garbage");
  EXPECT_EQ(
      SignUtilities::decryptDocument(dir + "/bad.p7e", dir + "/x", secret(hsm.userPin), hsm.module),
      1);
  ASSERT_TRUE(SignUtilities::lastErrDesc().has_value());
  EXPECT_EQ(*SignUtilities::lastErrDesc(), "Unable to load PKCS7 object");
  // A wrong PIN is the login's own code.
  EXPECT_NE(
      SignUtilities::encryptDocument(dir + "/doc", dir + "/y", secret("00000000"), hsm.module), 0);
  // Neither the failed decryption nor the refused login may leave an output file behind.
  EXPECT_FALSE(pathExists(dir + "/x"));
  EXPECT_FALSE(pathExists(dir + "/y"));
}

TEST(SignFacade, EncryptionFindsTheKeyBeforeTheLoginDecryptionAfter) {
  FakeModule fake(FakeModule::keyPair(0, 0, testPki().dir, "enc", "454e43"));
  const std::string dir = orvo::testing::makePrivateTempDir("facade-order");
  writeFile(dir + "/doc", "ordine");
  ASSERT_EQ(SignUtilities::encryptDocument(dir + "/doc", dir + "/doc.p7e", secret("12345678"),
                                           fake.path()),
            0);
  const std::string enc = fake.log();
  // The certificate to encrypt for can be read without a PIN, so a token that lacks one is found
  // out before the login.
  EXPECT_LT(enc.find("C_FindObjectsInit"), enc.find("C_Login"));
  // Opened by openssl with the key file of the pair, which shows the envelope was made for this
  // certificate without relying on the facade's own decryption.
  EXPECT_EQ(run("openssl cms -decrypt -inform DER -in " + shellQuote(dir + "/doc.p7e") +
                " -recip " + shellQuote(pki("enc.pem")) + " -inkey " + shellQuote(pki("enc.key")) +
                " -out " + shellQuote(dir + "/o") + " 2>/dev/null"),
            0);
  EXPECT_EQ(readFile(dir + "/o"), "ordine");
  const size_t before = enc.size();
  ASSERT_EQ(SignUtilities::decryptDocument(dir + "/doc.p7e", dir + "/back", secret("12345678"),
                                           fake.path()),
            0);
  // The module's log still holds the encryption's calls, so they are cut off first; otherwise
  // find() would stop at those and compare the wrong order.
  const std::string dec = fake.log().substr(before);
  // A private key is normally visible only to a session that has logged in, so here the search has
  // to follow the login.
  EXPECT_LT(dec.find("C_Login"), dec.find("C_FindObjectsInit"));
  EXPECT_EQ(readFile(dir + "/back"), "ordine");
}

TEST(SignFacade, ALongPinReachesTheModuleWhole) {
  FakeModule fake(ds0Script());
  const std::string dir = orvo::testing::makePrivateTempDir("facade-pin");
  writeFile(dir + "/doc", "x");
  const std::string pin = "12345678901234567890";  // 20 bytes
  // The fake module expects another PIN, so the signature fails. What counts is the length it was
  // handed: a PIN cut to 16 bytes would be logged as pinlen=16.
  EXPECT_NE(
      SignUtilities::signFile(dir + "/doc", dir + "/doc.p7m", secret(pin), fake.path(), false), 0);
  EXPECT_TRUE(fake.hasLine({"C_Login", "pinlen=20"})) << fake.log();
}

}  // namespace
