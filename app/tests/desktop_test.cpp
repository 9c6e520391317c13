// The application as a Linux desktop user meets it: Italian texts (Qt's
// own too) and dates, the window's icon, the icons and the document toolbar
// worked from the keyboard with their tool tips, alerts that say a failure
// with the warning icon, "Nessuna Smart Card rilevata!" without a card or
// module, the folder panel's message beside its folder field, the
// placement window's instruction, the web page and the desktop's notices.
// Screenshots of each; the same run at QT_SCALE_FACTOR=2 (app.scale2).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <QFileInfo>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QRegularExpression>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>

#include "Alerts.h"
#include "AppDelegate.h"
#include "AppLocale.h"
#include "AppTest.h"
#include "FilePanels.h"
#include "LocateSignPDF.h"
#include "MainWindow.h"
#include "MyDocument.h"
#include "Parser.h"
#include "Utilities.h"
#include "testsupport.h"

namespace {

using apptest::onNextModal;
using apptest::screenshot;

// No card, and no module set: said as such.
const char* const kNoModule =
    "Nessuna Smart Card rilevata!\nNessun modulo PKCS#11 impostato (liboqPKCS11 e libqrx4xpki in "
    "Pref.ini).";

// The next file panel, on `dir` in detail, handed to `look`; then cancelled,
// whatever `look` found.
void inFilePanelDetails(const QString& dir, std::function<void(QFileDialog*, QTreeView*)> look) {
  onNextModal([=](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d);
    const std::unique_ptr<QFileDialog, void (*)(QFileDialog*)> answer(
        d, [](QFileDialog* panel) { panel->reject(); });
    d->setDirectory(dir);
    d->setViewMode(QFileDialog::Detail);
    auto* tree = d->findChild<QTreeView*>("treeView");
    ASSERT_TRUE(tree);
    look(d, tree);
  });
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // No module where Pref.ini would name one: no card can be reached.
    QFile pref(AppDelegate::dataDir() + "/Pref.ini");
    ASSERT_TRUE(pref.open(QIODevice::WriteOnly));
    pref.write("[General]\nissuerCertificatePage=https://ca.example.invalid/certificati\n");
    pref.close();
    app_ = std::make_unique<AppDelegate>();
    win_ = app_->mainWindow();
    win_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win_));
  }
  void TearDown() override {
    Utilities::setDesktopOpener(nullptr);
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
  }
  std::unique_ptr<AppDelegate> app_;
  CustomWindow* win_ = nullptr;
};

