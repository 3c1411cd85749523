#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/WholeWriteStream.h"

namespace tandel {

// One page's WebSocket connection, from the upgrade request to its end. Runs on the
// io_context of its socket; every handler and completion runs there.
//
// The upgrade is accepted only when the other end passes the peer test, if one is
// given, and then the first header named "origin" (any letter case) passes the
// origin test; otherwise the page gets an HTTP 403. An upgrade that
// has not completed within 30 seconds ends the connection, and so does a closing
// handshake that the page does not finish. Incoming messages are limited to 65536
// bytes; a larger one fails the read. Pings are answered inside.
//
// Sends are queued and leave at once (no Nagle delay), each message as one frame,
// written by the WholeWriteStream beneath the WebSocket stream, which also writes
// the stream's own frames. Messages queued together leave in one write: a send
// marked `more` waits for the one that follows it, and what is queued while a write
// is under way goes out in the next. Every
// send's completion runs exactly once, later, never inside send(): with no error
// once the message is written, with an error when the write fails or the connection
// ends first.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using OriginTest = std::function<bool(const std::string& origin)>;
  // Runs when the request has arrived, before the origin test; false refuses the
  // request, and the test logs why. Without one every peer passes (the transport's
  // own tests, and the fuzzer, whose socket is one end of a socket pair).
  using PeerTest = std::function<bool(const boost::asio::ip::tcp::socket& socket)>;
  using SendCompletion = std::function<void(const boost::system::error_code& error)>;
  // One complete message, or an error (after which no message follows).
  using ReceiveHandler =
      std::function<void(const boost::system::error_code& error, bool isText, std::string bytes)>;

  static constexpr std::size_t kMaxMessageSize = 65536;
  static constexpr std::chrono::seconds kHandshakeTimeout{30};

  WebSocketConnection(boost::asio::ip::tcp::socket socket, OriginTest isAllowedOrigin,
                      std::chrono::steady_clock::duration handshakeTimeout = kHandshakeTimeout,
                      PeerTest isAllowedPeer = nullptr);

  // Starts the upgrade. `onReady` runs once when the page's socket is open;
  // `onEnded` runs once when the connection has ended, whether or not it was ready.
  void start(std::function<void()> onReady, std::function<void()> onEnded);

  // Reads the next complete message; one read at a time, only once ready.
  void receive(ReceiveHandler handler);

  // Queues one complete message. `keepAlive` owns the bytes until the completion
  // runs; the bytes go to the socket as they are, without a copy. With `more`, the
  // next send follows at once and this one waits to leave with it.
  void send(std::shared_ptr<const void> keepAlive, boost::asio::const_buffer bytes, bool binary,
            SendCompletion completion, bool more = false);

  // At most this many messages leave in one write.
  static constexpr std::size_t kMaxMessagesPerWrite = WholeWriteStream::kMaxMessagesPerWrite;

  // Bytes written to the socket that the kernel still holds, unsent or unacknowledged;
  // 0 once the connection has ended.
  std::size_t kernelQueuedBytes();
  // Messages sent and not yet written whole to the socket.
  std::size_t queuedMessages() const { return ws_.next_layer().queuedMessages(); }

  // The value of the upgrade request's Origin header, as the page sent it; empty
  // until the request has been read.
  const std::string& origin() const { return origin_; }

  // Ends the connection: the socket closes, outstanding operations complete with
  // an error, and `onEnded` runs. Safe to call more than once.
  void cancel();

 private:
  enum class State { Upgrading, Open, Ended };

  void onRequest(const boost::system::error_code& ec);
  void reject(const std::string& origin);
  void forbid();
  void onAccepted(const boost::system::error_code& ec);
  void onRead(const boost::system::error_code& ec);
  void end();

  boost::beast::websocket::stream<WholeWriteStream> ws_;
  OriginTest isAllowedOrigin_;
  PeerTest isAllowedPeer_;
  std::chrono::steady_clock::duration handshakeTimeout_;
  boost::beast::flat_buffer requestBuffer_;
  boost::beast::http::request_parser<boost::beast::http::empty_body> request_;
  std::string origin_;
  boost::beast::flat_buffer readBuffer_;
  ReceiveHandler readHandler_;
  State state_ = State::Upgrading;
  std::function<void()> onReady_;
  std::function<void()> onEnded_;
};

}  // namespace tandel
