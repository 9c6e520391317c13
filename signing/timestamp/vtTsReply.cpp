/*
 * Decides whether a time-stamping service's reply may be used, and hands back the token's bytes
 * only when every check passes. A Base64 text is decoded and joins the same path as a binary
 * reply: first the outer structure and status, then the imprint and nonce, then the signature, the
 * authority and the verifier's opinion, last the version and clock. The first failure ends the
 * work with a fault, and the token object then carries at most a status or reason text. faultCode
 * and faultMessage turn the two into what a caller reports.
 */
#include "vtTsReply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "ResultDocument.h"
#include "TimeValue.h"
#include "VerifyClock.h"
#include "vtCrypto.h"
#include "vtCms.h"
#include "vtDer.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtTsTrust.h"

namespace vt::ts {

namespace {

// Lets unique_ptr release the OpenSSL object on every return path, as the other deleters here do.
struct TstInfoFree {
  void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); }
};
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, TstInfoFree>;

// A missing number and a failed conversion both give an empty string.
std::string integerHex(const ASN1_INTEGER* i) {
  if (!i) return {};
  BnPtr bn(ASN1_INTEGER_to_BN(i, nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

// Lengths are compared first, so memcmp never reads past the shorter one. A null string equals
// nothing.
bool sameBytes(const ASN1_STRING* s, std::string_view bytes) {
  return s && static_cast<size_t>(ASN1_STRING_length(s)) == bytes.size() &&
         std::memcmp(ASN1_STRING_get0_data(s), bytes.data(), bytes.size()) == 0;
}

struct X509StackFree {
  // Drops one reference per certificate as well as the stack, so whatever is pushed must bring a
  // reference of its own.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct EssV1Free {
  void operator()(ESS_SIGNING_CERT* e) const { ESS_SIGNING_CERT_free(e); }
};
struct EssV2Free {
  void operator()(ESS_SIGNING_CERT_V2* e) const { ESS_SIGNING_CERT_V2_free(e); }
};

// Why the certificate may not sign time-stamps, by the verifier's rule over
// its DER (certfacts::timeStampingRefusal), else empty.
std::string timeStampingRefusal(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the encoding, which is released by hand at
  // the end.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return "il certificato non si può codificare";
  std::string why;
  {
    // The inner scope ends the Buffer and the decoded certificate before the bytes they were built
    // on are freed. The reason outlives them as a string of its own.
    Buffer b;
    b.attach(der, static_cast<uint32_t>(n));
    const std::unique_ptr<Certificate> decoded = certfacts::decodeWholeCertificate(&b);
    why = decoded ? certfacts::timeStampingRefusal(*decoded) : "il certificato non si può leggere";
  }
  OPENSSL_free(der);
  return why;
}

// The signer's ESS signingCertificate or signingCertificateV2 (one of them
// required, each at most once) names the first certificate of `chain` (the
// signer), and any further certificate it names is among the others.
bool essNamesSigner(CMS_SignerInfo* si, STACK_OF(X509) * chain) {
  // With -3 OpenSSL returns null when the attribute is missing, appears twice or holds more than
  // one value, and also when the value is not a SEQUENCE.
  const auto* v1 = static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(
      si, OBJ_nid2obj(NID_id_smime_aa_signingCertificate), -3, V_ASN1_SEQUENCE));
  const auto* v2 = static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(
      si, OBJ_nid2obj(NID_id_smime_aa_signingCertificateV2), -3, V_ASN1_SEQUENCE));
  std::unique_ptr<ESS_SIGNING_CERT, EssV1Free> ss;
  std::unique_ptr<ESS_SIGNING_CERT_V2, EssV2Free> ssv2;
  if (v1) {
    // The d2i functions move the pointer they are given, so they get a local one.
    const unsigned char* p = ASN1_STRING_get0_data(v1);
    ss.reset(d2i_ESS_SIGNING_CERT(nullptr, &p, ASN1_STRING_length(v1)));
    // An attribute that is present but unreadable refuses the token, even if the other one would
    // do.
    if (!ss) return false;
  }
  if (v2) {
    const unsigned char* p = ASN1_STRING_get0_data(v2);
    ssv2.reset(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, ASN1_STRING_length(v2)));
    if (!ssv2) return false;
  }
  // With neither attribute the answer is no. The call returns 1 on success and zero or a negative
  // value otherwise, so it is compared with 1 and not taken as a truth value.
  return (ss || ssv2) && OSSL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain, 1) == 1;
}

