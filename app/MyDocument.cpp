/*
 * Shows one document in a window, verifies its signatures and runs the signing, time-stamping and
 * saving actions of its toolbar. DocumentController reuses a window already open on the file, or
 * creates one, and calls load(): the verifier runs off the GUI thread, its judgement picks the
 * viewer and the enabled actions, and a revocation check may follow in the background. Slow work
 * goes through offGui or offGuiWithLayer, which answer false once the window has closed; the
 * caller must then return without touching members. A successful signature closes this window and
 * opens the signed file in a new one.
 */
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
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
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
#include "RevocationCheck.h"
#include "SignUtilities.h"
#include "Utilities.h"
#include "FilePanels.h"
#include "Secrets.h"
#include "SigningSteps.h"
#include "Work.h"
#include "padesUtilities.h"

namespace {

// The viewer lists hold lower-case suffixes and are searched as they stand, so a suffix must be
// lowered before it is looked up or passed to showContent().
const QStringList kTextType = {"txt", "sql", "rtf", "rtfd", "log"};
const QStringList kPdfType = {"pdf"};
const QStringList kImageType = {"tiff", "tif", "jpeg", "jpg", "gif", "png"};
const QStringList kHtmlType = {"html", "htm"};
const QStringList kCryptType = {"p7m", "P7M"};
const QStringList kMarkedType = {"m7m", "M7M"};
// The viewer page that shows nothing.
constexpr int kNoViewer = 5;
// The most of a text file the text viewer shows, and the piece of it added
// at each turn of the event loop.
constexpr qint64 kTextViewBytes = 16 << 20;
// 524,288 UTF-16 units a turn: 16 MiB of plain ASCII text reaches the view in 32 turns.
constexpr qsizetype kTextFeedChars = 512 << 10;
// The items that sign: off when the user cannot see what would be signed.
const QStringList kSigningItems = {"sign", "signAndMark", "signPDF", "signAndMarkPDF"};

// One row describes one toolbar button. The id becomes the action's object name, by which it is
// found and switched on or off, and the member pointer is the slot connected while it is on.
struct Item {
  const char* id;
  const char* label;
  const char* tip;
  const char* image;  // empty: the system's information icon
  void (MyDocument::*action)();
};

// The order of the rows is the order of the buttons. The ids are also written out in kSigningItems
// and in the lists loadFile() builds, so a renamed id must change there too, or its button is no
// longer switched off.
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
  // The table is keyed by the code as unsigned decimal text, so a negative code is looked up by
  // its wrapped value: -1 as "4294967295".
  const QString t = cssm.errorMessages().value(QString::number(static_cast<unsigned>(code)));
  return t.isEmpty() ? lastErr() : t;
}

// Strips repeated envelope suffixes in either case, since an envelope can be signed again:
// "doc.pdf.p7m.P7M" gives "doc.pdf".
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
  // The folder is set before the source because setSource() loads the page through loadResource(),
  // which refuses everything while base_ is empty. The closing slash keeps a sibling out:
  // "/a/doc/" is not a prefix of "/a/docs/x.png".
  void showPage(const QString& file) {
    base_ = QFileInfo(file).absolutePath() + QLatin1Char('/');
    setSource(QUrl::fromLocalFile(file), QTextDocument::HtmlResource);
  }
  // Names are resolved against the page's folder before the test. With base_ "/tmp/a/",
  // "img/1.png" becomes "/tmp/a/img/1.png" and loads, while "../b/1.png" becomes "/tmp/b/1.png"
  // and gives an empty variant, as an http URL does.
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
  // suffix() takes what follows the last dot, so "a.pdf.p7m" is an envelope here and not a PDF.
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

// Builds the widgets and leaves the file unread; load() does the rest. The window is deleted when
// it closes, which is why methods that run an event loop hold a QPointer to it and check it
// afterwards.
MyDocument::MyDocument(const QString& path, AppDelegate* app)
    : app_(app), path_(QFileInfo(path).absoluteFilePath()), type_(typeForPath(path)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("VTSCMyDocument"));
  setWindowTitle(QFileInfo(path_).fileName());
  resize(900, 700);

  // The order in which the pages are added is a contract with showContent() and showText(), which
  // select them by number: 0 PDF, 1 image, 2 text, 3 icon, 4 HTML, 5 the empty page of kNoViewer.
  // A page put in between shifts those numbers.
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
  // feedText() inserts the file piece by piece; with undo on, the pieces would be recorded in the
  // undo history as well.
  text_->setUndoRedoEnabled(false);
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
  reason_ = new QLabel;
  reason_->setObjectName(QStringLiteral("reasonField"));
  reason_->setWordWrap(true);
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  reason_->setVisible(false);
  cancelRevocation_ = new QPushButton(QStringLiteral("Annulla verifica revoca"));
  cancelRevocation_->setObjectName(QStringLiteral("cancelRevocation"));
  cancelRevocation_->setVisible(false);
  // Redraws the signer box four times a second so that the progress text of a revocation check
  // stays current. It runs only between startRevocationCheck() and the end or replacement of that
  // check.
  revocationTicker_ = new QTimer(this);
  revocationTicker_->setInterval(250);
  connect(revocationTicker_, &QTimer::timeout, this, &MyDocument::showRevocationStatus);
  connect(cancelRevocation_, &QPushButton::clicked, this, &MyDocument::cancelRevocationCheck);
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
  box->addWidget(reason_, 4, 0, 1, 2);
  auto* actions = new QHBoxLayout;
  actions->addWidget(detail_);
  actions->addWidget(cancelRevocation_);
  actions->addStretch();
  box->addLayout(actions, 5, 0, 1, 2);
  box->setColumnStretch(1, 1);
  signerBox_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  signerBox_->setVisible(false);  // until a verdict fills it
  connect(left_, &QPushButton::clicked, this, &MyDocument::goLeft);
  connect(right_, &QPushButton::clicked, this, &MyDocument::goRight);
  connect(detail_, &QPushButton::clicked, this, &MyDocument::dettaglioVerifica);

  note_ = new QLabel;
  note_->setObjectName(QStringLiteral("verificationNote"));
  note_->setWordWrap(true);
  note_->setVisible(false);
  date_ = new QLabel;
  date_->setObjectName(QStringLiteral("modificationDate"));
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
  connect(sheet_, &OperazioneInCorso::cancelRequested, this, &QWidget::close);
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
  // Nothing works before the verdict.
  updateEnabledItemsDisable(toolbarIdentifiers());
}

// Finds the action by its object name, the id of its row in kItems; an unknown id gives null.
QAction* MyDocument::toolbarItem(const QString& identifier) const {
  for (QAction* a : toolbar_->actions())
    if (a->objectName() == identifier) return a;
  return nullptr;
}

