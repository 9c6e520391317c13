// The reader of the verifier's result document.
#include "Parser.h"

#include <cctype>

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QXmlStreamReader>

#include "AppLocale.h"
#include "AppLog.h"
#include "ResultDocument.h"
#include "ShownText.h"
#include "TimeValue.h"
#include "Utilities.h"
#include "Verdict.h"

namespace {

// An outside name for a label: escaped and cut by text::shownText, as the
// command line shows it.
// The result document carries what XML cannot in the escaped form
// (text::documentText): read back first, then shown.
QString shownName(const QString& raw) {
  const QByteArray utf8 = raw.toUtf8();
  return QString::fromStdString(text::shownText(
      text::fromDocumentText(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))),
      text::kMaxShownNameChars));
}

// Largest result document read: far beyond any real one.
constexpr qint64 kMaxDocumentBytes = 64 << 20;
// Deepest element nesting followed.
constexpr int kMaxDepth = 256;

enum class Kind { Signer, TimeStamp };

struct Open {
  int index;  // into the record list
  Kind kind;
  int depth;  // of its element
};

bool isPdfName(const QString& name) {
  return QFileInfo(name).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
}

// The kind of signature a file element holds: by the kind the verifier
// judged; by the name only when it judged none.
QString signatureKindOf(const QXmlStreamAttributes& attributes) {
  const QString kind = attributes.value(QLatin1String("filetype")).toString();
  if (kind == QLatin1String("PDF file") ||
      (kind.isEmpty() && isPdfName(attributes.value(QLatin1String("filename")).toString())))
    return QStringLiteral("PAdES");
  if (kind == QLatin1String("XML file")) return QStringLiteral("XAdES");
  return QStringLiteral("CAdES");
}

// A new record of a signature of `kind`, or of a time-stamp: not valid
// until its own "status" says otherwise.
QVariantMap newRecord(bool stamp, const QString& kind) {
  QVariantMap r;
  if (stamp)
    r["VerificaMarca"] = QString();
  else
    r["TipoFirma"] = kind;
  verdict::give(r, verdict::Outcome::NotValid);
  r["zevSignImage"] = stamp ? QStringLiteral("mark.icns") : QStringLiteral("sign1.png");
  return r;
}

}  // namespace

Parser::Parser(const QString& path, const QString& verifiedFile, const QDateTime& now) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxDocumentBytes) {
    qCInfo(lcApp, "result document %s cannot be read", qUtf8Printable(path));
    return;
  }
  parse(f.readAll(), verifiedFile, now);
}

QString Parser::signatureValidity(const QString& kind, bool ok) {
  if (kind == QLatin1String("PAdES")) return QString::fromLatin1(ok ? kPadesOk : kPadesKo);
  if (kind == QLatin1String("XAdES")) return QString::fromLatin1(ok ? kXadesOk : kXadesKo);
  return QString::fromLatin1(ok ? kCadesOk : kCadesKo);
}

Parser Parser::fromBytes(const QByteArray& xml, const QString& verifiedFile, const QDateTime& now) {
  Parser p;
  p.parse(xml, verifiedFile, now);
  return p;
}

