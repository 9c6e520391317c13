// The signer walk, one core for the PKCS#7 and the CMS forms.
#include "SignerVerification.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "Base64.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CmsContent.h"
#include "ContentInfo.h"
#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "CertificateVerdict.h"
#include "ContentDigests.h"
#include "DerText.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "EssAttributes.h"
#include "GeneralName.h"
#include "Logger.h"
#include "MessageTable.h"
#include "Name.h"
#include "NameMatch.h"
#include "ObjectIdentifier.h"
#include "ResultDocument.h"
#include "SignerInfo.h"
#include "TBSCertificate.h"
#include "TimeStampTokenCheck.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "WeakAlgorithms.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr const char* kContentTypeAttr = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigestAttr = "1.2.840.113549.1.9.4";
constexpr const char* kSigningTimeAttr = "1.2.840.113549.1.9.5";
constexpr const char* kCountersignatureAttr = "1.2.840.113549.1.9.6";
constexpr const char* kSigningCertificateAttr = "1.2.840.113549.1.9.16.2.12";
constexpr const char* kSigningCertificateV2Attr = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kTimeStampTokenAttr = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

// Bounds of the work one signer can ask for.
constexpr int kMaxCountersignatureDepth = 8;  // countersigners of countersigners
constexpr int32_t kMaxCountersignatures = 64;  // values under one signer
constexpr int32_t kMaxTimeStampTokens = 8;     // signature time-stamps of one signer
constexpr int32_t kMaxSignedAttributes = 64;

// Codes of the walk.
constexpr int32_t kSignerNotFound = 5125;      // "Certificato del Firmatario non trovato"
constexpr int32_t kNotX509Signer = 5185;      // "Certificato del Firmatario non conforme allo standard X.509"
constexpr int32_t kDigestUnavailable = 5154;   // "Algoritmo di digest non implementato"
constexpr int32_t kTimeStampInvalid = 5167;    // "Marca Temporale non valida"
constexpr int32_t kNotATimeStampToken = 5169;  // "Il file non contiene un TimeStamp Token"
constexpr int32_t kDigestMismatch = 5186;      // "Digest in authenticatedAttrs non corretto"
constexpr int32_t kSigningCertificateFormat = 5189;
constexpr int32_t kSigningCertificateMismatch = 5191;
constexpr int32_t kSigningTimeFormat = 5194;   // "Data firma con formato non corretto"
constexpr int32_t kSignatureUnverified = 5200;  // "Firma non verificata"
constexpr int32_t kSigningCertificateV2Format = 5212;
constexpr int32_t kSigningCertificateV2Mismatch = 5213;
constexpr int32_t kDigestUndeclared = 5220;    // "Algoritmo di digest non dichiarato"

// What the walk reads of a signer, in either form (all borrowed).
struct SignerView {
  bool cms = false;
  const PKCS7SignerInfo* pkcs7 = nullptr;
  const SignerInfo* cmsInfo = nullptr;
  const Name* issuer = nullptr;  // issuer and serial identifier
  const BigInteger* serialNumber = nullptr;
  std::string serial;
  const uint8_t* keyId = nullptr;  // subject key identifier
  uint32_t keyIdLength = 0;
  const AlgorithmIdentifier* digestAlgorithm = nullptr;
  const AttributeSet* signedAttrs = nullptr;
  const AlgorithmIdentifier* signatureAlgorithm = nullptr;
  const uint8_t* signature = nullptr;
  uint32_t signatureLength = 0;
  const AttributeSet* unsignedAttrs = nullptr;

  // The signed attributes as received, SET tag first (new bytes).
  std::unique_ptr<uint8_t[]> signedEncoding(uint32_t* n) const {
    return std::unique_ptr<uint8_t[]>(cms ? cmsInfo->getSignedAttrsEncoding(n)
                                          : pkcs7->getAuthenticatedAttributesEncoding(n));
  }
};

std::string serialText(const IssuerAndSerialNumber* id) {
  std::unique_ptr<char[]> s(id ? id->getSerialNumberText(16) : nullptr);
  return s ? s.get() : "";
}

SignerView viewOf(const PKCS7SignerInfo& s) {
  SignerView v;
  v.pkcs7 = &s;
  if (const IssuerAndSerialNumber* id = s.getIssuerAndSerialNumberRef()) {
    v.issuer = id->getIssuerRef();
    v.serial = serialText(id);
  }
  v.digestAlgorithm = s.getDigestAlgorithmRef();
  v.signedAttrs = s.getAuthenticatedAttributesRef();
  v.signatureAlgorithm = s.getDigestEncryptionAlgorithmRef();
  v.signature = s.getEncryptedDigestRef();
  v.signatureLength = s.getEncryptedDigestLength();
  v.unsignedAttrs = s.getUnauthenticatedAttributesRef();
  return v;
}

