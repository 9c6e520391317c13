// The main window's back panel over the real verifier and DS0's token: a
// signed PDF opened from it brings the document window, then the
// graphic-signature notice as a sheet on it once the window shows, not at
// once; an unsigned PDF brings no notice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include "AppDelegate.h"
#include "AppTest.h"
#include "MainWindow.h"
#include "MyDocument.h"
#include "SigningDialogs.h"
#include "padesUtilities.h"
#include "OnceSecret.h"
#include "testsupport.h"

namespace {

using orvo::testing::secret;

using apptest::onNextModal;
using apptest::pinOf;
using apptest::screenshot;

// Drives the shared AppDelegate and DocumentController, so windows and open documents outlive a
// single test. SetUp therefore brings the main window to its back panel, and TearDown closes the
// documents and flips the panel back. Each test makes its PDF in a private folder, opens it
// through the file panel, then checks the one open document and whether a modal widget is up.
class MainWindowDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("main-window-doc"));
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainFirmaGrafica");
    s.sync();
    win_ = AppDelegate::shared()->mainWindow();
    win_->show();
    // The logo click toggles the panel, so it is sent only when the front is showing; the window
    // may arrive in either state.
    if (!win_->isInBackView()) QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
  }
  void TearDown() override {
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    // processEvents() leaves deleteLater() objects pending, so their deletion is forced here,
    // before the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (win_->isInBackView()) QTest::mouseClick(win_->logoButton(), Qt::LeftButton);
    win_->hide();
  }
  // Opens `file` from the back panel's first icon.
  void openFromBackPanel(const QString& file) {
    // Registered before the click, because the click opens a modal panel that has to be answered
    // while it is up.
    onNextModal([=](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      // A failed ASSERT leaves only this lambda; the calling test goes on.
      ASSERT_TRUE(d) << w->metaObject()->className();
      EXPECT_EQ(d->windowTitle(), "Selezionare il documento");
      apptest::answerFilePanel(d, file);
    }, "the file panel");
    QTest::mouseClick(win_->backView(), Qt::LeftButton, {}, BackCustomView::rect(1).center());
  }
  QString dir_;
  CustomWindow* win_ = nullptr;
};

TEST_F(MainWindowDocument, SignedPdfBringsTheGraphicNoticeOnItsWindow) {
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  ASSERT_EQ(padesUtilities::signPadesFile((dir_ + "/a.pdf").toStdString(),
                                          (dir_ + "/a-firmato.pdf").toStdString(),
                                          secret(hsm.userPin), hsm.module, {}, secret(""),
                                          "Approvazione", "Roma", {}, 150, 150, false),
            "OK");
  openFromBackPanel(dir_ + "/a-firmato.pdf");
  ASSERT_EQ(DocumentController::shared().documents().size(), 1);
  MyDocument* doc = DocumentController::shared().documents()[0];
  EXPECT_EQ(doc->path(), dir_ + "/a-firmato.pdf");
  EXPECT_TRUE(doc->isSigned());
  EXPECT_FALSE(QApplication::activeModalWidget());  // not at once
  QWidget* notice = nullptr;
  onNextModal([&](QWidget* w) {
    // Set first, so the wait below ends even if a check here fails. Afterwards the pointer is only
    // compared with null, as the sheet may be gone after "OK".
    notice = w;
    EXPECT_TRUE(w->inherits("AvvisoFirmaGraficaPanel")) << w->metaObject()->className();
    EXPECT_EQ(w->parentWidget() ? w->parentWidget()->window() : nullptr, doc->window());
    screenshot(w, "avviso-firma-grafica");
    apptest::clickButton(w, "OK");
  });
  // Waiting runs the event loop, which lets the notice appear; 120000 ms is only the ceiling.
  EXPECT_TRUE(QTest::qWaitFor([&] { return notice != nullptr; }, 120000));
}

TEST_F(MainWindowDocument, UnsignedPdfBringsNoNotice) {
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  openFromBackPanel(dir_ + "/a.pdf");
  ASSERT_EQ(DocumentController::shared().documents().size(), 1);
  EXPECT_FALSE(DocumentController::shared().documents()[0]->isSigned());
  // No handler is registered here, so a notice that came would still be the active modal widget
  // after the wait.
  QTest::qWait(600);  // twice the notice's delay
  EXPECT_FALSE(QApplication::activeModalWidget());
}

}  // namespace
