/*
 * Holds one libpulse connection on a threaded main loop and runs captures over it. Control enters
 * from two sides: callers' threads, which take the loop's lock, and libpulse's callbacks, which
 * run on the loop's thread with that lock held. A connection passes through connect(),
 * onContextState(), graph_.connected() and graphSynced(); a failure ends in connectionLost(),
 * which arms the timer that leads back to connect(). A capture sits in captures_ while it runs and
 * in retired_ until its last answers are in. Callers sleep in waitLocked(), so a change they wait
 * for must be followed by a signal.
 */
#include "platform/pulse/PulseSoundServer.h"

#include <pulse/error.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "audio/CaptureError.h"
#include "base/SystemLog.h"
#include "platform/linux/ProcessStartTime.h"
#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/PulseMute.h"
#include "platform/pulse/RememberedStreams.h"

namespace tandel {

namespace {

void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// What marks this program's null sinks: its pid and start time.
std::string ownerTag() {
  const pid_t pid = ::getpid();
  // Pid 4242 with start time 981234 gives "4242 981234"; an unreadable start time is written as 0.
  // The start time tells this process from a later one that gets the same pid.
  return std::to_string(pid) + " " + std::to_string(processStartTime(pid).value_or(0));
}

// A null sink whose maker is gone, or that this program made on an earlier
// connection.
bool ownerGone(const std::string& owner) {
  std::istringstream fields(owner);
  long pid = 0;
  std::uint64_t started = 0;
  if (!(fields >> pid >> started) || pid <= 0) return true;
  // Holds because the check runs in graphSynced(), before captures start on the new connection: a
  // sink bearing this pid then dates from an earlier one.
  if (pid == ::getpid()) return true;
  const std::optional<std::uint64_t> now = processStartTime(pid_t(pid));
  // The tag "4242 981234" is stale if no start time can be read for 4242, or if it reads 990000,
  // since the pid then belongs to another process.
  return !now || *now != started;
}

struct timeval deadline(double seconds) {
  struct timeval tv;
  pa_gettimeofday(&tv);
  // An absolute time, as time_new() takes it: 1.5 becomes now plus 1,500,000 microseconds, and a
  // negative wait becomes now.
  pa_timeval_add(&tv, pa_usec_t(std::max(seconds, 0.0) * PA_USEC_PER_SEC));
  return tv;
}

}  // namespace

// A running capture as its caller holds it: the PulseCapture it stands for lives on
// the loop's thread, owned by the server.
class PulseSoundServer::Handle : public SoundServer::Capture {
 public:
  Handle(PulseSoundServer& server, PulseCapture* capture) : server_(server), capture_(capture) {}
  // Ends the capture; off the loop's thread this may block for up to answerSeconds. The server has
  // to outlive its handles.
  ~Handle() override { server_.release(capture_); }

 private:
  PulseSoundServer& server_;
  PulseCapture* capture_;
};

PulseSoundServer::PulseSoundServer() : PulseSoundServer(Options{}) {}

PulseSoundServer::PulseSoundServer(Options options)
    : options_(std::move(options)), graph_(options_.identify, *this) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "tandel.capture");
  // On failure loop_ is left null, which the destructor and capture() check before they touch the
  // loop.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    SystemLog::write("Tandel Host: cannot start the sound server thread");
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  // A failed connection sets context_ to null and signals, so a missing server ends the wait below
  // early; one that is merely slow ends it after answerSeconds, with the attempt still under way.
  connect();
  // Give the first connection a moment, so that the first reads see the server.
  waitLocked([this] { return graph_.synced() || context_ == nullptr; }, options_.answerSeconds);
  pa_threaded_mainloop_unlock(loop_);
}

PulseSoundServer::~PulseSoundServer() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  // From here connect() and scheduleReconnect() do nothing, so a connection lost during the wait
  // below is not made again.
  closing_ = true;
  while (!captures_.empty()) retire(captures_.front().get());
  waitLocked([this] { return !graph_.synced() || retiredAnswered(); }, options_.answerSeconds);
  retired_.clear();
  if (reconnectTimer_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  // Goes before the clean-ups: pending callbacks hold pointers into cleanups_, and disconnecting
  // cancels them.
  dropContext();
  cleanups_.clear();
  pa_threaded_mainloop_unlock(loop_);
  // Stopping joins the loop's thread, which needs the lock to finish its round; hence the unlock
  // first.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::shared_ptr<const SoundServer::State> PulseSoundServer::state() const { return graph_.state(); }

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
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionLost();
}

void PulseSoundServer::scheduleReconnect() {
  // At most one timer is armed, so connectionLost() may run twice for one failure without doubling
  // the attempts.
  if (closing_ || reconnectTimer_ != nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const struct timeval when = deadline(options_.reconnectSeconds);
  reconnectTimer_ = api->time_new(api, &when, onReconnectTimer, this);
}

void PulseSoundServer::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                        void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  api->time_free(event);
  // Cleared before connect(), because a failing connect() arms a new timer and scheduleReconnect()
  // refuses while this field is set.
  self->reconnectTimer_ = nullptr;
  if (self->context_ == nullptr) self->connect();
}

