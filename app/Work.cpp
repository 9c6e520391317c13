/*
 * Gives work on other threads one turn at a time, through a process-wide mutex, flag and holder
 * name. runOffGuiThread waits for the turn on the new thread, not on the caller's, whose event
 * loop keeps its windows alive meanwhile.
 */
#include "Work.h"

#include <QEventLoop>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <string>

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

}  // namespace

// `work` must not call this function itself: the inner call would wait for the turn its own caller
// holds.
void runOffGuiThread(const std::function<void()>& work, const QString& what) {
  QEventLoop loop;
  const std::string name =
      what.isEmpty() ? std::string("un'altra operazione") : what.toStdString();
  QThread* t = QThread::create([&work, &name] {
    Verifier& v = verifier();
    {
      std::unique_lock<std::mutex> l(v.m);
      v.cv.wait(l, [&v] { return !v.busy; });
      v.busy = true;
      v.holder = name;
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
  t->start();
  loop.exec();
  t->wait();
  delete t;
}

QString verifierBusyWith() {
  Verifier& v = verifier();
  std::lock_guard<std::mutex> l(v.m);
  if (!v.busy || v.holder.empty()) return {};
  return QString::fromStdString(v.holder);
}
