// The main window offscreen, by QTest mouse events: where it can be dragged
// from, locking it, hovered icons, the back panel, the PDF reader and the
// web pages through a recording desktop opener, files opened from the back
// panel and dropped on it, the menu from the keyboard. Screenshots of each
// state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include "AppDelegate.h"
#include "CardPanels.h"
#include "AppTest.h"
#include "MainWindow.h"
#include "MultipleSignWindowController.h"
#include "MyDocument.h"
#include "Utilities.h"
#include "testsupport.h"

namespace {

using apptest::expectAlert;
using apptest::onNextModal;
using apptest::screenshot;

// Calls `act` with the next popup menu shown, from the event loop.
void onNextMenu(std::function<void(QMenu*)> act) {
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu && ++*tries < 1000) return;
    timer->stop();
    timer->deleteLater();
    if (!menu) {
      ADD_FAILURE() << "no menu came";
      return;
    }
    act(menu);
  });
  timer->start(10);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile pref(AppDelegate::dataDir() + "/Pref.ini");
    ASSERT_TRUE(pref.open(QIODevice::WriteOnly));
    pref.write("[General]\nissuerCertificatePage=https://ca.example.invalid/certificati\n"
               "issuerServicesPage=https://ca.example.invalid/servizi\n"
               "pdfReaderDownloadPage=https://pdf.example.invalid/download\n");
    pref.close();
    app_ = std::make_unique<AppDelegate>();
    win_ = app_->mainWindow();
    win_->move(100, 100);
    win_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win_));
    Utilities::setDesktopOpener([this](const QUrl& u) {
      opened_.append(u);
      return openerAnswer_;
    });
  }
  void TearDown() override {
    Utilities::setDesktopOpener(nullptr);
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
  }
  // Presses at `from`, moves the mouse by (+40, +25) and releases there; how
  // far the window went.
  QPoint drag(const QPoint& from) {
    const QPoint start = win_->pos();
    QTest::mousePress(win_, Qt::LeftButton, {}, from);
    QTest::mouseMove(win_, from + QPoint(40, 25));
    const QPoint moved = win_->pos() - start;
    QTest::mouseRelease(win_, Qt::LeftButton, {}, from + QPoint(40, 25) - moved);
    return moved;
  }
  // The file panel: `file` chosen.
  static void chooseFile(const QString& file, const QString& title) {
    onNextModal([=](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d) << w->metaObject()->className();
      EXPECT_EQ(d->windowTitle(), title);
      apptest::answerFilePanel(d, file);
    }, QStringLiteral("the file panel \"%1\"").arg(title));
  }

  std::unique_ptr<AppDelegate> app_;
  CustomWindow* win_ = nullptr;
  QList<QUrl> opened_;
  bool openerAnswer_ = true;
};

