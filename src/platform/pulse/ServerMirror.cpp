/*
 * Keeps copies of the server's sinks, clients and streams, keyed by server index, and turns them
 * into one picture. The put methods store what the server reports; for a client or stream seen for
 * the first time, learn() looks up the desktop identity behind its pid. build() then joins the
 * tables: clients and streams of one pid become one process, and streams on a mute sink are shown
 * at their home sink. clear() empties the tables but leaves known_ and lastDefault_, so identities
 * and the last real default carry over.
 */
#include "platform/pulse/ServerMirror.h"

#include <pulse/proplist.h>

#include <algorithm>
#include <charconv>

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

// 0 stands for an unknown pid. The whole text has to be a positive number: "1234" gives 1234,
// while "1234x", "-5", an empty or an overflowing value give 0.
pid_t pidProperty(const pa_proplist* list) {
  const std::string value = property(list, PA_PROP_APPLICATION_PROCESS_ID);
  long pid = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() || pid <= 0) return 0;
  return pid_t(pid);
}

}  // namespace

void ServerMirror::putSink(const pa_sink_info& info) {
  PulseServerState::Sink& sink = sinks_[info.index];
  sink.index = info.index;
  sink.name = text(info.name);
  sink.description = text(info.description);
  sink.monitorSource = text(info.monitor_source_name);
  // Empty where a sink lacks them. PulseSoundServer::removeLeftovers() reads all three to judge
  // the maker, move the streams home and restore the server's memory of them.
  sink.owner = property(info.proplist, "tandel.owner");
  sink.home = property(info.proplist, "tandel.home");
  sink.remembered = property(info.proplist, "tandel.remembered");
  sink.sampleFormat = info.sample_spec;
  sink.map = info.channel_map;
  sink.ownerModule = info.owner_module;
}

void ServerMirror::putClient(const pa_client_info& info) {
  // Asked before operator[] creates the entry, or it would always be false.
  const bool added = clients_.count(info.index) == 0;
  Client& client = clients_[info.index];
  client.pid = pidProperty(info.proplist);
  client.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  if (client.name.empty()) client.name = text(info.name);
  client.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  client.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (added) learn(client.pid);
}

void ServerMirror::putStream(const pa_sink_input_info& info) {
  const bool added = streams_.count(info.index) == 0;
  Stream& stream = streams_[info.index];
  stream.client = info.client;
  stream.sink = info.sink;
  stream.corked = info.corked != 0;
  stream.pid = pidProperty(info.proplist);
  stream.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  stream.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  stream.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  stream.restoreKey = property(info.proplist, "module-stream-restore.id");
  if (added) learn(stream.pid);
}

void ServerMirror::clear() {
  defaultSink_.clear();
  sinks_.clear();
  clients_.clear();
  streams_.clear();
}

void ServerMirror::learn(pid_t pid) {
  if (pid <= 0) return;
  // One read of the process's start time tells a pid that was reused.
  const std::optional<std::uint64_t> started = processStartTime(pid);
  if (!started) return;
  const auto it = known_.find(pid);
  // Same pid and start time: the identity found before, or the lack of one, still holds. A reused
  // pid has another start time and falls through to be looked up anew.
  if (it != known_.end() && it->second.started == *started) return;
  if (known_.size() >= kKnownBeforePruning) prune();
  known_[pid] = Known{*started, identify_ ? identify_(pid) : std::nullopt};
}

void ServerMirror::prune() {
  std::erase_if(known_, [this](const auto& entry) {
    const pid_t pid = entry.first;
    for (const auto& [index, client] : clients_)
      if (client.pid == pid) return false;
    for (const auto& [index, stream] : streams_)
      if (stream.pid == pid) return false;
    // An entry that no client or stream refers to stays while its process runs; for a pid gone or
    // reused the start time differs and the entry is erased. The map can therefore grow past the
    // threshold.
    return processStartTime(pid) != entry.second.started;
  });
}

