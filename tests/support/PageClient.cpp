#include "support/PageClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

namespace tandel::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;

namespace {

// Limits both binary lists: the first 64 messages and the latest 64.
constexpr std::size_t kKept = 64;

PageClient::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<PageClient::Clock::duration>(std::chrono::duration<double>(s));
}

// Text that fails to parse or is not an object becomes an empty object, so a stored entry still
// exists for each such message.
boost::json::object objectOf(std::string_view text) {
  error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

std::string typeOf(const boost::json::object& body) {
  const auto* type = body.if_contains("type");
  return type && type->is_string() ? std::string(type->as_string()) : std::string();
}

}  // namespace

namespace {
PageOptions withOrigin(const std::string& origin) {
  PageOptions options;
  options.origin = origin;
  return options;
}
}  // namespace

PageClient::PageClient(std::uint16_t port, const std::string& origin) : PageClient(port, withOrigin(origin)) {}

// The limit for run() exceeds the time allowed for connection retries by ten seconds, which leaves
// room for the WebSocket handshake after a late connect.
PageClient::PageClient(std::uint16_t port, Options options)
    : PageClient(std::make_unique<net::io_context>(), std::move(options)) {
  work_.emplace(io_->get_executor());
  thread_ = std::thread([this] { io_->run(); });
  std::string why;
  const bool upgraded = run(
      [this, port, &why]() -> awaitable<void> {
        try {
          co_await upgrade(port);
        } catch (const std::exception& e) {
          // run() reduces an exception to false, so the reason is saved here first. Reading it
          // afterwards is ordered by the future run() waits on.
          why = e.what();
          throw;
        }
      },
      options_.connectSeconds + 10);
  // The object is whole once the delegated constructor has run: on a throw from
  // here the destructor ends the thread.
  if (!upgraded)
    throw std::runtime_error("the page could not connect to port " + std::to_string(port) + ": " +
                             (timedOut_ ? std::string("timed out") : why));
  if (options_.readAll) net::co_spawn(*io_, readEvery(), net::detached);
}

PageClient::PageClient(std::unique_ptr<net::io_context> io, Options options)
    : options_(std::move(options)), io_(std::move(io)), ws_(io_->get_executor()) {}

PageClient::PageClient(const net::any_io_executor& executor, Options options)
    : options_(std::move(options)), ws_(executor) {}

