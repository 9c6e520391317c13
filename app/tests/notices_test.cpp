// The legal notice, the preferences that bring the notices back, the
// progress sheet and the small utilities.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>

#include "Alerts.h"
#include "AppTest.h"
#include "AvvisoPanel.h"
#include "OperazioneInCorso.h"
#include "PreferenceController.h"
#include "SignUtilities.h"
#include "SigningSteps.h"
#include "Utilities.h"
#include "testsupport.h"

namespace {

using apptest::expectAlert;
using apptest::onNextModal;

TEST(Notices, LegalNoticeNeedsSeenAndRemembersNotAgain) {
  QSettings s("Orvo", "Orvo");
  s.remove("showAgainAvviso");
  s.sync();
  EXPECT_TRUE(AvvisoPanel::shouldShow());
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  AvvisoPanel panel(&parent);
  onNextModal([&](QWidget* w) {
    EXPECT_EQ(w, &panel);
    apptest::screenshot(w, "avviso");
    // OK without "seen": told, and the notice stays.
    expectAlert("Avviso", "È necessario dichiarare di aver preso visione per proseguire!", {"Ok"},
                "Ok", "avviso-non-visto", [&] {
                  // Then ticked with the keyboard, and confirmed.
                  QTimer::singleShot(0, [&] {
                    EXPECT_TRUE(panel.isVisible());
                    panel.avvisoVistoBox()->setFocus();
                    QTest::keyClick(panel.avvisoVistoBox(), Qt::Key_Space);
                    QTest::mouseClick(panel.notShowAgainBox(), Qt::LeftButton);
                    apptest::screenshot(&panel, "avviso-spuntato");
                    QTest::mouseClick(panel.okButton(), Qt::LeftButton);
                  });
                });
    QTest::mouseClick(panel.okButton(), Qt::LeftButton);
  });
  EXPECT_EQ(panel.run(), 1);
  s.sync();
  EXPECT_EQ(s.value("showAgainAvviso").toString(), QStringLiteral("NO"));
  EXPECT_FALSE(AvvisoPanel::shouldShow());

  // Cancel (Escape) gives 0 and changes nothing.
  onNextModal([&](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
  EXPECT_EQ(panel.run(), 0);
}

TEST(Notices, PreferencesBringBothNoticesBack) {
  QSettings s("Orvo", "Orvo");
  s.setValue("showAgainAvviso", "NO");
  s.setValue("showAgainFirmaGrafica", "NO");
  s.sync();
  PreferenceController prefs;
  prefs.show();
  apptest::screenshot(&prefs, "preferenze");
  expectAlert("OrvoX", "Avvisi ripristinati corretamente.", {"OK"}, "OK", "avvisi-ripristinati");
  QTest::mouseClick(prefs.avvisiBox(), Qt::LeftButton);
  EXPECT_FALSE(prefs.avvisiBox()->isChecked());
  s.sync();
  EXPECT_FALSE(s.contains("showAgainAvviso"));
  EXPECT_FALSE(s.contains("showAgainFirmaGrafica"));
  EXPECT_TRUE(AvvisoPanel::shouldShow());
}

TEST(Notices, ProgressSheetIsABusyBarThatDoesNotBlock) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  OperazioneInCorso sheet(&parent);
  sheet.run();  // returns at once
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  auto* bar = sheet.findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->maximum(), 0);
  apptest::screenshot(&sheet, "operazione-in-corso");
  sheet.stop();
  EXPECT_FALSE(sheet.isVisible());
}

// A window manager's title bar holds the alert's title whole: the alert is
// as wide as the title in a bold title-bar font a quarter larger than the
// application's, with room for the window's icon and three buttons. The
// short alerts of the signing actions, each with its own text.
TEST(Notices, AlertsAreWideEnoughForTheirTitles) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  struct Case {
    const char* title;
    const char* text;
  };
  for (const Case& c : {Case{"Firma PAdES", "Operazione eseguita con successo!"},
                        Case{"Verifica Smart Card", "Nessuna Smart Card rilevata!"},
                        Case{"Cifratura Documento", "Cifratura file eseguita correttamente!"},
                        Case{"Errore Firma PAdES", "PIN errato"},
                        Case{"File esistente",
                             "Il file /tmp/a.pdf.p7m esiste gia', vuoi sovrascriverlo?"}}) {
    SCOPED_TRACE(c.title);
    QFont bold = QApplication::font("QMdiSubWindowTitleBar");
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    const int need = QFontMetrics(bold).horizontalAdvance(c.title) + 150;
    int width = 0;
    onNextModal([&](QWidget* box) {
      width = box->width();
      apptest::screenshot(box, QString(c.title).replace(' ', '-'));
      apptest::clickButton(box, "OK");
    });
    showAlert(&parent, c.title, c.text, {"OK"});
    EXPECT_GE(width, need);
  }
}

