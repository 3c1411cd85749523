#include "server/WebSocketConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <vector>

#include "base/SystemLog.h"

namespace tandel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// The first header whose name is "origin" in any letter case, in the order sent;
// its value unchanged. Without one, the empty string.
std::string originOf(const http::request<http::empty_body>& request) {
  for (const auto& field : request) {
    if (beast::iequals(field.name_string(), "origin")) return std::string(field.value());
  }
  return {};
}

// The header of a final, unmasked frame of `size` bytes, as a server sends it
// (RFC 6455, section 5.2), written into `header`.
asio::const_buffer frameHeader(std::array<std::uint8_t, 10>& header, std::size_t size, bool binary) {
  header[0] = 0x80 | (binary ? 0x2 : 0x1);
  if (size < 126) {
    header[1] = static_cast<std::uint8_t>(size);
    return asio::buffer(header.data(), 2);
  }
  if (size <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    return asio::buffer(header.data(), 4);
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(std::uint64_t(size) >> (56 - 8 * i));
  return asio::buffer(header.data(), 10);
}

}  // namespace

WebSocketConnection::WebSocketConnection(asio::ip::tcp::socket socket, OriginTest isAllowedOrigin,
                                         std::chrono::steady_clock::duration handshakeTimeout,
                                         PeerTest isAllowedPeer)
    : ws_(std::move(socket)),
      isAllowedOrigin_(std::move(isAllowedOrigin)),
      isAllowedPeer_(std::move(isAllowedPeer)),
      handshakeTimeout_(handshakeTimeout) {
  // Replies are small separate writes ("hello", then "apps"); with Nagle's algorithm
  // the second would wait for the page's delayed acknowledgement.
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  ws_.read_message_max(kMaxMessageSize);
  // Bounds the closing handshake that the stream runs after a close frame or an
  // oversized message, so that the pending read always completes. No idle limit and
  // no pings of our own: an open page may stay silent.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = handshakeTimeout_;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
}

void WebSocketConnection::start(std::function<void()> onReady, std::function<void()> onEnded) {
  onReady_ = std::move(onReady);
  onEnded_ = std::move(onEnded);
  // One deadline for the whole upgrade: the request, and the answer to it.
  beast::get_lowest_layer(ws_).expires_after(handshakeTimeout_);
  http::async_read(ws_.next_layer(), requestBuffer_, request_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRequest(ec); });
}

void WebSocketConnection::onRequest(const error_code& ec) {
  if (state_ == State::Ended) return;
  if (ec) {
    end();
    return;
  }
  // A peer that is refused is refused whatever it asked for.
  if (isAllowedPeer_ && !isAllowedPeer_(beast::get_lowest_layer(ws_).socket())) {
    forbid();
    return;
  }
  const auto& request = request_.get();
  // Not an upgrade, or not one of version 13: the accept below answers with the
  // reason and fails.
  if (websocket::is_upgrade(request)) {
    origin_ = originOf(request);
    if (!isAllowedOrigin_(origin_)) {
      reject(origin_);
      return;
    }
  }
  ws_.async_accept(request, [self = shared_from_this()](const error_code& ec) { self->onAccepted(ec); });
}

void WebSocketConnection::reject(const std::string& origin) {
  SystemLog::write("Tandel Host: rejected connection from origin '" + origin + "'");
  forbid();
}

void WebSocketConnection::forbid() {
  auto response = std::make_shared<http::response<http::empty_body>>(http::status::forbidden, request_.get().version());
  response->keep_alive(false);
  response->prepare_payload();
  http::async_write(ws_.next_layer(), *response,
                    [self = shared_from_this(), response](const error_code&, std::size_t) { self->end(); });
}

void WebSocketConnection::onAccepted(const error_code& ec) {
  if (state_ == State::Ended) return;
  if (ec) {
    end();
    return;
  }
  beast::get_lowest_layer(ws_).expires_never();
  state_ = State::Open;
  if (auto onReady = std::move(onReady_)) onReady();
  if (state_ == State::Open && !queue_.empty() && writing_ == 0) writeNext();
}

void WebSocketConnection::receive(ReceiveHandler handler) {
  if (state_ != State::Open) {
    asio::post(ws_.get_executor(),
               [handler = std::move(handler)] { handler(asio::error::operation_aborted, false, {}); });
    return;
  }
  readHandler_ = std::move(handler);
  ws_.async_read(readBuffer_, [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
}

void WebSocketConnection::onRead(const error_code& ec) {
  auto handler = std::move(readHandler_);
  readHandler_ = nullptr;
  bool isText = ws_.got_text();
  // Taken out before the handler runs: it may start the next read into the buffer.
  std::string bytes = ec ? std::string() : beast::buffers_to_string(readBuffer_.data());
  readBuffer_.consume(readBuffer_.size());
  if (handler) handler(ec, isText, std::move(bytes));
}

void WebSocketConnection::send(std::shared_ptr<const void> keepAlive, asio::const_buffer bytes, bool binary,
                               SendCompletion completion, bool more) {
  if (state_ == State::Ended) {
    failLater(std::move(completion));
    return;
  }
  queue_.push_back(Outgoing{std::move(keepAlive), bytes, binary, std::move(completion)});
  if (state_ == State::Open && writing_ == 0 && !more) writeNext();
}

void WebSocketConnection::writeNext() {
  // After the page's closing frame nothing more is written; the end of the read
  // that received it ends the connection.
  if (!ws_.is_open()) return;
  const std::size_t count = std::min(queue_.size(), kMaxMessagesPerWrite);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const Outgoing& message = queue_[i];
    buffers.push_back(frameHeader(headers_[i], message.bytes.size(), message.binary));
    buffers.push_back(message.bytes);
  }
  writing_ = count;
  ws_.next_layer().write(std::move(buffers),
                         [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
}

void WebSocketConnection::onWritten(const error_code& ec) {
  std::vector<Outgoing> done;
  done.reserve(writing_);
  for (; writing_ > 0; --writing_) {
    done.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (ec) end();  // a failed write leaves the stream unusable; end() fails the rest
  for (auto& message : done)
    if (message.completion) message.completion(ec);
  if (state_ == State::Open && writing_ == 0 && !queue_.empty()) writeNext();
}

std::size_t WebSocketConnection::kernelQueuedBytes() {
  if (state_ == State::Ended) return 0;
  int queued = 0;
  if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

void WebSocketConnection::cancel() { end(); }

void WebSocketConnection::end() {
  if (state_ == State::Ended) return;
  state_ = State::Ended;
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  // The messages being written complete through their write; the rest fail now.
  std::deque<Outgoing> unsent;
  while (queue_.size() > writing_) {
    unsent.push_front(std::move(queue_.back()));
    queue_.pop_back();
  }
  for (auto& message : unsent) failLater(std::move(message.completion));
  onReady_ = nullptr;
  if (auto onEnded = std::move(onEnded_)) {
    onEnded_ = nullptr;
    asio::post(ws_.get_executor(), std::move(onEnded));
  }
}

void WebSocketConnection::failLater(SendCompletion completion) {
  if (!completion) return;
  asio::post(ws_.get_executor(), [completion = std::move(completion)] { completion(asio::error::operation_aborted); });
}

}  // namespace tandel