SignerView viewOf(const SignerInfo& s) {
  SignerView v;
  v.cms = true;
  v.cmsInfo = &s;
  if (const SignerIdentifier* sid = s.getSidRef()) {
    if (const IssuerAndSerialNumber* id = sid->getIssuerAndSerialNumberRef()) {
      v.issuer = id->getIssuerRef();
      v.serial = serialText(id);
    } else {
      v.keyId = sid->getSubjectKeyIdentifierRef();
      v.keyIdLength = sid->getSubjectKeyIdentifierLength();
    }
  }
  v.digestAlgorithm = s.getDigestAlgorithmRef();
  v.signedAttrs = s.getSignedAttrsRef();
  v.signatureAlgorithm = s.getSignatureAlgorithmRef();
  v.signature = s.getSignatureRef();
  v.signatureLength = s.getSignatureLength();
  v.unsignedAttrs = s.getUnsignedAttrsRef();
  return v;
}

std::string oidText(const AlgorithmIdentifier* a) {
  std::unique_ptr<char[]> t(a ? a->getAlgorithm() : nullptr);
  return t ? t.get() : "";
}

std::string timeText(time_t t) {
  TimeValue v;
  if (!v.setUtcTime(t)) v.setGeneralizedTime(t);
  return v.getTextRef() ? v.getTextRef() : "";
}

// The digest of bytes under an algorithm OID; null when the device cannot
// make it.
std::unique_ptr<DigestInfo> digestOf(CryptoDevice* device, const std::string& algorithm,
                                     const uint8_t* bytes, uint32_t n) {
  static const uint8_t kEmpty[1] = {0};
  if (!device || algorithm.empty() || isRefusedDigest(algorithm) ||
      device->setDigestAlgorithm(algorithm.c_str()) != 0)
    return nullptr;
  return std::unique_ptr<DigestInfo>(device->digest(bytes ? bytes : kEmpty, bytes ? n : 0));
}

// Same length and bytes; a missing or empty side never matches.
bool sameBytes(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  return a && b && an > 0 && an == bn && std::memcmp(a, b, an) == 0;
}

bool sameDigest(const DigestInfo* d, const uint8_t* bytes, uint32_t n) {
  return d && sameBytes(d->getDigestRef(), d->getDigestLength(), bytes, n);
}

// The one value of an attribute; null when it holds none or several.
const AttributeValue* onlyValue(const Attribute* a) {
  const AttributeValueSet* values = a ? a->getValuesRef() : nullptr;
  if (!values || values->getCount() != 1) return nullptr;
  return values->getRef(0);
}

// The record decodes from the whole value, nothing left over.
template <typename Record>
bool decodesWhole(const AttributeValue* v, Record* record) {
  if (!v || !v->getBytesRef()) return false;
  Buffer b;
  b.attach(v->getBytesRef(), v->getLength());
  return record->decode(&b) && b.getPosition() == v->getLength();
}

// A signingTime attribute's one value, decoded whole.
bool readSigningTime(const Attribute* a, TimeValue* t) { return decodesWhole(onlyValue(a), t) && t->getTextRef(); }

// The first certificate identifier of a signing-certificate value, decoded
// whole from the attribute's one value (a copy); null when there is none.
template <typename Value, typename Id>
std::unique_ptr<Id> firstCertId(const Attribute* a) {
  Value value;
  if (!decodesWhole(onlyValue(a), &value) || !value.getCertsRef() || !value.getCertsRef()->getRef(0))
    return nullptr;
  return std::unique_ptr<Id>(value.getCertsRef()->getRef(0)->clone());
}

// A value that is exactly one primitive OCTET STRING: its content.
bool octetStringValue(const AttributeValue* v, const uint8_t** data, uint32_t* n) {
  if (!v || !v->getBytesRef() || v->getLength() < 2 || v->getBytesRef()[0] != 0x04) return false;
  Buffer b;
  b.attach(v->getBytesRef(), v->getLength());
  if (b.readOctetStringInPlace(data, n) != 1) return false;
  return b.getPosition() == v->getLength();
}

// The value's bytes are the DER encoding of this OID.
bool oidValueEquals(const AttributeValue* v, const char* dotted) {
  if (!v || !dotted) return false;
  ObjectIdentifier oid(dotted);
  if (oid.hasError()) return false;
  Buffer b;
  b.writeObjectIdentifier(&oid);
  return sameBytes(v->getBytesRef(), v->getLength(), b.getData(), b.getLength());
}

uint8_t signatureValueVerified(VerificationEngine& engine, const std::string& signatureAlgorithm,
                             const uint8_t* signature, uint32_t n, const DigestInfo& digest,
                             const CertificateEntry& entry) {
  CryptoDevice* device = engine.device();
  const TBSCertificate* tbs = entry.certificate ? entry.certificate->getTBSCertificateRef() : nullptr;
  const SubjectPublicKeyInfo* key = tbs ? tbs->getSubjectPublicKeyInfoRef() : nullptr;
  if (!device || !key || !signature || n == 0 || signatureAlgorithm.empty()) return 0;
  const int known = signatureAlgorithm == kRsaEncryption ? device->setKeyAlgorithm(kRsaEncryption)
                                                         : device->setSignatureAlgorithm(signatureAlgorithm.c_str());
  if (known != 0) return 0;
  BitString value(signature, n);
  return device->verifyDigest(value, digest, *key) == 255 ? 255 : 0;
}