// Takes the complete list of items to switch off and switches the others on, so a call replaces
// the state left by the one before and does not add to it. The old connection is dropped first:
// without that, a second call would leave two, and one click would run the action twice.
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

QString MyDocument::typeForKind(const QString& kind, const QString& path) {
  // A kind given by the verifier outranks the name: "a.pdf" judged "PKCS7 file" is treated as p7m.
  // A kind not listed here gives "otherType", and only an empty kind lets the suffix decide.
  if (kind == QLatin1String("PDF file")) return QStringLiteral("PdfType");
  // What an XML signature signs is its text.
  if (kind == QLatin1String("XML file")) return QStringLiteral("TextType");
  if (kind == QLatin1String("PKCS7 file") || kind == QLatin1String("CMS file"))
    return QStringLiteral("p7m");
  if (kind == QLatin1String("M7M file")) return QStringLiteral("m7m");
  if (!kind.isEmpty()) return QStringLiteral("otherType");
  const QString byName = typeForPath(path);
  // Nothing verified: a "PDF" whose first bytes are markup is shown as the
  // text it is, never as the page a PDF reader would find further on.
  if (byName == QLatin1String("PdfType") && startsAsMarkup(path)) return QStringLiteral("TextType");
  return byName;
}

// Looks at the first 1024 bytes, skips a UTF-8 byte order mark and then spaces, tabs and line
// ends, and asks whether a '<' comes next. A file that is empty, blank that far or cannot be
// opened gives false.
bool MyDocument::startsAsMarkup(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(1024);
  qsizetype i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  return i < head.size() && head[i] == '<';
}

// Drops the last four characters, so "doc.pdf.p7s" stands for "doc.pdf" in the same folder. The
// result is just a name: callers test whether that file exists. Other suffixes give an empty
// string, which means the signature is not detached.
QString MyDocument::detachedDocumentFor(const QString& path) {
  if (QFileInfo(path).suffix().compare(QLatin1String("p7s"), Qt::CaseInsensitive) != 0) return {};
  return path.left(path.size() - 4);
}

// Notes pile up, one to a line, above the viewer. The layout is activated at once so that the
// label gets its room without waiting for the next layout event.
void MyDocument::addNote(const QString& text) {
  note_->setText(note_->text().isEmpty() ? text : note_->text() + QLatin1Char('\n') + text);
  note_->setVisible(true);
  centralWidget()->layout()->activate();
}

// A problem is a note that is also kept for tellProblems(), so the reasons met during one load
// reach the user in a single alert.
void MyDocument::addProblem(const QString& text) {
  addNote(text);
  problems_.append(text);
}

// The alert is opened without blocking, so the caller goes on while it shows. Null means there was
// nothing to tell or the window has closed.
QMessageBox* MyDocument::tellProblems() {
  if (problems_.isEmpty() || closed_) return nullptr;
  return openAlert(this, QStringLiteral("Errore"), problems_.join(QLatin1Char('\n')));
}

// False means that the window was closed while loading and must not be used. A file that fails
// verification still gives true: the window stays open and its notes say what went wrong.
bool MyDocument::load() {
  const QPointer<MyDocument> self(this);
  if (!loadFile()) return false;
  // The verdict on open did not look at revocation: the check runs now,
  // in the background, the window shown and answering meanwhile.
  if (alive(self) && isSigned_ && RevocationCheck::worthChecking(signers_)) startRevocationCheck();
  return true;
}

// The records are marked as pending before the check starts, so the box shows a check under way
// and not a final verdict. The signals are connected before start(), so that no answer can come
// before its receiver. An absent detached document is passed as an empty path.
void MyDocument::startRevocationCheck() {
  signers_ = RevocationCheck::pending(signers_);
  revocation_ = new RevocationCheck(path_, detached_.isEmpty() || !QFileInfo(detached_).isFile()
                                               ? QString()
                                               : detached_,
                                    this);
  connect(revocation_, &RevocationCheck::checked, this, &MyDocument::revocationEnded);
  // A failed check is turned into records too and ends through revocationEnded(), so the timer and
  // the cancel button are put away on this path as well.
  connect(revocation_, &RevocationCheck::failed, this, [this](const QString& why, const QString&) {
    revocationEnded(RevocationCheck::notChecked(signers_, why));
  });
  revocation_->start();
  cancelRevocation_->setVisible(true);
  revocationTicker_->start();
  fillInfoFirmatariBox();
}

void MyDocument::showRevocationStatus() {
  if (revocation_) fillInfoFirmatariBox();
}

void MyDocument::cancelRevocationCheck() {
  if (revocation_) revocation_->cancel();
}

// Runs inside a signal of the checker, hence deleteLater() and not delete. The pointer is cleared
// before the box is refilled, so that showRevocationStatus() and closeEvent() no longer reach an
// object about to go.
void MyDocument::revocationEnded(const QList<QVariantMap>& records) {
  revocationTicker_->stop();
  cancelRevocation_->setVisible(false);
  if (revocation_) {
    revocation_->disconnect(this);
    revocation_->deleteLater();
    revocation_ = nullptr;
  }
  signers_ = records;
  fillInfoFirmatariBox();
  // A detail window open meanwhile shows the same records.
  for (DettaglioVerifica* d : findChildren<DettaglioVerifica*>()) d->showRecords(signers_);
}

