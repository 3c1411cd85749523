#include "platform/pulse/PulseMute.h"

#include <pulse/error.h>

#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/RememberedStreams.h"

namespace tandel {

namespace {

// A property value for a module argument: inside double quotes, which the module
// takes inside single quotes. Names with quotes or backslashes are not written.
bool quotable(const std::string& value) {
  return value.find_first_of("'\"\\") == std::string::npos;
}

void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

PulseMute::PulseMute(PulseCapture& capture, Plan plan, pa_threaded_mainloop* loop)
    : capture_(capture), plan_(std::move(plan)), loop_(loop) {}

void PulseMute::keepDefaultSink(pa_context* context, const PulseGraph::Picture& picture) {
  if (const PulseGraph::Sink* current = picture.sinkNamed(picture.defaultSink);
      current && current->isMuteSink() && context != nullptr && picture.sinkNamed(picture.userDefaultSink))
    discard(pa_context_set_default_sink(context, picture.userDefaultSink.c_str(), nullptr, nullptr));
}

// --- the server's memory of streams ------------------------------------------

void PulseMute::readMemory() {
  if (memoryKnown_) return;
  reading_.clear();
  Request* memory = request();
  if (!requests_.track(memory, pa_ext_stream_restore_read(context_, onRemembered, memory))) memoryKnown_ = true;
}

void PulseMute::onRemembered(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  if (eol == 0) {
    if (info != nullptr && info->name != nullptr)
      self->reading_[info->name] = Remembered{info->device ? info->device : "", info->channel_map, info->volume,
                                              info->mute};
    return;
  }
  // An error: the server keeps no such memory.
  if (eol > 0) self->remembered_ = std::move(self->reading_);
  self->reading_.clear();
  self->memoryKnown_ = true;
  self->requests_.finish(r);
  self->changed();
  self->capture_.memoryRead();
}

void PulseMute::putBackRemembered(const std::string& key) {
  if (!remembered_ || key.empty() || context_ == nullptr) return;
  Request* r = request();
  const auto it = remembered_->find(key);
  if (it == remembered_->end()) {
    const char* names[] = {key.c_str(), nullptr};
    requests_.track(r, pa_ext_stream_restore_delete(context_, names, onDone, r));
    return;
  }
  pa_ext_stream_restore_info info{};
  info.name = key.c_str();
  info.channel_map = it->second.map;
  info.volume = it->second.volume;
  info.device = it->second.device.empty() ? nullptr : it->second.device.c_str();
  info.mute = it->second.mute;
  requests_.track(r, pa_ext_stream_restore_write(context_, PA_UPDATE_REPLACE, &info, 1, 0, onDone, r));
}

// --- the mute sink --------------------------------------------------------------

void PulseMute::load(const std::vector<std::string>& keys) {
  char map[PA_CHANNEL_MAP_SNPRINT_MAX];
  pa_channel_map_snprint(map, sizeof map, &plan_.map);
  // On PipeWire the sink is a node that the session manager would remember
  // (volume, mute, channels) under its name, a new name each capture; it remembers
  // no node that says its volume belongs to a device's routes.
  std::string properties = "device.description=\"Tandel Host muted capture\" device.routes=\"1\" tandel.owner=\"" +
                           plan_.owner + "\"";
  if (quotable(plan_.home)) properties += " tandel.home=\"" + plan_.home + "\"";
  if (remembered_) {
    // What the memory held for the streams about to move and for the record
    // streams, for whoever removes this sink.
    RememberedStreams prior;
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      const auto it = remembered_->find(key);
      prior.devices[key] = it == remembered_->end() ? std::nullopt : std::optional<std::string>(it->second.device);
    }
    properties += " tandel.remembered=\"" + prior.write() + "\"";
  }
  const std::string arguments = "sink_name=" + plan_.sinkName + " format=float32le rate=" +
                                std::to_string(plan_.sampleFormat.rate) +
                                " channels=" + std::to_string(plan_.sampleFormat.channels) + " channel_map=" + map +
                                " sink_properties='" + properties + "'";
  Request* r = request();
  if (!requests_.track(r, pa_context_load_module(context_, "module-null-sink", arguments.c_str(), onModuleLoaded, r)))
    return capture_.refused(pa_context_errno(context_));
}

void PulseMute::onModuleLoaded(pa_context*, std::uint32_t index, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  self->requests_.finish(r);
  self->changed();
  self->loaded(index);
}

void PulseMute::loaded(std::uint32_t module) {
  if (module == PA_INVALID_INDEX) return capture_.refused(pa_context_errno(context_));
  if (undone_) {
    Request* unload = request();
    requests_.track(unload, pa_context_unload_module(context_, module, onDone, unload));
    return;
  }
  module_ = module;
  Request* info = request();
  if (!requests_.track(info, pa_context_get_sink_info_by_name(context_, plan_.sinkName.c_str(), onSinkInfo, info)))
    capture_.refused(pa_context_errno(context_));
}

void PulseMute::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  self->changed();
  if (eol == 0) {
    if (info != nullptr) self->found(*info);
    return;
  }
  self->requests_.finish(r);
  if (self->sink_ == PA_INVALID_INDEX) self->capture_.refused(PA_ERR_NOENTITY);
}

