// The envelope workers over mutated envelopes: each input goes through the
// PKCS#7 file frame and through the CMS file worker's chain (layers of
// either version), in the nesting mode the input's length picks, with
// CRL checks off and a certificate check that passes every certificate,
// so that the signatures alone decide. No crash; every document passes
// testing/verify/result.rng; a document judged valid (no "KO", a signer)
// only for an envelope whose outermost content, and each signer's signed
// attributes and signature, are those of a seed (fuzz/corpus/
// verify_envelope: a version-1 and a version-3 CAdES envelope, and one
// with an EC certificate beside its signer's).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CmsEnvelope.h"
#include "ContentInfo.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "SignerInfo.h"
#include "SignerStatusCheck.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "verify_fuzz_support.h"

namespace {

using verifyfuzz::check;
using verifyfuzz::device;

// Every certificate is in good standing: only the envelope is judged.
class AnyCertificate : public verify::SignerStatusCheck {
 public:
  bool check(const verify::CertificateEntry&, time_t, const verify::SignerCheckOptions&,
             verify::SignerCheckResult* result) override {
    *result = verify::SignerCheckResult{};
    return true;
  }
};

using Bytes = std::vector<uint8_t>;

// What a valid envelope must carry: the outermost content and, per signer,
// the signed attributes and the signature.
struct Signed {
  Bytes content;
  std::vector<std::pair<Bytes, Bytes>> signers;
  bool operator==(const Signed&) const = default;
};

Bytes copy(const uint8_t* p, uint32_t n) { return p ? Bytes(p, p + n) : Bytes{}; }

// Each signer's signed attributes and signature; get gives a new copy of
// the attributes' encoding and points at the signature.
template <class List, class Get>
void addSigners(const List* list, Get get, Signed* out) {
  for (int32_t i = 0; list && i < list->getCount(); ++i) {
    uint32_t n = 0, signatureLength = 0;
    const uint8_t* signature = nullptr;
    std::unique_ptr<uint8_t[]> attrs(get(*list->getRef(i), &n, &signature, &signatureLength));
    out->signers.emplace_back(copy(attrs.get(), n), copy(signature, signatureLength));
  }
}

// The outermost layer of an envelope; false when it is none.
bool signedOf(const uint8_t* data, size_t size, Signed* out) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  ContentInfo info;
  // 2: read whole but for certificates this library does not read.
  const uint8_t decoded = info.decodeBorrowing(&b);
  if (decoded != 1 && decoded != 2) return false;
  if (auto p7 = dynamic_cast<const PKCS7SignedData*>(info.getContentRef())) {
    const ContentInfo* inner = p7->getContentInfoRef();
    if (auto plain = inner ? dynamic_cast<const PlainData*>(inner->getContentRef()) : nullptr)
      out->content = copy(plain->getDataRef(), plain->getLength());
    addSigners(
        p7->getSignerInfosRef(),
        [](const PKCS7SignerInfo& s, uint32_t* n, const uint8_t** signature, uint32_t* length) {
          *signature = s.getEncryptedDigestRef();
          *length = s.getEncryptedDigestLength();
          return s.getAuthenticatedAttributesEncoding(n);
        },
        out);
    return true;
  }
  auto cms = dynamic_cast<const CMSSignedData*>(info.getContentRef());
  if (!cms) return false;
  if (const EncapsulatedContentInfo* e = cms->getEncapContentInfoRef())
    out->content = copy(e->getContentRef(), e->getContentLength());
  addSigners(
      cms->getSignerInfosRef(),
      [](const SignerInfo& s, uint32_t* n, const uint8_t** signature, uint32_t* length) {
        *signature = s.getSignatureRef();
        *length = s.getSignatureLength();
        return s.getSignedAttrsEncoding(n);
      },
      out);
  return true;
}

const std::vector<Signed>& seeds() {
  static const std::vector<Signed> all = [] {
    std::vector<Signed> v;
    for (const Bytes& in : verifyfuzz::seedFiles(ORVO_ENVELOPE_SEEDS)) {
      Signed s;
      check(signedOf(in.data(), in.size(), &s));
      v.push_back(std::move(s));
    }
    check(!v.empty());
    return v;
  }();
  return all;
}

// One worker's document over the input.
std::string verifyWith(bool cms, const uint8_t* data, size_t size) {
  static AnyCertificate anyCertificate;
  verify::VerificationEngine engine(device(), &anyCertificate);
  engine.options().nestedMode = static_cast<uint8_t>(size % 3);
  engine.options().crlCheckPkcs7 = false;
  engine.options().crlCheckTimeStamp = false;
  engine.options().caCrlCheck = false;
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("signedData");
  doc.setAttribute("filename", "input.p7m");
  doc.setAttribute("filetype", cms ? "CMS file" : "PKCS7 file");
  const auto n = static_cast<uint32_t>(size);
  if (cms)
    verify::verifyEnvelopeChain(engine, data, n, nullptr, 0, "", "input.p7m");
  else
    verify::Pkcs7Frame(&engine).verifyEnvelope(data, n, nullptr, 0, "", "input.p7m");
  doc.closeElement();
  return doc.dump(false);
}

}  // namespace

// What every input shares is made before the first: the device, the
// seeds' layers and the grammar.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  verifyfuzz::plainSchedule(argc, argv);
  device();
  seeds();
  verifyfuzz::textPassesGrammar("<aubade/>", ORVO_RESULT_GRAMMAR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  for (bool cms : {false, true}) {
    const std::string text = verifyWith(cms, data, size);
    if (!verifyfuzz::textPassesGrammar(text, ORVO_RESULT_GRAMMAR)) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::abort();
    }
    const bool valid =
        text.find("<status>KO</status>") == std::string::npos && text.find("<signer") != std::string::npos;
    if (!valid) continue;
    Signed s;
    check(signedOf(data, size, &s));
    bool isSeed = false;
    for (const Signed& seed : seeds()) isSeed = isSeed || s == seed;
    check(isSeed);
  }
  return 0;
}
