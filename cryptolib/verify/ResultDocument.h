// The verification result document: the header of a run (root "aubade"
// with the release and the state of every check) and the closing items of
// each result element ("errorMessage" and "status").
//
// Every result element ends with a "status" of "OK" or "KO"; a failure
// writes its message text as "errorMessage" first. Message codes are
// kMessageBase + index into the library's message table (MessageTable.h);
// kNoError means none. The element grammar is testing/verify/result.rng.
#pragma once

#include <cstdint>
#include <string>

class XmlDocument;

namespace verify {

// The release the result document and getRelease() name.
constexpr const char* kRelease = "3.3.15";

constexpr int32_t kNoError = -1;
// A file that cannot be read.
constexpr int32_t kUnreadable = 5122;  // "Non e' possibile leggere il file"
// A file larger than the road that verifies it can hold (its own text,
// outside the message table): nothing of it was judged.
constexpr int32_t kFileTooLarge = 5120 + 200;
// A file holding more than the verifier reads of one kind of item (more
// certificates, a longer text, a deeper nesting: the bound follows the
// text, kFileTooLarge's): refused, as no signed file is made so.
constexpr int32_t kFileBeyondBounds = 5120 + 226;
// A signature larger than the verifier takes (an XML SignedInfo with more
// References than it reads; its own text, outside the message table).
constexpr int32_t kSignatureTooLarge = 5120 + 201;
// Signatures past the number or the nesting the verifier reads (its own
// text, outside the message table; the bound follows it).
constexpr int32_t kTooManySignatures = 5120 + 202;
// What an XML signature asks that the verifier does not run, or a
// signature element that is not one of XML-DSig's form; each written with
// what it names (VerificationEngine::fail with a detail). Own texts,
// outside the message table.
constexpr int32_t kUnhandledTransform = 5120 + 210;     // a Transform it does not run
constexpr int32_t kUnhandledAlgorithm = 5120 + 211;     // a canonicalisation or signature method
constexpr int32_t kUnhandledKeyRetrieval = 5120 + 212;  // the key through a RetrievalMethod
constexpr int32_t kMalformedSignature = 5120 + 213;     // a Signature element out of its schema
// A signed data of a version this verifier does not read (its own text,
// outside the message table; the version follows it).
constexpr int32_t kSignedDataVersion = 5120 + 214;
// A signer's signature or key algorithm this verifier does not take (its
// own text, outside the message table; the algorithm follows it).
constexpr int32_t kSignatureAlgorithmNotTaken = 5120 + 215;
// A time-stamp authority's certificate not yet valid at the stamp's time
// (its own text, outside the message table).
constexpr int32_t kTsaNotYetValid = 5120 + 221;
// A certification path longer than the verifier walks (its own text,
// outside the message table, naming the bound).
constexpr int32_t kChainTooLong = 5120 + 222;
constexpr int kMaxChainCas = 8;
// What a check needs and could not be had, each shown with the text of the
// table code its failure had before (so stored documents and their readers
// see the same words), each its own code so that couldNotCheck tells it:
// the time-stamp authority's certificate not carried by the token (RFC 3161
// lets an authority leave it out: "Certificato del Firmatario non trovato";
// a CAdES signer's own certificate must be in its envelope, and one not
// found there stays 5125, not valid); an issuer looked for in
// a CA list that could not be read ("Certificato di CA non trovato", the
// list named by noteCouldNotCheck).
constexpr int32_t kCertificateNotCarried = 5120 + 223;
constexpr int32_t kCaListNotRead = 5120 + 224;
// The signed document neither carried nor given, or given and not
// readable ("Documento originale non trovato", the table's own code). With
// the same text, kSignedContentBad: the document was read and is not the
// one signed (one given that differs from the content the file carries, a
// PDF's byte ranges outside the file).
constexpr int32_t kDocumentNotFound = 5193;
constexpr int32_t kSignedContentBad = 5120 + 225;
// The largest envelope, token or container file held whole for decoding.
constexpr uint64_t kMaxHeldFile = 0xFFFFFFFFull - 64;

// The option states the header shows.
struct ResultHeaderOptions {
  bool caCrlCheck = true;
  bool crlCheckPkcs7 = true;
  bool crlCheckTimeStamp = true;
  bool validityCheck = true;
  bool signingCertificateCheck = true;
  bool sha1Aug2010Check = true;
  uint8_t sha1Jul2011Mode = 2;  // 0 off, 1 weak, other strong
  uint8_t nestedMode = 1;       // 0 off, 1 flattened, other nested
  bool serverMode = false;
  uint8_t downloadMode = 0;  // 1-4 shown in local mode with a CRL check on
};

// Makes the root "aubade" of an empty document, its attributes and the two
// comments, and leaves the root current. 0 when the document already has a
// root (nothing changes).
uint8_t writeResultHeader(XmlDocument* doc, const ResultHeaderOptions& options);

// The message text of a code as the document shows it: the table's text
// (an expired-CRL failure carries the text naming expired CRLs; a CRL
// refused for its content, storecode::kCrlNotConforming, its own);
// kUnknownMessage outside the table.
const char* resultMessage(int32_t code);

// "status" "OK" under the current element.
void writeOk(XmlDocument* doc);
// The one judge of what a failure means: whether a failure of that code is
// a check that could not be made ("could not verify", exit 2) rather than
// one that ran and failed ("not valid"). Could not be made:
// - revocation: no current, trustworthy revocation data was had: a CRL not
//   fetched (name not resolved, refused, time-out, silence, an HTTP or LDAP
//   error, no entry or no CRL in it), refused for its content, of another
//   CA, whose signature does not verify, partial, past its nextUpdate (kept
//   in the cache offline, or served so), no point to ask, a CRL cache that
//   could not be read; an OCSP answer that did not come or says nothing;
//   the revocation server not reached;
// - what the check reads: the signed document neither carried nor given
//   (a detached signature or TSD alone), a time-stamp authority's
//   certificate the token does not carry, a CA list that could not be read
//   (missing, a folder, unreadable, not a list), a file larger than the
//   verifier holds.
// Not among them, so "not valid": a document given that differs from the
// content carried, a CA list read that lacks the issuer, the bounds on what
// a file may hold (too many signatures, References or CAs in a path: the
// file is refused as no signed file is made so), an algorithm, transform
// or version not taken.
// `revoked`: the data did establish that the certificate, or a CA of its
// path, is revoked: that stays bad even in an answer past its time (a
// revocation is never taken back).
constexpr int32_t kRevocationServerUnreachable = 5174;  // "aubadeServer non e' raggiungibile"
bool couldNotCheck(int32_t code, bool revoked = false);
// The same judge by the name the revocation roads call it.
inline bool revocationUnknown(int32_t code, bool revoked = false) { return couldNotCheck(code, revoked); }
// What could not be had for the check failing next, and why (a CRL point,
// a file, a list): the failure's errorMessage names them. The revocation
// roads note theirs through noteUnreachableCrl (CrlDownload.h), the same
// note.
void noteCouldNotCheck(const std::string& what, const std::string& cause);
// noteCouldNotCheck for the signed document: not carried and none given
// (detachedPath empty), or the one given not read.
void noteDocumentNotHad(const std::string& detachedPath);

// "errorMessage" with the code's text, then "status" "KO". A failure
// couldNotCheck judges so also names, in the errorMessage's attributes,
// what could not be had (a CRL point, a file) and why, as noted last
// (noteCouldNotCheck): the summary reads "could not verify" from them, and
// so does the application's reader. The names stay those of the first such
// failures, a CRL's, which stored documents carry.
constexpr const char* kUnreachableUrlAttribute = "crlUrl";
constexpr const char* kUnreachableCauseAttribute = "crlCause";
void writeFailure(XmlDocument* doc, int32_t code, bool revoked = false);
// The same with what the failure is about named after the code's text
// ("TEXT: DETAIL").
void writeFailureDetail(XmlDocument* doc, int32_t code, const std::string& detail);
// The same with a text of the caller's (UTF-8).
void writeFailureText(XmlDocument* doc, const char* text);
// writeOk for kNoError, else writeFailure.
void writeOutcome(XmlDocument* doc, int32_t code);
// An element already written "OK" found failed later: the "status" child
// of the current element, when "OK", becomes "KO" with "errorMessage" (the
// code's text) before it; one already "KO" keeps its own reason. The
// current element stays current.
void turnOkToFailure(XmlDocument* doc, int32_t code);

}  // namespace verify