// Verifies first, then lets the judged type choose a branch. The list "disabled" gathers the items
// to switch off and takes effect when it is passed to updateEnabledItemsDisable(); it starts with
// the two PDF actions, which the PDF branch takes out again. Each early return that keeps the
// window must apply the list itself. False is returned only when the window has closed.
bool MyDocument::loadFile() {
  const QPointer<MyDocument> self(this);
  const QFileInfo info(path_);
  date_->setText(italianDateTime(info.lastModified()));
  isCrypted_ = false;
  // Nothing works before the verdict.
  updateEnabledItemsDisable(toolbarIdentifiers());
  QStringList disabled = {QStringLiteral("signAndMarkPDF"), QStringLiteral("signPDF")};

  // A detached signature is verified over the document beside it.
  detached_ = detachedDocumentFor(path_);
  const bool detachedHere = !detached_.isEmpty() && QFileInfo(detached_).isFile();
  if (!detached_.isEmpty() && !detachedHere)
    addProblem(QStringLiteral("La firma separata %1 si verifica con il documento firmato accanto "
                           "ad essa, %2, che non è stato trovato.")
                .arg(info.fileName(), QFileInfo(detached_).fileName()));

  QString kind, content;
  QStringList parts;
  const bool verified = verifySignedFile(path_, &kind, &content, &parts);
  if (!alive(self)) return false;
  isSigned_ = verified;
  signerBox_->setVisible(isSigned_);
  // The verifier's judgement picks the viewer, never the name alone.
  type_ = typeForKind(kind, path_);
  if (!isSigned_ && (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m") ||
                     !detached_.isEmpty())) {
    addNote(QStringLiteral("Impossibile verificare il file: nessuna firma verificata"));
    // The verifier's reason, never what the envelope's name would suggest.
    if (type_ == QLatin1String("p7m") && !fileError_.isEmpty())
      addProblem(QStringLiteral("Impossibile leggere il file %1: %2").arg(info.fileName(), fileError_));
  }

  const QString ext = info.suffix().toLower();
  // A time-stamp file alone: its verdict is shown, but what it stamps is
  // not here to be seen, signed or saved.
  const bool stampsOnly =
      isSigned_ && std::none_of(signers_.cbegin(), signers_.cend(), [](const QVariantMap& r) {
        // A signature's record carries this key and a time-stamp's does not;
        // fillInfoFirmatariBox() tells them apart in the same way.
        return r.contains(QStringLiteral("VerificaFirma"));
      });
  if (stampsOnly) disabled << kSigningItems;
  // The XML cases come before the tests on type_ because typeForKind() gives "TextType" for XML:
  // the plain text branch below would otherwise show the whole file, signed or not.
  if (kind == QLatin1String("XML file") && !parts.isEmpty()) {
    // What an XML signature signs is what its References cover, each
    // document in the viewer its own octets were judged for: never the
    // XML around it, nor anything unsigned beside it.
    for (const QString& part : parts) documentParts_.append(QDir(ownFolder()).filePath(QFileInfo(part).fileName()));
    {
      // The first part is shown once, below.
      const QSignalBlocker quiet(partTabs_);
      for (int i = 0; i < documentParts_.size(); ++i)
        partTabs_->addTab(QStringLiteral("Documento %1").arg(i + 1));
    }
    // With a single part there is nothing to choose, and the tab bar stays hidden.
    partTabs_->setVisible(documentParts_.size() > 1);
    showDocumentPart(0);
  } else if (kind == QLatin1String("XML file") && isSigned_) {
    // No document of the file covered (refused, or files beside it
    // signed): nothing of it is shown as signed.
    disabled << QStringLiteral("saveOrigin");
    viewers_->setCurrentIndex(kNoViewer);
    addNote(QStringLiteral("Nessun documento firmato contenuto nel file da mostrare."));
  } else if (type_ == QLatin1String("PdfType")) {
    // A PDF carries its signatures inside, so there is no separate original to save, and the two
    // PDF actions come back. If the pages cannot be shown, the four signing items go off together,
    // these two included.
    disabled.removeAll(QStringLiteral("signPDF"));
    disabled.removeAll(QStringLiteral("signAndMarkPDF"));
    disabled.append(QStringLiteral("saveOrigin"));
    if (!showContent(path_, QStringLiteral("pdf"))) disabled << kSigningItems;
  } else if (kind == QLatin1String("TSD file") && isSigned_ && !content.isEmpty() &&
             QFileInfo(content).isFile() &&
             QFileInfo(content).absolutePath() == QFileInfo(ownFolder()).absoluteFilePath()) {
    // The document a time-stamped data file holds, as the verifier wrote
    // it into this window's folder: shown and saved like a p7m's.
    fileNameSource_ = content;
    // A suffix without a viewer is passed on as an empty string, for which showContent() falls
    // back to the file's icon.
    const QString contentExt = QFileInfo(content).suffix().toLower();
    const bool viewer = kImageType.contains(contentExt) || kPdfType.contains(contentExt) ||
                        kTextType.contains(contentExt) || kHtmlType.contains(contentExt);
    showContent(content, viewer ? contentExt : QString());
  } else if (type_ == QLatin1String("ImageType") || type_ == QLatin1String("TextType") ||
             type_ == QLatin1String("HtmlType") || type_ == QLatin1String("otherType")) {
    // The suffix can contradict the judged type. An unsigned "a.pdf" that begins with markup is
    // "TextType", and passing its own suffix would send it to the PDF viewer; it is shown as "txt"
    // instead. An empty suffix selects the icon.
    QString shownAs = ext;
    if (type_ == QLatin1String("otherType"))
      shownAs.clear();
    else if (type_ == QLatin1String("TextType") && !kTextType.contains(ext))
      shownAs = QStringLiteral("txt");  // judged XML, whatever its name
    showContent(path_, shownAs);
    // Nothing signed inside to be saved.
    disabled << QStringLiteral("saveOrigin");
  } else if (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m")) {
    if (type_ == QLatin1String("p7m")) {
      // sign() passes this flag on to signFile(), so it must be true for a p7m and false for
      // everything else; the start of each load resets it.
      isCrypted_ = true;
      updateEnabledItemsDisable(disabled);
      if (!detached_.isEmpty()) {
        fileNameSource_ = detachedHere ? detached_ : QString();
        // Without the signed document there is nothing to sign: the
        // signature file itself is not what its signer signed.
        if (!detachedHere) disabled << kSigningItems;
      } else {
        QString name;
        if (kCryptType.contains(info.suffix()) || ext == QLatin1String("p7m")) {
          // Works out the name of the content from that of the envelope: "doc.pdf.p7m" leads to
          // "doc.pdf" in the window's own folder, where the verifier was told to write. If no such
          // file turned up there, the tests below switch saving off and open no viewer.
          name = withoutP7m(info.completeBaseName() + QLatin1Char('.') + info.suffix());
          name = withoutP7m(QFileInfo(name).fileName());
        } else {
          // An envelope under another name: the content as the verifier
          // named it.
          name = QFileInfo(content).fileName();
        }
        fileNameSource_ = name.isEmpty() ? QString() : QDir(ownFolder()).filePath(name);
      }
    } else {
      const std::optional<bool> read = openMarked(disabled);
      if (!read) return false;
      if (!*read) {
        updateEnabledItemsDisable(disabled);
        return true;
      }
    }
    // Nothing to save when nothing was extracted.
    if (fileNameSource_.isEmpty() || !QFileInfo(fileNameSource_).isFile())
      disabled << QStringLiteral("saveOrigin");
    // The viewer for an envelope is chosen by the suffix of its content. A type without a viewer
    // leaves the stacked widget on the empty page the constructor chose.
    const QString contentExt = QFileInfo(fileNameSource_).suffix().toLower();
    if (fileNameSource_.isEmpty() || !QFileInfo(fileNameSource_).isFile() ||
        (!kImageType.contains(contentExt) && !kPdfType.contains(contentExt) &&
         !kTextType.contains(contentExt) && !kHtmlType.contains(contentExt))) {
      updateEnabledItemsDisable(disabled);
      return true;  // no viewer
    }
    if (!showContent(fileNameSource_, contentExt)) disabled << kSigningItems;
  }
  updateEnabledItemsDisable(disabled);
  return true;
}

