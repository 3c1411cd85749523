#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/AudioBatch.h"

namespace tandel {

// The way captured audio reaches the server's queue from the thread that records
// it, which may be the sound server's real-time thread: a fixed ring that takes
// no lock and allocates nothing, and an eventfd that wakes the server's queue
// once per batch of pushes (one write(2) when the queue had nothing waiting).
//
// The server's other work that must keep its place among the batches (sends, a
// change of recipient) goes through post(): a task runs after every batch pushed
// before it was posted and before every batch pushed after. Tasks wait in the
// io_context's own queue, each with the count of pushes before it; while any
// waits, the wake-ups leave the batches to the tasks, each of which first hands on
// the batches pushed before it, and the last of which hands on the rest.
//
// One thread at a time pushes. A push that finds another push under way, or the
// ring full, waits in the io_context's queue like a task, so nothing pushed is lost
// or reordered; that is the one path of a push that allocates. The inbox itself
// takes no lock on either side.
class AudioInbox {
 public:
  // Runs on the io_context's thread for every batch pushed.
  using Handler = std::function<void(AudioBatch batch, std::size_t cycles)>;
  using Task = std::function<void()>;

  static constexpr std::size_t kCapacity = 256;

  // Throws std::system_error when no eventfd can be made.
  AudioInbox(boost::asio::io_context& io, Handler handler);
  ~AudioInbox();

  AudioInbox(const AudioInbox&) = delete;
  AudioInbox& operator=(const AudioInbox&) = delete;

  // Server's queue: waits for pushes from now on. Call once.
  void start();
  // The recording thread.
  void push(AudioBatch batch, std::size_t cycles);
  // Any thread: runs `task` on the server's queue, in order with the batches.
  void post(Task task);

 private:
  struct Entry {
    AudioBatch batch;
    std::size_t cycles = 1;
    std::uint64_t number = 0;  // pushes before this one
  };
  void wake();
  void wait();
  // Server's queue: hands on every batch pushed so far unless a task or an
  // overflowing batch waits, which then does.
  void drain();
  // Server's queue: hands on the ring's batches pushed before `upTo`, in push order.
  void take(std::uint64_t upTo);

  boost::asio::io_context& io_;
  const Handler handler_;
  boost::lockfree::spsc_queue<Entry, boost::lockfree::capacity<kCapacity>> ring_;
  std::atomic<bool> pushing_{false};    // a push into the ring is under way
  std::atomic<bool> signalled_{false};  // the eventfd was written and not yet read
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::size_t> waiting_{0};  // tasks and batches waiting in the io_context's queue
  int eventFd_ = -1;
  std::uint64_t count_ = 0;  // the eventfd's count, read and not used
  boost::asio::posix::stream_descriptor event_;
};

}  // namespace tandel
