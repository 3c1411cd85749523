#include "platform/pipewire/PipeWireSoundServer.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/json.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "audio/CaptureError.h"
#include "base/SystemLog.h"
#include "platform/linux/ClaimedPid.h"

extern char** environ;

namespace tandel {

namespace {

// The most frames a recording's buffer holds (PipeWire's default largest quantum).
constexpr std::size_t kMaxJoinedFrames = 8192;
// The fewest 10 ms cycles handed out together: at small graph quanta the cycles
// of several graph cycles wait for each other, so that the page's socket is
// written about as often as on PulseAudio, which delivers 30 ms fragments.
constexpr std::size_t kGatheredCycles = 3;

constexpr const char* kLoopName = "tandel.capture";
constexpr const char* kDataThreadName = "tandel.audio";
constexpr std::int64_t kReconnectMs = 500;
constexpr int kStartSeconds = 5;

// A node class the session manager does not manage: it leaves the recording
// stream's links to this program and stores nothing about it.
constexpr const char* kCaptureClass = "Tandel/Capture/Audio";

std::string prop(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

std::uint32_t idProp(const spa_dict* props, const char* key) {
  const std::string value = prop(props, key);
  if (value.empty()) return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long id = std::strtoul(value.c_str(), &end, 10);
  return end && *end == '\0' ? std::uint32_t(id) : SPA_ID_INVALID;
}

// The "name" of a JSON object such as {"name":"spk"}.
std::string jsonName(const char* value) {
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
    const char* skip;
    if (spa_json_next(&it[1], &skip) <= 0) break;
  }
  return "";
}

std::uint32_t channelPosition(const std::string& name) {
  const std::uint32_t position = spa_debug_type_find_type_short(spa_type_audio_channel, name.c_str());
  return position == SPA_ID_INVALID ? std::uint32_t(SPA_AUDIO_CHANNEL_UNKNOWN) : position;
}

}  // namespace

class PipeWireSoundServer::Impl {
 public:
  struct Client {
    Impl* impl = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pid_t pid = 0;  // its process's pid where it is known, else its stand-in
    std::string name, binary, applicationID;
  };
  struct Node {
    Impl* impl = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::string mediaClass, name, description, applicationName, applicationID;
    std::uint32_t client = SPA_ID_INVALID;
    std::uint32_t rate = 0;
    bool running = false;
    bool isSink() const { return mediaClass == "Audio/Sink"; }
    bool isPlayback() const { return mediaClass == "Stream/Output/Audio"; }
  };
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;
  };
  struct Link {
    std::uint32_t outNode = 0, outPort = 0, inNode = 0, inPort = 0;
  };

  // One capture, owned by its handle; its fields belong to the loop thread, except
  // those that the data thread owns while the stream is connected.
  struct Run {
    Impl* impl = nullptr;
    std::uint64_t number = 0;  // names it to the mute guard
    CaptureSpec spec;
    std::string sinkName;
    std::uint32_t sink = SPA_ID_INVALID;  // id on the present connection
    std::uint32_t rate = 0;
    std::vector<std::string> channels;  // the sink's channel names, in order
    CycleHandler onCycle;
    EventHandler onEvent;

    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    std::uint32_t node = SPA_ID_INVALID;
    std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;  // (out port, in port)
    std::map<std::uint32_t, std::uint32_t> muted;  // playback node -> sink it played on
    std::uint64_t streamNumber = 0;  // names the present stream to onDelivering
    bool closing = false;            // the stream is being disconnected

    // PipeWire's data thread owns these while the stream is connected.
    std::size_t cycleSamples = 0;
    // The cycles that wait for more to go with them, the start of one that a later
    // buffer completes, and room behind them for a whole buffer.
    std::vector<float> carry;
    std::size_t carried = 0;   // samples in `carry`
    bool announced = false;    // onDelivering was asked for this stream

    bool delivering = false;   // a cycle came since the stream was made
    bool interrupted = false;  // the server went away; resumes when it is back
    bool failed = false;
    bool retried = false;      // the one immediate retry was spent
    std::string reason;
    std::string lost;          // why the server refused or ended the stream; handled off its callback
  };

  // `changed` is called after each new picture that differs from the one before.
  Impl(Identify identify, std::string guardProgram, std::function<void()> changed);
  ~Impl();

