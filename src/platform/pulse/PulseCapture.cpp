#include "platform/pulse/PulseCapture.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>

#include "audio/AudioApps.h"

namespace tandel {

namespace {

// A stream that lags the others by more than this many cycles is not waited for.
// Paused and silent streams still deliver (silence), so only a stream that is
// going away lags that far.
constexpr std::size_t kStallCycles = 10;
// At most this many cycles queue up per stream (one second at 100 cycles a second).
constexpr std::size_t kMaxQueuedCycles = 100;
// Cycles per recorded fragment (30 ms), and how long the first cycle of one waits
// for the rest of it.
constexpr std::size_t kFragmentCycles = 3;
constexpr pa_usec_t kGatherUsec = 4000;
// How often a followed stream's record is opened again after the server refused it
// while the stream was being moved, before that counts as a failure.
constexpr int kMaxMoveWaits = 20;

std::size_t cycleFrames(const pa_sample_spec& format) {
  return std::max<std::size_t>(format.rate / 100, 1);
}

void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

PulseCapture::PulseCapture(Plan plan, SoundServer::CycleHandler onCycle, SoundServer::EventHandler onEvent,
                           pa_threaded_mainloop* loop)
    : plan_(std::move(plan)),
      onCycle_(std::move(onCycle)),
      onEvent_(std::move(onEvent)),
      loop_(loop),
      mixer_(plan_.sampleFormat.channels, cycleFrames(plan_.sampleFormat),
             kStallCycles * cycleFrames(plan_.sampleFormat), kMaxQueuedCycles * cycleFrames(plan_.sampleFormat)),
      mute_(*this, PulseMute::Plan{plan_.sink, plan_.muteSinkName, plan_.owner, plan_.sampleFormat, plan_.map},
            loop) {}

PulseCapture::~PulseCapture() {
  if (gatherTimer_) pa_threaded_mainloop_get_api(loop_)->time_free(gatherTimer_);
  closeAllRecords();
  // What is still on its way is cancelled by the requests' own ends.
}

std::string PulseCapture::refusal(int error) const {
  return std::string("the sound server refused the recording: ") + pa_strerror(error);
}

// --- start, follow, stop ---------------------------------------------------

void PulseCapture::start(pa_context* context, std::shared_ptr<const PulseGraph::Picture> state) {
  context_ = context;
  mute_.start(context);
  state_ = std::move(state);
  phase_ = Phase::Starting;
  error_.clear();
  awaitingSink_ = false;
  delivering_ = false;
  disarmGathering();
  gathered_ = false;
  monitorRetries_ = 0;
  failures_.clear();
  rechecking_.clear();
  dropped_.clear();
  moving_.clear();
  moveWaits_.clear();
  mixer_ = StreamMixer(plan_.sampleFormat.channels, cycleFrames(plan_.sampleFormat),
                       kStallCycles * cycleFrames(plan_.sampleFormat),
                       kMaxQueuedCycles * cycleFrames(plan_.sampleFormat));

  const PulseGraph::Sink* sink = state_->sinkNamed(plan_.sink);
  if (sink == nullptr || sink->isMuteSink()) {
    // After a reconnection the sink may come later; the capture waits for it.
    if (ran_) {
      phase_ = Phase::Idle;
      awaitingSink_ = true;
      return;
    }
    return fail("the output device is gone");
  }

  // The server answers in order: this comes before any stream of the capture.
  mute_.readMemory();

  if (plan_.allAudio) {
    if (!openMonitor()) return fail(refusal(pa_context_errno(context_)));
    return;
  }

  if (plan_.mute) {
    // The mute sink records what the memory held, so it is read first.
    if (!mute_.memoryKnown()) {
      loadAfterMemory_ = true;
      return;
    }
    return mute_.load(restoreKeys());
  }

  followStreams();
  checkStarted();
}

std::vector<std::string> PulseCapture::restoreKeys() const {
  std::vector<std::string> keys{kRecorderKey};
  if (state_)
    for (const auto& [index, stream] : state_->streams)
      if (belongs(stream)) keys.push_back(stream.restoreKey);
  return keys;
}

void PulseCapture::memoryRead() {
  if (!loadAfterMemory_) return;
  loadAfterMemory_ = false;
  if (phase_ == Phase::Starting) mute_.load(restoreKeys());
}

void PulseCapture::update(std::shared_ptr<const PulseGraph::Picture> state) {
  if (phase_ == Phase::Idle && awaitingSink_ && context_ != nullptr) {
    const PulseGraph::Sink* sink = state->sinkNamed(plan_.sink);
    if (sink != nullptr && !sink->isMuteSink()) start(context_, std::move(state));
    return;
  }
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  state_ = std::move(state);
  // What the server said went away or moved stays dropped until the picture agrees.
  std::erase_if(dropped_, [this](std::uint32_t input) {
    const auto it = state_->streams.find(input);
    return it == state_->streams.end() || !belongs(it->second);
  });
  // A stream that was being moved is recorded again once it plays on a sink.
  std::erase_if(moving_, [this](std::uint32_t input) {
    const auto it = state_->streams.find(input);
    return it == state_->streams.end() || !belongs(it->second) || state_->sinkAt(it->second.sink) != nullptr;
  });
  followStreams();
  checkStarted();
}

bool PulseCapture::belongs(const PulseGraph::Stream& stream) const {
  if (stream.homeSink != plan_.sink) return false;
  // All but some: also the streams of no client (a module's loopback), as the sink's
  // monitor would hear them; a stream whose client is not known yet waits for it, as
  // it may be one of those left out.
  if (!plan_.exceptPids.empty() || !plan_.exceptApps.empty()) {
    if (stream.awaitingClient) return false;
    if (std::find(plan_.exceptPids.begin(), plan_.exceptPids.end(), stream.pid) != plan_.exceptPids.end())
      return false;
    return std::none_of(plan_.exceptApps.begin(), plan_.exceptApps.end(),
                        [&](const std::string& id) { return AudioApps::belongsTo(stream.bundleID, id); });
  }
  return stream.pid > 0 && std::find(plan_.pids.begin(), plan_.pids.end(), stream.pid) != plan_.pids.end();
}

bool PulseCapture::followed(std::uint32_t input) const {
  if (rechecking_.count(input) || dropped_.count(input) || moving_.count(input)) return true;
  for (const auto& [key, record] : records_)
    if (record->input == input) return true;
  return false;
}

void PulseCapture::followStreams() {
  if (plan_.allAudio || !state_) return;

  if (plan_.mute) {
    // Only once the mute sink's monitor is recorded: on PipeWire that says the
    // session manager knows the new sink, and a stream moved to a sink it does not
    // know yet is linked to the default sink meanwhile (heard there, and then
    // reported there).
    const auto monitor = records_.find(monitorKey_);
    if (mute_.sink() == PA_INVALID_INDEX || monitor == records_.end() || !monitor->second->ready) return;
    // A stream that ended, or that someone else moved off the mute sink after it
    // arrived there, is no longer ours to move back.
    mute_.settle(*state_);
    for (const auto& [index, stream] : state_->streams) {
      if (!belongs(stream) || stream.sink == mute_.sink() || mute_.moved(index) || followed(index)) continue;
      mute_.move(index);
    }
    return;
  }

  for (const auto& [index, stream] : state_->streams) {
    if (!belongs(stream) || followed(index)) continue;
    if (failures_.count(index) && failures_[index] >= 2) continue;
    const PulseGraph::Sink* sink = state_->sinkAt(stream.sink);
    if (sink == nullptr) continue;
    // The first streams start corked and are uncorked together once all are
    // ready, so that they begin with the same cycle of the sink.
    if (openRecord(sink->monitorSource, index, delivering_, phase_ == Phase::Starting) == nullptr)
      failures_[index] = 2;
  }
}

void PulseCapture::checkStarted() {
  if (phase_ != Phase::Starting) return;
  if (plan_.allAudio || plan_.mute) {
    const auto monitor = records_.find(monitorKey_);
    if (monitor == records_.end() || !monitor->second->ready) return;
  } else {
    if (!rechecking_.empty() || !moving_.empty()) return;
    for (const auto& [input, count] : failures_) {
      if (count < 2) continue;
      // A stream of the capture that could not be recorded twice.
      return fail(error_.empty() ? refusal(PA_ERR_IO) : error_);
    }
    for (const auto& [key, record] : records_)
      if (!record->ready) return;
    for (const auto& [key, record] : records_) {
      if (!record->corked) continue;
      discard(pa_stream_cork(record->stream, 0, nullptr, nullptr));
      record->corked = false;
    }
  }
  phase_ = Phase::Running;
  const bool resumed = interrupted_;
  ran_ = true;
  interrupted_ = false;
  changed();
  if (resumed && onEvent_) onEvent_(SoundServer::CaptureEvent::Resumed, std::string());
}

void PulseCapture::fail(const std::string& reason) {
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  // A start that the caller waits for fails; a capture that ran reports it.
  const bool report = ran_;
  phase_ = Phase::Failed;
  error_ = reason;
  closeAllRecords();
  monitorKey_ = 0;
  changed();
  if (report && onEvent_) onEvent_(SoundServer::CaptureEvent::Failed, reason);
}

void PulseCapture::stop() {
  if (phase_ == Phase::Stopped) return;
  phase_ = Phase::Stopped;
  onCycle_ = nullptr;
  onEvent_ = nullptr;
  closeAllRecords();
  monitorKey_ = 0;
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    forget();
    return;
  }

