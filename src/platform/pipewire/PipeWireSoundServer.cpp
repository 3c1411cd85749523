#include "platform/pipewire/PipeWireSoundServer.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "audio/CaptureError.h"
#include "base/SystemLog.h"
#include "platform/pipewire/PipeWireCapture.h"

namespace tandel {

namespace {

constexpr const char* kLoopName = "tandel.capture";
constexpr const char* kDataThreadName = "tandel.audio";
constexpr std::int64_t kReconnectMs = 500;
constexpr int kStartSeconds = 5;

}  // namespace

// --- the connection -------------------------------------------------------------

const pw_core_events PipeWireSoundServer::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS, .done = onCoreDone, .error = onCoreError};

PipeWireSoundServer::PipeWireSoundServer(Identify identify, std::string guardProgram)
    : graph_(std::move(identify), [this] { pictureChanged(); }, *this), mute_(graph_, std::move(guardProgram)) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new(kLoopName, nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  // PipeWire's data thread, which runs the recording streams' nodes, is named like
  // this program's others. Its spa_thread is the pthread_t that PipeWire's thread
  // utilities made.
  if (spa_thread* thread = pw_data_loop_get_thread(pw_context_get_data_loop(context_)))
    pthread_setname_np(reinterpret_cast<pthread_t>(thread), kDataThreadName);
  timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onTimer, this);
  work_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onWork, this);
  pw_thread_loop_lock(loop_);
  pw_thread_loop_start(loop_);
  if (!connect()) scheduleReconnect(kReconnectMs);
  pw_thread_loop_unlock(loop_);
}

PipeWireSoundServer::~PipeWireSoundServer() {
  pw_thread_loop_lock(loop_);
  disconnect();
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  bury(true);  // the loop runs no more: nothing queued for it will run
  pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), work_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

bool PipeWireSoundServer::connect() {
  core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "Tandel Host", nullptr), 0);
  if (!core_) return false;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  graph_.connect(core_);
  syncDone_ = false;
  initialSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  return true;
}

// Drops the connection and everything learned on it. Captures keep their spec and
// are made again on the next connection.
void PipeWireSoundServer::disconnect() {
  for (PipeWireCapture* capture : captures_) capture->destroyStream();
  endRetired(true);
  graph_.disconnect();
  mute_.disconnected();
  if (core_) {
    spa_hook_remove(&coreListener_);
    graveyard_.push_back({nullptr, core_, tick_});
    core_ = nullptr;
  }
  graph_.setConnected(false);
}

// Destroys what waited in the graveyard since an earlier tick (all: everything),
// streams before the cores they belong to.
void PipeWireSoundServer::bury(bool all) {
  std::vector<Grave> cores;
  for (auto it = graveyard_.begin(); it != graveyard_.end();) {
    if (!all && it->tick >= tick_) {
      ++it;
      continue;
    }
    if (it->stream) pw_stream_destroy(it->stream);
    else cores.push_back(*it);
    it = graveyard_.erase(it);
  }
  for (const Grave& grave : cores) pw_core_disconnect(grave.core);
}

void PipeWireSoundServer::buryLater(pw_stream* stream) {
  graveyard_.push_back({stream, nullptr, tick_});
  timespec later{0, 20 * 1000000};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), work_, &later, nullptr, false);
}

void PipeWireSoundServer::runSoon() {
  timespec soon{0, 1};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), work_, &soon, nullptr, false);
}

void PipeWireSoundServer::scheduleReconnect(std::int64_t ms) {
  timespec value{ms / 1000, long(ms % 1000) * 1000000};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
}

void PipeWireSoundServer::onTimer(void* data, std::uint64_t) {
  auto* self = static_cast<PipeWireSoundServer*>(data);
  if (self->core_) {
    // The connection broke: tell the captures, then start again once what
    // referred to it is gone.
    self->disconnect();
    for (PipeWireCapture* capture : self->captures_) {
      if (capture->failed || capture->interrupted) continue;
      capture->interrupted = true;
      capture->delivering = false;
      if (capture->onEvent) capture->onEvent(CaptureEvent::Interrupted, "the sound server went away");
    }
    ++self->tick_;
    self->scheduleReconnect(20);
    return;
  }
  self->bury(false);
  if (!self->connect()) self->scheduleReconnect(kReconnectMs);
}