// What the signed attributes hold for the later steps.
struct SignedFacts {
  int messageDigests = 0;  // attributes of that type
  bool messageDigestWellFormed = false;
  const uint8_t* messageDigest = nullptr;  // borrowed from the signer
  uint32_t messageDigestLength = 0;
  int contentTypes = 0;
  const AttributeValue* contentType = nullptr;
  bool contentTypeWellFormed = false;
  std::vector<std::unique_ptr<ESSCertID>> certIds;
  std::vector<std::unique_ptr<ESSCertIDv2>> certIdsV2;
  // The latest signingTime the signer claims.
  std::optional<time_t> signingTime;
};

class Walk {
 public:
  Walk(VerificationEngine& engine, const char* contentType)
      : engine_(engine),
        doc_(engine.resultDocument()),
        log_(engine.logger()),
        contentType_(contentType ? contentType : ContentInfo::kDataType) {}

  uint8_t run(const SignerView& s, const Countersigned* countersigned, bool cades, bool envelopeRule,
              int depth);
  // The countersigners under a signer at this depth: 255 when all verified
  // (also when there are none), else 0.
  uint8_t countersignatures(const SignerView& s, int depth);

 private:
  // Writes the failure, walks the countersignatures, closes the element: 0.
  uint8_t failSigner(const SignerView& s, int32_t code, int depth);
  // The same with what the failure is about after the code's text.
  uint8_t failSigner(const SignerView& s, int32_t code, const std::string& what, int depth);
  // A signer whose certificate was left out of the table: named by that
  // certificate, and told by its key's algorithm when that is the cause.
  uint8_t leftOutSigner(const SignerView& s, const CertificateTable::LeftOut* leftOut, int depth);
  // A digest or signature algorithm the signer uses that the digest and
  // signature core does not take: the failure code, *what its name.
  int32_t algorithmNotTaken(const SignerView& s, std::string* what) const;
  uint8_t finish(const SignerView& s, uint8_t result, int depth);
  uint8_t countersignerNotDecoded();
  int32_t readSignedAttributes(const SignerView& s, SignedFacts* facts);
  bool issuerSerialMatches(const IssuerSerial* is, const CertificateEntry& entry) const;
  // *what: the hash a failure names, when it is one not computed here.
  int32_t checkSigningCertificates(const SignedFacts& facts, const CertificateEntry& entry, bool* cades,
                                   std::string* what);
  // 255 all verified, 0 one failed, 254 none.
  uint8_t timeStamps(const SignerView& s, const SignedFacts& f, bool* decodeFailure);
  // The digest of what the signer signed, as it received it: a
  // countersigner's parent signature value or the content (no signed
  // attributes); null with *code when it cannot be had.
  std::unique_ptr<DigestInfo> receivedDigest(const SignerView& s, const Countersigned* countersigned,
                                             int32_t* code);
  // The signature over the signed attributes, else over the content
  // digest: kNoError when it verifies, else the failure's code.
  int32_t authenticate(const SignerView& s, const Countersigned* countersigned, const CertificateEntry& entry);
  // The signed attributes bind what was received: one messageDigest of
  // it, and (a signer's) the layer's content type.
  int32_t checkMessageDigest(const SignerView& s, const Countersigned* countersigned, const SignedFacts& facts);
  bool verifySignature(const SignerView& s, const DigestInfo& digest, const CertificateEntry& entry);
  void addText(const char* name, const std::string& text) {
    if (doc_) doc_->addTextElement(name, text.c_str());
  }
  void logCode(int level, uint32_t code, const char* format, const char* arg) {
    if (log_) log_->logCode(level, code, format, arg);
  }
  void logName(uint32_t code, const char* format, const Name* name) {
    if (!log_) return;
    std::unique_ptr<char[]> text(nameLogText(name));
    log_->logCode(6, code, format, text ? text.get() : "");
  }

  VerificationEngine& engine_;
  XmlDocument* doc_;
  Logger* log_;
  const char* contentType_;
};

uint8_t Walk::finish(const SignerView& s, uint8_t result, int depth) {
  uint8_t counters = countersignatures(s, depth);
  if (doc_) doc_->closeElement();
  return result && counters ? 255 : 0;
}

uint8_t Walk::failSigner(const SignerView& s, int32_t code, int depth) {
  engine_.fail(code);
  return finish(s, 0, depth);
}

uint8_t Walk::failSigner(const SignerView& s, int32_t code, const std::string& what, int depth) {
  engine_.fail(code, what);
  return finish(s, 0, depth);
}

