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
//
// The process that holds that socket is found apart, from /proc (see
// processHolding): the kernel's answer names the socket, not its holders.
class PeerOwner {
 public:
  struct Answer {
    std::optional<uid_t> uid;  // nothing: the owner could not be found
    std::string error;         // why not, when not
    ino_t socket = 0;          // the other end's socket (its inode), with the owner
  };

  // `local` and `remote` are this end's addresses: the socket's local_endpoint()
  // and remote_endpoint().
  static Answer lookup(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

  // The process of `user` that holds `socket` (an Answer's) open: the one of lowest
  // pid when several do, as a parent and the child it forked do when the child
  // inherited the socket; the lowest is most often the one that made it, and the
  // choice stays the same for as long as they hold it. None when no process of `user` is seen holding it (one
  // whose descriptors cannot be read, such as a non-dumpable one, is not seen).
  // Reads the descriptor links of each of the user's processes in /proc, so it
  // takes time in proportion to their number of open files, and blocks for that
  // long; nothing is kept between calls.
  static std::optional<pid_t> processHolding(ino_t socket, uid_t user);
};

}  // namespace tandel
