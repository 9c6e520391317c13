#include "MyDocument.h"

#include <openssl/crypto.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <string>

#include "Alerts.h"
#include "AppDelegate.h"
#include "AppImages.h"
#include "AppLocale.h"
#include "AppLog.h"
#include "AppSettings.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "DettaglioVerifica.h"
#include "PdfPages.h"
#include "LocateSignPDF.h"
#include "OperazioneInCorso.h"
#include "ParametriMarcatura.h"
#include "Parser.h"
#include "SignUtilities.h"
#include "Utilities.h"
#include "FilePanels.h"
#include "Secrets.h"
#include "SigningSteps.h"
#include "Work.h"
#include "padesUtilities.h"

namespace {

const QStringList kTextType = {"txt", "sql", "rtf", "rtfd", "log"};
const QStringList kPdfType = {"pdf"};
const QStringList kImageType = {"tiff", "tif", "jpeg", "jpg", "gif", "png"};
const QStringList kHtmlType = {"html", "htm"};
const QStringList kCryptType = {"p7m", "P7M"};
const QStringList kMarkedType = {"m7m", "M7M"};
// The viewer page that shows nothing.
constexpr int kNoViewer = 5;

struct Item {
  const char* id;
  const char* label;
  const char* tip;
  const char* image;  // empty: the system's information icon
  void (MyDocument::*action)();
};

const Item kItems[] = {
    {"availableMarks", "Marche Disponibili", "Visualizza le Marche Temporali disponibili", "",
     &MyDocument::verifyTemporalMark},
    {"saveOrigin", "Salva Originale", "Salva il Documento Originale", "save.icns",
     &MyDocument::saveOrigin},
    {"signAndMarkPDF", "Firma e Marca PDF", "Firma e Marca un PDF", "signAndMark.png",
     &MyDocument::signMarkPDF},
    {"sign", "Firma", "Firma un Documento", "sign1.icns", &MyDocument::sign},
    {"mark", "Marca", "Marca un Documento", "mark.icns", &MyDocument::mark},
    {"signAndMark", "Firma e Marca", "Firma un Documento e lo Marca", "signAndMark.png",
     &MyDocument::signAndMark},
    {"signPDF", "Firma PDF", "Firma un PDF", "sign1.icns", &MyDocument::signPDF},
};

QString lastErr() { return lastSignError(); }

// A text of the layer's table under `code`, else the facade's last failure.
QString codeText(const CssmLayer& cssm, int code) {
  const QString t = cssm.errorMessages().value(QString::number(static_cast<unsigned>(code)));
  return t.isEmpty() ? lastErr() : t;
}

QString withoutP7m(QString name) {
  while (name.endsWith(QLatin1String(".p7m"), Qt::CaseInsensitive)) name.chop(4);
  return name;
}

}  // namespace

// A text browser that loads nothing from outside the page's own folder and
// follows no link: no network, no other local files.
class LocalBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  void showPage(const QString& file) {
    base_ = QFileInfo(file).absolutePath() + QLatin1Char('/');
    setSource(QUrl::fromLocalFile(file), QTextDocument::HtmlResource);
  }
  QVariant loadResource(int type, const QUrl& name) override {
    const QUrl url = QUrl::fromLocalFile(base_).resolved(name);
    if (base_.isEmpty() || !url.isLocalFile() ||
        !QFileInfo(url.toLocalFile()).absoluteFilePath().startsWith(base_))
      return {};
    return QTextBrowser::loadResource(type, url);
  }

 private:
  QString base_;
};

// ---- types and toolbar ----

QString MyDocument::typeForPath(const QString& path) {
  const QString ext = QFileInfo(path).suffix();
  const QString lower = ext.toLower();
  if (kPdfType.contains(lower)) return QStringLiteral("PdfType");
  if (kImageType.contains(lower)) return QStringLiteral("ImageType");
  if (kTextType.contains(lower)) return QStringLiteral("TextType");
  if (kHtmlType.contains(lower)) return QStringLiteral("HtmlType");
  if (kCryptType.contains(ext) || lower == QLatin1String("p7m")) return QStringLiteral("p7m");
  if (kMarkedType.contains(ext) || lower == QLatin1String("m7m")) return QStringLiteral("m7m");
  return QStringLiteral("otherType");
}

