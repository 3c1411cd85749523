#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandel::test {

// A host page for tests: a real WebSocket client over loopback with a thread of its
// own that collects every message the program sends it.
class PageClient {
 public:
  // Connects and completes the upgrade with the given Origin header; throws on failure.
  explicit PageClient(std::uint16_t port, const std::string& origin = "http://pages.test");
  ~PageClient();

  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  void send(const boost::json::object& message);
  void sendText(const std::string& text);
  // Closes the connection with a close frame (or drops it at once when `abrupt`).
  void close(bool abrupt = false);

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
  void clear();

 private:
  void readNext();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<boost::json::object> texts_;
  std::vector<std::vector<std::uint8_t>> binaries_;
  std::deque<std::vector<std::uint8_t>> latest_;
  std::size_t binaryCount_ = 0;
  std::size_t binaryBytes_ = 0;
  bool closed_ = false;
};

}  // namespace tandel::test
