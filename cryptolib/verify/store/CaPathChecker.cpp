#include "CaPathChecker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BigInteger.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "CertificateTable.h"
#include "CrlDownload.h"
#include "MessageTable.h"
#include "ResultDocument.h"
#include "StoreTables.h"
#include "Crl.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "DigestInfo.h"
#include "GeneralName.h"
#include "AttributeValues.h"
#include "MessageDigest.h"
#include "Name.h"
#include "NameMatch.h"
#include "OcspResponse.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerifyClock.h"
#include "WeakAlgorithms.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Issuers whose CA certificates are not checked against CRLs (by policy),
// and the one whose certificates are not either: named by their whole
// common name, never by a part of it.
constexpr const char* kCaSkips[] = {"TI Firma Digitale CA", "Calvane Time Stamping Authority 2",
                                    "Calvane Time Stamping Authority 3"};
constexpr const char* kSignerSkip[] = {"Calvane Time Stamping Authority 3"};
constexpr int32_t kHoldReason = verify::kCertificateHoldReason;

// The label form of the store's log ("C=IT,O=...,CN=...").
std::string nameText(const Name* name) { return storeNameText(name); }

// Whether the name's common name is one of the authorities listed, exactly:
// the name holds one common name and it equals a listed one. A name that
// merely contains one ("... TI Firma Digitale CA Root") or holds a second
// common name is no listed authority.
template <size_t N>
bool namesListedAuthority(const Name* name, const char* const (&listed)[N]) {
  const DistinguishedName* rdns = name ? name->getRdnSequenceRef() : nullptr;
  std::string commonName;
  int commonNames = 0;
  for (int32_t i = 0; rdns && i < rdns->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdns->getRef(i);
    for (int32_t k = 0; rdn && k < rdn->getCount(); ++k) {
      const AttributeTypeAndValue* a = rdn->getAttributeRef(k);
      if (!a || !a->hasType("2.5.4.3")) continue;
      std::unique_ptr<char[]> value(a->getValueUtf8Text());
      if (++commonNames > 1 || !value) return false;
      commonName = value.get();
    }
  }
  if (commonNames != 1) return false;
  for (const char* authority : listed)
    if (commonName == authority) return true;
  return false;
}

constexpr const char* kNameConstraintsOid = "2.5.29.30";

// The extensions the path check acts on; a certificate marking any other
// one critical is not valid (RFC 5280 §4.2).
constexpr const char* kProcessedExtensions[] = {
    certfacts::kKeyUsage,          certfacts::kBasicConstraints,    certfacts::kAuthorityKeyId,
    certfacts::kSubjectKeyId,      certfacts::kCrlDistributionPoints, certfacts::kAuthorityInfoAccess,
    certfacts::kExtKeyUsage,       certfacts::kSubjectAltName,      certfacts::kIssuerAltName,
    kNameConstraintsOid,
    "2.5.29.32",  // certificatePolicies (no policy is required of a path)
};

bool hasUnprocessedCriticalExtension(const Certificate& cert) {
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  const Extensions* extensions = tbs ? tbs->getExtensionsRef() : nullptr;
  for (int32_t i = 0; extensions && i < extensions->getCount(); ++i) {
    const Extension* e = extensions->getRef(i);
    if (!e || !e->isCritical()) continue;
    bool processed = false;
    for (const char* oid : kProcessedExtensions) processed = processed || extensions->isExtnId(i, oid);
    if (!processed) return true;
  }
  return false;
}

// Purposes that let a certificate sign documents when it names purposes
// at all: any, e-mail protection, document signing, Microsoft document
// signing, Adobe authentic documents.
constexpr const char* kDocumentPurposes[] = {"2.5.29.37.0", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.36",
                                             "1.3.6.1.4.1.311.10.3.12", "1.2.840.113583.1.1.5"};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Owned = std::unique_ptr<X509, X509Free>;

X509Owned toX509(const Certificate& cert) {
  Buffer b;
  cert.encode(&b);
  const unsigned char* p = b.getData();
  X509Owned x(p ? d2i_X509(nullptr, &p, static_cast<long>(b.getLength())) : nullptr);
  // Reads the extensions into the object (the alternative names among
  // them), which the constraint check takes from there.
  if (x) X509_get_extension_flags(x.get());
  return x;
}