TEST_F(MainWindowTest, DraggedFromOutsideTheIconsUnlessLocked) {
  screenshot(win_, "finestra-principale");
  // (x, y) in the window; whether the window follows the mouse.
  const struct {
    QPoint at;
    bool moves;
  } cases[] = {{{400, 190}, false}, {{400, 90}, true}, {{30, 190}, true}, {{740, 200}, true},
               {{400, 285}, true}, {{70, 150}, false}, {{720, 280}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1,%2").arg(c.at.x()).arg(c.at.y()).toStdString());
    EXPECT_EQ(CustomWindow::mayMoveFrom(c.at), c.moves);
    EXPECT_EQ(drag(c.at), c.moves ? QPoint(40, 25) : QPoint(0, 0));
  }
  // Locked in place: nothing moves, the button shows it; unlocked again.
  EXPECT_EQ(win_->blockImageName(), "blocca-finestra.png");
  QTest::mouseClick(win_->blockwindowButton(), Qt::LeftButton);
  EXPECT_FALSE(win_->isDraggable());
  EXPECT_EQ(win_->blockImageName(), "sblocca-finestra.png");
  screenshot(win_, "finestra-bloccata");
  for (const QPoint p : {QPoint(400, 90), QPoint(30, 190)}) EXPECT_EQ(drag(p), QPoint(0, 0));
  QTest::mouseClick(win_->blockwindowButton(), Qt::LeftButton);
  EXPECT_EQ(drag({400, 90}), QPoint(40, 25));
}

// On a screen narrower than the design (1,280x900 scaled by 2: 640
// points), the window lies inside the screen's free area, and every
// control shows whole inside it: the title buttons, the logo, the row
// buttons, each icon of each row and of the back panel, the drop target.
TEST_F(MainWindowTest, FitsTheScreenWithEveryControlInReach) {
  const QRect room = win_->screen()->availableGeometry();
  win_->move(room.topLeft());
  QApplication::processEvents();
  screenshot(win_, "finestra-nello-schermo");
  EXPECT_TRUE(room.contains(win_->frameGeometry()))
      << win_->frameGeometry().width() << "x" << win_->frameGeometry().height() << " on "
      << room.width() << "x" << room.height();
  const QRect inside = win_->rect();
  for (const char* name : {"closeButton", "minimizeButton", "blockwindowButton", "infoButton", "logo"}) {
    auto* b = win_->findChild<QWidget*>(name);
    ASSERT_TRUE(b) << name;
    EXPECT_TRUE(inside.contains(b->geometry())) << name;
  }
  for (int row : {3, 4, 6}) {
    QPushButton* b = win_->subMenuButton(row);
    ASSERT_TRUE(b);
    EXPECT_TRUE(inside.contains(b->geometry())) << row;
    SubMenuCustomView* strip = win_->findChild<SubMenuCustomView*>(QString("subMenu%1").arg(row));
    ASSERT_TRUE(strip);
    for (int i = 1; i <= 6; ++i) {
      if (strip->hasIcon(i)) {
        EXPECT_TRUE(inside.contains(SubMenuCustomView::rect(i).translated(strip->pos()))) << row << "/" << i;
      }
    }
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(inside.contains(BackCustomView::rect(i).translated(win_->backView()->pos()))) << i;
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  screenshot(win_, "pannello-posteriore-nello-schermo");
  for (QWidget* child : win_->backView()->findChildren<QWidget*>()) {
    if (child->isVisible()) {
      EXPECT_TRUE(inside.contains(QRect(child->mapTo(win_, QPoint(0, 0)), child->size())))
          << child->metaObject()->className();
    }
  }
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
}

TEST_F(MainWindowTest, HoveredIconsAndTheBackPanel) {
  SubMenuCustomView* card = win_->currentSubMenu();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->numOfIcon(), 3);
  const QPoint icon2 = card->rect(2).center();
  QTest::mouseMove(card, icon2);
  EXPECT_EQ(card->hovered(), 2);
  EXPECT_EQ(card->imageName(2), "3_2B.png");
  EXPECT_EQ(card->imageName(1), "3_1.png");
  screenshot(win_, "icona-evidenziata");
  QTest::mouseMove(card, QPoint(10, 10));
  EXPECT_EQ(card->imageName(2), "3_2.png");

  // The documents row.
  QTest::mouseClick(win_->subMenuButton(4), Qt::LeftButton);
  EXPECT_EQ(win_->currentSubMenu()->numOfIcon(), 4);
  screenshot(win_, "menu-documenti");

  // The back panel covers the icon rows.
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  EXPECT_TRUE(win_->isInBackView());
  EXPECT_TRUE(win_->backView()->isVisible());
  EXPECT_EQ(win_->currentSubMenu(), nullptr);
  screenshot(win_, "pannello-posteriore");
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  EXPECT_EQ(win_->currentSubMenu()->numOfIcon(), 4);
}

TEST_F(MainWindowTest, PdfReaderWebPagesAndTheDocumentsFolder) {
  const std::string dir = orvo::testing::makePrivateTempDir("main-window");
  const QString pdf = QString::fromStdString(apptest::testPdf("base.pdf"));
  QTest::mouseClick(win_->subMenuButton(4), Qt::LeftButton);
  SubMenuCustomView* docs = win_->currentSubMenu();

  // The PDF goes to the desktop's reader.
  chooseFile(pdf, "Apri Documento PDF");
  QTest::mouseClick(docs, Qt::LeftButton, {}, docs->rect(2).center());
  ASSERT_EQ(opened_.size(), 1);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(pdf));

  // No reader: the alert with its link to the download page.
  openerAnswer_ = false;
  chooseFile(pdf, "Apri Documento PDF");
  onNextModal([](QWidget* w) {
    const apptest::Alert a = apptest::readAlert(w);
    EXPECT_EQ(a.title, "OrvoX");
    EXPECT_EQ(a.text, "Adobe Reader non presente. \nÈ possibile scaricare Adobe Reader al seguente "
                      "link: \n");
    auto* link = w->findChild<QTextEdit*>("accessory");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->toPlainText().trimmed(), "Download Adobe Reader");
    EXPECT_TRUE(link->toHtml().contains("https://pdf.example.invalid/download"))
        << link->toHtml().toStdString();
    screenshot(w, "lettore-pdf-assente");
    apptest::clickButton(w, "OK");
  });
  QTest::mouseClick(docs, Qt::LeftButton, {}, docs->rect(2).center());
  openerAnswer_ = true;

  // The web row's page, and the back panel's services page and folder.
  opened_.clear();
  QTest::mouseClick(win_->subMenuButton(6), Qt::LeftButton);
  QTest::mouseClick(win_->currentSubMenu(), Qt::LeftButton, {},
                    SubMenuCustomView::rect(5).center());
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  QTest::mouseClick(win_->backView(), Qt::LeftButton, {}, BackCustomView::rect(2).center());
  QTest::mouseClick(win_->backView(), Qt::LeftButton, {}, BackCustomView::rect(3).center());
  ASSERT_EQ(opened_.size(), 3);
  EXPECT_EQ(opened_[0].toString(), app_->dict().value("issuerCertificatePage").toString());
  EXPECT_EQ(opened_[1].toString(), app_->dict().value("issuerServicesPage").toString());
  EXPECT_TRUE(opened_[2].isLocalFile());
  EXPECT_TRUE(opened_[2].toLocalFile().endsWith("/Documents")) << opened_[2].toString().toStdString();
}

