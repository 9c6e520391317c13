// The CRL cache lookup: a slot per distribution-point URL, the download
// policy of the modes, what a CRL may answer, and the revocation search.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlDownload.h"
#include "CrlUrl.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "MessageTable.h"
#include "Name.h"
#include "NameMatch.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

constexpr const char* kReasonCode = "2.5.29.21";
constexpr const char* kInvalidityDate = "2.5.29.24";
constexpr int kHoldReason = 6;

// CRL extensions that leave a CRL complete for the points it serves.
const char* const kKnownCrlExtensions[] = {"2.5.29.35", "2.5.29.20", "2.5.29.18", "2.5.29.46",
                                           "2.5.29.60", "2.5.29.28"};
bool unknownCritical(const Extensions* extensions) {
  for (int32_t i = 0; extensions && i < extensions->getCount(); ++i) {
    const Extension& e = *extensions->getRef(i);
    if (!e.isCritical()) continue;
    bool understood = false;
    for (const char* oid : kKnownCrlExtensions) understood = understood || e.isExtnId(oid);
    if (!understood) return true;
  }
  return false;
}

// Whether an absent serial means "not revoked": the CRL is not a delta,
// covers every reason and every kind of certificate of the point it was
// fetched from, and has no critical extension it does not understand (its
// entries' were looked at once, when it was indexed).
bool crlComplete(const TBSCertList& crl, bool unknownCriticalEntry, const std::string& url,
                 bool caCertificate) {
  const Extensions* ext = crl.getCrlExtensionsRef();
  if (certfacts::findExtension(ext, "2.5.29.27")) return false;  // delta CRL
  if (unknownCritical(ext) || unknownCriticalEntry) return false;
  const Extension* e = certfacts::findExtension(ext, "2.5.29.28");
  if (!e) return true;
  Buffer b;
  if (!certfacts::attachValue(e, &b)) return false;
  IssuingDistributionPoint idp;
  if (!idp.decode(&b) || !b.atEnd()) return false;
  if (idp.getOnlySomeReasonsRef() || idp.getIndirectCRL() || idp.getOnlyContainsAttributeCerts())
    return false;
  if (idp.getOnlyContainsCACerts() && !caCertificate) return false;
  if (idp.getOnlyContainsUserCerts() && caCertificate) return false;
  if (!idp.getDistributionPointRef()) return true;
  const GeneralNames* names = idp.getDistributionPointRef()->getFullNameRef();
  for (int32_t i = 0; names && i < names->getCount(); ++i) {
    if (names->getRef(i)->getTag() != 0x86) continue;
    std::unique_ptr<char[]> text(names->getRef(i)->getText());
    if (text && crlurl::sameCrlUrl(text.get(), url)) return true;
  }
  return false;  // the CRL of another point
}

std::string timeText(const TimeValue* t) {
  if (!t) return std::string();
  char text[40];
  t->formatGmt(text, sizeof text, "%b %d %H:%M:%S %Y GMT");
  return text;
}

std::string keyDer(const Certificate& c) {
  const TBSCertificate* tbs = c.getTBSCertificateRef();
  if (!tbs || !tbs->getSubjectPublicKeyInfoRef()) return std::string();
  Buffer b;
  tbs->getSubjectPublicKeyInfoRef()->encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

}  // namespace

