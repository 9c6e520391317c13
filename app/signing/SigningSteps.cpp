// The steps every signing action shares.
#include "SigningSteps.h"

#include <QRegularExpression>

#include "Alerts.h"
#include "AppContext.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "OperazioneInCorso.h"
#include "ParametriMarcatura.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "Work.h"
#include "vtCrypto.h"
#include "vtLayer.h"

// Asks, checks and explains around a signing: it runs the panels for the legal notice, the
// time-stamp credentials and the PIN, tests for a card, and turns the signing layer's last error
// into text for the user. The failure functions mostly take no error argument but read the state
// the layer left, so they belong right after the failing step, before cardPresent or another layer
// call replaces it. The card probe of cardReady and the work given to runOffGuiThreadWithLayer run
// off the GUI thread, and cardReady shows its alert only once the probe is back.
bool showAvvisoValiditaLegale(QWidget* parent) {
  if (!AvvisoPanel::shouldShow()) return true;
  AvvisoPanel panel(parent);
  return panel.run() != 0;
}

// False both when the panel is dismissed and when a field is empty. In the second case the
// password is wiped before the alert, but user keeps what was typed, so callers must go by the
// result and not by the strings.
bool askCredentials(QWidget* parent, QString& user, QString& password) {
  ParametriMarcatura panel(parent);
  if (panel.run() == 0) return false;
  user = panel.usernameString();
  password = panel.passwordString();
  if (user.isEmpty() || password.isEmpty()) {
    wipe(password);
    showAlert(parent, QStringLiteral("OrvoX"),
              QStringLiteral("Attenzione!\rE' necessario inserire Username e Password."),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return false;
  }
  return true;
}

// Tests only that an address is set, not that the service answers.
bool serviceAddressSet(AppContext* app, QWidget* parent) {
  if (!app->serviceUrl().isEmpty()) return true;
  showAlert(parent, QStringLiteral("Errore"),
            QStringLiteral("Indirizzo del servizio di marcatura temporale non impostato (tsaUrl in "
                           "%1).")
                .arg(AppContext::dataDir() + QStringLiteral("/Pref.ini")),
            {QStringLiteral("OK")}, QMessageBox::Critical);
  return false;
}

namespace {

struct CardWords {
  const char* name;  // the PKCS#11 name, or the PC/SC text of pcsc-lite
  // Not used for matching, which goes by name: it is printed beside the words, and its size tells
  // PC/SC codes from PKCS#11 ones.
  unsigned long code;
  const char* words;
};

// The codes a card, a reader or a module gives in daily use, in the user's
// words; any other PKCS#11 name is said as a failure of the card or the
// module, with its code.
constexpr CardWords kCardWords[] = {
    {"CKR_TOKEN_NOT_PRESENT", 0xE0, "Nessuna Smart Card rilevata"},
    {"CKR_DEVICE_REMOVED", 0x32, "La Smart Card è stata rimossa durante l'operazione"},
    {"CKR_FUNCTION_FAILED", 0x6,
     "La Smart Card non ha completato l'operazione (rimossa o non risponde)"},
    {"CKR_DEVICE_ERROR", 0x30, "Errore del lettore o della Smart Card"},
    {"CKR_DEVICE_MEMORY", 0x31, "Memoria della Smart Card esaurita"},
    {"CKR_TOKEN_NOT_RECOGNIZED", 0xE1, "Smart Card non riconosciuta"},
    {"CKR_TOKEN_WRITE_PROTECTED", 0xE2, "Smart Card protetta da scrittura"},
    {"CKR_SLOT_ID_INVALID", 0x3, "Lettore di Smart Card non trovato"},
    {"CKR_GENERAL_ERROR", 0x5, "Errore del modulo PKCS#11"},
    {"CKR_HOST_MEMORY", 0x2, "Memoria esaurita nel modulo PKCS#11"},
    {"CKR_CRYPTOKI_NOT_INITIALIZED", 0x190, "Modulo PKCS#11 non inizializzato"},
    {"CKR_SESSION_CLOSED", 0xB0, "La sessione con la Smart Card è stata chiusa (Smart Card rimossa?)"},
    {"CKR_SESSION_HANDLE_INVALID", 0xB3,
     "La sessione con la Smart Card non è più valida (Smart Card rimossa?)"},
    {"CKR_SESSION_COUNT", 0xB1, "Troppe sessioni aperte con la Smart Card"},
    {"CKR_USER_NOT_LOGGED_IN", 0x101, "Accesso alla Smart Card non eseguito (PIN non verificato)"},
    {"CKR_USER_PIN_NOT_INITIALIZED", 0x102, "PIN non inizializzato: attivare la Smart Card"},
    {"CKR_PIN_EXPIRED", 0xA3, "PIN scaduto"},
    {"CKR_PIN_LEN_RANGE", 0xA2, "Lunghezza del PIN non valida"},
    {"CKR_PIN_INVALID", 0xA1, "PIN non valido"},
    {"CKR_KEY_FUNCTION_NOT_PERMITTED", 0x68,
     "È necessario attivare la Smart Card/Lanterna per poter firmare!"},
    {"CKR_KEY_HANDLE_INVALID", 0x60, "Chiave di firma non trovata sulla Smart Card"},
    {"CKR_OBJECT_HANDLE_INVALID", 0x82, "Oggetto non trovato sulla Smart Card"},
    {"CKR_MECHANISM_INVALID", 0x70, "La Smart Card non supporta l'algoritmo richiesto"},
    {"CKR_DATA_INVALID", 0x20, "Dati rifiutati dalla Smart Card"},
    {"CKR_DATA_LEN_RANGE", 0x21, "Dati di lunghezza non accettata dalla Smart Card"},
    {"CKR_FUNCTION_CANCELED", 0x50, "Operazione annullata"},
    {"CKR_CANCEL", 0x1, "Operazione annullata"},
    {"CKR_OPERATION_ACTIVE", 0x90, "Un'altra operazione è in corso sulla Smart Card"},
    {"CKR_BUFFER_TOO_SMALL", 0x150, "Errore del modulo PKCS#11 (spazio insufficiente)"},
    {"The smart card has been removed, so further communication is not possible", 0x80100069,
     "La Smart Card è stata rimossa"},
    {"The operation requires a Smart Card, but no Smart Card is currently in the device",
     0x8010000C, "Nessuna Smart Card nel lettore"},
    {"The Smart card resource manager is not running", 0x8010001D,
     "Il servizio delle Smart Card (pcscd) non è attivo"},
    {"The Smart card resource manager has shut down", 0x8010001E,
     "Il servizio delle Smart Card (pcscd) si è fermato"},
    {"The specified reader is not currently available for use", 0x80100017,
     "Il lettore di Smart Card non è disponibile"},
    {"The smart card is not responding to a reset", 0x80100066, "La Smart Card non risponde"},
    {"Power has been removed from the smart card, so that further communication is not possible",
     0x80100067, "La Smart Card non è più alimentata (rimossa?)"},
    {"The smart card has been reset, so any shared state information is invalid", 0x80100068,
     "La Smart Card è stata reimpostata da un altro programma"},
    {"The smart card cannot be accessed because of other connections outstanding", 0x8010000B,
     "La Smart Card è in uso da un altro programma"},
};

// Gives, for 0xE0, "Nessuna Smart Card rilevata (codice PKCS#11 0xE0)", and for 0x80100069 the
// label PC/SC. Only the digits are put in upper case, so the "0x" stays as written.
QString codeNote(const CardWords& w) {
  const bool pcsc = w.code >= 0x80100000UL;
  return QStringLiteral("%1 (codice %2 0x%3)")
      .arg(QString::fromUtf8(w.words), pcsc ? QStringLiteral("PC/SC") : QStringLiteral("PKCS#11"),
           QString::number(static_cast<qulonglong>(w.code), 16).toUpper());
}

}  // namespace

// Replaces, within the text, each name found in kCardWords, then any PKCS#11 name still there. The
// order matters: the general pattern would also match the names of the table and lose their better
// wording. Text around the names is kept, and text without any known name comes back unchanged.
QString cardFailureWords(const QString& layerText) {
  QString text = layerText;
  // The layer's text when it was left no code (a card gone between steps).
  if (text.trimmed() == QLatin1String("Errore nell'applicazione, codice:"))
    return QStringLiteral("Operazione non riuscita: la Smart Card o il modulo PKCS#11 non hanno "
                          "dato un motivo (Smart Card rimossa?)");
  for (const CardWords& w : kCardWords) {
    const QString name = QString::fromUtf8(w.name);
    // Only PKCS#11 names need the whole-name test, since one can be the start of another; the
    // PC/SC texts are full sentences and match wherever they occur.
    const bool ckr = name.startsWith(QLatin1String("CKR_"));
    qsizetype at = 0;
    while ((at = text.indexOf(name, at)) >= 0) {
      const qsizetype end = at + name.size();
      // A whole name: "CKR_PIN_LEN_RANGE" is not "CKR_PIN_LEN".
      const bool whole = !ckr || end == text.size() ||
                         !(text.at(end).isLetterOrNumber() || text.at(end) == QLatin1Char('_'));
      if (!whole) {
        at = end;
        continue;
      }
      const QString said = codeNote(w);
      text.replace(at, name.size(), said);
      // The search goes on after the inserted words, so they are not scanned again for the same
      // name.
      at += said.size();
    }
  }
  // Any other PKCS#11 name left: a failure of the card or the module.
  static const QRegularExpression other(QStringLiteral("\\bCKR_[A-Z0-9_]+"));
  QRegularExpressionMatch m;
  // Matched afresh from the start each time, because a replacement shifts the offsets. It ends
  // because the inserted text holds the name in lower case without its prefix: CKR_PIN_INCORRECT
  // becomes "(pin incorrect)", which the pattern cannot match.
  while ((m = other.match(text)).hasMatch())
    text.replace(m.capturedStart(), m.capturedLength(),
                 QStringLiteral("Errore della Smart Card o del modulo PKCS#11 (%1)")
                     .arg(m.captured().mid(4).toLower().replace(QLatin1Char('_'), QLatin1Char(' '))));
  return text;
}

// The detail is added only when the message does not already hold it, so the same reason is not
// told twice.
QString layerFailureText() {
  QString text = lastSignError();
  const QString detail = QString::fromStdString(SignUtilities::lastErrDetail());
  if (!detail.isEmpty() && !text.contains(detail)) text += QStringLiteral(": ") + detail;
  return text;
}

// Empty when the layer left no description or its code is 0, so a caller can tell "nothing to
// report" from a failure. The detail is joined before cardFailureWords runs, so that card names
// inside it are put into words too. Unlike layerFailureText it starts from the description as the
// layer gave it, without pinFailureText.
QString layerFailureWords() {
  QString words = QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string()));
  if (words.isEmpty() || vtGetLastError() == 0) return {};
  const QString detail = QString::fromStdString(SignUtilities::lastErrDetail());
  if (!detail.isEmpty() && !words.contains(detail)) words += QStringLiteral(": ") + detail;
  return QStringLiteral("%1 (codice 0x%2)")
      .arg(cardFailureWords(words),
           QString::number(static_cast<qulonglong>(vtGetLastError()), 16).toUpper());
}

