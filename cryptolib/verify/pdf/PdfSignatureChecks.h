// The checks of one PDF signature by its form, for the PDF worker
// (PdfVerification.h). The reader's selected signature is usable, of a
// known form, and its ranges are laid out around its /Contents; coverage
// says whether they reach the end they must. Each writes the signature's
// "signer" element(s) under the current element. 255 valid, 0 not.
#pragma once

#include <cstdint>
#include <string>

#include "PdfCoverage.h"
#include "ResultDocument.h"

class PdfSignatureReader;

namespace verify {

class VerificationEngine;
struct PdfSignerWalks;

enum class PdfForm : uint8_t { kPkcs7Detached, kPkcs7Sha1, kCadesDetached, kRsaSha1, kUnknown };

PdfForm pdfFormOf(const PdfSignatureReader& reader);

// /Contents as one ContentInfo of signed data (then only 00).
uint8_t checkPdfEnvelopeSignature(VerificationEngine& engine, const PdfSignatureReader& reader, PdfForm form,
                                  PdfCoverage coverage, const PdfSignerWalks& walks);
// /Contents as one OCTET STRING, the certificate in /Cert.
uint8_t checkPdfRsaSha1Signature(VerificationEngine& engine, const PdfSignatureReader& reader,
                                 PdfCoverage coverage);

// A "signer" holding only the failure of code (also for a signature the
// verifier cannot judge), the detail after its text when given. 0.
uint8_t failPdfSignature(VerificationEngine& engine, int32_t code, const std::string& detail = "");
// The signer just written passed but its ranges leave later revisions
// uncovered: its "status" becomes "KO" with that reason.
void markPdfSignerUncovered(VerificationEngine& engine, const PdfSignatureReader& reader);
// The signer just written passed but a rule of the PDF form refuses it:
// its "status" becomes "KO" with the text of code.
void markPdfSignerFailed(VerificationEngine& engine, int32_t code);
// Logs what the revisions after the signature's ranges add (level 6).
void markPdfUncoveredLog(VerificationEngine& engine, const PdfSignatureReader& reader);

// The /M time of the selected signature, read as a PDF date
// (TimeValue::parsePdfDate); none when it is not in that form.
bool pdfSigningTime(const PdfSignatureReader& reader, long long* seconds);
// The selected signature's dictionary has an /M that does not read as a
// PDF date: the signing time it claims fails its rule (kPdfSigningTimeFormat).
bool pdfSigningTimeUnreadable(const PdfSignatureReader& reader);

constexpr int32_t kPdfUncovered = 5229;    // "Firma calcolata solo su una parte del documento"
constexpr int32_t kPdfSigningTimeFormat = 5194;  // "Data firma con formato non corretto"
constexpr int32_t kPdfNotPkcs7 = 5123;     // "Il file non contiene una busta PKCS#7"
constexpr int32_t kPdfNotSignedData = 5124;
constexpr int32_t kPdfUnknownForm = 5184;  // "File di input con formato non conosciuto"
constexpr int32_t kPdfNotX509 = 5185;
// Byte ranges outside the file: what the signature covers is not there
// ("Documento originale non trovato", the file itself at fault).
constexpr int32_t kPdfNoDocument = verify::kSignedContentBad;
constexpr int32_t kPdfNotPdf = 5207;       // "File non conforme allo standard PDF 1.4"
constexpr int32_t kPdfNoSignature = 5208;  // "Il file non contiene nessuna PDF Signature"
constexpr int32_t kPdfNotAllValid = 5203;  // "Non tutte le Firme sono corrette"
constexpr int32_t kPdfOutputFile = 5139;   // "Non e' possibile aprire il file di output"

}  // namespace verify
