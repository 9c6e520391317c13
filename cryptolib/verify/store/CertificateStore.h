// The certificate store: the trusted CA certificates every signer, CRL and
// OCSP responder is checked against (one process-wide CA list, saved in the
// file "caCertsList"), filled from certificate files, concatenated DER or
// an ETSI trusted-list XML file.
//
// Results: operations give 255 on success and 0 on failure, finders an
// index or -1. A failing operation keeps a message code (5120 + index of
// the message table) in errorCode and logs it; -1 is "none".
//
// Entries are keyed by subject (matched by nameMatchKey, NameMatch.h: the
// RFC 5280 comparison, never by text) and, when the first certificate names one, by URI; certificates of one
// subject (renewed keys) stay side by side in their entry. A change of the
// list either completes or leaves the list as it was: loads and imports are
// built aside and swapped in whole; more than 512 subjects fail whole.
//
// Files are read only when no other local user can have written them (no
// symbolic link, a regular file owned by this user, or by root for the CA
// list, without group or other write); they are saved through a temporary
// file renamed over the old one, with mode 0644 through the umask.
//
// Threads: each thread uses its own store object; the tables, the device
// (under the device lock given at construction) and the files are shared
// and locked (StoreTables.h gives the lock order).
//
// The methods are in the files named after what they do:
//   store/CertificateStore.cpp       results, process-wide settings
//   store/CaList.cpp                 the CA list: loading certificates,
//                                    finding entries and issuers
//   store/CaListFile.cpp             the "caCertsList" file
//   store/TrustedList.cpp            ETSI trusted-list imports
//   revocation/CrlSearch.cpp         the CRL search over the cache slots
//   revocation/CrlDownload.cpp       CRL downloads over HTTP and their check
//   revocation/CrlLdap.cpp           CRL downloads over LDAP
//   revocation/CrlCacheFile.cpp      the "crlCache" file
// (folders under cryptolib/verify).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VerifyLogging.h"

class AuthorityKeyIdentifier;
class Buffer;
class Certificate;
class CertificateList;
class CrlBytes;
class CryptoDevice;
class DistributionPoint;
class Logger;
class Name;
class Semaphore;
class SubjectPublicKeyInfo;
class TBSCertList;
class TimeValue;
struct CrlSlot;

// What a revocation search established.
enum class RevocationAnswer {
  kNone,        // no search yet
  kRevoked,     // listed (a hold counts as revoked)
  kNotRevoked,  // a complete, verified CRL (or a good OCSP answer) does not list it
  kUnknown,     // the responder does not know the certificate
  kNoAnswer,    // nothing established: no CRL, a partial one, no server
};

class CertificateStore : public VerifyLogging {
 public:
  static constexpr int32_t kMaxCaEntries = 512;

  // The device lock (borrowed; may be null) is held around every use of the
  // device. The device is borrowed too.
  CertificateStore(CryptoDevice* device, Semaphore* deviceLock);
  explicit CertificateStore(CryptoDevice* device);
  ~CertificateStore();
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Makes the process-wide tables and locks; they are made once per
  // process, so later calls change nothing.
  static void initStoreTables();
  // Empties the CA list (and the CRL cache).
  void clearAll();

