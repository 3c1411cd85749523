/*
 * Presents a PulseAudio server as objects with integer IDs, properties and status codes, and
 * records taps from it. A threaded main loop owns the connection: its callbacks feed a mirror of
 * the server's sinks, clients and streams, and publish() turns that into a new state which other
 * threads read without the loop's lock. A client makes a tap, then an aggregate that names the tap
 * by UID, then an IO callback on the aggregate; the server hears of these at deviceStart, which
 * hands a plan to a recorder. Recorders, context and sync flags are shared by both threads under
 * the loop's lock. A stopped recorder is kept until its requests are answered or the connection
 * goes.
 */
#include "platform/pulse/PulseAudioHardware.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "platform/linux/ProcessStartTime.h"
#include "platform/pulse/CaptureFeed.h"
#include "platform/pulse/PulseStatus.h"
#include "platform/pulse/TapRecorder.h"

namespace tandel {

namespace {

// Set beside the float flag in a tap's format: samples fill their 32 bits, so a frame is exactly
// channels * 4 bytes.
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
// The size reported for a string property is that of a reference, not of the text, which
// getStringProperty hands out.
constexpr std::uint32_t kStringReferenceSize = sizeof(void*);

// Dropping the reference does not cancel the request: its callback still runs. The pointer is null
// when libpulse could not make the request.
void discard(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// What marks this program's null sinks: its pid and start time.
std::string ownerTag() {
  // Two numbers parted by a space, which ownerGone reads back. The start time is there because a
  // pid alone may be reused; one that cannot be read is written as 0.
  const pid_t pid = ::getpid();
  return std::to_string(pid) + " " + std::to_string(processStartTime(pid).value_or(0));
}

// A null sink whose maker is gone, or that this program made on an earlier
// connection.
bool ownerGone(const std::string& owner) {
  std::istringstream fields(owner);
  long pid = 0;
  std::uint64_t started = 0;
  // A tag that does not parse, or whose pid is not positive, names no living maker, so its sink
  // counts as left over.
  if (!(fields >> pid >> started) || pid <= 0) return true;
  // Holds because removeLeftovers runs when the first lists are complete, before a recorder is
  // started on that connection: a sink with this pid must be older.
  if (pid == ::getpid()) return true;
  // With a tag of "4321 100", a process 4321 that started at 900 is another one under a reused
  // pid, so the owner is gone.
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

// One property value, before it is copied out.
struct PulseAudioHardware::Value {
  // The kind tells which one of the members below was set; the others keep their defaults and mean
  // nothing.
  enum class Kind { U32, I32, F64, Array, Format, String };
  Kind kind = Kind::U32;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
  std::vector<std::uint32_t> array;
  AudioStreamBasicDescription format{};
  // Empty when the property exists but has no value, as for a process without an ID; that is a
  // success, not an unknown property.
  std::optional<std::string> string;

  static Value ofU32(std::uint32_t v) { Value x; x.kind = Kind::U32; x.u32 = v; return x; }
  static Value ofI32(std::int32_t v) { Value x; x.kind = Kind::I32; x.i32 = v; return x; }
  static Value ofF64(double v) { Value x; x.kind = Kind::F64; x.f64 = v; return x; }
  static Value ofArray(std::vector<std::uint32_t> v) { Value x; x.kind = Kind::Array; x.array = std::move(v); return x; }
  static Value ofFormat(const AudioStreamBasicDescription& v) { Value x; x.kind = Kind::Format; x.format = v; return x; }
  static Value ofString(std::optional<std::string> v) { Value x; x.kind = Kind::String; x.string = std::move(v); return x; }
};

PulseAudioHardware::PulseAudioHardware() : PulseAudioHardware(Options{}) {}

PulseAudioHardware::PulseAudioHardware(Options options)
    : options_(std::move(options)), mirror_(nextID_) {
  // Stored before the thread exists, since readers use the state without a null check. If the
  // thread cannot start, this unconnected state is what they go on seeing.
  state_.store(mirror_.build(false));
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "tandel.pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    SystemLog::write("Tandel Host: cannot start the sound server thread");
    return;
  }
  // The loop's callbacks run with this lock held, so taking it keeps them from seeing the context
  // half set up.
  pa_threaded_mainloop_lock(loop_);
  connect();
  // Give the first connection a moment, so that the first reads see the server.
  waitLocked([this] { return synced_ || context_ == nullptr; }, options_.answerSeconds);
  pa_threaded_mainloop_unlock(loop_);
}

PulseAudioHardware::~PulseAudioHardware() {
  if (loop_ == nullptr) return;
  // Done before the lock is taken, so that deliveries already posted to the capture queues hand
  // over no further cycles while the shutdown waits.
  for (auto& [id, registration] : registrations_)
    if (registration.feed) registration.feed->enabled = false;

  pa_threaded_mainloop_lock(loop_);
  // From here connect() and scheduleReconnect() do nothing, so a connection lost during the wait
  // below is not made again.
  closing_ = true;
  while (!recorders_.empty()) retire(recorders_.front().get());
  waitLocked(
      [this] {
        // Without a synced connection no answers are to be expected, so the wait ends at once
        // instead of using up its time.
        return !synced_ || std::all_of(retired_.begin(), retired_.end(),
                                       [](const auto& r) { return r->pending() == 0; });
      },
      options_.answerSeconds);
  retired_.clear();
  if (reconnectTimer_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  // Still under the lock, while the loop runs: the context belongs to this loop and has to go
  // before it.
  dropContext();
  pa_threaded_mainloop_unlock(loop_);
  // The lock is released first, because stopping waits for the loop's thread, which needs the lock
  // to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseAudioHardware::connected() const { return state_.load()->connected; }

std::shared_ptr<const SoundServerState> PulseAudioHardware::state() const { return state_.load(); }

std::optional<std::string> PulseAudioHardware::applicationName(pid_t pid) const {
  // Holding the snapshot keeps the process pointer below valid even if the loop's thread publishes
  // a newer state meanwhile.
  const auto state = state_.load();
  const SoundServerState::Process* process = state->processWithPid(pid);
  // An unknown process and one without a name give the same empty result.
  if (process == nullptr || process->name.empty()) return std::nullopt;
  return process->name;
}

// --- the connection (sound server thread) ------------------------------------

void PulseAudioHardware::connect() {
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
  // A null server name leaves the choice to libpulse's own defaults.
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  // No daemon is spawned when none runs; the retry timer waits for one instead. If the state
  // callback has already reported this failure, the second call finds no context, a set timer and
  // a logged loss, so neither the message nor the timer is doubled.
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionLost();
}

void PulseAudioHardware::scheduleReconnect() {
  // At most one retry is due at a time, however many failures ask for one.
  if (closing_ || reconnectTimer_ != nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const struct timeval when = deadline(options_.reconnectSeconds);
  reconnectTimer_ = api->time_new(api, &when, onReconnectTimer, this);
}

void PulseAudioHardware::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event,
                                          const struct timeval*, void* userdata) {
  auto* self = static_cast<PulseAudioHardware*>(userdata);
  api->time_free(event);
  // Cleared before connect(), which may fail at once and must then be able to set a new timer.
  self->reconnectTimer_ = nullptr;
  if (self->context_ == nullptr) self->connect();
}

void PulseAudioHardware::dropContext() {
  if (context_ == nullptr) return;
  // Recorders let go of the context before it is released, the retired ones included, as they may
  // still have requests on it.
  for (auto& recorder : recorders_) recorder->forget();
  for (auto& recorder : retired_) recorder->forget();
  // Disconnecting changes the context's state, and with the callback still set that would lead
  // back into connectionLost.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseAudioHardware::connectionLost() {
  // Read before dropContext releases the context that holds the error.
  const int error = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  const bool wasSynced = synced_;
  dropContext();
  // After forget() these have no answers left to wait for on this connection, so they need not be
  // kept.
  retired_.clear();
  // With the flag cleared first, publish() builds an unconnected state and does not update the
  // recorders from the emptied mirror.
  synced_ = false;
  listsPending_ = 0;
  mirror_.clear();
  publish();
  // One line per outage: the flag stays set through the failed retries until listed() clears it,
  // so a server that is away does not fill the log.
  if (!lossReported_ && !closing_) {
    SystemLog::write(std::string(wasSynced ? "Tandel Host: lost the sound server: "
                                           : "Tandel Host: no sound server: ") +
                     pa_strerror(error) + "; trying again");
    lossReported_ = true;
  }
  scheduleReconnect();
  // Wakes calls in waitLocked, whose conditions also end on a lost connection.
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseAudioHardware::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseAudioHardware*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                               PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
      // Subscribing comes before the lists are asked for, so a change made while they are on their
      // way still brings an event.
      discard(pa_context_subscribe(context, mask, nullptr, nullptr));
      // One for each request below: server, sinks, clients and sink inputs. Each calls listed()
      // exactly once when it ends, so a request added here has to be counted too.
      self->listsPending_ = 4;
      discard(pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* u) {
            auto* s = static_cast<PulseAudioHardware*>(u);
            // A failed request gives no info but is still counted below, otherwise the connection
            // would never become synced.
            if (info != nullptr) s->mirror_.setDefaultSink(info->default_sink_name);
            s->listed();
          },
          self));
      discard(pa_context_get_sink_info_list(
          context,
          [](pa_context*, const pa_sink_info* info, int eol, void* u) {
            auto* s = static_cast<PulseAudioHardware*>(u);
            // Nonzero marks the end of the list or an error, and comes without an item. Both count
            // as listed, so one failed list does not hold up the rest.
            if (eol != 0) return s->listed();
            s->mirror_.putSink(*info);
          },
          self));
      discard(pa_context_get_client_info_list(
          context,
          [](pa_context*, const pa_client_info* info, int eol, void* u) {
            auto* s = static_cast<PulseAudioHardware*>(u);
            if (eol != 0) return s->listed();
            s->mirror_.putClient(*info);
          },
          self));
      discard(pa_context_get_sink_input_info_list(
          context,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* u) {
            auto* s = static_cast<PulseAudioHardware*>(u);
            if (eol != 0) return s->listed();
            s->mirror_.putStream(*info);
          },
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

void PulseAudioHardware::listed() {
  // The count goes 4, 3, 2, 1 and returns each time; the answer that brings it to 0 goes on. A
  // count already at zero is left alone.
  if (listsPending_ <= 0 || --listsPending_ > 0) return;
  synced_ = true;
  // A first connection after failed tries is not called a return, since there was none before it
  // to lose.
  if (lossReported_ && everConnected_) SystemLog::write("Tandel Host: the sound server is back");
  lossReported_ = false;
  everConnected_ = true;
  publish();
  const std::shared_ptr<const SoundServerState> state = state_.load();
  // Comes before the recorders start again, because ownerGone treats every sink with this
  // program's pid as left over.
  removeLeftovers(*state);
  // Recorders that outlived a lost connection and are Idle again start over on the new context,
  // without a new deviceStart.
  for (auto& recorder : recorders_)
    if (recorder->phase() == TapRecorder::Phase::Idle) recorder->start(context_, state);
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseAudioHardware::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                        std::uint32_t index, void* userdata) {
  auto* self = static_cast<PulseAudioHardware*>(userdata);
  // An event carries a kind and an index but no contents. New and changed objects are therefore
  // asked for and reach the mirror with the answer, while a removed one is taken out at once.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) {
        self->mirror_.removeSink(index);
        self->publish();
      } else {
        self->querySink(index);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) {
        self->mirror_.removeStream(index);
        self->publish();
      } else {
        self->queryStream(index);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (removed) {
        self->mirror_.removeClient(index);
        self->publish();
      } else {
        self->queryClient(index);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      self->queryServer();
      break;
    default:
      break;
  }
}

void PulseAudioHardware::querySink(std::uint32_t index) {
  discard(pa_context_get_sink_info_by_index(
      context_, index,
      [](pa_context*, const pa_sink_info* info, int eol, void* u) {
        auto* s = static_cast<PulseAudioHardware*>(u);
        // Skips the closing call of the answer, and the error that comes when the sink went away
        // before it was asked for; its removal event takes care of the mirror.
        if (eol != 0 || info == nullptr) return;
        s->mirror_.putSink(*info);
        s->publish();
      },
      this));
}

void PulseAudioHardware::queryClient(std::uint32_t index) {
  discard(pa_context_get_client_info(
      context_, index,
      [](pa_context*, const pa_client_info* info, int eol, void* u) {
        auto* s = static_cast<PulseAudioHardware*>(u);
        if (eol != 0 || info == nullptr) return;
        s->mirror_.putClient(*info);
        s->publish();
      },
      this));
}

void PulseAudioHardware::queryStream(std::uint32_t index) {
  discard(pa_context_get_sink_input_info(
      context_, index,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* u) {
        auto* s = static_cast<PulseAudioHardware*>(u);
        if (eol != 0 || info == nullptr) return;
        s->mirror_.putStream(*info);
        s->publish();
      },
      this));
}

void PulseAudioHardware::queryServer() {
  discard(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* s = static_cast<PulseAudioHardware*>(u);
        // On failure the last known default stays in the mirror.
        if (info == nullptr) return;
        s->mirror_.setDefaultSink(info->default_sink_name);
        s->publish();
      },
      this));
}

void PulseAudioHardware::publish() {
  // Each publish stores a new state rather than changing the old one, so a reader keeps a
  // consistent picture for as long as it holds its pointer.
  const std::shared_ptr<const SoundServerState> state = mirror_.build(synced_);
  state_.store(state);
  // A mute sink never stays the default (a module that switches to every new sink
  // would send every new stream into it): the previous default comes back.
  if (const SoundServerState::Device* fallback = state->deviceNamed(state->defaultSink)) {
    // Remembers the last real default by name. If "speakers" was the default and a mute sink takes
    // over, the next publish asks for "speakers" again, provided that sink still exists; otherwise
    // the choice is left to the server.
    if (!fallback->isMuteSink()) {
      defaultSink_ = fallback->name;
    } else if (context_ != nullptr && !defaultSink_.empty() && state->deviceNamed(defaultSink_) != nullptr) {
      discard(pa_context_set_default_sink(context_, defaultSink_.c_str(), nullptr, nullptr));
    }
  }
  // Until the lists are complete, a stream missing from the state may just not have been listed
  // yet, so recorders are not shown such a state.
  if (synced_)
    for (auto& recorder : recorders_) recorder->update(state);
  pruneRetired();
  // A waiter in waitLocked checks its condition only after a signal, so every publish gives one.
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseAudioHardware::removeLeftovers(const SoundServerState& state) {
  for (const auto& [id, sink] : state.devices) {
    if (!sink.isMuteSink() || !ownerGone(sink.owner)) continue;
    // Streams go back to the sink that the mute sink names as its home, or to the default when
    // that is gone. If neither is a real sink they are not moved, but the mute sink still goes.
    const SoundServerState::Device* home = state.deviceNamed(sink.home);
    if (home == nullptr || home->isMuteSink()) home = state.deviceNamed(state.defaultSink);
    if (home != nullptr && !home->isMuteSink()) {
      // The moves are requested before the unload, so the streams are off the sink when it
      // disappears and the server need not choose a place for them.
      for (const auto& [index, stream] : state.streams)
        if (stream.sink == sink.index)
          discard(pa_context_move_sink_input_by_name(context_, index, home->name.c_str(), nullptr, nullptr));
    }
    discard(pa_context_unload_module(context_, sink.ownerModule, nullptr, nullptr));
  }
}

void PulseAudioHardware::retire(TapRecorder* recorder) {
  // A recorder that is not in the list, such as one already retired, is left alone. Otherwise it
  // leaves recorders_, which is what lets the destructor's loop end.
  const auto it = std::find_if(recorders_.begin(), recorders_.end(),
                               [recorder](const auto& r) { return r.get() == recorder; });
  if (it == recorders_.end()) return;
  recorder->stop();
  // Ownership moves rather than ends here: answers still under way refer to the recorder, so it
  // has to live until pending() reaches 0.
  retired_.push_back(std::move(*it));
  recorders_.erase(it);
}

void PulseAudioHardware::pruneRetired() {
  std::erase_if(retired_, [](const auto& r) { return r->pending() == 0; });
}

bool PulseAudioHardware::waitLocked(const std::function<bool()>& done, double seconds) {
  // Call with the loop's lock held, from another thread than the loop's. The timeout lives on this
  // stack, which is why its timer is freed before returning. Waiting releases the lock, so
  // callbacks run and shared state may have changed afterwards.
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
  // Asked once more instead of returning whether time ran out: a condition met just as the timer
  // fired still counts as met.
  return done();
}

// --- properties (main thread) -------------------------------------------------

OSStatus PulseAudioHardware::lookup(AudioObjectID object, const PropertyAddress& address, Value& value) {
  const std::uint32_t selector = address.selector;

  // Taps and aggregates are this object's own records and come before the connection check, so
  // they still answer while the server is away. On an error the value is not to be used.
  if (const auto tap = taps_.find(object); tap != taps_.end()) {
    if (selector == audio::kTapUID) value = Value::ofString(tap->second.uid);
    else if (selector == audio::kTapFormat) value = Value::ofFormat(tap->second.format);
    else if (selector == audio::kObjectName) value = Value::ofString(tap->second.name);
    else return pulse::kUnknownProperty;
    return 0;
  }

  // One snapshot serves the whole lookup, so the connection check and the objects found after it
  // belong to the same moment.
  const std::shared_ptr<const SoundServerState> state = state_.load();

  if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
    if (selector == audio::kDeviceUID) value = Value::ofString(aggregate->second.uid);
    else if (selector == audio::kObjectName) value = Value::ofString(aggregate->second.name);
    else if (selector == audio::kNominalSampleRate) {
      const auto tap = taps_.find(aggregate->second.tap);
      const SoundServerState::Device* master = state->deviceNamed(aggregate->second.master);
      // The master's present rate goes first, then the rate the tap was made with. A tap made at
      // 48000 whose master has since changed to 44100 reads 44100; if the master is gone, it reads
      // 48000.
      if (master != nullptr) value = Value::ofF64(master->sampleFormat.rate);
      else if (tap != taps_.end()) value = Value::ofF64(tap->second.format.mSampleRate);
      else return state->connected ? pulse::kBadObject : pulse::kNoServer;
    } else {
      return pulse::kUnknownProperty;
    }
    return 0;
  }

  if (!state->connected) return pulse::kNoServer;

  if (object == audio::kSystemObject) {
    if (selector == audio::kProcessObjectList) {
      std::vector<std::uint32_t> ids;
      for (const auto& [id, process] : state->processes) ids.push_back(id);
      value = Value::ofArray(std::move(ids));
    } else if (selector == audio::kDefaultOutputDevice) {
      const SoundServerState::Device* sink = state->deviceNamed(state->defaultSink);
      // A mute sink can be the default for a moment, until publish() has it replaced; callers see
      // no default device rather than that one.
      value = Value::ofU32(sink && !sink->isMuteSink() ? sink->id : audio::kUnknownObject);
    } else {
      return pulse::kUnknownProperty;
    }
    return 0;
  }

  if (const auto it = state->processes.find(object); it != state->processes.end()) {
    const SoundServerState::Process& process = it->second;
    if (selector == audio::kProcessPID) {
      value = Value::ofI32(std::int32_t(process.pid));
    } else if (selector == audio::kProcessBundleID) {
      std::optional<std::string> id;
      // The first ID that is not empty wins: the option's callback, then what the server knows,
      // then the binary's name. With none of them the string has no value, yet the lookup
      // succeeds.
      if (options_.applicationID) id = options_.applicationID(process.pid);
      if (!id || id->empty()) id = process.applicationID;
      if (id->empty()) id = process.binary;
      if (id->empty()) id.reset();
      value = Value::ofString(std::move(id));
    } else if (selector == audio::kProcessIsRunningOutput) {
      value = Value::ofU32(process.playing ? 1 : 0);
    } else if (selector == audio::kProcessDevices) {
      // Processes are listed with the devices they play to, so the input scope gets an empty list
      // and not an error.
      value = Value::ofArray(address.scope == audio::kScopeInput
                                 ? std::vector<std::uint32_t>{}
                                 : std::vector<std::uint32_t>(process.devices.begin(), process.devices.end()));
    } else if (selector == audio::kObjectName) {
      value = Value::ofString(process.name);
    } else {
      return pulse::kUnknownProperty;
    }
    return 0;
  }

  if (const auto it = state->devices.find(object); it != state->devices.end()) {
    const SoundServerState::Device& device = it->second;
    // The UID is the sink's name, the same key deviceNamed() takes, so a UID read here can go into
    // a tap or aggregate description.
    if (selector == audio::kDeviceUID) value = Value::ofString(device.name);
    else if (selector == audio::kObjectName) value = Value::ofString(device.description);
    else if (selector == audio::kNominalSampleRate) value = Value::ofF64(device.sampleFormat.rate);
    else return pulse::kUnknownProperty;
    return 0;
  }

  return pulse::kBadObject;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                                 std::uint32_t& size) {
  Value value;
  if (const OSStatus status = lookup(object, address, value); status != 0) return status;
  switch (value.kind) {
    case Value::Kind::U32: size = sizeof(std::uint32_t); break;
    case Value::Kind::I32: size = sizeof(std::int32_t); break;
    case Value::Kind::F64: size = sizeof(double); break;
    // Three processes give 12 bytes. The list may grow or shrink before it is read, since
    // getPropertyData looks it up afresh.
    case Value::Kind::Array: size = std::uint32_t(value.array.size() * sizeof(std::uint32_t)); break;
    case Value::Kind::Format: size = sizeof(AudioStreamBasicDescription); break;
    case Value::Kind::String: size = kStringReferenceSize; break;
  }
  return 0;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                             std::uint32_t& size, void* data) {
  Value value;
  if (const OSStatus status = lookup(object, address, value); status != 0) return status;
  auto copy = [&](const void* source, std::uint32_t bytes) -> OSStatus {
    // The size is the buffer's room on entry and the bytes written on return. A buffer that is too
    // small is not filled in part, and its size stays as it was.
    if (size < bytes || data == nullptr) return pulse::kBadSize;
    std::memcpy(data, source, bytes);
    size = bytes;
    return 0;
  };
  switch (value.kind) {
    case Value::Kind::U32: return copy(&value.u32, sizeof value.u32);
    case Value::Kind::I32: return copy(&value.i32, sizeof value.i32);
    case Value::Kind::F64: return copy(&value.f64, sizeof value.f64);
    case Value::Kind::Format: return copy(&value.format, sizeof value.format);
    case Value::Kind::Array: {
      // Lists, unlike single values, are cut to whole entries that fit: 10 bytes of room for five
      // IDs gives two IDs and a size of 8.
      const std::size_t count = std::min<std::size_t>(size / sizeof(std::uint32_t), value.array.size());
      if (count > 0 && data == nullptr) return pulse::kBadSize;
      if (count > 0) std::memcpy(data, value.array.data(), count * sizeof(std::uint32_t));
      size = std::uint32_t(count * sizeof(std::uint32_t));
      return 0;
    }
    case Value::Kind::String:
      return pulse::kUnsupported;  // read through getStringProperty
  }
  return pulse::kUnknownProperty;
}

OSStatus PulseAudioHardware::getStringProperty(AudioObjectID object, const PropertyAddress& address,
                                               std::optional<std::string>& result) {
  Value value;
  if (const OSStatus status = lookup(object, address, value); status != 0) return status;
  // Numbers, lists and formats are refused here, just as strings are in getPropertyData.
  if (value.kind != Value::Kind::String) return pulse::kUnsupported;
  result = std::move(value.string);
  return 0;
}

// --- taps, aggregate devices, IO callbacks (main thread) -----------------------

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
  // Only a record is made here; nothing is asked of the server until deviceStart.
  const std::shared_ptr<const SoundServerState> state = state_.load();
  if (!state->connected) return pulse::kNoServer;
  const SoundServerState::Device* device = state->deviceNamed(description.deviceUID);
  if (device == nullptr || device->isMuteSink()) return pulse::kBadObject;

