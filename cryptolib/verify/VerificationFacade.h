// The verifier's plain functions over process-wide state: one crypto
// device over the built-in software token (slot 0, no PIN), one
// certificate store, one verifier, one logger and at most one open result
// document. One verifyAndReport verifies one file and writes one result
// document to the result file (or standard output).
//
// The state is process-wide and unguarded: callers serialise (one thread).
//
// Results: verifyFile and verifyAndReport give 1 when the document holds
// the file's result, 0 when nothing was verified; that is never a verdict
// (resultSummary gives it). The boolean functions give false on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace verify {

class VerificationEngine;

// ---- set-up and logging ---------------------------------------------------
// Folders may be null (the CA folder then is "./", the CRL folder the CA
// folder); logFile null: no log file ("NUL"). 1 when ready; 0 when the
// crypto device could not be made (verifyFile then gives 0 until a later
// call succeeds). A later call makes a new store and verifier; the device
// stays.
int initLibrary(const char* caFolder, const char* crlFolder, const char* logFile, int downloadMode);
int initLibraryShort(const char* caFolder, const char* logFile, int downloadMode);
int initLibraryWithOptions(const char* caFolder, const char* logFile, uint8_t logLevel, int ignored,
                           int crlModePkcs7, int crlModeTimeStamp);
// 255 drops every logger; above 7 acts as 7.
void setLogLevel(uint8_t level);
// The process logger's level; -1 without one.
int currentLogLevel();

// Replaces the function that connects the built-in software token before
// the device is bound (by default installSoftToken()).
void setProviderInstaller(void (*install)());

// ---- options (the result header shows them) ---------------------------------
void setCrlCheckPkcs7(uint8_t on);
void setCrlCheckPkcs7Mode(int mode);
void setCrlCheckTimeStamp(uint8_t on);
void setCrlCheckTimeStampMode(int mode);
void setCaCrlCheck(uint8_t on);
void setOcspCheck(uint8_t on);
void setPemExtraction(uint8_t on);
void setSkipValidityCheck(uint8_t skip);
void setSkipSigningCertificateCheck(uint8_t skip);
void setSkipSha1Aug2010(uint8_t skip);
void setFailOnExpiredCrl(uint8_t on);
void disableSha1Jul2011(uint8_t disable);
void setSha1Jul2011Mode(uint8_t mode);  // 0 off, 1 weak, 2 strong
void setNestedMode(uint8_t mode);       // 0 off, 1 flattened, 2 nested
// Set: the document is written unindented; clear: indented.
void setResultFormat(uint8_t unindented);

// ---- network ----------------------------------------------------------------
void setNetworkTimeout(int seconds);
bool setHttpProxy(const char* host, int port, const char* user, const char* password);
bool setSocksServer(const char* host, uint16_t port, const char* user, const char* password);
// A null-terminated list of "address/mask" texts (blanks around either half
// allowed); the texts are not changed. False when one is refused.
bool addDirectNetworks(const char* const* list);
// A host switches to the remote certificate-check server (port 0: its
// default port); none switches back to local checks. Gives the local mode.
bool setServer(const char* host, uint16_t port);

// None clears it. A date that is not before now is logged (5226) and none
// kept: false; an unparsable text is refused (false, nothing changes).
bool setVerificationDate(const char* utcTimeText);

// ---- verification -----------------------------------------------------------
// secondPath: a folder receives the extracted content (its name from
// detachedContentName); any other path is the detached document; empty:
// neither.
int verifyFile(const std::string& input, const std::string& secondPath, bool keepExtractName);
// verifyFile, then finishVerification: 0 when either failed.
int verifyAndReport(const std::string& input, const std::string& secondPath, bool keepExtractName);
// Saves a changed CRL cache, then writes the open document (to a temporary
// file in the result file's folder, renamed over it) and frees it. False
// when no document was open or it could not be written (the result file
// is then absent: it was removed when the document was opened).
bool finishVerification();
// Empty: standard output.
void setResultFile(const std::string& path);
// The system's cause (errno) when the result file could not be written, else 0.
int resultWriteErrno();
// The document is not written anywhere (resultSummary still tells it).
void setResultDiscarded();
void discardResult();
int32_t getLastError();
// The name of the content extracted from input into folder: the input's
// file name without its last extension, then cut at ".p7m", ".m7m" and
// ".tsd" (any case). Empty when nothing of the name is left.
std::string detachedContentName(const std::string& folder, const std::string& input);

// ---- the outcome ------------------------------------------------------------
enum Verdict : int { kVerdictValid = 0, kVerdictNotValid = 1, kVerdictNone = 2, kVerdictNotJudged = 3 };
// The last document written: one line per file (its name and the kind it
// was judged as), per signer, countersigner and time-stamp (whom it names,
// its status and error message), a line per file or run that failed as a
// whole, and last the verdict: "valid", "valid (revocation not checked)"
// when no CRL check was on, "not valid", or "could not verify" when a file
// could not be read (missing, a folder, a device, a read error) or the
// revocation server could not be reached (kVerdictNotJudged: the document
// was written, and judges nothing). Valid only when every result element
// is "OK", each file verified and at least one signer or time-stamp was
// judged. kVerdictNone (no lines) when no document was written.
// Every outside text on a line (a name, a file name, a reason) is written
// by text::shownText: a name in double quotes, escaped and cut past
// text::kMaxShownNameChars; nothing on a line can end it, reorder it or
// close its quotes.
Verdict resultSummary(std::vector<std::string>* lines);
// Why the last document was not written (the system's reason, or "it is a
// file being verified"); empty when it was.
std::string resultWriteError();
// The signers of each file of the last document (not their countersigners,
// nor the signers of a stamp): each one's certificate as the document
// gives it (PEM text), its status and its error message.
struct SignerOutcome {
  std::string certificate, status, error;
};
std::vector<SignerOutcome> resultSigners();

// ---- the CA list and the CRL cache -------------------------------------------
// One CA certificate file (DER or PEM) added to the list; a refusal is
// named in notes with the file and why (CertificateStore::addCaFile).
bool addCertificateFile(const std::string& path, std::vector<std::string>* notes = nullptr);
// Concatenated DER certificates replace the CA list, which is saved. Each
// certificate not taken is named in notes, with why; on a refusal the last
// line says why (CertificateStore::initCaListFromDer). A list taken that
// could not be saved gives false with *writeError the system's cause.
bool loadCaList(const std::string& path, std::vector<std::string>* notes = nullptr,
                int* writeError = nullptr);
// An ETSI trusted list replaces the CA list only when its XML signature
// verifies and its signer is the given certificate. Each certificate not
// taken is named in notes, with why; on a refusal the last line says why
// (CertificateStore::initCaListFromTsl).
bool importTrustedList(const std::string& listPath, const char* certificatePath,
                       std::vector<std::string>* notes = nullptr);
bool updateCrlCache();
// Whether the issuer of the DER certificate is a CA of the list (loaded
// first, and again on later calls while loading fails).
bool showCertificates(const uint8_t* der, uint32_t n);
// Empty when the CA list file was read (loaded first, as showCertificates
// does); else the file and why it could not be ("PATH: Impossibile leggere
// la lista dei Certificati: No such file or directory"): an issuer not
// found then was not looked for in a list.
std::string caListNotReadReason();

const char* getRelease();
void printRelease();

// In server mode, before a file is verified: the engine's server client
// writes into its document and opens the session; 255 when the server
// answered.
uint8_t openServerSessionForEngine(VerificationEngine& engine);

// The engine of the process (null before initLibrary), for tests.
VerificationEngine* facadeEngine();

}  // namespace verify
