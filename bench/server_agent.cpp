// tandel_bench_server_agent PORT [unchecked]: the page server alone, as the agent
// runs it, with a controller stand-in that answers "hello" and "list" with "hello"
// and a fixed one-entry "apps" at once. Beside the whole agent it shows what the page
// server itself adds, apart from building the list. "unchecked" takes every
// connection for one of this user's without asking the kernel, to show what the
// check costs. Prints "ready" once listening is asked.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/RunLoop.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

using namespace tandel;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  RunLoop loop;
  LocalServer::OwnerLookup ownerOf = PeerOwner::lookup;
  if (argc > 2 && std::strcmp(argv[2], "unchecked") == 0)
    ownerOf = [](const auto&, const auto&) { return PeerOwner::Answer{::geteuid(), {}}; };
  auto server = std::make_shared<LocalServer>(
      loop, [](std::string_view origin) { return origin == "http://pages.test"; }, std::uint16_t(std::atoi(argv[1])),
      ownerOf);
  const std::vector<HostProtocol::App> apps = {{"org.example.tone", "Tone", true}};
  std::weak_ptr<LocalServer> weak = server;
  server->onMessage = [weak, &apps](ClientID client, boost::json::object message) {
    auto self = weak.lock();
    if (!self) return;
    auto type = HostProtocol::type(message);
    if (type != HostProtocol::Type::Hello && type != HostProtocol::Type::List) return;
    self->send(HostProtocol::hello("bench"), client);
    self->send(HostProtocol::apps(apps), client);
  };
  server->start();
  std::cout << "ready" << std::endl;
  // Runs until the bench ends it.
  loop.run();
  return 0;
}
