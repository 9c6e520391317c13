// Obtaining CRLs: the download over HTTP, the server's time of a CRL, the
// signature check against the CA list, and taking a CRL into a cache slot.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlDownload.h"
#include "CrlSerialIndex.h"
#include "CrlUrl.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "HttpClient.h"
#include "MessageTable.h"
#include "NetInterrupt.h"
#include "ResultDocument.h"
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

// A Last-Modified value as the HTTP date reader reads it; null when it
// cannot.
TimeValue* httpDate(const char* text) {
  auto t = std::make_unique<TimeValue>();
  return t->parseHttpDate(text) ? t.release() : nullptr;
}

bool isAfterNow(const TimeValue* t) { return t && t->getSeconds() > VerifyClock::now(); }

// ExpiredCertsOnCRL of the CRL: false when the extension is there and its
// time cannot be read; *out null when it is absent.
bool expiredCertsOnCrl(const TBSCertList& crl, std::unique_ptr<TimeValue>* out) {
  out->reset();
  const Extension* e = certfacts::findExtension(crl.getCrlExtensionsRef(), kExpiredCertsOnCrl);
  if (!e) return true;
  Buffer b;
  auto t = std::make_unique<TimeValue>();
  if (!certfacts::attachValue(e, &b) || !t->decode(&b) || !b.atEnd()) return false;
  *out = std::move(t);
  return true;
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
    if (names->getRef(i)->getTag() != 0x86) continue;
    std::unique_ptr<char[]> text(names->getRef(i)->getText());
    if (text) out.emplace_back(text.get());
  }
  return out;
}

// A downloaded CRL goes to a scratch file as it arrives.
class CrlFileSink : public http::ObjectSink {
 public:
  CrlFileSink() : fd_(openCrlScratchFile(&failure_)) {}
  ~CrlFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  CrlFileSink(const CrlFileSink&) = delete;
  CrlFileSink& operator=(const CrlFileSink&) = delete;

  bool begin(uint64_t total) override {
    total_ = total;
    return fd_ >= 0 && total > 0 && total <= http::kMaxObject;
  }
  bool take(const uint8_t* bytes, size_t n) override {
    if (n > total_ - written_ || !writeCrlScratchFile(fd_, bytes, n)) return false;
    written_ += n;
    return true;
  }
  // The whole object, mapped; null unless all of it came.
  std::shared_ptr<const CrlBytes> bytes() const {
    if (total_ == 0 || written_ != total_) return nullptr;
    return CrlBytes::mapFile(fd_, static_cast<uint32_t>(total_));
  }
  // Why no file could be made for the CRL; "" when one was.
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
  int fd_;
  uint64_t total_ = 0, written_ = 0;
};

// The body is digested in pieces of this size, each given back after.
constexpr uint32_t kDigestPiece = 1u << 20;

thread_local UnreachableCrl unreachableCrl;

}  // namespace

long long defaultCrlFetchDeadlineMs() {
  const char* text = std::getenv("ORVO_CRL_DEADLINE_MS");
  if (!text || !*text) return kCrlFetchDeadlineMs;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && ms >= 1 && ms <= kCrlFetchDeadlineMs ? ms : kCrlFetchDeadlineMs;
}

void noteUnreachableCrl(const std::string& url, const std::string& cause) { unreachableCrl = {url, cause}; }

UnreachableCrl lastUnreachableCrl() { return unreachableCrl; }

