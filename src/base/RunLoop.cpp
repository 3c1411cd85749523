#include "base/RunLoop.h"

#include <limits>

namespace tandel {

RunLoop::RunLoop() : owner_(std::this_thread::get_id()), epoch_(std::chrono::steady_clock::now()) {}

double RunLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

MainThread::TimerId RunLoop::startTimer(double seconds, bool repeats, TimerMode mode, Task task) {
  TimerId id = nextId_++;
  timers_[id] = Timer{now() + seconds, seconds, repeats, mode, std::move(task)};
  return id;
}

void RunLoop::stopTimer(TimerId id) { timers_.erase(id); }

void RunLoop::quit() {
  // Notified under the lock: once run() sees quit_ it may return and its owner
  // destroy the loop, which must not happen while this thread still uses wake_.
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_one();
}

double RunLoop::runDue() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) {
      task();
      continue;
    }
    // One due timer whose mode matches the current run, earliest first.
    const double t = now();
    auto best = timers_.end();
    double next = std::numeric_limits<double>::max();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      bool matches = (it->second.mode == TimerMode::Ordinary) != inModal();
      if (!matches) continue;
      if (it->second.due <= t && (best == timers_.end() || it->second.due < best->second.due)) best = it;
      next = std::min(next, it->second.due);
    }
    if (best == timers_.end()) return next;
    Task fire = best->second.task;
    if (best->second.repeats) {
      double interval = best->second.interval > 0 ? best->second.interval : 1e-3;
      while (best->second.due <= t) best->second.due += interval;
    } else {
      timers_.erase(best);
    }
    fire();
  }
}

void RunLoop::waitUntil(double when, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  double wait = when - now();
  if (wait > 3600) wait = 3600;
  if (wait <= 0) return;
  wake_.wait_for(lock, std::chrono::duration<double>(wait), [&] { return quit_ || !tasks_.empty() || stop(); });
}

void RunLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return;
    }
    double next = runDue();
    waitUntil(next, [] { return false; });
  }
}

void RunLoop::runModal(const std::function<bool()>& done) {
  enterModal();
  for (;;) {
    double next = runDue();
    if (done()) break;
    {
      std::lock_guard lock(mutex_);
      if (quit_) break;
    }
    waitUntil(std::min(next, now() + 0.05), done);
  }
  leaveModal();
}

}  // namespace tandel
