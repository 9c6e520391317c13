// The document window itself: its parts laid out, its work run off the
// GUI thread under the progress sheet, its closing. Each concern has its
// own file: DocumentKind, DocumentToolbar, DocumentVerification,
// DocumentRevocation, DocumentViewers, DocumentSignerBox, DocumentSigning.
#include "MyDocument.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QVBoxLayout>

#include "Alerts.h"
#include "AppContext.h"
#include "CssmLayer.h"
#include "DocumentController.h"
#include "LocateSignPDF.h"
#include "OperazioneInCorso.h"
#include "RevocationCheck.h"
#include "ScreenFit.h"
#include "ShownText.h"
#include "SigningSteps.h"
#include "Work.h"

MyDocument::MyDocument(const QString& path, AppContext* app)
    : app_(app), path_(QFileInfo(path).absoluteFilePath()), type_(typeForPath(path)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("VTSCMyDocument"));
  setWindowTitle(shownWindowTitle(QFileInfo(path_).fileName()));
  resize(900, 700);
  keepOnScreen(this);
  buildViewers();
  buildSignerBox();

  note_ = new QLabel;
  note_->setObjectName(QStringLiteral("verificationNote"));
  note_->setWordWrap(true);
  note_->setTextFormat(Qt::PlainText);  // it names files
  note_->setVisible(false);
  date_ = new QLabel;
  date_->setObjectName(QStringLiteral("modificationDate"));
  // The date is the file's modification time, and says so.
  dateLabel_ = new QLabel(QStringLiteral("Ultima modifica:"));
  dateLabel_->setObjectName(QStringLiteral("modificationDateLabel"));
  dateLabel_->setBuddy(date_);
  // A long name is elided in the middle, the whole path in the tool tip:
  // the window never grows past the screen for it.
  // The path is outside text: shown as the command line shows file names,
  // so that no character in it can reorder or hide what it says.
  const QByteArray pathUtf8 = path_.toUtf8();
  fullPath_ = new ElidedLabel(QString::fromStdString(
      text::shownText(std::string_view(pathUtf8.constData(), static_cast<size_t>(pathUtf8.size())))));
  fullPath_->setTextFormat(Qt::PlainText);
  fullPath_->setObjectName(QStringLiteral("fullPath"));
  fullPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* head = new QHBoxLayout;
  head->addWidget(fullPath_, 1);
  head->addWidget(dateLabel_);
  head->addWidget(date_);
  layout->addLayout(head);
  layout->addWidget(note_);
  viewers_->setMinimumHeight(60);
  layout->addWidget(signerBox_);
  partTabs_ = new QTabBar;
  partTabs_->setObjectName(QStringLiteral("documentParts"));
  partTabs_->setVisible(false);
  connect(partTabs_, &QTabBar::currentChanged, this, [this](int i) { showDocumentPart(i); });
  layout->addWidget(partTabs_);
  layout->addWidget(viewers_, 1);
  setCentralWidget(central);
  setupToolbar();
  // The sheet does not block the window: its close button and Alt+F4 go on
  // closing it (the work then runs to its end untouched), and so does the
  // sheet's own. The window's controls are off while the sheet shows.
  sheet_ = new OperazioneInCorso(this);
  sheet_->setWindowModality(Qt::NonModal);
  connect(sheet_, &OperazioneInCorso::closeRequested, this, &QWidget::close);
  // "Annulla" while a time-stamp service is awaited ends the wait for its
  // reply; while the file is verified, stops the verification; otherwise
  // (waiting for its turn) it closes the window.
  connect(sheet_, &OperazioneInCorso::cancelRequested, this, [this] {
    if (stampWait_)
      CssmLayer::cancelRequests();
    else if (!stopVerification(false))
      close();
  });
}

MyDocument::~MyDocument() {
  if (locateSignWindow_) locateSignWindow_->deleteLater();
}

bool MyDocument::offGui(const std::function<void()>& work, const QString& what) {
  const QPointer<MyDocument> self(this);
  progress(true);
  if (!alive(self)) {
    // Closed while the sheet came up: the work is not started.
    return false;
  }
  runOffGuiThread(work, what.isEmpty()
                            ? QStringLiteral("un'operazione su %1").arg(shownFileName(QFileInfo(path_).fileName()))
                            : what);
  if (!alive(self)) return false;
  progress(false);
  return true;
}

bool MyDocument::offGuiWithLayer(const std::function<void(CssmLayer&)>& work) {
  const QPointer<MyDocument> self(this);
  const QString url = app_->serviceUrl();
  // The wait names the service and can be cancelled.
  CssmLayer::allowRequests();
  stampWait_ = true;
  sheet_->setActivity(
      QStringLiteral("Operazione in corso: in attesa del servizio di marcatura temporale %1...")
          .arg(CssmLayer::serviceName(url)));
  sheet_->setCancellable(true);
  progress(true);
  if (!alive(self)) return false;
  runOffGuiThreadWithLayer(url, work);
  CssmLayer::allowRequests();
  if (!alive(self)) return false;
  stampWait_ = false;
  sheet_->setCancellable(false);
  progress(false);
  return true;
}

void MyDocument::progress(bool on) {
  centralWidget()->setEnabled(!on);
  toolbar_->setEnabled(!on);
  if (on)
    sheet_->run();
  else
    sheet_->stop();
}

void MyDocument::closeEvent(QCloseEvent* e) {
  // A road that writes goes on to its end and says what it wrote: the
  // window stays until then.
  if (!writing_.isEmpty()) {
    e->ignore();
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("%1 di %2 è in corso: la finestra si potrà chiudere dopo il suo esito.")
                  .arg(writing_, shownFileName(QFileInfo(path_).fileName())));
    return;
  }
  if (locateSignWindow_) locateSignWindow_->close();
  QMainWindow::closeEvent(e);
  if (!e->isAccepted()) return;
  // Work under way goes on to its end (a verification stops at its next
  // chunk); nothing after it touches this window (offGui answers false).
  closed_ = true;
  stopVerification(true);
  sheet_->stop();
  // A revocation check under way stops (its answer would go nowhere).
  if (revocation_) revocation_->cancel();
  DocumentController::shared().documentClosed(this);
}