// Qt's own texts and the dates in Italian, whatever the user's locale.
TEST_F(Desktop, ItalianThroughout) {
  QDialogButtonBox box(QDialogButtonBox::Open | QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Annulla");
  EXPECT_EQ(box.button(QDialogButtonBox::Save)->text(), "Salva");
  EXPECT_EQ(box.button(QDialogButtonBox::Open)->text(), "Apri");
  QFileDialog files;
  files.setOption(QFileDialog::DontUseNativeDialog);
  EXPECT_EQ(files.labelText(QFileDialog::LookIn), "Cerca in:");
  EXPECT_EQ(files.labelText(QFileDialog::FileName), "&Nome del file:");
  // A Sunday evening, in the local time of the run: every date of the
  // application is written one way.
  const QDateTime stamped(QDate(2026, 12, 13), QTime(22, 30, 5), Qt::UTC);
  const QString when = italianDateTime(stamped);
  EXPECT_TRUE(QRegularExpression("^1[34]/12/2026 [0-2][0-9]:[0-5][0-9]:05$").match(when).hasMatch())
      << when.toStdString();
  EXPECT_EQ(italianDateTime(stamped.toLocalTime()), when);
  EXPECT_EQ(Parser::getDateFromString("261213223005Z"), when);
  EXPECT_EQ(italianLocale().toString(stamped.toUTC(), QStringLiteral("ddd dd/MM/yyyy HH:mm")),
            "dom 13/12/2026 22:30");
  EXPECT_EQ(QLocale().language(), QLocale::Italian);
}

// Without a card or module: the card information and the certificates icon
// say so, with the warning or critical icon, never an empty panel or the
// loader's error.
TEST_F(Desktop, NoCardOrModuleIsSaidAsSuch) {
  for (const int icon : {5, 1}) {
    SCOPED_TRACE(icon);
    QString title, text;
    QMessageBox::Icon shown = QMessageBox::NoIcon;
    onNextModal([&](QWidget* w) {
      const apptest::Alert a = apptest::readAlert(w);
      title = a.title;
      text = a.text;
      if (auto* box = qobject_cast<QMessageBox*>(w)) shown = box->icon();
      screenshot(w, icon == 5 ? "informazioni-senza-carta" : "certificati-senza-carta");
      apptest::clickButton(w, a.buttons.value(0));
    });
    win_->iconClicked(3, icon);
    EXPECT_EQ(text.toStdString(), kNoModule);
    EXPECT_EQ(title, icon == 5 ? "Informazioni Smart Card" : "Errore");
    EXPECT_TRUE(shown == QMessageBox::Warning || shown == QMessageBox::Critical);
  }
}

// The main window's icons from the keyboard: Tab goes from icon to icon
// (each with its tool tip and the focus frame), Return runs the one with
// the focus. The window wears the application's icon. The document
// toolbar's buttons take the focus from Tab too.
TEST_F(Desktop, IconsAndToolbarWorkedFromTheKeyboard) {
  EXPECT_FALSE(win_->windowIcon().isNull());
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  win_->showSubMenu(3);
  QApplication::setActiveWindow(win_);
  ASSERT_TRUE(QTest::qWaitForWindowActive(win_));
  SubMenuCustomView* card = win_->subMenu(3);
  win_->subMenuButton(3)->setFocus(Qt::OtherFocusReason);
  QList<int> reached;
  QStringList tips;
  for (int i = 0; i < 20 && reached.size() < 5; ++i) {
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused ? focused : win_, Qt::Key_Tab);
    if (QApplication::focusWidget() == card && !reached.contains(card->focusedIcon())) {
      reached.append(card->focusedIcon());
      tips.append(card->iconTip(card->focusedIcon()));
      if (reached.size() == 1) screenshot(win_, "icona-con-il-fuoco");
    }
  }
  EXPECT_EQ(reached, QList<int>({1, 2, 3, 4, 5}));
  EXPECT_EQ(tips, QStringList({"Certificati della Smart Card", "Cambio PIN", "Sblocco PIN",
                               "Cambio PUK", "Informazioni Smart Card"}));
  // Return on "Informazioni Smart Card": its alert (no card here).
  QString text;
  onNextModal([&](QWidget* w) {
    text = apptest::readAlert(w).text;
    apptest::clickButton(w, "OK");
  });
  QTest::keyClick(card, Qt::Key_Return);
  EXPECT_EQ(text.toStdString(), kNoModule);
  // Every icon of every row and of the back panel has a tip.
  for (const int row : {3, 4, 6})
    for (int i = 1; i <= 6; ++i)
      EXPECT_EQ(win_->subMenu(row)->hasIcon(i), !win_->subMenu(row)->iconTip(i).isEmpty());
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(win_->backView()->iconTip(i).isEmpty());

  const std::string dir = orvo::testing::makePrivateTempDir("app-desktop");
  orvo::testing::writeFile(dir + "/nota.txt", "una nota\n");
  MyDocument* doc =
      DocumentController::shared().openDocumentWithContentsOfFile(QString::fromStdString(dir + "/nota.txt"), true);
  ASSERT_TRUE(doc);
  auto* bar = doc->findChild<QToolBar*>("DocumentToolbar");
  ASSERT_TRUE(bar);
  for (QAction* a : bar->actions()) {
    QWidget* b = bar->widgetForAction(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->focusPolicy() & Qt::TabFocus) << a->objectName().toStdString();
  }
  screenshot(doc, "documento");
}

