#include "server/PeerOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace tandel {
namespace {

using tcp = boost::asio::ip::tcp;

// The states of a connecting program's socket while its request can reach us. Not
// a listener, which the kernel answers with when no connection matches (and whose
// own remote port is 0), nor a closed connection's remains, which name no owner.
bool isConnected(unsigned state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

std::string systemError(const char* step, int error) {
  return std::string(step) + ": " + std::system_category().message(error);
}

// An address as the query wants it: IPv4 in the first word, IPv6 in all four.
void put(__be32 (&to)[4], const boost::asio::ip::address& address) {
  std::memset(to, 0, sizeof to);
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(to, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(to, bytes.data(), bytes.size());
  }
}

// Closes the descriptor when the lookup returns.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Closes the directory when the search leaves it.
struct Directory {
  DIR* dir;
  ~Directory() {
    if (dir) ::closedir(dir);
  }
};

// The pid that names a /proc entry; 0 for the entries that are not processes.
pid_t pidNamed(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [rest, error] = std::from_chars(name, end, pid);
  return error == std::errc() && rest == end ? pid : 0;
}

}  // namespace

PeerOwner::Answer PeerOwner::lookup(const tcp::endpoint& local, const tcp::endpoint& remote) {
  Descriptor netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return {std::nullopt, systemError("the kernel's socket table cannot be asked", errno)};

  // The other end's socket: its own address and port are this end's remote ones.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  // An IPv4 program connected to an IPv6 socket appears as ::ffff:a.b.c.d; asked
  // about such addresses, the kernel looks among IPv4 sockets itself.
  request.body.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(remote.port());
  request.body.id.idiag_dport = htons(local.port());
  put(request.body.id.idiag_src, remote.address());
  put(request.body.id.idiag_dst, local.address());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {std::nullopt, systemError("the kernel's socket table cannot be asked", errno)};

  // The kernel has queued its answer before sendto returned.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t size = ::recv(netlink.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (size < 0) return {std::nullopt, systemError("the kernel's socket table did not answer", errno)};

  auto length = static_cast<unsigned>(size);
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) break;
      if (error->error == -ENOENT) return {std::nullopt, "no socket of this machine is the other end"};
      return {std::nullopt, systemError("the kernel's socket table refused the question", -error->error)};
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->id.idiag_sport != request.body.id.idiag_sport || found->id.idiag_dport != request.body.id.idiag_dport ||
        !isConnected(found->idiag_state))
      return {std::nullopt, "the other end is not connected"};
    return {found->idiag_uid, {}, found->idiag_inode};
  }
  return {std::nullopt, "the kernel's socket table answered something else"};
}

std::optional<pid_t> PeerOwner::processHolding(ino_t socket, uid_t user) {
  if (socket == 0) return std::nullopt;
  // How a descriptor's link reads when it is that socket.
  const std::string wanted = "socket:[" + std::to_string(socket) + "]";
  Directory proc{::opendir("/proc")};
  if (!proc.dir) return std::nullopt;
  std::optional<pid_t> holder;
  char link[64];
  // /proc lists processes by rising pid, so once one is found the rest are passed
  // over without being read.
  while (const dirent* entry = ::readdir(proc.dir)) {
    const pid_t pid = pidNamed(entry->d_name);
    if (pid <= 0 || (holder && pid >= *holder)) continue;
    struct stat owner;
    if (::fstatat(::dirfd(proc.dir), entry->d_name, &owner, 0) != 0 || owner.st_uid != user) continue;
    const std::string fdFolder = std::string(entry->d_name) + "/fd";
    const int fds = ::openat(::dirfd(proc.dir), fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // gone, or not ours to read
    Directory descriptors{::fdopendir(fds)};
    if (!descriptors.dir) {
      ::close(fds);
      continue;
    }
    while (const dirent* fd = ::readdir(descriptors.dir)) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t size = ::readlinkat(fds, fd->d_name, link, sizeof link);
      if (size == static_cast<ssize_t>(wanted.size()) && std::memcmp(link, wanted.data(), wanted.size()) == 0) {
        holder = pid;
        break;
      }
    }
  }
  return holder;
}

}  // namespace tandel
