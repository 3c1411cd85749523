/*
 * Mirrors the sound server's sinks, clients and playback streams in maps and builds immutable
 * pictures from them. After connecting, four lists fill the maps; until the last has ended, the
 * pictures stay empty. From then on each answered question or removal updates one map entry and
 * rebuilds the whole picture, so a picture handed out earlier does not change under its holder.
 * The server's callbacks use the maps without a lock, while the published state is swapped under
 * stateMutex_ for state().
 */
#include "platform/pulse/PulseGraph.h"

#include <pulse/proplist.h>

#include <algorithm>
#include <charconv>

#include "platform/linux/ClaimedPid.h"
#include "platform/linux/ProcessStartTime.h"

namespace tandel {

namespace {

// Past this many processes learned, the ones that are gone are forgotten.
constexpr std::size_t kKnownBeforePruning = 256;

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

std::string property(const pa_proplist* list, const char* key) {
  if (list == nullptr) return {};
  return text(pa_proplist_gets(list, key));
}

// The whole value must be one positive decimal number: "1234" gives 1234, while "1234x", "-5" and
// a missing property all give 0, which stands for no pid.
pid_t pidProperty(const pa_proplist* list, const char* key = PA_PROP_APPLICATION_PROCESS_ID) {
  const std::string value = property(list, key);
  long pid = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() || pid <= 0) return 0;
  return pid_t(pid);
}

// Gives up only this side's reference. The operation is not cancelled, so its callback still runs;
// null means the request could not be made.
void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

// Builds a first picture before any connection, because publish() dereferences the previous one
// and state() hands out its published part.
PulseGraph::PulseGraph(Identify identify, Listener& listener)
    : identify_(std::move(identify)), listener_(listener) {
  picture_ = build();
  state_ = picture_->published;
}

std::shared_ptr<const SoundServer::State> PulseGraph::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

// --- the subscription (sound server thread) ----------------------------------

void PulseGraph::connected(pa_context* context) {
  // The callback and subscription come before the lists, so a change made while these are being
  // answered raises an event instead of being missed.
  pa_context_set_subscribe_callback(context, onSubscription, this);
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                           PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
  discard(pa_context_subscribe(context, mask, nullptr, nullptr));
  // The server answers in order: every question an event raises is answered after
  // these four lists.
  listsPending_ = 4;
  discard(pa_context_get_server_info(context, onServerInfo, this));
  discard(pa_context_get_sink_info_list(context, onSinkInfo, this));
  discard(pa_context_get_client_info_list(context, onClientInfo, this));
  discard(pa_context_get_sink_input_info_list(context, onSinkInputInfo, this));
}

// Indices mean nothing on the next connection, so the mirror is emptied. known_ and lastDefault_
// stay: identities are reused where the start time still matches.
void PulseGraph::disconnected() {
  synced_ = false;
  listsPending_ = 0;
  defaultSink_.clear();
  sinks_.clear();
  clients_.clear();
  sinkInputs_.clear();
  publish();
}

// An event carries only an index. A new or changed object is therefore asked for, and its answer
// updates the map; a removal needs no answer and is published at once.
void PulseGraph::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                void* userdata) {
  auto* self = static_cast<PulseGraph*>(userdata);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (!removed) return discard(pa_context_get_sink_info_by_index(context, index, onSinkInfo, self));
      self->sinks_.erase(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (!removed) return discard(pa_context_get_sink_input_info(context, index, onSinkInputInfo, self));
      self->sinkInputs_.erase(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (!removed) return discard(pa_context_get_client_info(context, index, onClientInfo, self));
      self->clients_.erase(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_SERVER:
      return discard(pa_context_get_server_info(context, onServerInfo, self));
    default:
      break;
  }
}

// The server's answer is a single call with no end marker, so it always counts as ended. A failure
// passes null and keeps the default sink's name as it was.
void PulseGraph::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<PulseGraph*>(userdata);
  if (info != nullptr) self->defaultSink_ = text(info->default_sink_name);
  self->answered(info != nullptr, true);
}

// Called with eol 0 for each entry, then once with a nonzero eol, negative on failure. A refused
// list thus also counts as ended and cannot hold up the first picture. A question about one sink
// publishes on its entry, not again on its end.
void PulseGraph::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseGraph*>(userdata);
  if (eol == 0 && info != nullptr) self->putSink(*info);
  self->answered(eol == 0, eol != 0);
}

void PulseGraph::onClientInfo(pa_context*, const pa_client_info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseGraph*>(userdata);
  if (eol == 0 && info != nullptr) self->putClient(*info);
  self->answered(eol == 0, eol != 0);
}

void PulseGraph::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseGraph*>(userdata);
  if (eol == 0 && info != nullptr) self->putSinkInput(*info);
  self->answered(eol == 0, eol != 0);
}

void PulseGraph::answered(bool put, bool ended) {
  // The first listing's entries wait for the rest of it.
  if (listsPending_ > 0) {
    // Three sinks make four calls, of which only the last lowers the count; the fourth list to end
    // takes it from 1 to 0.
    if (ended && --listsPending_ == 0) listed();
    return;
  }
  if (put) publish();
}

