#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioBuffer.h"
#include "audio/AudioCodes.h"
#include "audio/AudioHardware.h"

namespace tandel {

class SerialQueue;

// The capture engine: a process tap of some processes (or of all system audio), a
// private aggregate device whose input carries the tap, and an IO callback on the
// "tandel.capture" queue that turns every IO cycle into one audio chunk.
//
// Owned through a std::shared_ptr (the IO callback holds it weakly). startInternal,
// stop and outputDevice run on the main thread; the callback and onAudio run on the
// capture queue.
class TapCapture : public std::enable_shared_from_this<TapCapture> {
 public:
  // Interleaved 32-bit float samples of one IO cycle.
  using Chunk = std::vector<std::uint8_t>;
  using AudioCallback = std::function<void(Chunk chunk)>;

  // What a started capture delivers.
  struct Format {
    double sampleRate = 0;       // sample frames per second of the chunks
    int channels = 0;            // channels per sample frame of the chunks: min(deviceChannels, 2)
    std::string deviceName;      // the tapped output device, or "output device"
    int deviceChannels = 0;      // channels per sample frame of the tap
    int firstChannel = 0;        // first tap channel sent, from 0
    bool exact = false;          // true in every format that startInternal returns
    AudioObjectID deviceID = 0;  // the tapped output device

    bool operator==(const Format&) const = default;
  };

  // None of the given processes outputs to a device now.
  class NotPlayingError : public std::exception {
   public:
    const char* what() const noexcept override;
  };

  explicit TapCapture(AudioHardware& hardware);
  ~TapCapture();  // stop()

  TapCapture(const TapCapture&) = delete;
  TapCapture& operator=(const TapCapture&) = delete;

  // Receives every audio chunk, on the capture queue. Set once before the first start.
  AudioCallback onAudio;

  // Starts a capture of `processObjects` (none: all system audio). Call only when
  // idle. Throws NotPlayingError or CoreAudioError; what it created before a failure
  // stays until stop().
  Format startInternal(std::optional<std::vector<AudioObjectID>> processObjects, bool muteApp,
                       int firstChannel);
  // Ends whatever runs, back to idle. Makes no audio call when idle.
  void stop();

  // The running capture's format; none when idle or half-built.
  const std::optional<Format>& format() const { return format_; }
  AudioObjectID tapID() const { return tapID_; }
  AudioObjectID aggregateID() const { return aggregateID_; }
  const std::optional<AudioHardware::IOProcID>& ioProcID() const { return ioProcID_; }

  // The first output device of the first of `processObjects` that has one.
  static std::optional<AudioObjectID> outputDevice(AudioHardware& hardware,
                                                   const std::vector<AudioObjectID>& processObjects);

  // One IO cycle: picks the tap's buffers (the last ones of `input`), keeps
  // `outChannels` channels from `first`, and hands onAudio one interleaved chunk.
  // Reads `input` only during the call; never fails.
  void handle(AudioBufferList input, int tapChannels, bool nonInterleaved, int first,
              int outChannels) const;

 private:
  AudioHardware& hardware_;
  AudioObjectID tapID_ = 0;
  AudioObjectID aggregateID_ = 0;
  std::optional<AudioHardware::IOProcID> ioProcID_;
  std::optional<Format> format_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tandel
