#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioHardware.h"
#include "audio/AudioStreamBasicDescription.h"

namespace tandel::test {

// An audio system in memory behind the AudioHardware seam: processes, output
// devices, process taps, private aggregate devices and IO callbacks, with an IO
// clock that the test drives and failures that it injects.
//
// Thread use mirrors the real one: property reads, creation and destruction from
// any thread (the main thread in the program), IO cycles posted onto the queue given
// at registration. Every member is safe to call from any thread, except that
// deliverCycles must not be called from a capture queue (it waits for that queue).
//
// Samples are deterministic: channel c of frame f of a registration's IO cycles is
// sample(f, c), f counted from that registration's start, so a test can tell
// exactly which input sample landed where.
class SimulatedAudioSystem : public AudioHardware {
 public:
  enum class Call {
    getPropertyDataSize,
    getPropertyData,
    getStringProperty,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    destroyIOProcID,
    deviceStart,
    deviceStop,
  };

  // The stream format of the taps created from now on.
  enum class TapFormat { float32Interleaved, float32NonInterleaved, int16Interleaved };

  // Statuses the simulation returns for calls it cannot serve.
  static constexpr OSStatus kBadObject = OSStatus(code("!obj"));
  static constexpr OSStatus kUnknownProperty = OSStatus(code("who?"));
  static constexpr OSStatus kBadPropertySize = OSStatus(code("!siz"));
  static constexpr OSStatus kBadDevice = OSStatus(code("!dev"));
  static constexpr OSStatus kIllegalOperation = OSStatus(code("nope"));

  struct Process {
    AudioObjectID object = 0;
    pid_t pid = 0;
    std::optional<std::string> bundleID;  // none: the null string
    bool playing = false;
    std::vector<AudioObjectID> devices;   // output devices
  };
  struct Device {
    AudioObjectID object = 0;
    std::string uid;
    std::optional<std::string> name;  // none: the null string
    double nominalRate = 48000;
    int channels = 2;
  };
  struct Tap {
    AudioObjectID object = 0;
    TapDescription description;
    std::string uid;
    AudioObjectID device = 0;
    AudioStreamBasicDescription format;
  };
  struct Aggregate {
    AudioObjectID object = 0;
    boost::json::object description;
    AudioObjectID masterDevice = 0;
    AudioObjectID tap = 0;
  };
  struct IOProc {
    IOProcID id = 0;
    AudioObjectID device = 0;
    std::string queueName;
    bool running = false;
  };
  struct CallRecord {
    Call call;
    AudioObjectID object = 0;
    std::uint32_t selector = 0;  // property calls only
  };
  // Makes matching calls fail with `status` and no effect. selector and object 0
  // match any; `times` -1 fails every matching call, else that many.
  struct Failure {
    Call call;
    OSStatus status = 0;
    std::uint32_t selector = 0;
    AudioObjectID object = 0;
    int times = -1;
  };

  SimulatedAudioSystem();
  ~SimulatedAudioSystem() override;  // stops ticking

  // The value of channel `channel` in frame `frame` (exact in 32-bit float; never 0).
  static float sample(std::uint64_t frame, int channel);
  // The value of the extra input streams that precede the tap in an aggregate device.
  static constexpr float kLeadingSample = -1.0f;

  // --- The world, changeable at any time ------------------------------------------
  AudioObjectID addProcess(pid_t pid, std::optional<std::string> bundleID, bool playing = false,
                           std::vector<AudioObjectID> devices = {});
  void removeProcess(AudioObjectID process);
  void setPlaying(AudioObjectID process, bool playing);
  void setProcessDevices(AudioObjectID process, std::vector<AudioObjectID> devices);
  void setBundleID(AudioObjectID process, std::optional<std::string> bundleID);

  // The first device added becomes the default output device.
  AudioObjectID addDevice(std::string uid, std::optional<std::string> name, double nominalRate = 48000,
                          int channels = 2);
  void removeDevice(AudioObjectID device);
  void setDefaultOutputDevice(AudioObjectID device);  // 0: none
  void setDeviceName(AudioObjectID device, std::optional<std::string> name);
  void setNominalRate(AudioObjectID device, double rate);
  void setChannels(AudioObjectID device, int channels);  // for taps created afterwards

