#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace tandel {

// The user that owns the other end of a TCP connection made on this machine, as the
// kernel's socket table says: one exact sock_diag query (NETLINK_SOCK_DIAG) for the
// connection's four addresses and ports, answered from the kernel's hash of
// connected sockets, so its cost does not grow with the number of connections.
// IPv4, IPv6 and IPv4-mapped IPv6 addresses alike. Blocks for no longer than the
// kernel takes to answer, which it does before the request's send returns.
class PeerOwner {
 public:
  struct Answer {
    std::optional<uid_t> uid;  // nothing: the owner could not be found
    std::string error;         // why not, when not
  };

  // `local` and `remote` are this end's addresses: the socket's local_endpoint()
  // and remote_endpoint().
  static Answer lookup(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);
};

}  // namespace tandel
