// Batch signing ("Firma Multipla") and its result window.
#include "MultipleSignWindowController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <string>

#include "Alerts.h"
#include "AppContext.h"
#include "AppLog.h"
#include "CssmLayer.h"
#include "FilePanels.h"
#include "LocateSignPDF.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "SigningSteps.h"
#include "Utilities.h"
#include "Work.h"
#include "padesUtilities.h"
#include "ScreenFit.h"
#include "vtErrors.h"

// The secrets of one run, wiped when it ends.
struct RunSecrets {
  // signAll() fills this once, before the first file. Each signing call then takes its own copy of
  // the PIN, so what a call does to its copy does not touch the next file's.
  WipedString pin;
  QString user;
  WipedString password;
  std::string library;
  QString serviceUrl;
};

namespace {

// Must match the order of the addTab() calls in the constructor: the list is 0, the folder 1.
constexpr int kFolderTab = 1;

// Only the last suffix counts, and only in these two spellings: "a.b.pdf" and "A.PDF" match,
// "a.Pdf" does not and is signed as any other file, into a .p7m.
bool isPdf(const QString& path) {
  const QString ext = QFileInfo(path).suffix();
  return ext == QLatin1String("pdf") || ext == QLatin1String("PDF");
}

bool anyPdf(const QStringList& paths) {
  for (const QString& p : paths)
    if (isPdf(p)) return true;
  return false;
}

// The regular files of `folder`, hidden ones included, in name order.
QStringList folderFiles(const QString& folder) {
  QStringList out;
  const QDir dir(folder);
  // Subfolders are not entered: only the folder's own files are listed.
  for (const QFileInfo& info :
       dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
    if (info.isFile()) out.append(QStringLiteral("%1/%2").arg(folder, info.fileName()));
  return out;
}

// A card or signing-layer failure told by the PAdES facade: the run stops.
bool isCardFailure(const std::string& answer) {
  // rfind with position 0 tests for a prefix. The match is exact in case and spacing, so a change
  // to the facade's wording changes which failures stop the run. An answer that matches nothing
  // here counts against the one file.
  return answer.rfind("ERRORE: ", 0) == 0 || answer.rfind("Errore:", 0) == 0 ||
         answer == "È necessario attivare la Smart Card/Lanterna per poter firmare!";
}

// Whether the signing layer's failure `code` concerns the file alone (it
// cannot be read, is not what it claims, its target cannot be written, the
// stamp's reply does not fit it): the run goes on with the next file. Any
// other (the card, the reader, the module, the PIN, the time-stamp
// service) stops it.
bool fileFailure(int64_t code) {
  namespace err = vt::err;
  // A code missing from this list stops the batch, so a new file-only failure must be added here
  // for the run to go on past it.
  for (const int64_t c :
       {err::kBadInputFormat, err::kBadInputName, err::kBadOutputName, err::kCmsLoad,
        err::kFileWriteOpen, err::kFileReadOpen, err::kOutputOpen, err::kInputOpen,
        err::kOutputFileOpen, err::kTempWrite, err::kTempOpen, err::kCmsUnpack, err::kMimeCorrupt,
        err::kTimeStampReply, err::kSignedFileWrite})
    if (code == c) return true;
  return false;
}

bool isReturn(const QKeyEvent* e) {
  return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
}

// Rows of paths, each row's whole path also its tool tip, both shown
// escaped as every file name is (a tool tip as escaped rich text: markup in
// a name is shown as written).
class PathListModel : public QStringListModel {
 public:
  using QStringListModel::QStringListModel;
  // The rows keep their plain text; only what is displayed is escaped. Both roles start from the
  // display text, and the tool tip is escaped again for HTML, with white-space:pre keeping runs of
  // spaces in a name.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return QStringListModel::data(index, role);
    const QString shown = shownFileName(QStringListModel::data(index, Qt::DisplayRole).toString());
    if (role == Qt::DisplayRole) return shown;
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(shown.toHtmlEscaped());
  }
};

// Rows as wide as their list, never wider: a long path shows elided in the
// middle (the list's elide mode), its name's end in sight.
class PathDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // A hint of width 1 keeps long rows from asking for a horizontal scroll bar; the height is
    // still the style's own.
    return {1, QStyledItemDelegate::sizeHint(option, index).height()};
  }
};

