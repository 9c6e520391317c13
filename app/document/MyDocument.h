// The document window: one per open file. It shows the file in a viewer
// chosen by its type, verifies a signed or time-stamped file as it opens and
// shows its signers, and offers the signing actions on its toolbar: sign to
// p7m, sign and time-stamp, time-stamp, sign a PDF with a visible signature
// (optionally time-stamped), save a p7m's signed content, and the time
// stamps left on the account. A successful action closes the window and
// opens its result, which is verified afresh.
//
// Card work, verification and the time-stamp service's calls run off the
// GUI thread, one at a time, while the window's own progress sheet shows.
// The service's calls go through a CssmLayer of the worker's own, made and
// ended on the worker thread, set to the delegate's service address. The
// window may be closed (and deleted) while work runs: the work reads only
// copies, and no step after it touches a window that is gone or closed.
//
// The viewer and the toolbar follow the kind the verifier judged the file
// to be when it verified it; the file's name decides only when it verified
// nothing. No toolbar item works before the verdict.
//
// Where each job lives: MyDocument.cpp (layout, work off the GUI thread,
// closing), DocumentKind.cpp (the file's kind), DocumentToolbar.cpp,
// DocumentVerification.cpp (the verification on open), DocumentRevocation.cpp
// (the revocation check after it), DocumentViewers.cpp (the content views),
// DocumentSignerBox.cpp, DocumentSigning.cpp (the actions and their panels);
// DocumentController (the open windows) and AvvisoFirmaGraficaPanel apart.
#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// The window's list and its notice, for the callers that open documents.
#include "AvvisoFirmaGraficaPanel.h"
#include "DocumentController.h"

class AppContext;
class CssmLayer;
class LocateSignPDF;
class OperazioneInCorso;
class QAction;
class QGroupBox;
class QLabel;
class PdfPagesView;
class QPushButton;
class QTabBar;
class QStackedWidget;
class QTemporaryDir;
class QToolBar;

class MyDocument : public QMainWindow {
  Q_OBJECT

 public:
  // The types of initTypes: "PdfType", "ImageType", "TextType", "HtmlType",
  // "p7m", "m7m", "otherType".
  static QString typeForPath(const QString& path);
  // The toolbar's identifiers in their default order.
  static const QStringList& toolbarIdentifiers();

  MyDocument(const QString& path, AppContext* app);
  ~MyDocument() override;

  // The load steps: toolbar, verification, viewer, enabled items. False
  // when the window was closed meanwhile (it may then be gone). A verdict
  // that still waits for its revocation check shows pending from the
  // start, and the check starts before any alert of the opening shows;
  // those alerts are modal to this window alone and not waited for.
  bool load();
  // Why the window shows nothing of the file (an empty or unreadable PDF,
  // a detached signature without its document, a file the verifier could
  // not read), in an alert over the window that does not wait; null when
  // nothing is wrong.
  class QMessageBox* tellProblems();
  // What tellProblems would tell, one line each.
  const QStringList& problems() const { return problems_; }

