#pragma once

#include <cstdint>
#include <functional>

namespace tandel {

// The main thread: where the controller, the menu, the consent dialog and every
// change of observable state run. Tasks posted from any thread run on it in the
// order posted. Nothing on it waits: the consent dialog answers through a callback.
class MainThread {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  virtual ~MainThread() = default;

  // Any thread.
  virtual void post(Task task) = 0;

  // Main thread only. The first firing is `seconds` from now; a repeating timer
  // then fires every `seconds`. Ids are never 0 and never reused. Stopping a timer
  // that has fired (a one-shot) or was stopped does nothing.
  virtual TimerId startTimer(double seconds, bool repeats, Task task) = 0;
  virtual void stopTimer(TimerId id) = 0;

  // Seconds on a monotonic clock (virtual in tests).
  virtual double now() const = 0;

  // Whether the calling thread is the main thread.
  virtual bool isMainThread() const = 0;
};

}  // namespace tandel
