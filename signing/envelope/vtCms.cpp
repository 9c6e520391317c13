/*
 * Builds CMS signed data as DER strings, either a new envelope or an existing one with a further
 * signer, and fills OpenSSL's PKCS#7 signer structure from a ready signature. signerInfo collects
 * the signed attributes, hashes them and has the hash signed; its result then goes to
 * newSignedData or addSigner. parseSignedData checks the outer structure and gives views into the
 * input, on which addSigner and encapsulated work. The key id, the fixed signing time and the last
 * error live in the shared vt::state(), so the setters at the end must run before the signing they
 * affect.
 */
#include "vtCms.h"

#include <ctime>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "TimeValue.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtDer.h"
#include "vtLayer.h"

namespace vt::cms {

namespace {

// Given a null pointer, OpenSSL allocates the output itself, so the bytes are copied out and the
// buffer released with OPENSSL_free. An empty string is the only sign of failure.
std::string i2dString(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string issuerDer(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(cert), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The result is the whole INTEGER with tag and length, so it can be put straight after the issuer
// inside a SEQUENCE.
std::string serialDer(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// `value` must already be a complete DER element, as it becomes the one member of the SET.
std::string attribute(const char* oid, const std::string& value) {
  return der::seq(der::oid(oid) + der::set(value));
}

// The UTCTime a signingTime carries (RFC 5280 4.1.2.5.1, as the verifier
// reads it): YYMMDDHHMMSSZ of a date that exists.
bool validUtcTimeText(const std::string& t) {
  TimeValue v;
  // The length is tested first so that index 12 exists. It also refuses the 15-character form with
  // a four-digit year, such as 20500101120000Z.
  return t.size() == 13 && t[12] == 'Z' && v.parseUtcTime(t.c_str());
}

}  // namespace

std::string signingCertificateV2(X509* cert) {
  std::string certDer = i2dString(cert);
  std::string issuer = issuerDer(cert);
  std::string serial = serialDer(cert);
  if (certDer.empty() || issuer.empty() || serial.empty()) return {};
  unsigned char hash[32];
  unsigned int hlen = 0;
  if (!EVP_Digest(certDer.data(), certDer.size(), hash, &hlen, EVP_sha256(), nullptr) || hlen != 32)
    return {};
  // A GeneralNames with one directoryName, then the serial. The [4] tag wraps the whole Name
  // instead of replacing its tag, because Name is a CHOICE.
  std::string issuerSerial = der::seq(der::seq(der::tlv(0xA4, issuer)) + serial);
  std::string essCertId =
      der::seq(der::octets(std::string(reinterpret_cast<char*>(hash), 32)) + issuerSerial);
  // The inner SEQUENCE is the list of certificate ids, here just one; the outer one is the
  // attribute value that holds the list.
  std::string value = der::seq(der::seq(essCertId));
  return attribute(kOidSigningCertificateV2, value);
}

std::string signingTime() {
  auto& s = state();
  std::string text;
  uint8_t tag = 0x17;
  if (s.useSigningTimeText) {
    if (!validUtcTimeText(s.signingTimeText)) return {};
    text = s.signingTimeText;
  } else {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    const int year = tm.tm_year + 1900;
    // UTCTime has two year digits, which stand for 1950 to 2049. A clock in 2049 gives "49..."
    // under tag 0x17; from 2050 the text starts "2050..." and the tag becomes 0x18,
    // GeneralizedTime.
    if (year >= 1950 && year < 2050) {
      std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
    } else {
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
      tag = 0x18;
    }
    text = buf;
  }
  return attribute(kOidSigningTime, der::tlv(tag, text));
}

// The content digest is not signed directly: it goes into the messageDigest attribute, and the
// signature covers the SHA-256 of all the attributes together.
bool signerInfo(X509* cert, const unsigned char digest[32], std::string_view contentType,
                const std::string& signingTimeAttribute, std::string& out,
                size_t layoutSignatureLength) {
  auto& s = state();
  std::vector<std::string> attrs;
  attrs.push_back(attribute(kOidMessageDigest,
                            der::octets(std::string(reinterpret_cast<const char*>(digest), 32))));
  if (!contentType.empty()) attrs.push_back(attribute(kOidContentType, std::string(contentType)));
  if (!signingTimeAttribute.empty()) attrs.push_back(signingTimeAttribute);
  std::string scv2 = signingCertificateV2(cert);
  if (!scv2.empty()) attrs.push_back(scv2);

  // The signature covers the attributes as a DER SET; the envelope carries the
  // same bytes under the [0] tag.
  std::string signedSet = der::sortedSet(attrs);
  std::string signature;
  if (layoutSignatureLength > 0) {
    // A dry run for sizes: the SignerInfo comes out as long as the real one only if this length
    // equals that of the signature the key will make and the other arguments are the same.
    signature.assign(layoutSignatureLength, '\0');
  } else {
    unsigned char hash[32];
    unsigned int hlen = 0;
    if (!EVP_Digest(signedSet.data(), signedSet.size(), hash, &hlen, EVP_sha256(), nullptr)) {
      s.lastError = err::kHash;
      return false;
    }
    if (signHashFor(cert, s.signKeyId, hash, 32, signature, "SHA256") < 0) return false;
  }

  std::string issuer = issuerDer(cert), serial = serialDer(cert);
  if (issuer.empty() || serial.empty()) {
    s.lastError = err::kSignerInfoAdd;
    return false;
  }
  // Only the tag octet changes, from 0x31 to 0xA0, while length and content stay. A verifier that
  // puts 0x31 back therefore hashes exactly the bytes that were signed.
  std::string signedAttrs = signedSet;
  signedAttrs[0] = static_cast<char>(0xA0);
  // Version 1 goes with a signer named by issuer and serial number, as here.
  out = der::seq(der::integer(1) + der::seq(issuer + serial) + der::algorithm(kOidSha256) +
                 signedAttrs + der::algorithm(kOidRsaEncryption) + der::octets(signature));
  return true;
}

bool signerInfo(X509* cert, const unsigned char digest[32], std::string_view contentType,
                bool withSigningTime, std::string& out) {
  std::string time;
  if (withSigningTime) {
    time = signingTime();
    // The other overload reads an empty attribute as "none wanted", so a failed signing time has
    // to be caught here or the signature would be made without it.
    if (time.empty()) {
      state().lastError = err::kSignerInfoAdd;
      return false;
    }
  }
  return signerInfo(cert, digest, contentType, time, out, 0);
}

// The content itself is not needed, just its length: the caller writes exactly `contentLength`
// bytes between prefix and suffix, or none when detached, otherwise the lengths in the headers are
// wrong.
Envelope newSignedData(X509* cert, size_t contentLength, bool detached,
                       const std::string& signerInfoDer, const char* digestOid) {
  const std::string oidData = der::oid(kOidData);
  std::string encapPrefix;  // everything of encapContentInfo before the content
  size_t encapTotal = 0;    // its whole size including the content
  if (detached) {
    encapPrefix = der::seq(oidData);
    encapTotal = encapPrefix.size();
  } else {
    // Headers are made from the inside out, since the size of each depends on what it encloses.
    // For 200 content bytes: octet string header 3, [0] header 3 over 203, OID 11, so the body is
    // 217 and its own header 3. The prefix is then 20 bytes and the total 220.
    std::string octHdr = der::header(0x04, contentLength);
    std::string e0Hdr = der::header(0xA0, octHdr.size() + contentLength);
    size_t bodyLen = oidData.size() + e0Hdr.size() + octHdr.size() + contentLength;
    encapPrefix = der::header(0x30, bodyLen) + oidData + e0Hdr + octHdr;
    encapTotal = encapPrefix.size() + contentLength;
  }
  const std::string before = der::integer(1) + der::set(der::algorithm(digestOid));
  const std::string after = der::tlv(0xA0, i2dString(cert)) + der::set(signerInfoDer);
  const size_t sdLen = before.size() + encapTotal + after.size();
  const std::string sdHdr = der::header(0x30, sdLen);
  const std::string oidSd = der::oid(kOidSignedData);
  const std::string e0Hdr = der::header(0xA0, sdHdr.size() + sdLen);
  const size_t ciLen = oidSd.size() + e0Hdr.size() + sdHdr.size() + sdLen;
  Envelope env;
  env.prefix = der::header(0x30, ciLen) + oidSd + e0Hdr + sdHdr + before + encapPrefix;
  env.suffix = after;
  return env;
}

// On false the view may be partly filled and must not be used. On true `fields` has at least four
// entries, which the callers' indexing relies on.
bool parseSignedData(std::string_view existing, SignedDataView& v) {
  der::Element& ci = v.contentInfo;
  // The element has to span the whole input, so bytes after the ContentInfo make it fail.
  if (!der::read(existing, ci) || ci.tag != 0x30 || ci.whole.size() != existing.size())
    return false;
  std::vector<der::Element> top;
  if (!der::children(ci, top) || top.size() != 2) return false;
  if (top[0].tag != 0x06 || top[0].whole != der::oid(kOidSignedData)) return false;
  if (top[1].tag != 0xA0) return false;
  v.explicitContent = top[1];
  std::vector<der::Element> inner;
  if (!der::children(top[1], inner) || inner.size() != 1 || inner[0].tag != 0x30) return false;
  v.signedData = inner[0];
  if (!der::children(inner[0], v.fields)) return false;
  const auto& f = v.fields;
  if (f.size() < 4 || f[0].tag != 0x02 || f[1].tag != 0x31 || f[2].tag != 0x30 ||
      f.back().tag != 0x31)
    return false;
  // Between the content and the signerInfos only [0] and [1] may stand. With four fields neither
  // is present and the loop does not run.
  for (size_t i = 3; i + 1 < f.size(); ++i)
    if (f[i].tag != 0xA0 && f[i].tag != 0xA1) return false;
  return true;
}

namespace {

using Parsed = SignedDataView;

std::string concat(const std::vector<der::Element>& elements) {
  std::string out;
  for (const auto& e : elements) out.append(e.whole.data(), e.whole.size());
  return out;
}

}  // namespace

bool encapsulated(std::string_view existing, std::string& contentType, std::string& content,
                  bool& hasContent) {
  Parsed p;
  content.clear();
  if (!parseSignedData(existing, p)) return false;
  // Octets may arrive in several segments, which are joined here in order. On failure `content`
  // can hold the segments read so far.
  return encapsulated(p, contentType, hasContent, [&content](std::string_view segment) {
    content.append(segment.data(), segment.size());
    return true;
  });
}

bool encapsulated(const SignedDataView& p, std::string& contentType, bool& hasContent,
                  const std::function<bool(std::string_view)>& content) {
  std::vector<der::Element> encap;
  if (p.fields.size() < 3 || !der::children(p.fields[2], encap) || encap.empty() ||
      encap.size() > 2 || encap[0].tag != 0x06)
    return false;
  contentType.assign(encap[0].whole.data(), encap[0].whole.size());
  // The OID alone means a detached signature: that is a success with `hasContent` false, and the
  // callback is not called.
  hasContent = encap.size() == 2;
  if (hasContent) {
    std::vector<der::Element> wrapped;
    if (encap[1].tag != 0xA0 || !der::children(encap[1], wrapped) || wrapped.size() != 1 ||
        !der::octetString(wrapped[0], content))
      return false;
  }
  return true;
}

bool addSigner(std::string_view existing, X509* cert, const std::string& signerInfoDer,
               std::string& out) {
  Splice splice;
  if (!addSigner(existing, cert, signerInfoDer, splice)) return false;
  out = applySplice(existing, splice);
  return true;
}

// Existing algorithms, certificates, CRLs and signers are carried over byte for byte, but the
// headers around them are written anew with definite lengths. `out` holds offsets into `existing`,
// so it has to be applied to the same bytes.
bool addSigner(std::string_view existing, X509* cert, const std::string& signerInfoDer,
               Splice& out) {
  out.clear();
  Parsed p;
  if (!parseSignedData(existing, p)) return false;
  const auto& f = p.fields;

  // digestAlgorithms: SHA-256 added unless an entry with its OID is there.
  std::vector<der::Element> algs;
  if (!der::children(f[1], algs)) return false;
  const std::string sha256 = der::oid(kOidSha256);
  bool haveSha256 = false;
  for (const auto& a : algs) {
    std::vector<der::Element> parts;
    // Just the OID is compared, so an entry with NULL parameters and one without both count as
    // SHA-256.
    if (der::children(a, parts) && !parts.empty() && parts[0].whole == sha256) haveSha256 = true;
  }
  std::string algSet = concat(algs);
  if (!haveSha256) algSet += der::algorithm(kOidSha256);

  // certificates: ours added unless the same certificate is there.
  std::string certDer = i2dString(cert);
  std::string certs;
  bool haveCerts = false, haveOurs = false;
  std::string crls;
  for (size_t i = 3; i + 1 < f.size(); ++i) {
    if (f[i].tag == 0xA0) {
      std::vector<der::Element> list;
      if (!der::children(f[i], list)) return false;
      // Certificates are compared by their full encoding, so another certificate of the same
      // holder does not count as ours.
      for (const auto& c : list)
        if (c.whole == certDer) haveOurs = true;
      certs = concat(list);
      haveCerts = true;
    } else {
      // parseSignedData let through only [0] and [1] here, so this is the CRL field, kept whole
      // with its header.
      crls.append(f[i].whole.data(), f[i].whole.size());
    }
  }
  if (!haveOurs) certs += certDer;
  (void)haveCerts;

  std::vector<der::Element> signers;
  if (!der::children(f.back(), signers)) return false;
  std::string signerSet = concat(signers) + signerInfoDer;

  // SignedData: what comes before the encapsulated content, the content as
  // it stands in `existing`, what comes after it.
  const std::string before = std::string(f[0].whole) + der::set(algSet);
  const std::string_view encap = f[2].whole;
  const std::string after = der::tlv(0xA0, certs) + crls + der::set(signerSet);
  // The content enters the lengths by size alone; its bytes stay in `existing`.
  const size_t sdLength = before.size() + encap.size() + after.size();
  const std::string sdHeader = der::header(0x30, sdLength);
  const std::string explicitHeader = der::header(0xA0, sdHeader.size() + sdLength);
  const std::string oidSd = der::oid(kOidSignedData);
  const std::string ciHeader =
      der::header(0x30, oidSd.size() + explicitHeader.size() + sdHeader.size() + sdLength);
  Piece head, content, tail;
  head.fromOriginal = false;
  head.bytes = ciHeader + oidSd + explicitHeader + sdHeader + before;
  // The view points into `existing`, so the pointer difference is its offset there.
  content.offset = static_cast<size_t>(encap.data() - existing.data());
  content.length = encap.size();
  tail.fromOriginal = false;
  tail.bytes = after;
  out = {std::move(head), std::move(content), std::move(tail)};
  return true;
}

}  // namespace vt::cms

void vtSetOmitSigningTime(bool omit) { vt::state().omitSigningTime = omit; }

// Null clears the text. Cutting at 15 cannot turn a longer text into a valid one, because
// signingTime accepts exactly 13 characters. The text has no effect until vtUseSigningTimeText
// switches it on.
void vtSetSigningTimeText(const char* utcTime) {
  auto& s = vt::state();
  s.signingTimeText = utcTime ? std::string(utcTime).substr(0, 15) : std::string();
}

// When switched on with no valid text stored, signingTime returns empty and a signerInfo call that
// asks for a signing time fails, instead of falling back to the clock.
void vtUseSigningTimeText(bool use) { vt::state().useSigningTimeText = use; }

// The name, serial and signature are copied, so the caller keeps its own. On 0 `si` may be partly
// filled and should be discarded.
int vtSetSignerInfo(PKCS7_SIGNER_INFO* si, X509* cert, const EVP_MD* md,
                    const unsigned char* signature, size_t length) {
  if (!si || !cert || !md || !signature) return 0;
  if (!ASN1_INTEGER_set(si->version, 1)) return 0;
  if (!X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert))) return 0;
  // The certificate still owns its serial, so `si` gets a duplicate that it can free itself. If
  // duplication fails the field is left null, not dangling.
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
  if (!si->issuer_and_serial->serial) return 0;
  if (!X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr))
    return 0;
  // RIPEMD-160 is given the combined signature identifier; other digests get plain rsaEncryption,
  // with the hash named in digest_alg alone.
  int encNid = EVP_MD_get_type(md) == NID_ripemd160 ? NID_ripemd160WithRSA : NID_rsaEncryption;
  if (!X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(encNid), V_ASN1_NULL, nullptr)) return 0;
  // ASN1_STRING_set takes an int, and a negative length would make it measure the data as a C
  // string.
  if (length > static_cast<size_t>(INT32_MAX) ||
      !ASN1_STRING_set(si->enc_digest, signature, static_cast<int>(length)))
    return 0;
  return 1;
}