  QString path() const { return path_; }
  QString type() const { return type_; }
  bool isSigned() const { return isSigned_; }
  bool isCrypted() const { return isCrypted_; }
  const QList<QVariantMap>& signers() const { return signers_; }
  // The records as the verification on open gave them, before revocation
  // was looked at.
  const QList<QVariantMap>& verdictOnOpen() const { return verdictOnOpen_; }
  int indexFirmatarioVisualizzato() const { return index_; }
  // The signed content, in this window's own folder.
  QString fileNameSource() const { return fileNameSource_; }
  // The viewer page shown (0 PDF, 1 image, 2 text, 3 icon, 4 HTML), -1 none.
  int viewerIndex() const;
  QStackedWidget* viewers() const { return viewers_; }
  QAction* toolbarItem(const QString& identifier) const;
  QGroupBox* signerBox() const { return signerBox_; }
  QLabel* currentSignerField() const { return current_; }
  QLabel* signerField() const { return signer_; }
  QLabel* validityField() const { return validity_; }
  QLabel* serialField() const { return serial_; }
  QLabel* verificationNote() const { return note_; }
  // The file's path, elided in the middle when long; the whole in its tool
  // tip.
  class ElidedLabel* pathField() const { return fullPath_; }
  // An XML signature's signed documents, each kept in this window's own
  // folder; the tab bar above the viewer picks the one shown when there is
  // more than one.
  const QStringList& documentParts() const { return documentParts_; }
  QTabBar* documentPartTabs() const { return partTabs_; }
  // Why the shown record is not valid, or that revocation was not checked
  // or is being checked (and what that waits for).
  QLabel* reasonField() const { return reason_; }
  // The revocation check started after the verdict on open; null when none
  // runs.
  class RevocationCheck* revocationCheck() const { return revocation_; }
  QPushButton* cancelRevocationButton() const { return cancelRevocation_; }
  OperazioneInCorso* operazioneInCorso() const { return sheet_; }
  // The verification on open was stopped by "Annulla" (or Escape) on its
  // sheet: the window judged nothing and says so.
  bool verificationCancelled() const { return verificationCancelled_; }
  // Called on the verification's work thread between chunks of what it
  // reads, before it asks whether to stop (null: nothing): tests hold the
  // work there. Taken when a verification starts.
  static void setVerificationHold(std::function<void()> hold);
  // The document a detached signature (.p7s) signs: the same name without
  // ".p7s"; empty for other files.
  QString detachedDocument() const { return detached_; }
  // True while the text viewer is still being filled.
  bool textLoading() const { return textLoading_; }
  // The file's kind as the verifier judged it, or the name's.
  static QString typeForKind(const QString& judgedKind, const QString& path);
  // The file's first bytes, past a BOM and white space, open with '<'.
  static bool startsAsMarkup(const QString& path);
  // A detached signature's document, or the document a time-stamp reply
  // or token stamps: `path` without its ".p7s", ".tsr" or ".tst", or empty.
  static QString detachedDocumentFor(const QString& path);
  // `path` names a time-stamp reply or token (".tsr", ".tst"): its records
  // are judged over the document beside it, and are not verified without it.
  static bool stampsTheDocumentBeside(const QString& path);
  QPushButton* leftButton() const { return left_; }
  QPushButton* rightButton() const { return right_; }
  QPushButton* detailButton() const { return detail_; }

