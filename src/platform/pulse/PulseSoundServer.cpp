#include "platform/pulse/PulseSoundServer.h"

#include <pulse/error.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "audio/CaptureError.h"
#include "base/SystemLog.h"
#include "platform/linux/ProcessStartTime.h"
#include "platform/pulse/RememberedStreams.h"
#include "platform/pulse/TapRecorder.h"

namespace tandel {

namespace {

void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// What marks this program's null sinks: its pid and start time.
std::string ownerTag() {
  const pid_t pid = ::getpid();
  return std::to_string(pid) + " " + std::to_string(processStartTime(pid).value_or(0));
}

// A null sink whose maker is gone, or that this program made on an earlier
// connection.
bool ownerGone(const std::string& owner) {
  std::istringstream fields(owner);
  long pid = 0;
  std::uint64_t started = 0;
  if (!(fields >> pid >> started) || pid <= 0) return true;
  if (pid == ::getpid()) return true;
  const std::optional<std::uint64_t> now = processStartTime(pid_t(pid));
  return !now || *now != started;
}

struct timeval deadline(double seconds) {
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, pa_usec_t(std::max(seconds, 0.0) * PA_USEC_PER_SEC));
  return tv;
}

}  // namespace

// A running capture: the recorder it owns on the loop's thread.
class PulseSoundServer::PulseCapture : public SoundServer::Capture {
 public:
  PulseCapture(PulseSoundServer& server, TapRecorder* recorder) : server_(server), recorder_(recorder) {}
  ~PulseCapture() override { server_.release(recorder_); }

 private:
  PulseSoundServer& server_;
  TapRecorder* recorder_;
};

PulseSoundServer::PulseSoundServer() : PulseSoundServer(Options{}) {}

PulseSoundServer::PulseSoundServer(Options options)
    : options_(std::move(options)), mirror_(options_.identify) {
  picture_ = mirror_.build(false);
  state_ = picture_->published;
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "tandel.capture");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    SystemLog::write("Tandel Host: cannot start the sound server thread");
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  connect();
  // Give the first connection a moment, so that the first reads see the server.
  waitLocked([this] { return synced_ || context_ == nullptr; }, options_.answerSeconds);
  pa_threaded_mainloop_unlock(loop_);
}

PulseSoundServer::~PulseSoundServer() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  closing_ = true;
  while (!recorders_.empty()) retire(recorders_.front().get());
  waitLocked([this] { return !synced_ || retiredAnswered(); }, options_.answerSeconds);
  retired_.clear();
  if (reconnectTimer_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  dropContext();
  cleanups_.clear();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::shared_ptr<const SoundServer::State> PulseSoundServer::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

// --- the connection (sound server thread) ------------------------------------

void PulseSoundServer::connect() {
  if (closing_) return;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tandel Host");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tandel Host", properties);
  pa_proplist_free(properties);
  if (context_ == nullptr) {
    scheduleReconnect();
    return;
  }
  pa_context_set_state_callback(context_, onContextState, this);
  pa_context_set_subscribe_callback(context_, onSubscription, this);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionLost();
}

void PulseSoundServer::scheduleReconnect() {
  if (closing_ || reconnectTimer_ != nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const struct timeval when = deadline(options_.reconnectSeconds);
  reconnectTimer_ = api->time_new(api, &when, onReconnectTimer, this);
}

void PulseSoundServer::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                        void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  api->time_free(event);
  self->reconnectTimer_ = nullptr;
  if (self->context_ == nullptr) self->connect();
}

void PulseSoundServer::dropContext() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseSoundServer::connectionLost() {
  const int error = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  const bool wasSynced = synced_;
  // The recorders let go of the old connection's streams before it goes.
  std::vector<TapRecorder*> interrupted;
  for (auto& recorder : recorders_)
    if (recorder->forget()) interrupted.push_back(recorder.get());
  for (auto& recorder : retired_) recorder->forget();
  retired_.clear();
  dropContext();  // cancels what the clean-ups wait for
  cleanups_.clear();
  synced_ = false;
  listsPending_ = 0;
  mirror_.clear();
  publish();
  if (!lossReported_ && !closing_) {
    SystemLog::write(std::string(wasSynced ? "Tandel Host: lost the sound server: " : "Tandel Host: no sound server: ") +
                     pa_strerror(error) + "; trying again");
    lossReported_ = true;
  }
  scheduleReconnect();
  pa_threaded_mainloop_signal(loop_, 0);
  // A handler may end its capture, and with it others' recorders' places.
  for (TapRecorder* recorder : interrupted)
    if (active(recorder)) recorder->reportInterrupted();
}

