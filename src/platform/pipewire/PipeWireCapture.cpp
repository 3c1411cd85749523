#include "platform/pipewire/PipeWireCapture.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "audio/AudioApps.h"
#include "base/SystemLog.h"
#include "platform/pipewire/PipeWireSoundServer.h"

namespace tandel {

namespace {

// The most frames a recording's buffer holds (PipeWire's default largest quantum).
constexpr std::size_t kMaxJoinedFrames = 8192;
// The fewest 10 ms cycles handed out together: at small graph quanta the cycles
// of several graph cycles wait for each other, so that the page's socket is
// written about as often as on PulseAudio, which delivers 30 ms fragments.
constexpr std::size_t kGatheredCycles = 3;

// A node class the session manager does not manage: it leaves the recording
// stream's links to this program and stores nothing about it.
constexpr const char* kCaptureClass = "Tandel/Capture/Audio";

std::uint32_t channelPosition(const std::string& name) {
  const std::uint32_t position = spa_debug_type_find_type_short(spa_type_audio_channel, name.c_str());
  return position == SPA_ID_INVALID ? std::uint32_t(SPA_AUDIO_CHANNEL_UNKNOWN) : position;
}

}  // namespace

const pw_stream_events PipeWireCapture::kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS, .state_changed = onStreamState, .process = onStreamProcess};

PipeWireCapture::PipeWireCapture(PipeWireSoundServer& server, std::uint64_t number,
                                 const SoundServer::CaptureSpec& spec, std::string sinkName, std::uint32_t sink,
                                 std::uint32_t rate, std::vector<std::string> channels,
                                 SoundServer::CycleHandler onCycle, SoundServer::EventHandler onEvent)
    : server(server),
      number(number),
      spec(spec),
      sinkName(std::move(sinkName)),
      sink(sink),
      rate(rate),
      channels(std::move(channels)),
      onCycle(std::move(onCycle)),
      onEvent(std::move(onEvent)) {
  if (!this->spec.pids) this->spec.mute = false;
}

PipeWireCapture::~PipeWireCapture() { server.endCapture(*this); }

bool PipeWireCapture::makeStream() {
  pw_core* core = server.core_;
  if (!core) return false;
  sink = server.graph_.sinkNamed(sinkName);
  if (sink == SPA_ID_INVALID) return false;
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
  stream = pw_stream_new(core, "Tandel Host capture", props);
  if (!stream) return false;
  pw_stream_add_listener(stream, &streamListener, &kStreamEvents, this);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = std::uint32_t(std::min<std::size_t>(channels.size(), SPA_AUDIO_MAX_CHANNELS));
  for (std::uint32_t i = 0; i < info.channels; ++i) info.position[i] = channelPosition(channels[i]);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  streamNumber = ++server.streamsMade_;
  cycleSamples = std::size_t(rate / 100) * channels.size();
  carry.assign(kGatheredCycles * cycleSamples + kMaxJoinedFrames * channels.size(), 0.0f);
  carried = 0;
  announced = false;
  node = SPA_ID_INVALID;
  delivering = false;
  // The process callback runs on PipeWire's data thread, which this loop's thread
  // then need not wake for every quantum.
  const int result = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                       pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                       params, 1);
  if (result < 0) {
    destroyStream();
    reason = std::string("the sound server refused the recording: ") + strerror(-result);
    return false;
  }
  return true;
}

void PipeWireCapture::destroyStream() {
  for (auto& [ports, proxy] : links) pw_proxy_destroy(proxy);
  links.clear();
  if (stream) {
    // Disconnecting takes the stream's node off the data thread and waits for it, so
    // no process callback runs once it returns; only then is the listener removed,
    // which the data thread reads. The state changes it reports on the way (paused
    // as its node is suspended) are no news for the capture.
    closing = true;
    pw_stream_disconnect(stream);
    spa_hook_remove(&streamListener);
    closing = false;
    // What this loop queued for the data thread refers to the capture: it has run
    // once a call that waits for it returns. The cycles still gathered are dropped,
    // as a stop drops the start of a cycle.
    pw_loop_invoke(server.dataLoop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; },
                   SPA_ID_INVALID, nullptr, 0, true, nullptr);
    server.buryLater(stream);
    stream = nullptr;
  }
  node = SPA_ID_INVALID;
}