  // ---- the CA list and its file ----------------------------------------
  // Missing, refused or undecodable file: 0 (5150), the list unchanged,
  // and caListNotRead names the file and why until a list is read or made
  // whole (loadCaList, a list replaced, clearAll).
  uint8_t loadCaList(const char* path);
  struct UnreadCaList {
    std::string path, cause;
  };
  static std::optional<UnreadCaList> caListNotRead();
  uint8_t saveCaList(const char* path);
  // Appends what saveCaList writes.
  void encodeCaList(Buffer* b);
  // One certificate file, DER or else PEM (5195 on failure or a full list).
  // A refusal is named in notes: the file, and the certificate's subject
  // and why the verifier does not take it, or that it holds none.
  uint8_t addCaFile(const char* path, std::vector<std::string>* notes = nullptr);
  // One certificate already decoded (5195 on a full list, named in notes).
  uint8_t addCaCertificate(const Certificate& cert, std::vector<std::string>* notes = nullptr);
  // Concatenated DER certificates. init replaces the list, add extends it.
  // A well-formed certificate the verifier does not take (its key DSA or
  // EC, say) is left out and named in notes ("certificate 2 (byte 1187),
  // <subject>: not taken: its public key is ..."), the others are taken.
  // An element that is no certificate, or the bytes cut short, refuses the
  // whole file (5192 / 5195), as does a list of which none is taken or
  // that does not fit: notes' last line says why, the list is unchanged.
  uint8_t initCaListFromDer(const char* path, std::vector<std::string>* notes = nullptr);
  uint8_t addCaListFromDer(const char* path, std::vector<std::string>* notes = nullptr);
  // The X509Certificate of every TSPService of an ETSI trusted list, read
  // as the DER list is: a well-formed certificate the verifier does not
  // take is named in notes ("TrustServiceProvider 2, TSPService 1,
  // <subject>: not taken: ...") and left out; a missing element, text that
  // is no certificate, a list of which none is taken or a full list fails
  // the whole import (5192 / 5195), notes' last line saying where and why.
  uint8_t initCaListFromTsl(const char* path, std::vector<std::string>* notes = nullptr);
  uint8_t addCaListFromTsl(const char* path, std::vector<std::string>* notes = nullptr);
  // The same over a descriptor the caller opened and keeps (the list it
  // verified), read from its start; name is what messages call it.
  uint8_t initCaListFromTsl(int fd, const char* name, std::vector<std::string>* notes = nullptr);

  // 255 when the certificate decodes, its issuer matches the subject of an
  // entry and a certificate of that entry verifies its signature.
  uint8_t isIssuerKnown(const uint8_t* der, uint32_t n);
  // The first entry whose subject matches the name; -1 when none does.
  int32_t findCaEntry(const Name* name);
  // Every entry whose subject matches the name, in table order.
  std::vector<int32_t> findCaEntries(const Name* name);
  int32_t getCaCount();
  int32_t getCaCertificateCount(int32_t entry);
  // A new copy of certificate i of the entry; null when out of range.
  Certificate* getCaCertificate(int32_t entry, int32_t i);
  // New text (delete[]) of the entry's subject; null when out of range.
  char* getCaSubjectText(int32_t entry);

  // The certificate of the entry that issued cert: among those the
  // authority key identifier does not rule out (its key identifier against
  // their subjectKeyIdentifier, or its issuer and serial; a certificate
  // without subjectKeyIdentifier is judged by its key alone), the first
  // whose key verifies cert's signature. -1 when none does.
  int32_t findIssuerCertificate(Certificate* cert, int32_t entry,
                                const AuthorityKeyIdentifier* aki);
  // The same for a CRL's signature.
  int32_t findCrlIssuerCertificate(CertificateList* crl, int32_t entry,
                                   const AuthorityKeyIdentifier* aki);
  // The first certificate of the entry the identifier allows and verifies
  // accepts (under the list lock); -1 when none. verifiesWith: whether
  // issuer's key verifies cert's signature.
  int32_t findIssuerIndex(int32_t entry, const AuthorityKeyIdentifier* aki,
                          const std::function<bool(const Certificate&)>& verifies);
  bool verifiesWith(Certificate* cert, const Certificate& issuer);
  // Whether an authority key identifier names the certificate: its issuer
  // name matching (namesMatch) and its serial equal, or its key identifier
  // equal to the certificate's subjectKeyIdentifier. A certificate without
  // one never matches.
  static bool matchesAki(const AuthorityKeyIdentifier* aki, const Certificate& cert);
  // Whether the identifier leaves the certificate as a possible signer: no
  // identifier, one that names it, or a key identifier it cannot show.
  static bool akiAllows(const AuthorityKeyIdentifier* aki, const Certificate& cert);

