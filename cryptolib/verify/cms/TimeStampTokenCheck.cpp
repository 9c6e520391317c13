// The time-stamp token check.
#include "TimeStampTokenCheck.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AttributeValues.h"
#include "Attributes.h"
#include "Base64.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "ContentDigests.h"
#include "ContentInfo.h"
#include "DerText.h"
#include "CryptoDevice.h"
#include "DerElement.h"
#include "DigestInfo.h"
#include "EnvelopeCertificates.h"
#include "EssAttributes.h"
#include "GeneralName.h"
#include "Logger.h"
#include "MessageTable.h"
#include "Name.h"
#include "NameMatch.h"
#include "ObjectIdentifier.h"
#include "ResultDocument.h"
#include "RevocationItems.h"
#include "SignerStatusCheck.h"
#include "SignerInfo.h"
#include "TBSCertificate.h"
#include "TimeStamp.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "WeakAlgorithms.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr const char* kTstInfoType = "1.2.840.113549.1.9.16.1.4";
constexpr const char* kContentTypeAttr = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigestAttr = "1.2.840.113549.1.9.4";
constexpr const char* kSigningTimeAttr = "1.2.840.113549.1.9.5";
constexpr const char* kSigningCertificateAttr = "1.2.840.113549.1.9.16.2.12";
constexpr const char* kSigningCertificateV2Attr = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

constexpr int32_t kNotX509 = 5185;            // "... non conforme allo standard X.509"
constexpr int32_t kSigningCertFormat = 5189;  // "Formato dell'attributo SigningCertificate non valido"
constexpr int32_t kNoSigningCert = 5190;      // "Attributo SigningCertificate non presente"
constexpr int32_t kSigningCertMismatch = 5191;
constexpr int32_t kSigningCertV2Format = 5212;
constexpr int32_t kSigningCertV2Mismatch = 5213;
constexpr const char* kAuthorityCertificateNotCarried = "il certificato dell'autorita' di marcatura non e' nella marca";
constexpr int32_t kStateUnknown = 5209;       // "Stato del certificato di marcatura non disponibile"
// The path check's word for a certificate not yet valid, which of an
// authority's certificate is told as kTsaNotYetValid.
constexpr int32_t kNotYetValid = 5158;        // "Certificato del Firmatario non ancora valido"
constexpr int32_t kTsaExpired = 5147;         // "Certificato di Marca scaduto"
constexpr int32_t kTsaRevoked = 5157;         // "Certificato di Marca revocato"
constexpr int32_t kTsaSuspended = 5159;       // "Certificato di Marca sospeso"
constexpr int32_t kNotTsaKey = 5187;          // "Chiave non abilitata alla marcatura temporale"
// How far a genTime may lie past the verifier's clock (clocks drift).
constexpr time_t kGenTimeAheadSeconds = 5 * 60;

// A new text (delete[]) held by a unique pointer.
using Text = std::unique_ptr<char[]>;

std::string timeText(const TimeValue* t) {
  return t && t->getTextRef() ? t->getTextRef() : "";
}

std::string timeTextOf(time_t seconds) {
  TimeValue t;
  t.setUtcTime(seconds);
  return timeText(&t);
}

// Same length and bytes; a missing or empty side never matches.
bool sameBytes(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  return a && b && an > 0 && an == bn && std::memcmp(a, b, an) == 0;
}

bool sameDigest(const DigestInfo* digest, const uint8_t* bytes, uint32_t n) {
  return digest && sameBytes(digest->getDigestRef(), digest->getDigestLength(), bytes, n);
}

// What the token's content says, from either layout.
struct StampInfo {
  std::unique_ptr<MessageImprint> imprint;
  std::string serial;
  std::unique_ptr<TimeValue> genTime;
  time_t accuracy = 0;               // whole seconds, rounded up
  std::unique_ptr<GeneralName> tsa;  // none when the field is absent
};

// An accuracy's seconds, millis and micros in whole seconds, rounded up;
// a part counts 0 only when the field is absent: every value it holds
// widens the stamp's window.
template <typename Accuracy>
time_t accuracySeconds(const Accuracy* a) {
  if (!a) return 0;
  auto part = [](std::optional<uint32_t> v) { return uint64_t{v.value_or(0)}; };
  const uint64_t micros = part(a->getSeconds()) * 1000000u + part(a->getMillis()) * 1000u + part(a->getMicros());
  return static_cast<time_t>((micros + 999999u) / 1000000u);
}