pw_stream* PipeWireCapture::detachStream() {
  for (auto& [ports, proxy] : links) pw_proxy_destroy(proxy);
  links.clear();
  pw_stream* detached = stream;
  if (stream) {
    closing = true;
    pw_stream_set_active(stream, false);
    // Once the data thread has run this, no process callback of the capture runs.
    pw_loop_invoke(
        server.dataLoop(),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* hook) {
          spa_hook_remove(static_cast<spa_hook*>(hook));
          return 0;
        },
        SPA_ID_INVALID, nullptr, 0, true, &streamListener);
    closing = false;
    stream = nullptr;
  }
  node = SPA_ID_INVALID;
  return detached;
}

void PipeWireCapture::reconcile() {
  if (!stream || failed) return;
  // The stream's node and its ports may be announced before its state changes.
  if (node == SPA_ID_INVALID) node = pw_stream_get_node_id(stream);
  if (node == SPA_ID_INVALID) return;
  const PipeWireGraph& graph = server.graph_;
  sink = graph.sinkNamed(sinkName);
  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  auto want = [&wanted](std::uint32_t out, std::uint32_t in) { wanted.insert({out, in}); };
  std::vector<std::uint32_t> sources;
  if (!spec.pids && spec.exceptPids.empty() && spec.exceptApps.empty()) {
    if (sink != SPA_ID_INVALID) graph.linkChannels(sink, true, node, want);
  } else {
    for (const auto& [id, playback] : graph.nodes()) {
      if (!playback->isPlayback() || !records(*playback)) continue;
      const auto sinks = graph.sinksOf(*playback);
      if (sink == SPA_ID_INVALID || std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) continue;
      sources.push_back(id);
      graph.linkChannels(id, false, node, want);
    }
  }
  for (auto it = links.begin(); it != links.end();) {
    if (wanted.count(it->first)) {
      ++it;
    } else {
      pw_proxy_destroy(it->second);
      it = links.erase(it);
    }
  }
  for (const auto& ports : wanted) {
    if (links.count(ports)) continue;
    const DeviceLinks::Link link{graph.ports().at(ports.first).node, ports.first, node, ports.second};
    if (pw_proxy* proxy = DeviceLinks::make(server.core_, link, false)) links[ports] = proxy;
  }
  if (spec.mute) server.mute_.keepOff(number, sources, sink);
}

// A playback stream of the chosen processes; or, with all but some, of any process
// but the excluded ones, those of the excluded applications and this program
// itself. A stream whose client's process is not known yet waits until it is, and
// with applications excluded until its own properties have arrived too (its
// application.id may name the process's application), so that an excluded one is
// never heard.
bool PipeWireCapture::records(const PipeWireGraph::Node& playback) const {
  const PipeWireGraph& graph = server.graph_;
  const auto client = graph.clients().find(playback.client);
  if (client == graph.clients().end() || client->second->pid == 0) return false;
  const pid_t pid = client->second->pid;
  if (spec.pids) return std::find(spec.pids->begin(), spec.pids->end(), pid) != spec.pids->end();
  if (pid == getpid() || std::find(spec.exceptPids.begin(), spec.exceptPids.end(), pid) != spec.exceptPids.end())
    return false;
  if (spec.exceptApps.empty()) return true;
  if (!playback.described) return false;
  const std::optional<SoundServer::Process> process = graph.processOf(pid);
  return process && std::none_of(spec.exceptApps.begin(), spec.exceptApps.end(), [&](const std::string& id) {
           return AudioApps::belongsTo(process->bundleID, id);
         });
}