std::optional<time_t> secondsOf(TimeValue* t) {
  std::unique_ptr<TimeValue> owned(t);
  if (!owned) return std::nullopt;
  return owned->getSeconds();
}

template <typename T>
std::unique_ptr<T> decodeExtension(const Certificate& cert, const char* oid) {
  Buffer b;
  if (!certfacts::attachValue(certfacts::findExtension(cert, oid), &b)) return nullptr;
  auto value = std::make_unique<T>();
  if (!value->decode(&b) || !b.atEnd()) return nullptr;
  return value;
}

std::string derOf(const Certificate& cert) {
  Buffer b;
  cert.encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

}  // namespace

CaPathChecker::CaPathChecker(CertificateStore* store, CryptoDevice* device, Semaphore* deviceLock)
    : store_(store), device_(device), deviceLock_(deviceLock), ocsp_(device, deviceLock) {}

CaPathChecker::~CaPathChecker() = default;

time_t CaPathChecker::referenceTime() const {
  return referenceTime_ ? *referenceTime_ : VerifyClock::now();
}

void CaPathChecker::clearResults() {
  errorCode_ = -1;
  revocationSource_ = kCrl;
  revocationReason_ = -1;
  thisUpdate_.reset();
  nextUpdate_.reset();
  revocationDate_.reset();
  invalidityDate_.reset();
  expiredAt_.reset();
  caRevocationDate_.reset();
  caCompromised_ = false;
  caExpired_.reset();
  expiredCertsOnCrl_.reset();
  caAnswerExpired_.reset();
  answerExpired_.reset();
  caAnswerFromOcsp_ = false;
  levelCount_ = 0;
  for (int i = 0; i < kMaxLevels; ++i) {
    levelThis_[i].reset();
    levelNext_[i].reset();
    levelExpired_[i].reset();
  }
  anyStale_ = false;
  path_.clear();
  ocsp_.reset();
  // Why a point gave no current state is told of this check only.
  noteUnreachableCrl({}, {});
}

std::optional<time_t> CaPathChecker::getLevelThisUpdate(int level) const {
  return level >= 0 && level < kMaxLevels ? levelThis_[level] : std::nullopt;
}
std::optional<time_t> CaPathChecker::getLevelNextUpdate(int level) const {
  return level >= 0 && level < kMaxLevels ? levelNext_[level] : std::nullopt;
}
std::optional<time_t> CaPathChecker::getLevelExpiredCertsOnCrl(int level) const {
  return level >= 0 && level < kMaxLevels ? levelExpired_[level] : std::nullopt;
}

void CaPathChecker::logSkippedCheck(const Name* issuer) {
  logCode(5, 4722, "Controllo CRL CA saltato");
  logCode(5, storecode::kSubjectLine, "%s", nameText(issuer).c_str());
}

uint8_t CaPathChecker::failCa(const Name* issuer, uint32_t code) {
  logCode(5, storecode::kSubjectLine, "%s", nameText(issuer).c_str());
  return fail(code);
}

uint8_t CaPathChecker::failIssuerNotFound(const Name* issuer) {
  const std::optional<CertificateStore::UnreadCaList> unread = CertificateStore::caListNotRead();
  if (!unread) return failCa(issuer, storecode::kCaNotFound);
  verify::noteCouldNotCheck(unread->path, std::string(messageText(storecode::kCaListUnreadable)) + ": " + unread->cause);
  return failCa(issuer, static_cast<uint32_t>(verify::kCaListNotRead));
}

bool CaPathChecker::verifies(const Certificate& cert, const Certificate& issuer) {
  const TBSCertificate* tbs = issuer.getTBSCertificateRef();
  if (!tbs || !tbs->getSubjectPublicKeyInfoRef()) return false;
  // A root's own signature proves nothing; every other one must be made
  // with an algorithm and a key the verifier accepts.
  const bool selfSignature = &cert == &issuer;
  if (!selfSignature && (verify::isRefusedSignatureAlgorithm(cert.getSignatureAlgorithmRef()) ||
                         verify::isWeakKey(tbs->getSubjectPublicKeyInfoRef())))
    return false;
  return signatureVerifies(cert, *tbs->getSubjectPublicKeyInfoRef(), [&] {
    std::unique_ptr<Certificate> copy(cert.clone());
    SemaphoreGuard guard(deviceLock_);
    return copy->verifySignature(device_, tbs->getSubjectPublicKeyInfoRef()) != 0;
  });
}

bool CaPathChecker::signatureVerifies(const Certificate& cert, const SubjectPublicKeyInfo& key,
                                      const std::function<bool()>& compute) {
  // The certificate as encode writes it is every byte the check reads: the
  // body as received, the algorithm and the signature value.
  Buffer& b = signatureCheckScratch_;
  b.clear();
  cert.encode(&b);
  const uint32_t certLength = b.getLength();
  key.encode(&b);
  const uint32_t keyLength = b.getLength() - certLength;
  uint8_t lengths[8];
  for (int i = 0; i < 4; ++i) {
    lengths[i] = static_cast<uint8_t>(certLength >> (24 - 8 * i));
    lengths[4 + i] = static_cast<uint8_t>(keyLength >> (24 - 8 * i));
  }
  class SHA256 sha;  // the class, not OpenSSL's function of that name
  sha.update(lengths, sizeof lengths);
  sha.update(b.getData(), b.getLength());
  std::unique_ptr<DigestInfo> digest(sha.final());
  if (!digest || !digest->getDigestRef()) return compute();
  std::string id(reinterpret_cast<const char*>(digest->getDigestRef()), digest->getDigestLength());
  if (auto known = signatureChecks_.find(id); known != signatureChecks_.end()) return known->second;
  const bool good = compute();
  signatureChecks_.emplace(std::move(id), good);
  return good;
}

bool CaPathChecker::findIssuer(const Certificate& cert, const Name* issuer,
                               const AuthorityKeyIdentifier* aki, bool akiMustMatch, int32_t* entry,
                               int32_t* index, bool* unverified) {
  *unverified = false;
  std::unique_ptr<Certificate> copy;
  const auto verifiesWith = [&](const Certificate& c) {
    const TBSCertificate* tbs = c.getTBSCertificateRef();
    const SubjectPublicKeyInfo* key = tbs ? tbs->getSubjectPublicKeyInfoRef() : nullptr;
    return key && signatureVerifies(cert, *key, [&] {
             if (!copy) copy.reset(cert.clone());
             return store_->verifiesWith(copy.get(), c);
           });
  };
  const std::vector<int32_t> entries = store_->findCaEntries(issuer);
  for (int32_t e : entries) {
    const int32_t i = store_->findIssuerIndex(e, aki, verifiesWith);
    if (i >= 0) {
      *entry = e;
      *index = i;
      return true;
    }
  }
  if (entries.empty()) return false;
  // A CA of that name is listed but none of its keys verifies the
  // certificate: the one its identifier names (else, unless one must be
  // named, the first), whose path is checked before the signature fails.
  *entry = entries.front();
  *index = 0;
  bool named = false;
  for (size_t k = 0; aki && !named && k < entries.size(); ++k) {
    for (int32_t i = 0; !named && i < store_->getCaCertificateCount(entries[k]); ++i) {
      std::unique_ptr<Certificate> c(store_->getCaCertificate(entries[k], i));
      if (c && CertificateStore::matchesAki(aki, *c)) {
        *entry = entries[k];
        *index = i;
        named = true;
      }
    }
  }
  if (aki && akiMustMatch && !named) return false;
  *unverified = true;
  return true;
}

std::optional<time_t> CaPathChecker::staleSince(const Answer& a) {
  const time_t now = VerifyClock::now();
  // A CRL must say when the next one comes (RFC 5280 §5.1.2.5); one that
  // does not is current for no time after its issue: it answers as an
  // expired one does. An OCSP answer without nextUpdate is current.
  if (a.source == kCrl && !a.nextUpdate) return std::min(a.thisUpdate.value_or(now), now);
  if (a.nextUpdate && *a.nextUpdate < now) return a.nextUpdate;
  return std::nullopt;
}