  std::shared_ptr<const State> state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
  }
  std::unique_ptr<Capture> capture(const CaptureSpec& spec, CycleHandler onCycle, EventHandler onEvent);
  void endCapture(Run* run);

 private:
  // Connection.
  bool connect();
  void disconnect();
  void bury(bool all);
  void scheduleReconnect(std::int64_t ms);
  static void onTimer(void* data, std::uint64_t expirations);
  static void onWork(void* data, std::uint64_t expirations);
  void defer(Run* run, const std::string& reason);

  static void onCoreDone(void* data, std::uint32_t id, int seq);
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onClientInfo(void* data, const pw_client_info* info);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                const char* value);

  // The picture.
  void publish();
  std::vector<std::uint32_t> sinksOf(const Node& node) const;
  std::uint32_t sinkNamed(const std::string& name) const;

  // Captures.
  bool makeStream(Run* run);
  void destroyStream(Run* run);
  void reconcile(Run* run);
  void reconcileAll();
  void restoreMuted(Run* run);
  void streamFailed(Run* run, const std::string& reason);
  void createLink(std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode, std::uint32_t inPort,
                  bool linger, pw_proxy** proxy);
  void linkChannels(std::uint32_t fromNode, bool monitorPorts, std::uint32_t toNode,
                    const std::function<void(std::uint32_t, std::uint32_t)>& link) const;
  void syncAndWait();
  static void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onStreamProcess(void* data);
  static int onStreamPaused(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                            void* user_data);
  static void deliverGathered(Run* run);
  static void announce(Run* run);
  pw_loop* dataLoop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context_)); }
  static int onDelivering(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                          void* user_data);

  void tellGuard(const std::string& line);

  Identify identify_;
  std::function<void()> changed_;
  // The mute guard: a process that links muted streams to their devices again if
  // this one is killed. Started at the first muted capture.
  std::string guardProgram_;
  int guard_ = -1;
  pid_t guardPid_ = -1;
  std::uint64_t runs_made_ = 0;
  std::uint64_t streams_made_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_source* work_ = nullptr;  // runs what a stream's own callback must not do

  // A stream that is disconnected may still have an event that PipeWire's data
  // thread queued for this loop, which refers to it: it is destroyed only after the
  // loop has run that queue (on the next work tick, or after a round trip to the
  // server). The same holds for a broken connection's core, which its streams refer
  // to.
  struct Grave {
    pw_stream* stream = nullptr;
    pw_core* core = nullptr;
    std::uint64_t tick = 0;
  };
  std::vector<Grave> graveyard_;
  std::uint64_t tick_ = 0;

  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  pw_proxy* metadata_ = nullptr;
  spa_hook metadataListener_{};
  std::uint32_t metadataId_ = SPA_ID_INVALID;
  int initialSync_ = -1;
  int pendingSync_ = -1;
  bool syncDone_ = false;
  bool connected_ = false;

  std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
  std::vector<pid_t> pidOrder_;  // pids in the order their first client appeared
  std::map<pid_t, std::optional<DesktopIdentity>> identities_;
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, Link> links_;
  std::set<std::uint32_t> destroying_;  // links asked to go, until they have gone
  std::string defaultSinkName_;

  std::vector<Run*> runs_;

  mutable std::mutex stateMutex_;
  std::shared_ptr<const State> state_ = std::make_shared<State>();

  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = onCoreDone;
    e.error = onCoreError;
    return e;
  }();
  static constexpr pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    e.global_remove = onGlobalRemove;
    return e;
  }();
  static constexpr pw_client_events kClientEvents = [] {
    pw_client_events e{};
    e.version = PW_VERSION_CLIENT_EVENTS;
    e.info = onClientInfo;
    return e;
  }();
  static constexpr pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = onNodeInfo;
    return e;
  }();
  static constexpr pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = onMetadataProperty;
    return e;
  }();
  static constexpr pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStreamState;
    e.process = onStreamProcess;
    return e;
  }();
};

namespace {

class CaptureHandle : public SoundServer::Capture {
 public:
  CaptureHandle(PipeWireSoundServer::Impl* impl, PipeWireSoundServer::Impl::Run* run) : impl_(impl), run_(run) {}
  ~CaptureHandle() override { impl_->endCapture(run_); }

 private:
  PipeWireSoundServer::Impl* impl_;
  PipeWireSoundServer::Impl::Run* run_;
};

}  // namespace

// --- connection ---------------------------------------------------------------

PipeWireSoundServer::Impl::Impl(Identify identify, std::string guardProgram, std::function<void()> changed)
    : identify_(std::move(identify)), changed_(std::move(changed)), guardProgram_(std::move(guardProgram)) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new(kLoopName, nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  // PipeWire's data thread, which runs the recording streams' nodes, is named like
  // this program's others. Its spa_thread is the pthread_t that PipeWire's thread
  // utilities made.
  if (spa_thread* thread = pw_data_loop_get_thread(pw_context_get_data_loop(context_)))
    pthread_setname_np(reinterpret_cast<pthread_t>(thread), kDataThreadName);
  timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onTimer, this);
  work_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onWork, this);
  pw_thread_loop_lock(loop_);
  pw_thread_loop_start(loop_);
  if (!connect()) scheduleReconnect(kReconnectMs);
  pw_thread_loop_unlock(loop_);
}