// Shows one signed part and makes it the file that saveOrigin() will write. loadFile() calls it
// for the first part, because the tab bar's signals are blocked while the tabs are added; after
// that the tab bar calls it. An index outside the list, such as the -1 of an empty tab bar, is
// refused.
bool MyDocument::showDocumentPart(int i) {
  if (i < 0 || i >= documentParts_.size()) return false;
  // A text still being read for the part shown before is dropped.
  ++textGeneration_;
  textLoading_ = false;
  fileNameSource_ = documentParts_.at(i);
  const QString ext = QFileInfo(fileNameSource_).suffix().toLower();
  // Named by the verifier after the kind of its octets.
  if (kPdfType.contains(ext) || kImageType.contains(ext)) return showContent(fileNameSource_, ext);
  if (ext == QLatin1String("xml") || ext == QLatin1String("txt"))
    return showContent(fileNameSource_, QStringLiteral("txt"));
  return showContent(fileNameSource_, QString());
}

// The work writes to locals of this function and members are set only after offGui() has said that
// the window is still there: the locals outlive the work, the window may not. True needs both a
// verdict other than 0 and at least one record. Without records the answer is false, although the
// kind and the content may already be filled in.
bool MyDocument::verifySignedFile(const QString& file, QString* judgedKind, QString* content,
                                  QStringList* parts) {
  int answer = 0;
  QList<QVariantMap> records;
  QVariantMap stamp;
  QString kind, extracted, fileError;
  QStringList documentParts;
  // Copies: the window may be gone before the work ends.
  const std::string path = file.toStdString();
  const QString beside = detachedDocumentFor(file);
  const std::string detached =
      !beside.isEmpty() && QFileInfo(beside).isFile() ? beside.toStdString() : std::string();
  const QString verifiedFile = file;
  // The content goes straight into this window's own folder: another
  // window's verification of a file of the same name cannot take it.
  const std::string into = ownFolder().toStdString() + '/';
  // Waiting for its turn, the verification on open can be given up: the
  // window closes.
  sheet_->setCancellable(true);
  const bool done = offGui(
      [&] {
        // The verifier's answer is read back from output.xml inside the same piece of work. That
        // path is the same for each window, so reading it later, from the GUI thread, could pick
        // up the result of another verification.
        answer = SignUtilities::verifyCryptedFile(path, false, detached, into);
        const Parser p(QString::fromStdString(SignUtilities::tempFolder()) +
                           QStringLiteral("output.xml"),
                       verifiedFile);
        // Not signed: only why the file could not be read, when the
        // verifier said so for this very file.
        fileError = p.fileError();
        if (answer == 0) return;
        records = p.signers();
        stamp = p.timeStamp();
        kind = p.judgedKind();
        extracted = p.extractedContent();
        documentParts = p.documentParts();
      },
      QStringLiteral("la verifica di %1").arg(QFileInfo(file).fileName()));
  if (!done) return false;
  sheet_->setCancellable(false);
  stamp_ = stamp;
  fileError_ = fileError;
  // A kind counts when the verifier verified the file as that kind: an XML
  // page without a signature, say, is shown by its name.
  *judgedKind = answer != 0 ? kind : QString();
  *content = extracted;
  if (parts && answer != 0) *parts = documentParts;
  if (answer == 0 || records.isEmpty()) return false;
  // A new verdict starts the signer box again from its first record. The index is set back before
  // the box is filled, since fillInfoFirmatariBox() reads both.
  signers_ = records;
  verdictOnOpen_ = records;
  index_ = 0;
  fillInfoFirmatariBox();
  return true;
}

QString MyDocument::ownFolder() {
  // The folder is made on first use and kept for the life of the window. QTemporaryDir removes it,
  // with the extracted documents inside, when the window is destroyed, so paths into it must not
  // be kept longer than that.
  if (!folder_) {
    folder_ = std::make_unique<QTemporaryDir>(
        QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("doc-XXXXXX"));
    if (!folder_->isValid())
      qCInfo(lcApp, "the window's own folder cannot be made: %s",
             qUtf8Printable(folder_->errorString()));
  }
  return folder_->path();
}

// Unpacks a time-stamped envelope and checks what is inside. Nothing returned means that the
// window has closed; false, that a step failed and the user was told; true, that loading can go on
// to show the content. Items to switch off are added to the caller's list, which the caller
// applies.
std::optional<bool> MyDocument::openMarked(QStringList& disabled) {
  const QPointer<MyDocument> self(this);
  // completeBaseName() drops only the last suffix: for "doc.pdf.m7m" the envelope is unpacked to
  // "doc.pdf.p7m" and its content written to "doc.pdf", both in the window's own folder.
  const QString base = QFileInfo(path_).completeBaseName();
  const QString p7m = QStringLiteral("%1/%2.p7m").arg(ownFolder(), base);
  fileNameSource_ = QStringLiteral("%1/%2").arg(ownFolder(), base);
  // "Verifica temporale riuscita" rests on the verifier's own OK record of
  // this file's time-stamp, never on the service's answer alone: the
  // service's date and serial must be that record's.
  const bool stampOk = stamp_.value("status").toString() == QLatin1String("OK");
  const QString path = path_, content = fileNameSource_;
  QString message;
  int checked = -1;
  QDateTime markDate;
  QString markSerial;
  if (!offGuiWithLayer([&](CssmLayer& cssm) {
    qCInfo(lcApp, "MIMEUnpack: %s p7m: %s", qUtf8Printable(path), qUtf8Printable(p7m));
    if (cssm.MIMEUnpack(path, p7m) != 0) {
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
      return;
    }
    qCInfo(lcApp, "adesso verifico %s %s", qUtf8Printable(p7m), qUtf8Printable(content));
    // The steps go in this order and the first that fails sets the message, which also skips the
    // time-stamp check below. They run on the worker thread, so the alert has to wait until the
    // GUI thread takes over again.
    if (cssm.verify(p7m, content) != 0 || !cssm.verified())
      message = QStringLiteral("ERR: Errore di verifica del file marcato");
    else if (cssm.getCertificateInfo(p7m) != 0)
      message = QStringLiteral("ERR: Errore di verifica certificati");
    else if (cssm.digest(p7m) != 0)
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
    if (!message.isEmpty() || !stampOk) return;
    checked = cssm.verificaHash(cssm.serviceUrl());
    markDate = cssm.markDate();
    markSerial = cssm.markSerialNumber();
  }))
    return std::nullopt;
  if (!message.isEmpty()) {
    showAlert(this, QStringLiteral("Errore"), message, {QStringLiteral("OK")},
              QMessageBox::Critical);
    if (!alive(self)) return std::nullopt;
    return false;
  }
  // The initial -1 survives when the verifier had no good record of the stamp, because the service
  // is then not asked. In that case, as when the service refuses, the content is still shown, but
  // without the message of success.
  if (checked != 0) return true;
  auto number = [](const QString& hex) { return Parser::serialAsInteger(hex); };
  const QDateTime recorded = Parser::dateFromText(stamp_.value("date").toString());
  // Both serials go through the same conversion, so they are compared as numbers and not as text.
  // A serial that converts to nothing counts as a mismatch, or two unreadable ones would be taken
  // as equal.
  if (!recorded.isValid() || markDate != recorded || number(markSerial).isEmpty() ||
      number(markSerial) != number(stamp_.value("serial").toString()))
    return true;
  const QString when = italianDateTime(markDate);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Verifica temporale riuscita, \nData marcatura: %1\nSerial number: %2")
                .arg(when, Parser::serialAsHex(markSerial)));
  if (!alive(self)) return std::nullopt;
  // With the stamp confirmed, the envelope actions are switched off for this file. The early
  // returns above leave them as they were.
  disabled << QStringLiteral("sign") << QStringLiteral("mark") << QStringLiteral("signAndMark");
  return true;
}

