// The start-up and the card panels on the simulated CNS card behind pcscd +
// vpcd, through liboqPKCS11.so (the caller holds /tmp/orvo-vpcd.lock): the
// ATR read and the module it chooses, the reader utilities, PIN tries, a
// blocked PIN unlocked, the first activation, the card information, and the
// facade on the card.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

#include "AppDelegate.h"
#include "AppTest.h"
#include "CardPanels.h"
#include "InitialsChecks.h"
#include "SignUtilities.h"
#include "SigningSteps.h"
#include "CardTest.h"
#include "cardsim_control.h"
#include "OnceSecret.h"
#include "testsupport.h"
#include "vtCrypto.h"

namespace {

using orvo::testing::secret;

using apptest::expectAlert;
using apptest::messagesSince;
using apptest::onNextModal;
using apptest::screenshot;
using orvo::testing::run;
using orvo::testing::shellQuote;
using cardtest::fill;
using cardtest::pinTries;
using cardtest::pkcs11Tool;

const char* const kModule = cardtest::module();
// Written as start-up logs it, with a blank after the last byte too. The log lines and
// InitialsChecks::atr() are compared with it whole, so that blank must stay; the card panel shows
// it trimmed.
const QString kLongAtr = "3B FF 96 00 FF 81 31 FE 55 00 6B 02 09 14 03 01 01 01 43 4E 53 10 31 80 04 ";
const QString kShortAtr = "3B FF 96 00 FF 81 31 FE 55 00 6B 02 09 14 03 01 01 01 4F 52 56 10 31 80 11 ";

// Whether a VERIFY carrying a value reached the card (one without data only
// asks the PIN's state).
bool sentVerify(cardsim::Control c) {
  // The commands are strings of hex digits, and 0020 at the start is class 00 with instruction 20,
  // VERIFY. Ten digits make up the five bytes CLA INS P1 P2 and length, so a longer string carries
  // at least one byte of PIN.
  for (const auto& apdu : c.commandsSent())
    if (apdu.rfind("0020", 0) == 0 && apdu.size() > 10) return true;
  return false;
}

// The user-PIN words of `pkcs11-tool -T`'s token flags.
std::string pinFlags() {
  // The words are joined in the order of this list, not in the tool's, so the expected strings
  // must follow it: a card with both flags gives "user PIN count low, user PIN locked". An empty
  // result means that none of the three was printed.
  const std::string t = pkcs11Tool("-T");
  std::string words;
  for (const char* w : {"user PIN count low", "final user PIN try", "user PIN locked"})
    if (t.find(w) != std::string::npos) words += std::string(words.empty() ? "" : ", ") + w;
  return words;
}

// Crosses three card states with three USB trees. The module must follow the ATR alone and the
// device name the tree alone, so each expected value depends on just one of the two loops, save
// that a missing card logs dashes as its ATR.
TEST(Card, StartUpTableAndReaderUtilities) {
  // The module expected whenever the ATR does not choose ours. It is set for the whole process and
  // not put back; the tests below name kModule themselves.
  setenv("ORVO_PKCS11_MODULE", "/opt/maker/libqrx4xpki.so", 1);
  // The trees are laid out like Linux's sysfs, a folder for each device with idVendor and
  // idProduct files, so that device detection does not depend on what is plugged into the machine.
  const std::string usb = orvo::testing::makePrivateTempDir("usb");
  // Three device trees: none, the Marbeck reader, the Torvel token.
  run("mkdir -p " + usb + "/none " + usb + "/m/1-1 " + usb + "/t/1-1 && echo 0bda > " + usb +
      "/m/1-1/idVendor && echo 0169 > " + usb + "/m/1-1/idProduct && echo 072f > " + usb +
      "/t/1-1/idVendor && echo 100d > " + usb + "/t/1-1/idProduct");
  struct State {
    const char* profile;
    // Empty also stands for "card present" in the checks below: the one state with an argument is
    // the removed card.
    std::vector<std::string> args;
    QString atr;  // logged
    bool oq;      // our module chosen
  } states[] = {{"cns-atr", {}, kLongAtr, true},
                {"cns-atr-short", {}, kShortAtr, false},
                {"cns-atr", {"--removed"}, "--------", false}};
  for (const auto& s : states) {
    SCOPED_TRACE(std::string(s.profile) + (s.args.empty() ? "" : " removed"));
    // One simulated card serves the three trees of a state, while the AppDelegate is made anew for
    // each tree so that no module or device name is carried over.
    cardsim::Env env(s.profile, s.args);
    ASSERT_TRUE(env.waitCard(s.args.empty()));
    for (const char* tree : {"none", "m", "t"}) {
      SCOPED_TRACE(tree);
      AppDelegate app;
      QFile pref(AppDelegate::dataDir() + "/Pref.ini");
      pref.open(QIODevice::WriteOnly);
      pref.write(QByteArray("[General]\nliboqPKCS11=") + kModule + "\n");
      // Closing flushes the file, so the setting is on disk before start-up runs.
      pref.close();
      app.setUsbRoot(QString::fromStdString(usb + "/" + tree));
      QList<QStringList> ran;
      // Stands in for the real runner: a privileged command would be recorded here and reported as
      // successful, not executed.
      app.setPrivilegedRunner([&](const QStringList& a) {
        ran.append(a);
        return 0;
      });
      // The message list grows over the whole process. Without this mark, a line logged for an
      // earlier tree could satisfy the checks for this one.
      const qsizetype mark = apptest::messages().size();
      app.applicationDidFinishLaunching();
      const QStringList log = messagesSince(mark);
      EXPECT_TRUE(ran.isEmpty());  // the daemon runs: no question
      // The line is expected for "none" and "m" but must be missing for "t", although the daemon
      // is the same and runs in each case.
      EXPECT_EQ(log.contains("PCSCD gira"), std::string(tree) != "t") << log.join('\n').toStdString();
      EXPECT_TRUE(log.contains("ATR " + s.atr)) << log.join('\n').toStdString();
      EXPECT_EQ(InitialsChecks::atr(), s.atr);
      // With the long ATR this is kModule; with the short ATR, or the dashes of a removed card, it
      // is the path set in ORVO_PKCS11_MODULE.
      const QString module = s.oq ? QString(kModule) : QStringLiteral("/opt/maker/libqrx4xpki.so");
      EXPECT_EQ(app.libraryPath, module);
      EXPECT_TRUE(log.contains("Library used: " + module));
      const std::string t = tree;
      EXPECT_EQ(app.deviceName.toStdString(), t == "none" ? "Sconosciuto" : t == "m" ? "Marbeck" : "Torvel");
    }
    // The reader utilities.
    QString names;
    EXPECT_EQ(reader::list(names), 0);
    // The names come back in one string with a bar between them. Two readers are listed even when
    // the card is out, which is why presence is asked separately.
    EXPECT_EQ(names, QStringLiteral("Virtual PCD 00 00|Virtual PCD 00 01"));
    EXPECT_EQ(reader::cardPresent("Virtual PCD 00 00"), s.args.empty());
    QString hex;
    EXPECT_EQ(reader::atr("Virtual PCD 00 00", hex), s.args.empty());
    // This form is lower case without blanks: "3B FF 96 " in the log is "3bff96" here. Without a
    // card the string stays empty, where the log has dashes.
    EXPECT_EQ(hex, s.args.empty() ? s.atr.toLower().remove(' ') : QString());
    QStringList walked;
    // With true as the second argument, readers without a card are passed over: of the two listed,
    // one is visited when the card is in and none when it is out.
    reader::walk([&](const QString& r) { walked.append(r); }, true);
    EXPECT_EQ(walked.size(), s.args.empty() ? 1 : 0);
  }
}

// Gives each test its own AppDelegate with the module set directly, so the panels are tested
// without the start-up choice. The window is shown because the panels and the PIN sheet take it as
// their parent.
class CardPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppDelegate>();
    app_->libraryPath = QString::fromUtf8(kModule);
    app_->window()->show();
  }
  std::unique_ptr<AppDelegate> app_;
};