// The token's one signature, then whether its signer is a time-stamping
// authority that is trusted and named by the token.
ReplyFault signerFault(std::string_view token, std::string* why) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
  if (!cms) return ReplyFault::BadSignature;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  // RFC 3161 allows a token the authority's signature and no other, and the code below looks only
  // at the first.
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return ReplyFault::BadSignature;
  // Left empty on purpose: the flags below skip the chain, so no certificate is looked for in it.
  StorePtr none(X509_STORE_new());
  if (!none) return ReplyFault::BadSignature;
  // The signature alone first: the certificate's standing is judged below.
  if (CMS_verify(cms.get(), nullptr, none.get(), nullptr, nullptr,
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return ReplyFault::BadSignature;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  X509* signer = nullptr;
  // OpenSSL fills in the signer while verifying, so this must follow CMS_verify. The pointer is
  // borrowed from cms and must not be freed.
  CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
  if (!signer) return ReplyFault::BadSignature;
  if (std::string refusal = timeStampingRefusal(signer); !refusal.empty()) {
    // The purpose is what the fault says; a key that also certifies is named.
    if (refusal != certfacts::kNotTimeStampingPurpose) *why = std::move(refusal);
    return ReplyFault::NotTsaCertificate;
  }
  X509StackPtr carried(CMS_get1_certs(cms.get()));
  // CMS_get1_certs can answer null when the token carries no certificates, and an empty stack then
  // takes its place.
  if (!carried) carried.reset(sk_X509_new_null());
  if (!carried) return ReplyFault::BadSignature;
  if (!trustedAuthority(signer, carried.get(), why)) return ReplyFault::Untrusted;
  // The signer first, then the token's certificates.
  X509StackPtr chain(sk_X509_new_null());
  // A reference is added before each push because this stack frees its entries, while cms and
  // carried keep theirs. The signer may appear again among the carried certificates.
  if (!chain || !X509_up_ref(signer) || !sk_X509_push(chain.get(), signer)) return ReplyFault::BadSignature;
  for (int i = 0; i < sk_X509_num(carried.get()); ++i) {
    X509* c = sk_X509_value(carried.get(), i);
    if (!X509_up_ref(c)) return ReplyFault::BadSignature;
    if (!sk_X509_push(chain.get(), c)) {
      // A failed push leaves the stack without the certificate, so the reference just added is
      // returned by hand.
      X509_free(c);
      return ReplyFault::BadSignature;
    }
  }
  if (!essNamesSigner(si, chain.get())) return ReplyFault::SignerNotNamed;
  return ReplyFault::None;
}

// The token's accuracy in whole seconds, rounded up; 0 without one.
long accuracySeconds(TS_TST_INFO* info) {
  const TS_ACCURACY* a = TS_TST_INFO_get_accuracy(info);
  if (!a) return 0;
  auto part = [](const ASN1_INTEGER* i) -> long {
    if (!i) return 0;
    const long v = ASN1_INTEGER_get(i);
    // The cap keeps the sum far inside long long: 1000000000 seconds make 10^15 microseconds.
    return v < 0 || v > 1000000000L ? 1000000000L : v;
  };
  const long long micros = part(TS_ACCURACY_get_seconds(a)) * 1000000LL +
                           part(TS_ACCURACY_get_millis(a)) * 1000LL + part(TS_ACCURACY_get_micros(a));
  // 1 s and 500 ms make 1500000 microseconds; adding 999999 and dividing gives 2. Exactly 1 s
  // stays 1.
  return static_cast<long>((micros + 999999) / 1000000);
}

}  // namespace

