#pragma once

#include <pulse/context.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/pulse/PulseServerState.h"
#include "platform/pulse/StreamMixer.h"

namespace tandel {

// One running capture on the sound server: record streams that follow the captured
// playback streams (or the sink's monitor for all system audio), and, when the
// capture mutes, a private null sink that the captured streams are moved to and
// whose monitor is recorded instead. The record streams are summed into cycles of
// rate / 100 frames and handed to the cycle handler on the sound server's thread.
// Everything it does on the server it undoes in stop(), down to the server's memory
// of where each stream plays (module-stream-restore), which moving a stream
// rewrites: each entry a moved stream changed is put back as it was when the capture
// started, and the record streams' own entry goes unless it was there before. The
// mute sink carries the same in a property, for the next copy after a kill.
//
// A record stream that the server refuses or ends while its playback stream still
// plays to the sink is opened once more at once; if that fails too, the start fails
// or, once running, the capture reports Failed.
//
// Lives on the sound server's thread: every call is made with the threaded main
// loop's lock held. A handler may end the capture (stop()) from within its call.
class TapRecorder {
 public:
  // The record streams' name in the server's memory of streams.
  static constexpr const char* kRecorderKey = "source-output-by-application-name:Tandel Host";

  struct Plan {
    std::vector<pid_t> pids;  // the captured processes; unused for all system audio
    bool allAudio = false;
    std::string sink;         // the captured sink's name
    bool mute = false;
    pa_sample_spec sampleFormat{};  // 32-bit float, the sink's rate and channels
    pa_channel_map map{};
    std::string muteSinkName;  // unique for this capture
    std::string owner;         // "<pid> <start time>" of this program, marks its sinks
  };

  enum class Phase { Idle, Starting, Running, Failed, Stopped };

  // `loop` is signalled whenever the recorder settles or an answer arrives.
  TapRecorder(Plan plan, SoundServer::CycleHandler onCycle, SoundServer::EventHandler onEvent,
              pa_threaded_mainloop* loop);
  ~TapRecorder();

  TapRecorder(const TapRecorder&) = delete;
  TapRecorder& operator=(const TapRecorder&) = delete;

  // Starts on a connected context. Settles (running or failed) once the record
  // streams are ready. After a reconnection, reports Resumed once it runs again.
  void start(pa_context* context, std::shared_ptr<const PulseServerState> state);
  // The server's picture changed: follows streams that came, went or moved.
  void update(std::shared_ptr<const PulseServerState> state);
  // Ends the record streams, moves the captured streams home and unloads the null
  // sink. The requests are sent; pending() counts the answers still to come. No
  // handler is called after it.
  void stop();
  // The connection is gone with everything on it; back to idle, without a call.
  // Whether the capture had run (and is now interrupted).
  bool forget();
  // Reports the interruption that forget() announced.
  void reportInterrupted();

  Phase phase() const { return phase_; }
  bool settled() const { return phase_ != Phase::Starting; }
  const std::string& error() const { return error_; }
  std::size_t pending() const { return requests_.size(); }

 private:
  struct Record {
    TapRecorder* self = nullptr;
    pa_stream* stream = nullptr;
    int key = 0;
    std::uint32_t input = PA_INVALID_INDEX;  // the followed playback stream, if any
    bool ready = false;
    bool corked = false;  // started corked, until the first streams are all ready
  };
  struct Request {
    TapRecorder* self = nullptr;
    pa_operation* operation = nullptr;
    std::uint32_t stream = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;  // a recheck's answer: where the stream plays
    int error = 0;
    bool found = false;  // a recheck's answer: the stream still exists
    std::string restoreKey;  // a stream moved home: its entry to put back
  };
  // One entry of the server's memory of streams.
  struct Remembered {
    std::string device;
    pa_channel_map map{};
    pa_cvolume volume{};
    int mute = 0;
  };