uint8_t Walk::leftOutSigner(const SignerView& s, const CertificateTable::LeftOut* leftOut, int depth) {
  if (!leftOut || leftOut->keyAlgorithm.empty()) return failSigner(s, kNotX509Signer, depth);
  if (doc_) {
    doc_->addTextElement("serial", leftOut->serial.c_str());
    if (leftOut->subject && doc_->openElement("subject")) {
      renderName(leftOut->subject.get(), doc_);
      doc_->closeElement();
    }
    if (doc_->openElement("issuer")) {
      renderName(leftOut->issuer.get(), doc_);
      doc_->closeElement();
    }
  }
  return failSigner(s, kSignatureAlgorithmNotTaken, leftOut->keyAlgorithm, depth);
}

int32_t Walk::algorithmNotTaken(const SignerView& s, std::string* what) const {
  CryptoDevice* device = engine_.device();
  const std::string digest = oidText(s.digestAlgorithm);
  if (device && !digest.empty() && device->setDigestAlgorithm(digest.c_str()) != 0) {
    *what = digestAlgorithmName(digest);
    return kDigestUnavailable;
  }
  const std::string signature = oidText(s.signatureAlgorithm);
  if (device && !signature.empty() && signature != kRsaEncryption &&
      device->setSignatureAlgorithm(signature.c_str()) != 0) {
    *what = signatureAlgorithmName(signature);
    return kSignatureAlgorithmNotTaken;
  }
  // Parameters the decoder kept unread are never judged as if absent.
  if (s.signatureAlgorithm && s.signatureAlgorithm->hasUnreadParameters()) {
    *what = signatureAlgorithmName(signature) + " con parametri non gestiti";
    return kSignatureAlgorithmNotTaken;
  }
  return kNoError;
}

uint8_t Walk::countersignerNotDecoded() {
  if (doc_) doc_->openElement("countersigner");
  engine_.fail(kSignatureUnverified);
  if (doc_) doc_->closeElement();
  return 0;
}

uint8_t Walk::countersignatures(const SignerView& s, int depth) {
  const AttributeSet* attrs = s.unsignedAttrs;
  if (!attrs) return 255;
  Countersigned parent{s.signature, s.signatureLength};
  uint8_t result = 255;
  int32_t seen = 0;
  for (int32_t i = 0; i < attrs->getCount(); ++i) {
    const Attribute* a = attrs->getRef(i);
    if (!a || !a->isType(kCountersignatureAttr)) continue;
    const AttributeValueSet* values = a->getValuesRef();
    for (int32_t k = 0; values && k < values->getCount(); ++k) {
      const AttributeValue* v = values->getRef(k);
      if (++seen > kMaxCountersignatures || depth + 1 > kMaxCountersignatureDepth) {
        // Beyond the bounds: one refused countersigner names the bound.
        if (doc_) doc_->openElement("countersigner");
        if (seen > kMaxCountersignatures)
          engine_.fail(kTooManySignatures, "piu' di " + std::to_string(kMaxCountersignatures) + " controfirme");
        else
          engine_.fail(kTooManySignatures,
                       "controfirme annidate oltre " + std::to_string(kMaxCountersignatureDepth) + " livelli");
        if (doc_) doc_->closeElement();
        return 0;
      }
      uint8_t r;
      if (s.cms) {
        SignerInfo inner;
        r = decodesWhole(v, &inner) ? run(viewOf(inner), &parent, true, true, depth + 1) : countersignerNotDecoded();
      } else {
        PKCS7SignerInfo inner;
        r = decodesWhole(v, &inner) ? run(viewOf(inner), &parent, true, true, depth + 1) : countersignerNotDecoded();
      }
      if (!r) result = 0;
    }
  }
  return result;
}

int32_t Walk::readSignedAttributes(const SignerView& s, SignedFacts* f) {
  const AttributeSet* attrs = s.signedAttrs;
  if (attrs->getCount() > kMaxSignedAttributes) return kFileBeyondBounds;
  for (int32_t i = 0; i < attrs->getCount(); ++i) {
    const Attribute* a = attrs->getRef(i);
    if (!a) continue;
    if (a->isType(kMessageDigestAttr)) {
      if (doc_) doc_->addEmptyElement("messageDigest");
      ++f->messageDigests;
      f->messageDigestWellFormed =
          octetStringValue(onlyValue(a), &f->messageDigest, &f->messageDigestLength);
    } else if (a->isType(kContentTypeAttr)) {
      ++f->contentTypes;
      f->contentType = onlyValue(a);
    } else if (a->isType(kSigningTimeAttr)) {
      TimeValue t;
      if (!readSigningTime(a, &t)) return kSigningTimeFormat;
      logCode(6, 4625, "Data firma: %s", t.getTextRef());
      addText("signingTime", t.getTextRef());
      if (!f->signingTime || t.getSeconds() > *f->signingTime) f->signingTime = t.getSeconds();
    } else if (a->isType(kSigningCertificateAttr)) {
      auto id = firstCertId<SigningCertificate, ESSCertID>(a);
      if (!id) return kSigningCertificateFormat;
      f->certIds.push_back(std::move(id));
      if (doc_) doc_->addEmptyElement("signingCertificate");
    } else if (a->isType(kSigningCertificateV2Attr)) {
      auto id = firstCertId<SigningCertificateV2, ESSCertIDv2>(a);
      if (!id) return kSigningCertificateV2Format;
      std::unique_ptr<char[]> alg(id->getHashAlgorithmOid());
      addText("signingCertificateV2", alg ? alg.get() : kSha256);
      f->certIdsV2.push_back(std::move(id));
    }
  }
  return kNoError;
}