// Makes a service's text fit for one line of a message: a line feed becomes \x0A. The backslash is
// escaped too, as \x5C, so an escape cannot be confused with text the service sent. The limit
// counts bytes read, and an escaped byte takes four in the result.
std::string serviceText(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (; i < text.size() && i < kMaxStatusTextBytes; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (i < text.size()) {
    // Never half a UTF-8 character before the mark.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // A cut inside E2 82 AC leaves E2 82: the loop drops 82 and this line E2. A complete
    // multi-byte character just before the cut goes the same way.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += " [...]";
  }
  return out;
}

namespace {

// "status N (name)", the service's texts and the failInfo bits named.
std::string statusText(std::string_view reply) {
  // Used only for a reply that was not granted. If OpenSSL cannot read it, the text is empty and
  // the refusal is reported without details.
  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  TsRespPtr r(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
  // A failed parse leaves entries in the thread's error queue, which a later caller could take for
  // its own.
  ERR_clear_error();
  const TS_STATUS_INFO* info = r ? TS_RESP_get_status_info(r.get()) : nullptr;
  if (!info) return {};
  static const char* const kStatus[] = {"granted",  "grantedWithMods",  "rejection",
                                        "waiting",  "revocationWarning", "revocationNotification"};
  const long code = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
  std::string out = "status " + std::to_string(code);
  // Status 2 reads "status 2 (rejection)". A number outside the table is shown without a name.
  if (code >= 0 && code < 6) out += std::string(" (") + kStatus[code] + ")";
  const STACK_OF(ASN1_UTF8STRING)* texts = TS_STATUS_INFO_get0_text(info);
  // The texts joined, read no further than what is shown.
  std::string said;
  // The count is -1 for a missing list, so the loop does not run.
  for (int i = 0; i < sk_ASN1_UTF8STRING_num(texts) && said.size() <= kMaxStatusTextBytes; ++i) {
    const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(texts, i);
    if (i) said += "; ";
    // Taken by length, as the string may hold a NUL. One byte beyond the limit is kept so that
    // serviceText sees the excess and adds its mark.
    said.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                std::min(static_cast<size_t>(ASN1_STRING_length(t)), kMaxStatusTextBytes + 1));
  }
  if (!said.empty()) out += ": " + serviceText(said);
  static const struct {
    int bit;
    const char* name;
  } kFail[] = {{TS_INFO_BAD_ALG, "badAlg"},
               {TS_INFO_BAD_REQUEST, "badRequest"},
               {TS_INFO_BAD_DATA_FORMAT, "badDataFormat"},
               {TS_INFO_TIME_NOT_AVAILABLE, "timeNotAvailable"},
               {TS_INFO_UNACCEPTED_POLICY, "unacceptedPolicy"},
               {TS_INFO_UNACCEPTED_EXTENSION, "unacceptedExtension"},
               {TS_INFO_ADD_INFO_NOT_AVAILABLE, "addInfoNotAvailable"},
               {TS_INFO_SYSTEM_FAILURE, "systemFailure"}};
  const ASN1_BIT_STRING* fail = TS_STATUS_INFO_get0_failure_info(info);
  // Set bits are joined as "badAlg,badRequest". A bit missing from the table is not mentioned.
  std::string names;
  for (const auto& f : kFail)
    if (fail && ASN1_BIT_STRING_get_bit(fail, f.bit)) names += (names.empty() ? "" : ",") + std::string(f.name);
  if (!names.empty()) out += "; failInfo " + names;
  return out;
}

}  // namespace

// digest is the binary hash that was sent, and an empty nonce or claimed time means there is none
// to compare. On a fault out.der stays empty.
ReplyFault checkReply(std::string_view reply, const char* algorithm, std::string_view digest,
                      Token& out, std::string_view nonce, std::optional<time_t> claimedSigningTime) {
  // Cleared first, so nothing from an earlier reply survives a fault.
  out = Token{};
  if (reply.empty() || reply.size() > kMaxReplyBytes) return ReplyFault::NotAReply;
  // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }
  der::Element resp;
  std::vector<der::Element> parts, status;
  // The outer SEQUENCE must fill the reply to its last byte and hold one or two elements, the
  // first being the status with its INTEGER.
  if (!der::read(reply, resp) || resp.tag != 0x30 || resp.whole.size() != reply.size() ||
      !der::children(resp, parts) || parts.empty() || parts.size() > 2 || parts[0].tag != 0x30 ||
      !der::children(parts[0], status) || status.empty() || status[0].tag != 0x02)
    return ReplyFault::NotAReply;
  const std::string_view code = status[0].content;
  // Only granted (0) and grantedWithMods (1) go on. A status of two or more content bytes is
  // refused too, since neither value needs more than one in DER.
  if (code.size() != 1 || (code[0] != 0 && code[0] != 1)) {
    out.status = statusText(reply);
    return ReplyFault::NotGranted;
  }
  if (parts.size() != 2) return ReplyFault::NoToken;
  // A view into reply, taken whole with its tag and length, because these exact bytes are what
  // gets verified and later stored.
  const std::string_view token = parts[1].whole;

  // The TSTInfo inside the token, read before anything costly is done.
  std::string contentType, tstInfo;
  bool hasContent = false;
  // The content must be present and of type id-ct-TSTInfo: a detached token has no imprint to
  // compare.
  if (!cms::encapsulated(token, contentType, tstInfo, hasContent) || !hasContent ||
      contentType != der::oid("1.2.840.113549.1.9.16.1.4"))
    return ReplyFault::NotAReply;
  const auto* p = reinterpret_cast<const unsigned char*>(tstInfo.data());
  TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tstInfo.size())));
  ERR_clear_error();
  // The pointer stops where parsing ended, so this also refuses bytes after the TSTInfo.
  if (!info || p != reinterpret_cast<const unsigned char*>(tstInfo.data()) + tstInfo.size())
    return ReplyFault::NotAReply;

  // Only these two spellings are known. Any other name, or null, gives NID_undef and ends as
  // WrongImprint.
  const int wanted = algorithm && std::strcmp(algorithm, "SHA1") == 0     ? NID_sha1
                     : algorithm && std::strcmp(algorithm, "SHA256") == 0 ? NID_sha256
                                                                          : NID_undef;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr);
  if (wanted == NID_undef || !imprint || !obj || OBJ_obj2nid(obj) != wanted ||
      !sameBytes(TS_MSG_IMPRINT_get_msg(imprint), digest))
    return ReplyFault::WrongImprint;
  if (!nonce.empty()) {
    const ASN1_INTEGER* n = TS_TST_INFO_get_nonce(info.get());
    std::string hex;
    for (unsigned char c : nonce) {
      static const char* const kHex = "0123456789ABCDEF";
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
    if (!n || integerHex(n) != hex) return ReplyFault::WrongNonce;
  }
  // Comes after the imprint and nonce, so that a stamp for something else is refused without the
  // cost of checking signatures and trust.
  const ReplyFault signer = signerFault(token, &out.reason);
  ERR_clear_error();
  if (signer != ReplyFault::None) return signer;
  // What the verifier would say of the token, in its words.
  const int32_t refusal = verifierRefusal(token, claimedSigningTime);
  if (refusal != verify::kNoError) {
    // The number follows the text, so the refusal can be matched with the verifier's own result.
    out.reason = std::string(verify::resultMessage(refusal)) + " (" + std::to_string(refusal) + ")";
    return ReplyFault::RefusedByVerifier;
  }
  if (TS_TST_INFO_get_version(info.get()) != 1) return ReplyFault::NotVersion1;
  const ASN1_GENERALIZEDTIME* when = TS_TST_INFO_get_time(info.get());
  // genTime as the verifier reads it (its fraction too).
  TimeValue genTimeValue;
  // A time the verifier could not read is refused here, so that a stamp is not attached only to
  // fail later.
  if (!vt::readTime(when, &genTimeValue, true)) return ReplyFault::NotAReply;
  const long long genTime = static_cast<long long>(genTimeValue.getSeconds());
  const long long now = static_cast<long long>(VerifyClock::now());
  const long long off = genTime > now ? genTime - now : now - genTime;
  // The token's accuracy widens the tolerance in both directions. With 1.5 s of accuracy, counted
  // as 2, a difference of 302 s passes and 303 s does not.
  if (off > kClockToleranceSeconds + accuracySeconds(info.get())) {
    out.reason = "genTime " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(when)),
                                          static_cast<size_t>(ASN1_STRING_length(when))) +
                 ", " + std::to_string(off) + " s dall'orologio locale";
    return ReplyFault::ClockSkew;
  }
  // The whole reply as OpenSSL reads a TimeStampResp.
  p = reinterpret_cast<const unsigned char*>(reply.data());
  TsRespPtr r(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
  ERR_clear_error();
  // The structure was read by the local DER reader above; here OpenSSL must also accept it and end
  // at the same last byte.
  if (!r || p != reinterpret_cast<const unsigned char*>(reply.data()) + reply.size())
    return ReplyFault::NotAReply;

  // Filled only after the last check. The bytes are copied, since token is a view into the
  // caller's reply.
  out.der.assign(token.data(), token.size());
  const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(info.get());
  if (t)
    out.genTime.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                       static_cast<size_t>(ASN1_STRING_length(t)));
  out.serialHex = integerHex(TS_TST_INFO_get_serial(info.get()));
  return ReplyFault::None;
}

