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

// The counts are sequentially consistent: the server's queue reads the pushes
// before it looks for waiting work (drain()), and post() counts its task as waiting
// before it reads the pushes, so a task is seen by every drain that counts a push
// after it.

void AudioInbox::push(AudioBatch batch, std::size_t cycles) {
  const std::uint64_t number = pushed_.fetch_add(1);
  bool queued = false;
  if (!pushing_.exchange(true, std::memory_order_acquire)) {
    queued = ring_.push(Entry{batch, cycles, number});
    pushing_.store(false, std::memory_order_release);
  }
  if (queued) {
    wake();
    return;
  }
  // Another thread is pushing (the ring has one writer), or the server's queue is
  // kCapacity batches behind.
  waiting_.fetch_add(1);
  asio::post(io_, [this, batch = std::move(batch), cycles, number] {
    waiting_.fetch_sub(1);
    take(number);
    handler_(batch, cycles);
    drain();
  });
}

void AudioInbox::post(Task task) {
  waiting_.fetch_add(1);
  const std::uint64_t mark = pushed_.load();
  asio::post(io_, [this, mark, task = std::move(task)] {
    waiting_.fetch_sub(1);
    take(mark);
    task();
    drain();
  });
}

void AudioInbox::wake() {
  // Wake the server's queue unless it was woken and has not looked yet; it clears
  // the flag before it looks, so a batch pushed after that wakes it again.
  if (!signalled_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
  }
}

void AudioInbox::wait() {
  // A read rather than a wait for readiness: the reactor reads the eventfd when it
  // fires, and taking up the next read costs no change to its registration (a wait
  // would modify it each time).
  event_.async_read_some(asio::buffer(&count_, sizeof count_), [this](const boost::system::error_code& ec,
                                                                       std::size_t) {
    if (ec) return;  // closed
    signalled_.exchange(false, std::memory_order_acq_rel);
    // Waiting again first: a handler that throws leaves the inbox listening.
    wait();
    drain();
  });
}

void AudioInbox::drain() {
  // A task posted from now on has a later mark, and a batch pushed from now on
  // wakes the queue again.
  const std::uint64_t pushed = pushed_.load();
  if (waiting_.load() == 0) take(pushed);
}

void AudioInbox::take(std::uint64_t upTo) {
  // The ring holds the batches in push order, but for pushes that raced.
  while (ring_.read_available() > 0 && ring_.front().number < upTo) {
    Entry entry = std::move(ring_.front());
    ring_.pop();
    handler_(std::move(entry.batch), entry.cycles);
  }
}

}  // namespace tandel