bool Walk::issuerSerialMatches(const IssuerSerial* is, const CertificateEntry& entry) const {
  return !is || entry.namedBy(*is);
}

int32_t Walk::checkSigningCertificates(const SignedFacts& f, const CertificateEntry& entry, bool* cades,
                                       std::string* what) {
  const uint8_t* der = entry.der.data();
  const uint32_t n = static_cast<uint32_t>(entry.der.size());
  for (const auto& id : f.certIds) {
    auto d = digestOf(engine_.device(), kSha1, der, n);
    if (!issuerSerialMatches(id->getIssuerSerialRef(), entry) ||
        !sameDigest(d.get(), id->getCertHashRef(), id->getCertHashLength()))
      return kSigningCertificateMismatch;
  }
  if (f.certIdsV2.empty()) *cades = false;
  for (const auto& id : f.certIdsV2) {
    std::unique_ptr<char[]> alg(id->getHashAlgorithmOid());
    const std::string algorithm = alg ? alg.get() : kSha256;
    if (algorithm != kSha256) *cades = false;
    auto d = digestOf(engine_.device(), algorithm, der, n);
    // A hash not computed here names no certificate, nor fails to.
    if (!d && !isRefusedDigest(algorithm) && engine_.device() &&
        engine_.device()->setDigestAlgorithm(algorithm.c_str()) != 0) {
      *what = digestAlgorithmName(algorithm);
      return kDigestUnavailable;
    }
    if (!issuerSerialMatches(id->getIssuerSerialRef(), entry) ||
        !sameDigest(d.get(), id->getCertHashRef(), id->getCertHashLength()))
      return kSigningCertificateV2Mismatch;
  }
  return kNoError;
}

std::string tooManyTokens() { return "piu' di " + std::to_string(kMaxTimeStampTokens) + " marche temporali"; }

uint8_t Walk::timeStamps(const SignerView& s, const SignedFacts& f, bool* decodeFailure) {
  *decodeFailure = false;
  const AttributeSet* attrs = s.unsignedAttrs;
  if (!attrs) return 254;
  std::optional<StampTime> earliest;
  bool any = false, allVerified = true;
  // Past the bound, none is read: the bound is told.
  int64_t count = 0;
  for (int32_t i = 0; i < attrs->getCount(); ++i) {
    const Attribute* a = attrs->getRef(i);
    if (a && a->isType(kTimeStampTokenAttr) && a->getValuesRef()) count += a->getValuesRef()->getCount();
  }
  if (count > kMaxTimeStampTokens) {
    if (doc_) doc_->openElement("signatureTimeStamp");
    engine_.fail(kTooManySignatures, tooManyTokens());
    if (doc_) doc_->closeElement();
    *decodeFailure = true;
    return 0;
  }
  for (int32_t i = 0; i < attrs->getCount(); ++i) {
    const Attribute* a = attrs->getRef(i);
    if (!a || !a->isType(kTimeStampTokenAttr)) continue;
    const AttributeValueSet* values = a->getValuesRef();
    for (int32_t k = 0; values && k < values->getCount(); ++k) {
      const AttributeValue* v = values->getRef(k);
      if (doc_) doc_->openElement("signatureTimeStamp");
      any = true;
      ContentInfo token;
      Buffer b;
      if (v && v->getBytesRef()) b.attach(v->getBytesRef(), v->getLength());
      const SignedData* sd = nullptr;
      if (v && v->getBytesRef() &&
          token.decodeBorrowing(&b) == 1 && b.getPosition() == v->getLength() &&
          token.isContentType(ContentInfo::kSignedDataType))
        sd = dynamic_cast<const SignedData*>(token.getContentRef());
      if (!sd || (sd->getVersion() != 3 && sd->getVersion() != 4)) {
        engine_.fail(kNotATimeStampToken);
        if (doc_) doc_->closeElement();
        *decodeFailure = true;
        return 0;
      }
      TimeStamped stamped;
      stamped.signatureValue = s.signature;
      stamped.signatureLength = s.signatureLength;
      stamped.hasSignatureValue = true;
      stamped.claimedSigningTime = f.signingTime;
      engine_.signatureTimeStampTime().reset();
      const uint8_t r = verifyTimeStampToken(engine_, v->getBytesRef(), v->getLength(),
                                             s.cms ? TokenFlavour::Cms : TokenFlavour::Pkcs7, stamped, false);
      const std::optional<StampTime> stampTime = engine_.signatureTimeStampTime();
      if (r == 255 && stampTime) {
        if (!earliest || stampTime->latest() < earliest->latest()) earliest = stampTime;
      } else {
        allVerified = false;
      }
      if (doc_) doc_->closeElement();
    }
  }
  // Only verified tokens fix the reference time, the earliest of them.
  engine_.signatureTimeStampTime() = allVerified ? earliest : std::nullopt;
  if (!any) return 254;
  return allVerified ? 255 : 0;
}