void Parser::parse(const QByteArray& xml, const QString& verifiedFile, const QDateTime& now) {
  QXmlStreamReader reader(xml);
  QStringList path;
  QList<Open> open;
  QString text;
  QString signatureKind = QStringLiteral("CAdES");
  bool inCertificate = false;
  bool namesFile = false;
  bool otherFile = false;
  int stampDepth = -1;  // depth of a top-level "timeStamp"
  // A signed envelope inside a top-level "timeStamp" (a TSD's): its depth,
  // its own failure, and whether it gave a record.
  int envelopeDepth = -1;
  QString envelopeError, envelopeStatus;
  bool envelopeRecords = false;
  QString rawText;      // as written, for the error message
  QString crlSigners, crlStamps;

  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const QString name = reader.name().toString();
      if (path.size() >= kMaxDepth || (path.isEmpty() && name != QLatin1String("aubade"))) {
        reader.raiseError(QStringLiteral("not a result document"));
        break;
      }
      if (path.isEmpty()) {
        crlSigners = reader.attributes().value(QLatin1String("controlloCRLPKCS7")).toString();
        crlStamps = reader.attributes().value(QLatin1String("controlloCRLTS")).toString();
      }
      path.append(name);
      text.clear();
      rawText.clear();
      inCertificate = name == QLatin1String("certificate");
      const int depth = static_cast<int>(path.size());
      // The elements of a file: each top-level "signedData" or "timeStamp",
      // and the signed envelope a TSD holds, inside its token's element.
      const bool envelopeInStamp = depth == 3 && name == QLatin1String("signedData") &&
                                   path[1] == QLatin1String("timeStamp");
      if ((depth == 2 && (name == QLatin1String("signedData") || name == QLatin1String("timeStamp"))) ||
          envelopeInStamp) {
        const QString file = reader.attributes().value(QLatin1String("filename")).toString();
        // An element without a name (an m7m's own time-stamp after its
        // signedData, a TSD's token before its envelope) names no file:
        // another element must name this one.
        if (verifiedFile.isEmpty())
          namesFile = true;
        else if (!file.isEmpty())
          (file == verifiedFile ? namesFile : otherFile) = true;
        if (depth == 2 && name == QLatin1String("timeStamp")) stampDepth = depth;
        if (envelopeInStamp) {
          envelopeDepth = depth;
          envelopeError.clear();
          envelopeStatus.clear();
          envelopeRecords = false;
        }
        if (kind_.isEmpty())
          kind_ = reader.attributes().value(QLatin1String("filetype")).toString();
        if (content_.isEmpty())
          content_ = reader.attributes().value(QLatin1String("content")).toString();
      }
      // The signatures of a file are of the kind the verifier judged it.
      if (name == QLatin1String("signedData") && signatureKind == QLatin1String("CAdES"))
        signatureKind = signatureKindOf(reader.attributes());
      if (name == QLatin1String("signer") || name == QLatin1String("countersigner")) {
        if (envelopeDepth > 0) envelopeRecords = true;
        QVariantMap r = newRecord(false, signatureKind);
        if (!crlSigners.isEmpty()) r["ControlloRevoca"] = crlSigners;
        signers_.append(r);
        open.append({static_cast<int>(signers_.size()) - 1, Kind::Signer, depth});
      } else if (name == QLatin1String("signatureTimeStamp") ||
                 (depth == 2 && name == QLatin1String("timeStamp"))) {
        // A signature's time-stamp, or a file's own: a time-stamp file's,
        // an m7m's, a TSD's.
        QVariantMap r = newRecord(true, signatureKind);
        if (!crlStamps.isEmpty()) r["ControlloRevoca"] = crlStamps;
        signers_.append(r);
        open.append({static_cast<int>(signers_.size()) - 1, Kind::TimeStamp, depth});
      }
      // A failure the verifier judged to leave the state unknown (its
      // revocation data not had): where and why, for the "Revoca:" line.
      if (name == QLatin1String("errorMessage") && !open.isEmpty() && open.last().depth + 1 == depth &&
          reader.attributes().hasAttribute(QLatin1String(verify::kUnreachableUrlAttribute))) {
        // Both from outside (the URL is the certificate's): shown escaped.
        const QString url =
            shownName(reader.attributes().value(QLatin1String(verify::kUnreachableUrlAttribute)).toString());
        const QString cause =
            shownName(reader.attributes().value(QLatin1String(verify::kUnreachableCauseAttribute)).toString());
        signers_[open.last().index][kRevocationUnknown] =
            url.isEmpty() || cause.isEmpty() ? url + cause : url + QStringLiteral(": ") + cause;
      }
    } else if (token == QXmlStreamReader::Characters) {
      rawText += reader.text();
      text += inCertificate ? reader.text().toString()
                            : Utilities::removeSpaces(reader.text().toString());
    } else if (token == QXmlStreamReader::EndElement) {
      const QString name = path.takeLast();
      const int depth = static_cast<int>(path.size()) + 1;
      const QString parent = path.isEmpty() ? QString() : path.last();
      if (stampDepth > 0 && depth == stampDepth + 1) {
        if (name == QLatin1String("status")) timeStamp_["status"] = text;
        if (name == QLatin1String("timeStampSerial")) timeStamp_["serial"] = text;
        if (name == QLatin1String("timeStampDate")) timeStamp_["date"] = text;
      }
      if (envelopeDepth > 0 && depth == envelopeDepth + 1 &&
          (name == QLatin1String("errorMessage") || name == QLatin1String("status"))) {
        // The envelope's own failure, outside its signers.
        (name == QLatin1String("status") ? envelopeStatus : envelopeError) =
            name == QLatin1String("status") ? text : rawText.simplified();
      } else if (depth == 3 && parent == QLatin1String("signedData") && name == QLatin1String("documentPart")) {
        if (namesFile && !otherFile) documentParts_.append(rawText);
      } else if (!open.isEmpty() && open.last().depth == depth) {
        open.removeLast();
      } else if (!open.isEmpty()) {
        const Open& o = open.last();
        QVariantMap& r = signers_[o.index];
        const bool own = depth == o.depth + 1;  // a direct item of the record
        const bool stamp = o.kind == Kind::TimeStamp;
        const bool nameItem = depth == o.depth + 2;
        if (own && name == QLatin1String("status")) {
          // Not valid unless OK; not verified when the verifier named its
          // failure a revocation state it could not have.
          verdict::give(r, verdict::ofStatus(text, r.contains(kRevocationUnknown)));
        } else if (own && (name == QLatin1String("serial") ||
                           (stamp && name == QLatin1String("timeStampSerial")))) {
          r["SerialNumber"] = text;
          r["zevSerialNumber"] = serialAsInteger(text);
        } else if (nameItem && parent == QLatin1String("subject")) {
          // A name as the certificate carries it, shown escaped and cut by
          // the one writer of shown text; several CNs all shown.
          const QString shown = shownName(rawText);
          if (name == QLatin1String("C")) r["Stato"] = shown;
          if (name == QLatin1String("O")) r["Organizzazione"] = shown;
          if (name == QLatin1String("SER")) r["CodiceFiscale"] = shown;
          if (name == QLatin1String("DNQUALIF")) r["CodiceIdentificativo"] = shown;
          if (name == QLatin1String("OU") && stamp) r["UnitaOrganizzativa"] = shown;
          if (name == QLatin1String("CN")) {
            const QString before = r.value("Firmatario").toString();
            r["Firmatario"] = before.isEmpty() ? shown : before + QStringLiteral(", ") + shown;
            r["zevFirmatario"] = r["Firmatario"];
          }
        } else if (nameItem && parent == QLatin1String("issuer")) {
          if (name == QLatin1String("CN")) r["EnteCertificatore"] = shownName(rawText);
        } else if (own && name == QLatin1String("certNotBefore")) {
          r["InizioValidita"] = text;
        } else if (own && name == QLatin1String("certNotAfter")) {
          r["FineValidita"] = text;
          if (!certificatoValidoPerScadenza(text, now))
            r["ValiditaCertificato"] = QStringLiteral("Certificato CA non più attivo");
        } else if (own && name == QLatin1String("certificate")) {
          r["Certificato"] = text;
        } else if (!stamp && name == QLatin1String("signingTime") &&
                   (own || (nameItem && parent == QLatin1String("signedAttributes")))) {
          r["DataFirma"] = text;
        } else if (own && stamp && name == QLatin1String("timeStampDate")) {
          r["DataFirma"] = text;
        } else if (own && !stamp && name == QLatin1String("digestAlgorithm")) {
          r["Note"] = text;
        } else if (own && name == QLatin1String("crlThisUpdate")) {
          r["DataCrl"] = text;
        } else if (own && name == QLatin1String("crlHoldDate")) {
          r["DataSospensione"] = text;
        } else if (own && name == QLatin1String("errorMessage")) {
          r["ErrorMessage"] = r.contains("ValiditaCertificato")
                                  ? r["ValiditaCertificato"]
                                  : QVariant(rawText.simplified());
        }
      }
      if (open.isEmpty() && depth == 3 && name == QLatin1String("errorMessage") &&
          fileError_.isEmpty())
        fileError_ = rawText.simplified();
      if (depth == envelopeDepth) {
        // An envelope that gave no signer and failed: its failure is a
        // record of its own, never hidden behind the token's verdict.
        if (!envelopeRecords && envelopeStatus != QLatin1String("OK")) {
          QVariantMap r = newRecord(false, signatureKind);
          if (!envelopeError.isEmpty()) r["ErrorMessage"] = envelopeError;
          signers_.append(r);
        }
        envelopeDepth = -1;
      }
      if (depth == stampDepth) stampDepth = -1;
      text.clear();
      rawText.clear();
      inCertificate = false;
    }
  }
  if (reader.hasError() || !namesFile || otherFile) {
    if (reader.hasError())
      qCInfo(lcApp, "result document refused: %s", qUtf8Printable(reader.errorString()));
    else
      qCInfo(lcApp, "result document is not the result of %s", qUtf8Printable(verifiedFile));
    signers_.clear();
    timeStamp_.clear();
    kind_.clear();
    content_.clear();
    documentParts_.clear();
    fileError_.clear();
  }
}

