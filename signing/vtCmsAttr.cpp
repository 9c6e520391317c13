/*
 * Inserts bytes deep inside a signed CMS envelope without encoding it anew. The result is a
 * Splice, a list of pieces that either point into the original by offset or carry new bytes.
 * appendUnsignedAttribute finds the signer and gathers the elements around the insertion point,
 * insertInto works out their new headers and lays out the pieces, and applySplice joins them. The
 * offsets hold only for the envelope the splice was made from.
 */
#include "vtCmsAttr.h"

#include <cstring>

#include <openssl/x509v3.h>

namespace vt::cms {

namespace {

// Both views must look into the same buffer, with part starting no earlier than base, since this
// is plain pointer subtraction.
size_t offsetIn(std::string_view base, std::string_view part) {
  return static_cast<size_t>(part.data() - base.data());
}

// Tag and length octets of `e` for new content of `newLength` octets. An
// indefinite length stays as it is; a long form keeps its number of length
// octets while the length fits in them.
std::string newHeader(const der::Element& e, size_t newLength) {
  const std::string_view old = e.whole.substr(0, offsetIn(e.whole, e.content));
  if (e.indefinite) return std::string(old);
  const auto first = static_cast<uint8_t>(old[1]);
  if (first >= 0x80) {
    const size_t n = first & 0x7F;
    // The first test keeps the shift below the width of size_t. With 82 01 00, a new length of
    // 0x1234 gives 82 12 34, while 70000 needs three octets and falls through to a fresh header.
    if (n >= sizeof(size_t) || (newLength >> (8 * n)) == 0) {
      std::string h(old.substr(0, 2));
      for (size_t i = n; i-- > 0;) h.push_back(static_cast<char>((newLength >> (8 * i)) & 0xFF));
      return h;
    }
  }
  return der::header(e.tag, newLength);
}

}  // namespace

std::string applySplice(std::string_view original, const Splice& splice) {
  std::string out;
  out.reserve(spliceLength(splice));
  for (const auto& p : splice) {
    if (p.fromOriginal)
      out.append(original.substr(p.offset, p.length));
    else
      out += p.bytes;
  }
  return out;
}

size_t spliceLength(const Splice& splice) {
  size_t n = 0;
  for (const auto& p : splice) n += p.fromOriginal ? p.length : p.bytes.size();
  return n;
}

std::string attribute(const char* oid, std::string_view valueDer) {
  return der::seq(der::oid(oid) + der::set(valueDer));
}

// An empty set succeeds with no signers, so callers check their index themselves; out may be
// filled even on false.
bool signerInfos(const SignedDataView& view, std::vector<der::Element>& out) {
  if (!der::children(view.signerInfos(), out)) return false;
  for (const auto& s : out)
    if (s.tag != 0x30) return false;
  return true;
}

bool signatureValue(const der::Element& signerInfo, std::string& out) {
  std::vector<der::Element> f;
  if (!der::children(signerInfo, f)) return false;
  // version, sid, digestAlgorithm, [0] signedAttrs?, signatureAlgorithm, signature
  for (size_t i = 3; i < f.size(); ++i) {
    // An OCTET STRING may be primitive (04) or constructed (24); signed attributes and the
    // algorithm carry other tags, so the first match is the signature.
    if (f[i].tag == 0x04 || f[i].tag == 0x24) {
      out.clear();
      return der::octetString(f[i], out);
    }
  }
  return false;
}

bool signerIs(const der::Element& signerInfo, X509* cert) {
  std::vector<der::Element> f;
  if (!cert || !der::children(signerInfo, f) || f.size() < 2) return false;
  const der::Element& sid = f[1];
  if (sid.tag == 0x30) {
    unsigned char* name = nullptr;
    unsigned char* serial = nullptr;
    const int nl = i2d_X509_NAME(X509_get_issuer_name(cert), &name);
    const int sl = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serial);
    bool same = false;
    if (nl > 0 && sl > 0) {
      std::string body(reinterpret_cast<char*>(name), static_cast<size_t>(nl));
      body.append(reinterpret_cast<char*>(serial), static_cast<size_t>(sl));
      // The issuer and serial are compared as encoded bytes, so the same name in another encoding
      // does not match.
      same = sid.whole == der::seq(body);
    }
    OPENSSL_free(name);
    OPENSSL_free(serial);
    return same;
  }
  if (sid.tag == 0x80) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    return ski && static_cast<size_t>(ASN1_STRING_length(ski)) == sid.content.size() &&
           std::memcmp(ASN1_STRING_get0_data(ski), sid.content.data(), sid.content.size()) == 0;
  }
  return false;
}

bool appendUnsignedAttribute(std::string_view envelope, size_t signerIndex,
                             std::string_view attributeDer, Splice& out) {
  out.clear();
  SignedDataView view;
  if (!parseSignedData(envelope, view)) return false;
  std::vector<der::Element> signers;
  if (!signerInfos(view, signers) || signerIndex >= signers.size()) return false;
  std::vector<der::Element> chain = {view.contentInfo, view.explicitContent, view.signedData,
                                     view.signerInfos(), signers[signerIndex]};
  std::vector<der::Element> fields;
  // Five fields are the mandatory ones: version, sid, digest algorithm, signature algorithm and
  // signature.
  if (!der::children(signers[signerIndex], fields) || fields.size() < 5) return false;
  std::string inserted(attributeDer);
  // An existing [1] set is extended at its end and must grow too, so it joins the chain; otherwise
  // the attribute brings its own [1] wrapper.
  if (fields.back().tag == 0xA1)
    chain.push_back(fields.back());
  else
    inserted = der::tlv(0xA1, attributeDer);
  const der::Element& inner = chain.back();
  return insertInto(envelope, chain, offsetIn(envelope, inner.content) + inner.content.size(),
                    inserted, out);
}

// The chain runs from the outermost element to the innermost, each holding the next; `at` may be
// either end of the innermost content.
bool insertInto(std::string_view envelope, const std::vector<der::Element>& chain, size_t at,
                std::string_view inserted, Splice& out) {
  out.clear();
  if (chain.empty()) return false;
  const der::Element& inner = chain.back();
  if (at < offsetIn(envelope, inner.content) ||
      at > offsetIn(envelope, inner.content) + inner.content.size())
    return false;
  // Innermost first: each element grows by what its content grew.
  std::vector<std::string> headers(chain.size());
  size_t growth = inserted.size();
  for (size_t i = chain.size(); i-- > 0;) {
    const der::Element& e = chain[i];
    headers[i] = newHeader(e, e.content.size() + growth);
    const size_t oldHeader = offsetIn(e.whole, e.content);
    // A header that lengthens also enlarges its parents: 300 bytes put into 30 81 F0 make 540,
    // header 30 82 02 1C, so the parent grows by 301.
    growth += headers[i].size() - oldHeader;
  }
  size_t pos = 0;
  auto copyTo = [&](size_t end) {
    if (end > pos) out.push_back(Piece{true, pos, end - pos, {}});
    pos = end;
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    const der::Element& e = chain[i];
    copyTo(offsetIn(envelope, e.whole));
    out.push_back(Piece{false, 0, 0, headers[i]});
    // Skips the old header, whose replacement was just added; siblings before the next element are
    // copied by the next copyTo.
    pos = offsetIn(envelope, e.content);
  }
  copyTo(at);
  out.push_back(Piece{false, 0, 0, std::string(inserted)});
  copyTo(envelope.size());
  return true;
}

}  // namespace vt::cms
