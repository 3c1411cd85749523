#pragma once

#include <pulse/introspect.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/pulse/SoundServerState.h"

namespace tandel {

// The sound server's sinks, clients and playback streams as last reported, kept
// up to date from subscription events, and the stable object ids given to them:
// a process object per client process (by pid), a device per sink (by name), for
// the life of the program. Owned by the sound server's thread.
class ServerMirror {
 public:
  // Object ids are drawn from `nextID`, shared with the other objects of the
  // audio hardware.
  explicit ServerMirror(std::atomic<AudioObjectID>& nextID) : nextID_(nextID) {}

  void setDefaultSink(const char* name) { defaultSink_ = name ? name : ""; }
  void putSink(const pa_sink_info& info);
  void removeSink(std::uint32_t index) { sinks_.erase(index); }
  void putClient(const pa_client_info& info);
  void removeClient(std::uint32_t index) { clients_.erase(index); }
  void putStream(const pa_sink_input_info& info);
  void removeStream(std::uint32_t index) { streams_.erase(index); }
  // Forgets the server's objects (not the ids).
  void clear();

  // The present picture; `connected` false gives an empty one.
  std::shared_ptr<const SoundServerState> build(bool connected);

 private:
  struct Sink {
    std::string name, description, monitorSource, owner, home;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    std::uint32_t ownerModule = 0;
  };
  struct Client {
    pid_t pid = 0;
    std::string name, applicationID, binary;
  };
  struct Stream {
    std::uint32_t client = 0;
    std::uint32_t sink = 0;
    bool corked = false;
    pid_t pid = 0;
    std::string name, applicationID, binary;
  };

  AudioObjectID idForPid(pid_t pid);
  AudioObjectID idForSink(const std::string& name);

  std::atomic<AudioObjectID>& nextID_;
  std::map<pid_t, AudioObjectID> pidIDs_;
  std::map<std::string, AudioObjectID> sinkIDs_;
  std::string defaultSink_;
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, Client> clients_;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace tandel