std::shared_ptr<const PulseServerState> ServerMirror::build(bool connected) {
  auto picture = std::make_shared<PulseServerState>();
  auto state = std::make_shared<SoundServer::State>();
  state->connected = connected;
  if (!connected) {
    picture->published = std::move(state);
    return picture;
  }

  picture->defaultSink = defaultSink_;
  picture->sinks = sinks_;
  // If a mute sink becomes the default, lastDefault_ keeps the former one: "speakers" stays
  // userDefaultSink while defaultSink names the mute sink.
  if (const PulseServerState::Sink* sink = picture->sinkNamed(defaultSink_); sink && !sink->isMuteSink())
    lastDefault_ = defaultSink_;
  picture->userDefaultSink = lastDefault_;
  for (const auto& [index, sink] : sinks_) {
    if (sink.isMuteSink()) continue;
    state->sinks.push_back(SoundServer::Sink{index, sink.name, sink.description, sink.sampleFormat.rate,
                                             int(sink.sampleFormat.channels)});
  }
  if (const PulseServerState::Sink* sink = picture->sinkNamed(lastDefault_)) state->defaultSink = sink->index;

  // What the clients and streams of one pid say of it, first word first.
  struct Facts {
    std::string clientName, streamName, clientID, streamID, binary;
  };
  std::map<pid_t, Facts> facts;
  std::map<pid_t, std::size_t> order;  // pid -> its place among the processes
  auto processFor = [&](pid_t pid) -> SoundServer::Process& {
    // Pids 300, 200, 300 get the places 0, 1 and again 0. The reference returned lasts until the
    // next new process, as push_back may move the vector's elements.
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

  for (const auto& [index, s] : streams_) {
    PulseServerState::Stream stream;
    stream.index = index;
    stream.sink = s.sink;
    stream.corked = s.corked;
    stream.pid = s.pid;
    stream.restoreKey = s.restoreKey;
    // The client's pid wins over the one the stream states; the stream's own serves when the
    // client is unknown or has no pid.
    if (auto client = clients_.find(s.client); client != clients_.end() && client->second.pid > 0)
      stream.pid = client->second.pid;
    const PulseServerState::Sink* sink = picture->sinkAt(s.sink);
    // A stream that a muting capture moved is still reported at the sink it came from, so the
    // published process keeps its output device.
    if (sink) stream.homeSink = sink->isMuteSink() ? sink->home : sink->name;
    picture->streams.emplace(index, stream);

    // Without a pid the stream stays in the picture but belongs to no process.
    if (stream.pid <= 0) continue;
    SoundServer::Process& process = processFor(stream.pid);
    Facts& f = facts[stream.pid];
    if (f.streamName.empty()) f.streamName = s.name;
    if (f.streamID.empty()) f.streamID = s.applicationID;
    if (f.binary.empty()) f.binary = s.binary;
    if (!s.corked) process.isPlaying = true;
    if (const PulseServerState::Sink* home = picture->sinkNamed(stream.homeSink); home && !home->isMuteSink()) {
      if (std::find(process.sinks.begin(), process.sinks.end(), home->index) == process.sinks.end())
        process.sinks.push_back(home->index);
    }
  }

  for (SoundServer::Process& process : state->processes) {
    const Facts& f = facts[process.pid];
    const std::string& name = !f.clientName.empty() ? f.clientName : f.streamName;
    const auto known = known_.find(process.pid);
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
    // The last resort: binary "player" with the name "Radio" gives "player:Radio", so differently
    // named programs sharing one binary stay apart; a name equal to the binary adds nothing.
    if (process.bundleID.empty() && !f.binary.empty()) {
      process.bundleID = f.binary;
      if (!name.empty() && name != f.binary) process.bundleID += ":" + name;
    }
  }
  picture->published = std::move(state);
  return picture;
}

}  // namespace tandel