// The view does not take ownership of the model, so the caller must give the model a parent that
// lives long enough.
QListView* pathList(QWidget* parent, const QString& name, QStringListModel* model) {
  auto* v = new QListView(parent);
  v->setObjectName(name);
  v->setModel(model);
  v->setEditTriggers(QAbstractItemView::NoEditTriggers);
  v->setTextElideMode(Qt::ElideMiddle);
  auto* cells = new PathDelegate(v);
  cells->setObjectName(QStringLiteral("MainCell"));
  v->setItemDelegate(cells);
  return v;
}

}  // namespace

// Builds the two tabs and the buttons; the window is filled later by showWindow(). A run goes from
// start(), through the placement window when PDFs are to be signed as PAdES, to signAll(), which
// works through the files one by one. running_ is true from start() until stop(), and each way out
// of a run must pass through stop(), or the window can be neither used nor closed.
MultipleSignWindowController::MultipleSignWindowController(AppContext* app, QWidget* parent)
    : QWidget(parent, Qt::Window), app_(app) {
  setObjectName(QStringLiteral("MultipleSignWindowController"));
  setWindowTitle(QStringLiteral("Firma Multipla"));
  // close() therefore also destroys the window, once control is back in the event loop.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(560, 380);
  keepOnScreen(this);

  tabs_ = new QTabWidget(this);
  // The list tab.
  auto* listTab = new QWidget;
  listTab->setObjectName(QStringLiteral("1"));
  model_ = new PathListModel(this);
  list_ = pathList(listTab, QStringLiteral("files"), model_);
  add_ = new QPushButton(QStringLiteral("Aggiungi"), listTab);
  remove_ = new QPushButton(QStringLiteral("Rimuovi"), listTab);
  removeAll_ = new QPushButton(QStringLiteral("Rimuovi tutti"), listTab);
  pades1_ = new QCheckBox(QStringLiteral("Firma i PDF in formato PAdES"), listTab);
  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(add_);
  listButtons->addWidget(remove_);
  listButtons->addWidget(removeAll_);
  listButtons->addStretch();
  auto* listLayout = new QVBoxLayout(listTab);
  listLayout->addWidget(list_);
  listLayout->addLayout(listButtons);
  listLayout->addWidget(pades1_);
  tabs_->addTab(listTab, QStringLiteral("Lista di file"));
  // The folder tab.
  auto* folderTab = new QWidget;
  folderTab->setObjectName(QStringLiteral("2"));
  folderDaFirmare_ = new QLineEdit(folderTab);
  folderDestinazione_ = new QLineEdit(folderTab);
  auto* chooseSource = new QPushButton(QStringLiteral("Scegli..."), folderTab);
  auto* chooseTarget = new QPushButton(QStringLiteral("Scegli..."), folderTab);
  chooseSource->setObjectName(QStringLiteral("scegliFolderdaFirmare"));
  chooseTarget->setObjectName(QStringLiteral("scegliFolderDestinazione"));
  pades2_ = new QCheckBox(QStringLiteral("Firma i PDF in formato PAdES"), folderTab);
  auto* grid = new QGridLayout(folderTab);
  grid->addWidget(new QLabel(QStringLiteral("Cartella da firmare:")), 0, 0);
  grid->addWidget(folderDaFirmare_, 0, 1);
  grid->addWidget(chooseSource, 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("Cartella di destinazione:")), 1, 0);
  grid->addWidget(folderDestinazione_, 1, 1);
  grid->addWidget(chooseTarget, 1, 2);
  grid->addWidget(pades2_, 2, 0, 1, 3);
  grid->setRowStretch(3, 1);
  tabs_->addTab(folderTab, QStringLiteral("Cartella"));

  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  sign_ = new QPushButton(QStringLiteral("Firma"), this);
  signAndMark_ = new QPushButton(QStringLiteral("Firma e Marca"), this);
  cancel_ = new QPushButton(QStringLiteral("Chiudi"), this);
  sign_->setDefault(true);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(bar_, 1);
  bottom->addWidget(cancel_);
  bottom->addWidget(signAndMark_);
  bottom->addWidget(sign_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(bottom);
  // As in a dialog: a focused button takes Return, else "Firma" does; the
  // keyboard walks each tab as it reads, then the buttons left to right.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(true);
  setTabOrder(folderDaFirmare_, chooseSource);
  setTabOrder(chooseSource, folderDestinazione_);
  setTabOrder(folderDestinazione_, chooseTarget);
  setTabOrder(chooseTarget, pades2_);
  setTabOrder(pades2_, cancel_);
  setTabOrder(cancel_, signAndMark_);
  setTabOrder(signAndMark_, sign_);

  connect(add_, &QPushButton::clicked, this, &MultipleSignWindowController::add);
  connect(remove_, &QPushButton::clicked, this, &MultipleSignWindowController::remove);
  connect(removeAll_, &QPushButton::clicked, this, &MultipleSignWindowController::removeAll);
  connect(cancel_, &QPushButton::clicked, this, &MultipleSignWindowController::cancel);
  connect(chooseSource, &QPushButton::clicked, this,
          &MultipleSignWindowController::scegliFolderdaFirmare);
  connect(chooseTarget, &QPushButton::clicked, this,
          &MultipleSignWindowController::scegliFolderDestinazione);
  connect(sign_, &QPushButton::clicked, this, &MultipleSignWindowController::sign);
  connect(signAndMark_, &QPushButton::clicked, this, &MultipleSignWindowController::signAndMark);
  // The folder is listed again at each change of the text, so the PAdES box follows a path while
  // it is being typed.
  connect(folderDaFirmare_, &QLineEdit::textChanged, this,
          &MultipleSignWindowController::updatePadesBoxes);
}