std::unique_ptr<DigestInfo> Walk::receivedDigest(const SignerView& s, const Countersigned* countersigned,
                                                 int32_t* code) {
  const std::string algorithm = oidText(s.digestAlgorithm);
  if (countersigned) {
    std::unique_ptr<DigestInfo> d = digestOf(engine_.device(), algorithm, countersigned->bytes, countersigned->length);
    if (!d) *code = kDigestUnavailable;
    return d;
  }
  const int i = engine_.contentDigests().find(algorithm);
  if (i == ContentDigests::kNoPair) {
    *code = kDigestUndeclared;
    return nullptr;
  }
  const DigestInfo* d = engine_.contentDigests().digestAt(i);
  if (i == ContentDigests::kNoDigest || !d) {
    *code = kDigestUnavailable;
    return nullptr;
  }
  return std::unique_ptr<DigestInfo>(d->clone());
}

int32_t Walk::authenticate(const SignerView& s, const Countersigned* countersigned, const CertificateEntry& entry) {
  int32_t code = kNoError;
  std::unique_ptr<DigestInfo> digest;
  if (s.signedAttrs) {
    uint32_t n = 0;
    std::unique_ptr<uint8_t[]> encoding = s.signedEncoding(&n);
    digest = encoding ? digestOf(engine_.device(), oidText(s.digestAlgorithm), encoding.get(), n) : nullptr;
    if (!digest) return kDigestUnavailable;
  } else {
    digest = receivedDigest(s, countersigned, &code);
    if (!digest) return code;
  }
  if (log_) log_->logCode(7, 4682, "Inizio verifica firma");
  const bool verified = verifySignature(s, *digest, entry);
  if (verified && log_) log_->logCode(6, 4621, "Firma verificata");
  if (log_) log_->logCode(7, 4683, "Fine verifica firma");
  return verified ? kNoError : kSignatureUnverified;
}

int32_t Walk::checkMessageDigest(const SignerView& s, const Countersigned* countersigned, const SignedFacts& f) {
  if (!s.signedAttrs) return kNoError;
  int32_t code = kNoError;
  std::unique_ptr<DigestInfo> content = receivedDigest(s, countersigned, &code);
  if (!content) return code;
  if (f.messageDigests != 1 || !f.messageDigestWellFormed ||
      !sameDigest(content.get(), f.messageDigest, f.messageDigestLength))
    return kDigestMismatch;
  // Signed attributes name the content type they sign, once, and it is
  // this one; a countersignature's sign no content of their own and are
  // not asked for one.
  if (!countersigned && (f.contentTypes != 1 || !oidValueEquals(f.contentType, contentType_))) return kDigestMismatch;
  return kNoError;
}

bool Walk::verifySignature(const SignerView& s, const DigestInfo& digest, const CertificateEntry& entry) {
  return s.cms ? verifyCmsSignatureValue(engine_, *s.cmsInfo, digest, entry)
               : signatureValueVerified(engine_, oidText(s.signatureAlgorithm), s.signature,
                                      s.signatureLength, digest, entry);
}