  // ---- the CRL cache ------------------------------------------------------
  // One slot per distribution-point URL (512 at most), saved in "crlCache".
  // When all are taken, a new URL gets the one used least recently that no
  // search holds, emptied; when every one is held, it has no answer.
  // A slot answers for a certificate only while its CRL was verified by a
  // certificate with cRLSign of an entry whose subject matches both the
  // CRL's issuer and the certificate's issuer; a CA-list change sends every
  // slot through that check again (a failing slot is fetched again).
  //
  // A refused or undecodable file: 0 (5149), the cache unchanged; a
  // missing one: 255, nothing loaded.
  uint8_t loadCrlCache(const char* path);
  uint8_t saveCrlCache(const char* path);
  void encodeCrlCache(Buffer* b);
  // Start-of-verification refresh (nothing in mode 4).
  uint8_t updateCrlCache();
  // Revocation search of the certificate with that serial (hexadecimal
  // text; compared by value) issued by CA entry caIndex, through the
  // URIs of the distribution point. 255 revoked; 0 otherwise, with
  // getCrlAnswer() telling not revoked (errorCode -1) from no answer
  // (5137): a delta CRL, a CRL whose issuing distribution point or the
  // point's reasons limit its scope, or one with an unknown critical
  // extension never says "not revoked"; a listed serial is revoked in any
  // verified CRL. caCertificate: the certificate checked is a CA's.
  // issuer, when given, is the CA certificate whose key verified the
  // checked certificate: a CRL then answers only when that key verified
  // it and its authority key identifier, when present, names that key
  // (a CA of one name with several keys has a CRL per key).
  // No answer gives 5137, kCrlUnreachable (shown with 5137's text) when a
  // CRL could not be fetched, or kCrlNotConforming for a CRL refused for
  // its content; either way the
  // first point that gave no CRL to use and why (not fetched, refused,
  // of another CA, partial, ...) are noted for the result document
  // (noteUnreachableCrl), as are those of a CRL past its nextUpdate
  // (isCrlExpired): none of them tells the current state.
  uint8_t searchCrl(const DistributionPoint* point, int32_t caIndex, const char* serialHex,
                    bool caCertificate = false, const Certificate* issuer = nullptr);
  RevocationAnswer getCrlAnswer() const { return answer_; }
  // Whether the CRL of the last search was past its nextUpdate.
  bool isCrlExpired() const { return crlExpired_; }
  int32_t getCrlCount();
  // 255 with the CA entry and certificate whose key verified the CRL
  // (5136 when that certificate lacks cRLSign, 5138 when none verifies).
  uint8_t verifyCrl(CertificateList* crl, uint32_t* caIndex, uint32_t* caCertIndex);
  // A new CRL from an http:// or ldap:// URL with the server's time of it
  // (Last-Modified or modifyTimestamp; the download time when it gives
  // none; null when the one it gives cannot be read); null on failure.
  // HTTPS is never fetched.
  CertificateList* fetchCrl(const char* url, TimeValue** sourceTime);
  // The server's time of the CRL without downloading it; null when the
  // check is off or the server gives none, and also, with *unreadable set,
  // when the time it gives cannot be read.
  TimeValue* getCrlTimestamp(const char* url, bool* unreadable = nullptr);

  // Results of the last revocation search (new copies; null when absent).
  // The reason is the entry's reasonCode, -1 when it carries none that
  // decodes.
  int32_t getRevocationReason() const { return revocationReason_; }
  TimeValue* getCrlThisUpdate() const;
  TimeValue* getCrlNextUpdate() const;
  TimeValue* getRevocationDate() const;
  TimeValue* getInvalidityDate() const;
  TimeValue* getExpiredCertsOnCrlSince() const;

  // ---- process-wide settings (set before transfers start) ------------------
  static void setCrlDownloadMode(int mode);
  static void setCrlTimestampCheck(bool on);
  static void setNetworkTimeout(int seconds);
  // The bound of one CRL download over HTTP or LDAP, redirections and a
  // date request included (defaultCrlFetchDeadlineMs in
  // revocation/CrlDownload.h, 20 s; 0 or less restores that).
  static void setCrlFetchDeadline(long long milliseconds);
  static bool isCacheChanged();
  static void clearCacheChanged();

 private:
  uint8_t loadDerCertificates(const char* path, bool replace, std::vector<std::string>* notes);
  uint8_t importTsl(int fd, const char* name, bool replace, std::vector<std::string>* notes);
  // The reader of every list and file of CA certificates: one whole DER
  // element, the certificate when the verifier takes it; else null, *why
  // saying what it is ("<subject>: not taken: <cause>" for a well-formed
  // certificate of a kind the verifier does not take, *wellFormed set;
  // "not an X.509 certificate" otherwise).
  static std::unique_ptr<Certificate> readCaCertificate(const uint8_t* der, uint32_t n, std::string* why,
                                                        bool* wellFormed);
  // What a list gave, taken whole (commitCertificates), or the list
  // refused when it gave nothing; each refusal logged and put in notes.
  uint8_t commitList(const std::vector<std::unique_ptr<Certificate>>& certs, bool replace,
                     std::vector<std::string>* notes);
  void noteCaRefusal(const std::string& line, std::vector<std::string>* notes);
  uint8_t refuseList(const std::string& line, bool replace, std::vector<std::string>* notes);
  // Adds every certificate to a copy of the list (to an empty one when
  // replacing) and swaps it in; 0 (5195) and the list unchanged when one
  // does not fit.
  uint8_t commitCertificates(const std::vector<std::unique_ptr<Certificate>>& certs, bool replace);
  bool crlVerifiesWith(CertificateList* crl, const Certificate& issuer);