// An alert that tells of a failure wears the warning icon even when its
// caller gave none; the others keep theirs.
TEST(Alerts, FailuresWearTheWarningIcon) {
  const struct {
    const char* title;
    const char* text;
    QMessageBox::Icon asked, shown;
  } cases[] = {
      {"OrvoX", "Firma riuscita con successo!", QMessageBox::Information, QMessageBox::Information},
      {"Cambio PIN", "Il PIN è stato cambiato con successo!", QMessageBox::Information,
       QMessageBox::Information},
      {"Cambio PIN", "Errore cambio PIN!", QMessageBox::Information, QMessageBox::Warning},
      {"Sblocco PIN", "PUK Errato!", QMessageBox::Information, QMessageBox::Warning},
      {"Verifica Smart Card", "PIN errato", QMessageBox::Information, QMessageBox::Warning},
      {"Verifica Smart Card", "PIN bloccato", QMessageBox::Information, QMessageBox::Warning},
      {"OrvoX", "ERRORE: PIN bloccato", QMessageBox::NoIcon, QMessageBox::Warning},
      {"Sblocco PIN", "Operazione fallita!", QMessageBox::Information, QMessageBox::Warning},
      {"Cambio PIN", "Nessuna Smart Card rilevata!", QMessageBox::Information, QMessageBox::Warning},
      {"Cambio PIN", "I nuovi PIN non coincidono!", QMessageBox::Information, QMessageBox::Warning},
      {"", "Impossibile attivare pcscd", QMessageBox::Information, QMessageBox::Warning},
      {"Errore", "ERRORE: x", QMessageBox::Critical, QMessageBox::Critical},
      {"OrvoX", "ERRORE: Fallita la scrittura su file", QMessageBox::NoIcon, QMessageBox::Warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(alertIcon(QString::fromUtf8(c.title), QString::fromUtf8(c.text), c.asked), c.shown);
  }
}

// The folder panel shows its message on a line of its own: the folder
// field beside "Cerca in:" keeps its width.
TEST_F(Desktop, FolderPanelMessageLeavesTheFolderField) {
  const QString message = "Seleziona la directory nella quale salvare il documento criptato";
  onNextModal([&](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d);
    auto* label = d->findChild<QLabel*>("panelMessage");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), message);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(d->labelText(QFileDialog::LookIn), "Cerca in:");
    auto* lookIn = d->findChild<QComboBox*>("lookInCombo");
    ASSERT_TRUE(lookIn);
    EXPECT_GT(lookIn->width(), d->width() / 3);
    EXPECT_LT(label->geometry().bottom(), lookIn->mapTo(d, QPoint(0, 0)).y());
    screenshot(d, "cartella");
    d->reject();
  });
  EXPECT_EQ(chooseFolderPanel(win_, "Cifra Documento", message, QDir::homePath()), "");
}

// The file panels speak Italian whatever the user's locale (the tests run
// under C.UTF-8): Qt's names of kinds, the files' sizes and dates, written
// as the application writes them.
TEST_F(Desktop, FilePanelsSpeakItalian) {
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("panel"));
  ASSERT_TRUE(QDir(dir).mkdir("cartella"));
  orvo::testing::writeFile((dir + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  const QString modified = italianDateTime(QFileInfo(dir + "/lettera.txt").lastModified());
  QStringList shown;
  inFilePanelDetails(dir, [&](QFileDialog* d, QTreeView* tree) {
    QAbstractItemModel* m = tree->model();
    auto rowOf = [&](const QString& name) {
      const QModelIndex root = tree->rootIndex();
      for (int r = 0; r < m->rowCount(root); ++r)
        if (m->index(r, 0, root).data().toString() == name) return r;
      return -1;
    };
    QTRY_VERIFY(rowOf("cartella") >= 0 && rowOf("lettera.txt") >= 0);
    const QModelIndex root = tree->rootIndex();
    const int folder = rowOf("cartella"), file = rowOf("lettera.txt");
    QTRY_VERIFY(!m->index(file, 3, root).data().toString().isEmpty());
    for (int c = 0; c < 4; ++c) {
      shown << m->headerData(c, Qt::Horizontal).toString();
      shown << m->index(folder, c, root).data().toString();
      shown << m->index(file, c, root).data().toString();
    }
    EXPECT_EQ(m->index(folder, 2, root).data().toString(), "Cartella");
    EXPECT_EQ(m->index(file, 1, root).data().toString(), "17 byte");
    EXPECT_EQ(m->index(file, 3, root).data().toString(), modified);
    tree->resizeColumnToContents(3);
    screenshot(d, "pannello-file-dettagli");
  });
  EXPECT_EQ(chooseFilePanel(win_, "Selezionare il documento", {}), "");
  for (const char* english : {"Folder", "bytes", "Size", "Date Modified", "Kind", "Dec"})
    for (const QString& s : shown) EXPECT_FALSE(s.contains(english)) << s.toStdString();
}

// The file panel's columns are as wide as their texts at 1,200 px (header
// "Dimensione", sizes in MiB, kinds, dates), and the names whole as it
// opens, at any scale and locale (the scale-2 run, the C.UTF-8 run and
// the LANG=C run take the same checks).
TEST_F(Desktop, FilePanelColumnsFitTheirText) {
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("columns"));
  ASSERT_TRUE(QDir(dir).mkdir("cartella"));
  {
    QFile big(dir + "/archivio-grande.p7m");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(199) * 1024 * 1024 + 12345));  // sparse
  }
  orvo::testing::writeFile((dir + "/contratto.pdf.p7s").toStdString(), "x");
  orvo::testing::writeFile((dir + "/nota.txt").toStdString(), "nota\n");
  inFilePanelDetails(dir, [&](QFileDialog* d, QTreeView* tree) {
    QAbstractItemModel* m = tree->model();
    const QModelIndex root = tree->rootIndex();
    QTRY_VERIFY(m->rowCount(tree->rootIndex()) == 4);
    // As it opens, the panel shows every name whole, within the screen.
    const auto namesWhole = [&] {
      QStyleOptionViewItem option;
      option.font = tree->font();
      option.fontMetrics = tree->fontMetrics();
      for (int r = 0; r < m->rowCount(root); ++r) {
        const QModelIndex cell = m->index(r, 0, root);
        const QRect at = tree->visualRect(cell);
        if (!at.isValid() || at.width() < tree->itemDelegate()->sizeHint(option, cell).width())
          return false;
      }
      return true;
    };
    QTRY_VERIFY(namesWhole());
    EXPECT_TRUE(d->screen()->availableGeometry().width() >= d->frameGeometry().width());
    screenshot(d, "pannello-nomi");
    d->resize(1200, 600);
    for (int r = 0; r < 4; ++r)
      QTRY_VERIFY(!m->index(r, 3, tree->rootIndex()).data().toString().isEmpty());
    // The view has laid out every row it was told of.
    QTRY_VERIFY(tree->visualRect(m->index(3, 0, root)).isValid());
    QHeaderView* header = tree->header();
    for (int c = 1; c < 4; ++c) {
      SCOPED_TRACE(m->headerData(c, Qt::Horizontal).toString().toStdString());
      EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c));
      // Each cell's text as the view's delegate would draw it whole.
      QStyleOptionViewItem option;
      option.font = tree->font();
      option.fontMetrics = tree->fontMetrics();
      for (int r = 0; r < 4; ++r) {
        const QModelIndex cell = m->index(r, c, root);
        EXPECT_GE(header->sectionSize(c), tree->itemDelegate()->sizeHint(option, cell).width())
            << cell.data().toString().toStdString();
      }
    }
    EXPECT_GT(header->sectionSize(0), 200);
    screenshot(d, "pannello-colonne");
  });
  EXPECT_EQ(chooseFilePanel(win_, "Selezionare il documento", {}), "");
}

