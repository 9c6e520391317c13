// Support for the application's tests, offscreen: Qt messages caught, the
// next modal window waited for and answered by key and mouse events,
// screenshots of every window and alert.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <string>

// QTest's waiting checks report to QTest's own log, which a GoogleTest run
// never reads: one whose condition never came let the test go on as if it
// held. Here each fails the running test, naming the condition and its
// bound, and returns from the function as QTest's do. Their bounds only
// guard against a hang: without one given, as long as the waits for a
// window (a loaded machine is slow, never wrong).
#undef QTRY_VERIFY_WITH_TIMEOUT
#undef QTRY_VERIFY
#undef QTRY_COMPARE_WITH_TIMEOUT
#undef QTRY_COMPARE
#define QTRY_VERIFY_WITH_TIMEOUT(expr, timeout)                                              \
  do {                                                                                      \
    const int apptestBound_ = (timeout);                                                    \
    if (!QTest::qWaitFor([&]() -> bool { return static_cast<bool>(expr); }, apptestBound_)) { \
      ADD_FAILURE() << "not so within " << apptestBound_ << " ms: " #expr;                \
      return;                                                                               \
    }                                                                                       \
  } while (false)
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::apptest::kWaitBoundMs)
#define QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout) \
  QTRY_VERIFY_WITH_TIMEOUT((actual) == (expected), timeout)
#define QTRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, ::apptest::kWaitBoundMs)

class QFileDialog;
class QImage;
class QWidget;

namespace apptest {

// The bound of a wait that names none (QTRY_VERIFY, QTRY_COMPARE).
inline constexpr int kWaitBoundMs = 120000;

// Every Qt message of the run (they also go to standard error).
QStringList& messages();
void installMessageCapture();
// Messages since `mark` (messages().size() taken before).
QStringList messagesSince(qsizetype mark);

// Saves w->grab() as <dir>/<test>/NN-<what>.png, dir = $ORVO_SCREENSHOTS or
// the build's screenshots folder; the path. With
// $ORVO_SCREENSHOTS_WHOLE_SCREEN set (a run by hand, under Xvfb say), also
// the whole screen once `w` shows, NN-<what>-screen.png, and the windows
// shown then, NN-<what>-screen.txt.
QString screenshot(QWidget* w, const QString& what);
// The window's frame lies inside the free area of its screen.
void expectInsideScreen(QWidget* w, const char* what);
// `child` shows, and shows whole: inside its window and inside every
// widget it lies in (a tab page, a scroll area's view), no narrower than
// its own minimum.
void expectShownWhole(QWidget* child, const char* what);
// Saves an image (a page an outside tool drew) the same way.
QString saveImage(const QImage& image, const QString& what);

// Calls `act` with the next modal window shown that is not the one active
// now (the progress sheet aside), from the event loop. Handlers are served
// in the order they were registered, one window each; `what` names the
// window awaited in failures. No modal window is left in its loop:
// - a window its handler left open is closed: at once when its checks
//   failed, else after a bound; the handlers waiting are dropped
//   and every modal window shown until the test registers a handler again
//   is closed;
// - a window that comes while a handler runs and no handler awaits (one a
//   panel asks by itself, for instance) is closed at once;
// - a window no handler awaits, shown in a loop, is closed after a bound;
// - a handler whose window does not come within a bound, or by the end of
//   its test, is dropped.
// Each of these is a failure of the running test naming the window found.
void onNextModal(std::function<void(QWidget*)> act,
                 const QString& what = QStringLiteral("the next modal window"));
// Starts watching modal windows before any handler is registered.
void guardModals();
// The failure bounds (milliseconds): a handler's window to come, a window
// to be answered (by a handler that left it open, or by anyone).
void setModalBounds(qint64 noWindowMs, qint64 unansweredMs);
// The handlers still waiting for their window.
size_t modalHandlersWaiting();
// A window's class, name, title and, for an alert, its texts.
QString describe(QWidget* w);

// Answers the file panel `d` as a user typing in its name field: `dir`
// shown (unless empty), `typed` (a name in it, several quoted, or a path)
// in the field (its picture saved as `shot`, if named), then accepted. A
// panel that stays (a name it refuses, a folder it enters instead) is a
// failure, and cancelled.
void answerFilePanel(QFileDialog* d, const QString& dir, const QString& typed,
                     const QString& shot = {});
// The same for the one file or folder `path`.
void answerFilePanel(QFileDialog* d, const QString& path);

// What an alert shows.
struct Alert {
  QString title, text;
  QStringList buttons;
};
Alert readAlert(QWidget* box);
// Waits for the next alert, checks it, saves its picture as `shot`, and
// clicks `click`; `then` runs before the click (to wait for what follows).
void expectAlert(const QString& title, const QString& text, const QStringList& buttons,
                 const QString& click, const QString& shot, std::function<void()> then = {});
// Clicks the button of `w` whose text is `text`.
void clickButton(QWidget* w, const QString& text);

// Fails the test where one of `secrets` is found: the text of any widget
// (every string property: line edits, labels, titles, tool tips; the rows
// of item views), the files under HOME, the configuration and data folders
// and `moreDirs`, the program's messages.
void expectSecretsNowhere(const QStringList& secrets, const QStringList& moreDirs = {});

// The test PDFs (testing/pdf: base.pdf, rot90/180/270.pdf, rot-inherited.pdf
// ...; contratto.pdf is a copy of base.pdf), made once per run in a folder
// of its own: the path of one.
std::string testPdf(const std::string& name);

}  // namespace apptest