void CaPathChecker::keepLevelTimes(const Answer& a) {
  if (levelCount_ >= kMaxLevels) return;
  levelThis_[levelCount_] = a.thisUpdate;
  levelNext_[levelCount_] = a.nextUpdate;
  levelExpired_[levelCount_] = a.expiredCerts;
  ++levelCount_;
}

CaPathChecker::Answer CaPathChecker::revocation(const Certificate& issuer, int32_t issuerEntry,
                                                const BigInteger& serial, const char* serialHex,
                                                const AuthorityInfoAccessSyntax* aia,
                                                const CRLDistributionPoints* cdp, bool ca) {
  Answer stale;
  bool haveStale = false;
  int32_t lastOcspCode = -1;
  std::string lastOcspUri;
  if (useOcsp_ && aia) {
    for (int32_t i = 0; i < aia->getCount(); ++i) {
      const AccessDescription* d = aia->getRef(i);
      if (!d->isAccessMethod(AccessDescription::kOcsp) || !d->getAccessLocationRef() ||
          d->getAccessLocationRef()->getTag() != 0x86)
        continue;
      std::unique_ptr<char[]> uri(d->getAccessLocationRef()->getURI());
      if (!uri) continue;
      ocsp_.checkStatus(uri.get(), issuer, serial);
      const RevocationAnswer r = ocsp_.getAnswer();
      if (r != RevocationAnswer::kRevoked && r != RevocationAnswer::kNotRevoked) {
        lastOcspCode = ocsp_.getErrorCode() >= 0 ? ocsp_.getErrorCode()
                                                 : static_cast<int32_t>(storecode::kOcspUnavailable);
        lastOcspUri = uri.get();
        continue;
      }
      Answer a;
      a.source = kOcsp;
      a.state = r == RevocationAnswer::kRevoked ? State::kRevoked : State::kGood;
      // RevokedInfo without revocationReason: none given.
      a.reason = ocsp_.getRevocationReason() == RevokedInfo::kNoReason ? verify::kNoRevocationReason
                                                                       : ocsp_.getRevocationReason();
      a.thisUpdate = secondsOf(ocsp_.getThisUpdate());
      a.nextUpdate = secondsOf(ocsp_.getNextUpdate());
      a.revocationDate = secondsOf(ocsp_.getRevocationDate());
      a.invalidityDate = secondsOf(ocsp_.getInvalidityDate());
      // A listed certificate stays revoked however old the answer (which
      // is then flagged as used past its nextUpdate).
      if (!ocsp_.isStale()) return a;
      if (a.state == State::kRevoked) {
        anyStale_ = true;
        return a;
      }
      if (!haveStale) {
        stale = a;
        haveStale = true;
      }
    }
  }
  bool pointsTried = false, unreachable = false, notConforming = false;
  if (cdp) {
    for (int32_t i = 0; i < cdp->getCount(); ++i) {
      pointsTried = true;
      const uint8_t hit = store_->searchCrl(cdp->getRef(i), issuerEntry, serialHex, ca, &issuer);
      if (store_->getErrorCode() == static_cast<int32_t>(storecode::kCrlUnreachable)) unreachable = true;
      if (store_->getErrorCode() == static_cast<int32_t>(storecode::kCrlNotConforming)) notConforming = true;
      Answer a;
      a.thisUpdate = secondsOf(store_->getCrlThisUpdate());
      a.nextUpdate = secondsOf(store_->getCrlNextUpdate());
      a.expiredCerts = secondsOf(store_->getExpiredCertsOnCrlSince());
      if (hit == 255 || store_->getCrlAnswer() == RevocationAnswer::kRevoked) {
        keepLevelTimes(a);
        a.state = State::kRevoked;
        a.reason = store_->getRevocationReason();
        a.revocationDate = secondsOf(store_->getRevocationDate());
        a.invalidityDate = secondsOf(store_->getInvalidityDate());
        if (store_->isCrlExpired()) anyStale_ = true;
        return a;
      }
      if (store_->getCrlAnswer() == RevocationAnswer::kNotRevoked) {
        keepLevelTimes(a);
        a.state = State::kGood;
        if (store_->isCrlExpired()) anyStale_ = true;
        return a;
      }
    }
  }
  if (haveStale) {
    anyStale_ = true;
    return stale;
  }
  Answer none;
  // A CRL that could not be fetched leaves the state unknown, not bad; one
  // refused for its content is told as such.
  none.code = notConforming                     ? static_cast<int32_t>(storecode::kCrlNotConforming)
              : unreachable                     ? static_cast<int32_t>(storecode::kCrlUnreachable)
              : pointsTried || lastOcspCode < 0 ? static_cast<int32_t>(storecode::kCrlNotObtained)
                                                : lastOcspCode;
  // Where the state was looked for and why it did not come, when no CRL
  // search said it.
  if (!pointsTried && lastOcspCode >= 0)
    noteUnreachableCrl(lastOcspUri, verify::resultMessage(lastOcspCode));
  else if (!pointsTried)
    noteUnreachableCrl({}, "nessun punto di distribuzione della CRL nel certificato");
  return none;
}

