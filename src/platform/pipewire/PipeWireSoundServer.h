#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"

namespace tandel {

// The sound server on PipeWire itself, through libpipewire.
//
// One thread, "tandel.capture" (a pw_thread_loop), owns the connection: a registry
// listener keeps the clients, the sinks and playback streams, their ports and
// links, and the default sink from the "default" metadata, and publishes a new
// State after each change. A capture is a recording stream of this program's that
// is linked, port by port, to the captured streams (or to the sink's monitor ports)
// by this program itself; PipeWire mixes what arrives on each port. Muting takes
// the captured streams' links to the device away for the capture's time and links
// them to the device again when it ends. Nothing goes through the session
// manager's settings (no target metadata), so it remembers nothing of ours, and
// every link of a capture is an object of this connection: it goes away with it.
// The links that muting took away are told to a small guard process, which makes
// them again if this process is killed.
//
// PipeWire's own data thread, which runs the recording streams' nodes, is named
// "tandel.audio". It runs their process callbacks too: it hands each cycle to the
// capture's handler straight from the stream's buffer and tells "tandel.capture"
// only of a stream's first cycle, so that thread is not woken every quantum. A
// capture is ended from another thread than these two, never from its own handlers.
//
// When PipeWire goes away, running captures hear Interrupted, the thread connects
// again every half second, and the captures resume on the same sink (Resumed).
class PipeWireSoundServer : public SoundServer {
 public:
  // The desktop application of a process, when it has one: of a pid the server
  // verified (0: none), or of a sandboxed application's ID (empty: none).
  using Identify = std::function<std::optional<DesktopIdentity>(pid_t pid, const std::string& sandboxedApplicationID)>;

  // Connects (or keeps trying to) on its own thread. `identify` is asked once per
  // process, on that thread, when the process's first client appears.
  // `guardProgram` is tandel-mute-guard, which gives muted streams their device
  // links back if this process is killed (empty: none).
  explicit PipeWireSoundServer(Identify identify = {}, std::string guardProgram = defaultGuardProgram());
  ~PipeWireSoundServer() override;

  PipeWireSoundServer(const PipeWireSoundServer&) = delete;
  PipeWireSoundServer& operator=(const PipeWireSoundServer&) = delete;

  // A PipeWire daemon answers on this user's socket (what start-up chooses by).
  static bool daemonRunning();
  // tandel-mute-guard beside this program's executable, else in <prefix>/libexec/tandel-host
  // when the program is installed, else where the build made it.
  static std::string defaultGuardProgram();

  std::shared_ptr<const State> state() const override;
  std::unique_ptr<Capture> capture(const CaptureSpec& spec, CycleHandler onCycle,
                                   EventHandler onEvent) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandel
