#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"
#include "platform/pipewire/DeviceLinks.h"

namespace tandel {

// The mirror of the PipeWire server's objects, fed by its registry on the loop's
// thread ("tandel.capture"): the clients and their processes, the sinks and
// playback streams (bound, to hear their state and rate), all ports and links, and
// the default sink from the "default" metadata; and the picture (SoundServer's
// State) published from it after each change, which any thread may read.
class PipeWireGraph {
 public:
  using Identify = std::function<std::optional<DesktopIdentity>(pid_t pid, const std::string& sandboxedApplicationID)>;

  struct Client {
    PipeWireGraph* graph = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pid_t pid = 0;  // its process's pid where it is known, else its stand-in
    std::string name, binary, applicationID;
  };
  struct Node {
    PipeWireGraph* graph = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::string mediaClass, name, description, applicationName, applicationID;
    std::uint32_t client = SPA_ID_INVALID;
    std::uint32_t rate = 0;
    bool running = false;
    bool described = false;  // its properties have arrived (its first info)
    bool isSink() const { return mediaClass == "Audio/Sink"; }
    bool isPlayback() const { return mediaClass == "Stream/Output/Audio"; }
  };
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;
  };
  using Link = DeviceLinks::Link;

  // What the graph tells its owner on the loop's thread, before it publishes.
  class Listener {
   public:
    // Objects came or went, or a client's process or a stream's properties became
    // known.
    virtual void objectsChanged() = 0;
    // The object of this id is gone (`node`: a sink or playback stream); called
    // before objectsChanged.
    virtual void objectRemoved(std::uint32_t id, bool node) = 0;

   protected:
    ~Listener() = default;
  };

  // `identify` is asked once per process, when its first client appears;
  // `changed` after each new picture that differs from the one before.
  PipeWireGraph(Identify identify, std::function<void()> changed, Listener& listener);

  PipeWireGraph(const PipeWireGraph&) = delete;
  PipeWireGraph& operator=(const PipeWireGraph&) = delete;

  // Listens to the registry of a new connection.
  void connect(pw_core* core);
  // Forgets everything learned on the connection (not what muting keeps off).
  void disconnect();
  // The first round trip after connecting came back: the mirror is whole. Or the
  // connection went. Publishes.
  void setConnected(bool connected);
  bool connected() const { return connected_; }

  // The present picture. Any thread.
  std::shared_ptr<const SoundServer::State> state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
  }
  // Makes the picture from the mirror, and calls `changed` if it differs.
  void publish();
  // The process of this pid as the picture shows it from the mirror as it is now;
  // none while it has no playback stream.
  std::optional<SoundServer::Process> processOf(pid_t pid) const;

  const std::map<std::uint32_t, std::unique_ptr<Client>>& clients() const { return clients_; }
  const std::map<std::uint32_t, std::unique_ptr<Node>>& nodes() const { return nodes_; }
  const std::map<std::uint32_t, Port>& ports() const { return ports_; }
  const std::map<std::uint32_t, Link>& links() const { return links_; }
  // The sink of that name (SPA_ID_INVALID: none).
  std::uint32_t sinkNamed(const std::string& name) const;
  // The sinks a playback stream plays to: those it is linked to, and the one a
  // muted capture keeps it off.
  std::vector<std::uint32_t> sinksOf(const Node& node) const;
  // Calls `link(outPort, inPort)` for each pair of `fromNode`'s output ports (its
  // monitor ports, or its other ones) and `toNode`'s input ports of one channel. A
  // mono output goes to every input.
  void linkChannels(std::uint32_t fromNode, bool monitorPorts, std::uint32_t toNode,
                    const std::function<void(std::uint32_t, std::uint32_t)>& link) const;

  // Asks the server to destroy a link / whether that was asked, until it has gone.
  void destroyLink(std::uint32_t id);
  bool destroying(std::uint32_t id) const { return destroying_.count(id) > 0; }

  // The streams that muting keeps off their devices, by capture: each stream still
  // counts on the sink it played on.
  void keepOff(std::uint64_t capture, std::uint32_t stream, std::uint32_t sink);
  // Forgets a capture's streams kept off; each one and the sink it played on.
  std::map<std::uint32_t, std::uint32_t> giveBack(std::uint64_t capture);
  // Forgets whatever was kept off that stream or sink; whether there was any.
  bool forgetKeptOff(std::uint32_t node);

 private:
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onClientInfo(void* data, const pw_client_info* info);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                const char* value);

  static const pw_registry_events kRegistryEvents;
  static const pw_client_events kClientEvents;
  static const pw_node_events kNodeEvents;
  static const pw_metadata_events kMetadataEvents;

  Identify identify_;
  std::function<void()> changed_;
  Listener& listener_;

  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  pw_proxy* metadata_ = nullptr;
  spa_hook metadataListener_{};
  std::uint32_t metadataId_ = SPA_ID_INVALID;
  bool connected_ = false;

  std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
  std::vector<pid_t> pidOrder_;  // pids in the order their first client appeared
  std::map<pid_t, std::optional<DesktopIdentity>> identities_;
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, Link> links_;
  std::set<std::uint32_t> destroying_;  // links asked to go, until they have gone
  std::string defaultSinkName_;
  // (capture, stream) -> the sink the stream played on.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> keptOff_;

  mutable std::mutex stateMutex_;
  std::shared_ptr<const SoundServer::State> state_ = std::make_shared<SoundServer::State>();
};

}  // namespace tandel
