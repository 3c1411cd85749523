#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "base/SerialQueue.h"

namespace tandel::test {

// A sound server in memory behind the SoundServer seam: client processes, sinks, a
// default sink and captures, with a cycle clock that the test drives and failures
// that it injects.
//
// Threads mirror the real ones: state() and the world's changes from any thread,
// capture() from the main thread, cycles, events and the change handler called on a
// thread of the simulation named "tandel.capture". Every member is safe to call from any thread but
// that one.
//
// Samples are deterministic: channel c of frame f of a capture's cycles is
// sample(f, c), f counted from that capture's start, so a test can tell exactly which
// sample landed where.
class SimulatedSoundServer : public SoundServer {
 public:
  // One capture as the server saw it.
  struct CaptureRecord {
    CaptureSpec spec;
    bool running = false;
  };

  SimulatedSoundServer();
  ~SimulatedSoundServer() override;

  // The value of channel `channel` in frame `frame` (exact in 32-bit float; never 0).
  static float sample(std::uint64_t frame, int channel);

  // --- The world, changeable at any time ------------------------------------------
  void setConnected(bool connected);
  // The first sink added becomes the default one.
  std::uint32_t addSink(std::string name, std::string description, std::uint32_t rate = 48000,
                        int channels = 2);
  void removeSink(std::uint32_t sink);
  void setDefaultSink(std::optional<std::uint32_t> sink);
  void setSinkFormat(std::uint32_t sink, std::uint32_t rate, int channels);

  // A client process; a pid already present is replaced in its place.
  void putProcess(Process process);
  void removeProcess(pid_t pid);
  void setPlaying(pid_t pid, bool playing);
  void setSinks(pid_t pid, std::vector<std::uint32_t> sinks);

  // The next `times` captures fail with CaptureError(reason).
  void failCaptures(std::string reason, int times = 1);

  // --- The clock and events ------------------------------------------------------
  // Delivers `cycles` cycles of `frames` frames to every running capture and waits
  // until they have run.
  void deliverCycles(int cycles, std::size_t frames = 480);
  // From now on a capture delivers one more cycle as it ends, as a real recording's
  // last cycle may arrive up to the moment it stops.
  void endCapturesWithACycle(bool on);
  // Tells every running capture `event` and waits until the handlers have run.
  void emit(CaptureEvent event, const std::string& reason = {});

  // --- What exists ---------------------------------------------------------------
  std::vector<CaptureRecord> captures() const;
  std::size_t runningCaptures() const;
  // The processes whose playback streams the capture `record` (an index into
  // captures()) records now, in the world's order, as its CaptureSpec asks: those
  // of `pids` that play to its sink; without `pids`, every process on the sink but
  // those of `exceptPids` and those of the applications `exceptApps`, also ones that
  // appeared since. Empty once it has ended.
  std::vector<pid_t> recorded(std::size_t record) const;

  // --- SoundServer ----------------------------------------------------------------
  std::shared_ptr<const State> state() const override;
  std::unique_ptr<Capture> capture(const CaptureSpec& spec, CycleHandler onCycle,
                                   EventHandler onEvent) override;

 private:
  class SimulatedCapture;
  struct Running {
    CycleHandler onCycle;
    EventHandler onEvent;
    int channels = 0;
    std::uint64_t nextFrame = 0;
  };

  void publish();  // mutex_ held
  // Publishes, lets go of `lock` and tells the change handler, when the picture
  // changed, on the simulation's thread; returns after it has run.
  void publish(std::unique_lock<std::mutex>& lock);
  // The next `frames` frames of a running capture; mutex_ held.
  std::vector<float> nextCycle(Running& run, std::size_t frames);
  void end(std::size_t record);

  mutable std::mutex mutex_;
  State world_;
  std::shared_ptr<const State> published_;
  std::uint32_t nextSink_ = 40;
  std::optional<std::string> failure_;
  int failuresLeft_ = 0;
  bool cycleOnEnd_ = false;
  std::vector<CaptureRecord> records_;
  std::map<std::size_t, Running> running_;  // by index in records_
  SerialQueue thread_{"tandel.capture"};
};

}  // namespace tandel::test