template <typename Info>
bool readStampInfo(const uint8_t* bytes, uint32_t n, StampInfo* out) {
  Buffer b;
  b.attach(bytes, n);
  Info info;
  if (!info.decode(&b) || b.getPosition() != n) return false;
  const MessageImprint* imprint = info.getMessageImprintRef();
  const TimeValue* genTime = info.getGenTimeRef();
  Text serial(info.getSerialNumberText(16));
  if (!imprint || !imprint->getHashAlgorithmRef() || !genTime || !serial) return false;
  out->imprint.reset(imprint->clone());
  out->genTime.reset(genTime->clone());
  out->serial = serial.get();
  out->accuracy = accuracySeconds(info.getAccuracyRef());
  if (const GeneralName* tsa = info.getTsaRef()) out->tsa.reset(tsa->clone());
  return true;
}

// The one value of a signing-certificate attribute, filling its bytes and
// naming at least one certificate; null otherwise.
template <typename Value>
std::unique_ptr<Value> decodeEssValue(const AttributeValue* value) {
  if (!value || !value->getBytesRef()) return nullptr;
  Buffer b;
  b.attach(value->getBytesRef(), value->getLength());
  auto v = std::make_unique<Value>();
  if (!v->decode(&b) || b.getPosition() != value->getLength() || !v->getCertsRef() ||
      v->getCertsRef()->getCount() == 0)
    return nullptr;
  return v;
}