const QStringList& MyDocument::toolbarIdentifiers() {
  static const QStringList ids = [] {
    QStringList l;
    for (const Item& i : kItems) l.append(QString::fromLatin1(i.id));
    return l;
  }();
  return ids;
}

MyDocument::MyDocument(const QString& path, AppDelegate* app)
    : app_(app), path_(QFileInfo(path).absoluteFilePath()), type_(typeForPath(path)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("VTSCMyDocument"));
  setWindowTitle(QFileInfo(path_).fileName());
  resize(900, 700);

  viewers_ = new QStackedWidget(this);
  pdfView_ = new PdfPagesView(viewers_);
  viewers_->addWidget(pdfView_);
  image_ = new QLabel;
  image_->setAlignment(Qt::AlignCenter);
  auto* scroll = new QScrollArea;
  scroll->setWidget(image_);
  scroll->setWidgetResizable(true);
  viewers_->addWidget(scroll);
  text_ = new QPlainTextEdit;
  text_->setReadOnly(true);
  viewers_->addWidget(text_);
  icon_ = new QLabel;
  icon_->setAlignment(Qt::AlignCenter);
  viewers_->addWidget(icon_);
  html_ = new LocalBrowser;
  html_->setObjectName(QStringLiteral("htmlViewer"));
  html_->setOpenLinks(false);
  html_->setOpenExternalLinks(false);
  QFont f = html_->font();
  f.setPointSizeF(f.pointSizeF() * 0.75);
  html_->setFont(f);
  viewers_->addWidget(html_);
  viewers_->addWidget(new QWidget);  // nothing shown
  viewers_->setCurrentIndex(kNoViewer);

  signerBox_ = new QGroupBox(QStringLiteral("Firmatari"));
  signerBox_->setObjectName(QStringLiteral("signerBox"));
  current_ = new QLabel;
  signer_ = new QLabel;
  serial_ = new QLabel;
  validity_ = new QLabel;
  validity_->setWordWrap(true);
  checkImage_ = new QLabel;
  left_ = new QPushButton(QStringLiteral("<"));
  right_ = new QPushButton(QStringLiteral(">"));
  detail_ = new QPushButton(QStringLiteral("Dettaglio Verifica"));
  for (QLabel* l : {current_, signer_, serial_, validity_})
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  left_->setFixedWidth(32);
  right_->setFixedWidth(32);
  checkImage_->setFixedSize(24, 24);
  current_->setMinimumWidth(50);
  current_->setAlignment(Qt::AlignCenter);
  auto* box = new QGridLayout(signerBox_);
  auto* nav = new QHBoxLayout;
  nav->addWidget(left_);
  nav->addWidget(current_);
  nav->addWidget(right_);
  nav->addStretch();
  nav->addWidget(checkImage_);
  box->addLayout(nav, 0, 0, 1, 2);
  box->addWidget(new QLabel(QStringLiteral("Firmatario:")), 1, 0);
  box->addWidget(signer_, 1, 1);
  box->addWidget(new QLabel(QStringLiteral("Numero di serie:")), 2, 0);
  box->addWidget(serial_, 2, 1);
  box->addWidget(validity_, 3, 0, 1, 2);
  box->addWidget(detail_, 4, 0, 1, 2, Qt::AlignLeft);
  box->setColumnStretch(1, 1);
  signerBox_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  connect(left_, &QPushButton::clicked, this, &MyDocument::goLeft);
  connect(right_, &QPushButton::clicked, this, &MyDocument::goRight);
  connect(detail_, &QPushButton::clicked, this, &MyDocument::dettaglioVerifica);

  note_ = new QLabel;
  note_->setObjectName(QStringLiteral("verificationNote"));
  note_->setVisible(false);
  date_ = new QLabel;
  fullPath_ = new QLabel(path_);
  fullPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* head = new QHBoxLayout;
  head->addWidget(fullPath_, 1);
  head->addWidget(date_);
  layout->addLayout(head);
  layout->addWidget(note_);
  viewers_->setMinimumHeight(60);
  layout->addWidget(signerBox_);
  layout->addWidget(viewers_, 1);
  setCentralWidget(central);
  setupToolbar();
}

