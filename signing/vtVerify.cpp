// The verifier's wrappers.
#include "vtVerify.h"

#include <cstdint>

#include "VerificationFacade.h"

int vtInitVerifier(const char* caFolder, const char* crlFolder, const char* logFile, int downloadMode) {
  return verify::initLibrary(caFolder, crlFolder, logFile, downloadMode);
}

void vtSetOcspCheck(int on) { verify::setOcspCheck(on ? 255 : 0); }

void vtSetVerifyOutputFile(const char* path) { verify::setResultFile(path ? path : ""); }

void vtSetVerifyOutputNone() { verify::setResultDiscarded(); }

void vtSetCrlCheckPkcs7(int on) { verify::setCrlCheckPkcs7(on != 0 ? 255 : 0); }
void vtSetCrlCheckTimeStamp(int on) { verify::setCrlCheckTimeStamp(on ? 255 : 0); }
void vtSetCrlCheckCa(int on) { verify::setCaCrlCheck(on ? 255 : 0); }

unsigned char vtVerifyFile(const char* input, const char* second, int keepExtractName) {
  verify::setOcspCheck(0);
  if (!input) return 0;
  return verify::verifyAndReport(input, second ? second : "", keepExtractName != 0) == 1 ? 1 : 0;
}

int vtVerifyVerdict(std::vector<std::string>* lines) { return verify::resultSummary(lines); }

int vtLoadCaList(const char* path) { return path && verify::loadCaList(path) ? 1 : 0; }

bool vtShowCertificates(const unsigned char* der, long length) {
  if (!der || length <= 0 || length > static_cast<long>(UINT32_MAX)) return false;
  return verify::showCertificates(der, static_cast<uint32_t>(length));
}
