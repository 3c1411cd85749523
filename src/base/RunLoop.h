#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/MainThread.h"

namespace tandel {

// The main loop of the program without a desktop shell: an Asio io_context run by
// the thread that calls run(), kept running by a work guard until quit(). Posted
// tasks are its handlers; each timer is a steady_timer.
class RunLoop : public MainThread {
 public:
  RunLoop();
  ~RunLoop() override;

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(Task task) override;
  TimerId startTimer(double seconds, bool repeats, Task task) override;
  void stopTimer(TimerId id) override;
  double now() const override;
  // The thread that constructed the loop, and from run() on, the one that runs it.
  bool isMainThread() const override { return std::this_thread::get_id() == owner_.load(); }

  // Runs until quit() (callable from any thread, also before run()).
  void run();
  void quit();

 private:
  struct Timer;
  void wait(TimerId id, const std::shared_ptr<Timer>& timer);

  // Declared first, so that it goes last, after the timers that use it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> owner_;
  const std::chrono::steady_clock::time_point epoch_;
  std::unordered_map<TimerId, std::shared_ptr<Timer>> timers_;  // main thread only
  TimerId nextId_ = 1;
};

}  // namespace tandel
