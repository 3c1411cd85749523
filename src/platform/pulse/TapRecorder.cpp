/*
 * Captures playback by opening PulseAudio record streams and posting their frames to a CaptureFeed
 * through a serial queue. start() picks one of three routes: the device's whole monitor, a null
 * sink that the captured streams are moved to, or one record per captured stream. The null sink
 * route continues in callbacks, from the module's answer to the sink's details to the moves, while
 * update() brings in a new picture of the server. Requests and records serve as the callbacks'
 * userdata, so their addresses stay fixed until they are finished or closed. stop() sends the
 * undoing requests, whose answers still come back to this object.
 */
#include "platform/pulse/TapRecorder.h"

#include <pulse/introspect.h>

#include <algorithm>
#include <chrono>

#include "base/SerialQueue.h"
#include "platform/pulse/CaptureFeed.h"
#include "platform/pulse/PulseStatus.h"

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

TapRecorder::TapRecorder(Plan plan, SerialQueue& queue, std::shared_ptr<CaptureFeed> feed,
                         pa_threaded_mainloop* loop)
    : plan_(std::move(plan)), queue_(queue), feed_(std::move(feed)), loop_(loop) {}

// Pending operations are cancelled so that no callback arrives with a Request that is gone. Moving
// streams home and unloading the null sink are left to stop().
TapRecorder::~TapRecorder() {
  closeAllRecords(false);
  for (Request& r : requests_) {
    if (r.operation) {
      pa_operation_cancel(r.operation);
      pa_operation_unref(r.operation);
    }
  }
  requests_.clear();
}

// --- start, follow, stop ---------------------------------------------------