  void setTapFormat(TapFormat format);
  // The nominal rate that aggregate devices report (none: their master's).
  void setAggregateNominalRate(std::optional<double> rate);
  // Input streams of an aggregate device before the tap's, one 2-channel buffer each.
  void setLeadingInputBuffers(int count);

  // Replaces what a property read returns: `bytes` for data reads, and for sizing
  // `reportedSize` if given (a property that shrinks between sizing and reading).
  void setRawProperty(AudioObjectID object, PropertyAddress address, std::vector<std::uint8_t> bytes,
                      std::optional<std::uint32_t> reportedSize = std::nullopt);
  void setRawString(AudioObjectID object, std::uint32_t selector, std::optional<std::string> value);

  void injectFailure(Failure failure);
  void clearFailures();

  // --- The IO clock --------------------------------------------------------------
  // Posts `cycles` IO cycles of `frames` frames to every started registration and
  // waits until they have run (at most 10 seconds).
  void deliverCycles(int cycles, std::uint32_t frames = 512);
  // Posts one cycle every `period` from a thread of its own, without waiting.
  void startTicking(std::chrono::milliseconds period = std::chrono::milliseconds(10),
                    std::uint32_t frames = 480);
  void stopTicking();

  // --- What exists and what was called ------------------------------------------
  std::vector<Process> processList() const;
  std::vector<Device> devices() const;
  std::vector<Tap> taps() const;
  std::vector<Aggregate> aggregates() const;
  std::vector<IOProc> ioProcs() const;
  // Whether any tap, aggregate device or IO registration exists.
  bool hasCaptureObjects() const;
  std::vector<CallRecord> calls() const;
  std::size_t callCount(Call call) const;
  void clearCalls();

  // --- AudioHardware ---------------------------------------------------------------
  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t& size,
                           void* data) override;
  OSStatus getStringProperty(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override;
  OSStatus destroyProcessTap(AudioObjectID tapID) override;
  OSStatus createAggregateDevice(const boost::json::object& description, AudioObjectID& deviceID) override;
  OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus createIOProcID(AudioObjectID device, SerialQueue& queue, IOBlock block,
                          IOProcID& procID) override;
  OSStatus destroyIOProcID(AudioObjectID device, IOProcID procID) override;
  OSStatus deviceStart(AudioObjectID device, IOProcID procID) override;
  OSStatus deviceStop(AudioObjectID device, IOProcID procID) override;

 private:
  struct Registration {
    IOProc info;
    SerialQueue* queue = nullptr;
    IOBlock block;
    std::uint64_t nextFrame = 0;
  };
  struct RawProperty {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> reportedSize;
  };
  struct RawKey {
    AudioObjectID object;
    std::uint32_t selector;
    std::uint32_t scope;
    auto operator<=>(const RawKey&) const = default;
  };
  // Counts cycles in flight so deliverCycles can wait for them.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
  };

  // All with mutex_ held.
  bool shouldFail(Call call, AudioObjectID object, std::uint32_t selector, OSStatus& status);
  bool valueOf(AudioObjectID object, const PropertyAddress& address, std::vector<std::uint8_t>& bytes,
               bool& isArray, OSStatus& status) const;
  const Device* findDevice(AudioObjectID object) const;
  const Device* deviceWithUID(const std::string& uid) const;
  AudioObjectID aggregateWithUID(const std::string& uid) const;
  AudioObjectID tapWithUID(const std::string& uid) const;
  AudioStreamBasicDescription tapFormatFor(const Device& device) const;
  void postCycles(int cycles, std::uint32_t frames, const std::shared_ptr<Pending>& pending);

  mutable std::mutex mutex_;
  AudioObjectID nextObject_ = 100;
  IOProcID nextProc_ = 1;
  std::vector<Process> processes_;
  std::vector<Device> devices_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<IOProcID, Registration> registrations_;
  AudioObjectID defaultOutput_ = 0;
  TapFormat tapFormat_ = TapFormat::float32Interleaved;
  std::optional<double> aggregateRate_;
  int leadingBuffers_ = 0;
  std::map<RawKey, RawProperty> rawProperties_;
  std::map<std::pair<AudioObjectID, std::uint32_t>, std::optional<std::string>> rawStrings_;
  std::vector<Failure> failures_;
  std::vector<CallRecord> calls_;

  std::mutex tickMutex_;
  std::condition_variable tickWake_;
  bool ticking_ = false;
  std::thread ticker_;
};

}  // namespace tandel::test
