#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioCodes.h"
#include "platform/pulse/SoundServerState.h"

namespace tandel {

class CaptureFeed;
class SerialQueue;

// One running process tap on the sound server: record streams that follow the
// tapped playback streams (or the device's monitor for all system audio), and, when
// the tap mutes, a private null sink that the tapped streams are moved to and that
// is recorded instead. Everything it does it undoes in stop(). Lives on the sound
// server's thread: every call is made with the threaded main loop's lock held.
class TapRecorder {
 public:
  struct Plan {
    std::vector<pid_t> pids;  // the tapped processes; unused for all system audio
    bool allAudio = false;
    std::string device;       // the tapped sink's name
    bool mute = false;
    pa_sample_spec sampleFormat{};    // 32-bit float, the device's rate and channels
    pa_channel_map map{};
    std::string muteSinkName; // unique for this tap
    std::string owner;        // "<pid> <start time>" of this program, marks its sinks
  };

  enum class Phase { Idle, Starting, Running, Failed, Stopped };

  // `loop` is signalled whenever the recorder settles or an answer arrives.
  TapRecorder(Plan plan, SerialQueue& queue, std::shared_ptr<CaptureFeed> feed,
              pa_threaded_mainloop* loop);
  ~TapRecorder();

  TapRecorder(const TapRecorder&) = delete;
  TapRecorder& operator=(const TapRecorder&) = delete;

  // Starts on a connected context. Settles (running or failed) once the record
  // streams are ready.
  void start(pa_context* context, std::shared_ptr<const SoundServerState> state);
  // The server's picture changed: follows streams that came, went or moved.
  void update(std::shared_ptr<const SoundServerState> state);
  // Ends the record streams, moves the tapped streams home and unloads the null
  // sink. The requests are sent; pending() counts the answers still to come.
  void stop();
  // The connection is gone with everything on it; back to idle, without a call.
  void forget();

  Phase phase() const { return phase_; }
  bool settled() const { return phase_ != Phase::Starting; }
  OSStatus error() const { return error_; }
  std::size_t pending() const { return requests_.size(); }
  const Plan& plan() const { return plan_; }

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
  };

  static void onStreamState(pa_stream* stream, void* userdata);
  static void onStreamRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void onModuleLoaded(pa_context* context, std::uint32_t index, void* userdata);
  static void onMuteSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void onMoved(pa_context* context, int success, void* userdata);
  static void onDone(pa_context* context, int success, void* userdata);

  void muteSinkLoaded(std::uint32_t module);
  void muteSinkFound(const pa_sink_info& info);
  void movedToMuteSink(std::uint32_t stream, bool success);
  bool belongs(const SoundServerState::Stream& stream) const;
  Record* openRecord(const std::string& source, std::uint32_t input, bool joinsRunningMix,
                     bool corked = false);
  void closeRecord(int key, bool tellFeed);
  void closeAllRecords(bool tellFeed);
  Request* request();
  bool track(Request* request, pa_operation* operation);
  void finish(Request* request);
  void followStreams();
  void moveToMuteSink(std::uint32_t stream);
  void checkStarted();
  void fail(OSStatus status);
  void changed() { pa_threaded_mainloop_signal(loop_, 0); }

  Plan plan_;
  SerialQueue& queue_;
  std::shared_ptr<CaptureFeed> feed_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  std::shared_ptr<const SoundServerState> state_;
  Phase phase_ = Phase::Idle;
  OSStatus error_ = 0;
  bool delivering_ = false;  // the first samples went to the feed

  std::map<int, std::unique_ptr<Record>> records_;
  int nextKey_ = 1;
  int monitorKey_ = 0;                    // the monitor record (mute sink or device); 0 when none
  std::set<std::uint32_t> refused_;       // playback streams that could not be followed

  std::uint32_t muteModule_ = PA_INVALID_INDEX;
  std::uint32_t muteSink_ = PA_INVALID_INDEX;
  bool loadingMuteSink_ = false;
  // Playback streams moved (or being moved) to the mute sink: true once the move
  // is confirmed.
  std::map<std::uint32_t, bool> moved_;

  std::list<Request> requests_;
};

}  // namespace tandel