PipeWireSoundServer::Impl::~Impl() {
  pw_thread_loop_lock(loop_);
  disconnect();
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  bury(true);  // the loop runs no more: nothing queued for it will run
  if (guard_ >= 0) {
    close(guard_);  // told nothing any more, it exits
    int status = 0;
    waitpid(guardPid_, &status, 0);
  }
  pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), work_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

bool PipeWireSoundServer::Impl::connect() {
  core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "Tandel Host", nullptr), 0);
  if (!core_) return false;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  syncDone_ = false;
  initialSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  return true;
}

// Drops the connection and everything learned on it. Captures keep their spec and
// are made again on the next connection.
void PipeWireSoundServer::Impl::disconnect() {
  for (Run* run : runs_) destroyStream(run);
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
  tellGuard("drop all");  // the ids it was told belong to this connection
  if (core_) {
    spa_hook_remove(&coreListener_);
    graveyard_.push_back({nullptr, core_, tick_});
    core_ = nullptr;
  }
  connected_ = false;
  publish();
}

// Destroys what waited in the graveyard since an earlier tick (all: everything),
// streams before the cores they belong to.
void PipeWireSoundServer::Impl::bury(bool all) {
  std::vector<Grave> cores;
  for (auto it = graveyard_.begin(); it != graveyard_.end();) {
    if (!all && it->tick >= tick_) {
      ++it;
      continue;
    }
    if (it->stream) pw_stream_destroy(it->stream);
    else cores.push_back(*it);
    it = graveyard_.erase(it);
  }
  for (const Grave& grave : cores) pw_core_disconnect(grave.core);
}

void PipeWireSoundServer::Impl::scheduleReconnect(std::int64_t ms) {
  timespec value{ms / 1000, long(ms % 1000) * 1000000};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
}

void PipeWireSoundServer::Impl::onTimer(void* data, std::uint64_t) {
  auto* self = static_cast<Impl*>(data);
  if (self->core_) {
    // The connection broke: tell the captures, then start again once what
    // referred to it is gone.
    self->disconnect();
    for (Run* run : self->runs_) {
      if (run->failed || run->interrupted) continue;
      run->interrupted = true;
      run->delivering = false;
      if (run->onEvent) run->onEvent(CaptureEvent::Interrupted, "the sound server went away");
    }
    ++self->tick_;
    self->scheduleReconnect(20);
    return;
  }
  self->bury(false);
  if (!self->connect()) self->scheduleReconnect(kReconnectMs);
}

void PipeWireSoundServer::Impl::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<Impl*>(data);
  if (id != PW_ID_CORE) return;
  if (seq == self->initialSync_ && !self->connected_) {
    self->connected_ = true;
    self->publish();
    // Captures that waited for the server come back.
    for (Run* run : self->runs_)
      if (run->interrupted && !run->failed) self->makeStream(run);
  }
  if (seq == self->pendingSync_) {
    self->syncDone_ = true;
    pw_thread_loop_signal(self->loop_, false);
  }
}

void PipeWireSoundServer::Impl::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<Impl*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    // Torn down from the timer, outside the core's own callback.
    SystemLog::write(std::string("Tandel Host: lost the PipeWire connection: ") + (message ? message : ""));
    self->scheduleReconnect(1);
    return;
  }
  SystemLog::write("Tandel Host: PipeWire error on object " + std::to_string(id) + ": " + (message ? message : "") +
                   " (" + strerror(-res) + ")");
}

void PipeWireSoundServer::Impl::defer(Run* run, const std::string& reason) {
  if (run->failed || !run->lost.empty()) return;
  run->lost = reason;
  timespec soon{0, 1};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), work_, &soon, nullptr, false);
}

void PipeWireSoundServer::Impl::onWork(void* data, std::uint64_t) {
  auto* self = static_cast<Impl*>(data);
  self->bury(false);
  ++self->tick_;
  if (!self->graveyard_.empty()) {
    timespec later{0, 20 * 1000000};
    pw_loop_update_timer(pw_thread_loop_get_loop(self->loop_), self->work_, &later, nullptr, false);
  }
  for (Run* run : std::vector<Run*>(self->runs_)) {
    if (run->lost.empty()) continue;
    const std::string reason = std::move(run->lost);
    run->lost.clear();
    self->streamFailed(run, reason);
  }
}

// --- registry -----------------------------------------------------------------

