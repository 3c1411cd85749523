/*
 * Tasks become handlers of an io_context that a single thread runs from construction until the
 * destructor has let the queue drain.
 */
#include "base/SerialQueue.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "base/SystemLog.h"

namespace tandel {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    // Linux refuses a longer name outright, so it is cut to 15 bytes first.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    io_.run();
  });
}

SerialQueue::~SerialQueue() {
  // Without the guard the context runs out of work once the queued tasks have run.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(Task task) {
  boost::asio::post(io_, [this, task = std::move(task)] {
    // An exception that left the handler would leave io_.run() and end the program; caught here,
    // it costs only this task.
    try {
      task();
    } catch (const std::exception& e) {
      SystemLog::write("Tandel Host: task on " + name_ + " failed: " + e.what());
    }
  });
}

void SerialQueue::sync(const Task& task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace tandel