bool CertificateStore::slotAnswers(CrlSlot& slot, int32_t caIndex, const Certificate* issuer) {
  if (!slot.crl) return false;
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  if (slot.checkedGeneration != t.caGeneration) {
    // The CA list changed since the CRL was verified (or the CRL came from
    // the file): its signer must still be there as it was.
    bool ok = slot.caIndex < t.caList.size();
    const CaListEntry* e = ok ? &t.caList[slot.caIndex] : nullptr;
    const Certificate* signer =
        ok ? e->certificates->getRef(static_cast<int32_t>(slot.caCertIndex)) : nullptr;
    ok = signer && namesMatch(e->subjectName.get(), slot.crl->getIssuerRef());
    const std::optional<uint8_t> usage = ok ? certfacts::keyUsage(*signer) : std::nullopt;
    ok = ok && usage && (*usage & certfacts::kCrlSign) && slot.thisUpdate &&
         slot.thisUpdate->getSeconds() <= VerifyClock::now();
    if (!ok) {
      slot.dropCrl();
      return false;
    }
    slot.checkedGeneration = t.caGeneration;
  }
  if (caIndex < 0) return true;
  if (static_cast<size_t>(caIndex) >= t.caList.size() ||
      !namesMatch(t.caList[static_cast<size_t>(caIndex)].subjectName.get(), slot.crl->getIssuerRef()))
    return false;
  if (!issuer) return true;
  // Bound to the key that verified the certificate: the CRL's signer has
  // that key, and the CRL's own key identifier does not name another.
  const Certificates* held =
      slot.caIndex < t.caList.size() ? t.caList[slot.caIndex].certificates.get() : nullptr;
  const Certificate* signer = held && slot.caCertIndex < static_cast<uint32_t>(held->getCount())
                                  ? held->getRef(static_cast<int32_t>(slot.caCertIndex))
                                  : nullptr;
  const std::string key = keyDer(*issuer);
  if (!signer || key.empty() || keyDer(*signer) != key) return false;
  const std::unique_ptr<AuthorityKeyIdentifier> aki =
      certfacts::authorityKeyId(slot.crl->getCrlExtensionsRef());
  return akiAllows(aki.get(), *issuer);
}

// A server time that cannot be read, or a kept CRL whose own could not be,
// tells nothing of which copy is newer: the CRL is fetched again.
bool CertificateStore::serverCopyNewer(const CrlSlot& slot) {
  bool unreadable = false;
  std::unique_ptr<TimeValue> server(getCrlTimestamp(slot.url.c_str(), &unreadable));
  if (unreadable) return true;
  return server && (!slot.sourceTime || server->isAfter(*slot.sourceTime));
}

int32_t CertificateStore::findCrlSlot(const DistributionPoint* point, int32_t caIndex,
                                      const Certificate* issuer, std::string* bestUrl) {
  const DistributionPointName* dpName = point ? point->getDistributionPointRef() : nullptr;
  const GeneralNames* names = dpName ? dpName->getFullNameRef() : nullptr;
  if (!names) {
    logCode(3, storecode::kBadDistributionPoint, "%s",
            messageText(storecode::kBadDistributionPoint));
    return -1;
  }
  StoreTables& t = storeTables();
  const int mode = t.crlDownloadMode;
  int32_t best = -1;
  std::unique_ptr<TimeValue> bestThisUpdate;
  for (int32_t n = 0; n < names->getCount(); ++n) {
    const GeneralName* name = names->getRef(n);
    std::unique_ptr<char[]> text(name->getTag() == 0x86 ? name->getText() : nullptr);
    if (!text || !text[0]) {
      logCode(3, storecode::kBadDistributionPoint, "%s",
              messageText(storecode::kBadDistributionPoint));
      continue;
    }
    const std::string url(text.get());
    logCode(7, 4713, "Inizio ricerca cache delle CRL");
    int32_t index = -1;
    bool claimed = false;
    {
      MutexGuard table(t.crlCacheLock);
      for (size_t i = 0; i < t.crlCount; ++i)
        if (crlurl::sameCrlUrl(t.crlSlots[i].url, url)) index = static_cast<int32_t>(i);
      if (index >= 0) {
        t.touchCrlSlot(static_cast<size_t>(index));
      } else {
        logCode(7, 4715, "Fine ricerca cache delle CRL: CRL non trovata");
        if (mode == 4) {
          noteNoCrl(url, "nessuna CRL nella cache (solo CRL locali)");
          continue;
        }
        // A full table gives the URL the slot used least recently.
        index = t.claimCrlSlot(url);
        if (index < 0) {
          fail(storecode::kInternal);
          continue;
        }
        claimed = true;
      }
    }
    CrlSlot& slot = t.crlSlots[index];
    SemaphoreGuard guard(&slot.lock);
    // The table may have been cleared, or the slot emptied for another URL,
    // since it was found.
    if (!crlurl::sameCrlUrl(slot.url, url)) continue;
    bool answers = slotAnswers(slot, caIndex, issuer);
    if (mode != 4) {
      bool download = claimed || !answers || mode == 3;
      if (!download && mode != 1) {
        download = !slot.nextUpdate || slot.nextUpdate->getSeconds() <= VerifyClock::now() ||
                   serverCopyNewer(slot);
      }
      if (download) {
        downloadIntoSlot(slot.url, slot, true);
        answers = slotAnswers(slot, caIndex, issuer);
      }
    }
    if (!answers) {
      // A CRL came (or was kept) that is not this certificate's issuer's,
      // or none is kept and none may be fetched (a failed download was
      // noted first).
      noteNoCrl(url, slot.crl ? "CRL di un'altra CA o di un'altra chiave" : "nessuna CRL nella cache (solo CRL locali)");
      continue;
    }
    logCode(7, 4714, "Fine ricerca cache delle CRL: CRL trovata");
    if (best < 0 || slot.thisUpdate->isAfter(*bestThisUpdate)) {
      best = index;
      *bestUrl = url;
      bestThisUpdate.reset(slot.thisUpdate->clone());
    }
  }
  return best;
}

