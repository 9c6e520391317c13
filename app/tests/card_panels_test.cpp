// The card panels on a SoftHSM2 token (its own copy per run) and on the
// scriptable module, driven by key and mouse events: every alert's title,
// text and buttons, the token judged by pkcs11-tool afterwards, and the PINs
// and PUKs typed found nowhere.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTest.h"
#include "CardPanels.h"
#include "fake_module.h"
#include "testsupport.h"
#include "SignUtilities.h"
#include "vtCrypto.h"

namespace {

using apptest::expectAlert;
using apptest::onNextModal;
using apptest::screenshot;
using orvo::testing::run;
using orvo::testing::shellQuote;

// Two spellings of one button: alerts titled after a panel carry "Ok", those titled "OrvoX" carry
// "OK". The comparison is meant to be exact, so pick the list by the alert's title.
const QStringList kOk = {"Ok"};
const QStringList kOK = {"OK"};

// pkcs11-tool logs in to the token with PIN (as the user, or as SO).
bool tokenTakes(const std::string& module, const std::string& pin, bool so = false) {
  // The answer is the tool's exit status: 0 means it logged in and listed the objects. Any other
  // status reads as false, so a refusal says more beside a success with the other PIN. Both
  // arguments pass through a shell, hence the quoting.
  return run("pkcs11-tool --module " + shellQuote(module) + (so ? " --login-type so --so-pin " : " --login --pin ") +
             shellQuote(pin) + " --list-objects >/dev/null 2>&1") == 0;
}

// Types into the fields (in order) and presses OK.
void fill(CardPanel* panel, const QList<QLineEdit*>& fields, const QStringList& texts,
          const QString& shot) {
  // Fields and texts pair by index, so texts needs at least as many entries as fields. Clearing
  // first matters because a panel is reused across runs and may still hold earlier text.
  for (int i = 0; i < fields.size(); ++i) {
    fields[i]->clear();
    QTest::keyClicks(fields[i], texts[i]);
  }
  // Taken before the click, since OK can open a modal alert and the panel may have emptied its
  // fields by the time the click returns.
  screenshot(panel, shot);
  QTest::mouseClick(panel->okButton(), Qt::LeftButton);
}

// Counts the progress notifications.
struct Progress {
  // The lambdas hold this and the connections name no receiver that would end them, so the object
  // must neither move nor go away while the notifications can still be emitted.
  int start = 0, finish = 0, info = 0;
  explicit Progress(PanelNotifications& n) {
    QObject::connect(&n, &PanelNotifications::startLoadPINPanel, [this] { ++start; });
    QObject::connect(&n, &PanelNotifications::finishLoadPINPanel, [this] { ++finish; });
    QObject::connect(&n, &PanelNotifications::finishLoadInfo, [this] { ++info; });
  }
};

// Gives each test a fresh AppDelegate pointed at the SoftHSM2 module and a temporary file that
// collects vtCrypto's diagnostics. The token itself keeps its changes: the PIN change test starts
// from PIN 12345678 and leaves 39485761, with 50617283 as PUK, so a test run after it on the same
// token can't count on the first values.
class CardPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& hsm = orvo::testing::testSoftHsm();
    module_ = hsm.module;
    app_ = std::make_unique<AppDelegate>();
    app_->libraryPath = QString::fromStdString(module_);
    app_->window()->show();
    diag_ = std::tmpfile();
    vtSetDiagnosticOutput(diag_);
  }
  void TearDown() override {
    // Output goes back to stderr before the file is closed, or the library would be left writing
    // to a closed stream.
    vtSetDiagnosticOutput(stderr);
    std::fclose(diag_);
  }
  // Returns all that was written since SetUp, not just what is new. Reading on to the end of the
  // file also leaves the stream in a state where C allows writing again, so later diagnostics
  // append.
  std::string diagnostics() {
    std::fflush(diag_);
    std::rewind(diag_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, diag_)) > 0) out.append(buf, n);
    return out;
  }
  std::string module_;
  std::unique_ptr<AppDelegate> app_;
  FILE* diag_ = nullptr;
};