void PipeWireCapture::streamFailed(const std::string& why) {
  if (failed) return;
  SystemLog::write("Tandel Host: the PipeWire recording stopped: " + why);
  destroyStream();
  if (!retried && makeStream()) {
    retried = true;
    return;
  }
  failed = true;
  reason = server.graph_.sinkNamed(sinkName) == SPA_ID_INVALID ? "the output device is gone"
                                                                : "the sound server ended the recording: " + why;
  SystemLog::write("Tandel Host: capture failed: " + reason);
  pw_thread_loop_signal(server.loop_, false);
  if (onEvent) onEvent(SoundServer::CaptureEvent::Failed, reason);
}

void PipeWireCapture::lose(const std::string& why) {
  if (failed || !lost.empty()) return;
  lost = why;
  server.runSoon();
}

void PipeWireCapture::onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireCapture*>(data);
  if (self->closing) return;
  if (state == PW_STREAM_STATE_ERROR) {
    self->lose(error ? error : "its stream failed");
    return;
  }
  if (old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED)
    pw_loop_invoke(self->server.dataLoop(), onStreamPaused, SPA_ID_INVALID, nullptr, 0, false, self);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    self->reconcile();
    self->server.graph_.publish();
  }
}

// On PipeWire's data thread: hands out the whole cycles of each graph cycle, at
// least kGatheredCycles of them at a time, straight from the buffer where it
// holds that many and nothing waits before it; else they gather in `carry`, with
// the start of a cycle that spans two buffers. Touches only what the data thread
// owns and what does not change while the stream is connected.
void PipeWireCapture::onStreamProcess(void* data) {
  auto* self = static_cast<PipeWireCapture*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
  if (!buffer) return;
  const spa_data& d = buffer->buffer->datas[0];
  const std::size_t channels = self->channels.size();
  const std::size_t cycle = self->cycleSamples;
  const std::size_t gathered = kGatheredCycles * cycle;
  bool delivered = false;
  if (d.data && d.chunk && cycle > 0) {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    const std::size_t count = size / sizeof(float) / channels * channels;
    std::size_t used = 0;
    while (used < count) {
      if (self->carried == 0 && count - used >= gathered) {
        const std::size_t whole = (count - used) / cycle * cycle;
        if (self->onCycle) self->onCycle(samples + used, whole / channels);
        used += whole;
        delivered = true;
        continue;
      }
      // `carry` has room for kGatheredCycles cycles and one buffer more, so a
      // full one always holds enough whole cycles to go.
      const std::size_t take = std::min(count - used, self->carry.size() - self->carried);
      std::copy_n(samples + used, take, self->carry.data() + self->carried);
      self->carried += take;
      used += take;
      if (self->carried / cycle * cycle >= gathered) self->deliverGathered();
    }
  }
  pw_stream_queue_buffer(self->stream, buffer);

  if (delivered) self->announce();
}

// On PipeWire's data thread: the stream's node was paused, and no more buffers
// come until it runs again: the whole cycles gathered so far go now rather than
// then. The start of a cycle waits for the rest of it, as at any buffer's end.
int PipeWireCapture::onStreamPaused(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user_data) {
  static_cast<PipeWireCapture*>(user_data)->deliverGathered();
  return 0;
}

// On PipeWire's data thread: hands out the whole cycles in `carry`.
void PipeWireCapture::deliverGathered() {
  const std::size_t cycle = cycleSamples;
  const std::size_t whole = cycle > 0 ? carried / cycle * cycle : 0;
  if (whole == 0) return;
  if (onCycle) onCycle(carry.data(), whole / channels.size());
  // Less than one cycle is left, which the delivered ones do not overlap.
  std::copy(carry.data() + whole, carry.data() + carried, carry.data());
  carried -= whole;
  announce();
}

// On PipeWire's data thread, after a delivery: the rest of the first one belongs to
// the loop's thread. The capture may be gone by the time that runs: it is found
// again by its stream's number. A full queue is tried again at the next delivery.
void PipeWireCapture::announce() {
  if (announced) return;
  const std::uint64_t present = streamNumber;
  announced = pw_loop_invoke(pw_thread_loop_get_loop(server.loop_), PipeWireSoundServer::onDelivering, SPA_ID_INVALID,
                             &present, sizeof present, false, &server) >= 0;
}

}  // namespace tandel
