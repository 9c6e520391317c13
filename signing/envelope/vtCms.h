// CMS signed data whose signer's key stays on the card.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "vtDer.h"

namespace vt::cms {

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";

// The signing-certificate-v2 attribute (one ESSCertIDv2, SHA-256 by default,
// with IssuerSerial) for the certificate. Empty when the issuer or serial
// cannot be encoded.
std::string signingCertificateV2(X509* cert);

// Signing time attribute for now (or the fixed text when it is switched on).
// Empty when the fixed text is not a valid UTCTime.
std::string signingTime();

// Builds the signed attributes for a content digest, has the card sign them
// with the layer's signing key id and returns the SignerInfo. `contentType` is
// the DER of the content type OBJECT IDENTIFIER, empty for a counter-signature
// (which carries no content type). False on failure (reason in the last
// error).
bool signerInfo(X509* cert, const unsigned char digest[32], std::string_view contentType,
                bool withSigningTime, std::string& out);
// The same with the signing time attribute (DER, empty for none) decided by
// the caller. With `layoutSignatureLength` > 0 the card is not asked: the
// signature is that many zero bytes, which gives the SignerInfo's exact size.
bool signerInfo(X509* cert, const unsigned char digest[32], std::string_view contentType,
                const std::string& signingTimeAttribute, std::string& out,
                size_t layoutSignatureLength);

// Pieces of a new SignedData ContentInfo around the content: the file is
// prefix + content + suffix (content absent when detached).
struct Envelope {
  std::string prefix;
  std::string suffix;
};
// `digestOid` is the one digest algorithm listed.
Envelope newSignedData(X509* cert, size_t contentLength, bool detached,
                       const std::string& signerInfoDer, const char* digestOid = kOidSha256);

// A new file described as runs of the old one and new bytes, so that a large
// file can be copied in pieces instead of being held whole.
struct Piece {
  bool fromOriginal = true;
  size_t offset = 0, length = 0;  // a run of the original
  std::string bytes;              // new bytes when !fromOriginal
};
using Splice = std::vector<Piece>;

// The new file as one string.
std::string applySplice(std::string_view original, const Splice& splice);
// Length of the new file.
size_t spliceLength(const Splice& splice);

// Adds a further signer to an existing signed data, leaving every byte of the
// existing signers as it was. False when `existing` is not signed data.
bool addSigner(std::string_view existing, X509* cert, const std::string& signerInfoDer,
               std::string& out);
// The same as runs of `existing` and new bytes: the encapsulated content is
// one run, never copied.
bool addSigner(std::string_view existing, X509* cert, const std::string& signerInfoDer,
               Splice& out);

// A SignedData ContentInfo read in place: the enclosing elements and the
// SignedData fields (version, digestAlgorithms, encapContentInfo, [0]
// certificates and [1] crls when present, signerInfos). Views into the input.
struct SignedDataView {
  der::Element contentInfo, explicitContent, signedData;
  std::vector<der::Element> fields;
  const der::Element& signerInfos() const { return fields.back(); }
};
// False when `existing` is not exactly one SignedData ContentInfo.
bool parseSignedData(std::string_view existing, SignedDataView& view);

// Reads the encapsulated content type (DER of the OID) and, when present, the
// content octets of signed data.
bool encapsulated(std::string_view existing, std::string& contentType, std::string& content,
                  bool& hasContent);
// The same over a signed data read in place: the content octets, when
// present, go to `content` segment by segment as views into the input.
bool encapsulated(const SignedDataView& view, std::string& contentType, bool& hasContent,
                  const std::function<bool(std::string_view)>& content);

}  // namespace vt::cms

// Fills a PKCS#7 signer info from a signature made elsewhere. 1, or 0 when an
// algorithm identifier cannot be set.
int vtSetSignerInfo(PKCS7_SIGNER_INFO* si, X509* cert, const EVP_MD* md,
                    const unsigned char* signature, size_t length);
