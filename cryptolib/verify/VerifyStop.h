// Stopping a verification under way from another thread. Its long reads (a
// content digested, a document extracted) ask, between chunks, whether the
// calling thread's work is to stop: the work a window started and its user
// cancelled, say. Nothing asks on a thread that installed no question (the
// command line), and the verification runs to its end.
#pragma once

#include <functional>
#include <utility>

namespace verify {

class StopQuestion;
namespace stop_detail {
inline thread_local StopQuestion* installed = nullptr;
}  // namespace stop_detail

// While it lives, `stop` is the calling thread's question (it may block: a
// test holds the work there). Once it answers true, every later ask on this
// thread answers true without asking again: the content being digested is
// left unjudged (its layer fails, never valid) and nothing is extracted.
class StopQuestion {
 public:
  explicit StopQuestion(std::function<bool()> stop)
      : stop_(std::move(stop)), previous_(stop_detail::installed) {
    stop_detail::installed = this;
  }
  ~StopQuestion() { stop_detail::installed = previous_; }
  StopQuestion(const StopQuestion&) = delete;
  StopQuestion& operator=(const StopQuestion&) = delete;

  bool asked() {
    if (!stopped_ && stop_ && stop_()) stopped_ = true;
    return stopped_;
  }

 private:
  std::function<bool()> stop_;
  bool stopped_ = false;
  StopQuestion* previous_;
};

// Whether the calling thread's work is to stop; false when no question is
// installed.
inline bool stopAsked() {
  return stop_detail::installed && stop_detail::installed->asked();
}

}  // namespace verify
