#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/AudioChunk.h"

namespace tandel {

// The way captured audio reaches the server's queue from the thread that records
// it, which may be the sound server's real-time thread: a fixed ring that takes
// no lock and allocates nothing, and an eventfd that wakes the server's queue
// once per batch of pushes (one write(2) when the queue had nothing waiting).
//
// One thread at a time pushes. A push that finds another push under way, or the
// ring full, goes through the io_context's own queue instead (which locks), so
// nothing pushed is lost or reordered.
//
// The server's queue takes the chunks in the order they were pushed, in its own
// time. A handler posted after a push sees that push handled first when it calls
// take(mark) with the mark() read as it was posted.
class AudioInbox {
 public:
  // Runs on the io_context's thread for every chunk pushed.
  using Handler = std::function<void(AudioChunk chunk, std::size_t cycles)>;

  static constexpr std::size_t kCapacity = 256;

  // Throws std::system_error when no eventfd can be made.
  AudioInbox(boost::asio::io_context& io, Handler handler);
  ~AudioInbox();

  AudioInbox(const AudioInbox&) = delete;
  AudioInbox& operator=(const AudioInbox&) = delete;

  // Server's queue: waits for pushes from now on. Call once.
  void start();
  // The recording thread.
  void push(AudioChunk chunk, std::size_t cycles);
  // Any thread: how many chunks have been pushed so far.
  std::uint64_t mark() const { return pushed_.load(std::memory_order_acquire); }
  // Server's queue: hands the handler every chunk waiting that was pushed before
  // `upTo` (a mark()), in order.
  void take(std::uint64_t upTo = UINT64_MAX);

 private:
  struct Entry {
    AudioChunk chunk;
    std::size_t cycles = 1;
    std::uint64_t number = 0;  // pushes before this one
  };

  void post(Entry entry);
  void wait();

  boost::asio::io_context& io_;
  const Handler handler_;
  boost::lockfree::spsc_queue<Entry, boost::lockfree::capacity<kCapacity>> ring_;
  std::atomic<bool> pushing_{false};   // a push is under way
  std::atomic<bool> signalled_{false}; // the eventfd was written and not yet read
  std::atomic<int> posted_{0};         // chunks waiting in the io_context's queue
  std::atomic<std::uint64_t> pushed_{0};
  int eventFd_ = -1;
  boost::asio::posix::stream_descriptor event_;
};

}  // namespace tandel
