#include "server/PeerOwner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <thread>

namespace tandel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One loopback connection: the accepting end, as the server holds it, and the
// connecting end.
struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket accepted{io};
  tcp::socket connecting{io};
  boost::system::error_code error;

  // `listen` is the listening address; the connecting end goes to `connectTo`.
  Connection(const asio::ip::address& listen, const asio::ip::address& connectTo) {
    acceptor.open(listen.is_v4() ? tcp::v4() : tcp::v6(), error);
    if (!error && listen.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor.bind(tcp::endpoint(listen, 0), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) connecting.connect(tcp::endpoint(connectTo, acceptor.local_endpoint().port()), error);
    if (!error) acceptor.accept(accepted, error);
  }
  PeerOwner::Answer lookup() { return PeerOwner::lookup(accepted.local_endpoint(), accepted.remote_endpoint()); }
};

// A forked child that holds what it inherited, and with `connectTo` also a socket of
// its own connected to that IPv4 loopback port, until it is destroyed.
class Child {
 public:
  explicit Child(std::uint16_t connectTo = 0) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the child of a test process.
      ::close(ready[0]);
      ::close(go[1]);
      if (connectTo) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(connectTo);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
      }
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    running_ = byte == 1;
  }
  ~Child() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && running_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool running_ = false;
};

TEST(PeerOwnerTest, FindsTheOwnerOfTheOtherEndOverEachKindOfLoopbackAddress) {
  const auto v4 = asio::ip::address_v4::loopback();
  const auto v6 = asio::ip::address_v6::loopback();
  const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
  struct Case {
    const char* name;
    asio::ip::address listen, connectTo;
  } cases[] = {
      {"IPv4", v4, v4},
      {"IPv6", v6, v6},
      // An IPv4 program connected to an IPv6 socket: both ends' addresses are mapped.
      {"IPv4-mapped", mapped, v4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(c.listen, c.connectTo);
    if (connection.error && c.listen.is_v6()) {
      std::printf("no %s loopback here: %s\n", c.name, connection.error.message().c_str());
      continue;
    }
    ASSERT_FALSE(connection.error) << connection.error.message();
    EXPECT_EQ(connection.accepted.remote_endpoint().address().is_v6(), c.listen.is_v6());
    auto answer = connection.lookup();
    EXPECT_EQ(answer.uid, ::geteuid()) << answer.error;
    // The connecting end is this process's.
    EXPECT_EQ(PeerOwner::processHolding(answer.socket, ::geteuid()), ::getpid());
  }
}

TEST(PeerOwnerTest, FindsTheProcessThatHoldsTheOtherEnd) {
  const auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto holderOfNextConnection = [&](tcp::socket& accepted) {
    acceptor.accept(accepted);
    return PeerOwner::processHolding(PeerOwner::lookup(accepted.local_endpoint(), accepted.remote_endpoint()).socket,
                                     ::geteuid());
  };

  {
    SCOPED_TRACE("made and held by a child");
    Child child(port);
    ASSERT_TRUE(child.running());
    tcp::socket accepted(io);
    EXPECT_EQ(holderOfNextConnection(accepted), child.pid());
  }
  {
    SCOPED_TRACE("made here and inherited by a child: the lower pid");
    tcp::socket connecting(io);
    connecting.connect(acceptor.local_endpoint());
    Child child;
    ASSERT_TRUE(child.running());
    tcp::socket accepted(io);
    EXPECT_EQ(holderOfNextConnection(accepted), std::min(::getpid(), child.pid()));
  }
}

TEST(PeerOwnerTest, ASocketNoProcessOfTheUserHoldsHasNoHolder) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  struct stat held {};
  ASSERT_EQ(::fstat(acceptor.native_handle(), &held), 0);
  // Held, but by no process of the user asked about.
  EXPECT_EQ(PeerOwner::processHolding(held.st_ino, ::geteuid() + 1), std::nullopt);
  EXPECT_EQ(PeerOwner::processHolding(held.st_ino, ::geteuid()), ::getpid());
  // Closed: no one holds it.
  acceptor.close();
  EXPECT_EQ(PeerOwner::processHolding(held.st_ino, ::geteuid()), std::nullopt);
  // An answer without a socket names none.
  EXPECT_EQ(PeerOwner::processHolding(0, ::geteuid()), std::nullopt);
}

TEST(PeerOwnerTest, AnOtherEndThatIsNotThereHasNoOwner) {
  Connection connection(asio::ip::address_v4::loopback(), asio::ip::address_v4::loopback());
  ASSERT_FALSE(connection.error) << connection.error.message();

  // No socket has these four: the other end's port, but a local port of no one's.
  tcp::acceptor other(connection.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto wrongLocal = other.local_endpoint();
  auto answer = PeerOwner::lookup(wrongLocal, connection.accepted.remote_endpoint());
  EXPECT_EQ(answer.uid, std::nullopt);
  EXPECT_EQ(answer.error, "no socket of this machine is the other end");
  EXPECT_EQ(answer.socket, 0u);

  // A listener at the other end's address is not a connection: the kernel answers
  // with it when no connection matches.
  answer = PeerOwner::lookup(wrongLocal, connection.acceptor.local_endpoint());
  EXPECT_EQ(answer.uid, std::nullopt);
  EXPECT_EQ(answer.error, "the other end is not connected");

  // A connection closed at both ends leaves remains in the table that name no owner.
  const auto local = connection.accepted.local_endpoint();
  const auto remote = connection.accepted.remote_endpoint();
  connection.connecting.close();
  connection.accepted.close();
  for (int i = 0; i < 1000 && PeerOwner::lookup(local, remote).uid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  answer = PeerOwner::lookup(local, remote);
  EXPECT_EQ(answer.uid, std::nullopt);
  EXPECT_FALSE(answer.error.empty());
}

}  // namespace
}  // namespace tandel
