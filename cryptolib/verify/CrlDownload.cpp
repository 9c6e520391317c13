// Obtaining CRLs: the download over HTTP, the server's time of a CRL, the
// signature check against the CA list, and taking a CRL into a cache slot.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlUrl.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "HttpClient.h"
#include "HttpDate.h"
#include "NetInterrupt.h"
#include "MessageTable.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

constexpr const char* kIssuingDistributionPoint = "2.5.29.28";
constexpr const char* kExpiredCertsOnCrl = "2.5.29.60";

bool hasScheme(const std::string& url, const char* scheme) {
  return strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0;
}

// The URL as the HTTP client must get it: its path decoding turns "+" into
// a blank, so a "+" of the URL goes as "%2B".
std::string clientUrl(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (c == '+')
      out += "%2B";
    else
      out.push_back(c);
  }
  return out;
}

TimeValue* timeAt(time_t seconds) {
  auto* t = new TimeValue();
  t->setUtcTime(seconds);
  return t;
}

// A missing time counts as not in the future, and so does a time equal to now.
bool isAfterNow(const TimeValue* t) { return t && t->getSeconds() > VerifyClock::now(); }

// ExpiredCertsOnCRL of the CRL, null when absent.
TimeValue* expiredCertsOnCrl(const TBSCertList& crl) {
  const Extension* e = certfacts::findExtension(crl.getCrlExtensionsRef(), kExpiredCertsOnCrl);
  Buffer b;
  if (!certfacts::attachValue(e, &b)) return nullptr;
  auto t = std::make_unique<TimeValue>();
  // A value that does not decode, or has bytes after it, is treated like an absent one.
  if (!t->decode(&b) || !b.atEnd()) return nullptr;
  return t.release();
}

// The URIs of the CRL's issuing distribution point.
std::vector<std::string> idpUris(const TBSCertList& crl) {
  std::vector<std::string> out;
  const Extension* e =
      certfacts::findExtension(crl.getCrlExtensionsRef(), kIssuingDistributionPoint);
  Buffer b;
  if (!certfacts::attachValue(e, &b)) return out;
  IssuingDistributionPoint idp;
  if (!idp.decode(&b) || !idp.getDistributionPointRef()) return out;
  const GeneralNames* names = idp.getDistributionPointRef()->getFullNameRef();
  for (int32_t i = 0; names && i < names->getCount(); ++i) {
    // 0x86 is the context tag [6] of a GeneralName, the URI form; other forms of name give no
    // address to download from.
    if (names->getRef(i)->getTag() != 0x86) continue;
    std::unique_ptr<char[]> text(names->getRef(i)->getText());
    if (text) out.emplace_back(text.get());
  }
  return out;
}

// The downloaded body, as received, taken as the cache keeps it.
bool bodyHeld(const TBSCertList& tbs, SerialIndex* serials, std::unique_ptr<TBSCertList>* head) {
  // The received bytes are preferred, and the list is encoded again only when it carries none.
  if (tbs.getReceivedBytesRef())
    return takeCrlBody(tbs.getReceivedBytesRef(), tbs.getReceivedLength(), serials, head);
  Buffer b;
  tbs.encode(&b);
  return takeCrlBody(b.getData(), b.getLength(), serials, head);
}

}  // namespace

