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
  if (!pushing_.exchange(true, std::memory_order_acquire)) {
    const bool queued = posted_.load(std::memory_order_acquire) == 0 && ring_.push(entry);
    pushing_.store(false, std::memory_order_release);
    if (queued) {
      // Wake the server's queue unless it was woken and has not looked yet; it
      // clears the flag before it looks, so a chunk pushed after that wakes it again.
      if (!signalled_.exchange(true, std::memory_order_acq_rel)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
      }
      return;
    }
  }
  post(std::move(entry));
}

void AudioInbox::post(Entry entry) {
  // Another thread is pushing (the ring has one writer), or the server's queue is
  // kCapacity chunks behind. This chunk waits in the io_context's queue, behind
  // what the ring holds, and the chunks after it follow it there until it has been
  // handled: all keep their order.
  posted_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(io_, [this, entry = std::move(entry)]() mutable {
    struct Done {
      std::atomic<int>& posted;
      ~Done() { posted.fetch_sub(1, std::memory_order_release); }
    } done{posted_};
    take(entry.number);
    handler_(std::move(entry.chunk), entry.cycles);
  });
}

void AudioInbox::take(std::uint64_t upTo) {
  while (ring_.read_available() > 0 && ring_.front().number < upTo) {
    Entry entry = std::move(ring_.front());
    ring_.pop();
    handler_(std::move(entry.chunk), entry.cycles);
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
    take();
  });
}

}  // namespace tandel