MultipleSignWindowController::~MultipleSignWindowController() {
  if (locate_) locate_->deleteLater();
}

void MultipleSignWindowController::closeEvent(QCloseEvent* e) {
  // The run works on this window's members, and closing would delete them. signAll() must call
  // stop() before close() for the same reason: while running_ is set, the close is refused.
  if (running_) {
    e->ignore();
    return;
  }
  QWidget::closeEvent(e);
}

// This is a plain QWidget, which gives Return and Escape no meaning of its own as a QDialog would.
// Return does nothing while "Firma" is disabled, that is during a run.
void MultipleSignWindowController::keyPressEvent(QKeyEvent* e) {
  if (isReturn(e)) {
    if (sign_->isEnabled()) sign_->click();
  } else if (e->key() == Qt::Key_Escape) {
    close();
  } else {
    QWidget::keyPressEvent(e);
  }
}

// Neither setter touches the view: the new values show at the next showWindow(), where an empty
// file list selects the folder tab.
void MultipleSignWindowController::setFiles(const QStringList& files) { files_ = files; }
void MultipleSignWindowController::setFolderName(const QString& folder) { folderName_ = folder; }

// Gives a path to a real file, as the placement window opens its document by path. A copy in the
// data folder wins; otherwise the built-in page is copied to a temporary folder, which lives as
// long as sampleDir_ and is reused by later runs.
QString MultipleSignWindowController::samplePage() {
  const QString own = AppContext::dataDir() + QStringLiteral("/PosizioneFirma.pdf");
  if (QFileInfo(own).isFile()) return own;
  if (!sampleDir_) {
    sampleDir_ = std::make_unique<QTemporaryDir>();
    if (!sampleDir_->isValid() ||
        !QFile::copy(QStringLiteral(":/data/PosizioneFirma.pdf"),
                     sampleDir_->filePath(QStringLiteral("PosizioneFirma.pdf")))) {
      // Dropped so that the next call tries again from the start; the empty path makes start()
      // report the missing page.
      sampleDir_.reset();
      return {};
    }
  }
  return sampleDir_->filePath(QStringLiteral("PosizioneFirma.pdf"));
}

void MultipleSignWindowController::showWindow() {
  setEditing(true);
  bar_->hide();
  results_.clear();
  if (files_.isEmpty()) {
    tabs_->setCurrentIndex(kFolderTab);
    // The folder field is filled only in this case; with files given, it keeps what it had.
    folderDaFirmare_->setText(folderName_);
  } else {
    tabs_->setCurrentIndex(0);
  }
  reloadList();
  show();
  raise();
  activateWindow();
}