void PipeWireSoundServer::Impl::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                         std::uint32_t, const spa_dict* props) {
  auto* self = static_cast<Impl*>(data);
  if (strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    auto client = std::make_unique<Client>();
    client->impl = self;
    client->id = id;
    client->name = prop(props, PW_KEY_APP_NAME);
    client->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_CLIENT, 0));
    pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener, &kClientEvents, client.get());
    self->clients_[id] = std::move(client);
  } else if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto node = std::make_unique<Node>();
    node->impl = self;
    node->id = id;
    node->mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
    node->name = prop(props, PW_KEY_NODE_NAME);
    node->description = prop(props, PW_KEY_NODE_DESCRIPTION);
    node->applicationName = prop(props, PW_KEY_APP_NAME);
    node->client = idProp(props, PW_KEY_CLIENT_ID);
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
    if (prop(props, PW_KEY_METADATA_NAME) != "default" || self->metadata_) return;
    self->metadataId_ = id;
    self->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_METADATA, 0));
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata_), &self->metadataListener_,
                             &kMetadataEvents, self);
    return;
  } else {
    return;
  }
  self->reconcileAll();
  self->publish();
}

void PipeWireSoundServer::Impl::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  if (auto c = self->clients_.find(id); c != self->clients_.end()) {
    spa_hook_remove(&c->second->listener);
    pw_proxy_destroy(c->second->proxy);
    const pid_t pid = c->second->pid;
    self->clients_.erase(c);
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
    // A stream kept off a device that is gone plays where the session manager puts
    // it now, and is listed there: the capture that muted it follows it.
    bool muted = false;
    for (Run* run : self->runs_)
      if (std::erase_if(run->muted, [id](const auto& entry) { return entry.first == id || entry.second == id; }) > 0)
        muted = true;
    if (muted) self->tellGuard("forget " + std::to_string(id));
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
  for (Run* run : self->runs_)
    if (id == run->node && !run->failed && !run->interrupted)
      self->defer(run, "its stream was removed");
  self->reconcileAll();
  self->publish();
}

void PipeWireSoundServer::Impl::onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  Impl* self = client->impl;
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
  self->reconcileAll();
  self->publish();
}

void PipeWireSoundServer::Impl::onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  Impl* self = node->impl;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) node->running = info->state == PW_NODE_STATE_RUNNING;
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    const std::string rate = prop(info->props, PW_KEY_AUDIO_RATE);
    if (!rate.empty()) node->rate = std::uint32_t(std::strtoul(rate.c_str(), nullptr, 10));
    node->applicationID = prop(info->props, PW_KEY_APP_ID);
    if (const std::string name = prop(info->props, PW_KEY_APP_NAME); !name.empty()) node->applicationName = name;
  }
  self->publish();
}

int PipeWireSoundServer::Impl::onMetadataProperty(void* data, std::uint32_t subject, const char* key,
                                                  const char*, const char* value) {
  auto* self = static_cast<Impl*>(data);
  if (subject == PW_ID_CORE && (key == nullptr || strcmp(key, "default.audio.sink") == 0)) {
    self->defaultSinkName_ = jsonName(value);
    self->publish();
  }
  return 0;
}

// --- the picture ----------------------------------------------------------------

std::uint32_t PipeWireSoundServer::Impl::sinkNamed(const std::string& name) const {
  for (const auto& [id, node] : nodes_)
    if (node->isSink() && node->name == name) return id;
  return SPA_ID_INVALID;
}

std::vector<std::uint32_t> PipeWireSoundServer::Impl::sinksOf(const Node& node) const {
  std::vector<std::uint32_t> sinks;
  auto add = [&sinks](std::uint32_t sink) {
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
  };
  for (const Run* run : runs_)
    if (auto m = run->muted.find(node.id); m != run->muted.end()) add(m->second);
  for (const auto& [id, link] : links_) {
    if (link.outNode != node.id) continue;
    const auto target = nodes_.find(link.inNode);
    if (target != nodes_.end() && target->second->isSink()) add(link.inNode);
  }
  return sinks;
}