void PulseGraph::listed() {
  // Set before publish(), since build() returns an empty picture without it; the listener hears
  // graphSynced() when the full picture is already in place.
  synced_ = true;
  publish();
  listener_.graphSynced();
}

void PulseGraph::publish() {
  const std::shared_ptr<const SoundServer::State> before = picture_->published;
  picture_ = build();
  {
    std::lock_guard lock(stateMutex_);
    state_ = picture_->published;
  }
  // Called with the lock released, so the listener can call state(). It is told even if the
  // published state is equal, because the picture holds more: a stream moved to a mute sink whose
  // home is its old sink changes only the picture.
  listener_.graphChanged(!(*before == *picture_->published));
}

// --- the mirror -----------------------------------------------------------------

void PulseGraph::putSink(const pa_sink_info& info) {
  Sink& sink = sinks_[info.index];
  sink.index = info.index;
  sink.name = text(info.name);
  sink.description = text(info.description);
  sink.monitorSource = text(info.monitor_source_name);
  sink.owner = property(info.proplist, "tandel.owner");
  sink.home = property(info.proplist, "tandel.home");
  sink.remembered = property(info.proplist, "tandel.remembered");
  sink.sampleFormat = info.sample_spec;
  sink.map = info.channel_map;
  sink.ownerModule = info.owner_module;
}

void PulseGraph::putClient(const pa_client_info& info) {
  // Must be asked before operator[] below, which creates the entry.
  const bool added = clients_.count(info.index) == 0;
  Client& client = clients_[info.index];
  client.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  if (client.name.empty()) client.name = text(info.name);
  client.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  client.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  // pipewire-pulse says which of its clients are sandboxed, and as what.
  const std::string sandboxed = property(info.proplist, "pipewire.client.access") == "flatpak"
                                    ? property(info.proplist, "pipewire.access.portal.app_id")
                                    : std::string();
  // The pid pipewire-pulse took from the socket, else the one the client claims;
  // either only where it names a process of the client's program.
  pid_t pid = 0;
  // The first candidate that holds wins: if the socket's pid is missing or belongs to another
  // program, the claimed one is tried.
  for (const pid_t candidate : {pidProperty(info.proplist, "pipewire.sec.pid"), pidProperty(info.proplist)})
    if (pid == 0 && claimedPidHolds(candidate, client.binary)) pid = candidate;
  const pid_t before = client.pid;
  // A client without a usable pid still needs a key, as build() skips clients whose pid is not
  // positive.
  client.pid = pid > 0 ? pid : SoundServer::standInPid(info.index);
  if (pid > 0) {
    if (added || client.pid != before) learn(pid, sandboxed);
  } else if (added || client.pid != before) {
    // Indices start again on a new connection: what a stand-in stood for is
    // learned anew.
    std::optional<DesktopIdentity> identity;
    if (!sandboxed.empty() && identify_) identity = identify_(0, sandboxed);
    if (known_.size() >= kKnownBeforePruning) prune();
    known_[client.pid] = Known{0, std::move(identity)};
  }
}

void PulseGraph::putSinkInput(const pa_sink_input_info& info) {
  const bool added = sinkInputs_.count(info.index) == 0;
  SinkInput& stream = sinkInputs_[info.index];
  stream.client = info.client;
  stream.sink = info.sink;
  stream.corked = info.corked != 0;
  stream.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  stream.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  stream.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  // A stream without a client of its own counts only by a pid that holds; one of
  // a client is its client's.
  const pid_t claimed = pidProperty(info.proplist);
  stream.pid = claimedPidHolds(claimed, stream.binary) ? claimed : 0;
  stream.restoreKey = property(info.proplist, "module-stream-restore.id");
  if (added) learn(stream.pid);
}

// Identifies a process once per pid and start time. If pid 4321 was learned with start time 1000
// and now shows 9000, it is another process and its entry is replaced. An identity that was not
// found is stored too, so the lookup is not repeated.
void PulseGraph::learn(pid_t pid, const std::string& sandboxedApplicationID) {
  if (pid <= 0) return;
  // One read of the process's start time tells a pid that was reused.
  const std::optional<std::uint64_t> started = processStartTime(pid);
  if (!started) return;
  const auto it = known_.find(pid);
  if (it != known_.end() && it->second.started == *started) return;
  if (known_.size() >= kKnownBeforePruning) prune();
  known_[pid] = Known{*started, identify_ ? identify_(pid, sandboxedApplicationID) : std::nullopt};
}

// Entries that a client or stream still uses stay. The others go if their process has ended or its
// pid was reused; a missing start time compares unequal to any stored one. The limit is soft: with
// 256 entries all in use, the map grows on.
void PulseGraph::prune() {
  std::erase_if(known_, [this](const auto& entry) {
    const pid_t pid = entry.first;
    for (const auto& [index, client] : clients_)
      if (client.pid == pid) return false;
    for (const auto& [index, stream] : sinkInputs_)
      if (stream.pid == pid) return false;
    return processStartTime(pid) != entry.second.started;
  });
}

