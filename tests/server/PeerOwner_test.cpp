#include "server/PeerOwner.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  }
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