  Tap tap;
  if (description.excludesProcesses) {
    // All system audio: the device's monitor. Leaving processes out is not offered.
    if (!description.processes.empty()) return pulse::kUnsupported;
    // Such a tap holds no pids and is never muted, whatever the description asks for.
    tap.allAudio = true;
  } else {
    for (AudioObjectID object : description.processes)
      if (const auto it = state->processes.find(object); it != state->processes.end())
        tap.pids.push_back(it->second.pid);
    // Processes that have gone are passed over above, so a tap for three of which one has quit is
    // made for two. It fails only when none is left.
    if (tap.pids.empty()) return pulse::kBadObject;
  }
  tap.mute = !tap.allAudio && description.muteBehavior != audio::kTapUnmuted;
  tap.name = description.name;
  tap.device = device->name;
  tap.map = device->map;
  const std::uint32_t channels = device->sampleFormat.channels;
  const std::uint32_t frameBytes = channels * std::uint32_t(sizeof(float));
  // The device's rate and channel count, fixed at this moment. For stereo at 48000 that is 8 bytes
  // a frame, one frame a packet and 32 bits a sample.
  tap.format = AudioStreamBasicDescription{double(device->sampleFormat.rate),
                                           audio::kFormatLinearPCM,
                                           audio::kFormatFlagIsFloat | kFormatFlagIsPacked,
                                           frameBytes,
                                           1,
                                           frameBytes,
                                           channels,
                                           32,
                                           0};
  tapID = nextID_++;
  // The UID is how createAggregateDevice finds the tap. Without one in the description it comes
  // from the ID: tap 57 becomes "tandel-tap-57".
  tap.uid = description.uuid.empty() ? "tandel-tap-" + std::to_string(tapID) : description.uuid;
  taps_.emplace(tapID, std::move(tap));
  return 0;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tapID) {
  if (taps_.count(tapID) == 0) return pulse::kBadObject;
  // Recording stops before the tap is erased. The aggregate and its registrations stay, but a
  // later deviceStart finds no tap and returns kBadObject.
  for (auto& [id, registration] : registrations_) {
    const auto aggregate = aggregates_.find(registration.device);
    if (aggregate != aggregates_.end() && aggregate->second.tap == tapID) stopRegistration(registration);
  }
  taps_.erase(tapID);
  return 0;
}

OSStatus PulseAudioHardware::createAggregateDevice(const boost::json::object& description,
                                                   AudioObjectID& deviceID) {
  auto text = [&](const char* key) -> std::string {
    // A key that is missing or is not a string reads as empty text, so these fields are optional.
    const boost::json::value* v = description.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const boost::json::value* taps = description.if_contains("taps");
  // Exactly one tap is supported: none, or two, is refused.
  if (taps == nullptr || !taps->is_array() || taps->as_array().size() != 1) return pulse::kUnsupported;
  const boost::json::value& entry = taps->as_array().front();
  const boost::json::value* uid = entry.is_object() ? entry.as_object().if_contains("uid") : nullptr;
  if (uid == nullptr || !uid->is_string()) return pulse::kBadObject;
  const auto tap = std::find_if(taps_.begin(), taps_.end(),
                                [&](const auto& t) { return t.second.uid == uid->as_string(); });
  if (tap == taps_.end()) return pulse::kBadObject;

  Aggregate aggregate;
  aggregate.name = text("name");
  aggregate.uid = text("uid");
  aggregate.master = text("master");
  aggregate.tap = tap->first;
  const std::shared_ptr<const SoundServerState> state = state_.load();
  if (!state->connected) return pulse::kNoServer;
  // An empty master is allowed, and the aggregate then takes its rate from the tap. One that is
  // named has to exist now.
  if (!aggregate.master.empty() && state->deviceNamed(aggregate.master) == nullptr) return pulse::kBadObject;
  deviceID = nextID_++;
  aggregates_.emplace(deviceID, std::move(aggregate));
  return 0;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
  if (aggregates_.count(deviceID) == 0) return pulse::kBadObject;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->second.device == deviceID) {
      // The entry holds the feed and the pointer to the recorder, so it has to be stopped before
      // it is erased.
      stopRegistration(it->second);
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
  aggregates_.erase(deviceID);
  return 0;
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, SerialQueue& queue, IOBlock block,
                                            IOProcID& procID) {
  if (aggregates_.count(device) == 0) return pulse::kBadObject;
  Registration registration;
  registration.device = device;
  // Kept as a pointer: the queue has to outlive the registration, whose stop still uses it.
  registration.queue = &queue;
  registration.block = std::move(block);
  procID = nextProcID_++;
  registrations_.emplace(procID, std::move(registration));
  return 0;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, IOProcID procID) {
  const auto it = registrations_.find(procID);
  if (it == registrations_.end() || it->second.device != device) return pulse::kBadObject;
  stopRegistration(it->second);
  registrations_.erase(it);
  return 0;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, IOProcID procID) {
  const auto it = registrations_.find(procID);
  if (it == registrations_.end() || it->second.device != device) return pulse::kBadObject;
  Registration& registration = it->second;
  // A registration has one recorder at most, so a second start without a stop between them makes
  // no other.
  if (registration.recorder != nullptr) return 0;
  const auto aggregate = aggregates_.find(device);
  const auto tap = aggregate == aggregates_.end() ? taps_.end() : taps_.find(aggregate->second.tap);
  if (tap == taps_.end()) return pulse::kBadObject;

  TapRecorder::Plan plan;
  plan.pids = tap->second.pids;
  plan.allAudio = tap->second.allAudio;
  plan.device = tap->second.device;
  plan.mute = tap->second.mute;
  plan.sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  plan.sampleFormat.rate = std::uint32_t(tap->second.format.mSampleRate);
  plan.sampleFormat.channels = std::uint8_t(tap->second.format.mChannelsPerFrame);
  plan.map = tap->second.map;
  plan.owner = ownerTag();
  // A cycle is a hundredth of a second: 480 frames at 48000, 441 at 44100. The lower bound keeps
  // rates under 100 from giving an empty cycle.
  const std::size_t cycleFrames = std::max<std::uint32_t>(plan.sampleFormat.rate / 100, 1);
  registration.feed = std::make_shared<CaptureFeed>(plan.sampleFormat.channels, cycleFrames, registration.block,
                                                    options_.latencyProbe);

  pa_threaded_mainloop_lock(loop_);
  if (!synced_ || context_ == nullptr) {
    pa_threaded_mainloop_unlock(loop_);
    return pulse::kNoServer;
  }
  // The pid keeps the name apart from other running instances, the serial from this program's
  // earlier captures: "tandel_mute_4321_1", then "tandel_mute_4321_2".
  plan.muteSinkName = "tandel_mute_" + std::to_string(::getpid()) + "_" + std::to_string(++muteSinkSerial_);
  auto recorder = std::make_unique<TapRecorder>(std::move(plan), *registration.queue, registration.feed, loop_);
  TapRecorder* started = recorder.get();
  // Listed before it starts, so that states published during the wait below reach it and retire()
  // can find it.
  recorders_.push_back(std::move(recorder));
  registration.recorder = started;
  started->start(context_, state_.load());
  // The lock is released while waiting, so the connection may be lost meanwhile. That is why
  // synced_ is looked at first when the status is chosen.
  const bool settled = waitLocked([&] { return started->settled() || !synced_; }, options_.answerSeconds);
  OSStatus status = 0;
  if (!synced_) status = pulse::kNoServer;
  else if (!settled) status = pulse::kTimedOut;
  else if (started->phase() == TapRecorder::Phase::Failed) status = started->error() ? started->error() : pulse::kRefused;
  pa_threaded_mainloop_unlock(loop_);
  return status;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, IOProcID procID) {
  const auto it = registrations_.find(procID);
  if (it == registrations_.end() || it->second.device != device) return pulse::kBadObject;
  // The registration itself stays, so the same procID can be started again with a new recorder and
  // feed.
  stopRegistration(it->second);
  return 0;
}

void PulseAudioHardware::stopRegistration(Registration& registration) {
  // The feed checks this flag before each cycle, so deliveries still queued produce no more calls.
  // A block already running is waited for at the end through the queue, except when this runs on
  // that queue, which would then wait for itself.
  if (registration.feed) registration.feed->enabled = false;
  if (registration.recorder != nullptr) {
    pa_threaded_mainloop_lock(loop_);
    retire(registration.recorder);
    // Gives the recorder's last requests time to be answered before returning. After a timeout it
    // stays in retired_, and a later publish() or stop removes it once nothing is pending.
    waitLocked(
        [this] {
          return !synced_ || std::all_of(retired_.begin(), retired_.end(),
                                         [](const auto& r) { return r->pending() == 0; });
        },
        options_.answerSeconds);
    pruneRetired();
    pa_threaded_mainloop_unlock(loop_);
    // Makes a repeated stop harmless, as when deviceStop is followed by destroyIOProcID, and lets
    // deviceStart make a new recorder.
    registration.recorder = nullptr;
  }
  // No IO block runs once the stop has returned.
  if (registration.feed && registration.queue && !registration.queue->isCurrent())
    registration.queue->sync([] {});
  registration.feed.reset();
}

}  // namespace tandel
