/*
 * Opens Qt's own file dialogs, never the native ones, for choosing a file, a folder or a mix of
 * both. Each function sets up a dialog on the stack and runs it; a cancelled dialog gives an empty
 * result.
 */
#include "FilePanels.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

QString runPanel(QFileDialog& d, const QString& message) {
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
  if (!message.isEmpty()) {
    d.setLabelText(QFileDialog::LookIn, message);
    d.setToolTip(message);
  }
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  return d.selectedFiles().first();
}

// Accepting with a folder chosen picks the folder instead of entering it.
class FilesOrFoldersDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  // QFileDialog::accept() would enter a chosen folder, so QDialog::accept() is called instead and
  // closes the dialog with the folder as its answer. The folder being displayed does not count as
  // chosen.
  void accept() override {
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty() && QFileInfo(chosen.first()).isDir() &&
        QFileInfo(chosen.first()) != QFileInfo(directory().absolutePath())) {
      QDialog::accept();
      return;
    }
    QFileDialog::accept();
  }
};

}  // namespace

QString chooseFilePanel(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& filters) {
  QFileDialog d(parent, title);
  d.setObjectName(QStringLiteral("filePanel"));
  d.setFileMode(QFileDialog::ExistingFile);
  // Joined by spaces the patterns form one filter: "*.pdf" and "*.p7m" are offered together, not
  // as two entries.
  if (!filters.isEmpty()) d.setNameFilter(filters.join(QLatin1Char(' ')));
  return runPanel(d, message);
}

QString chooseFolderPanel(QWidget* parent, const QString& title, const QString& message,
                          const QString& start) {
  QFileDialog d(parent, title);
  d.setObjectName(QStringLiteral("folderPanel"));
  d.setFileMode(QFileDialog::Directory);
  d.setOption(QFileDialog::ShowDirsOnly);
  d.setDirectory(start);
  return runPanel(d, message);
}

QStringList chooseFilesOrFoldersPanel(QWidget* parent, const QString& title) {
  FilesOrFoldersDialog d(parent, title);
  d.setObjectName(QStringLiteral("filesOrFoldersPanel"));
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setFileMode(QFileDialog::ExistingFiles);
  d.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
  if (d.exec() != QDialog::Accepted) return {};
  return d.selectedFiles();
}
