#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tandel {

// The layer under a page's WebSocket stream. Reads pass through. Every write goes
// out whole before the next one starts, in the order they were asked for: the
// WebSocket stream's own (the upgrade answer, pongs, the closing frame) and the
// connection's batches of frames (write()), so that a frame never lands inside
// another.
//
// Single-threaded: every call and completion on the socket's executor. A write that
// is waiting or under way is owned by the write under way, so destroying the
// io_context with writes pending releases their handlers.
class WholeWriteStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit WholeWriteStream(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return next_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes once every byte is written, or with the error that stopped it.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& sequence) {
          write(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(sequence),
                                                       boost::asio::buffer_sequence_end(sequence)),
                WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Writes all of `buffers` after the writes asked for before it. The memory they
  // point to must stay valid until `handler` runs.
  void write(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler);

 private:
  struct Write {
    std::vector<boost::asio::const_buffer> buffers;
    WriteHandler handler;
  };
  // The writes waiting behind the one under way; owned by that write's operation.
  struct Waiting {
    std::deque<Write> writes;
  };

  void start(Write write, std::shared_ptr<Waiting> waiting);

  boost::beast::tcp_stream next_;
  std::weak_ptr<Waiting> waiting_;  // set while a write is under way
};

// The WebSocket stream's closing of the connection, done on the TCP stream beneath.
void teardown(boost::beast::role_type role, WholeWriteStream& stream, boost::system::error_code& ec);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, WholeWriteStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tandel