TEST_F(CardPanels, PinCheckRightWrongAndNoCard) {
  PINPanel panel(app_.get(), nullptr);
  // A file that is no module: the alert gives the loader's own words.
  const QString notModule =
      QString::fromStdString(orvo::testing::makePrivateTempDir("card-panels")) + "/libfinta.so";
  orvo::testing::writeFile(notModule.toStdString(), "non sono un modulo\n");
  // Loading fails here on purpose, to obtain the loader's message for the same path the panel will
  // try. dlerror() clears its message once read, so it is called a single time and the text kept.
  ASSERT_FALSE(dlopen(notModule.toStdString().c_str(), RTLD_NOW | RTLD_LOCAL));
  const QString loaderWords = QString::fromUtf8(dlerror());
  ASSERT_FALSE(loaderWords.isEmpty());
  // One row per outcome: name labels the trace and the screenshot, text is the whole alert
  // expected, and result is what runFromParent returns, 1 for the right PIN alone.
  struct Case {
    const char* name;
    QString module, pin, text;
    int result;
  } cases[] = {
      {"right", QString::fromStdString(module_), "12345678", "Smart Card supportata, PIN Corretto.", 1},
      // The token tells a wrong PIN by its flags: the tries are told.
      {"wrong", QString::fromStdString(module_), "00000000",
       "PIN errato\nRestano almeno 2 tentativi prima del blocco del PIN.", 0},
      {"no-module", "/nonexistent/libnone.so", "12345678",
       "Nessuna Smart Card Rilevata\nModulo PKCS#11 non trovato: /nonexistent/libnone.so", 0},
      {"no-module-set", "", "12345678",
       "Nessuna Smart Card Rilevata\nNessun modulo PKCS#11 impostato (liboqPKCS11 e libqrx4xpki "
       "in Pref.ini).",
       0},
      {"not-a-module", notModule, "12345678",
       "Nessuna Smart Card Rilevata\nModulo PKCS#11 non caricato: " + loaderWords, 0},
  };
  // Empty on the first pass only, which skips the check of the tries label there.
  QString previous;
  bool afterWrong = false;  // the last PIN given was wrong
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->libraryPath = c.module;
    // Queued before runFromParent, which doesn't return until the panel is done. In the same way
    // expectAlert comes before fill, because the click on OK is what brings up the alert.
    onNextModal([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Verifica Smart Card"));
      // Its title whole in the title bar.
      EXPECT_GE(w->width(), titleBarWidth(w->windowTitle()));
      // Reopened after a wrong PIN, the panel tells the tries the card
      // reported, as the alert did.
      // (Before the first, whatever an earlier test left.)
      if (!previous.isEmpty()) {
        EXPECT_EQ(panel.triesLabel()->isVisible(), afterWrong);
      }
      if (afterWrong) {
        EXPECT_EQ(panel.triesLabel()->text(), "Restano almeno 2 tentativi prima del blocco del PIN.");
        screenshot(w, "pin-panel-after-wrong");
      }
      expectAlert("Verifica Smart Card", c.text, kOk, "Ok", QStringLiteral("pin-%1").arg(c.name));
      fill(&panel, {panel.pinTextField()}, {c.pin}, "pin-panel");
    });
    EXPECT_EQ(panel.runFromParent(false), c.result);
    EXPECT_FALSE(panel.isVisible());
    // The PIN is kept for the caller only after a right one, and taken once.
    EXPECT_EQ(panel.pinAsString(), c.result ? c.pin : QString());
    EXPECT_TRUE(panel.pinTextField()->text().isEmpty());
    previous = c.name;
    // Only a PIN given to the real token changes the flag. After "wrong" it stays true through the
    // three rows without a usable module, so the tries label must still show in each of them.
    if (c.pin.size() && c.module == QString::fromStdString(module_))
      afterWrong = QString(c.name) == "wrong";
  }
  // As a sheet before signing: no alert on success, Return confirms.
  app_->libraryPath = QString::fromStdString(module_);
  PINPanel sheet(app_.get(), app_->window());
  onNextModal([&](QWidget*) {
    QTest::keyClicks(sheet.pinTextField(), "12345678");
    QTest::keyClick(sheet.pinTextField(), Qt::Key_Return);
  });
  EXPECT_EQ(sheet.runFromParent(true), 1);
  EXPECT_EQ(sheet.pinAsString(), QStringLiteral("12345678"));
}