// Turns a failed connection into null, whereas open() lets the exception reach its caller.
std::unique_ptr<PageClient> PageClient::connect(std::uint16_t port, Options options) {
  try {
    return std::make_unique<PageClient>(port, std::move(options));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

awaitable<std::unique_ptr<PageClient>> PageClient::open(std::uint16_t port, Options options) {
  auto executor = co_await net::this_coro::executor;
  std::unique_ptr<PageClient> client(new PageClient(executor, std::move(options)));
  // Past the deadline the socket closes, and the step in progress fails.
  net::steady_timer deadline(executor, seconds(client->options_.connectSeconds + 10));
  // Cancelling cannot recall a timer handler that is already queued with success; the flag keeps
  // such a handler from closing a socket whose upgrade has just finished.
  auto done = std::make_shared<bool>(false);
  deadline.async_wait([done, socket = &client->socket()](const error_code& ec) {
    error_code ignored;
    if (!ec && !*done) socket->close(ignored);
  });
  co_await client->upgrade(port);
  *done = true;
  deadline.cancel();
  co_return client;
}

// Without a running thread there is nothing to end: the client uses the caller's executor, or
// readUntilClosed() has joined the thread. Otherwise the socket closes first, which fails a
// pending read, and only then can the io_context run out of work and the join return.
PageClient::~PageClient() {
  if (!thread_.joinable()) return;
  close(true);
  work_.reset();
  thread_.join();
}

// Retries the TCP connect every 50 ms until it succeeds or connectSeconds have passed. The
// deadline is checked only after a failure, so one attempt is made even with a limit of zero. A
// handshake failure is not retried but thrown.
awaitable<void> PageClient::upgrade(std::uint16_t port) {
  auto executor = co_await net::this_coro::executor;
  auto& socket = ws_.next_layer();
  const tcp::endpoint server(net::ip::address_v4::loopback(), port);
  const auto deadline = Clock::now() + seconds(options_.connectSeconds);
  for (;;) {
    error_code ec;
    // A socket whose connect failed is replaced by a fresh one. The receive buffer is set before
    // connecting because TCP settles its window scaling during connection setup.
    if (socket.is_open()) socket.close(ec);
    socket.open(tcp::v4(), ec);
    if (!ec && options_.receiveBuffer > 0)
      socket.set_option(net::socket_base::receive_buffer_size(options_.receiveBuffer), ec);
    if (!ec) co_await socket.async_connect(server, net::redirect_error(use_awaitable, ec));
    if (!ec) break;
    if (Clock::now() >= deadline) throw boost::system::system_error(ec);
    // A program still starting: it listens soon.
    net::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(use_awaitable);
  }
  ws_.set_option(websocket::stream_base::decorator(
      [origin = options_.origin](websocket::request_type& request) {
        request.set(beast::http::field::origin, origin);
      }));
  // Zero lifts the size limit on incoming messages.
  ws_.read_message_max(0);
  // The stream calls this while a read is in progress, so pongs are counted only as the client
  // reads.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
  co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", use_awaitable);
}

// Runs one coroutine on the client's thread and blocks until it ends; false means it threw. It
// must be called from another thread while the client's own is running, or the wait would never
// finish. At the limit the socket closes, which makes the pending operation fail, so a timeout
// costs the connection too.
bool PageClient::run(std::function<awaitable<void>()> op, double limit) {
  timedOut_ = false;
  auto deadline = std::make_shared<net::steady_timer>(*io_, seconds(limit));
  deadline->async_wait([this](const error_code& ec) {
    if (ec) return;
    timedOut_ = true;
    error_code ignored;
    ws_.next_layer().close(ignored);
  });
  // The coroutine uses the captures stored inside `op`, which stays alive because this function
  // waits for the result before returning.
  auto done = net::co_spawn(*io_, op(), net::use_future);
  bool ok = true;
  try {
    done.get();
  } catch (const std::exception&) {
    ok = false;
  }
  // The timer is cancelled on the thread that serves it, as it may not be used from two threads at
  // once. The captured pointer keeps it alive until then.
  net::post(*io_, [deadline] { deadline->cancel(); });
  return ok;
}

// ---- On its own thread

bool PageClient::send(const boost::json::object& message) { return sendText(boost::json::serialize(message)); }

bool PageClient::sendText(const std::string& text) {
  return run([this, &text]() -> awaitable<void> { co_await asyncSend(text); });
}

bool PageClient::sendBinary(const std::string& bytes) {
  return run([this, &bytes]() -> awaitable<void> {
    // The stream remembers its message type, so each kind of send sets it before writing.
    ws_.binary(true);
    co_await ws_.async_write(net::buffer(bytes), use_awaitable);
  });
}

bool PageClient::ping() {
  return run([this]() -> awaitable<void> { co_await ws_.async_ping({}, use_awaitable); });
}

// An abrupt close drops the TCP connection without a closing frame; otherwise the WebSocket
// closing handshake is awaited. A socket that is already closed is left alone.
void PageClient::close(bool abrupt) {
  run([this, abrupt]() -> awaitable<void> {
    if (!ws_.next_layer().is_open()) co_return;
    if (abrupt) {
      error_code ignored;
      ws_.next_layer().close(ignored);
    } else {
      co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
    }
  });
}

PageClient::Message PageClient::read(double limit) {
  Message message;
  const bool ok = run([this, &message]() -> awaitable<void> { message = co_await asyncRead(); }, limit);
  // asyncRead() reports a read error in the message instead of throwing. After a timeout that
  // error merely reflects the closed socket, so it is replaced by timed_out.
  if (timedOut_) message.error = net::error::timed_out;
  else if (!ok && !message.error) message.error = net::error::operation_aborted;
  return message;
}

awaitable<void> PageClient::readEvery() {
  for (;;) {
    auto [ec, size] = co_await ws_.async_read(buffer_, net::as_tuple(use_awaitable));
    if (ec) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      arrived_.notify_all();
      co_return;
    }
    take(Clock::now());
    buffer_.consume(buffer_.size());
    // Linux does not keep quick acknowledgement on for good, so it is requested again after each
    // message.
    quickAck();
  }
}

// Reads on the calling thread until the stream fails, so the callbacks run there as well. Blocking
// calls that go through run() cannot be used afterwards, as no thread is left to serve them.
void PageClient::readUntilClosed() {
  // The client's own thread ends first: waiting in epoll on the same socket, it
  // would wake with every message too.
  if (thread_.joinable()) {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  for (;;) {
    error_code ec;
    ws_.read(buffer_, ec);
    if (ec) break;
    take(Clock::now());
    buffer_.consume(buffer_.size());
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

// Sorts the message in buffer_ by kind. A text callback replaces storage altogether, so nextText()
// sees nothing then; a binary callback replaces only the stored copies and the counters still
// advance. Callbacks run without the lock, and their views last only until the caller consumes the
// buffer.
void PageClient::take(Clock::time_point at) {
  const auto data = buffer_.data();
  if (ws_.got_text()) {
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (options_.onText) {
      options_.onText(text, at);
      return;
    }
    Text received{objectOf(text), at};
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(received));
    arrived_.notify_all();
    return;
  }
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
  if (options_.onBinary) options_.onBinary(bytes, at);
  std::lock_guard lock(mutex_);
  ++binaryCount_;
  binaryBytes_ += bytes.size();
  if (options_.onBinary) return;
  // After 100 messages binaries_ holds numbers 1 to 64 and latest_ holds 37 to 100.
  if (binaries_.size() < kKept) binaries_.emplace_back(bytes.begin(), bytes.end());
  if (latest_.size() == kKept) latest_.pop_front();
  latest_.emplace_back(bytes.begin(), bytes.end());
}

void PageClient::quickAck() {
  if (!quickAck_.load(std::memory_order_relaxed)) return;
  const int one = 1;
  ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Posting applies the option at once on the stream's thread, without waiting for the next message.
void PageClient::setQuickAck(bool on) {
  quickAck_ = on;
  net::post(*io_, [this] { quickAck(); });
}

std::optional<PageClient::Text> PageClient::nextText(double limit) {
  std::unique_lock lock(mutex_);
  // Texts that arrived before the close are still handed out; nullopt comes only once none is
  // left, or at the limit.
  if (!arrived_.wait_for(lock, seconds(limit), [&] { return texts_.size() > taken_ || closed_; }) ||
      texts_.size() == taken_)
    return std::nullopt;
  // Only the index moves on, so texts() and types() still include what was taken.
  return texts_[taken_++];
}

std::vector<boost::json::object> PageClient::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<boost::json::object> out;
  for (const auto& t : texts_) out.push_back(t.body);
  return out;
}

std::size_t PageClient::textCount() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

// Texts without a string "type" are skipped, so positions here need not match those in texts().
std::vector<std::string> PageClient::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : texts_)
    if (auto type = typeOf(t.body); !type.empty()) out.push_back(std::move(type));
  return out;
}

std::size_t PageClient::binaryCount() const {
  std::lock_guard lock(mutex_);
  return binaryCount_;
}

std::size_t PageClient::binaryBytes() const {
  std::lock_guard lock(mutex_);
  return binaryBytes_;
}

std::vector<std::vector<std::uint8_t>> PageClient::binaries() const {
  std::lock_guard lock(mutex_);
  return binaries_;
}

std::vector<std::vector<std::uint8_t>> PageClient::latestBinaries() const {
  std::lock_guard lock(mutex_);
  return {latest_.begin(), latest_.end()};
}

bool PageClient::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PageClient::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
  // An index into texts_, so it must restart with the list: left at 5, it would hide the next five
  // texts.
  taken_ = 0;
  binaries_.clear();
  latest_.clear();
  binaryCount_ = 0;
  binaryBytes_ = 0;
}