void TapRecorder::start(pa_context* context, std::shared_ptr<const SoundServerState> state) {
  context_ = context;
  state_ = std::move(state);
  phase_ = Phase::Starting;
  error_ = 0;
  delivering_ = false;
  refused_.clear();

  const SoundServerState::Device* device = state_->deviceNamed(plan_.device);
  if (device == nullptr) return fail(pulse::kBadObject);

  if (plan_.allAudio) {
    Record* record = openRecord(device->monitorSource, PA_INVALID_INDEX, false);
    if (record == nullptr) return fail(pulse::kRefused);
    monitorKey_ = record->key;
    return;
  }

  if (plan_.mute) {
    char map[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(map, sizeof map, &plan_.map);
    std::string properties = "device.description=\"Tandel Host muted capture\" tandel.owner=\"" +
                             plan_.owner + "\"";
    if (quotable(plan_.device)) properties += " tandel.home=\"" + plan_.device + "\"";
    const std::string arguments = "sink_name=" + plan_.muteSinkName + " format=float32le rate=" +
                                  std::to_string(plan_.sampleFormat.rate) +
                                  " channels=" + std::to_string(plan_.sampleFormat.channels) +
                                  " channel_map=" + map + " sink_properties='" + properties + "'";
    Request* r = request();
    loadingMuteSink_ = true;
    if (!track(r, pa_context_load_module(context_, "module-null-sink", arguments.c_str(),
                                         onModuleLoaded, r))) {
      loadingMuteSink_ = false;
      return fail(pulse::kRefused);
    }
    return;
  }

  followStreams();
  // With no captured stream playing there are no records to wait for, and this goes straight to
  // Running.
  checkStarted();
}

void TapRecorder::update(std::shared_ptr<const SoundServerState> state) {
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  state_ = std::move(state);
  followStreams();
  checkStarted();
}

bool TapRecorder::belongs(const SoundServerState::Stream& stream) const {
  // homeSink is compared rather than the actual sink, so a stream already on the mute sink still
  // belongs. Pid 0 marks an unknown process and never matches.
  return stream.pid > 0 && stream.homeSink == plan_.device &&
         std::find(plan_.pids.begin(), plan_.pids.end(), stream.pid) != plan_.pids.end();
}

void TapRecorder::followStreams() {
  if (plan_.allAudio || !state_) return;
  auto followed = [this](std::uint32_t input) {
    for (const auto& [key, record] : records_)
      if (record->input == input) return true;
    return false;
  };

  if (plan_.mute) {
    // The sink is not there yet; muteSinkFound() calls this again once it is.
    if (muteSink_ == PA_INVALID_INDEX) return;
    // A stream that ended, or that someone else moved off the mute sink, is no
    // longer ours to move back.
    for (auto it = moved_.begin(); it != moved_.end();) {
      const auto stream = state_->streams.find(it->first);
      // An entry that is still false is kept while the picture shows the old sink, because its
      // move has not been answered.
      if (stream == state_->streams.end() || (it->second && stream->second.sink != muteSink_))
        it = moved_.erase(it);
      else
        ++it;
    }
    for (const auto& [index, stream] : state_->streams) {
      // A followed stream here is one whose move failed and which is recorded from its own sink,
      // so the move is not tried again.
      if (!belongs(stream) || stream.sink == muteSink_ || moved_.count(index) || followed(index)) continue;
      moveToMuteSink(index);
    }
    return;
  }

  for (const auto& [index, stream] : state_->streams) {
    if (!belongs(stream) || followed(index) || refused_.count(index)) continue;
    const SoundServerState::Device* sink = state_->deviceAt(stream.sink);
    // The picture names a sink it does not hold; the stream is not marked refused, so the next
    // update tries again.
    if (sink == nullptr) continue;
    // The first streams start corked and are uncorked together once all are
    // ready, so that they begin with the same cycle of the sink.
    if (openRecord(sink->monitorSource, index, delivering_, phase_ == Phase::Starting) == nullptr)
      refused_.insert(index);
  }
}

void TapRecorder::moveToMuteSink(std::uint32_t stream) {
  // Entered before the request is sent, so that an update arriving before the answer does not move
  // the stream twice. The answer turns it true or takes it out.
  moved_[stream] = false;
  Request* r = request();
  r->stream = stream;
  if (!track(r, pa_context_move_sink_input_by_index(context_, stream, muteSink_, onMoved, r)))
    moved_.erase(stream);
}

void TapRecorder::checkStarted() {
  if (phase_ != Phase::Starting) return;
  // Only the monitor record decides here; records opened for streams that could not be moved are
  // not waited for.
  if (plan_.allAudio || plan_.mute) {
    const auto monitor = records_.find(monitorKey_);
    if (monitor != records_.end() && monitor->second->ready) phase_ = Phase::Running;
    return;
  }
  // One record that is not ready holds back the rest: of three, two ready ones stay corked until
  // the third is ready or closed.
  for (const auto& [key, record] : records_)
    if (!record->ready) return;
  for (const auto& [key, record] : records_) {
    if (!record->corked) continue;
    discard(pa_stream_cork(record->stream, 0, nullptr, nullptr));
    record->corked = false;
  }
  phase_ = Phase::Running;
}

void TapRecorder::fail(OSStatus status) {
  // Only a start can fail, and the first reason stands: a second call finds the phase already
  // Failed.
  if (phase_ != Phase::Starting) return;
  phase_ = Phase::Failed;
  error_ = status;
}

void TapRecorder::stop() {
  if (phase_ == Phase::Stopped) return;
  // Set first, so that answers and reads arriving later see Stopped and neither open a record nor
  // move a stream.
  phase_ = Phase::Stopped;
  closeAllRecords(false);
  monitorKey_ = 0;
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    forget();
    return;
  }

  // Home is the tapped device; if it went away, the default sink.
  std::string home = plan_.device;
  if (state_ && state_->deviceNamed(home) == nullptr) {
    // A mute sink is not accepted as the fallback; home is then empty and no move is sent.
    const SoundServerState::Device* fallback = state_->deviceNamed(state_->defaultSink);
    home = fallback && !fallback->isMuteSink() ? fallback->name : std::string();
  }
  if (!home.empty()) {
    // Unconfirmed moves are sent home too, since the server may have carried them out already.
    for (const auto& [index, confirmed] : moved_) {
      Request* r = request();
      track(r, pa_context_move_sink_input_by_name(context_, index, home.c_str(), onDone, r));
    }
  }
  moved_.clear();
  // The server answers in order: the streams are home before the sink goes.
  if (muteModule_ != PA_INVALID_INDEX) {
    Request* r = request();
    track(r, pa_context_unload_module(context_, muteModule_, onDone, r));
  }
  muteModule_ = PA_INVALID_INDEX;
  muteSink_ = PA_INVALID_INDEX;
  // A sink still being loaded is unloaded when the answer comes.
}

void TapRecorder::forget() {
  // A recorder that will start again tells the feed its old streams are gone; a
  // stopped one may have outlived the feed's queue.
  closeAllRecords(phase_ != Phase::Stopped);
  for (Request& r : requests_)
    if (r.operation) pa_operation_unref(r.operation);
  requests_.clear();
  moved_.clear();
  refused_.clear();
  muteModule_ = PA_INVALID_INDEX;
  muteSink_ = PA_INVALID_INDEX;
  loadingMuteSink_ = false;
  monitorKey_ = 0;
  context_ = nullptr;
  state_.reset();
  if (phase_ != Phase::Stopped) phase_ = Phase::Idle;
}