// The blocks share one token and must keep their order. The PIN goes 12345678, 24681357, 13572468,
// 50617283, 39485761; the PUK goes from 87654321 to 50617283. Each block types what the one before
// it left.
TEST_F(CardPanels, ChangeUnlockPukAndFirstActivationOnTheToken) {
  Progress progress(app_->notifications());
  {
    SCOPED_TRACE("PIN change: 7 characters, a mismatch, a wrong PIN, then 8");
    ChangePIN panel(app_.get(), app_->window());
    // Read the handlers from the outside in by time: the fill at the bottom of each level runs
    // first and raises the alert queued above it. All three attempts happen within a single run()
    // of the panel.
    onNextModal([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Cambio PIN"));
      expectAlert("Cambio PIN",
                  "Attenzione il nuovo PIN deve avere una lunghezza minima di 8 caratteri!", kOk,
                  "Ok", "cambio-pin-corto", [&] {
                    // The zero timer puts the next attempt off to a later turn of the event loop,
                    // once this callback has returned, so the checks see the panel again and not
                    // the alert.
                    QTimer::singleShot(0, [&] {
                      EXPECT_TRUE(panel.isVisible());
                      EXPECT_TRUE(panel.nuovoPIN()->text().isEmpty());
                      EXPECT_TRUE(panel.riNuovoPIN()->text().isEmpty());
                      EXPECT_EQ(panel.pinAttuale()->text(), QStringLiteral("12345678"));
                      expectAlert("Cambio PIN", "I nuovi PIN non coincidono!", kOk, "Ok",
                                  "cambio-pin-diversi", [&] {
                                    QTimer::singleShot(0, [&] {
                                      EXPECT_TRUE(panel.isVisible());
                                      expectAlert("Cambio PIN", "Il PIN è stato cambiato con successo!",
                                                  kOk, "Ok", "cambio-pin-fatto");
                                      // Only the two new PIN fields are typed: the current PIN
                                      // must have survived both refusals for this change to
                                      // succeed.
                                      fill(&panel, {panel.nuovoPIN(), panel.riNuovoPIN()},
                                           {"24681357", "24681357"}, "cambio-pin-8");
                                    });
                                  });
                      fill(&panel, {panel.nuovoPIN(), panel.riNuovoPIN()},
                           {"24681357", "24681358"}, "cambio-pin-diversi-campi");
                    });
                  });
      // The first attempt: 1234567 matches its repeat but is 7 characters, one short of the
      // minimum, so length is the only ground for refusal.
      fill(&panel, {panel.pinAttuale(), panel.nuovoPIN(), panel.riNuovoPIN()},
           {"12345678", "1234567", "1234567"}, "cambio-pin-7");
    });
    EXPECT_EQ(panel.run(), 1);
    EXPECT_EQ(panel.rc(), 0);
    EXPECT_TRUE(tokenTakes(module_, "24681357"));
    EXPECT_FALSE(tokenTakes(module_, "12345678"));
    // One start and one finish for three presses of OK: the short PIN and the mismatch are turned
    // down without any progress being announced.
    EXPECT_EQ(progress.start, 1);
    EXPECT_EQ(progress.finish, 1);
    for (QLineEdit* f : {panel.pinAttuale(), panel.nuovoPIN(), panel.riNuovoPIN()})
      EXPECT_TRUE(f->text().isEmpty());
    // A wrong current PIN.
    onNextModal([&](QWidget*) {
      expectAlert("OrvoX", "ERRORE: PIN errato\nRestano almeno 2 tentativi prima del blocco del PIN.",
                  kOK, "OK", "cambio-pin-errato");
      // The new PIN is 8 characters and matches its repeat, so it passes the panel's own checks
      // and the wrong current PIN gets as far as the card.
      fill(&panel, {panel.pinAttuale(), panel.nuovoPIN(), panel.riNuovoPIN()},
           {"99999999", "11112222", "11112222"}, "cambio-pin-errato-campi");
    });
    // run() gives 1 after a failed change too, so it doesn't tell the outcome; the alert and the
    // token's unchanged PIN do.
    EXPECT_EQ(panel.run(), 1);
    EXPECT_TRUE(tokenTakes(module_, "24681357"));
  }
  {
    SCOPED_TRACE("unlock: a wrong PUK, then the right one");
    UnlockPIN panel(app_.get(), app_->window());
    struct Try {
      QString puk, text, shot;
    };
    // The same panel runs twice and only the PUK differs, so the first alert can come from nothing
    // but the PUK.
    for (const Try& t : {Try{"11111111", "PUK Errato!", "sblocco-puk-errato"},
                         Try{"87654321", "Il PIN è stato cambiato con successo!", "sblocco-fatto"}}) {
      const QString &puk = t.puk, &text = t.text, &shot = t.shot;
      onNextModal([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Sblocco PIN"));
        expectAlert("Sblocco PIN", text, kOk, "Ok", shot);
        fill(&panel, {panel.pin(), panel.pinAgain(), panel.puk()}, {"13572468", "13572468", puk},
             "sblocco-campi");
      });
      EXPECT_EQ(panel.run(), 1);
    }
    EXPECT_TRUE(tokenTakes(module_, "13572468"));
    // A mismatch closes the panel, without the card.
    onNextModal([&](QWidget*) {
      expectAlert("Sblocco PIN", "I nuovi PIN non coincidono!", kOk, "Ok", "sblocco-diversi");
      // Unlike the PIN change, this panel does not stay open for another try. "1" and "2" are
      // short as well as different, and the mismatch is what gets reported.
      fill(&panel, {panel.pin(), panel.pinAgain(), panel.puk()}, {"1", "2", "3"}, "sblocco-diversi-campi");
    });
    EXPECT_EQ(panel.run(), 1);
    EXPECT_FALSE(panel.isVisible());
  }
  // The test's ctest entry also finds neither in the program's raw output.
  const QString distinctive = "50617283", fresh = "39485761";
  {
    SCOPED_TRACE("PUK change: a mismatch closes; then changed");
    ChangePUK panel(app_.get(), app_->window());
    onNextModal([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Cambio PUK"));
      expectAlert("Cambio PUK", "I nuovi PUK non coincidono!", kOk, "Ok", "cambio-puk-diversi");
      // The current PUK is right here, so the refusal rests on "1" against "2" alone, and 87654321
      // is still valid for the next run.
      fill(&panel, {panel.pukAttuale(), panel.nuovoPUK(), panel.riNuovoPUK()},
           {"87654321", "1", "2"}, "cambio-puk-campi");
    });
    EXPECT_EQ(panel.run(), 1);
    EXPECT_FALSE(panel.isVisible());
    onNextModal([&](QWidget*) {
      expectAlert("Cambio PUK", "Il PUK è stato cambiato con successo!", kOk, "Ok", "cambio-puk-fatto");
      fill(&panel, {panel.pukAttuale(), panel.nuovoPUK(), panel.riNuovoPUK()},
           {"87654321", distinctive, distinctive}, "cambio-puk-campi-2");
    });
    EXPECT_EQ(panel.run(), 1);
    // The PUK is the token's SO PIN, hence the login as so.
    EXPECT_TRUE(tokenTakes(module_, distinctive.toStdString(), true));
  }
  {
    SCOPED_TRACE("first activation: PIN = PUK");
    // The PIN set to the PUK first, as a new card comes.
    UnlockPIN unlock(app_.get(), app_->window());
    onNextModal([&](QWidget*) {
      expectAlert("Sblocco PIN", "Il PIN è stato cambiato con successo!", kOk, "Ok", "sblocco-pin-puk");
      fill(&unlock, {unlock.pin(), unlock.pinAgain(), unlock.puk()},
           {distinctive, distinctive, distinctive}, "sblocco-pin-puk-campi");
    });
    unlock.run();
    PrimaAttivazione panel(app_.get(), app_->window());
    onNextModal([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Prima Attivazione Smart Card"));
      expectAlert("Prima Attivazione Smart Card", "Il PIN è stato cambiato con successo!", kOk, "Ok",
                  "prima-attivazione-fatta");
      // The old PIN and the PUK are the same value, which this panel requires; the next test shows
      // the refusal when they differ.
      fill(&panel, {panel.vecchioPin(), panel.puk(), panel.nuovoPin(), panel.nuovoPinAgain()},
           {distinctive, distinctive, fresh, fresh}, "prima-attivazione");
    });
    EXPECT_EQ(panel.run(), 1);
    EXPECT_TRUE(tokenTakes(module_, fresh.toStdString()));
    for (QLineEdit* f : {panel.vecchioPin(), panel.puk(), panel.nuovoPin(), panel.nuovoPinAgain()})
      EXPECT_TRUE(f->text().isEmpty());
  }
  {
    SCOPED_TRACE("the PINs and PUKs typed are nowhere");
    apptest::expectSecretsNowhere({distinctive, fresh},
                                  {QString::fromStdString(SignUtilities::tempFolder())});
    // Read last, so that it covers the output of every panel run in this test.
    const std::string diag = diagnostics();
    EXPECT_EQ(diag.find(distinctive.toStdString()), std::string::npos);
    EXPECT_EQ(diag.find(fresh.toStdString()), std::string::npos);
  }
}