// Goes by the suffix it is given, not by the file's name, so that callers can force a viewer.
// False comes back only for a PDF or an image that cannot be shown, and callers use it to switch
// signing off. Text gives true before it has been read: a read that fails is reported later, as a
// note.
bool MyDocument::showContent(const QString& file, const QString& ext) {
  const QString name = QFileInfo(file).fileName();
  if (kPdfType.contains(ext)) {
    viewers_->setCurrentIndex(0);
    // A PDF that loads but has no pages counts as unreadable too, since there would be nothing for
    // the user to see before signing.
    if (pdfView_->load(file) != PdfPages::Status::Ok || pdfView_->pages().pageCount() <= 0) {
      addProblem(QStringLiteral("Il PDF %1 è vuoto o illeggibile: non può essere mostrato né firmato.")
                  .arg(name));
      return false;
    }
  } else if (kImageType.contains(ext)) {
    QImageReader reader(file);
    // Applies the orientation stored in the picture's metadata, so that a photo is not shown on
    // its side.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    viewers_->setCurrentIndex(1);
    if (image.isNull()) {
      addProblem(QStringLiteral("L'immagine %1 è vuota o illeggibile: non può essere mostrata né "
                             "firmata.")
                  .arg(name));
      return false;
    }
    image_->setPixmap(QPixmap::fromImage(image));
  } else if (kTextType.contains(ext)) {
    showText(file);
  } else if (kHtmlType.contains(ext)) {
    html_->showPage(file);
    viewers_->setCurrentIndex(4);
  } else {
    icon_->setPixmap(QFileIconProvider().icon(QFileInfo(file)).pixmap(100, 100));
    viewers_->setCurrentIndex(3);
  }
  return true;
}

void MyDocument::showText(const QString& file) {
  viewers_->setCurrentIndex(2);
  text_->clear();
  textLoading_ = true;
  textPending_.clear();
  textAt_ = 0;
  // Another file shown meanwhile (a document part chosen) drops this read.
  const quint64 generation = ++textGeneration_;
  // Read and decoded on a thread of its own; added to the view a piece at
  // a time, so that the window answers all along.
  struct Read {
    QString text;
    // Stays -1 when the file cannot be opened, which keeps that case apart from an empty file of
    // size 0.
    qint64 size = -1;
  };
  // Shared by the thread and the handler below, so the data lives until both are done with it. If
  // the window is destroyed during the read, Qt drops the handler bound to it and the thread still
  // has a valid place to write to.
  auto read = std::make_shared<Read>();
  QThread* t = QThread::create([read, file] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return;
    read->size = f.size();
    read->text = QString::fromUtf8(f.read(kTextViewBytes));
  });
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  connect(t, &QThread::finished, this, [this, read, file, generation] {
    // A newer read has its own clean state in the members below; a late result must leave them
    // alone, the notes included.
    if (generation != textGeneration_) return;
    const QString name = QFileInfo(file).fileName();
    if (read->size < 0) {
      addNote(QStringLiteral("Impossibile leggere il file %1.").arg(name));
      textLoading_ = false;
      return;
    }
    // The total is rounded up to whole MB: a file one byte over the limit is told as 16 MB of 17
    // MB, not as 16 of 16.
    if (read->size > kTextViewBytes)
      addNote(QStringLiteral("Il file %1 è troncato nella vista: sono mostrati solo i primi %2 MB "
                             "di %3 MB.")
                  .arg(name)
                  .arg(kTextViewBytes >> 20)
                  .arg((read->size + (1 << 20) - 1) >> 20));
    textPending_ = std::move(read->text);
    textAt_ = 0;
    feedText(generation);
  });
  t->start();
}

void MyDocument::feedText(quint64 generation) {
  // Adds one piece and queues the next with a zero timer, so that painting and input get their
  // turn in between. 1,200,000 characters go in as pieces of 524,288, 524,288 and 151,424. A
  // generation that is no longer current ends the chain, leaving the shared fields to the newer
  // read.
  if (generation != textGeneration_) return;
  qsizetype n = std::min(kTextFeedChars, textPending_.size() - textAt_);
  // A surrogate pair stays whole.
  if (n > 0 && textAt_ + n < textPending_.size() && textPending_.at(textAt_ + n - 1).isHighSurrogate())
    --n;
  // A cursor apart from the view's own appends at the end without moving the user's position or
  // selection while the text is still growing.
  QTextCursor c(text_->document());
  c.movePosition(QTextCursor::End);
  c.insertText(textPending_.mid(textAt_, n));
  textAt_ += n;
  if (textAt_ < textPending_.size()) {
    QTimer::singleShot(0, this, [this, generation] { feedText(generation); });
    return;
  }
  // Reached after the last piece, or at once for an empty file. The pending text is released, and
  // textLoading_ turns false only now that the view holds everything it will hold.
  textPending_.clear();
  textLoading_ = false;
  text_->moveCursor(QTextCursor::Start);
}

// The empty page is reported as -1, so callers need not know its place among the pages.
int MyDocument::viewerIndex() const {
  return viewers_->currentIndex() == kNoViewer ? -1 : viewers_->currentIndex();
}

// ---- signer box ----

