#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  explicit LoopbackListener(boost::asio::io_context& io) : io_(io) {}
  void acceptNext(std::size_t index);
  void onAccepted(std::size_t index, const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  AcceptHandler onAccept_;
  FailureHandler onFailure_;
  bool cancelled_ = false;
};

}  // namespace tandel
