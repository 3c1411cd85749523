#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/AudioChunk.h"

namespace tandel {

// The way captured audio reaches the server's queue from the thread that records
// it, which may be the sound server's real-time thread: a fixed ring that takes
// no lock and allocates nothing, and an eventfd that wakes the server's queue
// once per batch of pushes (one write(2) when the queue had nothing waiting).
//
// The server's other work that must keep its place among the chunks (sends, a
// change of recipient) goes through post(): a task runs after every chunk pushed
// before it was posted and before every chunk pushed after. The inbox hands both
// out in that order, from its wake-up and from the task's own turn alike.
//
// One thread at a time pushes. A push that finds another push under way, or the
// ring full, waits in an overflow instead, so nothing pushed is lost or reordered:
// a lock-free queue that allocates, the one path of a push that does. Tasks wait in
// another lock-free queue; the server's queue takes no lock to take either out.
class AudioInbox {
 public:
  // Runs on the io_context's thread for every chunk pushed.
  using Handler = std::function<void(AudioChunk chunk, std::size_t cycles)>;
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
  void push(AudioChunk chunk, std::size_t cycles);
  // Any thread: runs `task` on the server's queue, in order with the chunks.
  void post(Task task);

 private:
  struct Entry {
    AudioChunk chunk;
    std::size_t cycles = 1;
    std::uint64_t number = 0;  // pushes before this one
  };
  struct Waiting {
    std::uint64_t mark = 0;  // pushes before the task was posted
    Task task;
  };
  // Server's queue: the front of a lock-free queue, taken out to be looked at.
  template <typename T>
  struct Front {
    std::unique_ptr<T> item;
    T* peek(boost::lockfree::queue<T*>& queue) {
      T* next = nullptr;
      if (!item && queue.pop(next)) item.reset(next);
      return item.get();
    }
  };

  void wake();
  void wait();
  // Server's queue: hands on the chunks and runs the tasks that are due, in order.
  void drain();
  // Server's queue: hands on every chunk pushed before `upTo`, in push order.
  void take(std::uint64_t upTo);

  boost::asio::io_context& io_;
  const Handler handler_;
  boost::lockfree::spsc_queue<Entry, boost::lockfree::capacity<kCapacity>> ring_;
  std::atomic<bool> pushing_{false};    // a push into the ring is under way
  std::atomic<bool> signalled_{false};  // the eventfd was written and not yet read
  std::atomic<std::uint64_t> pushed_{0};
  // Both in the order they were queued; owned, deleted by the server's queue.
  boost::lockfree::queue<Entry*> overflow_{kCapacity};
  boost::lockfree::queue<Waiting*> tasks_{64};
  Front<Entry> overflowFront_;
  Front<Waiting> taskFront_;
  int eventFd_ = -1;
  boost::asio::posix::stream_descriptor event_;
};

}  // namespace tandel