void PipeWireSoundServer::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<PipeWireSoundServer*>(data);
  if (id != PW_ID_CORE) return;
  if (seq == self->initialSync_ && !self->graph_.connected()) {
    self->graph_.setConnected(true);
    // Captures that waited for the server come back.
    for (PipeWireCapture* capture : self->captures_)
      if (capture->interrupted && !capture->failed) capture->makeStream();
  }
  if (seq == self->pendingSync_) {
    self->syncDone_ = true;
    pw_thread_loop_signal(self->loop_, false);
  }
}

void PipeWireSoundServer::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<PipeWireSoundServer*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    // Torn down from the timer, outside the core's own callback.
    SystemLog::write(std::string("Tandel Host: lost the PipeWire connection: ") + (message ? message : ""));
    self->scheduleReconnect(1);
    return;
  }
  SystemLog::write("Tandel Host: PipeWire error on object " + std::to_string(id) + ": " + (message ? message : "") +
                   " (" + strerror(-res) + ")");
}

void PipeWireSoundServer::onWork(void* data, std::uint64_t) {
  auto* self = static_cast<PipeWireSoundServer*>(data);
  self->bury(false);
  ++self->tick_;
  self->endRetired(false);
  if (!self->graveyard_.empty()) {
    timespec later{0, 20 * 1000000};
    pw_loop_update_timer(pw_thread_loop_get_loop(self->loop_), self->work_, &later, nullptr, false);
  } else if (!self->retired_.empty()) {
    // The loop wakes when the first retired stream's time is up, not before.
    timespec at{time_t(self->retired_.front().until / SPA_NSEC_PER_SEC),
                long(self->retired_.front().until % SPA_NSEC_PER_SEC)};
    pw_loop_update_timer(pw_thread_loop_get_loop(self->loop_), self->work_, &at, nullptr, true);
  }
  for (PipeWireCapture* capture : std::vector<PipeWireCapture*>(self->captures_)) {
    if (capture->lost.empty()) continue;
    const std::string reason = std::move(capture->lost);
    capture->lost.clear();
    capture->streamFailed(reason);
  }
}

void PipeWireSoundServer::syncAndWait() {
  if (!core_) return;
  syncDone_ = false;
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, 2 * SPA_NSEC_PER_SEC);
  while (!syncDone_ && core_)
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
}

// --- what the graph tells -------------------------------------------------------

void PipeWireSoundServer::objectsChanged() {
  for (PipeWireCapture* capture : captures_) capture->reconcile();
}

void PipeWireSoundServer::objectRemoved(std::uint32_t id, bool node) {
  if (node) mute_.removed(id);
  for (PipeWireCapture* capture : captures_)
    if (id == capture->node && !capture->failed && !capture->interrupted) capture->lose("its stream was removed");
}

// --- captures -------------------------------------------------------------------

std::unique_ptr<SoundServer::Capture> PipeWireSoundServer::capture(const CaptureSpec& spec, CycleHandler onCycle,
                                                                   EventHandler onEvent) {
  pw_thread_loop_lock(loop_);
  auto unlock = [this] { pw_thread_loop_unlock(loop_); };
  if (!graph_.connected()) {
    unlock();
    throw CaptureError("no sound server is running");
  }
  const auto sink = graph_.nodes().find(spec.sink);
  if (sink == graph_.nodes().end() || !sink->second->isSink()) {
    unlock();
    throw CaptureError("the output device is gone");
  }
  std::vector<std::string> channels;
  for (const auto& [portId, port] : graph_.ports())
    if (port.node == spec.sink && !port.output) channels.push_back(port.channel);
  if (channels.empty()) channels = {"FL", "FR"};
  auto capture = std::make_unique<PipeWireCapture>(*this, ++capturesMade_, spec, sink->second->name, spec.sink,
                                                   sink->second->rate ? sink->second->rate : 48000,
                                                   std::move(channels), std::move(onCycle), std::move(onEvent));
  captures_.push_back(capture.get());

  const bool started = capture->makeStream();
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, std::int64_t(kStartSeconds) * SPA_NSEC_PER_SEC);
  while (started && !capture->delivering && !capture->failed)
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  if (!started || !capture->delivering) {
    const std::string reason = capture->failed ? capture->reason
                               : started       ? "the sound server did not deliver audio"
                                               : "the sound server refused the recording";
    unlock();
    capture.reset();  // ends it
    throw CaptureError(reason);
  }
  unlock();
  return capture;
}

