// Alerts of the application: a QMessageBox whose window title and main text
// are the title and whose informative text is the message, with the buttons
// in the order given (the first is the default unless `defaultButton` says
// another; -1 for none). Returns the index of the button chosen (-1 when
// closed otherwise). Escape answers with the button that refuses
// ("Annulla", "Ignora", "No", "Chiudi"), else with the default one. An
// alert that tells of a failure wears at least the warning icon, whatever
// icon its caller gave (alertIcon).
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons = {QStringLiteral("Ok")},
              QMessageBox::Icon icon = QMessageBox::Information, int defaultButton = 0);

// The same alert with one button (`button`), shown over `parent` without
// waiting for the answer, modal to that window alone; it goes when
// answered.
QMessageBox* openAlert(QWidget* parent, const QString& title, const QString& text,
                       QMessageBox::Icon icon = QMessageBox::Warning,
                       const QString& button = QStringLiteral("OK"));

// A file name or path as an alert or a note names it: escaped by
// text::shownText, as the command line shows file names, so that no line
// feed, quote, bidi control or invisible character in it can fake a line,
// or reorder or hide what follows. Alerts are plain text: nothing in a name
// is read as markup.
QString shownFileName(const QString& path);

// A file name as a window's title shows it: shownFileName's form, and the
// title's "[*]" mark (which Qt drops from a window not modified) written so
// that it stays as the name has it.
QString shownWindowTitle(const QString& name);

// What a window manager's title bar needs to show `title` whole, in pixels.
int titleBarWidth(const QString& title);

// The icon an alert shows: `asked`, except that the information icon (or
// none) becomes the warning icon when the title or text tells of a failure
// ("Errore", "errato", "fallita", "Impossibile", "Nessuna ... rilevata",
// "non coincidono", "non presente", "Attenzione", "ERRORE").
QMessageBox::Icon alertIcon(const QString& title, const QString& text, QMessageBox::Icon asked);