std::shared_ptr<const PulseGraph::Picture> PulseGraph::build() {
  auto picture = std::make_shared<Picture>();
  auto state = std::make_shared<SoundServer::State>();
  state->connected = synced_;
  if (!synced_) {
    picture->published = std::move(state);
    return picture;
  }

  picture->defaultSink = defaultSink_;
  picture->sinks = sinks_;
  // When the default becomes a mute sink or one not in the mirror, the last ordinary default is
  // kept as the user's.
  if (const Sink* sink = picture->sinkNamed(defaultSink_); sink && !sink->isMuteSink())
    lastDefault_ = defaultSink_;
  picture->userDefaultSink = lastDefault_;
  for (const auto& [index, sink] : sinks_) {
    if (sink.isMuteSink()) continue;
    state->sinks.push_back(SoundServer::Sink{index, sink.name, sink.description, sink.sampleFormat.rate,
                                             int(sink.sampleFormat.channels)});
  }
  if (const Sink* sink = picture->sinkNamed(lastDefault_)) state->defaultSink = sink->index;

  // What the clients and streams of one pid say of it, first word first.
  struct Facts {
    std::string clientName, streamName, clientID, streamID, binary;
  };
  std::map<pid_t, Facts> facts;
  std::map<pid_t, std::size_t> order;  // pid -> its place among the processes
  // The map holds positions, not pointers, because push_back can move the processes. For the same
  // reason a returned reference is good only until the next new pid is added.
  auto processFor = [&](pid_t pid) -> SoundServer::Process& {
    auto [it, added] = order.try_emplace(pid, state->processes.size());
    if (added) {
      SoundServer::Process process;
      process.pid = pid;
      state->processes.push_back(std::move(process));
    }
    return state->processes[it->second];
  };
  // Client indices grow: in index order, the clients come in the order they appeared.
  for (const auto& [index, client] : clients_) {
    if (client.pid <= 0) continue;
    processFor(client.pid);
    Facts& f = facts[client.pid];
    if (f.clientName.empty()) f.clientName = client.name;
    if (f.clientID.empty()) f.clientID = client.applicationID;
    if (f.binary.empty()) f.binary = client.binary;
  }

  for (const auto& [index, s] : sinkInputs_) {
    Stream stream;
    stream.index = index;
    stream.sink = s.sink;
    stream.corked = s.corked;
    stream.pid = s.pid;
    stream.restoreKey = s.restoreKey;
    if (auto client = clients_.find(s.client); client != clients_.end()) stream.pid = client->second.pid;
    else stream.awaitingClient = s.client != PA_INVALID_INDEX;
    const Sink* sink = picture->sinkAt(s.sink);
    // A stream on a mute sink counts as playing on that sink's home, so its process keeps showing
    // the user's sink. While the sink is unknown, the home stays empty.
    if (sink) stream.homeSink = sink->isMuteSink() ? sink->home : sink->name;
    picture->streams.emplace(index, stream);

    // Such a stream remains in the picture but belongs to no process.
    if (stream.pid <= 0) continue;
    SoundServer::Process& process = processFor(stream.pid);
    Facts& f = facts[stream.pid];
    if (f.streamName.empty()) f.streamName = s.name;
    if (f.streamID.empty()) f.streamID = s.applicationID;
    if (f.binary.empty()) f.binary = s.binary;
    if (!s.corked) process.isPlaying = true;
    if (const Sink* home = picture->sinkNamed(stream.homeSink); home && !home->isMuteSink()) {
      // Two streams of one process on the same sink list it once.
      if (std::find(process.sinks.begin(), process.sinks.end(), home->index) == process.sinks.end())
        process.sinks.push_back(home->index);
    }
  }

  for (SoundServer::Process& process : state->processes) {
    const Facts& f = facts[process.pid];
    const std::string& name = !f.clientName.empty() ? f.clientName : f.streamName;
    const auto known = known_.find(process.pid);
    // A learned identity outranks whatever the clients and streams say of themselves.
    if (known != known_.end() && known->second.identity) {
      const DesktopIdentity& identity = *known->second.identity;
      process.bundleID = identity.applicationID;
      process.name = identity.name;
      process.isApplication = identity.shown;
      continue;
    }
    process.name = name;
    // The stream's application id first, then the client's.
    process.bundleID = !f.streamID.empty() ? f.streamID : f.clientID;
    if (process.bundleID.empty() && !f.binary.empty()) {
      // Binary "python3" with the name "Player" gives "python3:Player", which keeps apart programs
      // run by one interpreter; with no name, or the same one, it is just "python3".
      process.bundleID = f.binary;
      if (!name.empty() && name != f.binary) process.bundleID += ":" + name;
    }
  }
  // Done last, because a process's bundleID is settled only after all its clients and streams were
  // seen.
  for (auto& [index, stream] : picture->streams)
    if (const auto place = order.find(stream.pid); place != order.end())
      stream.bundleID = state->processes[place->second].bundleID;
  picture->published = std::move(state);
  return picture;
}

}  // namespace tandel
