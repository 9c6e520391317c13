// Pages as a reader draws them: the appearance of a visible signature is
// drawn by the document view and by the placement window where pdftoppm
// draws it, on an upright and on a rotated page. The pages with and
// without the signature are compared: what changed is the signature's ink.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTest>

#include "AppTest.h"
#include "LocateSignPDF.h"
#include "MyPDFView.h"
#include "PdfPages.h"
#include "qx_pades.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;

// The bounding box of the pixels that differ (by more than a little) between
// two images of the same size; empty when none do.
QRect inkBox(const QImage& before, const QImage& after) {
  const QImage a = before.convertToFormat(QImage::Format_RGB32),
               b = after.convertToFormat(QImage::Format_RGB32);
  if (a.size() != b.size()) return {};
  QRect box;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int d = std::abs(qRed(ra[x]) - qRed(rb[x])) + std::abs(qGreen(ra[x]) - qGreen(rb[x])) +
                    std::abs(qBlue(ra[x]) - qBlue(rb[x]));
      if (d > 48) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// Page 1 drawn by pdftoppm at 72 dpi (one pixel a point).
QImage pdftoppm(const std::string& pdf, const std::string& stem) {
  if (run("pdftoppm -r 72 -f 1 -l 1 -singlefile -png " + shellQuote(pdf) + " " + shellQuote(stem)) != 0)
    return {};
  return QImage(QString::fromStdString(stem + ".png"));
}

// `r` scaled by `s` and moved by `at`.
QRectF scaled(const QRect& r, double s, QPointF at = {}) {
  return QRectF(r.x() * s, r.y() * s, r.width() * s, r.height() * s).translated(at);
}

void expectNear(const QRectF& got, const QRectF& want, double slack) {
  EXPECT_NEAR(got.left(), want.left(), slack) << "got " << got.x() << "," << got.y() << " "
                                              << got.width() << "x" << got.height();
  EXPECT_NEAR(got.top(), want.top(), slack);
  EXPECT_NEAR(got.right(), want.right(), slack);
  EXPECT_NEAR(got.bottom(), want.bottom(), slack);
}

QImage grabbed(QWidget* w) {
  QImage img = w->grab().toImage();
  img.setDevicePixelRatio(1);
  return img;
}

TEST(PdfPages, VisibleSignatureIsDrawnWherePdftoppmDrawsIt) {
  const std::string dir = orvo::testing::makePrivateTempDir("app-pages");
  for (const char* file : {"base.pdf", "rot90.pdf"}) {
    SCOPED_TRACE(file);
    const std::string in = apptest::testPdf(file), stem = dir + "/" + std::string(file, 0, 5);
    const std::string revised = stem + "-firmato.pdf";
    qx_pades_context* ctx = qx_pades_new_context();
    qx_pades_set_input_file(ctx, in.c_str());
    qx_pades_set_signer_name(ctx, "ROSSI MARIO");
    qx_pades_set_reason(ctx, "Approvazione");
    qx_pades_set_location(ctx, "Roma");
    qx_pades_set_position(ctx, 180, 200);
    qx_pades_set_revised_file(ctx, revised.c_str());
    qx_pades_set_tosign_file(ctx, (stem + ".tosign").c_str());
    ASSERT_EQ(qx_pades_prepare(ctx), 0);
    qx_pades_free_context(ctx);
    const QString before = QString::fromStdString(in), after = QString::fromStdString(revised);

    // The judge: where pdftoppm draws the signature.
    const QImage ref0 = pdftoppm(in, stem + "-before"), ref1 = pdftoppm(revised, stem + "-after");
    ASSERT_FALSE(ref0.isNull());
    const QRect judge = inkBox(ref0, ref1);
    ASSERT_GT(judge.width(), 40) << "pdftoppm draws no signature";

    // The page renderer, one pixel a point as pdftoppm.
    PdfPages p0, p1;
    ASSERT_EQ(p0.load(before), PdfPages::Status::Ok);
    ASSERT_EQ(p1.load(after), PdfPages::Status::Ok);
    const QImage ours0 = p0.render(0, ref0.width()), ours1 = p1.render(0, ref0.width());
    ASSERT_EQ(ours1.size(), ref1.size());
    apptest::saveImage(ours1, QStringLiteral("%1-rendered").arg(file));
    expectNear(inkBox(ours0, ours1), judge, 3);

    // The document view: the page fitted to the width, below an 8-pixel gap.
    PdfPagesView view;
    view.resize(640, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.load(before);
    const QImage v0 = grabbed(view.viewport());
    view.load(after);
    const QImage v1 = grabbed(view.viewport());
    apptest::screenshot(&view, QStringLiteral("%1-document-view").arg(file));
    const double dpr = v1.width() / double(view.viewport()->width());
    const double s = (view.viewport()->width() - 16) / double(ref0.width());
    expectNear(inkBox(v0, v1), scaled(judge, s * dpr, QPointF(8, 8) * dpr), 3 * s * dpr + 1);

    // The placement window: its page under the box.
    QImage w0, w1;
    QRectF page;
    double pdpr = 1;
    for (const QString& pdf : {before, after}) {
      LocateSignPDF w(pdf);
      w.resize(520, 760);
      w.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
      (pdf == before ? w0 : w1) = grabbed(w.pdfView());
      page = w.pdfView()->viewRectForPage(w.pdfView()->pageRect());
      pdpr = w1.isNull() ? 1 : w1.width() / double(w.pdfView()->width());
      if (pdf == after) apptest::screenshot(&w, QStringLiteral("%1-placement").arg(file));
    }
    const double ps = page.width() / ref0.width();
    const QRect ink = inkBox(w0, w1);
    expectNear(ink, scaled(judge, ps * pdpr, page.topLeft() * pdpr), 3 * ps * pdpr + 1);
  }
}

// What cannot be read as a PDF says so and shows no page.
TEST(PdfPages, UnreadableAndEmptyFilesAreNotPages) {
  const std::string dir = orvo::testing::makePrivateTempDir("app-pages");
  run("touch " + shellQuote(dir + "/vuoto.pdf") + " && printf 'not a pdf' > " +
      shellQuote(dir + "/testo.pdf"));
  for (const char* name : {"vuoto.pdf", "testo.pdf", "assente.pdf"}) {
    SCOPED_TRACE(name);
    PdfPages p;
    EXPECT_EQ(p.load(QString::fromStdString(dir + "/" + name)), PdfPages::Status::Unreadable);
    EXPECT_EQ(p.pageCount(), 0);
    EXPECT_TRUE(p.render(0, 100).isNull());
  }
}

}  // namespace
