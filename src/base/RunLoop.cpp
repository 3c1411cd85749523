/*
 * Posted tasks and timer expiries all arrive as handlers of one io_context, so they run one after
 * another on the thread inside run(). startTimer() puts a timer in timers_, which keeps it alive,
 * and wait() arms it; the handler looks the id up there before it runs the task. Dropping that
 * entry is what ends a timer.
 */
#include "base/RunLoop.h"

#include <boost/asio/post.hpp>

namespace tandel {

struct RunLoop::Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration interval{};
  bool repeats = false;
  Task task;
};

RunLoop::RunLoop()
    : work_(io_.get_executor()), owner_(std::this_thread::get_id()), epoch_(std::chrono::steady_clock::now()) {}

RunLoop::~RunLoop() = default;

double RunLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void RunLoop::post(Task task) { boost::asio::post(io_, std::move(task)); }

MainThread::TimerId RunLoop::startTimer(double seconds, bool repeats, Task task) {
  if (!(seconds > 0)) seconds = 0;
  auto timer = std::make_shared<Timer>(io_);
  timer->interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // A repeating timer of no interval fires once a millisecond.
  if (repeats && timer->interval <= std::chrono::steady_clock::duration::zero()) timer->interval = std::chrono::milliseconds(1);
  timer->repeats = repeats;
  timer->task = std::move(task);
  // The first wait uses `seconds` itself, so a repeating timer of 0 first fires at once and then
  // every millisecond.
  timer->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  const TimerId id = nextId_++;
  timers_.emplace(id, timer);
  wait(id, timer);
  return id;
}

void RunLoop::wait(TimerId id, const std::shared_ptr<Timer>& timer) {
  std::weak_ptr<Timer> weak = timer;
  timer->timer.async_wait([this, id, weak](const boost::system::error_code& error) {
    auto timer = weak.lock();
    if (error || !timer) return;
    auto found = timers_.find(id);
    // A wait that had already expired when stopTimer() ran can still arrive without an error; the
    // missing entry stops it here.
    if (found == timers_.end() || found->second != timer) return;
    if (timer->repeats) {
      // An overdue timer fires once and keeps its phase.
      auto next = timer->timer.expiry() + timer->interval;
      // With an interval of 1 s, an expiry at 10 and the clock at 12.5, next goes 11, 12, 13: one
      // firing now, the following one at 13.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += timer->interval;
      timer->timer.expires_at(next);
      wait(id, timer);
    } else {
      timers_.erase(found);
    }
    // Held here: the task may stop its own timer.
    timer->task();
  });
}

void RunLoop::stopTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  found->second->timer.cancel();
  timers_.erase(found);
}

void RunLoop::run() {
  owner_ = std::this_thread::get_id();
  io_.run();
}

// A stopped context stays stopped, so a run() that comes after quit() returns at once.
void RunLoop::quit() { io_.stop(); }

}  // namespace tandel