std::unique_ptr<CertificateList> CertificateStore::crlToCheck(const std::shared_ptr<const CrlBytes>& file,
                                                              std::shared_ptr<const CrlBytes>* body) {
  uint32_t start = 0, end = 0;
  if (!file || !frameCertificateList(file->data(), file->size(), &start, &end)) return nullptr;
  // The CertificateList again with its body cut to the members but the
  // revoked list: decoded by the CRL's own decoder, without the list.
  const std::vector<uint8_t> head = crlBodyWithoutList(file->data() + start, end - start);
  if (head.empty()) return nullptr;
  const uint32_t tail = file->size() - end;
  Buffer b;
  b.reserve(static_cast<uint32_t>(head.size()) + tail + 8);
  b.writeSequenceHeader(static_cast<uint32_t>(head.size()) + tail);
  b.append(head.data(), static_cast<uint32_t>(head.size()));
  b.append(file->data() + end, tail);
  b.setPosition(0);
  auto crl = std::make_unique<CertificateList>();
  if (!crl->decode(&b) || !b.atEnd() || !crl->getTBSCertListRef() ||
      !crl->getTBSCertListRef()->getIssuerRef() || !crl->getTBSCertListRef()->getThisUpdateRef() ||
      crl->getTBSCertListRef()->getRevokedCertificatesRef() || !crl->getSignatureAlgorithmRef()) {
    // A CertificateList whose members are not in their form (a time not
    // as RFC 5280 writes it, ...).
    crlNotConforming_ = true;
    return nullptr;
  }
  // The digest of the body as received, read in pieces.
  DigestInfo* digest = nullptr;
  if (device_) {
    SemaphoreGuard guard(deviceLock_);
    bool ok = device_->setSignatureAlgorithm(*crl->getSignatureAlgorithmRef()) != 0 &&
              device_->digestInit() == CKR_OK;
    bool started = ok;
    for (uint32_t at = start; ok && at < end;) {
      const uint32_t n = std::min(kDigestPiece, end - at);
      ok = device_->digestUpdate(file->data() + at, n) == CKR_OK;
      file->release(at, at + n);
      at += n;
    }
    if (ok) digest = device_->digestFinal();
    else if (started) delete device_->digestFinal();  // ends the operation
  }
  if (!digest) return nullptr;
  crl->keepTbsDigest(digest);
  *body = CrlBytes::part(file, start, end - start);
  return *body ? std::move(crl) : nullptr;
}

bool CertificateStore::fetchCrlParts(const char* url, FetchedCrl* out, TimeValue** sourceTime) {
  if (sourceTime) *sourceTime = nullptr;
  fetchFailure_.clear();
  fetchNotMade_ = false;
  if (!url) return false;
  const std::string u(url);
  if (hasScheme(u, "https://")) {
    logCode(7, 4673, "Inizio recupero CRL via HTTPS");
    logCode(7, 4674, "Fine recupero CRL via HTTPS");
    fetchFailure_ = "CRL via HTTPS non scaricata";
    fetchNotMade_ = true;
    return false;  // HTTPS transfers are not made
  }
  if (hasScheme(u, "ldap://")) {
    net::clearFailure();
    const bool got = fetchCrlLdap(u, out, sourceTime);
    if (!got) fetchFailure_ = net::lastFailure();
    return got;
  }
  if (!hasScheme(u, "http://")) {
    fetchFailure_ = "URL della CRL non HTTP ne' LDAP";
    fetchNotMade_ = true;
    return false;
  }
  logCode(7, 4698, "Inizio recupero CRL via HTTP");
  useHttpTimeout(storeTables().networkTimeout);
  CrlFileSink sink;
  char* lastModified = nullptr;
  uint8_t got = 0;
  {
    const http::Deadline within(storeTables().crlFetchDeadlineMs);
    got = httpGetInto(clientUrl(u).c_str(), &sink, &lastModified);
  }
  std::unique_ptr<char[]> lm(lastModified);
  logCode(7, 4699, "Fine recupero CRL via HTTP");
  if (!got) {
    fetchFailure_ = !sink.failure().empty() ? sink.failure() : net::lastFailure();
    return false;
  }
  out->file = sink.bytes();
  out->crl = crlToCheck(out->file, &out->body);
  if (!out->crl) {
    fetchFailure_ = crlRefusal(false);
    return false;
  }
  // The download time stands for a date the server does not give; one it
  // gives that cannot be read is no time.
  if (sourceTime) *sourceTime = lm ? httpDate(lm.get()) : VerifyClock::nowValue();
  return true;
}

std::string CertificateStore::crlRefusal(bool decoded) const {
  if (decoded) return messageText(static_cast<uint32_t>(errorCode_));
  return crlNotConforming_ ? verify::resultMessage(static_cast<int32_t>(storecode::kCrlNotConforming))
                           : "la risposta non e' una CRL";
}

CertificateList* CertificateStore::fetchCrl(const char* url, TimeValue** sourceTime) {
  FetchedCrl got;
  TimeValue* source = nullptr;
  if (!fetchCrlParts(url, &got, &source)) return nullptr;
  std::unique_ptr<TimeValue> kept(source);
  // The whole CRL, decoded from the bytes as received.
  Buffer b;
  b.attach(got.file->data(), got.file->size());
  got.crl = std::make_unique<CertificateList>();
  if (!got.crl->decode(&b) || !b.atEnd()) return nullptr;
  if (sourceTime) *sourceTime = kept.release();
  return got.crl.release();
}

