// The pieces of the XML-signature verifier (XmlSignatureVerification.h):
// the elements of one ds:Signature found by namespace and place, the
// algorithm identifiers it may name, its References, what they cover, and
// its XAdES qualifying properties.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class XmlDocument;
class XmlNodeSet;

namespace verify {

class VerificationEngine;
struct CertificateEntry;

namespace xmlsig {

constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kXadesNs = "http://uri.etsi.org/01903/v1.3.2#";
constexpr const char* kFilter2Ns = "http://www.w3.org/2002/06/xmldsig-filter2";
constexpr const char* kExcC14nNs = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kXades141Ns = "http://uri.etsi.org/01903/v1.4.1#";
constexpr const char* kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";
// The start of the W3C's URIs.
inline const std::string kW3 = "http://www.w3.org/";

// Bounds of the work one file can ask for; beyond them the signature (or
// the file's remaining signatures) ends in "KO".
constexpr size_t kMaxSignatures = 16;          // top-level signatures of a file
constexpr size_t kMaxReferences = 64;          // References of one SignedInfo
constexpr size_t kMaxTransforms = 16;          // Transforms of one Reference
constexpr size_t kMaxKeyCertificates = 16;     // X509Certificates of one KeyInfo
constexpr int kMaxCounterSignatureDepth = 8;   // counter-signatures of counter-signatures
constexpr size_t kMaxCounterSignatures = 16;   // counter-signatures of one signature
constexpr size_t kMaxTimeStamps = 8;           // SignatureTimeStamps of one signature
constexpr size_t kMaxPrefixes = 64;            // prefixes of one InclusiveNamespaces PrefixList
constexpr size_t kMaxTransformedFile = 64u << 20;  // bytes of a referenced file that Transforms read
constexpr size_t kMaxKeptDocuments = 256u << 20;   // bytes of signed documents kept to be shown

// Message codes.
constexpr int32_t kSignerNotFound = 5125;      // "Certificato del Firmatario non trovato"
constexpr int32_t kDigestUnavailable = 5154;   // "Algoritmo di digest non implementato"
constexpr int32_t kStampInvalid = 5167;        // "Marca Temporale non valida"
constexpr int32_t kNotX509 = 5185;             // "Certificato del Firmatario non conforme ..."
constexpr int32_t kDigestMismatch = 5186;      // "Digest in authenticatedAttrs non corretto"
constexpr int32_t kSigningTimeFormat = 5194;   // "Data firma con formato non corretto"
constexpr int32_t kSignatureUnverified = 5200; // "Firma non verificata"
constexpr int32_t kEmptyData = 5202;           // "Digest calcolato su un documento vuoto"
constexpr int32_t kNotAllVerified = 5203;      // "Non tutte le Firme sono corrette"
constexpr int32_t kNotXml = 5204;              // "File non conforme allo standard XML"
constexpr int32_t kNoSignature = 5205;         // "Il file non contiene nessuna XML Signature"
constexpr int32_t kUnhandledUri = 5206;        // "Reference con URI non gestita"
constexpr int32_t kSigningCertificate = 5213;  // "L'attributo SigningCertificateV2 non identifica ..."
constexpr int32_t kUncovered = 5229;           // "Firma calcolata solo su una parte del documento"

constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";

// ---- elements by namespace and place
bool isElement(const xmlNode* n, const char* ns, const char* name);
// The element children of n in order; false when anything but white
// space, comments and elements stands among them.
bool elementChildren(const xmlNode* n, std::vector<xmlNode*>* out);
// The first element child of n named so, else null.
xmlNode* childElement(const xmlNode* n, const char* ns, const char* name);
bool hasAttribute(const xmlNode* n, const char* name);
std::string attribute(const xmlNode* n, const char* name);
std::string textOf(const xmlNode* n);
bool isBlank(const xmlChar* text);
// The Base64 text of an element (white space between characters allowed)
// decoded; false for anything else or nothing.
bool decodeBase64Text(const std::string& text, std::vector<uint8_t>* out);

// A text of the file (an algorithm URI, an expression) as a message names
// it: at most kMaxShownName bytes, cut at a character's start and then
// marked "...".
constexpr size_t kMaxShownName = 200;
std::string shownName(const std::string& text);

// ---- algorithm identifiers, compared whole
struct Canonicalisation {
  int mode = 0;  // libxml2's xmlC14NMode
  bool comments = false;
  std::vector<std::string> prefixes;  // exclusive C14N's InclusiveNamespaces PrefixList
};
std::optional<Canonicalisation> canonicalisationOf(const std::string& uri);
// The canonicalisation a CanonicalizationMethod or Transform element names
// by its Algorithm, with the PrefixList of its ec:InclusiveNamespaces child
// for exclusive C14N.
std::optional<Canonicalisation> canonicalisationAt(const xmlNode* method);
struct SignatureAlgorithm {
  const char* digest;     // dotted OID
  const char* signature;  // the device's signature algorithm
};
std::optional<SignatureAlgorithm> signatureAlgorithmOf(const std::string& uri);
// The dotted OID of a DigestMethod, else null.
const char* digestAlgorithmOf(const std::string& uri);

// ---- one signature
struct SignatureParts {
  xmlNode* signature = nullptr;
  xmlNode* signedInfo = nullptr;
  xmlNode* canonicalizationMethod = nullptr;
  xmlNode* signatureMethod = nullptr;
  std::vector<xmlNode*> references;
  xmlNode* signatureValue = nullptr;
  xmlNode* keyInfo = nullptr;  // may be null
  std::vector<xmlNode*> objects;
  xmlNode* qualifyingProperties = nullptr;  // the one of its Objects, or null
  std::string fault;  // with kMalformedSignature: what is out of form
};
// Schema order: SignedInfo, SignatureValue, KeyInfo (optional), Objects;
// SignedInfo: CanonicalizationMethod, SignatureMethod, References (at
// least one, at most kMaxReferences), each with Transforms (optional),
// DigestMethod and DigestValue; at most one QualifyingProperties. kNoError,
// kSignatureTooLarge (more than kMaxReferences References),
// kMalformedSignature (parts->fault names what is out of form), or
// kNoSignature when the element is no ds:Signature.
int32_t readSignatureParts(xmlNode* signature, SignatureParts* parts);

// ---- References
struct ReferenceOutcome {
  int32_t code = -1;                     // kNoError (-1) or the first failure
  std::string detail;                    // what the first failure names, if anything
  bool certificateCovered = false;        // KeyInfo or X509Data digested
  bool signedPropertiesTyped = true;     // no untyped reference over SignedProperties
  bool sha1 = false;                     // a SHA-1 DigestMethod
  std::unique_ptr<XmlNodeSet> covered;   // union of the node sets digested
  // The text nodes a Base64 transform decoded (part of covered): what they
  // show is the decoded octets.
  std::unique_ptr<XmlNodeSet> decoded;
  const xmlNode* signedProperties = nullptr;  // the whole of them signed by a typed Reference
  // The document the References sign: a Reference that selects something
  // besides the signature's own SignedInfo, SignatureValue, KeyInfo and
  // qualifying properties (and a counter-signature's parent value), or a
  // file. documents: the octets each such Reference of the file digested,
  // in order (canonical XML of its node set, or what its Base64 transform
  // decoded); a file's octets are not kept.
  bool documentReferenced = false;
  bool keepDocuments = false;     // set by the caller: documents wanted
  bool documentsDropped = false;  // more than kMaxKeptDocuments: none kept
  std::vector<std::string> documents;
};
// Whether every Reference names only what the verifier runs, read from
// the SignedInfo alone (nothing is dereferenced): a same-document URI or,
// with a folder, one naming a file in it (namesFile); transforms and
// digests it has. kNoError, else kUnhandledUri, kUnhandledTransform or
// kDigestUnavailable (*detail naming the transform or digest) for the
// first Reference that asks for more.
int32_t referencesRunnable(const SignatureParts& parts, const std::string* folder, std::string* detail);
// Each Reference in order, up to the first that fails (its code kept;
// the signed properties the References before it digested stay known);
// References with the same URI and the same Transforms (same-document
// ones) share one dereferencing and one run of their transforms.
// folder: the input's folder (null: no file may be read). parentValue: a
// counter-signature's parent SignatureValue, else null.
void checkReferences(VerificationEngine& engine, XmlDocument& doc, const SignatureParts& parts,
                     const std::string* folder, const xmlNode* parentValue, ReferenceOutcome* out);
// Whether what the file shows as its document is covered. Outside every
// ds:Signature each element (its name), attribute, non-blank text and
// processing instruction must be; only the root may stand unsigned when it
// is a bare container (no attributes) of signed elements, signatures,
// comments and white space. Inside a Signature nothing but what its
// References cover is document: its other Objects, its KeyInfo and its
// unsigned properties are never shown as it, so they leave it whole. A
// counter-signature (parentValue set) must cover its parent's
// SignatureValue. An element holding only text that a Reference decoded
// as Base64 (decoded) stands for the decoded octets, as a Base64 Object
// inside a Signature does: its name and attributes are no content.
bool coversDocument(const XmlNodeSet* covered, xmlDoc* doc, const xmlNode* parentValue,
                    const XmlNodeSet* decoded = nullptr);

// ---- file references
// Whether a URI names a file as digestFileReference reads it (its form
// only: the file is not looked at).
bool namesFile(const std::string& uri);
// The bytes of a reference to a file in folder: a scheme-less relative
// reference or "file:" (any case), percent-decoded, without "..", never
// through a symbolic link, a regular file; digested with the device's
// digest algorithm (set before). kNoError with *digest set, else the code.
int32_t digestFileReference(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                            std::vector<uint8_t>* digest, std::string* path);
// The same file's bytes, at most limit of them (a longer file: kUnhandledUri).
int32_t readFileReference(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                          size_t limit, std::string* bytes, std::string* path);

// ---- qualifying properties
// Whether an X509IssuerName text names the certificate's issuer: RFC 4514
// text (escapes, quotes, "+") with its RDNs in either order, compared as
// names under the RFC 5280 section 7.1 rule.
bool sameIssuerName(const std::string& text, const std::vector<uint8_t>& certificateDer);
// The signed properties' items under the current element
// ("signedAttributes"): SigningTime, and each signing-certificate
// property (SigningCertificate, SigningCertificateV2), which must name
// the signer. kNoError or the code; *sha1 set when the Cert naming it uses
// SHA-1, *named when a property names it, *signingTime to the instant the
// SigningTime names (a time without a zone read as UTC; left as it is
// when there is none, or when its year is not of four digits).
int32_t readSignedProperties(VerificationEngine& engine, const xmlNode* signedProperties,
                             const CertificateEntry& entry, bool* sha1, bool* named,
                             std::optional<time_t>* signingTime);
// Whether every signing-certificate property of the SignedProperties
// (SigningCertificate, SigningCertificateV2) names the certificate, as
// readSignedProperties judges it, writing nothing: kNoError (also when
// there is none; *present tells), else the code readSignedProperties
// would give.
int32_t signingCertificatesName(VerificationEngine& engine, const xmlNode* signedProperties,
                                const CertificateEntry& entry, bool* present);
// The signature time-stamps of the signature's own
// UnsignedSignatureProperties, each a "signatureTimeStamp" element over the
// canonical SignatureValue: 255 all verified, 0 one failed, 254 none; 1
// when one could not be read (the signer ends at once). Sets the
// engine's signature time-stamp time to the earliest verified one only
// when all verified. A stamp that the signer's claimed signing time
// contradicts (stampDatesSigner) is not valid.
uint8_t verifySignatureTimeStamps(VerificationEngine& engine, const xmlNode* qualifyingProperties,
                                  const std::string& canonicalValue, std::optional<time_t> claimedSigningTime);
// The UnsignedSignatureProperties of the qualifying properties, or null.
xmlNode* unsignedSignatureProperties(const xmlNode* qualifyingProperties);

}  // namespace xmlsig
}  // namespace verify
