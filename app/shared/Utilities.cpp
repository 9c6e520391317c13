// Small shared pieces: temporary files, web pages, hyperlinks, strings.
#include "Utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTextEdit>

#include <memory>

#include "Alerts.h"
#include "AppLog.h"
#include "SignUtilities.h"

// Gathers small services: opening addresses on the desktop, making temporary files, building links
// and turning hexadecimal numbers into decimal; it also defines the lcApp log category. Addresses
// go through one replaceable opener function, so setDesktopOpener() redirects both ways of opening
// a page. launchFirefoxWIthURL() remembers its address in urlToOpen, and a later appLaunched()
// opens that address again. sharedInstance() hands out one object, which also logs when the
// application becomes active.
Q_LOGGING_CATEGORY(lcApp, "orvo.app", QtInfoMsg)

namespace {

Utilities::Opener& opener() {
  static Utilities::Opener o = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return o;
}

}  // namespace

Utilities& Utilities::sharedInstance() {
  static Utilities* instance = new Utilities;  // once, thread-safe
  return *instance;
}

Utilities::Utilities() {
  // The desktop's counterpart of the workspace's activation notice.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      if (s == Qt::ApplicationActive) appActivated(QCoreApplication::applicationName());
    });
}

bool Utilities::openFirefoxWithURL(const QString& url) {
  // No address counts as success, so appLaunched() with an empty urlToOpen opens nothing and shows
  // no alert.
  if (url.isEmpty()) return true;
  if (openWithDesktop(QUrl(url))) return true;
  qCWarning(lcApp, "Errore apertura Firefox Portable: %s", qUtf8Printable(url));
  showAlert(nullptr, QString(), QStringLiteral("Impossibile aprire Firefox Portable, Chiudi e riprova."),
            {QStringLiteral("OK")}, QMessageBox::Warning);
  return false;
}

void Utilities::appLaunched(const QString& name) {
  qCInfo(lcApp, "AppLaunched: %s", qUtf8Printable(name));
  openFirefoxWithURL(urlToOpen);
  qCInfo(lcApp, "End of notification Handling");
}

void Utilities::appActivated(const QString& name) {
  qCInfo(lcApp, "appActivated: %s", qUtf8Printable(name));
}

QString Utilities::getMyPath() { return QCoreApplication::applicationDirPath(); }

QString Utilities::createTempFileWithName(const QString& name, const QString& extension,
                                         const QString& like) {
  const std::string& folder = SignUtilities::tempFolder();
  if (folder.empty()) return {};
  // mkstemp() needs the six X at the very end, so the extension comes before them; the folder must
  // bring its own separator, as none is added.
  std::string pattern = folder + (name + QLatin1Char('.') + extension).toStdString() + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());  // mode 0600
  if (fd < 0) return {};
  // With a `like` of mode 0444 the file gets 0444 | 0600 = 0644; 0755 also gives 0644, as the
  // execute bits are masked out. When stat() fails on `like` the file stays 0600.
  struct stat st {};
  // In the private folder (0700): the bits limit what is put in place from
  // it, no one else reaches it.
  if (!like.isEmpty() && ::stat(QFile::encodeName(like).constData(), &st) == 0 &&
      ::fchmod(fd, (st.st_mode & 0666) | S_IRUSR | S_IWUSR) != 0) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return {};
  }
  ::close(fd);
  // mkstemp() wrote the real name into the pattern; the file exists, empty and closed, for the
  // caller to fill.
  return QString::fromStdString(pattern);
}

bool Utilities::launchFirefoxWIthURL(const QString& url) {
  qCInfo(lcApp, "URL: %s", qUtf8Printable(url));
  urlToOpen = url;
  return openWithDesktop(QUrl(url));
}

void Utilities::setDesktopOpener(Opener o) { opener() = std::move(o); }
bool Utilities::openWithDesktop(const QUrl& url) { return opener()(url); }

QString Utilities::hyperlinkFromString(const QString& text, const QUrl& url) {
  // Both values go in one arg() call: with chained calls a %2F in the encoded address would itself
  // be taken for the marker %2.
  return QStringLiteral("<a href=\"%1\" style=\"color:blue; text-decoration:underline\">%2</a>")
      .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

void Utilities::setHyperlinkWithTextView(QTextEdit* view, const QString& url,
                                         const QString& name) {
  view->setHtml(view->toHtml() + hyperlinkFromString(name, QUrl(url)));
}

// Takes out line feeds and apostrophes; spaces stay.
QString Utilities::removeSpaces(const QString& text) {
  QString out = text;
  out.remove(QLatin1Char('\n'));
  out.remove(QLatin1Char('\''));
  return out;
}

QString Utilities::hexToInt(const QString& hex) {
  const QByteArray digits = hex.trimmed().toLatin1();
  if (digits.isEmpty() || digits.size() > 4096) return {};
  // BN_hex2bn() would accept a leading minus sign, so the digits are checked first; "FF" passes
  // and ends as "255".
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, digits.constData()) != digits.size()) {
    BN_free(bn);
    return {};
  }
  char* dec = BN_bn2dec(bn);
  BN_free(bn);
  if (!dec) return {};
  const QString out = QString::fromLatin1(dec);
  OPENSSL_free(dec);
  return out;
}