MyDocument::~MyDocument() {
  if (locateSignWindow_) locateSignWindow_->deleteLater();
}

void MyDocument::setupToolbar() {
  toolbar_ = new QToolBar(QStringLiteral("DocumentToolbar"), this);
  toolbar_->setObjectName(QStringLiteral("DocumentToolbar"));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  for (const Item& i : kItems) {
    const QIcon icon = *i.image ? QIcon(appImage(QString::fromLatin1(i.image)))
                                : style()->standardIcon(QStyle::SP_MessageBoxInformation);
    QAction* a = toolbar_->addAction(icon, QString::fromUtf8(i.label));
    a->setObjectName(QString::fromLatin1(i.id));
    a->setToolTip(QString::fromUtf8(i.tip));
    a->setIconText(QString::fromUtf8(i.label));
    // Reached with Tab like any other control of the window.
    if (QWidget* button = toolbar_->widgetForAction(a)) button->setFocusPolicy(Qt::TabFocus);
  }
  addToolBar(toolbar_);
  updateEnabledItemsDisable({});
}

QAction* MyDocument::toolbarItem(const QString& identifier) const {
  for (QAction* a : toolbar_->actions())
    if (a->objectName() == identifier) return a;
  return nullptr;
}

void MyDocument::updateEnabledItemsDisable(const QStringList& identifiers) {
  for (const Item& i : kItems) {
    QAction* a = toolbarItem(QString::fromLatin1(i.id));
    a->disconnect(this);
    const bool off = identifiers.contains(a->objectName());
    a->setEnabled(!off);
    if (!off) connect(a, &QAction::triggered, this, i.action);
  }
}

// ---- load ----

