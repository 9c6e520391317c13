/*
 * Builds the application's message boxes in two styles over one shared set-up: showAlert blocks in
 * exec() and returns the index of the clicked button, while openAlert returns at once with a box
 * that deletes itself on close. The icon asked for can be raised to a warning when the wording
 * reports a failure.
 */
#include "Alerts.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

QMessageBox::Icon alertIcon(const QString& title, const QString& text, QMessageBox::Icon asked) {
  if (asked != QMessageBox::Information && asked != QMessageBox::NoIcon) return asked;
  // The stems match at the start of a word in the title or the text: "Errore di verifica" turns an
  // Information box into a Warning, "Firma riuscita con successo!" stays as asked.
  static const QRegularExpression failure(
      QStringLiteral("\\berror|\\berrat|\\bbloccat|\\bfallit|\\bimpossibile\\b|\\bnessun[ao]?\\b.*\\brilevat|"
                     "\\bnon coincidono\\b|\\bnon presente\\b|\\battenzione\\b"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return failure.match(title).hasMatch() || failure.match(text).hasMatch() ? QMessageBox::Warning
                                                                           : asked;
}

namespace {

void setUp(QMessageBox& box, QWidget* parent, const QString& title, const QString& text,
           QMessageBox::Icon icon) {
  box.setIcon(alertIcon(title, text, icon));
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
}

}  // namespace

QMessageBox* openAlert(QWidget* parent, const QString& title, const QString& text,
                       QMessageBox::Icon icon) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  setUp(*box, parent, title, text, icon);
  // Room for a reason that names a file, rather than a narrow column.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setMinimumWidth(label->fontMetrics().averageCharWidth() * 60);
  box->setDefaultButton(box->addButton(QStringLiteral("OK"), QMessageBox::ActionRole));
  box->open();
  return box;
}

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons, QMessageBox::Icon icon, int defaultButton) {
  QMessageBox box(parent);
  setUp(box, parent, title, text, icon);
  QList<QPushButton*> added;
  for (const QString& b : buttons) added.append(box.addButton(b, QMessageBox::ActionRole));
  // An index outside the list, such as -1, leaves no default; autoDefault goes off too, or QDialog
  // would pick a button itself.
  if (defaultButton >= 0 && defaultButton < added.size()) {
    box.setDefaultButton(added[defaultButton]);
  } else {
    for (QPushButton* b : added) b->setAutoDefault(false);
  }
  box.exec();
  // With no button clicked the pointer is null, and indexOf() gives -1.
  return static_cast<int>(added.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}
