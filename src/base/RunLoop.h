#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/MainThread.h"

namespace tandel {

// A main loop of our own in real time, for the program without a desktop shell:
// tasks posted from any thread and timers, run on the thread that calls run().
class RunLoop : public MainThread {
 public:
  RunLoop();

  void post(Task task) override;
  TimerId startTimer(double seconds, bool repeats, TimerMode mode, Task task) override;
  void stopTimer(TimerId id) override;
  double now() const override;
  void enterModal() override { ++modalDepth_; }
  void leaveModal() override { --modalDepth_; }
  bool inModal() const override { return modalDepth_ > 0; }
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs until quit() (callable from any thread).
  void run();
  void quit();
  // A nested run until `done` holds, as a modal run.
  void runModal(const std::function<bool()>& done);

 private:
  struct Timer {
    double due;
    double interval;
    bool repeats;
    TimerMode mode;
    Task task;
  };
  // Runs what is due; returns the time of the next timer that may fire (or a large value).
  double runDue();
  void waitUntil(double when, const std::function<bool()>& stop);

  std::thread::id owner_;
  std::chrono::steady_clock::time_point epoch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  std::map<TimerId, Timer> timers_;  // main thread only
  TimerId nextId_ = 1;
  int modalDepth_ = 0;
};

}  // namespace tandel
