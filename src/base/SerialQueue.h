#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tandel {

// A named thread that runs tasks one at a time in the order posted.
class SerialQueue {
 public:
  using Task = std::function<void()>;

  // `name` is the thread's name (at most 15 characters, as Linux allows).
  explicit SerialQueue(std::string name);
  ~SerialQueue();  // runs what is queued, then joins

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);
  // Runs `task` on the queue and waits for it; must not be called from the queue.
  void sync(const Task& task);
  bool isCurrent() const;
  const std::string& name() const { return name_; }

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandel
