// A host page for the end-to-end run of the program: connects to the agent over a
// WebSocket with the given Origin, sends each line of standard input as one text
// message, and writes each text message it receives as one line on standard output.
// Audio frames are reported as "audio <bytes>" for the first one and every 100th.
// Ends when standard input ends or the agent closes the connection.
//
//   tandel_e2e_page <origin> <port> <connect-seconds>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Page {
 public:
  Page(asio::io_context& io, websocket::stream<tcp::socket> ws)
      : ws_(std::move(ws)), input_(io, ::dup(STDIN_FILENO)) {}

  void run() {
    readMessage();
    readLine();
  }

 private:
  void readMessage() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t bytes) {
      if (ec) {
        std::cout << "closed " << ec.message() << std::endl;
        input_.close();
        return;
      }
      if (ws_.got_text()) {
        std::cout << beast::buffers_to_string(buffer_.data()) << std::endl;
      } else if (audioFrames_++ % 100 == 0) {
        std::cout << "audio " << bytes << " (frame " << audioFrames_ << ")" << std::endl;
      }
      buffer_.consume(buffer_.size());
      readMessage();
    });
  }

  void readLine() {
    asio::async_read_until(input_, line_, '\n', [this](beast::error_code ec, std::size_t n) {
      if (ec) {
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
        return;
      }
      outgoing_.assign(asio::buffers_begin(line_.data()), asio::buffers_begin(line_.data()) + n - 1);
      line_.consume(n);
      if (outgoing_.empty()) {
        readLine();
        return;
      }
      // One write at a time: the next line is read when this one is sent.
      ws_.text(true);
      ws_.async_write(asio::buffer(outgoing_), [this](beast::error_code wec, std::size_t) {
        if (wec) std::cout << "send failed " << wec.message() << std::endl;
        readLine();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  asio::posix::stream_descriptor input_;
  beast::flat_buffer buffer_;
  asio::streambuf line_;
  std::string outgoing_;
  long audioFrames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tandel_e2e_page <origin> <port> <connect-seconds>\n";
    return 2;
  }
  const std::string origin = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));

  asio::io_context io;
  for (;;) {
    websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) {
      ws.set_option(websocket::stream_base::decorator(
          [&origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    }
    if (!ec) {
      std::cout << "connected" << std::endl;
      Page page(io, std::move(ws));
      page.run();
      io.run();
      return 0;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::cout << "connect failed " << ec.message() << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