void PipeWireSoundServer::Impl::publish() {
  auto next = std::make_shared<State>();
  next->connected = connected_;
  for (const auto& [id, node] : nodes_) {
    if (!node->isSink()) continue;
    Sink sink;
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
  for (pid_t pid : pidOrder_) {
    if (pid == self) continue;
    Process process;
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
    if (!hasStream || !first) continue;
    // A native client often names itself after its tool ("pw-cat") and its
    // stream after what it is; the stream's name is the one it gives the user.
    const std::string given = !streamName.empty() ? streamName : first->name;
    const std::string applicationID = !first->applicationID.empty() ? first->applicationID : streamApplicationID;
    const auto identity = identities_.find(pid);
    if (identity != identities_.end() && identity->second) {
      process.bundleID = identity->second->applicationID;
      process.name = identity->second->name;
      process.isApplication = identity->second->shown;
    } else if (!applicationID.empty()) {
      process.bundleID = applicationID;
      process.name = given;
    } else {
      if (first->binary.empty()) process.bundleID = given;
      else if (given.empty() || given == first->binary) process.bundleID = first->binary;
      else process.bundleID = first->binary + ":" + given;
      process.name = given;
    }
    next->processes.push_back(std::move(process));
  }
  bool changed = false;
  {
    std::lock_guard lock(stateMutex_);
    changed = !(*state_ == *next);
    state_ = std::move(next);
  }
  if (changed && changed_) changed_();
}

// --- captures -----------------------------------------------------------------

std::unique_ptr<SoundServer::Capture> PipeWireSoundServer::Impl::capture(const CaptureSpec& spec, CycleHandler onCycle,
                                                                         EventHandler onEvent) {
  pw_thread_loop_lock(loop_);
  auto unlock = [this] { pw_thread_loop_unlock(loop_); };
  if (!connected_) {
    unlock();
    throw CaptureError("no sound server is running");
  }
  const auto sink = nodes_.find(spec.sink);
  if (sink == nodes_.end() || !sink->second->isSink()) {
    unlock();
    throw CaptureError("the output device is gone");
  }
  auto run = std::make_unique<Run>();
  run->impl = this;
  run->number = ++runs_made_;
  run->spec = spec;
  if (!spec.pids) run->spec.mute = false;
  run->sinkName = sink->second->name;
  run->sink = spec.sink;
  run->rate = sink->second->rate ? sink->second->rate : 48000;
  for (const auto& [portId, port] : ports_)
    if (port.node == spec.sink && !port.output) run->channels.push_back(port.channel);
  if (run->channels.empty()) run->channels = {"FL", "FR"};
  run->onCycle = std::move(onCycle);
  run->onEvent = std::move(onEvent);
  runs_.push_back(run.get());

  bool started = makeStream(run.get());
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, std::int64_t(kStartSeconds) * SPA_NSEC_PER_SEC);
  while (started && !run->delivering && !run->failed)
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  if (!started || !run->delivering) {
    const std::string reason = run->failed ? run->reason
                                           : started ? "the sound server did not deliver audio"
                                                     : "the sound server refused the recording";
    unlock();
    endCapture(run.release());
    throw CaptureError(reason);
  }
  unlock();
  return std::make_unique<CaptureHandle>(this, run.release());
}

void PipeWireSoundServer::Impl::endCapture(Run* run) {
  pw_thread_loop_lock(loop_);
  if (core_ && connected_) {
    restoreMuted(run);
    destroyStream(run);
    // The round trip runs the loop: what the stream had queued has run.
    syncAndWait();
    bury(true);
  } else {
    destroyStream(run);
  }
  std::erase(runs_, run);
  publish();
  pw_thread_loop_unlock(loop_);
  delete run;
}

bool PipeWireSoundServer::Impl::makeStream(Run* run) {
  if (!core_) return false;
  run->sink = sinkNamed(run->sinkName);
  if (run->sink == SPA_ID_INVALID) return false;
  // No latency of its own: a recording that asked for a smaller quantum than the
  // application plays with would change the application's graph under it (pw-play
  // of PipeWire 0.3.65 goes silent, then crashes, after a quantum of 480 or 512).
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_CLASS, kCaptureClass, PW_KEY_NODE_NAME, "tandel.capture",
                                           PW_KEY_NODE_DESCRIPTION, "Tandel Host capture",
                                           PW_KEY_NODE_AUTOCONNECT, "false",
                                           PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                           // One port per channel, as the session manager would set
                                           // them up for a stream it manages.
                                           "adapter.auto-port-config",
                                           "{ mode = dsp monitor = false control = false position = preserve }",
                                           nullptr);
  run->stream = pw_stream_new(core_, "Tandel Host capture", props);
  if (!run->stream) return false;
  pw_stream_add_listener(run->stream, &run->streamListener, &kStreamEvents, run);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = run->rate;
  info.channels = std::uint32_t(std::min<std::size_t>(run->channels.size(), SPA_AUDIO_MAX_CHANNELS));
  for (std::uint32_t i = 0; i < info.channels; ++i) info.position[i] = channelPosition(run->channels[i]);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  run->streamNumber = ++streams_made_;
  run->cycleSamples = std::size_t(run->rate / 100) * run->channels.size();
  run->carry.assign(kGatheredCycles * run->cycleSamples + kMaxJoinedFrames * run->channels.size(), 0.0f);
  run->carried = 0;
  run->announced = false;
  run->node = SPA_ID_INVALID;
  run->delivering = false;
  // The process callback runs on PipeWire's data thread, which this loop's thread
  // then need not wake for every quantum.
  const int result = pw_stream_connect(run->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                       pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                       params, 1);
  if (result < 0) {
    destroyStream(run);
    run->reason = std::string("the sound server refused the recording: ") + strerror(-result);
    return false;
  }
  return true;
}

