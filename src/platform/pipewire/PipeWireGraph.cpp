/*
 * Keeps a live copy of the server's clients, sinks, playback streams, ports and links, and turns
 * it into a snapshot that other threads can read. Registry events add and remove entries; info
 * events on the bound clients and nodes fill in pids, rates and running state. Handlers that
 * change the copy tell the listener where it matters and then call publish(), which rebuilds the
 * whole snapshot and swaps it in under stateMutex_. The copy itself has no lock, so it must be
 * touched on the loop's thread alone. Streams that muting keeps off a sink are recorded here too,
 * so that they still count on it.
 */
#include "platform/pipewire/PipeWireGraph.h"

#include <spa/utils/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/ClaimedPid.h"

namespace tandel {

namespace {

// A missing dictionary, a missing key and an empty value all give "", so callers cannot tell them
// apart.
std::string prop(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

// The whole text has to be a number: "42" gives 42, while "42x" or a missing property gives
// SPA_ID_INVALID, which matches no object.
std::uint32_t idProp(const spa_dict* props, const char* key) {
  const std::string value = prop(props, key);
  if (value.empty()) return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long id = std::strtoul(value.c_str(), &end, 10);
  return end && *end == '\0' ? std::uint32_t(id) : SPA_ID_INVALID;
}

// The "name" of a JSON object such as {"name":"spk"}.
std::string jsonName(const char* value) {
  // A null value means that the property was removed; the empty name then clears the default sink.
  if (!value) return "";
  spa_json it[2];
  spa_json_init(&it[0], value, strlen(value));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return "";
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    char name[1024];
    if (strcmp(key, "name") == 0) {
      if (spa_json_get_string(&it[1], name, sizeof name) > 0) return name;
      return "";
    }
    // The value of any other key has to be consumed here, or the next turn would read it as a key.
    const char* skip;
    if (spa_json_next(&it[1], &skip) <= 0) break;
  }
  return "";
}

}  // namespace

// PipeWire keeps the pointer to an event table for as long as the listener is hooked, so these
// tables are static. Events left out are null and are not called.
const pw_registry_events PipeWireGraph::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal, .global_remove = onGlobalRemove};
const pw_client_events PipeWireGraph::kClientEvents = {.version = PW_VERSION_CLIENT_EVENTS, .info = onClientInfo};
const pw_node_events PipeWireGraph::kNodeEvents = {.version = PW_VERSION_NODE_EVENTS, .info = onNodeInfo};
const pw_metadata_events PipeWireGraph::kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                                           .property = onMetadataProperty};

// Either function may be empty, as both are tested before use. The listener is held by reference
// and has to outlive the graph.
PipeWireGraph::PipeWireGraph(Identify identify, std::function<void()> changed, Listener& listener)
    : identify_(std::move(identify)), changed_(std::move(changed)), listener_(listener) {}

// The server answers with one global event for every object that already exists, so the mirror
// fills up over later turns of the loop. There is room for one registry only: disconnect() has to
// come before another connect(), and before the graph is destroyed, since the hook points at it.
void PipeWireGraph::connect(pw_core* core) {
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
}

void PipeWireGraph::disconnect() {
  // The hooks lie inside the Client and Node objects, so each is removed and its proxy destroyed
  // before the maps free the memory.
  for (auto& [id, client] : clients_) {
    spa_hook_remove(&client->listener);
    pw_proxy_destroy(client->proxy);
  }
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  clients_.clear();
  nodes_.clear();
  ports_.clear();
  links_.clear();
  destroying_.clear();
  pidOrder_.clear();
  identities_.clear();
  defaultSinkName_.clear();
  if (metadata_) {
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    metadataId_ = SPA_ID_INVALID;
  }
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
}

// disconnect() leaves both the flag and the published picture as they were, so readers see a lost
// connection only after this call.
void PipeWireGraph::setConnected(bool connected) {
  connected_ = connected;
  publish();
}

// --- the registry -------------------------------------------------------------