// A dismissed panel gives nullopt, which keeps it apart from an empty string.
std::optional<QString> askPin(AppContext* app, QWidget* parent) {
  AskPINPanel panel(app, parent);
  if (panel.runFromParent(true) == 0) return std::nullopt;
  return panel.pinAsString();
}

QString lastSignError() {
  return pinFailureText(
      QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string())));
}

namespace {
// The facade's last failure as the layer gave it.
QString rawSignError() {
  // Kept apart from lastSignError because showSignFailure compares it with an exact PKCS#11 name,
  // which must not have gone through pinFailureText first.
  return QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string()));
}
}  // namespace

// The errno value is passed in, so the caller should save it right after the failing call; later
// calls may overwrite errno.
QString fileAndReason(const QString& path, int errnoValue) {
  return QStringLiteral("%1 (%2)").arg(shownFileName(path), QString::fromStdString(vt::systemErrorText(errnoValue)));
}

QString writeFailureText(const QString& path) {
  // The layer keeps "PATH: reason" beside the code of a file it could not
  // write.
  const QString detail = QString::fromUtf8(vtErrorDetail());
  const QString prefix = path + QStringLiteral(": ");
  // Empty unless the detail is about this very path, so an older failure on another file is not
  // blamed on this one. For "/a/b.p7m" the detail "/a/b.p7m: Permission denied" matches and leaves
  // "Permission denied" as the reason.
  if (path.isEmpty() || !detail.startsWith(prefix)) return {};
  // All three values go into one arg() call, so a "%2" inside a file name is not taken for a
  // placeholder.
  return QStringLiteral("ERRORE: %1: %2 (%3)")
      .arg(QString::fromUtf8(vtErrorText()), shownFileName(path), detail.mid(prefix.size()));
}

