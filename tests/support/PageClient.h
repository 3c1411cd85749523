#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/PageOptions.h"

namespace tandel::test {

// A host page for tests and benchmarks: a real WebSocket client over loopback that
// upgrades with an Origin header, as a browser tab does.
//
// Made with a port, it runs on a thread of its own and its calls block the caller
// (each gives up after a deadline, so that a fault fails instead of hanging). It
// reads every message as it comes and keeps them (texts whole, the first and the
// latest binary messages), or, with readAll off, reads only when read() asks, so
// that a test can stall the server's writes.
//
// Made with open() from a coroutine, it lives on the caller's io_context, where many
// pages can share one thread, and is driven with the async* calls.
class PageClient {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  using Options = PageOptions;

  struct Message {
    boost::system::error_code error;  // set: the read failed (closed, reset, time-out)
    bool text = false;
    std::string bytes;
    Clock::time_point at;  // when it was read
  };

  struct Text {
    boost::json::object body;
    Clock::time_point at;
  };

  // On a thread of its own: connects and upgrades; throws std::runtime_error with
  // the reason when it cannot.
  explicit PageClient(std::uint16_t port, const std::string& origin = "http://pages.test");
  PageClient(std::uint16_t port, Options options);
  // The same, or nullptr when it cannot connect and upgrade.
  static std::unique_ptr<PageClient> connect(std::uint16_t port, Options options);
  // On the caller's io_context, from a coroutine running there: connects and
  // upgrades within 10 s (after connectSeconds of retries), or throws.
  static boost::asio::awaitable<std::unique_ptr<PageClient>> open(std::uint16_t port, Options options = {});
  ~PageClient();

  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // ---- On its own thread; called from another. False (or an error) on failure.

  bool send(const boost::json::object& message);
  bool sendText(const std::string& text);
  bool sendBinary(const std::string& bytes);
  // Sends a ping; the pongs that come back are counted while messages are read.
  bool ping();
  int pongs() const { return pongs_.load(); }
  // Sends a close frame and waits for the server to end the connection, or with
  // `abrupt` drops the socket without one (a crashed tab, a lost network).
  void close(bool abrupt = false);
  void abort() { close(true); }

  // Without readAll: reads the next message, text or binary. On time-out the socket
  // is closed and the error is timed_out.
  Message read(double seconds = 10.0);

  // Without readAll: reads every message on the calling thread with blocking reads
  // (the quickest a page can take them), each kept or handed to the hooks as with
  // readAll, until the connection ends. Its own thread ends first: nothing can be
  // sent from here on.
  void readUntilClosed();

  // With readAll: the next text message not taken yet, waiting up to `seconds`;
  // nothing when none came in time or the connection ended first.
  std::optional<Text> nextText(double seconds);
  // What arrived so far.
  std::vector<boost::json::object> texts() const;
  std::size_t textCount() const;
  // The "type" of every text message, in order.
  std::vector<std::string> types() const;
  std::size_t binaryCount() const;
  std::size_t binaryBytes() const;
  // The first binary messages (up to 64 kept whole).
  std::vector<std::vector<std::uint8_t>> binaries() const;
  // The latest binary messages (up to 64), oldest first.
  std::vector<std::vector<std::uint8_t>> latestBinaries() const;
  bool closed() const;
  // Forgets what arrived so far.
  void clear();

  // When the latest send began.
  Clock::time_point lastSentAt() const;
  // With quick acknowledgement the page acknowledges every segment at once, as
  // browsers do not.
  void setQuickAck(bool on);

  // ---- On the caller's io_context (open()).

  boost::asio::awaitable<void> asyncSend(std::string text);
  boost::asio::awaitable<Message> asyncRead();
  // The next text message's "type" (its text to `body`); binary ones before it are
  // skipped.
  boost::asio::awaitable<std::string> asyncNextType(std::string* body = nullptr);
  boost::asio::awaitable<void> asyncClose();

  // ---- Either way.

  tcp::socket& socket() { return ws_.next_layer(); }
  std::uint16_t localPort() const;

 private:
  PageClient(std::unique_ptr<boost::asio::io_context> io, Options options);
  PageClient(const boost::asio::any_io_executor& executor, Options options);

  boost::asio::awaitable<void> upgrade(std::uint16_t port);
  boost::asio::awaitable<void> readEvery();
  void take(Clock::time_point at);
  void quickAck();
  // Runs `op` on the client's thread and waits; past `seconds` the socket is closed
  // so that it ends. False if it failed.
  bool run(std::function<boost::asio::awaitable<void>()> op, double seconds = 10.0);

  Options options_;
  std::unique_ptr<boost::asio::io_context> io_;  // its own, or none on the caller's
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
  std::atomic<int> pongs_{0};
  std::atomic<bool> quickAck_{false};
  std::atomic<bool> timedOut_{false};

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Text> texts_;
  std::size_t taken_ = 0;
  std::vector<std::vector<std::uint8_t>> binaries_;
  std::deque<std::vector<std::uint8_t>> latest_;
  std::size_t binaryCount_ = 0;
  std::size_t binaryBytes_ = 0;
  bool closed_ = false;
  Clock::time_point lastSentAt_;
};

}  // namespace tandel::test
