#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/MainThread.h"

class QObject;
class QTimer;

namespace tandel {

// The main thread on Qt's GUI event loop. Posted tasks are Qt posted events to an
// object of the GUI thread, so they run in order from the loop of QApplication::exec()
// and from every nested loop (an open menu). Each timer is a QTimer of that object,
// kept by id so that it can be stopped.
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
  TimerId startTimer(double seconds, bool repeats, Task task) override;
  void stopTimer(TimerId id) override;
  double now() const override;
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

 private:
  const std::thread::id owner_;
  const std::chrono::steady_clock::time_point epoch_;
  std::unique_ptr<QObject> receiver_;  // posted tasks are delivered to it; the timers are its children
  std::unordered_map<TimerId, QTimer*> timers_;
  TimerId nextId_ = 1;
};

}  // namespace tandel