void CertificateStore::noteNoCrl(const std::string& url, const std::string& why) {
  if (!unreachableUrl_.empty() || !unreachableCause_.empty()) return;
  unreachableUrl_ = url;
  unreachableCause_ = why;
}

uint8_t CertificateStore::noAnswer(uint32_t code, const std::string& url, const std::string& why) {
  logCode(3, storecode::kCrlNotObtained, "%s: %s: %s", messageText(storecode::kCrlNotObtained), url.c_str(),
          why.c_str());
  noteUnreachableCrl(url, why);
  errorCode_ = static_cast<int32_t>(code);
  return 0;
}

uint8_t CertificateStore::searchCrl(const DistributionPoint* point, int32_t caIndex,
                                    const char* serialHex, bool caCertificate,
                                    const Certificate* issuer) {
  errorCode_ = -1;
  clearResults();
  answer_ = RevocationAnswer::kNoAnswer;
  unreachableUrl_.clear();
  unreachableCause_.clear();
  crlNotFetched_ = false;
  const std::string serial = normalSerialHex(serialHex);
  std::string url;
  const int32_t best = serial.empty() ? -1 : findCrlSlot(point, caIndex, issuer, &url);
  if (best < 0) {
    if (unreachableUrl_.empty())
      noteNoCrl("", serial.empty() ? "numero di serie non leggibile" : "nessun URL di CRL utilizzabile");
    return noAnswer(crlNotConforming_ ? storecode::kCrlNotConforming
                    : crlNotFetched_  ? storecode::kCrlUnreachable
                                      : storecode::kCrlNotObtained,
                    unreachableUrl_, unreachableCause_);
  }
  StoreTables& t = storeTables();
  CrlSlot& slot = t.crlSlots[best];
  SemaphoreGuard guard(&slot.lock);
  if (!crlurl::sameCrlUrl(slot.url, url) || !slotAnswers(slot, caIndex, issuer))
    return noAnswer(storecode::kCrlNotObtained, url, "CRL cambiata durante la ricerca");
  crlThisUpdate_.reset(slot.thisUpdate->clone());
  if (slot.nextUpdate) crlNextUpdate_.reset(slot.nextUpdate->clone());
  if (slot.expiredCertsOnCrlSince)
    expiredCertsOnCrlSince_.reset(slot.expiredCertsOnCrlSince->clone());
  logCode(6, 4626, "Data CRL: %s", timeText(slot.thisUpdate.get()).c_str());
  crlExpired_ = !slot.nextUpdate || slot.nextUpdate->getSeconds() <= VerifyClock::now();
  if (crlExpired_) {
    logCode(6, 5156, "CRL scaduta: %s", timeText(slot.nextUpdate.get()).c_str());
    // It tells no current state: why none newer came (its refresh failed,
    // or the point serves no newer one) is the outcome's cause.
    noteUnreachableCrl(url, crlurl::sameCrlUrl(unreachableUrl_, url)
                                ? unreachableCause_
                                : slot.nextUpdate ? "CRL scaduta il " + timeText(slot.nextUpdate.get())
                                                  : std::string("CRL senza nextUpdate"));
  }
  logCode(7, 4708, "Inizio ricerca CRL");
  const int64_t hit = slot.serials.find(serial);
  if (hit == SerialIndex::kListedTwice) {
    // Which of its entries is the CRL's word is not told: none is taken.
    logCode(3, storecode::kCrlNotObtained, "CRL con piu' voci per il seriale %s", serial.c_str());
    return noAnswer(storecode::kCrlNotObtained, url, "CRL con piu' voci per il numero di serie");
  }
  if (hit < 0) {
    const bool complete = point->getReasons() == DistributionPoint::kNoReasons &&
                          crlComplete(*slot.crl, slot.serials.unknownCriticalEntry(), slot.url, caCertificate);
    if (!complete) return noAnswer(storecode::kCrlNotObtained, url, "CRL parziale: non copre il certificato");
    answer_ = RevocationAnswer::kNotRevoked;
    logCode(7, 4710, "Fine ricerca CRL: certificato non revocato ");
    return 0;
  }
  // Only the entry found is decoded. One that does not decode answers
  // nothing, and the CRL is dropped so that the next search fetches it
  // again. An entry whose reasonCode or invalidityDate cannot be read
  // answers nothing either: the revocation is not checked, never judged
  // as if the extension were absent.
  RevokedCertificate entry;
  std::unique_ptr<char[]> hitSerial;
  if (slot.serials.entryAt(hit, &entry)) hitSerial.reset(entry.getSerialNumberText(16));
  if (!hitSerial || normalSerialHex(hitSerial.get()) != serial) {
    slot.dropCrl();
    return noAnswer(storecode::kCrlNotConforming, url, "voce della CRL non leggibile");
  }
  if (entry.getRevocationDateRef()) revocationDate_.reset(entry.getRevocationDateRef()->clone());
  const Extensions* ext = entry.getCrlEntryExtensionsRef();
  if (const Extension* reason = certfacts::findExtension(ext, kReasonCode)) {
    Buffer b;
    uint8_t value = 0;
    if (!certfacts::attachValue(reason, &b) || !b.readEnumerated(&value) || !b.atEnd()) {
      clearResults();
      answer_ = RevocationAnswer::kNoAnswer;
      return noAnswer(storecode::kCrlNotConforming, url, "reasonCode della CRL non leggibile");
    }
    revocationReason_ = value;
  }
  if (const Extension* date = certfacts::findExtension(ext, kInvalidityDate)) {
    Buffer b;
    auto when = std::make_unique<TimeValue>();
    if (!certfacts::attachValue(date, &b) || !when->decode(&b) || !b.atEnd() ||
        when->getType() != TimeValue::kGeneralizedTime) {
      logCode(3, storecode::kCrlNotConforming, "invalidityDate non leggibile per il seriale %s", serial.c_str());
      clearResults();
      answer_ = RevocationAnswer::kNoAnswer;
      return noAnswer(storecode::kCrlNotConforming, url, "invalidityDate della CRL non leggibile");
    }
    invalidityDate_ = std::move(when);
  }
  const std::string when = timeText(revocationDate_.get());
  if (revocationReason_ == kHoldReason)
    logCode(6, 5162, "Data sospensione: %s", when.c_str());
  else
    logCode(6, 5140, "Data revoca: %s", when.c_str());
  if (invalidityDate_)
    logCode(6, 5148, "Non valido dal: %s", timeText(invalidityDate_.get()).c_str());
  logCode(7, 4709, "Fine ricerca CRL: certificato revocato ");
  answer_ = RevocationAnswer::kRevoked;
  return 255;
}