TEST_F(CardPanels, RefusalsBeforeTheCardAndAKeyNotActivated) {
  // The script makes C_Login fail with a chosen code, a state the SoftHSM2 token isn't put in by
  // these tests.
  FakeModule fake("slot.0.token.label = Nuova\nfail.C_Login = CKR_KEY_FUNCTION_NOT_PERMITTED\n");
  app_->libraryPath = QString::fromStdString(fake.path());
  {
    PrimaAttivazione panel(app_.get(), app_->window());
    onNextModal([&](QWidget*) {
      expectAlert("Prima Attivazione Smart Card", "PIN e PUK non coincidono!", kOk, "Ok",
                  "prima-attivazione-diversi");
      // The new PIN matches its repeat, so 11111111 against 22222222 is the only thing left to
      // refuse.
      fill(&panel, {panel.vecchioPin(), panel.puk(), panel.nuovoPin(), panel.nuovoPinAgain()},
           {"11111111", "22222222", "33333333", "33333333"}, "prima-attivazione-diversi-campi");
    });
    EXPECT_EQ(panel.run(), 1);
    EXPECT_EQ(fake.log(), "");  // the module was not even loaded
  }
  {
    ChangePIN panel(app_.get(), app_->window());
    onNextModal([&](QWidget*) {
      expectAlert("OrvoX", "È necessario attivare la Smart Card/Lanterna per poter firmare!", kOK,
                  "OK", "cambio-pin-non-attivata");
      fill(&panel, {panel.pinAttuale(), panel.nuovoPIN(), panel.riNuovoPIN()},
           {"12345678", "87654321", "87654321"}, "cambio-pin-non-attivata-campi");
    });
    EXPECT_EQ(panel.run(), 1);
    // The log was still empty after the block above, so this login comes from the PIN change. The
    // C_Finalize looked for next shows that the module is closed even when the login fails.
    EXPECT_TRUE(fake.called("C_Login"));
    EXPECT_NE(fake.log().rfind("C_Finalize"), std::string::npos);
  }
}

