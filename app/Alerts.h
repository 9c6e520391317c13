// Alerts of the application: a QMessageBox whose window title and main text
// are the title and whose informative text is the message, with the buttons
// in the order given (the first is the default). Returns the index of the
// button chosen (-1 when closed otherwise).
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons = {QStringLiteral("Ok")},
              QMessageBox::Icon icon = QMessageBox::Information);
