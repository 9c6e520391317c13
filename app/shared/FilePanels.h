// The application's file and folder panels (Qt's own dialogs, so that they
// look and answer the same everywhere). Each returns the path chosen, empty
// when cancelled.
#pragma once

#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

// Makes `d` one of the application's panels: Qt's own dialog, all in
// Italian whatever the user's locale (sizes, dates and kinds of the files
// too), "Conferma" on its accept button when `confirm`, and `message` on a
// line of its own above the folder field, which keeps its width.
void prepareFilePanel(QFileDialog& d, const QString& message = {}, bool confirm = true);

// One existing file; `filters` are name patterns ("*.pdf"), none = any.
QString chooseFilePanel(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& filters = {});
// A folder, starting in `start`.
QString chooseFolderPanel(QWidget* parent, const QString& title, const QString& message,
                          const QString& start);
// Files or folders (several may be chosen; "Conferma" on a folder picks it);
// hidden files are not shown. Empty when cancelled.
QStringList chooseFilesOrFoldersPanel(QWidget* parent, const QString& title);