std::unique_ptr<Certificate> CaPathChecker::checkCaPath(int32_t entry, int32_t index, int level,
                                                        std::set<std::string>* seen) {
  logCode(7, 4706, "Inizio controllo CA Path");
  std::unique_ptr<Certificate> cert(store_->getCaCertificate(entry, index));
  const TBSCertificate* tbs = cert ? cert->getTBSCertificateRef() : nullptr;
  if (!tbs) {
    fail(storecode::kCaNotFound);
    return nullptr;
  }
  const Name* issuer = tbs->getIssuerRef();
  // An overlong path or a cross-certified loop ends here.
  if (level >= kMaxLevels) {
    failCa(issuer, static_cast<uint32_t>(verify::kChainTooLong));
    return nullptr;
  }
  if (!seen->insert(derOf(*cert)).second) {
    failCa(issuer, storecode::kCaNotValid);
    return nullptr;
  }
  // Two instances of one extension: which one counts is not told.
  if (certfacts::hasDuplicateExtension(*cert)) {
    failCa(issuer, storecode::kCaNotValid);
    return nullptr;
  }
  const std::optional<uint8_t> usage = certfacts::keyUsage(*cert);
  if (!usage || !(*usage & certfacts::kKeyCertSign)) {
    failCa(issuer, storecode::kCaKeyNotForSigning);
    return nullptr;
  }
  auto bc = decodeExtension<BasicConstraints>(*cert, certfacts::kBasicConstraints);
  if (!bc || !bc->isCA() || bc->getPathLenConstraint() < static_cast<uint32_t>(level) ||
      hasUnprocessedCriticalExtension(*cert)) {
    failCa(issuer, storecode::kCaNotValid);
    return nullptr;
  }
  const bool selfSigned = namesMatch(issuer, tbs->getSubjectRef());
  std::unique_ptr<Certificate> issuerCert;
  int32_t issuerEntry = -1;
  if (selfSigned) {
    if (!verifies(*cert, *cert)) {
      failCa(issuer, storecode::kCaNotVerified);
      return nullptr;
    }
  } else {
    auto aki = certfacts::authorityKeyId(tbs->getExtensionsRef());
    int32_t issuerIndex = -1;
    bool unverified = false;
    if (!findIssuer(*cert, issuer, aki.get(), true, &issuerEntry, &issuerIndex, &unverified)) {
      failIssuerNotFound(issuer);
      return nullptr;
    }
    issuerCert = checkCaPath(issuerEntry, issuerIndex, level + 1, seen);
    if (!issuerCert) return nullptr;
    if (unverified || !verifies(*cert, *issuerCert)) {
      failCa(issuer, storecode::kCaNotVerified);
      return nullptr;
    }
  }

  const time_t at = referenceTime();
  // The root is the trust anchor; every CA below it needs a revocation state.
  const bool skip = namesListedAuthority(issuer, kCaSkips);
  if (skip) logSkippedCheck(issuer);
  if (checkCaRevocation_ && !selfSigned && !skip) {
    auto aia = decodeExtension<AuthorityInfoAccessSyntax>(*cert, certfacts::kAuthorityInfoAccess);
    auto cdp = decodeExtension<CRLDistributionPoints>(*cert, certfacts::kCrlDistributionPoints);
    std::unique_ptr<char[]> serialHex(tbs->getSerialNumberRef().toText(16));
    const Answer a = revocation(*issuerCert, issuerEntry, tbs->getSerialNumberRef(),
                                serialHex ? serialHex.get() : "", aia.get(), cdp.get(), true);
    if (a.state == State::kNoAnswer) {
      failCa(issuer, static_cast<uint32_t>(a.code));
      return nullptr;
    }
    // An answer past its nextUpdate is reported to the caller, which
    // refuses it as it refuses the signer's own.
    const std::optional<time_t> stale = staleSince(a);
    if (stale && (!caAnswerExpired_ || *stale < *caAnswerExpired_)) {
      caAnswerExpired_ = stale;
      caAnswerFromOcsp_ = a.source == kOcsp;
    }
    if (a.state == State::kRevoked) {
      logCode(7, storecode::kCaRevoked, "Certificato di CA revocato");
      // No date, or one at or before the reference time (the key's
      // invalidity date when earlier): revoked for us.
      const std::optional<time_t> judged = verify::judgedRevocationDate(a.revocationDate, a.invalidityDate);
      if (!judged || *judged <= at) {
        failCa(issuer, storecode::kCaRevoked);
        return nullptr;
      }
      if (!caRevocationDate_ || *a.revocationDate < *caRevocationDate_)
        caRevocationDate_ = a.revocationDate;
      // Revoked later, but for a reason that puts its earlier signatures
      // in doubt too (a hold is judged by its date alone).
      if (a.reason != kHoldReason && !verify::revocationSparesEarlierWork(a.reason)) caCompromised_ = true;
    }
  }
  if (checkValidity_) {
    const Validity* v = tbs->getValidityRef();
    if (!v || !v->getNotBeforeRef() || !v->getNotAfterRef()) {
      failCa(issuer, storecode::kCaNotValid);
      return nullptr;
    }
    // Not yet valid is no expiry: the CA is told not valid.
    if (v->getNotBeforeRef()->getSeconds() > at || v->getNotAfterRef()->getSeconds() < at) {
      failCa(issuer, v->getNotBeforeRef()->getSeconds() > at ? storecode::kCaNotValid : storecode::kCaExpired);
      return nullptr;
    }
    const time_t notAfter = v->getNotAfterRef()->getSeconds();
    if (notAfter < VerifyClock::now() && (!caExpired_ || notAfter < *caExpired_))
      caExpired_ = notAfter;
  }
  logCode(7, 4707, "Fine controllo CA Path");
  path_.push_back(std::unique_ptr<Certificate>(cert->clone()));
  return cert;
}

