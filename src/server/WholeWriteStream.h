#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tandel {

// The layer under a page's WebSocket stream, and the one writer of the page's
// socket. Reads pass through. It frames the connection's messages (send(): each
// message one final, unmasked frame) and writes them together with what the
// WebSocket stream writes itself (the upgrade's answer or refusal, pongs, the
// closing frame), each of those whole and unchanged, so that no frame lands inside
// another. One write is in flight at a time: what is queued meanwhile leaves in the
// next, one gather write of the stream's own bytes and up to kMaxMessagesPerWrite
// messages. Once messages are allowed, a write of messages alone is first offered to
// the socket at once; only what it does not take waits for the reactor. Once the
// closing frame is queued no message is written any more.
//
// Single-threaded: every call and completion on the socket's executor. The write
// under way owns what waits behind it and holds the owner (see start()), so that
// destroying the io_context with writes pending releases their handlers.
class WholeWriteStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using SendCompletion = std::function<void(const boost::system::error_code& error)>;

  // At most this many messages leave in one write.
  static constexpr std::size_t kMaxMessagesPerWrite = 32;

  explicit WholeWriteStream(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return next_; }

  // Before the first write: `owner` holds this stream and is held by each write
  // while it is under way; `onFailed` runs when a write fails, after which nothing
  // more is written.
  void start(std::weak_ptr<void> owner, std::function<void()> onFailed);

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket stream's own writes. Each completes once every byte is written,
  // or with the error that stopped it.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& sequence) {
          writeOwn(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(sequence),
                                                          boost::asio::buffer_sequence_end(sequence)),
                   WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Queues one message. `keepAlive` owns the bytes until the completion runs.
  // Messages wait until allowMessages(); with `more`, this one waits for the next
  // send to leave with it. The completion runs once, later, never inside send().
  void send(std::shared_ptr<const void> keepAlive, boost::asio::const_buffer bytes, bool binary,
            SendCompletion completion, bool more);
  // The upgrade is complete: messages may leave from now on.
  void allowMessages();

  // Messages sent and not yet written whole to the socket, the write under way's
  // included.
  std::size_t queuedMessages() const;

  // Closes the socket. What is being written completes through its write, with an
  // error; everything else queued, and every later write or send, fails.
  void close();

 private:
  struct Own {
    std::vector<boost::asio::const_buffer> buffers;
    WriteHandler handler;
  };
  struct Message {
    std::shared_ptr<const void> keepAlive;
    boost::asio::const_buffer bytes;
    bool binary;
    SendCompletion completion;
  };
  // What waits to be written; the first `writingOwn` and `writingMessages` are
  // being written.
  struct Pending {
    std::deque<Own> own;
    std::deque<Message> messages;
    std::size_t writingOwn = 0;
    std::size_t writingMessages = 0;
  };

  void writeOwn(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler);
  Pending& pending() { return idle_ ? *idle_ : *underWay_.lock(); }
  bool writing() const { return !idle_; }
  bool ready(const Pending& p) const { return !p.own.empty() || (messagesAllowed_ && !p.messages.empty()); }
  void writeNext();
  // A write of messages alone, offered to the socket at once: the bytes it took
  // whole, or how many it took before it would block (then the rest goes through
  // the reactor).
  std::size_t writeAtOnce();
  void onWritten(const boost::system::error_code& ec, std::shared_ptr<Pending> pending);
  void failMessages(Pending& p);
  void failLater(SendCompletion completion);

  boost::beast::tcp_stream next_;
  std::weak_ptr<void> owner_;
  std::function<void()> onFailed_;
  // Owned here while no write is under way, by the write while one is.
  std::shared_ptr<Pending> idle_ = std::make_shared<Pending>();
  std::weak_ptr<Pending> underWay_;
  bool messagesAllowed_ = false;
  bool closing_ = false;  // the closing frame is queued: no more messages
  bool closed_ = false;
  // The write under way: its buffers and the frame headers of its messages.
  std::vector<boost::asio::const_buffer> buffers_;
  std::array<std::array<std::uint8_t, 10>, kMaxMessagesPerWrite> headers_{};
};

// The WebSocket stream's closing of the connection, done on the TCP stream beneath.
void teardown(boost::beast::role_type role, WholeWriteStream& stream, boost::system::error_code& ec);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, WholeWriteStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tandel