void PipeWireSoundServer::Impl::destroyStream(Run* run) {
  for (auto& [ports, proxy] : run->links) pw_proxy_destroy(proxy);
  run->links.clear();
  if (run->stream) {
    // Disconnecting takes the stream's node off the data thread and waits for it, so
    // no process callback runs once it returns; only then is the listener removed,
    // which the data thread reads. The state changes it reports on the way (paused
    // as its node is suspended) are no news for the capture.
    run->closing = true;
    pw_stream_disconnect(run->stream);
    spa_hook_remove(&run->streamListener);
    run->closing = false;
    // What this loop queued for the data thread refers to the run: it has run once
    // a call that waits for it returns. The cycles still gathered are dropped, as a
    // stop drops the start of a cycle.
    pw_loop_invoke(dataLoop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; },
                   SPA_ID_INVALID, nullptr, 0, true, nullptr);
    graveyard_.push_back({run->stream, nullptr, tick_});
    run->stream = nullptr;
    timespec later{0, 20 * 1000000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), work_, &later, nullptr, false);
  }
  run->node = SPA_ID_INVALID;
}

// Calls `link(outPort, inPort)` for each pair of `fromNode`'s output ports (its
// monitor ports, or its other ones) and `toNode`'s input ports of one channel. A
// mono output goes to every input.
void PipeWireSoundServer::Impl::linkChannels(std::uint32_t fromNode, bool monitorPorts, std::uint32_t toNode,
                                             const std::function<void(std::uint32_t, std::uint32_t)>& link) const {
  for (const auto& [outId, out] : ports_) {
    if (out.node != fromNode || !out.output || out.monitor != monitorPorts) continue;
    for (const auto& [inId, in] : ports_) {
      if (in.node != toNode || in.output) continue;
      if (in.channel == out.channel || out.channel == "MONO") link(outId, inId);
    }
  }
}

void PipeWireSoundServer::Impl::createLink(std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode,
                                           std::uint32_t inPort, bool linger, pw_proxy** proxy) {
  const std::string values[4] = {std::to_string(outNode), std::to_string(outPort), std::to_string(inNode),
                                 std::to_string(inPort)};
  pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, values[0].c_str(), PW_KEY_LINK_OUTPUT_PORT,
                                           values[1].c_str(), PW_KEY_LINK_INPUT_NODE, values[2].c_str(),
                                           PW_KEY_LINK_INPUT_PORT, values[3].c_str(), PW_KEY_OBJECT_LINGER,
                                           linger ? "true" : "false", nullptr);
  auto* created = static_cast<pw_proxy*>(pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link,
                                                               PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (proxy) *proxy = created;
  else if (created) pw_proxy_destroy(created);  // a lingering link stays without its proxy
}

// Links what the capture records to its stream, and keeps muted streams off the
// device: run after every change of the graph.
void PipeWireSoundServer::Impl::reconcile(Run* run) {
  if (!run->stream || run->failed) return;
  // The stream's node and its ports may be announced before its state changes.
  if (run->node == SPA_ID_INVALID) run->node = pw_stream_get_node_id(run->stream);
  if (run->node == SPA_ID_INVALID) return;
  run->sink = sinkNamed(run->sinkName);
  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  auto want = [&wanted](std::uint32_t out, std::uint32_t in) { wanted.insert({out, in}); };
  std::vector<std::uint32_t> sources;
  if (!run->spec.pids) {
    if (run->sink != SPA_ID_INVALID) linkChannels(run->sink, true, run->node, want);
  } else {
    for (const auto& [id, node] : nodes_) {
      if (!node->isPlayback()) continue;
      const auto client = clients_.find(node->client);
      if (client == clients_.end()) continue;
      const auto& pids = *run->spec.pids;
      if (std::find(pids.begin(), pids.end(), client->second->pid) == pids.end()) continue;
      const auto sinks = sinksOf(*node);
      if (run->sink == SPA_ID_INVALID || std::find(sinks.begin(), sinks.end(), run->sink) == sinks.end()) continue;
      sources.push_back(id);
      linkChannels(id, false, run->node, want);
    }
  }
  for (auto it = run->links.begin(); it != run->links.end();) {
    if (wanted.count(it->first)) {
      ++it;
    } else {
      pw_proxy_destroy(it->second);
      it = run->links.erase(it);
    }
  }
  for (const auto& ports : wanted) {
    if (run->links.count(ports)) continue;
    pw_proxy* proxy = nullptr;
    createLink(ports_.at(ports.first).node, ports.first, run->node, ports.second, false, &proxy);
    if (proxy) run->links[ports] = proxy;
  }
  if (!run->spec.mute) return;
  for (std::uint32_t source : sources) {
    run->muted.emplace(source, run->sink);
    for (const auto& [linkId, link] : links_) {
      if (link.outNode != source) continue;
      const auto target = nodes_.find(link.inNode);
      if (target == nodes_.end() || !target->second->isSink() || !destroying_.insert(linkId).second) continue;
      tellGuard("add " + std::to_string(run->number) + " " + std::to_string(link.outNode) + " " +
                std::to_string(link.outPort) + " " + std::to_string(link.inNode) + " " + std::to_string(link.inPort));
      pw_registry_destroy(registry_, linkId);
    }
  }
}

