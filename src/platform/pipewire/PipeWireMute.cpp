/*
 * Silences streams by removing their links to sinks, and restores those links when the capture
 * ends. What was removed is recorded twice: in the graph, which giveBack() works from, and as text
 * lines sent over a socket to the guard process. tellGuard() starts that process at the first
 * "add" line.
 */
#include "platform/pipewire/PipeWireMute.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/SystemLog.h"

extern char** environ;

namespace tandel {

PipeWireMute::PipeWireMute(PipeWireGraph& graph, std::string guardProgram)
    : graph_(graph), guardProgram_(std::move(guardProgram)) {}

PipeWireMute::~PipeWireMute() {
  if (guard_ >= 0) {
    // Closed before the wait, which would otherwise not end.
    close(guard_);  // told nothing any more, it exits
    int status = 0;
    waitpid(guardPid_, &status, 0);
  }
}

void PipeWireMute::keepOff(std::uint64_t capture, const std::vector<std::uint32_t>& streams, std::uint32_t sink) {
  for (std::uint32_t stream : streams) {
    graph_.keepOff(capture, stream, sink);
    for (const auto& [linkId, link] : graph_.links()) {
      if (link.outNode != stream) continue;
      const auto target = graph_.nodes().find(link.inNode);
      // Links already on their way out are passed over, so repeated calls do not report them
      // again.
      if (target == graph_.nodes().end() || !target->second->isSink() || graph_.destroying(linkId)) continue;
      // Told first, so that the guard knows of the link even if this program dies right after
      // destroying it.
      tellGuard(DeviceLinks::addLine(capture, link));
      graph_.destroyLink(linkId);
    }
  }
}

void PipeWireMute::giveBack(std::uint64_t capture, pw_core* core) {
  for (const auto& [node, sink] : graph_.giveBack(capture)) {
    if (!graph_.nodes().count(node) || !graph_.nodes().count(sink)) continue;
    std::set<std::uint32_t> linkedIn;
    // Input ports that the stream already feeds are left out, as a second link would mix its sound
    // in twice.
    for (const auto& [id, link] : graph_.links())
      if (link.outNode == node && link.inNode == sink) linkedIn.insert(link.inPort);
    graph_.linkChannels(node, false, sink, [&](std::uint32_t out, std::uint32_t in) {
      if (linkedIn.count(in)) return;
      // A lingering link stays without its proxy.
      if (pw_proxy* proxy = DeviceLinks::make(core, {node, out, sink, in}, true)) pw_proxy_destroy(proxy);
    });
  }
  // Dropped only after the links are requested, so the guard covers the time until then.
  tellGuard(DeviceLinks::dropLine(capture));
}

void PipeWireMute::removed(std::uint32_t node) {
  // A stream kept off a device that is gone plays where the session manager puts
  // it now, and is listed there: the capture that muted it follows it.
  if (graph_.forgetKeptOff(node)) tellGuard(DeviceLinks::forgetLine(node));
}

void PipeWireMute::disconnected() { tellGuard(DeviceLinks::dropAllLine()); }

void PipeWireMute::tellGuard(const std::string& line) {
  if (guard_ < 0) {
    // Without a guard, the other lines have nothing to undo.
    if (line.rfind("add ", 0) != 0 || guardProgram_.empty()) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard input survives the exec; both original ends close there, so the guard
    // sees the end of input when this program goes.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    char* argv[] = {const_cast<char*>(guardProgram_.c_str()), nullptr};
    const int spawned = posix_spawn(&guardPid_, guardProgram_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      close(ends[0]);
      SystemLog::write("Tandel Host: cannot start " + guardProgram_ + ": " + strerror(spawned) +
                       "; a muted application stays silent if this program is killed");
      // An empty name prevents another attempt, and another log entry, at every link.
      guardProgram_.clear();
      return;
    }
    guard_ = ends[0];
  }
  const std::string text = line + "\n";
  if (send(guard_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
    SystemLog::write(std::string("Tandel Host: the mute guard is gone: ") + strerror(errno));
}

}  // namespace tandel
