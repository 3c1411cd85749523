#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/PulseGraph.h"
#include "platform/pulse/PulseRequests.h"

namespace tandel {

class PulseCapture;

// What one capture changes on the server beside its record streams, and puts back
// when it ends: for a muting capture, a private null sink (the mute sink) that the
// captured streams are moved to while it runs and moved home from afterwards; for
// every capture, the server's memory of where each stream plays
// (module-stream-restore), which recording and moving a stream rewrite. Each entry a
// moved stream changed is put back as it was when the capture started, and the
// record streams' own entry goes unless it was there before. The mute sink carries
// the same in a property (RememberedStreams), for the next copy after a kill.
//
// A part of its PulseCapture, which says which streams to move, records the mute
// sink's monitor once the sink is there, and hears from it what failed. Lives on the
// sound server's thread: every call is made with the threaded main loop's lock held.
class PulseMute {
 public:
  struct Plan {
    std::string home;      // the captured sink's name, where the streams go back to
    std::string sinkName;  // the mute sink's name, unique for this capture
    std::string owner;     // "<pid> <start time>" of this program, marks its sinks
    pa_sample_spec sampleFormat{};  // the captured sink's rate and channels
    pa_channel_map map{};
  };

  // `loop` is signalled whenever an answer arrives.
  PulseMute(PulseCapture& capture, Plan plan, pa_threaded_mainloop* loop);

  PulseMute(const PulseMute&) = delete;
  PulseMute& operator=(const PulseMute&) = delete;

  // A start of the capture on a connected context.
  void start(pa_context* context) { context_ = context; }
  // Asks for the server's memory of streams unless it is known; the capture hears
  // memoryRead() once it is (kept when the server restarts: it may have stored what
  // this capture had done). The server answers in order: asked before any stream of
  // the capture, it is read as it was before them.
  void readMemory();
  bool memoryKnown() const { return memoryKnown_; }
  // Loads the mute sink, which records what the memory held under `keys` (the
  // record streams' and the captured streams' entries). The capture hears
  // recordMuteSink() once it is there.
  void load(const std::vector<std::string>& keys);
  // The mute sink's index once it is there, else PA_INVALID_INDEX.
  std::uint32_t sink() const { return sink_; }

  // The picture changed: forgets the moved streams that ended, or that someone
  // else moved off the mute sink after they arrived there.
  void settle(const PulseGraph::Picture& picture);
  // Whether `stream` was moved (or is being moved) to the mute sink.
  bool moved(std::uint32_t stream) const { return moved_.count(stream) != 0; }
  // Moves a captured stream to the mute sink; the capture hears moveAnswered().
  void move(std::uint32_t stream);
  // A stream whose move failed is not ours to move back.
  void notMoved(std::uint32_t stream) { moved_.erase(stream); }

  // The capture ends: moves the streams home (to the captured sink, or if it went
  // away the default sink), puts back the memory and unloads the mute sink. The
  // requests are sent; pending() counts the answers still to come.
  void undo(const PulseGraph::Picture* picture);
  // The connection is gone with everything on it.
  void forget();
  std::size_t pending() const { return requests_.size(); }

  // A mute sink never stays the default (a module that switches to every new sink
  // would send every new stream into it): the previous default comes back.
  static void keepDefaultSink(pa_context* context, const PulseGraph::Picture& picture);

 private:
  struct Request {
    PulseMute* self = nullptr;
    pa_operation* operation = nullptr;
    std::uint32_t stream = PA_INVALID_INDEX;
    std::string restoreKey;  // a stream moved home: its entry to put back
  };
  // One entry of the server's memory of streams.
  struct Remembered {
    std::string device;
    pa_channel_map map{};
    pa_cvolume volume{};
    int mute = 0;
  };

  static void onModuleLoaded(pa_context* context, std::uint32_t index, void* userdata);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void onMoved(pa_context* context, int success, void* userdata);
  static void onRemembered(pa_context* context, const pa_ext_stream_restore_info* info, int eol, void* userdata);
  static void onMovedHome(pa_context* context, int success, void* userdata);
  static void onDone(pa_context* context, int success, void* userdata);

  Request* request() {
    Request r;
    r.self = this;
    return requests_.add(std::move(r));
  }
  void loaded(std::uint32_t module);
  void found(const pa_sink_info& info);
  void putBackRemembered(const std::string& key);
  void changed() { pa_threaded_mainloop_signal(loop_, 0); }

  PulseCapture& capture_;
  Plan plan_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool undone_ = false;  // undo() was called: a sink still being loaded goes at once

  std::uint32_t module_ = PA_INVALID_INDEX;
  std::uint32_t sink_ = PA_INVALID_INDEX;
  // Playback streams moved (or being moved) to the mute sink: true once the picture
  // shows them there. (PipeWire answers a move before its session manager has made
  // it, so the answer alone does not say where the stream plays.)
  std::map<std::uint32_t, bool> moved_;

  // The server's memory of streams when the capture first started; none when the
  // server keeps none.
  std::optional<std::map<std::string, Remembered>> remembered_;
  std::map<std::string, Remembered> reading_;  // entries while they arrive
  bool memoryKnown_ = false;                   // read, or known not to be kept

  PulseRequests<Request> requests_;
};

}  // namespace tandel
