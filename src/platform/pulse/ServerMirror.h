#pragma once

#include <pulse/introspect.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/DesktopIdentity.h"
#include "platform/pulse/PulseServerState.h"

namespace tandel {

// The sound server's sinks, clients and playback streams as last reported, kept
// up to date from subscription events, and what was learned once of each client
// process: its desktop identity, asked for when a client of a new (pid, start
// time) appears and kept for as long as that process lives. A client's pid is
// only its word: it counts when it names a running process of the client's
// program; otherwise the client is a process of its own under a stand-in pid.
// Owned by the sound server's thread.
class ServerMirror {
 public:
  using Identify = std::function<std::optional<DesktopIdentity>(pid_t pid, const std::string& sandboxedApplicationID)>;

  explicit ServerMirror(Identify identify) : identify_(std::move(identify)) {}

  void setDefaultSink(const char* name) { defaultSink_ = name ? name : ""; }
  void putSink(const pa_sink_info& info);
  void removeSink(std::uint32_t index) { sinks_.erase(index); }
  void putClient(const pa_client_info& info);
  void removeClient(std::uint32_t index) { clients_.erase(index); }
  void putStream(const pa_sink_input_info& info);
  void removeStream(std::uint32_t index) { streams_.erase(index); }
  // Forgets the server's objects (not what was learned of processes).
  void clear();

  // The present picture; `connected` false publishes an empty one.
  std::shared_ptr<const PulseServerState> build(bool connected);

 private:
  struct Client {
    pid_t pid = 0;  // its process's pid where it holds, else its stand-in
    std::string name, applicationID, binary;
  };
  struct Stream {
    std::uint32_t client = 0;
    std::uint32_t sink = 0;
    bool corked = false;
    pid_t pid = 0;
    std::string name, applicationID, binary, restoreKey;
  };
  struct Known {
    std::uint64_t started = 0;
    std::optional<DesktopIdentity> identity;
  };

  // A client or stream of `pid` appeared: learns the process unless known.
  void learn(pid_t pid, const std::string& sandboxedApplicationID = {});
  // Drops what was learned of processes that are gone, once there are many.
  void prune();

  Identify identify_;
  std::string defaultSink_;
  std::string lastDefault_;  // the last default sink that was not a mute sink
  std::map<std::uint32_t, PulseServerState::Sink> sinks_;
  std::map<std::uint32_t, Client> clients_;
  std::map<std::uint32_t, Stream> streams_;
  std::map<pid_t, Known> known_;
};

}  // namespace tandel