bool MultipleSignWindowController::folderMode() const {
  return tabs_->currentIndex() == kFolderTab;
}

// A box keeps its tick when it is greyed out because no PDF is left, so the tick counts only while
// the box is enabled.
bool MultipleSignWindowController::padesTicked() const {
  return (pades1_->isEnabled() && pades1_->isChecked()) ||
         (pades2_->isEnabled() && pades2_->isChecked());
}

void MultipleSignWindowController::setEditing(bool on) {
  add_->setEnabled(on);
  remove_->setEnabled(on);
  removeAll_->setEnabled(on);
  sign_->setEnabled(on);
  signAndMark_->setEnabled(on);
  cancel_->setEnabled(on);
}

// Row i of the list must stay files_[i]: the rows hold bare file names, and remove() finds the
// full path by row number. Change files_ first, then call this.
void MultipleSignWindowController::reloadList() {
  QStringList names;
  for (const QString& f : files_) names.append(QFileInfo(f).fileName());
  model_->setStringList(names);
  updatePadesBoxes();
}

void MultipleSignWindowController::updatePadesBoxes() {
  pades1_->setEnabled(anyPdf(files_));
  const QString folder = folderDaFirmare_->text();
  // The empty text is tested first because an empty QDir path means the current folder, whose PDFs
  // would then enable the box.
  pades2_->setEnabled(!folder.isEmpty() && anyPdf(folderFiles(folder)));
}

void MultipleSignWindowController::add() {
  QFileDialog d(this, QStringLiteral("Selezionare il documento"));
  d.setObjectName(QStringLiteral("filePanel"));
  prepareFilePanel(d);
  d.setFileMode(QFileDialog::ExistingFiles);
  if (d.exec() != QDialog::Accepted) return;
  for (const QString& f : d.selectedFiles())
    if (QFileInfo(f).isFile()) files_.append(f);
  reloadList();
}

void MultipleSignWindowController::remove() {
  const QModelIndex i = list_->currentIndex();
  // No row is current in an empty list or before a selection; the index is then invalid and
  // nothing is removed.
  if (!i.isValid() || i.row() >= files_.size()) return;
  files_.removeAt(i.row());
  reloadList();
}

void MultipleSignWindowController::removeAll() {
  files_.clear();
  reloadList();
}

void MultipleSignWindowController::cancel() { close(); }

void MultipleSignWindowController::scegliFolderdaFirmare() {
  const QString f = chooseFolderPanel(this, QStringLiteral("Selezionare La Cartella da Firmare"),
                                      {}, folderDaFirmare_->text());
  // An empty answer means the panel was cancelled, and the field keeps its text.
  if (!f.isEmpty()) folderDaFirmare_->setText(f);
}

void MultipleSignWindowController::scegliFolderDestinazione() {
  const QString f = chooseFolderPanel(
      this, QStringLiteral("Selezionare la Cartella di Destinazione"), {},
      folderDestinazione_->text());
  if (!f.isEmpty()) folderDestinazione_->setText(f);
}

void MultipleSignWindowController::sign() { start(false); }
void MultipleSignWindowController::signAndMark() { start(true); }

// Checks what can be checked before any secret is asked for, then either signs at once or opens
// the placement window and returns. In that second case the run stays open, with running_ set,
// until placed() is called.
void MultipleSignWindowController::start(bool mark) {
  if (running_ || Utilities::checkIfFirefoxIsOpen()) return;
  // Set before the first message box: a box runs its own event loop, and a second start during it
  // must find the run taken.
  running_ = true;
  setEditing(false);
  // An empty or relative field would name the program's working folder.
  const QFileInfo source(folderDaFirmare_->text());
  if (folderMode() && (!source.isAbsolute() || !source.isDir())) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Inserire la cartella da firmare per proseguire."),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    stop();
    return;
  }
  if (folderMode() && folderDestinazione_->text().isEmpty()) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Inserire la cartella di destinazione per proseguire."),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    stop();
    return;
  }
  if (!showAvvisoValiditaLegale(this)) {
    stop();
    return;
  }
  // Kept in a member because signAll() may run much later, from placed(), when this call has long
  // returned.
  markDocument_ = mark;
  box_.clear();
  // The box is asked for once and then used for each PDF of the run. Without PAdES there is
  // nothing to place.
  if (!padesTicked()) {
    signAll();
    return;
  }
  const QString sample = samplePage();
  if (sample.isEmpty()) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("ERRORE: PosizioneFirma.pdf non disponibile"), {QStringLiteral("OK")},
              QMessageBox::Critical);
    stop();
    return;
  }
  // A placement window left from an earlier run is discarded before a new one takes its place.
  if (locate_) locate_->deleteLater();
  locate_ = new LocateSignPDF(sample, this);
  locate_->setWindowModality(Qt::WindowModal);
  connect(locate_, &LocateSignPDF::rectLocated, this, &MultipleSignWindowController::placed);
  locate_->show();
}