void PipeWireGraph::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                             const spa_dict* props) {
  auto* self = static_cast<PipeWireGraph*>(data);
  if (strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    auto client = std::make_unique<Client>();
    client->graph = self;
    client->id = id;
    client->name = prop(props, PW_KEY_APP_NAME);
    client->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_CLIENT, 0));
    // The listener gets the raw address, which stays the same when the unique_ptr moves into the
    // map. The pid is still 0 here and the client belongs to no process until onClientInfo has
    // run.
    pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener, &kClientEvents, client.get());
    self->clients_[id] = std::move(client);
  } else if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto node = std::make_unique<Node>();
    node->graph = self;
    node->id = id;
    node->mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
    node->name = prop(props, PW_KEY_NODE_NAME);
    node->description = prop(props, PW_KEY_NODE_DESCRIPTION);
    node->applicationName = prop(props, PW_KEY_APP_NAME);
    node->client = idProp(props, PW_KEY_CLIENT_ID);
    // Nodes of other classes are neither bound nor stored, yet their ports and links are. A link's
    // end may therefore be absent from nodes_, and lookups have to allow for that.
    if (!node->isSink() && !node->isPlayback()) return;
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
    pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &kNodeEvents, node.get());
    self->nodes_[id] = std::move(node);
  } else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    Port port;
    port.node = idProp(props, PW_KEY_NODE_ID);
    port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
    port.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
    self->ports_[id] = port;
  } else if (strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    Link link;
    link.outNode = idProp(props, PW_KEY_LINK_OUTPUT_NODE);
    link.outPort = idProp(props, PW_KEY_LINK_OUTPUT_PORT);
    link.inNode = idProp(props, PW_KEY_LINK_INPUT_NODE);
    link.inPort = idProp(props, PW_KEY_LINK_INPUT_PORT);
    self->links_[id] = link;
  } else if (strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    // The first "default" metadata object is kept and further ones are ignored while it is bound.
    // Nothing is published yet, because the sink's name comes later through onMetadataProperty.
    if (prop(props, PW_KEY_METADATA_NAME) != "default" || self->metadata_) return;
    self->metadataId_ = id;
    self->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_METADATA, 0));
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata_), &self->metadataListener_,
                             &kMetadataEvents, self);
    return;
  } else {
    return;
  }
  // Reached only when the mirror has changed; the listener acts first so that the picture includes
  // what it did.
  self->listener_.objectsChanged();
  self->publish();
}

void PipeWireGraph::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<PipeWireGraph*>(data);
  bool node = false;
  // Only the id is given, so each map is tried in turn; the erase in a condition both tests and
  // removes.
  if (auto c = self->clients_.find(id); c != self->clients_.end()) {
    spa_hook_remove(&c->second->listener);
    pw_proxy_destroy(c->second->proxy);
    const pid_t pid = c->second->pid;
    self->clients_.erase(c);
    // Counted after the erase, so the client that left is not among them. With two clients of pid
    // 500, the first to go leaves the identity in place and the second takes it away, so a later
    // process that reuses 500 is identified afresh.
    const bool stillThere = std::any_of(self->clients_.begin(), self->clients_.end(),
                                        [pid](const auto& entry) { return entry.second->pid == pid; });
    if (pid > 0 && !stillThere) {
      self->identities_.erase(pid);
      std::erase(self->pidOrder_, pid);
    }
  } else if (auto n = self->nodes_.find(id); n != self->nodes_.end()) {
    spa_hook_remove(&n->second->listener);
    pw_proxy_destroy(n->second->proxy);
    self->nodes_.erase(n);
    node = true;
  } else if (self->ports_.erase(id)) {
  } else if (self->links_.erase(id)) {
    self->destroying_.erase(id);
  } else if (id == self->metadataId_ && self->metadata_) {
    spa_hook_remove(&self->metadataListener_);
    pw_proxy_destroy(self->metadata_);
    self->metadata_ = nullptr;
    self->metadataId_ = SPA_ID_INVALID;
    self->defaultSinkName_.clear();
  }
  // The entry has already left the mirror, so the listener gets just the id and cannot look the
  // object up.
  self->listener_.objectRemoved(id, node);
  self->listener_.objectsChanged();
  self->publish();
}

void PipeWireGraph::onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  PipeWireGraph* self = client->graph;
  // The info carries properties worth reading only when this bit is set; without it the known pid
  // and names stand.
  if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
  auto pidOf = [info](const char* key) {
    const std::string text = prop(info->props, key);
    const long pid = text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
    return pid > 0 && pid < SoundServer::kFirstStandInPid ? pid_t(pid) : pid_t(0);
  };
  client->name = prop(info->props, PW_KEY_APP_NAME);
  client->binary = prop(info->props, PW_KEY_APP_PROCESS_BINARY);
  client->applicationID = prop(info->props, PW_KEY_APP_ID);
  // The pid of the socket's peer, where the peer is the program itself; for a
  // client of pipewire-pulse it is pipewire-pulse's, and the program's own pid
  // is only its word, which counts where it names a process of its program.
  // Else the client is a process of its own.
  pid_t verified = 0;
  if (prop(info->props, PW_KEY_CLIENT_API) != "pipewire-pulse") verified = pidOf(PW_KEY_SEC_PID);
  if (verified == 0 && claimedPidHolds(pidOf(PW_KEY_APP_PROCESS_ID), client->binary))
    verified = pidOf(PW_KEY_APP_PROCESS_ID);
  const pid_t pid = verified > 0 ? verified : SoundServer::standInPid(client->id);
  // The application ID of a Flatpak sandbox, as the server's access check found it.
  const std::string sandboxed =
      prop(info->props, PW_KEY_ACCESS) == "flatpak" ? prop(info->props, "pipewire.access.portal.app_id") : "";
  if (client->pid != pid) {
    const pid_t before = client->pid;
    // Set before the search below, so that this client no longer counts as a user of its former
    // pid.
    client->pid = pid;
    const bool beforeStays = std::any_of(self->clients_.begin(), self->clients_.end(),
                                         [before](const auto& entry) { return entry.second->pid == before; });
    if (before > 0 && !beforeStays) {
      self->identities_.erase(before);
      std::erase(self->pidOrder_, before);
    }
    if (std::find(self->pidOrder_.begin(), self->pidOrder_.end(), pid) == self->pidOrder_.end()) {
      self->pidOrder_.push_back(pid);
      self->identities_[pid] = self->identify_ ? self->identify_(verified, sandboxed) : std::nullopt;
    }
  }
  self->listener_.objectsChanged();
  self->publish();
}

