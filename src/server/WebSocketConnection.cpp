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
  // The stream's writes hold this connection; a failed one ends it.
  ws_.next_layer().start(weak_from_this(), [this] { end(); });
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
  if (state_ == State::Open) ws_.next_layer().allowMessages();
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
  ws_.next_layer().send(std::move(keepAlive), bytes, binary, std::move(completion), more);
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
  // Closes the socket: outstanding reads and writes complete with an error.
  ws_.next_layer().close();
  onReady_ = nullptr;
  if (auto onEnded = std::move(onEnded_)) {
    onEnded_ = nullptr;
    asio::post(ws_.get_executor(), std::move(onEnded));
  }
}

}  // namespace tandel
