// Header and closing items of the verification result document.
#include "ResultDocument.h"

#include <cstring>
#include <string>

#include "CrlDownload.h"
#include "MessageTable.h"
#include "StoreCodes.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr const char* kReleaseDate = "22/10/2013";
// The expired-CRL failure keeps its own code and shows this entry's text.
constexpr int32_t kExpiredCrlCode = static_cast<int32_t>(kMessageBase) + 36;
constexpr int kExpiredCrlTextIndex = 107;

const char* onOff(bool on) { return on ? "abilitato" : "disabilitato"; }

const char* sha1Jul2011Text(uint8_t mode) {
  if (mode == 0) return "disabilitato";
  return mode == 1 ? "debole" : "forte";
}

const char* nestedText(uint8_t mode) {
  if (mode == 0) return "disabilitato";
  return mode == 1 ? "appiattito" : "annidato";
}

const char* downloadText(uint8_t mode) {
  switch (mode) {
    case 1: return "scarica una volta per sessione";
    case 2: return "scarica quando e' scaduta";
    case 3: return "scarica sempre dalla rete";
    case 4: return "usa solo quelle locali";
    default: return nullptr;
  }
}

}  // namespace

uint8_t writeResultHeader(XmlDocument* doc, const ResultHeaderOptions& o) {
  if (!doc || doc->gotoRoot()) return 0;
  if (!doc->openElement("aubade")) return 0;
  doc->setAttribute("release", kRelease);
  doc->setAttribute("releaseDate", kReleaseDate);
  doc->addComment("Orvo verification library: all rights reserved by its owners");
  doc->addComment("Written by the Orvo developers");
  doc->setAttribute("controlloCACRL", onOff(o.caCrlCheck));
  doc->setAttribute("controlloCRLPKCS7", onOff(o.crlCheckPkcs7));
  doc->setAttribute("controlloCRLTS", onOff(o.crlCheckTimeStamp));
  doc->setAttribute("controlloValidita", onOff(o.validityCheck));
  doc->setAttribute("controlloSigningCertificateAttr", onOff(o.signingCertificateCheck));
  doc->setAttribute("controlloSHA1Agosto2010", onOff(o.sha1Aug2010Check));
  doc->setAttribute("controlloSHA1Luglio2011", sha1Jul2011Text(o.sha1Jul2011Mode));
  doc->setAttribute("controlloFirmeAnnidiate", nestedText(o.nestedMode));
  const bool anyCrl = o.caCrlCheck || o.crlCheckPkcs7 || o.crlCheckTimeStamp;
  const char* download = downloadText(o.downloadMode);
  if (!o.serverMode && anyCrl && download) doc->setAttribute("downloadCRL", download);
  return 255;
}

const char* resultMessage(int32_t code) {
  if (code == kFileTooLarge || code == kFileBeyondBounds) return "File troppo grande per la verifica";
  if (code == kSignatureTooLarge) return "Firma troppo grande per la verifica: troppe Reference";
  if (code == kTooManySignatures) return "Troppe firme per la verifica";
  if (code == kChainTooLong) {
    static const std::string text =
        "Catena di certificazione troppo lunga per la verifica: piu' di " + std::to_string(kMaxChainCas) + " CA";
    return text.c_str();
  }
  if (code == kUnhandledTransform) return "Reference con Transform non gestita";
  if (code == kUnhandledAlgorithm) return "Algoritmo non gestito";
  if (code == kUnhandledKeyRetrieval) return "KeyInfo con RetrievalMethod non gestito";
  if (code == kMalformedSignature) return "XML Signature non conforme allo standard";
  if (code == kSignedDataVersion) return "Versione del SignedData non supportata";
  if (code == kSignatureAlgorithmNotTaken) return "Algoritmo di firma non supportato";
  if (code == static_cast<int32_t>(storecode::kCrlNotConforming)) return "CRL non conforme allo standard X.509";
  if (code == kTsaNotYetValid) return "Certificato di Marca non ancora valido";
  if (code == kCertificateNotCarried) return messageText(5125);  // "Certificato del Firmatario non trovato"
  if (code == kCaListNotRead) return messageText(storecode::kCaNotFound);
  if (code == kSignedContentBad) return messageText(kDocumentNotFound);
  if (code == kExpiredCrlCode) return messageAt(kExpiredCrlTextIndex);
  if (code == static_cast<int32_t>(storecode::kCrlUnreachable)) return messageText(storecode::kCrlNotObtained);
  if (code < 0) return kUnknownMessage;
  return messageText(static_cast<uint32_t>(code));
}