ReplyFault checkBase64Reply(std::string_view text, const char* algorithm, std::string_view digest,
                            Token& out, std::string_view nonce, std::optional<time_t> claimedSigningTime) {
  // checkReply clears it again, but the early returns below never get that far.
  out = Token{};
  // Base64 takes 4 characters for 3 bytes; line ends come on top.
  if (text.empty() || text.size() > kMaxReplyBytes / 3 * 4 + kMaxReplyBytes / 32)
    return ReplyFault::NotAReply;
  std::string der;
  // The decoder may set the last error. The former value is put back, because callers set their
  // own from the fault returned.
  const int64_t keep = vtGetLastError();
  const int r =
      vtBufferToBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), der, "d");
  vtSetLastError(keep);
  if (r != 0) return ReplyFault::NotAReply;
  // The decoded bytes live only in this function, which is enough because checkReply copies what
  // it keeps.
  return checkReply(der, algorithm, digest, out, nonce, claimedSigningTime);
}

// The ClockSkew text spells out "5 minuti", so changing the constant must stop the build until the
// text is changed too.
static_assert(kClockToleranceSeconds == 5 * 60, "faultText(ClockSkew) names the tolerance");

const char* faultText(ReplyFault f) {
  switch (f) {
    case ReplyFault::None: return "risposta valida";
    case ReplyFault::NotAReply: return "la risposta non è un TimeStampResp";
    case ReplyFault::NotGranted: return "la marca temporale è stata rifiutata";
    case ReplyFault::NoToken: return "la risposta non contiene la marca temporale";
    case ReplyFault::WrongImprint: return "la marca temporale non riguarda l'impronta inviata";
    case ReplyFault::WrongNonce: return "il nonce della marca temporale non è quello inviato";
    case ReplyFault::BadSignature: return "la firma della marca temporale non è valida";
    case ReplyFault::NotTsaCertificate:
      return "il firmatario della marca temporale non è un'autorità di marcatura temporale "
             "(extendedKeyUsage timeStamping critico e unico)";
    case ReplyFault::Untrusted:
      return "il certificato dell'autorità di marcatura temporale non risale a una CA fidata";
    case ReplyFault::SignerNotNamed:
      return "la marca temporale non nomina il certificato che la firma (ESS signingCertificate)";
    case ReplyFault::RefusedByVerifier:
      return "il verificatore non accetta la marca temporale";
    case ReplyFault::NotVersion1:
      return "Marca Temporale non valida: la versione del TSTInfo non è 1";
    case ReplyFault::ClockSkew:
      return "Marca Temporale non valida: l'ora della marca dista dall'orologio locale più di "
             "5 minuti oltre la sua accuratezza";
  }
  // Reached only by a value outside the enumeration, and still gives the caller a valid string.
  return "";
}

// Separates a service that said no from a reply that cannot be used: NotGranted has its own code
// and the other faults share one.
int64_t faultCode(ReplyFault f) {
  return f == ReplyFault::NotGranted ? vt::err::kTimeStamp : vt::err::kTimeStampReply;
}

// The reason follows a colon and the service's status stands in brackets, as in "la marca
// temporale è stata rifiutata (status 2 (rejection))". Either is left out when empty.
std::string faultMessage(ReplyFault f, const Token& token) {
  std::string out = faultText(f);
  if (!token.reason.empty()) out += ": " + token.reason;
  if (!token.status.empty()) out += " (" + token.status + ")";
  return out;
}

}  // namespace vt::ts