void PipeWireSoundServer::Impl::reconcileAll() {
  for (Run* run : runs_) reconcile(run);
}

// Links each muted stream to the device it played on again. The links linger:
// they stay when this program's recording and connection go.
void PipeWireSoundServer::Impl::restoreMuted(Run* run) {
  for (const auto& [node, sink] : run->muted) {
    if (!nodes_.count(node) || !nodes_.count(sink)) continue;
    std::set<std::uint32_t> linkedIn;
    for (const auto& [id, link] : links_)
      if (link.outNode == node && link.inNode == sink) linkedIn.insert(link.inPort);
    linkChannels(node, false, sink, [&](std::uint32_t out, std::uint32_t in) {
      if (!linkedIn.count(in)) createLink(node, out, sink, in, true, nullptr);
    });
  }
  run->muted.clear();
  tellGuard("drop " + std::to_string(run->number));
}

void PipeWireSoundServer::Impl::tellGuard(const std::string& line) {
  if (guard_ < 0) {
    if (line.rfind("add ", 0) != 0 || guardProgram_.empty()) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    char* argv[] = {const_cast<char*>(guardProgram_.c_str()), nullptr};
    const int spawned = posix_spawn(&guardPid_, guardProgram_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      close(ends[0]);
      SystemLog::write("Tandel Host: cannot start " + guardProgram_ + ": " + strerror(spawned) +
                       "; a muted application stays silent if this program is killed");
      guardProgram_.clear();
      return;
    }
    guard_ = ends[0];
  }
  const std::string text = line + "\n";
  if (send(guard_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
    SystemLog::write(std::string("Tandel Host: the mute guard is gone: ") + strerror(errno));
}

void PipeWireSoundServer::Impl::syncAndWait() {
  if (!core_) return;
  syncDone_ = false;
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, 2 * SPA_NSEC_PER_SEC);
  while (!syncDone_ && core_)
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
}

// A refused or ended recording is made again at once, once; if that one fails
// too, the capture has failed.
void PipeWireSoundServer::Impl::streamFailed(Run* run, const std::string& reason) {
  if (run->failed) return;
  SystemLog::write("Tandel Host: the PipeWire recording stopped: " + reason);
  destroyStream(run);
  if (!run->retried && makeStream(run)) {
    run->retried = true;
    return;
  }
  run->failed = true;
  run->reason = sinkNamed(run->sinkName) == SPA_ID_INVALID ? "the output device is gone"
                                                            : "the sound server ended the recording: " + reason;
  SystemLog::write("Tandel Host: capture failed: " + run->reason);
  pw_thread_loop_signal(loop_, false);
  if (run->onEvent) run->onEvent(CaptureEvent::Failed, run->reason);
}

void PipeWireSoundServer::Impl::onStreamState(void* data, pw_stream_state old, pw_stream_state state,
                                              const char* error) {
  auto* run = static_cast<Run*>(data);
  Impl* self = run->impl;
  if (run->closing) return;
  if (state == PW_STREAM_STATE_ERROR) {
    self->defer(run, error ? error : "its stream failed");
    return;
  }
  if (old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED)
    pw_loop_invoke(self->dataLoop(), onStreamPaused, SPA_ID_INVALID, nullptr, 0, false, run);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    self->reconcile(run);
    self->publish();
  }
}