void writeOk(XmlDocument* doc) { doc->addTextElement("status", "OK"); }

namespace {
// The last noteCouldNotCheck, taken by the failure written next.
thread_local UnreachableCrl inputNote;
}  // namespace

void writeFailureText(XmlDocument* doc, const char* text) {
  inputNote = {};
  doc->addTextElement("errorMessage", text ? text : kUnknownMessage);
  doc->addTextElement("status", "KO");
}

namespace {

// Revocation data that gave no current state.
bool revocationNotHad(int32_t code) {
  switch (code) {
    case storecode::kCrlNotObtained:     // no CRL answered (no point, none usable)
    case storecode::kCrlUnreachable:     // not fetched: name, refusal, time-out, HTTP, LDAP
    case storecode::kCrlNotConforming:   // refused for its content
    case storecode::kCrlNotVerified:     // its signature does not verify
    case storecode::kCaKeyNotForCrl:     // signed by a key not for CRLs
    case storecode::kCrlCacheUnreadable:
    case storecode::kOcspUnavailable:
    case storecode::kOcspHttpError:
    case storecode::kOcspBadFormat:
    case storecode::kOcspError:
    case storecode::kOcspUnknown:
    case storecode::kOcspStale:
    case storecode::kOcspNotVerified:
    case kRevocationServerUnreachable:
      return true;
    default:
      return code == kExpiredCrlCode;  // past its nextUpdate: not current
  }
}

// What a check reads, not had.
bool inputNotHad(int32_t code) {
  switch (code) {
    case kDocumentNotFound:             // the signed document
    case kCertificateNotCarried:        // the time-stamp authority's certificate
    case storecode::kCaListUnreadable:  // the CA list
    case kCaListNotRead:
    case kFileTooLarge:                 // more than the verifier holds: nothing of it judged
      return true;
    default:
      return false;
  }
}

}  // namespace

bool couldNotCheck(int32_t code, bool revoked) {
  // A CRL or OCSP answer whose data says the certificate (or a CA of its
  // path) is revoked is believed however old: a revocation is never taken
  // back. Its being on hold is not kept past the answer's time.
  if (revoked) return false;
  return revocationNotHad(code) || inputNotHad(code);
}

void noteCouldNotCheck(const std::string& what, const std::string& cause) { inputNote = {what, cause}; }

void noteDocumentNotHad(const std::string& detachedPath) {
  if (detachedPath.empty())
    noteCouldNotCheck({}, "il file non contiene il documento firmato e nessun documento e' indicato");
  else
    noteCouldNotCheck(detachedPath, "documento non leggibile");
}

namespace {

void writeFailureWith(XmlDocument* doc, int32_t code, bool revoked, const char* text) {
  // A noteCouldNotCheck belongs to the failure written next, whatever it
  // is: it never names what a later one did not have.
  UnreachableCrl noted = std::move(inputNote);
  inputNote = {};
  if (!couldNotCheck(code, revoked)) return writeFailureText(doc, text);
  // A check not made: what was not had and why, beside the text (both
  // empty when nothing was noted). The revocation roads' note is of the
  // last path check.
  if (revocationNotHad(code)) noted = lastUnreachableCrl();
  doc->openElement("errorMessage");
  doc->setUtf8Attribute(kUnreachableUrlAttribute, noted.url.c_str());
  doc->setUtf8Attribute(kUnreachableCauseAttribute, noted.cause.c_str());
  doc->addText(text);
  doc->closeElement();
  doc->addTextElement("status", "KO");
}

}  // namespace

void writeFailure(XmlDocument* doc, int32_t code, bool revoked) {
  writeFailureWith(doc, code, revoked, resultMessage(code));
}

void writeFailureDetail(XmlDocument* doc, int32_t code, const std::string& detail) {
  const std::string text = std::string(resultMessage(code)) + ": " + detail;
  writeFailureWith(doc, code, false, text.c_str());
}

void turnOkToFailure(XmlDocument* doc, int32_t code) {
  doc->pushPosition();
  if (doc->findChild("status") == 255) {
    char* status = doc->getText();
    if (status && std::strcmp(status, "OK") == 0) {
      doc->insertTextElementBefore("errorMessage", resultMessage(code));
      doc->replaceText("KO");
    }
    xmlFreeText(status);
  }
  doc->popPositionTop();
}

void writeOutcome(XmlDocument* doc, int32_t code) {
  if (code == kNoError)
    writeOk(doc);
  else
    writeFailure(doc, code);
}

}  // namespace verify
