// Reads the verifier's result document ("output.xml") into signer records:
// one per signer, countersigner and time-stamp (a signature's, or a file's
// own: a time-stamp file's, an m7m's, a TSD's), in document order.
// A record is a QVariantMap of text keys ("VerificaFirma", "VerificaMarca",
// "zevSignatureValidity", "zevCheckImage", "zevSignImage", "Firmatario",
// "zevFirmatario", "EnteCertificatore", "Stato", "Organizzazione",
// "UnitaOrganizzativa", "CodiceFiscale", "CodiceIdentificativo",
// "SerialNumber", "zevSerialNumber", "InizioValidita", "FineValidita",
// "ValiditaCertificato", "ErrorMessage", "Certificato", "DataFirma",
// "DataCrl", "DataSospensione", "Note", "TipoFirma" (a signature's kind:
// "CAdES", "PAdES" for a PDF's, "XAdES" for an XML file's; the lists name
// it in "zevSignatureValidity") and "ControlloRevoca": "abilitato"
// or "disabilitato" as the document's header says revocation was checked
// for signers or time-stamps); a key is missing when its item was. The
// error message is kept as written, apostrophes and all: it is shown.
//
// Every record starts not valid; only its own "status" of "OK" makes it
// valid. One whose failure the verifier judged to leave the revocation
// state unknown (its error names the point and cause) is not verified.
// Outcomes, their words and marks are the one judge's (Verdict.h). An
// item lands on the innermost signer, countersigner or time-stamp open
// around it; items outside them touch no record. A document
// that does not parse whole, or that is not the result of the file named,
// gives no records at all.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QString>
#include <QVariantMap>

class Parser {
 public:
  // Reads `path` (the result of verifying `verifiedFile`, compared with the
  // "filename" of the document's files; empty: not compared), judging
  // certificate validity at `now`.
  Parser(const QString& path, const QString& verifiedFile,
         const QDateTime& now = QDateTime::currentDateTimeUtc());
  // The same over the document's bytes.
  static Parser fromBytes(const QByteArray& xml, const QString& verifiedFile,
                          const QDateTime& now = QDateTime::currentDateTimeUtc());

  const QList<QVariantMap>& signers() const { return signers_; }
  // The top-level time-stamp of an m7m or TSD file (also listed among the
  // records): "status", "serial" (hex), "date" (as written); empty when
  // there is none.
  const QVariantMap& timeStamp() const { return timeStamp_; }
  // The kind the verifier judged the file ("filetype" of its first element:
  // "PKCS7 file", "CMS file", "M7M file", "TSD file", "XML file", "PDF
  // file"); empty when it judged none. The content it extracted
  // ("content"), empty when none.
  const QString& judgedKind() const { return kind_; }
  const QString& extractedContent() const { return content_; }
  // An XML file's signed documents, each in the file the verifier wrote
  // ("documentPart" of its "signedData"), in order; empty when none.
  const QStringList& documentParts() const { return documentParts_; }
  // Why the verifier could not read the file: the message it wrote for the
  // file itself, outside any signer or time-stamp; empty when none.
  const QString& fileError() const { return fileError_; }

  // Whether a certificate ending at `date` (UTCTime or GeneralizedTime) is
  // still valid at `now`: an end equal to now is. An unreadable date is not.
  static bool certificatoValidoPerScadenza(const QString& date, const QDateTime& now);
  // A time as the result document carries it, read by the verifier's own
  // reader (TimeValue::parseText): a UTCTime ("yyMMddHHmmssZ", years 50-99
  // are 19xx), a GeneralizedTime ("yyyyMMddHHmmss", optional fraction, "Z"
  // or "+hhmm"/"-hhmm") or an xs:dateTime (a XAdES signingTime); invalid
  // otherwise.
  static QDateTime dateFromText(const QString& text);
  // The date as the application writes every date (italianDateTime: local
  // time); empty when unreadable.
  static QString getDateFromString(const QString& text);
  // The name of a digest algorithm's object identifier.
  static QString getAlgorithm(const QString& oid);
  // A hexadecimal serial (sign kept) as decimal text of any length.
  static QString serialAsInteger(const QString& hex);
  // A hexadecimal serial as the application shows every serial: upper-case
  // digits, two for each byte of its value, no leading zero byte ("0A0B",
  // "00" for zero), sign kept; empty when it is not hexadecimal.
  static QString serialAsHex(const QString& hex);
  // A signature's outcome as the lists show it, by the kind of signature
  // ("CAdES", "PAdES", "XAdES": the record's "TipoFirma").
  static QString signatureValidity(const QString& kind, bool ok);

  static constexpr const char* kCadesOk = "Firma CAdES OK";
  static constexpr const char* kCadesKo = "Firma CAdES Non Valida";
  static constexpr const char* kPadesOk = "Firma PAdES OK";
  static constexpr const char* kPadesKo = "Firma PAdES Non Valida";
  static constexpr const char* kXadesOk = "Firma XAdES OK";
  static constexpr const char* kXadesKo = "Firma XAdES Non Valida";
  static constexpr const char* kMarkOk = "Marcatura Temporale OK";
  static constexpr const char* kMarkKo = "Marcatura Temporale Non Valida";
  // The words of a record the verifier could not verify (its revocation
  // state unknown: kRevocationUnknown); its mark is the warning sign.
  static constexpr const char* kCadesNotVerified = "Firma CAdES non verificata";
  static constexpr const char* kMarkNotVerified = "Marcatura Temporale non verificata";
  // The record's key present when the verifier judged its failure to leave
  // the state unknown (no current revocation data had): the point and the
  // cause it named ("http://...: tempo scaduto"), shown escaped; may be
  // empty.
  static constexpr const char* kRevocationUnknown = "RevocaNonDeterminata";

 private:
  Parser() = default;
  void parse(const QByteArray& xml, const QString& verifiedFile, const QDateTime& now);

  QList<QVariantMap> signers_;
  QVariantMap timeStamp_;
  QString kind_;
  QString content_;
  QStringList documentParts_;
  QString fileError_;
};
