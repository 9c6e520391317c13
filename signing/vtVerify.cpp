// The verifier's wrappers.
#include "vtVerify.h"

#include <cerrno>
#include <cstdint>

#include <openssl/pem.h>

#include "VerificationFacade.h"
#include "VerifyFolder.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

int vtInitVerifier(const char* caFolder, const char* crlFolder, const char* logFile, int downloadMode) {
  return verify::initLibrary(caFolder, crlFolder, logFile, downloadMode);
}

// Callers may pass any nonzero value for on; the verifier gets 255 or 0, as with the other
// switches below.
void vtSetOcspCheck(int on) { verify::setOcspCheck(on ? 255 : 0); }

void vtSetVerifyOutputFile(const char* path) { verify::setResultFile(path ? path : ""); }
int vtVerifyOutputError() { return verify::resultWriteErrno(); }

void vtSetVerifyOutputNone() { verify::setResultDiscarded(); }

void vtSetCrlCheckPkcs7(int on) { verify::setCrlCheckPkcs7(on != 0 ? 255 : 0); }
void vtSetCrlCheckTimeStamp(int on) { verify::setCrlCheckTimeStamp(on ? 255 : 0); }
void vtSetCrlCheckCa(int on) { verify::setCaCrlCheck(on ? 255 : 0); }

unsigned char vtVerifyFile(const char* input, const char* second, int keepExtractName) {
  // Stands before the null test, so even a refused call leaves OCSP off.
  verify::setOcspCheck(0);
  if (!input) return 0;
  return verify::verifyAndReport(input, second ? second : "", keepExtractName != 0) == 1 ? 1 : 0;
}

int vtVerifyVerdict(std::vector<std::string>* lines) { return verify::resultSummary(lines); }

std::string vtVerifyWriteError() { return verify::resultWriteError(); }

int vtLoadCaList(const char* path, std::vector<std::string>* notes) {
  if (!path) return 0;
  int writeError = 0;
  if (verify::loadCaList(path, notes, &writeError)) return 1;
  // Zero here means the list itself was refused; otherwise the value is the errno of the failed
  // write, handed on through errno together with -1.
  if (writeError == 0) return 0;
  errno = writeError;
  return -1;
}

bool vtShowCertificates(const unsigned char* der, long length) {
  if (!der || length <= 0 || length > static_cast<long>(UINT32_MAX)) return false;
  return verify::showCertificates(der, static_cast<uint32_t>(length));
}

std::string vtCaListUnread() { return verify::caListNotReadReason(); }

namespace {

// The verifier over its folder, unless something set it up already.
bool verifierReady(std::string* why) {
  // An engine that is already set up is kept with its own folders and settings. `why` must not be
  // null, as it is written without a test.
  if (verify::facadeEngine()) return true;
  std::string folder;
  if (!verify::ensureVerifyFolder(&folder, why)) return false;
  if (verify::initLibrary(folder.c_str(), nullptr, nullptr, 2) == 1) return true;
  *why = "il verificatore non si è potuto avviare";
  return false;
}

// The certificate of a PEM text; null when it holds none.
vt::X509Ptr pemCertificate(const std::string& pem) {
  // The memory BIO reads `pem` in place, so the text has to stay alive while it is parsed; the
  // certificate returned does not depend on it.
  vt::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return vt::X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

int vtJudgeSignedFile(const char* path, std::vector<std::string>* lines) {
  std::string why;
  if (!path || !verifierReady(&why)) {
    // For a null path `why` is still empty, so `lines` gets one empty string.
    // vtCheckSignerToCounterSign() looks at front() for that reason.
    if (lines) *lines = {why};
    return verify::kVerdictNone;
  }
  // These switches belong to the verifier as a whole, not to this call, and are not put back here.
  // Code that wants a result document or revocation checks afterwards has to set them itself.
  verify::setResultDiscarded();
  verify::setCrlCheckPkcs7(0);
  verify::setCrlCheckTimeStamp(0);
  verify::setCaCrlCheck(0);
  verify::setOcspCheck(0);
  // The return value is not needed, since resultSummary() gives the verdict of this run.
  verify::verifyAndReport(path, "", true);
  return verify::resultSummary(lines);
}

int vtCheckSignerToCounterSign(const char* path, X509* target) {
  const std::string file = path ? path : "";
  std::vector<std::string> lines;
  const int verdict = target ? vtJudgeSignedFile(path, &lines) : verify::kVerdictNone;
  // A verdict of not valid goes on to the loop: it concerns the whole file, and the signer asked
  // about may be good while another one is not.
  if (verdict == verify::kVerdictNone || verdict == verify::kVerdictNotJudged) {
    vt::setError(vt::err::kSignatureCheck,
                 file + ": la firma da controfirmare non si è potuta verificare" +
                     (lines.empty() || lines.front().empty() ? "" : ": " + lines.front()));
    return -1;
  }
  // These are the signers of the verification just run, so no other may come in between.
  for (const verify::SignerOutcome& signer : verify::resultSigners()) {
    vt::X509Ptr cert = pemCertificate(signer.certificate);
    // Whole certificates are compared, so another certificate of the same person does not match.
    if (!cert || X509_cmp(cert.get(), target) != 0) continue;
    if (signer.status == "OK") return 0;
    vt::setError(vt::err::kSignatureCheck,
                 file + ": la firma da controfirmare non è valida: " +
                     (signer.error.empty() ? signer.status : signer.error));
    return -1;
  }
  vt::setError(vt::err::kCertificateRead,
               file + ": il certificato indicato non ha firmato questo file");
  return -1;
}
