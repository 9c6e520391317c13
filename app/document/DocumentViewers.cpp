// The document window's content views: PDF pages, an image, a text read
// in pieces, an HTML page kept to its own folder, a file's icon; the tabs
// of an XML signature's documents.
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "Alerts.h"
#include "DocumentKind.h"
#include "MyDocument.h"
#include "PdfPages.h"

using namespace documentkind;

namespace {

// The most of a text file the text viewer shows, and the piece of it added
// at each turn of the event loop.
constexpr qint64 kTextViewBytes = 16 << 20;
constexpr qsizetype kTextFeedChars = 512 << 10;

}  // namespace

// A text browser that loads nothing from outside the page's own folder and
// follows no link: no network, no other local files.
class LocalBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  void showPage(const QString& file) {
    base_ = QFileInfo(file).absolutePath() + QLatin1Char('/');
    setSource(QUrl::fromLocalFile(file), QTextDocument::HtmlResource);
  }
  QVariant loadResource(int type, const QUrl& name) override {
    const QUrl url = QUrl::fromLocalFile(base_).resolved(name);
    if (base_.isEmpty() || !url.isLocalFile() ||
        !QFileInfo(url.toLocalFile()).absoluteFilePath().startsWith(base_))
      return {};
    return QTextBrowser::loadResource(type, url);
  }

 private:
  QString base_;
};

void MyDocument::buildViewers() {
  // Each page holds a stand-in until its viewer is first wanted: a window
  // shows one kind of content, and the viewers of the others (a text
  // document each, scroll bars, a PDF canvas) would take its memory for
  // nothing, a thousand times over when a thousand files are open.
  viewers_ = new QStackedWidget(this);
  for (int i = 0; i <= kNoViewer; ++i) viewers_->addWidget(new QWidget);
  viewers_->setCurrentIndex(kNoViewer);
}

void MyDocument::putViewer(int index, QWidget* viewer) {
  QWidget* standIn = viewers_->widget(index);
  viewers_->insertWidget(index, viewer);
  viewers_->removeWidget(standIn);
  delete standIn;
}

PdfPagesView* MyDocument::pdfViewer() {
  if (!pdfView_) {
    pdfView_ = new PdfPagesView;
    putViewer(0, pdfView_);
  }
  return pdfView_;
}

QLabel* MyDocument::imageViewer() {
  if (!image_) {
    image_ = new QLabel;
    image_->setAlignment(Qt::AlignCenter);
    auto* scroll = new QScrollArea;
    scroll->setWidget(image_);
    scroll->setWidgetResizable(true);
    putViewer(1, scroll);
  }
  return image_;
}

QPlainTextEdit* MyDocument::textViewer() {
  if (!text_) {
    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    text_->setUndoRedoEnabled(false);
    putViewer(2, text_);
  }
  return text_;
}

QLabel* MyDocument::iconViewer() {
  if (!icon_) {
    icon_ = new QLabel;
    icon_->setAlignment(Qt::AlignCenter);
    putViewer(3, icon_);
  }
  return icon_;
}

LocalBrowser* MyDocument::htmlViewer() {
  if (!html_) {
    html_ = new LocalBrowser;
    html_->setObjectName(QStringLiteral("htmlViewer"));
    html_->setOpenLinks(false);
    html_->setOpenExternalLinks(false);
    QFont f = html_->font();
    f.setPointSizeF(f.pointSizeF() * 0.75);
    html_->setFont(f);
    putViewer(4, html_);
  }
  return html_;
}

bool MyDocument::showDocumentPart(int i) {
  if (i < 0 || i >= documentParts_.size()) return false;
  // A text still being read for the part shown before is dropped.
  ++textGeneration_;
  textLoading_ = false;
  fileNameSource_ = documentParts_.at(i);
  const QString ext = QFileInfo(fileNameSource_).suffix().toLower();
  // Named by the verifier after the kind of its octets.
  if (kPdfType.contains(ext) || kImageType.contains(ext)) return showContent(fileNameSource_, ext);
  if (ext == QLatin1String("xml") || ext == QLatin1String("txt"))
    return showContent(fileNameSource_, QStringLiteral("txt"));
  return showContent(fileNameSource_, QString());
}