// One card is carried through the whole test, so the steps cannot be reordered: PIN 12345678,
// three wrong tries that block it, 11223344 set with the PUK, 24681357 set by the PIN change, then
// the card removed.
TEST_F(CardPanels, PinTriesBlockedPinUnlockedAndCardInfo) {
  cardsim::Env env("cns-atr");
  auto control = env.control();
  PINPanel panel(app_.get(), nullptr);
  // The handler is queued before runFromParent, which does not return until the panel is done.
  // Inside it the alert's answer is queued before the fields are filled, since the alert comes up
  // while the panel is still running.
  onNextModal([&](QWidget*) {
    expectAlert("Verifica Smart Card", "Smart Card supportata, PIN Corretto.", {"Ok"}, "Ok", "carta-pin-giusto");
    fill(&panel, {panel.pinTextField()}, {"12345678"}, "carta-pin");
  });
  EXPECT_EQ(panel.runFromParent(false), 1);
  EXPECT_EQ(pinTries(control), "3/3");
  panel.pinAsString();
  EXPECT_EQ(pinFlags(), "");
  // Wrong PINs: the panel tells the tries left and warns before the last
  // one, the token's flags say the same to pkcs11-tool; the last blocks the
  // PIN, told with the warning icon.
  // The next PIN sheet (after the card is looked for) tells the same.
  const struct {
    // One row for each wrong try, in order: the alert's text, the tries left out of three, the
    // flags pinFlags() must give, the screenshot's name and the words on the next PIN sheet.
    const char* text;
    const char* tries;
    const char* flags;
    const char* shot;
    const char* sheet;
  } wrong[] = {
      {"PIN errato\nRestano almeno 2 tentativi prima del blocco del PIN.", "2/3",
       "user PIN count low", "carta-pin-errato",
       "Restano almeno 2 tentativi prima del blocco del PIN."},
      {"PIN errato\nAttenzione: resta un solo tentativo, poi il PIN viene bloccato!", "1/3",
       "user PIN count low, final user PIN try", "carta-pin-ultimo-tentativo",
       "Attenzione: resta un solo tentativo, poi il PIN viene bloccato!"},
      {"PIN bloccato", "0/3", "user PIN count low, user PIN locked", "carta-pin-bloccato",
       "PIN bloccato"},
  };
  // The same wrong PIN is sent on each turn and the card's counter is not reset between them, so
  // 3/3 goes to 2/3, 1/3 and 0/3. The rows depend on this order.
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.tries);
    onNextModal([&](QWidget*) {
      expectAlert("Verifica Smart Card", w.text, {"Ok"}, "Ok", w.shot, [] {
        // This runs while the alert is still open, so the active modal widget is the alert itself
        // and its icon can be read.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
      });
      fill(&panel, {panel.pinTextField()}, {"00000000"}, QString(w.shot) + "-campi");
    });
    EXPECT_EQ(panel.runFromParent(false), 0);
    EXPECT_EQ(pinTries(control), w.tries);
    EXPECT_EQ(pinFlags(), w.flags);
    ASSERT_TRUE(cardReady(app_.get(), app_->window()));
    QString told;
    onNextModal([&](QWidget* sheet) {
      auto* ask = qobject_cast<AskPINPanel*>(sheet);
      ASSERT_TRUE(ask);
      // A hidden label counts as empty, so text that is set but not shown to the user does not
      // pass.
      told = ask->triesLabel()->isVisible() ? ask->triesLabel()->text() : QString();
      screenshot(ask, QString(w.shot) + "-richiesta");
      // Cancelling sends no PIN, so looking at the sheet does not use up a try and the next row
      // still finds the count it expects. askPin then gives no value.
      QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
    });
    EXPECT_FALSE(askPin(app_.get(), app_->window()).has_value());
    EXPECT_EQ(told.toStdString(), w.sheet);
  }

  // Unlocked with the PUK.
  UnlockPIN unlock(app_.get(), app_->window());
  // A wrong PUK must be told as such and leave the PIN blocked; the same panel object is then run
  // again with the right PUK, which also shows that it can be reused after a failure.
  onNextModal([&](QWidget*) {
    expectAlert("Sblocco PIN", "PUK Errato!", {"Ok"}, "Ok", "carta-puk-errato");
    fill(&unlock, {unlock.pin(), unlock.pinAgain(), unlock.puk()}, {"11223344", "11223344", "00000000"},
         "carta-sblocco-errato");
  });
  unlock.run();
  onNextModal([&](QWidget*) {
    expectAlert("Sblocco PIN", "Il PIN è stato cambiato con successo!", {"Ok"}, "Ok", "carta-sbloccata");
    fill(&unlock, {unlock.pin(), unlock.pinAgain(), unlock.puk()}, {"11223344", "11223344", "87654321"},
         "carta-sblocco");
  });
  unlock.run();
  // The new PIN must also bring the tries back: neither the low count nor the lock may remain in
  // the token's flags.
  EXPECT_EQ(pinFlags(), "");
  // Unlocked, the sheet tells nothing of tries.
  ASSERT_TRUE(cardReady(app_.get(), app_->window()));
  onNextModal([&](QWidget* sheet) {
    auto* ask = qobject_cast<AskPINPanel*>(sheet);
    ASSERT_TRUE(ask);
    EXPECT_FALSE(ask->triesLabel()->isVisible());
    QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  });
  EXPECT_FALSE(askPin(app_.get(), app_->window()).has_value());
  // Starts as a failure, so that the check cannot pass unless pkcs11Tool stores the tool's exit
  // code. The login proves from outside the application that the card took the new PIN.
  int rc = 1;
  pkcs11Tool("--login --pin 11223344 --list-objects", &rc);
  EXPECT_EQ(rc, 0);

  // The PIN change, judged by pkcs11-tool.
  ChangePIN change(app_.get(), app_->window());
  // The current PIN here is the one set by the unlocking, not the card's first one.
  onNextModal([&](QWidget*) {
    expectAlert("Cambio PIN", "Il PIN è stato cambiato con successo!", {"Ok"}, "Ok", "carta-cambio-pin");
    fill(&change, {change.pinAttuale(), change.nuovoPIN(), change.riNuovoPIN()},
         {"11223344", "24681357", "24681357"}, "carta-cambio-pin-campi");
  });
  change.run();
  pkcs11Tool("--login --pin 24681357 --list-objects", &rc);
  EXPECT_EQ(rc, 0);

  // The card information.
  CardInfo info(app_.get(), app_->window());
  onNextModal([&](QWidget* w) {
    screenshot(w, "carta-informazioni");
    QTest::keyClick(w, Qt::Key_Return);
  });
  info.run();
  const std::string listing = pkcs11Tool("-L");
  // The blanks before the colon are pkcs11-tool's own column layout and must match exactly. The
  // search is for a substring, so the padding after a value in the listing does no harm to the
  // trimmed text of the panel.
  EXPECT_NE(listing.find("token label        : " + info.label()->text().toStdString()), std::string::npos) << listing;
  EXPECT_NE(listing.find("token model        : " + info.model()->text().toStdString()), std::string::npos);
  EXPECT_NE(listing.find("serial num         : " + info.serialNum()->text().trimmed().toStdString()),
            std::string::npos);
  // The values as the card gives them, without blanks around them.
  for (QLabel* l : {info.serialNum(), info.label(), info.model(), info.atrValue()}) {
    EXPECT_FALSE(l->text().isEmpty());
    EXPECT_EQ(l->text(), l->text().trimmed());
  }
  EXPECT_EQ(info.atrValue()->text(), kLongAtr.trimmed());

  // Removed: no card.
  control.removeCard();
  // The removal must have reached the reader before the panels run, or they could still find the
  // card.
  ASSERT_TRUE(env.waitCard(false));
  // The card information says so, no empty panel.
  expectAlert("Informazioni Smart Card", "Nessuna Smart Card rilevata!", {"OK"}, "OK",
              "carta-informazioni-assente");
  // Here the alert is the first modal to appear, so its answer is queued directly and not from
  // within a panel's handler.
  EXPECT_EQ(info.run(), 0);
  EXPECT_FALSE(info.isVisible());
  onNextModal([&](QWidget*) {
    expectAlert("Verifica Smart Card", "Nessuna Smart Card Rilevata", {"Ok"}, "Ok", "carta-assente");
    fill(&panel, {panel.pinTextField()}, {"24681357"}, "carta-assente-campi");
  });
  // The PIN typed is the card's current one, so the 0 comes from the missing card and not from a
  // wrong PIN.
  EXPECT_EQ(panel.runFromParent(false), 0);
}