void MyDocument::load() {
  const QFileInfo info(path_);
  date_->setText(italianLocale().toString(info.lastModified(), QLocale::ShortFormat));
  isCrypted_ = false;
  updateEnabledItemsDisable({});
  QStringList disabled = {QStringLiteral("signAndMarkPDF"), QStringLiteral("signPDF")};

  isSigned_ = verifySignedFile(path_);
  signerBox_->setVisible(isSigned_);
  if (!isSigned_ && (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m"))) {
    note_->setText(QStringLiteral("Impossibile verificare il file: nessuna firma verificata"));
    note_->setVisible(true);
  }

  const QString ext = info.suffix().toLower();
  if (type_ == QLatin1String("PdfType")) {
    disabled.removeAll(QStringLiteral("signPDF"));
    disabled.removeAll(QStringLiteral("signAndMarkPDF"));
    disabled.append(QStringLiteral("saveOrigin"));
    showContent(path_, ext);
  } else if (type_ == QLatin1String("ImageType") || type_ == QLatin1String("TextType") ||
             type_ == QLatin1String("HtmlType") || type_ == QLatin1String("otherType")) {
    showContent(path_, type_ == QLatin1String("otherType") ? QString() : ext);
  } else if (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m")) {
    QString name;
    if (type_ == QLatin1String("p7m")) {
      isCrypted_ = true;
      updateEnabledItemsDisable(disabled);
      name = withoutP7m(info.completeBaseName() + QLatin1Char('.') + info.suffix());
      name = withoutP7m(QFileInfo(name).fileName());
      fileNameSource_ = keepExtracted(name);
    } else if (!openMarked(disabled)) {
      updateEnabledItemsDisable(disabled);
      return;
    }
    const QString contentExt = QFileInfo(fileNameSource_).suffix().toLower();
    if (!kImageType.contains(contentExt) && !kPdfType.contains(contentExt) &&
        !kTextType.contains(contentExt) && !kHtmlType.contains(contentExt))
      return;  // no viewer; the items stay as set at the start
    showContent(fileNameSource_, contentExt);
  } else {
    return;
  }
  updateEnabledItemsDisable(disabled);
}

bool MyDocument::verifySignedFile(const QString& file) {
  int answer = 0;
  QList<QVariantMap> records;
  QVariantMap stamp;
  offGui([&] {
    answer = SignUtilities::verifyCryptedFile(file.toStdString(), false);
    if (answer == 0) return;
    const Parser p(QString::fromStdString(SignUtilities::tempFolder()) +
                       QStringLiteral("output.xml"),
                   file);
    records = p.signers();
    stamp = p.timeStamp();
  });
  stamp_ = stamp;
  if (answer == 0 || records.isEmpty()) return false;
  signers_ = records;
  index_ = 0;
  fillInfoFirmatariBox();
  return true;
}

QString MyDocument::keepExtracted(const QString& name) {
  if (!folder_) {
    folder_ = std::make_unique<QTemporaryDir>(
        QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("doc-XXXXXX"));
  }
  const QString from = QString::fromStdString(SignUtilities::tempFolder()) + name;
  const QString to = folder_->filePath(name);
  QFile::remove(to);
  if (QFileInfo::exists(from) && !QFile::rename(from, to))
    qCInfo(lcApp, "the signed content %s cannot be kept", qUtf8Printable(name));
  return to;
}

bool MyDocument::openMarked(QStringList& disabled) {
  if (!folder_) {
    folder_ = std::make_unique<QTemporaryDir>(
        QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("doc-XXXXXX"));
  }
  const QString base = QFileInfo(path_).completeBaseName();
  const QString p7m = QStringLiteral("%1/%2.p7m").arg(folder_->path(), base);
  fileNameSource_ = QStringLiteral("%1/%2").arg(folder_->path(), base);
  // "Verifica temporale riuscita" rests on the verifier's own OK record of
  // this file's time-stamp, never on the service's answer alone: the
  // service's date and serial must be that record's.
  const bool stampOk = stamp_.value("status").toString() == QLatin1String("OK");
  QString message;
  int checked = -1;
  QDateTime markDate;
  QString markSerial;
  offGuiWithLayer([&](CssmLayer& cssm) {
    qCInfo(lcApp, "MIMEUnpack: %s p7m: %s", qUtf8Printable(path_), qUtf8Printable(p7m));
    if (cssm.MIMEUnpack(path_, p7m) != 0) {
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
      return;
    }
    qCInfo(lcApp, "adesso verifico %s %s", qUtf8Printable(p7m), qUtf8Printable(fileNameSource_));
    if (cssm.verify(p7m, fileNameSource_) != 0 || !cssm.verified())
      message = QStringLiteral("ERR: Errore di verifica del file marcato");
    else if (cssm.getCertificateInfo(p7m) != 0)
      message = QStringLiteral("ERR: Errore di verifica certificati");
    else if (cssm.digest(p7m) != 0)
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
    if (!message.isEmpty() || !stampOk) return;
    checked = cssm.verificaHash(cssm.serviceUrl());
    markDate = cssm.markDate();
    markSerial = cssm.markSerialNumber();
  });
  if (!message.isEmpty()) {
    showAlert(this, QStringLiteral("Errore"), message, {QStringLiteral("OK")},
              QMessageBox::Critical);
    return false;
  }
  if (checked != 0) return true;
  auto number = [](const QString& hex) { return Parser::serialAsInteger(hex); };
  const QDateTime recorded = Parser::dateFromText(stamp_.value("date").toString());
  if (!recorded.isValid() || markDate != recorded || number(markSerial).isEmpty() ||
      number(markSerial) != number(stamp_.value("serial").toString()))
    return true;
  const QString when = italianDateTime(markDate);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Verifica temporale riuscita, \nData marcatura: %1\nSerial number: %2")
                .arg(when, markSerial));
  disabled << QStringLiteral("sign") << QStringLiteral("mark") << QStringLiteral("signAndMark");
  return true;
}

