#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"
#include "platform/pulse/PulseServerState.h"
#include "platform/pulse/ServerMirror.h"

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/thread-mainloop.h>

namespace tandel {

class TapRecorder;

// The sound server seam on a PulseAudio server (also PipeWire's, through
// pipewire-pulse), through libpulse's threaded main loop on the thread
// "tandel.capture".
//
// Subscription events keep a mirror of the server's sinks, clients and playback
// streams; after each change the mirror publishes a new State, so state() never
// asks the server. A process's desktop identity is asked for once, when a client
// of a new pid and start time appears. A capture records the chosen processes'
// playback streams (or the sink's monitor), sums them into cycles of rate / 100
// frames and calls the cycle handler on the loop's thread; a muting capture moves
// those streams to a private null sink while it runs.
//
// The connection is made by the constructor and made again, every
// `reconnectSeconds`, whenever it is lost; running captures report Interrupted,
// and Resumed once they record again. Each new connection first removes the null
// sinks that a killed copy of this program left behind, moving their streams home
// and putting back the server's memory of them.
// Nothing wakes the loop while connected and not capturing.
//
// capture() is called on one thread (the main thread). A capture may be destroyed
// there or on the loop's thread (from within a handler); all captures end before
// the server does. The destructor undoes every capture, moved stream and null sink.
class PulseSoundServer : public SoundServer {
 public:
  struct Options {
    // The server to use; empty for the default (PULSE_SERVER, then the session's).
    std::string server;
    // The desktop application of a pid (0: unknown) or of a sandboxed
    // application's ID (empty: none), if it has one. Called on the loop's thread,
    // once per process.
    std::function<std::optional<DesktopIdentity>(pid_t pid, const std::string& sandboxedApplicationID)> identify;
    double reconnectSeconds = 1.0;
    // How long a start or a stop waits for the server's answers.
    double answerSeconds = 5.0;
  };

  PulseSoundServer();
  explicit PulseSoundServer(Options options);
  ~PulseSoundServer() override;

  PulseSoundServer(const PulseSoundServer&) = delete;
  PulseSoundServer& operator=(const PulseSoundServer&) = delete;

  std::shared_ptr<const State> state() const override;
  std::unique_ptr<Capture> capture(const CaptureSpec& spec, CycleHandler onCycle,
                                   EventHandler onEvent) override;

 private:
  class PulseCapture;
  struct Cleanup;

  // Sound server thread (or with the main loop's lock held).
  void connect();
  void scheduleReconnect();
  void dropContext();
  void connectionLost();
  void querySink(std::uint32_t index);
  void queryClient(std::uint32_t index);
  void queryStream(std::uint32_t index);
  void queryServer();
  void listed();
  void publish();
  void removeLeftovers(const PulseServerState& state);
  void leftoverMoved(Cleanup* cleanup);
  void putBackLeftoverMemory(Cleanup* cleanup, bool read);
  bool active(const TapRecorder* recorder) const;
  void retire(TapRecorder* recorder);
  void pruneRetired();
  bool waitLocked(const std::function<bool()>& done, double seconds);
  bool retiredAnswered() const;

  static void onContextState(pa_context* context, void* userdata);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                             void* userdata);
  // One object's answer, into the mirror and published.
  template <typename Info, void (ServerMirror::*Put)(const Info&)>
  static void onInfo(pa_context* context, const Info* info, int eol, void* userdata);
  // One entry of the first listing, into the mirror.
  template <typename Info, void (ServerMirror::*Put)(const Info&)>
  static void onListEntry(pa_context* context, const Info* info, int eol, void* userdata);
  static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                               void* userdata);

  // Any thread: a capture's end.
  void release(TapRecorder* recorder);

  Options options_;
  pa_threaded_mainloop* loop_ = nullptr;

  // Sound server thread.
  pa_context* context_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  ServerMirror mirror_;
  std::shared_ptr<const PulseServerState> picture_;
  int listsPending_ = 0;
  bool synced_ = false;
  bool everConnected_ = false;
  bool lossReported_ = false;
  bool closing_ = false;
  std::vector<std::unique_ptr<TapRecorder>> recorders_;  // running captures
  std::vector<std::unique_ptr<TapRecorder>> retired_;    // ended, answers still due
  std::uint32_t muteSinkSerial_ = 0;
  std::list<Cleanup> cleanups_;  // of a killed copy's mute sinks, answers still due

  // Published on the loop's thread, read on any. A plain lock: libstdc++'s
  // std::atomic<std::shared_ptr> ends a load with a relaxed unlock, which leaves the
  // load's read unordered with the next store.
  mutable std::mutex stateMutex_;
  std::shared_ptr<const State> state_;
};

}  // namespace tandel