TEST_F(MainWindowTest, BackPanelAndDropOpenDocuments) {
  const std::string dir = orvo::testing::makePrivateTempDir("main-window-open");
  orvo::testing::writeFile(dir + "/nota.txt", "una nota\n");
  orvo::testing::writeFile(dir + "/altra.txt", "un'altra nota\n");
  const QString nota = QString::fromStdString(dir + "/nota.txt");
  QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  chooseFile(nota, "Selezionare il documento");
  QTest::mouseClick(win_->backView(), Qt::LeftButton, {}, BackCustomView::rect(1).center());
  QStringList paths;
  for (MyDocument* d : DocumentController::shared().documents()) paths.append(d->windowFilePath());
  ASSERT_EQ(DocumentController::shared().documents().size(), 1);

  // Dropped on the drop area.
  DragImageView* area = win_->backView()->dropArea();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir + "/altra.txt"))});
  QDragEnterEvent enter(area->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(area, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(win_->backView()->draggingEnter);
  screenshot(win_, "trascinamento");
  QDropEvent drop(QPointF(area->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(area, &drop);
  EXPECT_TRUE(drop.isAccepted());
  QTRY_COMPARE(DocumentController::shared().documents().size(), 2);
}

// "Firma Multipla" in the window's menu: "Conferma" on a folder opens the
// batch window on the folder tab with it; several files, on the list tab.
TEST_F(MainWindowTest, BatchSigningFromTheMenuTakesAFolderOrFiles) {
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("main-window-batch"));
  QDir().mkpath(dir + "/cartella");
  orvo::testing::writeFile((dir + "/uno.txt").toStdString(), "1\n");
  orvo::testing::writeFile((dir + "/due.pdf").toStdString(), "2\n");
  QAction* batch = nullptr;
  for (QAction* a : win_->actions())
    if (a->text() == "Firma Multipla") batch = a;
  ASSERT_TRUE(batch);
  struct Choice {
    QString select;
    int tab;
    QStringList files;
    QString folder;
  };
  for (const Choice& c :
       {Choice{"cartella", 1, {}, dir + "/cartella"},
        Choice{"\"uno.txt\" \"due.pdf\"", 0, {dir + "/uno.txt", dir + "/due.pdf"}, {}}}) {
    SCOPED_TRACE(c.select.toStdString());
    onNextModal([=](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d) << w->metaObject()->className();
      EXPECT_EQ(d->windowTitle(), "Selezionare la directory con i documenti da firmare");
      // "Conferma", as the button does.
      apptest::answerFilePanel(d, dir, c.select, "pannello-firma-multipla");
    }, "the batch panel");
    batch->trigger();
    MultipleSignWindowController* opened = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<MultipleSignWindowController*>(w); m && m->isVisible()) opened = m;
    ASSERT_TRUE(opened);
    screenshot(opened, "firma-multipla");
    EXPECT_EQ(opened->tabs()->currentIndex(), c.tab);
    EXPECT_EQ(opened->files(), c.files);
    EXPECT_EQ(opened->folderDaFirmare()->text(), c.folder);
    EXPECT_EQ(opened->checkForPades1()->isEnabled(), c.tab == 0);
    opened->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The window's menu from the keyboard: the menu key (or Shift+F10 where
// the focus is) opens it on the delegate's actions, the arrows reach "Firma
// Multipla", Return runs it (its panel shows), Escape closes the menu
// doing nothing.
TEST_F(MainWindowTest, MenuWorkedWithTheKeyboard) {
  QApplication::setActiveWindow(win_);
  ASSERT_TRUE(QTest::qWaitForWindowActive(win_));
  QStringList items;
  onNextMenu([&](QMenu* m) {
    for (QAction* a : m->actions()) items.append(a->text());
    screenshot(m, "menu");
    QTest::keyClick(m, Qt::Key_Escape);
  });
  QTest::keyClick(win_, Qt::Key_Menu);
  EXPECT_EQ(items, QStringList({"Verifica PIN", "Cambio PIN", "Sblocco PIN", "Cambio PUK",
                                "Informazioni", "Prima Attivazione", "Firma Multipla",
                                "Preferenze", "Esci"}));
  EXPECT_FALSE(QApplication::activePopupWidget());
  EXPECT_FALSE(QApplication::activeModalWidget());

  QString panel;
  onNextMenu([&](QMenu* m) {
    for (int i = 0; i < 20 && !(m->activeAction() && m->activeAction()->text() == "Firma Multipla");
         ++i)
      QTest::keyClick(m, Qt::Key_Down);
    onNextModal([&](QWidget* w) {
      panel = w->windowTitle();
      QTest::keyClick(w, Qt::Key_Escape);
    });
    QTest::keyClick(m, Qt::Key_Return);
  });
  // Shift+F10 on the focused row button, this time.
  win_->subMenuButton(4)->setFocus();
  QTest::keyClick(win_->subMenuButton(4), Qt::Key_F10, Qt::ShiftModifier);
  EXPECT_EQ(panel, "Selezionare la directory con i documenti da firmare");
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<MultipleSignWindowController*>(w) && w->isVisible());
}

// Every PIN sheet that shows, counted while it lives.
class PinSheetWatch : public QObject {
 public:
  PinSheetWatch() { qApp->installEventFilter(this); }
  ~PinSheetWatch() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && qobject_cast<PINPanel*>(o)) ++shown;
    return false;
  }
  int shown = 0;
};