void PulseSoundServer::dropContext() {
  if (context_ == nullptr) return;
  // Callbacks off first: disconnecting moves the context to TERMINATED, which would otherwise
  // enter connectionLost() again from within.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseSoundServer::connectionLost() {
  const int error = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  const bool wasSynced = graph_.synced();
  // The captures let go of the old connection's streams before it goes.
  std::vector<PulseCapture*> interrupted;
  for (auto& capture : captures_)
    if (capture->forget()) interrupted.push_back(capture.get());
  for (auto& capture : retired_) capture->forget();
  retired_.clear();
  dropContext();  // cancels what the clean-ups wait for
  cleanups_.clear();
  graph_.disconnected();
  // lossReported_ stays set until graphSynced(), so an outage with a retry each second logs one
  // line, not one per attempt.
  if (!lossReported_ && !closing_) {
    SystemLog::write(std::string(wasSynced ? "Tandel Host: lost the sound server: " : "Tandel Host: no sound server: ") +
                     pa_strerror(error) + "; trying again");
    lossReported_ = true;
  }
  scheduleReconnect();
  pa_threaded_mainloop_signal(loop_, 0);
  // A handler may end its capture, and with it other captures' places in the list.
  for (PulseCapture* capture : interrupted)
    if (active(capture)) capture->reportInterrupted();
}

void PulseSoundServer::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseSoundServer*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      self->graph_.connected(context);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->connectionLost();
      break;
    default:
      break;
  }
}

// The graph's first listing of a new connection is in (its picture published).
void PulseSoundServer::graphSynced() {
  if (lossReported_ && everConnected_) SystemLog::write("Tandel Host: the sound server is back");
  lossReported_ = false;
  everConnected_ = true;
  // Runs before the idle captures restart below, so the picture it walks holds no mute sink of
  // theirs from this connection.
  removeLeftovers(*graph_.picture());
  pa_threaded_mainloop_signal(loop_, 0);
  // The pointers are collected first so that captures_ may change while captures start; active()
  // then skips those no longer in it.
  std::vector<PulseCapture*> resuming;
  for (auto& capture : captures_)
    if (capture->phase() == PulseCapture::Phase::Idle) resuming.push_back(capture.get());
  for (PulseCapture* capture : resuming)
    if (active(capture) && context_ != nullptr) capture->start(context_, graph_.picture());
}