// The DER encoding of a general name; empty when it has none.
std::string generalNameBytes(const GeneralName& name) {
  Buffer b;
  name.encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// Whether the name is the certificate's: a directory name matching its
// subject or a directory name of its subjectAltName (as names are matched
// everywhere), any other form equal to one of its subjectAltName entries.
// A subjectAltName that does not decode names nothing.
bool authorityIsNamed(const CertificateEntry& authority, const GeneralName& name) {
  const bool directory = name.getTag() == 0xA4;
  std::unique_ptr<Name> wanted;
  if (directory) {
    if (!name.getDirectoryNameRef()) return false;
    wanted.reset(name.getDirectoryNameRef()->clone());
    wanted->convertToUtf8();
    if (namesMatch(authority.subject.get(), wanted.get())) return true;
  }
  const Extension* san =
      authority.certificate ? certfacts::findExtension(*authority.certificate, certfacts::kSubjectAltName) : nullptr;
  Buffer b;
  GeneralNames names;
  if (!san || !certfacts::attachValue(san, &b) || !names.decode(&b) || !b.atEnd()) return false;
  const std::string bytes = directory ? std::string() : generalNameBytes(name);
  for (int32_t i = 0; i < names.getCount(); ++i) {
    const GeneralName* g = names.getRef(i);
    if (!g || g->getTag() != name.getTag()) continue;
    if (directory) {
      if (!g->getDirectoryNameRef()) continue;
      std::unique_ptr<Name> held(g->getDirectoryNameRef()->clone());
      held->convertToUtf8();
      if (namesMatch(held.get(), wanted.get())) return true;
    } else if (!bytes.empty() && generalNameBytes(*g) == bytes) {
      return true;
    }
  }
  return false;
}

// The DER element that a TimeStampResp holds after its status: the token
// as received. False when the reply has none.
bool locateReplyToken(const uint8_t* bytes, uint32_t n, const uint8_t** token, uint32_t* length) {
  Buffer b;
  b.attach(bytes, n);
  uint8_t tag = 0;
  uint32_t size = 0;
  if (!b.readHeader(&tag, &size) || tag != 0x30 || size > n - b.getPosition()) return false;
  const uint32_t end = b.getPosition() + size;
  uint32_t status = 0;
  if (!der::measureElement(bytes + b.getPosition(), end - b.getPosition(), &status)) return false;
  const uint32_t at = b.getPosition() + status;
  uint32_t element = 0;
  if (at >= end || !der::measureElement(bytes + at, end - at, &element)) return false;
  *token = bytes + at;
  *length = element;
  return true;
}

// The one check of a token, its items written under the current element as
// they are reached. Result: kNoError when the token verified, else the code
// of the failure (not written yet).
class TokenCheck {
 public:
  // notToken: the code of bytes that are no ContentInfo holding a
  // SignedData of version 3 or 4.
  TokenCheck(VerificationEngine& engine, TokenFlavour flavour, const TimeStamped& stamped,
             bool conservation, int32_t notToken)
      : notToken_(notToken),
        engine_(engine),
        doc_(engine.resultDocument()),
        log_(engine.logger()),
        device_(engine.device()),
        flavour_(flavour),
        stamped_(stamped),
        conservation_(conservation),
        table_(engine.logger()) {}

  int32_t run(const uint8_t* token, uint32_t n);
  StampTime stamp() const { return StampTime{genTime_, stamp_.accuracy}; }
  // What the failure is about, when a check names it (else empty).
  const std::string& detail() const { return detail_; }

 private:
  int32_t decodeToken(const uint8_t* token, uint32_t n);
  int32_t findAuthority();
  int32_t readContent();
  int32_t checkTsaName();
  int32_t checkClaimedSigningTime();
  int32_t checkImprint();
  int32_t readSignedAttributes();
  int32_t checkSigningCertificate();
  int32_t checkSha1Rule();
  int32_t checkAuthorityPurpose();
  int32_t checkAuthorityState();
  int32_t checkSignature();
  int32_t checkConservation();
  int32_t judgeAuthorityAtGenTime();
  int32_t checkSigningTime();

  bool essMatches(const pkix::EssCertHash& id, const char* hashAlgorithm);
  DigestInfo* digest(const char* algorithm, const uint8_t* bytes, uint32_t n);
  DigestInfo* digest(const AlgorithmIdentifier& algorithm, const std::vector<ContentDigests::Piece>& pieces);
  DigestInfo* digest(const AlgorithmIdentifier& algorithm, const uint8_t* bytes, size_t n) {
    static const uint8_t kEmpty[1] = {0};
    return digest(algorithm, {{bytes ? bytes : kEmpty, bytes ? n : 0}});
  }
  void text(const char* name, const std::string& value) {
    if (doc_) doc_->addTextElement(name, value.c_str());
  }
  void logText(int level, uint32_t code, const char* format, const char* value) {
    if (log_) log_->logCode(level, code, format, value);
  }

  int32_t notToken_;
  VerificationEngine& engine_;
  XmlDocument* doc_;
  Logger* log_;
  CryptoDevice* device_;
  TokenFlavour flavour_;
  const TimeStamped& stamped_;
  bool conservation_;

  Buffer reader_;
  ContentInfo info_;
  const CMSSignedData* signedData_ = nullptr;
  const SignerInfo* signer_ = nullptr;
  CertificateTable table_;
  const CertificateEntry* authority_ = nullptr;
  const uint8_t* content_ = nullptr;
  uint32_t contentLength_ = 0;
  StampInfo stamp_;
  time_t genTime_ = 0;

  bool haveSignedAttrs_ = false;
  const AttributeValue* messageDigest_ = nullptr;
  std::unique_ptr<SigningCertificate> signingCertificate_;
  std::unique_ptr<SigningCertificateV2> signingCertificateV2_;
  std::unique_ptr<TimeValue> signingTime_;

  CertificateState state_;
  std::string detail_;
};

int32_t TokenCheck::run(const uint8_t* token, uint32_t n) {
  int32_t code = decodeToken(token, n);
  if (code == kNoError) code = findAuthority();
  if (code == kNoError) code = readContent();
  if (code == kNoError) code = checkTsaName();
  if (code == kNoError) code = checkClaimedSigningTime();
  if (code == kNoError) code = checkImprint();
  if (code == kNoError) code = readSignedAttributes();
  if (code == kNoError) code = checkSigningCertificate();
  if (code == kNoError) code = checkSha1Rule();
  if (code == kNoError) code = checkAuthorityPurpose();
  // The authority's signature before its state: a token nobody signed
  // costs no look-up.
  if (code == kNoError) code = checkSignature();
  if (code == kNoError) code = checkAuthorityState();
  if (code == kNoError) code = checkConservation();
  if (code == kNoError) code = judgeAuthorityAtGenTime();
  if (code == kNoError) code = checkSigningTime();
  return code;
}

int32_t TokenCheck::decodeToken(const uint8_t* token, uint32_t n) {
  if (!token || n == 0) return notToken_;
  reader_.attach(token, n);
  const uint8_t decoded = info_.decodeBorrowing(&reader_);
  if (decoded == 2) return kNotX509;
  if (decoded != 1 || reader_.getPosition() != n ||
      !info_.isContentType(ContentInfo::kSignedDataType))
    return notToken_;
  signedData_ = dynamic_cast<const CMSSignedData*>(info_.getContentRef());
  if (!signedData_ || (signedData_->getVersion() != 3 && signedData_->getVersion() != 4))
    return notToken_;
  const SignerInfos* signers = signedData_->getSignerInfosRef();
  // A token is signed by its authority alone (RFC 3161 §2.4.2): a second
  // signer, even one that does not verify, is no part of a time-stamp.
  if (signers && signers->getCount() > 1) return kTokenNotValid;
  signer_ = signers && signers->getCount() > 0 ? signers->getRef(0) : nullptr;
  if (!signer_ || !signer_->getSidRef() || !signer_->getDigestAlgorithmRef() ||
      !signer_->getSignatureAlgorithmRef())
    return kTokenNotTimeStamp;
  // The token's own certificates, as received.
  if (!loadEnvelopeCertificates(token, n, &table_)) return kNotX509;
  return kNoError;
}

int32_t TokenCheck::findAuthority() {
  const SignerIdentifier* sid = signer_->getSidRef();
  int index = -1;
  if (const IssuerAndSerialNumber* id = sid->getIssuerAndSerialNumberRef()) {
    Text serial(id->getSerialNumberText(16));
    std::unique_ptr<Name> issuer(id->getIssuer());
    if (!serial || !issuer) return kTokenSignerNotFound;
    issuer->convertToUtf8();
    logText(6, 4617, "Seriale: %s", serial.get());
    index = table_.findByIssuerSerial(serial.get(), issuer.get());
    if (index < 0) {
      Text issuerText(nameLogText(issuer.get()));
      logText(6, 4619, "Issuer:\n%s", issuerText ? issuerText.get() : "");
      text("serial", serial.get());
      if (doc_) {
        doc_->openElement("issuer");
        renderName(issuer.get(), doc_);
        doc_->closeElement();
      }
      noteCouldNotCheck({}, kAuthorityCertificateNotCarried);
      return kCertificateNotCarried;
    }
  } else {
    index = table_.findByKeyIdentifier(sid->getSubjectKeyIdentifierRef(),
                                       sid->getSubjectKeyIdentifierLength());
    if (index < 0) {
      renderKeyIdentifier(sid->getSubjectKeyIdentifierRef(), sid->getSubjectKeyIdentifierLength(), doc_);
      noteCouldNotCheck({}, kAuthorityCertificateNotCarried);
      return kCertificateNotCarried;
    }
  }
  authority_ = &table_.at(static_cast<size_t>(index));
  Text subject(nameLogText(authority_->subject.get()));
  Text issuer(nameLogText(authority_->issuer.get()));
  logText(6, 4618, "Firmatario:\n%s", subject ? subject.get() : "");
  logText(6, 4619, "Issuer:\n%s", issuer ? issuer.get() : "");
  if (doc_) renderCertificate(*authority_, doc_, flavour_ == TokenFlavour::Cms);
  return kNoError;
}

int32_t TokenCheck::readContent() {
  const EncapsulatedContentInfo* encap = signedData_->getEncapContentInfoRef();
  if (!encap || !encap->isContentType(kTstInfoType) || !encap->hasContent())
    return kTokenNotTimeStamp;
  content_ = encap->getContentRef();
  contentLength_ = encap->getContentLength();
  if (!readStampInfo<AltTSTInfo>(content_, contentLength_, &stamp_) &&
      !readStampInfo<TSTInfo>(content_, contentLength_, &stamp_))
    return kTokenNotTimeStamp;
  genTime_ = stamp_.genTime->getSeconds();

  const MessageImprint& imprint = *stamp_.imprint;
  Text algorithm(imprint.getHashAlgorithmRef()->getAlgorithm());
  Text hashed(imprint.getHashedMessageLength()
                  ? base64Encode(imprint.getHashedMessageRef(), imprint.getHashedMessageLength())
                  : nullptr);
  const std::string date = timeText(stamp_.genTime.get());
  logText(6, 4627, "Seriale Marca Temporale: %s", stamp_.serial.c_str());
  logText(6, 4628, "Data Marca Temporale: %s", date.c_str());
  text("timeStampSerial", stamp_.serial);
  text("timeStampDate", date);
  text("timeStampImprintAlgorithm", algorithm ? algorithm.get() : "");
  text("timeStampImprint", hashed ? hashed.get() : "");
  // A time not yet come proves nothing (and would date a signature
  // before its certificate was valid).
  if (genTime_ > VerifyClock::now() + kGenTimeAheadSeconds) return kTokenNotValid;
  return kNoError;
}

int32_t TokenCheck::checkTsaName() {
  const GeneralName* tsa = stamp_.tsa.get();
  if (!tsa) return kNoError;
  return authorityIsNamed(*authority_, *tsa) ? kNoError : kTokenNotValid;
}

// A signer that says it signed after the stamp over its signature was made
// claims a time the stamp contradicts: the stamp cannot date it.
int32_t TokenCheck::checkClaimedSigningTime() {
  return stampDatesSigner(stamp(), stamped_.claimedSigningTime) ? kNoError : kTokenNotValid;
}

DigestInfo* TokenCheck::digest(const AlgorithmIdentifier& algorithm,
                               const std::vector<ContentDigests::Piece>& pieces) {
  if (!device_ || isRefusedDigest(&algorithm) || !device_->setDigestAlgorithm(algorithm)) return nullptr;
  // In blocks: a document mapped from its file is not held whole.
  return ContentDigests::digestPieces(device_, pieces);
}

DigestInfo* TokenCheck::digest(const char* algorithm, const uint8_t* bytes, uint32_t n) {
  static const uint8_t kEmpty[1] = {0};
  if (!device_ || !algorithm || isRefusedDigest(std::string(algorithm)) ||
      device_->setDigestAlgorithm(algorithm) != 0)
    return nullptr;
  return device_->digest(bytes ? bytes : kEmpty, bytes ? n : 0);
}

int32_t TokenCheck::checkImprint() {
  const MessageImprint& imprint = *stamp_.imprint;
  // An MD5 imprint stamps nothing, whatever it is compared with.
  if (isRefusedDigest(imprint.getHashAlgorithmRef())) return kTokenDigestMissing;
  static const uint8_t kEmpty[1] = {0};
  auto coversPieces = [&](const std::vector<ContentDigests::Piece>& pieces) -> int32_t {
    std::unique_ptr<DigestInfo> d(digest(*imprint.getHashAlgorithmRef(), pieces));
    if (!d) return kTokenDigestMissing;
    return sameDigest(d.get(), imprint.getHashedMessageRef(), imprint.getHashedMessageLength())
               ? kNoError
               : kTokenNotValid;
  };
  auto covers = [&](const uint8_t* bytes, size_t n) {
    return coversPieces({{bytes ? bytes : kEmpty, bytes ? n : 0}});
  };
  if (stamped_.hasDocument && !stamped_.hasSignatureValue) {
    if (log_) log_->logCode(7, 4690, "Inizio calcolo dei digests sul documento");
    int32_t code = stamped_.prefix ? coversPieces({{stamped_.prefix, stamped_.prefixLength},
                                                   {stamped_.document ? stamped_.document : kEmpty,
                                                    stamped_.document ? stamped_.documentLength : 0}})
                                   : covers(stamped_.document, stamped_.documentLength);
    if (code == kTokenNotValid && !stamped_.prefix && stamped_.documentLength > 0 &&
        stamped_.documentLength <= UINT32_MAX &&
        stamped_.document[0] == 'M') {
      // Base64 text of a DER element: its decoded bytes may be the stamped ones.
      std::vector<uint8_t> decoded;
      if (decodeBase64Der(stamped_.document, static_cast<uint32_t>(stamped_.documentLength), &decoded))
        code = covers(decoded.data(), static_cast<uint32_t>(decoded.size()));
    }
    if (log_) log_->logCode(7, 4691, "Fine calcolo dei digests sul documento");
    if (code != kNoError) return code;
  }
  if (stamped_.hasSignatureValue) {
    const int32_t code = covers(stamped_.signatureValue, stamped_.signatureLength);
    if (code != kNoError) return code;
  }
  if (stamped_.hasText) {
    const int32_t code = covers(stamped_.text, stamped_.textLength);
    if (code != kNoError) return code;
  }
  return kNoError;
}

int32_t TokenCheck::readSignedAttributes() {
  const AttributeSet* attributes = signer_->getSignedAttrsRef();
  if (!attributes) return kNoError;
  haveSignedAttrs_ = true;
  const bool essCheck = engine_.options().signingCertificateCheck;
  if (doc_) doc_->openElement("signedAttributes");
  int32_t code = kNoError;
  bool seenContentType = false;
  for (int32_t i = 0; code == kNoError && i < attributes->getCount(); ++i) {
    const Attribute* a = attributes->getRef(i);
    const AttributeValueSet* values = a ? a->getValuesRef() : nullptr;
    const AttributeValue* first = values && values->getCount() > 0 ? values->getRef(0) : nullptr;
    const bool single = values && values->getCount() == 1;
    if (!a) continue;
    if (a->isType(kMessageDigestAttr)) {
      if (doc_) doc_->addEmptyElement("messageDigest");
      // One value, one OCTET STRING, and only once.
      if (messageDigest_ || !single || !first || first->getLength() < 2 ||
          first->getBytesRef()[0] != 0x04) {
        code = kTokenNotVerified;
        break;
      }
      messageDigest_ = first;
    } else if (a->isType(kContentTypeAttr)) {
      // When the token names its content type, it is the one it carries.
      Buffer b;
      ObjectIdentifier oid;
      if (seenContentType || !single || !first) {
        code = kTokenNotVerified;
        break;
      }
      seenContentType = true;
      b.attach(first->getBytesRef(), first->getLength());
      if (!b.readObjectIdentifier(&oid) || b.getPosition() != first->getLength() ||
          !oid.equalsText(kTstInfoType))
        code = kTokenNotVerified;
    } else if (a->isType(kSigningTimeAttr)) {
      // One value, a time that decodes, only once.
      Buffer b;
      auto when = std::make_unique<TimeValue>();
      if (signingTime_ || !single || !first) {
        code = kTokenNotValid;
        break;
      }
      b.attach(first->getBytesRef(), first->getLength());
      if (!when->decodeWithFraction(&b) || b.getPosition() != first->getLength()) {
        code = kTokenNotValid;
        break;
      }
      signingTime_ = std::move(when);
    } else if (essCheck && a->isType(kSigningCertificateAttr)) {
      if (signingCertificate_ || !single ||
          !(signingCertificate_ = decodeEssValue<SigningCertificate>(first))) {
        code = kSigningCertFormat;
        break;
      }
      if (doc_) doc_->addEmptyElement("signingCertificate");
    } else if (essCheck && a->isType(kSigningCertificateV2Attr)) {
      if (signingCertificateV2_ || !single ||
          !(signingCertificateV2_ = decodeEssValue<SigningCertificateV2>(first))) {
        code = kSigningCertV2Format;
        break;
      }
      Text oid(signingCertificateV2_->getCertsRef()->getRef(0)->getHashAlgorithmOid());
      text("signingCertificateV2", oid ? oid.get() : ESSCertIDv2::kDefaultHashAlgorithm);
    }
  }
  if (doc_) doc_->closeElement();
  // Attributes signed without the digest of what they sign bind nothing.
  if (code == kNoError && !messageDigest_) code = kTokenNotVerified;
  return code;
}

bool TokenCheck::essMatches(const pkix::EssCertHash& id, const char* hashAlgorithm) {
  if (const IssuerSerial* issuerSerial = id.getIssuerSerialRef())
    if (!authority_->namedBy(*issuerSerial)) return false;
  const std::vector<uint8_t>& der = authority_->der;
  std::unique_ptr<DigestInfo> d(digest(hashAlgorithm, der.data(), static_cast<uint32_t>(der.size())));
  return sameDigest(d.get(), id.getCertHashRef(), id.getCertHashLength());
}

int32_t TokenCheck::checkSigningCertificate() {
  if (!engine_.options().signingCertificateCheck) return kNoError;
  if (!signingCertificate_ && !signingCertificateV2_) return kNoSigningCert;
  if (signingCertificate_ && !essMatches(*signingCertificate_->getCertsRef()->getRef(0), kSha1))
    return kSigningCertMismatch;
  if (signingCertificateV2_) {
    const ESSCertIDv2* id = signingCertificateV2_->getCertsRef()->getRef(0);
    Text oid(id->getHashAlgorithmOid());
    if (!essMatches(*id, oid ? oid.get() : ESSCertIDv2::kDefaultHashAlgorithm))
      return kSigningCertV2Mismatch;
  }
  return kNoError;
}

int32_t TokenCheck::checkSha1Rule() {
  Text algorithm(signer_->getDigestAlgorithmRef()->getAlgorithm());
  text("digestAlgorithm", algorithm ? algorithm.get() : "");
  if (!engine_.options().sha1Aug2010Check || !signer_->getDigestAlgorithmRef()->isAlgorithm(kSha1))
    return kNoError;
  const TimeValue* notBefore = authority_->validity ? authority_->validity->getNotBeforeRef() : nullptr;
  if (!notBefore || notBefore->getSeconds() >= kTokenSha1Limit || genTime_ >= kTokenSha1Limit)
    return kTokenSha1Rule;
  return kNoError;
}

// The authority's key is for time-stamps alone. A purpose other than
// timeStamping is what the message says; a key that also certifies is
// named after it.
int32_t TokenCheck::checkAuthorityPurpose() {
  const std::string why = certfacts::timeStampingRefusal(*authority_->certificate);
  if (why.empty()) return kNoError;
  if (why != certfacts::kNotTimeStampingPurpose) detail_ = why;
  return kNotTsaKey;
}

int32_t TokenCheck::checkAuthorityState() {
  // The state and path of the authority at genTime, from the status check
  // or the revocation-check server. Their items (revocation dates, the
  // server's reply) are no token items: the document is detached while
  // they run, and a failure is written here.
  Text base64;
  if (engine_.serverMode())
    base64.reset(base64Encode(authority_->der.data(), static_cast<uint32_t>(authority_->der.size())));
  engine_.setResultDocument(nullptr);
  const uint8_t ok = engine_.serverMode()
                         ? base64 && engine_.checkWithServer(base64.get(), true, &state_)
                         : engine_.checkRevocation(*authority_, stamp().latest(), true, &state_);
  engine_.setResultDocument(doc_);
  if (ok) return kNoError;
  const int32_t code = state_.code != kNoError ? state_.code : engine_.getLastError();
  if (code == kNotYetValid) return kTsaNotYetValid;
  return code == kNoError ? kNotCheckedCode : code;
}

int32_t TokenCheck::checkSignature() {
  std::unique_ptr<DigestInfo> contentDigest(
      digest(*signer_->getDigestAlgorithmRef(), content_, contentLength_));
  if (!contentDigest) return kTokenDigestMissing;
  std::unique_ptr<DigestInfo> signedDigest;
  if (haveSignedAttrs_) {
    // messageDigest: 04 len value.
    Buffer b;
    b.attach(messageDigest_->getBytesRef(), messageDigest_->getLength());
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!b.readHeader(&tag, &length) || tag != 0x04 ||
        b.getPosition() + length != messageDigest_->getLength() ||
        !sameDigest(contentDigest.get(), messageDigest_->getBytesRef() + b.getPosition(), length))
      return kTokenNotVerified;
    // The attributes as the authority signed them, never a re-encoding.
    uint32_t n = 0;
    std::unique_ptr<uint8_t[]> encoded(signer_->getSignedAttrsEncoding(&n));
    if (!encoded) return kTokenNotVerified;
    signedDigest.reset(digest(*signer_->getDigestAlgorithmRef(), encoded.get(), n));
    if (!signedDigest) return kTokenDigestMissing;
  } else {
    signedDigest = std::move(contentDigest);
  }

  const AlgorithmIdentifier& algorithm = *signer_->getSignatureAlgorithmRef();
  const bool known = !isRefusedSignatureAlgorithm(&algorithm) && !algorithm.hasUnreadParameters() &&
                     (algorithm.isAlgorithm(kRsaEncryption) ? device_->setKeyAlgorithm(algorithm) != 0
                                                            : device_->setSignatureAlgorithm(algorithm) != 0);
  const TBSCertificate* tbs = authority_->certificate->getTBSCertificateRef();
  const SubjectPublicKeyInfo* key = tbs ? tbs->getSubjectPublicKeyInfoRef() : nullptr;
  if (!known || !key || !signer_->getSignatureRef() || signer_->getSignatureLength() == 0)
    return kTokenNotVerified;
  BitString signature(signer_->getSignatureRef(), signer_->getSignatureLength());
  if (log_) log_->logCode(7, 4682, "Inizio verifica firma");
  const bool verified = device_->verifyDigest(signature, *signedDigest, *key) != 0;
  if (log_) log_->logCode(7, 4683, "Fine verifica firma");
  return verified ? kNoError : kTokenNotVerified;
}

