#include "AppTest.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMetaProperty>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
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
  // By hand (under Xvfb, say): the whole screen once `w` shows, and the
  // windows shown then, to see what else is on the screen.
  if (qEnvironmentVariableIsSet("ORVO_SCREENSHOTS_WHOLE_SCREEN")) {
    if (QTest::qWaitForWindowExposed(w->window())) QCoreApplication::processEvents();
    const QString shot = nextShotPath(what + QStringLiteral("-screen"));
    if (QScreen* screen = w->screen()) screen->grabWindow(0).save(shot);
    QFile list(QString(shot).replace(QStringLiteral(".png"), QStringLiteral(".txt")));
    if (list.open(QIODevice::WriteOnly | QIODevice::Text))
      for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible()) {
          const QRect g = top->frameGeometry();
          list.write(QStringLiteral("%1 \"%2\" %3,%4 %5x%6\n")
                         .arg(QLatin1String(top->metaObject()->className()), top->windowTitle())
                         .arg(g.x())
                         .arg(g.y())
                         .arg(g.width())
                         .arg(g.height())
                         .toUtf8());
        }
  }
  return path;
}

void expectInsideScreen(QWidget* w, const char* what) {
  const QRect room = w->screen()->availableGeometry();
  const QRect frame = w->frameGeometry();
  EXPECT_TRUE(room.contains(frame))
      << what << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
      << frame.height() << " on a free area of " << room.width() << "x" << room.height();
}

void expectShownWhole(QWidget* child, const char* what) {
  ASSERT_TRUE(child) << what;
  EXPECT_TRUE(child->isVisible()) << what;
  const QSize least = child->minimumSizeHint().expandedTo(child->minimumSize());
  EXPECT_GE(child->width(), least.width()) << what << " is " << child->width() << " wide, less than "
                                           << least.width();
  for (QWidget* in = child->parentWidget(); in; in = in->parentWidget()) {
    const QRect at(child->mapTo(in, QPoint(0, 0)), child->size());
    EXPECT_TRUE(in->rect().contains(at))
        << what << " at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height()
        << " in a " << qUtf8Printable(QString::fromLatin1(in->metaObject()->className())) << " "
        << in->width() << "x" << in->height();
    if (in->isWindow()) break;
  }
}

QString saveImage(const QImage& image, const QString& what) {
  const QString path = nextShotPath(what);
  image.save(path);
  return path;
}

namespace {

// The failed parts of the running test so far.
int failuresSoFar() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  int n = 0;
  for (int i = 0; i < info->result()->total_part_count(); ++i)
    if (info->result()->GetTestPartResult(i).failed()) ++n;
  return n;
}

QElapsedTimer started() {
  QElapsedTimer t;
  t.start();
  return t;
}

bool isProgressSheet(const QWidget* w) { return w->objectName() == QLatin1String("operazioneInCorso"); }

// Gives modal windows to the handlers waiting for them, first come first
// served: each new modal window goes to one handler only, the oldest, so two
// handlers never compete for one window and a handler registered inside
// another waits for the window after. A window no handler can answer is
// never left in its loop: it is named in a failure and closed.
//
// The dispatch runs on a timer; when it hands a window to a handler it
// starts a fresh timer first (a timer is never delivered again inside its
// own slot, and a handler may run a window's nested loop, where the next
// windows must still be served).
class ModalGuard {
 public:
  static ModalGuard& get() {
    static ModalGuard* guard = new ModalGuard;
    return *guard;
  }

  void add(std::function<void(QWidget*)> act, const QString& what) {
    // A handler the test registers itself (no answer running) ends what a
    // failure stopped.
    if (running_.isEmpty()) bailing_ = false;
    pending_.push_back(Handler{std::move(act), what, QApplication::activeModalWidget(), started()});
    ensureTimer();
  }

  // Ends the test's waits: a handler whose window never came is a failure
  // of this test, not of a later one.
  void endTest() {
    for (const Handler& h : pending_)
      ADD_FAILURE() << "no window came for the handler waiting for " << h.what.toStdString();
    pending_.clear();
    answered_.clear();
    bailing_ = false;
    unclaimed_ = nullptr;
  }

  void start() { ensureTimer(); }
  size_t waiting() const { return pending_.size(); }

  void setBounds(qint64 noWindowMs, qint64 unansweredMs) {
    noWindowMs_ = noWindowMs;
    unansweredMs_ = unansweredMs;
  }