// On PipeWire's data thread: hands out the whole cycles of each graph cycle, at
// least kGatheredCycles of them at a time, straight from the buffer where it
// holds that many and nothing waits before it; else they gather in `carry`, with
// the start of a cycle that spans two buffers. Touches only what the data thread
// owns and what does not change while the stream is connected.
void PipeWireSoundServer::Impl::onStreamProcess(void* data) {
  auto* run = static_cast<Run*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(run->stream);
  if (!buffer) return;
  const spa_data& d = buffer->buffer->datas[0];
  const std::size_t channels = run->channels.size();
  const std::size_t cycle = run->cycleSamples;
  const std::size_t gathered = kGatheredCycles * cycle;
  bool delivered = false;
  if (d.data && d.chunk && cycle > 0) {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    const std::size_t count = size / sizeof(float) / channels * channels;
    std::size_t used = 0;
    while (used < count) {
      if (run->carried == 0 && count - used >= gathered) {
        const std::size_t whole = (count - used) / cycle * cycle;
        if (run->onCycle) run->onCycle(samples + used, whole / channels);
        used += whole;
        delivered = true;
        continue;
      }
      // `carry` has room for kGatheredCycles cycles and one buffer more, so a
      // full one always holds enough whole cycles to go.
      const std::size_t take = std::min(count - used, run->carry.size() - run->carried);
      std::copy_n(samples + used, take, run->carry.data() + run->carried);
      run->carried += take;
      used += take;
      if (run->carried / cycle * cycle >= gathered) deliverGathered(run);
    }
  }
  pw_stream_queue_buffer(run->stream, buffer);

  if (delivered) announce(run);
}

// On PipeWire's data thread: the stream's node was paused, and no more buffers
// come until it runs again: the whole cycles gathered so far go now rather than
// then. The start of a cycle waits for the rest of it, as at any buffer's end.
int PipeWireSoundServer::Impl::onStreamPaused(spa_loop*, bool, std::uint32_t, const void*, std::size_t,
                                              void* user_data) {
  deliverGathered(static_cast<Run*>(user_data));
  return 0;
}

// On PipeWire's data thread: hands out the whole cycles in `carry`.
void PipeWireSoundServer::Impl::deliverGathered(Run* run) {
  const std::size_t cycle = run->cycleSamples;
  const std::size_t whole = cycle > 0 ? run->carried / cycle * cycle : 0;
  if (whole == 0) return;
  if (run->onCycle) run->onCycle(run->carry.data(), whole / run->channels.size());
  // Less than one cycle is left, which the delivered ones do not overlap.
  std::copy(run->carry.data() + whole, run->carry.data() + run->carried, run->carry.data());
  run->carried -= whole;
  announce(run);
}

// On PipeWire's data thread, after a delivery: the rest of the first one belongs to
// the loop's thread. The run may be gone by the time that runs: it is found again
// by its stream's number. A full queue is tried again at the next delivery.
void PipeWireSoundServer::Impl::announce(Run* run) {
  if (run->announced) return;
  const std::uint64_t number = run->streamNumber;
  run->announced = pw_loop_invoke(pw_thread_loop_get_loop(run->impl->loop_), onDelivering, SPA_ID_INVALID,
                                  &number, sizeof number, false, run->impl) >= 0;
}

// On the loop's thread: a stream delivered its first cycle.
int PipeWireSoundServer::Impl::onDelivering(spa_loop*, bool, std::uint32_t, const void* data, std::size_t size,
                                            void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  std::uint64_t number = 0;
  if (size != sizeof number) return 0;
  std::memcpy(&number, data, sizeof number);
  for (Run* run : self->runs_) {
    if (run->streamNumber != number || !run->stream || run->delivering) continue;
    run->delivering = true;
    run->retried = false;
    pw_thread_loop_signal(self->loop_, false);
    if (run->interrupted) {
      run->interrupted = false;
      if (run->onEvent) run->onEvent(CaptureEvent::Resumed, "");
    }
  }
  return 0;
}

// --- the seam -------------------------------------------------------------------

PipeWireSoundServer::PipeWireSoundServer(Identify identify, std::string guardProgram)
    : impl_(std::make_unique<Impl>(std::move(identify), std::move(guardProgram), [this] { pictureChanged(); })) {}

std::string PipeWireSoundServer::defaultGuardProgram() {
  std::error_code error;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (!error) {
    // Beside the program, or where an installation puts it (<prefix>/libexec/tandel-host).
    for (const auto& candidate : {folder / "tandel-mute-guard", folder / TANDEL_MUTE_GUARD_FROM_BIN})
      if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
  }
  return TANDEL_MUTE_GUARD;
}

PipeWireSoundServer::~PipeWireSoundServer() = default;

std::shared_ptr<const SoundServer::State> PipeWireSoundServer::state() const { return impl_->state(); }

std::unique_ptr<SoundServer::Capture> PipeWireSoundServer::capture(const CaptureSpec& spec, CycleHandler onCycle,
                                                                   EventHandler onEvent) {
  return impl_->capture(spec, std::move(onCycle), std::move(onEvent));
}

bool PipeWireSoundServer::daemonRunning() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string path = std::string(dir) + "/" + (remote && *remote && remote[0] != '/' ? remote : "pipewire-0");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace tandel