// --- record streams ----------------------------------------------------------

TapRecorder::Record* TapRecorder::openRecord(const std::string& source, std::uint32_t input,
                                             bool joinsRunningMix, bool corked) {
  pa_stream* stream = pa_stream_new(context_, "Tandel capture", &plan_.sampleFormat, &plan_.map);
  if (stream == nullptr) return nullptr;
  // Narrows the sink's monitor to a single playback stream; libpulse wants this set before the
  // stream is connected.
  if (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, input) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  auto record = std::make_unique<Record>();
  record->self = this;
  record->stream = stream;
  record->key = nextKey_++;
  record->input = input;
  record->corked = corked;
  pa_stream_set_state_callback(stream, onStreamState, record.get());
  pa_stream_set_read_callback(stream, onStreamRead, record.get());

  // Fragments of one IO cycle (10 ms), at most a second queued on the server.
  const std::uint32_t frameBytes = std::uint32_t(pa_frame_size(&plan_.sampleFormat));
  pa_buffer_attr attr;
  // At 48000 Hz in stereo float a frame is 8 bytes, which gives fragments of 3840 bytes, or 480
  // frames, and a maxlength of 384000.
  attr.maxlength = plan_.sampleFormat.rate * frameBytes;
  attr.fragsize = (plan_.sampleFormat.rate / 100) * frameBytes;
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // DONT_MOVE keeps the server from rerouting the record to another source, and ADJUST_LATENCY
  // lets the fragment size set the source's latency.
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (corked) flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  const int key = record->key;
  // The task holds the feed itself and nothing of this object, so it may run after the recorder is
  // gone. It is queued before any delivery under this key.
  queue_.post([feed = feed_, key, joinsRunningMix] { feed->add(key, joinsRunningMix); });
  Record* raw = record.get();
  records_.emplace(key, std::move(record));
  return raw;
}

void TapRecorder::closeRecord(int key, bool tellFeed) {
  const auto it = records_.find(key);
  if (it == records_.end()) return;
  pa_stream* stream = it->second->stream;
  // Callbacks go first: a state change caused by the disconnect would otherwise reach a Record
  // that is erased below.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  records_.erase(it);
  if (tellFeed) queue_.post([feed = feed_, key] { feed->remove(key); });
}

void TapRecorder::closeAllRecords(bool tellFeed) {
  while (!records_.empty()) closeRecord(records_.begin()->first, tellFeed);
}

void TapRecorder::onStreamState(pa_stream* stream, void* userdata) {
  Record* record = static_cast<Record*>(userdata);
  TapRecorder* self = record->self;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      record->ready = true;
      self->checkStarted();
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      // A followed stream that ended or moved away takes its record with it.
      const int key = record->key;
      const bool monitor = key == self->monitorKey_;
      // A record lost before it was ready counts as refused, and its stream is not tried again
      // until the next start. One that had been ready leaves no mark, so a stream that moved to
      // another sink is recorded afresh at a later update.
      if (!record->ready && record->input != PA_INVALID_INDEX) self->refused_.insert(record->input);
      self->closeRecord(key, true);
      if (monitor) {
        self->monitorKey_ = 0;
        self->fail(pulse::kRefused);
      }
      // The record just closed may have been the last one the others were waiting for.
      self->checkStarted();
      break;
    }
    default:
      break;
  }
  self->changed();
}

void TapRecorder::onStreamRead(pa_stream* stream, std::size_t, void* userdata) {
  Record* record = static_cast<Record*>(userdata);
  TapRecorder* self = record->self;
  const auto arrival = CaptureFeed::Clock::now();
  const std::size_t channels = self->plan_.sampleFormat.channels;
  const std::size_t frameBytes = channels * sizeof(float);
  std::vector<float> samples;
  std::size_t frames = 0;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the buffer is empty and there is nothing to drop; null data with a size is
    // a gap, which still has to be dropped.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t count = bytes / frameBytes;
    if (data != nullptr) {
      const float* first = static_cast<const float*>(data);
      samples.insert(samples.end(), first, first + count * channels);
    } else {
      samples.insert(samples.end(), count * channels, 0.0f);  // a hole: silence
    }
    frames += count;
    // The peeked memory is valid only until the drop, hence the copy above.
    pa_stream_drop(stream);
  }
  if (frames == 0 || self->phase_ == Phase::Stopped) return;
  self->delivering_ = true;
  self->queue_.post([feed = self->feed_, key = record->key, samples = std::move(samples), frames, arrival] {
    feed->deliver(key, samples, frames, arrival);
  });
}

