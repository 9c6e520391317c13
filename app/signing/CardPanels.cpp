// The card panels: PIN, PUK, first activation, card information.
#include "CardPanels.h"
#include "SigningSteps.h"

#include <openssl/crypto.h>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Alerts.h"
#include "AppContext.h"
#include "AppLog.h"
#include "InitialsChecks.h"
#include "SignUtilities.h"
#include "vtCrypto.h"

namespace {

// Runs the modal panels that check, change or unlock a card's PIN and PUK and that show the card's
// data. CardPanel builds the common frame, and each subclass adds its rows and supplies ok(),
// which opens the module, logs in, acts and closes it again. The outcome travels in result_, set
// before the dialog closes and returned by the run methods. The signing layer keeps its last error
// and PIN flags between calls, so the error text is read before the module is closed.
const char* const kNotActivated = "CKR_KEY_FUNCTION_NOT_PERMITTED";

}  // namespace

// The causes are tried from the plainest to the most specific, and the first that fits is added to
// `text` on a line of its own.
QString noCardText(const QString& text, const QString& libraryPath) {
  if (libraryPath.isEmpty())
    return text + QStringLiteral("\nNessun modulo PKCS#11 impostato (liboqPKCS11 e libqrx4xpki "
                                 "in Pref.ini).");
  // isFile() is false for a folder as well as for a missing path, so both are reported as not
  // found.
  if (!QFileInfo(libraryPath).isFile())
    return text + QStringLiteral("\nModulo PKCS#11 non trovato: %1").arg(libraryPath);
  // A file that is no module: the loader's own words.
  const QString words = QString::fromStdString(vtModuleFailure(libraryPath.toStdString().c_str()));
  if (!words.isEmpty()) return text + QStringLiteral("\nModulo PKCS#11 non caricato: %1").arg(words);
  // The module gave no failure of its own, so the text stands unchanged.
  return text;
}

// Several flags can be set together, so the gravest is tested first: with both the final-try and
// the count-low flag set, the text warns of one try left, not of at least 2.
QString pinTriesText(CK_FLAGS flags) {
  if (flags & CKF_USER_PIN_LOCKED) return QStringLiteral("PIN bloccato");
  if (flags & CKF_USER_PIN_FINAL_TRY)
    return QStringLiteral("Attenzione: resta un solo tentativo, poi il PIN viene bloccato!");
  if (flags & CKF_USER_PIN_COUNT_LOW)
    return QStringLiteral("Restano almeno 2 tentativi prima del blocco del PIN.");
  return {};
}

// Only a text ending in "PIN errato" is refined, because the login flags say nothing useful about
// other failures. When the PIN is locked those words are replaced: "Login: PIN errato" has 17
// characters, the last 10 are dropped and "Login: PIN bloccato" results. Otherwise the warning, if
// there is one, goes on a second line.
QString pinFailureText(const QString& rawText) {
  const QString layerText = cardFailureWords(rawText);
  const QString wrong = QStringLiteral("PIN errato");
  if (!layerText.endsWith(wrong)) return layerText;
  const CK_FLAGS flags = vtLastLoginPinFlags();
  if (flags & CKF_USER_PIN_LOCKED)
    return layerText.left(layerText.size() - wrong.size()) + pinTriesText(flags);
  const QString tries = pinTriesText(flags);
  return tries.isEmpty() ? layerText : layerText + QLatin1Char('\n') + tries;
}

// The bytes are UTF-8, so size() can exceed the number of characters typed: "è" counts as 2.
Secret::Secret(const QLineEdit* field) : bytes_(field->text().toUtf8()) {}

Secret::~Secret() {
  // OPENSSL_cleanse is used since a plain memset just before the memory is freed may be optimised
  // away. Secret cannot be copied, so bytes_ is not shared through another Secret; data() on a
  // shared QByteArray would detach, and only the new copy would be wiped.
  if (!bytes_.isEmpty()) OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
}

