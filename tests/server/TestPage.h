#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/FreeLoopbackPort.h"
#include "support/PageClient.h"

namespace tandel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs one asynchronous operation on `io` until it completes or `seconds` of real
// time pass; on time-out the socket is closed so that the operation ends (for the
// raw upgrade below).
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

// The host pages of the server's tests: the shared page client, reading only when
// the test asks, so that a page that reads nothing stalls the server's writes.
struct TestPage {
  using Message = PageClient::Message;

  static constexpr const char* kAllowedOrigin = "https://host.example";

  // Connects and upgrades with the given Origin; a small receive buffer (bytes) lets
  // a test stall the server's writes quickly. nullptr if the upgrade fails.
  static std::unique_ptr<PageClient> connect(std::uint16_t port, std::string origin = kAllowedOrigin,
                                             int receiveBuffer = 0) {
    PageOptions options;
    options.origin = std::move(origin);
    options.receiveBuffer = receiveBuffer;
    options.readAll = false;
    return PageClient::connect(port, std::move(options));
  }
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