// "Decifra" on a signed file named .p7e: what the file is, with the
// verifier's verdict, is told before any PIN is asked, and nothing is written.
TEST_F(MainWindowTest, DecipheringASignedFileSaysSoBeforeThePin) {
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("main-window-p7e"));
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  std::string out;
  ASSERT_EQ(orvo::testing::run("cd " + orvo::testing::shellQuote(dir.toStdString()) +
                                   " && printf 'contratto\\n' > nota.txt && mkdir G && "
                                   "openssl cms -sign -binary -nodetach -outform DER -in nota.txt -signer " +
                                   orvo::testing::shellQuote(pki.path("ds0.pem")) + " -inkey " +
                                   orvo::testing::shellQuote(pki.path("ds0.key")) +
                                   " -out nota.txt.p7e 2>&1",
                               &out),
            0)
      << out;
  PinSheetWatch pins;
  QString said;
  chooseFile(dir + "/nota.txt.p7e", "Selezionare il documento");
  onNextModal([&](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d) << w->metaObject()->className();
    EXPECT_EQ(d->windowTitle(), "Decifra Documento");
    onNextModal([&](QWidget* box) {
      const apptest::Alert alert = apptest::readAlert(box);
      EXPECT_EQ(alert.title, "Errore");
      EXPECT_EQ(pins.shown, 0);
      said = alert.text;
      screenshot(box, "decifra-file-firmato");
      apptest::clickButton(box, "OK");
    }, "the alert on a signed file");
    apptest::answerFilePanel(d, dir + "/G");
  }, "the folder panel");
  QTest::mouseClick(win_->subMenuButton(4), Qt::LeftButton);
  QTest::mouseClick(win_->currentSubMenu(), Qt::LeftButton, {}, SubMenuCustomView::rect(4).center());
  EXPECT_TRUE(said.contains(dir + "/nota.txt.p7e")) << said.toStdString();
  EXPECT_TRUE(said.contains("un file firmato (p7m), non cifrato (esito della verifica: Firma CAdES ")) << said.toStdString();
  // In the document window's words, wholly Italian.
  for (const char* english : {"not valid", "revocation", "signer \""})
    EXPECT_FALSE(said.contains(english)) << english << " in " << said.toStdString();
  EXPECT_EQ(pins.shown, 0);
  EXPECT_FALSE(QFile::exists(dir + "/G/nota.txt"));
}

}  // namespace
