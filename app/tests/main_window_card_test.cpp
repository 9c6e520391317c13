// The main window's icons on the simulated CNS card (the caller holds
// /tmp/orvo-vpcd.lock): the card's certificates listed (with the card gone,
// the reason), the card row's PIN, PUK and information panels
// under the progress sheet, judged by pkcs11-tool; enciphering and
// deciphering, judged by openssl cms with the card's encipherment key, the
// PIN held nowhere afterwards; a dropped or chosen .p7e deciphered beside
// itself and opened; an envelope for another
// recipient; an existing target kept on "Annulla".
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QEvent>
#include <QLabel>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "AppDelegate.h"
#include "AppTest.h"
#include "CardPanels.h"
#include "MainWindow.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "SignUtilities.h"
#include "Utilities.h"
#include "CardTest.h"
#include "cardsim_control.h"
#include "testsupport.h"

namespace {

using apptest::expectAlert;
using apptest::onNextModal;
using apptest::screenshot;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using cardtest::fill;
using cardtest::kPin;
using cardtest::pkiDir;

// The file panel (a file) or the folder panel: `path` chosen; `then` sets
// up what follows.
void choose(const QString& path, const QString& title, std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d) << w->metaObject()->className();
    EXPECT_EQ(d->windowTitle(), title);
    if (then) then();
    apptest::answerFilePanel(d, path);
  }, QStringLiteral("the panel \"%1\"").arg(title));
}

// The window's PIN panel: the PIN typed and confirmed.
void answerPinPanel(const QString& shot, std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<PINPanel*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    QTest::keyClicks(p->pinTextField(), kPin);
    screenshot(p, shot);
    if (then) then();
    QTest::mouseClick(p->okButton(), Qt::LeftButton);
  });
}

// How often the progress sheet showed and hid, and whether it shows now.
class SheetWatch : public QObject {
 public:
  explicit SheetWatch(QWidget* sheet) : sheet_(sheet) { sheet->installEventFilter(this); }
  ~SheetWatch() override { sheet_->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) ++shown;
    if (e->type() == QEvent::Hide) ++hidden;
    return false;
  }
  bool showing() const { return sheet_->isVisible(); }
  int shown = 0, hidden = 0;

 private:
  QWidget* sheet_;
};

class MainWindowCard : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppDelegate>();
    app_->libraryPath = QString::fromUtf8(ORVO_OQPKCS11);
    win_ = app_->mainWindow();
    win_->show();
    Utilities::setDesktopOpener([this](const QUrl& u) {
      opened_.append(u);
      return true;
    });
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("main-window-card"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf"));
    ASSERT_TRUE(QDir(dir_).mkdir("F"));
    ASSERT_TRUE(QDir(dir_).mkdir("G"));
    QTest::mouseClick(win_->subMenuButton(4), Qt::LeftButton);
  }
  void TearDown() override {
    Utilities::setDesktopOpener(nullptr);
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
  }
  static std::string q(const QString& s) { return shellQuote(s.toStdString()); }
  void click(int icon) {
    QTest::mouseClick(win_->currentSubMenu(), Qt::LeftButton, {},
                      SubMenuCustomView::rect(icon).center());
  }

  // Clicks icon `icon` of the card row; the panel it opens gets `texts`
  // typed into the fields `fieldsOf` gives, and the outcome alert must be
  // the success one, shown after the progress sheet came and went.
  template <class Panel>
  void panelFromIcon(int icon, const QString& title, const QString& done,
                     QList<QLineEdit*> (*fieldsOf)(Panel*), const QStringList& texts,
                     const QString& shot) {
    SheetWatch sheet(app_->operazioneInCorso());
    bool opened = false;
    onNextModal([&](QWidget* w) {
      auto* panel = qobject_cast<Panel*>(w);
      ASSERT_TRUE(panel) << w->metaObject()->className();
      opened = true;
      EXPECT_EQ(panel->windowTitle(), title);
      EXPECT_EQ(sheet.shown, 0);
      expectAlert(title, done, {"Ok"}, "Ok", shot + "-fatto", [&] {
        // The card work ran under the sheet, gone before the outcome.
        EXPECT_EQ(sheet.shown, 1);
        EXPECT_FALSE(sheet.showing());
      });
      fill(panel, fieldsOf(panel), texts, shot);
    });
    QTest::mouseClick(win_->subMenuButton(3), Qt::LeftButton);
    click(icon);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(sheet.showing());
  }

  std::unique_ptr<AppDelegate> app_;
  CustomWindow* win_ = nullptr;
  QList<QUrl> opened_;
  QString dir_;
};

