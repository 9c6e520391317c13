// The placement window of a visible PDF signature on pages in all four
// rotations (qpdf-rotated and an inherited /Rotate), with a MediaBox not at
// (0, 0) and with a CropBox: the default box's
// centre, a drag by the mouse, a drag leaving the page, the resize thumb's
// corner as seen, cancel; a screenshot of each.
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <optional>

#include "AppTest.h"
#include "LocateSignPDF.h"
#include "MyPDFView.h"
#include "testsupport.h"

namespace {

using apptest::expectInsideScreen;
using apptest::expectShownWhole;
using apptest::screenshot;

struct Page {
  const char* file;
  int rotate;
  QRectF page;   // the visible page, unrotated
  QRectF start;  // the default box: 200 x 80 as shown, at the top right as shown
};

const QRectF kA4(0, 0, 595, 842);
const Page kPages[] = {{"base.pdf", 0, kA4, {375, 727, 200, 80}},
                       {"rot90.pdf", 90, kA4, {35, 622, 80, 200}},
                       {"rot180.pdf", 180, kA4, {20, 35, 200, 80}},
                       {"rot270.pdf", 270, kA4, {480, 20, 80, 200}},
                       {"rot-inherited.pdf", 90, kA4, {35, 622, 80, 200}},
                       {"origin-rot90.pdf", 90, {100, 200, 595, 842}, {135, 822, 80, 200}},
                       {"cropbox.pdf", 0, {50, 100, 300, 400}, {130, 385, 200, 80}}};

// Runs the window until it answers; the dictionary it posted.
struct Answer {
  bool came = false;
  std::optional<QVariantMap> dict;
};

void listen(LocateSignPDF& w, Answer& a) {
  QObject::connect(&w, &LocateSignPDF::rectLocated, [&a](const std::optional<QVariantMap>& d) {
    a.came = true;
    a.dict = d;
  });
}

TEST(Placement, DefaultBoxDragAndThumbAtEachRotation) {
  for (const Page& pg : kPages) {
    SCOPED_TRACE(pg.file);
    const QString pdf = QString::fromStdString(apptest::testPdf(pg.file));
    LocateSignPDF w(pdf);
    w.resize(520, 760);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    MyPDFView* v = w.pdfView();
    ASSERT_EQ(v->rotation(), pg.rotate);
    ASSERT_EQ(v->pageRect(), pg.page);
    const QRectF start = pg.start;
    ASSERT_EQ(v->selectionRect(), start);
    screenshot(&w, QStringLiteral("%1-default").arg(pg.file));

    // The thumb sits at the box's lower-right corner as the page is seen.
    const QRectF box = v->viewRectForPage(start);
    const QRectF thumb = v->viewRectForPage(MyPDFView::resizeThumbForRect(start, pg.rotate));
    EXPECT_NEAR(thumb.right(), box.right(), 0.01);
    EXPECT_NEAR(thumb.bottom(), box.bottom(), 0.01);
    EXPECT_NEAR(thumb.width(), 8 * box.width() / 200, 0.01);

    // A drag by the mouse moves the box by whole points, its size kept.
    const QPoint grab = box.center().toPoint();
    // Towards the middle of the page: the mouse stays on it.
    const QPoint to = grab + (v->viewRectForPage(v->pageRect()).center().toPoint() - grab) / 3;
    QTest::mousePress(v, Qt::LeftButton, {}, grab);
    QTest::mouseMove(v, to);
    QTest::mouseRelease(v, Qt::LeftButton, {}, to);
    const QRectF moved = v->selectionRect();
    EXPECT_EQ(moved.size(), start.size());
    EXPECT_EQ(moved.x(), std::round(moved.x()));
    EXPECT_EQ(moved.y(), std::round(moved.y()));
    EXPECT_NE(moved, start);
    // Where the box went: the page moved under the mouse, within a point.
    const QPointF shift = v->pagePointForView(to) - v->pagePointForView(grab);
    EXPECT_NEAR(moved.x() - start.x(), shift.x(), 1.0);
    EXPECT_NEAR(moved.y() - start.y(), shift.y(), 1.0);
    screenshot(&w, QStringLiteral("%1-dragged").arg(pg.file));

    // A drag that leaves the page puts the box back where it was taken.
    const QPoint again = v->viewRectForPage(moved).center().toPoint();
    QTest::mousePress(v, Qt::LeftButton, {}, again);
    QTest::mouseMove(v, again + QPoint(10, 10));
    QTest::mouseMove(v, QPoint(v->width() - 1, v->height() - 1) + QPoint(5000, 5000));
    QTest::mouseRelease(v, Qt::LeftButton, {}, QPoint(v->width() - 1, v->height() - 1));
    EXPECT_EQ(v->selectionRect(), moved);

    // Confirmed: the centre of the box, "%f" with a point.
    Answer a;
    listen(w, a);
    QTest::keyClicks(w.motivation(), "Approvazione");
    QTest::keyClicks(w.location(), "Roma");
    QTest::mouseClick(w.okButton(), Qt::LeftButton);
    ASSERT_TRUE(a.came);
    ASSERT_TRUE(a.dict.has_value());
    const QLocale c = QLocale::c();
    EXPECT_EQ(a.dict->value("midX").toString(), c.toString(moved.center().x(), 'f', 6));
    EXPECT_EQ(a.dict->value("midY").toString(), c.toString(moved.center().y(), 'f', 6));
    EXPECT_EQ(a.dict->value("reason").toString(), "Approvazione");
    EXPECT_EQ(a.dict->value("location").toString(), "Roma");
    EXPECT_EQ(a.dict->value("immagine").toString(), "");
    EXPECT_EQ(w.result(), 1);
  }
}

// The box moves and resizes by the keyboard as by the mouse, at each
// rotation, as the page is seen: an arrow moves it a point (Shift: ten),
// Ctrl and an arrow moves its lower-right corner; it never leaves the page,
// and the place confirmed is the one the keys gave.
TEST(Placement, BoxMovesAndResizesByKeys) {
  for (const Page& pg : kPages) {
    SCOPED_TRACE(pg.file);
    LocateSignPDF w(QString::fromStdString(apptest::testPdf(pg.file)));
    w.resize(520, 760);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    MyPDFView* v = w.pdfView();
    v->setFocus();
    QTRY_VERIFY(v->hasFocus());
    const double s = v->viewRectForPage(pg.page).width() /
                     (pg.rotate % 180 == 0 ? pg.page.width() : pg.page.height());
    auto seen = [&] { return v->viewRectForPage(v->selectionRect()); };
    // Towards the page's middle as seen: the box stays on it.
    const QRectF start = seen();
    const QPointF middle = v->viewRectForPage(pg.page).center();
    const Qt::Key across = middle.x() < start.center().x() ? Qt::Key_Left : Qt::Key_Right;
    const Qt::Key down = middle.y() < start.center().y() ? Qt::Key_Up : Qt::Key_Down;
    const double dx = across == Qt::Key_Left ? -1 : 1, dy = down == Qt::Key_Up ? -1 : 1;
    QTest::keyClick(v, across);
    QTest::keyClick(v, down, Qt::ShiftModifier);
    QRectF now = seen();
    EXPECT_NEAR(now.left() - start.left(), dx * s, 0.01);
    EXPECT_NEAR(now.top() - start.top(), dy * 10 * s, 0.01);
    EXPECT_NEAR(now.width(), start.width(), 0.01);
    EXPECT_NEAR(now.height(), start.height(), 0.01);
    // Ctrl: the lower-right corner as seen goes, the upper-left stays.
    const QRectF moved = now;
    QTest::keyClick(v, Qt::Key_Right, Qt::ControlModifier);
    QTest::keyClick(v, Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
    now = seen();
    EXPECT_NEAR(now.left(), moved.left(), 0.01);
    EXPECT_NEAR(now.top(), moved.top(), 0.01);
    EXPECT_NEAR(now.width(), moved.width() + s, 0.01);
    EXPECT_NEAR(now.height(), moved.height() - 10 * s, 0.01);
    const QRectF placed = v->selectionRect();
    EXPECT_EQ(placed.x(), std::round(placed.x()));
    EXPECT_EQ(placed.y(), std::round(placed.y()));
    screenshot(&w, QStringLiteral("%1-keys").arg(pg.file));
    // Never off the page, however long a key is held.
    for (int i = 0; i < 100; ++i) QTest::keyClick(v, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_TRUE(pg.page.contains(v->selectionRect()));
    EXPECT_LT(seen().left() - v->viewRectForPage(pg.page).left(), 10 * s + 0.01);
    const QRectF kept = v->selectionRect();
    Answer a;
    listen(w, a);
    QTest::mouseClick(w.okButton(), Qt::LeftButton);
    ASSERT_TRUE(a.came && a.dict.has_value());
    EXPECT_EQ(a.dict->value("midX").toString(), QLocale::c().toString(kept.center().x(), 'f', 6));
    EXPECT_EQ(a.dict->value("midY").toString(), QLocale::c().toString(kept.center().y(), 'f', 6));
  }
}

// Untouched, under an Italian locale: the default box's centre with six
// decimals and a point; on a page turned by 180 its top right as shown is
// the bottom left of the page as stored.
TEST(Placement, UntouchedBoxGivesTheDefaultCentreInAnyLocale) {
  QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
  setlocale(LC_NUMERIC, "it_IT.UTF-8");
  LocateSignPDF w(QString::fromStdString(apptest::testPdf("rot180.pdf")));
  w.show();
  Answer a;
  listen(w, a);
  QTest::keyClick(&w, Qt::Key_Return);
  ASSERT_TRUE(a.came && a.dict.has_value());
  EXPECT_EQ(a.dict->value("midX").toString(), "120.000000");
  EXPECT_EQ(a.dict->value("midY").toString(), "75.000000");
  EXPECT_EQ(a.dict->value("midX").toString().toDouble(), 120.0);
  QLocale::setDefault(QLocale::c());
  setlocale(LC_NUMERIC, "C");
}

// Cancel (button or Escape) posts no dictionary; the image chooser fills
// the image field.
TEST(Placement, CancelPostsNothingAndTheImageIsChosen) {
  const QString pdf = QString::fromStdString(apptest::testPdf("base.pdf"));
  for (const bool escape : {false, true}) {
    LocateSignPDF w(pdf);
    w.show();
    QString asked;
    LocateSignPDF::setImageChooser([&asked](QWidget*, const QString& title) {
      asked = title;
      return QStringLiteral("/tmp/firma.jpeg");
    });
    QTest::mouseClick(w.sfogliaButton(), Qt::LeftButton);
    EXPECT_EQ(asked, "Selezionare l'immagine da inserire nell'annotazione della Firma");
    EXPECT_EQ(w.pathImmagine()->text(), "/tmp/firma.jpeg");
    Answer a;
    listen(w, a);
    if (escape)
      QTest::keyClick(&w, Qt::Key_Escape);
    else
      QTest::mouseClick(w.cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(a.came);
    EXPECT_FALSE(a.dict.has_value());
    EXPECT_EQ(w.result(), 0);
    EXPECT_FALSE(w.isVisible());
  }
  LocateSignPDF::setImageChooser({});
}

// A name of `length` characters, accented, ending in `suffix`.
QString longName(int length, const QString& suffix) {
  QString name = QStringLiteral("Verbale_della_seduta_del_consiglio_di_amministrazione_");
  while (name.size() < length) name += QStringLiteral("è_così_");
  return name.left(length - suffix.size()) + suffix;
}

// Put low on its screen, on a PDF with a 198-character accented name and
// an image with one as long, the placement window lies inside the free
// area of its screen (this test also runs at scale 2 on a 1,280x900
// screen), every field and button shown whole; the image field shows the
// image's name, the whole path in its tool tip.
TEST(Placement, WindowFitsTheScreenWithLongNames) {
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("placement"));
  const QString pdf = dir + "/" + longName(198, QStringLiteral(".pdf"));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), pdf));
  const QString image = dir + "/" + longName(198, QStringLiteral(".jpeg"));
  LocateSignPDF::setImageChooser([&image](QWidget*, const QString&) { return image; });
  LocateSignPDF w(pdf);
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  w.move(room.left() + room.width() / 2, room.bottom() - 40);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTest::mouseClick(w.sfogliaButton(), Qt::LeftButton);
  screenshot(&w, "long-names-low");
  expectInsideScreen(&w, "placement window");
  // The page lies above the fields, none over another (on a screen with
  // room for the window's least height: 450 points, 900 pixels at scale 2).
  if (room.height() >= 450) {
    EXPECT_LE(w.pdfView()->geometry().bottom(), w.motivation()->geometry().top());
    EXPECT_LE(w.motivation()->geometry().bottom(), w.location()->geometry().top());
    EXPECT_LE(w.pathImmagine()->geometry().bottom(), w.okButton()->geometry().top());
  }
  for (QWidget* part : std::initializer_list<QWidget*>{w.motivation(), w.location(), w.pathImmagine(),
                                                       w.sfogliaButton(), w.okButton(),
                                                       w.cancelButton(), w.pdfView()})
    expectShownWhole(part, qPrintable(part->metaObject()->className() + QStringLiteral(" ") +
                                      part->objectName()));
  EXPECT_EQ(w.pathImmagine()->text().toStdString(), image.toStdString());
  EXPECT_EQ(w.pathImmagine()->toolTip().toStdString(), image.toStdString());
  // The end of the path, the image's own name, is what shows.
  EXPECT_EQ(w.pathImmagine()->cursorPosition(), image.size());
  w.cancel();
  LocateSignPDF::setImageChooser({});
}

}  // namespace