void MultipleSignWindowController::placed(const std::optional<QVariantMap>& box) {
  if (locate_) {
    // This runs inside the window's own signal, so the window is deleted later and not here:
    // deleting the emitter now would pull it away under its own call.
    locate_->disconnect(this);
    locate_->deleteLater();
    locate_ = nullptr;
  }
  // No dictionary means the user cancelled: nothing has been signed, and the window becomes usable
  // again.
  if (!box || box->isEmpty()) {
    stop();
    return;
  }
  box_ = *box;
  signAll();
}

// Ends a run on each road, finished or not, and leaves the results as they are, so that
// showResults() can still read them.
void MultipleSignWindowController::stop() {
  running_ = false;
  bar_->hide();
  setEditing(true);
}

void MultipleSignWindowController::signAll() {
  // As on every road: the service's account before the PIN.
  QString user, password;
  // The tests run left to right: without a service address the account is not asked for, and
  // without a time stamp neither is.
  if (markDocument_ && (!serviceAddressSet(app_, this) || !askCredentials(this, user, password))) {
    stop();
    return;
  }
  // No card or module is said before the PIN is asked.
  if (!cardReady(app_, this)) {
    // From here on the password has been typed in, so each early exit has to wipe it.
    wipe(password);
    stop();
    return;
  }
  std::optional<QString> pin = askPin(app_, this);
  if (!pin) {
    wipe(password);
    stop();
    return;
  }
  // The secrets take their own copies, so the plain strings are wiped right after and not at the
  // end of the run.
  const RunSecrets secrets{WipedString(*pin), user, WipedString(password),
                           app_->libraryPath.toStdString(), app_->serviceUrl()};
  wipe(*pin);
  wipe(password);

  // An empty folder tells the signing methods to write beside the source file.
  const QString folder = folderMode() ? folderDestinazione_->text() : QString();
  // The list is fixed before the first file is signed: results written into the same folder are
  // not picked up and signed again in this run.
  runFiles_ = folderMode() ? folderFiles(folderDaFirmare_->text()) : files_;
  results_.clear();
  notes_.clear();
  indexForLoop_ = -1;
  // Half-steps: the bar counts whole numbers.
  bar_->setRange(0, 2 * static_cast<int>(runFiles_.size()) + 1);
  bar_->setValue(1);
  bar_->show();
  const bool pades = padesTicked();
  for (int i = 0; i < runFiles_.size(); ++i) {
    const QString& file = runFiles_[i];
    // In a PAdES run the files that are not PDFs still get a .p7m, so a mixed list needs only one
    // run.
    const bool ok = pades && isPdf(file) ? signSinglePDFFile(file, folder, secrets)
                                         : signSingleFile(file, folder, secrets);
    bar_->setValue(bar_->value() + 2);
    // False means the whole run is over, not that one file failed: a failed file that lets the run
    // go on returns true.
    if (!ok) {
      indexForLoop_ = i;
      return;  // stopRun said why and ended the run
    }
  }
  reloadList();
  stop();
  showResults();
  // Copied because the window is on its way out: close() schedules its deletion, and receivers get
  // a list that does not belong to it.
  const BatchResults done = results_;
  close();
  emit finished(done);
}

