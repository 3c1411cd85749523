#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandel {

// The sound server seam, in the sound server's own terms: its client processes and
// the sinks their playback streams play to, the default sink, and captures of chosen
// processes' playback streams or of a sink's monitor.
//
// One implementation per sound server (libpulse, libpipewire), one simulated in
// memory for the tests. The implementation keeps a picture of the server that its own
// thread updates from the server's change events; state() hands out the current one
// without asking the server, so listing and watching read memory only.
class SoundServer {
 public:
  // An output device.
  struct Sink {
    std::uint32_t id = 0;     // the server's id of the sink (PulseAudio index, PipeWire node id)
    std::string name;         // the server's name of it
    std::string description;  // the name the user knows it by; may be empty
    std::uint32_t rate = 0;   // sample frames per second
    int channels = 0;         // channels per sample frame

    bool operator==(const Sink&) const = default;
  };

  // Process ids from here on are no operating system's: a client whose pid the
  // server did not verify and whose claimed pid does not hold is a process of its
  // own under such a stand-in, never merged with another.
  static constexpr pid_t kFirstStandInPid = pid_t(1) << 30;
  // The stand-in of the client with this index (its number on the server).
  static constexpr pid_t standInPid(std::uint32_t clientIndex) {
    return kFirstStandInPid + pid_t(clientIndex & 0x3fffffff);
  }

  // One client process of the sound server and what was learned of it once, when
  // its first client appeared (kept per pid and start time).
  struct Process {
    // Above 0: the pid the server verified (PipeWire's pipewire.sec.pid), or one
    // the client claims that names a running process of its program; else a
    // stand-in of kFirstStandInPid or above, one per client.
    pid_t pid = 0;
    // The grouping identity: the process's desktop application ID (a sandboxed
    // application's own ID, which its sandbox vouches for); else the
    // application.id its client gives; else its program (application.process.binary),
    // followed by ":" and the name its client gives when that differs from the
    // program's name. Empty when none of these is known.
    std::string bundleID;
    // The desktop entry's Name for a desktop application; else the name its client
    // gives (application.name); else empty.
    std::string name;
    // A desktop application that the user sees (its entry is not NoDisplay).
    bool isApplication = false;
    // One of its playback streams is not corked.
    bool isPlaying = false;
    // The sinks its playback streams play to, in the order met, without repeats. A
    // stream that this program moved to a private mute sink counts on the sink it
    // came from.
    std::vector<std::uint32_t> sinks;

    bool operator==(const Process&) const = default;
  };

  // One immutable picture of the server.
  struct State {
    bool connected = false;                  // synchronised with a running server
    std::optional<std::uint32_t> defaultSink;  // absent when the server names none
    std::vector<Sink> sinks;                 // never this program's private sinks
    std::vector<Process> processes;          // in the order their clients appeared

    const Sink* sink(std::uint32_t id) const {
      for (const Sink& s : sinks)
        if (s.id == id) return &s;
      return nullptr;
    }

    bool operator==(const State&) const = default;
  };

  // What a capture records, all on one sink at the sink's own rate and channels, as
  // 32-bit float samples.
  struct CaptureSpec {
    // The processes whose playback streams on `sink` are recorded, also streams
    // that appear later; absent: everything `sink` plays (its monitor).
    std::optional<std::vector<pid_t>> pids;
    std::uint32_t sink = 0;
    // The recorded streams are silent on the device while the capture runs, and play
    // on it again afterwards. Ignored when `pids` is absent.
    bool mute = false;
    // With `pids` absent: the processes whose playback streams on `sink` are left
    // out. The sink's other streams are then recorded one by one (also streams that
    // appear later) in place of its monitor. Ignored when `pids` is given.
    std::vector<pid_t> exceptPids;
    // With `pids` absent, as `exceptPids`: also left out are the streams of every
    // process whose bundleID is one of these identifiers or a sub-identifier of one
    // (AudioApps::belongsTo), processes that appear later included. A stream whose
    // process is not known yet is recorded only once it is, and is not one of them.
    std::vector<std::string> exceptApps;
  };

  // What happened to a running capture after it started. Called on the sound
  // server's thread (the one that owns its connection).
  enum class CaptureEvent {
    // The server went away; the capture resumes by itself when it is back.
    Interrupted,
    // The server is back and the capture delivers again.
    Resumed,
    // The capture cannot deliver any more (the server refused or ended a recording
    // and a new attempt failed too); `reason` says why. Nothing resumes it.
    Failed,
  };
  using EventHandler = std::function<void(CaptureEvent event, const std::string& reason)>;

  // Captured audio: `frames` frames of the sink's channels, interleaved 32-bit
  // float, valid only during the call: one or more whole cycles of exactly
  // rate / 100 frames (480 at 48 kHz) each, all the cycles that became due together
  // (with libpipewire, three or more: those of short graph cycles are gathered), so
  // that they travel on together. Called always on the same thread: with libpulse
  // the one that calls the EventHandler, with libpipewire PipeWire's real-time data
  // thread, where it must return quickly.
  using CycleHandler = std::function<void(const float* samples, std::size_t frames)>;

  // A running capture. Destroying it ends the recording and undoes everything the
  // capture did on the server (mute included) before the destructor returns; no
  // handler is called after that.
  class Capture {
   public:
    virtual ~Capture() = default;
  };

  // The picture changed. Called after each new picture where the implementation
  // makes it: on the sound server's thread, or on the thread that starts or ends a
  // capture. It must return at once and call nothing of the SoundServer.
  using ChangeHandler = std::function<void()>;

  virtual ~SoundServer() = default;

  // The present picture. Any thread; never waits for the server.
  virtual std::shared_ptr<const State> state() const = 0;

  // Replaces the handler of changes (empty: none). Any thread; a call on its way
  // when it is replaced may still reach the old one.
  void setChangeHandler(ChangeHandler handler) {
    auto next = handler ? std::make_shared<const ChangeHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(changeHandlerMutex_);
    changeHandler_ = std::move(next);
  }

  // Starts a capture and waits until it delivers or has failed. Throws CaptureError
  // with a text for the user ("no sound server is running", …). Main thread.
  virtual std::unique_ptr<Capture> capture(const CaptureSpec& spec, CycleHandler onCycle,
                                           EventHandler onEvent) = 0;

 protected:
  // Tells the change handler that a new picture is out; implementations call it
  // only when the picture differs from the one before.
  void pictureChanged() const {
    std::shared_ptr<const ChangeHandler> handler;
    {
      std::lock_guard lock(changeHandlerMutex_);
      handler = changeHandler_;
    }
    if (handler) (*handler)();
  }

 private:
  // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12's atomic load does not
  // order a read before the next store on another thread. Held only to copy the
  // pointer, on picture changes, never on the audio path.
  mutable std::mutex changeHandlerMutex_;
  std::shared_ptr<const ChangeHandler> changeHandler_;
};

}  // namespace tandel