  mute_.undo(state_.get());
}

bool PulseCapture::forget() {
  closeAllRecords();
  requests_.forget();
  mute_.forget();
  failures_.clear();
  rechecking_.clear();
  dropped_.clear();
  moving_.clear();
  moveWaits_.clear();
  loadAfterMemory_ = false;
  monitorKey_ = 0;
  context_ = nullptr;
  state_.reset();
  awaitingSink_ = false;
  if (phase_ == Phase::Stopped) return false;
  const bool wasRunning = ran_ && (phase_ == Phase::Running || phase_ == Phase::Starting || phase_ == Phase::Idle);
  if (phase_ != Phase::Failed) phase_ = Phase::Idle;
  return wasRunning && !interrupted_;
}

void PulseCapture::reportInterrupted() {
  if (phase_ == Phase::Stopped || interrupted_) return;
  interrupted_ = true;
  if (onEvent_) onEvent_(SoundServer::CaptureEvent::Interrupted, "the connection to the sound server was lost");
}

// --- record streams ----------------------------------------------------------

PulseCapture::Record* PulseCapture::openRecord(const std::string& source, std::uint32_t input,
                                               bool joinsRunningMix, bool corked) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, "module-stream-restore.id", kRecorderKey);
  pa_stream* stream =
      pa_stream_new_with_proplist(context_, "Tandel capture", &plan_.sampleFormat, &plan_.map, properties);
  pa_proplist_free(properties);
  if (stream == nullptr) return nullptr;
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

  // Fragments of three cycles (30 ms), at most a second queued on the server: each
  // wake-up of this thread, and of the page server after it, carries three chunks in
  // one write to the page. What the capture costs goes with the number of wake-ups;
  // a third of them costs 20 ms more latency.
  const std::uint32_t frameBytes = std::uint32_t(pa_frame_size(&plan_.sampleFormat));
  pa_buffer_attr attr;
  attr.maxlength = plan_.sampleFormat.rate * frameBytes;
  attr.fragsize = std::uint32_t(kFragmentCycles * cycleFrames(plan_.sampleFormat)) * frameBytes;
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (corked) flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  const int key = record->key;
  mixer_.add(key, joinsRunningMix);
  Record* raw = record.get();
  records_.emplace(key, std::move(record));
  return raw;
}