// The caller owns both the CRL and the time put in sourceTime. sourceTime may be null; otherwise
// it is cleared at once, so it is defined on every return. Schemes other than http and ldap give
// null.
CertificateList* CertificateStore::fetchCrl(const char* url, TimeValue** sourceTime) {
  if (sourceTime) *sourceTime = nullptr;
  if (!url) return nullptr;
  const std::string u(url);
  if (hasScheme(u, "https://")) {
    logCode(7, 4673, "Inizio recupero CRL via HTTPS");
    logCode(7, 4674, "Fine recupero CRL via HTTPS");
    return nullptr;  // HTTPS transfers are not made
  }
  if (hasScheme(u, "ldap://")) return fetchCrlLdap(u, sourceTime);
  if (!hasScheme(u, "http://")) return nullptr;
  logCode(7, 4698, "Inizio recupero CRL via HTTP");
  useHttpTimeout(storeTables().networkTimeout);
  Buffer b;
  char* lastModified = nullptr;
  const uint8_t got = httpGet(clientUrl(u).c_str(), &b, &lastModified);
  std::unique_ptr<char[]> lm(lastModified);
  logCode(7, 4699, "Fine recupero CRL via HTTP");
  if (!got) return nullptr;
  b.setPosition(0);
  auto crl = std::make_unique<CertificateList>();
  // The body must be one CRL with nothing after it, and must name its issuer and thisUpdate, which
  // downloadIntoSlot dereferences when comparing with the slot.
  if (!crl->decode(&b) || b.getPosition() != b.getLength() || !crl->getTBSCertListRef() ||
      !crl->getTBSCertListRef()->getIssuerRef() || !crl->getTBSCertListRef()->getThisUpdateRef())
    return nullptr;
  time_t server = 0;
  if (sourceTime)
    *sourceTime = timeAt(parseHttpDate(lm.get(), &server) ? server : VerifyClock::now());
  return crl.release();
}

// Null means that no time is known: the check is switched off, the scheme is not handled, or the
// server gave no usable date. Otherwise the caller owns the result.
TimeValue* CertificateStore::getCrlTimestamp(const char* url) {
  if (!url || !storeTables().crlTimestampCheck) return nullptr;
  const std::string u(url);
  if (hasScheme(u, "ldap://")) return ldapCrlTimestamp(u);
  if (!hasScheme(u, "http://")) return nullptr;
  const net::Activity waiting("data della CRL " + u);
  logCode(7, 4702, "Inizio richiesta timestamp CRL via HTTP");
  useHttpTimeout(storeTables().networkTimeout);
  std::unique_ptr<char[]> text(httpGetLastModified(clientUrl(u).c_str(), nullptr));
  logCode(7, 4703, "Fine richiesta timestamp CRL via HTTP");
  time_t server = 0;
  return parseHttpDate(text.get(), &server) ? timeAt(server) : nullptr;
}

// Goes through the CA entries found for the CRL's issuer name until one has a certificate that
// matches the CRL and may sign CRLs. The two indexes are written only on success (255); on failure
// (0) the caller's values are untouched.
uint8_t CertificateStore::verifyCrl(CertificateList* crl, uint32_t* caIndex,
                                    uint32_t* caCertIndex) {
  if (!crl || !crl->getTBSCertListRef()) return 0;
  const TBSCertList& tbs = *crl->getTBSCertListRef();
  const std::string issuerText = storeNameText(tbs.getIssuerRef());
  logCode(7, 4704, "Inizio controllo CRL");
  const std::unique_ptr<AuthorityKeyIdentifier> aki =
      certfacts::authorityKeyId(tbs.getCrlExtensionsRef());
  uint32_t code = storecode::kCrlNotVerified;
  for (int32_t entry : findCaEntries(tbs.getIssuerRef())) {
    const int32_t index = findCrlIssuerCertificate(crl, entry, aki.get());
    if (index < 0) continue;
    std::unique_ptr<Certificate> signer(getCaCertificate(entry, index));
    const std::optional<uint8_t> usage = signer ? certfacts::keyUsage(*signer) : std::nullopt;
    // A certificate without a readable key usage is refused like one lacking the CRL signing bit.
    // The search continues, but the more specific code is kept for the final failure.
    if (!usage || !(*usage & certfacts::kCrlSign)) {
      code = storecode::kCaKeyNotForCrl;
      continue;
    }
    *caIndex = static_cast<uint32_t>(entry);
    *caCertIndex = static_cast<uint32_t>(index);
    logCode(7, 4705, "Fine controllo CRL");
    return 255;
  }
  logCode(6, 4676, "%s", issuerText.c_str());
  return fail(code);
}

