#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioHardware.h"
#include "audio/AudioStreamBasicDescription.h"
#include "platform/pulse/ServerMirror.h"
#include "platform/pulse/SoundServerState.h"

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/thread-mainloop.h>

namespace tandel {

class CaptureFeed;
class TapRecorder;

// The audio hardware on a PulseAudio sound server (also PipeWire's, through
// pipewire-pulse), through libpulse's threaded main loop on the thread
// "tandel.pulse".
//
// Objects: the system (1); one process object per client process, by pid; one
// device per sink, by name, its UID the sink's name, its name the description;
// taps and private aggregate devices of this program. Properties are read from a
// mirror of the server that subscription events keep current, so a read never
// waits for the server. A running IO callback records the tapped playback streams
// (or the device's monitor for all system audio) and hands cycles of 1/100 second
// to the block on the registered queue. A muting tap moves the tapped streams to a
// private null sink while it runs.
//
// The connection is made by the constructor and made again, every
// `reconnectSeconds`, whenever it is lost; while there is none, reads of the
// system, processes and devices fail with pulse::kNoServer. Running taps resume
// when it is back. Each new connection first removes the null sinks that a copy
// of this program left behind when it was killed, moving their streams home.
//
// The calls of the AudioHardware interface are made on one thread (the main
// thread). The destructor undoes every tap, moved stream and null sink.
class PulseAudioHardware : public AudioHardware {
 public:
  struct Options {
    // The server to use; empty for the default (PULSE_SERVER, then the session's).
    std::string server;
    // The desktop application ID of a pid, if it has one: the first choice for a
    // process's bundle ID. Called on the calling thread of the property read.
    std::function<std::optional<std::string>(pid_t)> applicationID;
    double reconnectSeconds = 1.0;
    // How long a start or a stop waits for the server's answers.
    double answerSeconds = 5.0;
    // For measurements: seconds from a delivery of the server to the return of the
    // IO block it completed; called on the capture queue.
    std::function<void(double seconds)> latencyProbe;
  };

  PulseAudioHardware();
  explicit PulseAudioHardware(Options options);
  ~PulseAudioHardware() override;

  PulseAudioHardware(const PulseAudioHardware&) = delete;
  PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

  // Whether the mirror is synchronised with a connected server. Any thread.
  bool connected() const;
  // The name that the sound-server client of a pid gives (application.name), if it
  // is connected. Any thread.
  std::optional<std::string> applicationName(pid_t pid) const;
  // The present picture of the server. Any thread.
  std::shared_ptr<const SoundServerState> state() const;

  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                           std::uint32_t& size, void* data) override;
  OSStatus getStringProperty(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) override;

  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override;
  OSStatus destroyProcessTap(AudioObjectID tapID) override;
  OSStatus createAggregateDevice(const boost::json::object& description,
                                 AudioObjectID& deviceID) override;
  OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus createIOProcID(AudioObjectID device, SerialQueue& queue, IOBlock block,
                          IOProcID& procID) override;
  OSStatus destroyIOProcID(AudioObjectID device, IOProcID procID) override;
  OSStatus deviceStart(AudioObjectID device, IOProcID procID) override;
  OSStatus deviceStop(AudioObjectID device, IOProcID procID) override;

 private:
  struct Value;
  struct Tap {
    std::string uid;
    std::string name;
    std::vector<pid_t> pids;
    bool allAudio = false;
    bool mute = false;
    std::string device;  // sink name
    AudioStreamBasicDescription format{};
    pa_channel_map map{};
  };
  struct Aggregate {
    std::string name;
    std::string uid;
    std::string master;
    AudioObjectID tap = 0;
  };
  struct Registration {
    AudioObjectID device = 0;
    SerialQueue* queue = nullptr;
    IOBlock block;
    std::shared_ptr<CaptureFeed> feed;
    TapRecorder* recorder = nullptr;  // while started; owned by recorders_
  };

  // Sound server thread (or with the main loop's lock held).
  void connect();
  void scheduleReconnect();
  void dropContext();
  void connectionLost();
  void querySink(std::uint32_t index);
  void queryClient(std::uint32_t index);
  void queryStream(std::uint32_t index);
  void queryServer();
  void listed();
  void publish();
  void removeLeftovers(const SoundServerState& state);
  void retire(TapRecorder* recorder);
  void pruneRetired();
  bool waitLocked(const std::function<bool()>& done, double seconds);

  static void onContextState(pa_context* context, void* userdata);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* userdata);
  static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                               void* userdata);

  // Main thread.
  OSStatus lookup(AudioObjectID object, const PropertyAddress& address, Value& value);
  void stopRegistration(Registration& registration);

  Options options_;
  pa_threaded_mainloop* loop_ = nullptr;
  std::atomic<AudioObjectID> nextID_{2};

  // Sound server thread.
  pa_context* context_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  ServerMirror mirror_;
  int listsPending_ = 0;
  bool synced_ = false;
  bool everConnected_ = false;
  bool lossReported_ = false;
  bool closing_ = false;
  std::vector<std::unique_ptr<TapRecorder>> recorders_;  // started taps
  std::vector<std::unique_ptr<TapRecorder>> retired_;    // stopped, answers still due
  std::uint32_t muteSinkSerial_ = 0;
  std::string defaultSink_;  // the last default sink that was not a mute sink

  std::atomic<std::shared_ptr<const SoundServerState>> state_;

  // Main thread.
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<IOProcID, Registration> registrations_;
  IOProcID nextProcID_ = 1;
};

}  // namespace tandel