PageClient::Clock::time_point PageClient::lastSentAt() const {
  std::lock_guard lock(mutex_);
  return lastSentAt_;
}

// ---- On the caller's io_context

awaitable<void> PageClient::asyncSend(std::string text) {
  {
    // Stamped before the write starts, so time spent waiting for the socket counts towards a
    // measured reply. Binary sends leave it alone.
    std::lock_guard lock(mutex_);
    lastSentAt_ = Clock::now();
  }
  ws_.text(true);
  co_await ws_.async_write(net::buffer(text), use_awaitable);
}

awaitable<PageClient::Message> PageClient::asyncRead() {
  auto [ec, size] = co_await ws_.async_read(buffer_, net::as_tuple(use_awaitable));
  Message message{ec, false, {}, Clock::now()};
  if (!ec) {
    message.text = ws_.got_text();
    message.bytes = beast::buffers_to_string(buffer_.data());
  }
  // Emptied after a failure too, so that no partial message is prepended to the next read.
  buffer_.consume(buffer_.size());
  co_return message;
}

// Skips binary messages and returns the type of the next text, or an empty string when the pattern
// is absent. A read error is thrown, unlike in asyncRead().
awaitable<std::string> PageClient::asyncNextType(std::string* body) {
  for (;;) {
    auto [ec, size] = co_await ws_.async_read(buffer_, net::as_tuple(use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      continue;
    }
    // The server writes "type" first; a scan is enough and costs the page little.
    const auto data = buffer_.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (body) *body = text;
    std::string type;
    if (auto at = text.find("\"type\":\""); at != std::string_view::npos) {
      // Steps over the 8 characters of the pattern: in {"type":"ready"} it is found at 1, the
      // value starts at 9 and the quote at 14 ends it, giving "ready".
      at += 8;
      type = text.substr(at, text.find('"', at) - at);
    }
    // `text` is a view into the buffer, so the copies into `body` and `type` must be made before
    // this.
    buffer_.consume(buffer_.size());
    co_return type;
  }
}

awaitable<void> PageClient::asyncClose() { co_await ws_.async_close(websocket::close_code::normal, use_awaitable); }

// On a closed socket the error is swallowed and the default endpoint gives port 0.
std::uint16_t PageClient::localPort() const {
  error_code ec;
  return ws_.next_layer().local_endpoint(ec).port();
}

}  // namespace tandel::test