uint8_t Walk::run(const SignerView& s, const Countersigned* countersigned, bool cades, bool envelopeRule,
                  int depth) {
  engine_.signatureTimeStampTime().reset();
  const char* element = countersigned ? "countersigner" : "signer";
  if (doc_) doc_->openElement(element);
  if (s.cms) engine_.setLastError(kNoError);

  // The signer's certificate.
  CertificateTable& table = s.cms ? engine_.cmsCertificates() : engine_.certificates();
  int index = -1;
  std::unique_ptr<Name> issuer;
  if (s.issuer) {
    issuer.reset(s.issuer->clone());
    issuer->convertToUtf8();
    logCode(6, 4617, "Seriale: %s", s.serial.c_str());
    const CertificateTable::LeftOut* leftOut = nullptr;
    index = table.findByIssuerSerial(s.serial, issuer.get(), &leftOut);
    if (index == CertificateTable::kUnusable) return leftOutSigner(s, leftOut, depth);
    if (index < 0) {
      logName(4619, "Issuer:\n%s", issuer.get());
      addText("serial", s.serial);
      if (doc_) {
        doc_->openElement("issuer");
        renderName(issuer.get(), doc_);
        doc_->closeElement();
      }
      return failSigner(s, kSignerNotFound, depth);
    }
  } else {
    const CertificateTable::LeftOut* leftOut = nullptr;
    index = table.findByKeyIdentifier(s.keyId, s.keyIdLength, &leftOut);
    if (index == CertificateTable::kUnusable) return leftOutSigner(s, leftOut, depth);
    if (index < 0) {
      renderKeyIdentifier(s.keyId, s.keyIdLength, doc_);
      return failSigner(s, kSignerNotFound, depth);
    }
  }
  // A copy of its own: a token check may load other certificates.
  const CertificateEntry entry = table.at(static_cast<size_t>(index)).copy();
  if (countersigned && !s.cms) {
    std::unique_ptr<char[]> text(nameLogText(entry.subject.get()));
    logCode(6, 4671, "Controfirmatario: %s", text ? text.get() : "");
  } else {
    logName(4618, "Firmatario:\n%s", entry.subject.get());
  }
  logName(4619, "Issuer:\n%s", entry.issuer.get());
  if (doc_) renderCertificate(entry, doc_);

  const std::string digestAlgorithm = oidText(s.digestAlgorithm);
  // MD5 and its kind sign nothing here, whatever else the signer holds.
  if (isRefusedDigest(digestAlgorithm) || isRefusedSignatureAlgorithm(s.signatureAlgorithm))
    return failSigner(s, kDigestUnavailable, depth);
  // Nor does an algorithm the digest and signature core does not run
  // (SHA-224, ECDSA, EdDSA, DSA, RSA-PSS): told by its name, whatever
  // else the signer holds.
  {
    std::string what;
    const int32_t code = algorithmNotTaken(s, &what);
    if (code != kNoError) return failSigner(s, code, what, depth);
  }

  // Signed attributes.
  SignedFacts facts;
  if (s.signedAttrs) {
    if (doc_) doc_->openElement("signedAttributes");
    const int32_t code = readSignedAttributes(s, &facts);
    if (doc_) doc_->closeElement();
    if (code == kFileBeyondBounds)
      return failSigner(s, code, "piu' di " + std::to_string(kMaxSignedAttributes) + " attributi firmati", depth);
    if (code != kNoError) return failSigner(s, code, depth);
  }
  if (!s.cms && engine_.externalSigningTime()) addText("signingTime", timeText(*engine_.externalSigningTime()));
  {
    std::string what;
    const int32_t code = checkSigningCertificates(facts, entry, &cades, &what);
    if (code != kNoError) return what.empty() ? failSigner(s, code, depth) : failSigner(s, code, what, depth);
  }
  // The stamp of the file around the envelope dates it only when the
  // signer does not claim to have signed after it.
  if (const std::optional<StampTime>& external = engine_.externalTimeStampTime();
      external && !stampDatesSigner(*external, facts.signingTime)) {
    engine_.externalStampContradicted() = true;
    return failSigner(s, kTimeStampInvalid, depth);
  }

  // The signature, first: over the signed attributes, else over the
  // content digest. It depends on no stamp and no revocation state, so a
  // signature nobody made is refused before any token is checked or any
  // state looked up (a content still to digest, a PDF signature's ranges,
  // is digested only for a signer whose attributes' signature verifies).
  if (digestAlgorithm != kSha256) cades = false;
  auto describe = [&] {
    if (doc_) doc_->setAttribute("cadesCompliant", cades ? "true" : "false");
    addText("digestAlgorithm", digestAlgorithm);
  };
  if (const int32_t code = authenticate(s, countersigned, entry); code != kNoError) {
    if (code != kSignatureUnverified) return failSigner(s, code, depth);
    describe();
    return failSigner(s, code, depth);
  }

  // Signature time-stamps.
  bool tokenDecodeFailure = false;
  const uint8_t tokens = timeStamps(s, facts, &tokenDecodeFailure);
  if (tokenDecodeFailure)
    return engine_.getLastError() == kTooManySignatures ? failSigner(s, kTooManySignatures, tooManyTokens(), depth)
                                                        : failSigner(s, kTimeStampInvalid, depth);
  describe();

  // Legal rules on SHA-1 and on the envelope format.
  const std::optional<time_t> notBefore = notBeforeOf(entry);
  const time_t now = VerifyClock::now();
  auto ruleFailure = [&](int32_t code) {
    if (engine_.options().sha1Jul2011Mode == 1)
      addText("verificationTime", timeText(engine_.verificationDate().value_or(now)));
    return failSigner(s, code, depth);
  };
  if (digestAlgorithm == kSha1) {
    const int32_t code = engine_.checkSha1Rule(notBefore);
    if (code != kNoError) return ruleFailure(code);
  }
  if (envelopeRule && !cades) {
    const int32_t code = engine_.checkEnvelopeRule(notBefore);
    if (code != kNoError) return ruleFailure(code);
  }

  // The certificate's state and CA path at the reference time: the latest
  // instant the signer's stamp proves, else the verification date (a
  // file's stamp puts its own there), else now.
  const std::optional<StampTime> stampTime = engine_.signatureTimeStampTime();
  const time_t reference = stampTime ? stampTime->latest() : engine_.verificationDate().value_or(now);

  CertificateState state;
  const bool checked =
      engine_.serverMode()
          ? engine_.checkWithServer(std::unique_ptr<char[]>(base64Encode(entry.der.data(),
                                                                         static_cast<uint32_t>(entry.der.size())))
                                        .get(),
                                    false, &state)
          : engine_.checkRevocation(entry, reference, false, &state);
  if (!checked) return finish(s, 0, depth);

  // What was signed: the signed attributes bind the content received.
  if (const int32_t code = checkMessageDigest(s, countersigned, facts); code != kNoError)
    return failSigner(s, code, depth);

  // The verdict at the reference time.
  if (tokens == 0) return failSigner(s, kTimeStampInvalid, depth);
  engine_.setLastError(state.code);
  if (!stampTime) addText("verificationTime", timeText(reference));
  const int32_t verdict = certificateVerdict(entry, state, reference, now, doc_);
  if (verdict != kNoError) return failSigner(s, verdict, depth);
  if (doc_) writeOk(doc_);
  return finish(s, 255, depth);
}

}  // namespace

