#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "base/MainThread.h"

class QObject;
class QTimer;

namespace tandel {

// The main thread on Qt's GUI event loop. Posted tasks are Qt posted events to an
// object of the GUI thread, so they run in order from the loop of QApplication::exec()
// and from every nested loop (a dialog's exec(), a menu). Timers are kept in a table
// of their own and serviced by one single-shot QTimer armed for the earliest timer
// that may fire in the current mode, so the mode rule is decided here and not by Qt.
//
// Construct and destroy on the GUI thread, after the QApplication and before its
// exec(); it must outlive every thread that posts to it.
class QtMainThread : public MainThread {
 public:
  QtMainThread();
  ~QtMainThread() override;

  QtMainThread(const QtMainThread&) = delete;
  QtMainThread& operator=(const QtMainThread&) = delete;

  void post(Task task) override;
  TimerId startTimer(double seconds, bool repeats, TimerMode mode, Task task) override;
  void stopTimer(TimerId id) override;
  double now() const override;
  void enterModal() override;
  void leaveModal() override;
  bool inModal() const override { return modalDepth_ > 0; }
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

 private:
  struct Timer {
    double due;
    double interval;
    bool repeats;
    TimerMode mode;
    Task task;
  };
  bool modeMatches(TimerMode mode) const { return (mode == TimerMode::Modal) == inModal(); }
  // Fires every timer that is due and may fire now, each once, then re-arms.
  void fireDue();
  // Arms the QTimer for the earliest timer that may fire in the current mode.
  void rearm();

  const std::thread::id owner_;
  const std::chrono::steady_clock::time_point epoch_;
  std::unique_ptr<QObject> receiver_;  // posted tasks are delivered to it
  QTimer* wake_;                       // child of receiver_
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  int modalDepth_ = 0;
};

}  // namespace tandel
