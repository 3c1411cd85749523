#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/AudioCodes.h"

namespace tandel {

// What the sound server looks like, presented as audio objects: one immutable
// picture, built on the sound server's thread after every change and read from
// any thread.
struct SoundServerState {
  // A sink: an output device.
  struct Device {
    AudioObjectID id = 0;
    std::uint32_t index = 0;  // the sink's index on the server
    std::string name;         // the device UID
    std::string description;  // the device name
    std::string monitorSource;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    std::uint32_t ownerModule = 0;
    // Set on the mute sinks of this program: who made it, and the sink its streams
    // came from.
    std::string owner;
    std::string home;
    bool isMuteSink() const { return !owner.empty(); }
  };

  // A playback stream (sink input).
  struct Stream {
    std::uint32_t index = 0;
    pid_t pid = 0;          // 0 when unknown
    std::uint32_t sink = 0; // index of the sink it is on
    std::string homeSink;   // the sink it plays to as far as its process knows:
                            // the home of a mute sink, else the sink's own name
    bool corked = false;
  };

  // A client process of the sound server.
  struct Process {
    AudioObjectID id = 0;
    pid_t pid = 0;
    std::string name;           // application.name of its client or stream
    std::string applicationID;  // application.id of its stream or client
    std::string binary;         // application.process.binary
    bool playing = false;       // some playback stream is not corked
    std::vector<AudioObjectID> devices;  // home sinks of its playback streams, in order
  };

  bool connected = false;  // synchronised with a connected server
  std::string defaultSink;
  std::map<AudioObjectID, Device> devices;
  std::map<std::uint32_t, Stream> streams;  // by index
  std::map<AudioObjectID, Process> processes;

  const Device* deviceNamed(const std::string& name) const {
    for (const auto& [id, d] : devices)
      if (d.name == name) return &d;
    return nullptr;
  }
  const Device* deviceAt(std::uint32_t index) const {
    for (const auto& [id, d] : devices)
      if (d.index == index) return &d;
    return nullptr;
  }
  const Process* processWithPid(pid_t pid) const {
    for (const auto& [id, p] : processes)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

}  // namespace tandel