// Escape answers every alert as its refusing button does, else as its
// default one: the alerts of two and three buttons the roads ask, each
// with its buttons and default as the road gives them.
TEST(Notices, EscapeAnswersEveryAlertWithItsCancelOrDefault) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  struct Case {
    const char* name;
    QStringList buttons;
    int defaultButton;
    int escape;  // the answer Escape gives
  };
  const QList<Case> cases = {
      {"file-esistente", {"OK", "Annulla"}, 0, 1},
      {"firma-non-valida", {"OK", "Annulla"}, 1, 1},
      {"salva-senza-marca", {"Salva senza marca", "Annulla"}, 0, 1},
      {"pcscd-domanda", {"Attiva Sempre", "Ignora", "Attiva Solo Ora"}, 1, 1},
      {"un-solo-bottone", {"OK"}, 0, 0},
      {"senza-annulla", {"Sovrascrivi", "Rinomina"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    onNextModal([&](QWidget* box) {
      apptest::screenshot(box, QStringLiteral("escape-%1").arg(c.name));
      seen = true;
      QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(showAlert(&parent, "OrvoX", "Procedere?", c.buttons, QMessageBox::Warning, c.defaultButton),
              c.escape);
    EXPECT_TRUE(seen);
  }
}

// A path in an alert is not broken at its slashes: the message's column is
// as wide as the path, which shows on one line, whole.
TEST(Notices, AlertsKeepAPathOnOneLine) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  const QString path = "/usr/lib/x86_64-linux-gnu/orvo/libqrx4xpki.so";
  const QString text = "Nessuna Smart Card rilevata!\nModulo PKCS#11 non trovato: " + path;
  bool seen = false;
  onNextModal([&](QWidget* box) {
    seen = true;
    auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(label);
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(
                                  "Modulo PKCS#11 non trovato: " + path));
    // Two lines of text: the path's line is not broken.
    const QRect used = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 100000),
                                                         Qt::TextWordWrap, text);
    EXPECT_LT(used.height(), 3 * label->fontMetrics().lineSpacing());
    apptest::screenshot(box, "path-whole");
    apptest::clickButton(box, "OK");
  });
  showAlert(&parent, "OrvoX", text, {"OK"});
  EXPECT_TRUE(seen);
}

// Every alert wraps its text so that no word is cut: a verdict after a
// long path, a path wider than the screen, a long line of words. The text
// lies whole inside the alert's label (its wrapped height fits), the label
// inside the alert, the alert inside the screen (this test also runs at
// scale 2).
TEST(Notices, AlertsWrapEveryWordWhole) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  QString deep = "/home/utente/Documenti/Contratti/2026/Fornitori";
  while (deep.size() < 260) deep += "/cartella_con_un_nome_lungo";
  QString words;
  while (words.size() < 600) words += "la firma apposta con la Smart Card ha valore legale ";
  struct Case {
    const char* name;
    QString text;
  };
  const Case cases[] = {
      {"verdict-after-path",
       "Il file /tmp/main-window-p7e-Xy12ab/nota.txt.p7e è un file firmato (p7m), non cifrato "
       "(esito della verifica: Firma CAdES OK, revoca non verificata): non c'è nulla da decifrare."},
      {"path-wider-than-screen", "Impossibile scrivere " + deep + "/nota.txt.p7m (permesso negato)"},
      {"long-words", words.trimmed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    onNextModal([&](QWidget* box) {
      seen = true;
      auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
      ASSERT_TRUE(label);
      EXPECT_TRUE(label->wordWrap());
      const QRect room = box->screen()->availableGeometry();
      EXPECT_TRUE(room.contains(box->frameGeometry())) << box->width() << "x" << box->height();
      const QRect inBox(label->mapTo(box, QPoint(0, 0)), label->size());
      EXPECT_TRUE(box->rect().contains(inBox));
      // All of it shows: wrapped at the label's width, its lines fit its
      // height, and no word is wider than the label.
      const QRect used = label->fontMetrics().boundingRect(
          QRect(0, 0, label->contentsRect().width(), 1000000), Qt::TextWordWrap,
          label->text());
      EXPECT_LE(used.height(), label->contentsRect().height());
      EXPECT_LE(used.width(), label->contentsRect().width());
      EXPECT_EQ(QString(label->text()).remove(QChar(0x200B)), c.text);
      apptest::screenshot(box, QString("wrapped-") + c.name);
      apptest::clickButton(box, "OK");
    });
    showAlert(&parent, "Errore", c.text, {"OK"});
    EXPECT_TRUE(seen);
  }
}