TEST_F(MainWindowCard, EnciphersForTheCardAndDeciphersWithIt) {
  cardsim::Env env("cns-atr");
  const QString a = dir_ + "/a.pdf", f = dir_ + "/F", g = dir_ + "/G";
  choose(a, "Selezionare il documento", [=] {
    choose(f, "Cifra Documento", [=] {
      answerPinPanel("cifra-pin", [] {
        expectAlert("Cifratura Documento", "Cifratura file eseguita correttamente!", {"Ok"}, "Ok",
                    "cifratura-eseguita");
      });
    });
  });
  click(3);
  const std::string p7e = (f + "/a.pdf.p7e").toStdString();
  std::string out;
  EXPECT_EQ(run("openssl cms -decrypt -inform DER -in " + shellQuote(p7e) + " -recip " +
                    shellQuote(pkiDir() + "/cns1024.pem") + " -inkey " +
                    shellQuote(pkiDir() + "/cns1024.key") + " -out " + q(dir_ + "/back.pdf") +
                    " 2>&1",
                &out),
            0)
      << out;
  EXPECT_EQ(readFile((dir_ + "/back.pdf").toStdString()), readFile(a.toStdString()));
  ASSERT_EQ(opened_.size(), 1);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(f));

  // An existing target: "Annulla" writes nothing.
  const std::string before = readFile(p7e);
  choose(a, "Selezionare il documento", [=] {
    choose(f, "Cifra Documento", [=] {
      expectAlert("File esistente",
                  QStringLiteral("Il file %1/a.pdf.p7e esiste gia', vuoi sovrascriverlo?").arg(f),
                  {"OK", "Annulla"}, "Annulla", "cifra-esistente");
    });
  });
  click(3);
  EXPECT_EQ(readFile(p7e), before);

  // Deciphered into G and opened.
  choose(QString::fromStdString(p7e), "Selezionare il documento", [=] {
    choose(g, "Decifra Documento", [=] {
      answerPinPanel("decifra-pin", [] {
        expectAlert("Decodifica Documento", "Decodifica file eseguita correttamente!", {"Ok"}, "Ok",
                    "decodifica-eseguita");
      });
    });
  });
  click(4);
  EXPECT_EQ(readFile((g + "/a.pdf").toStdString()), readFile(a.toStdString()));
  ASSERT_EQ(DocumentController::shared().documents().size(), 1);
  EXPECT_EQ(DocumentController::shared().documents()[0]->path(), g + "/a.pdf");
  apptest::expectSecretsNowhere({kPin}, {QString::fromStdString(SignUtilities::tempFolder())});
}

