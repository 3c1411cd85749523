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
}

void AudioInbox::start() { wait(); }

void AudioInbox::push(AudioChunk chunk, std::size_t cycles) {
  Entry entry{std::move(chunk), cycles, pushed_.fetch_add(1, std::memory_order_acq_rel)};
  bool queued = false;
  if (!pushing_.exchange(true, std::memory_order_acquire)) {
    // While chunks wait in the overflow, later ones join them there.
    queued = overflowed_.load(std::memory_order_acquire) == 0 && ring_.push(entry);
    pushing_.store(false, std::memory_order_release);
  }
  if (!queued) {
    // Another thread is pushing (the ring has one writer), or the server's queue is
    // kCapacity chunks behind.
    std::lock_guard lock(mutex_);
    overflow_.push_back(std::move(entry));
    overflowed_.fetch_add(1, std::memory_order_release);
  }
  wake();
}

void AudioInbox::post(Task task) {
  {
    // The mark is read under the lock so that the tasks' marks grow in queue order.
    std::lock_guard lock(mutex_);
    tasks_.push_back(Waiting{pushed_.load(std::memory_order_acquire), std::move(task)});
  }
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
    // Only this thread takes tasks out, so the front stays until it does; a handler
    // that throws leaves the task waiting for the next turn.
    bool taskWaits = false;
    std::uint64_t upTo = 0;
    {
      std::lock_guard lock(mutex_);
      taskWaits = !tasks_.empty();
      upTo = taskWaits ? tasks_.front().mark : pushed_.load(std::memory_order_acquire);
    }
    take(upTo);
    if (!taskWaits) return;
    Task task;
    {
      std::lock_guard lock(mutex_);
      task = std::move(tasks_.front().task);
      tasks_.pop_front();
    }
    task();
  }
}

void AudioInbox::take(std::uint64_t upTo) {
  for (;;) {
    // The ring and the overflow each hold chunks in push order; the older of their
    // fronts goes first.
    const Entry* fromRing = ring_.read_available() > 0 ? &ring_.front() : nullptr;
    Entry entry;
    bool overflowFirst = false;
    if (overflowed_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(mutex_);
      overflowFirst = !overflow_.empty() && overflow_.front().number < upTo &&
                      (!fromRing || overflow_.front().number < fromRing->number);
      if (overflowFirst) {
        entry = std::move(overflow_.front());
        overflow_.pop_front();
        overflowed_.fetch_sub(1, std::memory_order_release);
      }
    }
    if (!overflowFirst) {
      if (!fromRing || fromRing->number >= upTo) return;
      entry = std::move(ring_.front());
      ring_.pop();
    }
    handler_(std::move(entry.chunk), entry.cycles);
  }
}

}  // namespace tandel
