// Signing layer: the verifier's wrappers, as the application and orvo-cli
// call them (the verifier's own functions are in cryptolib/verify).
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

// 1 when the verifier is ready; 0 when it could not be set up. Folders and
// log file may be null; downloadMode 1 once per session, 2 when expired,
// 3 always from the network, 4 local CRLs only.
int vtInitVerifier(const char* caFolder, const char* crlFolder, const char* logFile, int downloadMode);
void vtSetOcspCheck(int on);
// Null or empty: standard output.
void vtSetVerifyOutputFile(const char* path);
// Why the result file could not be written (errno), else 0.
int vtVerifyOutputError();
// The result document is not written (vtVerifyVerdict still tells it).
void vtSetVerifyOutputNone();
void vtSetCrlCheckPkcs7(int on);
void vtSetCrlCheckTimeStamp(int on);
void vtSetCrlCheckCa(int on);
// Turns OCSP off, verifies the file (second: the detached document, or a
// folder for the extracted content; null or empty: none) and writes the
// result document. 1 when it was written with the file's result, 0 when
// nothing was verified or the document could not be written.
unsigned char vtVerifyFile(const char* input, const char* second, int keepExtractName);
// The verdict of the last document written: 0 valid, 1 not valid, 2 none
// (nothing written: vtVerifyWriteError says why), 3 not judged (a file
// could not be read; the document says which and why); lines: one per
// file, signer, countersigner and time-stamp, every outside text in them
// escaped (text::shownText), then the verdict ("valid", "valid (revocation
// not checked)", "not valid", "could not verify").
int vtVerifyVerdict(std::vector<std::string>* lines);
// Why the last result document was not written; empty when it was.
std::string vtVerifyWriteError();
// Concatenated DER certificates become the CA list of the verifier's
// folder. 1 on success. notes: each certificate not taken, with why, and
// on a refusal why (verify::loadCaList). -1 (errno set) when the list was
// taken but could not be written to the folder.
int vtLoadCaList(const char* path, std::vector<std::string>* notes = nullptr);
// Whether the certificate's issuer is a CA of the list.
bool vtShowCertificates(const unsigned char* der, long length);
// Empty when the CA list was read; else the list and why it could not be
// (verify::caListNotReadReason): trust could not be told.
std::string vtCaListUnread();

// The verifier's judgement of a signed file, revocation aside (no CRL, no
// OCSP), the result document not written; the verifier is first set up
// over its folder (VerifyFolder.h) when nothing set it up before. 0 valid,
// 1 not valid, 2 when it could not be told; lines as vtVerifyVerdict.
int vtJudgeSignedFile(const char* path, std::vector<std::string>* lines);
// Whether the signer of the signed file whose certificate is `target`
// verifies as the verifier judges it, revocation aside: its signature
// value, its messageDigest over the content and its certificate. 0 when it
// does; -1 otherwise, the last error kSignatureCheck with the verifier's
// words and the file named (kCertificateRead when no signer of the file
// has that certificate).
int vtCheckSignerToCounterSign(const char* path, X509* target);
