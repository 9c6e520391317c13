#include "Alerts.h"

#include <QPushButton>

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons, QMessageBox::Icon icon) {
  QMessageBox box(parent);
  box.setIcon(icon);
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  QList<QPushButton*> added;
  for (const QString& b : buttons) added.append(box.addButton(b, QMessageBox::ActionRole));
  if (!added.isEmpty()) box.setDefaultButton(added.first());
  box.exec();
  return static_cast<int>(added.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}
