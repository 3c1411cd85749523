/*
 * Runs posted tasks and virtual-time timers on the test's thread. post() queues under the mutex
 * and wakes a waiting loop; the timers and now_ take no lock, so they belong to the owner thread
 * alone. Each run method drains through runUntilIdle(), which prefers posted tasks to due timers,
 * and differs only in how it waits or moves now_ in between.
 */
#include "support/EventLoop.h"

#include <chrono>
#include <limits>

namespace tandel::test {

using Clock = std::chrono::steady_clock;

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {}
EventLoop::~EventLoop() = default;

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
}

MainThread::TimerId EventLoop::startTimer(double seconds, bool repeats, Task task) {
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + seconds, seconds, repeats, std::move(task)};
  return id;
}

void EventLoop::stopTimer(TimerId id) { timers_.erase(id); }

bool EventLoop::runOne() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    // Taken out under the lock but run after it is released, as a task may itself call post().
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

bool EventLoop::fireOneDueTimer() {
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // The strict comparison lets the lower id, the timer started first, win when due times are
    // equal.
    if (it->second.due <= now_ &&
        (best == timers_.end() || it->second.due < best->second.due))
      best = it;
  }
  if (best == timers_.end()) return false;
  TimerId id = best->first;
  Task task = best->second.task;  // copy: the task may stop its own timer
  if (best->second.repeats) {
    // Missed periods collapse into one firing: due 1001 with interval 1 at time 1003.5 moves to
    // 1004. A zero interval would never get past now_, hence the 1 ms step.
    double interval = best->second.interval > 0 ? best->second.interval : 1e-3;
    while (best->second.due <= now_) best->second.due += interval;
  } else {
    timers_.erase(best);
  }
  (void)id;
  task();
  return true;
}

void EventLoop::runUntilIdle() {
  while (runOne() || fireOneDueTimer()) {
  }
}

bool EventLoop::waitForPost(double realSeconds) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, std::chrono::duration<double>(realSeconds), [this] { return !tasks_.empty(); });
}

bool EventLoop::runUntil(const std::function<bool()>& done, double realSeconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(realSeconds));
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Waits at most 50 ms at a time, so `done` is asked again even when it changes without a post.
    waitForPost(std::min(left, 0.05));
  }
}

void EventLoop::runFor(double realSeconds) {
  runUntil([] { return false; }, realSeconds);
}

double EventLoop::nextTimerDue() const {
  double best = -1;
  for (const auto& [id, t] : timers_)
    if (best < 0 || t.due < best) best = t.due;
  return best;
}

void EventLoop::advance(double seconds) {
  double end = now_ + seconds;
  runUntilIdle();
  for (;;) {
    double next = nextTimerDue();
    if (next < 0 || next > end) break;
    // An overdue timer must not turn the clock back.
    if (next > now_) now_ = next;
    runUntilIdle();
  }
  now_ = end;
  runUntilIdle();
}

bool EventLoop::runModal(const std::function<bool()>& done, double quietSeconds, double realSeconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(realSeconds));
  bool finished = false;
  for (;;) {
    runUntilIdle();
    if (done()) {
      finished = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    if (!waitForPost(quietSeconds)) {
      double next = nextTimerDue();
      // With now_ at 1000 and a timer due at 1050, one quiet wait sets now_ to 1050 and the next
      // round fires it.
      if (next >= 0 && next > now_) now_ = next;
    }
  }
  return finished;
}

}  // namespace tandel::test