 private:
  struct Handler {
    std::function<void(QWidget*)> act;
    QString what;
    QPointer<QWidget> previous;  // the modal window active when registered
    QElapsedTimer waiting;       // since it became the oldest
  };
  struct Answered {
    QPointer<QWidget> window;
    QElapsedTimer since;
  };

  void ensureTimer() {
    if (timer_) return;
    timer_ = new QTimer;
    timer_->setInterval(10);
    QObject::connect(timer_, &QTimer::timeout, [this] { tick(); });
    timer_->start();
  }

  void fail(const std::string& why, QWidget* w) {
    ADD_FAILURE() << why << ": " << describe(w).toStdString();
    bail();
    close(w);
  }

  // After a failure: the handlers waiting belong to what failed; every
  // modal window left is closed until the test registers a handler again.
  void bail() {
    for (const Handler& h : pending_)
      std::fprintf(stderr, "dropped after a failure: the handler waiting for %s\n", qUtf8Printable(h.what));
    pending_.clear();
    bailing_ = true;
  }

  static void close(QWidget* w) {
    if (!w) return;
    if (auto* d = qobject_cast<QDialog*>(w))
      d->reject();
    else
      w->close();
    if (w->isVisible()) w->hide();
  }

  // A window given to a handler stays its own while shown: one that hides
  // (even to be shown again before the next look) is a new window for the
  // handlers.
  class HideWatch : public QObject {
   public:
    explicit HideWatch(ModalGuard* guard) : guard_(guard) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Hide && o->isWidgetType()) {
        auto* w = static_cast<QWidget*>(o);
        guard_->served_.removeAll(QPointer<QWidget>(w));
        guard_->answered_.removeIf([w](const Answered& a) { return a.window == w; });
        o->removeEventFilter(this);
      }
      return false;
    }

   private:
    ModalGuard* guard_;
  };

  void serve(QWidget* w) {
    served_.append(w);
    w->installEventFilter(&hideWatch_);
  }

  void tick() {
    served_.removeIf([](const QPointer<QWidget>& w) { return !w || !w->isVisible(); });
    answered_.removeIf([](const Answered& a) { return !a.window || !a.window->isVisible(); });
    // An answer that left its window up.
    for (const Answered& a : answered_)
      if (a.since.elapsed() > unansweredMs_) {
        QPointer<QWidget> w = a.window;
        answered_.removeIf([&](const Answered& b) { return b.window == w; });
        fail("the window stayed open after its answer", w);
        return;
      }
    if (!pending_.empty() && pending_.front().waiting.elapsed() > noWindowMs_) {
      ADD_FAILURE() << "no window came within " << noWindowMs_ << " ms for the handler waiting for "
                    << pending_.front().what.toStdString();
      pending_.pop_front();
      bail();
    }
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || isProgressSheet(w) || served_.contains(w)) {
      unclaimed_ = nullptr;
      return;
    }
    if (!pending_.empty()) {
      if (w == pending_.front().previous.data()) {
        unclaimed_ = nullptr;
        return;
      }
      give(w);
      return;
    }
    // No handler for this window. Inside an answer (whose nested loop it
    // runs) or after a failure nothing can answer it; otherwise the test's
    // own code may, within the bound.
    if (!running_.isEmpty() || bailing_) {
      fail(running_.isEmpty() ? "a window came after a failure" : "a window came that no handler awaited", w);
      return;
    }
    if (unclaimed_ != w) {
      unclaimed_ = w;
      unclaimedSince_.start();
    } else if (QThread::currentThread()->loopLevel() > 0 && unclaimedSince_.elapsed() > unansweredMs_) {
      unclaimed_ = nullptr;
      fail("a window waited unanswered", w);
    }
  }

  void give(QWidget* w) {
    Handler h = std::move(pending_.front());
    pending_.pop_front();
    if (!pending_.empty()) pending_.front().waiting.start();
    unclaimed_ = nullptr;
    // This timer's slot may now run a nested loop: a new one serves it.
    QTimer* mine = timer_;
    mine->stop();
    timer_ = nullptr;
    ensureTimer();
    serve(w);
    QPointer<QWidget> window = w;
    running_.append(window);
    const int before = failuresSoFar();
    h.act(w);
    running_.removeOne(window);
    if (window && window->isVisible()) {
      if (failuresSoFar() > before)
        fail("the window was not answered", window);
      else
        answered_.append(Answered{window, started()});
    }
    mine->deleteLater();
  }

  std::deque<Handler> pending_;
  QList<QPointer<QWidget>> served_, running_;
  QList<Answered> answered_;
  QPointer<QWidget> unclaimed_;
  QElapsedTimer unclaimedSince_;
  bool bailing_ = false;
  QTimer* timer_ = nullptr;
  HideWatch hideWatch_{this};
  // Failure bounds, far beyond any wait of a loaded machine: the oldest
  // handler's window to come, a window to be answered.
  qint64 noWindowMs_ = 120000, unansweredMs_ = 20000;
};

class EndOfTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { ModalGuard::get().endTest(); }
};

}  // namespace

QString describe(QWidget* w) {
  if (!w) return QStringLiteral("(gone)");
  QString s = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) s += QLatin1Char(' ') + w->objectName();
  s += QStringLiteral(" \"%1\"").arg(w->windowTitle());
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    s += QStringLiteral(": ") + box->text();
    if (!box->informativeText().isEmpty()) s += QStringLiteral(" / ") + box->informativeText();
  }
  return s;
}

void guardModals() {
  static const bool listening = [] {
    // Appended: the end of a test reaches it before the printer, so that
    // its failures are the test's.
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTest);
    return true;
  }();
  (void)listening;
  ModalGuard::get().start();
}

void onNextModal(std::function<void(QWidget*)> act, const QString& what) {
  guardModals();
  ModalGuard::get().add(std::move(act), what);
}

size_t modalHandlersWaiting() { return ModalGuard::get().waiting(); }

void setModalBounds(qint64 noWindowMs, qint64 unansweredMs) {
  ModalGuard::get().setBounds(noWindowMs, unansweredMs);
}

void answerFilePanel(QFileDialog* d, const QString& dir, const QString& typed, const QString& shot) {
  auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!name) {
    ADD_FAILURE() << "no name field in " << describe(d).toStdString();
    d->reject();
    return;
  }
  // The name typed in the field whether it has the focus or not (the
  // panel's selectFile leaves a focused field as it is), what the list had
  // selected dropped (the panel takes a selection before the field).
  if (!dir.isEmpty()) d->setDirectory(dir);
  if (auto* list = d->findChild<QAbstractItemView*>(QStringLiteral("listView")))
    list->selectionModel()->clear();
  name->setText(typed);
  if (!shot.isEmpty()) screenshot(d, shot);
  const QString expected = QDir(d->directory().absolutePath()).filePath(typed);
  if (!typed.contains(QLatin1Char('"')) && d->selectedFiles().value(0) != expected) {
    ADD_FAILURE() << "the panel would take " << d->selectedFiles().join(QLatin1Char(' ')).toStdString()
                  << ", not " << expected.toStdString() << ": " << describe(d).toStdString();
    d->reject();
    return;
  }
  static_cast<QDialog*>(d)->accept();
  if (d->isVisible()) {
    ADD_FAILURE() << "the panel did not take " << typed.toStdString() << " in "
                  << d->directory().absolutePath().toStdString() << ": " << describe(d).toStdString();
    d->reject();
  }
}

void answerFilePanel(QFileDialog* d, const QString& path) {
  const QFileInfo info(path);
  answerFilePanel(d, info.absolutePath(), info.fileName());
}

Alert readAlert(QWidget* w) {
  Alert a;
  auto* box = qobject_cast<QMessageBox*>(w);
  if (!box) return a;
  a.title = box->windowTitle();
  // The breaks an alert allows in a word wider than its column are not
  // text.
  a.text = box->informativeText().remove(QChar(0x200B));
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
    ASSERT_TRUE(qobject_cast<QMessageBox*>(w)) << describe(w).toStdString();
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
  }, QStringLiteral("the alert \"%1\"").arg(title));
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
        "cd " + orvo::testing::shellQuote(d) + " && " + orvo::testing::python() + " " + orvo::testing::shellQuote(src + "make-pdfs.py") +
        " . >/dev/null && for a in 90 180 270; do qpdf --object-streams=generate --rotate=+$a:1 "
        "base.pdf rot$a.pdf; done && cp base.pdf contratto.pdf");
    if (r != 0) ADD_FAILURE() << "the test PDFs cannot be made";
    return d;
  }();
  return dir + "/" + name;
}

}  // namespace apptest
