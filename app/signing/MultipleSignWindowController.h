// Batch signing: many files signed in one run with one PIN entry, either a
// list of files (first tab) or every regular file of a folder (the folder
// tab, "2", with a destination folder). Each file becomes a p7m envelope
// (time-stamped in a "Firma e Marca" run), or, with a PAdES box ticked, each
// PDF a signed PDF whose visible box is placed once for the whole run on the
// sample page "PosizioneFirma.pdf". The result window lists what was signed
// and what failed.
//
// A failure of the card, the module or the time-stamp service stops the
// run (a wrong PIN is tried once), said in Italian with the files left
// unsigned; a file that cannot be read, signed or written, or a target the
// user chose not to overwrite, is told, listed as failed with its reason
// and the run goes on. The result window lists every file: where each
// signed one was written, why each other was not signed. The PIN lives
// only while the run does and is wiped when it ends or stops. Card work
// runs off the GUI thread, one file at a time; the window stays responsive
// but does not close until the run ends or stops. Return presses "Firma"
// (or the focused button), Escape closes the window.
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

#include "LocateSignPDF.h"

class AppContext;
class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStringListModel;
class QTabWidget;
class QTemporaryDir;
struct RunSecrets;

// Source path and outcome (0 signed, else failed), in the order signed.
using BatchResults = QList<QPair<QString, int>>;
// Per source path: what became of it, in the user's words ("firmato in
// TARGET", "non firmato: REASON").
using BatchNotes = QMap<QString, QString>;

class MultipleSignWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit MultipleSignWindowController(AppContext* app, QWidget* parent = nullptr);
  ~MultipleSignWindowController() override;

  // Set before showWindow(): a list of files, or a folder.
  void setFiles(const QStringList& files);
  void setFolderName(const QString& folder);
  // The opening steps: buttons enabled, bar hidden, results emptied, the
  // tab chosen by what was set.
  void showWindow();

  QStringList files() const { return files_; }
  const BatchResults& results() const { return results_; }
  // What became of each file of the last run (its files left unsigned by a
  // stop too).
  const BatchNotes& notes() const { return notes_; }
  // The file at which the last run stopped, -1 when none did.
  int indexForLoop() const { return indexForLoop_; }
  bool running() const { return running_; }

  QTabWidget* tabs() const { return tabs_; }
  QListView* fileList() const { return list_; }
  QCheckBox* checkForPades1() const { return pades1_; }
  QCheckBox* checkForPades2() const { return pades2_; }
  QLineEdit* folderDaFirmare() const { return folderDaFirmare_; }
  QLineEdit* folderDestinazione() const { return folderDestinazione_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* removeAllButton() const { return removeAll_; }
  QPushButton* signButton() const { return sign_; }
  QPushButton* signAndMarkButton() const { return signAndMark_; }
  QPushButton* cancelButton() const { return cancel_; }
  QProgressBar* progressBar() const { return bar_; }
  // The placement window of a PAdES run while it shows.
  LocateSignPDF* placement() const { return locate_; }

  // The sample page the box is placed on: the data folder's, else a copy
  // of the built-in one in a private folder of this window's; empty when
  // neither can be had.
  QString samplePage();

 public slots:
  void add();
  void remove();
  void removeAll();
  void cancel();
  void scegliFolderdaFirmare();
  void scegliFolderDestinazione();
  void sign();
  void signAndMark();

 protected:
  // Not while a run goes on: the window stays until it ends or stops.
  void closeEvent(QCloseEvent* e) override;
  // Return presses "Firma", Escape closes, as in a dialog.
  void keyPressEvent(QKeyEvent* e) override;

 signals:
  // A run ended with every file tried; the result window is open.
  void finished(const BatchResults& results);

 private:
  bool folderMode() const;
  bool padesTicked() const;
  void start(bool mark);
  void placed(const std::optional<QVariantMap>& box);
  void signAll();
  // Ends a run that did not reach its end: buttons back, bar hidden.
  void stop();
  void setEditing(bool on);
  void reloadList();
  void updatePadesBoxes();
  // False when the run must stop.
  bool signSingleFile(const QString& file, const QString& folder, const RunSecrets& s);
  bool signSinglePDFFile(const QString& file, const QString& folder, const RunSecrets& s);
  // Asks about an existing target: true to write over it.
  bool mayOverwrite(const QString& target);
  void setResult(const QString& file, int value);
  // A file not signed, for `reason`: listed in the results with it, told in
  // the log under `title`, and the run goes on without waiting for anyone.
  void fileFailed(const QString& file, const QString& reason, const QString& title);
  // The run stops at file `at` for `reason` (a card, module or service
  // failure): told with the files left unsigned; the result window opens
  // when some were signed.
  void stopRun(int at, const QString& reason, const QString& title);
  void showResults();

  AppContext* app_;
  QStringList files_;
  QStringList runFiles_;
  QString folderName_;
  bool markDocument_ = false;
  bool running_ = false;
  QVariantMap box_;
  int indexForLoop_ = -1;
  BatchResults results_;
  BatchNotes notes_;
  QPointer<LocateSignPDF> locate_;
  std::unique_ptr<QTemporaryDir> sampleDir_;

  QTabWidget* tabs_;
  QListView* list_;
  QStringListModel* model_;
  QCheckBox* pades1_;
  QCheckBox* pades2_;
  QLineEdit* folderDaFirmare_;
  QLineEdit* folderDestinazione_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* removeAll_;
  QPushButton* sign_;
  QPushButton* signAndMark_;
  QPushButton* cancel_;
  QProgressBar* bar_;
};

// The files signed and those that failed, one path a row; "ko" is the
// failed list's name.
class MultipleSignResultWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit MultipleSignResultWindowController(const BatchResults& results,
                                              QWidget* parent = nullptr);
  // The same with what became of each file (the "Dettagli" box, one line a
  // file: "PATH: NOTE"), the files the run did not reach among them.
  MultipleSignResultWindowController(const BatchResults& results, const BatchNotes& notes,
                                     const QStringList& notReached, QWidget* parent = nullptr);
  QString details() const;
  QStringList resultsOK() const { return ok_; }
  QStringList resultsKO() const { return ko_; }
  QListView* okList() const { return okList_; }
  QListView* koList() const { return koList_; }

 public slots:
  void ok();

 protected:
  // Return or Escape closes it.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QStringList ok_, ko_;
  QListView* okList_;
  QListView* koList_;
  QPlainTextEdit* details_ = nullptr;
};