int32_t TokenCheck::checkConservation() {
  if (!conservation_) return kNoError;
  if (genTime_ <= kConservationStart) return kTokenNoConservation;
  const std::optional<time_t> date = engine_.verificationDate();
  const time_t at = date ? *date : VerifyClock::now();
  text("verificationTime", timeTextOf(at));
  TimeValue until;
  until.setUtcTime(genTime_);
  if (!until.addDate(genTime_ < kConservationLongFrom ? 5 : 20, 0, 0)) return kTokenExpired;
  return until.getSeconds() < at ? kTokenExpired : kNoError;
}

// The authority at the time it signed, which its accuracy leaves between
// genTime - accuracy and genTime + accuracy: valid already at the first,
// neither revoked, held nor expired by the last.
int32_t TokenCheck::judgeAuthorityAtGenTime() {
  const Validity* validity = authority_->validity.get();
  const TimeValue* notBefore = validity ? validity->getNotBeforeRef() : nullptr;
  const TimeValue* notAfter = validity ? validity->getNotAfterRef() : nullptr;
  if (!notBefore || !notAfter) return kNotCheckedCode;
  const time_t limit = state_.expiredCertsOnCrl ? *state_.expiredCertsOnCrl
                                                 : static_cast<time_t>(kDefaultExpiredCertsLimit);
  const time_t latest = stamp().latest();
  if (notBefore->getSeconds() > stamp().earliest()) return kTsaNotYetValid;
  switch (state_.code) {
    case kNoError:
    case kExpiredCode:
      break;
    case kRevokedCode:
    case kSuspendedCode:
      if (!state_.revocationDate || *state_.revocationDate <= latest)
        return state_.code == kRevokedCode ? kTsaRevoked : kTsaSuspended;
      // Revoked after genTime: its tokens stay good only when the key was
      // not compromised (RFC 3161 §4); a hold is judged by its date.
      if (state_.code == kRevokedCode && !revocationSparesEarlierWork(state_.revocationReason))
        return kTsaRevoked;
      break;
    default:
      return state_.code == kNotYetValid ? kTsaNotYetValid : state_.code;
  }
  // The same of a CA of its path revoked after genTime.
  if (state_.caCompromised) return kCaRevokedCode;
  // Expired by then, whatever the check said of its state (a server may
  // answer for revocation alone).
  if (notAfter->getSeconds() < latest) return kTsaExpired;
  // Expired since genTime: valid then, if the CRLs still speak of it.
  const std::optional<time_t> date = engine_.verificationDate();
  const time_t now = date ? *date : VerifyClock::now();
  if (notAfter->getSeconds() < now) {
    if (notAfter->getSeconds() < limit) return kStateUnknown;
    text("certExpired", timeText(notAfter));
  }
  return kNoError;
}

