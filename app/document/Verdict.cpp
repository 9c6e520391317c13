// The one judge of a record's outcome and what it shows.
#include "Verdict.h"

#include "AppImages.h"
#include "Parser.h"
#include "RevocationCheck.h"

namespace verdict {

namespace {

// A record's outcome has no field of its own: the image name in "zevCheckImage" holds it. markOf()
// writes that name and of() reads it back, so the four names must stay distinct and both functions
// must agree on them.
const QString kValidMark = QStringLiteral("checkGreen.png");
const QString kNotValidMark = QStringLiteral("crossRed.png");

// The key's presence decides, whatever its value; a signature record given this key would get
// time-stamp words from give().
bool isStamp(const QVariantMap& r) { return r.contains(QStringLiteral("VerificaMarca")); }

}  // namespace

// "OK" wins even when `stateUnknown` is set; the match is exact, so an empty status is never
// valid.
Outcome ofStatus(const QString& status, bool stateUnknown) {
  if (status == QLatin1String("OK")) return Outcome::Valid;
  return stateUnknown ? Outcome::NotVerified : Outcome::NotValid;
}

// A missing or unrecognised mark falls through to NotValid, so a record counts as valid only when
// it carries the green tick.
Outcome of(const QVariantMap& r) {
  const QString mark = r.value(QStringLiteral("zevCheckImage")).toString();
  if (mark == kValidMark) return Outcome::Valid;
  if (mark == QLatin1String(RevocationCheck::kPendingImage)) return Outcome::Pending;
  if (mark == QLatin1String(kWarningImage)) return Outcome::NotVerified;
  return Outcome::NotValid;
}

QString markOf(Outcome o) {
  switch (o) {
    case Outcome::Valid:
      return kValidMark;
    case Outcome::Pending:
      return QString::fromLatin1(RevocationCheck::kPendingImage);
    case Outcome::NotVerified:
      return QString::fromLatin1(kWarningImage);
    case Outcome::NotValid:
      break;
  }
  return kNotValidMark;
}

QColor colourOf(Outcome o) {
  switch (o) {
    case Outcome::Valid:
      return QColor(20, 120, 40);
    case Outcome::Pending:
      return QColor(70, 70, 70);
    case Outcome::NotVerified:
      return QColor(150, 95, 0);
    case Outcome::NotValid:
      break;
  }
  return QColor(180, 30, 30);
}

// Mark and words change together here, so they cannot disagree. "ErrorMessage" and "StatoRevoca"
// are left to the callers.
void give(QVariantMap& r, Outcome o) {
  r[QStringLiteral("zevCheckImage")] = markOf(o);
  if (isStamp(r)) {
    const QString words = o == Outcome::Valid         ? QString::fromLatin1(Parser::kMarkOk)
                          : o == Outcome::Pending     ? QStringLiteral("Marcatura Temporale integra, revoca in verifica")
                          : o == Outcome::NotVerified ? QString::fromLatin1(Parser::kMarkNotVerified)
                                                      : QString::fromLatin1(Parser::kMarkKo);
    r[QStringLiteral("VerificaMarca")] = words;
    r[QStringLiteral("zevSignatureValidity")] = words;
    return;
  }
  // The default applies only when the key is missing, and is stored so that later readers find the
  // same kind.
  const QString kind = r.value(QStringLiteral("TipoFirma"), QStringLiteral("CAdES")).toString();
  r[QStringLiteral("TipoFirma")] = kind;
  switch (o) {
    case Outcome::Valid:
    case Outcome::NotValid:
      // "VerificaFirma" keeps the CAdES words for every kind; the lists
      // name the kind.
      r[QStringLiteral("VerificaFirma")] =
          QString::fromLatin1(o == Outcome::Valid ? Parser::kCadesOk : Parser::kCadesKo);
      r[QStringLiteral("zevSignatureValidity")] = Parser::signatureValidity(kind, o == Outcome::Valid);
      return;
    case Outcome::NotVerified:
      // As above, the CAdES words stay here: a PAdES record gets "Firma CAdES non verificata" in
      // this key and "Firma PAdES non verificata" in the next.
      r[QStringLiteral("VerificaFirma")] = QString::fromLatin1(Parser::kCadesNotVerified);
      r[QStringLiteral("zevSignatureValidity")] = QStringLiteral("Firma %1 non verificata").arg(kind);
      return;
    case Outcome::Pending:
      break;
  }
  // The signature's own result and that revocation is being checked,
  // never an "OK" for its signer.
  const QString words = QStringLiteral("Firma %1 integra, revoca in verifica").arg(kind);
  r[QStringLiteral("VerificaFirma")] = words;
  r[QStringLiteral("zevSignatureValidity")] = words;
}

// Works on its own copy of the list, which lets RevocationCheck::notChecked compare before and
// after to find the records changed. Records already NotValid or NotVerified keep their first
// reason.
QList<QVariantMap> notVerified(QList<QVariantMap> records, const QString& why) {
  for (QVariantMap& r : records) {
    const Outcome o = of(r);
    if (o != Outcome::Valid && o != Outcome::Pending) continue;
    give(r, Outcome::NotVerified);
    r[QStringLiteral("ErrorMessage")] = why;
  }
  return records;
}

QString doubt(const QVariantMap& r, const QString& shownName) {
  const Outcome o = of(r);
  if (o == Outcome::Valid || o == Outcome::Pending) return {};
  QString why = r.value(QStringLiteral("ErrorMessage")).toString();
  // Without a message, the sentence ends with the outcome's words, such as "Firma CAdES Non
  // Valida".
  if (why.isEmpty()) why = r.value(QStringLiteral("zevSignatureValidity")).toString();
  // Both arguments go in one arg() call, so a "%2" inside the name is not taken for a placeholder.
  return o == Outcome::NotVerified
             ? QStringLiteral("La firma di %1 non è stata verificata: %2").arg(shownName, why)
             : QStringLiteral("La firma di %1 non è valida: %2").arg(shownName, why);
}

}  // namespace verdict
