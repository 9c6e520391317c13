/*
 * Reads signers out of parsed signed data and inserts bytes deep inside it, such as an unsigned
 * attribute, without rebuilding the rest. An Insertion names a place and the chain of elements
 * around it, outermost first; insertAll works out how much each of those grows and gives a Splice
 * of original runs, new headers and new bytes. applySplice turns that into the new file. Elements
 * are views, so the envelope must stay in memory, and all of them must point into the same buffer,
 * since positions are found by pointer difference.
 */
#include "vtCmsAttr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include <openssl/x509v3.h>

namespace vt::cms {

namespace {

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
    // A header 30 82 01 00 grown to 300 becomes 30 82 01 2C, still four octets. At 70000 two
    // length octets no longer suffice, and der::header writes a longer one.
    const size_t n = first & 0x7F;
    if (n >= sizeof(size_t) || (newLength >> (8 * n)) == 0) {
      std::string h(old.substr(0, 2));
      for (size_t i = n; i-- > 0;) h.push_back(static_cast<char>((newLength >> (8 * i)) & 0xFF));
      return h;
    }
  }
  return der::header(e.tag, newLength);
}

}  // namespace

// `original` must be the bytes the splice was made from: an offset past its end makes substr
// throw, and a run that is too long is silently cut short.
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

// The order is that of the file, and the position in `out` is the `signerIndex` the insertion
// functions take.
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
    // Found by tag, as the optional signedAttrs shift it: index 4 without them, 5 with them. 0x24
    // is the constructed form of an octet string.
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
      // Compared as encoded bytes, so the same name written with another string type does not
      // match.
      same = sid.whole == der::seq(body);
    }
    OPENSSL_free(name);
    OPENSSL_free(serial);
    return same;
  }
  // The signer is named by subject key identifier instead. A certificate without that extension
  // gives null and does not match.
  if (sid.tag == 0x80) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    return ski && static_cast<size_t>(ASN1_STRING_length(ski)) == sid.content.size() &&
           std::memcmp(ASN1_STRING_get0_data(ski), sid.content.data(), sid.content.size()) == 0;
  }
  return false;
}

bool unsignedAttributeInsertion(std::string_view envelope, const SignedDataView& view,
                                size_t signerIndex, std::string_view attributeDer, Insertion& out) {
  std::vector<der::Element> signers;
  if (!signerInfos(view, signers) || signerIndex >= signers.size()) return false;
  out.chain = {view.contentInfo, view.explicitContent, view.signedData, view.signerInfos(),
               signers[signerIndex]};
  std::vector<der::Element> fields;
  // Five fields are the least a SignerInfo has: version, signer id, digest algorithm, signature
  // algorithm and signature.
  if (!der::children(signers[signerIndex], fields) || fields.size() < 5) return false;
  out.bytes.assign(attributeDer.data(), attributeDer.size());
  // An existing [1] joins the chain and the attribute goes at the end of its content. Otherwise a
  // new [1] is made around it at the end of the SignerInfo: a 100-byte attribute then goes in as
  // 102 bytes.
  if (fields.back().tag == 0xA1)
    out.chain.push_back(fields.back());
  else
    out.bytes = der::tlv(0xA1, attributeDer);
  const der::Element& inner = out.chain.back();
  out.at = offsetIn(envelope, inner.content) + inner.content.size();
  return true;
}

bool appendUnsignedAttribute(std::string_view envelope, size_t signerIndex,
                             std::string_view attributeDer, Splice& out) {
  out.clear();
  SignedDataView view;
  Insertion insertion;
  return parseSignedData(envelope, view) &&
         unsignedAttributeInsertion(envelope, view, signerIndex, attributeDer, insertion) &&
         insertAll(envelope, {insertion}, out);
}

bool insertInto(std::string_view envelope, const std::vector<der::Element>& chain, size_t at,
                std::string_view inserted, Splice& out) {
  return insertAll(envelope, {Insertion{chain, at, std::string(inserted)}}, out);
}

