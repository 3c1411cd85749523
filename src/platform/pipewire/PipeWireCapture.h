#pragma once

#include <pipewire/pipewire.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio/SoundServer.h"
#include "platform/pipewire/PipeWireGraph.h"

namespace tandel {

class PipeWireSoundServer;

// One capture on PipeWire: a recording stream of this program's, linked port by
// port to the captured streams (those of the chosen processes, or all the sink's
// but the excluded processes'; else the sink's monitor ports) by this program
// itself, so that PipeWire mixes what arrives on each port. Its node's class is one
// the session manager does not manage: it leaves the links to this program and
// stores nothing about the stream.
//
// Its fields belong to the loop's thread ("tandel.capture"), except those that
// PipeWire's data thread ("tandel.audio") owns while the stream is connected: that
// thread runs the process callback, which dequeues a buffer, hands its whole cycles
// on (or copies them aside until enough have gathered) and queues it again, and
// tells the loop's thread only of the stream's first cycle. Destroying the capture
// ends it and undoes what it did (PipeWireSoundServer::endCapture); never from the
// capture's own handlers.
class PipeWireCapture : public SoundServer::Capture {
 public:
  PipeWireCapture(PipeWireSoundServer& server, std::uint64_t number, const SoundServer::CaptureSpec& spec,
                  std::string sinkName, std::uint32_t sink, std::uint32_t rate, std::vector<std::string> channels,
                  SoundServer::CycleHandler onCycle, SoundServer::EventHandler onEvent);
  ~PipeWireCapture() override;

  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Makes and connects a new recording stream on the present connection; false
  // when there is none, the sink is gone or the server refused it (`reason`).
  bool makeStream();
  // Disconnects the stream and takes its links away; the stream is destroyed later.
  void destroyStream();
  // Takes the links away and stops the stream without destroying it, so that its
  // node and ports keep their ids; the caller owns the stream returned (none when
  // there was none). No process callback of the capture runs once it returns.
  pw_stream* detachStream();
  // Links what the capture records to its stream, and keeps muted streams off the
  // device: run after every change of the graph.
  void reconcile();
  // Whether the capture records this playback stream when it plays on the sink.
  bool records(const PipeWireGraph::Node& playback) const;
  // The server refused or ended the recording: it is made again at once, once; if
  // that one fails too, the capture has failed.
  void streamFailed(const std::string& reason);
  // Hands streamFailed to the loop's next turn, off the stream's own callback.
  void lose(const std::string& reason);

  PipeWireSoundServer& server;
  const std::uint64_t number;  // names it to the mute guard
  SoundServer::CaptureSpec spec;
  const std::string sinkName;
  std::uint32_t sink;  // id on the present connection
  const std::uint32_t rate;
  const std::vector<std::string> channels;  // the sink's channel names, in order
  const SoundServer::CycleHandler onCycle;
  const SoundServer::EventHandler onEvent;

  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  std::uint32_t node = SPA_ID_INVALID;
  std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;  // (out port, in port)
  std::uint64_t streamNumber = 0;  // names the present stream to the first cycle's news
  bool closing = false;            // the stream is being disconnected

  // PipeWire's data thread owns these while the stream is connected.
  std::size_t cycleSamples = 0;
  // The cycles that wait for more to go with them, the start of one that a later
  // buffer completes, and room behind them for a whole buffer.
  std::vector<float> carry;
  std::size_t carried = 0;  // samples in `carry`
  bool announced = false;   // the loop's thread was told of this stream's first cycle

  bool delivering = false;   // a cycle came since the stream was made
  bool interrupted = false;  // the server went away; resumes when it is back
  bool failed = false;
  bool retried = false;      // the one immediate retry was spent
  std::string reason;
  std::string lost;          // why the server refused or ended the stream; handled off its callback

 private:
  static void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onStreamProcess(void* data);
  static int onStreamPaused(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                            void* user_data);
  void deliverGathered();
  void announce();

  static const pw_stream_events kStreamEvents;
};

}  // namespace tandel
