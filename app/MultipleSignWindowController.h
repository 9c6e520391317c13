// Batch signing: many files signed in one run with one PIN entry, either a
// list of files (first tab) or every regular file of a folder (the folder
// tab, "2", with a destination folder). Each file becomes a p7m envelope
// (time-stamped in a "Firma e Marca" run), or, with a PAdES box ticked, each
// PDF a signed PDF whose visible box is placed once for the whole run on the
// sample page "PosizioneFirma.pdf". The result window lists what was signed
// and what failed.
//
// A failure of the card or of the signing layer stops the run (a wrong PIN
// is tried once); a PDF that cannot be signed, or a target the user chose
// not to overwrite, is listed as failed and the run goes on. The PIN lives
// only while the run does and is wiped when it ends or stops. Card work
// runs off the GUI thread, one file at a time; the window stays responsive
// but does not close until the run ends or stops. Return presses "Firma"
// (or the focused button), Escape closes the window.
#pragma once

#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

#include "LocateSignPDF.h"

class AppDelegate;
class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QStringListModel;
class QTabWidget;
class QTemporaryDir;
struct RunSecrets;

// Source path and outcome (0 signed, else failed), in the order signed.
using BatchResults = QList<QPair<QString, int>>;

class MultipleSignWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit MultipleSignWindowController(AppDelegate* app, QWidget* parent = nullptr);
  ~MultipleSignWindowController() override;

  // Set before showWindow(): a list of files, or a folder.
  void setFiles(const QStringList& files);
  void setFolderName(const QString& folder);
  // The opening steps: buttons enabled, bar hidden, results emptied, the
  // tab chosen by what was set.
  void showWindow();

  QStringList files() const { return files_; }
  const BatchResults& results() const { return results_; }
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

  AppDelegate* app_;
  QStringList files_;
  QStringList runFiles_;
  QString folderName_;
  bool markDocument_ = false;
  bool running_ = false;
  QVariantMap box_;
  int indexForLoop_ = -1;
  BatchResults results_;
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
};