// Probes by starting the layer on the module and shutting it down again, whatever the start
// returned, so it belongs before work that holds the layer open, not inside it. The error is
// cleared last, so a failed probe leaves no text for a later message; the caller learns only yes
// or no.
bool cardPresent(const std::string& library) {
  const bool present = vtInitialize(nullptr, library.c_str(), 0) == 0;
  vtFinalize();
  vtClearLastError();
  return present;
}

void showNoCard(AppContext* app, QWidget* parent, const QString& title, const QString& needed) {
  const QString text =
      noCardText(QStringLiteral("Nessuna %1 rilevata!").arg(app->deviceFamily), app->libraryPath);
  showAlert(parent, title, needed.isEmpty() ? text : text + QLatin1Char('\n') + needed,
            {QStringLiteral("OK")}, QMessageBox::Critical);
}

bool cardReady(AppContext* app, QWidget* parent, const QString& title,
               OperazioneInCorso* sheet, const QString& needed) {
  bool present = false;
  // Copied before the thread starts, so the probe does not read app from there.
  const std::string library = app->libraryPath.toStdString();
  if (sheet) sheet->run();
  // The lambda writes to a local by reference, which relies on runOffGuiThread returning only when
  // the work is done.
  runOffGuiThread([&] { present = cardPresent(library); });
  // Stopped before any alert, so the progress sheet is not still running behind the message.
  if (sheet) sheet->stop();
  if (!present) showNoCard(app, parent, title, needed);
  return present;
}

