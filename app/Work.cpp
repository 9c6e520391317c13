#include "Work.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "NetInterrupt.h"

struct BackgroundWork::Job {
  std::function<void()> work;
  std::string what;
  net::Interrupt interrupt;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> queued{false};
  QPointer<BackgroundWork> owner;  // read on the GUI thread only
};

namespace {

// The verifier's turn: who holds it and who waits for it.
struct Verifier {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  int firstWaiting = 0;  // runOffGuiThread callers waiting for their turn
  BackgroundWork::Job* yielding = nullptr;  // background work holding it
  std::deque<BackgroundWork::Job*> queue;   // background work waiting, in turn
  std::string holder;                       // what holds it, said to others
  // Background threads still running, and the jobs among them.
  int threads = 0;
  std::set<std::shared_ptr<BackgroundWork::Job>> jobs;
  bool cleanupRegistered = false;
};

Verifier& verifier() {
  static Verifier v;
  return v;
}

// At the application's end: background work is cancelled and waited for.
void endBackgroundWork() {
  Verifier& v = verifier();
  std::unique_lock<std::mutex> l(v.m);
  for (const auto& j : v.jobs) {
    j->cancelled = true;
    j->interrupt.trigger();
  }
  v.cv.notify_all();
  v.cv.wait(l, [&v] { return v.threads == 0; });
}

// Background work takes its turn after the work of runOffGuiThread.
// Arriving, it goes before the background work that waits, and stops the
// one that holds the verifier, which then waits behind it: a check held
// by a silent server never holds a newer one. It stops it once, on
// arrival, so that two such checks never stop each other in turn.
void runYielding(const std::shared_ptr<BackgroundWork::Job>& job) {
  Verifier& v = verifier();
  bool arriving = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(v.m);
      job->queued = true;
      // A newcomer goes first; work that gave way goes last.
      if (arriving)
        v.queue.push_front(job.get());
      else
        v.queue.push_back(job.get());
      if (arriving && v.yielding) v.yielding->interrupt.trigger();
      arriving = false;
      v.cv.wait(l, [&] {
        return job->cancelled || (!v.busy && v.firstWaiting == 0 && v.queue.front() == job.get());
      });
      job->queued = false;
      v.queue.erase(std::find(v.queue.begin(), v.queue.end(), job.get()));
      if (job->cancelled) {
        l.unlock();
        v.cv.notify_all();
        return;
      }
      v.busy = true;
      v.yielding = job.get();
      v.holder = job->what;
      job->interrupt.clear();
    }
    {
      const net::Interrupt::Scope scope(&job->interrupt);
      job->work();
    }
    bool again = false;
    {
      std::lock_guard<std::mutex> l(v.m);
      v.busy = false;
      v.yielding = nullptr;
      v.holder.clear();
      // Stopped to let other work through: the answer is not one.
      again = job->interrupt.struck() && !job->cancelled;
    }
    v.cv.notify_all();
    if (!again) return;
  }
}

}  // namespace

void runOffGuiThread(const std::function<void()>& work, const QString& what) {
  QEventLoop loop;
  const std::string name =
      what.isEmpty() ? std::string("un'altra operazione") : what.toStdString();
  QThread* t = QThread::create([&work, &name] {
    Verifier& v = verifier();
    {
      std::unique_lock<std::mutex> l(v.m);
      ++v.firstWaiting;
      if (v.yielding) v.yielding->interrupt.trigger();
      v.cv.wait(l, [&v] { return !v.busy; });
      --v.firstWaiting;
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
  QString text = QString::fromStdString(v.holder);
  if (v.yielding) {
    const std::string net = v.yielding->interrupt.activity();
    if (!net.empty()) text += QStringLiteral(", in attesa: ") + QString::fromStdString(net);
  }
  return text;
}

BackgroundWork::BackgroundWork(std::function<void()> work, const QString& what, QObject* parent)
    : QObject(parent), job_(std::make_shared<Job>()) {
  job_->work = std::move(work);
  job_->what = what.toStdString();
  job_->owner = this;
}

BackgroundWork::~BackgroundWork() { cancel(); }

void BackgroundWork::start() {
  if (running_) return;
  running_ = true;
  Verifier& v = verifier();
  {
    std::lock_guard<std::mutex> l(v.m);
    if (!v.cleanupRegistered) {
      v.cleanupRegistered = true;
      qAddPostRoutine(endBackgroundWork);
    }
    ++v.threads;
    v.jobs.insert(job_);
  }
  std::thread([job = job_] {
    runYielding(job);
    Verifier& v = verifier();
    // Told on the GUI thread, to the owner when it is still there.
    QMetaObject::invokeMethod(
        qApp,
        [job] {
          if (BackgroundWork* owner = job->owner) {
            owner->running_ = false;
            emit owner->finished(job->cancelled);
          }
        },
        Qt::QueuedConnection);
    {
      std::lock_guard<std::mutex> l(v.m);
      v.jobs.erase(job);
      --v.threads;
    }
    v.cv.notify_all();
  }).detach();
}

void BackgroundWork::cancel() {
  Verifier& v = verifier();
  {
    std::lock_guard<std::mutex> l(v.m);
    job_->cancelled = true;
    job_->interrupt.trigger();
  }
  v.cv.notify_all();
}

bool BackgroundWork::isCancelled() const { return job_->cancelled; }

bool BackgroundWork::isQueued() const { return job_->queued; }

QString BackgroundWork::waitingFor() const {
  return QString::fromStdString(job_->interrupt.activity());
}
