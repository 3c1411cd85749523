// A host page for the end-to-end run of the program: connects to the agent over a
// WebSocket with the given Origin, sends each line of standard input as one text
// message, and writes each text message it receives as one line on standard output.
// Audio frames are reported as "audio <bytes>" for the first one and every 100th.
// Ends when standard input ends or the agent closes the connection.
//
//   tandel_e2e_page <origin> <port> <connect-seconds>

#include <boost/asio.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "support/PageClient.h"

namespace asio = boost::asio;
using tandel::test::PageClient;

namespace {

// Writes each message the agent sends; ends standard input's reading when the
// connection ends.
asio::awaitable<void> readMessages(PageClient& page, asio::posix::stream_descriptor& input) {
  long audioFrames = 0;
  for (;;) {
    const PageClient::Message message = co_await page.asyncRead();
    if (message.error) {
      std::cout << "closed " << message.error.message() << std::endl;
      input.close();
      co_return;
    }
    if (message.text) std::cout << message.bytes << std::endl;
    else if (audioFrames++ % 100 == 0)
      std::cout << "audio " << message.bytes.size() << " (frame " << audioFrames << ")" << std::endl;
  }
}

// Sends each line of standard input; one write at a time: the next line is read
// when this one is sent. At its end the socket is dropped without a close frame.
asio::awaitable<void> sendLines(PageClient& page, asio::posix::stream_descriptor& input) {
  asio::streambuf line;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, line, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) {
      boost::system::error_code ignored;
      page.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      page.socket().close(ignored);
      co_return;
    }
    std::string outgoing(asio::buffers_begin(line.data()), asio::buffers_begin(line.data()) + n - 1);
    line.consume(n);
    if (outgoing.empty()) continue;
    try {
      co_await page.asyncSend(std::move(outgoing));
    } catch (const boost::system::system_error& e) {
      std::cout << "send failed " << e.code().message() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tandel_e2e_page <origin> <port> <connect-seconds>\n";
    return 2;
  }
  tandel::test::PageOptions options;
  options.origin = argv[1];
  options.connectSeconds = std::atof(argv[3]);
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));

  asio::io_context io;
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  int status = 0;
  std::unique_ptr<PageClient> page;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          page = co_await PageClient::open(port, options);
        } catch (const boost::system::system_error& e) {
          std::cout << "connect failed " << e.code().message() << std::endl;
          status = 1;
          co_return;
        }
        std::cout << "connected" << std::endl;
        asio::co_spawn(io, readMessages(*page, input), asio::detached);
        co_await sendLines(*page, input);
      },
      asio::detached);
  io.run();
  return status;
}
