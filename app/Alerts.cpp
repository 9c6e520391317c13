#include "Alerts.h"

#include <QPushButton>
#include <QRegularExpression>

QMessageBox::Icon alertIcon(const QString& title, const QString& text, QMessageBox::Icon asked) {
  if (asked != QMessageBox::Information && asked != QMessageBox::NoIcon) return asked;
  static const QRegularExpression failure(
      QStringLiteral("\\berror|\\berrat|\\bfallit|\\bimpossibile\\b|\\bnessun[ao]?\\b.*\\brilevat|"
                     "\\bnon coincidono\\b|\\bnon presente\\b|\\battenzione\\b"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return failure.match(title).hasMatch() || failure.match(text).hasMatch() ? QMessageBox::Warning
                                                                           : asked;
}

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons, QMessageBox::Icon icon, int defaultButton) {
  QMessageBox box(parent);
  box.setIcon(alertIcon(title, text, icon));
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  QList<QPushButton*> added;
  for (const QString& b : buttons) added.append(box.addButton(b, QMessageBox::ActionRole));
  if (defaultButton >= 0 && defaultButton < added.size()) {
    box.setDefaultButton(added[defaultButton]);
  } else {
    for (QPushButton* b : added) b->setAutoDefault(false);
  }
  box.exec();
  return static_cast<int>(added.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}
