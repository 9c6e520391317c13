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
  // process's private folder; empty when it cannot be made.
  static QString createTempFileWithName(const QString& name, const QString& extension);
  // Opens the URL with the user's default handler (logged as "URL: %s").
  bool launchFirefoxWIthURL(const QString& url);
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
  Utilities() = default;
};
