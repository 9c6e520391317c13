// The application's alerts.
#include "Alerts.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <string_view>

#include "ShownText.h"

QString shownFileName(const QString& path) {
  const QByteArray utf8 = path.toUtf8();
  return QString::fromStdString(text::shownText(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))));
}

QString shownWindowTitle(const QString& name) {
  QString title = shownFileName(name);
  title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
  return title;
}

QMessageBox::Icon alertIcon(const QString& title, const QString& text, QMessageBox::Icon asked) {
  if (asked != QMessageBox::Information && asked != QMessageBox::NoIcon) return asked;
  static const QRegularExpression failure(
      QStringLiteral("\\berror|\\berrat|\\bbloccat|\\bfallit|\\bimpossibile\\b|\\bnessun[ao]?\\b.*\\brilevat|"
                     "\\bnon coincidono\\b|\\bnon presente\\b|\\battenzione\\b"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return failure.match(title).hasMatch() || failure.match(text).hasMatch() ? QMessageBox::Warning
                                                                           : asked;
}

// The title in a bold font a quarter larger than the application's
// title-bar font, and room for the window's icon and three buttons with
// their margins (ten lines of that font).
int titleBarWidth(const QString& title) {
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.25);
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(title) + 10 * metrics.height();
}

namespace {

// The widest a message box makes itself on `screen` (QMessageBox's own
// bound: the whole screen up to 1,024 pixels, else 480 less, at most
// 1,000).
int boxLimit(const QScreen* screen) {
  if (!screen) return 1000;
  const int w = screen->availableGeometry().width();
  return w <= 1024 ? w : std::min(w - 480, 1000);
}

// `text` with a break allowed (a zero-width space) after each "/" of a
// word wider than `width`, and every `width` pixels within a word that has
// none left: a word wider than the alert's column is wrapped, never cut.
QString breakable(const QString& text, const QFontMetrics& metrics, int width) {
  static const QChar kBreak(0x200B);
  QString out;
  out.reserve(text.size() + text.size() / 8);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = start;
    while (end < text.size() && !text.at(end).isSpace()) ++end;
    const QString word = text.mid(start, end - start);
    if (metrics.horizontalAdvance(word) <= width) {
      out += word;
    } else {
      QString piece;
      for (const QChar c : word) {
        piece += c;
        if (c == QLatin1Char('/') || metrics.horizontalAdvance(piece) >= width - metrics.maxWidth()) {
          out += piece;
          out += kBreak;
          piece.clear();
        }
      }
      out += piece;
    }
    while (end < text.size() && text.at(end).isSpace()) out += text.at(end++);
    start = end;
  }
  return out;
}

void setUp(QMessageBox& box, QWidget* parent, const QString& title, const QString& text,
           QMessageBox::Icon icon) {
  box.setIcon(alertIcon(title, text, icon));
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // A short alert is never narrower than its title in the title bar: the
  // message's column is widened, the icon's kept.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    const auto* iconLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_icon_label"));
    const int beside = (iconLabel ? iconLabel->sizeHint().width() : 0) +
                       4 * box.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    label->setMinimumWidth(std::max(label->minimumWidth(), titleBarWidth(title) - beside));
    // A line that names a path or an address is not broken where it fits
    // the screen (a break would fall at a "/" of it): the column is as wide
    // as the longest such line.
    int longest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
      if (line.contains(QLatin1Char('/')))
        longest = std::max(longest, label->fontMetrics().horizontalAdvance(line) + 1);
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // Never wider than the box may be: a column wider than the box would
    // cut its lines (the box keeps its margins and the icon's column).
    const int margins = 6 * box.style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    const int most =
        std::max(100, std::min(screen ? screen->availableGeometry().width() * 3 / 4 : longest,
                               boxLimit(screen)) -
                          beside - margins);
    label->setMinimumWidth(
        std::min(std::max(label->minimumWidth(), std::min(longest, most)), std::max(most, 100)));
    // A word wider than the column may break after its slashes.
    const QString wrapped = breakable(text, label->fontMetrics(), most);
    if (wrapped != text) box.setInformativeText(wrapped);
  }
}

// The answer Escape (or closing the alert) gives: the button that refuses
// ("Annulla", "Ignora", "No", "Chiudi"), else the default one, else the
// only one.
QPushButton* escapeAnswer(const QList<QPushButton*>& buttons, int defaultButton) {
  static const QStringList refusals = {QStringLiteral("Annulla"), QStringLiteral("Ignora"),
                                       QStringLiteral("No"), QStringLiteral("Chiudi")};
  for (QPushButton* b : buttons)
    if (refusals.contains(b->text(), Qt::CaseInsensitive)) return b;
  if (defaultButton >= 0 && defaultButton < buttons.size()) return buttons[defaultButton];
  return buttons.size() == 1 ? buttons.front() : nullptr;
}

}  // namespace

QMessageBox* openAlert(QWidget* parent, const QString& title, const QString& text,
                       QMessageBox::Icon icon, const QString& button) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  setUp(*box, parent, title, text, icon);
  // Room for a reason that names a file, rather than a narrow column.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setMinimumWidth(
        std::max(label->minimumWidth(), label->fontMetrics().averageCharWidth() * 60));
  box->setDefaultButton(box->addButton(button, QMessageBox::ActionRole));
  box->open();
  return box;
}

int showAlert(QWidget* parent, const QString& title, const QString& text,
              const QStringList& buttons, QMessageBox::Icon icon, int defaultButton) {
  QMessageBox box(parent);
  setUp(box, parent, title, text, icon);
  QList<QPushButton*> added;
  for (const QString& b : buttons) added.append(box.addButton(b, QMessageBox::ActionRole));
  if (defaultButton >= 0 && defaultButton < added.size()) {
    box.setDefaultButton(added[defaultButton]);
  } else {
    for (QPushButton* b : added) b->setAutoDefault(false);
  }
  box.setEscapeButton(escapeAnswer(added, defaultButton));
  box.exec();
  return static_cast<int>(added.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}
