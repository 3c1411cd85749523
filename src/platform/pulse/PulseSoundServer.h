#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"
#include "platform/pulse/PulseGraph.h"

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/thread-mainloop.h>

namespace tandel {

class PulseCapture;

// The sound server seam on a PulseAudio server (also PipeWire's, through
// pipewire-pulse), through libpulse's threaded main loop on the thread
// "tandel.capture": the connection, and the seam's calls handed to its parts.
//
// PulseGraph keeps a mirror of the server's sinks, clients and playback streams
// from the subscription and publishes a new State after each change, so state()
// never asks the server. A process's desktop identity is asked for once, when a
// client of a new pid and start time appears. Each capture is a PulseCapture: it
// records the chosen processes' playback streams (or all the sink's streams but
// those of the excluded processes, or the sink's monitor), sums them into cycles of
// rate / 100 frames and calls the cycle handler on the loop's thread; a muting
// capture's PulseMute moves those streams to a private null sink while it runs.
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
class PulseSoundServer : public SoundServer, private PulseGraph::Listener {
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
  class Handle;
  struct Cleanup;

  // Sound server thread (or with the main loop's lock held).
  void connect();
  void scheduleReconnect();
  void dropContext();
  void connectionLost();
  void graphChanged(bool publishedChanged) override;
  void graphSynced() override;
  void removeLeftovers(const PulseGraph::Picture& state);
  void leftoverMoved(Cleanup* cleanup);
  void putBackLeftoverMemory(Cleanup* cleanup, bool read);
  bool active(const PulseCapture* capture) const;
  void retire(PulseCapture* capture);
  void pruneRetired();
  bool waitLocked(const std::function<bool()>& done, double seconds);
  bool retiredAnswered() const;

  static void onContextState(pa_context* context, void* userdata);
  static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                               void* userdata);

  // Any thread: a capture's end.
  void release(PulseCapture* capture);

  Options options_;
  pa_threaded_mainloop* loop_ = nullptr;

  // Sound server thread.
  pa_context* context_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  PulseGraph graph_;
  bool everConnected_ = false;
  bool lossReported_ = false;
  bool closing_ = false;
  std::vector<std::unique_ptr<PulseCapture>> captures_;  // running
  std::vector<std::unique_ptr<PulseCapture>> retired_;   // ended, answers still due
  std::uint32_t muteSinkSerial_ = 0;
  std::list<Cleanup> cleanups_;  // of a killed copy's mute sinks, answers still due
};

}  // namespace tandel
