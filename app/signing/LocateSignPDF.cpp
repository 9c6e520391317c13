// The placement window of a visible PDF signature.
#include "LocateSignPDF.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "Alerts.h"
#include "FilePanels.h"
#include "MyPDFView.h"
#include "ScreenFit.h"

namespace {

// Lets the user place the signature box on a page and add a reason, a place and an image, then
// reports the outcome once through rectLocated. The image comes from a replaceable chooser, by
// default the file panel here. Confirming reads the box from the page view and packs it with the
// fields; cancelling, Escape and closing the window all end in cancel(). Whichever of ok() and
// cancel() runs first sets done_, and the other then does nothing.
QString chooseImage(QWidget* parent, const QString& title) {
  QFileDialog d(parent, title);
  prepareFilePanel(d, {}, false);
  d.setFileMode(QFileDialog::ExistingFile);
  d.setNameFilter(QStringLiteral("JPEG (*.jpeg *.JPEG)"));
  d.setFilter(QDir::Files | QDir::NoDotAndDotDot);
  return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty() ? d.selectedFiles().first()
                                                                       : QString();
}

// One chooser shared by all placement windows; being a local static, it is built on first use.
LocateSignPDF::FileChooser& chooser() {
  static LocateSignPDF::FileChooser c = chooseImage;
  return c;
}

}  // namespace

void LocateSignPDF::setImageChooser(FileChooser c) {
  // An empty function restores the file panel, so sfoglia() always has something to call.
  chooser() = c ? std::move(c) : FileChooser(chooseImage);
}

LocateSignPDF::LocateSignPDF(const QString& pdfPath, QWidget* parent)
    : QDialog(parent), pdfPath_(pdfPath) {
  setObjectName(QStringLiteral("LocateSign"));
  setWindowTitle(QStringLiteral("Posizione Firma"));
  pdfView_ = new MyPDFView(this);
  motivation_ = new QLineEdit(this);
  location_ = new QLineEdit(this);
  pathImmagine_ = new QLineEdit(this);
  // Read-only because the text is for display alone: the path handed on is imagePath_, which only
  // sfoglia() sets.
  pathImmagine_->setReadOnly(true);
  sfoglia_ = new QPushButton(QStringLiteral("Sfoglia"), this);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  cancel_ = new QPushButton(QStringLiteral("Annulla"), this);
  ok_->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Motivo:"), motivation_);
  form->addRow(QStringLiteral("Luogo:"), location_);
  auto* image = new QHBoxLayout;
  image->addWidget(pathImmagine_);
  image->addWidget(sfoglia_);
  form->addRow(QStringLiteral("Immagine:"), image);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);
  auto* hint = new QLabel(
      QStringLiteral("Trascinare il riquadro rosso nel punto della pagina in cui apporre la firma, "
                     "quindi premere OK."),
      this);
  hint->setObjectName(QStringLiteral("instruction"));
  hint->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(hint);
  layout->addWidget(pdfView_, 1);
  layout->addLayout(form);
  layout->addLayout(buttons);

  connect(sfoglia_, &QPushButton::clicked, this, &LocateSignPDF::sfoglia);
  connect(ok_, &QPushButton::clicked, this, &LocateSignPDF::ok);
  connect(cancel_, &QPushButton::clicked, this, &LocateSignPDF::cancel);
  pdfView_->setDocument(pdfPath_);
}

void LocateSignPDF::sfoglia() {
  const QString path =
      chooser()(this, QStringLiteral("Selezionare l'immagine da inserire nell'annotazione della Firma"));
  // Cancelling the panel keeps the image chosen before.
  if (path.isEmpty()) return;
  // The field shows the path's end, the image's own name; the whole path
  // in its tool tip.
  const QString shown = shownFileName(path);
  pathImmagine_->setText(shown);
  pathImmagine_->setToolTip(shown);
  pathImmagine_->setCursorPosition(static_cast<int>(shown.size()));
  // The path is kept as chosen, since the shown text may differ from it and would then not open
  // the file.
  imagePath_ = path;
}

// Freezes the box and page as they are now, so selectionRect() and pageRect() keep the confirmed
// values.
void LocateSignPDF::ok() {
  if (done_) return;
  done_ = true;
  selectionRect_ = pdfView_->selectionRect();
  pageRect_ = pdfView_->pageRect();
  // The C locale writes a decimal point whatever the user's language, so the receiver can parse
  // the text back. A box at x 100 and 150 wide gives midX "175.000000".
  const QLocale c = QLocale::c();
  QVariantMap d;
  d["midX"] = c.toString(selectionRect_.x() + selectionRect_.width() / 2, 'f', 6);
  d["midY"] = c.toString(selectionRect_.y() + selectionRect_.height() / 2, 'f', 6);
  d["reason"] = motivation_->text();
  d["location"] = location_->text();
  d["immagine"] = imagePath_;
  result_ = 1;
  hide();
  emit rectLocated(d);
}

void LocateSignPDF::cancel() {
  if (done_) return;
  done_ = true;
  result_ = 0;
  hide();
  // Sent even when nothing was chosen: whoever opened the window waits for this signal to end its
  // own run.
  emit rectLocated(std::nullopt);
}

void LocateSignPDF::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (fitted_) return;
  fitted_ = true;
  // The page view gives up height first (it shrinks down to its minimum).
  fitOnScreen(this);
}

void LocateSignPDF::closeEvent(QCloseEvent* e) {
  // Closing after ok() reaches this too; done_ then keeps a second signal from going out.
  cancel();
  e->accept();
}