void PipeWireSoundServer::endCapture(PipeWireCapture& capture) {
  pw_thread_loop_lock(loop_);
  if (core_ && graph_.connected()) {
    mute_.giveBack(capture.number, core_);
    retire(capture);
    // The round trip runs the loop: what the stream had queued has run.
    syncAndWait();
    bury(true);
  } else {
    capture.destroyStream();
    graph_.giveBack(capture.number);  // its ids belonged to a connection that went
  }
  std::erase(captures_, &capture);
  graph_.publish();
  pw_thread_loop_unlock(loop_);
}

// The capture's links go at once, and its stream stops; the stream itself stays
// until the next capture delivers, or a second. The server gives a new object the
// lowest free id: were the node and ports destroyed now, the next capture's, made
// at once (a restart on another device), would get their ids, and on PipeWire
// 0.3.65 such a node, linked to a player that had been linked to the old one,
// records only silence.
void PipeWireSoundServer::retire(PipeWireCapture& capture) {
  pw_stream* stream = capture.detachStream();
  if (!stream) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  retired_.push_back({stream, std::uint64_t(now.tv_sec + 1) * SPA_NSEC_PER_SEC + std::uint64_t(now.tv_nsec)});
  runSoon();
}

void PipeWireSoundServer::endRetired(bool all) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t at = std::uint64_t(now.tv_sec) * SPA_NSEC_PER_SEC + std::uint64_t(now.tv_nsec);
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (!all && it->until > at) {
      ++it;
      continue;
    }
    pw_stream_disconnect(it->stream);
    buryLater(it->stream);
    it = retired_.erase(it);
  }
}

// On the loop's thread: the capture may be gone, and another made since; it is
// found by its stream's number.
int PipeWireSoundServer::onDelivering(spa_loop*, bool, std::uint32_t, const void* data, std::size_t size,
                                      void* user_data) {
  auto* self = static_cast<PipeWireSoundServer*>(user_data);
  std::uint64_t number = 0;
  if (size != sizeof number) return 0;
  std::memcpy(&number, data, sizeof number);
  for (PipeWireCapture* capture : self->captures_) {
    if (capture->streamNumber != number || !capture->stream || capture->delivering) continue;
    capture->delivering = true;
    capture->retried = false;
    // Its node has its ids: the streams of ended captures may go now.
    for (Retired& retired : self->retired_) retired.until = 0;
    if (!self->retired_.empty()) self->runSoon();
    pw_thread_loop_signal(self->loop_, false);
    if (capture->interrupted) {
      capture->interrupted = false;
      if (capture->onEvent) capture->onEvent(CaptureEvent::Resumed, "");
    }
  }
  return 0;
}

// --- the seam -------------------------------------------------------------------

std::string PipeWireSoundServer::defaultGuardProgram() {
  std::error_code error;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (!error) {
    // Beside the program, or where an installation puts it (<prefix>/libexec/tandel-host).
    for (const auto& candidate : {folder / "tandel-mute-guard", folder / TANDEL_MUTE_GUARD_FROM_BIN})
      if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
  }
  return TANDEL_MUTE_GUARD;
}

std::shared_ptr<const SoundServer::State> PipeWireSoundServer::state() const { return graph_.state(); }

bool PipeWireSoundServer::daemonRunning() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string path = std::string(dir) + "/" + (remote && *remote && remote[0] != '/' ? remote : "pipewire-0");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace tandel