bool PulseCapture::openMonitor() {
  std::string source;
  if (plan_.mute) {
    const PulseGraph::Sink* sink = state_ ? state_->sinkAt(mute_.sink()) : nullptr;
    if (sink != nullptr) source = sink->monitorSource;
    if (source.empty()) source = plan_.muteSinkName + ".monitor";
  } else {
    const PulseGraph::Sink* sink = state_ ? state_->sinkNamed(plan_.sink) : nullptr;
    if (sink == nullptr) return false;
    source = sink->monitorSource;
  }
  Record* record = openRecord(source, PA_INVALID_INDEX, delivering_);
  if (record == nullptr) return false;
  monitorKey_ = record->key;
  return true;
}

void PulseCapture::closeRecord(int key) {
  const auto it = records_.find(key);
  if (it == records_.end()) return;
  pa_stream* stream = it->second->stream;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  records_.erase(it);
  mixer_.remove(key);
}

void PulseCapture::closeAllRecords() {
  while (!records_.empty()) closeRecord(records_.begin()->first);
}

void PulseCapture::onStreamState(pa_stream* stream, void* userdata) {
  Record* record = static_cast<Record*>(userdata);
  PulseCapture* self = record->self;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      record->ready = true;
      if (record->key == self->monitorKey_) {
        self->monitorRetries_ = 0;
        self->followStreams();
      } else {
        self->failures_.erase(record->input);
        self->moveWaits_.erase(record->input);
      }
      self->changed();
      return self->checkStarted();
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      const int key = record->key;
      const std::uint32_t input = record->input;
      const bool monitor = key == self->monitorKey_;
      const int error = pa_context_errno(pa_stream_get_context(stream));
      self->closeRecord(key);  // `record` is gone from here on
      self->changed();
      return self->recordEnded(key, input, monitor, error);
    }
    default:
      break;
  }
}

