#pragma once

#include <pipewire/pipewire.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"
#include "platform/pipewire/PipeWireGraph.h"
#include "platform/pipewire/PipeWireMute.h"

namespace tandel {

class PipeWireCapture;

// The sound server on PipeWire itself, through libpipewire: the connection, and the
// seam over its parts.
//
// One thread, "tandel.capture" (a pw_thread_loop), owns the connection and all of
// its parts: PipeWireGraph, the mirror of the server's objects fed by the registry,
// which publishes a new State after each change; the running PipeWireCaptures, each
// a recording stream of this program's linked to what it records; and
// PipeWireMute, which keeps muted streams off their devices for a capture's time.
// Nothing goes through the session manager's settings (no target metadata), so it
// remembers nothing of ours, and every link of a capture is an object of this
// connection: it goes away with it.
//
// PipeWire's own data thread, which runs the recording streams' nodes, is named
// "tandel.audio". It runs their process callbacks too: it hands each cycle to the
// capture's handler straight from the stream's buffer and tells "tandel.capture"
// only of a stream's first cycle, so that thread is not woken every quantum. A
// capture is ended from another thread than these two, never from its own handlers.
//
// When PipeWire goes away, running captures hear Interrupted, the thread connects
// again every half second, and the captures resume on the same sink (Resumed).
class PipeWireSoundServer : public SoundServer, private PipeWireGraph::Listener {
 public:
  // The desktop application of a process, when it has one: of a pid the server
  // verified (0: none), or of a sandboxed application's ID (empty: none).
  using Identify = PipeWireGraph::Identify;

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

 private:
  friend class PipeWireCapture;

  bool connect();
  void disconnect();
  void bury(bool all);
  void scheduleReconnect(std::int64_t ms);
  void syncAndWait();
  // Ends a capture and undoes what it did, from its destructor.
  void endCapture(PipeWireCapture& capture);

  // For the captures, on the loop's thread.
  pw_loop* dataLoop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context_)); }
  // A disconnected stream, destroyed once the loop has run what was queued for it.
  void buryLater(pw_stream* stream);
  // Runs the work tick (what a stream's own callback must not do) at once.
  void runSoon();

  void objectsChanged() override;
  void objectRemoved(std::uint32_t id, bool node) override;

  static void onTimer(void* data, std::uint64_t expirations);
  static void onWork(void* data, std::uint64_t expirations);
  static void onCoreDone(void* data, std::uint32_t id, int seq);
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  // On the loop's thread: a stream delivered its first cycle.
  static int onDelivering(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                          void* user_data);

  static const pw_core_events kCoreEvents;

  PipeWireGraph graph_;
  PipeWireMute mute_;
  std::vector<PipeWireCapture*> captures_;
  std::uint64_t capturesMade_ = 0;
  std::uint64_t streamsMade_ = 0;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_source* work_ = nullptr;  // runs what a stream's own callback must not do

  // A stream that is disconnected may still have an event that PipeWire's data
  // thread queued for this loop, which refers to it: it is destroyed only after the
  // loop has run that queue (on the next work tick, or after a round trip to the
  // server). The same holds for a broken connection's core, which its streams refer
  // to.
  struct Grave {
    pw_stream* stream = nullptr;
    pw_core* core = nullptr;
    std::uint64_t tick = 0;
  };
  std::vector<Grave> graveyard_;
  // The streams of ended captures, unlinked and inactive but kept until the next
  // capture delivers (or a second), so that the ids of their node and ports are
  // not given to the next capture's (see retire).
  struct Retired {
    pw_stream* stream = nullptr;
    std::uint64_t until = 0;  // CLOCK_MONOTONIC, in ns
  };
  std::vector<Retired> retired_;
  void retire(PipeWireCapture& capture);
  void endRetired(bool all);
  std::uint64_t tick_ = 0;

  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  int initialSync_ = -1;
  int pendingSync_ = -1;
  bool syncDone_ = false;
};

}  // namespace tandel
