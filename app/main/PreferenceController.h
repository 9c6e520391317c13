// The preferences window: brings the notices back.
#pragma once

#include <QDialog>

class QCheckBox;

class PreferenceController : public QDialog {
  Q_OBJECT

 public:
  explicit PreferenceController(QWidget* parent = nullptr);
  QCheckBox* avvisiBox() const { return avvisi_; }

 public slots:
  // When ticked: both notices are shown again ("showAgainAvviso" and
  // "showAgainFirmaGrafica" removed), the user told, the box unticked.
  void changeValueAvvisi();

 private:
  QCheckBox* avvisi_;
};
