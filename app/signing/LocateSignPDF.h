// The placement window of a visible PDF signature: the document's first
// page with the signature box, the reason, the place and an optional JPEG
// image. It ends by emitting rectLocated: with "midX", "midY" (the box's
// centre in page points, six decimals and a point), "reason", "location"
// and "immagine" when confirmed, with nothing when cancelled.
#pragma once

#include <QDialog>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class MyPDFView;
class QLineEdit;
class QPushButton;

class LocateSignPDF : public QDialog {
  Q_OBJECT

 public:
  explicit LocateSignPDF(const QString& pdfPath, QWidget* parent = nullptr);

  MyPDFView* pdfView() const { return pdfView_; }
  QLineEdit* motivation() const { return motivation_; }
  QLineEdit* location() const { return location_; }
  QLineEdit* pathImmagine() const { return pathImmagine_; }
  QPushButton* sfogliaButton() const { return sfoglia_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  int result() const { return result_; }
  QRectF selectionRect() const { return selectionRect_; }
  QRectF pageRect() const { return pageRect_; }

  // What asks for the image file (a QFileDialog unless replaced): the path
  // chosen, empty when cancelled.
  using FileChooser = std::function<QString(QWidget* parent, const QString& title)>;
  static void setImageChooser(FileChooser chooser);

 signals:
  void rectLocated(const std::optional<QVariantMap>& dictionary);

 public slots:
  void sfoglia();
  void ok();
  void cancel();
  void reject() override { cancel(); }

 protected:
  void closeEvent(QCloseEvent* e) override;
  // The first time shown: within the screen's free area, frame included.
  void showEvent(QShowEvent* e) override;

 private:
  QString pdfPath_;
  MyPDFView* pdfView_;
  QLineEdit* motivation_;
  QLineEdit* location_;
  QLineEdit* pathImmagine_;
  QPushButton* sfoglia_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QString imagePath_;
  QRectF selectionRect_, pageRect_;
  int result_ = 0;
  bool done_ = false;
  bool fitted_ = false;
};
