/*
 * Shows a signer's certificate as selectable text in a dialog. The constructor hands the DER bytes
 * to describe, which decodes the fields and formats dates and key usage through the other helpers;
 * the result is kept in the body label alone. installOn registers a callback that opens such a
 * dialog for the DER it receives. No trust is evaluated here.
 */
#include "CertificatePanel.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <string>

#include "CssmLayer.h"
#include "TimeValue.h"
#include "vtCrypto.h"

namespace {

// A certificate date ("YYYYMMDDhhmmss", UTC, as vtGetCertDate writes it)
// in local time, as the verification report shows dates; read back by the
// GeneralizedTime reader.
QString dateText(const char* d) {
  TimeValue t;
  // Only the full 14-digit form is accepted. The appended Z marks it as UTC: 20240131120000 is
  // shown as 31/01/2024 13:00:00 on a machine set to Italian time.
  if (std::strlen(d) != 14 || !t.parseGeneralizedTime((std::string(d) + "Z").c_str()))
    return QStringLiteral("non leggibile");
  const QDateTime utc = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t.getSeconds()), Qt::UTC);
  return QLocale(QLocale::Italian, QLocale::Italy)
      .toString(utc.toLocalTime(), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QString usageText(const unsigned char* der, long len) {
  unsigned char mode = 0;
  if (vtGetUsageMode(der, len, &mode) != 0) return QStringLiteral("non indicato");
  static const char* const kNames[] = {"firma digitale", "non ripudio",       "cifratura chiavi",
                                       "cifratura dati", "accordo di chiavi", "firma certificati",
                                       "firma CRL",      "solo cifratura"};
  QStringList names;
  // The highest bit goes with the first name, so kNames must keep this order: mode 0xA0 (0x80 and
  // 0x20) gives "firma digitale, cifratura chiavi".
  for (int bit = 0; bit < 8; ++bit)
    if (mode & (0x80 >> bit)) names << QString::fromUtf8(kNames[bit]);
  return names.isEmpty() ? QStringLiteral("nessuno") : names.join(QStringLiteral(", "));
}

QString describe(const QByteArray& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  const long len = static_cast<long>(der.size());
  char subject[2048], issuer[2048], from[32], to[32];
  std::string serial;
  // The calls stop at the first failure, so the buffers are read below only after all have
  // succeeded; one unreadable field replaces the whole description.
  if (der.isEmpty() || vtGetSubjectText(p, len, subject, sizeof subject) != 0 ||
      vtGetIssuerText(p, len, issuer, sizeof issuer) != 0 || vtGetSerialText(p, len, serial) != 0 ||
      vtGetCertDate(p, len, from, sizeof from, to, sizeof to) != 0)
    return QStringLiteral("Il certificato non è leggibile.");
  const QString fingerprint =
      QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':'))
          .toUpper();
  // One arg call substitutes all the values in a single pass, so a subject containing "%2" is
  // shown unchanged and not filled with the issuer.
  return QStringLiteral(
             "Titolare: %1\nEmesso da: %2\nNumero di serie: %3\nValido dal: %4\n"
             "Valido fino al: %5\nUso della chiave: %6\nImpronta SHA-256: %7")
      .arg(QString::fromUtf8(subject), QString::fromUtf8(issuer), QString::fromStdString(serial),
           dateText(from), dateText(to), usageText(p, len), fingerprint);
}

}  // namespace

CertificatePanel::CertificatePanel(const QByteArray& der, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Certificato del firmatario"));
  auto* title =
      new QLabel(QStringLiteral("Pannello di Trust del certificato del firmatario"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  body_ = new QLabel(describe(der), this);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body_->setWordWrap(true);
  auto* note = new QLabel(
      QStringLiteral("L'affidabilità del certificato è indicata dall'esito della verifica."), this);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("Chiudi"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title);
  layout->addWidget(body_);
  layout->addWidget(note);
  layout->addWidget(buttons);
  setMinimumWidth(520);
}

QString CertificatePanel::text() const { return body_->text(); }

void CertificatePanel::installOn(CssmLayer& cssm, QWidget* parent) {
  // The lambda keeps the bare parent pointer, so parent must still exist whenever the viewer is
  // called. exec blocks until the dialog is closed.
  cssm.setCertificateViewer([parent](const QByteArray& der) {
    CertificatePanel panel(der, parent);
    panel.exec();
  });
}
