// The application speaks Italian whatever the user's locale: Qt's own texts
// (standard buttons, file dialogs, the command line's help) come from Qt's
// Italian catalogues, and dates are written with Italian day and month names.
#pragma once

#include <QDateTime>
#include <QIcon>
#include <QLocale>
#include <QString>

class QCoreApplication;

// Installs Qt's Italian catalogues on `app` (once) and makes Italian the
// default locale. False when Qt's catalogue is not installed (Qt's texts
// then stay English; the rest is unaffected).
bool installItalian(QCoreApplication* app);

QLocale italianLocale();
// Every date the application shows: "13/12/2026 22:30:05" in local time.
QString italianDateTime(const QDateTime& t);

// The application's icon (64 and 128 pixels), set on every window.
QIcon applicationIcon();
