#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/MainThread.h"

namespace tandel::test {

// The main thread of a test: the thread that constructs it. Tasks posted from any
// thread are queued; the test runs them with the run* calls. Time is virtual and
// moves only through advance() (or the auto-advance of runModal), so a 50-second
// time-out is not waited for. The timers are a table of due times on that clock.
class EventLoop : public MainThread {
 public:
  EventLoop();
  ~EventLoop() override;

  void post(Task task) override;
  TimerId startTimer(double seconds, bool repeats, Task task) override;
  void stopTimer(TimerId id) override;
  double now() const override { return now_; }
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs posted tasks and due timers until nothing is left to run now.
  void runUntilIdle();
  // Runs tasks as they arrive (from other threads too) until `done` holds or
  // `realSeconds` of real time pass. Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, double realSeconds = 10.0);
  // Runs tasks as they arrive for `realSeconds` of real time.
  void runFor(double realSeconds);
  // Moves virtual time forward by `seconds`, firing timers in their order and
  // running the tasks they post.
  void advance(double seconds);
  // A nested run, as a task that holds the main thread in a loop of its own would
  // have: runs tasks until `done` holds; when nothing has arrived for `quietSeconds`
  // of real time, virtual time jumps to the next timer. Gives up after `realSeconds`.
  bool runModal(const std::function<bool()>& done, double quietSeconds = 0.02, double realSeconds = 20.0);

  // Virtual time of the next timer; negative if none.
  double nextTimerDue() const;
  std::size_t timerCount() const { return timers_.size(); }

 private:
  struct Timer {
    double due;
    double interval;
    bool repeats;
    Task task;
  };
  bool runOne();               // one posted task; false if none
  bool fireOneDueTimer();      // the earliest due timer; false if none
  bool waitForPost(double realSeconds);

  std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  double now_ = 1000.0;
};

}  // namespace tandel::test