uint8_t verifyCmsSignatureValue(VerificationEngine& engine, const SignerInfo& signer, const DigestInfo& digest,
                                const CertificateEntry& entry) {
  return signatureValueVerified(engine, oidText(signer.getSignatureAlgorithmRef()), signer.getSignatureRef(),
                              signer.getSignatureLength(), digest, entry);
}

uint8_t verifySigner(VerificationEngine& engine, const PKCS7SignerInfo& signer, const Countersigned* countersigned,
                     bool cadesFlag, bool envelopeRule, const char* contentType) {
  return Walk(engine, contentType).run(viewOf(signer), countersigned, cadesFlag, envelopeRule, 0);
}

uint8_t verifyCmsSigner(VerificationEngine& engine, const SignerInfo& signer, const Countersigned* countersigned,
                        const char* contentType) {
  return Walk(engine, contentType).run(viewOf(signer), countersigned, true, true, 0);
}

uint8_t verifyCmsCounterSignatures(VerificationEngine& engine, const SignerInfo& signer) {
  return Walk(engine, nullptr).countersignatures(viewOf(signer), 0);
}

namespace {

void later(std::optional<time_t>* latest, std::optional<time_t> t) {
  if (t && (!*latest || *t > **latest)) *latest = t;
}

// The signer's claim and, with depth >= 0, its countersigners' (the walk's
// bounds: kMaxCountersignatureDepth, kMaxCountersignatures a signer).
template <typename Record>
std::optional<time_t> claimOf(const Record& signer, int depth) {
  std::optional<time_t> latest;
  const SignerView s = viewOf(signer);
  if (s.signedAttrs && s.signedAttrs->getCount() <= kMaxSignedAttributes) {
    for (int32_t i = 0; i < s.signedAttrs->getCount(); ++i) {
      const Attribute* a = s.signedAttrs->getRef(i);
      TimeValue t;
      if (a && a->isType(kSigningTimeAttr) && readSigningTime(a, &t)) later(&latest, t.getSeconds());
    }
  }
  if (depth < 0 || !s.unsignedAttrs) return latest;
  int32_t seen = 0;
  for (int32_t i = 0; i < s.unsignedAttrs->getCount(); ++i) {
    const Attribute* a = s.unsignedAttrs->getRef(i);
    if (!a || !a->isType(kCountersignatureAttr)) continue;
    const AttributeValueSet* values = a->getValuesRef();
    for (int32_t k = 0; values && k < values->getCount(); ++k) {
      if (++seen > kMaxCountersignatures || depth + 1 > kMaxCountersignatureDepth) return latest;
      Record inner;
      if (decodesWhole(values->getRef(k), &inner)) later(&latest, claimOf(inner, depth + 1));
    }
  }
  return latest;
}

// The claim of the outermost layer's signer `only` (all of them, with
// their countersigners, when none).
std::optional<time_t> layerClaim(const uint8_t* envelope, uint32_t n, std::optional<size_t> only) {
  if (!envelope || n == 0) return std::nullopt;
  Buffer b;
  b.attach(envelope, n);
  ContentInfo info;
  if (info.decodeBorrowing(&b) != 1 || !info.isContentType(ContentInfo::kSignedDataType))
    return std::nullopt;
  std::optional<time_t> latest;
  auto walk = [&](const auto* signers) {
    for (int32_t i = 0; signers && i < signers->getCount(); ++i) {
      if (only && static_cast<size_t>(i) != *only) continue;
      if (const auto* signer = signers->getRef(i)) later(&latest, claimOf(*signer, only ? -1 : 0));
    }
  };
  if (const auto* cms = dynamic_cast<const CMSSignedData*>(info.getContentRef()))
    walk(cms->getSignerInfosRef());
  else if (const auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(info.getContentRef()))
    walk(pkcs7->getSignerInfosRef());
  return latest;
}

}  // namespace

std::optional<time_t> claimedSigningTime(const uint8_t* envelope, uint32_t n, size_t signer) {
  return layerClaim(envelope, n, signer);
}

std::optional<time_t> latestClaimedSigningTime(const uint8_t* envelope, uint32_t n) {
  std::vector<uint8_t> decoded;
  if (envelope && n > 0 && envelope[0] == 'M') {
    if (!decodeBase64Der(envelope, n, &decoded)) return std::nullopt;
    return layerClaim(decoded.data(), static_cast<uint32_t>(decoded.size()), std::nullopt);
  }
  return layerClaim(envelope, n, std::nullopt);
}

}  // namespace verify
