// Work of the facade and the verifier off the GUI thread, one at a time.
#include "Work.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The verifier's turn: who holds it.
struct Verifier {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  std::string holder;  // what holds it, said to others
};

Verifier& verifier() {
  static Verifier v;
  return v;
}

// The runs under way on the GUI thread, the innermost last: whether each
// one's work holds the verifier. (Read and changed on the GUI thread only.)
std::vector<const std::atomic<bool>*>& guiRuns() {
  static std::vector<const std::atomic<bool>*> runs;
  return runs;
}

bool onGuiThread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

void runOffGuiThread(const std::function<void()>& work, const QString& what) {
  QEventLoop loop;
  const std::string name =
      what.isEmpty() ? std::string("un'altra operazione") : what.toStdString();
  std::atomic<bool> holds{false};
  QThread* t = QThread::create([&work, &name, &holds] {
    Verifier& v = verifier();
    {
      std::unique_lock<std::mutex> l(v.m);
      v.cv.wait(l, [&v] { return !v.busy; });
      v.busy = true;
      v.holder = name;
      holds = true;
    }
    work();
    {
      std::lock_guard<std::mutex> l(v.m);
      v.busy = false;
      v.holder.clear();
    }
    v.cv.notify_all();
  });
  QObject::connect(t, &QThread::finished, &loop, &QEventLoop::quit);
  const bool gui = onGuiThread();
  if (gui) guiRuns().push_back(&holds);
  t->start();
  loop.exec();
  t->wait();
  if (gui) guiRuns().pop_back();
  delete t;
}

int guiRunsUnderWay() { return onGuiThread() ? static_cast<int>(guiRuns().size()) : 0; }

QString verifierBusyWith(int place) {
  // That run's own work holds the verifier: nothing is waited for.
  if (onGuiThread() && place >= 0 && place < guiRunsUnderWay() && guiRuns()[place]->load())
    return {};
  Verifier& v = verifier();
  std::lock_guard<std::mutex> l(v.m);
  if (!v.busy || v.holder.empty()) return {};
  return QString::fromStdString(v.holder);
}
