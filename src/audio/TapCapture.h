#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/SoundServer.h"

namespace tandel {

// The capture engine: records the playback streams of some processes on their
// output device (or everything the default output device plays), and hands on what
// each cycle of the sound server delivers, in the chosen channels, as one batch of
// chunks: one chunk per 1/100 second, each of which becomes one binary message.
//
// Owned through a std::shared_ptr (the sound server's handlers hold it weakly).
// start, stop and outputDevice run on the main thread; handle and onAudio
// run where the sound server delivers cycles, onEvent on the sound server's thread
// (see SoundServer::CycleHandler: the two may differ).
class TapCapture : public std::enable_shared_from_this<TapCapture> {
 public:
  // Interleaved 32-bit float samples of one or more cycles, back to back, immutable
  // once handed out.
  using Batch = std::shared_ptr<const std::vector<std::uint8_t>>;
  // `batch` holds `cycles` cycles of equal size.
  using AudioCallback = std::function<void(Batch batch, std::size_t cycles)>;
  // What happened to the capture numbered `capture` (see starts()).
  using EventCallback =
      std::function<void(SoundServer::CaptureEvent event, const std::string& reason, std::uint64_t capture)>;

  // What a started capture delivers.
  struct Format {
    double sampleRate = 0;      // sample frames per second of the batches
    int channels = 0;           // channels per sample frame of the batches: min(deviceChannels, 2)
    std::string deviceName;     // the recorded output device, or "output device"
    int deviceChannels = 0;     // channels per sample frame of the device
    int firstChannel = 0;       // first device channel sent, from 0
    std::uint32_t deviceID = 0; // the recorded output device (the sound server's sink id)

    bool operator==(const Format&) const = default;
  };

  // None of the given processes plays to an output device now.
  class NotPlayingError : public std::exception {
   public:
    const char* what() const noexcept override;
  };

  explicit TapCapture(SoundServer& server);
  ~TapCapture();  // stop()

  TapCapture(const TapCapture&) = delete;
  TapCapture& operator=(const TapCapture&) = delete;

  // Receive every audio batch, and what happens to a running capture, on the sound
  // server's threads (see above). Set once before the first start.
  AudioCallback onAudio;
  EventCallback onEvent;

  // Starts a capture of the playback streams of `processObjects` (none: all system
  // audio but the streams of `excludedProcesses` and of every process of the
  // applications `excludedApps`, also those that start later), muting them on their
  // device when `muteApp` is set. Call only when idle. Throws NotPlayingError, or
  // CaptureError with the user's words.
  Format start(std::optional<std::vector<pid_t>> processObjects, bool muteApp, int firstChannel,
               std::vector<pid_t> excludedProcesses = {}, std::vector<std::string> excludedApps = {});
  // Ends whatever runs, back to idle; no batch is delivered after it returns.
  void stop();

  // The running capture's format; none when idle.
  const std::optional<Format>& format() const { return format_; }
  // How many starts were attempted: the number of the last capture, which tells its
  // events from those of earlier ones still on their way.
  std::uint64_t starts() const { return starts_; }

  // The first output device of the first of `processObjects` that plays to one.
  static std::optional<std::uint32_t> outputDevice(const SoundServer::State& state,
                                                   const std::vector<pid_t>& processObjects);

  // Whole cycles of `cycleFrames` frames each (any other length counts as one
  // cycle): keeps `outChannels` of the `deviceChannels` interleaved channels of
  // `samples`, from `first`, and hands onAudio one batch of them all. Reads
  // `samples` only during the call; never fails. Allocates nothing once warmed up,
  // while the batches' receivers let go of them in time (see pool_).
  void handle(const float* samples, std::size_t frames, std::size_t cycleFrames, int deviceChannels, int first,
              int outChannels) const;

 private:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
  static constexpr std::size_t kPooledBatches = 8;
  // One pooled batch: its bytes, room for the shared count of the batch made of
  // them, and whether that batch is out.
  struct Slot;

  // A pooled buffer of `bytes` bytes that nobody else holds, or a new one when all
  // are held.
  Buffer freeBuffer(std::size_t bytes) const;

  SoundServer& server_;
  std::unique_ptr<SoundServer::Capture> running_;
  std::optional<Format> format_;
  std::uint64_t starts_ = 0;
  // The batches handed out, reused once every receiver has let go, so that the
  // delivering thread (real-time on PipeWire) neither allocates nor takes the
  // allocator's locks. Delivering thread only; cleared by stop(), after which no
  // cycle is delivered. A batch still held keeps its slot.
  mutable std::array<std::shared_ptr<Slot>, kPooledBatches> pool_;
};

}  // namespace tandel
