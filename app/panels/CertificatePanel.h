// A dialog that shows a signer's certificate: holder, issuer, serial number,
// validity, key usage and fingerprint. It gives no trust verdict: whether the
// certificate is trusted is the verifier's answer, shown elsewhere.
#pragma once

#include <QByteArray>
#include <QDialog>

class CssmLayer;
class QLabel;

class CertificatePanel : public QDialog {
  Q_OBJECT

 public:
  // `der` is the certificate's DER; text that does not decode is said so.
  explicit CertificatePanel(const QByteArray& der, QWidget* parent = nullptr);

  QString text() const;  // what the panel shows, as one text

  // Has showCertificateFirm() of `cssm` open this panel modally over `parent`.
  static void installOn(CssmLayer& cssm, QWidget* parent);

 private:
  QLabel* body_;
};