void PulseCapture::recordEnded(int, std::uint32_t input, bool monitor, int error) {
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  if (monitor) {
    monitorKey_ = 0;
    if (monitorRetries_++ == 0 && openMonitor()) return;
    const bool sinkGone = plan_.mute ? false : (!state_ || state_->sinkNamed(plan_.sink) == nullptr);
    return fail(sinkGone || error == PA_ERR_NOENTITY ? std::string("the output device is gone") : refusal(error));
  }
  // A followed stream's record ends when the stream ends or moves away, and then
  // nothing is amiss; the server says which.
  ++failures_[input];
  rechecking_.insert(input);
  Request recheck;
  recheck.self = this;
  Request* r = requests_.add(std::move(recheck));
  r->stream = input;
  r->error = error;
  if (!requests_.track(r, pa_context_get_sink_input_info(context_, input, onRecheck, r))) {
    rechecking_.erase(input);
    return checkStarted();
  }
}

void PulseCapture::onRecheck(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  Request* r = static_cast<Request*>(userdata);
  PulseCapture* self = r->self;
  if (eol == 0) {
    if (info != nullptr) {
      r->sink = info->sink;
      r->found = true;
    }
    return;
  }
  const std::uint32_t input = r->stream;
  const std::uint32_t sink = r->sink;
  const bool found = r->found;
  const int error = r->error;
  self->requests_.finish(r);
  self->changed();
  self->rechecked(input, sink, found, error);
}

