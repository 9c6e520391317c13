#include "FilePanels.h"

#include <QFileDialog>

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

}  // namespace

QString chooseFilePanel(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& filters) {
  QFileDialog d(parent, title);
  d.setObjectName(QStringLiteral("filePanel"));
  d.setFileMode(QFileDialog::ExistingFile);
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