void MultipleSignWindowController::showResults() {
  QStringList notReached;
  // Lists the files from the stop onward that have no note. If 5 files stop at index 2, file 2 has
  // its reason noted, so 3 and 4 are listed. After a full run the index is still -1 and nothing is
  // added.
  if (indexForLoop_ >= 0)
    for (qsizetype i = indexForLoop_; i < runFiles_.size(); ++i)
      if (!notes_.contains(runFiles_[i])) notReached.append(runFiles_[i]);
  auto* result = new MultipleSignResultWindowController(results_, notes_, notReached);
  result->setAttribute(Qt::WA_DeleteOnClose);
  result->show();
}

void MultipleSignWindowController::fileFailed(const QString& file, const QString& reason,
                                              const QString& title) {
  // Told in the results with its reason, and in the log: the run goes on
  // without waiting for an answer.
  setResult(file, 1);
  notes_[file] = QStringLiteral("non firmato: %1").arg(reason);
  qCInfo(lcApp, "%s: ERRORE: %s: %s", qUtf8Printable(title), qUtf8Printable(shownFileName(file)),
         qUtf8Printable(reason));
}

// Records the failing file, ends the run, then tells the user how far it got. The caller must
// return false afterwards, so that signAll() leaves its loop without touching the ended run.
void MultipleSignWindowController::stopRun(int at, const QString& reason, const QString& title) {
  const QString& file = runFiles_[at];
  setResult(file, 1);
  notes_[file] = QStringLiteral("non firmato: %1").arg(reason);
  qsizetype signedCount = 0;
  for (const auto& r : results_)
    if (r.second == 0) ++signedCount;
  QStringList left;
  // Starts at the failing file itself, so it is counted among the unsigned. Names with a leading
  // dot are left out of the count and the text.
  for (qsizetype i = at; i < runFiles_.size(); ++i)
    if (!QFileInfo(runFiles_[i]).fileName().startsWith(QLatin1Char('.')))
      left.append(shownFileName(QFileInfo(runFiles_[i]).fileName()));
  // A long list is cut, its size said.
  constexpr qsizetype kNamed = 10;
  // With 13 files left, ten are named and " e altri 3" follows.
  QString leftText = QStringList(left.mid(0, kNamed)).join(QStringLiteral(", "));
  if (left.size() > kNamed) leftText += QStringLiteral(" e altri %1").arg(left.size() - kNamed);
  const QString text =
      QStringLiteral("ERRORE: %1\n\nFirma Multipla interrotta su %2.\nFile firmati: %3 di %4.\n"
                     "Non firmati (%5): %6")
          .arg(reason, shownFileName(file))
          .arg(signedCount)
          .arg(runFiles_.size())
          .arg(left.size())
          .arg(leftText);
  qCInfo(lcApp, "batch signing stopped at %s", qUtf8Printable(file));
  // Set before showResults(), which reads it to find the files not reached.
  indexForLoop_ = at;
  // Done before the message, so the window is already back to its idle state while the user reads.
  stop();
  // The title tells which road failed: signSingleFile() passes "OrvoX", the PAdES road its own
  // title.
  if (title == QLatin1String("OrvoX"))
    showSignFailure(this, text);
  else
    showAlert(this, title, text, {QStringLiteral("Ok")}, QMessageBox::Critical);
  // What was signed before the stop is listed, with what was not.
  if (signedCount > 0) showResults();
}

// 0 means signed, 1 not signed. There is one entry per path, so a second result for the same path
// replaces the first and keeps its place in the order.
void MultipleSignWindowController::setResult(const QString& file, int value) {
  for (auto& r : results_)
    if (r.first == file) {
      r.second = value;
      return;
    }
  results_.append({file, value});
}