// The authority says when it signed: a time outside its certificate's
// validity is a signature made with a key it could no longer use.
int32_t TokenCheck::checkSigningTime() {
  if (!signingTime_) return kNoError;
  const Validity* validity = authority_->validity.get();
  const TimeValue* notBefore = validity ? validity->getNotBeforeRef() : nullptr;
  const TimeValue* notAfter = validity ? validity->getNotAfterRef() : nullptr;
  const time_t at = signingTime_->getSeconds();
  if (!notBefore || !notAfter || at < notBefore->getSeconds() || at > notAfter->getSeconds())
    return kTokenNotValid;
  return kNoError;
}

}  // namespace

namespace {

uint8_t checkToken(VerificationEngine& engine, const uint8_t* token, uint32_t tokenLength,
                   TokenFlavour flavour, const TimeStamped& stamped, bool conservation,
                   int32_t notToken) {
  Logger* log = engine.logger();
  if (log) log->logCode(7, 4684, "Inizio verifica marca temporale");
  engine.setLastError(kNoError);
  TokenCheck check(engine, flavour, stamped, conservation, notToken);
  const int32_t code = check.run(token, tokenLength);
  if (log) log->logCode(7, 4685, "Fine verifica marca temporale");
  if (code != kNoError) return engine.fail(code, check.detail());

  std::optional<StampTime>& time = engine.signatureTimeStampTime();
  if (!time || check.stamp().latest() < time->latest()) time = check.stamp();
  engine.setLastError(kNoError);
  if (log) log->logCode(6, 4630, "Marca Temporale verificata");
  if (XmlDocument* doc = engine.resultDocument()) writeOk(doc);
  return 255;
}

}  // namespace