void MyDocument::showContent(const QString& file, const QString& ext) {
  if (kPdfType.contains(ext)) {
    pdfView_->load(file);
    viewers_->setCurrentIndex(0);
  } else if (kImageType.contains(ext)) {
    QImageReader reader(file);
    reader.setAutoTransform(true);
    image_->setPixmap(QPixmap::fromImage(reader.read()));
    viewers_->setCurrentIndex(1);
  } else if (kTextType.contains(ext)) {
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) text_->setPlainText(QString::fromUtf8(f.read(16 << 20)));
    viewers_->setCurrentIndex(2);
  } else if (kHtmlType.contains(ext)) {
    html_->showPage(file);
    viewers_->setCurrentIndex(4);
  } else {
    icon_->setPixmap(QFileIconProvider().icon(QFileInfo(file)).pixmap(100, 100));
    viewers_->setCurrentIndex(3);
  }
}

int MyDocument::viewerIndex() const {
  return viewers_->currentIndex() == kNoViewer ? -1 : viewers_->currentIndex();
}

// ---- signer box ----

void MyDocument::fillInfoFirmatariBox() {
  if (signers_.isEmpty()) return;
  index_ = std::clamp(index_, 0, static_cast<int>(signers_.size()) - 1);
  const QVariantMap& r = signers_[index_];
  current_->setText(QStringLiteral("%1 / %2").arg(index_ + 1).arg(signers_.size()));
  signer_->setText(r.value("Firmatario").toString());
  const QString serial =
      Parser::serialAsInteger(Utilities::removeSpaces(r.value("SerialNumber").toString()));
  serial_->setText(serial);
  if (r.contains("VerificaFirma"))
    validity_->setText(QStringLiteral("Verifica Firma: %1 S/N: %2")
                           .arg(r.value("zevSignatureValidity").toString(), serial));
  else
    validity_->setText(
        QStringLiteral("Verifica Marca: %1 S/N: %2").arg(r.value("VerificaMarca").toString(), serial));
  checkImage_->setPixmap(appImage(r.value("zevCheckImage").toString(), QSize(24, 24)));
  left_->setEnabled(index_ > 0);
  right_->setEnabled(index_ + 1 < signers_.size());
}

void MyDocument::goLeft() {
  if (index_ > 0) --index_;
  fillInfoFirmatariBox();
}

void MyDocument::goRight() {
  if (index_ + 1 < signers_.size()) ++index_;
  fillInfoFirmatariBox();
}

