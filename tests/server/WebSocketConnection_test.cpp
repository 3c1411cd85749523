#include "server/WebSocketConnection.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "server/TestPage.h"

namespace tandel {
namespace {

namespace asio = boost::asio;
using test::tcp;
using test::TestPage;
using namespace std::chrono_literals;

// The server's side of single connections: an io_context on its own thread and an
// acceptor on a free loopback port. Each accepted socket becomes a connection.
class WebSocketConnectionTest : public ::testing::Test {
 protected:
  WebSocketConnectionTest() : work_(asio::make_work_guard(io_)), acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSocketConnectionTest() override {
    onIo([this] {
      if (connection_) connection_->cancel();
      connection_.reset();
      acceptor_.close();
    });
    work_.reset();
    thread_.join();
  }

  // Accepts the next connection with the given upgrade time limit.
  void acceptNext(std::chrono::steady_clock::duration handshakeTimeout) {
    acceptor_.async_accept([this, handshakeTimeout](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      descriptor_ = socket.native_handle();
      connection_ = std::make_shared<WebSocketConnection>(
          std::move(socket), [](const std::string& origin) { return origin == TestPage::kAllowedOrigin; },
          handshakeTimeout);
      connection_->start([this] { ready_ = true; }, [this] { ended_.set_value(); });
    });
  }

  // Runs `f` on the connection's thread and waits for it.
  template <typename F>
  void onIo(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<WebSocketConnection> connection_;
  std::atomic<int> descriptor_{-1};  // the accepted socket's, now the connection's
  std::atomic<bool> ready_{false};
  std::promise<void> ended_;
};

TEST_F(WebSocketConnectionTest, SmallWritesLeaveWithoutWaitingForAcknowledgements) {
  acceptNext(10s);
  auto page = TestPage::connect(port_);
  ASSERT_TRUE(page);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  onIo([&] { ::getsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size); });
  EXPECT_NE(noDelay, 0) << "Nagle's algorithm holds a reply back until the page acknowledges the one before";
}

TEST_F(WebSocketConnectionTest, UpgradeNotCompletedInTimeEndsTheConnection) {
  // A socket that never speaks, and one that stops in the middle of its request.
  for (std::string sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    SCOPED_TRACE(sent.empty() ? "silent" : "partial request");
    ended_ = std::promise<void>();
    ready_ = false;
    acceptNext(100ms);
    asio::io_context clientIo;
    tcp::socket client(clientIo);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (!sent.empty()) asio::write(client, asio::buffer(sent));
    ASSERT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ready_);
    // The page's socket is closed by the server.
    char byte;
    boost::system::error_code ec;
    bool closed = test::runWithDeadline(clientIo, client, 10.0, [&](bool& done) {
      client.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    onIo([this] { connection_.reset(); });
  }
}

TEST_F(WebSocketConnectionTest, EverySendCompletesOnceAlsoWhenTheConnectionEndsWithSendsQueued) {
  acceptNext(WebSocketConnection::kHandshakeTimeout);
  auto page = TestPage::connect(port_, TestPage::kAllowedOrigin, 4096);  // reads nothing from here on
  ASSERT_TRUE(page);
  for (int i = 0; i < 1000 && !ready_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ready_);

  constexpr int kSends = 100;
  auto bytes = std::make_shared<const std::string>(256 * 1024, 'q');
  // Index 0 is a send made after the end. All of this is touched on the io thread.
  std::vector<int> completions(kSends + 1, 0);
  bool sending = false;
  auto sendOne = [&](int i) {
    sending = true;
    connection_->send(bytes, asio::buffer(*bytes), true, [&, i](const boost::system::error_code& ec) {
      EXPECT_FALSE(sending) << "completion ran inside send()";
      if (i == 0) {
        EXPECT_TRUE(ec);
      }
      ++completions[i];
    });
    sending = false;
  };
  onIo([&] {
    for (int i = 1; i <= kSends; ++i) sendOne(i);
  });
  // 25 MiB cannot fit in the socket buffers of a page that does not read.
  onIo([&] {
    int done = 0;
    for (int c : completions) done += c;
    EXPECT_LT(done, kSends);
  });
  onIo([&] {
    connection_->cancel();
    sendOne(0);
  });
  ASSERT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
  // The write in progress completes once the stream has seen its socket close.
  for (int tries = 0; tries < 1000; ++tries) {
    bool settled = false;
    onIo([&] { settled = std::count(completions.begin(), completions.end(), 0) == 0; });
    if (settled) break;
    std::this_thread::sleep_for(5ms);
  }
  onIo([&] {
    for (int i = 0; i <= kSends; ++i) EXPECT_EQ(completions[i], 1) << "send " << i;
    connection_.reset();
  });
  EXPECT_EQ(bytes.use_count(), 1);
}

TEST_F(WebSocketConnectionTest, MessagesSentTogetherArriveWholeBesideTheStreamsOwnPongs) {
  acceptNext(WebSocketConnection::kHandshakeTimeout);
  auto page = TestPage::connect(port_, TestPage::kAllowedOrigin, 4096);  // a slow reader
  ASSERT_TRUE(page);
  for (int i = 0; i < 1000 && !ready_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ready_);
  // Reading lets the stream answer the page's pings while messages are being written.
  std::function<void(const boost::system::error_code&, bool, std::string)> keepReading =
      [&](const boost::system::error_code& ec, bool, std::string) {
        if (!ec) connection_->receive(keepReading);
      };
  onIo([&] { connection_->receive(keepReading); });

  // Every length encoding of a frame header, text and binary, in runs of five sent
  // together: megabytes that stall in the page's small buffer between its pings.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 300000};
  std::vector<std::shared_ptr<const std::string>> sent;
  for (std::size_t i = 0; i < 40; ++i)
    sent.push_back(std::make_shared<const std::string>(sizes[i % 8], char('a' + i % 26)));
  onIo([&] {
    for (std::size_t i = 0; i < sent.size(); ++i)
      connection_->send(sent[i], asio::buffer(*sent[i]), i % 3 != 0, [](const boost::system::error_code&) {},
                        i % 5 != 4);
  });
  int pings = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(page->ping());
    ++pings;
    const TestPage::Message message = page->read();
    ASSERT_FALSE(message.error) << "message " << i << ": " << message.error.message();
    EXPECT_EQ(message.text, i % 3 == 0) << i;
    EXPECT_TRUE(message.bytes == *sent[i]) << "message " << i << " of " << sent[i]->size() << " bytes came as "
                                           << message.bytes.size();
  }
  // Every ping is answered. The stream may not have read the last ping yet; its pong
  // then comes before a message sent after it has.
  auto last = std::make_shared<const std::string>("last");
  for (int tries = 0; tries < 200 && page->pongs() < pings; ++tries) {
    onIo([&] { connection_->send(last, asio::buffer(*last), false, [](const boost::system::error_code&) {}); });
    ASSERT_EQ(page->read().bytes, "last");
    if (page->pongs() < pings) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(page->pongs(), pings);
}

// The page closes while batches of large messages are being written: its closing
// frame is answered between whole messages (the page's strict reader sees no frame
// inside another), and a message sent after it is not written but fails.
TEST_F(WebSocketConnectionTest, ThePagesCloseIsAnsweredBetweenWholeMessagesAndEndsTheSending) {
  acceptNext(WebSocketConnection::kHandshakeTimeout);
  asio::io_context pageIo;
  test::websocket::stream<tcp::socket> page(pageIo);
  page.next_layer().open(tcp::v4());
  page.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));  // a slow reader
  page.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  page.set_option(test::websocket::stream_base::decorator([](test::websocket::request_type& request) {
    request.set(boost::beast::http::field::origin, TestPage::kAllowedOrigin);
  }));
  page.read_message_max(0);
  boost::system::error_code handshake = asio::error::timed_out;
  test::runWithDeadline(pageIo, page.next_layer(), 10.0, [&](bool& done) {
    page.async_handshake("127.0.0.1", "/", [&](const boost::system::error_code& e) {
      handshake = e;
      done = true;
    });
  });
  ASSERT_FALSE(handshake) << handshake.message();
  for (int i = 0; i < 1000 && !ready_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ready_);