bool MyDocument::showContent(const QString& file, const QString& ext) {
  const QString name = shownFileName(QFileInfo(file).fileName());
  if (kPdfType.contains(ext)) {
    PdfPagesView* pdf = pdfViewer();
    viewers_->setCurrentIndex(0);
    if (pdf->load(file) != PdfPages::Status::Ok || pdf->pages().pageCount() <= 0) {
      addProblem(QStringLiteral("Il PDF %1 è vuoto o illeggibile: non può essere mostrato né firmato.")
                  .arg(name));
      return false;
    }
  } else if (kImageType.contains(ext)) {
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    QLabel* shown = imageViewer();
    viewers_->setCurrentIndex(1);
    if (image.isNull()) {
      addProblem(QStringLiteral("L'immagine %1 è vuota o illeggibile: non può essere mostrata né "
                             "firmata.")
                  .arg(name));
      return false;
    }
    shown->setPixmap(QPixmap::fromImage(image));
  } else if (kTextType.contains(ext)) {
    showText(file);
  } else if (kHtmlType.contains(ext)) {
    htmlViewer()->showPage(file);
    viewers_->setCurrentIndex(4);
  } else {
    iconViewer()->setPixmap(QFileIconProvider().icon(QFileInfo(file)).pixmap(100, 100));
    viewers_->setCurrentIndex(3);
  }
  return true;
}

void MyDocument::showText(const QString& file) {
  textViewer()->clear();
  viewers_->setCurrentIndex(2);
  textLoading_ = true;
  textPending_.clear();
  textAt_ = 0;
  // Another file shown meanwhile (a document part chosen) drops this read.
  const quint64 generation = ++textGeneration_;
  // Read and decoded on a thread of its own; added to the view a piece at
  // a time, so that the window answers all along.
  struct Read {
    QString text;
    qint64 size = -1;
  };
  auto read = std::make_shared<Read>();
  QThread* t = QThread::create([read, file] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return;
    read->size = f.size();
    // Read into a buffer of the file's own size: QIODevice::read(n) would
    // keep n bytes allocated however short the file.
    QByteArray bytes(static_cast<qsizetype>(std::clamp<qint64>(read->size, 0, kTextViewBytes)), Qt::Uninitialized);
    const qint64 got = bytes.isEmpty() ? 0 : f.read(bytes.data(), bytes.size());
    if (got < 0) {
      read->size = -1;
      return;
    }
    bytes.truncate(static_cast<qsizetype>(got));
    read->text = QString::fromUtf8(bytes);
  });
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  connect(t, &QThread::finished, this, [this, read, file, generation] {
    if (generation != textGeneration_) return;
    const QString name = shownFileName(QFileInfo(file).fileName());
    if (read->size < 0) {
      addNote(QStringLiteral("Impossibile leggere il file %1.").arg(name));
      textLoading_ = false;
      return;
    }
    if (read->size > kTextViewBytes)
      addNote(QStringLiteral("Il file %1 è troncato nella vista: sono mostrati solo i primi %2 MB "
                             "di %3 MB.")
                  .arg(name)
                  .arg(kTextViewBytes >> 20)
                  .arg((read->size + (1 << 20) - 1) >> 20));
    textPending_ = std::move(read->text);
    textAt_ = 0;
    feedText(generation);
  });
  t->start();
}

void MyDocument::feedText(quint64 generation) {
  if (generation != textGeneration_) return;
  qsizetype n = std::min(kTextFeedChars, textPending_.size() - textAt_);
  // A surrogate pair stays whole.
  if (n > 0 && textAt_ + n < textPending_.size() && textPending_.at(textAt_ + n - 1).isHighSurrogate())
    --n;
  QTextCursor c(text_->document());
  c.movePosition(QTextCursor::End);
  c.insertText(textPending_.mid(textAt_, n));
  textAt_ += n;
  if (textAt_ < textPending_.size()) {
    QTimer::singleShot(0, this, [this, generation] { feedText(generation); });
    return;
  }
  textPending_.clear();
  textLoading_ = false;
  text_->moveCursor(QTextCursor::Start);
}

int MyDocument::viewerIndex() const {
  return viewers_->currentIndex() == kNoViewer ? -1 : viewers_->currentIndex();
}