// Asks only when the target exists. showAlert() answers with the button's position, so 0 is "OK"
// and must stay first in the list. The run waits for the answer.
bool MultipleSignWindowController::mayOverwrite(const QString& target) {
  if (!QFileInfo::exists(target)) return true;
  return showAlert(this, QStringLiteral("File esistente"),
                   QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(shownFileName(target)),
                   {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0;
}

// Signs one file into a .p7m. Returns true when the run may go on, which includes a skipped,
// refused or failed file, and false only after stopRun().
bool MultipleSignWindowController::signSingleFile(const QString& file, const QString& folder,
                                                  const RunSecrets& s) {
  const QFileInfo info(file);
  // A file whose name starts with a dot, which folderFiles() does list, is passed over without a
  // result or a note.
  if (info.fileName().startsWith(QLatin1Char('.'))) return true;
  // The suffix is added to the full name: "/a/b.txt" becomes "/a/b.txt.p7m", or "/out/b.txt.p7m"
  // with the folder "/out".
  const QString target = folder.isEmpty()
                             ? QStringLiteral("%1.p7m").arg(file)
                             : QStringLiteral("%1/%2.p7m").arg(folder, info.fileName());
  if (!mayOverwrite(target)) {
    setResult(file, 1);
    notes_[file] = QStringLiteral("non firmato: %1 esiste già e non è stato sovrascritto").arg(shownFileName(target));
    return true;
  }
  const bool crypted = info.suffix() == QLatin1String("p7m");
  // Stands as a failure until the signing call has set it.
  int rc = -1;
  // Written straight onto the target: the facade replaces an old file only
  // with a whole new one.
  if (markDocument_) {
    // The lambda writes rc and reads the locals by reference, so the helper must not return before
    // the work is done.
    runOffGuiThreadWithLayer(s.serviceUrl, [&](CssmLayer& cssm) {
      vt::Secret pin = s.pin.copy();
      rc = SignUtilities::firmaMarcaturaTemporaleFile(file.toStdString(), target.toStdString(),
                                                      s.user.toStdString(), s.password, pin,
                                                      s.library, cssm, false);
    });
  } else {
    runOffGuiThread([&] {
      vt::Secret pin = s.pin.copy();
      rc = SignUtilities::signFile(file.toStdString(), target.toStdString(), pin, s.library,
                                   crypted);
    });
  }
  if (rc != 0) {
    // A target that could not be written is named first; otherwise the signing layer's text is
    // used. The "ERRORE: " prefix is cut off because stopRun() and fileFailed() add their own.
    const QString unwritten = writeFailureText(target);
    const QString reason =
        unwritten.isEmpty() ? layerFailureText() : unwritten.mid(QStringLiteral("ERRORE: ").size());
    // The code, not the text, decides whether the run goes on with the next file.
    if (fileFailure(SignUtilities::lastErrCode())) {
      fileFailed(file, reason, QStringLiteral("OrvoX"));
      return true;
    }
    stopRun(static_cast<int>(runFiles_.indexOf(file)), reason, QStringLiteral("OrvoX"));
    return false;
  }
  setResult(file, 0);
  notes_[file] = QStringLiteral("firmato in %1").arg(shownFileName(target));
  return true;
}

// Signs one PDF as PAdES with the box and texts from placed(). It returns true and false as
// signSingleFile() does, but the outcome comes as text: "OK", or words that isCardFailure() sorts.
bool MultipleSignWindowController::signSinglePDFFile(const QString& file, const QString& folder,
                                                     const RunSecrets& s) {
  const QFileInfo info(file);
  const QString dir = folder.isEmpty() ? info.absolutePath() : folder;
  // Only the last suffix is dropped: "report.v2.pdf" becomes "report.v2-firmato.pdf", or
  // "report.v2-firmato-marcato.pdf" with a time stamp.
  const QString target =
      QStringLiteral("%1/%2%3")
          .arg(dir, info.completeBaseName(),
               markDocument_ ? QStringLiteral("-firmato-marcato.pdf")
                             : QStringLiteral("-firmato.pdf"));
  if (!mayOverwrite(target)) {
    setResult(file, 1);
    notes_[file] = QStringLiteral("non firmato: %1 esiste già e non è stato sovrascritto").arg(shownFileName(target));
    return true;
  }
  const double x = box_.value("midX").toString().toDouble();
  const double y = box_.value("midY").toString().toDouble();
  const std::string reason = box_.value("reason").toString().toStdString();
  const std::string location = box_.value("location").toString().toStdString();
  const std::string image = box_.value("immagine").toString().toStdString();
  std::string answer;
  if (markDocument_) {
    runOffGuiThreadWithLayer(s.serviceUrl, [&](CssmLayer& cssm) {
      vt::Secret pin = s.pin.copy();
      answer = padesUtilities::signPadesFile(file.toStdString(), target.toStdString(), pin,
                                             s.library, s.user.toStdString(), s.password, reason,
                                             location, image, x, y, true, 0, &cssm);
    });
  } else {
    runOffGuiThread([&] {
      vt::Secret pin = s.pin.copy();
      const vt::Secret noPassword;
      answer =
          padesUtilities::signPadesFile(file.toStdString(), target.toStdString(), pin, s.library,
                                        {}, noPassword, reason, location, image, x, y, false);
    });
  }
  // Only this exact answer is success. An answer left empty therefore counts as a failure.
  if (answer == "OK") {
    setResult(file, 0);
    notes_[file] = QStringLiteral("firmato in %1").arg(shownFileName(target));
    return true;
  }
  const QString why = cardFailureWords(QString::fromStdString(answer));
  // Tested on the raw answer, not on `why`: the prefixes belong to the facade's own wording, which
  // cardFailureWords() may have changed.
  if (isCardFailure(answer)) {
    stopRun(static_cast<int>(runFiles_.indexOf(file)), why, QStringLiteral("Errore Firma PAdES"));
    return false;
  }
  fileFailed(file, why, QStringLiteral("Errore Firma PAdES"));
  return true;
}

// ---- the result window ----

MultipleSignResultWindowController::MultipleSignResultWindowController(const BatchResults& results,
                                                                       QWidget* parent)
    : MultipleSignResultWindowController(results, {}, {}, parent) {}

QString MultipleSignResultWindowController::details() const {
  // The details box is made only when there are notes or unreached files; without it the text is
  // empty.
  return details_ ? details_->toPlainText() : QString();
}

MultipleSignResultWindowController::MultipleSignResultWindowController(
    const BatchResults& results, const BatchNotes& notes, const QStringList& notReached,
    QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("MultipleSignResultWindowController"));
  setWindowTitle(QStringLiteral("Risultato Firma Multipla"));
  resize(560, 380);
  keepOnScreen(this);
  // Value 0 goes to the signed list, anything else to the unsigned one. The unreached files have
  // no result and are appended next, so they come last.
  for (const auto& r : results) (r.second == 0 ? ok_ : ko_).append(r.first);
  ko_.append(notReached);
  // Every file with what became of it, signed first.
  QStringList lines;
  for (const QString& f : ok_)
    lines.append(QStringLiteral("%1: %2").arg(shownFileName(f), notes.value(f, QStringLiteral("firmato"))));
  // A file's own note wins; an unreached file without one gets the text about the interruption,
  // and the rest a plain "non firmato".
  for (const QString& f : ko_)
    lines.append(QStringLiteral("%1: %2").arg(
        shownFileName(f), notes.value(f, notReached.contains(f)
                              ? QStringLiteral("non firmato: la Firma Multipla si è interrotta prima")
                              : QStringLiteral("non firmato"))));
  okList_ = pathList(this, QStringLiteral("ok"), new PathListModel(ok_, this));
  koList_ = pathList(this, QStringLiteral("ko"), new PathListModel(ko_, this));
  auto* close = new QPushButton(QStringLiteral("OK"), this);
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &MultipleSignResultWindowController::ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("File firmati correttamente:")));
  layout->addWidget(okList_);
  layout->addWidget(new QLabel(QStringLiteral("File non firmati:")));
  layout->addWidget(koList_);
  // With results alone the lists already say it all, so no details are shown.
  if (!notes.isEmpty() || !notReached.isEmpty()) {
    layout->addWidget(new QLabel(QStringLiteral("Dettagli:")));
    details_ = new QPlainTextEdit(this);
    details_->setObjectName(QStringLiteral("details"));
    details_->setReadOnly(true);
    details_->setPlainText(lines.join(QLatin1Char('\n')));
    layout->addWidget(details_);
  }
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(close);
  layout->addLayout(bottom);
}

void MultipleSignResultWindowController::ok() { close(); }

void MultipleSignResultWindowController::keyPressEvent(QKeyEvent* e) {
  // There is nothing to refuse here, so Escape closes the window just as Return does.
  if (isReturn(e) || e->key() == Qt::Key_Escape)
    ok();
  else
    QWidget::keyPressEvent(e);
}