void MyDocument::fillInfoFirmatariBox() {
  // Rewrites the whole box from the current record, so it is called after each change of signers_
  // or index_, and by the timer during a revocation check. With no records the box keeps what it
  // showed.
  if (signers_.isEmpty()) return;
  // A re-check can bring fewer records than before: index 2 with two records left becomes 1, the
  // last one.
  index_ = std::clamp(index_, 0, static_cast<int>(signers_.size()) - 1);
  const QVariantMap& r = signers_[index_];
  current_->setText(QStringLiteral("%1 / %2").arg(index_ + 1).arg(signers_.size()));
  signer_->setText(r.value("Firmatario").toString());
  const QString serial = Parser::serialAsHex(r.value("SerialNumber").toString());
  serial_->setText(serial);
  if (r.contains("VerificaFirma"))
    validity_->setText(QStringLiteral("Verifica Firma: %1 S/N: %2")
                           .arg(r.value("zevSignatureValidity").toString(), serial));
  else
    validity_->setText(
        QStringLiteral("Verifica Marca: %1 S/N: %2").arg(r.value("VerificaMarca").toString(), serial));
  checkImage_->setPixmap(appImage(r.value("zevCheckImage").toString(), QSize(24, 24)));
  // Why it is not valid, as the verifier wrote it; or that a valid verdict
  // was given without looking at revocation, or waits for its check.
  QString reason;
  // The order of the cases matters. A pending record is told apart by its image first; what
  // remains without the green check shows the verifier's error, if it gave one; a green one whose
  // revocation check was disabled says so. In the other cases the text stays empty and the field
  // is hidden.
  if (r.value("zevCheckImage").toString() == QLatin1String(RevocationCheck::kPendingImage)) {
    reason = QStringLiteral("Revoca in verifica: %1")
                 .arg(revocation_ ? revocation_->status() : QStringLiteral("in corso"));
  } else if (r.value("zevCheckImage").toString() != QLatin1String("checkGreen.png")) {
    const QString why = r.value("ErrorMessage").toString();
    if (!why.isEmpty()) reason = QStringLiteral("Motivo: %1").arg(why);
  } else if (r.value("ControlloRevoca").toString() == QLatin1String("disabilitato")) {
    reason = QStringLiteral("revoca non verificata");
  }
  reason_->setText(reason);
  reason_->setVisible(!reason.isEmpty());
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
  // The window gets a copy of the records and does not block this one. revocationEnded() finds it
  // among this window's children and refreshes it, while a re-check made there comes back through
  // replaceRecords().
  auto* d = new DettaglioVerifica(signers_, path_, this);
  d->setDetachedDocument(detached_);
  d->setAttribute(Qt::WA_DeleteOnClose);
  connect(d, &DettaglioVerifica::recordsReplaced, this, &MyDocument::replaceRecords);
  d->show();
}

// An empty answer is ignored, so a verdict already shown is not lost.
void MyDocument::replaceRecords(const QList<QVariantMap>& records) {
  if (records.isEmpty()) return;
  // A re-check's answer is newer than the one the window waits for.
  if (revocation_) {
    // Disconnected before it is cancelled, so that an answer still on its way cannot overwrite the
    // newer records. The timer and the button are put away here because revocationEnded() will not
    // run for this check.
    revocation_->disconnect(this);
    revocation_->cancel();
    revocation_->deleteLater();
    revocation_ = nullptr;
    revocationTicker_->stop();
    cancelRevocation_->setVisible(false);
  }
  signers_ = records;
  fillInfoFirmatariBox();
}

// ---- common steps ----

bool MyDocument::offGui(const std::function<void()>& work, const QString& what) {
  // Puts up the sheet, runs the work on another thread and returns when it has ended. False has
  // two meanings: the window closed before the work began, which then never ran, or during it, in
  // which case the work did run to its end. Either way the window may be gone, so the sheet is not
  // touched and the caller must return.
  const QPointer<MyDocument> self(this);
  progress(true);
  if (!alive(self)) {
    // Closed while the sheet came up: the work is not started.
    return false;
  }
  runOffGuiThread(work, what.isEmpty()
                            ? QStringLiteral("un'operazione su %1").arg(QFileInfo(path_).fileName())
                            : what);
  if (!alive(self)) return false;
  progress(false);
  return true;
}

bool MyDocument::offGuiWithLayer(const std::function<void(CssmLayer&)>& work) {
  // Works like offGui(), but hands the work a CssmLayer to use on its thread. The service URL is
  // read from the application's layer beforehand, on the GUI thread.
  const QPointer<MyDocument> self(this);
  const QString url = app_->cssm().serviceUrl();
  progress(true);
  if (!alive(self)) return false;
  runOffGuiThreadWithLayer(url, work);
  if (!alive(self)) return false;
  progress(false);
  return true;
}

// The controls go off before the sheet comes up, so no second action can start from this window. A
// close can still come in while the sheet appears, which is why both callers check the window
// straight after this call.
void MyDocument::progress(bool on) {
  centralWidget()->setEnabled(!on);
  toolbar_->setEnabled(!on);
  if (on)
    sheet_->run();
  else
    sheet_->stop();
}

QString MyDocument::chooseFolder(const QString& title, const QString& message) {
  return chooseFolderPanel(this, title, message, QFileInfo(path_).absolutePath());
}