// Chains may share elements, as two signers of one envelope do; these are merged so that each
// header is rewritten once with the sum of the growth. On false `out` may already hold some pieces
// and must not be applied.
bool insertAll(std::string_view envelope, const std::vector<Insertion>& insertions, Splice& out) {
  out.clear();
  // The elements of all chains, told apart by where they start.
  struct Node {
    der::Element e;
    size_t depth = 0, parent = SIZE_MAX;
    size_t growth = 0;  // new bytes inside the content, headers of inner elements included
    std::string header;
  };
  std::vector<Node> nodes;
  std::map<size_t, size_t> byStart;
  for (const auto& ins : insertions) {
    if (ins.chain.empty()) return false;
    const der::Element& inner = ins.chain.back();
    const size_t from = offsetIn(envelope, inner.content);
    // Both ends of the innermost content are allowed, so bytes can go before its first element or
    // after its last.
    if (ins.at < from || ins.at > from + inner.content.size()) return false;
    size_t parent = SIZE_MAX;
    for (size_t d = 0; d < ins.chain.size(); ++d) {
      const der::Element& e = ins.chain[d];
      const size_t start = offsetIn(envelope, e.whole);
      auto [it, fresh] = byStart.emplace(start, nodes.size());
      if (fresh) {
        nodes.push_back(Node{e, d, parent, 0, {}});
      } else {
        const Node& seen = nodes[it->second];
        // Chains that meet at one offset must agree on depth, parent and size there; otherwise
        // they do not describe the same tree.
        if (seen.depth != d || seen.parent != parent || seen.e.whole.size() != e.whole.size())
          return false;
      }
      parent = it->second;
    }
    nodes[parent].growth += ins.bytes.size();
  }
  // Innermost first: each element grows by what its content grew.
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return nodes[a].depth > nodes[b].depth; });
  for (size_t i : order) {
    Node& n = nodes[i];
    n.header = newHeader(n.e, n.e.content.size() + n.growth);
    const size_t oldHeader = offsetIn(n.e.whole, n.e.content);
    // A longer header counts as growth of the parent too. Putting 102 bytes into 200 turns 30 81
    // C8 into 30 82 01 2E, so the parent grows by 103. Going by depth makes a node's growth
    // complete before its header is made.
    if (n.parent != SIZE_MAX) nodes[n.parent].growth += n.growth + n.header.size() - oldHeader;
  }
  // In file order: a new header replaces the old one, an insertion goes in
  // before whatever starts where it is made.
  struct Event {
    size_t at;
    int kind;      // 0 insertion, 1 header
    size_t index;  // into insertions or nodes
  };
  std::vector<Event> events;
  for (size_t i = 0; i < insertions.size(); ++i) events.push_back({insertions[i].at, 0, i});
  for (const auto& [start, i] : byStart) events.push_back({start, 1, i});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // The end of one element is also where its next sibling starts, so the insertion has to come
    // before that sibling's header. Insertions at the same place keep the order they were given
    // in.
    return a.at != b.at ? a.at < b.at : a.kind < b.kind;
  });
  size_t pos = 0;
  for (const auto& ev : events) {
    if (ev.at < pos) return false;  // inside a header already replaced
    if (ev.at > pos) out.push_back(Piece{true, pos, ev.at - pos, {}});
    pos = ev.at;
    if (ev.kind == 0) {
      out.push_back(Piece{false, 0, 0, insertions[ev.index].bytes});
    } else {
      const Node& n = nodes[ev.index];
      out.push_back(Piece{false, 0, 0, n.header});
      // Only the old header is skipped; the content after it is copied by the following runs, up
      // to the next event.
      pos = offsetIn(envelope, n.e.content);
    }
  }
  if (pos < envelope.size()) out.push_back(Piece{true, pos, envelope.size() - pos, {}});
  return true;
}

}  // namespace vt::cms
