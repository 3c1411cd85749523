#include "audio/TapCapture.h"

#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/AudioObjectAccess.h"
#include "audio/AudioStreamBasicDescription.h"
#include "audio/CoreAudioError.h"
#include "audio/TapDescription.h"
#include "base/SerialQueue.h"

namespace tandel {

namespace {

constexpr std::uint32_t kSampleBytes = sizeof(float);

// A fresh random UUID in its standard form with upper-case digits.
std::string newUUID() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

// The shortest decimal that reads back as `value`, with at least one digit after the point.
std::string decimal(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe(const AudioStreamBasicDescription& d) {
  return "AudioStreamBasicDescription(mSampleRate: " + decimal(d.mSampleRate) +
         ", mFormatID: " + std::to_string(d.mFormatID) +
         ", mFormatFlags: " + std::to_string(d.mFormatFlags) +
         ", mBytesPerPacket: " + std::to_string(d.mBytesPerPacket) +
         ", mFramesPerPacket: " + std::to_string(d.mFramesPerPacket) +
         ", mBytesPerFrame: " + std::to_string(d.mBytesPerFrame) +
         ", mChannelsPerFrame: " + std::to_string(d.mChannelsPerFrame) +
         ", mBitsPerChannel: " + std::to_string(d.mBitsPerChannel) +
         ", mReserved: " + std::to_string(d.mReserved) + ")";
}

// Copies `Out` samples of every input frame of `stride` samples. A fixed size lets each
// frame's copy compile to plain loads and stores instead of a library call.
template <std::size_t Out>
void pickFrames(const std::uint8_t* from, std::size_t stride, std::uint8_t* to, std::size_t frames) {
  for (std::size_t j = 0; j < frames; ++j) {
    std::memcpy(to, from, Out * kSampleBytes);
    from += stride * kSampleBytes;
    to += Out * kSampleBytes;
  }
}

// Writes `frames` samples of one channel into every `Out`th sample of the chunk.
template <std::size_t Out>
void spreadChannel(const std::uint8_t* from, std::uint8_t* to, std::size_t frames) {
  for (std::size_t j = 0; j < frames; ++j)
    std::memcpy(to + j * Out * kSampleBytes, from + j * kSampleBytes, kSampleBytes);
}

void check(OSStatus status, const char* step) {
  if (status != 0) throw CoreAudioError(step, status);
}

}  // namespace

const char* TapCapture::NotPlayingError::what() const noexcept {
  return "None of the processes outputs audio to a device";
}

TapCapture::TapCapture(AudioHardware& hardware)
    : hardware_(hardware), queue_(std::make_unique<SerialQueue>("tandel.capture")) {}

TapCapture::~TapCapture() {
  stop();
  // The last owner can be the IO callback itself, running on the capture queue; a
  // thread cannot join itself, so the queue is then ended from another thread once
  // this task returns.
  if (queue_->isCurrent()) std::thread([queue = std::move(queue_)] {}).detach();
}

std::optional<AudioObjectID> TapCapture::outputDevice(AudioHardware& hardware,
                                                      const std::vector<AudioObjectID>& processObjects) {
  for (AudioObjectID process : processObjects) {
    try {
      const std::vector<std::uint32_t> devices =
          readArray(hardware, process, audio::kProcessDevices, audio::kScopeOutput, 0);
      if (!devices.empty()) return devices.front();
    } catch (const CoreAudioError&) {
      // Unreadable: try the next process.
    }
  }
  return std::nullopt;
}

TapCapture::Format TapCapture::startInternal(std::optional<std::vector<AudioObjectID>> processObjects,
                                             bool muteApp, int firstChannel) {
  // 1. The device and what the tap records.
  TapDescription description;
  AudioObjectID device = 0;
  if (processObjects) {
    const std::optional<AudioObjectID> found = outputDevice(hardware_, *processObjects);
    if (!found) throw NotPlayingError();
    device = *found;
    description.processes = *processObjects;
    description.excludesProcesses = false;
  } else {
    device = readProperty<std::uint32_t>(hardware_, audio::kSystemObject, audio::kDefaultOutputDevice,
                                         audio::kScopeGlobal, 0);
    description.excludesProcesses = true;  // every process but none
  }
  const std::string deviceUID = readString(hardware_, device, audio::kDeviceUID);
  description.deviceUID = deviceUID;
  description.stream = 0;

  // 2. Identity and muting; muting applies to an application's processes only.
  description.uuid = newUUID();
  description.name = "Tandel capture";
  description.isPrivate = true;
  description.muteBehavior = processObjects && muteApp ? audio::kTapMutedWhenTapped : audio::kTapUnmuted;

  // 3.-5. The tap, its UID and its stream format.
  check(hardware_.createProcessTap(description, tapID_), "Creating the process tap");
  const std::string tapUID = readString(hardware_, tapID_, audio::kTapUID);
  AudioStreamBasicDescription tapFormat{};
  std::uint32_t size = sizeof tapFormat;
  const OSStatus formatStatus = hardware_.getPropertyData(
      tapID_, PropertyAddress{audio::kTapFormat, audio::kScopeGlobal, audio::kElementMain}, size,
      &tapFormat);
  if (formatStatus != 0)
    throw CoreAudioError("Reading property " + fourCC(audio::kTapFormat), formatStatus);

  // 6. The device's name, with a fallback.
  std::string deviceName;
  try {
    deviceName = readString(hardware_, device, audio::kObjectName);
  } catch (const CoreAudioError&) {
    deviceName = "output device";
  }

  // 7.-8. The private aggregate device: the output device as clock, the tap as input.
  boost::json::object aggregate;
  aggregate["name"] = "Tandel Capture";
  aggregate["uid"] = "tandel-" + newUUID();
  aggregate["master"] = deviceUID;
  aggregate["private"] = true;
  aggregate["stacked"] = false;
  aggregate["tapautostart"] = true;
  aggregate["subdevices"] = boost::json::array{boost::json::object{{"uid", deviceUID}}};
  aggregate["taps"] = boost::json::array{boost::json::object{{"drift", false}, {"uid", tapUID}}};
  check(hardware_.createAggregateDevice(aggregate, aggregateID_), "Creating the capture device");

  // 9. The rate: the device's nominal rate, else the tap's own.
  double sampleRate = 0;
  try {
    sampleRate = readProperty<double>(hardware_, aggregateID_, audio::kNominalSampleRate,
                                      audio::kScopeGlobal, 0.0);
  } catch (const CoreAudioError&) {
    sampleRate = 0;
  }
  if (!(sampleRate > 0)) sampleRate = tapFormat.mSampleRate;

  // 10. Only 32-bit float samples with channels can be sent.
  if (tapFormat.mBitsPerChannel != 32 || tapFormat.mChannelsPerFrame == 0 ||
      (tapFormat.mFormatFlags & audio::kFormatFlagIsFloat) == 0)
    throw CoreAudioError("Unexpected tap format " + describe(tapFormat), -1);

  // 11. The channel plan.
  const int tapChannels = int(std::min<std::uint32_t>(tapFormat.mChannelsPerFrame, INT32_MAX));
  const bool nonInterleaved = (tapFormat.mFormatFlags & audio::kFormatFlagIsNonInterleaved) != 0;
  const int outChannels = std::min(tapChannels, 2);
  const int first = std::max(std::min(firstChannel, tapChannels - outChannels), 0);

  // 12.-13. The IO callback, holding the capture weakly and the plan by value.
  AudioHardware::IOBlock block = [weak = weak_from_this(), tapChannels, nonInterleaved, first,
                                  outChannels](AudioBufferList input) {
    if (const std::shared_ptr<TapCapture> self = weak.lock())
      self->handle(input, tapChannels, nonInterleaved, first, outChannels);
  };
  AudioHardware::IOProcID procID = 0;
  check(hardware_.createIOProcID(aggregateID_, *queue_, std::move(block), procID),
        "Creating the audio callback");
  ioProcID_ = procID;
  check(hardware_.deviceStart(aggregateID_, *ioProcID_), "Starting capture");

  // 14.
  format_ = Format{sampleRate, outChannels, deviceName, tapChannels, first, true, device};
  return *format_;
}

void TapCapture::stop() {
  if (aggregateID_ != 0) {
    if (ioProcID_) {
      hardware_.deviceStop(aggregateID_, *ioProcID_);
      hardware_.destroyIOProcID(aggregateID_, *ioProcID_);
    }
    hardware_.destroyAggregateDevice(aggregateID_);
  }
  if (tapID_ != 0) hardware_.destroyProcessTap(tapID_);
  tapID_ = 0;
  aggregateID_ = 0;
  ioProcID_.reset();
  format_.reset();
}

void TapCapture::handle(AudioBufferList input, int tapChannels, bool nonInterleaved, int first,
                        int outChannels) const {
  // The plan comes from startInternal; one outside it would select buffers or samples
  // that are not there.
  if (!onAudio || outChannels < 1 || first < 0 || first > tapChannels - outChannels) return;
  const std::size_t out = std::size_t(outChannels);

  if (nonInterleaved) {
    // The tap's buffers are the last `tapChannels` of the list, one channel each.
    if (input.size() < std::size_t(tapChannels)) return;
    const std::size_t base = input.size() - std::size_t(tapChannels);
    const std::size_t frames = input[base].mDataByteSize / kSampleBytes;
    if (frames == 0) return;
    Chunk chunk(frames * out * kSampleBytes);  // zero: silence where a buffer has no data
    for (std::size_t c = 0; c < out; ++c) {
      const AudioBuffer& buffer = input[base + std::size_t(first) + c];
      if (!buffer.mData) continue;
      // A buffer shorter than the first one gives silence after its last sample.
      const std::size_t available = std::min<std::size_t>(frames, buffer.mDataByteSize / kSampleBytes);
      const auto* source = static_cast<const std::uint8_t*>(buffer.mData);
      std::uint8_t* target = chunk.data() + c * kSampleBytes;
      if (out == 2)
        spreadChannel<2>(source, target, available);
      else
        spreadChannel<1>(source, target, available);
    }
    onAudio(std::move(chunk));
    return;
  }

  // Interleaved: the list's last buffer holds all of the tap's channels.
  if (input.empty()) return;
  const AudioBuffer& buffer = input.back();
  if (!buffer.mData || buffer.mDataByteSize == 0 || buffer.mNumberChannels != std::uint32_t(tapChannels))
    return;
  const auto* source = static_cast<const std::uint8_t*>(buffer.mData);
  if (tapChannels == outChannels) {
    onAudio(Chunk(source, source + buffer.mDataByteSize));
    return;
  }
  const std::size_t in = std::size_t(tapChannels);
  const std::size_t frames = buffer.mDataByteSize / kSampleBytes / in;
  Chunk chunk(frames * out * kSampleBytes);
  const std::uint8_t* from = source + std::size_t(first) * kSampleBytes;
  std::uint8_t* to = chunk.data();
  if (out == 2)
    pickFrames<2>(from, in, to, frames);
  else
    pickFrames<1>(from, in, to, frames);
  onAudio(std::move(chunk));
}

}  // namespace tandel