TEST_F(CardPanels, CardInformationShowsTheTokenAndTheAtr) {
  // Points the PC/SC client at a socket that doesn't exist, so a reader attached to the machine
  // can't change the result; the ATR then shows as dashes, checked at the end.
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/orvo-no-pcscd.comm", 1);
  Progress progress(app_->notifications());
  CardInfo panel(app_.get(), app_->window());
  onNextModal([&](QWidget* w) {
    screenshot(w, "informazioni");
    QTest::keyClick(w, Qt::Key_Return);
  });
  panel.run();
  // Removed as soon as the panel is done, since the environment belongs to the whole process and
  // would reach later tests.
  unsetenv("PCSCLITE_CSOCK_NAME");
  EXPECT_EQ(progress.info, 1);
  std::string listing;
  // A second reading of the token, independent of the panel, to compare its fields with. The runs
  // of blanks in the strings searched for follow the tool's column layout and must be kept.
  run("pkcs11-tool --module " + shellQuote(module_) + " -L 2>/dev/null", &listing);
  EXPECT_EQ(panel.label()->text(), QStringLiteral("Orvo Test"));
  EXPECT_NE(listing.find("token label        : Orvo Test"), std::string::npos) << listing;
  const QString serial = panel.serialNum()->text();
  // The values as the token gives them, without blanks around them.
  EXPECT_EQ(serial, serial.trimmed());
  EXPECT_FALSE(serial.isEmpty());
  EXPECT_NE(listing.find("serial num         : " + serial.trimmed().toStdString()), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("token model        : " + panel.model()->text().toStdString()), std::string::npos);
  EXPECT_EQ(panel.atrValue()->text(), QStringLiteral("--------"));
}

}  // namespace