QDateTime Parser::dateFromText(const QString& raw) {
  QString s = raw;
  s.remove(QLatin1Char(' '));
  const QByteArray text = s.toLatin1();
  TimeValue t;
  if (text.contains('\0') || !t.parseText(text.constData())) return {};
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t.getSeconds()), Qt::UTC);
}

bool Parser::certificatoValidoPerScadenza(const QString& date, const QDateTime& now) {
  const QDateTime end = dateFromText(date);
  if (!end.isValid()) {
    qCInfo(lcApp, "DATES ERROR %s, %s", qUtf8Printable(date),
           qUtf8Printable(now.toString(Qt::ISODate)));
    return false;
  }
  return now <= end;
}

QString Parser::getDateFromString(const QString& text) {
  const QDateTime d = dateFromText(text);
  return d.isValid() ? italianDateTime(d) : QString();
}

QString Parser::getAlgorithm(const QString& oid) {
  if (oid == QLatin1String("2.16.840.1.101.3.4.2.1")) return QStringLiteral("Firma Avanzata con SHA256");
  if (oid == QLatin1String("1.3.14.3.2.26")) return QStringLiteral("Firma con SHA1");
  return QStringLiteral("Algoritmo di Firma non riconosciuto");
}

QString Parser::serialAsInteger(const QString& hex) {
  QString s = hex;
  s.remove(QLatin1Char(' '));
  if (s.startsWith(QLatin1Char('-'))) {
    const QString n = Utilities::hexToInt(s.mid(1));
    return n.isEmpty() ? n : QLatin1Char('-') + n;
  }
  return Utilities::hexToInt(s);
}

QString Parser::serialAsHex(const QString& hex) {
  QString s = hex;
  s.remove(QLatin1Char(' '));
  const bool negative = s.startsWith(QLatin1Char('-'));
  if (negative) s.remove(0, 1);
  if (s.isEmpty()) return {};
  for (const QChar c : s)
    if (!isxdigit(c.toLatin1())) return {};
  s = s.toUpper();
  qsizetype zeros = 0;
  while (zeros < s.size() && s[zeros] == QLatin1Char('0')) ++zeros;
  s.remove(0, zeros);
  if (s.size() % 2) s.prepend(QLatin1Char('0'));
  if (s.isEmpty()) return QStringLiteral("00");
  return negative ? QLatin1Char('-') + s : s;
}
