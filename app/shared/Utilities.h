// Small shared pieces of the application: temporary files, opening web
// pages, hyperlinks, string helpers.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QTextEdit;

class Utilities : public QObject {
  Q_OBJECT

 public:
  static Utilities& sharedInstance();

  // The folder that holds the running program.
  static QString getMyPath();
  // A new empty file "<name>.<extension>-XXXXXX" (mode 0600) in the
  // process's private folder; empty when it cannot be made. With `like`,
  // the file that what it will hold is made of, it gets the permission bits
  // of `like` (the owner's reading and writing besides): a file put in
  // place from it is then no more readable than `like`, as on every road.
  static QString createTempFileWithName(const QString& name, const QString& extension,
                                        const QString& like = {});
  // Opens the URL with the user's default handler (logged as "URL: %s").
  bool launchFirefoxWIthURL(const QString& url);
  // Brings the web browser forward on the URL (the user's default browser,
  // through the desktop): an empty URL only brings it forward, i.e. opens
  // nothing. On failure logs "Errore apertura Firefox Portable: %s" and says
  // "Impossibile aprire Firefox Portable, Chiudi e riprova." in an alert.
  bool openFirefoxWithURL(const QString& url);
  // The launch notice: logs "AppLaunched: <name>", opens `urlToOpen` as
  // openFirefoxWithURL does, logs "End of notification Handling".
  void appLaunched(const QString& name);
  // The activation notice: logs "appActivated: <name>". Called each time
  // the application becomes the active one on the desktop.
  void appActivated(const QString& name);
  static bool checkIfFirefoxIsOpen() { return false; }
  // Appends the link (blue, underlined) to the view's text.
  static void setHyperlinkWithTextView(QTextEdit* view, const QString& url, const QString& name);
  // HTML of `text` as a link to `url`.
  static QString hyperlinkFromString(const QString& text, const QUrl& url);
  // Without line feeds and apostrophes.
  static QString removeSpaces(const QString& text);
  // Hexadecimal text as a decimal number, of any length; "" when not hex.
  static QString hexToInt(const QString& hex);

  // What opens URLs, files and folders (QDesktopServices unless replaced).
  using Opener = std::function<bool(const QUrl&)>;
  static void setDesktopOpener(Opener opener);
  static bool openWithDesktop(const QUrl& url);

  QString urlToOpen;

 private:
  Utilities();
};
