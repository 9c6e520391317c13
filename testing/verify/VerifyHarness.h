// The verifier as the application puts it together, for tests: the
// built-in software token bound through PKCS11Module() with the crypto
// device on slot 0, a certificate store whose CA list holds a test PKI's
// root and inter, the CA path checker over both, the verification engine
// and its result document. CRL and OCSP checks are off unless a test turns
// them on through options().
//
// A run hands the engine to a worker (the PKCS#7 file worker or any
// callable), writes the document as the facade does, and reads it back
// with xmllint: the grammar of testing/verify/result.rng and the verdict
// `count(//status[.="KO"]) = 0 and count(//signer) > 0`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CaPathChecker.h"
#include "CertificateStore.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

class CryptoDevice;
class Semaphore;

namespace verifytest {

// The software token's device, one per process as the verifier has.
CryptoDevice* harnessDevice();
Semaphore* harnessDeviceLock();

struct HarnessRun {
  uint8_t result = 0;       // what the worker returned
  std::string path;         // the document written (dump and a newline)
  std::string dump;         // the document as written
  bool valid = false;       // the verdict by xmllint --xpath
  int grammarStatus = -1;   // xmllint --relaxng exit status (0: passes)
  std::string grammarMessages;
  int32_t lastError = verify::kNoError;
};

class VerifyHarness {
 public:
  using Worker = std::function<uint8_t(verify::VerificationEngine&)>;

  // pkiDir: a folder of testing/pki/make-pki.sh whose root.pem and
  // inter.pem the CA list holds (empty: the shared test PKI).
  explicit VerifyHarness(const std::string& pkiDir = "");
  ~VerifyHarness();
  VerifyHarness(const VerifyHarness&) = delete;
  VerifyHarness& operator=(const VerifyHarness&) = delete;

  verify::VerificationEngine& engine() { return *engine_; }
  verify::EngineOptions& options() { return engine_->options(); }
  CertificateStore& store() { return *store_; }
  CaPathChecker& checker() { return *checker_; }
  const std::string& folder() const { return dir_; }

  // A fresh document with the header of the current options, the worker
  // over it, then the document written and judged.
  HarnessRun run(const Worker& worker);
  // The PKCS#7 file worker with the signer walk.
  HarnessRun runPkcs7(const std::string& input, const std::string& detached = "",
                      const std::string& extractName = "");

 private:
  std::string dir_;
  std::unique_ptr<CertificateStore> store_;
  std::unique_ptr<CaPathChecker> checker_;
  std::unique_ptr<verify::VerificationEngine> engine_;
  int runs_ = 0;
};

}  // namespace verifytest
