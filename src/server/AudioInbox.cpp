#include "server/AudioInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tandel {
namespace asio = boost::asio;

namespace {
int makeEventFd() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}
}  // namespace

AudioInbox::AudioInbox(asio::io_context& io, Handler handler)
    : io_(io), handler_(std::move(handler)), eventFd_(makeEventFd()), event_(io, eventFd_) {}

AudioInbox::~AudioInbox() {
  // The descriptor owns the eventfd and closes it.
  boost::system::error_code ignored;
  event_.close(ignored);
  Entry* entry = nullptr;
  while (overflow_.pop(entry)) delete entry;
  Waiting* waiting = nullptr;
  while (tasks_.pop(waiting)) delete waiting;
}

void AudioInbox::start() { wait(); }

void AudioInbox::push(AudioChunk chunk, std::size_t cycles) {
  const std::uint64_t number = pushed_.fetch_add(1, std::memory_order_acq_rel);
  bool queued = false;
  if (!pushing_.exchange(true, std::memory_order_acquire)) {
    queued = ring_.push(Entry{chunk, cycles, number});
    pushing_.store(false, std::memory_order_release);
  }
  if (!queued) {
    // Another thread is pushing (the ring has one writer), or the server's queue is
    // kCapacity chunks behind. The server takes the older of the two queues' fronts.
    overflow_.push(new Entry{std::move(chunk), cycles, number});
  }
  wake();
}

void AudioInbox::post(Task task) {
  // Tasks are taken out in the order they were queued. Of two threads posting at
  // once the later may have read the smaller mark; its task then also runs after
  // the chunks pushed meanwhile, which were as early as its post.
  tasks_.push(new Waiting{pushed_.load(std::memory_order_acquire), std::move(task)});
  asio::post(io_, [this] { drain(); });
}

void AudioInbox::wake() {
  // Wake the server's queue unless it was woken and has not looked yet; it clears
  // the flag before it looks, so a chunk pushed after that wakes it again.
  if (!signalled_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
  }
}

void AudioInbox::wait() {
  event_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;  // closed
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(eventFd_, &count, sizeof count);
    signalled_.exchange(false, std::memory_order_acq_rel);
    // Waiting again first: a handler that throws leaves the inbox listening.
    wait();
    drain();
  });
}

void AudioInbox::drain() {
  for (;;) {
    // Chunks pushed after the oldest waiting task wait for it. With no task waiting,
    // the chunks pushed so far go: a task posted from now on has a later mark, and a
    // chunk pushed from now on wakes the queue again.
    // The count is read before the tasks are looked at: a task posted before the
    // pushes it counts is then in sight. A handler that throws leaves the task at
    // the front for the next turn.
    const std::uint64_t pushed = pushed_.load(std::memory_order_acquire);
    Waiting* waiting = taskFront_.peek(tasks_);
    take(waiting ? waiting->mark : pushed);
    if (!waiting) return;
    const std::unique_ptr<Waiting> due = std::move(taskFront_.item);
    due->task();
  }
}

void AudioInbox::take(std::uint64_t upTo) {
  for (;;) {
    // The ring and the overflow each hold chunks in push order; the older of their
    // fronts goes first.
    const Entry* fromRing = ring_.read_available() > 0 ? &ring_.front() : nullptr;
    const Entry* fromOverflow = overflowFront_.peek(overflow_);
    Entry entry;
    if (fromOverflow && fromOverflow->number < upTo && (!fromRing || fromOverflow->number < fromRing->number)) {
      entry = std::move(*overflowFront_.item);
      overflowFront_.item.reset();
    } else {
      if (!fromRing || fromRing->number >= upTo) return;
      entry = std::move(ring_.front());
      ring_.pop();
    }
    handler_(std::move(entry.chunk), entry.cycles);
  }
}

}  // namespace tandel