  // All on the io thread.
  std::optional<boost::system::error_code> readEnded;
  std::function<void(const boost::system::error_code&, bool, std::string)> keepReading =
      [&](const boost::system::error_code& ec, bool, std::string) {
        if (!ec) connection_->receive(keepReading);
        else readEnded = ec;
      };
  constexpr int kSends = 20;
  int succeeded = 0, failed = 0;
  auto bytes = std::make_shared<const std::string>(300000, 'm');
  onIo([&] {
    connection_->receive(keepReading);
    for (int i = 0; i < kSends; ++i)
      connection_->send(bytes, asio::buffer(*bytes), i % 2 == 0,
                        [&](const boost::system::error_code& ec) { ++(ec ? failed : succeeded); }, i % 5 != 4);
  });
  // The first message arrives whole; the rest are still being written when the page
  // closes. The page's close reads on to the server's closing frame.
  test::beast::flat_buffer first;
  boost::system::error_code readError = asio::error::timed_out;
  test::runWithDeadline(pageIo, page.next_layer(), 10.0, [&](bool& done) {
    page.async_read(first, [&](const boost::system::error_code& e, std::size_t) {
      readError = e;
      done = true;
    });
  });
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(first.size(), bytes->size());
  boost::system::error_code closeError = asio::error::timed_out;
  test::runWithDeadline(pageIo, page.next_layer(), 10.0, [&](bool& done) {
    page.async_close(test::websocket::close_code::normal, [&](const boost::system::error_code& e) {
      closeError = e;
      done = true;
    });
  });
  EXPECT_FALSE(closeError) << "the page's reader found a broken frame: " << closeError.message();
  EXPECT_EQ(page.reason().code, test::websocket::close_code::normal);

  // The server's read ends with the page's close; a send after it fails.
  std::optional<boost::system::error_code> late;
  for (int tries = 0; tries < 1000; ++tries) {
    bool over = false;
    onIo([&] { over = readEnded.has_value(); });
    if (over) break;
    std::this_thread::sleep_for(5ms);
  }
  onIo([&] {
    ASSERT_TRUE(readEnded.has_value());
    EXPECT_EQ(*readEnded, test::websocket::error::closed) << readEnded->message();
    connection_->send(bytes, asio::buffer(*bytes), true, [&](const boost::system::error_code& ec) { late = ec; });
    connection_->cancel();
  });
  ASSERT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
  for (int tries = 0; tries < 1000; ++tries) {
    bool settled = false;
    onIo([&] { settled = late.has_value() && succeeded + failed == kSends; });
    if (settled) break;
    std::this_thread::sleep_for(5ms);
  }
  onIo([&] {
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(*late) << "a message was sent after the closing frame";
    EXPECT_EQ(succeeded + failed, kSends);
    EXPECT_GE(succeeded, 1);
    connection_.reset();
  });
}

}  // namespace
}  // namespace tandel