QString MyDocument::chooseTarget(const QString& title, const QString& message,
                                 const std::function<QString(const QString&)>& target) {
  // Goes round until a target is settled: a name that is free is taken at once, an existing one
  // only if the first button, index 0, is chosen. Refusing to overwrite leads back to the choice
  // of folder; cancelling that choice gives an empty string and ends the action.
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

std::optional<QString> MyDocument::askPin() {
  // No card or module is said before the PIN is asked.
  bool present = false;
  // The path is copied here so that the worker thread does not read the application object. No PIN
  // comes back when the window closed during the look at the card, when there was no card, which
  // the user is told, or when the PIN dialog gives none.
  const std::string lib = app_->libraryPath.toStdString();
  if (!offGui([&] { present = cardPresent(lib); })) return std::nullopt;
  if (!present) {
    showNoCard(app_, this);
    return std::nullopt;
  }
  return ::askPin(app_, this);
}

// The close comes first because the controller raises a window that is already open on the same
// file. Were this one still listed, reopening its own path would not verify the file again.
void MyDocument::openResult(const QString& path) {
  close();
  DocumentController::shared().openDocumentWithContentsOfFile(path, true);
}

void MyDocument::closeEvent(QCloseEvent* e) {
  if (locateSignWindow_) locateSignWindow_->close();
  // The base class decides whether the close is accepted. The steps after it, closed_ above all,
  // are final, so a refused close must not reach them and leaves the window working.
  QMainWindow::closeEvent(e);
  if (!e->isAccepted()) return;
  // Work under way goes on to its end; nothing after it touches this
  // window (offGui answers false).
  closed_ = true;
  sheet_->stop();
  // A revocation check under way stops (its answer would go nowhere).
  if (revocation_) revocation_->cancel();
  DocumentController::shared().documentClosed(this);
}

// ---- actions ----

QString MyDocument::chooseEnvelopeTarget(const QString& title, const QString& message) {
  // An empty result means that the action ends here: Firefox is open, no folder was chosen or the
  // legal notice was not accepted. The suffix is added to the full name, so "doc.pdf" gives
  // "doc.pdf.p7m" and an envelope gains a second one, which loadFile() strips again.
  if (Utilities::checkIfFirefoxIsOpen()) return {};
  const QString name = QFileInfo(path_).fileName();
  const QString target = chooseTarget(title, message, [&name](const QString& folder) {
    // arg() with both values replaces the markers in one pass, so a folder whose name contains
    // "%2" is left as it is.
    return QStringLiteral("%1/%2.p7m").arg(folder, name);
  });
  if (target.isEmpty() || !showAvvisoValiditaLegale()) return {};
  return target;
}

// The target and the legal notice are settled before the card is looked for, so a user who cancels
// there is never asked for the PIN.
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
    // The PIN moves into p and the QString is wiped straight away. The block ends the life of p
    // before an alert comes up, so the PIN is not held while the user reads it.
    WipedString p(*pin);
    wipe(*pin);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString(), out = temp.toStdString();
    const bool crypted = isCrypted_;
    if (!offGui([&] { rc = SignUtilities::signFile(in, out, p.s, lib, crypted); })) {
      QFile::remove(temp);  // the window was closed: the action with it
      return;
    }
  }
  // showAlert() runs an event loop in which this window can be closed and destroyed. The guard
  // tells afterwards whether openResult() may still be called.
  const QPointer<MyDocument> self(this);
  if (rc != 0) {
    QFile::remove(temp);
    showSignFailure(this);
    return;
  }
  const bool written = !temp.isEmpty() && app_->cssm().saveOriginAtPath(target, temp) == 0;
  // The private file goes whether or not the copy succeeded; what follows needs just the outcome
  // of the copy.
  QFile::remove(temp);
  if (!written) {
    showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("ERRORE: Fallita la scrittura su file"),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("Firma riuscita con successo!"));
  if (alive(self)) openResult(target);
}

// Differs from sign() in asking for the time-stamping credentials before the PIN and in giving the
// target path itself to the signing call, with no private file in between.
void MyDocument::signAndMark() {
  const QString target = chooseEnvelopeTarget(
      QStringLiteral("Marca Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento marcato"));
  if (target.isEmpty()) return;
  QString user, password;
  if (!askCredentials(user, password)) return;
  std::optional<QString> pin = askPin();
  if (!pin) {
    // The password was typed before the PIN was refused, so this way out has to wipe it too.
    wipe(password);
    return;
  }
  int rc = -1;
  {
    WipedString p(*pin), pw(password);
    wipe(*pin);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString();
    if (!offGuiWithLayer([&](CssmLayer& cssm) {
          rc = SignUtilities::firmaMarcaturaTemporaleFile(in, target.toStdString(),
                                                          user.toStdString(), pw.s, p.s, lib, cssm,
                                                          false);
        }))
      return;
  }
  if (rc != 0) {
    // The code is looked up in the table of the application's layer; a code it does not know falls
    // back to the last signing error.
    showSignFailure(this, codeText(app_->cssm(), rc));
    return;
  }
  const QPointer<MyDocument> self(this);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  if (alive(self)) openResult(target);
}

// Marks without a PIN, in one of two ways. An envelope gets the stamp inside and keeps its name,
// so choosing its own folder brings up the question about overwriting. Another file stays as it is
// and its stamp goes into a separate one: "doc.pdf" gives "doc.pdf.tsr".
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
    const std::string in = path_.toStdString();
    if (!offGuiWithLayer([&](CssmLayer& cssm) {
          rc = p7m ? SignUtilities::markFileCadesT(in, lib, target.toStdString(),
                                                   user.toStdString(), pw.s, false, cssm)
                   : SignUtilities::markFileNotSigned(in, target.toStdString(),
                                                      user.toStdString(), pw.s, cssm);
        }))
      return;
  }
  if (rc != 0) {
    showAlert(this, QStringLiteral("Errore"), codeText(app_->cssm(), rc), {QStringLiteral("OK")},
              QMessageBox::Critical);
    return;
  }
  const QPointer<MyDocument> self(this);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  if (p7m && alive(self)) openResult(path_);
}

// Copies out fileNameSource_, which loadFile() sets to the extracted content and
// showDocumentPart() to the chosen part. For a PDF or a plain file loadFile() switches this action
// off.
void MyDocument::saveOrigin() {
  QFileDialog d(this, QStringLiteral("Salva Originale"));
  d.setObjectName(QStringLiteral("savePanel"));
  prepareFilePanel(d, {}, false);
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
  const bool stayed = offGuiWithLayer([&](CssmLayer& cssm) {
    text = cssm.verifyTemporalMark(cssm.serviceUrl(), user, password);
  });
  // Wiped before the test, so that the password does not outlast the work when the window was
  // closed. It is a local, so touching it is fine even then.
  wipe(password);
  if (!stayed) return;
  showAlert(this, QStringLiteral("Marche temporali"), text);
}

void MyDocument::signPDF() { signPdfAction(false); }
void MyDocument::signMarkPDF() { signPdfAction(true); }

