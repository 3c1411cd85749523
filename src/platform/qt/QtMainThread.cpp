#include "platform/qt/QtMainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tandel {

namespace {

// Qt orders a posted event before its delivery with locks inside Qt Core, which
// ThreadSanitizer cannot see in the uninstrumented library; under it, the poster
// releases the event and the receiver acquires it. Nothing otherwise.
void handingOver(QEvent* event) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(event);
#else
  (void)event;
#endif
}
void takingOver(QEvent* event) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(event);
#else
  (void)event;
#endif
}

// A posted task, delivered as an event to the main thread's receiver.
class TaskEvent : public QEvent {
 public:
  static Type kind() {
    static const Type registered = Type(QEvent::registerEventType());
    return registered;
  }
  explicit TaskEvent(MainThread::Task t) : QEvent(kind()), task(std::move(t)) {}
  MainThread::Task task;
};

class TaskReceiver : public QObject {
 public:
  bool event(QEvent* event) override {
    takingOver(event);
    if (event->type() != TaskEvent::kind()) return QObject::event(event);
    static_cast<TaskEvent*>(event)->task();
    return true;
  }
};

}  // namespace

QtMainThread::QtMainThread()
    : owner_(std::this_thread::get_id()),
      epoch_(std::chrono::steady_clock::now()),
      receiver_(std::make_unique<TaskReceiver>()),
      wake_(new QTimer(receiver_.get())) {
  wake_->setSingleShot(true);
  wake_->setTimerType(Qt::PreciseTimer);
  QObject::connect(wake_, &QTimer::timeout, receiver_.get(), [this] { fireDue(); });
}

QtMainThread::~QtMainThread() = default;

double QtMainThread::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void QtMainThread::post(Task task) {
  // QCoreApplication::postEvent: thread-safe, and events of one priority to one
  // receiver are delivered in the order posted. Qt owns the event from here.
  auto* event = new TaskEvent(std::move(task));
  handingOver(event);
  QCoreApplication::postEvent(receiver_.get(), event);
}

MainThread::TimerId QtMainThread::startTimer(double seconds, bool repeats, TimerMode mode, Task task) {
  if (!(seconds > 0)) seconds = 0;
  const TimerId id = nextId_++;
  timers_[id] = Timer{now() + seconds, seconds, repeats, mode, std::move(task)};
  rearm();
  return id;
}

void QtMainThread::stopTimer(TimerId id) {
  if (timers_.erase(id) > 0) rearm();
}

void QtMainThread::enterModal() {
  ++modalDepth_;
  rearm();
}

void QtMainThread::leaveModal() {
  if (modalDepth_ > 0) --modalDepth_;
  rearm();
}

void QtMainThread::fireDue() {
  const double t = now();
  std::vector<std::pair<double, TimerId>> due;
  for (const auto& [id, timer] : timers_) {
    if (modeMatches(timer.mode) && timer.due <= t) due.emplace_back(timer.due, id);
  }
  std::sort(due.begin(), due.end());

  // A task may stop or start timers, or run a nested modal loop that fires timers
  // of its own; look each one up again and keep no iterator across a task.
  for (const auto& entry : due) {
    auto it = timers_.find(entry.second);
    if (it == timers_.end() || !modeMatches(it->second.mode) || it->second.due > t) continue;
    Task task = it->second.task;
    if (it->second.repeats) {
      // An overdue repeating timer fires once and keeps its phase.
      const double interval = it->second.interval > 0 ? it->second.interval : 1e-3;
      const double missed = std::floor((t - it->second.due) / interval) + 1;
      it->second.due += missed * interval;
    } else {
      timers_.erase(it);
    }
    task();
  }
  rearm();
}

void QtMainThread::rearm() {
  double next = std::numeric_limits<double>::max();
  for (const auto& [id, timer] : timers_) {
    if (modeMatches(timer.mode)) next = std::min(next, timer.due);
  }
  if (next == std::numeric_limits<double>::max()) {
    wake_->stop();
    return;
  }
  // Whole milliseconds, rounded up: an early wake finds nothing due and re-arms.
  const double waitMs = std::ceil(std::max(0.0, next - now()) * 1000.0);
  wake_->start(static_cast<int>(std::min(waitMs, double(std::numeric_limits<int>::max()))));
}

}  // namespace tandel
