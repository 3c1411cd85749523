#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tandel {

// A named thread that runs tasks one at a time in the order posted: an Asio
// io_context run by that thread, kept running by a work guard.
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
  std::string name_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace tandel