uint8_t verifyTimeStampToken(VerificationEngine& engine, const uint8_t* token, uint32_t tokenLength,
                             TokenFlavour flavour, const TimeStamped& stamped, bool conservation) {
  return checkToken(engine, token, tokenLength, flavour, stamped, conservation, kTokenNotTimeStamp);
}

uint8_t verifyTimeStampTokenPlain(VerificationEngine& engine, const uint8_t* token,
                                  uint32_t tokenLength, bool conservation) {
  return verifyTimeStampToken(engine, token, tokenLength, TokenFlavour::Cms, TimeStamped{},
                              conservation);
}

uint8_t verifyTimeStampTokenFile(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                                 bool conservation) {
  return verifyTimeStampTokenFile(engine, bytes, n, TimeStamped{}, conservation);
}

uint8_t verifyTimeStampTokenFile(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                                 const TimeStamped& stamped, bool conservation) {
  return checkToken(engine, bytes, n, TokenFlavour::Cms, stamped, conservation, kTokenNotToken);
}

uint8_t verifyTimeStampReply(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                             bool conservation) {
  return verifyTimeStampReply(engine, bytes, n, TimeStamped{}, conservation);
}

uint8_t verifyTimeStampReply(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                             const TimeStamped& stamped, bool conservation) {
  engine.setLastError(kNoError);
  if (!bytes || n == 0) return engine.fail(kTokenNotTimeStamp);
  Buffer b;
  b.attach(bytes, n);
  TimeStampResp reply;
  if (!reply.decode(&b) || b.getPosition() != n || !reply.getStatusRef())
    return engine.fail(kTokenNotTimeStamp);
  if (!replyGranted(reply.getStatusRef()->getStatus())) return engine.fail(kTokenNotValid);
  const ContentInfo* info = reply.getTimeStampTokenRef();
  auto signedData = info ? dynamic_cast<const CMSSignedData*>(info->getContentRef()) : nullptr;
  const uint8_t* token = nullptr;
  uint32_t length = 0;
  if (!signedData || !info->isContentType(ContentInfo::kSignedDataType) ||
      (signedData->getVersion() != 3 && signedData->getVersion() != 4) ||
      !locateReplyToken(bytes, n, &token, &length))
    return engine.fail(kTokenNotTimeStamp);
  return verifyTimeStampToken(engine, token, length, TokenFlavour::Cms, stamped, conservation);
}

}  // namespace verify

namespace verify {

int32_t timeStampTokenOf(const uint8_t* bytes, uint32_t n, const uint8_t** token, uint32_t* length) {
  if (!bytes || n == 0) return kTokenNotToken;
  {
    Buffer b;
    b.attach(bytes, n);
    TimeStampResp reply;
    if (reply.decode(&b) && b.getPosition() == n && reply.getStatusRef()) {
      if (!replyGranted(reply.getStatusRef()->getStatus())) return kTokenNotValid;
      if (!locateReplyToken(bytes, n, &bytes, &n)) return kTokenNotToken;
    }
  }
  Buffer b;
  b.attach(bytes, n);
  ContentInfo info;
  if (info.decodeBorrowing(&b) != 1 || b.getPosition() != n ||
      !info.isContentType(ContentInfo::kSignedDataType))
    return kTokenNotToken;
  auto signedData = dynamic_cast<const CMSSignedData*>(info.getContentRef());
  if (!signedData || (signedData->getVersion() != 3 && signedData->getVersion() != 4)) return kTokenNotToken;
  *token = bytes;
  *length = n;
  return kNoError;
}

}  // namespace verify
