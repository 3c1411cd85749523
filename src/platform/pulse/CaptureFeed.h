#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "audio/AudioHardware.h"
#include "platform/pulse/StreamMixer.h"

namespace tandel {

// The capture queue's end of one running tap: the record streams' samples arrive
// here in posted tasks, are summed into IO cycles of a fixed size, and each cycle
// goes to the registered IO block as one interleaved buffer. Used on the capture
// queue only, except `enabled`, which the sound server's thread and the main thread
// clear when the tap stops.
class CaptureFeed {
 public:
  using Clock = std::chrono::steady_clock;
  // Seconds from the delivery that completed a cycle to the IO block's return.
  using LatencyProbe = std::function<void(double seconds)>;

  CaptureFeed(int channels, std::size_t cycleFrames, AudioHardware::IOBlock block,
              LatencyProbe probe);

  void add(int key, bool joinsRunningMix) { mixer_.add(key, joinsRunningMix); }
  void remove(int key) { mixer_.remove(key); }
  // One delivery of a record stream: interleaved samples, or `frames` of silence
  // when `samples` is empty.
  void deliver(int key, const std::vector<float>& samples, std::size_t frames, Clock::time_point arrival);

  std::atomic<bool> enabled{true};

 private:
  StreamMixer mixer_;
  AudioHardware::IOBlock block_;
  LatencyProbe probe_;
  std::vector<float> cycle_;
};

}  // namespace tandel
