#include "platform/qt/QtMainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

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
      receiver_(std::make_unique<TaskReceiver>()) {}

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

MainThread::TimerId QtMainThread::startTimer(double seconds, bool repeats, Task task) {
  if (!(seconds > 0)) seconds = 0;
  const TimerId id = nextId_++;
  auto* timer = new QTimer(receiver_.get());
  timer->setSingleShot(!repeats);
  timer->setTimerType(Qt::PreciseTimer);
  // Whole milliseconds, rounded up; a repeating timer of no interval fires once a
  // millisecond.
  const double ms = std::ceil(seconds * 1000.0);
  timer->setInterval(static_cast<int>(std::clamp(ms, repeats ? 1.0 : 0.0, double(std::numeric_limits<int>::max()))));
  QObject::connect(timer, &QTimer::timeout, receiver_.get(), [this, id, task = std::move(task)] {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    // Copied: the task may stop its own timer, which deletes the connection.
    const Task run = task;
    if (found->second->isSingleShot()) stopTimer(id);
    run();
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

void QtMainThread::stopTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  QTimer* timer = found->second;
  timers_.erase(found);
  timer->stop();
  // Later: this may run inside the timer's own signal.
  timer->deleteLater();
}

}  // namespace tandel
