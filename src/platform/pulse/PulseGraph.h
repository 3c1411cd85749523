#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/subscribe.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/SoundServer.h"
#include "platform/linux/DesktopIdentity.h"

namespace tandel {

// The sound server's sinks, clients and playback streams as last reported, kept up
// to date from the subscription (a new or changed object is asked for, a removed one
// dropped), and the picture published from them after every change: one immutable
// Picture in libpulse's own terms for the captures, holding the State the rest of
// the program sees.
//
// What was learned once of each client process is kept too: its desktop identity,
// asked for when a client of a new (pid, start time) appears and kept for as long as
// that process lives. A client's pid is only its word: it counts when it names a
// running process of the client's program; otherwise the client is a process of its
// own under a stand-in pid.
//
// Owned by the sound server's thread; state() may be read on any.
class PulseGraph {
 public:
  using Identify = std::function<std::optional<DesktopIdentity>(pid_t pid, const std::string& sandboxedApplicationID)>;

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
    // Its client is not known yet (its info is on its way), and so neither is its
    // process; a stream of no client is never awaiting one.
    bool awaitingClient = false;
    std::string bundleID;    // its process's, as published; empty when none
    std::uint32_t sink = 0;  // index of the sink it is on
    std::string homeSink;    // the sink it plays to as far as its process knows:
                             // the home of a mute sink, else the sink's own name
    bool corked = false;
    std::string restoreKey;  // its name in the server's memory of streams, if any
  };

  // One snapshot, built on the sound server's thread after every change.
  struct Picture {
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

  // Told of what the graph learns, on the sound server's thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A new picture is out; `publishedChanged`: the State in it differs from the
    // one before.
    virtual void graphChanged(bool publishedChanged) = 0;
    // The first listing of a connection is in: the picture is the server's.
    virtual void graphSynced() = 0;
  };

  PulseGraph(Identify identify, Listener& listener);

  PulseGraph(const PulseGraph&) = delete;
  PulseGraph& operator=(const PulseGraph&) = delete;

  // Sound server thread. A context became ready: subscribes and lists everything.
  void connected(pa_context* context);
  // The connection is gone: forgets the server's objects (not what was learned of
  // processes) and publishes an unconnected picture.
  void disconnected();
  // The first listing of the present connection is in.
  bool synced() const { return synced_; }
  const std::shared_ptr<const Picture>& picture() const { return picture_; }

  // Any thread.
  std::shared_ptr<const SoundServer::State> state() const;

 private:
  struct Client {
    pid_t pid = 0;  // its process's pid where it holds, else its stand-in
    std::string name, applicationID, binary;
  };
  struct SinkInput {
    std::uint32_t client = 0;
    std::uint32_t sink = 0;
    bool corked = false;
    pid_t pid = 0;
    std::string name, applicationID, binary, restoreKey;
  };
  struct Known {
    std::uint64_t started = 0;
    std::optional<DesktopIdentity> identity;
  };

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                             void* userdata);
  // The answers to the first listing and to each question after an event.
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void onClientInfo(pa_context* context, const pa_client_info* info, int eol, void* userdata);
  static void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata);

  void putSink(const pa_sink_info& info);
  void putClient(const pa_client_info& info);
  void putSinkInput(const pa_sink_input_info& info);
  // An answer is in: an object was `put` into the mirror, a list (or a question)
  // `ended`. During the first listing nothing is published until all of it is in.
  void answered(bool put, bool ended);
  void listed();
  void publish();
  // A client or stream of `pid` appeared: learns the process unless known.
  void learn(pid_t pid, const std::string& sandboxedApplicationID = {});
  // Drops what was learned of processes that are gone, once there are many.
  void prune();
  std::shared_ptr<const Picture> build();

  Identify identify_;
  Listener& listener_;
  int listsPending_ = 0;
  bool synced_ = false;

  std::string defaultSink_;
  std::string lastDefault_;  // the last default sink that was not a mute sink
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, Client> clients_;
  std::map<std::uint32_t, SinkInput> sinkInputs_;
  std::map<pid_t, Known> known_;
  std::shared_ptr<const Picture> picture_;

  // Published on the loop's thread, read on any. A plain lock: libstdc++'s
  // std::atomic<std::shared_ptr> ends a load with a relaxed unlock, which leaves the
  // load's read unordered with the next store.
  mutable std::mutex stateMutex_;
  std::shared_ptr<const SoundServer::State> state_;
};

}  // namespace tandel