// The panel asks for the old PIN and the PUK and goes on only when the two are equal, so the card
// is started with the same value for both.
TEST_F(CardPanels, FirstActivationOnACardWithPinEqualToPuk) {
  cardsim::Env env("cns-atr", {"--pin", "50617283", "--puk", "50617283"});
  auto control = env.control();
  PrimaAttivazione panel(app_.get(), app_->window());
  // Emptied after the panel is built, so that the log holds just what the run below sends.
  control.resetLog();
  onNextModal([&](QWidget*) {
    expectAlert("Prima Attivazione Smart Card", "PIN e PUK non coincidono!", {"Ok"}, "Ok", "carta-pin-puk-diversi");
    fill(&panel, {panel.vecchioPin(), panel.puk(), panel.nuovoPin(), panel.nuovoPinAgain()},
         {"50617283", "50617284", "39485761", "39485761"}, "carta-prima-attivazione-diversi");
  });
  panel.run();
  // 50617283 and 50617284 differ in the last digit. The panel must notice this by itself: no
  // command at all may reach the card, so no PIN or PUK try is spent.
  EXPECT_TRUE(control.commandsSent().empty());
  onNextModal([&](QWidget*) {
    expectAlert("Prima Attivazione Smart Card", "Il PIN è stato cambiato con successo!", {"Ok"}, "Ok",
                "carta-attivata");
    fill(&panel, {panel.vecchioPin(), panel.puk(), panel.nuovoPin(), panel.nuovoPinAgain()},
         {"50617283", "50617283", "39485761", "39485761"}, "carta-prima-attivazione");
  });
  panel.run();
  int rc = 1;
  pkcs11Tool("--login --pin 39485761 --list-objects", &rc);
  EXPECT_EQ(rc, 0);
}