  void clearResults();
  // The slot whose CRL answering for CA entry caIndex is the newest among
  // the point's URIs (its URL in bestUrl); -1 when none answers.
  int32_t findCrlSlot(const DistributionPoint* point, int32_t caIndex, const Certificate* issuer,
                      std::string* bestUrl);
  bool downloadIntoSlot(const std::string& url, CrlSlot& slot, bool followIdp);
  // A downloaded CRL, as fetchCrlParts gives it.
  struct FetchedCrl {
    // The CRL to check: all but its revoked list, with the digest of its
    // body as received kept.
    std::unique_ptr<CertificateList> crl;
    // The CertificateList as received (over HTTP on disk), and its body.
    std::shared_ptr<const CrlBytes> file, body;
  };
  // The download of fetchCrl, within the fetch deadline: over HTTP the CRL
  // goes to an unnamed file as it arrives; only its frame and the members
  // before and after the revoked list are decoded, and the body is
  // digested in pieces. False on failure; fetchFailure_ then says why the
  // CRL did not come ("" when a reply came and was refused for what it
  // held).
  bool fetchCrlParts(const char* url, FetchedCrl* out, TimeValue** sourceTime);
  std::string fetchFailure_;
  // Why a CRL that came was not taken, for the outcome: decoded, the
  // signature check's refusal (verifyCrl's code: "Firma sulla CRL non
  // verificata", ...); else the content's.
  std::string crlRefusal(bool decoded) const;
  // The first point of the current search that gave no CRL to use, and
  // why (not fetched, refused for its content or signature, of another
  // CA, past its nextUpdate, ...).
  std::string unreachableUrl_, unreachableCause_;
  // A CRL of the current search could not be fetched (no reply, or one
  // refused before it was read as a CRL): no answer is then
  // kCrlUnreachable, not 5137.
  bool crlNotFetched_ = false;
  // The last fetchCrlParts made no transfer (an HTTPS URL, another
  // scheme, an LDAP URL that does not read): named, but not "not fetched".
  bool fetchNotMade_ = false;
  // Keeps url and why as those of the search, unless one is kept already.
  void noteNoCrl(const std::string& url, const std::string& why);
  // The search's end without an answer: code (kCrlUnreachable,
  // kCrlNotConforming) kept and logged, the point and why noted for the
  // outcome (noteUnreachableCrl). 0.
  uint8_t noAnswer(uint32_t code, const std::string& url, const std::string& why);
  // The CRL to check of the bytes of a CertificateList (see FetchedCrl);
  // null when its frame or those members do not decode or the digest
  // cannot be made.
  std::unique_ptr<CertificateList> crlToCheck(const std::shared_ptr<const CrlBytes>& file,
                                              std::shared_ptr<const CrlBytes>* body);
  // Under the slot's lock: whether its CRL answers for certificates of CA
  // entry caIndex (-1: for its own issuer), checking it again after a
  // CA-list change; with issuer, only when the CRL is bound to its key
  // (searchCrl).
  bool slotAnswers(CrlSlot& slot, int32_t caIndex, const Certificate* issuer = nullptr);
  bool serverCopyNewer(const CrlSlot& slot);
  // The newest CRL of the URL's entry that verifies, as fetchCrlParts
  // gives it; false when none.
  bool fetchCrlLdap(const std::string& url, FetchedCrl* out, TimeValue** sourceTime);
  TimeValue* ldapCrlTimestamp(const std::string& url, bool* unreadable);

  CryptoDevice* device_;
  Semaphore* deviceLock_;
  RevocationAnswer answer_ = RevocationAnswer::kNone;
  bool crlExpired_ = false;
  // A CRL fetched for this search was refused for its content.
  bool crlNotConforming_ = false;
  int32_t revocationReason_ = -1;
  std::unique_ptr<TimeValue> crlThisUpdate_, crlNextUpdate_, expiredCertsOnCrlSince_,
      revocationDate_, invalidityDate_;
};