// Downloads a CRL, checks it against the CA list and puts it in the slot unless the slot's own is
// at least as recent. True therefore also covers the case where the old CRL stays. Every false
// return comes before the slot is changed.
bool CertificateStore::downloadIntoSlot(const std::string& url, CrlSlot& slot, bool followIdp) {
  logCode(5, 4712, "CRL: %s", url.c_str());
  const net::Activity waiting("CRL " + url);
  TimeValue* source = nullptr;
  std::unique_ptr<CertificateList> crl(fetchCrl(url.c_str(), &source));
  // Ownership is taken at once, so the early returns below free the time.
  std::unique_ptr<TimeValue> sourceTime(source);
  if (!crl) return false;
  uint64_t generation = 0;
  {
    StoreTables& t = storeTables();
    MutexGuard guard(t.caListLock);
    // The number is read before verifyCrl runs. If clearAll empties the CA list during the check,
    // the slot keeps the older number and the mismatch with caGeneration shows it. The block
    // releases the lock before the check starts.
    generation = t.caGeneration;
  }
  uint32_t caIndex = 0, caCertIndex = 0;
  if (!verifyCrl(crl.get(), &caIndex, &caCertIndex)) return false;
  // This moves the list out of crl, so it has to follow verifyCrl, which reads it there.
  std::unique_ptr<TBSCertList> tbs(crl->takeTBSCertList());
  // A CRL from the future would block every newer one: refused.
  if (isAfterNow(tbs->getThisUpdateRef())) return false;
  // A nextUpdate equal to now already counts as expired; a CRL without nextUpdate does not.
  const bool expired = tbs->getNextUpdateRef() &&
                       tbs->getNextUpdateRef()->getSeconds() <= VerifyClock::now();
  const std::vector<std::string> more = followIdp && expired ? idpUris(*tbs) : std::vector<std::string>();
  // A newer CRL of the same key stays; one of another key of the CA never
  // hides this one.
  std::unique_ptr<Certificate> signer(getCaCertificate(static_cast<int32_t>(caIndex),
                                                       static_cast<int32_t>(caCertIndex)));
  // Equal times keep the old CRL: with a slot thisUpdate of 10:00, a download of 10:00 is dropped
  // and one of 11:00 replaces it. slot.crl is tested first because slot.thisUpdate is dereferenced
  // in the last condition.
  const bool keepOld = slot.crl && signer &&
                       slotAnswers(slot, static_cast<int32_t>(caIndex), signer.get()) &&
                       !slot.thisUpdate->isBefore(*tbs->getThisUpdateRef());
  // The slot keeps the body as received and decodes only what is not the
  // revoked list, as when it is read from the cache file.
  SerialIndex serials;
  std::unique_ptr<TBSCertList> head;
  // The new body is prepared before dropCrl, so a failure here leaves the old CRL in place.
  if (!keepOld && !bodyHeld(*tbs, &serials, &head)) return false;
  if (!keepOld) {
    const bool replaced = slot.crl != nullptr;
    slot.dropCrl();
    slot.thisUpdate.reset(tbs->getThisUpdate());
    slot.nextUpdate.reset(tbs->getNextUpdate());
    slot.expiredCertsOnCrlSince.reset(expiredCertsOnCrl(*tbs));
    slot.sourceTime = std::move(sourceTime);
    slot.issuer = storeNameText(tbs->getIssuerRef());
    slot.caIndex = caIndex;
    slot.caCertIndex = caCertIndex;
    slot.crl = std::move(head);
    slot.serials = std::move(serials);
    slot.checkedGeneration = generation;
    // The flag stays set, for isCacheChanged to report, until clearCacheChanged is called.
    storeTables().cacheChanged = true;
    if (replaced)
      logCode(6, 4638, "Aggiornata CRL nella cache");
    else
      logCode(6, 4637, "Inserita nuova CRL nella cache");
  }
  for (const std::string& u : more)
    if (!crlurl::sameCrlUrl(u, url)) downloadIntoSlot(u, slot, false);
  return true;
}