uint8_t CaPathChecker::checkKeyUsage(std::optional<uint8_t> keyUsage, uint8_t required,
                                     const ExtKeyUsageSyntax* extKeyUsage, const char* purpose) {
  if (required && (!keyUsage || (*keyUsage & required) != required))
    return fail(storecode::kKeyNotForSigning);
  if (purpose && (!extKeyUsage || !extKeyUsage->hasPurpose(purpose)))
    return fail(storecode::kNotTimeStampKey);
  return 255;
}

uint8_t CaPathChecker::checkDocumentPurpose(const Certificate& cert) {
  const Extension* e = certfacts::findExtension(cert, certfacts::kExtKeyUsage);
  if (!e) return 255;  // no purposes named: any
  Buffer b;
  ExtKeyUsageSyntax purposes;
  if (certfacts::attachValue(e, &b) && purposes.decode(&b) && b.atEnd())
    for (const char* p : kDocumentPurposes)
      if (purposes.hasPurpose(p)) return 255;
  return fail(storecode::kKeyNotForSigning);
}

bool CaPathChecker::pathHasNameConstraints() const {
  for (const auto& ca : path_) {
    const TBSCertificate* tbs = ca ? ca->getTBSCertificateRef() : nullptr;
    const Extensions* extensions = tbs ? tbs->getExtensionsRef() : nullptr;
    for (int32_t i = 0; extensions && i < extensions->getCount(); ++i)
      if (extensions->isExtnId(i, kNameConstraintsOid)) return true;
  }
  return false;
}