TEST_F(MainWindowCard, DroppedOrChosenEnvelopeIsDecipheredBesideItselfAndOpened) {
  cardsim::Env env("cns-atr");
  const std::string d = dir_.toStdString();
  orvo::testing::writeFile(d + "/nota.txt", "una nota\n");
  std::string out;
  ASSERT_EQ(run("cd " + shellQuote(d) + " && openssl cms -encrypt -binary -outform DER -aes256 "
                "-in a.pdf -out b.pdf.p7e " + shellQuote(pkiDir() + "/cns1024.pem") +
                    " 2>&1 && cp b.pdf.p7e c.pdf.p7e",
                &out),
            0)
      << out;
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  DragImageView* area = win_->backView()->dropArea();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(dir_ + "/b.pdf.p7e"), QUrl::fromLocalFile(dir_ + "/nota.txt")});
  answerPinPanel("rilascio-pin", [] {
    expectAlert("Decodifica Documento", "Decodifica file eseguita correttamente!", {"Ok"}, "Ok",
                "rilascio-decodifica");
  });
  QDragEnterEvent enter(area->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(area, &enter);
  QDropEvent drop(QPointF(area->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(area, &drop);
  for (int i = 0; i < 400 && DocumentController::shared().documents().size() < 2; ++i) QTest::qWait(50);
  QStringList paths;
  for (MyDocument* doc : DocumentController::shared().documents()) paths.append(doc->path());
  EXPECT_EQ(paths, QStringList({dir_ + "/b.pdf", dir_ + "/nota.txt"}));
  EXPECT_EQ(readFile(d + "/b.pdf"), readFile(d + "/a.pdf"));

  // Chosen with the back panel's first icon, the same.
  choose(dir_ + "/c.pdf.p7e", "Selezionare il documento", [] {
    answerPinPanel("scelto-pin", [] {
      expectAlert("Decodifica Documento", "Decodifica file eseguita correttamente!", {"Ok"}, "Ok",
                  "scelto-decodifica");
    });
  });
  QTest::mouseClick(win_->backView(), Qt::LeftButton, {}, BackCustomView::rect(1).center());
  ASSERT_EQ(DocumentController::shared().documents().size(), 3);
  EXPECT_EQ(DocumentController::shared().documents()[2]->path(), dir_ + "/c.pdf");
  EXPECT_EQ(readFile(d + "/c.pdf"), readFile(d + "/a.pdf"));
}

// A .p7e named on the command line (or opened from the file manager) is
// deciphered beside itself, as when dropped, and the result opened.
TEST_F(MainWindowCard, EnvelopeNamedOnTheCommandLineIsDecipheredBesideItself) {
  cardsim::Env env("cns-atr");
  std::string out;
  ASSERT_EQ(run("cd " + q(dir_) + " && openssl cms -encrypt -binary -outform DER -aes256 "
                "-in a.pdf -out d.pdf.p7e " + shellQuote(pkiDir() + "/cns1024.pem") + " 2>&1",
                &out),
            0)
      << out;
  answerPinPanel("riga-di-comando-pin", [] {
    expectAlert("Decodifica Documento", "Decodifica file eseguita correttamente!", {"Ok"}, "Ok",
                "riga-di-comando-decodifica");
  });
  DocumentController::shared().openForUserWhenRunning({dir_ + "/d.pdf.p7e"});
  QTRY_VERIFY_WITH_TIMEOUT(DocumentController::shared().documents().size() == 1, 60000);
  EXPECT_EQ(DocumentController::shared().documents()[0]->path(), dir_ + "/d.pdf");
  EXPECT_EQ(readFile((dir_ + "/d.pdf").toStdString()), readFile((dir_ + "/a.pdf").toStdString()));
}

TEST_F(MainWindowCard, CertificatesIconListsTheCardsCertificates) {
  cardsim::Env env("cns-atr");
  QTest::mouseClick(win_->subMenuButton(3), Qt::LeftButton);
  click(1);
  QListWidget* list = nullptr;
  for (int i = 0; i < 200 && !list; ++i) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "CertificatesDisplay" && w->isVisible())
        list = w->findChild<QListWidget*>("certificates");
    if (!list) QTest::qWait(50);
  }
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count(), 3);  // the CNS card's three certificates
  // Whether each issuer is trusted, in Italian: this home has no CA list
  // yet, so trust is told as not checked, naming the list and why.
  for (int i = 0; i < list->count(); ++i) {
    const QString second = list->item(i)->text().section('\n', 1);
    EXPECT_TRUE(second == "Emesso da una CA attendibile" ||
                second == "Emesso da una CA non attendibile" ||
                (second.startsWith(QString::fromUtf8("Attendibilità della CA non verificata: ")) &&
                 second.contains("caCertsList")))
        << second.toStdString();
  }
  screenshot(list->window(), "certificati");
  // Choosing one shows it, and the choice is cleared.
  bool shown = false;
  onNextModal([&](QWidget* w) {
    shown = w->inherits("CertificatePanel");
    screenshot(w, "certificato");
    w->close();
  });
  list->setCurrentRow(0);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(list->selectedItems().isEmpty());
  list->window()->close();

  // No card: said so in the "Errore" alert, not the module's error; no list.
  env.control().removeCard();
  ASSERT_TRUE(env.waitCard(false));
  QString reason;
  onNextModal([&](QWidget* w) {
    const apptest::Alert a = apptest::readAlert(w);
    EXPECT_EQ(a.title, "Errore");
    EXPECT_EQ(a.buttons, QStringList({"OK"}));
    reason = a.text;
    screenshot(w, "certificati-errore");
    apptest::clickButton(w, "OK");
  });
  click(1);
  EXPECT_EQ(reason, "Nessuna Smart Card rilevata!");
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->objectName() == "CertificatesDisplay" && w->isVisible());
}

TEST_F(MainWindowCard, AnotherRecipientsEnvelopeIsRefusedWithTheReason) {
  cardsim::Env env("cns-atr");
  // An envelope for a key of another.
  const std::string d = dir_.toStdString();
  orvo::testing::writeFile(d + "/nota.txt", "una nota\n");
  std::string out;
  orvo::testing::seededKey(d, "altro", "rsa:2048");
  ASSERT_EQ(run("cd " + shellQuote(d) + " && openssl req -x509 -key altro.key -set_serial 0xA17 -subj /CN=Altro "
                "-out altro.pem -days 2 2>&1 && openssl cms -encrypt -binary -outform DER -aes256 "
                "-in nota.txt -out nota.txt.p7e altro.pem 2>&1",
                &out),
            0)
      << out;

  // Another recipient's envelope: the layer's reason, nothing written.
  const QString g = dir_ + "/G";
  choose(dir_ + "/nota.txt.p7e", "Selezionare il documento", [=] {
    choose(g, "Decifra Documento", [=] {
      answerPinPanel("altro-pin", [] {
        onNextModal([](QWidget* w) {
          const apptest::Alert alert = apptest::readAlert(w);
          EXPECT_EQ(alert.title, "Errore");
          EXPECT_FALSE(alert.text.trimmed().isEmpty());
          EXPECT_FALSE(alert.text.contains("Impossibile trovare dispositivo")) << alert.text.toStdString();
          screenshot(w, "altro-destinatario");
          apptest::clickButton(w, "OK");
        });
      });
    });
  });
  click(4);
  EXPECT_FALSE(QFile::exists(dir_ + "/G/nota.txt"));
}

