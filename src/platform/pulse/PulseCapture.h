#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/pulse/PulseGraph.h"
#include "platform/pulse/PulseMute.h"
#include "platform/pulse/PulseRequests.h"
#include "platform/pulse/StreamMixer.h"

namespace tandel {

// One running capture on the sound server: record streams that follow the captured
// playback streams (those of the chosen processes, or all on the sink but those of
// the excluded ones; or the sink's monitor for all system audio), summed into cycles
// of rate / 100 frames and handed to the cycle handler on the sound server's thread,
// the cycles of each recorded fragment in one call. When the capture mutes, its
// PulseMute moves the captured streams to a private null sink, whose monitor is
// recorded instead; whatever the capture changed on the server it puts back in
// stop(), through the same part.
//
// A record stream that the server refuses or ends while its playback stream still
// plays to the sink is opened once more at once; if that fails too, the start fails
// or, once running, the capture reports Failed.
//
// Lives on the sound server's thread: every call is made with the threaded main
// loop's lock held. A handler may end the capture (stop()) from within its call.
class PulseCapture {
 public:
  // The record streams' name in the server's memory of streams.
  static constexpr const char* kRecorderKey = "source-output-by-application-name:Tandel Host";

  struct Plan {
    std::vector<pid_t> pids;  // the captured processes; unused for all system audio
    bool allAudio = false;
    // Not both empty instead of `pids`: every playback stream on the sink is captured
    // but those of these processes and of every process of these applications.
    std::vector<pid_t> exceptPids;
    std::vector<std::string> exceptApps;
    std::string sink;         // the captured sink's name
    bool mute = false;
    pa_sample_spec sampleFormat{};  // 32-bit float, the sink's rate and channels
    pa_channel_map map{};
    std::string muteSinkName;  // unique for this capture
    std::string owner;         // "<pid> <start time>" of this program, marks its sinks
  };

  enum class Phase { Idle, Starting, Running, Failed, Stopped };

  // `loop` is signalled whenever the capture settles or an answer arrives.
  PulseCapture(Plan plan, SoundServer::CycleHandler onCycle, SoundServer::EventHandler onEvent,
               pa_threaded_mainloop* loop);
  ~PulseCapture();

  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Starts on a connected context. Settles (running or failed) once the record
  // streams are ready. After a reconnection, reports Resumed once it runs again.
  void start(pa_context* context, std::shared_ptr<const PulseGraph::Picture> state);
  // The server's picture changed: follows streams that came, went or moved.
  void update(std::shared_ptr<const PulseGraph::Picture> state);
  // Ends the record streams and undoes the rest (moves the captured streams home,
  // unloads the null sink). The requests are sent; pending() counts the answers
  // still to come. No handler is called after it.
  void stop();
  // The connection is gone with everything on it; back to idle, without a call.
  // Whether the capture had run (and is now interrupted).
  bool forget();
  // Reports the interruption that forget() announced.
  void reportInterrupted();

  Phase phase() const { return phase_; }
  bool settled() const { return phase_ != Phase::Starting; }
  const std::string& error() const { return error_; }
  std::size_t pending() const { return requests_.size() + mute_.pending(); }

 private:
  friend class PulseMute;

  struct Record {
    PulseCapture* self = nullptr;
    pa_stream* stream = nullptr;
    int key = 0;
    std::uint32_t input = PA_INVALID_INDEX;  // the followed playback stream, if any
    bool ready = false;
    bool corked = false;  // started corked, until the first streams are all ready
  };
  // A question whether a followed stream still plays on the sink.
  struct Request {
    PulseCapture* self = nullptr;
    pa_operation* operation = nullptr;
    std::uint32_t stream = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;  // the answer: where the stream plays
    int error = 0;
    bool found = false;  // the answer: the stream still exists
  };

  static void onStreamState(pa_stream* stream, void* userdata);
  static void onStreamRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void onRecheck(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata);
  static void onGathered(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* userdata);

  // What its mute tells it.
  bool starting() const { return phase_ == Phase::Starting; }
  void memoryRead();
  bool recordMuteSink(const std::string& monitorSource);
  void moveAnswered(std::uint32_t stream, bool success);
  void refused(int error) { fail(refusal(error)); }

  void recordEnded(int key, std::uint32_t input, bool monitor, int error);
  void rechecked(std::uint32_t input, std::uint32_t sink, bool found, int error);
  bool belongs(const PulseGraph::Stream& stream) const;
  bool followed(std::uint32_t input) const;
  // The memory entries its streams go under: the record streams' and those of the
  // captured streams.
  std::vector<std::string> restoreKeys() const;
  Record* openRecord(const std::string& source, std::uint32_t input, bool joinsRunningMix,
                     bool corked = false);
  bool openMonitor();
  void closeRecord(int key);
  void closeAllRecords();
  void followStreams();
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
  std::shared_ptr<const PulseGraph::Picture> state_;
  Phase phase_ = Phase::Idle;
  std::string error_;
  bool ran_ = false;          // it has run: a later start is a resumption
  bool interrupted_ = false;  // Interrupted was reported, Resumed is due
  bool awaitingSink_ = false; // resuming, once the sink is back
  bool delivering_ = false;   // the first cycle went to the handler
  bool loadAfterMemory_ = false;  // the mute sink is loaded once the memory is read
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

  PulseRequests<Request> requests_;
  PulseMute mute_;
};

}  // namespace tandel
