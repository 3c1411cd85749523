#include "platform/pulse/ServerMirror.h"

#include <pulse/proplist.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tandel {

namespace {

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

std::string property(const pa_proplist* list, const char* key) {
  if (list == nullptr) return {};
  return text(pa_proplist_gets(list, key));
}

pid_t pidProperty(const pa_proplist* list) {
  const std::string value = property(list, PA_PROP_APPLICATION_PROCESS_ID);
  long pid = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() || pid <= 0) return 0;
  return pid_t(pid);
}

}  // namespace

void ServerMirror::putSink(const pa_sink_info& info) {
  Sink& sink = sinks_[info.index];
  sink.name = text(info.name);
  sink.description = text(info.description);
  sink.monitorSource = text(info.monitor_source_name);
  sink.owner = property(info.proplist, "tandel.owner");
  sink.home = property(info.proplist, "tandel.home");
  sink.sampleFormat = info.sample_spec;
  sink.map = info.channel_map;
  sink.ownerModule = info.owner_module;
}

void ServerMirror::putClient(const pa_client_info& info) {
  Client& client = clients_[info.index];
  client.pid = pidProperty(info.proplist);
  client.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  if (client.name.empty()) client.name = text(info.name);
  client.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  client.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
}

void ServerMirror::putStream(const pa_sink_input_info& info) {
  Stream& stream = streams_[info.index];
  stream.client = info.client;
  stream.sink = info.sink;
  stream.corked = info.corked != 0;
  stream.pid = pidProperty(info.proplist);
  stream.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  stream.applicationID = property(info.proplist, PA_PROP_APPLICATION_ID);
  stream.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
}

void ServerMirror::clear() {
  defaultSink_.clear();
  sinks_.clear();
  clients_.clear();
  streams_.clear();
}

AudioObjectID ServerMirror::idForPid(pid_t pid) {
  auto [it, added] = pidIDs_.try_emplace(pid, 0);
  if (added) it->second = nextID_++;
  return it->second;
}

AudioObjectID ServerMirror::idForSink(const std::string& name) {
  auto [it, added] = sinkIDs_.try_emplace(name, 0);
  if (added) it->second = nextID_++;
  return it->second;
}

std::shared_ptr<const SoundServerState> ServerMirror::build(bool connected) {
  auto state = std::make_shared<SoundServerState>();
  state->connected = connected;
  if (!connected) return state;
  state->defaultSink = defaultSink_;

  for (const auto& [index, sink] : sinks_) {
    SoundServerState::Device device;
    device.id = idForSink(sink.name);
    device.index = index;
    device.name = sink.name;
    device.description = sink.description;
    device.monitorSource = sink.monitorSource;
    device.sampleFormat = sink.sampleFormat;
    device.map = sink.map;
    device.ownerModule = sink.ownerModule;
    device.owner = sink.owner;
    device.home = sink.home;
    state->devices.emplace(device.id, std::move(device));
  }

  // Processes: every client with a pid, in the order their ids were given.
  auto processFor = [&](pid_t pid) -> SoundServerState::Process& {
    const AudioObjectID id = idForPid(pid);
    SoundServerState::Process& process = state->processes[id];
    process.id = id;
    process.pid = pid;
    return process;
  };
  for (const auto& [index, client] : clients_) {
    if (client.pid <= 0) continue;
    SoundServerState::Process& process = processFor(client.pid);
    if (process.name.empty()) process.name = client.name;
    if (process.binary.empty()) process.binary = client.binary;
  }

  for (const auto& [index, s] : streams_) {
    SoundServerState::Stream stream;
    stream.index = index;
    stream.sink = s.sink;
    stream.corked = s.corked;
    stream.pid = s.pid;
    if (auto client = clients_.find(s.client); client != clients_.end() && client->second.pid > 0)
      stream.pid = client->second.pid;
    const SoundServerState::Device* sink = state->deviceAt(s.sink);
    if (sink) stream.homeSink = sink->isMuteSink() ? sink->home : sink->name;
    state->streams.emplace(index, stream);

    if (stream.pid <= 0) continue;
    SoundServerState::Process& process = processFor(stream.pid);
    if (process.name.empty()) process.name = s.name;
    if (process.applicationID.empty()) process.applicationID = s.applicationID;
    if (process.binary.empty()) process.binary = s.binary;
    if (!s.corked) process.playing = true;
    if (const SoundServerState::Device* home = state->deviceNamed(stream.homeSink)) {
      if (std::find(process.devices.begin(), process.devices.end(), home->id) == process.devices.end())
        process.devices.push_back(home->id);
    }
  }

  // The stream's application id first, then the client's.
  for (const auto& [index, client] : clients_) {
    if (client.pid <= 0) continue;
    SoundServerState::Process& process = state->processes[idForPid(client.pid)];
    if (process.applicationID.empty()) process.applicationID = client.applicationID;
  }
  return state;
}

}  // namespace tandel
