// Work of the signing facade and the verifier off the GUI thread: they keep
// process-wide state, so one piece of work runs at a time, whichever window
// starts it, while the caller's event loop goes on.
//
// Work started with runOffGuiThread comes first. Background work (a
// revocation check) gives way to it: when other work asks for the
// verifier, the background work's network waits end at once, it lets the
// other work run, and then runs again from the start. A slow CRL server
// thus never holds the other windows.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Runs `work` on a thread of its own and returns when it is done; events
// are processed meanwhile. `what` names it for work waiting behind it
// ("la verifica di a.p7m"; empty: "un'altra operazione").
void runOffGuiThread(const std::function<void()>& work, const QString& what = {});

// What holds the verifier now, as a text for the user ("" when it is free
// or the holder says nothing).
QString verifierBusyWith();

// Background work on a thread of its own, the GUI thread going on at once.
// It may be cancelled: its network waits then end at once, and it is not
// run again. Deleting this object cancels it; the thread ends by itself,
// touching only what `work` copied. Work still running when the
// application ends is cancelled and waited for.
class BackgroundWork : public QObject {
  Q_OBJECT

 public:
  // `what` names the work for whoever waits behind it ("la verifica della
  // revoca di a.p7m").
  BackgroundWork(std::function<void()> work, const QString& what, QObject* parent = nullptr);
  ~BackgroundWork() override;

  void start();
  void cancel();
  bool isCancelled() const;
  bool isRunning() const { return running_; }
  // Waiting for other work to end (its turn), not running.
  bool isQueued() const;
  // What it waits for on the network now ("la CRL http://..."), "" when
  // nothing.
  QString waitingFor() const;

 signals:
  // On the GUI thread, once; not after this object is gone.
  void finished(bool cancelled);

 public:
  struct Job;

 private:
  std::shared_ptr<Job> job_;
  bool running_ = false;
};