// The placement window says what to do.
TEST(Placement, WindowGivesItsInstruction) {
  LocateSignPDF w(QString::fromStdString(apptest::testPdf("base.pdf")));
  w.resize(520, 800);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* hint = w.findChild<QLabel*>("instruction");
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->isVisible());
  EXPECT_TRUE(hint->text().contains("riquadro rosso")) << hint->text().toStdString();
  screenshot(&w, "posizione-firma");
}

// The web page through the desktop; when that fails, the alert. The launch
// notice opens the page waiting; the activation notice is logged whenever
// the application becomes the active one.
TEST(Notices, WebPageLaunchAndActivation) {
  Utilities& u = Utilities::sharedInstance();
  QList<QUrl> opened;
  bool answer = true;
  Utilities::setDesktopOpener([&](const QUrl& url) {
    opened.append(url);
    return answer;
  });
  EXPECT_TRUE(u.openFirefoxWithURL("https://ca.example.invalid/certificati"));
  EXPECT_TRUE(u.openFirefoxWithURL(""));  // only brings it forward: nothing to open
  EXPECT_EQ(opened, QList<QUrl>({QUrl("https://ca.example.invalid/certificati")}));

  answer = false;
  apptest::Alert failed;
  onNextModal([&](QWidget* w) {
    failed = apptest::readAlert(w);
    screenshot(w, "browser-fallito");
    apptest::clickButton(w, "OK");
  });
  const qsizetype mark = apptest::messages().size();
  EXPECT_FALSE(u.openFirefoxWithURL("https://ca.example.invalid/servizi"));
  EXPECT_EQ(failed.title, "");
  EXPECT_EQ(failed.text, "Impossibile aprire Firefox Portable, Chiudi e riprova.");
  EXPECT_EQ(failed.buttons, QStringList({"OK"}));
  EXPECT_TRUE(apptest::messagesSince(mark).filter("Errore apertura Firefox Portable").size() == 1);

  answer = true;
  opened.clear();
  u.urlToOpen = "https://ca.example.invalid/servizi";
  const qsizetype before = apptest::messages().size();
  u.appLaunched("firefox");
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  const QStringList log = apptest::messagesSince(before);
  EXPECT_EQ(opened, QList<QUrl>({QUrl("https://ca.example.invalid/servizi")}));
  EXPECT_EQ(log.filter("AppLaunched: firefox").size(), 1);
  EXPECT_EQ(log.filter("End of notification Handling").size(), 1);
  EXPECT_EQ(log.filter("appActivated: OrvoX").size() + log.filter("appActivated: app_tests").size(),
            1);
  Utilities::setDesktopOpener(nullptr);
}

}  // namespace
