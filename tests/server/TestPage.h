#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FreeLoopbackPort.h"

namespace tandel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs one asynchronous operation on `io` until it completes or `seconds` of real
// time pass; on time-out the socket is closed so that the operation ends.
template <typename Start>
bool runWithDeadline(asio::io_context& io, tcp::socket& socket, double seconds, Start start) {
  bool done = false;
  io.restart();
  start(done);
  io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  if (!done) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  return done;
}

// One host page: a WebSocket client over loopback, driven from the test's thread.
// Every blocking step gives up after a deadline, so that a fault fails the test
// instead of hanging it.
class TestPage {
 public:
  struct Message {
    boost::system::error_code error;  // set: the read failed (closed, reset, time-out)
    bool text = false;
    std::string bytes;
  };

  static constexpr const char* kAllowedOrigin = "https://host.example";

  // Connects and upgrades with the given Origin; a small receive buffer (bytes) lets
  // a test stall the server's writes quickly. nullptr if the upgrade fails.
  static std::unique_ptr<TestPage> connect(std::uint16_t port, std::string origin = kAllowedOrigin,
                                           int receiveBuffer = 0) {
    auto page = std::unique_ptr<TestPage>(new TestPage());
    auto& socket = page->ws_.next_layer();
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return nullptr;
    page->ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    page->ws_.read_message_max(0);
    page->ws_.control_callback([raw = page.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++raw->pongs_;
    });
    bool ok = false;
    runWithDeadline(page->io_, socket, 10.0, [&](bool& done) {
      page->ws_.async_handshake("127.0.0.1", "/", [&](const boost::system::error_code& e) {
        ok = !e;
        done = true;
      });
    });
    if (!ok) return nullptr;
    return page;
  }

  bool sendText(const std::string& text) { return write(text, false); }
  bool sendBinary(const std::string& bytes) { return write(bytes, true); }

  Message read(double seconds = 10.0) {
    Message message;
    beast::flat_buffer buffer;
    bool finished = runWithDeadline(io_, ws_.next_layer(), seconds, [&](bool& done) {
      ws_.async_read(buffer, [&](const boost::system::error_code& e, std::size_t) {
        message.error = e;
        done = true;
      });
    });
    if (!finished) message.error = asio::error::timed_out;
    if (!message.error) {
      message.text = ws_.got_text();
      message.bytes = beast::buffers_to_string(buffer.data());
    }
    return message;
  }

  // Sends a ping. The pongs that come back are counted while messages are read.
  bool ping() {
    bool ok = false;
    runWithDeadline(io_, ws_.next_layer(), 10.0, [&](bool& done) {
      ws_.async_ping({}, [&](const boost::system::error_code& e) {
        ok = !e;
        done = true;
      });
    });
    return ok;
  }
  int pongs() const { return pongs_; }

  // Sends a close frame and waits for the server to end the connection.
  void close() {
    runWithDeadline(io_, ws_.next_layer(), 10.0, [&](bool& done) {
      ws_.async_close(websocket::close_code::normal, [&](const boost::system::error_code&) { done = true; });
    });
  }

  // Drops the socket without a close frame (a crashed tab, a lost network).
  void abort() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  TestPage() : ws_(io_) {}

  bool write(const std::string& bytes, bool binary) {
    bool ok = false;
    ws_.binary(binary);
    runWithDeadline(io_, ws_.next_layer(), 10.0, [&](bool& done) {
      ws_.async_write(asio::buffer(bytes), [&](const boost::system::error_code& e, std::size_t) {
        ok = !e;
        done = true;
      });
    });
    return ok;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  int pongs_ = 0;
};

// A raw upgrade request with exactly the given extra header lines (names and order
// as written); returns the HTTP status of the answer, or 0 if none came. The socket
// closes on return.
inline int rawUpgrade(std::uint16_t port, const std::vector<std::string>& headerLines) {
  asio::io_context io;
  auto socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code ec;
  socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 0;
  std::string request =
      "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& line : headerLines) request += line + "\r\n";
  request += "\r\n";
  asio::write(*socket, asio::buffer(request), ec);
  if (ec) return 0;
  asio::streambuf response;
  int status = 0;
  runWithDeadline(io, *socket, 10.0, [&](bool& done) {
    asio::async_read_until(*socket, response, "\r\n\r\n", [&](const boost::system::error_code& e, std::size_t) {
      if (!e) {
        std::string head(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
        if (head.rfind("HTTP/1.1 ", 0) == 0) status = std::stoi(head.substr(9, 3));
      }
      done = true;
    });
  });
  return status;
}

}  // namespace tandel::test
