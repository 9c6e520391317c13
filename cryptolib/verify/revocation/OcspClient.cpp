/*
 * Asks an OCSP responder for the status of one certificate, named by its issuer and serial, and
 * keeps the answer in the client's members. checkStatus drives it all: it builds the request,
 * posts it, decodes the reply, has verifyResponse check who signed it, and then looks for the
 * single response whose CertID carries the same hashes and serial as the request. Each call starts
 * with reset, so the members describe the latest call alone. Digests and signature checks go
 * through the crypto device under deviceLock_, which is taken for each operation and not held
 * during network access.
 */
#include "OcspClient.h"

#include <atomic>
#include <cstring>

#include "AlgorithmIdentifier.h"
#include "AttributeValues.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "HttpClient.h"
#include "NetInterrupt.h"
#include "Logger.h"
#include "MessageTable.h"
#include "Name.h"
#include "NameMatch.h"
#include "OcspRequest.h"
#include "OcspResponse.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kOcspSigning = "1.3.6.1.5.5.7.3.9";
constexpr const char* kInvalidityDate = "2.5.29.24";
// One value for all clients of the process; atomic because it may be set while another thread is
// in checkStatus.
std::atomic<int> ocspTimeout{60};

// The subject name and the subject key (the BIT STRING's content) of a
// certificate, as its body was received.
bool issuerParts(const Certificate& c, std::string* subject, std::string* keyBits) {
  // Walks the body as received instead of encoding the decoded names again: the responder hashes
  // the original DER, and a different encoding of the same name would give another hash.
  const uint8_t* tbs = c.getTbsBytesRef();
  if (!tbs) return false;
  Buffer b;
  b.attach(tbs, c.getTbsBytesLength());
  uint32_t length = 0;
  if (!b.readSequenceHeader(&length)) return false;
  uint8_t tag = 0;
  uint32_t start = 0;
  // Steps over one element, leaving its tag in tag and the offset of its header in start.
  const auto element = [&]() {
    start = b.getPosition();
    uint32_t n = 0;
    if (!b.readHeader(&tag, &n)) return false;
    b.setPosition(b.getPosition() + n);
    return true;
  };
  if (!element()) return false;
  // An explicit version has the tag 0xA0 and the serial follows it. Without one, the element just
  // passed was already the serial.
  if (tag == 0xA0 && !element()) return false;  // version, then the serial
  for (int i = 0; i < 3; ++i)                   // signature, issuer, validity
    if (!element()) return false;
  if (!element() || tag != 0x30) return false;
  // start is at the header, so the subject keeps its own tag and length, which belong to the
  // hashed name.
  subject->assign(reinterpret_cast<const char*>(tbs) + start, b.getPosition() - start);
  // Enters the SubjectPublicKeyInfo and passes its algorithm, so that the key's BIT STRING comes
  // next. The count of unused bits is read apart and stays out of keyBits, as the issuer key hash
  // of a CertID requires.
  if (!b.readSequenceHeader(&length) || !element() || tag != 0x30) return false;
  uint8_t* bits = nullptr;
  uint32_t n = 0;
  uint8_t unused = 0;
  if (!b.readBitString(&bits, &n, &unused)) return false;
  keyBits->assign(reinterpret_cast<const char*>(bits), bits ? n : 0);
  delete[] bits;
  return true;
}

// A null a never matches, and the sizes are compared first so that memcmp stays within b.
bool sameBytes(const uint8_t* a, uint32_t n, const std::string& b) {
  return a && n == b.size() && std::memcmp(a, b.data(), n) == 0;
}

std::string timeText(const TimeValue* t) {
  if (!t) return std::string();
  char text[40];
  t->formatGmt(text, sizeof text, "%b %d %H:%M:%S %Y GMT");
  return text;
}

}  // namespace

OcspClient::OcspClient(CryptoDevice* device, Semaphore* deviceLock)
    : device_(device), deviceLock_(deviceLock) {}
OcspClient::OcspClient(CryptoDevice* device) : OcspClient(device, nullptr) {}
OcspClient::~OcspClient() = default;

void OcspClient::setOcspTimeout(int seconds) { ocspTimeout = seconds; }

// Puts every result back to its state before a check, so that a call that fails early cannot show
// the dates or the reason of the certificate asked about before.
void OcspClient::reset() {
  errorCode_ = -1;
  answer_ = RevocationAnswer::kNone;
  stale_ = false;
  revocationReason_ = 0;
  thisUpdate_.reset();
  nextUpdate_.reset();
  producedAt_.reset();
  revocationDate_.reset();
  invalidityDate_.reset();
}