void PulseCapture::rechecked(std::uint32_t input, std::uint32_t sinkIndex, bool found, int error) {
  if (!rechecking_.erase(input)) return;
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  // A stream on its way between sinks (on PipeWire, while the session manager links
  // it anew) refuses a record, or ends the one it had, and the server names no sink
  // for it. If the picture still has it here, it is recorded again once it arrives.
  if (found && sinkIndex == PA_INVALID_INDEX && state_ && moveWaits_[input]++ < kMaxMoveWaits) {
    const auto known = state_->streams.find(input);
    if (known != state_->streams.end() && belongs(known->second)) {
      failures_.erase(input);
      moving_.insert(input);
      return checkStarted();
    }
  }
  const PulseGraph::Sink* sink = state_ ? state_->sinkAt(sinkIndex) : nullptr;
  bool stillHere = false;
  if (sink != nullptr) {
    const std::string& home = sink->isMuteSink() ? sink->home : sink->name;
    const auto known = state_->streams.find(input);
    stillHere = home == plan_.sink && known != state_->streams.end() && belongs(known->second);
  }
  if (!stillHere) {
    failures_.erase(input);
    dropped_.insert(input);
    return checkStarted();
  }
  if (failures_[input] < 2 && openRecord(sink->monitorSource, input, delivering_, phase_ == Phase::Starting)) return;
  if (failures_[input] < 2) error = pa_context_errno(context_);
  failures_[input] = 2;
  if (phase_ == Phase::Starting) {
    error_ = refusal(error);
    return checkStarted();
  }
  return fail(refusal(error));
}

void PulseCapture::onStreamRead(pa_stream* stream, std::size_t, void* userdata) {
  Record* record = static_cast<Record*>(userdata);
  PulseCapture* self = record->self;
  const int key = record->key;
  const std::size_t frameBytes = std::size_t(self->plan_.sampleFormat.channels) * sizeof(float);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is silence.
    self->mixer_.push(key, static_cast<const float*>(data), bytes / frameBytes);
    pa_stream_drop(stream);
  }
  self->deliver();
}

void PulseCapture::deliver() {
  if (phase_ != Phase::Running) return;
  // A fragment reaches this thread in a few packets, each read in its own turn of
  // the loop. Its cycles wait for one another so that they travel on together: until
  // a fragment's worth is queued, or a little while after the first is.
  const std::size_t queued = mixer_.queuedCycles();
  if (!gathered_ && queued < kFragmentCycles) {
    if (queued > 0 && !gathering_) armGathering();
    return;
  }
  gathered_ = false;
  disarmGathering();
  const StreamMixer::Cycles cycles = mixer_.popAll();
  if (cycles.count == 0) return;
  delivering_ = true;
  if (onCycle_) onCycle_(cycles.samples, cycles.count * mixer_.cycleFrames());  // may stop this capture
}

void PulseCapture::armGathering() {
  const pa_usec_t when = pa_rtclock_now() + kGatherUsec;
  if (gatherTimer_ != nullptr)
    pa_context_rttime_restart(context_, gatherTimer_, when);
  else
    gatherTimer_ = pa_context_rttime_new(context_, when, onGathered, this);
  gathering_ = gatherTimer_ != nullptr;
}

void PulseCapture::disarmGathering() {
  if (!gathering_) return;
  pa_threaded_mainloop_get_api(loop_)->time_restart(gatherTimer_, nullptr);
  gathering_ = false;
}

void PulseCapture::onGathered(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<PulseCapture*>(userdata);
  self->gathering_ = false;  // a time event fires once
  self->gathered_ = true;
  self->deliver();
}

// --- what its mute tells it ------------------------------------------------------

bool PulseCapture::recordMuteSink(const std::string& monitorSource) {
  Record* record = openRecord(monitorSource, PA_INVALID_INDEX, false);
  if (record == nullptr) {
    fail(refusal(pa_context_errno(context_)));
    return false;
  }
  monitorKey_ = record->key;
  return true;
}

void PulseCapture::moveAnswered(std::uint32_t stream, bool success) {
  if (phase_ != Phase::Starting && phase_ != Phase::Running) return;
  if (success) return;
  // A stream that cannot be moved is heard through its own sink's monitor, unmuted.
  mute_.notMoved(stream);
  if (!state_) return;
  const auto it = state_->streams.find(stream);
  if (it == state_->streams.end()) return;
  if (const PulseGraph::Sink* sink = state_->sinkAt(it->second.sink))
    openRecord(sink->monitorSource, stream, delivering_);
}

}  // namespace tandel
