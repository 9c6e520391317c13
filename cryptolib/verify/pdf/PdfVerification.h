// The worker of a signed PDF: every signature of the file, the newest
// first, each judged over the bytes as received against the whole file,
// each written as one "signer" element (a signature that cannot be judged
// is "KO" with its reason, never left out).
//
// A signature is "OK" only when its byte ranges are the whole file (the
// newest: the one whose ranges end last; white space may follow) or its
// whole revision (an earlier one, which a later signature of a checked
// form then covers) minus its own /Contents, and its /SubFilter's check
// passes: adbe.pkcs7.detached, adbe.pkcs7.sha1 and ETSI.CAdES.detached
// through the signer walk (PKCS#7 form for a version-1 signed data, CMS
// form otherwise), adbe.x509.rsa_sha1 here. MD5 (MD4, MD2) anywhere in a
// signed data is "Algoritmo di digest non implementato"; adbe.pkcs7.sha1
// binds the document by SHA-1 and passes the SHA-1 rule. Ranges laid out
// right that stop before the end of the file are walked, and a signer that
// passes ends in "Firma calcolata solo su una parte del documento"; so
// does a certification signature (DocMDP) whose permissions a later
// revision passes (/P 1: any revision; /P 2 and 3: one that changes what a
// page shows, PdfSignatureReader::laterChanges). Other forms (document
// time-stamps, unknown sub-filters) are "File di input con formato non
// conosciuto".
//
// Results: 255 when the file held signatures (the verdicts are in the
// document; *allVerified 255 only when every one is "OK"), 0 when it could
// not be read or held none ("errorMessage" and "status" under the current
// element).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <vector>

#include "PdfCoverage.h"
#include "SignerVerification.h"

class PdfSignatureReader;

namespace verify {

class VerificationEngine;

// The signer walks a PDF signature's signers go through (the signer walk
// of SignerVerification.h unless a caller hands others).
struct PdfSignerWalks {
  std::function<uint8_t(VerificationEngine&, const PKCS7SignerInfo&, const Countersigned*, bool cadesFlag,
                        bool envelopeRule)>
      pkcs7 = [](VerificationEngine& engine, const PKCS7SignerInfo& signer, const Countersigned* countersigned,
                 bool cadesFlag, bool envelopeRule) {
        return verifySigner(engine, signer, countersigned, cadesFlag, envelopeRule);
      };
  std::function<uint8_t(VerificationEngine&, const SignerInfo&, const Countersigned*)> cms =
      [](VerificationEngine& engine, const SignerInfo& signer, const Countersigned* countersigned) {
        return verifyCmsSigner(engine, signer, countersigned);
      };
};

// The document a newest signature extends: "<extractBase>-EXTRACTED.pdf".
std::string extractedPdfName(const std::string& extractBase);

// A "signedData" element ("filename", "filetype" "PDF file") under the
// current element. With an extraction base, the file as it was before the
// newest signature's revision is written to extractedPdfName(base) and
// named by attribute "content" on the element current after "signedData".
uint8_t verifyPdfFile(VerificationEngine& engine, const std::string& path, const std::string& extractBase,
                      uint8_t* allVerified = nullptr, const PdfSignerWalks& walks = {});
// The same over a descriptor the caller opened and keeps (path names the
// file in the document and the log): the file is never opened again by
// name, so what was judged is the file that was opened.
uint8_t verifyPdfDescriptor(VerificationEngine& engine, int fd, const std::string& path,
                            const std::string& extractBase, uint8_t* allVerified = nullptr,
                            const PdfSignerWalks& walks = {});

// The signatures of PDF bytes (a TSD's content) straight under the current
// element, without extraction. The bytes are read where they are, not
// copied: they stay unchanged during the call.
uint8_t verifyPdfBuffer(VerificationEngine& engine, const uint8_t* bytes, uint64_t n,
                        uint8_t* allVerified = nullptr, const PdfSignerWalks& walks = {});

// verifyPdfBuffer over bytes a reader has already read (readInPlace or
// readFile answered 255), for a caller that looks at the reader afterwards.
uint8_t verifyPdfRead(VerificationEngine& engine, PdfSignatureReader& reader, uint8_t* allVerified = nullptr,
                      const PdfSignerWalks& walks = {});

// What the structure of a PDF leaves of each of its signatures, as the
// worker judges it before any cryptography: the coverage of its ranges,
// narrowed to kShortOfEnd by a later revision its DocMDP permission, its
// FieldMDP locks or the rules of an approval signature do not allow. One
// entry per record, newest first; a writer compares the file before and
// after its revision with it.
struct PdfSignatureStanding {
  uint32_t index = 0;   // the reader's record
  uint64_t object = 0;  // its dictionary's object number
  uint8_t docMdp = 0;   // getDocMdpPermission
  bool judged = false;  // usable and of a form this verifier checks
  PdfCoverage coverage = PdfCoverage::kElsewhere;
  std::string why;      // the later change that narrowed it, in Italian, for the user
};
// asIfCovered: each signature judged as if a newer signature covered the
// whole file (what a signature appended to it would leave of them): every
// later revision is then judged against what each allows.
std::vector<PdfSignatureStanding> pdfSignatureStandings(PdfSignatureReader& reader, bool asIfCovered = false);

}  // namespace verify