// First half of signing a PDF: it settles the output file and opens the placement window, then
// returns. signGraphicallyPDF() goes on when the box is placed, so what it needs, isMarked_ and
// outputFile_, is kept in members.
void MyDocument::signPdfAction(bool marked) {
  isMarked_ = marked;
  if (Utilities::checkIfFirefoxIsOpen()) return;
  const QString base = QFileInfo(path_).completeBaseName();
  QString chosen;
  for (;;) {
    QFileDialog d(this, QStringLiteral("Firma PDF"));
    d.setObjectName(QStringLiteral("savePanel"));
    // The dialog would ask about the name as typed, before ".pdf" is added. The question is
    // therefore put below, on the final name: "doc-firmato" is checked as "doc-firmato.pdf".
    d.setOption(QFileDialog::DontConfirmOverwrite);
    d.setAcceptMode(QFileDialog::AcceptSave);
    prepareFilePanel(d, QStringLiteral("Seleziona la directory nella quale salvare il PDF Firmato"));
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
  // A placement window left from an earlier try is dropped, so that locateSignWindow_ refers to
  // the one just opened.
  if (locateSignWindow_) locateSignWindow_->deleteLater();
  locateSignWindow_ = new LocateSignPDF(path_, this);
  locateSignWindow_->setWindowModality(Qt::WindowModal);
  connect(locateSignWindow_, &LocateSignPDF::rectLocated, this, &MyDocument::signGraphicallyPDF);
  locateSignWindow_->show();
}

void MyDocument::signGraphicallyPDF(const std::optional<QVariantMap>& dictionary) {
  // This runs inside a signal of the placement window, so the window is disconnected, to keep it
  // from reporting again, and deleted later rather than here. A missing or empty dictionary means
  // that no box was placed, and nothing is signed.
  if (locateSignWindow_) {
    locateSignWindow_->disconnect(this);
    locateSignWindow_->deleteLater();
    locateSignWindow_ = nullptr;
  }
  if (!dictionary || dictionary->isEmpty()) return;
  // The values are copied before the dialogs below run their event loops, in which the window that
  // sent the dictionary can be deleted. The coordinates arrive as text; a missing or unreadable
  // one becomes 0.
  const double x = dictionary->value("midX").toString().toDouble();
  const double y = dictionary->value("midY").toString().toDouble();
  const std::string reason = dictionary->value("reason").toString().toStdString();
  const std::string location = dictionary->value("location").toString().toStdString();
  const std::string image = dictionary->value("immagine").toString().toStdString();
  if (!showAvvisoValiditaLegale()) return;
  std::optional<QString> pin = askPin();
  if (!pin) return;
  QString user, password;
  // The credentials are asked for only when a time-stamp is wanted and are passed on as typed;
  // otherwise both stay empty. Cancelling here must wipe the PIN already entered.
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
    const std::string in = path_.toStdString(), out = outputFile_.toStdString();
    const bool stayed =
        isMarked_ ? offGuiWithLayer([&](CssmLayer& cssm) {
          answer = padesUtilities::signPadesFile(in, out, p.s, lib, user.toStdString(), pw.s,
                                                 reason, location, image, x, y, true, 0, &cssm);
        })
                  : offGui([&] {
                      answer = padesUtilities::signPadesFile(in, out, p.s, lib, {}, {}, reason,
                                                             location, image, x, y, false);
                    });
    if (!stayed) return;
  }
  // The signing call answers in words: "OK" for success, otherwise the text shown to the user as
  // it is.
  if (answer != "OK") {
    showAlert(this, QStringLiteral("Errore Firma PAdES"), QString::fromStdString(answer),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return;
  }
  const QPointer<MyDocument> self(this);
  showAlert(this, QStringLiteral("Firma PAdES"), QStringLiteral("Operazione eseguita con successo!"));
  if (!alive(self)) return;
  // Copied before close(), since the window that holds the member can be destroyed while the new
  // document is being verified.
  const QString out = outputFile_;
  close();
  MyDocument* opened = DocumentController::shared().openDocumentWithContentsOfFile(out, true);
  if (!opened) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(out));
    return;
  }
  if (!AvvisoFirmaGraficaPanel::shouldShow()) return;
  QPointer<MyDocument> target(opened);
  // The new window is the timer's context, so Qt drops the call if that window is destroyed within
  // the 300 ms.
  QTimer::singleShot(300, opened, [target] {
    if (!target) return;
    AvvisoFirmaGraficaPanel panel(target);
    panel.run();
  });
}

// ---- the controller ----

DocumentController& DocumentController::shared() {
  // Created on first use and never deleted, so no destructor runs at program exit, when the
  // QApplication is already gone.
  static DocumentController* c = new DocumentController;
  return *c;
}

// Gives a fresh list without the entries whose window has gone. Callers can close windows while
// going through it.
QList<MyDocument*> DocumentController::documents() const {
  QList<MyDocument*> out;
  for (const auto& d : documents_)
    if (d) out.append(d);
  return out;
}

MyDocument* DocumentController::openDocumentWithContentsOfFile(const QString& path, bool display) {
  // Returns the window already open on the file, or a new one. Null means a folder, a missing file
  // or a window closed while it was being verified.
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
  // The canonical path resolves symbolic links, so a link and the file it points to share one
  // window.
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
  const QPointer<MyDocument> opened(doc);
  // Registered before load(), which lets events through while it verifies: a second request for
  // the same file then finds this window and does not open another. It is also shown first, so the
  // user sees the progress of the verification.
  documents_.append(doc);
  if (display) doc->show();
  // Closed while it was verified: no window to give.
  if (!doc->load() || !opened) return nullptr;
  if (display) doc->tellProblems();
  emit documentOpened(doc);
  return doc;
}

MyDocument* DocumentController::openForUser(const QString& path, QWidget* parent) {
  // Says why a path cannot be opened before trying it. The tests go from the particular to the
  // general: a missing file is not readable either, and the user should be told that it does not
  // exist. The path is filled into the chosen sentence in one place, below.
  const QFileInfo info(path);
  QString why;
  if (info.isDir())
    why = QStringLiteral("Impossibile aprire %1: è una cartella, non un file.");
  else if (!info.exists())
    why = QStringLiteral("Impossibile aprire %1: il file non esiste.");
  else if (!info.isReadable())
    why = QStringLiteral("Impossibile aprire %1: il file non è leggibile.");
  if (!why.isEmpty()) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(path));
    showAlert(parent, QStringLiteral("Errore"), why.arg(info.absoluteFilePath()),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return nullptr;
  }
  return openDocumentWithContentsOfFile(path, true);
}

void DocumentController::openForUserWhenRunning(const QStringList& paths) {
  if (paths.isEmpty()) return;
  // The zero timer puts the opening off until the event loop runs. The counter is copied when the
  // call is queued: if it is 0 then and closeAllForQuit() makes it 1 while the first file is open,
  // the loop stops before the second.
  QTimer::singleShot(0, this, [this, paths, quits = quits_] {
    for (const QString& path : paths) {
      if (quits_ != quits) return;
      openForUser(path);
    }
  });
}

void DocumentController::closeAllForQuit() {
  // Counted before the windows close, so that a queue in openForUserWhenRunning() opens nothing
  // more after a quit has begun.
  ++quits_;
  for (MyDocument* d : documents()) d->close();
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
  // The notice shows until "NO" is stored; a setting that was never written reads as empty and so
  // counts as yes.
  return appSettings().value(QStringLiteral("showAgainFirmaGrafica")).toString() !=
         QLatin1String("NO");
}

int AvvisoFirmaGraficaPanel::run() {
  setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  // Set back before each run, so closing the dialog without a button gives 0, the same as
  // "Annulla".
  result_ = 0;
  exec();
  hide();
  return result_;
}

void AvvisoFirmaGraficaPanel::ok() {
  // The tick is stored only on "OK"; cancelling with the box ticked leaves the setting alone.
  // sync() writes it out at once instead of leaving it to a later moment.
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