void PulseSoundServer::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                               PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
      discard(pa_context_subscribe(context, mask, nullptr, nullptr));
      self->listsPending_ = 4;
      discard(pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* u) {
            auto* s = static_cast<PulseSoundServer*>(u);
            if (info != nullptr) s->mirror_.setDefaultSink(info->default_sink_name);
            s->listed();
          },
          self));
      discard(pa_context_get_sink_info_list(context, onListEntry<pa_sink_info, &ServerMirror::putSink>, self));
      discard(pa_context_get_client_info_list(context, onListEntry<pa_client_info, &ServerMirror::putClient>, self));
      discard(pa_context_get_sink_input_info_list(context, onListEntry<pa_sink_input_info, &ServerMirror::putStream>,
                                                  self));
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->connectionLost();
      break;
    default:
      break;
  }
}

void PulseSoundServer::listed() {
  if (listsPending_ <= 0 || --listsPending_ > 0) return;
  synced_ = true;
  if (lossReported_ && everConnected_) SystemLog::write("Tandel Host: the sound server is back");
  lossReported_ = false;
  everConnected_ = true;
  publish();
  removeLeftovers(*picture_);
  pa_threaded_mainloop_signal(loop_, 0);
  std::vector<TapRecorder*> resuming;
  for (auto& recorder : recorders_)
    if (recorder->phase() == TapRecorder::Phase::Idle) resuming.push_back(recorder.get());
  for (TapRecorder* recorder : resuming)
    if (active(recorder) && context_ != nullptr) recorder->start(context_, picture_);
}

void PulseSoundServer::onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                      void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (!removed) return self->querySink(index);
      self->mirror_.removeSink(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (!removed) return self->queryStream(index);
      self->mirror_.removeStream(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (!removed) return self->queryClient(index);
      self->mirror_.removeClient(index);
      return self->publish();
    case PA_SUBSCRIPTION_EVENT_SERVER:
      return self->queryServer();
    default:
      break;
  }
}

template <typename Info, void (ServerMirror::*Put)(const Info&)>
void PulseSoundServer::onInfo(pa_context*, const Info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  if (eol != 0 || info == nullptr) return;
  (self->mirror_.*Put)(*info);
  self->publish();
}

template <typename Info, void (ServerMirror::*Put)(const Info&)>
void PulseSoundServer::onListEntry(pa_context*, const Info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  if (eol != 0) return self->listed();
  (self->mirror_.*Put)(*info);
}

void PulseSoundServer::querySink(std::uint32_t index) {
  discard(pa_context_get_sink_info_by_index(context_, index, onInfo<pa_sink_info, &ServerMirror::putSink>, this));
}

void PulseSoundServer::queryClient(std::uint32_t index) {
  discard(pa_context_get_client_info(context_, index, onInfo<pa_client_info, &ServerMirror::putClient>, this));
}

void PulseSoundServer::queryStream(std::uint32_t index) {
  discard(
      pa_context_get_sink_input_info(context_, index, onInfo<pa_sink_input_info, &ServerMirror::putStream>, this));
}

void PulseSoundServer::queryServer() {
  discard(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* s = static_cast<PulseSoundServer*>(u);
        if (info == nullptr) return;
        s->mirror_.setDefaultSink(info->default_sink_name);
        s->publish();
      },
      this));
}