// --- requests ------------------------------------------------------------------

TapRecorder::Request* TapRecorder::request() {
  // requests_ is a list so that this address holds while other requests come and go; libpulse
  // keeps it as userdata.
  requests_.push_back(Request{this, nullptr, PA_INVALID_INDEX});
  return &requests_.back();
}

bool TapRecorder::track(Request* request, pa_operation* operation) {
  // A null operation means nothing was sent and no callback will come, so the request is dropped
  // here. Otherwise its callback must finish it.
  if (operation == nullptr) {
    finish(request);
    return false;
  }
  request->operation = operation;
  return true;
}

// The pointer is dead afterwards, so callbacks read self and stream from it first.
void TapRecorder::finish(Request* request) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (&*it != request) continue;
    if (it->operation) pa_operation_unref(it->operation);
    requests_.erase(it);
    return;
  }
}

void TapRecorder::onModuleLoaded(pa_context*, std::uint32_t index, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  TapRecorder* self = r->self;
  self->finish(r);
  self->muteSinkLoaded(index);
  self->changed();
}

void TapRecorder::muteSinkLoaded(std::uint32_t module) {
  loadingMuteSink_ = false;
  if (module == PA_INVALID_INDEX) return fail(pulse::kRefused);
  // stop() came while the sink was loading and could not unload it without an index.
  if (phase_ == Phase::Stopped) {
    Request* unload = request();
    track(unload, pa_context_unload_module(context_, module, onDone, unload));
    return;
  }
  muteModule_ = module;
  Request* info = request();
  if (!track(info, pa_context_get_sink_info_by_name(context_, plan_.muteSinkName.c_str(),
                                                    onMuteSinkInfo, info)))
    fail(pulse::kRefused);
}

void TapRecorder::onMuteSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  TapRecorder* self = r->self;
  // libpulse calls once per sink with eol 0 and then once more to end the list, positive at its
  // end or negative on error. The request lives until that last call.
  if (eol != 0) {
    self->finish(r);
    if (eol < 0 || self->muteSink_ == PA_INVALID_INDEX) self->fail(pulse::kRefused);
  } else if (info != nullptr) {
    self->muteSinkFound(*info);
  }
  self->changed();
}

void TapRecorder::muteSinkFound(const pa_sink_info& info) {
  if (phase_ != Phase::Starting) return;
  muteSink_ = info.index;
  // A fresh null sink has rendered far ahead at its longest latency. Suspended, it
  // takes on the record stream's short latency and starts again from now when it
  // resumes, so the first cycle comes within one fragment.
  discard(pa_context_suspend_sink_by_index(context_, muteSink_, 1, nullptr, nullptr));
  Record* record = openRecord(info.monitor_source_name ? info.monitor_source_name : "",
                              PA_INVALID_INDEX, false);
  if (record == nullptr) return fail(pulse::kRefused);
  monitorKey_ = record->key;
  // Updates received while the sink was loading moved nothing, so the streams known by now are
  // moved here, before the resume is sent.
  followStreams();
  Request* resume = request();
  track(resume, pa_context_suspend_sink_by_index(context_, muteSink_, 0, onDone, resume));
}

void TapRecorder::onMoved(pa_context*, int success, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  TapRecorder* self = r->self;
  const std::uint32_t stream = r->stream;
  self->finish(r);
  self->movedToMuteSink(stream, success != 0);
  self->changed();
}

void TapRecorder::movedToMuteSink(std::uint32_t stream, bool success) {
  // After stop() the stream is already on its way home, and a late answer must not open a record.
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  if (success) {
    if (auto it = moved_.find(stream); it != moved_.end()) it->second = true;
    return;
  }
  // A stream that cannot be moved is heard through its own monitor, unmuted.
  moved_.erase(stream);
  if (!state_) return;
  const auto it = state_->streams.find(stream);
  if (it == state_->streams.end()) return;
  if (const SoundServerState::Device* sink = state_->deviceAt(it->second.sink))
    openRecord(sink->monitorSource, stream, delivering_);
}

void TapRecorder::onDone(pa_context*, int, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  TapRecorder* self = r->self;
  self->finish(r);
  self->changed();
}

}  // namespace tandel
