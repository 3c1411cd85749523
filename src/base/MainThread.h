#pragma once

#include <cstdint>
#include <functional>

namespace tandel {

// The main thread: where the controller, the menu, the consent dialog and every
// change of observable state run. Tasks posted from any thread run on it in the
// order posted, also while a modal run (the consent dialog) holds it.
class MainThread {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // Which runs of the main loop service a timer: ordinary timers do not fire while
  // a modal run is in progress (an overdue one fires once when it ends); modal
  // timers fire only during a modal run.
  enum class TimerMode { Ordinary, Modal };

  virtual ~MainThread() = default;

  // Any thread.
  virtual void post(Task task) = 0;

  // Main thread only. The first firing is `seconds` from now; a repeating timer
  // then fires every `seconds`. Ids are never 0 and never reused.
  virtual TimerId startTimer(double seconds, bool repeats, TimerMode mode, Task task) = 0;
  virtual void stopTimer(TimerId id) = 0;

  // Seconds on a monotonic clock (virtual in tests).
  virtual double now() const = 0;

  // Brackets a modal run, called by the consent dialog around its blocking run.
  virtual void enterModal() = 0;
  virtual void leaveModal() = 0;
  virtual bool inModal() const = 0;

  // Whether the calling thread is the main thread.
  virtual bool isMainThread() const = 0;
};

}  // namespace tandel
