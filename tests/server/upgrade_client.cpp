// tandel_test_upgrade_client HOST PORT ORIGIN COUNT [hold]: asks COUNT times, one
// connection after another, for a WebSocket upgrade with the given Origin, and prints
// each answer's status line ("none" when the connection closed without one). With
// "hold", each connection stays open after its answer until standard input ends.
// Tests run it as another user, and as another process of their own user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "hold")) return 2;
  const bool hold = argc == 6;
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string origin = argv[3];
  const int count = std::atoi(argv[4]);

  sockaddr_storage to{};
  socklen_t toSize = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    toSize = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    toSize = sizeof *v6;
  } else {
    return 2;
  }

  const std::string request =
      "GET / HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toSize) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buffer[512];
      for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, std::size_t(n));
    }
    auto end = answer.find("\r\n");
    std::printf("%s\n", end == std::string::npos ? "none" : answer.substr(0, end).c_str());
    std::fflush(stdout);
    if (hold)
      for (char byte; ::read(STDIN_FILENO, &byte, 1) > 0;) {
      }
    ::close(fd);
  }
  return 0;
}
