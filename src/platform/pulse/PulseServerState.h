#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "audio/SoundServer.h"

namespace tandel {

// The sound server in libpulse's own terms, as the backend's recorders need it, and
// the picture published from it: one immutable snapshot, built on the sound
// server's thread after every change.
struct PulseServerState {
  struct Sink {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorSource;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    std::uint32_t ownerModule = 0;
    // Set on this program's mute sinks: who made it ("<pid> <start time>"), and the
    // sink its streams came from.
    std::string owner;
    std::string home;
    std::string remembered;  // RememberedStreams, written
    bool isMuteSink() const { return !owner.empty(); }
  };

  // A playback stream (sink input).
  struct Stream {
    std::uint32_t index = 0;
    pid_t pid = 0;           // 0 when unknown
    std::uint32_t sink = 0;  // index of the sink it is on
    std::string homeSink;    // the sink it plays to as far as its process knows:
                             // the home of a mute sink, else the sink's own name
    bool corked = false;
    std::string restoreKey;  // its name in the server's memory of streams, if any
  };

  std::string defaultSink;      // the server's default sink, by name
  std::string userDefaultSink;  // the last default sink that was not a mute sink
  std::map<std::uint32_t, Sink> sinks;      // by index, mute sinks included
  std::map<std::uint32_t, Stream> streams;  // by index
  // What the rest of the program sees.
  std::shared_ptr<const SoundServer::State> published;

  const Sink* sinkNamed(const std::string& name) const {
    for (const auto& [index, s] : sinks)
      if (s.name == name) return &s;
    return nullptr;
  }
  const Sink* sinkAt(std::uint32_t index) const {
    const auto it = sinks.find(index);
    return it == sinks.end() ? nullptr : &it->second;
  }
};

}  // namespace tandel
