// The bytes a page sends before and during the upgrade, over a real socket to a
// page connection: the HTTP request, the first Origin header and its test, and
// whatever follows the request. Each input is one connection, which ends when the
// input does.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/WebSocketConnection.h"

using tandel::WebSocketConnection;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Within one socket buffer, so the whole input is written before the connection runs.
  if (size > 65536) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (std::size_t written = 0; written < size;) {
    ssize_t n = ::send(fds[1], data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  bool ended = false;
  {
    auto connection = std::make_shared<WebSocketConnection>(
        std::move(socket), [](const std::string& origin) { return origin == "https://host.example"; },
        std::chrono::seconds(2));
    std::weak_ptr<WebSocketConnection> weak = connection;
    connection->start(
        [weak] {
          // Open: read what follows the request, as the server does, until it ends.
          auto open = weak.lock();
          if (!open) return;
          auto next = std::make_shared<WebSocketConnection::ReceiveHandler>();
          *next = [weak, next](const boost::system::error_code& error, bool, std::string) {
            auto c = weak.lock();
            if (!c) return;
            if (error) {
              c->cancel();
              *next = nullptr;  // breaks the handler's cycle
              return;
            }
            c->receive(*next);
          };
          open->receive(*next);
        },
        [&ended] { ended = true; });
    // The handshake's deadline stays armed after the end; stop at the end.
    while (!ended && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    connection->cancel();
    io.restart();
    io.poll();
  }
  ::close(fds[1]);
  return 0;
}