 public slots:
  void sign();
  void mark();
  void signAndMark();
  void saveOrigin();
  void verifyTemporalMark();
  void signPDF();
  void signMarkPDF();
  void goLeft();
  void goRight();
  void dettaglioVerifica();
  // Items in the list lose their action; the others get it back.
  void updateEnabledItemsDisable(const QStringList& identifiers);
  // The placement window's answer for the pending PDF signature.
  void signGraphicallyPDF(const std::optional<QVariantMap>& dictionary);
  // A re-check's records take the place of the window's (the box and mark).
  void replaceRecords(const QList<QVariantMap>& records);
  // Stops the revocation check of the records: they stay without the tick.
  void cancelRevocationCheck();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  // The viewer page that shows nothing.
  static constexpr int kNoViewer = 5;
  // The viewers' pages and the signer box, made once with the window.
  void buildViewers();
  // The viewer of each page, made the first time it is shown.
  void putViewer(int index, QWidget* viewer);
  PdfPagesView* pdfViewer();
  QLabel* imageViewer();
  class QPlainTextEdit* textViewer();
  QLabel* iconViewer();
  class LocalBrowser* htmlViewer();
  void buildSignerBox();
  void setupToolbar();
  bool loadFile();
  // False when the window is gone or closed meanwhile. `extract` false:
  // the content is not written out (the command line's way).
  bool verifySignedFile(const QString& file, QString* judgedKind, QString* content,
                        QStringList* parts = nullptr, bool extract = true);
  // What one run of the verifier over a file said.
  struct VerifierAnswer {
    int answer = 0;
    QList<QVariantMap> records;
    QVariantMap stamp;
    QString kind, extracted, fileError;
    QStringList parts;
  };
  // The verifier over `file` on the work thread, behind the progress
  // sheet whose "Annulla" (or Escape) stops it: the content extracted into
  // this window's folder when `extract`. False when the window went or the
  // run was stopped (`stopped` then true).
  bool runVerifier(const QString& file, bool extract, VerifierAnswer* out, bool* stopped);
  // The name of the content of an envelope named *.p7m (its name without
  // the envelope's extensions); empty for other names.
  static QString envelopeContentName(const QFileInfo& envelope);
  // "Salva Originale" of a content not extracted at open: verified again
  // with its extraction; the content's path, or empty when it cannot be had
  // (the user told why, or the window went, or the run was stopped).
  QString contentOnDemand();
  // Shows part i of documentParts_ in the viewer its octets were judged
  // for; it becomes fileNameSource_ ("Salva Originale" saves it).
  bool showDocumentPart(int i);
  void fillInfoFirmatariBox();
  // False when the content cannot be shown (an empty or unreadable PDF).
  bool showContent(const QString& file, const QString& extension);
  void showText(const QString& file);
  // Adds the next piece of the text read by showText call `generation`;
  // a read a later call superseded adds nothing.
  void feedText(quint64 generation);
  void addNote(const QString& text);
  // A note that also says why the window shows nothing: told in an alert
  // once the window is open (tellProblems).
  void addProblem(const QString& text);
  // Still open: not deleted, not closed. Static: `this` may be gone.
  static bool alive(const QPointer<MyDocument>& self) { return self && !self->closed_; }
  // The m7m's envelope and content; `disabled` grows when its time-stamp
  // is confirmed. False when it cannot be read; nullopt when the window
  // was closed meanwhile. What it has to tell waits in openingAlerts_.
  std::optional<bool> openMarked(QStringList& disabled);
  // This window's own folder, where the verifier puts the signed content;
  // removed with the window.
  QString ownFolder();
  // The folder panel of a file action; empty when cancelled.
  QString chooseFolder(const QString& title, const QString& message);
  // Asks until the target is new or accepted: the folder, or empty.
  QString chooseTarget(const QString& title, const QString& message,
                       const std::function<QString(const QString& folder)>& target);
  bool showAvvisoValiditaLegale();
  // What is said of the file's signature when it is not valid or not
  // verified, from the first record not shown valid (by the verdict on
  // open, or by the revocation check: a revoked or suspended certificate
  // is not valid; a status that could not be had, a check cancelled or
  // without a result, not verified): the judge's words (verdict::doubt)
  // with its reason; empty when every record is valid or still checked.
  QString notValidBecause() const;
  // When the file's signature is not valid or not verified, names the
  // verdict in an alert titled `title` with `question` ("Firmare comunque
  // il documento?") and answers whether the user goes on (OK); while the
  // revocation check runs, says so and asks the same, and asks again when
  // the check ends with the signature not valid before the answer; true at
  // once when it is valid. False when the window was closed meanwhile.
  bool goOnOverNotValid(const QString& title, const QString& question);
  // "Firma" and "Firma e Marca": FOLDER/NAME.p7m chosen and the legal
  // notice accepted, else empty.
  QString chooseEnvelopeTarget(const QString& title, const QString& message);
  // A signature that failed: the card's key not enabled, else `text`.
  // The account: false when cancelled or empty (then told).
  bool askCredentials(QString& user, QString& password);
  std::optional<QString> askPin();
  // Runs `work` on a thread of its own while the progress sheet shows.
  // False when the window was closed or deleted meanwhile: the caller then
  // returns at once, touching nothing of it. `work` must not touch the
  // window either: it reads copies.
  // `what` names it for work waiting behind it.
  [[nodiscard]] bool offGui(const std::function<void()>& work, const QString& what = {});
  // The same with a CssmLayer of the worker thread's own.
  [[nodiscard]] bool offGuiWithLayer(const std::function<void(CssmLayer&)>& work);
  // SOURCE copied into place at TARGET on the work thread, the window's close
  // refused meanwhile with WRITING's words: 0, or the system's reason (errno);
  // nullopt when the window went.
  std::optional<int> copyIntoPlace(const QString& target, const QString& source, const QString& writing);
  void progress(bool on);
  // After the verdict on open: the revocation check in the background.
  void startRevocationCheck();
  void revocationEnded(const QList<QVariantMap>& records);
  void showRevocationStatus();
  void openResult(const QString& path);
  // The card signed into `signedOnly` but the stamp failed (`why`): the
  // user told so and asked whether to keep the signed file without the
  // stamp as `target`; kept, it opens as the result.
  void offerSignedWithoutStamp(const QString& title, const QString& target,
                               const QString& signedOnly, const QString& why);
  void signPdfAction(bool marked);