void PipeWireGraph::onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  PipeWireGraph* self = node->graph;
  // An info event may carry only some of the fields, and the mask says which; the others keep
  // their last value.
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) node->running = info->state == PW_NODE_STATE_RUNNING;
  bool described = false;
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    const std::string rate = prop(info->props, PW_KEY_AUDIO_RATE);
    // Without the property the former rate stays. It is 0 until one arrives, and publish() shows
    // that as 48000.
    if (!rate.empty()) node->rate = std::uint32_t(std::strtoul(rate.c_str(), nullptr, 10));
    node->applicationID = prop(info->props, PW_KEY_APP_ID);
    // The name from the registry is kept when the info has none.
    if (const std::string name = prop(info->props, PW_KEY_APP_NAME); !name.empty()) node->applicationName = name;
    described = !node->described;
    node->described = true;
  }
  // What a stream says of its application may change whether a capture records it.
  if (described) self->listener_.objectsChanged();
  self->publish();
}

int PipeWireGraph::onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                                      const char* value) {
  auto* self = static_cast<PipeWireGraph*>(data);
  // A null key clears all properties of the subject, the default sink among them.
  if (subject == PW_ID_CORE && (key == nullptr || strcmp(key, "default.audio.sink") == 0)) {
    // Only the name is stored, and publish() matches it to a sink each time, so the name and the
    // sink may arrive in either order.
    self->defaultSinkName_ = jsonName(value);
    self->publish();
  }
  return 0;
}

// --- lookups ----------------------------------------------------------------------

std::uint32_t PipeWireGraph::sinkNamed(const std::string& name) const {
  // If two sinks share a name, the one with the lower id is found, as the map is sorted by id.
  for (const auto& [id, node] : nodes_)
    if (node->isSink() && node->name == name) return id;
  return SPA_ID_INVALID;
}

// Sinks it is kept off come first, then linked ones, each listed once. Stream 40, kept off sink 30
// by two captures while its old link to 30 is still going away, gives just {30}.
std::vector<std::uint32_t> PipeWireGraph::sinksOf(const Node& node) const {
  std::vector<std::uint32_t> sinks;
  auto add = [&sinks](std::uint32_t sink) {
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
  };
  for (const auto& [kept, sink] : keptOff_)
    if (kept.second == node.id) add(sink);
  for (const auto& [id, link] : links_) {
    if (link.outNode != node.id) continue;
    const auto target = nodes_.find(link.inNode);
    if (target != nodes_.end() && target->second->isSink()) add(link.inNode);
  }
  return sinks;
}

void PipeWireGraph::linkChannels(std::uint32_t fromNode, bool monitorPorts, std::uint32_t toNode,
                                 const std::function<void(std::uint32_t, std::uint32_t)>& link) const {
  // Outputs FL and FR go to inputs FL and FR; a MONO output goes to both, but an FL output does
  // not reach a MONO input. `link` runs while ports_ is being walked, so it must not remove ports.
  for (const auto& [outId, out] : ports_) {
    if (out.node != fromNode || !out.output || out.monitor != monitorPorts) continue;
    for (const auto& [inId, in] : ports_) {
      if (in.node != toNode || in.output) continue;
      if (in.channel == out.channel || out.channel == "MONO") link(outId, inId);
    }
  }
}

// --- what this program changes ------------------------------------------------------

void PipeWireGraph::destroyLink(std::uint32_t id) {
  // The link stays in links_ until the server reports it gone, which also clears this mark.
  // Callers may therefore destroy links while they walk links().
  destroying_.insert(id);
  if (registry_) pw_registry_destroy(registry_, id);
}