TimeValue* OcspClient::getThisUpdate() const { return TimeValue::copyOf(thisUpdate_.get()); }
TimeValue* OcspClient::getNextUpdate() const { return TimeValue::copyOf(nextUpdate_.get()); }
TimeValue* OcspClient::getProducedAt() const { return TimeValue::copyOf(producedAt_.get()); }
TimeValue* OcspClient::getRevocationDate() const { return TimeValue::copyOf(revocationDate_.get()); }
TimeValue* OcspClient::getInvalidityDate() const { return TimeValue::copyOf(invalidityDate_.get()); }

bool OcspClient::sha1(const uint8_t* data, uint32_t n, std::string* out) {
  if (!device_) return false;
  // Held over both the choice of algorithm and the digest: another user of the device under the
  // same lock could otherwise select a different algorithm between the two calls.
  SemaphoreGuard guard(deviceLock_);
  if (device_->setDigestAlgorithm(kSha1) != 0) return false;
  std::unique_ptr<DigestInfo> d(device_->digest(data, n));
  if (!d) return false;
  std::unique_ptr<uint8_t[]> bytes(d->getDigest());
  if (!bytes || d->getDigestLength() != 20) return false;
  out->assign(reinterpret_cast<const char*>(bytes.get()), 20);
  return true;
}

// Names the certificate by the SHA-1 of its issuer's subject, the SHA-1 of the issuer's key and
// the serial. checkStatus computes the same two hashes again to recognise the response, so the
// algorithm here and the one it compares with must change together.
bool OcspClient::makeRequest(const Certificate& issuer, const BigInteger& serial, Buffer* out) {
  std::string subject, keyBits, nameHash, keyHash;
  if (!issuerParts(issuer, &subject, &keyBits) ||
      !sha1(reinterpret_cast<const uint8_t*>(subject.data()), static_cast<uint32_t>(subject.size()),
            &nameHash) ||
      !sha1(reinterpret_cast<const uint8_t*>(keyBits.data()), static_cast<uint32_t>(keyBits.size()),
            &keyHash))
    return false;
  CertID id;
  id.setHashAlgorithm(kSha1);
  id.setIssuerNameHash(reinterpret_cast<const uint8_t*>(nameHash.data()), 20);
  id.setIssuerKeyHash(reinterpret_cast<const uint8_t*>(keyHash.data()), 20);
  id.setSerialNumber(serial);
  Request r;
  r.setReqCert(&id);
  RequestList list;
  list.add(&r);
  TBSRequest tbs;
  tbs.setRequestList(&list);
  OCSPRequest request;
  request.setTbsRequest(&tbs);
  request.encode(out);
  return true;
}

// Takes deviceLock_ itself, so a caller must not hold it already.
bool OcspClient::verifiesWith(BasicOCSPResponse* basic, const Certificate& signer) {
  const TBSCertificate* tbs = signer.getTBSCertificateRef();
  if (!tbs || !tbs->getSubjectPublicKeyInfoRef()) return false;
  SemaphoreGuard guard(deviceLock_);
  return basic->verifySignature(device_, tbs->getSubjectPublicKeyInfoRef()) != 0;
}

// Returns 255 when the response is signed by the issuer or by an accepted delegated responder, 0
// otherwise. The issuer's key is tried first; the certificates sent along are looked at only when
// that fails, and the loop ends with the first one that verifies the response.
uint8_t OcspClient::verifyResponse(BasicOCSPResponse* basic, const Certificate& issuer) {
  logCode(7, 4620, "Inizio verifica risposta OCSP");
  bool ok = basic && verifiesWith(basic, issuer);  // the issuer itself
  const Certificates* certs = basic ? basic->getCertsRef() : nullptr;
  for (int32_t i = 0; !ok && certs && i < certs->getCount(); ++i) {
    // A delegated responder: certified by the issuer for OCSP signing,
    // valid now, and the key that signed the response.
    std::unique_ptr<Certificate> responder(certs->get(i));
    const TBSCertificate* tbs = responder->getTBSCertificateRef();
    const Validity* validity = tbs ? tbs->getValidityRef() : nullptr;
    const time_t now = VerifyClock::now();
    // Both ends of the validity are inclusive, and a certificate lacking either date is passed
    // over.
    if (!validity || !validity->getNotBeforeRef() || !validity->getNotAfterRef() ||
        validity->getNotBeforeRef()->getSeconds() > now ||
        validity->getNotAfterRef()->getSeconds() < now)
      continue;
    const Extension* eku = certfacts::findExtension(*responder, certfacts::kExtKeyUsage);
    Buffer b;
    ExtKeyUsageSyntax purposes;
    // The purpose is what sets a responder apart: without this test, any certificate of the same
    // issuer could sign statuses for the others. Bytes left over after the decoded value also rule
    // the certificate out.
    if (!certfacts::attachValue(eku, &b) || !purposes.decode(&b) || !b.atEnd() ||
        !purposes.hasPurpose(kOcspSigning))
      continue;
    const TBSCertificate* issuerTbs = issuer.getTBSCertificateRef();
    if (!tbs->getIssuerRef() || !issuerTbs || !namesMatch(tbs->getIssuerRef(), issuerTbs->getSubjectRef()))
      continue;
    {
      // The block ends the guard before verifiesWith below takes the same lock; without it, one
      // thread would take the semaphore twice.
      SemaphoreGuard guard(deviceLock_);
      if (!responder->verifySignature(device_, issuerTbs->getSubjectPublicKeyInfoRef())) continue;
    }
    ok = verifiesWith(basic, *responder);
  }
  if (!ok) logCode(7, 4623, "Fine verifica risposta OCSP");
  return ok ? 255 : 0;
}