uint8_t CaPathChecker::checkNameConstraints(const Certificate& signer) {
  // Without constraints there is nothing to judge (and openssl's copies of
  // the certificates, costly to make, are not needed).
  if (!pathHasNameConstraints()) return 255;
  // The path from the signer up: signer, its CA, ..., the root.
  std::vector<X509Owned> chain;
  chain.push_back(toX509(signer));
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) chain.push_back(toX509(**it));
  for (const X509Owned& x : chain)
    if (!x) return fail(storecode::kSignerNotVerified);
  for (size_t ca = 1; ca < chain.size(); ++ca) {
    int critical = -1;
    NAME_CONSTRAINTS* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(chain[ca].get(), NID_name_constraints, &critical, nullptr));
    if (!nc) {
      // Present but not decodable: nothing below it can be judged.
      if (critical != -1) return fail(storecode::kCaNotValid);
      continue;
    }
    for (size_t below = 0; below < ca; ++below) {
      X509* x = chain[below].get();
      // Self-issued CA certificates are outside the constraints.
      if (below > 0 && X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0) continue;
      if (NAME_CONSTRAINTS_check(x, nc) != X509_V_OK) {
        NAME_CONSTRAINTS_free(nc);
        if (below > 0) {
          const TBSCertificate* tbs = path_[path_.size() - below]->getTBSCertificateRef();
          return failCa(tbs ? tbs->getIssuerRef() : nullptr, storecode::kCaNotValid);
        }
        return fail(storecode::kSignerNotVerified);
      }
    }
    NAME_CONSTRAINTS_free(nc);
  }
  return 255;
}

uint8_t CaPathChecker::checkSigner(const Certificate& cert, const Name* issuer,
                                   const char* serialHex, const Validity* validity,
                                   const AuthorityKeyIdentifier* aki,
                                   const AuthorityInfoAccessSyntax* aia,
                                   const CRLDistributionPoints* cdp,
                                   std::optional<uint8_t> keyUsage, uint8_t requiredKeyUsage,
                                   const ExtKeyUsageSyntax* extKeyUsage,
                                   const char* requiredPurpose) {
  clearResults();
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  if (!tbs || !issuer || !serialHex) return fail(storecode::kInternal);
  // Two instances of one extension: the certificate is no X.509 one, and
  // which instance counts is not told.
  if (certfacts::hasDuplicateExtension(cert)) return fail(storecode::kNotX509);
  int32_t entry = -1, index = -1;
  bool signatureFailed = false;
  if (!findIssuer(cert, issuer, aki, false, &entry, &index, &signatureFailed))
    return failIssuerNotFound(issuer);
  std::set<std::string> seen;
  std::unique_ptr<Certificate> ca = checkCaPath(entry, index, 0, &seen);
  if (!ca) return 0;
  if (signatureFailed || !verifies(cert, *ca) || hasUnprocessedCriticalExtension(cert))
    return fail(storecode::kSignerNotVerified);
  if (!checkNameConstraints(cert)) return 0;
  if (!checkKeyUsage(keyUsage, requiredKeyUsage, extKeyUsage, requiredPurpose)) return 0;
  if (documentSigner_ && !checkDocumentPurpose(cert)) return 0;
  if (verify::isWeakKey(tbs->getSubjectPublicKeyInfoRef())) return fail(storecode::kKeyNotForSigning);
  // A CRL's scope (user or CA certificates only) follows the certificate's
  // own cA flag, not its place in the path.
  const auto constraints = decodeExtension<BasicConstraints>(cert, certfacts::kBasicConstraints);
  const bool assertsCa = constraints && constraints->isCA();

  const time_t at = referenceTime();
  const bool skip = namesListedAuthority(issuer, kSignerSkip);
  if (skip) logSkippedCheck(issuer);
  if (checkSignerRevocation_ && !skip) {
    const Answer a = revocation(*ca, entry, tbs->getSerialNumberRef(), serialHex, aia, cdp, assertsCa);
    if (a.state == State::kNoAnswer) return fail(static_cast<uint32_t>(a.code));
    revocationSource_ = a.source;
    thisUpdate_ = a.thisUpdate;
    nextUpdate_ = a.nextUpdate;
    answerExpired_ = staleSince(a);
    expiredCertsOnCrl_ = a.expiredCerts;
    if (a.state == State::kRevoked) {
      revocationReason_ = a.reason;
      revocationDate_ = a.revocationDate;
      invalidityDate_ = a.invalidityDate;
      errorCode_ = static_cast<int32_t>(a.reason == kHoldReason ? storecode::kSignerSuspended
                                                                : storecode::kSignerRevoked);
    }
  }
  if (checkValidity_) {
    if (!validity || !validity->getNotBeforeRef() || !validity->getNotAfterRef())
      return fail(storecode::kInternal);
    if (validity->getNotBeforeRef()->getSeconds() > at) return fail(storecode::kSignerNotYetValid);
    if (validity->getNotAfterRef()->getSeconds() < at) {
      expiredAt_ = validity->getNotAfterRef()->getSeconds();
      setErrorCodeIfNone(static_cast<int32_t>(storecode::kSignerExpired));
    }
  }
  return 255;
}