void PipeWireGraph::keepOff(std::uint64_t capture, std::uint32_t stream, std::uint32_t sink) {
  // emplace leaves an existing entry alone: a stream first kept off sink 30 still counts on 30 if
  // the same capture names sink 31 later.
  keptOff_.emplace(std::pair{capture, stream}, sink);
}

// Entries of other captures stay, so a stream that two of them mute still counts on its sink until
// both have given it back.
std::map<std::uint32_t, std::uint32_t> PipeWireGraph::giveBack(std::uint64_t capture) {
  std::map<std::uint32_t, std::uint32_t> streams;
  for (auto it = keptOff_.begin(); it != keptOff_.end();) {
    if (it->first.first != capture) {
      ++it;
      continue;
    }
    streams.emplace(it->first.second, it->second);
    it = keptOff_.erase(it);
  }
  return streams;
}

bool PipeWireGraph::forgetKeptOff(std::uint32_t node) {
  return std::erase_if(keptOff_, [node](const auto& entry) {
           return entry.first.second == node || entry.second == node;
         }) > 0;
}

// --- the picture --------------------------------------------------------------------

void PipeWireGraph::publish() {
  // Built without the lock and never altered once it is swapped in, so a reader that holds the
  // former picture can go on using it.
  auto next = std::make_shared<SoundServer::State>();
  next->connected = connected_;
  for (const auto& [id, node] : nodes_) {
    if (!node->isSink()) continue;
    SoundServer::Sink sink;
    sink.id = id;
    sink.name = node->name;
    sink.description = node->description;
    sink.rate = node->rate ? node->rate : 48000;
    for (const auto& [portId, port] : ports_)
      if (port.node == id && !port.output) ++sink.channels;
    next->sinks.push_back(sink);
    if (node->name == defaultSinkName_) next->defaultSink = id;
  }
  const pid_t self = getpid();
  // Following pidOrder_ keeps the list steady, whatever ids the clients have.
  for (pid_t pid : pidOrder_) {
    if (pid == self) continue;
    if (std::optional<SoundServer::Process> process = processOf(pid)) next->processes.push_back(std::move(*process));
  }
  bool changed = false;
  {
    std::lock_guard lock(stateMutex_);
    changed = !(*state_ == *next);
    state_ = std::move(next);
  }
  // Called after the lock is released, so the callback may call state(), which takes the same
  // mutex.
  if (changed && changed_) changed_();
}

// Gathers all clients of the pid and their playback streams: it plays if any stream runs, its
// sinks are those of all streams, and each name comes from the first stream that has one.
std::optional<SoundServer::Process> PipeWireGraph::processOf(pid_t pid) const {
  SoundServer::Process process;
  process.pid = pid;
  const Client* first = nullptr;
  std::string streamName, streamApplicationID;
  bool hasStream = false;
  for (const auto& [clientId, client] : clients_) {
    if (client->pid != pid) continue;
    if (!first) first = client.get();
    for (const auto& [nodeId, node] : nodes_) {
      if (!node->isPlayback() || node->client != clientId) continue;
      hasStream = true;
      if (streamName.empty()) streamName = node->applicationName;
      if (streamApplicationID.empty()) streamApplicationID = node->applicationID;
      process.isPlaying = process.isPlaying || node->running;
      for (std::uint32_t sink : sinksOf(*node))
        if (std::find(process.sinks.begin(), process.sinks.end(), sink) == process.sinks.end())
          process.sinks.push_back(sink);
    }
  }
  if (!hasStream || !first) return std::nullopt;
  // A native client often names itself after its tool ("pw-cat") and its
  // stream after what it is; the stream's name is the one it gives the user.
  const std::string given = !streamName.empty() ? streamName : first->name;
  const std::string applicationID = !first->applicationID.empty() ? first->applicationID : streamApplicationID;
  const auto identity = identities_.find(pid);
  // An entry may exist without an identity, when the process was asked about but not recognised;
  // the IDs below then step in.
  if (identity != identities_.end() && identity->second) {
    process.bundleID = identity->second->applicationID;
    process.name = identity->second->name;
    process.isApplication = identity->second->shown;
  } else if (!applicationID.empty()) {
    process.bundleID = applicationID;
    process.name = given;
  } else {
    // Binary "player" with the name "Radio" gives "player:Radio", which keeps programs that share
    // a binary apart. With the name "player" or none it gives "player", and without a binary
    // "Radio".
    if (first->binary.empty()) process.bundleID = given;
    else if (given.empty() || given == first->binary) process.bundleID = first->binary;
    else process.bundleID = first->binary + ":" + given;
    process.name = given;
  }
  return process;
}

}  // namespace tandel