void showSignFailure(QWidget* parent, const QString& other) {
  const QString err = layerFailureText();
  // An exact comparison: this one code gets the activation message even when the caller passed
  // other, while a longer text that merely contains the name takes the general branch. There
  // other, if not empty, replaces the layer's text.
  if (rawSignError() == QLatin1String("CKR_KEY_FUNCTION_NOT_PERMITTED"))
    showAlert(parent, QStringLiteral("OrvoX"),
              QStringLiteral("È necessario attivare la Smart Card/Lanterna per poter firmare!"),
              {QStringLiteral("OK")}, QMessageBox::Critical);
  else
    showAlert(parent, QStringLiteral("OrvoX"),
              other.isEmpty() ? QStringLiteral("ERRORE: %1").arg(err) : other,
              {QStringLiteral("OK")}, QMessageBox::Critical);
}

// The CssmLayer is built, attached, used and destroyed on the worker thread, so work must not keep
// the reference after it returns. It must not touch widgets either, which Qt allows only on the
// GUI thread. The service address is set before work starts, so a time stamp can be asked for at
// once.
void runOffGuiThreadWithLayer(const QString& serviceUrl,
                              const std::function<void(CssmLayer&)>& work) {
  runOffGuiThread([&] {
    CssmLayer cssm;
    cssm.attach();
    cssm.setServiceUrl(serviceUrl);
    work(cssm);
  });
}
