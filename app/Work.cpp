#include "Work.h"

#include <QEventLoop>
#include <QThread>

#include <mutex>

namespace {

std::mutex& facadeMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void runOffGuiThread(const std::function<void()>& work) {
  QEventLoop loop;
  QThread* t = QThread::create([&work] {
    std::lock_guard<std::mutex> lock(facadeMutex());
    work();
  });
  QObject::connect(t, &QThread::finished, &loop, &QEventLoop::quit);
  t->start();
  loop.exec();
  t->wait();
  delete t;
}
