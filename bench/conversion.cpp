// Cost of one IO cycle's conversion into an audio chunk, beside memcpy of the same
// number of output bytes into a buffer that already exists. The conversion's figure
// includes the allocation of the chunk it hands over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/AudioHardware.h"
#include "audio/TapCapture.h"

namespace {

using namespace tandel;

// The conversion makes no audio-system call; every call here fails.
class NoHardware : public AudioHardware {
 public:
  // Every override returns this and leaves its output parameters unwritten, so a caller may read
  // them only after checking the status.
  static constexpr OSStatus kFail = -1;
  OSStatus getPropertyDataSize(AudioObjectID, const PropertyAddress&, std::uint32_t&) override { return kFail; }
  OSStatus getPropertyData(AudioObjectID, const PropertyAddress&, std::uint32_t&, void*) override { return kFail; }
  OSStatus getStringProperty(AudioObjectID, const PropertyAddress&, std::optional<std::string>&) override {
    return kFail;
  }
  OSStatus createProcessTap(const TapDescription&, AudioObjectID&) override { return kFail; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kFail; }
  OSStatus createAggregateDevice(const boost::json::object&, AudioObjectID&) override { return kFail; }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kFail; }
  OSStatus createIOProcID(AudioObjectID, SerialQueue&, IOBlock, IOProcID&) override { return kFail; }
  OSStatus destroyIOProcID(AudioObjectID, IOProcID) override { return kFail; }
  OSStatus deviceStart(AudioObjectID, IOProcID) override { return kFail; }
  OSStatus deviceStop(AudioObjectID, IOProcID) override { return kFail; }
};

// The buffers point into the heap blocks of `storage`, so both must live together. Moving an Input
// keeps those blocks in place; a copy's buffers would still point into the original's storage.
struct Input {
  std::vector<std::vector<float>> storage;
  std::vector<AudioBuffer> buffers;
};

// Interleaved input is one buffer holding all channels, non-interleaved is one mono buffer per
// channel. For 480 frames of 6 channels that is one buffer of 2880 floats (11520 bytes), or six of
// 480 floats (1920 bytes each).
Input makeInput(std::size_t frames, int channels, bool nonInterleaved) {
  Input input;
  const int bufferCount = nonInterleaved ? channels : 1;
  const std::size_t perBuffer = nonInterleaved ? frames : frames * std::size_t(channels);
  for (int b = 0; b < bufferCount; ++b) {
    std::vector<float> values(perBuffer);
    // A ramp that repeats every 1000 samples, raised by the buffer's index: buffer 2 runs from 2.0
    // to about 2.999.
    for (std::size_t i = 0; i < perBuffer; ++i) values[i] = float(i % 1000) * 0.001f + float(b);
    input.storage.push_back(std::move(values));
  }
  for (const auto& values : input.storage)
    input.buffers.push_back({nonInterleaved ? 1u : std::uint32_t(channels),
                             std::uint32_t(values.size() * sizeof(float)), values.data()});
  return input;
}

// The input, the capture and its callback are set up before the timed loop; building the
// AudioBufferList is inside it and counts towards the figure.
void convert(benchmark::State& state, int tapChannels, bool nonInterleaved, int first) {
  const std::size_t frames = std::size_t(state.range(0));
  const int outChannels = std::min(tapChannels, 2);
  const Input input = makeInput(frames, tapChannels, nonInterleaved);
  NoHardware hardware;
  auto capture = std::make_shared<TapCapture>(hardware);
  std::size_t delivered = 0;
  // Adds up what is really handed over, so the throughput is in output bytes even when the input
  // has six channels.
  capture->onAudio = [&delivered](TapCapture::Chunk chunk) {
    benchmark::DoNotOptimize(chunk.data());
    delivered += chunk.size();
  };
  for (auto _ : state) {
    capture->handle(AudioBufferList(input.buffers), tapChannels, nonInterleaved, first, outChannels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(delivered));
}

void BM_StereoInterleavedCopy(benchmark::State& state) { convert(state, 2, false, 0); }
void BM_SixToTwoInterleaved(benchmark::State& state) { convert(state, 6, false, 2); }
// Same sample count and channel arguments as the interleaved six-channel case, so the two differ
// only in layout.
void BM_SixToTwoNonInterleaved(benchmark::State& state) { convert(state, 6, true, 2); }

// The reference: memcpy of one chunk's bytes (frames x 2 channels x 4 bytes).
void BM_MemcpyOfOutputSize(benchmark::State& state) {
  // 480 frames give 3840 bytes, 4096 frames give 32768.
  const std::size_t bytes = std::size_t(state.range(0)) * 2 * sizeof(float);
  std::vector<std::uint8_t> from(bytes, 1);
  // Zero-filled here, so the memory has been written once before timing starts.
  std::vector<std::uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}

// The argument is the frame count, read back as state.range(0); all four benchmarks use the same
// two so their rows can be compared.
BENCHMARK(BM_MemcpyOfOutputSize)->Arg(480)->Arg(4096);
BENCHMARK(BM_StereoInterleavedCopy)->Arg(480)->Arg(4096);
BENCHMARK(BM_SixToTwoInterleaved)->Arg(480)->Arg(4096);
BENCHMARK(BM_SixToTwoNonInterleaved)->Arg(480)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