uint8_t CaPathChecker::checkSignerCertificate(const Certificate& cert, uint8_t requiredKeyUsage,
                                              const char* requiredPurpose) {
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  if (!tbs) {
    clearResults();
    return fail(storecode::kInternal);
  }
  std::unique_ptr<char[]> serialHex(tbs->getSerialNumberRef().toText(16));
  auto aki = certfacts::authorityKeyId(tbs->getExtensionsRef());
  auto aia = decodeExtension<AuthorityInfoAccessSyntax>(cert, certfacts::kAuthorityInfoAccess);
  auto cdp = decodeExtension<CRLDistributionPoints>(cert, certfacts::kCrlDistributionPoints);
  auto eku = decodeExtension<ExtKeyUsageSyntax>(cert, certfacts::kExtKeyUsage);
  return checkSigner(cert, tbs->getIssuerRef(), serialHex ? serialHex.get() : nullptr,
                     tbs->getValidityRef(), aki.get(), aia.get(), cdp.get(),
                     certfacts::keyUsage(cert), requiredKeyUsage, eku.get(), requiredPurpose);
}

bool CaPathChecker::check(const verify::CertificateEntry& certificate, time_t referenceTime,
                          const verify::SignerCheckOptions& options,
                          verify::SignerCheckResult* result) {
  setCheckSignerRevocation(options.crlCheck);
  setCheckCaRevocation(options.caCrlCheck);
  setUseOcsp(options.ocspCheck);
  setCheckValidity(options.validityCheck);
  setDocumentSigner(options.documentSigner);
  setReferenceTime(referenceTime);
  uint8_t ok = 0;
  if (!certificate.certificate) {
    clearResults();
    fail(storecode::kInternal);
  } else {
    std::optional<uint8_t> usage;
    if (!certificate.keyUsage.empty()) usage = certificate.keyUsage[0];
    ok = checkSigner(*certificate.certificate, certificate.issuer.get(),
                     certificate.serial.c_str(), certificate.validity.get(),
                     certificate.authorityKeyIdentifier.get(), certificate.authorityInfoAccess.get(),
                     certificate.crlDistributionPoints.get(), usage, options.requiredKeyUsage,
                     certificate.extKeyUsage.get(), options.requiredPurpose);
  }
  *result = verify::SignerCheckResult{};
  result->code = errorCode_;
  if (!ok) return false;
  result->fromOcsp = revocationSource_ == kOcsp;
  result->thisUpdate = thisUpdate_;
  result->nextUpdate = nextUpdate_;
  result->revocationDate = revocationDate_;
  result->invalidSince = invalidityDate_;
  result->revocationReason = revocationReason_;
  result->caRevocationDate = caRevocationDate_;
  result->caCompromised = caCompromised_;
  result->caExpired = caExpired_;
  result->expiredCertsOnCrl = expiredCertsOnCrl_;
  result->answerExpired = answerExpired_;
  result->caAnswerExpired = caAnswerExpired_;
  result->caAnswerFromOcsp = caAnswerFromOcsp_;
  return true;
}