void PulseSoundServer::publish() {
  const std::shared_ptr<const State> before = picture_->published;
  picture_ = mirror_.build(synced_);
  {
    std::lock_guard lock(stateMutex_);
    state_ = picture_->published;
  }
  if (!(*before == *picture_->published)) pictureChanged();
  // A mute sink never stays the default (a module that switches to every new sink
  // would send every new stream into it): the previous default comes back.
  if (const PulseServerState::Sink* current = picture_->sinkNamed(picture_->defaultSink);
      current && current->isMuteSink() && context_ != nullptr && picture_->sinkNamed(picture_->userDefaultSink))
    discard(pa_context_set_default_sink(context_, picture_->userDefaultSink.c_str(), nullptr, nullptr));
  pruneRetired();
  pa_threaded_mainloop_signal(loop_, 0);
  if (!synced_) return;
  std::vector<TapRecorder*> running;
  for (auto& recorder : recorders_) running.push_back(recorder.get());
  const std::shared_ptr<const PulseServerState> picture = picture_;
  for (TapRecorder* recorder : running)
    if (active(recorder)) recorder->update(picture);
}

// Putting back the server's memory of the streams of a killed copy's mute sink: once
// they are moved home (the server rewrites its memory on each move), the memory is
// read and each entry the sink names is given back its device, or removed.
struct PulseSoundServer::Cleanup {
  PulseSoundServer* self = nullptr;
  RememberedStreams prior;
  int moves = 0;  // answers still due
  // The entries named in `prior` as they are now (their names and devices unset).
  std::map<std::string, pa_ext_stream_restore_info> current;
};

void PulseSoundServer::removeLeftovers(const PulseServerState& state) {
  for (const auto& [index, sink] : state.sinks) {
    if (!sink.isMuteSink() || !ownerGone(sink.owner)) continue;
    cleanups_.push_back(Cleanup{this, RememberedStreams::read(sink.remembered), 0, {}});
    Cleanup* cleanup = &cleanups_.back();
    const PulseServerState::Sink* home = state.sinkNamed(sink.home);
    if (home == nullptr || home->isMuteSink()) home = state.sinkNamed(state.userDefaultSink);
    if (home != nullptr && !home->isMuteSink()) {
      for (const auto& [input, stream] : state.streams) {
        if (stream.sink != sink.index) continue;
        ++cleanup->moves;
        pa_operation* move = pa_context_move_sink_input_by_name(
            context_, input, home->name.c_str(),
            [](pa_context*, int, void* u) { static_cast<Cleanup*>(u)->self->leftoverMoved(static_cast<Cleanup*>(u)); },
            cleanup);
        if (move == nullptr) --cleanup->moves;
        discard(move);
      }
    }
    discard(pa_context_unload_module(context_, sink.ownerModule, nullptr, nullptr));
    if (cleanup->moves == 0) {
      ++cleanup->moves;
      leftoverMoved(cleanup);
    }
  }
}

void PulseSoundServer::leftoverMoved(Cleanup* cleanup) {
  if (--cleanup->moves > 0) return;
  auto done = [this, cleanup] {
    cleanups_.remove_if([cleanup](const Cleanup& c) { return &c == cleanup; });
  };
  if (cleanup->prior.devices.empty() || context_ == nullptr) return done();
  pa_operation* read = pa_ext_stream_restore_read(
      context_,
      [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* u) {
        auto* c = static_cast<Cleanup*>(u);
        if (eol == 0) {
          if (info != nullptr && info->name != nullptr && c->prior.devices.count(info->name)) {
            pa_ext_stream_restore_info entry = *info;
            entry.name = entry.device = nullptr;
            c->current[info->name] = entry;
          }
          return;
        }
        c->self->putBackLeftoverMemory(c, eol > 0);
      },
      cleanup);
  if (read == nullptr) return done();
  discard(read);
}

void PulseSoundServer::putBackLeftoverMemory(Cleanup* cleanup, bool read) {
  if (read && context_ != nullptr) {
    for (const auto& [key, device] : cleanup->prior.devices) {
      if (!device) {
        const char* names[] = {key.c_str(), nullptr};
        discard(pa_ext_stream_restore_delete(context_, names, nullptr, nullptr));
        continue;
      }
      // Its volume and mute as they are now; its device as it was.
      pa_ext_stream_restore_info entry{};
      if (const auto it = cleanup->current.find(key); it != cleanup->current.end()) entry = it->second;
      entry.name = key.c_str();
      entry.device = device->empty() ? nullptr : device->c_str();
      discard(pa_ext_stream_restore_write(context_, PA_UPDATE_REPLACE, &entry, 1, 0, nullptr, nullptr));
    }
  }
  cleanups_.remove_if([cleanup](const Cleanup& c) { return &c == cleanup; });
}