void PulseMute::found(const pa_sink_info& info) {
  if (!capture_.starting()) return;
  sink_ = info.index;
  // A fresh null sink has rendered far ahead at its longest latency. Suspended, it
  // takes on the record stream's short latency and starts again from now when it
  // resumes, so the first cycle comes within one fragment.
  discard(pa_context_suspend_sink_by_index(context_, sink_, 1, nullptr, nullptr));
  if (!capture_.recordMuteSink(info.monitor_source_name ? info.monitor_source_name : "")) return;
  // The streams move once the monitor's record is ready: see PulseCapture::followStreams().
  Request* resume = request();
  requests_.track(resume, pa_context_suspend_sink_by_index(context_, sink_, 0, onDone, resume));
}

// --- moving the captured streams -------------------------------------------------

void PulseMute::settle(const PulseGraph::Picture& picture) {
  // A stream between sinks (no sink named) has not been moved off.
  for (auto it = moved_.begin(); it != moved_.end();) {
    const auto stream = picture.streams.find(it->first);
    if (stream != picture.streams.end() && stream->second.sink == sink_) it->second = true;
    if (stream == picture.streams.end() ||
        (it->second && stream->second.sink != sink_ && stream->second.sink != PA_INVALID_INDEX))
      it = moved_.erase(it);
    else
      ++it;
  }
}

void PulseMute::move(std::uint32_t stream) {
  moved_[stream] = false;
  Request* r = request();
  r->stream = stream;
  if (!requests_.track(r, pa_context_move_sink_input_by_index(context_, stream, sink_, onMoved, r)))
    moved_.erase(stream);
}

void PulseMute::onMoved(pa_context*, int success, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  const std::uint32_t stream = r->stream;
  self->requests_.finish(r);
  self->changed();
  self->capture_.moveAnswered(stream, success != 0);
}

// --- putting everything back ----------------------------------------------------

void PulseMute::undo(const PulseGraph::Picture* picture) {
  undone_ = true;
  // Home is the captured sink; if it went away, the default sink.
  std::string home = plan_.home;
  if (picture && picture->sinkNamed(home) == nullptr) {
    const PulseGraph::Sink* fallback = picture->sinkNamed(picture->userDefaultSink);
    home = fallback ? fallback->name : std::string();
  }
  if (!home.empty()) {
    for (const auto& [index, confirmed] : moved_) {
      Request* r = request();
      if (picture)
        if (const auto stream = picture->streams.find(index); stream != picture->streams.end())
          r->restoreKey = stream->second.restoreKey;
      requests_.track(r, pa_context_move_sink_input_by_name(context_, index, home.c_str(), onMovedHome, r));
    }
  }
  moved_.clear();
  if (remembered_ && remembered_->count(PulseCapture::kRecorderKey) == 0) {
    const char* names[] = {PulseCapture::kRecorderKey, nullptr};
    Request* r = request();
    requests_.track(r, pa_ext_stream_restore_delete(context_, names, onDone, r));
  }
  // The server answers in order: the streams are home before the sink goes.
  if (module_ != PA_INVALID_INDEX) {
    Request* r = request();
    requests_.track(r, pa_context_unload_module(context_, module_, onDone, r));
  }
  module_ = PA_INVALID_INDEX;
  sink_ = PA_INVALID_INDEX;
  // A sink still being loaded is unloaded when the answer comes.
}

void PulseMute::onMovedHome(pa_context*, int, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  const std::string key = r->restoreKey;
  self->requests_.finish(r);
  // Only now: the server rewrites its memory of a moved stream after the answer.
  self->putBackRemembered(key);
  self->changed();
}

void PulseMute::onDone(pa_context*, int, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseMute* self = r->self;
  self->requests_.finish(r);
  self->changed();
}

void PulseMute::forget() {
  requests_.forget();
  moved_.clear();
  module_ = PA_INVALID_INDEX;
  sink_ = PA_INVALID_INDEX;
  context_ = nullptr;
}

}  // namespace tandel