// Calls SignUtilities without any window. The PIN cases go from the one that must not touch the
// counter to the one that lowers it, and the right PIN comes last, so each count can be foretold:
// 3/3, then 2/3.
TEST(CardFacade, SignsWholeAndALongPinNeverReachesTheCard) {
  cardsim::Env env("cns-atr");
  auto control = env.control();
  const std::string dir = orvo::testing::makePrivateTempDir("card-facade");
  orvo::testing::writeFile(dir + "/doc.txt", "sulla carta\n");
  control.resetLog();
  EXPECT_NE(SignUtilities::signFile(dir + "/doc.txt", dir + "/doc.p7m",
                                    secret("12345678901234567890"), kModule, false),
            0);
  // Twenty digits are refused for their length. The error alone would not show who refused them,
  // so the command log and the unchanged counter are checked as well.
  EXPECT_EQ(SignUtilities::lastErrDesc().value_or(""), "CKR_PIN_LEN_RANGE");
  EXPECT_FALSE(sentVerify(control));
  EXPECT_EQ(pinTries(control), "3/3");
  // A wrong PIN leaves nothing verified on the card.
  EXPECT_NE(SignUtilities::signFile(dir + "/doc.txt", dir + "/doc.p7m", secret("00000000"), kModule,
                                    false),
            0);
  EXPECT_EQ(SignUtilities::lastErrDesc().value_or(""), "PIN errato");
  // Looks at the card's own state, not the return value: after the failed signature no PIN may
  // count as verified.
  EXPECT_EQ(control.pins().find("verified=1"), std::string::npos) << control.pins();
  EXPECT_EQ(pinTries(control), "2/3");
  ASSERT_EQ(SignUtilities::signFile(dir + "/doc.txt", dir + "/doc.p7m", secret("12345678"), kModule,
                                    false),
            0)
      << SignUtilities::lastErrDesc().value_or("");
  // The root of card-env's PKI (in its state folder) judges the envelope.
  const std::string root = cardtest::pkiDir() + "/root.pem";
  std::string out;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -CAfile " + shellQuote(root) +
                    " -in " + shellQuote(dir + "/doc.p7m") + " -out " + shellQuote(dir + "/back") +
                    " 2>&1",
                &out),
            0)
      << out;
  // Comparing the extracted text shows that the document is carried inside the envelope unchanged,
  // which a valid signature alone would not tell.
  EXPECT_EQ(orvo::testing::readFile(dir + "/back"), "sulla carta\n");

  // Envelopes for the card's key-encipherment certificate, both ways.
  ASSERT_EQ(SignUtilities::encryptDocument(dir + "/doc.txt", dir + "/doc.p7e", secret("12345678"),
                                           kModule),
            0)
      << SignUtilities::lastErrDesc().value_or("");
  // Cuts off "/root.pem", which is nine characters long, and leaves the PKI folder. The count must
  // change if the file's name does.
  const std::string pki = root.substr(0, root.size() - 9);
  // openssl opens the envelope with the certificate and key files from the PKI folder, without the
  // card, so an error shared by encryptDocument and decryptDocument cannot hide.
  EXPECT_EQ(run("openssl cms -decrypt -inform DER -in " + shellQuote(dir + "/doc.p7e") + " -recip " +
                shellQuote(pki + "/cns1024.pem") + " -inkey " + shellQuote(pki + "/cns1024.key") +
                " -out " + shellQuote(dir + "/o") + " 2>&1"),
            0);
  EXPECT_EQ(orvo::testing::readFile(dir + "/o"), "sulla carta\n");
  // The same envelope is now opened through the module with the PIN, into a file of its own so
  // that openssl's output cannot be mistaken for it.
  ASSERT_EQ(
      SignUtilities::decryptDocument(dir + "/doc.p7e", dir + "/back2", secret("12345678"), kModule),
      0)
      << SignUtilities::lastErrDesc().value_or("");
  EXPECT_EQ(orvo::testing::readFile(dir + "/back2"), "sulla carta\n");
}

}  // namespace
