#include "platform/pulse/CaptureFeed.h"

namespace tandel {

namespace {
// A stream that lags the others by more than this many cycles is not waited for.
// Paused and silent streams still deliver (silence), so only a stream that is
// going away lags that far.
constexpr std::size_t kStallCycles = 10;
// At most this many cycles queue up per stream (one second at 100 cycles a second).
constexpr std::size_t kMaxQueuedCycles = 100;
}  // namespace

CaptureFeed::CaptureFeed(int channels, std::size_t cycleFrames, AudioHardware::IOBlock block,
                         LatencyProbe probe)
    : mixer_(channels, cycleFrames, kStallCycles * cycleFrames, kMaxQueuedCycles * cycleFrames),
      block_(std::move(block)),
      probe_(std::move(probe)) {}

void CaptureFeed::deliver(int key, const std::vector<float>& samples, std::size_t frames,
                          Clock::time_point arrival) {
  mixer_.push(key, samples.empty() ? nullptr : samples.data(), frames);
  while (mixer_.pop(cycle_)) {
    if (!enabled.load(std::memory_order_acquire)) return;
    const AudioBuffer buffer{std::uint32_t(mixer_.channels()),
                             std::uint32_t(cycle_.size() * sizeof(float)), cycle_.data()};
    block_(AudioBufferList(&buffer, 1));
    if (probe_) probe_(std::chrono::duration<double>(Clock::now() - arrival).count());
  }
}

}  // namespace tandel
