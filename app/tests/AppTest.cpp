#include "AppTest.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMetaProperty>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <map>

#include "testsupport.h"

namespace apptest {

QStringList& messages() {
  static QStringList m;
  return m;
}

void installMessageCapture() {
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    messages().append(text);
    std::fprintf(stderr, "%s\n", qUtf8Printable(text));
  });
}

QStringList messagesSince(qsizetype mark) { return messages().mid(mark); }

namespace {

// The next <dir>/<test>/NN-<what>.png.
QString nextShotPath(const QString& what) {
  static std::map<std::string, int> counters;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString test = info ? QStringLiteral("%1.%2").arg(QLatin1String(info->test_suite_name()),
                                                          QLatin1String(info->name()))
                            : QStringLiteral("main");
  QString dir = qEnvironmentVariable("ORVO_SCREENSHOTS");
  if (dir.isEmpty()) dir = QStringLiteral(ORVO_SCREENSHOT_DIR);
  dir += QLatin1Char('/') + test;
  QDir().mkpath(dir);
  const int n = ++counters[test.toStdString()];
  return QStringLiteral("%1/%2-%3.png").arg(dir).arg(n, 2, 10, QLatin1Char('0')).arg(what);
}

}  // namespace

QString screenshot(QWidget* w, const QString& what) {
  const QString path = nextShotPath(what);
  w->grab().save(path);
  return path;
}

QString saveImage(const QImage& image, const QString& what) {
  const QString path = nextShotPath(what);
  image.save(path);
  return path;
}

namespace {

// The handlers waiting, first come first served: each new modal window goes
// to one handler only, the oldest, so two handlers never compete for one
// window and a handler registered inside another waits for the window after.
// Each handler polls with a timer of its own (a timer is never delivered
// again inside its own slot, and a handler may run a window's nested loop).
std::deque<int>& pending() {
  static std::deque<int> p;
  return p;
}

// Windows given to a handler, while they stay shown: a window leaves the
// list when it hides, so a panel shown again is a new window for the
// handlers.
QList<QPointer<QWidget>>& served() {
  static QList<QPointer<QWidget>> s;
  return s;
}

class HideWatch : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Hide && o->isWidgetType()) {
      served().removeAll(QPointer<QWidget>(static_cast<QWidget*>(o)));
      o->removeEventFilter(this);
    }
    return false;
  }
};

void markServed(QWidget* w) {
  static HideWatch* watch = new HideWatch;
  served().append(w);
  w->installEventFilter(watch);
}

// Past this a handler whose window never came is a failure, not a hang; far
// beyond any wait of a loaded machine (ctest's TIMEOUT is the other net).
constexpr qint64 kNoWindowMs = 240000;

}  // namespace

void onNextModal(std::function<void(QWidget*)> act) {
  static int tickets = 0;
  const int ticket = ++tickets;
  pending().push_back(ticket);
  QPointer<QWidget> previous = QApplication::activeModalWidget();
  auto* timer = new QTimer;
  auto* clock = new QElapsedTimer;
  clock->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, clock, previous, act, ticket] {
    auto done = [&] {
      timer->stop();
      timer->deleteLater();
      delete clock;
      pending().erase(std::find(pending().begin(), pending().end(), ticket));
    };
    served().removeIf([](const QPointer<QWidget>& w) { return !w || !w->isVisible(); });
    QWidget* w = QApplication::activeModalWidget();
    // Only the oldest handler takes a window; the progress sheet comes and
    // goes by itself.
    if (pending().front() == ticket && w && w != previous.data() && w->isVisible() &&
        !served().contains(w) && w->objectName() != QLatin1String("operazioneInCorso")) {
      done();
      markServed(w);
      act(w);
      return;
    }
    if (clock->elapsed() > kNoWindowMs) {
      done();
      ADD_FAILURE() << "no window came";
      if (w && w != previous.data()) w->close();
    }
  });
  timer->start();
}

Alert readAlert(QWidget* w) {
  Alert a;
  auto* box = qobject_cast<QMessageBox*>(w);
  if (!box) return a;
  a.title = box->windowTitle();
  a.text = box->informativeText();
  for (QAbstractButton* b : box->buttons()) a.buttons.append(b->text());
  return a;
}

void clickButton(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) {
      QTest::mouseClick(b, Qt::LeftButton);
      return;
    }
  ADD_FAILURE() << "no button " << text.toStdString();
}

void expectAlert(const QString& title, const QString& text, const QStringList& buttons,
                 const QString& click, const QString& shot, std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    const Alert a = readAlert(w);
    EXPECT_EQ(a.title.toStdString(), title.toStdString());
    EXPECT_EQ(a.text.toStdString(), text.toStdString());
    EXPECT_EQ(a.buttons, buttons);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      EXPECT_EQ(box->text(), title);
    }
    screenshot(w, shot);
    if (then) then();
    clickButton(w, click);
  });
}

void expectSecretsNowhere(const QStringList& secrets, const QStringList& moreDirs) {
  auto found = [&](const QString& text) {
    for (const QString& s : secrets)
      if (text.contains(s)) return true;
    return false;
  };
  for (QWidget* w : QApplication::allWidgets()) {
    const QMetaObject* meta = w->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QMetaProperty p = meta->property(i);
      if (p.typeId() != QMetaType::QString) continue;
      EXPECT_FALSE(found(p.read(w).toString()))
          << meta->className() << " " << w->objectName().toStdString() << "." << p.name();
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
      const QAbstractItemModel* m = view->model();
      for (int r = 0; r < m->rowCount(); ++r)
        EXPECT_FALSE(found(m->index(r, 0).data().toString()))
            << "row " << r << " of " << w->objectName().toStdString();
    }
  }
  std::string where;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "ORVO_DATA_DIR"})
    if (const char* d = std::getenv(var); d && *d) where += " " + orvo::testing::shellQuote(d);
  for (const QString& d : moreDirs) where += " " + orvo::testing::shellQuote(d.toStdString());
  std::string patterns;
  for (const QString& s : secrets) patterns += " -e " + orvo::testing::shellQuote(s.toStdString());
  std::string files;
  orvo::testing::run("grep -rlF" + patterns + where + " 2>/dev/null", &files);
  EXPECT_EQ(files, "");
  for (const QString& m : messages()) EXPECT_FALSE(found(m)) << "a message";
}

std::string testPdf(const std::string& name) {
  static const std::string dir = [] {
    const std::string d = orvo::testing::makePrivateTempDir("app-pdfs");
    const std::string src = orvo::testing::sourceDir() + "/testing/pdf/";
    const int r = orvo::testing::run(
        "cd " + orvo::testing::shellQuote(d) + " && python3 " + orvo::testing::shellQuote(src + "make-pdfs.py") +
        " . >/dev/null && for a in 90 180 270; do qpdf --object-streams=generate --rotate=+$a:1 "
        "base.pdf rot$a.pdf; done && cp base.pdf contratto.pdf");
    if (r != 0) ADD_FAILURE() << "the test PDFs cannot be made";
    return d;
  }();
  return dir + "/" + name;
}

}  // namespace apptest