bool PulseSoundServer::active(const TapRecorder* recorder) const {
  return std::any_of(recorders_.begin(), recorders_.end(), [recorder](const auto& r) { return r.get() == recorder; });
}

void PulseSoundServer::retire(TapRecorder* recorder) {
  const auto it = std::find_if(recorders_.begin(), recorders_.end(),
                               [recorder](const auto& r) { return r.get() == recorder; });
  if (it == recorders_.end()) return;
  recorder->stop();
  retired_.push_back(std::move(*it));
  recorders_.erase(it);
}

void PulseSoundServer::pruneRetired() {
  std::erase_if(retired_, [](const auto& r) { return r->pending() == 0; });
}

bool PulseSoundServer::retiredAnswered() const {
  return std::all_of(retired_.begin(), retired_.end(), [](const auto& r) { return r->pending() == 0; });
}

bool PulseSoundServer::waitLocked(const std::function<bool()>& done, double seconds) {
  struct Timeout {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timeout{loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const struct timeval when = deadline(seconds);
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        auto* t = static_cast<Timeout*>(u);
        t->expired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timeout);
  while (!done() && !timeout.expired) pa_threaded_mainloop_wait(loop_);
  api->time_free(timer);
  return done();
}

// --- captures -------------------------------------------------------------------

std::unique_ptr<SoundServer::Capture> PulseSoundServer::capture(const CaptureSpec& spec, CycleHandler onCycle,
                                                                EventHandler onEvent) {
  if (loop_ == nullptr) throw CaptureError("no sound server is running");
  struct Lock {
    pa_threaded_mainloop* loop;
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
  } lock(loop_);

  if (!synced_ || context_ == nullptr) throw CaptureError("no sound server is running");
  const std::shared_ptr<const PulseServerState> picture = picture_;
  const PulseServerState::Sink* sink = picture->sinkAt(spec.sink);
  if (sink == nullptr || sink->isMuteSink()) throw CaptureError("the output device is gone");

  TapRecorder::Plan plan;
  if (spec.pids) {
    for (pid_t pid : *spec.pids) {
      const auto& processes = picture->published->processes;
      if (std::any_of(processes.begin(), processes.end(), [pid](const Process& p) { return p.pid == pid; }))
        plan.pids.push_back(pid);
    }
    if (plan.pids.empty()) throw CaptureError("the application is no longer running");
    plan.mute = spec.mute;
  } else {
    plan.allAudio = true;
  }
  plan.sink = sink->name;
  plan.sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  plan.sampleFormat.rate = sink->sampleFormat.rate;
  plan.sampleFormat.channels = sink->sampleFormat.channels;
  plan.map = sink->map;
  plan.owner = ownerTag();
  plan.muteSinkName = "tandel_mute_" + std::to_string(::getpid()) + "_" + std::to_string(++muteSinkSerial_);

  recorders_.push_back(std::make_unique<TapRecorder>(std::move(plan), std::move(onCycle), std::move(onEvent), loop_));
  TapRecorder* recorder = recorders_.back().get();
  recorder->start(context_, picture);
  const bool settled = waitLocked([&] { return recorder->settled() || !synced_; }, options_.answerSeconds);

  std::string error;
  if (!active(recorder)) error = "the sound server went away";
  else if (recorder->phase() == TapRecorder::Phase::Failed) error = recorder->error();
  else if (!synced_) error = "the sound server went away";
  else if (!settled) error = "the sound server did not answer in time";
  if (error.empty()) return std::make_unique<PulseCapture>(*this, recorder);

  retire(recorder);
  waitLocked([this] { return !synced_ || retiredAnswered(); }, options_.answerSeconds);
  pruneRetired();
  throw CaptureError(error);
}

void PulseSoundServer::release(TapRecorder* recorder) {
  if (pa_threaded_mainloop_in_thread(loop_)) {
    // Within a handler on the loop's thread, which holds the lock and must not
    // wait: the requests are on their way, the recorder is let go of later.
    retire(recorder);
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  retire(recorder);
  waitLocked([this] { return !synced_ || retiredAnswered(); }, options_.answerSeconds);
  pruneRetired();
  pa_threaded_mainloop_unlock(loop_);
}

}  // namespace tandel