// The card row's change-PIN icon: the new PIN is the card's (pkcs11-tool).
TEST_F(MainWindowCard, ChangePinIconChangesTheCardsPin) {
  cardsim::Env env("cns-atr");
  panelFromIcon<ChangePIN>(
      2, "Cambio PIN", QStringLiteral("Il PIN è stato cambiato con successo!"),
      [](ChangePIN* p) { return QList<QLineEdit*>{p->pinAttuale(), p->nuovoPIN(), p->riNuovoPIN()}; },
      {kPin, "24681357", "24681357"}, "icona-cambio-pin");
  int rc = 1;
  const std::string out = cardtest::pkcs11Tool("--login --pin 24681357 --list-objects", &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The unlock-PIN icon on a blocked PIN: the PUK sets a new one.
TEST_F(MainWindowCard, UnlockPinIconUnblocksThePinWithThePuk) {
  cardsim::Env env("cns-atr");
  for (int i = 0; i < 3; ++i) cardtest::pkcs11Tool("--login --pin 00000000 --list-objects");
  ASSERT_EQ(cardtest::pinTries(env.control()), "0/3");
  panelFromIcon<UnlockPIN>(
      3, "Sblocco PIN", QStringLiteral("Il PIN è stato cambiato con successo!"),
      [](UnlockPIN* p) { return QList<QLineEdit*>{p->pin(), p->pinAgain(), p->puk()}; },
      {"11223344", "11223344", "87654321"}, "icona-sblocco-pin");
  EXPECT_EQ(cardtest::pinTries(env.control()), "3/3");
  int rc = 1;
  const std::string out = cardtest::pkcs11Tool("--login --pin 11223344 --list-objects", &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The change-PUK icon: the new PUK unlocks, the old one no longer does.
TEST_F(MainWindowCard, ChangePukIconChangesTheCardsPuk) {
  cardsim::Env env("cns-atr");
  panelFromIcon<ChangePUK>(
      4, "Cambio PUK", QStringLiteral("Il PUK è stato cambiato con successo!"),
      [](ChangePUK* p) { return QList<QLineEdit*>{p->pukAttuale(), p->nuovoPUK(), p->riNuovoPUK()}; },
      {"87654321", "24681357", "24681357"}, "icona-cambio-puk");
  int rc = 1;
  std::string out = cardtest::pkcs11Tool("--login --login-type so --so-pin 24681357 --list-objects", &rc);
  EXPECT_EQ(rc, 0) << out;
  out = cardtest::pkcs11Tool("--login --login-type so --so-pin 87654321 --list-objects", &rc);
  EXPECT_NE(rc, 0) << out;
}

// The card-information icon: the sheet until the card is read, then the
// panel with the token's label, model and serial (pkcs11-tool -L).
TEST_F(MainWindowCard, CardInformationIconShowsTheCard) {
  cardsim::Env env("cns-atr");
  SheetWatch sheet(app_->operazioneInCorso());
  QString label, model, serial;
  onNextModal([&](QWidget* w) {
    auto* info = qobject_cast<CardInfo*>(w);
    ASSERT_TRUE(info) << w->metaObject()->className();
    EXPECT_EQ(sheet.shown, 1);
    EXPECT_FALSE(sheet.showing());
    label = info->label()->text();
    model = info->model()->text();
    serial = info->serialNum()->text().trimmed();
    screenshot(w, "icona-informazioni");
    QTest::keyClick(w, Qt::Key_Return);
  });
  QTest::mouseClick(win_->subMenuButton(3), Qt::LeftButton);
  click(5);
  const std::string listing = cardtest::pkcs11Tool("-L");
  ASSERT_FALSE(label.isEmpty());
  EXPECT_NE(listing.find("token label        : " + label.toStdString()), std::string::npos) << listing;
  EXPECT_NE(listing.find("token model        : " + model.toStdString()), std::string::npos) << listing;
  EXPECT_NE(listing.find("serial num         : " + serial.toStdString()), std::string::npos) << listing;
}

}  // namespace