// Returns 0 for a certificate that is not revoked and 255 for a revoked one; every other outcome
// returns through fail.
uint8_t OcspClient::checkStatus(const char* responderUri, const Certificate& issuer,
                                const BigInteger& serial) {
  reset();
  // Set before the first step that can fail: up to the status tests, the failure branches do not
  // assign answer_ themselves.
  answer_ = RevocationAnswer::kNoAnswer;
  Buffer request;
  if (!makeRequest(issuer, serial, &request)) return fail(storecode::kOcspUnavailable);
  logCode(7, 4692, "Inizio accesso OCSP");
  logCode(5, 4614, "OCSP uri %s", responderUri ? responderUri : "");
  http::Url parsed;
  if (!responderUri || !parseUrl(responderUri, &parsed) || parsed.scheme == http::kLdap) {
    logCode(7, storecode::kOcspHttpError, "Servizio OCSP: errore HTTP [%d]", 0);
    return fail(storecode::kOcspUnavailable);
  }
  Buffer reply;
  int status = 0;
  const net::Activity waiting(std::string("risposta OCSP di ") + responderUri);
  if (parsed.scheme == http::kHttps) {
    status = httpsPost(responderUri, "application/ocsp-request", request.getData(),
                       request.getLength(), &reply);
  } else {
    useHttpTimeout(ocspTimeout);
    status = httpPost(responderUri, "application/ocsp-request", request.getData(),
                      request.getLength(), &reply);
  }
  if (status != 200) {
    logCode(7, storecode::kOcspHttpError, "Servizio OCSP: errore HTTP [%d]", status);
    return fail(storecode::kOcspUnavailable);
  }
  // Decoding has to start at the first byte and use up the whole reply; anything after the
  // OCSPResponse makes it a bad format.
  reply.setPosition(0);
  OCSPResponse response;
  if (!response.decode(&reply) || reply.getPosition() != reply.getLength()) {
    logCode(7, storecode::kOcspBadFormat, "%s", messageText(storecode::kOcspBadFormat));
    return fail(storecode::kOcspBadFormat);
  }
  // Status 0 is "successful". The other values, such as tryLater, are errors of the responder and
  // say nothing about the certificate.
  if (response.getResponseStatus() != 0) {
    logCode(7, storecode::kOcspError, "Servizio OCSP: errore OCSP [%d]",
            response.getResponseStatus());
    return fail(storecode::kOcspUnavailable);
  }
  const ResponseBytes* bytes = response.getResponseBytesRef();
  BasicOCSPResponse basic;
  Buffer inner;
  if (bytes && bytes->getResponseRef())
    inner.attach(bytes->getResponseRef(), bytes->getResponseLength());
  if (!bytes || !bytes->isResponseType(kOcspBasicResponseType) || !basic.decode(&inner) ||
      !inner.atEnd() || !basic.getTbsResponseDataRef())
    return fail(storecode::kOcspBadFormat);
  // Comes before any status or date is taken from the response, so nothing unverified reaches the
  // members.
  if (!verifyResponse(&basic, issuer)) return fail(storecode::kOcspNotVerified);

  // The single response naming our certificate.
  std::string subject, keyBits, nameHash, keyHash;
  // The result needs no test: makeRequest has already succeeded with this same issuer.
  issuerParts(issuer, &subject, &keyBits);
  if (!sha1(reinterpret_cast<const uint8_t*>(subject.data()), static_cast<uint32_t>(subject.size()),
            &nameHash) ||
      !sha1(reinterpret_cast<const uint8_t*>(keyBits.data()), static_cast<uint32_t>(keyBits.size()),
            &keyHash))
    return fail(storecode::kOcspUnavailable);
  const ResponseData& data = *basic.getTbsResponseDataRef();
  const SingleResponseList* list = data.getResponsesRef();
  const SingleResponse* single = nullptr;
  for (int32_t i = 0; list && i < list->getCount() && !single; ++i) {
    const CertID* id = list->getRef(i)->getCertIDRef();
    // All parts of the CertID must agree; a serial alone is unique only within one issuer. The
    // hash length is tested first because sameBytes is simply told 20 and would read past a
    // shorter hash. The first match ends the loop.
    if (id && id->getHashAlgorithmRef() && id->getHashAlgorithmRef()->isAlgorithm(kSha1) &&
        id->getHashLength() == 20 && sameBytes(id->getIssuerNameHashRef(), 20, nameHash) &&
        sameBytes(id->getIssuerKeyHashRef(), 20, keyHash) &&
        id->getSerialNumberRef().compare(serial) == 0)
      single = list->getRef(i);
  }
  const time_t now = VerifyClock::now();
  // A thisUpdate slightly ahead of the local clock is tolerated, up to kMaxClockSkewSeconds. One
  // further ahead is refused, as is a reply with no entry for this certificate.
  if (!single || !single->getThisUpdateRef() || !single->getCertStatusRef() ||
      single->getThisUpdateRef()->getSeconds() > now + kMaxClockSkewSeconds)
    return fail(storecode::kOcspBadFormat);
  // The members take clones because the decoded response is local and ends with this call.
  if (data.getProducedAtRef()) producedAt_.reset(data.getProducedAtRef()->clone());
  thisUpdate_.reset(single->getThisUpdateRef()->clone());
  if (single->getNextUpdateRef()) nextUpdate_.reset(single->getNextUpdateRef()->clone());
  logCode(6, 4615, "Data risposta OCSP: %s", timeText(producedAt_.get()).c_str());
  logCode(6, 4629, "Data allineamento OCSP: %s", timeText(thisUpdate_.get()).c_str());
  // A response past its nextUpdate is marked but still read: a good status then returns 0 with
  // stale_ set and kOcspStale in errorCode_, so the return value alone does not tell a caller that
  // the answer is old. Without a nextUpdate, the response is never marked stale.
  if (nextUpdate_ && nextUpdate_->getSeconds() < now) {
    stale_ = true;
    errorCode_ = static_cast<int32_t>(storecode::kOcspStale);
    logCode(6, storecode::kOcspStale, "%s [%s]", messageText(storecode::kOcspStale),
            timeText(nextUpdate_.get()).c_str());
  }
  const CertStatus& status2 = *single->getCertStatusRef();
  if (status2.getStatus() == CertStatus::kGood) {
    answer_ = RevocationAnswer::kNotRevoked;
    logCode(7, 4693, "Fine accesso OCSP: certificato non revocato");
    return 0;
  }
  // A revoked status without its RevokedInfo is handled like an unknown one, since there is no
  // date or reason to report.
  if (status2.getStatus() != CertStatus::kRevoked || !status2.getRevokedInfoRef()) {
    answer_ = RevocationAnswer::kUnknown;
    logCode(7, storecode::kOcspUnknown, "%s", messageText(storecode::kOcspUnknown));
    return fail(storecode::kOcspUnknown);
  }
  const RevokedInfo& info = *status2.getRevokedInfoRef();
  if (info.getRevocationTimeRef()) revocationDate_.reset(info.getRevocationTimeRef()->clone());
  revocationReason_ = info.getRevocationReason();
  const Extension* date =
      certfacts::findExtension(single->getSingleExtensionsRef(), kInvalidityDate);
  // An invalidityDate (a GeneralizedTime, RFC 5280 5.3.2) that cannot be
  // read leaves the answer unread, never read as if it were absent.
  if (date) {
    Buffer b;
    auto when = std::make_unique<TimeValue>();
    if (!certfacts::attachValue(date, &b) || !when->decode(&b) || !b.atEnd() ||
        when->getType() != TimeValue::kGeneralizedTime) {
      // The date and reason already stored are withdrawn, and answer_ is still kNoAnswer because
      // kRevoked is assigned only at the end.
      revocationDate_.reset();
      revocationReason_ = 0;
      return fail(storecode::kOcspBadFormat);
    }
    invalidityDate_ = std::move(when);
  }
  const std::string text = timeText(revocationDate_.get());
  // Reason 6 is certificateHold, a suspension that can be lifted, so the date is logged as such.
  // The answer is kRevoked all the same, and revocationReason_ is what tells the two apart.
  if (revocationReason_ == 6)
    logCode(6, 5162, "Data sospensione: %s", text.c_str());
  else
    logCode(6, 5140, "Data revoca: %s", text.c_str());
  logCode(7, 4694, "Fine accesso OCSP: certificato revocato");
  answer_ = RevocationAnswer::kRevoked;
  return 255;
}