void PulseSoundServer::graphChanged(bool publishedChanged) {
  if (publishedChanged) pictureChanged();
  const std::shared_ptr<const PulseGraph::Picture> picture = graph_.picture();
  PulseMute::keepDefaultSink(context_, *picture);
  pruneRetired();
  pa_threaded_mainloop_signal(loop_, 0);
  if (!graph_.synced()) return;
  std::vector<PulseCapture*> running;
  for (auto& capture : captures_) running.push_back(capture.get());
  for (PulseCapture* capture : running)
    if (active(capture)) capture->update(picture);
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

void PulseSoundServer::removeLeftovers(const PulseGraph::Picture& state) {
  for (const auto& [index, sink] : state.sinks) {
    if (!sink.isMuteSink() || !ownerGone(sink.owner)) continue;
    // A std::list keeps its elements at their addresses as others come and go, which the raw
    // pointers given to the callbacks need.
    cleanups_.push_back(Cleanup{this, RememberedStreams::read(sink.remembered), 0, {}});
    Cleanup* cleanup = &cleanups_.back();
    const PulseGraph::Sink* home = state.sinkNamed(sink.home);
    // The recorded home may have disappeared or be a mute sink itself; then the last real default
    // serves. With neither, no stream is moved, and the module is unloaded all the same.
    if (home == nullptr || home->isMuteSink()) home = state.sinkNamed(state.userDefaultSink);
    if (home != nullptr && !home->isMuteSink()) {
      for (const auto& [input, stream] : state.streams) {
        if (stream.sink != sink.index) continue;
        // Counted before the request and taken back if none could be made: three streams with one
        // failed request leave 2 answers due.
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
    // With no answer due nothing would call leftoverMoved(), so one is counted and answered by
    // hand: from 0 to 1 and back to 0, which goes on to the memory.
    if (cleanup->moves == 0) {
      ++cleanup->moves;
      leftoverMoved(cleanup);
    }
  }
}

void PulseSoundServer::leftoverMoved(Cleanup* cleanup) {
  if (--cleanup->moves > 0) return;
  // Matches by address and destroys the record, so cleanup dangles once this has run.
  auto done = [this, cleanup] {
    cleanups_.remove_if([cleanup](const Cleanup& c) { return &c == cleanup; });
  };
  if (cleanup->prior.devices.empty() || context_ == nullptr) return done();
  pa_operation* read = pa_ext_stream_restore_read(
      context_,
      [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* u) {
        // Called once per stored entry with eol 0, then once more with a positive eol at the end
        // or a negative one on failure.
        auto* c = static_cast<Cleanup*>(u);
        if (eol == 0) {
          if (info != nullptr && info->name != nullptr && c->prior.devices.count(info->name)) {
            pa_ext_stream_restore_info entry = *info;
            // Both strings belong to libpulse and last only for this callback; the volume and mute
            // in the copy are plain values.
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
  // After a failed read the current volumes are unknown, so nothing is written or deleted.
  if (read && context_ != nullptr) {
    for (const auto& [key, device] : cleanup->prior.devices) {
      // No device at all means the server had no entry before the capture, so the one made since
      // is deleted. An empty string means an entry without a device, which is written back below
      // with a null one.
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

// Compares addresses without reading the capture, so it may be asked about one that has been
// destroyed.
bool PulseSoundServer::active(const PulseCapture* capture) const {
  return std::any_of(captures_.begin(), captures_.end(), [capture](const auto& c) { return c.get() == capture; });
}

void PulseSoundServer::retire(PulseCapture* capture) {
  const auto it = std::find_if(captures_.begin(), captures_.end(),
                               [capture](const auto& c) { return c.get() == capture; });
  if (it == captures_.end()) return;
  capture->stop();
  retired_.push_back(std::move(*it));
  captures_.erase(it);
}

// Reached from graphChanged() too, which frees the captures that ended on the loop's thread
// without a wait.
void PulseSoundServer::pruneRetired() {
  std::erase_if(retired_, [](const auto& c) { return c->pending() == 0; });
}

bool PulseSoundServer::retiredAnswered() const {
  return std::all_of(retired_.begin(), retired_.end(), [](const auto& c) { return c->pending() == 0; });
}

// Call with the lock held and off the loop's thread. pa_threaded_mainloop_wait() gives the lock up
// while it sleeps, so callbacks run, and whatever the lock guards may have changed on return.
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
  // The event points at timeout on this stack, so it must go before the return.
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

  if (!graph_.synced() || context_ == nullptr) throw CaptureError("no sound server is running");
  const std::shared_ptr<const PulseGraph::Picture> picture = graph_.picture();
  const PulseGraph::Sink* sink = picture->sinkAt(spec.sink);
  if (sink == nullptr || sink->isMuteSink()) throw CaptureError("the output device is gone");

  PulseCapture::Plan plan;
  if (spec.pids) {
    for (pid_t pid : *spec.pids) {
      const auto& processes = picture->published->processes;
      if (std::any_of(processes.begin(), processes.end(), [pid](const Process& p) { return p.pid == pid; }))
        plan.pids.push_back(pid);
    }
    if (plan.pids.empty()) throw CaptureError("the application is no longer running");
    plan.mute = spec.mute;
  } else if (!spec.exceptPids.empty() || !spec.exceptApps.empty()) {
    // Its other streams one by one; this program plays none (its recordings are
    // source outputs, its mute sinks loop nothing back), so none is heard twice.
    plan.exceptPids = spec.exceptPids;
    plan.exceptApps = spec.exceptApps;
  } else {
    plan.allAudio = true;
  }
  plan.sink = sink->name;
  plan.sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  plan.sampleFormat.rate = sink->sampleFormat.rate;
  plan.sampleFormat.channels = sink->sampleFormat.channels;
  plan.map = sink->map;
  plan.owner = ownerTag();
  // The serial keeps names apart within one run: tandel_mute_4242_1, then tandel_mute_4242_2.
  plan.muteSinkName = "tandel_mute_" + std::to_string(::getpid()) + "_" + std::to_string(++muteSinkSerial_);

  // Listed before start(), since active(), the picture updates and connectionLost() find captures
  // through captures_.
  captures_.push_back(std::make_unique<PulseCapture>(std::move(plan), std::move(onCycle), std::move(onEvent), loop_));
  PulseCapture* capture = captures_.back().get();
  capture->start(context_, picture);
  const bool settled = waitLocked([&] { return capture->settled() || !graph_.synced(); }, options_.answerSeconds);

  // The order matters: active() is asked before the capture is read, and the capture's own error
  // goes before the general ones.
  std::string error;
  if (!active(capture)) error = "the sound server went away";
  else if (capture->phase() == PulseCapture::Phase::Failed) error = capture->error();
  else if (!graph_.synced()) error = "the sound server went away";
  else if (!settled) error = "the sound server did not answer in time";
  if (error.empty()) return std::make_unique<Handle>(*this, capture);

  retire(capture);
  waitLocked([this] { return !graph_.synced() || retiredAnswered(); }, options_.answerSeconds);
  pruneRetired();
  throw CaptureError(error);
}

void PulseSoundServer::release(PulseCapture* capture) {
  if (pa_threaded_mainloop_in_thread(loop_)) {
    // Within a handler on the loop's thread, which holds the lock and must not
    // wait: the requests are on their way, the capture is let go of later.
    retire(capture);
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  retire(capture);
  // On a timeout the capture stays in retired_ and goes with a later pruning, a lost connection or
  // the destructor.
  waitLocked([this] { return !graph_.synced() || retiredAnswered(); }, options_.answerSeconds);
  pruneRetired();
  pa_threaded_mainloop_unlock(loop_);
}

}  // namespace tandel
