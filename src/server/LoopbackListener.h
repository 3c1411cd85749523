#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandel {

// A TCP listener on the loopback interface only: 127.0.0.1 and, where the machine
// has IPv6, ::1, bound together in one attempt. No other socket may share the port
// (no SO_REUSEPORT); SO_REUSEADDR lets a restarted program bind while connections of
// its predecessor linger in TIME_WAIT. Runs on the io_context it is given; all
// handlers run there.
//
// When the process runs out of file descriptors the listener goes on: each new
// connection is accepted into a descriptor kept in reserve and closed at once, so
// the page sees it refused rather than left hanging, and pages already connected
// keep the descriptors they have. A connection that takes the last free descriptor
// is refused the same way, which leaves one free for its handshake's reads. One log
// line per such episode; the first connection accepted with descriptors to spare
// ends it.
class LoopbackListener : public std::enable_shared_from_this<LoopbackListener> {
 public:
  using AcceptHandler = std::function<void(boost::asio::ip::tcp::socket socket)>;
  // The listener has stopped working; the text says why.
  using FailureHandler = std::function<void(const std::string& reason)>;

  // Binds and listens on both addresses. On failure gives nothing and sets `error`;
  // nothing stays bound.
  static std::shared_ptr<LoopbackListener> create(boost::asio::io_context& io, std::uint16_t port,
                                                  boost::system::error_code& error);

  // Starts accepting. Handlers run on the io_context; `onFailure` at most once.
  void start(AcceptHandler onAccept, FailureHandler onFailure);
  // Closes the listening sockets; no handler runs afterwards.
  void cancel();

 private:
  explicit LoopbackListener(boost::asio::io_context& io);
  void acceptNext(std::size_t index);
  void onAccepted(std::size_t index, const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  // `waiting`: the refused connection is still in the kernel's queue.
  void refuseForWantOf(std::size_t index, const boost::system::error_code& error, bool waiting);

  // An open descriptor on /dev/null, given up for a moment to accept and refuse a
  // connection when none is left; -1 when it could not be opened.
  struct Reserve {
    int fd = -1;
    Reserve();
    ~Reserve();
    void release();
    void restore();
  };

  boost::asio::io_context& io_;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  AcceptHandler onAccept_;
  FailureHandler onFailure_;
  bool cancelled_ = false;
  Reserve reserve_;
  bool refusing_ = false;  // in an episode of refusals
  boost::asio::steady_timer pause_;
  std::vector<std::size_t> paused_;  // acceptors waiting for pause_
};

}  // namespace tandel
