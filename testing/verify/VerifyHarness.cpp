// The verifier put together for tests (see VerifyHarness.h).
#include "VerifyHarness.h"

#include <cstdlib>

#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "SoftToken.h"
#include "testsupport.h"

namespace verifytest {

namespace {

// Strips line ends at the back only, so xmllint's "true\n" becomes "true"; an empty string comes
// back as it is.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The token is installed before the module is made, and the module is initialised before the
// device that keeps working through its raw pointer. A session that does not open throws nothing
// here: opened stays false, and harnessDevice() then returns null.
SoftDevice::SoftDevice() {
  installSoftToken();
  module = std::make_unique<PKCS11Module>();
  module->C_Initialize();
  device = std::make_unique<CryptoDevice>(module.get());
  opened = device->openSession(0, nullptr, 0) == 255;
}

SoftDevice& softDevice() {
  static SoftDevice* d = new SoftDevice();  // kept to the end of the process
  return *d;
}

CryptoDevice* harnessDevice() { return softDevice().opened ? softDevice().device.get() : nullptr; }
Semaphore* harnessDeviceLock() { return &softDevice().lock; }

VerifyHarness::VerifyHarness(const std::string& pkiDir) {
  dir_ = orvo::testing::makePrivateTempDir("verify-harness");
  // The verifier's folder (CA list and CRL cache files) stays in this test's
  // own folder.
  if (!std::getenv("ORVO_VERIFY_DIR")) setenv("ORVO_VERIFY_DIR", (dir_ + "/folder").c_str(), 1);
  const std::string pki = pkiDir.empty() ? orvo::testing::testPki().dir : pkiDir;
  store_ = std::make_unique<CertificateStore>(harnessDevice(), harnessDeviceLock());
  store_->clearAll();
  store_->addCaFile((pki + "/root.pem").c_str());
  store_->addCaFile((pki + "/inter.pem").c_str());
  checker_ = std::make_unique<CaPathChecker>(store_.get(), harnessDevice(), harnessDeviceLock());
  engine_ = std::make_unique<verify::VerificationEngine>(harnessDevice(), checker_.get());
  verify::EngineOptions& o = engine_->options();
  o.crlCheckPkcs7 = false;
  o.crlCheckTimeStamp = false;
  o.caCrlCheck = false;
  o.ocspCheck = false;
}

// Torn down in the reverse of the order of construction: the engine was given a raw pointer to the
// checker, and the checker one to the store, so each user goes before what it points to.
VerifyHarness::~VerifyHarness() {
  engine_.reset();
  checker_.reset();
  if (store_) store_->clearAll();
}

HarnessRun VerifyHarness::run(const Worker& worker) {
  using orvo::testing::run;
  using orvo::testing::shellQuote;
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine_->headerOptions(false, 0));
  engine_->setResultDocument(&doc);
  HarnessRun r;
  r.result = worker(*engine_);
  r.lastError = engine_->getLastError();
  // doc is local to this call, so the engine must let go of it before the return.
  engine_->setResultDocument(nullptr);
  r.dump = std::string(doc.dump(false)) + "\n";
  // Counting up first gives result1.xml, then result2.xml, so the runs of one harness keep
  // separate files.
  r.path = dir_ + "/result" + std::to_string(++runs_) + ".xml";
  orvo::testing::writeFile(r.path, r.dump);
  const std::string grammar = orvo::testing::sourceDir() + "/testing/verify/result.rng";
  // One xmllint judges both: the grammar (its messages on stderr, its
  // exit status) and the verdict (the expression's value on stdout, kept in
  // a file beside the document).
  const std::string verdictFile = r.path + ".verdict";
  // The order of the redirections matters: 2>&1 first ties stderr to the captured output, then
  // stdout alone moves to the verdict file. The other way round, both would land in the file. The
  // signer count makes a document with no KO and no signer false.
  r.grammarStatus = run("xmllint --noout --relaxng " + shellQuote(grammar) +
                            " --xpath 'count(//status[.=\"KO\"]) = 0 and count(//signer) > 0' " +
                            shellQuote(r.path) + " 2>&1 >" + shellQuote(verdictFile),
                        &r.grammarMessages);
  r.valid = trimmed(orvo::testing::readFile(verdictFile)) == "true";
  return r;
}

HarnessRun VerifyHarness::runPkcs7(const std::string& input, const std::string& detached,
                                   const std::string& extractName) {
  // The frame is built inside the worker, so the engine already has its result document by then.
  // Capturing by reference is fine because run() calls the worker before it returns.
  return run([&](verify::VerificationEngine& engine) {
    verify::Pkcs7Frame frame(&engine);
    return frame.verifyFile(input, detached, extractName);
  });
}

}  // namespace verifytest