  AppContext* app_;
  QString path_;
  QString type_;
  bool isCrypted_ = false;
  bool isSigned_ = false;
  // The verdict on open did not look at revocation and holds a valid
  // record: a check is to run.
  bool revocationDue_ = false;
  // Alerts of the opening, shown once the window's verdict is pending and
  // its revocation check started: title, text, icon (QMessageBox::Icon).
  struct OpeningAlert {
    QString title, text;
    int icon;
    QString button;
  };
  QList<OpeningAlert> openingAlerts_;
  bool isMarked_ = false;
  QList<QVariantMap> signers_;
  QList<QVariantMap> verdictOnOpen_;
  QVariantMap stamp_;  // the verifier's record of a top-level time-stamp
  int index_ = 0;
  QString fileNameSource_;
  // The content of the envelope was not extracted at open (no viewer shows
  // it): "Salva Originale" verifies again to extract it.
  bool contentDeferred_ = false;
  QStringList documentParts_;
  QTabBar* partTabs_ = nullptr;
  QString detached_;
  QString fileError_;  // why the verifier could not read the file
  QStringList problems_;
  QString outputFile_;
  bool closed_ = false;
  bool textLoading_ = false;
  QString textPending_;
  qsizetype textAt_ = 0;
  quint64 textGeneration_ = 0;
  OperazioneInCorso* sheet_ = nullptr;
  bool stampWait_ = false;  // the sheet shows while a time-stamp service is awaited
  // The verification on open under way, shared with its work: asked to
  // stop ("Annulla", Escape, the window closed), it stops between chunks.
  struct VerificationRun;
  std::shared_ptr<VerificationRun> verification_;
  bool verificationCancelled_ = false;
  // Tells the verification on open to stop: once it runs ("Annulla": the
  // window stays and says the file was not verified), or also while it
  // waits for its turn (the window closed). Whether one was told.
  bool stopVerification(bool evenWaiting);
  // The work of a writing road under way ("La firma", ...), empty when
  // none: a close then is refused with words, so nothing is written after
  // the window went without a word.
  QString writing_;
  struct Writing {
    QPointer<MyDocument> d;
    Writing(MyDocument* doc, const QString& what) : d(doc) { d->writing_ = what; }
    ~Writing() {
      if (d) d->writing_.clear();
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
  };
  std::unique_ptr<QTemporaryDir> folder_;
  QPointer<LocateSignPDF> locateSignWindow_;

  QToolBar* toolbar_ = nullptr;
  QStackedWidget* viewers_ = nullptr;
  PdfPagesView* pdfView_ = nullptr;
  QLabel* image_ = nullptr;
  class QPlainTextEdit* text_ = nullptr;
  QLabel* icon_ = nullptr;
  class LocalBrowser* html_ = nullptr;
  QGroupBox* signerBox_ = nullptr;
  QLabel* current_ = nullptr;
  QLabel* signer_ = nullptr;
  QLabel* signerLabel_ = nullptr;
  QLabel* serial_ = nullptr;
  QLabel* validity_ = nullptr;
  QLabel* checkImage_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* reason_ = nullptr;
  QLabel* date_ = nullptr;
  QLabel* dateLabel_ = nullptr;
  class ElidedLabel* fullPath_ = nullptr;
  QPushButton* left_ = nullptr;
  QPushButton* right_ = nullptr;
  QPushButton* detail_ = nullptr;
  QPushButton* cancelRevocation_ = nullptr;
  class RevocationCheck* revocation_ = nullptr;
  class QTimer* revocationTicker_ = nullptr;
};
