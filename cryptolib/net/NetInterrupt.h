// Stopping the network waits of one piece of work from another thread,
// and why a thread's last transfer failed.
// The thread doing the work installs its Interrupt (Interrupt::Scope);
// every socket wait of that thread then also watches it, and once it is
// triggered each such wait ends at once with ECANCELED. The work also
// tells, through Activity, what it is waiting for, so that whoever shows
// the work can say it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace net {

class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // From any thread: the waits of the installed thread end, now and later,
  // until clear().
  void trigger();
  bool triggered() const { return triggered_.load(); }
  // Whether a wait did end because of it.
  bool struck() const { return struck_.load(); }
  void clear();
  // What the work waits for now ("" when nothing); any thread.
  std::string activity() const;

  // The descriptor a wait polls beside its own (readable once triggered).
  int descriptor() const { return fd_; }
  void noteStruck() { struck_ = true; }
  void setActivity(const std::string& text);

  // The calling thread's interrupt, null when none is installed.
  static Interrupt* current();

  // Installs an interrupt on the calling thread for its lifetime.
  class Scope {
   public:
    explicit Scope(Interrupt* interrupt);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Interrupt* previous_;
  };

 private:
  int fd_ = -1;
  std::atomic<bool> triggered_{false};
  std::atomic<bool> struck_{false};
  mutable std::mutex lock_;
  std::string activity_;
};

// What the calling thread's work waits for while this lives (nothing when
// no interrupt is installed); the previous text comes back after.
class Activity {
 public:
  explicit Activity(const std::string& text);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  Interrupt* interrupt_;
  std::string previous_;
};

// Why the calling thread's transfer failed, in the words a reader is
// shown: "nome non risolto", "connessione rifiutata", "tempo scaduto",
// "risposta HTTP 404", or the system's reason. The socket and the HTTP
// client note it where they meet the failure; a caller clears it before
// a transfer and reads it after one that failed ("" when none was noted:
// the reply was there, and refused for what it held).
void noteFailure(const std::string& why);
std::string lastFailure();
void clearFailure();

}  // namespace net
