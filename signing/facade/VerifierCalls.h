// The verifier's plain wrappers as the signing facade calls them. They are
// installed once at start (setVerifierCalls); until then the verifier cannot
// be initialised and no certificate is taken as trusted.
#pragma once

#include <functional>
#include <string>

struct VerifierCalls {
  // (CA-list folder, CRL-cache folder, log file, download mode) -> > 0 when ready.
  std::function<int(const char*, const char*, const char*, int)> initVerifier;
  std::function<void(const char*)> setVerifyOutputFile;
  std::function<void(bool)> setCrlCheckPkcs7;
  std::function<void(bool)> setCrlCheckTimeStamp;
  std::function<void(bool)> setCrlCheckCa;
  // (file, temporary folder, flag) -> the outcome (0: nothing verified).
  std::function<unsigned char(const char*, const char*, int)> verifyFile;
  // (DER, length) -> true when the certificate was issued by a listed CA.
  std::function<bool(const unsigned char*, long)> showCertificates;
  // -> empty when the CA list was read, else the list and why not (none
  // installed: read).
  std::function<std::string()> caListUnread;
};

void setVerifierCalls(VerifierCalls calls);
// The signing layer's wrappers (vtVerify.h): the real verifier, as the
// application installs it.
VerifierCalls layerVerifierCalls();
const VerifierCalls& verifierCalls();