  static void onStreamState(pa_stream* stream, void* userdata);
  static void onStreamRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void onModuleLoaded(pa_context* context, std::uint32_t index, void* userdata);
  static void onMuteSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void onRecheck(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata);
  static void onMoved(pa_context* context, int success, void* userdata);
  static void onDone(pa_context* context, int success, void* userdata);
  static void onRemembered(pa_context* context, const pa_ext_stream_restore_info* info, int eol, void* userdata);
  static void onMovedHome(pa_context* context, int success, void* userdata);
  static void onGathered(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* userdata);

  void muteSinkLoaded(std::uint32_t module);
  void muteSinkFound(const pa_sink_info& info);
  void movedToMuteSink(std::uint32_t stream, bool success);
  void recordEnded(int key, std::uint32_t input, bool monitor, int error);
  void rechecked(std::uint32_t input, std::uint32_t sink, bool found, int error);
  bool belongs(const PulseServerState::Stream& stream) const;
  bool followed(std::uint32_t input) const;
  Record* openRecord(const std::string& source, std::uint32_t input, bool joinsRunningMix,
                     bool corked = false);
  bool openMonitor();
  void closeRecord(int key);
  void closeAllRecords();
  Request* request();
  bool track(Request* request, pa_operation* operation);
  void finish(Request* request);
  void followStreams();
  void moveToMuteSink(std::uint32_t stream);
  void loadMuteSink();
  void putBackRemembered(const std::string& key);
  void deliver();
  void armGathering();
  void disarmGathering();
  // Each of these may call a handler, and so must be the last thing a caller does.
  void checkStarted();
  void fail(const std::string& reason);
  void changed() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string refusal(int error) const;

  Plan plan_;
  SoundServer::CycleHandler onCycle_;
  SoundServer::EventHandler onEvent_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  std::shared_ptr<const PulseServerState> state_;
  Phase phase_ = Phase::Idle;
  std::string error_;
  bool ran_ = false;          // it has run: a later start is a resumption
  bool interrupted_ = false;  // Interrupted was reported, Resumed is due
  bool awaitingSink_ = false; // resuming, once the sink is back
  bool delivering_ = false;   // the first cycle went to the handler
  pa_time_event* gatherTimer_ = nullptr;  // ends the wait for the rest of a fragment
  bool gathering_ = false;    // the timer is armed
  bool gathered_ = false;     // it fired: what is due goes now
  StreamMixer mixer_;

  std::map<int, std::unique_ptr<Record>> records_;
  int nextKey_ = 1;
  int monitorKey_ = 0;  // the monitor record (mute sink or sink); 0 when none
  int monitorRetries_ = 0;
  // Followed playback streams whose record failed since it was last ready, by count.
  std::map<std::uint32_t, int> failures_;
  std::set<std::uint32_t> rechecking_;  // asked the server whether they still play here
  std::set<std::uint32_t> dropped_;     // went away or moved, as the picture may not say yet
  // Being moved between sinks (the server names no sink for them): recorded again
  // once the picture shows them on a sink, each a bounded number of times.
  std::set<std::uint32_t> moving_;
  std::map<std::uint32_t, int> moveWaits_;

  std::uint32_t muteModule_ = PA_INVALID_INDEX;
  std::uint32_t muteSink_ = PA_INVALID_INDEX;
  // Playback streams moved (or being moved) to the mute sink: true once the picture
  // shows them there. (PipeWire answers a move before its session manager has made
  // it, so the answer alone does not say where the stream plays.)
  std::map<std::uint32_t, bool> moved_;

  // The server's memory of streams when the capture first started (kept when the
  // server restarts: it may have stored what this capture had done); none when
  // the server keeps none.
  std::optional<std::map<std::string, Remembered>> remembered_;
  std::map<std::string, Remembered> reading_;  // entries while they arrive
  bool memoryKnown_ = false;      // read, or known not to be kept
  bool loadAfterMemory_ = false;  // the mute sink is loaded once it is read

  std::list<Request> requests_;
};

}  // namespace tandel
