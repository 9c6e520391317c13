/*
 * Fills the table of verifier calls with the wrappers of vtVerify.h; the three revocation switches
 * pass through lambdas that turn a bool into 1 or 0.
 */
#include "VerifierCalls.h"

#include "vtVerify.h"

VerifierCalls layerVerifierCalls() {
  VerifierCalls c;
  c.initVerifier = vtInitVerifier;
  c.setVerifyOutputFile = vtSetVerifyOutputFile;
  c.setCrlCheckPkcs7 = [](bool on) { vtSetCrlCheckPkcs7(on ? 1 : 0); };
  c.setCrlCheckTimeStamp = [](bool on) { vtSetCrlCheckTimeStamp(on ? 1 : 0); };
  c.setCrlCheckCa = [](bool on) { vtSetCrlCheckCa(on ? 1 : 0); };
  c.verifyFile = vtVerifyFile;
  c.showCertificates = vtShowCertificates;
  c.caListUnread = vtCaListUnread;
  return c;
}
