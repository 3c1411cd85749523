#include "server/LoopbackListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "base/SystemLog.h"

namespace tandel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Opens, configures, binds and listens one acceptor.
error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Errors of one incoming connection that accept(2) passes on; the listener itself
// is fine and goes on accepting.
bool isConnectionError(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Errors of accept(2) that mean the process or the system has no descriptor or
// buffer to spare for one more connection; the listener itself is fine.
bool isShortage(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// After a refusal that found no descriptor to accept into, the next try.
constexpr std::chrono::milliseconds kShortagePause{100};

}  // namespace

LoopbackListener::Reserve::Reserve() { restore(); }

LoopbackListener::Reserve::~Reserve() { release(); }

void LoopbackListener::Reserve::release() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void LoopbackListener::Reserve::restore() {
  if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

LoopbackListener::LoopbackListener(asio::io_context& io) : io_(io), pause_(io) {}

std::shared_ptr<LoopbackListener> LoopbackListener::create(asio::io_context& io, std::uint16_t port,
                                                           error_code& error) {
  std::shared_ptr<LoopbackListener> listener(new LoopbackListener(io));
  listener->acceptors_.emplace_back(io);
  error = listenOn(listener->acceptors_.back(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (error) return nullptr;

  // ::1 where the machine has IPv6: no IPv6 at all, or no ::1 on the loopback
  // interface, means IPv4 alone.
  tcp::acceptor v6(io);
  error_code ec = listenOn(v6, tcp::endpoint(asio::ip::address_v6::loopback(), port));
  if (!ec) {
    listener->acceptors_.push_back(std::move(v6));
  } else if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) {
    error = ec;
    return nullptr;  // the IPv4 acceptor closes with the listener
  }
  return listener;
}

void LoopbackListener::start(AcceptHandler onAccept, FailureHandler onFailure) {
  onAccept_ = std::move(onAccept);
  onFailure_ = std::move(onFailure);
  for (std::size_t i = 0; i < acceptors_.size(); ++i) acceptNext(i);
}

void LoopbackListener::cancel() {
  cancelled_ = true;
  onAccept_ = nullptr;
  onFailure_ = nullptr;
  pause_.cancel();
  for (auto& acceptor : acceptors_) {
    error_code ignored;
    acceptor.close(ignored);
  }
}

void LoopbackListener::acceptNext(std::size_t index) {
  acceptors_[index].async_accept(
      io_, [self = shared_from_this(), index](const error_code& ec, tcp::socket socket) {
        self->onAccepted(index, ec, std::move(socket));
      });
}

void LoopbackListener::onAccepted(std::size_t index, const error_code& ec, tcp::socket socket) {
  if (cancelled_) return;
  if (!ec) {
    // The handshake still has files to read: a connection that took the last
    // descriptor is refused.
    int spare = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (spare < 0) {
      error_code shortage(errno, boost::system::system_category());
      if (isShortage(shortage)) {
        error_code ignored;
        socket.close(ignored);
        refuseForWantOf(index, shortage, false);
        return;
      }
    } else {
      ::close(spare);
    }
    refusing_ = false;
    reserve_.restore();
    if (onAccept_) onAccept_(std::move(socket));
    if (!cancelled_) acceptNext(index);
    return;
  }
  if (isShortage(ec)) {
    refuseForWantOf(index, ec, true);
    return;
  }
  if (isConnectionError(ec)) {
    acceptNext(index);
    return;
  }
  auto onFailure = std::move(onFailure_);
  cancel();
  if (onFailure) onFailure(ec.message());
}

void LoopbackListener::refuseForWantOf(std::size_t index, const error_code& error, bool waiting) {
  if (!refusing_) {
    refusing_ = true;
    SystemLog::write("Tandel Host: refusing new connections: " + error.message());
  }
  if (waiting) {
    // The connection that found no descriptor waits in the kernel's queue: accept it
    // into the reserve's and close it, so the page learns at once.
    bool refused = false;
    if (reserve_.fd >= 0) {
      reserve_.release();
      int fd = ::accept4(acceptors_[index].native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        refused = true;
      }
      reserve_.restore();
    }
    if (!refused) {
      // No descriptor even for that (or no memory): try again shortly.
      paused_.push_back(index);
      if (paused_.size() == 1) {
        pause_.expires_after(kShortagePause);
        pause_.async_wait([self = shared_from_this()](const error_code& ec) {
          if (ec || self->cancelled_) return;
          auto paused = std::move(self->paused_);
          self->paused_.clear();
          for (std::size_t i : paused) self->acceptNext(i);
        });
      }
      return;
    }
  }
  acceptNext(index);
}

}  // namespace tandel