TimeValue* CertificateStore::getCrlTimestamp(const char* url, bool* unreadable) {
  bool ignored = false;
  if (!unreadable) unreadable = &ignored;
  *unreadable = false;
  if (!url || !storeTables().crlTimestampCheck) return nullptr;
  const std::string u(url);
  if (hasScheme(u, "ldap://")) return ldapCrlTimestamp(u, unreadable);
  if (!hasScheme(u, "http://")) return nullptr;
  const net::Activity waiting("data della CRL " + u);
  logCode(7, 4702, "Inizio richiesta timestamp CRL via HTTP");
  useHttpTimeout(storeTables().networkTimeout);
  const http::Deadline within(storeTables().crlFetchDeadlineMs);
  std::unique_ptr<char[]> text(httpGetLastModified(clientUrl(u).c_str(), nullptr));
  logCode(7, 4703, "Fine richiesta timestamp CRL via HTTP");
  if (!text) return nullptr;
  TimeValue* server = httpDate(text.get());
  *unreadable = !server;
  return server;
}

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

bool CertificateStore::downloadIntoSlot(const std::string& url, CrlSlot& slot, bool followIdp) {
  logCode(5, 4712, "CRL: %s", url.c_str());
  const net::Activity waiting("CRL " + url);
  TimeValue* source = nullptr;
  FetchedCrl got;
  const bool fetched = fetchCrlParts(url.c_str(), &got, &source);
  std::unique_ptr<TimeValue> sourceTime(source);
  // Every way the point gives no CRL is named: the first such point of
  // the search, and why, stay for its outcome.
  auto refuse = [&](const std::string& why) {
    noteNoCrl(url, why.empty() ? "nessuna CRL ricevuta" : why);
    return false;
  };
  if (!fetched) {
    crlNotFetched_ = crlNotFetched_ || (!fetchFailure_.empty() && !fetchNotMade_);
    return refuse(fetchFailure_);
  }
  CertificateList* crl = got.crl.get();
  uint64_t generation = 0;
  {
    StoreTables& t = storeTables();
    MutexGuard guard(t.caListLock);
    generation = t.caGeneration;
  }
  uint32_t caIndex = 0, caCertIndex = 0;
  // The signature over the body as received, before any entry is read.
  if (!verifyCrl(crl, &caIndex, &caCertIndex)) return refuse(crlRefusal(true));
  std::unique_ptr<TBSCertList> tbs(crl->takeTBSCertList());
  // A CRL from the future would block every newer one: refused, as is one
  // whose ExpiredCertsOnCRL cannot be read.
  std::unique_ptr<TimeValue> expiredCerts;
  if (isAfterNow(tbs->getThisUpdateRef()) || !expiredCertsOnCrl(*tbs, &expiredCerts)) {
    crlNotConforming_ = true;
    return refuse(crlRefusal(false));
  }
  const bool expired = tbs->getNextUpdateRef() &&
                       tbs->getNextUpdateRef()->getSeconds() <= VerifyClock::now();
  const std::vector<std::string> more = followIdp && expired ? idpUris(*tbs) : std::vector<std::string>();
  // A newer CRL of the same key stays; one of another key of the CA never
  // hides this one.
  std::unique_ptr<Certificate> signer(getCaCertificate(static_cast<int32_t>(caIndex),
                                                       static_cast<int32_t>(caCertIndex)));
  const bool keepOld = slot.crl && signer &&
                       slotAnswers(slot, static_cast<int32_t>(caIndex), signer.get()) &&
                       !slot.thisUpdate->isBefore(*tbs->getThisUpdateRef());
  // The slot keeps the body as received (a downloaded one stays in its
  // file) and decodes only what is not the revoked list, as when it is read
  // from the cache file.
  SerialIndex serials;
  std::unique_ptr<TBSCertList> head;
  if (!keepOld && !takeCrlBody(got.body, &serials, &head)) return refuse(crlRefusal(false));
  if (!keepOld) {
    const bool replaced = slot.crl != nullptr;
    slot.dropCrl();
    slot.thisUpdate.reset(tbs->getThisUpdate());
    slot.nextUpdate.reset(tbs->getNextUpdate());
    slot.expiredCertsOnCrlSince = std::move(expiredCerts);
    slot.sourceTime = std::move(sourceTime);
    slot.issuer = storeNameText(tbs->getIssuerRef());
    slot.caIndex = caIndex;
    slot.caCertIndex = caCertIndex;
    slot.crl = std::move(head);
    slot.serials = std::move(serials);
    slot.checkedGeneration = generation;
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