void MyDocument::dettaglioVerifica() {
  auto* d = new DettaglioVerifica(signers_, path_, this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

// ---- common steps ----

void MyDocument::offGui(const std::function<void()>& work) {
  progress(true);
  runOffGuiThread(work);
  progress(false);
}

void MyDocument::offGuiWithLayer(const std::function<void(CssmLayer&)>& work) {
  progress(true);
  runOffGuiThreadWithLayer(app_->cssm().serviceUrl(), work);
  progress(false);
}

void MyDocument::progress(bool on) {
  OperazioneInCorso* sheet = app_ ? app_->operazioneInCorso() : nullptr;
  if (!sheet) return;
  if (on)
    sheet->run();
  else
    sheet->stop();
}

QString MyDocument::chooseFolder(const QString& title, const QString& message) {
  return chooseFolderPanel(this, title, message, QFileInfo(path_).absolutePath());
}

QString MyDocument::chooseTarget(const QString& title, const QString& message,
                                 const std::function<QString(const QString&)>& target) {
  for (;;) {
    const QString folder = chooseFolder(title, message);
    if (folder.isEmpty()) return {};
    const QString t = target(folder);
    if (!QFileInfo::exists(t)) return t;
    if (showAlert(this, QStringLiteral("File esistente"),
                  QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(t),
                  {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0)
      return t;
  }
}

bool MyDocument::showAvvisoValiditaLegale() { return ::showAvvisoValiditaLegale(this); }

bool MyDocument::askCredentials(QString& user, QString& password) {
  return ::askCredentials(this, user, password);
}

std::optional<QString> MyDocument::askPin() { return ::askPin(app_, this); }

void MyDocument::openResult(const QString& path) {
  close();
  DocumentController::shared().openDocumentWithContentsOfFile(path, true);
}

void MyDocument::closeEvent(QCloseEvent* e) {
  if (locateSignWindow_) locateSignWindow_->close();
  QMainWindow::closeEvent(e);
  if (e->isAccepted()) DocumentController::shared().documentClosed(this);
}

// ---- actions ----

QString MyDocument::chooseEnvelopeTarget(const QString& title, const QString& message) {
  if (Utilities::checkIfFirefoxIsOpen()) return {};
  const QString name = QFileInfo(path_).fileName();
  const QString target = chooseTarget(title, message, [&name](const QString& folder) {
    return QStringLiteral("%1/%2.p7m").arg(folder, name);
  });
  if (target.isEmpty() || !showAvvisoValiditaLegale()) return {};
  return target;
}

void MyDocument::sign() {
  const QString target = chooseEnvelopeTarget(
      QStringLiteral("Firma Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento firmato"));
  if (target.isEmpty()) return;
  std::optional<QString> pin = askPin();
  if (!pin) return;
  // Signed into a private file first, then put in place in one step: a
  // failure leaves the old target.
  const QString temp = Utilities::createTempFileWithName(QStringLiteral("orvoTemp"), "p7m");
  int rc = -1;
  {
    WipedString p(*pin);
    wipe(*pin);
    const std::string lib = app_->libraryPath.toStdString();
    offGui([&] {
      rc = SignUtilities::signFile(path_.toStdString(), temp.toStdString(), p.s, lib, isCrypted_);
    });
  }
  if (rc != 0) {
    QFile::remove(temp);
    showSignFailure(this);
    return;
  }
  const bool written = !temp.isEmpty() && app_->cssm().saveOriginAtPath(target, temp) == 0;
  QFile::remove(temp);
  if (!written) {
    showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("ERRORE: Fallita la scrittura su file"),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("Firma riuscita con successo!"));
  openResult(target);
}

void MyDocument::signAndMark() {
  const QString target = chooseEnvelopeTarget(
      QStringLiteral("Marca Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento marcato"));
  if (target.isEmpty()) return;
  QString user, password;
  if (!askCredentials(user, password)) return;
  std::optional<QString> pin = askPin();
  if (!pin) {
    wipe(password);
    return;
  }
  int rc = -1;
  {
    WipedString p(*pin), pw(password);
    wipe(*pin);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    offGuiWithLayer([&](CssmLayer& cssm) {
      rc = SignUtilities::firmaMarcaturaTemporaleFile(path_.toStdString(), target.toStdString(),
                                                      user.toStdString(), pw.s, p.s, lib, cssm,
                                                      false);
    });
  }
  if (rc != 0) {
    showSignFailure(this, codeText(app_->cssm(), rc));
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  openResult(target);
}

void MyDocument::mark() {
  if (Utilities::checkIfFirefoxIsOpen()) return;
  const QString name = QFileInfo(path_).fileName();
  const bool p7m = type_ == QLatin1String("p7m");
  const QString target = chooseTarget(
      QStringLiteral("Marca Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento marcato"),
      [&](const QString& folder) {
        return p7m ? QStringLiteral("%1/%2").arg(folder, name)
                   : QStringLiteral("%1/%2.tsr").arg(folder, name);
      });
  if (target.isEmpty() || !showAvvisoValiditaLegale()) return;
  QString user, password;
  if (!askCredentials(user, password)) return;
  int rc = -1;
  {
    WipedString pw(password);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    offGuiWithLayer([&](CssmLayer& cssm) {
      rc = p7m ? SignUtilities::markFileCadesT(path_.toStdString(), lib, target.toStdString(),
                                               user.toStdString(), pw.s, false, cssm)
               : SignUtilities::markFileNotSigned(path_.toStdString(), target.toStdString(),
                                                  user.toStdString(), pw.s, cssm);
    });
  }
  if (rc != 0) {
    showAlert(this, QStringLiteral("Errore"), codeText(app_->cssm(), rc), {QStringLiteral("OK")},
              QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  if (p7m) openResult(path_);
}

void MyDocument::saveOrigin() {
  QFileDialog d(this, QStringLiteral("Salva Originale"));
  d.setObjectName(QStringLiteral("savePanel"));
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setAcceptMode(QFileDialog::AcceptSave);
  d.setDirectory(QFileInfo(path_).absolutePath());
  d.selectFile(QFileInfo(fileNameSource_).fileName());
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
  const QString chosen = d.selectedFiles().first();
  if (QFileInfo(chosen).isDir()) {
    qCInfo(lcApp, "E' una directory...");
    return;
  }
  const int rc = app_->cssm().saveOriginAtPath(chosen, fileNameSource_);
  if (rc == 0)
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Documento Originale correttamente salvato nella directory selezionata!"));
  else
    showAlert(this, QStringLiteral("OrvoX"), codeText(app_->cssm(), rc));
}

void MyDocument::verifyTemporalMark() {
  QString user, password;
  if (!askCredentials(user, password)) return;
  QString text;
  offGuiWithLayer([&](CssmLayer& cssm) {
    text = cssm.verifyTemporalMark(cssm.serviceUrl(), user, password);
  });
  wipe(password);
  showAlert(this, QStringLiteral("Marche temporali"), text);
}

void MyDocument::signPDF() { signPdfAction(false); }
void MyDocument::signMarkPDF() { signPdfAction(true); }

void MyDocument::signPdfAction(bool marked) {
  isMarked_ = marked;
  if (Utilities::checkIfFirefoxIsOpen()) return;
  const QString base = QFileInfo(path_).completeBaseName();
  QString chosen;
  for (;;) {
    QFileDialog d(this, QStringLiteral("Firma PDF"));
    d.setObjectName(QStringLiteral("savePanel"));
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setOption(QFileDialog::DontConfirmOverwrite);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
    d.setLabelText(QFileDialog::LookIn,
                   QStringLiteral("Seleziona la directory nella quale salvare il PDF Firmato"));
    d.setDirectory(QFileInfo(path_).absolutePath());
    d.selectFile(marked ? QStringLiteral("%1-firmato-marcato").arg(base)
                        : QStringLiteral("%1-firmato").arg(base));
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
    chosen = d.selectedFiles().first();
    const QString ext = QFileInfo(chosen).suffix();
    if (ext != QLatin1String("pdf") && ext != QLatin1String("PDF"))
      chosen = QStringLiteral("%1.pdf").arg(chosen);
    if (!QFileInfo::exists(chosen)) break;
    if (showAlert(this, QStringLiteral("File esistente"),
                  QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(chosen),
                  {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0)
      break;
  }
  outputFile_ = chosen;
  if (locateSignWindow_) locateSignWindow_->deleteLater();
  locateSignWindow_ = new LocateSignPDF(path_, this);
  locateSignWindow_->setWindowModality(Qt::WindowModal);
  connect(locateSignWindow_, &LocateSignPDF::rectLocated, this, &MyDocument::signGraphicallyPDF);
  locateSignWindow_->show();
}

void MyDocument::signGraphicallyPDF(const std::optional<QVariantMap>& dictionary) {
  if (locateSignWindow_) {
    locateSignWindow_->disconnect(this);
    locateSignWindow_->deleteLater();
    locateSignWindow_ = nullptr;
  }
  if (!dictionary || dictionary->isEmpty()) return;
  const double x = dictionary->value("midX").toString().toDouble();
  const double y = dictionary->value("midY").toString().toDouble();
  const std::string reason = dictionary->value("reason").toString().toStdString();
  const std::string location = dictionary->value("location").toString().toStdString();
  const std::string image = dictionary->value("immagine").toString().toStdString();
  if (!showAvvisoValiditaLegale()) return;
  std::optional<QString> pin = askPin();
  if (!pin) return;
  QString user, password;
  if (isMarked_ && !askCredentials(user, password)) {
    wipe(*pin);
    return;
  }
  std::string answer;
  {
    WipedString p(*pin), pw(password);
    wipe(*pin);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    if (isMarked_) {
      offGuiWithLayer([&](CssmLayer& cssm) {
        answer = padesUtilities::signPadesFile(path_.toStdString(), outputFile_.toStdString(), p.s,
                                               lib, user.toStdString(), pw.s, reason, location,
                                               image, x, y, true, 0, &cssm);
      });
    } else {
      offGui([&] {
        answer = padesUtilities::signPadesFile(path_.toStdString(), outputFile_.toStdString(), p.s,
                                               lib, {}, {}, reason, location, image, x, y, false);
      });
    }
  }
  if (answer != "OK") {
    showAlert(this, QStringLiteral("Errore Firma PAdES"), QString::fromStdString(answer),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("Firma PAdES"), QStringLiteral("Operazione eseguita con successo!"));
  const QString out = outputFile_;
  close();
  MyDocument* opened = DocumentController::shared().openDocumentWithContentsOfFile(out, true);
  if (!opened) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(out));
    return;
  }
  if (!AvvisoFirmaGraficaPanel::shouldShow()) return;
  QPointer<MyDocument> target(opened);
  QTimer::singleShot(300, opened, [target] {
    if (!target) return;
    AvvisoFirmaGraficaPanel panel(target);
    panel.run();
  });
}

// ---- the controller ----

DocumentController& DocumentController::shared() {
  static DocumentController* c = new DocumentController;
  return *c;
}

QList<MyDocument*> DocumentController::documents() const {
  QList<MyDocument*> out;
  for (const auto& d : documents_)
    if (d) out.append(d);
  return out;
}

MyDocument* DocumentController::openDocumentWithContentsOfFile(const QString& path, bool display) {
  const QFileInfo info(path);
  if (info.isDir()) {
    qCInfo(lcApp, "DIRECTORY WRAPPER CAN'T OPEN");
    return nullptr;
  }
  if (!info.exists()) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(path));
    return nullptr;
  }
  qCInfo(lcApp, info.isSymLink() ? "SYMLINK" : info.isFile() ? "REGULAR FILE" : "UNKNOWN");
  const QString canonical = info.canonicalFilePath();
  for (MyDocument* d : documents())
    if (QFileInfo(d->path()).canonicalFilePath() == canonical) {
      if (display) {
        d->show();
        d->raise();
        d->activateWindow();
      }
      return d;
    }
  AppDelegate* app = app_ ? app_ : AppDelegate::shared();
  auto* doc = new MyDocument(info.absoluteFilePath(), app);
  documents_.append(doc);
  if (display) doc->show();
  doc->load();
  emit documentOpened(doc);
  return doc;
}

// ---- the graphic-signature notice ----

AvvisoFirmaGraficaPanel::AvvisoFirmaGraficaPanel(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("avvisoFirmaGrafica"));
  setWindowTitle(QStringLiteral("Avviso"));
  auto* text = new QLabel(QStringLiteral(
      "La firma grafica apposta sulla pagina è solo una rappresentazione visiva: "
      "il valore legale del documento è dato dalla firma digitale."));
  text->setWordWrap(true);
  notShowAgain_ = new QCheckBox(QStringLiteral("Non mostrare più questo avviso"));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  auto* annulla = new QPushButton(QStringLiteral("Annulla"));
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(annulla);
  buttons->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(notShowAgain_);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::ok);
  connect(annulla, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::annulla);
}

bool AvvisoFirmaGraficaPanel::shouldShow() {
  return appSettings().value(QStringLiteral("showAgainFirmaGrafica")).toString() !=
         QLatin1String("NO");
}

int AvvisoFirmaGraficaPanel::run() {
  setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  result_ = 0;
  exec();
  hide();
  return result_;
}

void AvvisoFirmaGraficaPanel::ok() {
  if (notShowAgain_->isChecked()) {
    QSettings s = appSettings();
    s.setValue(QStringLiteral("showAgainFirmaGrafica"), QStringLiteral("NO"));
    s.sync();
  }
  result_ = 1;
  done(1);
}

void AvvisoFirmaGraficaPanel::annulla() {
  result_ = 0;
  done(0);
}
