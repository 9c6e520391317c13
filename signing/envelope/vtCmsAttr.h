// Unsigned attributes added to one signer of CMS signed data in place: every
// byte outside the new attribute stays as it was, apart from the lengths of
// the elements that enclose it (indefinite lengths stay indefinite, a long
// length form keeps its size while the new length fits).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "vtCms.h"
#include "vtDer.h"

namespace vt::cms {

constexpr const char* kOidTimeStampToken = "1.2.840.113549.1.9.16.2.14";

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET { value } }
// with one value given as its DER.
std::string attribute(const char* oid, std::string_view valueDer);

// The SignerInfo elements of signed data, in file order.
bool signerInfos(const SignedDataView& view, std::vector<der::Element>& out);
// The octets of a SignerInfo's signature value.
bool signatureValue(const der::Element& signerInfo, std::string& out);
// True when the SignerInfo's sid names `cert` (issuer and serial number, or
// subject key identifier).
bool signerIs(const der::Element& signerInfo, X509* cert);

// `bytes` to be put at offset `at` of an envelope, inside the content of the
// last element of `chain` (elements of the envelope, each inside the one
// before).
struct Insertion {
  std::vector<der::Element> chain;
  size_t at = 0;
  std::string bytes;
};

// Where `attributeDer` goes at the end of the unsigned attributes of signer
// `signerIndex` of `view` (read from `envelope`), with the [1] set when the
// signer has none. False when there is no such signer.
bool unsignedAttributeInsertion(std::string_view envelope, const SignedDataView& view,
                                size_t signerIndex, std::string_view attributeDer, Insertion& out);

// Appends `attributeDer` at the end of the unsigned attributes of signer
// `signerIndex` (creating the [1] set when the signer has none), never
// re-sorting what is there. False when `envelope` is not signed data or has
// no such signer.
bool appendUnsignedAttribute(std::string_view envelope, size_t signerIndex,
                             std::string_view attributeDer, Splice& out);

// `inserted` put at offset `at` of `envelope`, inside the content of the last
// element of `chain` (elements of `envelope`, each inside the one before);
// the lengths of all of them grow with it. False when `at` is not in that
// content.
bool insertInto(std::string_view envelope, const std::vector<der::Element>& chain, size_t at,
                std::string_view inserted, Splice& out);
// Several insertions made at once over the same bytes: each element of any
// chain grows by all that goes inside it, the others stay. Insertions at one
// offset keep their order. False when an insertion is not in the content of
// its chain's last element or the chains disagree on how their elements nest.
bool insertAll(std::string_view envelope, const std::vector<Insertion>& insertions, Splice& out);

}  // namespace vt::cms