// A failure of the card, the reader or the module is said in Italian by
// the one mapping every alert uses, never as a PKCS#11 name: the names
// met in daily use in their own words, with their code; any other as a
// failure of the card or the module; the layer's codeless text said as
// such; PC/SC's English texts in Italian; other text left as it is.
TEST(Notices, CardFailuresAreSaidInItalian) {
  struct Case {
    const char* layer;
    const char* said;
  };
  const Case cases[] = {
      {"CKR_TOKEN_NOT_PRESENT", "Nessuna Smart Card rilevata (codice PKCS#11 0xE0)"},
      {"ERRORE: CKR_TOKEN_NOT_PRESENT", "ERRORE: Nessuna Smart Card rilevata (codice PKCS#11 0xE0)"},
      {"CKR_DEVICE_REMOVED",
       "La Smart Card è stata rimossa durante l'operazione (codice PKCS#11 0x32)"},
      {"CKR_FUNCTION_FAILED",
       "La Smart Card non ha completato l'operazione (rimossa o non risponde) (codice PKCS#11 0x6)"},
      {"Errore: CKR_SESSION_HANDLE_INVALID",
       "Errore: La sessione con la Smart Card non è più valida (Smart Card rimossa?) (codice "
       "PKCS#11 0xB3)"},
      {"CKR_UNWRAPPING_KEY_SIZE_RANGE",
       "Errore della Smart Card o del modulo PKCS#11 (unwrapping key size range)"},
      {"The smart card has been removed, so further communication is not possible",
       "La Smart Card è stata rimossa (codice PC/SC 0x80100069)"},
      {"Errore nell'applicazione, codice:",
       "Operazione non riuscita: la Smart Card o il modulo PKCS#11 non hanno dato un motivo "
       "(Smart Card rimossa?)"},
      {"PIN errato", "PIN errato"},
      {"Errore nell'apertura del file di input: /tmp/a.txt (file o cartella inesistente)",
       "Errore nell'apertura del file di input: /tmp/a.txt (file o cartella inesistente)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    const QString said = cardFailureWords(QString::fromUtf8(c.layer));
    EXPECT_EQ(said.toStdString(), c.said);
    EXPECT_FALSE(said.contains("CKR_"));
  }
}

TEST(Utilities, Strings) {
  EXPECT_EQ(Utilities::hexToInt("ff"), QStringLiteral("255"));
  EXPECT_EQ(Utilities::hexToInt("zz"), QString());
  const QString serial = "7FA3B2C1D4E5F60718293A4B5C6D7E8F90A1B2C3";  // 20 bytes
  std::string python;
  ASSERT_EQ(orvo::testing::run(orvo::testing::python() + " -c 'print(int(\"" + serial.toStdString() + "\",16))'",
                               &python),
            0);
  EXPECT_EQ(Utilities::hexToInt(serial).toStdString() + "\n", python);
  EXPECT_EQ(Utilities::removeSpaces(QStringLiteral("a'b\nc")), QStringLiteral("abc"));
  EXPECT_FALSE(Utilities::checkIfFirefoxIsOpen());
}

TEST(Utilities, TemporaryFilesAreDistinctAndPrivate) {
  const QString a = Utilities::createTempFileWithName("doc", "pdf");
  const QString b = Utilities::createTempFileWithName("doc", "pdf");
  ASSERT_FALSE(a.isEmpty());
  ASSERT_FALSE(b.isEmpty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.startsWith(QString::fromStdString(SignUtilities::tempFolder())));
  for (const QString& p : {a, b}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST(Utilities, WebPagesGoToTheDesktopOpener) {
  QList<QUrl> opened;
  Utilities::setDesktopOpener([&](const QUrl& u) {
    opened.append(u);
    return true;
  });
  EXPECT_TRUE(Utilities::sharedInstance().launchFirefoxWIthURL("https://ca.example.invalid/servizi"));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].toString(), QStringLiteral("https://ca.example.invalid/servizi"));
  QTextEdit view;
  view.setReadOnly(true);
  Utilities::setHyperlinkWithTextView(&view, "https://pdf.example.invalid/download?a=1&b=2",
                                      "Download <PDF>");
  EXPECT_TRUE(view.toHtml().contains("href=\"https://pdf.example.invalid/download?a=1&amp;b=2\""))
      << view.toHtml().toStdString();
  EXPECT_EQ(view.toPlainText().trimmed(), QStringLiteral("Download <PDF>"));
}

}  // namespace