CardPanel::CardPanel(AppContext* app, QWidget* parent, const QString& title)
    : QDialog(parent), app_(app), title_(title) {
  setWindowTitle(title);
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // Wide enough for the title bar to show the title whole.
  setMinimumWidth(titleBarWidth(title));
  auto* layout = new QVBoxLayout(this);
  // The form must stay the first item of the layout: addSecretField() and CardInfo find it with
  // itemAt(0) and cast it without a check.
  layout->addLayout(new QFormLayout);
  tries_ = new QLabel(this);
  tries_->setObjectName(QStringLiteral("pinTries"));
  tries_->setWordWrap(true);
  tries_->hide();
  layout->addWidget(tries_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);
  // ok() and annulla() are virtual, so the buttons reach the subclass's version. The button box's
  // own signals are not connected, which lets ok() keep the panel open.
  connect(ok_, &QPushButton::clicked, this, [this] { ok(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { annulla(); });
}

QString CardPanel::family() const { return app_->deviceFamily; }

void CardPanel::showTries(unsigned long flags) {
  const QString tries = pinTriesText(flags);
  tries_->setText(tries);
  tries_->setVisible(!tries.isEmpty());
  // The dialog is resized because the label's line comes and goes from one run to the next.
  adjustSize();
}

QString CardPanel::noCard() const {
  return noCardText(QStringLiteral("Nessuna %1 rilevata!").arg(family()), app_->libraryPath);
}

QLineEdit* CardPanel::addSecretField(const QString& label) {
  auto* field = new QLineEdit(this);
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  static_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout())
      ->addRow(label, field);
  // The order of the calls matters: the subclasses' accessors read fields_ by index, so a row
  // added in between shifts those after it.
  fields_.append(field);
  return field;
}

void CardPanel::svuotaCampi() {
  for (QLineEdit* f : fields_) f->clear();
}

// The fields are emptied before and after exec(), so nothing typed can be read back once run()
// returns. Panels whose caller needs the PIN use runFromParent() instead.
int CardPanel::run() {
  svuotaCampi();
  result_ = 0;
  if (!fields_.isEmpty()) fields_.first()->setFocus();
  exec();
  svuotaCampi();
  return result_;
}

// reject() is routed here, so Escape and the window's close button empty the fields and give 0
// just as the Annulla button does.
void CardPanel::annulla() {
  svuotaCampi();
  result_ = 0;
  done(0);
}

// Leaves result_ alone: the caller sets it first, since run() returns result_ and not the code
// given to done().
void CardPanel::finish(int code) {
  svuotaCampi();
  done(code);
}

int CardPanel::alert(const QString& text, bool critical, const QString& title) {
  // A null title, the default, means the panel's own; an empty but non-null one would be used as
  // it is.
  return showAlert(this, title.isNull() ? title_ : title, text,
                   {critical ? QStringLiteral("OK") : QStringLiteral("Ok")},
                   critical ? QMessageBox::Critical : QMessageBox::Information);
}

int CardPanel::inizializza() {
  // Held in a variable so that the pointer passed to vtInitialize() stays valid for the whole
  // call.
  const QByteArray path = app_->libraryPath.toUtf8();
  const int r = vtInitialize(nullptr, path.constData(), 0);
  if (r != 0) {
    // The error text is logged before vtFinalize() closes the layer. A failed opening is thus
    // already closed when the caller sees the code.
    qCWarning(lcApp, "loading pkcs11 engine failed: %s", vtErrorText());
    vtFinalize();
  }
  return r;
}

void CardPanel::unload() { vtFinalize(); }

// Every path emits finishLoadPINPanel() once, and before its alert, so the progress notice has
// ended when the modal message appears. After a successful opening the module is left open: the
// caller must call unload().
int CardPanel::changeSecret(const Secret& current, const Secret& fresh, bool puk) {
  const QString what = puk ? QStringLiteral("PUK") : QStringLiteral("PIN");
  auto& n = app_->notifications();
  emit n.startLoadPINPanel();
  int rc = inizializza();
  if (rc != 0) {
    emit n.finishLoadPINPanel();
    alert(noCard());
    return rc;
  }
  rc = puk ? vtLoginSO(current.data(), current.size()) : vtLogin(current.text());
  if (rc == 0) {
    // One call serves both PIN and PUK; what differs is the login made just before, as user or as
    // security officer.
    rc = vtChangePIN(current.text(), fresh.text());
    emit n.finishLoadPINPanel();
    if (rc == 0) {
      alert(QStringLiteral("Il %1 è stato cambiato con successo!").arg(what));
    } else {
      qCWarning(lcApp, "errore cambio %s: %s", qUtf8Printable(what), vtErrorText());
      alert(QStringLiteral("Errore cambio %1!").arg(what));
    }
    return rc;
  }
  const QString raw = QString::fromUtf8(vtErrorText());
  // pinFailureText() reads the flags of the last vtLogin(), which a PUK login does not go through,
  // so a PUK failure gets the plain words only.
  const QString text = puk ? cardFailureWords(raw) : pinFailureText(raw);
  emit n.finishLoadPINPanel();
  // The comparison uses the raw text, before cardFailureWords() can reword the code.
  alert(raw == QLatin1String(kNotActivated)
            ? QStringLiteral("È necessario attivare la Smart Card/Lanterna per poter firmare!")
            : QStringLiteral("ERRORE: %1").arg(text),
        true, QStringLiteral("OrvoX"));
  return rc;
}

// ---- PINPanel ----

PINPanel::PINPanel(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Verifica %1").arg(app->deviceFamily)) {
  pin_ = addSecretField(QStringLiteral("PIN:"));
}

// Does not go through CardPanel::run(), which would empty the field before the caller could fetch
// the PIN with pinAsString().
int PINPanel::runFromParent(bool asSheet) {
  // Without a parent there is nothing to attach a sheet to, so the panel becomes an
  // application-modal window and ok() confirms with an alert.
  asSheet_ = asSheet && parentWidget();
  setWindowModality(asSheet_ ? Qt::WindowModal : Qt::ApplicationModal);
  // Reopened after a wrong PIN: the tries the card then reported.
  showTries(vtLastLoginPinFlags());
  pin_->clear();
  result_ = 0;
  pin_->setFocus();
  raise();
  exec();
  hide();
  // On success the PIN stays for pinAsString(); otherwise nothing is left.
  if (result_ != 1) pin_->clear();
  return result_;
}

// Works once per run: a second call returns an empty string.
QString PINPanel::pinAsString() {
  const QString pin = pin_->text();
  pin_->clear();
  return pin;
}

// `text` is built by the caller before this runs, which matters because the layer's last error is
// cleared here. The panel closes with 0 and must be run again for another try.
void PINPanel::failed(const QString& text) {
  alert(text);
  result_ = 0;
  vtClearLastError();
  vtFinalize();
  finish(0);
}

// Proves the PIN by a real login, then closes the module again; the caller takes the PIN
// afterwards with pinAsString() for its own work.
void PINPanel::ok() {
  if (inizializza() != 0) {
    failed(noCardText(QStringLiteral("Nessuna %1 Rilevata").arg(family()), app_->libraryPath));
    return;
  }
  int r;
  {
    // The inner block wipes this copy right after the login, before any alert can hold the method
    // up.
    const Secret pin(pin_);
    r = vtLogin(pin.text());
  }
  if (r != 0) {
    failed(pinFailureText(QString::fromUtf8(vtErrorText())));
    return;
  }
  if (!asSheet_) alert(QStringLiteral("%1 supportata, PIN Corretto.").arg(family()));
  result_ = 1;
  unload();
  // done() rather than finish(), which would empty the field that pinAsString() still has to read.
  done(1);
}

// ---- AskPINPanel ----

AskPINPanel::AskPINPanel(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("PIN")) {
  pin_ = addSecretField(QStringLiteral("PIN:"));
}

int AskPINPanel::runFromParent(bool asSheet) {
  setWindowModality(asSheet && parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  // The tries the token showed when the card was looked for, before this
  // prompt: the last one is warned of before it is used.
  showTries(vtLastTokenFlags());
  pin_->clear();
  result_ = 0;
  pin_->setFocus();
  exec();
  hide();
  // Only a confirmed PIN outlives the dialog, until pinAsString() takes it.
  if (result_ != 1) pin_->clear();
  return result_;
}

QString AskPINPanel::pinAsString() {
  const QString pin = pin_->text();
  pin_->clear();
  return pin;
}

// Accepts whatever was typed, even nothing, without contacting the card; the PIN is first tested
// when the caller uses it.
void AskPINPanel::ok() {
  result_ = 1;
  done(1);
}

// ---- ChangePIN ----

ChangePIN::ChangePIN(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Cambio PIN")) {
  addSecretField(QStringLiteral("PIN attuale:"));
  addSecretField(QStringLiteral("Nuovo PIN:"));
  addSecretField(QStringLiteral("Ripeti nuovo PIN:"));
}

int ChangePIN::run() {
  pinAttuale()->setFocus();
  return CardPanel::run();
}

// Both checks come before the card is touched, so a typing slip costs no PIN try. A failed check
// keeps the panel open with the current PIN still filled in and only the two new fields emptied.
void ChangePIN::ok() {
  auto emptyNew = [this] {
    nuovoPIN()->clear();
    riNuovoPIN()->clear();
    nuovoPIN()->setFocus();
  };
  if (nuovoPIN()->text() != riNuovoPIN()->text()) {
    emptyNew();
    alert(QStringLiteral("I nuovi PIN non coincidono!"));
    return;
  }
  // The fields are equal by now, so measuring one is enough: 7 characters are refused, 8 go
  // through.
  if (nuovoPIN()->text().size() < 8) {
    emptyNew();
    alert(QStringLiteral("Attenzione il nuovo PIN deve avere una lunghezza minima di 8 caratteri!"));
    return;
  }
  {
    const Secret current(pinAttuale()), fresh(nuovoPIN());
    rc_ = changeSecret(current, fresh, false);
  }
  // Needed on every outcome, since changeSecret() does not close the module after a login.
  unload();
  // 1 says that the attempt was made, not that the card accepted it; rc() holds the card's answer.
  result_ = 1;
  finish(1);
}

// ---- ChangePUK ----

ChangePUK::ChangePUK(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Cambio PUK")) {
  addSecretField(QStringLiteral("PUK attuale:"));
  addSecretField(QStringLiteral("Nuovo PUK:"));
  addSecretField(QStringLiteral("Ripeti nuovo PUK:"));
}

// Differing new PUKs close the panel, whereas an empty new PUK leaves it open for another entry.
// No minimum length is asked here.
void ChangePUK::ok() {
  if (nuovoPUK()->text() != riNuovoPUK()->text()) {
    alert(QStringLiteral("I nuovi PUK non coincidono!"));
    result_ = 1;
    finish(1);
    return;
  }
  // Two empty fields pass the comparison above, so this test is what stops them.
  if (nuovoPUK()->text().isEmpty()) {
    alert(QStringLiteral("Inserire un nuovo PUK per confermare!"));
    return;
  }
  {
    const Secret current(pukAttuale()), fresh(nuovoPUK());
    rc_ = changeSecret(current, fresh, true);
  }
  unload();
  result_ = 1;
  finish(1);
}

// ---- UnlockPIN ----

UnlockPIN::UnlockPIN(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Sblocco PIN")) {
  addSecretField(QStringLiteral("Nuovo PIN:"));
  addSecretField(QStringLiteral("Ripeti nuovo PIN:"));
  addSecretField(QStringLiteral("PUK:"));
}

// The PUK logs in as security officer, which lets the new PIN be set without knowing the old one.
// The PUK and the new PIN are each wiped as soon as their call returns.
void UnlockPIN::ok() {
  // Set ahead of the checks, so each finish(1) below gives 1, whether or not the PIN was changed.
  // If the user cancels after the empty-PIN message, annulla() puts it back to 0.
  result_ = 1;
  if (pin()->text() != pinAgain()->text()) {
    alert(QStringLiteral("I nuovi PIN non coincidono!"));
    finish(1);
    return;
  }
  if (pin()->text().isEmpty()) {
    alert(QStringLiteral("Inserire un nuovo PIN per confermare!"));
    return;
  }
  qCInfo(lcApp, "init di PINUnlockPanel");
  auto& n = app_->notifications();
  emit n.startLoadPINPanel();
  if (inizializza() != 0) {
    emit n.finishLoadPINPanel();
    alert(noCard());
    finish(1);
    return;
  }
  int r;
  {
    const Secret puk(this->puk());
    r = vtLoginSO(puk.data(), puk.size());
  }
  if (r != 0) {
    emit n.finishLoadPINPanel();
    alert(QStringLiteral("PUK Errato!"));
  } else {
    {
      const Secret fresh(pin());
      r = vtInitPin(fresh.data(), fresh.size());
    }
    // Emitted before the alert, as on the other paths, so the progress notice does not stay up
    // behind a modal message.
    emit n.finishLoadPINPanel();
    alert(r == 0 ? QStringLiteral("Il PIN è stato cambiato con successo!")
                 : QStringLiteral("Operazione fallita!"));
  }
  unload();
  finish(1);
}

// ---- PrimaAttivazione ----

PrimaAttivazione::PrimaAttivazione(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Prima Attivazione %1").arg(app->deviceFamily)) {
  addSecretField(QStringLiteral("PIN ricevuto:"));
  addSecretField(QStringLiteral("PUK:"));
  addSecretField(QStringLiteral("Nuovo PIN:"));
  addSecretField(QStringLiteral("Ripeti nuovo PIN:"));
}

void PrimaAttivazione::annulla() {
  qCInfo(lcApp, "Cancel pressed");
  CardPanel::annulla();
}

// Requires the received PIN and the PUK to be the same, and the new PIN to be typed twice alike.
// The tests form one chain, so only the first failure is told, and whatever the outcome the panel
// closes with result_ 1.
void PrimaAttivazione::ok() {
  qCInfo(lcApp, "OK pressed");
  result_ = 1;
  const Secret received(vecchioPin()), puk(this->puk()), fresh(nuovoPin()), again(nuovoPinAgain());
  if (!(received == puk)) {
    alert(QStringLiteral("PIN e PUK non coincidono!"));
  } else if (!(fresh == again)) {
    // The last test of the chain, initialised(), also opens the module; standing last, it keeps
    // mismatched entries from reaching the card.
    alert(QStringLiteral("I nuovi PIN non coincidono!"));
  } else if (initialised()) {
    if (vtLogin(received.text()) != 0) {
      alert(QStringLiteral("PIN Errato!"));
    } else {
      // PKCS#11 does not let the user and the security officer be logged in together, so the user
      // login that proved the PIN must end before the PUK is tried.
      vtLogout();
      const int r = vtLoginSO(puk.data(), puk.size());
      qCInfo(lcApp, "result of login: %d", r);
      if (r != 0)
        alert(QStringLiteral("PUK Errato!"));
      else
        alert(vtInitPin(fresh.data(), fresh.size()) == 0
                  ? QStringLiteral("Il PIN è stato cambiato con successo!")
                  : QStringLiteral("Operazione fallita!"));
    }
    // Only the branch that opened the module closes it; when the opening fails, inizializza() has
    // already done so.
    unload();
  }
  finish(1);
}

bool PrimaAttivazione::initialised() {
  qCInfo(lcApp, "init di PrimaAttivazione");
  if (inizializza() == 0) return true;
  alert(noCard());
  return false;
}

// ---- CardInfo ----

CardInfo::CardInfo(AppContext* app, QWidget* parent)
    : CardPanel(app, parent, QStringLiteral("Informazioni %1").arg(app->deviceFamily)) {
  // Uses the base class's form for read-only rows. No secret field is added, so fields_ stays
  // empty and there is nothing to wipe.
  auto* form = static_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout());
  auto add = [&](const QString& name) {
    auto* value = new QLabel(this);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    form->addRow(name, value);
    return value;
  };
  serial_ = add(QStringLiteral("Numero di serie:"));
  label_ = add(QStringLiteral("Etichetta:"));
  model_ = add(QStringLiteral("Modello:"));
  atr_ = add(QStringLiteral("ATR:"));
  cancel_->hide();
}

// Reads the card before showing anything and replaces the base run(), having no fields to empty or
// focus. It returns 0 on every path, so the result does not tell whether data was shown.
int CardInfo::run() {
  const std::optional<std::string> info =
      SignUtilities::getCardInfo(app_->libraryPath.toStdString());
  if (!info) {
    // No module, no reader or no card: said so, no empty panel.
    emit app_->notifications().finishLoadInfo();
    alert(noCard(), true);
    result_ = 0;
    return result_;
  }
  // Has to come before atr(), which is read on the next line.
  InitialsChecks::calculateAtr();
  const QString atr = InitialsChecks::atr().trimmed();
  atr_->setText(atr.isEmpty() ? QStringLiteral("--------") : atr);
  // Values as the card gives them, without the blanks around them.
  auto show = [&](QLabel* field, const char* tag, const char* end) {
    // A tag that is not found leaves its label as it was.
    if (auto v = SignUtilities::cardInfoValue(*info, tag, end))
      field->setText(shownFileName(QString::fromStdString(*v).trimmed()));
  };
  // The third argument names the entry that follows in the text, so these calls depend on its
  // order: the label comes before the manufacturer, the model before the serial number, the serial
  // number before the flags.
  show(serial_, "Serial Number:", "> Flags");
  show(label_, "Label:", "> Manufacturer Id");
  show(model_, "Model:", "> Serial Number");
  emit app_->notifications().finishLoadInfo();
  result_ = 0;
  exec();
  return result_;
}

void CardInfo::ok() { done(0); }
