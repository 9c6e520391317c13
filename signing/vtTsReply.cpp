/*
 * Decides whether a time-stamp reply belongs to the request that was sent, and hands out its token
 * only when it does. checkBase64Reply() decodes and passes on to checkReply(), which goes from
 * cheap to costly: outer structure, status, TSTInfo, imprint and nonce, then the token's signature
 * and a full parse by OpenSSL. The first step that fails names the fault, and the caller's Token
 * stays empty until the last one has passed.
 */
#include "vtTsReply.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "vtCrypto.h"
#include "vtCms.h"
#include "vtDer.h"
#include "vtOpenSsl.h"

namespace vt::ts {

namespace {

struct TstInfoFree {
  void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); }
};
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, TstInfoFree>;

// An absent number, or one that cannot be converted, gives an empty string.
std::string integerHex(const ASN1_INTEGER* i) {
  if (!i) return {};
  BnPtr bn(ASN1_INTEGER_to_BN(i, nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

// The lengths are compared first, so memcmp() stays inside both buffers and a shorter digest
// cannot match as a prefix.
bool sameBytes(const ASN1_STRING* s, std::string_view bytes) {
  return s && static_cast<size_t>(ASN1_STRING_length(s)) == bytes.size() &&
         std::memcmp(ASN1_STRING_get0_data(s), bytes.data(), bytes.size()) == 0;
}

// The token's signature against the certificate it carries.
bool signatureHolds(std::string_view token) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
  if (!cms) return false;
  StorePtr store(X509_STORE_new());
  if (!store) return false;
  // The store stays empty because CMS_NO_SIGNER_CERT_VERIFY leaves out the chain check. With no
  // detached content given, the signature is checked over the content inside the token, and
  // CMS_BINARY keeps that content from being converted as text.
  const int ok = CMS_verify(cms.get(), nullptr, store.get(), nullptr, nullptr,
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  // Failures leave entries in OpenSSL's error queue for this thread; emptied so that later code
  // does not take them for its own.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace

ReplyFault checkReply(std::string_view reply, const char* algorithm, std::string_view digest,
                      Token& out, std::string_view nonce) {
  out = Token{};
  if (reply.empty() || reply.size() > kMaxReplyBytes) return ReplyFault::NotAReply;
  // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }
  der::Element resp;
  std::vector<der::Element> parts, status;
  // Comparing whole.size() with the reply's size refuses bytes after the sequence. One child is
  // still allowed at this point, since a refusal carries a status and no token.
  if (!der::read(reply, resp) || resp.tag != 0x30 || resp.whole.size() != reply.size() ||
      !der::children(resp, parts) || parts.empty() || parts.size() > 2 || parts[0].tag != 0x30 ||
      !der::children(parts[0], status) || status.empty() || status[0].tag != 0x02)
    return ReplyFault::NotAReply;
  const std::string_view code = status[0].content;
  // Tested before the token is looked for, so a refusal without a token, say with status byte 2,
  // is reported as NotGranted and not as NoToken.
  if (code.size() != 1 || (code[0] != 0 && code[0] != 1)) return ReplyFault::NotGranted;
  if (parts.size() != 2) return ReplyFault::NoToken;
  const std::string_view token = parts[1].whole;

  // The TSTInfo inside the token, read before anything costly is done.
  std::string contentType, tstInfo;
  bool hasContent = false;
  // The OID is that of TSTInfo content; signed data of another type ends here, whether or not its
  // signature would hold.
  if (!cms::encapsulated(token, contentType, tstInfo, hasContent) || !hasContent ||
      contentType != der::oid("1.2.840.113549.1.9.16.1.4"))
    return ReplyFault::NotAReply;
  const auto* p = reinterpret_cast<const unsigned char*>(tstInfo.data());
  TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tstInfo.size())));
  ERR_clear_error();
  // d2i moves `p` past what it read, so a `p` short of the end means extra bytes after the
  // TSTInfo.
  if (!info || p != reinterpret_cast<const unsigned char*>(tstInfo.data()) + tstInfo.size())
    return ReplyFault::NotAReply;

  // The names are matched exactly, case included. A null or other name gives NID_undef, which ends
  // as WrongImprint below.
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
  // Comes after the comparisons, so a token made for another request is reported as such and costs
  // no signature check.
  if (!signatureHolds(token)) return ReplyFault::BadSignature;
  // The whole reply as OpenSSL reads a TimeStampResp.
  p = reinterpret_cast<const unsigned char*>(reply.data());
  // The outer structure was read with the der:: functions so far; OpenSSL must also accept it and
  // end at the same last byte.
  TsRespPtr r(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
  ERR_clear_error();
  if (!r || p != reinterpret_cast<const unsigned char*>(reply.data()) + reply.size())
    return ReplyFault::NotAReply;

  // `token` is a view into the caller's reply, so its bytes are copied to let the result outlive
  // that buffer.
  out.der.assign(token.data(), token.size());
  const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(info.get());
  if (t)
    out.genTime.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                       static_cast<size_t>(ASN1_STRING_length(t)));
  out.serialHex = integerHex(TS_TST_INFO_get_serial(info.get()));
  return ReplyFault::None;
}

ReplyFault checkBase64Reply(std::string_view text, const char* algorithm, std::string_view digest,
                            Token& out, std::string_view nonce) {
  out = Token{};
  // Base64 takes 4 characters for 3 bytes; line ends come on top.
  if (text.empty() || text.size() > kMaxReplyBytes / 3 * 4 + kMaxReplyBytes / 32)
    return ReplyFault::NotAReply;
  std::string der;
  // The decoder may change the last error. The caller's value is put back because the returned
  // fault is what reports the failure.
  const int64_t keep = vtGetLastError();
  // Called with "d" this decodes, despite the function's name: `text` is the Base64 and `der`
  // receives the bytes.
  const int r =
      vtBufferToBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), der, "d");
  vtSetLastError(keep);
  if (r != 0) return ReplyFault::NotAReply;
  return checkReply(der, algorithm, digest, out, nonce);
}

const char* faultText(ReplyFault f) {
  // There is no default case, so a compiler can warn about an enumerator without a text; the empty
  // string is left for values outside the enumeration.
  switch (f) {
    case ReplyFault::None: return "risposta valida";
    case ReplyFault::NotAReply: return "la risposta non è un TimeStampResp";
    case ReplyFault::NotGranted: return "la marca temporale è stata rifiutata";
    case ReplyFault::NoToken: return "la risposta non contiene la marca temporale";
    case ReplyFault::WrongImprint: return "la marca temporale non riguarda l'impronta inviata";
    case ReplyFault::WrongNonce: return "il nonce della marca temporale non è quello inviato";
    case ReplyFault::BadSignature: return "la firma della marca temporale non è valida";
  }
  return "";
}

}  // namespace vt::ts
