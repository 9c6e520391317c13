// OCSP replies through the client (http::setReplySource), for one issuer,
// serial 0x2001 and a fixed clock. A definite answer (good or revoked)
// only comes from a reply whose basic response is signed by the issuer or
// by a certificate the issuer signed, and that holds a single response for
// serial 0x2001 with that status.
#include <cstdlib>
#include <memory>
#include <string>

#include "BigInteger.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "HttpClient.h"
#include "OcspClient.h"
#include "OcspRequest.h"
#include "OcspResponse.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "TBSCertificate.h"
#include "VerifyClock.h"
#include "ocsp_answer_issuer.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string gReply;
std::string reply(int) { return gReply; }

struct World {
  World() {
    installSoftToken();
    module = std::make_unique<PKCS11Module>();
    module->C_Initialize();
    device = std::make_unique<CryptoDevice>(module.get());
    require(device->openSession(0, nullptr, 0) == 255);
    Buffer b;
    b.setData(kOcspSeedIssuer, kOcspSeedIssuer_len);
    b.setPosition(0);
    require(issuer.decode(&b) != 0);
    serial.fromText("2001", 16);
    client = std::make_unique<OcspClient>(device.get());
  }
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  Certificate issuer;
  BigInteger serial;
  std::unique_ptr<OcspClient> client;
};

// Whether the reply holds a basic response signed by the issuer or by a
// certificate the issuer signed, naming our serial with that status.
bool established(World& w, const uint8_t* data, size_t size, uint8_t status) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  OCSPResponse response;
  if (!response.decode(&b) || response.getResponseStatus() != 0 || !response.getResponseBytesRef())
    return false;
  const ResponseBytes& bytes = *response.getResponseBytesRef();
  Buffer inner;
  inner.attach(bytes.getResponseRef(), bytes.getResponseLength());
  BasicOCSPResponse basic;
  if (!basic.decode(&inner)) return false;
  const SubjectPublicKeyInfo* issuerKey =
      w.issuer.getTBSCertificateRef()->getSubjectPublicKeyInfoRef();
  bool signedOk = basic.verifySignatureOverData(w.device.get(), issuerKey) != 0;
  const Certificates* certs = basic.getCertsRef();
  for (int32_t i = 0; !signedOk && certs && i < certs->getCount(); ++i) {
    std::unique_ptr<Certificate> c(certs->get(i));
    signedOk = c->getTBSCertificateRef() &&
               c->verifySignatureOverData(w.device.get(), issuerKey) &&
               basic.verifySignatureOverData(
                   w.device.get(), c->getTBSCertificateRef()->getSubjectPublicKeyInfoRef());
  }
  if (!signedOk || !basic.getTbsResponseDataRef()) return false;
  const SingleResponseList* list = basic.getTbsResponseDataRef()->getResponsesRef();
  for (int32_t i = 0; list && i < list->getCount(); ++i) {
    const SingleResponse* s = list->getRef(i);
    if (s->getCertIDRef() && s->getCertIDRef()->getSerialNumberRef().compare(w.serial) == 0 &&
        s->getCertStatusRef() && s->getCertStatusRef()->getStatus() == status)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  static const bool once = [] {
    VerifyClock::setSource([] { return kOcspSeedTime; });
    http::setReplySource(reply);
    return true;
  }();
  (void)once;
  gReply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(reinterpret_cast<const char*>(data), size);
  const uint8_t r = w->client->checkStatus("http://127.0.0.1:9/", w->issuer, w->serial);
  switch (w->client->getAnswer()) {
    case RevocationAnswer::kNotRevoked:
      require(r == 0 && established(*w, data, size, CertStatus::kGood));
      break;
    case RevocationAnswer::kRevoked:
      require(r == 255 && established(*w, data, size, CertStatus::kRevoked));
      break;
    default:
      require(r == 0 && w->client->getErrorCode() != -1);
  }
  return 0;
}
